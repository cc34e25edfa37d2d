#pragma once
// The standard reference types the node managers follow by id, defined once for all of them.

#include "tarnwick/types/types.hpp"

namespace tarnwick_server {

inline const tarnwick_types::NodeId kHasTypeDefinition(0, 40U);
inline const tarnwick_types::NodeId kHasProperty(0, 46U);
inline const tarnwick_types::NodeId kHasComponent(0, 47U);

}  // namespace tarnwick_server
