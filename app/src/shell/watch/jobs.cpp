/*
 * Loads a watch list from a YAML file and writes one back, each as a direct call or wrapped in a
 * job that owns its inputs. Failures come back as text that starts with the path. A save goes
 * through a temporary file whose name is derived from the target, and the clean-up of leftovers
 * derives the same name. Both hold one mutex, so the clean-up cannot delete the temporary of a
 * save under way in this process.
 */
#include "lumvar/app/shell/watch/jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "lumvar/app/platform/folders.hpp"
#include "lumvar/atomic_file.hpp"

namespace lumvar::app::shell::watch {

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The part of a file name after its last '.', when that '.' is not the name's first character.
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name that ends in '.' gives an empty extension, not nullopt.
  return name.substr(dot + 1);
}

// Folds only `a` to lower case, so `b` must already be lower case.
bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Saves run one after the other: two saves of one path would otherwise share a temporary file.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// `plant.YML` is kept, while `plant.txt` becomes `plant.txt.uawatch.yaml`: a foreign extension is
// extended, not replaced.
std::filesystem::path watch_save_path(const std::filesystem::path& chosen) {
  const auto ext = extension_of(chosen.filename().string());
  if (ext && (equal_ci(*ext, "yaml") || equal_ci(*ext, "yml"))) return chosen;
  std::filesystem::path p = chosen;
  p += ".uawatch.yaml";
  return p;
}

// `a.yml`, `a.yaml` and `a` in one folder all map to `a.yaml.tmp`, so saves of different targets
// can meet in one temporary too; the single mutex covers that case.
std::filesystem::path watch_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto ext = extension_of(name);
  const std::string stem = ext ? name.substr(0, name.size() - ext->size()) : name + ".";
  return target.parent_path() / (stem + "yaml.tmp");
}

OpenResult open_watch_list(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", shown, ec.message()));
  if (size > kMaxWatchFileBytes) {
    return std::unexpected(fmt::format("{}: the file is larger than {} MiB, too large for a watch list", shown,
                                       kMaxWatchFileBytes >> 20));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", shown, system_text(errno)));
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(size));
  // If the file shrank after its size was taken, the read comes up short; cutting to gcount()
  // drops the unused zero bytes. A short read does not set bad().
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(fmt::format("{}: the file could not be read", shown));
  if (!platform::is_valid_utf8(text)) return std::unexpected(fmt::format("{}: the file is not valid UTF-8 text", shown));
  auto list = opc_core::parse_watch_list_text(text);
  if (!list) return std::unexpected(fmt::format("{}: {}", shown, list.error().message()));
  return OpenedFile{std::move(text), std::move(*list)};
}

SaveResult save_watch_list(const std::filesystem::path& path, const opc_core::WatchList& list) {
  const std::string shown = path.string();
  auto text = opc_core::write_watch_list_yaml(list);
  if (!text) return std::unexpected(fmt::format("{}: {}", shown, text.error().message));
  // The text is built before the lock is taken, so other saves wait only for the file replacement.
  std::lock_guard lock(save_mutex());
  if (auto w = lumvar::replace_file(path, *text, lumvar::FileAccess::Shared, watch_temp_path(path)); !w) {
    return std::unexpected(fmt::format("{}: {}", shown, w.error().message()));
  }
  return std::move(*text);
}

void remove_stale_temporaries(const std::vector<std::string>& saved) {
  std::lock_guard lock(save_mutex());
  for (const auto& path : saved) {
    const auto tmp = watch_temp_path(path);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name is left alone, as are files
    // of other users.
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(tmp.c_str());
  }
}

Job<OpenResult> start_open_job(std::filesystem::path path, Repaint repaint) {
  return spawn_job<OpenResult>(std::move(repaint), "watch-open", [path = std::move(path)] { return open_watch_list(path); });
}

Job<SaveResult> start_save_job(std::filesystem::path path, opc_core::WatchList list, Repaint repaint) {
  return spawn_job<SaveResult>(std::move(repaint), "watch-save",
                               [path = std::move(path), list = std::move(list)] { return save_watch_list(path, list); });
}

}  // namespace lumvar::app::shell::watch
