#pragma once
// The watch-list tab: what a file holds, how its items resolve on the connection it was opened
// on, their live values, and the file's text with its YAML coloured. The texts and colours are
// window-free; the drawing is thin.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/watch/flow.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::watch {

enum class YamlRole : std::uint8_t { Text, Key, String, Number, Punctuation, Comment };
struct YamlSpan {
  std::string_view text;
  YamlRole role;
  friend bool operator==(const YamlSpan&, const YamlSpan&) = default;
};
// The file's lines, split at "\n" with a "\r" before it dropped.
std::vector<std::string_view> file_lines(std::string_view text);
// One line in coloured spans.
std::vector<YamlSpan> yaml_line_spans(std::string_view line);

enum class ChipRole : std::uint8_t { Good, Warning, Info };
struct Chip {
  char32_t glyph;
  ChipRole role;
  std::string text;
  friend bool operator==(const Chip&, const Chip&) = default;
};
std::vector<Chip> watch_summary_chips(std::size_t items, const std::optional<ResolutionReport>& report);

// The Resolve section's status of one alias: "ns={} today · {} items", or "not in the
// NamespaceArray · {} items" (the warning flag) when the URI has no index there.
struct AliasStatus {
  std::string text;
  bool warning = false;
};
AliasStatus alias_status(const opc_core::WatchList& list, const std::string& alias, const std::string& uri,
                         const std::vector<std::string>* namespaces);

inline constexpr std::size_t kWatchRowsShown = 200;

// One row of the items section: the item's label (or its node text), the node text beside a
// label that differs from it, and what is drawn at the right: "not resolved", the live value
// with its unit, or nothing.
struct WatchRow {
  std::string name;
  std::string node;  // empty when the name is the node text
  std::string value;
  items::Role value_role = items::Role::Text;
};

// What the page shows of a list that read, worked out from the app without a window: the chips,
// the items section's hint and rows, and the report the Resolve and Not resolved sections show
// with each alias's status.
struct WatchPage {
  std::vector<Chip> chips;
  std::string items_hint;
  std::vector<WatchRow> rows;  // at most kWatchRowsShown
  std::optional<ResolutionReport> report;
  std::vector<AliasStatus> aliases;  // with a report: one per alias of the list, in file order
  std::string unresolved_hint;       // the Not resolved section's
};
// `entry` holds a list.
WatchPage watch_page(const App& app, const RecentWatchList& entry);

// Draws the tab of `path` into [min, max]; false when no recent entry has that path.
bool watch_list_view(App& app, ImVec2 min, ImVec2 max, const std::string& path);

}  // namespace lumvar::app::shell::watch
