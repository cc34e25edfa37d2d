/*
 * Tells the engine which subscriptions and connections the visible tab needs, so that news from
 * them wakes the interface. view_interest works the answer out from the tab alone, and
 * publish_view_interest compares it with the last one sent and writes the shared sets under their
 * locks only when it differs. The other two functions keep per-tab state in step with the open
 * tabs and record which subscription is being charted.
 */
#include "lumvar/app/shell/interest.hpp"

#include <algorithm>
#include <mutex>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell {

namespace {

std::vector<opc_engine::SubId> server_subscriptions(const ServerList& servers, std::string_view key) {
  return unskipped_subscription_ids(servers, key);
}

// A key with no matching connection view is passed over, so the result can be shorter than `keys`.
std::vector<opc_engine::ConnId> connections_of(const std::vector<std::string>& keys,
                                               const std::vector<ConnectionView>& views) {
  std::vector<opc_engine::ConnId> out;
  for (const auto& k : keys) {
    auto v = std::find_if(views.begin(), views.end(), [&](const ConnectionView& cv) { return cv.key == k; });
    if (v != views.end()) out.push_back(v->conn);
  }
  return out;
}

// The effective view of the active tab when it is a Subscription tab.
std::optional<items::View> active_subscription_view(const App& app) {
  const Tab* t = app.nav.active_tab();
  if (!t || !std::holds_alternative<tab::Subscription>(*t)) return std::nullopt;
  const auto it = app.subscription_pages.states.find(*t);
  // A tab with no stored state counts as Unchosen, which effective_view settles together with the
  // default tab.
  const items::View chosen = it == app.subscription_pages.states.end() ? items::View::Unchosen : it->second.tab;
  return items::effective_view(chosen, app.subscription_pages.default_tab);
}

}  // namespace

// `view` matters only for a Subscription tab. With no active tab all three lists come out empty.
ViewInterest view_interest(const Tab* active, items::View view, const ServerList& servers,
                           const std::vector<ConnectionView>& views) {
  std::vector<opc_engine::SubId> subs;
  std::vector<std::string> traffic, alarms;
  if (active) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, tab::Subscription>) {
            subs = {t.sub};
            if (view == items::View::Publishing) {
              // The Publishing view compares every subscription of the server and reads its traffic.
              subs = server_subscriptions(servers, t.server);
              traffic.push_back(t.server);
            } else if (view == items::View::Trace) {
              // The Trace view is the connection's trace narrowed to this subscription.
              traffic.push_back(t.server);
            }
          } else if constexpr (std::is_same_v<T, tab::Node> || std::is_same_v<T, tab::Server> ||
                               std::is_same_v<T, tab::Simulator>) {
            subs = server_subscriptions(servers, t.server);
          } else if constexpr (std::is_same_v<T, tab::Trace>) {
            traffic.push_back(t.server);
          } else if constexpr (std::is_same_v<T, tab::Alarms>) {
            alarms.push_back(t.server);
          } else if constexpr (std::is_same_v<T, tab::WatchList>) {
            // A watch list may have subscriptions on several servers, so they are matched by the
            // list's path across all of them.
            for (const auto& s : servers.servers) {
              for (const auto& sub : s.subscriptions) {
                if (sub.watch_list && *sub.watch_list == t.path) subs.push_back(sub.sub);
              }
            }
          }
        },
        *active);
  }
  // Puts the ids in a fixed order, so that the comparison in publish_view_interest does not take a
  // mere reordering for a change.
  std::sort(subs.begin(), subs.end(), [](auto a, auto b) { return a.value < b.value; });
  return {std::move(subs), connections_of(traffic, views), connections_of(alarms, views)};
}

void publish_view_interest(App& app) {
  if (!app.engine_running() || !app.live->shared) return;
  // The fallback view has no effect: it is used only when the tab is not a Subscription tab, and
  // view_interest then ignores it.
  const items::View view = active_subscription_view(app).value_or(items::View::Items);
  ViewInterest wanted = view_interest(app.nav.active_tab(), view, app.servers, app.live->views);
  if (app.live->interest == wanted) return;
  auto& shared = *app.live->shared;
  {
    // Each lock has its own scope, so the two mutexes are never held together here and no lock
    // order arises between them.
    std::lock_guard lock(shared.wake_set_mutex);
    shared.wake_set = {wanted.subscriptions.begin(), wanted.subscriptions.end()};
    shared.event_wake_set = std::set<opc_engine::ConnId>(wanted.alarms.begin(), wanted.alarms.end());
  }
  {
    std::lock_guard lock(shared.watch_mutex);
    shared.trace_watchers = std::set<opc_engine::ConnId>(wanted.traffic.begin(), wanted.traffic.end());
  }
  // Set after both sets are written: a thread that reads true with acquire ordering also sees
  // their new contents.
  shared.changed.store(true, std::memory_order_release);
  // The engine's wake-up task belongs to its own thread; this frame asks for the next itself.
  app.repaint_after(0);
  // Moved last, since the sets above are copied from `wanted`.
  app.live->interest = std::move(wanted);
}

void prune_tab_states(App& app) {
  auto& states = app.subscription_pages.states;
  // The search runs only when there are more states than tabs. Until then a closed tab's state may
  // linger, but the count stays bounded by the number of tabs.
  if (states.size() <= app.nav.tabs.size()) return;
  std::erase_if(states, [&](const auto& entry) {
    return std::find(app.nav.tabs.begin(), app.nav.tabs.end(), entry.first) == app.nav.tabs.end();
  });
}

void update_charted_subscriptions(App& app) {
  if (!app.live) return;
  std::set<opc_engine::SubId> wanted;
  // Only a Subscription tab yields a view, so a match also guarantees that the tab exists and
  // holds the type std::get asks for.
  if (active_subscription_view(app) == items::View::Chart) {
    wanted.insert(std::get<tab::Subscription>(*app.nav.active_tab()).sub);
  }
  if (wanted == app.live->charted) return;
  app.live->charted = std::move(wanted);
  ++app.live->changes;
  app.repaint_after(0);
}

}  // namespace lumvar::app::shell
