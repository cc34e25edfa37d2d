/*
 * Turns a workspace model into a server list: sites, servers with their subscriptions and items,
 * and problems. The same conversion serves live and canned models, and a flag decides whether
 * items carry their values. For fixture runs the model comes from workspaces built once and kept,
 * and the alarm marks and a fixed change key are added after the conversion. The recording list is
 * drawn from the same kept workspaces.
 */
#include "lumvar/app/shell/fixture_view.hpp"

#include <memory>

#include "lumvar/app/shell/format.hpp"

namespace lumvar::app::shell {

const store::FixtureWorkspace& canned_workspace(bool login_refused) {
  // Both variants are built on the first call, whichever is asked for, and live until the program
  // ends, so callers may hold on to the returned reference.
  static const store::FixtureWorkspace plain = store::fixture_workspace(false);
  static const store::FixtureWorkspace refused = store::fixture_workspace(true);
  return login_refused ? refused : plain;
}

ServerList server_list_from_model(const store::WorkspaceModel& m, bool canned) {
  ServerList list;
  for (const auto& s : m.sites) list.sites.push_back({s.slug, s.name});
  for (const auto& r : m.rows) {
    ServerEntry e;
    e.key = r.id;
    e.name = r.name;
    e.url = r.endpoint_url;
    e.site = static_cast<std::size_t>(r.site);
    e.badge = r.initials;
    e.colour = ui_kit::Color32::rgb(r.colour.r, r.colour.g, r.colour.b);
    e.guard = r.guard;
    e.not_ready = !r.connected;
    e.bench = r.bench;
    e.state_text = r.status;
    e.tone = static_cast<std::uint8_t>(r.tone);
    e.failure = r.failure;
    e.mode = r.mode;
    e.policy = r.policy;
    e.namespace_count = r.namespaces ? r.namespaces->size() : 0;
    e.namespaces = r.namespaces;
    e.unacked_alarms = r.unacked_alarms;
    // Without a measurement the entry keeps its default round trip.
    if (r.round_trip_ms) e.round_trip_ms = *r.round_trip_ms;
    e.login_text = store::login_label(r.login_kind, r.login_text);
    for (const auto& sub : r.subscriptions) {
      SubscriptionEntry entry;
      entry.name = sub.name;
      entry.sub = {sub.sub};
      entry.live = sub.live;
      entry.watch_list = sub.watch_list;
      entry.requested_ms = sub.requested_ms;
      entry.revised_ms = sub.revised_ms;
      entry.events = sub.events;
      for (const auto& item : sub.items) {
        // The top two bits of an OPC UA status hold its severity, so 0x40000000 (uncertain) and
        // 0x80000000 (bad) flag the subscription and a good status does not. One such item is
        // enough. The test comes before the skip below, so event subscriptions can be flagged too.
        entry.flagged = entry.flagged || (item.status >> 30) != 0;
        if (sub.events) continue;  // the event subscription lists no values
        if (!canned) {
          // A live item's value is read from the engine by the page that shows it.
          entry.items.push_back(ItemEntry{item.display_name, item.unit, item.node_text, {item.handle}, "", nullptr});
          continue;
        }
        // A canned item gets its text now, and a copy of the whole item goes with it, so the entry
        // does not depend on the model's lifetime.
        entry.items.push_back(ItemEntry{item.display_name, item.unit, item.node_text, {item.handle},
                                        item_value_text(item.value, item.value_label, item.decimals).first,
                                        std::make_shared<const store::ItemSummary>(item)});
      }
      e.subscriptions.push_back(std::move(entry));
    }
    list.servers.push_back(std::move(e));
  }
  for (const auto& p : m.problems) {
    std::optional<std::uint32_t> sub;
    if (p.target.subscription) sub = static_cast<std::uint32_t>(*p.target.subscription);
    list.problems.push_back(
        {p.connection, static_cast<std::uint8_t>(p.severity), p.title, p.subtitle, sub, p.detail, p.target.page});
  }
  list.own_certificate = m.client_certificate;
  return list;
}

ServerList server_list_from_fixture(const store::FixtureWorkspace& fixture) {
  ServerList list = server_list_from_model(fixture.model, true);
  for (auto& e : list.servers) {
    // One alarm whose row equals the server's key is enough; the "or" keeps an earlier match.
    for (const auto& a : fixture.alarms) e.alarms = e.alarms || a.row == e.key;
  }
  list.change_key = 1;
  return list;
}

std::vector<recordings::RecordingListEntry> fixture_recording_entries() {
  std::vector<recordings::RecordingListEntry> out;
  for (const auto& r : canned_workspace().recordings) {
    recordings::RecordingListEntry e;
    e.title = r.name;
    e.server = r.row;
    e.server_name = r.label;
    e.when = r.start;
    e.duration = r.duration;
    e.size = r.size;
    e.values = r.values;
    e.messages = r.messages;
    out.push_back(std::move(e));
  }
  return out;
}

ServerList fixture_server_list(bool login_refused) { return server_list_from_fixture(canned_workspace(login_refused)); }

}  // namespace lumvar::app::shell
