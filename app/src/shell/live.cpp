/*
 * Turns live engine state into the server list the window shows, and carries kept subscriptions
 * from one connection of a server to the next. Views and engine records are joined by connection
 * id, while saved profiles, views and kept subscriptions are joined by the profile key. For a
 * reconnect, keep_what_the_session_held copies the old record's items and settings into live.kept,
 * so it has to run while that record can still be found. kept_to_ask then hands the same requests
 * out under the new connection, and live_server_list shows them as waiting rows until the model
 * lists them itself.
 */
#include "lumvar/app/shell/live.hpp"

#include <algorithm>
#include <charconv>
#include <shared_mutex>
#include <unordered_map>

#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/store/workspace_model.hpp"

namespace lumvar::app::shell {

// The pointer aims into the views vector, so it lasts only until that vector grows, shrinks or is
// replaced. Null means no view has this key.
const ConnectionView* LivePart::view(std::string_view key) const {
  for (const auto& v : views) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

// Reads "#RRGGBB" only: "#FF8000" parses to 0xFF8000, and the shifts by 16, 8 and 0 give 255, 128
// and 0. Other lengths or a missing '#' give the fallback green.
ui_kit::Color32 connection_colour(std::string_view text) {
  const ui_kit::Color32 fallback = ui_kit::Color32::rgb(79, 162, 90);
  if (text.size() != 7 || text[0] != '#') return fallback;
  unsigned rgb = 0;
  auto [ptr, ec] = std::from_chars(text.data() + 1, text.data() + 7, rgb, 16);
  // from_chars stops without an error at the first character that is not a hex digit, so "#12G456"
  // would pass as 0x12. Comparing the end pointer rejects it.
  if (ec != std::errc() || ptr != text.data() + 7) return fallback;
  return ui_kit::Color32::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                              static_cast<std::uint8_t>(rgb));
}

ServerList live_server_list(store::ModelCache& cache, const store::Store& store, const std::vector<ConnectionView>& views,
                            const std::vector<opc_engine::ConnectionRecord>& records,
                            const std::optional<opc_engine::CertificateSummary>& own_certificate,
                            std::uint64_t change_key,
                            const std::map<std::string, std::vector<KeptSubscription>>& kept) {
  std::vector<store::OpenedConnection> opened;
  opened.reserve(views.size());
  for (const auto& v : views) {
    store::OpenedConnection o;
    o.profile_id = v.key;
    o.conn = v.conn;
    o.guard = v.guard;
    o.names = v.names;
    o.sources = v.sources;
    // Planned watch lists take SubIds from 1 in list order; a name given later wins.
    for (std::size_t n = 1; n <= v.planned.size(); ++n) o.names.emplace(static_cast<std::uint32_t>(n), v.planned[n - 1].name);
    opened.push_back(std::move(o));
  }
  // A saved connection that took the bench's id keeps it; the bench then has no row of its own.
  const bool bench_saved = std::any_of(store.profiles.begin(), store.profiles.end(), [](const auto& p) { return p.id == "sim"; });
  store::ModelInputs in;
  in.opened = opened;
  in.records = records;
  in.store = &store;
  in.bench_present = !bench_saved;
  in.own_certificate = own_certificate;
  const store::WorkspaceModel model = store::rebuild_workspace_model(cache, in);

  ServerList list = server_list_from_model(model, false);
  list.change_key = change_key;
  for (auto& e : list.servers) {
    for (const auto& o : opened) {
      if (o.profile_id != e.key) continue;
      // The alarms flag needs two hops: the profile key finds the opened connection, whose id then
      // finds the engine record. A server without a record keeps the flag the model gave it.
      for (const auto& r : records) {
        if (r.conn == o.conn) e.alarms = !r.event_subscriptions.empty();
      }
    }
  }
  for (auto& e : list.servers) {
    const auto k = kept.find(e.key);
    if (k == kept.end()) continue;
    for (const auto& sub : k->second) {
      const auto held = std::find_if(e.subscriptions.begin(), e.subscriptions.end(),
                                     [&](const SubscriptionEntry& s) { return s.sub == sub.request.sub; });
      if (held != e.subscriptions.end()) continue;
      // A kept subscription the model does not list yet still gets a row, with a name and id but
      // no items. The skip flag keeps the node page from offering it as a target for new items.
      SubscriptionEntry waiting;
      waiting.name = sub.name;
      waiting.sub = sub.request.sub;
      waiting.skip = true;
      e.subscriptions.push_back(std::move(waiting));
    }
  }
  if (list.servers.empty()) list.empty_message = "No connection is saved yet. Press Ctrl N to add a server.";
  return list;
}

void keep_what_the_session_held(LivePart& live, const ConnectionView& old) {
  const auto kept = live.kept.find(old.key);
  if (kept == live.kept.end() || !live.shared) return;
  // The record pointer leads into shared state, so the lock is held until the function returns.
  std::shared_lock lock(live.shared->mutex);
  const auto* r = live.shared->find_record(old.conn);
  if (!r) return;
  for (auto& k : kept->second) {
    auto& request = k.request;
    const auto held = std::find_if(r->subscriptions.begin(), r->subscriptions.end(),
                                   [&](const opc_engine::SubscriptionRecord& s) { return s.sub == request.sub; });
    // A subscription absent from the old record keeps its earlier request unchanged.
    if (held == r->subscriptions.end()) continue;
    // A name the window gave an item stays given; the others are the server's again.
    std::unordered_map<std::uint32_t, std::optional<std::string>> names;
    for (const auto& i : request.items) names.emplace(i.handle.value, i.display_name);
    std::vector<opc_engine::ItemRequest> items;
    items.reserve(held->items.size());
    for (const auto& i : held->items) {
      const auto name = names.find(i.handle.value);
      items.push_back(opc_engine::ItemRequest{i.handle, i.node, name == names.end() ? std::nullopt : name->second,
                                              i.sampling_ms, i.queue_size});
    }
    request.items = std::move(items);
    request.publishing_ms = held->requested_publishing_ms;
    // Counts the request left to the engine's defaults stay left to them.
    if (request.keep_alive_count && held->requested_keep_alive_count) {
      request.keep_alive_count = held->requested_keep_alive_count;
    }
    if (request.lifetime_count && held->requested_lifetime_count) request.lifetime_count = held->requested_lifetime_count;
  }
}

std::vector<opc_engine::cmd::CreateSubscription> kept_to_ask(LivePart& live, ConnectionView& view) {
  std::vector<opc_engine::cmd::CreateSubscription> out;
  const auto kept = live.kept.find(view.key);
  if (kept == live.kept.end()) return out;
  for (const auto& k : kept->second) {
    // insert reports false for an id already asked on this view, so repeated calls send a
    // subscription once per view.
    if (!view.kept_asked.insert(k.request.sub.value).second) continue;
    out.push_back(k.request);
    // The kept request may still carry the former connection's id.
    out.back().conn = view.conn;
    view.names[k.request.sub.value] = k.name;
  }
  return out;
}

}  // namespace lumvar::app::shell
