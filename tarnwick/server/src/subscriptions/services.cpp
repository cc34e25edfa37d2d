#include "tarnwick/server/subscriptions/services.hpp"

#include <shared_mutex>

#include "../services/frame.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {

const NodeId& node_of(const MonitoredItemRef& r) { return r.node_id; }
const NodeId& node_of(const MonitoredItemUpdate& u) { return u.item.node_id; }

// Each item goes to the first manager, in list order, that owns its node; one call per manager.
template <class Record, class Call>
asio::awaitable<void> tell_node_managers(const NodeManagers& managers,
                                         const std::shared_ptr<const RequestContextShared>& ctx,
                                         std::vector<Record>& records, Call call) {
  std::vector<bool> taken(records.size(), false);
  for (std::size_t i = 0; i < managers.size(); ++i) {
    std::vector<const Record*> batch;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (!taken[k] && managers[i]->owns_node(node_of(records[k]))) {
        taken[k] = true;
        batch.push_back(&records[k]);
      }
    }
    if (batch.empty()) continue;
    RequestContext context(ctx, i);
    co_await call(*managers[i], context, std::span<const Record* const>(batch));
  }
}

SubscriptionCache* cache_of(const ServiceRequest& request) {
  return request.server ? request.server->subscriptions.get() : nullptr;
}

std::vector<MonitoredItemRef> good_refs(const SubscriptionCache::ItemResults& results) {
  std::vector<MonitoredItemRef> refs;
  for (const auto& [status, ref] : results)
    if (status.is_good()) refs.push_back(ref);
  return refs;
}

std::vector<StatusCode> statuses(const SubscriptionCache::ItemResults& results) {
  std::vector<StatusCode> out;
  out.reserve(results.size());
  for (const auto& [status, ref] : results) out.push_back(status);
  return out;
}

}  // namespace

asio::awaitable<ServiceResponse> handle_set_monitoring_mode(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::SetMonitoringModeRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->monitored_item_ids, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  auto results = cache->set_monitoring_mode(request.session_id, req->subscription_id, req->monitoring_mode,
                                            *req->monitored_item_ids);
  if (!results) co_return services::fault(request, results.error());
  auto refs = good_refs(*results);
  const auto mode = req->monitoring_mode;
  co_await tell_node_managers(managers, ctx, refs,
                              [mode](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.set_monitoring_mode(c, mode, b);
                              });
  ua::SetMonitoringModeResponse response;
  response.results = statuses(*results);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_delete_monitored_items(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::DeleteMonitoredItemsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->monitored_item_ids, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  auto results = cache->delete_monitored_items(request.session_id, req->subscription_id, *req->monitored_item_ids);
  if (!results) co_return services::fault(request, results.error());
  auto refs = good_refs(*results);
  co_await tell_node_managers(managers, ctx, refs,
                              [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.delete_monitored_items(c, b);
                              });
  ua::DeleteMonitoredItemsResponse response;
  response.results = statuses(*results);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_modify_monitored_items(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::ModifyMonitoredItemsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->items_to_modify, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  std::expected<std::vector<MonitoredItemUpdate>, StatusCode> updates;
  {
    // The type tree's read lock is released before any node manager runs.
    const TypeTreeLock* lock = request.server->type_tree.get();
    std::shared_lock<std::shared_mutex> tree_guard;
    const tarnwick_nodes::TypeTree* tree = nullptr;
    if (lock && lock->tree) {
      tree_guard = std::shared_lock<std::shared_mutex>(lock->mutex);
      tree = lock->tree.get();
    }
    updates = cache->modify_monitored_items(request.session_id, req->subscription_id, req->timestamps_to_return,
                                            *req->items_to_modify, tree);
  }
  if (!updates) co_return services::fault(request, updates.error());
  std::vector<MonitoredItemUpdate> changed;
  for (const auto& u : *updates)
    if (u.status.is_good()) changed.push_back(u);
  co_await tell_node_managers(
      managers, ctx, changed,
      [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemUpdate* const> b) {
        return m.modify_monitored_items(c, b);
      });
  ua::ModifyMonitoredItemsResponse response;
  std::vector<ua::MonitoredItemModifyResult> results;
  for (auto& u : *updates) {
    ua::MonitoredItemModifyResult r;
    r.status_code = u.status;
    r.revised_sampling_interval = u.sampling_interval;
    r.revised_queue_size = u.queue_size;
    if (u.filter_result) r.filter_result = ua::ExtensionObject::from(std::move(*u.filter_result));
    results.push_back(std::move(r));
  }
  response.results = std::move(results);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_delete_subscriptions(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::DeleteSubscriptionsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->subscription_ids, cache->limits().max_subscriptions_per_call))
    co_return services::fault(request, *bad);
  auto results = cache->delete_subscriptions(request.session_id, *req->subscription_ids);
  if (!results) co_return services::fault(request, results.error());
  std::vector<MonitoredItemRef> refs;
  std::vector<StatusCode> codes;
  for (auto& [status, items] : *results) {
    codes.push_back(status);
    for (auto& r : items) refs.push_back(std::move(r));
  }
  co_await tell_node_managers(managers, ctx, refs,
                              [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.delete_monitored_items(c, b);
                              });
  ua::DeleteSubscriptionsResponse response;
  response.results = std::move(codes);
  co_return services::respond(request, std::move(response));
}

}  // namespace tarnwick_server
