#pragma once
// Little-endian appends that the wire message builders share.

#include <cstdint>
#include <vector>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_core::comms_detail {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  tarnwick_types::detail::store_le(b, v);
  out.insert(out.end(), b, b + 4);
}

}  // namespace tarnwick_core::comms_detail
