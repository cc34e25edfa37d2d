// Placeholder until the generated standard structures provide their loader: the generator of
// those structures replaces this file with the real generated_type_loader().
#include <memory>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_types {

std::shared_ptr<const TypeLoader> generated_type_loader() { return nullptr; }

}  // namespace tarnwick_types
