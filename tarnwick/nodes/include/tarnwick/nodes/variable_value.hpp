#pragma once
// A Variable's Value as a Read returns it, for readers that know the node is a Variable and skip
// the generic attribute getter.

#include "tarnwick/nodes/node.hpp"

namespace tarnwick_nodes {

// The stored value (the part `index_range` selects, or the range's Bad status) with the timestamps
// `timestamps` asks for.
tarnwick_types::DataValue read_variable_value(const Variable& variable, tarnwick_types::TimestampsToReturn timestamps,
                                              const tarnwick_types::NumericRange& index_range);

}  // namespace tarnwick_nodes
