#pragma once
// The null browse name, which browse paths and target names use for "any name".

#include "tarnwick/types/types.hpp"

namespace tarnwick_server {

inline bool is_null_name(const tarnwick_types::QualifiedName& q) { return q.namespace_index == 0 && q.name.is_null(); }

}  // namespace tarnwick_server
