/*
 * Routes a decoded request by its kind to the services or the subscriptions and wraps what comes
 * back as a dispatch outcome: an immediate answer, a spawned call or a parked Publish. The kind's
 * number alone selects the route, and a request whose route has no taker is answered with a fault.
 * Helpers here also estimate what a parked Publish occupies and settle the size limit of a
 * response.
 */
#include "tarnwick/server/message_handler.hpp"

#include <fmt/format.h>

#include <array>

#include "lumvar/log.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kHandlerTarget = "tarnwick_server::session::message_handler";
using Kind = RequestMessage::Kind;

// Position matters: an entry is looked up by its index, so inserting one in the middle renames
// those after it.
constexpr std::array<std::string_view, 40> kNames = {
    "OpenSecureChannel", "CloseSecureChannel", "GetEndpoints",
    "FindServers", "FindServersOnNetwork", "RegisterServer",
    "RegisterServer2", "CreateSession", "CloseSession",
    "Cancel", "ActivateSession", "AddNodes",
    "AddReferences", "DeleteNodes", "DeleteReferences",
    "CreateMonitoredItems", "ModifyMonitoredItems", "DeleteMonitoredItems",
    "SetMonitoringMode", "SetTriggering", "CreateSubscription",
    "ModifySubscription", "DeleteSubscriptions", "TransferSubscriptions",
    "SetPublishingMode", "QueryFirst", "QueryNext",
    "Browse", "BrowseNext", "Publish",
    "Republish", "TranslateBrowsePathsToNodeIds", "RegisterNodes",
    "UnregisterNodes", "Read", "HistoryRead",
    "Write", "HistoryUpdate", "Call",
    "ServiceFault"};
}  // namespace

std::string_view message_type_name(std::size_t index) { return index < kNames.size() ? kNames[index] : "Unknown"; }

// An estimate, not an exact size: a request with 10 acknowledgements counts 1024 bytes plus 10
// status codes, one with no list just the 1024.
std::size_t parked_publish_bytes(const tarnwick_types::PublishRequest& request) {
  // Measured: the queue entry with its sink, the one-shot channel and the controller's task
  // waiting on it come to well under a kilobyte.
  constexpr std::size_t kParked = 1024;
  const std::size_t acknowledgements =
      request.subscription_acknowledgements ? request.subscription_acknowledgements->size() : 0;
  return kParked + acknowledgements * sizeof(tarnwick_types::StatusCode);
}

ResponseMessage fault_response(std::uint32_t request_handle, tarnwick_types::StatusCode status) {
  tarnwick_types::ServiceFault fault;
  fault.response_header.timestamp = tarnwick_types::DateTime::now();
  fault.response_header.request_handle = request_handle;
  fault.response_header.service_result = status;
  return ResponseMessage(std::move(fault));
}

// The numbers follow the order of kNames: 29 is Publish, 19 SetTriggering. DeleteSubscriptions,
// 22, is not among the inline cases and so runs as a task.
Handling handling_of(Kind kind) {
  auto n = static_cast<std::size_t>(kind);
  switch (n) {
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 30:
      return Handling::Inline;
    case 29:
      return Handling::Parked;
    default:
      // Kinds 0 to 10 and 39 end up unsupported here.
      return (n >= 11 && n <= 38) ? Handling::Task : Handling::Unsupported;
  }
}

// Takes the smaller of the session's and the channel's limits, where 0 means unlimited: 65536 and
// 8192 give 8192, 0 and 8192 give 8192, and 0 with 0 stays 0.
std::size_t response_size_limit(const ServiceCall& call) {
  std::size_t bound = call.session ? call.session->max_response_message_size : 0;
  if (call.channel_message_limit != 0 && (bound == 0 || call.channel_message_limit < bound)) {
    bound = call.channel_message_limit;
  }
  return bound;
}

DispatchOutcome MessageHandler::handle_message(RequestMessage request, std::uint32_t session_id, SessionRef session,
                                               UserToken user_token, std::uint32_t request_id,
                                               std::size_t channel_message_limit) {
  const std::uint32_t handle = request.request_handle();
  const Kind kind = request.kind();
  // Moves the request, session and token out, so it may run once per message, and only after a
  // taker is certain: the fallback below still reads the request. The handle and kind are copied
  // out beforehand for the same reason.
  auto call = [&] {
    return ServiceCall{session_id, std::move(session), std::move(user_token), request_id, handle, std::move(request),
                       channel_message_limit};
  };
  switch (handling_of(kind)) {
    case Handling::Task:
      if (services_ && services_->serves(kind)) {
        auto c = call();
        if (auto answer = services_->answer_now(c)) return Immediate{std::move(*answer), request_id};
        // Marks the session as in use only when the call outlives this function. The mark travels
        // inside the call, so the session does not time out while the call holds it.
        c.in_use = SessionInUse(c.session);
        // Must be asked before the next line moves the call away.
        const std::size_t bound = services_->answer_bound(c);
        return Spawned{services_->call(std::move(c)), bound};
      }
      break;
    case Handling::Inline:
      if (subscriptions_) {
        auto c = call();
        return Immediate{subscriptions_->handle_inline(c), request_id};
      }
      break;
    case Handling::Parked:
      if (subscriptions_) {
        const auto* publish = request.get_if<tarnwick_types::PublishRequest>();
        // Measured first, because call() moves the request that publish points into.
        const std::size_t kept = publish ? parked_publish_bytes(*publish) : 0;
        return PublishPending{subscriptions_->park_publish(call()), request_id, handle, kept};
      }
      break;
    case Handling::Unsupported:
      break;
  }
  LUMVAR_DEBUG(kHandlerTarget,
               fmt::format("Message handler does not handle this kind of message {}", request.debug_text()));
  // Also reached when the services or subscriptions are absent, or the services do not serve this
  // kind.
  return Immediate{fault_response(handle, tarnwick_types::StatusCode::BadServiceUnsupported), request_id};
}

}  // namespace tarnwick_server
