#pragma once
// What the window shows, told to the parts that feed it: the engine wakes the window only for
// subscriptions and connections on screen, and the live part learns which subscription's
// chart is drawn. Per-tab item states of closed tabs are dropped on the way.

#include <vector>

#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/live.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace lumvar::app::shell {

class App;

// The interest of the active tab (none: nothing); `view` is the effective view of a
// Subscription tab and is ignored for the other kinds.
ViewInterest view_interest(const Tab* active, items::View view, const ServerList& servers,
                           const std::vector<ConnectionView>& views);

// Live mode with the engine running: publishes the interest into EngineShared when it differs
// from the one published last.
void publish_view_interest(App& app);
// Drops the item state of every tab no longer open once the states outnumber the tabs.
void prune_tab_states(App& app);
// Live mode: the charted set follows the active Subscription tab's Chart view.
void update_charted_subscriptions(App& app);

}  // namespace lumvar::app::shell
