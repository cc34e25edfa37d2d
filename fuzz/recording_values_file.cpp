// values.csv of a recording, read back whole: whatever the bytes, the reader answers with
// accepted rows and counted problems, keeps at most five problem texts, and every accepted row
// lands in exactly one series.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "lumvar/app/shell/recordings/values_reader.hpp"
#include "support/target.hpp"

namespace recording_values_file {

LUMVAR_FUZZ_TARGET(recording_values_file) {
  using namespace lumvar::app::shell::recordings;
  opc_engine::recording::Manifest manifest;
  manifest.items = {{"ns=2;s=A", "A", "Double", opc_engine::recording::Initial{"1.5", "Good"}, "m"},
                    {"ns=2;s=F", "F", "Float", std::nullopt, ""}};
  SeriesTable table(manifest);
  Problems problems;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto outcome = read_values(in, table, problems);
  if (problems.texts.size() > Problems::kKept || problems.count < problems.texts.size()) std::abort();
  std::uint64_t rows = 0;
  for (const auto& s : table.series) {
    rows += s.rows;
    if (!s.numeric && s.data_type && (*s.data_type == "Double" || *s.data_type == "Float")) std::abort();
  }
  if (rows != outcome.values_read) std::abort();
  return 0;
}

}  // namespace recording_values_file
