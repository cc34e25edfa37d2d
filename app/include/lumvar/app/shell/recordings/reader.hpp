#pragma once
// Reading a saved recording back: recording.json, values.csv into chart series and
// trace.pcapng into a trace model. Damaged data files become counted problems, never a
// failure of the whole read; only a recording.json that cannot be read, or a data file that
// exists but cannot be opened, fails it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/recordings/values_reader.hpp"
#include "lumvar/app/shell/trace/model.hpp"
#include "opc_core/pcapng.hpp"
#include "opc_engine/recording.hpp"

namespace lumvar::app::shell::recordings {

// One chart series in the shape the recording page charts.
struct RecordedItem {
  std::uint32_t handle = 0;
  opc_core::NodeId node;
  std::string display_name;
  std::optional<std::string> qualifier;
  std::string unit;
  opc_core::EngineValue value;
  std::string value_text;
  std::uint32_t status = 0;
  std::uint8_t decimals = 0;
  std::shared_ptr<const std::vector<chart::Sample>> history;
};

struct ChartLayout {
  std::uint64_t points_per_series = 2;
  std::uint64_t interval_ms = 1000;
};
ChartLayout chart_layout(const SeriesTable& table);
// The series' points become the items' histories as they are.
std::vector<RecordedItem> chart_items(SeriesTable&& table, const std::vector<std::string>& namespaces);

// trace.pcapng's chunk records in the shape the trace reassembly takes. `start` is when the
// walk began: monotonic times count from it.
std::vector<opc_core::ChunkRecord> trace_chunk_records(std::span<const std::uint8_t> file, Problems& problems);

// A sent ActivateSession request whose identity secret the wire tap replaced with '*'.
bool redact_recorded_chunk(std::uint8_t direction, std::span<const std::uint8_t> chunk);

std::uint8_t security_mode_of(std::string_view mode);
std::uint8_t security_policy_of(std::string_view policy);

struct LoadedRecording {
  opc_engine::recording::RecordingSummary summary;
  trace::TraceModel trace;
  std::vector<RecordedItem> items;
  std::uint64_t points_per_series = 2;
  std::uint64_t interval_ms = 1000;
  std::vector<std::string> problems;
  std::uint64_t problem_count = 0;
  std::uint64_t values_read = 0;
};

std::expected<std::unique_ptr<LoadedRecording>, std::string> read_recording(const std::filesystem::path& folder);

}  // namespace lumvar::app::shell::recordings
