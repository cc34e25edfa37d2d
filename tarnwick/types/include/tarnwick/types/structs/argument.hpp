#pragma once

// A method argument's description. Unlike the generated structures, its array dimensions are tied
// to its value rank on the wire.

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/types/localized_text.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

// DataType 296, DefaultBinary 298. Encoding writes an empty dimension list for a value rank below
// 1 and refuses dimensions that do not match a positive rank; decoding pads missing dimensions
// with zeros and refuses surplus ones.
struct Argument final : Structure {
  UAString name;
  NodeId data_type;
  std::int32_t value_rank = 0;
  std::optional<std::vector<std::uint32_t>> array_dimensions;
  LocalizedText description;

  TARNWICK_STRUCTURE_MEMBERS(Argument)
};

}  // namespace tarnwick_types
