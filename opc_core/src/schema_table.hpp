#pragma once

#include "opc_core/schema.hpp"

namespace opc_core::detail {

inline constexpr std::size_t kSchemaCount = 90;
extern const Schema kSchemas[kSchemaCount];

}  // namespace opc_core::detail
