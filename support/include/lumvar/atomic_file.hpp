#pragma once
// Replacing a small file so that a crash at any moment leaves either the old or the new
// content: write "<path>.tmp", flush it to stable storage, rename it over the path, flush the
// folder's entry. Every failing step removes the temporary file and leaves the path untouched.

#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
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
// "<path>.<pid>-<n>.tmp", a name no other replacement uses, in this process or another: for a
// file that two programs may replace at once, where one's temporary file under the common name
// would be truncated, or renamed into place half-written, by the other.
std::filesystem::path unique_temporary_beside(const std::filesystem::path& path);

// write(2), or a stand-in with its contract (the bytes written, or -1 with errno set): where a
// test puts a disk that fills.
using WriteCall = std::function<long(int fd, const void* data, std::size_t size)>;

// The folder must exist.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access);
// The same through a temporary file of the caller's naming, in the same folder.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& temporary);
// The same with the bytes going through `write` (write(2) when empty).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& temporary,
                                                  const WriteCall& write);

// Creates the folder and its missing parents, each new one 0700 (folders that exist keep
// their mode).
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder);

}  // namespace lumvar
