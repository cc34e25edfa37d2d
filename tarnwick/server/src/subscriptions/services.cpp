/*
 * Answers the calls that create, modify, switch or delete monitored items and the call that
 * deletes subscriptions, keeping the subscription cache and the node managers in step. Handlers
 * check the request, the number of operations and the size of the answer before anything changes.
 * For most calls the cache acts first and the managers then hear of the items it returned.
 * Creation runs the other way: managers take the items, the cache has the last word, and items it
 * turns down are deleted from the managers again.
 */
#include "tarnwick/server/subscriptions/services.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "../services/frame.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {

// These two overloads let tell_node_managers group plain references and updates with the same
// code.
const NodeId& node_of(const MonitoredItemRef& r) { return r.node_id; }
const NodeId& node_of(const MonitoredItemUpdate& u) { return u.item.node_id; }

// Each item goes to the first manager, in list order, that owns its node; one call per manager.
template <class Record, class Call>
asio::awaitable<void> tell_node_managers(const NodeManagers& managers,
                                         const std::shared_ptr<const RequestContextShared>& ctx,
                                         std::string_view service, std::vector<Record>& records, Call call) {
  // Marks records already claimed, so an item is never told to two managers. If records 0 and 2
  // belong to manager 1 and record 1 to manager 0, manager 0 gets one record and manager 1 then
  // gets two in a single call.
  std::vector<bool> taken(records.size(), false);
  for (std::size_t i = 0; i < managers.size(); ++i) {
    // The batch points into records, which must neither be resized nor destroyed until the awaited
    // call ends.
    std::vector<const Record*> batch;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (!taken[k] && managers[i]->owns_node(node_of(records[k]))) {
        taken[k] = true;
        batch.push_back(&records[k]);
      }
    }
    // Managers without a matching node are not called. A record that no manager owns is passed
    // over without an error.
    if (batch.empty()) continue;
    services::trace_manager_call(services::kServicesTarget, service, *managers[i]);
    RequestContext context(ctx, i);
    // Managers are awaited one after another, so a slow one delays those behind it in the list.
    co_await call(*managers[i], context, std::span<const Record* const>(batch));
  }
}

// Null when the request has no server or the server has no cache. The handlers answer both with
// BadServiceUnsupported.
SubscriptionCache* cache_of(const ServiceRequest& request) {
  return request.server ? request.server->subscriptions.get() : nullptr;
}

// Keeps only what the cache accepted, so node managers do not hear of ids that failed.
std::vector<MonitoredItemRef> good_refs(const SubscriptionCache::ItemResults& results) {
  std::vector<MonitoredItemRef> refs;
  for (const auto& [status, ref] : results)
    if (status.is_good()) refs.push_back(ref);
  return refs;
}

// Keeps failed entries and their order, so the answer has one code for each result of the cache.
std::vector<StatusCode> statuses(const SubscriptionCache::ItemResults& results) {
  std::vector<StatusCode> out;
  out.reserve(results.size());
  for (const auto& [status, ref] : results) out.push_back(status);
  return out;
}

}  // namespace

namespace {

// The EURange of each node asked for a percent deadband: its HasProperty "EURange" child, read.
asio::awaitable<std::unordered_map<NodeId, EuRange>> get_eu_ranges(const NodeManagers& managers,
                                                                  const ServiceRequest& request,
                                                                  std::vector<NodeId> nodes) {
  // Starts empty and is returned as it stands on any failure. A node without a readable range is
  // simply absent, and the filter parser then gets no range for it.
  std::unordered_map<NodeId, EuRange> ranges;
  ua::TranslateBrowsePathsToNodeIdsRequest translate;
  translate.request_header.timestamp = ua::DateTime::now();
  std::vector<ua::BrowsePath> paths;
  for (const auto& n : nodes) {
    ua::BrowsePath p;
    p.starting_node = n;
    ua::RelativePathElement e;
    e.reference_type_id = NodeId(0, 46);
    e.include_subtypes = true;
    e.target_name = ua::QualifiedName("EURange");
    p.relative_path.elements = std::vector<ua::RelativePathElement>{std::move(e)};
    paths.push_back(std::move(p));
  }
  translate.browse_paths = std::move(paths);
  // The inner call runs with the session and user of the client's own request. Its
  // max_response_size is not carried over, since this answer stays inside the server.
  ServiceRequest inner{tarnwick_core::RequestMessage(std::move(translate)), request.request_id, request.request_handle,
                       request.server, request.session, request.user, request.session_id};
  auto translated = co_await handle_translate_browse_paths(managers, std::move(inner));
  const auto* tr = translated.response.get_if<ua::TranslateBrowsePathsToNodeIdsResponse>();
  if (!tr || !tr->response_header.service_result.is_good() || !tr->results) co_return ranges;
  // Pairs each asked node with its property node, because skipped nodes shift the positions. If B
  // of A, B and C has no range, found holds A and C, and read result 1 belongs to C.
  std::vector<std::pair<NodeId, NodeId>> found;
  for (std::size_t i = 0; i < tr->results->size() && i < nodes.size(); ++i) {
    const auto& targets = (*tr->results)[i].targets;
    // Only the first target of a path is used. A path that leads nowhere leaves its node without a
    // range.
    if (!targets || targets->empty()) continue;
    const auto& t = targets->front().target_id;
    // A target given by namespace URI or lying on another server cannot be read here by its node
    // id alone.
    if (!t.namespace_uri.is_empty()) continue;
    if (t.server_index != 0) continue;
    found.emplace_back(nodes[i], t.node_id);
  }
  if (found.empty()) co_return ranges;
  ua::ReadRequest read;
  read.request_header.timestamp = ua::DateTime::now();
  read.timestamps_to_return = ua::TimestampsToReturn::Neither;
  std::vector<ua::ReadValueId> ids;
  for (const auto& [from, target] : found) {
    ua::ReadValueId r;
    r.node_id = target;
    r.attribute_id = 13;
    ids.push_back(std::move(r));
  }
  read.nodes_to_read = std::move(ids);
  ServiceRequest read_request{tarnwick_core::RequestMessage(std::move(read)), request.request_id,
                              request.request_handle, request.server, request.session, request.user,
                              request.session_id};
  auto answered = co_await handle_read(managers, std::move(read_request));
  const auto* rr = answered.response.get_if<ua::ReadResponse>();
  if (!rr || !rr->response_header.service_result.is_good() || !rr->results) co_return ranges;
  for (std::size_t i = 0; i < rr->results->size() && i < found.size(); ++i) {
    const auto& dv = (*rr->results)[i];
    // A value without a status counts as good; only an explicit bad status drops it.
    if (dv.status && !dv.status->is_good()) continue;
    if (!dv.value) continue;
    const auto* eo = dv.value->get_if<ua::ExtensionObject>();
    if (!eo) continue;
    // Stored under the node the client named, not under the property node, because the caller
    // looks ranges up by the monitored node.
    if (const auto* range = eo->as<ua::Range>()) ranges[found[i].first] = EuRange{range->low, range->high};
  }
  co_return ranges;
}

// The answer to a CreateMonitoredItems of these records: its length is known before any item is
// made (status, id, revised interval and queue size are of fixed length).
std::size_t create_answer_bytes(const std::vector<CreateMonitoredItem>& records) {
  std::vector<ua::MonitoredItemCreateResult> results(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The filter result is copied here, since the record still needs it for the real answer.
    if (records[i].filter_result) results[i].filter_result = ua::ExtensionObject::from(*records[i].filter_result);
  }
  ua::CreateMonitoredItemsResponse response;
  response.results = std::move(results);
  return services::answer_bytes(std::move(response));
}

// False for an absent filter or one of another type, so only data change filters cause the extra
// range lookup.
bool wants_percent_deadband(const ua::MonitoredItemCreateRequest& r) {
  const auto* f = r.requested_parameters.filter.as<ua::DataChangeFilter>();
  return f && f->deadband_type == 2;
}

}  // namespace

namespace {
// Shared by both clean-up paths of handle_create_monitored_items: single items refused by the
// cache, and a call that failed as a whole.
constexpr auto kForgetItems = [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
  return m.delete_monitored_items(c, b);
};
}  // namespace

// Works in stages: check the call, turn each request item into a record with revised values, let
// node managers claim records, add them to the cache, then undo what the cache refused. The status
// of a record carries its progress from stage to stage. An item that fails gets its own bad status
// in the answer and does not fail the others.
asio::awaitable<ServiceResponse> handle_create_monitored_items(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::CreateMonitoredItemsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  const auto& limits = cache->limits();
  // This check has to come first, because the code below dereferences items_to_create without
  // testing it.
  if (auto bad = services::check_operations(req->items_to_create, limits.max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  // The value comes from the client, so the enum may hold a number outside its named values; only
  // 0 to 3 pass.
  const auto ttr = static_cast<std::int32_t>(req->timestamps_to_return);
  if (ttr < 0 || ttr > 3) co_return services::fault(request, StatusCode::BadTimestampsToReturnInvalid);
  auto count = cache->monitored_item_count(request.session_id, req->subscription_id);
  if (!count) co_return services::fault(request, StatusCode::BadSubscriptionIdInvalid);
  // Refuses the whole call rather than a part of it. With a limit of 100 and 95 items present, 5
  // more pass, while 6 more make 101 and fail. A limit of 0 turns the test off.
  if (limits.max_monitored_items_per_subscription != 0 &&
      limits.max_monitored_items_per_subscription < *count + req->items_to_create->size())
    co_return services::fault(request, StatusCode::BadTooManyMonitoredItems);
  // Items past the room left now are refused before any node manager works for them; the cache
  // has the last word when the taken ones are added.
  std::size_t room = cache->monitored_item_room(request.session_id, req->subscription_id).value_or(0);

  std::vector<NodeId> percent_nodes;
  // With no room left no item can be taken, so the range lookup is spared.
  for (const auto& item : *req->items_to_create)
    if (room != 0 && wants_percent_deadband(item)) percent_nodes.push_back(item.item_to_monitor.node_id);
  std::unordered_map<NodeId, EuRange> eu_ranges;
  // The lookup awaits node managers, so it has to be finished before the type tree lock is taken
  // below.
  if (!percent_nodes.empty()) eu_ranges = co_await get_eu_ranges(managers, request, std::move(percent_nodes));

  std::vector<CreateMonitoredItem> records;
  records.reserve(req->items_to_create->size());
  {
    const TypeTreeLock* lock = request.server->type_tree.get();
    // Declared outside the if so that the lock covers all the parsing. The enclosing block ends it
    // before the next co_await, since a coroutine may resume on another thread and a shared_mutex
    // must be unlocked by the thread that locked it.
    std::shared_lock<std::shared_mutex> tree_guard;
    const tarnwick_nodes::TypeTree* tree = nullptr;
    if (lock && lock->tree) {
      tree_guard = std::shared_lock<std::shared_mutex>(lock->mutex);
      tree = lock->tree.get();
    }
    for (const auto& item : *req->items_to_create) {
      CreateMonitoredItem r;
      // The range has to be set before the filter is parsed, because the parser takes it as an
      // argument.
      if (auto it = eu_ranges.find(item.item_to_monitor.node_id); it != eu_ranges.end()) r.eu_range = it->second;
      r.subscription_id = req->subscription_id;
      auto [result, filter] = parse_monitoring_filter(item.requested_parameters.filter, r.eu_range, tree,
                                                      limits.max_event_filter_select_clauses);
      r.filter_result = std::move(result);
      r.sampling_interval = revise_sampling_interval(item.requested_parameters.sampling_interval,
                                                     limits.min_sampling_interval_ms);
      // The filter decides which queue limit applies. One that failed to parse counts as no event
      // filter and gets the data limit.
      const bool events = filter && is_event_filter(*filter);
      r.queue_size = revise_queue_size(item.requested_parameters.queue_size,
                                       events ? limits.max_event_queue_size : limits.max_monitored_item_queue_size);
      if (filter) {
        r.filter = std::move(*filter);
        r.status = StatusCode::BadNodeIdUnknown;
      } else {
        r.status = filter.error();
      }
      auto target = ParsedReadValueId::parse(ua::ReadValueId(item.item_to_monitor));
      if (target) {
        r.item_to_monitor = std::move(*target);
      } else {
        // An error in the target replaces an earlier filter error, so the client sees this one.
        // The node id is cleared because no valid target exists.
        r.status = target.error();
        r.item_to_monitor.node_id = NodeId();
      }
      r.monitoring_mode = item.monitoring_mode;
      r.client_handle = item.requested_parameters.client_handle;
      r.discard_oldest = item.requested_parameters.discard_oldest;
      r.timestamps_to_return = req->timestamps_to_return;
      // A record still marked BadNodeIdUnknown waits for the manager that owns its node.
      if (r.status == StatusCode::BadNodeIdUnknown) {
        // Only items that are still acceptable use up room. With room for 2 and three such items,
        // the third is refused, while an item with a bad filter in between costs nothing.
        if (room == 0)
          r.status = StatusCode::BadTooManyMonitoredItems;
        else
          --room;
      }
      records.push_back(std::move(r));
    }
  }
  // An answer the client would refuse is refused before any item is made or any id taken.
  if (request.max_response_size != 0 && !services::answer_fits(request, create_answer_bytes(records)))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  // Every record gets an id, even one already refused, whose id is never shown to the client. Ids
  // may therefore have gaps.
  for (auto& r : records) r.id = cache->next_monitored_item_id();

  // Taken after the ids are set and before any manager runs, then handed to add_monitored_items.
  // It has to live across the await in between.
  const auto making = cache->start_making(records);
  co_await services::dispatch_to_node_managers(
      managers, ctx, "CreateMonitoredItems", records,
      [](const NodeManager& m, const CreateMonitoredItem& r) {
        // Records refused earlier have another status and do not match. One that no manager owns
        // keeps BadNodeIdUnknown, which is then its proper answer.
        return r.status == StatusCode::BadNodeIdUnknown && m.owns_node(r.item_to_monitor.node_id);
      },
      [](NodeManager& m, const RequestContext& c, std::span<CreateMonitoredItem* const> batch) {
        return m.create_monitored_items(c, batch);
      },
      [](CreateMonitoredItem& r, StatusCode s) { r.status = s; });

  std::vector<bool> taken(records.size());
  // Remembers which items the managers accepted, because add_monitored_items may change the status
  // in the same records.
  for (std::size_t i = 0; i < records.size(); ++i) taken[i] = records[i].status.is_good();
  auto added =
      cache->add_monitored_items(request.session_id, req->subscription_id, records, ua::DateTime::now(), &making);
  if (added) {
    // Items a node manager took but the cache had no room for are forgotten again.
    std::vector<MonitoredItemRef> refused;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      // Good before and bad now means that a manager holds an item the cache turned down. An item
      // that was bad from the start needs no undoing.
      if (taken[i] && !r.status.is_good())
        refused.push_back({r.item_to_monitor.node_id, req->subscription_id, r.id,
                           static_cast<std::uint32_t>(r.item_to_monitor.attribute_id)});
    }
    if (!refused.empty())
      co_await tell_node_managers(managers, ctx, "DeleteMonitoredItems", refused, kForgetItems);
  }
  // Nothing was added, so the references cover all records whatever their status, and the client
  // gets a single fault in place of results.
  if (!added) {
    std::vector<MonitoredItemRef> refs;
    for (const auto& r : records)
      refs.push_back({r.item_to_monitor.node_id, req->subscription_id, r.id,
                      static_cast<std::uint32_t>(r.item_to_monitor.attribute_id)});
    co_await tell_node_managers(managers, ctx, "DeleteMonitoredItems", refs, kForgetItems);
    co_return services::fault(request, added.error());
  }
  std::vector<ua::MonitoredItemCreateResult> results;
  results.reserve(records.size());
  for (auto& r : records) {
    ua::MonitoredItemCreateResult out;
    out.status_code = r.status;
    // A refused item reports id 0, so the client does not learn the number that was reserved for
    // it.
    out.monitored_item_id = r.status.is_good() ? r.id : 0;
    // For a good item the interval passes through SamplingInterval, so the client is told the
    // value as that type represents it. A refused item reports the plain revised number.
    out.revised_sampling_interval = r.status.is_good() ? SamplingInterval::from_millis(r.sampling_interval).to_millis()
                                                       : r.sampling_interval;
    out.revised_queue_size = r.queue_size;
    if (r.filter_result) out.filter_result = ua::ExtensionObject::from(std::move(*r.filter_result));
    results.push_back(std::move(out));
  }
  ua::CreateMonitoredItemsResponse response;
  response.results = std::move(results);
  co_return services::respond(request, std::move(response));
}

// The cache changes the mode first and decides which ids are valid. Node managers then hear only
// of the items it accepted, while the answer still has a status for the refused ones.
asio::awaitable<ServiceResponse> handle_set_monitoring_mode(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::SetMonitoringModeRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->monitored_item_ids, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  // The size of this answer depends only on the number of ids, so it can be tested before any mode
  // changes. Tested later, the client would get a fault for a change that had happened.
  if (!services::status_answer_fits<ua::SetMonitoringModeResponse>(request, req->monitored_item_ids->size()))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  auto results = cache->set_monitoring_mode(request.session_id, req->subscription_id, req->monitoring_mode,
                                            *req->monitored_item_ids);
  if (!results) co_return services::fault(request, results.error());
  auto refs = good_refs(*results);
  // Copied so that the lambda below can capture the mode by value.
  const auto mode = req->monitoring_mode;
  co_await tell_node_managers(managers, ctx, "SetMonitoringMode", refs,
                              [mode](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.set_monitoring_mode(c, mode, b);
                              });
  ua::SetMonitoringModeResponse response;
  response.results = statuses(*results);
  co_return services::respond(request, std::move(response));
}

// The cache deletes first and returns references with the node ids. The node managers need those
// to find their items, as the request names items by number only.
asio::awaitable<ServiceResponse> handle_delete_monitored_items(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::DeleteMonitoredItemsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->monitored_item_ids, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  // Deleting cannot be taken back, so an answer that would not fit is refused while all items
  // still exist.
  if (!services::status_answer_fits<ua::DeleteMonitoredItemsResponse>(request, req->monitored_item_ids->size()))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  auto results = cache->delete_monitored_items(request.session_id, req->subscription_id, *req->monitored_item_ids);
  if (!results) co_return services::fault(request, results.error());
  auto refs = good_refs(*results);
  co_await tell_node_managers(managers, ctx, "DeleteMonitoredItems", refs,
                              [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.delete_monitored_items(c, b);
                              });
  ua::DeleteMonitoredItemsResponse response;
  response.results = statuses(*results);
  co_return services::respond(request, std::move(response));
}

// The cache revises and applies the changes under the type tree's read lock, then node managers
// are told of the good updates. Client filters are parsed twice when the response size is limited:
// once to measure the answer and once by the cache.
asio::awaitable<ServiceResponse> handle_modify_monitored_items(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::ModifyMonitoredItemsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->items_to_modify, cache->limits().max_monitored_items_per_call))
    co_return services::fault(request, *bad);
  // Declared outside the block so that the updates outlast the lock.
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
    // A maximum of 0 means the client set no limit, and the extra parsing is skipped.
    if (request.max_response_size != 0) {
      // Sized before any item changes, each filter's result parsed on its own.
      std::vector<ua::MonitoredItemModifyResult> results(req->items_to_modify->size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        // No range is passed, because only the filter result matters for the size; the parsed
        // filter itself is thrown away.
        auto parsed = parse_monitoring_filter((*req->items_to_modify)[i].requested_parameters.filter, std::nullopt, tree,
                                              cache->limits().max_event_filter_select_clauses);
        if (parsed.result) results[i].filter_result = ua::ExtensionObject::from(std::move(*parsed.result));
      }
      ua::ModifyMonitoredItemsResponse least;
      least.results = std::move(results);
      if (!services::answer_fits(request, services::answer_bytes(std::move(least))))
        co_return services::fault(request, StatusCode::BadResponseTooLarge);
    }
    // Stays inside the block because the cache is given the tree, which may only be read while the
    // lock is held.
    updates = cache->modify_monitored_items(request.session_id, req->subscription_id, req->timestamps_to_return,
                                            *req->items_to_modify, tree);
  }
  if (!updates) co_return services::fault(request, updates.error());
  // The good updates are copied and not moved, since the answer below is built from the full list.
  std::vector<MonitoredItemUpdate> changed;
  for (const auto& u : *updates)
    if (u.status.is_good()) changed.push_back(u);
  co_await tell_node_managers(
      managers, ctx, "ModifyMonitoredItems", changed,
      [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemUpdate* const> b) {
        return m.modify_monitored_items(c, b);
      });
  ua::ModifyMonitoredItemsResponse response;
  std::vector<ua::MonitoredItemModifyResult> results;
  // Failed updates are answered too, each with its own status, so the results keep the order and
  // length of the cache's list.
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

// Deletes whole subscriptions and tells the node managers about the items that went with them,
// using the same delete call as for single items.
asio::awaitable<ServiceResponse> handle_delete_subscriptions(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<ua::DeleteSubscriptionsRequest>();
  auto* cache = cache_of(request);
  if (!req || !cache) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->subscription_ids, cache->limits().max_subscriptions_per_call))
    co_return services::fault(request, *bad);
  if (!services::status_answer_fits<ua::DeleteSubscriptionsResponse>(request, req->subscription_ids->size()))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  auto results = cache->delete_subscriptions(request.session_id, *req->subscription_ids);
  if (!results) co_return services::fault(request, results.error());
  std::vector<MonitoredItemRef> refs;
  std::vector<StatusCode> codes;
  // The items of all subscriptions go into one list, so a manager gets one call per request and
  // not one per subscription. Two subscriptions with 3 and 2 items give 2 status codes and 5
  // references.
  for (auto& [status, items] : *results) {
    codes.push_back(status);
    for (auto& r : items) refs.push_back(std::move(r));
  }
  co_await tell_node_managers(managers, ctx, "DeleteMonitoredItems", refs,
                              [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.delete_monitored_items(c, b);
                              });
  ua::DeleteSubscriptionsResponse response;
  response.results = std::move(codes);
  co_return services::respond(request, std::move(response));
}

// The entry for items that end without a client's request, as on a tick or a closed session, so
// the caller brings the context. The items are taken by value because the batches point into them
// while managers are awaited.
asio::awaitable<void> forget_monitored_items(const NodeManagers& managers,
                                             std::shared_ptr<const RequestContextShared> context,
                                             std::vector<MonitoredItemRef> items) {
  co_await tell_node_managers(managers, context, "DeleteMonitoredItems", items,
                              [](NodeManager& m, const RequestContext& c, std::span<const MonitoredItemRef* const> b) {
                                return m.delete_monitored_items(c, b);
                              });
}

}  // namespace tarnwick_server
