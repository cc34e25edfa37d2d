// DataValue decoding of hostile bytes under small limits.
#include "decode_check.hpp"
#include "support/target.hpp"

namespace data_value {

LUMVAR_FUZZ_TARGET(data_value) {
  fuzz_decode::check<tarnwick_types::DataValue>(data, size);
  return 0;
}

}  // namespace data_value
