#include "tarnwick/server/node_manager/core.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "lumvar/log.hpp"
#include "node_manager/reference_types.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/server_object_services.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"
#include "tarnwick/types/generated/node_ids.hpp"

namespace tarnwick_server {

std::vector<NamespaceRecord> CoreNodeManagerImpl::namespaces(const RequestContext&) const {
  NamespaceRecord r;
  r.namespace_uri = std::string(tarnwick_core_namespace::kNamespaceUri);
  r.namespace_version = std::string(tarnwick_core_namespace::kNamespaceVersion);
  r.static_node_id_types = std::vector<std::uint32_t>{0};
  r.namespace_index = 0;
  return {r};
}

namespace {

constexpr std::uint32_t kValue = 13;
constexpr std::string_view kCoreTarget = "tarnwick_server::node_manager::core";
const NodeId kAggregateFunctions(0, 11201U);
const NodeId kAggregateFunctionType(0, 2340U);
const NodeId kOrganizes(0, 35U);

bool is_aggregate_function(const AddressSpace& space, const NodeId& id) {
  const auto* node = space.find_node(id);
  if (!node || node->record_class() != tarnwick_types::NodeClass::Object) return false;
  return space.references().has_reference(id, kAggregateFunctionType, kHasTypeDefinition);
}

}  // namespace

void CoreNodeManagerImpl::init(AddressSpace& space, const ServerContext& context) {
  if (!context.info) return;
  for (const auto& id : context.info->config->history_capabilities.aggregate_functions) {
    if (id == kAggregateFunctions || !is_aggregate_function(space, id)) {
      LUMVAR_WARN(kCoreTarget, "Configured aggregate function is not a standard aggregate function, left out",
                  lumvar::log::field("node_id", id.fmt_text()));
      continue;
    }
    if (auto added = space.insert_reference(kAggregateFunctions, id, kOrganizes); !added) {
      LUMVAR_WARN(kCoreTarget, "Aggregate function could not be listed",
                  lumvar::log::field("node_id", id.fmt_text()), lumvar::log::field("status", added.error()));
    }
  }
}

namespace {

std::chrono::milliseconds whole_millis(double ms) {
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  if (ms > 1e12) ms = 1e12;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

void CoreNodeManagerImpl::start(asio::any_io_executor executor, const ServerContext& context) {
  if (!context.info || !context.subscriptions) return;
  // The configured minimum sampling interval, whole milliseconds; 0 gives the sampler's default.
  const auto period = whole_millis(context.info->config->subscription_limits.min_sampling_interval_ms);
  sampler_->start(std::move(executor), period, std::make_shared<CacheSampleSink>(context.subscriptions));
}

namespace {

// ServerStatus, CurrentTime, SecondsTillShutdown, ShutdownReason.
bool is_status_variable(std::uint32_t id) { return id == 2256 || id == 2258 || id == 2992 || id == 2993; }

bool is_diagnostics_variable(std::uint32_t id) {
  return id == 2275 || (id >= 2276 && id <= 2279) || id == 2281 || id == 2282 || (id >= 2284 && id <= 2288) ||
         id == 3705;
}

const std::uint32_t* sampled_id(const NodeId& node) {
  return node.namespace_index == 0 ? node.identifier.numeric() : nullptr;
}

SamplerItemHandle handle_of(const MonitoredItemRef& r) { return {r.subscription_id, r.monitored_item_id}; }

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}
std::uint16_t clamp_u16(std::uint64_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint16_t>::max()));
}

Variant string_array(const std::vector<std::string>& texts) {
  std::vector<tarnwick_types::UAString> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return Variant(tarnwick_types::Array(std::move(out)));
}

// The local zone's current offset from UTC in whole minutes; nothing when it does not fit.
std::optional<Variant> local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::nullopt;
  const long minutes = local.tm_gmtoff / 60;
  if (minutes < std::numeric_limits<std::int16_t>::min() || minutes > std::numeric_limits<std::int16_t>::max())
    return std::nullopt;
  tarnwick_types::TimeZoneDataType zone;
  zone.offset = static_cast<std::int16_t>(minutes);
  zone.daylight_saving_in_offset = false;
  return Variant(tarnwick_types::ExtensionObject::from(std::move(zone)));
}

// The status record's parts that do not move while the server runs.
std::optional<Variant> status_part(const ServerInfo& info, std::uint32_t id) {
  if (id != 2257 && (id < 2260 || id > 2266)) return std::nullopt;
  auto record = info.status.record();
  auto& b = record.build_info;
  switch (id) {
    case 2257: return Variant(record.start_time);
    case 2260: return Variant(tarnwick_types::ExtensionObject::from(std::move(b)));
    case 2261: return Variant(std::move(b.product_name));
    case 2262: return Variant(std::move(b.product_uri));
    case 2263: return Variant(std::move(b.manufacturer_name));
    case 2264: return Variant(std::move(b.software_version));
    case 2265: return Variant(std::move(b.build_number));
    default: return Variant(b.build_date);
  }
}

std::optional<Variant> history_capability(const HistoryCapabilities& h, std::uint32_t id) {
  switch (id) {
    case 11193: return Variant(h.access_history_data);
    case 11196: return Variant(h.insert_data);
    case 11197: return Variant(h.replace_data);
    case 11198: return Variant(h.update_data);
    case 11199: return Variant(h.delete_raw);
    case 11200: return Variant(h.delete_at_time);
    case 11242: return Variant(h.access_history_events);
    case 11275: return Variant(h.insert_annotation);
    case 11281: return Variant(h.insert_event);
    case 11282: return Variant(h.replace_event);
    case 11283: return Variant(h.update_event);
    case 11502: return Variant(h.delete_event);
    case 19091: return Variant(h.server_timestamp_supported);
    case 11273: return Variant(h.max_return_data_values);
    case 11274: return Variant(h.max_return_event_values);
    default: return std::nullopt;
  }
}

// The configured identity, capabilities and limits the Server object publishes.
std::optional<Variant> configured_value(const ServerInfo& info, std::uint32_t id) {
  const ServerConfig& c = *info.config;
  const OperationalLimits& l = c.operational_limits;
  switch (id) {
    case 2254:
      // A server that names no others lists itself, as clients expect at index 0.
      return string_array(c.server_array.empty() ? std::vector<std::string>{c.application_uri} : c.server_array);
    case 2267: return Variant(info.service_level.load());
    case 2269: return string_array(c.server_profile_array);
    case 2272: {
      const double ms = c.subscription_limits.min_sampling_interval_ms;
      return Variant(ms > 0 ? clamp_u32(static_cast<std::uint64_t>(std::min(ms, 4294967295.0))) : 0U);
    }
    case 2735: return Variant(clamp_u16(c.max_browse_continuation_points));
    case 2736: return Variant(clamp_u16(c.max_query_continuation_points));
    case 2737: return Variant(clamp_u16(c.max_history_continuation_points));
    case 11702: return Variant(clamp_u32(c.max_array_length));
    case 11703: return Variant(clamp_u32(c.max_string_length));
    case 12911: return Variant(clamp_u32(c.max_byte_string_length));
    case 11705: return Variant(clamp_u32(l.max_nodes_per_read));
    case 11707: return Variant(clamp_u32(l.max_nodes_per_write));
    case 11709: return Variant(clamp_u32(l.max_nodes_per_method_call));
    case 11710: return Variant(clamp_u32(l.max_nodes_per_browse));
    case 11711: return Variant(clamp_u32(l.max_nodes_per_register_nodes));
    case 11712: return Variant(clamp_u32(l.max_nodes_per_translate_browse_paths_to_node_ids));
    case 11713: return Variant(clamp_u32(l.max_nodes_per_node_management));
    case 11714: return Variant(clamp_u32(l.max_monitored_items_per_call));
    case 12165: return Variant(clamp_u32(l.max_nodes_per_history_read_data));
    case 12166: return Variant(clamp_u32(l.max_nodes_per_history_read_events));
    case 12167:
    case 12168: return Variant(clamp_u32(l.max_nodes_per_history_update));
    case 17634: return local_time();
    default:
      if (auto v = history_capability(c.history_capabilities, id)) return v;
      return status_part(info, id);
  }
}

constexpr std::uint32_t kNamespaceArray = 2255;

// NamespaceArray from every manager's namespace records, a later record for an index replacing
// an earlier one; unnamed indexes in between are empty. Nothing without managers or records.
std::optional<Variant> namespace_array(const RequestContext& ctx) {
  auto managers = ctx.server().node_managers.lock();
  if (!managers) return std::nullopt;
  std::map<std::uint16_t, std::string> by_index;
  for (auto& r : node_managers_namespaces(*managers, ctx)) by_index[r.namespace_index] = std::move(r.namespace_uri);
  if (by_index.empty()) return std::nullopt;
  std::vector<std::string> uris(static_cast<std::size_t>(by_index.rbegin()->first) + 1U);
  for (auto& [index, uri] : by_index) uris[index] = std::move(uri);
  return string_array(uris);
}

void apply_timestamps(DataValue& v, tarnwick_types::TimestampsToReturn ts) {
  using T = tarnwick_types::TimestampsToReturn;
  if (ts == T::Server || ts == T::Neither) {
    v.source_timestamp.reset();
    v.source_picoseconds.reset();
  }
  if (ts == T::Source || ts == T::Neither) {
    v.server_timestamp.reset();
    v.server_picoseconds.reset();
  }
}

DataValue refused(StatusCode status) {
  DataValue v;
  v.status = status;
  v.source_timestamp = DateTime::now();
  v.server_timestamp = v.source_timestamp;
  return v;
}

}  // namespace

asio::awaitable<std::vector<DataValue>> CoreNodeManagerImpl::read_values(const RequestContext& ctx,
                                                                         const AddressSpaceLock& space,
                                                                         Items<ReadOperation> items, double max_age,
                                                                         tarnwick_types::TimestampsToReturn timestamps) {
  co_return read_values_now(ctx, space, items, max_age, timestamps);
}

std::vector<DataValue> CoreNodeManagerImpl::read_values_now(const RequestContext& ctx, const AddressSpaceLock& space,
                                                            Items<ReadOperation> items, double max_age,
                                                            tarnwick_types::TimestampsToReturn timestamps) {
  const auto& server = ctx.server();
  std::optional<ServerObjectServices> live;
  if (server.info)
    live.emplace(server.info, server.namespaces ? *server.namespaces : std::vector<std::string>{});
  // Asking the managers (this one included) for their namespaces happens before this manager's
  // address space is locked, so no manager is ever asked while another holds its lock.
  std::optional<Variant> namespaces;
  for (auto* item : items) {
    const auto* id = sampled_id(item->target->node_id);
    if (id && *id == kNamespaceArray) {
      namespaces = namespace_array(ctx);
      break;
    }
  }
  std::vector<DataValue> out;
  out.reserve(items.size());
  std::shared_lock lock(space.mutex);
  for (auto* item : items) {
    const ParsedReadValueId& target = *item->target;
    auto node = validate_node_read(space.space, ctx, target);
    if (!node) {
      out.push_back(refused(node.error()));
      continue;
    }
    const auto* id = sampled_id(target.node_id);
    std::optional<DataValue> computed;
    if (id && *id == kNamespaceArray) {
      // Without records the stored array is the answer.
      if (namespaces) {
        computed.emplace(*namespaces);
        computed->source_timestamp = server.info ? server.info->status.start_time() : DateTime::now();
        computed->server_timestamp = computed->source_timestamp;
      }
    } else if (id && live) {
      if (is_diagnostics_variable(*id)) {
        // Disabled diagnostics read like any stored node.
        if (server.info->diagnostics.enabled()) {
          if (!ctx.access().user_may_read_diagnostics(ctx.user())) {
            out.push_back(refused(StatusCode::BadUserAccessDenied));
            continue;
          }
          computed = live->value_of(target.node_id);
        }
      } else if (auto v = configured_value(*server.info, *id)) {
        computed.emplace(std::move(*v));
        computed->source_timestamp = server.info->status.start_time();
        computed->server_timestamp = computed->source_timestamp;
      } else {
        computed = live->value_of(target.node_id);
      }
    }
    if (!computed) {
      out.push_back(read_node_value(**node, ctx, target, max_age, timestamps));
      continue;
    }
    if (!target.index_range.is_none() && computed->value) {
      auto cut = computed->value->range_of(target.index_range);
      if (!cut) {
        out.push_back(refused(cut.error()));
        continue;
      }
      computed->value = std::move(*cut);
    }
    apply_timestamps(*computed, timestamps);
    out.push_back(std::move(*computed));
  }
  return out;
}

asio::awaitable<void> CoreNodeManagerImpl::create_value_monitored_items(const RequestContext& ctx,
                                                                        const AddressSpaceLock& space,
                                                                        Items<CreateMonitoredItem> items) {
  co_await InMemoryNodeManagerHooks::create_value_monitored_items(ctx, space, items);
  const auto& server = ctx.server();
  if (!server.info || !server.subscriptions) co_return;
  auto values = std::make_shared<ServerObjectServices>(
      server.info, server.namespaces ? *server.namespaces : std::vector<std::string>{});
  for (auto* item : items) {
    if (!item->status.is_good()) continue;
    const auto* id = sampled_id(item->item_to_monitor.node_id);
    if (!id) continue;
    const bool diagnostics = is_diagnostics_variable(*id) && server.info->diagnostics.enabled();
    if (!is_status_variable(*id) && !diagnostics) continue;
    if (diagnostics && !ctx.access().user_may_read_diagnostics(ctx.user())) {
      item->status = StatusCode::BadUserAccessDenied;
      continue;
    }
    const NodeId node = item->item_to_monitor.node_id;
    SyncSampler::Function sample = [values, node] { return values->value_of(node); };
    // The stored value is the imported placeholder; the first report is the live one.
    if (auto now = sample(); now && item->item_to_monitor.index_range.is_none()) item->initial_value = std::move(*now);
    sampler_->add_item(node, kValue, std::move(sample), SamplerItemHandle{item->subscription_id, item->id},
                      whole_millis(item->sampling_interval), item->monitoring_mode);
  }
}

asio::awaitable<void> CoreNodeManagerImpl::modify_monitored_items(const RequestContext&,
                                                                  std::span<const MonitoredItemUpdate* const> items) {
  for (const auto* u : items)
    if (u->item.attribute_id == kValue)
      sampler_->set_interval(u->item.node_id, kValue, handle_of(u->item), whole_millis(u->sampling_interval));
  co_return;
}

asio::awaitable<void> CoreNodeManagerImpl::set_monitoring_mode(const RequestContext&, tarnwick_types::MonitoringMode mode,
                                                               std::span<const MonitoredItemRef* const> items) {
  for (const auto* r : items)
    if (r->attribute_id == kValue) sampler_->set_mode(r->node_id, kValue, handle_of(*r), mode);
  co_return;
}

asio::awaitable<void> CoreNodeManagerImpl::delete_monitored_items(const RequestContext&,
                                                                  std::span<const MonitoredItemRef* const> items) {
  for (const auto* r : items)
    if (r->attribute_id == kValue) sampler_->remove_item(r->node_id, kValue, handle_of(*r));
  co_return;
}

namespace {

constexpr std::uint32_t kGetMonitoredItems = 11492;
constexpr std::uint32_t kResendData = 12873;

// One call of GetMonitoredItems or ResendData: the subscription must be the calling session's.
void call_subscription_method(const RequestContext& ctx, std::uint32_t method, CallOperation& op) {
  if (op.input_arguments.size() != 1) {
    op.status = StatusCode::BadInvalidArgument;
    return;
  }
  auto subscription_id = tarnwick_types::variant_to_u32(op.input_arguments[0]);
  if (!subscription_id) {
    op.status = StatusCode::BadInvalidArgument;
    return;
  }
  const auto& cache = ctx.server().subscriptions;
  auto record = cache ? cache->get_session_subscriptions(ctx.session_id()) : nullptr;
  if (!record) {
    op.status = StatusCode::BadSessionIdInvalid;
    return;
  }
  std::lock_guard guard(record->mutex);
  Subscription* subscription = record->subs.get_mut(*subscription_id);
  if (!subscription) {
    op.status = StatusCode::BadSubscriptionIdInvalid;
    return;
  }
  if (method == kResendData) {
    subscription->set_resend_data();
    op.output_arguments.clear();
    op.status = StatusCode::Good;
    return;
  }
  // Ordered by item id, so the answer does not depend on the map's order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handles;
  handles.reserve(subscription->items().size());
  for (const auto& [id, item] : subscription->items()) handles.emplace_back(id, item.client_handle());
  std::sort(handles.begin(), handles.end());
  std::vector<std::uint32_t> server_handles, client_handles;
  server_handles.reserve(handles.size());
  client_handles.reserve(handles.size());
  for (auto [server, client] : handles) {
    server_handles.push_back(server);
    client_handles.push_back(client);
  }
  op.output_arguments = {Variant(tarnwick_types::Array(std::move(server_handles))),
                         Variant(tarnwick_types::Array(std::move(client_handles)))};
  op.status = StatusCode::Good;
}

}  // namespace

asio::awaitable<OpResult> CoreNodeManagerImpl::write(const RequestContext& ctx, AddressSpaceLock& space,
                                                     Items<WriteOperation> items) {
  std::shared_lock lock(space.mutex);
  std::shared_lock tree(ctx.type_tree().mutex);
  for (auto* op : items) {
    const auto* node = space.space.find_node(op->node_id);
    const auto* variable = node ? node->get_if<tarnwick_nodes::Variable>() : nullptr;
    // A value nobody may write is not writable, whoever asks.
    if (variable && op->attribute_id == AttributeId::Value &&
        !(variable->access_level & tarnwick_nodes::access_level::kCurrentWrite)) {
      op->status = StatusCode::BadNotWritable;
      continue;
    }
    auto checked = check_node_write(space.space, ctx, *op, *ctx.type_tree().tree);
    op->status = checked ? StatusCode::BadNotWritable : checked.error();
  }
  co_return OpResult{};
}

asio::awaitable<OpResult> CoreNodeManagerImpl::call(const RequestContext& ctx, Items<CallOperation> items) {
  for (auto* op : items) {
    const auto* id = op->method_id.namespace_index == 0 ? op->method_id.identifier.numeric() : nullptr;
    if (!id || !tarnwick_types::method_id_from_u32(*id)) continue;
    if (*id == kGetMonitoredItems || *id == kResendData) {
      call_subscription_method(ctx, *id, *op);
    } else {
      op->status = StatusCode::BadNotSupported;
    }
  }
  co_return OpResult{};
}

std::shared_ptr<InMemoryNodeManager> make_core_node_manager(tarnwick_types::NamespaceMap& namespaces) {
  auto index = namespaces.add_namespace(tarnwick_core_namespace::kNamespaceUri).value_or(0);
  auto lock = std::make_shared<AddressSpaceLock>();
  lock->space.add_namespace(std::string(tarnwick_core_namespace::kNamespaceUri), index);
  NodeSetNamespaces context{&namespaces, {{0, index}}};
  auto items = tarnwick_core_namespace::core_namespace_nodes(context);
  lock->space.import_node_set([&] { return items.next(); });
  return std::make_shared<InMemoryNodeManager>(std::move(lock), std::make_unique<CoreNodeManagerImpl>());
}

}  // namespace tarnwick_server
