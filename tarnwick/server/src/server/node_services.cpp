/*
 * Routes service requests to the node managers and owns what they share: the type tree, the
 * subscription cache, the server context and the state of each session. The constructor fixes the
 * order of the managers, and init() must finish before requests are served, because the context is
 * set there last. call() wraps a request with that context, the user and the session state, passes
 * it to the matching handler and checks the answer against the client's size bound. answer_now()
 * does the same for reads that need no waiting. session_ended() drops a session's state.
 */
#include "tarnwick/server/node_services.hpp"

#include <algorithm>
#include <limits>

#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/access_rules.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/node_manager/core.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"
#include "tarnwick/server/subscriptions/services.hpp"
#include "tarnwick/server/node_manager/diagnostics.hpp"

namespace tarnwick_server {

namespace {

// Saturates instead of wrapping: 70000 clamped to 16 bits becomes 65535, where a plain cast would
// give 4464.
template <class T>
T clamp_to(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

ServiceLimits limits_from(const ServerConfig& c) {
  const auto& o = c.operational_limits;
  ServiceLimits l;
  l.max_nodes_per_read = clamp_to<std::uint32_t>(o.max_nodes_per_read);
  l.max_nodes_per_write = clamp_to<std::uint32_t>(o.max_nodes_per_write);
  l.max_nodes_per_method_call = clamp_to<std::uint32_t>(o.max_nodes_per_method_call);
  l.max_nodes_per_browse = clamp_to<std::uint32_t>(o.max_nodes_per_browse);
  l.max_nodes_per_register_nodes = clamp_to<std::uint32_t>(o.max_nodes_per_register_nodes);
  l.max_nodes_per_translate_browse_paths = clamp_to<std::uint32_t>(o.max_nodes_per_translate_browse_paths_to_node_ids);
  l.max_nodes_per_node_management = clamp_to<std::uint32_t>(o.max_nodes_per_node_management);
  l.max_references_per_reference_management = clamp_to<std::uint32_t>(o.max_references_per_references_management);
  l.max_nodes_per_history_read_data = clamp_to<std::uint32_t>(o.max_nodes_per_history_read_data);
  l.max_nodes_per_history_read_events = clamp_to<std::uint32_t>(o.max_nodes_per_history_read_events);
  l.max_nodes_per_history_update = clamp_to<std::uint32_t>(o.max_nodes_per_history_update);
  l.max_references_per_browse_node = clamp_to<std::uint32_t>(o.max_references_per_browse_node);
  l.max_node_types_per_query = clamp_to<std::uint32_t>(o.max_node_descs_per_query);
  l.max_data_sets_per_query = clamp_to<std::uint32_t>(o.max_data_sets_query_return);
  l.max_references_per_query_data_set = clamp_to<std::uint32_t>(o.max_references_query_return);
  l.max_browse_continuation_points = clamp_to<std::uint16_t>(c.max_browse_continuation_points);
  l.max_history_continuation_points = clamp_to<std::uint16_t>(c.max_history_continuation_points);
  l.max_query_continuation_points = clamp_to<std::uint16_t>(c.max_query_continuation_points);
  l.max_translate_browse_path_steps = c.max_translate_browse_path_steps;
  return l;
}

// The bound the client set on its session's responses, when it is below what the channel carries
// (an answer over the channel's bound is refused as it is sent); 0: nothing to check here.
std::size_t client_response_bound(const ServiceCall& call) {
  // With a client bound of 65536 and a channel limit of 1048576 the result is 65536. With the two
  // swapped it is 0, since the channel's limit is then the tighter one.
  const std::size_t bound = call.session ? call.session->max_response_message_size : 0;
  if (bound == 0 || (call.channel_message_limit != 0 && bound >= call.channel_message_limit)) return 0;
  return bound;
}

// An answer larger than the client accepts is not sent: the client learns why instead.
ResponseMessage within_bound(ResponseMessage response, std::size_t bound, std::uint32_t request_handle) {
  // A fault passes unmeasured, so the reason for a failure is not replaced by a second fault.
  if (bound == 0 || response.is_service_fault()) return response;
  // An answer's encoded length does not depend on the channel's namespace table.
  static const tarnwick_types::EncodingContext context;
  // An answer of exactly the bound still goes out.
  if (response.byte_len(context) <= bound) return response;
  return service_fault(request_handle, StatusCode::BadResponseTooLarge);
}

// The namespace table in index order; a gap (never expected) stays an empty text.
std::vector<std::string> namespace_uris(const tarnwick_types::NamespaceMap& map) {
  // The size is a first guess from the number of entries. Indexes 0, 1 and 3 start with three
  // slots, grow to four, and leave slot 2 empty.
  std::vector<std::string> uris(map.size());
  for (const auto& [uri, index] : map.entries()) {
    if (index >= uris.size()) uris.resize(index + 1U);
    uris[index] = uri;
  }
  return uris;
}

// Keep this in step with the switch in handle_monitored_item_service: its default branch is
// DeleteSubscriptions, so a kind added here without a case there would be handled as one.
bool is_monitored_item_service(RequestMessage::Kind kind) {
  using K = RequestMessage::Kind;
  return kind == K::CreateMonitoredItems || kind == K::ModifyMonitoredItems || kind == K::SetMonitoringMode ||
         kind == K::DeleteMonitoredItems || kind == K::DeleteSubscriptions;
}

asio::awaitable<ServiceResponse> handle_monitored_item_service(const NodeManagers& managers, ServiceRequest request) {
  using K = RequestMessage::Kind;
  switch (request.request.kind()) {
    case K::CreateMonitoredItems: co_return co_await handle_create_monitored_items(managers, std::move(request));
    case K::ModifyMonitoredItems: co_return co_await handle_modify_monitored_items(managers, std::move(request));
    case K::SetMonitoringMode: co_return co_await handle_set_monitoring_mode(managers, std::move(request));
    case K::DeleteMonitoredItems: co_return co_await handle_delete_monitored_items(managers, std::move(request));
    default: co_return co_await handle_delete_subscriptions(managers, std::move(request));
  }
}

}  // namespace

// Managers are kept in a fixed order: leading, core, diagnostics, extra. init() and stop() walk
// them in that order. The type tree has to exist first, because the core and diagnostics managers
// are given its namespace table while they are being built.
NodeServices::NodeServices(std::shared_ptr<ServerInfo> info, NodeManagers extra,
                           std::shared_ptr<SubscriptionCache> subscriptions, NodeManagers leading)
    : info_(std::move(info)), type_tree_(std::make_shared<TypeTreeLock>()), subscriptions_(std::move(subscriptions)),
      managers_(std::make_shared<NodeManagers>()),
      browse_points_(std::make_shared<BrowsePointBudget>(
          clamp_to<std::size_t>(info_->config->max_browse_continuation_point_bytes))) {
  // A cache passed in is used as it is; only one created here gets its limits and its diagnostics
  // from this server's information record.
  if (!subscriptions_) {
    subscriptions_ = std::make_shared<SubscriptionCache>(subscription_service_limits(*info_->config));
    // The counters live in the information record the cache's owner keeps alive.
    subscriptions_->set_diagnostics(std::shared_ptr<const ServerDiagnostics>(info_, &info_->diagnostics));
  }
  type_tree_->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
  auto& namespaces = type_tree_->tree->namespaces_mut();
  for (auto& m : leading) managers_->push_back(std::move(m));
  managers_->push_back(make_core_node_manager(namespaces));
  // The server's own namespace comes right after the standard one; the diagnostics nodes live in it.
  managers_->push_back(std::make_shared<DiagnosticsNodeManager>(namespaces, info_->config->application_uri));
  for (auto& m : extra) managers_->push_back(std::move(m));
}

// Builds the context in a local and publishes it only after every manager has initialised. Until
// then call() answers BadServerNotConnected, while answer_now() and namespaces_for_user() return
// nothing.
asio::awaitable<void> NodeServices::init() {
  auto ctx = std::make_shared<ServerContext>();
  ctx->type_tree = type_tree_;
  ctx->type_tree_getter =
      type_tree_getter_ ? type_tree_getter_ : std::make_shared<const DefaultTypeTreeGetter>();
  ctx->info = info_;
  ctx->access = std::make_shared<ConfiguredAccessRules>(*info_->config, info_->authenticator);
  ctx->limits = limits_from(*info_->config);
  ctx->subscriptions = subscriptions_;
  // An empty table stands in while the managers initialise, so that the pointer is not null if one
  // of them looks at it.
  ctx->namespaces = std::make_shared<const std::vector<std::string>>();
  ctx->node_managers = std::shared_ptr<const NodeManagers>(managers_);
  // Managers register their namespaces while they initialise, so the table is read after.
  for (auto& m : *managers_) co_await m->init(*type_tree_->tree, *ctx);
  auto uris = namespace_uris(type_tree_->tree->namespaces());
  // The table is replaced, not filled in place, as it is shared as const. A manager that copied
  // the pointer during its init still holds the empty one.
  ctx->namespaces = std::make_shared<const std::vector<std::string>>(std::move(uris));
  context_ = std::move(ctx);
}

void NodeServices::stop() {
  for (auto& m : *managers_) m->stop();
}

// call() hands whatever is not a monitored item service to the general handler, so callers should
// ask here first whether a kind belongs to this class.
bool NodeServices::serves(RequestMessage::Kind kind) const {
  return is_node_service(kind) || is_monitored_item_service(kind);
}

// Finds the session's state or creates it on first use. The result is null for a session already
// closed. context_ must be set, since the limits come from it; call() and answer_now() check that
// beforehand. The locks are taken in the order sessions_mutex_, then the session's own mutex, and
// code that needs both must keep to it.
std::shared_ptr<SessionServiceState> NodeServices::session_state(const ServiceCall& call) {
  std::lock_guard lock(sessions_mutex_);
  if (call.session) {
    // A session ends by being closed first and released here after, so a request still
    // running for it cannot leave a state behind that nobody releases.
    std::shared_lock session_lock(call.session->mutex);
    if (call.session->closed) return nullptr;
  }
  // The lookup inserts an empty slot for a new id, which is filled right below under the same
  // lock.
  auto& state = sessions_[call.session_id];
  if (!state) {
    const auto& l = context_->limits;
    // Each session has its own limits on the number of continuation points, but browse_points_ is
    // one byte budget shared by all of them.
    state = std::make_shared<SessionServiceState>(
        SessionServiceState::Limits{l.max_browse_continuation_points, l.max_history_continuation_points,
                                    l.max_query_continuation_points},
        browse_points_);
  }
  return state;
}

// The entry is taken out of the map under the lock and cleared after the lock is released, so
// other sessions do not wait for the clearing. A session that never made a request here has no
// entry, and nothing happens.
void NodeServices::session_ended(std::uint32_t session_id) {
  std::shared_ptr<SessionServiceState> state;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    state = std::move(it->second);
    sessions_.erase(it);
  }
  // A request still running keeps its own reference; the points it holds go with the last one.
  state->clear();
}

std::size_t NodeServices::session_state_count() {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// Gives the namespaces as the managers report them for this user, under their existing indexes.
// The request context is made up for the question alone: it has no session state, and its session
// number is 0 when there is no session.
std::shared_ptr<const tarnwick_types::NamespaceMap> NodeServices::namespaces_for_user(const UserToken& user,
                                                                                       const SessionRef& session) {
  if (!context_) return nullptr;
  const bool anonymous = user.id == kAnonymousTokenId;
  auto shared = std::make_shared<const RequestContextShared>(RequestContextShared{
      UserIdentity{anonymous ? std::string() : user.id, anonymous}, session ? session->numeric_id : 0U, nullptr,
      context_});
  auto map = std::make_shared<tarnwick_types::NamespaceMap>(tarnwick_types::NamespaceMap::empty());
  RequestContext ctx(shared);
  for (const auto& record : node_managers_namespaces(*managers_, ctx)) map->set_index(record.namespace_uri, record.namespace_index);
  return map;
}

// The monitored item services have handlers of their own; the rest go through handle_service. Both
// paths end in within_bound, so an oversized answer becomes BadResponseTooLarge either way.
asio::awaitable<ResponseMessage> NodeServices::call(ServiceCall call) {
  if (!context_) co_return fault_response(call.request_handle, StatusCode::BadServerNotConnected);
  // An anonymous user is passed on with an empty id plus the flag, so the anonymous token id
  // itself does not appear as a user name.
  const bool anonymous = call.user_token.id == kAnonymousTokenId;
  UserIdentity user{anonymous ? std::string() : call.user_token.id, anonymous};
  // The request is moved out of call here, which is why its kind is asked of request from now on.
  ServiceRequest request{std::move(call.request), call.request_id, call.request_handle, context_,
                         session_state(call), std::move(user), call.session_id};
  const std::size_t bound = response_size_limit(call);
  // The request's field has 32 bits, so a larger limit is cut to the highest value it can hold
  // instead of wrapping to a small one.
  request.max_response_size = static_cast<std::uint32_t>(std::min<std::size_t>(bound, std::numeric_limits<std::uint32_t>::max()));
  const std::size_t client_bound = client_response_bound(call);
  if (is_monitored_item_service(request.request.kind())) {
    auto answer = co_await handle_monitored_item_service(*managers_, std::move(request));
    co_return within_bound(std::move(answer.response), client_bound, call.request_handle);
  }
  auto answer = co_await handle_service(*managers_, std::move(request));
  co_return within_bound(std::move(answer.response), client_bound, call.request_handle);
}

// Works from call.request, so it has to be asked before answer_now() moves the request away.
std::size_t NodeServices::answer_bound(const ServiceCall& call) const {
  return largest_answer(call.request, *info_->config, response_size_limit(call));
}

// Answers a Read without suspending, or returns nullopt so that the caller can go through call()
// instead. The checks on context, kind and managers come before anything is moved, which leaves
// the caller's request whole when they fail.
std::optional<ResponseMessage> NodeServices::answer_now(ServiceCall& call) {
  if (!context_ || call.request.kind() != RequestMessage::Kind::Read) return std::nullopt;
  // A single manager that cannot read at once rules this path out, because the managers are not
  // asked which of them owns the nodes in question.
  for (const auto& m : *managers_) {
    if (!m->reads_now()) return std::nullopt;
  }
  const bool anonymous = call.user_token.id == kAnonymousTokenId;
  UserIdentity user{anonymous ? std::string() : call.user_token.id, anonymous};
  ServiceRequest request{std::move(call.request), call.request_id, call.request_handle, context_,
                         session_state(call), std::move(user), call.session_id};
  const std::size_t bound = response_size_limit(call);
  request.max_response_size = static_cast<std::uint32_t>(std::min<std::size_t>(bound, std::numeric_limits<std::uint32_t>::max()));
  auto answer = handle_read_now(*managers_, request);
  if (!answer) return std::nullopt;  // not reached: every manager reads now
  // The size check is the same as in call(), so a client sees no difference between the two paths.
  return within_bound(std::move(answer->response), client_response_bound(call), call.request_handle);
}

}  // namespace tarnwick_server
