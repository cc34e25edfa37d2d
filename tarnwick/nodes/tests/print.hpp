#pragma once

// Readable failure messages for Variants.

#include <ostream>

#include "tarnwick/types/variant.hpp"

namespace tarnwick_types {
inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.fmt_text(); }
}  // namespace tarnwick_types
