#pragma once
// Replacing a small file so that a crash at any moment leaves either the old or the new
// content: write "<path>.tmp", flush it to stable storage, rename it over the path, flush the
// folder's entry. Every failing step removes the temporary file and leaves the path untouched.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumvar {

enum class FileAccess : unsigned char {
  Shared,   // 0666 under the process's umask
  Private,  // 0600, narrowed also when an earlier temporary file was wider
};

// "<path>.tmp": the name every replacement goes through, and what a start after a crash
// clears away.
std::filesystem::path temporary_beside(const std::filesystem::path& path);

// The folder must exist.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access);
// The same through a temporary file of the caller's naming, in the same folder.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& temporary);

// Creates the folder and its missing parents, each new one 0700 (folders that exist keep
// their mode).
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder);

}  // namespace lumvar
