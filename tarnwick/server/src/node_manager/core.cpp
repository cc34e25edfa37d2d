#include "tarnwick/server/node_manager/core.hpp"

#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/server_object_services.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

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

std::chrono::milliseconds whole_millis(double ms) {
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  if (ms > 1e12) ms = 1e12;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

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

}  // namespace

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
    if (!sampling_) {
      server.subscriptions->add_sampler(sampler_);
      sampling_ = true;
    }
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
