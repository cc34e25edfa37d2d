// Any bytes given as a UA TCP message must dissect to nodes and an error value, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opc_core/dissect.hpp"
#include "support/target.hpp"

namespace dissector {

LUMVAR_FUZZ_TARGET(dissector) {
  opc_core::DecodeLimits limits;
  auto d = opc_core::dissect_message(std::span<const std::uint8_t>(data, size), limits, true);
  for (const auto& n : d.nodes)
    if (n.start > n.end || n.end > size) __builtin_trap();
  if (d.error) (void)d.error->text();
  return 0;
}

}  // namespace dissector
