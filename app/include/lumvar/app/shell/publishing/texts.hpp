#pragma once
// The Publishing view's texts without a window: the subscription inspector's rows, the publish
// timeline's legend, geometry and mark labels, and the publishing grid's cells. Each text comes
// as segments with a colour role, so the drawing only maps roles to the theme.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/publishing/model.hpp"

namespace lumvar::app::shell::publishing {

enum class Role : std::uint8_t { Text, Muted, Faint, Warning, Accent, Danger };

struct Segment {
  std::string text;
  Role role = Role::Text;
  bool medium = false;  // the medium monospace face (a revised value that differs)
  bool mono = true;
  friend bool operator==(const Segment&, const Segment&) = default;
};
using Segments = std::vector<Segment>;

// ---- Subscription inspector -------------------------------------------------------------

Segments requested_revised_text(std::string requested, std::optional<std::string> revised, std::string unit,
                                 bool differs);
Segments count_pair_text(std::optional<std::uint32_t> requested, std::optional<std::uint32_t> revised);
// Under 10 ms one decimal, under a second whole ms, else seconds with one decimal.
std::string latency_text(Nanos d);
// "seq 12", "keep-alive", "status change · seq 12", wrapped in "{} · republished".
std::string last_message_text(const LastMessage& m);

struct InspectorRow {
  std::string label;
  Segments value;
};
struct InspectorSection {
  std::string title;
  std::string hint;
  std::vector<InspectorRow> rows;
};
std::array<InspectorSection, 2> inspector_sections(const Model& m, const std::string& connection_name);
// The notes under the rows: the latency note always, the lifetime note once the server revised
// the LifetimeCount. Plain segments are faint, monospace ones muted.
std::vector<Segments> inspector_notes(const Model& m);

// ---- Publish timeline -------------------------------------------------------------------

enum class MarkKind : std::uint8_t { Bar = 0, HollowCircle = 1, FilledCircle = 2, Diamond = 3, Tick = 4 };
struct LegendEntry {
  std::string label;
  MarkKind mark;
  Role role;
  friend bool operator==(const LegendEntry&, const LegendEntry&) = default;
};
std::vector<LegendEntry> timeline_legend(bool any_status_change, bool any_republished);
std::string timeline_event_label(const opc_engine::PublishRecord& e);

inline constexpr float kLaneStep = 26;
inline constexpr float kLaneLabelWidth = 150;
// Height of the plot area below the header band.
inline float timeline_plot_height(std::size_t subscriptions) {
  return static_cast<float>(subscriptions + 1) * kLaneStep + 36;
}
// Where an instant `age_s` seconds old sits on the axis; none when it is older than 10 s.
std::optional<float> timeline_x(float plot_left, float plot_right, double age_s);
// A data-change bar's height: 1.2 px per value plus 5, at most 18.
float timeline_bar_height(std::uint32_t values);
// A lane's caption: "sub {}" when the connection does not know the subscription, names of 15
// characters or more cut to 13 and "…".
std::string timeline_lane_name(const std::optional<std::string>& name, opc_engine::SubId sub);

// ---- Publishing grid --------------------------------------------------------------------

struct GridColumn {
  const char* title;
  const char* hint;
  float width;
  bool grows;
  bool right;
};
extern const std::array<GridColumn, 9> kGridColumns;

struct ItemName {
  std::string display_name;
  std::optional<std::string> label;
};
// The page's row of this handle as the items grid names it: the display name and the label, or
// the qualifier that tells it from a row of the same name. None when no row has the handle.
std::optional<ItemName> item_name(const items::SubscriptionView& sub, opc_engine::ItemHandle handle);
// The nine cells of one item row; `name` is the page's row of the same handle, if any.
std::array<Segments, 9> grid_cells(const ItemRow& r, double effective_ms, const std::optional<ItemName>& name,
                                   bool selected);
// The selected row: the stored one while it is listed, else the first that overflowed recently,
// else the first row.
std::optional<opc_engine::ItemHandle> shown_selection(const Model& m, std::optional<opc_engine::ItemHandle> stored);

}  // namespace lumvar::app::shell::publishing
