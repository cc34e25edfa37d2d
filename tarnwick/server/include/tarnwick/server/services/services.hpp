#pragma once
// The service handlers below the session layer. The session layer hands each service request
// of an activated session to `handle_service` (or the handler of its service) as one
// asynchronous task and sends back the response it completes with.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"
#include "tarnwick/server/services/session_state.hpp"

namespace tarnwick_server {

struct ServerConfig;

struct ServiceRequest {
  tarnwick_core::RequestMessage request;
  std::uint32_t request_id = 0;
  std::uint32_t request_handle = 0;
  // The server's context (type tree, access rules, limits, subscription cache).
  std::shared_ptr<const ServerContext> server;
  // The session's service state; the session layer keeps one per session.
  std::shared_ptr<SessionServiceState> session;
  UserIdentity user;
  std::uint32_t session_id = 0;
  // The largest response the client accepts: the smaller of its CreateSession bound and the
  // largest message its channel may carry; 0: no bound of its own, the server's message size
  // still holds.
  std::uint32_t max_response_size = 0;
};

struct ServiceResponse {
  tarnwick_core::ResponseMessage response;
  std::uint32_t request_id = 0;
};

// A ServiceFault answering `request_handle` with `status`.
tarnwick_core::ResponseMessage service_fault(std::uint32_t request_handle, StatusCode status);
// The response header of a reply: now, the handle, Good.
tarnwick_types::ResponseHeader response_header(std::uint32_t request_handle,
                                               StatusCode result = StatusCode::Good);

// Whether `handle_service` answers this kind of request (the attribute, method, view, query
// and node management services).
bool is_node_service(tarnwick_core::RequestMessage::Kind kind);
// The largest answer a node or monitored-item service can give `request`, bytes, within a
// message of `message_bound` (0: none): one page (max_page_bytes of `config`) for the services
// that hand out continuation points, the exact size for an answer of one status per operation
// and no diagnostics, and the message's bound for the rest, whose answers only the work tells.
std::size_t largest_answer(const tarnwick_core::RequestMessage& request, const ServerConfig& config,
                           std::size_t message_bound);
// Routes to the handler of the request's service; a request of another kind is answered with
// BadServiceUnsupported.
asio::awaitable<ServiceResponse> handle_service(const NodeManagers& managers, ServiceRequest request);

asio::awaitable<ServiceResponse> handle_read(const NodeManagers& managers, ServiceRequest request);
// Read served at once when every manager reads without waiting (NodeManager::reads_now);
// nullopt, with `request` untouched, otherwise.
std::optional<ServiceResponse> handle_read_now(const NodeManagers& managers, ServiceRequest& request);
asio::awaitable<ServiceResponse> handle_write(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_history_read(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_history_update(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_call(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_browse(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_browse_next(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_translate_browse_paths(const NodeManagers& managers,
                                                               ServiceRequest request);
asio::awaitable<ServiceResponse> handle_register_nodes(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_unregister_nodes(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_query_first(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_query_next(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_add_nodes(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_add_references(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_nodes(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_references(const NodeManagers& managers, ServiceRequest request);

}  // namespace tarnwick_server
