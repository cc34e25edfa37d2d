// Any text read as YAML gives a tree or an error naming a line; nesting cannot exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opc_core/yaml.hpp"
#include "support/target.hpp"

namespace yaml {

LUMVAR_FUZZ_TARGET(yaml) {
  auto doc = opc_core::read_yaml_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) (void)doc.error().message();
  return 0;
}

}  // namespace yaml
