// Variant decoding of hostile bytes under small limits.
#include "decode_check.hpp"
#include "support/target.hpp"

namespace variant {

LUMVAR_FUZZ_TARGET(variant) {
  fuzz_decode::check<tarnwick_types::Variant>(data, size);
  return 0;
}

}  // namespace variant
