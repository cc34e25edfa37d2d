// The constant status table, sorted by code (generated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace opc_core::detail {

struct StatusRow {
  const char* name;
  const char* description;
  std::uint32_t code;
};

inline constexpr std::size_t kStatusRowCount = 274;
extern const StatusRow kStatusRows[kStatusRowCount];

}  // namespace opc_core::detail
