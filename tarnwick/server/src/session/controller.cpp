#include "tarnwick/server/controller.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kControllerTarget = "tarnwick_server::session::controller";
using asio::experimental::as_tuple;
using Kind = RequestMessage::Kind;
using tarnwick_core::SecureChannel;

SecureChannel make_channel(const ServerInfo& info) {
  TransportConfig t = TransportConfig::from(*info.config);
  auto context = std::make_shared<tarnwick_core::SharedEncodingContext>(
      tarnwick_types::EncodingContext(t.decoding_options()));
  return SecureChannel(info.certificate, info.private_key, tarnwick_core::ChannelRole::Server, std::move(context));
}
}  // namespace

std::chrono::milliseconds request_timeout(std::uint32_t hint, std::uint32_t floor) {
  if (floor != 0) return std::chrono::milliseconds(std::max(hint, floor));
  if (hint != 0) return std::chrono::milliseconds(hint);
  return std::chrono::hours(24);
}

SessionController::SessionController(std::unique_ptr<TcpTransport> transport, ServerShared shared,
                                     std::shared_ptr<CloseCommand> close)
    : transport_(std::move(transport)),
      shared_(std::move(shared)),
      close_(std::move(close)),
      channel_(make_channel(*shared_.info)),
      handler_(shared_.services, shared_.subscriptions),
      deadline_(Clock::now() + std::chrono::seconds(shared_.info->config->hello_timeout)),
      deadline_timer_(transport_->socket().get_executor()) {}

// ---------------------------------------------------------------------------
// The connection's loops

asio::awaitable<void> SessionController::run() {
  using namespace asio::experimental::awaitable_operators;
  co_await (write_loop() || read_loop() || deadline_loop() || command_loop() || linger_loop());
  ended_ = true;
}

asio::awaitable<void> SessionController::idle() { co_await never_.async_wait(asio::use_awaitable); }

asio::awaitable<void> SessionController::write_loop() {
  bool writing = true;
  while (writing) {
    if (transport_->has_output()) {
      bool written = co_await transport_->flush(channel_);
      writing = written;
    } else if (transport_->closing()) {
      writing = false;
    } else {
      co_await output_ready_.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> SessionController::read_loop() {
  while (true) {
    auto result = co_await transport_->read(channel_);
    if (std::holds_alternative<poll::Closed>(result)) co_return;
    if (auto* message = std::get_if<poll::IncomingMessage>(&result)) {
      auto outcome = co_await handle_request(std::move(message->request), message->request_id,
                                             message->security_header);
      if (outcome == RequestProcessResult::Close && !transport_->closing()) {
        transport_->set_closing();
        closing_started_.notify_all();
        output_ready_.notify_all();
      }
    } else if (auto* error = std::get_if<poll::Error>(&result)) {
      LUMVAR_ERROR(kControllerTarget, fmt::format("Fatal transport error: {}", error->status));
      close_with(error->status, "Transport error");
      co_await idle();
    } else if (auto* recoverable = std::get_if<poll::RecoverableError>(&result)) {
      LUMVAR_WARN(kControllerTarget,
                  fmt::format("Non-fatal transport error: {}, with request id {}, request handle {}",
                              recoverable->status, recoverable->request_id, recoverable->request_handle));
      send(fault_response(recoverable->request_handle, recoverable->status), recoverable->request_id,
           "Failed to send response: {}");
    }
  }
}

asio::awaitable<void> SessionController::deadline_loop() {
  while (true) {
    deadline_timer_.expires_at(deadline_);
    co_await deadline_timer_.async_wait(as_tuple(asio::use_awaitable));
    if (Clock::now() < deadline_) continue;  // moved, or cancelled to be moved
    if (!transport_->closing()) {
      LUMVAR_WARN(kControllerTarget, "Connection timed out, closing");
      close_with(StatusCode::BadTimeout, "Connection timeout");
    }
    co_await idle();
  }
}

asio::awaitable<void> SessionController::command_loop() {
  co_await close_->wait();
  close_with(StatusCode::BadServerHalted, "Server stopped");
  co_await idle();
}

// Whatever closes the connection, the peer gets a bounded time to take the
// last bytes; a peer that reads nothing does not keep the connection alive.
asio::awaitable<void> SessionController::linger_loop() {
  while (!transport_->closing()) co_await closing_started_.async_wait(asio::use_awaitable);
  asio::steady_timer timer(transport_->socket().get_executor(),
                           std::chrono::milliseconds(shared_.info->config->error_linger_ms));
  co_await timer.async_wait(as_tuple(asio::use_awaitable));
}

void SessionController::close_with(StatusCode status, std::string_view reason) {
  transport_->queue_error_and_close(status, reason);
  closing_started_.notify_all();
  output_ready_.notify_all();
}

void SessionController::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  deadline_timer_.cancel();
}

RequestProcessResult SessionController::send(const ResponseMessage& response, std::uint32_t request_id,
                                             std::string_view failure_text) {
  auto sent = transport_->send_message(channel_, response, request_id);
  output_ready_.notify_all();
  if (sent) return RequestProcessResult::Ok;
  LUMVAR_ERROR(kControllerTarget, fmt::format(fmt::runtime(failure_text), sent.error()));
  close_with(sent.error(), "Encoding error");
  return RequestProcessResult::Close;
}

// ---------------------------------------------------------------------------
// Answers that finish later

void SessionController::answer_later(asio::awaitable<ResponseMessage> task, std::uint32_t request_id,
                                     std::uint32_t request_handle, Clock::time_point deadline) {
  ++pending_;
  auto self = weak_from_this();
  auto executor = transport_->socket().get_executor();
  asio::co_spawn(
      executor,
      [self, task = std::move(task), request_id, request_handle, deadline]() mutable -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        std::optional<ResponseMessage> response;
        std::optional<std::string> failure;
        try {
          auto raced = co_await (std::move(task) || timer.async_wait(as_tuple(asio::use_awaitable)));
          if (raced.index() == 0) {
            response.emplace(std::move(std::get<0>(raced)));
          } else {
            response.emplace(fault_response(request_handle, StatusCode::BadTimeout));
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
        auto controller = self.lock();
        if (!controller || controller->ended_) co_return;
        --controller->pending_;
        if (failure) {
          LUMVAR_ERROR(kControllerTarget, fmt::format("Request panic! {}", *failure));
          LUMVAR_ERROR(kControllerTarget, fmt::format("Unexpected error in message handler: {}", *failure));
          // The failure's text stays in the log; the client learns the status only.
          controller->close_with(StatusCode::BadInternalError, StatusCode::BadInternalError.name());
          co_return;
        }
        LUMVAR_DEBUG(kControllerTarget,
                     fmt::format("Sending response of type {}",
                                 message_type_name(static_cast<std::size_t>(response->kind()))),
                     lumvar::log::field("status_code", response->response_header().service_result.text()));
        record_rejected_request(controller->shared_.info->diagnostics,
                                response->response_header().service_result);
        controller->send(*response, request_id, "Failed to send response: {}");
      },
      asio::detached);
}

void SessionController::publish_later(PublishPending pending) {
  ++pending_;
  auto self = weak_from_this();
  asio::co_spawn(
      transport_->socket().get_executor(),
      [self, pending = std::move(pending)]() mutable -> asio::awaitable<void> {
        auto value = co_await pending.receiver.receive();
        auto controller = self.lock();
        if (!controller || controller->ended_) co_return;
        --controller->pending_;
        if (!value) {
          LUMVAR_WARN("tarnwick_server::session::message_handler",
                      "Failed to receive response to publish request, sender dropped.");
          value.emplace(fault_response(pending.request_handle, StatusCode::BadInternalError));
        }
        record_rejected_request(controller->shared_.info->diagnostics, value->response_header().service_result);
        controller->send(*value, pending.request_id, "Failed to send response: {}");
      },
      asio::detached);
}

// ---------------------------------------------------------------------------
// Routing

asio::awaitable<RequestProcessResult> SessionController::handle_request(
    RequestMessage request, std::uint32_t request_id, const tarnwick_core::SecurityHeader& security_header) {
  const Kind kind = request.kind();
  const std::uint32_t handle = request.request_handle();
  LUMVAR_DEBUG(kControllerTarget, "Incoming request", lumvar::log::field("request_id", request_id),
               lumvar::log::field("request_type", message_type_name(static_cast<std::size_t>(kind))),
               lumvar::log::field("request_handle", handle));
  if (kind == Kind::OpenSecureChannel) {
    const bool was_issued = state_.issued;
    auto result = open_secure_channel(*request.get_if<tarnwick_types::OpenSecureChannelRequest>(), request_id,
                                      security_header);
    if (!was_issued && state_.issued && result == RequestProcessResult::Ok && on_channel_open_) {
      auto callback = std::move(on_channel_open_);
      on_channel_open_ = nullptr;
      callback();
    }
    co_return result;
  }
  if (kind == Kind::CloseSecureChannel) co_return RequestProcessResult::Close;
  // Everything else travels on an open channel, under its symmetric keys.
  if (!state_.issued || std::holds_alternative<tarnwick_core::AsymmetricSecurityHeader>(security_header)) {
    LUMVAR_ERROR(kControllerTarget, "Service request received outside of an open secure channel");
    close_with(StatusCode::BadSecureChannelIdInvalid, StatusCode::BadSecureChannelIdInvalid.name());
    co_return RequestProcessResult::Close;
  }
  switch (kind) {
    case Kind::GetEndpoints:
      co_return get_endpoints(*request.get_if<tarnwick_types::GetEndpointsRequest>(), request_id);
    case Kind::FindServers:
      co_return find_servers(*request.get_if<tarnwick_types::FindServersRequest>(), request_id);
    case Kind::FindServersOnNetwork:
    case Kind::RegisterServer:
    case Kind::RegisterServer2:
      co_return send(fault_response(handle, StatusCode::BadServiceUnsupported), request_id,
                     "Failed to send request response: {}");
    case Kind::CreateSession:
      co_return process_service_result(create_session(*request.get_if<tarnwick_types::CreateSessionRequest>()),
                                       handle, request_id);
    case Kind::ActivateSession: {
      auto result = co_await activate_session(*request.get_if<tarnwick_types::ActivateSessionRequest>());
      co_return process_service_result(std::move(result), handle, request_id);
    }
    case Kind::CloseSession: {
      auto result = co_await close_session(*request.get_if<tarnwick_types::CloseSessionRequest>());
      co_return process_service_result(std::move(result), handle, request_id);
    }
    default:
      co_return dispatch(std::move(request), request_id);
  }
}

template <class Response>
RequestProcessResult SessionController::process_service_result(std::expected<Response, StatusCode> result,
                                                                std::uint32_t request_handle,
                                                                std::uint32_t request_id) {
  if (result) return send(ResponseMessage(std::move(*result)), request_id, "Failed to send request response: {}");
  record_rejected_request(shared_.info->diagnostics, result.error());
  return send(fault_response(request_handle, result.error()), request_id, "Failed to send request response: {}");
}

RequestProcessResult SessionController::get_endpoints(const tarnwick_types::GetEndpointsRequest& request,
                                                      std::uint32_t request_id) {
  tarnwick_types::GetEndpointsResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  response.endpoints = shared_.info->endpoints(request.endpoint_url, request.profile_uris);
  return send(ResponseMessage(std::move(response)), request_id, "Failed to send request response: {}");
}

RequestProcessResult SessionController::find_servers(const tarnwick_types::FindServersRequest& request,
                                                     std::uint32_t request_id) {
  tarnwick_types::FindServersResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  std::vector<tarnwick_types::ApplicationDescription> servers{application_description_of(*shared_.info->config)};
  if (request.server_uris && !request.server_uris->empty()) {
    bool listed = false;
    for (const auto& uri : *request.server_uris) listed = listed || uri == servers.front().application_uri;
    if (!listed) servers.clear();
  }
  response.servers = std::move(servers);
  return send(ResponseMessage(std::move(response)), request_id, "Failed to send request response: {}");
}

RequestProcessResult SessionController::dispatch(RequestMessage request, std::uint32_t request_id) {
  const auto now = Clock::now();
  const std::uint32_t handle = request.request_handle();
  auto& diagnostics = shared_.info->diagnostics;
  std::shared_lock manager_lock(shared_.sessions->mutex());
  LUMVAR_LOCK_TRACE("self.session_manager");
  auto session = shared_.sessions->find_by_authentication_token(request.request_header().authentication_token);
  StatusCode refused = StatusCode::Good;
  std::uint32_t session_id = 0;
  UserToken user_token;
  if (!session) {
    refused = StatusCode::BadSessionIdInvalid;
  } else {
    std::shared_lock session_lock(session->mutex);
    LUMVAR_LOCK_TRACE("session");
    if (session->closed) {
      refused = StatusCode::BadSessionClosed;
    } else if (!session->user_token) {
      refused = StatusCode::BadSessionNotActivated;
    } else if (session->secure_channel_id != channel_.secure_channel_id()) {
      refused = StatusCode::BadSecureChannelIdInvalid;
    } else if (session->is_timed_out(now)) {
      refused = StatusCode::BadSessionIdInvalid;
    } else {
      session_id = session->numeric_id;
      user_token = *session->user_token;
    }
  }
  if (refused != StatusCode::Good) {
    diagnostics.increment(Counter::RejectedRequestsCount);
    diagnostics.increment(Counter::SecurityRejectedRequestsCount);
    return send(fault_response(handle, refused), request_id, "Failed to send request response: {}");
  }
  LUMVAR_DEBUG(kControllerTarget, fmt::format("Received request on session {}", session_id));
  const auto& config = *shared_.info->config;
  const auto deadline = now + request_timeout(request.request_header().timeout_hint, config.request_timeout_ms);
  if (pending_ >= config.max_tasks_per_connection) {
    record_rejected_request(diagnostics, StatusCode::BadTooManyOperations);
    return send(fault_response(handle, StatusCode::BadTooManyOperations), request_id,
                "Failed to send request response: {}");
  }
  auto outcome = handler_.handle_message(std::move(request), session_id, std::move(session), std::move(user_token),
                                         request_id);
  if (auto* immediate = std::get_if<Immediate>(&outcome)) {
    auto status = immediate->response.response_header().service_result;
    LUMVAR_DEBUG(kControllerTarget,
                 fmt::format("Sending response of type {}",
                             message_type_name(static_cast<std::size_t>(immediate->response.kind()))),
                 lumvar::log::field("status_code", status.text()));
    record_rejected_request(diagnostics, status);
    return send(immediate->response, immediate->request_id, "Failed to send response: {}");
  }
  if (auto* spawned = std::get_if<Spawned>(&outcome)) {
    answer_later(std::move(spawned->task), request_id, handle, deadline);
  } else {
    publish_later(std::move(std::get<PublishPending>(outcome)));
  }
  return RequestProcessResult::Ok;
}

// ---------------------------------------------------------------------------
// The connection task

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::uint32_t connection_id, ServerShared shared,
                                      std::shared_ptr<CloseCommand> close, TransportConfig config) {
  (void)connection_id;
  auto deadline = Clock::now() + std::chrono::seconds(config.hello_timeout);
  auto transport = co_await TcpTransport::wait_for_hello(std::move(socket), config, deadline, shared.info, *close);
  if (!transport) {
    LUMVAR_ERROR(kControllerTarget,
                 fmt::format("Connection failed while waiting for channel to be established: {}", transport.error()));
    co_return;
  }
  auto controller = std::make_shared<SessionController>(std::move(*transport), std::move(shared), std::move(close));
  co_await controller->run();
}

}  // namespace tarnwick_server
