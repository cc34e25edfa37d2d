#pragma once
// The subscription page: finding a subscription's rows for a tab, and drawing the page.

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "ui_kit/theme.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::items {

struct Found {
  ConnectionInfo conn;
  SubscriptionView sub;
  std::optional<opc_engine::ConnId> engine_conn;  // live runs only
};
// The connection and subscription a tab names, from the engine's records in a live run (read
// under the shared lock) or from the fixture; none when either is missing.
std::optional<Found> find_subscription(const App& app, std::string_view server, opc_engine::SubId sub);
// The same for the page drawn this frame: the rows kept from the last frame are brought up to
// date and lent, not copied; `give_back` keeps them for the next frame.
std::optional<Found> take_subscription(App& app, std::string_view server, opc_engine::SubId sub);
void give_back(App& app, Found f);

// The engine connection of a server key, or the sentence that says why there is none.
struct EngineConn {
  std::optional<opc_engine::ConnId> conn;
  std::string explanation;
};
EngineConn engine_connection_or_explain(const App& app, std::string_view server);

// The colour of a cell role in the current theme.
ui_kit::Color32 role_colour(Role r, const ui_kit::Palette& pal);

// Draws the page of the active subscription tab into [min, max]; false when the subscription
// is not there (the caller shows its empty state).
bool subscription_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view server,
                       opc_engine::SubId sub);

}  // namespace lumvar::app::shell::items
