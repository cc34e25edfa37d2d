#pragma once
// What a connection page shows in its place while the connection's session is not up: why,
// and the buttons that get it going again. The content is window-free; the drawing queues
// at most the clicked button's action.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/server_list.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::chrome {

struct PlaceholderButton {
  std::string label;
  char32_t icon = 0;
  bool primary = false;
  UiAction action;
};

struct PlaceholderContent {
  char32_t icon = 0;
  std::string title;
  std::string message;
  std::vector<PlaceholderButton> buttons;
};

// `saved`: the connection is a saved one (the bench simulator's and the fixture's are not).
PlaceholderContent placeholder_content(const ServerEntry& row, bool saved);

// The tab's title, with the connection's name for a tab of a connection that has a row.
std::string tab_title_with_connection(const Tab& t, const ServerList& servers);

void page_placeholder(App& app, ImVec2 min, ImVec2 max, const ServerEntry& row);

// The band over a watch-list tab: subscribe its items on the server the user is on (or on
// another connected one, chosen from its menu), or open the subscription already made from the
// file.
struct WatchBandChoice {
  std::string key;
  std::string name;
  friend bool operator==(const WatchBandChoice&, const WatchBandChoice&) = default;
};
struct WatchBand {
  std::string subscribe_label;  // "Subscribe on {}", or "Subscribe" without a target
  std::string target;           // the target's key; empty without one
  bool can_subscribe = false;   // a target and a list that read
  std::vector<WatchBandChoice> choices;  // every server whose session is up, the target among them
  std::optional<tab::Subscription> open_items;  // the first non-event subscription made from the file
};
// `current`: the server the user is on (NavState::on_server).
WatchBand watch_band(const ServerList& servers, std::string_view current, bool list_loaded, std::string_view path);

inline constexpr float kWatchBandHeight = 44;
// Draws the band into [min, min + (width, kWatchBandHeight)] and queues what its buttons ask.
void watch_list_band(App& app, ImVec2 min, ImVec2 max, const std::string& path);

}  // namespace lumvar::app::shell::chrome
