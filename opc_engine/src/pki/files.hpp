#pragma once
// Small file helpers of the PKI folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace opc_engine::pki::detail {

// Certificates and key files are small: anything above this is not one of ours.
inline constexpr std::size_t kMaxPkiFile = 1 << 20;

// The whole file when it is a regular file of at most kMaxPkiFile bytes.
std::optional<std::vector<std::uint8_t>> read_small_file(const std::filesystem::path& path);
bool write_all(int fd, std::span<const std::byte> bytes);

}  // namespace opc_engine::pki::detail
