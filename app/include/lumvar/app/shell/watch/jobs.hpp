#pragma once
// Reading and writing watch-list files, off the frame thread: each job runs on a thread of its
// own and answers once over its channel. A save never leaves a half-written file: the text goes
// to a temporary file beside the target, which then replaces the target in one rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/job.hpp"
#include "opc_core/watch_list.hpp"

namespace lumvar::app::shell::watch {

// Larger files are refused before anything is read into memory.
inline constexpr std::uintmax_t kMaxWatchFileBytes = 8u << 20;

struct OpenedFile {
  std::string text;
  opc_core::WatchList list;
};
using OpenResult = std::expected<OpenedFile, std::string>;
using SaveResult = std::expected<std::string, std::string>;  // the text written

// A path from the save dialog: ".uawatch.yaml" is appended unless the file name already ends in
// ".yaml" or ".yml" (any case).
std::filesystem::path watch_save_path(const std::filesystem::path& chosen);
// The temporary file a save writes first: the extension replaced by "yaml.tmp".
std::filesystem::path watch_temp_path(const std::filesystem::path& target);

// The bodies of the two jobs, callable directly (tests) or through the spawners below.
OpenResult open_watch_list(const std::filesystem::path& path);
SaveResult save_watch_list(const std::filesystem::path& path, const opc_core::WatchList& list);

// At start: removes the temporary files that saves of these watch lists left when the process
// died before the rename (plain files of this user only).
void remove_stale_temporaries(const std::vector<std::string>& saved);

Job<OpenResult> start_open_job(std::filesystem::path path, Repaint repaint);
Job<SaveResult> start_save_job(std::filesystem::path path, opc_core::WatchList list, Repaint repaint);

}  // namespace lumvar::app::shell::watch
