#pragma once

// The generated standard-type loader and the lookup behind it.

#include <cstdint>
#include <memory>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/structs/descriptors.hpp"

namespace tarnwick_types {

// The registered structure (generated or Argument) under a DataType or DefaultBinary id of
// namespace 0, or nullptr.
const StructDesc* find_registered_type(std::uint32_t id);

// Decodes every registered structure by either of its two ids; other ids are left to the next loader.
std::shared_ptr<const TypeLoader> generated_type_loader();

}  // namespace tarnwick_types
