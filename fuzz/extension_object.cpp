// ExtensionObject decoding of hostile bytes under small limits.
#include "decode_check.hpp"
#include "support/target.hpp"

namespace extension_object {

LUMVAR_FUZZ_TARGET(extension_object) {
  fuzz_decode::check<tarnwick_types::ExtensionObject>(data, size);
  return 0;
}

}  // namespace extension_object
