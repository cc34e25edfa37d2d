#pragma once
// What the history page shows, window-free: the node it fills in on first show, the notices
// over the results, the results header's texts, the series name and unit, the rule that
// enables HistoryRead, and how the results share the page's height.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumvar/app/shell/history/model.hpp"
#include "opc_engine/feature_records.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::history {

// An item of the connection's subscriptions, as the page reads it.
struct PageItem {
  std::string display_name;
  std::string unit;
  NodeId node;
  bool numeric = false;  // has chart samples or a numeric current value
};

// The items of a live connection's subscriptions, as its engine record holds them: only
// subscriptions the server created, and numeric by the item's chart samples or its last value
// (the explorer's rows carry no values in a live run).
std::vector<PageItem> page_items(std::span<const opc_engine::SubscriptionRecord> subscriptions);

// The node text of the first numeric item, in the notation (1: "nsu=", otherwise "ns=").
std::string prefill_node_text(std::span<const PageItem> items, opc_core::NamespaceTable namespaces,
                              std::uint8_t notation);

struct SeriesName {
  std::string name;
  std::string unit;
  std::string label;  // "Average(Level)" for a processed read, else the name
};
// From the items, else the node-name cache, else the string identifier's last part, else
// the NodeId's text.
SeriesName series_name(const HistoryResults& r, std::span<const PageItem> items,
                       const std::optional<std::string>& cached_name);

enum class NoticeKind : std::uint8_t { Info = 0, Warning = 1, Danger = 2 };
struct PageNotice {
  NoticeKind kind = NoticeKind::Info;
  std::string title;
  std::string message;
  friend bool operator==(const PageNotice&, const PageNotice&) = default;
};
std::vector<PageNotice> result_notices(const HistoryResults& r);

// "ReadRawModifiedDetails · NumValuesPerNode 1000 · ReturnBounds true" and the processed form.
std::string read_details_text(const HistoryResults& r);
// The empty state of results without rows: title and message.
std::pair<std::string, std::string> no_rows_state(const HistoryResults& r);

// HistoryRead is enabled while nothing is pending, no next page is asked and no read runs.
bool read_enabled(const HistoryPageState& s);
// The request bar's HistoryRead button. Its icon is the history glyph in a string of program
// lifetime: the button keeps only a view of it until it is drawn.
ui_kit::ActionButton read_button(bool enabled, bool icon_only);

// Same UTC day for the read's start and end.
bool same_day(const HistoryResults& r);

// The chart's height with room to spare, and the least it gives up to (its legend, time labels
// and margins then leave a plot 64 px high), both with the chart's margins.
inline constexpr float kHistoryChartHeight = 230 + 8 + 4;
inline constexpr float kHistoryChartMinHeight = 120;
// The values grid's least height: its header and three rows.
inline constexpr float kHistoryGridMinHeight = 30 + 3 * 24;
// The results header's height, above the notices.
inline constexpr float kHistoryResultsHeader = 36;

struct ResultsLayout {
  bool compact_notices = false;  // the notices side by side on one line, their texts on hover
  float chart_height = kHistoryChartHeight;
};
// How the height under the results header is shared by the notices (`notices` high as boxes,
// `compact` high as one line), the chart and the values grid: the grid keeps its header and two
// rows, the chart gives up height down to its least, then the notices shrink to one line.
// Neither the chart nor the grid is ever left out.
ResultsLayout results_layout(float available, float notices, float compact);

}  // namespace lumvar::app::shell::history
