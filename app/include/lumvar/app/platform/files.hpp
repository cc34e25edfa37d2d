#pragma once
// Whole-file reads that keep the system's error code, so a caller can tell "does not exist"
// (a first start) from every other failure (which must never be treated as an empty file).

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumvar::app::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

inline bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace lumvar::app::platform
