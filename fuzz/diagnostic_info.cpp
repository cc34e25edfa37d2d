// DiagnosticInfo decoding of hostile bytes under small limits.
#include "decode_check.hpp"
#include "support/target.hpp"

namespace diagnostic_info {

LUMVAR_FUZZ_TARGET(diagnostic_info) {
  fuzz_decode::check<tarnwick_types::DiagnosticInfo>(data, size);
  return 0;
}

}  // namespace diagnostic_info
