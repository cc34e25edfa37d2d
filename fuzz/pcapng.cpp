// A trace.pcapng of any content loads what it can and reports the rest as messages.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opc_core/pcapng.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto contents = opc_core::read_trace_pcapng(std::span<const std::uint8_t>(data, size));
  if (contents.messages.size() > 5) __builtin_trap();
  return 0;
}
