// DiagnosticInfo decoding of hostile bytes under small limits.
#include "decode_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_decode::check<tarnwick_types::DiagnosticInfo>(data, size);
  return 0;
}
