#pragma once
// The dispatch of a service request of an activated session: spawned as a task
// of its own, answered at once, or (Publish) parked until the subscriptions
// answer it. The services themselves are the services layer's, reached through
// the two interfaces below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumvar/async/oneshot.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/server/session.hpp"

namespace tarnwick_server {

using tarnwick_core::RequestMessage;
using tarnwick_core::ResponseMessage;

// One request of an activated session, as a service receives it.
struct ServiceCall {
  std::uint32_t session_id = 0;
  SessionRef session;
  UserToken user_token;
  std::uint32_t request_id = 0;
  std::uint32_t request_handle = 0;
  RequestMessage request;
  // The largest message the channel may carry to the client (its Hello's bound, or the
  // server's); 0: none.
  std::size_t channel_message_limit = 0;
  // Held by a request that runs as a task, for as long as the task keeps its call.
  SessionInUse in_use;
};

// The largest response the client takes for `call`: the smaller of its CreateSession bound and
// what its channel carries; 0: no bound.
std::size_t response_size_limit(const ServiceCall& call);

// The services that run as tasks (Read, Write, Browse, Call, History, node
// management, monitored items, DeleteSubscriptions, ...).
class ServiceHandlers {
 public:
  virtual ~ServiceHandlers() = default;
  // Whether this kind is served here; others are answered BadServiceUnsupported.
  virtual bool serves(RequestMessage::Kind kind) const = 0;
  // Works out the whole response, including every status the service gives.
  virtual asio::awaitable<ResponseMessage> call(ServiceCall call) = 0;
  // The largest answer call() may give `call`, bytes (0: no bound): what its connection holds
  // for it while it runs. The client's bound on its answers unless the service knows better.
  virtual std::size_t answer_bound(const ServiceCall& call) const { return response_size_limit(call); }
  // The same response worked out at once, for a request the service can answer
  // without waiting; nullopt (leaving `call` untouched) sends it to call().
  // A request answered here costs no task, no coroutine frame and no timer.
  virtual std::optional<ResponseMessage> answer_now(ServiceCall& /*call*/) { return std::nullopt; }
  // Called once by Server::run before anything is accepted.
  virtual asio::awaitable<void> init() { co_return; }
  // Called once by Server::run after the last connection ended, on the server's executor.
  virtual void stop() {}
  // The namespace table a user sees on its channel; null keeps the current one.
  virtual std::shared_ptr<const tarnwick_types::NamespaceMap> namespaces_for_user(const UserToken&, const SessionRef&) {
    return nullptr;
  }
  // A session ended (closed, expired or removed unactivated): what the services kept for it
  // between requests (continuation points and the states behind them) goes.
  virtual void session_ended(std::uint32_t) {}
};

// The subscription requests answered inline and the Publish queue.
class SubscriptionRequests {
 public:
  virtual ~SubscriptionRequests() = default;
  // SetTriggering, CreateSubscription, ModifySubscription, TransferSubscriptions,
  // SetPublishingMode, Republish: the finished response.
  virtual ResponseMessage handle_inline(ServiceCall& call) = 0;
  // Parks a Publish; its answer arrives on the channel.
  virtual lumvar::async::oneshot::Receiver<ResponseMessage> park_publish(ServiceCall call) = 0;
  // The periodic publish step of every session; what ends there is forgotten by the node
  // managers before it returns.
  virtual asio::awaitable<void> tick() { co_return; }
  // The end of an activated session (CloseSession or expiry). With `delete_subscriptions` its
  // subscriptions go at once; otherwise they live on until their own lifetime ends (another
  // session may take them) and go as soon as they close. Waiting Publish requests are answered.
  virtual asio::awaitable<void> session_closed(std::uint32_t, bool /*delete_subscriptions*/) { co_return; }
  // The sessions whose client reads a subscription of theirs (SubscriptionCache::live_sessions):
  // they give way to a newcomer last.
  virtual std::unordered_set<std::uint32_t> live_sessions() const { return {}; }
};

struct Immediate {
  ResponseMessage response;
  std::uint32_t request_id;
};
struct Spawned {
  asio::awaitable<ResponseMessage> task;
  // The largest answer the task may give (ServiceHandlers::answer_bound; 0: no bound).
  std::size_t answer_bound = 0;
};
struct PublishPending {
  lumvar::async::oneshot::Receiver<ResponseMessage> receiver;
  std::uint32_t request_id;
  std::uint32_t request_handle;
  // What the parked request keeps until it is answered (parked_publish_bytes).
  std::size_t kept_bytes = 0;
};
using DispatchOutcome = std::variant<Immediate, Spawned, PublishPending>;

// How a kind is handled.
enum class Handling : std::uint8_t { Task, Inline, Parked, Unsupported };
Handling handling_of(RequestMessage::Kind kind);

class MessageHandler {
 public:
  MessageHandler(std::shared_ptr<ServiceHandlers> services, std::shared_ptr<SubscriptionRequests> subscriptions)
      : services_(std::move(services)), subscriptions_(std::move(subscriptions)) {}

  DispatchOutcome handle_message(RequestMessage request, std::uint32_t session_id, SessionRef session,
                                 UserToken user_token, std::uint32_t request_id, std::size_t channel_message_limit = 0);

 private:
  std::shared_ptr<ServiceHandlers> services_;
  std::shared_ptr<SubscriptionRequests> subscriptions_;
};

// What a parked Publish request keeps until it is answered, bytes (about): its entry in the
// session's queue, the way back for its answer and its connection's wait for it, and one result
// per acknowledgement it carries.
std::size_t parked_publish_bytes(const tarnwick_types::PublishRequest& request);

// A ServiceFault: now, the handle, the status; nothing else.
ResponseMessage fault_response(std::uint32_t request_handle, tarnwick_types::StatusCode status);

// "OpenSecureChannel" .. "Call" for requests, "ServiceFault" for 39.
std::string_view message_type_name(std::size_t index);

}  // namespace tarnwick_server
