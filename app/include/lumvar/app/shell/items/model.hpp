#pragma once
// The Items view without a window: the page state kept per subscription tab, held values of
// "Read now", the filter and its cache, value flashes, cursor keys, the notices, the publish
// interval choice, the header's layout mode and the texts and colour roles of each grid cell.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace lumvar::app::shell::items {

enum class View : std::uint8_t { Items = 0, Chart = 1, Publishing = 2, Trace = 3, Unchosen = 255 };

struct HeldValue {
  opc_core::EngineValue value;
  std::uint32_t status = 0;
  std::int64_t source_ms = 0;
  std::int64_t server_ms = 0;
  std::optional<std::uint64_t> seen_stamp;  // the row's stamp when first applied
  double received = 0;                     // GUI clock, seconds
};

struct ItemFlash {
  bool flashing = false;
  double started = 0;
  opc_core::EngineValue last_value;
  std::uint64_t last_stamp = 0;
};

// The cached search text of a row and what it was made from: a new value alone leaves it
// standing, a new status, name, label or connection revision makes it again.
struct SearchText {
  std::string text;
  std::uint32_t status = 0;
  std::uint64_t connection_stamp = 0;
  std::string display_name;
  std::optional<std::string> label;
};

struct PageState {
  std::string filter;
  std::optional<opc_engine::ItemHandle> publishing;
  std::unordered_map<opc_engine::ItemHandle, ItemFlash> flashes;
  std::unordered_map<opc_engine::ItemHandle, SearchText> search;
  std::unordered_map<opc_engine::ItemHandle, HeldValue> held;
  std::uint64_t cursor = 0;
  View tab = View::Unchosen;
  chart::ChartState chart;
};

struct Pages {
  std::unordered_map<Tab, PageState, TabHash> states;
  View default_tab = View::Unchosen;
  // Rows built in earlier frames; a cache, so finding a subscription may refresh it.
  mutable RowStore rows;
  PageState& state(const Tab& key) { return states[key]; }
};

// Applies the held values still current to a copy of the view, dropping the others from the
// map. Returns the copy when anything was held (the caller draws from it), and whether a
// repaint is due in 0.25 s because held values remain.
struct HeldOutcome {
  std::optional<SubscriptionView> view;
  bool repaint = false;
};
HeldOutcome apply_held_values(const SubscriptionView& view, std::unordered_map<opc_engine::ItemHandle, HeldValue>& held,
                              double now);

// What the live chart reads of the rows, in item order.
std::vector<chart::ChartItem> chart_items(const std::vector<ItemRow>& rows);

// The effective view: the state's choice, else the store's default, else Items.
View effective_view(View state, View store_default);

// The header's layout from measured widths: 0 full, 1 compact buttons, 2 everything in the menu.
std::uint8_t header_mode(float segments, float add, float watch, float available);

// ---- Items tab -----------------------------------------------------------------------------

struct NoticeText {
  std::string title;
  std::string message;
};
// The warning about items that are not Good; none when every item is Good.
std::optional<NoticeText> not_good_notice(const std::vector<ItemRow>& items);
// While the server refuses to make the subscription again: what it answered, and that what the
// user changes meanwhile is kept.
std::optional<NoticeText> waiting_notice(const SubscriptionView& v);

// The publish interval choices. The shown one is the subscription's real interval: a value
// that is not among the five fixed choices is shown as an extra choice of its own.
// The choice is what was asked for; when the server granted another interval (`revised_ms`, 0
// before it answered), `granted` is that interval's text and `note` says both, so the select
// never reads as the interval the subscription runs at when it is not.
struct PublishChoices {
  std::vector<std::string> labels;
  std::vector<std::uint32_t> ms;
  std::size_t shown = 0;
  std::optional<std::string> granted;
  std::optional<std::string> note;
};
PublishChoices publish_choices(std::uint32_t interval_ms, std::uint32_t revised_ms = 0);
// What the select shows after the asked interval: " → " and the granted one, or nothing.
std::string granted_suffix(const PublishChoices& choices);

// The lower-cased search text: display name, label, NodeId text and status name, split by U+001F.
std::string search_text(const ItemRow& row);
// The indices of the rows the filter shows, in item order; the cache is pruned and refreshed.
std::vector<std::size_t> shown_rows(const std::vector<ItemRow>& items, std::string_view filter,
                                    std::unordered_map<opc_engine::ItemHandle, SearchText>& cache,
                                    std::uint64_t connection_stamp);

// The cursor after Up and/or Down, with no widget focused; unchanged when nothing is shown.
std::uint64_t move_cursor(std::uint64_t cursor, const std::vector<std::size_t>& shown, bool up, bool down);
std::uint64_t clamp_cursor(std::uint64_t cursor, std::size_t item_count);

// Flash intensities per item (item order) and the delay until the next step is due.
struct FlashFrame {
  std::vector<float> intensity;
  std::optional<double> repaint_after;
};
FlashFrame step_flashes(const std::vector<ItemRow>& items, std::unordered_map<opc_engine::ItemHandle, ItemFlash>& map,
                        double now);

// "subscription {} · {} · seq {}" with " · {} republished" when any were and " · N messages lost"
// when messages came that could not be read.
std::string strip_text(const SubscriptionView& v);

// ---- Grid cells ------------------------------------------------------------------------------

enum class Role : std::uint8_t { Text, Muted, Faint, Good, Warning, Danger, String, Number, Value };
struct CellText {
  std::string text;
  Role role = Role::Faint;
  bool italic = false;
  bool strike = false;
  std::string suffix;  // the number after a value name, in the faint colour
};

struct GridColumnSpec {
  std::string_view title;
  float width;
  bool right;
};
inline constexpr std::array<GridColumnSpec, 10> kColumns{{{"h", 44, true},
                                                          {"", 26, false},
                                                          {"display name", 270, false},
                                                          {"value", 66, true},
                                                          {"unit", 58, false},
                                                          {"status", 210, false},
                                                          {"source time", 150, false},
                                                          {"sampling", 80, true},
                                                          {"type", 80, false},
                                                          {"node", 260, false}}};
// Column widths for a grid of this width: spare width goes to the last ("node") column. The
// handle column grows to `handle_width` when its widest handle needs more than its own width:
// a watch list's handles run to seven digits, and a clipped handle reads as another number.
std::array<float, 10> column_widths(float grid_width, float handle_width = 0);

CellText value_cell(const ItemRow& row);
CellText status_cell(const ItemRow& row);
CellText source_time_cell(const ItemRow& row);
CellText sampling_cell(const ItemRow& row);
// The glyph of the status column by severity.
std::string_view status_glyph(std::uint32_t status);
bool shows_pencil(const ItemRow& row, WriteGuard guard);
// The inspector foot's access text.
std::string_view access_text(const ItemRow& row, WriteGuard guard);

// "Namespace index", "Namespace URI", "Browse path".
std::string_view notation_name(Notation n);

}  // namespace lumvar::app::shell::items
