#pragma once
// What the node page's buttons ask for: a node added to one of the connection's
// subscriptions, and the connection's history page opened on a node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumvar/app/shell/actions.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::node {

void apply_add_node(App& app, const action::AddNodeToSubscription& a);
// The history page's state for the node; the caller then shows the page's tab.
void prepare_history_page(App& app, const action::OpenHistory& a);

// The handle after the largest one the connection's items use, so no new item is taken for
// another; none when the engine holds no such subscription for the connection.
std::optional<opc_engine::ItemHandle> next_item_handle(const App& app, opc_engine::ConnId conn, opc_engine::SubId sub);

// Sends the items to be added to a subscription of the server's connection and follows them: the
// notice, "<what> added to <subscription>" with `detail` or what else became of them, comes as the
// engine reports it. False when the engine is not running.
bool add_items_and_follow(App& app, std::string_view server, opc_engine::cmd::AddItems c, std::string what,
                          std::string detail);

// Why the subscription takes no changes: it failed (how, as the record says). None otherwise,
// whether the server holds it now or not (the engine keeps a change until it does).
std::optional<std::string> subscription_failure(const App& app, opc_engine::ConnId conn, opc_engine::SubId sub);

}  // namespace lumvar::app::shell::node
