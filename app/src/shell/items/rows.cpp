#include "lumvar/app/shell/items/rows.hpp"

#include <cmath>
#include <limits>

#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::items {

std::int64_t ticks_to_unix_ms(std::int64_t ticks) {
  const std::int64_t q = ticks / 10000 - ((ticks % 10000) < 0 ? 1 : 0);
  return q - 11644473600000;
}

std::uint32_t whole_ms(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(ms));
}

namespace {

std::int64_t time_ms(const std::optional<opc_core::DateTime>& t) {
  if (!t || t->ticks == 0) return 0;
  return ticks_to_unix_ms(t->ticks);
}

// Values counted in the minute before `now_s`, from counters indexed by second modulo 60.
std::uint64_t values_in_minute(const opc_engine::ItemRecord& r, std::int64_t now_s) {
  if (r.newest_second == std::numeric_limits<std::int64_t>::min()) return 0;
  const std::int64_t newest = r.newest_second;
  const std::int64_t floor_s = std::max(now_s, newest) - 60;
  std::uint64_t sum = 0;
  for (std::int64_t k = newest; k > newest - 60; --k) {
    if (k <= floor_s) break;
    sum += r.per_second[static_cast<std::size_t>(((k % 60) + 60) % 60)];
  }
  return sum;
}

}  // namespace

ItemRow row_from_record(const opc_engine::ItemRecord& r) {
  ItemRow row;
  row.handle = r.handle;
  row.display_name = r.display_name;
  row.node = r.node;
  row.requested_sampling = whole_ms(r.sampling_ms);
  row.revised_sampling = r.revised ? whole_ms(r.revised->revised_sampling_ms) : row.requested_sampling;
  const auto& dv = r.last_value;
  if (dv.value) row.value = *dv.value;
  if (r.state == opc_engine::LifecycleState::Failed) {
    row.status = r.failure_status.code;
  } else {
    row.status = dv.status ? dv.status->code : 0;
  }
  row.source_ms = time_ms(dv.source_timestamp);
  row.server_ms = time_ms(dv.server_timestamp);
  row.stamp = r.stamp;
  return row;
}

SubscriptionView view_from_record(const opc_engine::SubscriptionRecord& r, std::string name, std::int64_t wall_now_ms) {
  SubscriptionView v;
  v.sub = r.sub;
  v.name = std::move(name);
  v.requested_publishing = whole_ms(r.requested_publishing_ms);
  v.revised_publishing = r.revised_publishing_ms ? whole_ms(*r.revised_publishing_ms) : v.requested_publishing;
  if (!r.timeline.empty()) v.sequence = r.timeline.back().sequence_number;
  v.republished = r.republished_count;
  v.items.reserve(r.items.size());
  const std::int64_t now_s = wall_now_ms / 1000;
  std::uint64_t values = 0;
  for (const auto& it : r.items) {
    v.items.push_back(row_from_record(it));
    values += values_in_minute(it, now_s);
  }
  v.values_per_second = static_cast<float>(static_cast<double>(values) / 60.0);
  return v;
}

SubscriptionView view_from_fixture(const SubscriptionEntry& e) {
  SubscriptionView v;
  v.sub = e.sub;
  v.name = e.name;
  v.watch_list = e.watch_list;
  v.requested_publishing = 1000;
  v.revised_publishing = 1000;
  for (const auto& it : e.items) {
    ItemRow row;
    row.handle = it.handle;
    row.display_name = it.display_name;
    row.unit = it.unit;
    row.own_value_text = it.value_text;
    if (auto id = opc_core::parse_node_id_text(it.node_text)) row.node = *id;
    row.requested_sampling = 500;
    row.revised_sampling = 500;
    row.stamp = 1;
    v.items.push_back(std::move(row));
  }
  return v;
}

std::string node_text(const std::vector<std::string>& namespaces, const ItemRow& row, Notation n) {
  const auto& id = row.node;
  if (n == Notation::BrowsePath && row.browse_path) return opc_core::browse_path_text(*row.browse_path);
  if (n == Notation::NamespaceUri && id.namespace_index < namespaces.size()) {
    if (auto e = opc_core::node_id_to_expanded(namespaces, id)) return opc_core::fmt_expanded_node_id_text(*e);
  }
  return opc_core::fmt_node_id_text(id);
}

}  // namespace lumvar::app::shell::items
