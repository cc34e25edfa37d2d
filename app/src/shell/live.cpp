#include "lumvar/app/shell/live.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lumvar/app/store/status_model.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell {

const ConnectionView* LivePart::view(std::string_view key) const {
  for (const auto& v : views) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

ui_kit::Color32 connection_colour(std::string_view text) {
  const ui_kit::Color32 fallback = ui_kit::Color32::rgb(79, 162, 90);
  if (text.size() != 7 || text[0] != '#') return fallback;
  unsigned rgb = 0;
  auto [ptr, ec] = std::from_chars(text.data() + 1, text.data() + 7, rgb, 16);
  if (ec != std::errc() || ptr != text.data() + 7) return fallback;
  return ui_kit::Color32::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                              static_cast<std::uint8_t>(rgb));
}

namespace {

std::string_view state_text(opc_engine::ConnState s) {
  switch (s) {
    case opc_engine::ConnState::Connecting: return "Connecting";
    case opc_engine::ConnState::AwaitingTrust: return "Waiting for a trust decision";
    case opc_engine::ConnState::Connected: return "Connected";
    case opc_engine::ConnState::Reconnecting: return "Reconnecting";
    case opc_engine::ConnState::Failed: return "Failed";
    case opc_engine::ConnState::Closed: return "Closed";
  }
  return "Connecting";
}

}  // namespace

ServerList live_server_list(const store::Store& store, const std::vector<ConnectionView>& views,
                            const std::vector<opc_engine::ConnectionRecord>& records, std::uint64_t change_key) {
  ServerList list;
  list.change_key = change_key;
  auto site_index = [&](const std::string& name) {
    for (std::size_t i = 0; i < list.sites.size(); ++i) {
      if (store::equal_ignoring_ascii_case(list.sites[i].name, name)) return i;
    }
    list.sites.push_back({store::site_slug(name), name});
    return list.sites.size() - 1;
  };
  // The bench simulator's row leads its site once its connection has a record.
  const ConnectionView* bench_view = nullptr;
  const opc_engine::ConnectionRecord* bench_record = nullptr;
  const bool bench_saved = std::any_of(store.profiles.begin(), store.profiles.end(), [](const auto& p) { return p.id == "sim"; });
  for (const auto& v : views) {
    if (v.key != "sim" || bench_saved) continue;
    for (const auto& r : records) {
      if (r.conn == v.conn) bench_view = &v, bench_record = &r;
    }
  }
  if (bench_record) {
    const bool named = std::any_of(store.sites.begin(), store.sites.end(),
                                   [](const auto& s) { return store::equal_ignoring_ascii_case(s, "bench"); });
    if (!named) list.sites.push_back({"bench", "Bench"});
  }
  for (const auto& s : store.sites) site_index(s);

  auto fill_state = [&list](ServerEntry& e, const ConnectionView& v, const opc_engine::ConnectionRecord& r) {
    e.not_ready = r.state != opc_engine::ConnState::Connected;
    e.state_text = std::string(state_text(r.state));
    const store::RowStatus status = store::row_status(&r);
    e.tone = static_cast<std::uint8_t>(status.tone);
    e.failure = status.failure;
    e.mode = static_cast<std::uint8_t>(r.mode);
    e.policy = std::string(opc_engine::choice_name(r.policy));
    e.namespace_count = r.namespaces.size();
    e.round_trip_ms = r.last_read_ms;
    e.login_text = r.user ? "User " + *r.user : "Anonymous";
    e.alarms = e.alarms || !r.event_subscriptions.empty();
    if (v.guard) e.guard = *v.guard;
    std::vector<store::SubscriptionSummary> summaries;
    for (const auto& sub : r.subscriptions) {
      SubscriptionEntry entry;
      entry.sub = sub.sub;
      entry.live = true;
      const auto n = static_cast<std::size_t>(sub.sub.value);
      entry.name = n >= 1 && n <= v.planned.size() ? v.planned[n - 1].name : fmt::format("Subscription {}", n);
      if (auto named = v.names.find(sub.sub.value); named != v.names.end()) entry.name = named->second;
      if (auto source = v.sources.find(sub.sub.value); source != v.sources.end()) entry.watch_list = source->second;
      entry.requested_ms = static_cast<std::uint32_t>(std::max(0.0, sub.requested_publishing_ms));
      entry.revised_ms = static_cast<std::uint32_t>(std::max(0.0, sub.revised_publishing_ms.value_or(sub.requested_publishing_ms)));
      auto& summary = summaries.emplace_back();
      summary.name = entry.name;
      summary.sub = sub.sub.value;
      summary.requested_ms = entry.requested_ms;
      summary.revised_ms = entry.revised_ms;
      for (const auto& item : sub.items) {
        const std::uint32_t code = item.last_value.status ? item.last_value.status->code : 0;
        entry.flagged = entry.flagged || (code >> 30) != 0;
        entry.items.push_back(ItemEntry{item.display_name, "", opc_core::fmt_node_id_text(item.node), item.handle, ""});
        summary.items.push_back(store::ItemSummary{item.display_name, entry.items.back().node_text, code, {}, {}, {}});
      }
      e.subscriptions.push_back(std::move(entry));
    }
    std::vector<store::Problem> problems;
    store::append_connection_problems(problems, e.key, store::endpoint_host_port(r.endpoint_url), status, r.adjustments);
    if (status.tone == store::StatusTone::Good) store::append_item_problems(problems, e.key, summaries);
    for (const auto& p : problems) {
      std::optional<std::uint32_t> sub;
      if (p.target.subscription) sub = static_cast<std::uint32_t>(*p.target.subscription);
      list.problems.push_back(
          {e.key, static_cast<std::uint8_t>(p.severity), p.title, p.subtitle, sub, p.detail, p.target.page});
    }
  };
  if (bench_record) {
    ServerEntry e;
    e.key = "sim";
    e.name = "Bench simulator";
    e.url = bench_record->endpoint_url;
    e.site = site_index("Bench");
    e.colour = ui_kit::Color32::rgb(123, 97, 209);
    e.bench = true;
    fill_state(e, *bench_view, *bench_record);
    list.servers.push_back(std::move(e));
  }
  for (const auto& p : store.profiles) {
    ServerEntry e;
    e.key = p.id;
    e.name = p.name;
    e.url = p.url;
    e.site = site_index(p.site);
    e.colour = connection_colour(p.color);
    e.guard = p.safety.live_plant ? 1 : (p.safety.read_only ? 2 : 0);
    e.state_text = "Not connected";
    e.mode = static_cast<std::uint8_t>(p.mode);
    e.policy = p.policy;
    for (const auto& v : views) {
      if (v.key != p.id) continue;
      e.state_text = "Connecting";
      e.tone = 4;
      for (const auto& r : records) {
        if (r.conn == v.conn) fill_state(e, v, r);
      }
      break;
    }
    list.servers.push_back(std::move(e));
  }
  std::stable_sort(list.problems.begin(), list.problems.end(),
                   [](const ProblemEntry& a, const ProblemEntry& b) { return a.severity < b.severity; });
  if (list.servers.empty()) list.empty_message = "No connection is saved yet. Press Ctrl N to add a server.";
  return list;
}

}  // namespace lumvar::app::shell
