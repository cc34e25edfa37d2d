#pragma once
// The explorer's Servers section as values: the rows of the server tree for a search text,
// the tab in front and the expanded keys, each with what a click on it queues. Drawing walks
// these rows through the explorer row painter; nothing here needs a window.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/explorer/row.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::explore {

// Which context menu a row opens on a secondary click or its more button.
enum class RowMenu : std::uint8_t { None, Site, Connection, Subscription };

struct TreeLine {
  std::string id;  // the row's identity across frames
  ExplorerRow row;
  std::optional<UiAction> click;
  std::optional<UiAction> badge_click;
  RowMenu menu = RowMenu::None;
  std::size_t site = 0;
  std::size_t server = 0;                      // index into ServerList::servers
  std::optional<opc_engine::SubId> sub;        // the subscription row's id
  std::optional<std::string> tooltip;          // the connection's failure
};

struct ServerTree {
  std::vector<TreeLine> lines;
  // "Nothing matches “…”." when a search hides every site.
  std::optional<std::string> nothing_matches;
};

// The search text as matched: trimmed, ASCII letters lower-cased.
std::string explorer_query(std::string_view search);

// A publishing interval as the tree shows it, with "*" when the server revised it.
std::string interval_text(std::uint32_t requested_ms, std::uint32_t revised_ms);

ServerTree server_tree(std::string_view search, const Tab* front, const ServerList& servers,
                       const std::set<std::string>& expanded, const ui_kit::Palette& pal);

// One entry of a row's context menu.
struct MenuEntry {
  enum class Kind : std::uint8_t { Heading, Item, Separator };
  Kind kind = Kind::Item;
  char32_t glyph = 0;
  std::string label;
  bool danger = false;
  std::optional<UiAction> action;
};

std::vector<MenuEntry> site_menu(std::string_view site_name);
// `saved`: the row is a saved connection (the bench simulator's is not).
// `recorded`: the connection being recorded, if any.
std::vector<MenuEntry> connection_menu(const ServerEntry& s, bool saved,
                                       std::optional<std::string_view> recorded = std::nullopt);
std::vector<MenuEntry> subscription_menu(const ServerEntry& s, const SubscriptionEntry& sub);

}  // namespace lumvar::app::shell::explore
