#pragma once

// The scalar conversion table of the node model: one Variant into a scalar of another built-in
// type, or Empty when the pair has no conversion. Integer conversions between the signed and
// unsigned type of one width keep the bits; widening keeps the value; nothing narrows.

#include "tarnwick/types/types.hpp"

namespace tarnwick_nodes {

using tarnwick_types::ScalarTypeId;
using tarnwick_types::Variant;

// A source that already has the target type gives Empty: callers check that first.
Variant convert_to_scalar(const Variant& source, ScalarTypeId target);
// A copy when the source already is a scalar of the target type, else convert_to_scalar.
Variant convert_element(const Variant& source, ScalarTypeId target);

}  // namespace tarnwick_nodes
