#pragma once
// The history page's state and what the reads put into it: the request built from the form,
// the rows of the answers, the gap analysis, the grid's display order and the CSV text.
// Window-free: the page draws from it, history_read_and_export (reads.hpp) fills it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/job.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::history {

using opc_core::NodeId;

inline constexpr std::uint32_t kValuesPerNode = 1000;
inline constexpr double kIntervalChoicesMs[3] = {300'000, 900'000, 3'600'000};

struct AggregateInfo {
  std::string_view name;
  std::uint32_t node_number;
};
// By aggregate choice 0..5: Average, Minimum, Maximum, Interpolative, Count, TimeAverage.
inline constexpr AggregateInfo kAggregates[6] = {{"Average", 2342},      {"Minimum", 2346}, {"Maximum", 2347},
                                                 {"Interpolative", 2341}, {"Count", 2352},   {"TimeAverage", 2343}};
inline constexpr std::uint8_t kCountAggregate = 4;

struct HistoryRequest {
  std::string node_text;
  NodeId node;
  bool processed = false;
  std::uint8_t bounds_or_aggregate = 1;  // raw: return bounds; processed: aggregate choice
  std::uint32_t values_per_node = kValuesPerNode;
  opc_core::DateTime start, end;
  double interval_ms = 0;  // processed only
};

// A number, a text, or nothing.
using HistoryValue = std::variant<std::monostate, double, std::string>;

struct HistoryRow {
  HistoryValue value;
  std::int64_t time_ms = 0;
  std::uint32_t status = 0;
};

struct HistoryGap {
  std::int64_t start_ms = 0, end_ms = 0;
  bool bad = false;  // a stretch of Bad or empty rows; clear: the server stored nothing
  friend bool operator==(const HistoryGap&, const HistoryGap&) = default;
};

struct DisplayEntry {
  enum class Kind : std::uint8_t { Row, Gap };
  Kind kind = Kind::Row;
  std::size_t index = 0;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

struct ReadReading {};
struct ReadDone {};
struct ReadFailed {
  std::string sentence;
};
using ReadPhase = std::variant<ReadReading, ReadDone, ReadFailed>;

// None, a row by index, or a gap by its start.
struct SelectRow {
  std::size_t index = 0;
  friend bool operator==(const SelectRow&, const SelectRow&) = default;
};
struct SelectGap {
  std::int64_t start_ms = 0;
  friend bool operator==(const SelectGap&, const SelectGap&) = default;
};
using HistorySelection = std::variant<std::monostate, SelectRow, SelectGap>;

struct Outstanding {
  opc_engine::RequestId request;
  std::chrono::steady_clock::time_point sent;
};

struct HistoryAnalysis {
  std::optional<std::pair<double, double>> range;
  std::vector<HistoryGap> gaps;
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end)
};

struct HistoryResults {
  std::optional<std::pair<double, double>> range;
  std::vector<HistoryGap> gaps;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::string node_text;
  NodeId node;
  bool processed = false;
  std::uint8_t bounds_or_aggregate = 1;
  std::uint32_t values_per_node = kValuesPerNode;
  opc_core::DateTime start, end;
  double interval_ms = 0;
  std::vector<HistoryRow> rows;
  std::vector<DisplayEntry> display;
  std::optional<opc_engine::HistoryCursor> cursor;
  ReadPhase phase = ReadDone{};
  std::optional<Outstanding> outstanding;
  std::uint32_t pages = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t last_status = 0;
  std::uint8_t decimals = 2;
  HistorySelection selection;
  // Changes with every change of the rows (and what is derived from them), and is never the same for
  // two results: what is drawn from the rows is kept while it stays. 0: not known, nothing is kept.
  std::uint64_t rows_revision = 0;

  bool reading() const { return std::holds_alternative<ReadReading>(phase); }
};

// Fresh results for a read that starts now.
HistoryResults fresh_results(const HistoryRequest& request);
// Gives `r` a new rows_revision; called by whatever changed its rows.
void rows_changed(HistoryResults& r);

// ---- the page's state ------------------------------------------------------------------------

// What a save dialog ends with: a chosen path, a cancel, or a dialog that could not run.
struct DialogChosen {
  std::string path;
};
struct DialogCancelled {};
struct DialogFailed {
  std::string text;
};
using DialogOutcome = std::variant<DialogChosen, DialogCancelled, DialogFailed>;


// Hands the keyboard to a field that asked for focus when it is first shown: ImGui makes the
// field active only a frame or two later, and the characters typed in between would be lost.
// They are held until the field is active and then given to it first, in the order typed.
struct KeyboardHandOver {
  static constexpr std::uint8_t kFramesToWait = 30;
  static constexpr std::size_t kHeldLimit = 256;
  std::uint8_t frames_left = 0;  // waiting while non-zero
  bool focus_asked = false;
  bool field_active = false;  // as the last frame ended
  std::vector<unsigned> held;

  void start() { *this = KeyboardHandOver{kFramesToWait}; }
  bool waiting() const { return frames_left != 0; }
  // Before the field is drawn, with the frame's typed characters: true when the field must ask
  // for the keyboard in this frame.
  bool before_field(std::vector<unsigned>& typed);
  // After the field is drawn.
  void after_field(bool active, std::vector<unsigned>& typed);
};

// What the chart's line was last made from: the rows (their revision), the plot's size, where it lies
// within its pixel, and its scales.
struct ChartLineKey {
  std::uint64_t rows_revision = 0;
  float offset = 0, width = 0, height = 0, pixels_per_point = 0;
  std::int64_t t0 = 0, t1 = 0;
  double axis_start = 0, axis_span = 0;
  friend bool operator==(const ChartLineKey&, const ChartLineKey&) = default;
};

// The chart's line as last drawn, kept while its rows and plot stay: walking every row of a read of a few
// hundred thousand takes longer than a frame has.
struct KeptChartLine {
  ChartLineKey key;
  std::vector<std::vector<chart::Point>> runs;  // x from the whole pixel left of the plot, y from its top
};

struct HistoryPageState {
  std::optional<HistoryResults> results;
  KeptChartLine chart_line;  // drawn from `results`
  std::string node_text;
  std::string from_text, to_text;
  std::vector<opc_engine::HistoryCursor> release_list;
  std::optional<std::string> notice;
  std::optional<HistoryRequest> pending_request;
  bool auto_read_done = false;
  bool seen_open = false;
  std::uint8_t mode = 0;  // 0 Raw, 1 Processed
  bool next_requested = false;
  bool export_requested = false;
  std::uint8_t interval_choice = 0;
  std::uint8_t range_choice = 0;  // 0 last 1 h, 1 last 8 h, 2 today, 3 custom
  std::uint8_t aggregate_choice = 0;
  std::optional<Job<DialogOutcome>> export_dialog;
  int drawn_frame = -2;      // the frame that last drew the page
  bool node_active = false;  // the node field had the keyboard as the last frame ended
  KeyboardHandOver node_keys;
};

// Whether the page, drawn in `frame`, was not drawn in the frame before: it has just come into
// view, and its node field takes the keyboard.
bool history_page_came_into_view(HistoryPageState& s, int frame);

// ---- the request -----------------------------------------------------------------------------

std::expected<NodeId, std::string> parse_node_id_entry(std::string_view text, opc_core::NamespaceTable table);
std::expected<HistoryRequest, std::string> build_history_request(const HistoryPageState& state,
                                                                 opc_core::NamespaceTable table,
                                                                 std::int64_t now_ms);

// ---- answers into rows -----------------------------------------------------------------------

// None for a value with neither timestamp.
std::optional<HistoryRow> history_row(const opc_core::DataValue& value);
bool row_drawable(const HistoryRow& row);
HistoryAnalysis analyse_history_rows(std::span<const HistoryRow> rows, bool processed, std::int64_t interval_ms);
std::vector<DisplayEntry> display_list(std::span<const HistoryRow> rows, std::span<const HistoryGap> gaps);
std::uint8_t value_decimals(const std::optional<std::pair<double, double>>& range);
// Appends the answer's rows and recomputes the analysis, display list and decimals.
void take_history_answer(HistoryResults& r, const opc_engine::answer::History& answer);

// ---- texts -----------------------------------------------------------------------------------

std::string history_value_text(const HistoryRow& row, std::uint8_t decimals, bool whole_numbers);
// "history-2-s-Storage.T301.Level.csv"
std::string export_file_name(std::string_view node_text);
// The chosen path with ".csv" added when its file name has no extension.
std::string export_path(std::string_view chosen);
// The whole export, header line first.
std::string history_csv(std::span<const HistoryRow> rows);
// Shortest text that reads back to the same double, never in exponent form.
std::string shortest_number_text(double v);

// The selection as a display-list position (the first entry when it names nothing shown).
std::optional<std::size_t> shown_entry(const HistoryResults& r);

}  // namespace lumvar::app::shell::history
