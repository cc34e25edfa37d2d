// Reading the little-endian fields of a message chunk's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace opc_core::detail {

// The unsigned 32-bit field at `at`; the caller has checked that four bytes are there.
inline std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace opc_core::detail
