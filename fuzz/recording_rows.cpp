// values.csv rows: the reader never fails on any bytes, and every row it gives back reads
// the same again after the writer has written it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"
#include "support/target.hpp"

namespace recording_rows {

// Feeds the input to the reader and, inside the callback for each row, writes that row alone into
// a new text and reads it back through a nested call, aborting on any difference.
LUMVAR_FUZZ_TARGET(recording_rows) {
  using namespace opc_engine::recording;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::size_t last_line = 0;
  // Ticks with no text form become nullopt, just like an absent time, so the comparison below has
  // to catch the loss.
  auto text = [](std::optional<std::uint64_t> t) -> std::optional<std::string> {
    return t ? opc_core::ticks_to_csv_time(*t) : std::nullopt;
  };
  read_values_csv(file, [&](ValuesRow& row) {
    if (row.line <= last_line) std::abort();
    last_line = row.line;
    std::string again = std::string(kValuesHeader) + "\n";
    write_values_csv_row(again, CsvRow{text(row.time), std::string(row.node), std::string(row.value), row.status,
                                       text(row.source_timestamp), text(row.server_timestamp)});
    std::size_t count = 0;
    auto summary = read_values_csv(again, [&](ValuesRow& back) {
      ++count;
      if (back.time != row.time || back.node != row.node || back.value != row.value || back.status != row.status ||
          back.source_timestamp != row.source_timestamp || back.server_timestamp != row.server_timestamp) {
        std::abort();
      }
    });
    // A dropped row never reaches the inner comparison, so only the count reveals it.
    if (count != 1 || summary.problems != 0) std::abort();
  });
  return 0;
}

}  // namespace recording_rows
