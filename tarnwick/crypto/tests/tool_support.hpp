/*
 * Lets tests exchange files with external commands: a folder with a random name is made, files are
 * written and read as raw bytes, and a shell command runs with its output and exit code captured.
 * Paths placed in a command should go through quote. The folder vanishes with its TempDir, so that
 * object must outlive each use of its paths.
 */
#pragma once
// Temporary folders and running the openssl command-line tool from tests.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/wait.h>

#include <tarnwick/crypto/bytes.hpp>

namespace test_support {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("tarnwick_crypto_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor needs.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1, the same as a pipe that could not be opened.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline void write_file(const std::filesystem::path& path, tarnwick_crypto::ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty text, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline tarnwick_crypto::Bytes read_bytes(const std::filesystem::path& path) {
  std::string text = read_text(path);
  return tarnwick_crypto::Bytes(text.begin(), text.end());
}

inline std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace test_support
