/*
 * Carries out two actions started from a node: adding it to a subscription, and opening its
 * history. An add is checked against the window's own list and the engine's shared record before a
 * command is sent; a refusal the user can act on becomes a failure notice with its reason. A sent
 * add is put on the pending list, and its outcome is told later from what the engine reports. The
 * history action reads nothing itself; it only leaves the page ready for the user to ask.
 */
#include "lumvar/app/shell/node/node_actions.hpp"

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/item_meta.hpp"
#include "lumvar/app/shell/history/reads.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::node {

// Looks at the items of all subscriptions on the connection, not just the target's, so a new
// handle is unique across the connection. Handles 1 and 2 in one subscription and 7 in another
// give 8; with no items the result is 1. A target missing from the record gives nullopt.
std::optional<opc_engine::ItemHandle> next_item_handle(const App& app, opc_engine::ConnId conn, opc_engine::SubId sub) {
  if (!app.live || !app.live->shared) return std::nullopt;
  return app.live->shared->read([&](const opc_engine::EngineShared& shared) -> std::optional<opc_engine::ItemHandle> {
    const auto* r = shared.find_record(conn);
    if (!r) return std::nullopt;
    bool found = false;
    std::uint32_t top = 0;
    for (const auto& rec : r->subscriptions) {
      found |= rec.sub == sub;
      for (const auto& item : rec.items) top = std::max(top, item.handle.value);
    }
    if (!found) return std::nullopt;
    return opc_engine::ItemHandle{top + 1};
  });
}

// nullopt means no failure is recorded, which also covers a missing connection or subscription.
// The engine's own text is preferred, with the status code's label as the fallback.
std::optional<std::string> subscription_failure(const App& app, opc_engine::ConnId conn, opc_engine::SubId sub) {
  if (!app.live || !app.live->shared) return std::nullopt;
  return app.live->shared->read([&](const opc_engine::EngineShared& shared) -> std::optional<std::string> {
    const auto* r = shared.find_record(conn);
    if (!r) return std::nullopt;
    for (const auto& rec : r->subscriptions) {
      if (rec.sub != sub || rec.state != opc_engine::LifecycleState::Failed) continue;
      return rec.failure_text ? *rec.failure_text : opc_core::status_code_label(rec.failure_status.code);
    }
    return std::nullopt;
  });
}

bool add_items_and_follow(App& app, std::string_view server, opc_engine::cmd::AddItems c, std::string what,
                          std::string detail) {
  // Filled before the send, because the command is moved into app.send and its subscription and
  // handles cannot be read afterwards.
  items::PendingItemsAdd pending{std::move(what), subscription_name(app.servers, server, c.sub), std::move(detail),
                                 c.conn, c.sub, {}, app.now()};
  for (const auto& item : c.items) pending.handles.push_back(item.handle);
  if (!app.send(std::move(c))) return false;
  for (auto& planned : app.live->views) {
    if (planned.key == server) plan_more_items(planned);
  }
  // Told as the engine reports them, not as the record stood at the send: the server may have let
  // the subscription go without the engine knowing yet, and then the engine keeps them.
  app.item_ops.item_adds.push_back(std::move(pending));
  return true;
}

// Text that does not parse, an unknown server or an unknown subscription ends the action without a
// notice; the later refusals are shown to the user.
void apply_add_node(App& app, const action::AddNodeToSubscription& a) {
  const auto node = opc_core::parse_node_id_text(a.node_text);
  if (!node) return;
  const ServerEntry* server = find_server(app.servers, a.server);
  if (!server) return;
  const SubscriptionEntry* entry = nullptr;
  for (const auto& s : server->subscriptions) {
    if (s.sub == a.sub) entry = &s;
  }
  if (!entry) return;
  for (const auto& item : entry->items) {
    const auto held = opc_core::parse_node_id_text(item.node_text);
    // Compares parsed ids rather than their texts, since one node can be written in more than one
    // way. An item whose text does not parse counts as a different node.
    if (held && opc_core::node_id_eq(*held, *node)) {
      app.show_notice(fmt::format("{} is already in {}", a.display_name, entry->name), a.node_text, glyph(0xE0F9));
      return;
    }
  }
  const std::string sub_name = entry->name;
  const auto refused = [&](std::string_view why) {
    app.notify_failure(fmt::format("{} was not added to {}", a.display_name, sub_name), std::string(why));
  };
  if (app.fixture()) return refused("This run shows the fixture: nothing is sent.");
  // This comes before the first use of app.live, which is dereferenced from here on.
  if (!app.engine_running()) return refused("The engine is not running.");
  const ConnectionView* v = app.live->view(a.server);
  if (!v) return refused("That server has no connection.");
  const auto handle = next_item_handle(app, v->conn, a.sub);
  if (!handle) return refused("The subscription is not open on the server.");
  // A failed subscription can still be in the record, so next_item_handle alone would let the add
  // through.
  if (const auto failed = subscription_failure(app, v->conn, a.sub)) {
    return refused(fmt::format("The subscription failed ({}); it takes no items.", *failed));
  }
  opc_engine::cmd::AddItems c;
  c.conn = v->conn;
  c.sub = a.sub;
  opc_engine::ItemRequest item;
  item.handle = *handle;
  item.node = *node;
  item.display_name = a.display_name;
  item.sampling_ms = -1;  // the publishing interval
  item.queue_size = 2;
  c.items.push_back(std::move(item));
  if (!add_items_and_follow(app, a.server, std::move(c), a.display_name, a.node_text)) {
    return refused("The engine is not running.");
  }
}

void prepare_history_page(App& app, const action::OpenHistory& a) {
  history::HistoryPageState& page = app.history_pages.pages[a.server];
  page.node_text = a.node_text;
  // Paging starts again from the first page: the old read's cursor is given back, and the
  // text counts as typed, so nothing is read before the user asks.
  if (page.results && page.results->cursor) {
    // Moving out of an optional leaves it engaged, so the reset below is what keeps the same
    // cursor from being released twice.
    page.release_list.push_back(std::move(*page.results->cursor));
    page.results->cursor.reset();
  }
  page.next_requested = false;
  page.auto_read_done = true;
}

}  // namespace lumvar::app::shell::node
