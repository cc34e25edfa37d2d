/*
 * Gathers the metadata of each connection's monitored items (description, access, data type,
 * units, range) and the names of type definitions, without ever blocking. merge_engine_snapshots
 * is called again and again: it takes in the answers that have arrived, then moves a small state
 * machine on by at most one phase. Phase 0 waits for the connection, 1 browses nodes not yet
 * known, 2 browses for properties and sends the reads, 3 waits for their answers, and 4 is done.
 * Requests are matched to answers by id, and deadlines keep a lost browse or metadata read from
 * holding up the rest.
 */
#include "lumvar/app/shell/item_meta.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "lumvar/app/shell/live.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/tree_walks.hpp"

namespace lumvar::app::shell {

namespace {

using opc_core::NodeId;
using opc_engine::AttributeId;

// Null means no answer yet. The pointer leads into `shared.answers`, so it holds only while that
// entry stays in place.
const opc_engine::EngineAnswer* answer_of(const opc_engine::EngineShared& shared, opc_engine::RequestId id) {
  const auto it = shared.answers.find(id);
  return it == shared.answers.end() ? nullptr : &it->second.answer;
}

void send(LivePart& live, opc_engine::Command c) {
  // A closed channel drops the command; the request then stays unanswered.
  if (live.send) (void)live.send(std::move(c));
}

// Returns the id under which the answer will later be found; the caller must keep it.
opc_engine::RequestId send_read(LivePart& live, opc_engine::ConnId conn, std::vector<NodeId> nodes,
                                std::vector<AttributeId> attributes) {
  const auto id = live.next_request();
  send(live, opc_engine::cmd::Read{conn, id, std::move(nodes), std::move(attributes)});
  return id;
}

// A String, or a LocalizedText that has a text.
std::optional<std::string> text_of(const opc_core::EngineValue& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  if (const auto* str = std::get_if<std::optional<std::string>>(&s->base()); str && *str) return **str;
  if (const auto* lt = std::get_if<opc_core::LocalizedText>(&s->base()); lt && lt->text) return *lt->text;
  return std::nullopt;
}

// The nodes every subscription of the connection monitors, each once, in order of first
// appearance: the engine's items, whatever list, dialog or page added them and whatever their
// namespace.
std::vector<NodeId> monitored_nodes(const opc_engine::ConnectionRecord& r) {
  std::vector<NodeId> out;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> seen;
  for (const auto& sub : r.subscriptions) {
    for (const auto& item : sub.items) {
      // The set decides whether a node is new, while the vector keeps the order.
      if (seen.insert(item.node).second) out.push_back(item.node);
    }
  }
  return out;
}

bool contains(const std::vector<NodeId>& list, const NodeId& n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

using Clock = ItemMetaState::Clock;

// Settles browse requests that were answered or ran past the deadline. A success needs no work
// here beyond dropping the request, since the nodes themselves arrive in the connection record. A
// failure or a lapse puts the node in browse_failed, which lets the gathering go on without it.
void take_browse_answers(ItemMetaState& m, const opc_engine::EngineShared& shared, Clock::time_point now) {
  for (auto it = m.browse_requests.begin(); it != m.browse_requests.end();) {
    const auto* a = answer_of(shared, it->first);
    const bool lapsed = !a && now - it->second.sent > ItemMetaState::kAnswerDeadline;
    if (!a && !lapsed) {
      ++it;
      continue;
    }
    // `failed` is reached only when the request has not lapsed, and then `a` is not null.
    if (lapsed || opc_engine::failed(*a)) {
      std::erase(m.browse_requested, it->second.node);
      m.browse_failed.insert(it->second.node);
    }
    it = m.browse_requests.erase(it);
  }
}

// Stores the type names that have arrived and keeps the unanswered requests for the next call. An
// answer of another kind, or an item without text, is dropped and not asked for again here.
// Returns true only when at least one name was stored.
bool take_type_names(ItemMetaState& m, const opc_engine::EngineShared& shared) {
  bool named = false;
  std::vector<opc_engine::RequestId> waiting;
  for (const auto id : m.type_name_requests) {
    const auto* a = answer_of(shared, id);
    if (!a) {
      waiting.push_back(id);
      continue;
    }
    const auto* values = std::get_if<opc_engine::answer::Values>(a);
    if (!values) continue;
    for (const auto& item : values->items) {
      if (!item.value.value) continue;
      if (auto t = text_of(*item.value.value)) {
        m.type_names[item.node] = std::move(*t);
        named = true;
      }
    }
  }
  m.type_name_requests = std::move(waiting);
  return named;
}

// Only the tree brings new type definitions: values moving the record's revision on every
// Publish leave the walk over the whole tree alone.
void ask_new_type_names(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r) {
  auto& m = v.meta;
  if (m.seen_revision == r.tree_revision) return;
  std::vector<NodeId> fresh;
  auto take = [&](const opc_engine::TreeNode& node) {
    // The insert also marks the type as asked for, so a type shared by a thousand nodes is read
    // once.
    if (node.type_definition && m.type_name_known.insert(*node.type_definition).second) {
      fresh.push_back(*node.type_definition);
    }
  };
  // The nodes changed since the last look, while the tree keeps them all; the whole tree otherwise.
  const auto changed = m.seen_revision ? r.tree_changes.since(*m.seen_revision) : std::nullopt;
  if (changed) {
    count_tree_walk(static_cast<std::size_t>(std::distance(changed->first, changed->second)));
    for (auto c = changed->first; c != changed->second; ++c) {
      // A node in the change list may have left the tree since, so it is looked up again.
      if (const auto n = r.nodes.find(c->node); n != r.nodes.end()) take(n->second);
    }
  } else {
    count_tree_walk(r.nodes.size());
    for (const auto& [id, node] : r.nodes) take(node);
  }
  // Noted even when no new type turns up; otherwise the same changes would be walked on every
  // call.
  m.seen_revision = r.tree_revision;
  ++m.revisions_seen;
  if (fresh.empty()) return;
  m.type_name_requests.push_back(send_read(live, v.conn, std::move(fresh), {AttributeId::DisplayName}));
}

// Browses each monitored node the engine does not know yet, once: the answer brings the node
// and its properties. A node whose browse failed is not asked again.
void browse_unknown(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r,
                    const std::vector<NodeId>& nodes, Clock::time_point now) {
  for (const auto& n : nodes) {
    if (!r.nodes.contains(n) && !v.meta.browse_failed.contains(n)) request_browse(v, live, n, now);
  }
}

// Runs once or more in phase 2. It first browses the nodes already in the tree, whose properties
// may not have been loaded, and stays in this phase until no browse is open. Then it sends one
// read for the attributes and one for the unit properties, and goes to phase 3. With no nodes it
// sends nothing, and phase 3 finishes at once.
void fetch(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r, const std::vector<NodeId>& nodes,
           Clock::time_point now) {
  auto& m = v.meta;
  for (const auto& n : nodes) {
    // request_browse ignores a node already asked for, so repeating this loop sends nothing twice.
    // A failed node is no longer on that list, hence the check on browse_failed.
    if (r.nodes.contains(n) && !m.browse_failed.contains(n)) request_browse(v, live, n, now);
  }
  if (!m.browse_requests.empty()) return;
  // Every node's attributes are read, browsed or not; the unit properties come from the browse.
  std::vector<NodeId> known = nodes, properties;
  for (const auto& n : nodes) {
    const auto node = r.nodes.find(n);
    if (node == r.nodes.end()) continue;
    for (const auto& c : node->second.children) {
      const auto child = r.nodes.find(c);
      if (child == r.nodes.end() || !child->second.browse_name.name) continue;
      const std::string& name = *child->second.browse_name.name;
      if (name != "EngineeringUnits" && name != "EURange") continue;
      // The answer names only the property node, so its owner and kind are kept here for
      // apply_result to look up.
      m.unit_properties[c] = {n, name == "EURange" ? UnitKind::EURange : UnitKind::EngineeringUnits};
      properties.push_back(c);
    }
  }
  // Items that appeared after phase 1 are covered by these reads too, so they are marked as
  // gathered.
  for (const auto& n : nodes) m.gathered.insert(n);
  if (!known.empty()) {
    m.meta_request = send_read(live, v.conn, std::move(known),
                               {AttributeId::Description, AttributeId::AccessLevel, AttributeId::UserAccessLevel,
                                AttributeId::DataType});
  }
  if (!properties.empty()) m.unit_values_request = send_read(live, v.conn, std::move(properties), {AttributeId::Value});
  m.reads_sent = now;
  m.phase = 3;
}

// Files one value under the item it belongs to. An item without a value leaves the stored field as
// it was, while a value of an unexpected type clears it.
void apply_result(ItemMetaState& m, const opc_engine::ValueItem& item) {
  if (!item.value.value) return;
  const auto& value = *item.value.value;
  switch (item.attribute) {
    case AttributeId::Value: {
      const auto prop = m.unit_properties.find(item.node);
      // Only properties noted by fetch can be traced back to an item; other values are ignored.
      if (prop == m.unit_properties.end()) return;
      ItemMeta& meta = m.items[prop->second.first];
      if (prop->second.second == UnitKind::EngineeringUnits) {
        const auto name = node::eu_information_display_name(value);
        meta.units = name && name->text ? *name->text : std::string();
      } else if (const auto range = node::eu_range_bounds(value)) {
        meta.has_range = true;
        meta.range_low = range->first;
        meta.range_high = range->second;
      } else {
        meta.has_range = false;
      }
      return;
    }
    case AttributeId::Description:
      m.items[item.node].description = text_of(value).value_or("");
      return;
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel: {
      const auto* s = value.scalar();
      const auto* level = s ? std::get_if<std::uint8_t>(&s->base()) : nullptr;
      ItemMeta& meta = m.items[item.node];
      auto& field = item.attribute == AttributeId::AccessLevel ? meta.access_level : meta.user_access_level;
      field = level ? std::optional<std::uint8_t>(*level) : std::nullopt;
      // Writable when the user may write and the node itself takes writes (when it says).
      meta.writable = meta.user_access_level && (*meta.user_access_level & 2) != 0 &&
                      (!meta.access_level || (*meta.access_level & 2) != 0);
      return;
    }
    case AttributeId::DataType: {
      const auto* s = value.scalar();
      const auto* id = s ? std::get_if<NodeId>(&s->base()) : nullptr;
      m.items[item.node].data_type = id ? std::optional<NodeId>(*id) : std::nullopt;
      return;
    }
    default:
      return;
  }
}

// Applies both reads once every one that was sent has its answer; one still missing at the
// deadline counts as failed.
bool apply_answers(ConnectionView& v, const opc_engine::EngineShared& shared, Clock::time_point now) {
  auto& m = v.meta;
  const opc_engine::EngineAnswer* meta = m.meta_request ? answer_of(shared, *m.meta_request) : nullptr;
  const opc_engine::EngineAnswer* units = m.unit_values_request ? answer_of(shared, *m.unit_values_request) : nullptr;
  const bool waiting = (m.meta_request && !meta) || (m.unit_values_request && !units);
  if (waiting && now - m.reads_sent <= ItemMetaState::kAnswerDeadline) return false;
  // The answers were looked up above, so the ids can go now. After a lapse, whichever read did
  // arrive is still applied below.
  m.meta_request.reset();
  m.unit_values_request.reset();
  for (const auto* a : {meta, units}) {
    const auto* values = a ? std::get_if<opc_engine::answer::Values>(a) : nullptr;
    if (!values) continue;
    for (const auto& item : values->items) apply_result(m, item);
  }
  // `again` means items were added while this round was under way, so another starts at phase 1.
  m.phase = m.again ? 1 : 4;
  m.again = false;
  ++v.changes;
  return true;
}

// Takes at most one step and returns true when the phase moved on through phase 0, 1 or 3. Phase 2
// returns false even when fetch has sent its reads, since there is nothing new to show until they
// are answered.
bool phase_step(ConnectionView& v, LivePart& live, const opc_engine::EngineShared& shared,
                const opc_engine::ConnectionRecord& r, Clock::time_point now) {
  auto& m = v.meta;
  switch (m.phase) {
    case 0:
      // The planned subscriptions are created when the session comes up (App::subscribe_planned).
      if (r.state != opc_engine::ConnState::Connected || (!v.planned_sent && !v.planned.empty())) return false;
      m.phase = 1;
      return true;
    case 1: {
      const auto nodes = monitored_nodes(r);
      // These nodes are this gathering's: items added later start another.
      m.gathered.insert(nodes.begin(), nodes.end());
      // A failed node counts as settled; otherwise one node that cannot be browsed would hold the
      // gathering in this phase for good.
      const bool all_known = std::all_of(nodes.begin(), nodes.end(), [&](const NodeId& n) {
        return r.nodes.contains(n) || m.browse_failed.contains(n);
      });
      if (!all_known) {
        browse_unknown(v, live, r, nodes, now);
        return false;
      }
      if (!m.browse_requests.empty()) return false;
      m.phase = 2;
      ++v.changes;
      return true;
    }
    case 2:
      fetch(v, live, r, monitored_nodes(r), now);
      return false;
    case 3:
      return apply_answers(v, shared, now);
    default:
      return false;
  }
}

}  // namespace

// Sends at most one browse per node until it fails. If the channel drops the command, no answer
// comes, and take_browse_answers treats the request as failed after the deadline.
void request_browse(ConnectionView& view, LivePart& live, const opc_core::NodeId& node, Clock::time_point now) {
  auto& m = view.meta;
  if (contains(m.browse_requested, node)) return;
  m.browse_requested.push_back(node);
  const auto id = live.next_request();
  send(live, opc_engine::cmd::Browse{view.conn, id, node});
  m.browse_requests.emplace(id, ItemMetaState::PendingBrowse{node, now});
}

// Starts a new round when the last one is done, or notes that one must follow when a round is
// under way. In phase 0 nothing needs planning: the first round has yet to list the items and will
// include these.
void plan_more_items(ConnectionView& view) {
  ++view.changes;
  if (view.meta.phase == 4) {
    view.meta.phase = 1;
  } else if (view.meta.phase != 0) {
    view.meta.again = true;
  }
}

bool merge_engine_snapshots(ConnectionView& view, LivePart& live, const opc_engine::EngineShared& shared,
                            Clock::time_point now) {
  const auto* r = shared.find_record(view.conn);
  if (!r) return false;
  // Answers are taken before phase_step runs, so a browse that fails or lapses now already counts
  // as settled in this call.
  take_browse_answers(view.meta, shared, now);
  const bool named = take_type_names(view.meta, shared);
  ask_new_type_names(view, live, *r);
  if (named) ++view.changes;
  // Items added since the last gathering (a watch list, the add-items prompt, a node page)
  // get their metadata too.
  if (view.meta.items_revision != r->revision) {
    // Remembered at once, so the items are listed here only once per revision and not on every
    // call.
    view.meta.items_revision = r->revision;
    const auto nodes = monitored_nodes(*r);
    if (std::any_of(nodes.begin(), nodes.end(), [&](const NodeId& n) { return !view.meta.gathered.contains(n); })) {
      plan_more_items(view);
    }
  }
  const bool moved = phase_step(view, live, shared, *r, now);
  const bool learnt = node::take_learned_paths(view.paths, shared, now);
  if (learnt) ++view.changes;
  return named || moved || learnt;
}

}  // namespace lumvar::app::shell
