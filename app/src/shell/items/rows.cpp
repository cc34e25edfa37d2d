/*
 * Turns the engine's records of subscriptions and monitored items into the rows and figures that a
 * view shows. Browse paths are worked out first and kept in the store, whose revision moves when
 * they are rebuilt; both row builders compare that revision with the one a row was built against,
 * so the paths must be refreshed before the rows. One builder copies rows out of a cache keyed by
 * item, the other updates a view kept in the store. Both age every row on each call but rebuild
 * only those whose stamp or context moved. Fixture entries are turned into the same view type
 * without the store.
 */
#include "lumvar/app/shell/items/rows.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/tree_walks.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::items {

// The negated test sends NaN to 0 along with zero and negative input. The upper bound is tested
// before the cast, since casting a double outside the target's range is undefined. 249.6 gives
// 250, and 0.4 gives 0.
std::uint32_t whole_ms(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(ms));
}

// Gives 0 both for a missing time and for one with zero ticks, so 0 stands for "no time" in the
// rows; age_row relies on that.
std::int64_t time_ms(const std::optional<opc_core::DateTime>& t) {
  if (!t || t->ticks == 0) return 0;
  return ticks_to_unix_ms(t->ticks);
}

namespace {

bool integer_scalar(const opc_core::EngineValue& v) {
  const auto* s = v.scalar();
  if (!s) return false;
  using K = opc_core::ScalarKind;
  switch (s->kind()) {
    case K::SByte:
    case K::Byte:
    case K::Int16:
    case K::UInt16:
    case K::Int32:
    case K::UInt32:
    case K::Int64:
    case K::UInt64: return true;
    default: return false;
  }
}

// Integers show no decimals whatever their range. For other values the width of the range decides:
// 0 to 1500 gives 0, 0 to 100 gives 1, 0 to 5 gives 2, and without a range it is 2.
std::uint8_t decimals_of(const opc_core::EngineValue& v, const ItemMeta* meta) {
  if (integer_scalar(v)) return 0;
  if (!meta || !meta->has_range) return 2;
  const double span = meta->range_high - meta->range_low;
  return span >= 1000 ? 0 : span >= 10 ? 1 : 2;
}

// Builds the row in place, so its texts keep their storage from one build to the next.
void fill_row(ItemRow& row, const opc_engine::ItemRecord& r, const ItemMeta* meta, const PathEntry* path,
              double revised_publishing_ms, std::shared_ptr<const std::vector<chart::Sample>> samples) {
  // The row may still hold another item's data, so every branch below either sets a field or
  // resets it. The qualifier and the stale age are not touched here: the callers settle those
  // afterwards with qualify_shared_names and age_row.
  row.handle = r.handle;
  row.display_name = r.display_name;
  row.node = r.node;
  if (path) {
    row.browse_path = path->path;
    row.path_text = path->text;
  } else {
    row.browse_path.reset();
    row.path_text.reset();
  }
  const auto& dv = r.last_value;
  if (dv.value) row.value = std::as_const(*dv.value);
  else row.value = opc_core::EngineValue();
  row.value_name.reset();
  row.own_value_text.clear();
  // The first match wins: a failed item shows its failure even if an older value is still held,
  // then a loss, then the status that came with the value.
  if (r.state == opc_engine::LifecycleState::Failed) {
    row.status = r.failure_status.code;
  } else if (r.loss_status) {
    // A message that may have held a newer value was lost: the value shown is not current.
    row.status = r.loss_status->code;
  } else if (dv.status) {
    row.status = dv.status->code;
  } else {
    // A value that came without a status counts as good (0), but only once something has been
    // notified.
    row.status = r.notifications > 0 ? 0u : 0x80320000u;  // BadWaitingForInitialData
  }
  row.server_ms = time_ms(dv.server_timestamp);
  // The server time stands in only when the source time is absent; a source time that is present
  // with zero ticks stays 0.
  row.source_ms = dv.source_timestamp ? time_ms(dv.source_timestamp) : row.server_ms;
  const double revised = r.revised ? r.revised->revised_sampling_ms : r.sampling_ms;
  // A negative interval means the item samples at the publishing rate. With an ask of -1, no
  // revised figure and publishing at 500 ms, both the revised and the requested column show 500.
  row.revised_sampling = whole_ms(revised < 0 ? revised_publishing_ms : revised);
  // A negative ask follows the publishing interval: what it came to is what was asked.
  row.requested_sampling = r.sampling_ms < 0 ? row.revised_sampling : whole_ms(r.sampling_ms);
  row.requested_queue = r.queue_size;
  // Has to follow the assignment of row.value, because the kind of the new value is what decides.
  row.decimals = decimals_of(row.value, meta);
  if (meta) {
    row.unit = meta->units;
    row.description = meta->description;
    row.writable = meta->writable;
  } else {
    row.unit.clear();
    row.description.clear();
    row.writable = false;
  }
  row.stamp = r.stamp;
  row.samples = std::move(samples);
}

// Copies the chart into a list of its own, so the row does not depend on the record afterwards.
// Copies of the row share that one list.
std::shared_ptr<const std::vector<chart::Sample>> samples_of(const opc_engine::ItemRecord& r) {
  auto out = std::make_shared<std::vector<chart::Sample>>();
  out->reserve(r.chart.size());
  for (const auto& [t, v] : r.chart) out->push_back(chart::Sample{t, v});
  return out;
}

// Sums the data changes of the last five seconds, walking back from the newest record, and divides
// by the time the log covers, held between 1 and 5 seconds. 30 changes in a log that began 3 s ago
// give 10 per second; if it began a minute ago, 30 recent changes give 6.
float notification_rate(const std::deque<opc_engine::PublishRecord>& log, std::chrono::steady_clock::time_point now) {
  if (log.empty()) return 0;
  using std::chrono::duration;
  std::uint64_t sum = 0;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    // Stopping at the first old record relies on the log being in order of arrival. Records
    // stamped later than now are counted.
    if (it->received_at < now && now - it->received_at > std::chrono::seconds(5)) break;
    sum += it->data_change_count;
  }
  const auto oldest = log.front().received_at;
  const double age = oldest > now ? 1.0 : duration<double>(now - oldest).count();
  return static_cast<float>(static_cast<double>(sum) / std::clamp(age, 1.0, 5.0));
}

}  // namespace

namespace {

// The browse paths of the monitored nodes the tree holds: breadth first from the Objects folder,
// the first path that reaches a node is its path, as the explorer has it. The walk ends once
// every one is placed, and keeps the links only of the nodes it goes on from and of the monitored
// ones, never a path of each: a folder of 200,000 variables costs it a look-up of each.
PathTable monitored_paths(const opc_engine::ConnectionRecord& record) {
  using opc_core::NodeId;
  const auto& tree = record.nodes;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> wanted;
  for (const auto& sub : record.subscriptions) {
    for (const auto& item : sub.items) {
      // A node the tree lacks could never be found, and leaving it in the set would keep the walk
      // from ending early.
      if (tree.contains(item.node)) wanted.insert(item.node);
    }
  }
  PathTable table;
  if (wanted.empty() || !tree.contains(explore::kObjectsFolder)) return table;
  // Each node met, with the node it was met from.
  std::unordered_map<NodeId, const NodeId*, opc_core::NodeIdHasher> from;
  // The queue, the placed list and the parent links all point at keys inside the map. That holds
  // because an unordered_map keeps its elements in place when it rehashes, and nothing is erased
  // from it.
  std::deque<const NodeId*> queue;
  // The start has no parent; the null link marks the root of every path.
  const auto objects = from.emplace(explore::kObjectsFolder, nullptr).first;
  queue.push_back(&objects->first);
  std::size_t found = wanted.erase(explore::kObjectsFolder);
  std::vector<const NodeId*> placed;
  if (found) placed.push_back(&objects->first);
  std::size_t visited = 0;
  while (!queue.empty() && !wanted.empty()) {
    const NodeId* at = queue.front();
    queue.pop_front();
    ++visited;
    const auto node = tree.find(*at);
    if (node == tree.end()) continue;
    for (const auto& c : node->second.children) {
      const auto child = tree.find(c);
      // A leaf that nobody monitors leads nowhere, so it is not recorded. A child the tree does
      // not hold yet is passed over too.
      if (child == tree.end() || (child->second.children.empty() && !wanted.contains(c))) continue;
      // Only the first link to a node is kept. This gives it the shortest path and also stops the
      // walk from circling when references form a loop.
      const auto [met, first] = from.emplace(c, at);
      if (!first) continue;
      queue.push_back(&met->first);
      if (wanted.erase(c)) placed.push_back(&met->first);
      if (wanted.empty()) break;
    }
  }
  count_tree_walk(visited);
  for (const NodeId* n : placed) {
    std::vector<opc_core::QualifiedName> path;
    // Follows the parent links up, so names are collected backwards: for Line1/Temp it gathers
    // Temp, Line1 and then reverses them. The Objects folder itself is left out, so its own path
    // is empty. The look-ups with at() cannot miss, as each step was found in the tree before it
    // was recorded.
    for (const NodeId* step = n; step && *step != explore::kObjectsFolder; step = from.at(*step)) {
      path.push_back(tree.at(*step).browse_name);
    }
    std::reverse(path.begin(), path.end());
    // The text must be made before the path is moved into the table.
    auto text = opc_core::browse_path_text(path);
    table.emplace(*n, PathEntry{std::move(path), std::move(text)});
  }
  return table;
}

}  // namespace

// Walks the tree again only when the connection is new, its tree revision moved or its list of
// item nodes differs, order included. The revision it then raises belongs to the whole store, so
// rows of other connections are rebuilt as well.
const PathTable& refresh_path_table(RowStore& store, opc_engine::ConnId conn, const opc_engine::ConnectionRecord& record) {
  auto [it, fresh] = store.paths.try_emplace(conn.value);
  RowStore::Paths& p = it->second;
  // The items are part of what the table is made for: one added after the tree settled gets its path.
  std::vector<opc_core::NodeId> items;
  for (const auto& sub : record.subscriptions) {
    for (const auto& item : sub.items) items.push_back(item.node);
  }
  if (fresh || p.tree_revision != record.tree_revision || p.items != items) {
    p.tree_revision = record.tree_revision;
    p.items = std::move(items);
    p.table = monitored_paths(record);
    ++store.revision;
  }
  return p.table;
}

namespace {

// The subscription's own figures, taken afresh on every call.
void subscription_figures(SubscriptionView& v, const opc_engine::SubscriptionRecord& r,
                          std::chrono::steady_clock::time_point mono_now) {
  v.sub = r.sub;
  v.revised_publishing = whole_ms(r.revised_publishing_ms ? *r.revised_publishing_ms : r.requested_publishing_ms);
  v.requested_publishing = whole_ms(r.requested_publishing_ms);
  v.sequence = 0;
  // Takes the newest message that was not a republished one; the sequence stays 0 if there is
  // none.
  for (auto it = r.timeline.rbegin(); it != r.timeline.rend(); ++it) {
    if (!it->republished) {
      v.sequence = it->sequence_number;
      break;
    }
  }
  v.republished = r.republished_count;
  v.lost = r.lost_messages;
  v.recreated = r.recreated_count;
  if (r.state == opc_engine::LifecycleState::Failed) {
    v.failure = r.failure_text ? *r.failure_text : opc_core::status_code_label(r.failure_status.code);
  } else {
    v.failure.reset();
  }
  // An active subscription without a server id is waiting to be created again; only then do the
  // failed attempts and their status show.
  const bool waits = r.state == opc_engine::LifecycleState::Active && !r.server_subscription_id;
  v.refusals = waits ? r.recreation_failures : 0;
  v.refusal_status = waits ? r.recreation_status.code : 0;
  v.values_per_second = notification_rate(r.timeline, mono_now);
}

// Stale age runs on every frame, so a row grows stale without being built again.
void age_row(ItemRow& row, std::int64_t wall_now_ms) {
  // A row without a server time never grows stale. The else branch matters for reused rows, which
  // may carry an age from an earlier call.
  if (severity(row.status) == 1 && row.server_ms != 0 && wall_now_ms - row.server_ms > kStaleAfterMs) {
    row.stale_age_ms = static_cast<std::uint64_t>(wall_now_ms - row.server_ms);
  } else {
    row.stale_age_ms.reset();
  }
}

// Null stands for no metadata, which fill_row shows as empty texts and not writable. The pointer
// leads into the context's map and is used only during the build.
const ItemMeta* meta_of(const RowContext& ctx, const opc_core::NodeId& node) {
  if (!ctx.meta || ctx.meta->empty()) return nullptr;
  const auto m = ctx.meta->find(node);
  return m == ctx.meta->end() ? nullptr : &m->second;
}

const PathEntry* path_of(const RowContext& ctx, const opc_core::NodeId& node) {
  if (!ctx.paths || ctx.paths->empty()) return nullptr;
  const auto p = ctx.paths->find(node);
  return p == ctx.paths->end() ? nullptr : &p->second;
}

}  // namespace

SubscriptionView subscription_rows(const opc_engine::SubscriptionRecord& r, std::string name, const RowContext& ctx,
                                   RowStore& store, std::int64_t wall_now_ms,
                                   std::chrono::steady_clock::time_point mono_now) {
  SubscriptionView v;
  subscription_figures(v, r, mono_now);
  v.name = std::move(name);
  // The cache is dropped whole, and only before the loop, so references taken from it below stay
  // good and one large subscription may pass the limit for a while.
  if (store.cache.size() > RowStore::kLimit) store.cache.clear();
  const double publishing_ms = r.revised_publishing_ms ? *r.revised_publishing_ms : r.requested_publishing_ms;
  v.items.reserve(r.items.size());
  for (const auto& it : r.items) {
    auto& entry = store.cache[RowStore::Key{ctx.conn.value, r.sub.value, it.handle.value}];
    // A new entry has no sample list yet, so it is never taken for a built one.
    const bool fresh = entry.row.samples && entry.stamp == it.stamp && entry.changes == ctx.changes &&
                       entry.revision == store.revision && (entry.with_samples || !ctx.with_samples);
    if (!fresh) {
      ++store.misses;
      fill_row(entry.row, it, meta_of(ctx, it.node), path_of(ctx, it.node), publishing_ms,
               ctx.with_samples ? samples_of(it) : store.empty);
      // What the row was built from is noted for the next call's test. A row built with samples
      // also serves a call that needs none, but not the other way round.
      entry.stamp = it.stamp;
      entry.changes = ctx.changes;
      entry.revision = store.revision;
      entry.with_samples = ctx.with_samples;
    }
    // The age goes on the copy in the view, and so do the qualifiers below; the cached row stays
    // as built.
    age_row(v.items.emplace_back(entry.row), wall_now_ms);
  }
  qualify_shared_names(v.items);
  return v;
}

// Rows are matched to items by position and reused in place. The returned view lives in the store,
// and the next call for the same subscription changes it.
SubscriptionView& kept_subscription_rows(const opc_engine::SubscriptionRecord& r, std::string_view name,
                                         const RowContext& ctx, RowStore& store, std::int64_t wall_now_ms,
                                         std::chrono::steady_clock::time_point mono_now) {
  RowStore::Kept& k = store.kept[kept_key(ctx.conn, r.sub)];
  SubscriptionView& v = k.view;
  // What every row is built against: when it moved, no kept row can stand.
  const bool all = k.lent || k.changes != ctx.changes || k.revision != store.revision || k.with_samples != ctx.with_samples;
  // These are noted only after the comparison above has read the old values; any earlier and a
  // change would go unseen.
  k.lent = false;
  k.changes = ctx.changes;
  k.revision = store.revision;
  k.with_samples = ctx.with_samples;
  subscription_figures(v, r, mono_now);
  if (v.name != name) v.name.assign(name);
  // Names are told apart again only when a row came, went or was built anew.
  bool renamed = all || v.items.size() != r.items.size();
  if (v.items.size() > r.items.size()) v.items.resize(r.items.size());
  const double publishing_ms = r.revised_publishing_ms ? *r.revised_publishing_ms : r.requested_publishing_ms;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto& it = r.items[i];
    const bool added = i >= v.items.size();
    ItemRow& row = added ? v.items.emplace_back() : v.items[i];
    // The handle is compared because rows shift when an item leaves: if A goes from A, B, C, the
    // first row still holds A but now stands for B, and equal stamps alone would not show it.
    if (added || all || row.stamp != it.stamp || row.handle != it.handle) {
      ++store.misses;
      renamed = true;
      fill_row(row, it, meta_of(ctx, it.node), path_of(ctx, it.node), publishing_ms, ctx.with_samples ? samples_of(it) : store.empty);
    }
    age_row(row, wall_now_ms);
  }
  if (renamed) qualify_shared_names(v.items);
  return v;
}

// Gives the part just before the last dot of a string identifier: "ns=2;s=Plant.Line1.Temp" gives
// "Line1", and so does "s=Line1.Temp". Without a dot there is nothing to tell the node by, and the
// result is empty.
std::optional<std::string> node_qualifier(std::string_view node) {
  std::string_view rest;
  if (auto at = node.rfind(";s="); at != std::string_view::npos) rest = node.substr(at + 3);
  else rest = node.starts_with("s=") ? node.substr(2) : node;
  const auto last = rest.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const auto before = rest.substr(0, last);
  const auto prev = before.rfind('.');
  return std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
}

// Two rows named Temp under Line1 and Line2 get those as qualifiers; a name used once gets none.
// The counts are keyed by views into the rows' own names, so neither the rows nor their names may
// change while this runs.
void qualify_shared_names(std::vector<ItemRow>& rows) {
  std::unordered_map<std::string_view, std::size_t> named;
  named.reserve(rows.size());
  for (const auto& row : rows) ++named[row.display_name];
  for (auto& row : rows) {
    if (named[row.display_name] >= 2) row.qualifier = node_qualifier(opc_core::fmt_node_id_text(row.node));
    else row.qualifier.reset();
  }
}

// A label of the row's own wins over the derived qualifier. The reference points into the row and
// lasts no longer than it.
const std::optional<std::string>& shown_label(const ItemRow& row) { return row.label ? row.label : row.qualifier; }

SubscriptionView view_from_fixture(const SubscriptionEntry& e) {
  SubscriptionView v;
  v.sub = e.sub;
  v.name = e.name;
  v.watch_list = e.watch_list;
  // A zero interval in the entry means none was given, and 1000 ms is shown.
  v.requested_publishing = e.requested_ms ? e.requested_ms : 1000;
  v.revised_publishing = e.revised_ms ? e.revised_ms : 1000;
  for (const auto& it : e.items) {
    ItemRow row;
    row.handle = it.handle;
    row.display_name = it.display_name;
    row.unit = it.unit;
    row.own_value_text = it.value_text;
    // Text that does not parse leaves the node at its default.
    if (auto id = opc_core::parse_node_id_text(it.node_text)) row.node = *id;
    row.requested_sampling = 500;
    row.revised_sampling = 500;
    row.stamp = 1;
    // The canned item carries what a live one would: value, state, times and a short history.
    if (const auto* c = it.canned.get()) {
      row.own_value_text.clear();
      row.value = c->value;
      row.label = c->parent;
      row.description = c->description;
      row.value_name = c->value_label;
      row.decimals = c->decimals;
      row.status = c->status;
      row.writable = c->writable;
      row.source_ms = c->source_ms.value_or(0);
      row.server_ms = c->server_ms.value_or(0);
      row.requested_sampling = c->requested_sampling_ms;
      row.revised_sampling = c->revised_sampling_ms;
      // The age is taken as given, without age_row, so it does not depend on the clock.
      if (c->age_ms) row.stale_age_ms = c->age_ms;
      if (c->browse_path) row.browse_path = c->browse_path;
      if (c->history) {
        auto samples = std::make_shared<std::vector<chart::Sample>>();
        for (const auto& [t, x] : *c->history) samples->push_back(chart::Sample{t, x});
        row.samples = std::move(samples);
      }
    }
    v.items.push_back(std::move(row));
  }
  return v;
}

// A browse path is used only if the row has one, and a namespace URI only if the index lies within
// the table and the conversion succeeds. Everything else falls back to the plain node id.
std::string node_text(const std::vector<std::string>& namespaces, const ItemRow& row, Notation n) {
  const auto& id = row.node;
  if (n == Notation::BrowsePath && row.browse_path) {
    // Rows from fixtures carry a path without its ready-made text, so it is formatted here.
    return row.path_text ? *row.path_text : opc_core::browse_path_text(*row.browse_path);
  }
  if (n == Notation::NamespaceUri && id.namespace_index < namespaces.size()) {
    if (auto e = opc_core::node_id_to_expanded(namespaces, id)) return opc_core::fmt_expanded_node_id_text(*e);
  }
  return opc_core::fmt_node_id_text(id);
}

}  // namespace lumvar::app::shell::items
