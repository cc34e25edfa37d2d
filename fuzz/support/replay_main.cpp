// The driver of the fuzz targets in ordinary builds: one program holds every target, and the first
// argument names the one to run (see target.hpp). Its entry point is fed the empty input and then
// every file named after it on the command line (a folder stands for the files under it, in name
// order), so each build replays the seed corpus and the kept crash inputs without a fuzzing
// engine. An input that breaks a check aborts the program; ctest sees that.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "target.hpp"

namespace {

namespace fs = std::filesystem;

// Filled by the targets' namespace-scope constants before main runs, hence a function's static.
std::map<std::string, fuzz_replay::Entry>& targets() {
  static std::map<std::string, fuzz_replay::Entry> table;
  return table;
}

// Each input gets an allocation of exactly its size, as under libFuzzer: a read one byte past the
// end then lands outside the block, where the address sanitizer sees it. The empty input gets a
// valid pointer too, as libFuzzer gives it.
void run(fuzz_replay::Entry entry, const std::vector<char>& bytes) {
  auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  entry(copy.get(), bytes.size());
}

bool read_file(const fs::path& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void list_targets() {
  std::fprintf(stderr, "replay: the targets:");
  for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace

bool fuzz_replay::add_target(const char* name, Entry entry) {
  // Two targets of one name would leave one of them unreachable.
  if (!targets().emplace(name, entry).second) {
    std::fprintf(stderr, "replay: two fuzz targets named %s\n", name);
    std::abort();
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> [file or folder]...\n", argv[0]);
    list_targets();
    return 2;
  }
  const auto target = targets().find(argv[1]);
  if (target == targets().end()) {
    std::fprintf(stderr, "replay: no fuzz target named %s\n", argv[1]);
    list_targets();
    return 2;
  }
  const fuzz_replay::Entry entry = target->second;
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", argv[i], ec.message().c_str());
        return 2;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      // A misspelt folder would otherwise pass with nothing replayed.
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());

  run(entry, {});
  std::vector<char> bytes;
  for (const auto& path : inputs) {
    if (!read_file(path, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    run(entry, bytes);
  }
  std::fprintf(stderr, "replay: %zu inputs and the empty one passed\n", inputs.size());
  return 0;
}
