#include "lumvar/app/shell/item_meta.hpp"

#include <algorithm>

#include "lumvar/app/shell/live.hpp"
#include "lumvar/app/shell/node/value_text.hpp"

namespace lumvar::app::shell {

namespace {

using opc_core::NodeId;
using opc_engine::AttributeId;

const opc_engine::EngineAnswer* answer_of(const opc_engine::EngineShared& shared, opc_engine::RequestId id) {
  const auto it = shared.answers.find(id);
  return it == shared.answers.end() ? nullptr : &it->second.answer;
}

void send(LivePart& live, opc_engine::Command c) {
  // A closed channel drops the command; the request then stays unanswered.
  if (live.send) (void)live.send(std::move(c));
}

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

// The monitored nodes of every planned subscription, each once, in order of first appearance.
std::vector<NodeId> monitored_nodes(const ConnectionView& v) {
  std::vector<NodeId> out;
  for (const auto& list : v.planned) {
    for (const auto& item : list.items) {
      NodeId n{2, item.tag};
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    }
  }
  return out;
}

bool contains(const std::vector<NodeId>& list, const NodeId& n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

using Clock = ItemMetaState::Clock;

void take_browse_answers(ItemMetaState& m, const opc_engine::EngineShared& shared, Clock::time_point now) {
  for (auto it = m.browse_requests.begin(); it != m.browse_requests.end();) {
    const auto* a = answer_of(shared, it->first);
    const bool lapsed = !a && now - it->second.sent > ItemMetaState::kAnswerDeadline;
    if (!a && !lapsed) {
      ++it;
      continue;
    }
    if (lapsed || opc_engine::failed(*a)) {
      std::erase(m.browse_requested, it->second.node);
      m.browse_failed.insert(it->second.node);
    }
    it = m.browse_requests.erase(it);
  }
}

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

void ask_new_type_names(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r) {
  auto& m = v.meta;
  if (m.seen_revision == r.revision) return;
  m.seen_revision = r.revision;
  ++m.revisions_seen;
  std::vector<NodeId> fresh;
  for (const auto& [id, node] : r.nodes) {
    if (node.type_definition && m.type_name_known.insert(*node.type_definition).second) {
      fresh.push_back(*node.type_definition);
    }
  }
  if (fresh.empty()) return;
  m.type_name_requests.push_back(send_read(live, v.conn, std::move(fresh), {AttributeId::DisplayName}));
}

// Browses outward from what is known, towards the monitored nodes, at most kBrowseLimit nodes in all.
void search(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r, Clock::time_point now) {
  auto& m = v.meta;
  if (m.browse_requested.empty()) return request_browse(v, live, NodeId{0, std::uint32_t{85}}, now);
  if (m.browse_requested.size() >= ItemMetaState::kBrowseLimit) return;
  std::vector<NodeId> candidates;
  for (const auto& n : m.browse_requested) {
    const auto parent = r.nodes.find(n);
    if (parent == r.nodes.end() || !parent->second.children_loaded) continue;
    for (const auto& c : parent->second.children) {
      const auto child = r.nodes.find(c);
      if (child == r.nodes.end() || child->second.node_class != opc_engine::NodeClassKind::Object) continue;
      if (child->second.node_id.namespace_index == 0) continue;
      if (contains(m.browse_requested, c) || m.browse_failed.contains(c) || contains(candidates, c)) continue;
      candidates.push_back(c);
    }
  }
  const std::size_t room = ItemMetaState::kBrowseLimit - m.browse_requested.size();
  for (std::size_t i = 0; i < candidates.size() && i < room; ++i) request_browse(v, live, candidates[i], now);
}

void fetch(ConnectionView& v, LivePart& live, const opc_engine::ConnectionRecord& r, const std::vector<NodeId>& nodes,
           Clock::time_point now) {
  auto& m = v.meta;
  for (const auto& n : nodes) {
    if (r.nodes.contains(n) && !m.browse_failed.contains(n)) request_browse(v, live, n, now);
  }
  if (!m.browse_requests.empty()) return;
  std::vector<NodeId> known, properties;
  for (const auto& n : nodes) {
    const auto node = r.nodes.find(n);
    if (node == r.nodes.end()) continue;
    known.push_back(n);
    for (const auto& c : node->second.children) {
      const auto child = r.nodes.find(c);
      if (child == r.nodes.end() || !child->second.browse_name.name) continue;
      const std::string& name = *child->second.browse_name.name;
      if (name != "EngineeringUnits" && name != "EURange") continue;
      m.unit_properties[c] = {n, name == "EURange" ? UnitKind::EURange : UnitKind::EngineeringUnits};
      properties.push_back(c);
    }
  }
  if (!known.empty()) {
    m.meta_request = send_read(live, v.conn, std::move(known), {AttributeId::Description, AttributeId::UserAccessLevel});
  }
  if (!properties.empty()) m.unit_values_request = send_read(live, v.conn, std::move(properties), {AttributeId::Value});
  m.reads_sent = now;
  m.phase = 3;
}

void apply_result(ItemMetaState& m, const opc_engine::ValueItem& item) {
  if (!item.value.value) return;
  const auto& value = *item.value.value;
  switch (item.attribute) {
    case AttributeId::Value: {
      const auto prop = m.unit_properties.find(item.node);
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
    case AttributeId::UserAccessLevel: {
      const auto* s = value.scalar();
      const auto* level = s ? std::get_if<std::uint8_t>(&s->base()) : nullptr;
      m.items[item.node].writable = level && (*level & 2) != 0;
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
  m.meta_request.reset();
  m.unit_values_request.reset();
  for (const auto* a : {meta, units}) {
    const auto* values = a ? std::get_if<opc_engine::answer::Values>(a) : nullptr;
    if (!values) continue;
    for (const auto& item : values->items) apply_result(m, item);
  }
  m.phase = m.again ? 1 : 4;
  m.again = false;
  ++v.changes;
  return true;
}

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
      const auto nodes = monitored_nodes(v);
      const bool all_known = std::all_of(nodes.begin(), nodes.end(), [&](const NodeId& n) { return r.nodes.contains(n); });
      if (!all_known) {
        search(v, live, r, now);
        return false;
      }
      if (!m.browse_requests.empty()) return false;
      m.phase = 2;
      ++v.changes;
      return true;
    }
    case 2:
      fetch(v, live, r, monitored_nodes(v), now);
      return false;
    case 3:
      return apply_answers(v, shared, now);
    default:
      return false;
  }
}

}  // namespace

void request_browse(ConnectionView& view, LivePart& live, const opc_core::NodeId& node, Clock::time_point now) {
  auto& m = view.meta;
  if (contains(m.browse_requested, node)) return;
  m.browse_requested.push_back(node);
  const auto id = live.next_request();
  send(live, opc_engine::cmd::Browse{view.conn, id, node});
  m.browse_requests.emplace(id, ItemMetaState::PendingBrowse{node, now});
}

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
  take_browse_answers(view.meta, shared, now);
  const bool named = take_type_names(view.meta, shared);
  ask_new_type_names(view, live, *r);
  if (named) ++view.changes;
  const bool overview = merge_server_summary(view, shared, now);
  if (overview) ++view.changes;
  const bool moved = phase_step(view, live, shared, *r, now);
  return named || overview || moved;
}

}  // namespace lumvar::app::shell
