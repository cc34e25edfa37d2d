// OpenSecureChannel on the server: issue and renew of the channel's tokens.

#include <fmt/format.h>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/server/controller.hpp"

namespace tarnwick_server {

namespace {
using tarnwick_types::SecurityTokenRequestType;

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace

RequestProcessResult SessionController::open_secure_channel(const tarnwick_types::OpenSecureChannelRequest& request,
                                                            std::uint32_t request_id,
                                                            const tarnwick_core::SecurityHeader& security_header) {
  const std::uint32_t handle = request.request_header.request_handle;
  const auto& config = *shared_.info->config;
  // An error answers with a fault and ends the connection; a fault keeps it.
  // Before a channel exists nothing can carry a fault the client could read
  // (it expects an answer secured under its own policy), so the client hears
  // the status in an ERR message.
  auto error = [&](StatusCode status) {
    auto& diagnostics = shared_.info->diagnostics;
    diagnostics.increment(Counter::RejectedRequestsCount);
    diagnostics.increment(Counter::SecurityRejectedRequestsCount);
    if (!state_.issued) {
      close_with(status, "Secure channel refused");
      return RequestProcessResult::Close;
    }
    (void)transport_->send_message(channel_, fault_response(handle, status), request_id);
    output_ready_.notify_all();
    return RequestProcessResult::Close;
  };
  auto answer = [&](const ResponseMessage& response) {
    // Without a token a fault leaves the handshake's deadline in force.
    if (state_.issued) set_deadline(channel_.token_expiry_remaining());
    auto sent = transport_->send_message(channel_, response, request_id);
    output_ready_.notify_all();
    if (sent) return RequestProcessResult::Ok;
    LUMVAR_ERROR(kControllerTarget, fmt::format("Failed to send open secure channel response: {}", sent.error()));
    return RequestProcessResult::Close;
  };
  // A refusal that leaves the channel as it was. Before a channel exists the
  // fault could only go out unsecured on channel 0 as a MSG, which a client
  // waiting for its OpenSecureChannel answer cannot read: it hears the status
  // in an ERR message, as for an error.
  auto fault = [&](StatusCode status) {
    if (!state_.issued) return error(status);
    return answer(fault_response(handle, status));
  };

  const auto* asymmetric = std::get_if<tarnwick_core::AsymmetricSecurityHeader>(&security_header);
  if (!asymmetric) {
    LUMVAR_ERROR(kControllerTarget, "Secure channel request message does not have asymmetric security header");
    return error(StatusCode::BadUnexpectedError);
  }
  if (request.client_protocol_version != transport_->client_protocol_version()) {
    LUMVAR_ERROR(kControllerTarget,
                 fmt::format("Client sent a different protocol version than it did in the HELLO - {} vs {}",
                             request.client_protocol_version, transport_->client_protocol_version()));
    return fault(StatusCode::BadProtocolVersionUnsupported);
  }

  std::uint32_t channel_id = channel_.secure_channel_id();
  if (request.request_type == SecurityTokenRequestType::Issue) {
    LUMVAR_TRACE(kControllerTarget, "Request type == Issue");
    if (state_.renew_count > 0) {
      LUMVAR_ERROR(kControllerTarget, "Asked to issue token on session that has called renew before");
    }
    channel_id = shared_.info->secure_channel_ids.next_id();
  } else {
    LUMVAR_TRACE(kControllerTarget, "Request type == Renew");
    // Checked first: without a channel there is no nonce to compare with. The
    // peer names a channel this connection does not have: it hears that the
    // channel is unknown, not that something went wrong here.
    if (!state_.issued) {
      LUMVAR_ERROR(kControllerTarget, "Asked to renew token on session that has never issued token");
      return error(StatusCode::BadTcpSecureChannelUnknown);
    }
    if (channel_.security_policy() != SecurityPolicy::None &&
        same_bytes(request.client_nonce.view(), channel_.remote_nonce())) {
      LUMVAR_ERROR(kControllerTarget, "Client reused a nonce for a renew");
      return answer(fault_response(handle, StatusCode::BadNonceInvalid));
    }
    ++state_.renew_count;
  }
  LUMVAR_DEBUG(kControllerTarget, fmt::format("Message security mode == {}",
                                              tarnwick_core::message_security_mode_name(request.security_mode)));
  if (request.security_mode == MessageSecurityMode::Invalid) {
    LUMVAR_ERROR(kControllerTarget, "Security mode is invalid");
    return fault(StatusCode::BadSecurityModeRejected);
  }

  // Only what an endpoint offers opens a channel, and a renewal keeps the
  // policy and the peer certificate of the channel it renews. The unsecured
  // channel opens on every server, for discovery only when no endpoint offers
  // it: clients ask for the endpoints there before they choose one.
  const SecurityPolicy policy = channel_.security_policy();
  const bool offered = config.offers(policy, request.security_mode);
  const bool unsecured = policy == SecurityPolicy::None && request.security_mode == MessageSecurityMode::None;
  if ((!offered && !unsecured) || (state_.policy && *state_.policy != policy)) {
    LUMVAR_ERROR(kControllerTarget, fmt::format("Security policy {} with mode {} is not offered", policy.name(),
                                                tarnwick_core::message_security_mode_name(request.security_mode)));
    // No answer can be secured under a pair the server does not take on, so
    // the client hears why in an ERR message before the connection closes.
    auto& diagnostics = shared_.info->diagnostics;
    diagnostics.increment(Counter::RejectedRequestsCount);
    diagnostics.increment(Counter::SecurityRejectedRequestsCount);
    close_with(StatusCode::BadSecurityPolicyRejected, "Security policy and mode are not offered");
    return RequestProcessResult::Close;
  }
  if (policy != SecurityPolicy::None) {
    auto sender = tarnwick_crypto::X509Certificate::from_der(asymmetric->sender_certificate.view());
    if (!sender) return error(StatusCode::BadCertificateInvalid);
    if (state_.issued) {
      auto current = channel_.remote_cert();
      if (!current || current->to_der() != sender->to_der()) return error(StatusCode::BadSecurityChecksFailed);
    } else {
      tarnwick_crypto::Status judged;
      {
        std::shared_lock store_lock(shared_.info->certificate_store->mutex);
        LUMVAR_LOCK_TRACE("certificate_store");
        judged = shared_.info->certificate_store->store.validate_or_reject_cert(*sender, policy, std::nullopt,
                                                                                std::nullopt);
      }
      if (!judged) return error(judged.error().status);
    }
  }

  state_.issued = true;
  state_.policy = policy;
  state_.discovery_only = !offered;
  channel_.set_security_mode(request.security_mode);
  ++state_.last_token_id;
  channel_.set_token_id(state_.last_token_id);
  channel_.set_secure_channel_id(channel_id);
  if (auto ok = channel_.set_remote_cert_from_byte_string(asymmetric->sender_certificate); !ok) {
    return error(ok.error().status);
  }
  const std::uint32_t revised = std::min(request.requested_lifetime, config.max_secure_channel_token_lifetime_ms);
  // A request for 0 would expire the token at once; it gets the longest lifetime instead.
  channel_.set_token_lifetime(revised == 0 ? config.max_secure_channel_token_lifetime_ms : revised);
  if (auto ok = channel_.check_nonce_length(request.client_nonce); !ok) return error(ok.error().status);
  if (auto ok = channel_.set_remote_nonce_from_byte_string(request.client_nonce); !ok) {
    return error(ok.error().status);
  }
  channel_.create_random_nonce();
  const auto now = tarnwick_types::DateTime::now();
  channel_.set_token_created_at(now);
  if (request.security_mode != MessageSecurityMode::None && policy != SecurityPolicy::None) {
    channel_.set_security_token();
  }

  tarnwick_types::OpenSecureChannelResponse response;
  response.response_header = tarnwick_core::response_header_good(handle);
  response.server_protocol_version = 0;
  response.security_token.channel_id = channel_.secure_channel_id();
  response.security_token.token_id = channel_.token_id();
  response.security_token.created_at = now;
  response.security_token.revised_lifetime = channel_.token_lifetime();
  response.server_nonce = channel_.local_nonce_as_byte_string();
  const auto result = answer(ResponseMessage(std::move(response)));
  token_handed_out();
  return result;
}

}  // namespace tarnwick_server
