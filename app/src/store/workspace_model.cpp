/*
 * Merges the saved store, the opened connections and the engine's records into one WorkspaceModel.
 * rebuild_workspace_model drives the work: it fills the site list, builds one row per connection,
 * sorts the rows and then collects their problems. Each row starts from saved or fixed bench
 * values, which live data then replaces where an opened connection has a record. The order
 * matters, because rows hold indexes into the finished site list and problems are read from the
 * finished rows. ModelCache carries browse indexes from one rebuild to the next, so an unchanged
 * node tree is not walked again.
 */
#include "lumvar/app/store/workspace_model.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "opc_core/node_id_text.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::store {

namespace {

using opc_core::NodeId;

// Browse paths are counted from this node: its own path is empty, and its children's paths have
// one step.
const NodeId kObjectsFolder{0, std::uint32_t{85}};

// A child can be listed by its parent without being in the tree itself; `node` is then null and
// the step falls back to the id's text, as it does for an empty browse name.
std::string step_name(const NodeId& id, const opc_engine::TreeNode* node) {
  if (node && node->browse_name.name && !node->browse_name.name->empty()) return *node->browse_name.name;
  return opc_core::fmt_node_id_text(id);
}

// Ticks of 0 count as no time, as OPC UA's null DateTime does, so an unset timestamp does not turn
// up as a date in 1601.
std::optional<std::int64_t> unix_ms(const std::optional<opc_core::DateTime>& t) {
  if (!t || t->ticks == 0) return std::nullopt;
  return opc_core::ticks_to_unix_ms(t->ticks);
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, not a buffer shared between threads. Its year counts from
  // 1900 and its month from 0, hence the additions below.
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// "AB:CD:EF:01..." from the first four bytes of the upper-case hexadecimal thumbprint.
std::string short_thumbprint(std::string_view hex) {
  std::string out;
  // Takes only whole pairs and stops early on short input: "ABC" gives "AB..." and an empty
  // thumbprint gives just "...".
  for (std::size_t i = 0; i < 4 && 2 * i + 1 < hex.size(); ++i) {
    if (i) out += ':';
    out.append(hex.substr(2 * i, 2));
  }
  return out + "...";
}

SubscriptionSummary summary_of(const opc_engine::SubscriptionRecord& sub, const OpenedConnection* opened) {
  SubscriptionSummary s;
  s.sub = sub.sub.value;
  s.name = fmt::format("Subscription {}", sub.sub.value);
  // Names and watch lists are looked up by subscription number; one without an entry keeps
  // "Subscription N" and the default watch list.
  if (opened) {
    if (auto it = opened->names.find(sub.sub.value); it != opened->names.end()) s.name = it->second;
    if (auto it = opened->sources.find(sub.sub.value); it != opened->sources.end()) s.watch_list = it->second;
  }
  // NaN would pass through std::clamp, and casting a double outside the target's range is
  // undefined, so non-finite values become 0 first. Fractions are cut off: 250.7 gives 250.
  const auto clamp_ms = [](double v) {
    return static_cast<std::uint32_t>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 4294967295.0));
  };
  s.requested_ms = clamp_ms(sub.requested_publishing_ms);
  // Until there is a revised interval, the requested one stands in for it; items do the same with
  // their sampling interval below.
  s.revised_ms = clamp_ms(sub.revised_publishing_ms.value_or(sub.requested_publishing_ms));
  s.live = true;
  for (const auto& item : sub.items) {
    ItemSummary i;
    i.display_name = item.display_name;
    i.node = item.node;
    i.node_text = opc_core::fmt_node_id_text(item.node);
    i.handle = item.handle.value;
    // A missing status reads as 0, the OPC UA code for Good, since a data value may leave out a
    // Good status.
    i.status = item.last_value.status ? item.last_value.status->code : 0;
    i.source_ms = unix_ms(item.last_value.source_timestamp);
    i.server_ms = unix_ms(item.last_value.server_timestamp);
    if (item.last_value.value) i.value = *item.last_value.value;
    i.requested_sampling_ms = clamp_ms(item.sampling_ms);
    i.revised_sampling_ms = item.revised ? clamp_ms(item.revised->revised_sampling_ms) : i.requested_sampling_ms;
    s.items.push_back(std::move(i));
  }
  return s;
}

// What a row takes from its saved profile (or, for the bench, from the fixed bench values).
struct ProfileView {
  std::string id;
  std::string name;
  std::string initials;
  Rgba colour;
  std::uint64_t site = 0;
  std::uint8_t login_kind = 0;
  std::string login_text;
  std::uint8_t guard = 0;
  bool confirm_writes = true;
  bool read_back = true;
  bool bench = false;
  bool saved = false;
};

// Lays the sources over each other: first the view, then overrides held by the opened connection,
// then live values from the record. `profile` is null for the bench, `record` and `opened` are
// null for a connection that is not open.
ConnectionRow connection_row(const ProfileView& view, const OpenedConnection* opened,
                             const opc_engine::ConnectionRecord* record, const Profile* profile,
                             std::shared_ptr<const BrowsePathIndex> paths, opc_engine::MonoTime mono_now) {
  ConnectionRow row;
  row.id = view.id;
  row.name = view.name;
  row.initials = view.initials;
  row.colour = view.colour;
  row.site = view.site;
  row.login_kind = view.login_kind;
  row.login_text = view.login_text;
  row.guard = view.guard;
  row.confirm_writes = view.confirm_writes;
  row.read_back = view.read_back;
  row.bench = view.bench;
  row.saved = view.saved;
  if (opened) {
    // A guard of 255 means no override, so the saved level stays. The safety pair below replaces
    // both flags together.
    if (opened->guard && *opened->guard != 255) row.guard = *opened->guard;
    if (opened->safety) std::tie(row.confirm_writes, row.read_back) = *opened->safety;
  }
  // A record counts only along with its opened connection; without one the row is built as closed,
  // from the profile alone.
  const opc_engine::ConnectionRecord* rec = opened ? record : nullptr;
  const RowStatus status = row_status(rec);
  row.status = status.status;
  row.tone = status.tone;
  row.failure = status.failure;
  row.connected = row.tone == StatusTone::Good;
  row.endpoint_url = rec ? rec->endpoint_url : profile ? profile->url : std::string();
  const HostPort where = endpoint_host_port(row.endpoint_url);
  row.host = where.host;
  row.port = where.port;
  if (rec) {
    row.policy = std::string(opc_engine::choice_name(rec->policy));
    row.mode = static_cast<std::uint8_t>(rec->mode);
  } else if (profile) {
    row.policy = profile->policy;
    row.mode = static_cast<std::uint8_t>(profile->mode);
  } else {
    row.policy = "None";
  }
  if (rec && rec->state == opc_engine::ConnState::Connected) {
    const auto d = mono_now - rec->since;
    // A `since` later than `mono_now` gives 0; cast to unsigned, a negative duration would wrap to
    // a huge one.
    row.connected_for_ms =
        d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  if (rec && rec->last_read_ms) {
    const double v = *rec->last_read_ms;
    // Rounds to whole milliseconds, so 12.6 gives 13 and 0.4 gives 0. Non-finite and negative
    // readings also give 0, and the upper cap keeps the cast in range.
    row.round_trip_ms = !std::isfinite(v) || v <= 0 ? 0u : static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0));
  }
  if (rec) {
    row.unacked_alarms = static_cast<std::uint32_t>(std::min<std::uint64_t>(rec->conditions.unacked(), 4294967295u));
    for (const auto& sub : rec->subscriptions) row.subscriptions.push_back(summary_of(sub, opened));
    // The row gets its own copy of the names, so later changes to the record do not reach a model
    // already built.
    row.namespaces = std::make_shared<const std::vector<std::string>>(rec->namespaces);
  }
  // `paths` is never null in a finished row: a connection without an index gets an empty one.
  row.paths = paths ? std::move(paths) : std::make_shared<const BrowsePathIndex>();
  return row;
}

ProfileView view_of(const Profile& p, std::uint64_t site) {
  ProfileView v;
  v.id = p.id;
  v.name = p.name;
  v.initials = initials(p.name);
  v.colour = connection_colour(p.color);
  v.site = site;
  // A login that is neither a user name nor a certificate keeps kind 0 and an empty text, which
  // login_label shows as "Anonymous".
  if (const auto* u = std::get_if<login::UserName>(&p.login)) {
    v.login_kind = 1;
    v.login_text = u->user;
  } else if (const auto* c = std::get_if<login::Certificate>(&p.login)) {
    v.login_kind = 2;
    const std::filesystem::path path(c->cert_path);
    // Shows "own.der" for "certs/own.der". A path ending in a slash has no file name and is shown
    // whole.
    v.login_text = path.has_filename() ? path.filename().string() : c->cert_path;
  }
  // Read-only outranks live plant: a profile with both flags set gets 2, not 1.
  v.guard = p.safety.read_only ? 2 : p.safety.live_plant ? 1 : 0;
  v.confirm_writes = p.safety.confirm_writes;
  v.read_back = p.safety.read_back;
  v.saved = true;
  return v;
}

}  // namespace

// Returns the cached index while tree revision, node count and entry stamp all match. Otherwise it
// builds a new object and leaves the old one untouched, since earlier models may still share it.
std::shared_ptr<const BrowsePathIndex> browse_path_index(ModelCache& cache, const opc_engine::ConnectionRecord& record,
                                                         std::uint64_t entry_stamp) {
  // For a connection not seen before, this inserts an empty slot, whose null index forces a build.
  auto& slot = cache.browse[record.conn.value];
  if (slot.index && slot.tree_revision == record.tree_revision && slot.tree_size == record.nodes.size() &&
      slot.entry_stamp == entry_stamp) {
    return slot.index;
  }
  auto index = std::make_shared<BrowsePathIndex>();
  // The counter belongs to the whole cache, so indexes of different connections never share a
  // generation either.
  index->generation = ++cache.rebuilds;
  const auto& tree = record.nodes;
  // Depth first from the Objects folder; the first path that reaches a node is its path.
  std::unordered_map<NodeId, BrowseSteps, opc_core::NodeIdHasher> paths;
  struct Frame {
    NodeId id;
    std::size_t next = 0;
  };
  if (tree.contains(kObjectsFolder)) {
    paths.emplace(kObjectsFolder, BrowseSteps{});
    std::vector<Frame> stack{{kObjectsFolder, 0}};
    while (!stack.empty()) {
      // `top` must not be used after the push_back below, which may move the stack's storage.
      // `base` stays valid through the emplace, because unordered_map keeps references to its
      // elements.
      Frame& top = stack.back();
      const auto it = tree.find(top.id);
      const BrowseSteps& base = paths.at(top.id);
      // A node whose path already has kBrowsePathLimit steps is not descended into, so no path
      // grows beyond that length.
      if (it == tree.end() || top.next >= it->second.children.size() || base.size() >= kBrowsePathLimit) {
        stack.pop_back();
        continue;
      }
      const NodeId child = it->second.children[top.next++];
      // This check also ends cycles: a reference back to an ancestor, or to the Objects folder
      // itself, finds a path already there.
      if (paths.contains(child)) continue;
      const auto c = tree.find(child);
      BrowseSteps path = base;
      path.push_back({child.namespace_index, step_name(child, c == tree.end() ? nullptr : &c->second)});
      paths.emplace(child, std::move(path));
      if (c != tree.end()) stack.push_back({child, 0});
    }
  }
  // Every node in the tree gets an entry, including those the walk did not reach, which keep the
  // default path. The label is the first non-empty of display name, browse name and id text.
  for (const auto& [id, node] : tree) {
    NodeEntry e;
    e.browse_name = node.browse_name.name.value_or("");
    if (node.display_name.text && !node.display_name.text->empty()) {
      e.label = *node.display_name.text;
    } else if (!e.browse_name.empty()) {
      e.label = e.browse_name;
    } else {
      e.label = opc_core::fmt_node_id_text(id);
    }
    if (node.type_definition) {
      // The type's name is known only if the type's own node is in the tree too.
      if (const auto t = tree.find(*node.type_definition); t != tree.end() && t->second.browse_name.name) {
        e.type_definition_name = *t->second.browse_name.name;
      }
    }
    e.children = node.children;
    e.children_loaded = node.children_loaded;
    e.node_class = static_cast<std::uint8_t>(node.node_class);
    if (auto p = paths.find(id); p != paths.end()) e.path = p->second;
    index->nodes.emplace(id, std::move(e));
  }
  slot = ModelCache::Browse{record.tree_revision, record.nodes.size(), entry_stamp, index};
  return index;
}

ClientCertificateEntry client_certificate_entry(const std::optional<opc_engine::CertificateSummary>& own) {
  if (!own) return {"No own certificate", "Secured connections cannot open without one"};
  return {own->subject, fmt::format("to {} \xC2\xB7 SHA-1 {}", utc_date(own->not_after), short_thumbprint(own->thumbprint))};
}

// The kinds are the numbers view_of sets: 1 for a user name, 2 for a certificate.
std::string login_label(std::uint8_t login_kind, std::string_view login_text) {
  switch (login_kind) {
    case 1: return fmt::format("User {}", login_text);
    case 2: return fmt::format("X.509 {}", login_text);
    default: return "Anonymous";
  }
}

WorkspaceModel rebuild_workspace_model(ModelCache& cache, const ModelInputs& in) {
  WorkspaceModel model;
  model.bench_status = in.bench_status;
  const auto mono_now = in.mono_now.value_or(std::chrono::steady_clock::now());
  static const Store kEmpty = Store::in_memory();
  const Store& store = in.store ? *in.store : kEmpty;

  // Null when the connection is not open or the engine has no record for it; callers treat both
  // alike.
  const auto record_of = [&](const OpenedConnection* o) -> const opc_engine::ConnectionRecord* {
    if (!o) return nullptr;
    for (const auto& r : in.records)
      if (r.conn == o->conn) return &r;
    return nullptr;
  };
  const auto opened_of = [&](std::string_view id) -> const OpenedConnection* {
    for (const auto& o : in.opened)
      if (o.profile_id == id) return &o;
    return nullptr;
  };
  // Gives a position in model.sites, not an id, and sees only sites already added, so the list
  // must be complete before the first row is built.
  const auto site_of = [&](std::string_view name) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < model.sites.size(); ++i)
      if (equal_ignoring_ascii_case(model.sites[i].name, name)) return i;
    return std::nullopt;
  };

  const OpenedConnection* bench = in.bench_present ? opened_of("sim") : nullptr;
  const opc_engine::ConnectionRecord* bench_record = record_of(bench);
  // A saved site called "bench" in any letter case takes the bench row, so the list does not show
  // the name twice. Otherwise the added site comes first, at index 0.
  const bool bench_named = std::any_of(store.sites.begin(), store.sites.end(),
                                       [](const auto& s) { return equal_ignoring_ascii_case(s, "bench"); });
  if (bench && !bench_named) model.sites.push_back({"bench", "Bench"});
  for (const auto& s : store.sites) model.sites.push_back({site_slug(s), s});

  std::set<std::uint32_t> alive;
  // Besides fetching the index, this marks the connection as alive. It has to run for every row
  // before the cache is pruned below.
  const auto paths_of = [&](const OpenedConnection* o, const opc_engine::ConnectionRecord* r) {
    std::shared_ptr<const BrowsePathIndex> out;
    if (o && r) {
      out = browse_path_index(cache, *r, o->stamp);
      alive.insert(r->conn.value);
    }
    return out;
  };

  // The bench's site needs only the opened connection, but its row also needs the engine's record.
  if (bench_record) {
    ProfileView v;
    v.id = "sim";
    v.name = "Bench simulator";
    v.initials = "SM";
    v.colour = Rgba{123, 97, 209, 255};
    v.site = site_of("bench").value_or(0);
    v.bench = true;
    // With security on the bench logs in as its operator; the row says who the session is.
    if (bench_record->user) {
      v.login_kind = 1;
      v.login_text = *bench_record->user;
    }
    model.rows.push_back(connection_row(v, bench, bench_record, nullptr, paths_of(bench, bench_record), mono_now));
  }
  for (const auto& p : store.profiles) {
    const OpenedConnection* o = opened_of(p.id);
    const opc_engine::ConnectionRecord* r = record_of(o);
    // A profile whose site is not in the list falls under the first one, index 0.
    model.rows.push_back(
        connection_row(view_of(p, site_of(p.site).value_or(0)), o, r, &p, paths_of(o, r), mono_now));
  }
  // The sort is stable, so within a site the bench stays ahead of the profiles and these keep
  // their saved order.
  std::stable_sort(model.rows.begin(), model.rows.end(),
                   [](const ConnectionRow& a, const ConnectionRow& b) { return a.site < b.site; });
  // Drops indexes of connections that no row used in this rebuild, so the cache does not grow as
  // connections come and go.
  std::erase_if(cache.browse, [&](const auto& e) { return !alive.contains(e.first); });

  for (const auto& row : model.rows) {
    const OpenedConnection* o = row.bench ? bench : opened_of(row.id);
    const opc_engine::ConnectionRecord* r = record_of(o);
    static const std::vector<std::string> kNone;
    append_connection_problems(model.problems, row.id, HostPort{row.host, row.port},
                               RowStatus{row.status, row.tone, row.failure}, r ? r->adjustments : kNone);
    // Items are looked at only while the connection's tone is Good; the last values of a broken
    // connection add no problems of their own.
    if (row.tone == StatusTone::Good) append_item_problems(model.problems, row.id, row.subscriptions);
  }
  sort_problems(model.problems);
  if (!model.rows.empty()) model.client_certificate = client_certificate_entry(in.own_certificate);
  return model;
}

}  // namespace lumvar::app::store
