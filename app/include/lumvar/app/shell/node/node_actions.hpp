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

// Where a change to the subscription lands now: on the server; kept until the server holds it
// again (it waits to be made again, or its connection is down), and made then; or nowhere (it
// failed, `why` saying how, or the engine holds no such subscription).
struct SubscriptionStanding {
  enum class Kind : std::uint8_t { Gone, OnServer, Kept, Failed };
  Kind kind = Kind::Gone;
  std::string why;
};
SubscriptionStanding subscription_standing(const App& app, opc_engine::ConnId conn, opc_engine::SubId sub);

}  // namespace lumvar::app::shell::node
