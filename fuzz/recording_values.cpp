// The time and status cells of values.csv: a cell that reads gives back the writer's own text,
// which reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"
#include "support/target.hpp"

namespace recording_values {

LUMVAR_FUZZ_TARGET(recording_values) {
  using namespace opc_engine::recording;
  const std::string_view cell(reinterpret_cast<const char*>(data), size);
  if (auto ticks = parse_rfc3339_utc(cell)) {
    auto text = opc_core::ticks_to_csv_time(*ticks);
    if (!text || parse_rfc3339_utc(*text) != ticks) std::abort();
  }
  if (auto status = parse_status_text(cell)) {
    if (parse_status_text(fmt::format("0x{:08X}", *status)) != status) std::abort();
  }
  return 0;
}

}  // namespace recording_values
