/*
 * Opens, renews and closes the client's secure channel and sends requests through it. connect
 * resets the channel, loads certificates and policy, starts the transport, gets the first token
 * with an Issue request, puts the request queue in queue_slot_ and then judges the server's
 * certificate. send takes its queue from that slot and renews the token first when that is due.
 * The channel and the certificate store have a mutex each; the two are not held together, nor
 * across a co_await, while renewal_lock_ is held across one so that renewals go one at a time.
 */
#include "tarnwick/client/channel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/client/outside_text.hpp"
#include "tarnwick/client/service_result.hpp"
#include "tarnwick/core/url.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kChannelTarget = "tarnwick_client::transport::channel";
using tarnwick_crypto::SecurityPolicy;

// Converts by number, so both enums must give the same values to the same modes.
tarnwick_core::MessageSecurityMode core_mode(tarnwick_types::MessageSecurityMode mode) {
  return static_cast<tarnwick_core::MessageSecurityMode>(static_cast<std::int32_t>(mode));
}
}  // namespace

ClientChannel::ClientChannel(SharedCertificateStore certificate_store, SessionInfo session_info, RetrySettings retry,
                             bool track_clock_offset, std::shared_ptr<SharedNodeId> authentication_token,
                             TransportSettings transport_settings, std::uint32_t requested_lifetime,
                             tarnwick_types::DecodingOptions decoding_options, Duration connect_timeout)
    : certificate_store_(std::move(certificate_store)),
      session_info_(std::move(session_info)),
      retry_(retry),
      transport_settings_(std::move(transport_settings)),
      requested_lifetime_(requested_lifetime),
      connect_timeout_(connect_timeout) {
  // A failed read is logged and leaves the optional empty; construction goes on, and connect reads
  // both again.
  std::optional<tarnwick_crypto::X509Certificate> cert;
  std::optional<tarnwick_crypto::PrivateKey> key;
  {
    std::shared_lock lock(certificate_store_->mutex);
    LUMVAR_LOCK_TRACE("self.certificate_store read");
    auto c = certificate_store_->store.read_own_cert();
    if (c) {
      cert = std::move(*c);
    } else {
      LUMVAR_ERROR("tarnwick_core::comms::secure_channel",
                   fmt::format("Failed to read own certificate: {}. Check paths, crypto won't work", c.error()));
    }
    auto k = certificate_store_->store.read_own_pkey();
    if (k) {
      key = std::move(*k);
    } else {
      LUMVAR_ERROR("tarnwick_core::comms::secure_channel",
                   fmt::format("Failed to read own private key: {}. Check paths, crypto won't work", k.error()));
    }
  }
  auto context = std::make_shared<tarnwick_core::SharedEncodingContext>(tarnwick_types::EncodingContext(decoding_options));
  secure_channel_ = std::make_shared<LockedSecureChannel>(
      tarnwick_core::SecureChannel(std::move(cert), std::move(key), tarnwick_core::ChannelRole::Client, context));
  // Gets the same channel object, not a copy, so ids and keys set here through secure_channel_ are
  // seen there too.
  state_ = std::make_shared<ChannelState>(secure_channel_, std::move(authentication_token), track_clock_offset);
}

bool ClientChannel::should_renew() const { return state_->token_renewal_due(Clock::now()); }

// Hands back a transport that the caller has to keep running, since queued requests move only
// while it runs. By then the first token is in place and check_server_certificate has passed.
asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, Error>> ClientChannel::connect(std::string endpoint_url) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::unique_lock lock(secure_channel_->mutex);
    LUMVAR_LOCK_TRACE("self.secure_channel write");
    auto& sc = secure_channel_->channel;
    // A new connection starts without a channel: ids left from an earlier one would mark its first
    // message as belonging to a channel the server does not know.
    sc.set_token_id(0);
    sc.set_secure_channel_id(0);
    sc.set_token_created_at(tarnwick_types::DateTime::now());
  }
  state_->forget_token();
  LUMVAR_DEBUG(kChannelTarget, "Connect");
  const auto& endpoint = session_info_.endpoint;
  auto policy_uri = endpoint.security_policy_uri.view();
  auto policy = SecurityPolicy::from_text(policy_uri);
  // Settled before a socket is opened, so a policy this client cannot name costs no connection.
  if (policy == SecurityPolicy::Unknown) {
    auto text = fmt::format("security policy \"{}\" is unknown", wire_text(policy_uri));
    LUMVAR_DEBUG(kChannelTarget, fmt::format("connect, {}", text));
    co_return std::unexpected(Error::make(tarnwick_types::StatusCode::BadSecurityPolicyRejected, std::move(text)));
  }
  // Asked for again at each connect instead of reusing the constructor's. A failed read is not
  // logged here; the empty value replaces what the channel had. Locals let the store's lock go
  // before the channel's is taken.
  std::optional<tarnwick_crypto::X509Certificate> own_cert;
  std::optional<tarnwick_crypto::PrivateKey> own_key;
  {
    std::unique_lock lock(certificate_store_->mutex);
    LUMVAR_LOCK_TRACE("self.certificate_store write");
    auto c = certificate_store_->store.read_own_cert();
    if (c) own_cert = std::move(*c);
    auto k = certificate_store_->store.read_own_pkey();
    if (k) own_key = std::move(*k);
  }
  {
    std::unique_lock lock(secure_channel_->mutex);
    LUMVAR_LOCK_TRACE("self.secure_channel write");
    auto& sc = secure_channel_->channel;
    sc.set_private_key(std::move(own_key));
    sc.set_cert(std::move(own_cert));
    sc.set_security_policy(policy);
    sc.set_security_mode(core_mode(endpoint.security_mode));
    if (!endpoint.server_certificate.is_empty()) {
      auto remote = tarnwick_crypto::X509Certificate::from_der(endpoint.server_certificate.view());
      if (!remote) {
        co_return std::unexpected(Error::make(tarnwick_types::StatusCode::BadCertificateInvalid,
                                              fmt::format("Server certificate is invalid: {}", wire_text(remote.error()))));
      }
      sc.set_remote_cert(std::move(*remote));
    } else {
      // Without this a reconnect would keep the certificate from the endpoint before.
      // check_server_certificate refuses a missing one unless the policy is None.
      sc.set_remote_cert(std::nullopt);
    }
    LUMVAR_DEBUG(kChannelTarget, fmt::format("Security policy = {}", policy.name()));
    LUMVAR_DEBUG(kChannelTarget,
                 fmt::format("Security mode = {}", tarnwick_core::message_security_mode_name(sc.security_mode())));
  }

  // No structured binding here: g++ 12 mishandles them in coroutines.
  auto queue_pair = lumvar::async::bounded_queue<OutgoingRequest>(kRequestQueueCapacity);
  auto queue_tx = std::move(queue_pair.first);
  auto queue_rx = std::move(queue_pair.second);
  // One bound for the whole opening: what Hello leaves of it is the most the
  // first OpenSecureChannel may wait.
  const auto deadline = Clock::now() + connect_timeout_;
  auto transport = co_await TcpTransport::connect(endpoint_url, state_, std::move(queue_rx), transport_settings_,
                                                  connect_timeout_);
  if (!transport) co_return std::unexpected(transport.error());

  LUMVAR_DEBUG(kChannelTarget, "Create a secure channel");
  auto issue = issue_or_renew_secure_channel(*state_, TokenRequest::Issue, requested_lifetime_, queue_tx);
  // With a 5000 ms connect timeout and 1200 ms spent on TCP and Hello, the request may wait 3800
  // ms. If nothing is left the difference is zero or negative, and the maximum makes it one tick.
  issue.timeout = std::max<Duration>(std::chrono::duration_cast<Duration>(deadline - Clock::now()), Duration(1));
  // The transport only moves while it runs: run it beside the Issue request
  // until the reply is in (the token is installed before the reply is delivered).
  auto first = co_await ((*transport)->run() || send_request(std::move(issue)));
  if (first.index() == 0) {
    const auto& cause = (*transport)->close_cause();
    co_return std::unexpected(Error::make(std::get<0>(first), cause.empty() ? std::string("Transport closed unexpectedly")
                                                                            : "Transport closed unexpectedly: " + cause));
  }
  auto reply = std::get<1>(std::move(first));
  // A time-out is reworded to name the server and the whole connect timeout, 5000 ms in the
  // example above rather than the 3800 ms left for this step. Other errors pass unchanged.
  if (!reply && reply.error().status == tarnwick_types::StatusCode::BadTimeout) {
    auto text = fmt::format("The server at {} did not answer OpenSecureChannel within the {} ms connect timeout",
                            endpoint_url,
                            std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_).count());
    LUMVAR_DEBUG(kChannelTarget, text);
    co_return std::unexpected(Error::make(tarnwick_types::StatusCode::BadTimeout, std::move(text)));
  }
  if (!reply) co_return std::unexpected(reply.error());
  // Must come before the certificate check, because close_channel takes its sender from this slot.
  // On a first connect, send answers BadNotConnected up to this point.
  queue_slot_.store(std::make_shared<RequestQueueSender>(std::move(queue_tx)));
  if (!reply->get_if<tarnwick_types::OpenSecureChannelResponse>()) {
    co_return std::unexpected(process_unexpected_response(std::move(*reply)));
  }
  // The server's certificate is judged before any session request can reach
  // it: a refused server gets only the channel's close.
  if (auto trusted = check_server_certificate(); !trusted) {
    co_await close_channel();
    co_await (*transport)->run();  // until the close is written and the connection ends
    clear_request_queue();
    co_return std::unexpected(trusted.error());
  }
  co_return std::move(*transport);
}

// Policy and certificate are copied out under the channel's lock, which is released before the
// store's is taken for the validation. With policy None the result is success without a look at
// the certificate.
std::expected<void, Error> ClientChannel::check_server_certificate() {
  const auto& endpoint = session_info_.endpoint;
  std::optional<tarnwick_crypto::X509Certificate> server_cert;
  SecurityPolicy policy;
  {
    std::shared_lock lock(secure_channel_->mutex);
    LUMVAR_LOCK_TRACE("self.secure_channel read");
    policy = secure_channel_->channel.security_policy();
    server_cert = secure_channel_->channel.remote_cert();
  }
  if (policy == SecurityPolicy::None) return {};
  if (!server_cert) {
    return std::unexpected(Error::make(tarnwick_types::StatusCode::BadCertificateInvalid,
                                       "The endpoint names no server certificate for a secured channel"));
  }
  // The host comes from the endpoint description, not from the URL that connect was given; the two
  // can differ.
  auto host = tarnwick_core::hostname_from_url(endpoint.endpoint_url.view());
  if (!host) {
    auto reason = host.error() == tarnwick_core::UrlParseError::EmptyHost
                      ? std::string("URL missing host")
                      : fmt::format("Failed to parse URL: {}", tarnwick_core::url_parse_error_name(host.error()));
    return std::unexpected(Error::make(tarnwick_types::StatusCode::BadUnexpectedError,
                                       fmt::format("Failed to extract hostname from endpoint URL ({}): {}",
                                                   wire_text(endpoint.endpoint_url), reason)));
  }
  std::string application_uri(endpoint.server.application_uri.view());
  std::unique_lock lock(certificate_store_->mutex);
  LUMVAR_LOCK_TRACE("self.certificate_store write");
  auto trusted = certificate_store_->store.validate_or_reject_cert(*server_cert, policy, *host, application_uri);
  if (!trusted) {
    LUMVAR_WARN(kChannelTarget, fmt::format("Refused the server certificate; closing the channel: {}", trusted.error().fmt_text()));
    return std::unexpected(trusted.error());
  }
  return {};
}

namespace {
// A coroutine so that send can return it where it would return send_request's task; the error
// arrives when the caller awaits it.
asio::awaitable<Reply> not_connected() {
  co_return std::unexpected(Error::make(tarnwick_types::StatusCode::BadNotConnected,
                                        "Unable to send request, transport is not connected"));
}
}  // namespace

// Not a coroutine itself: without a renewal due it hands back send_request's
// own task, so a request costs one coroutine frame, not two.
asio::awaitable<Reply> ClientChannel::send(RequestMessage request, Duration timeout) {
  // The loaded pointer keeps the sender alive if the slot is changed meanwhile. It ends with this
  // plain function, perhaps before the returned task has run, so the queue is passed on by value.
  auto slot = queue_slot_.load();
  if (!slot) return not_connected();
  if (should_renew()) return renew_and_send(*slot, std::move(request), timeout);
  return send_request(ChannelRequest{std::move(request), timeout, *slot});
}

// A failed renewal fails the request, which is then not sent. The timeout is passed on whole
// afterwards, so time spent renewing is not taken from it.
asio::awaitable<Reply> ClientChannel::renew_and_send(RequestQueueSender queue, RequestMessage request,
                                                     Duration timeout) {
  LUMVAR_DEBUG(kChannelTarget, "Renewing security token");
  auto renewed = co_await renew_security_token(queue);
  if (!renewed) co_return std::unexpected(renewed.error());
  // Built as a named value first: g++ 12 copies an aggregate temporary inside
  // a co_await bitwise, leaving the moved-from request owning its body.
  ChannelRequest channel_request{std::move(request), timeout, std::move(queue)};
  co_return co_await send_request(std::move(channel_request));
}

asio::awaitable<std::expected<void, Error>> ClientChannel::renew_security_token(RequestQueueSender queue) {
  // Held until the reply is in. If three senders find renewal due together, the first sends the
  // request; the other two then find a fresh token and return success without asking. If the first
  // fails, the next one tries for itself.
  auto guard = co_await renewal_lock_.lock();
  // Another sender may have renewed while this one waited for the lock.
  if (!should_renew()) co_return std::expected<void, Error>{};
  auto renew = issue_or_renew_secure_channel(*state_, TokenRequest::Renew, requested_lifetime_, std::move(queue));
  auto reply = co_await send_request(std::move(renew));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->get_if<tarnwick_types::OpenSecureChannelResponse>()) {
    co_return std::unexpected(process_unexpected_response(std::move(*reply)));
  }
  co_return std::expected<void, Error>{};
}

// Puts the close in the queue and does not wait for a reply, as the protocol has none. The
// transport must run on until the message is written. Without a queue there is nothing to send on,
// and it returns quietly.
asio::awaitable<void> ClientChannel::close_channel() {
  tarnwick_types::CloseSecureChannelRequest request;
  request.request_header = state_->new_request_header(kCloseSecureChannelTimeout);
  auto slot = queue_slot_.load();
  if (!slot) co_return;
  LUMVAR_DEBUG(kChannelTarget, "Sending close channel message");
  ChannelRequest close{RequestMessage(std::move(request)), kCloseSecureChannelTimeout, *slot};
  auto queued = co_await send_without_reply(std::move(close));
  if (!queued) {
    LUMVAR_ERROR(kChannelTarget, fmt::format("Failed to send disconnect message, queue full: {}", queued.error().status));
  }
}

std::expected<tarnwick_crypto::X509Certificate, std::string> ClientChannel::read_own_cert() const {
  std::shared_lock lock(certificate_store_->mutex);
  LUMVAR_LOCK_TRACE("self.certificate_store read");
  return certificate_store_->store.read_own_cert();
}

SecurityPolicy ClientChannel::security_policy() const {
  std::shared_lock lock(secure_channel_->mutex);
  LUMVAR_LOCK_TRACE("self.secure_channel read");
  return secure_channel_->channel.security_policy();
}

// Stops at the first failure. The authentication token is stored last, so one from a session whose
// nonce or certificate was refused is not put in use.
std::expected<void, Error> ClientChannel::update_from_created_session(const tarnwick_types::ByteString& server_nonce,
                                                                      const tarnwick_types::ByteString& server_certificate,
                                                                      const tarnwick_types::NodeId& authentication_token) {
  std::unique_lock lock(secure_channel_->mutex);
  LUMVAR_LOCK_TRACE("self.secure_channel write");
  auto& sc = secure_channel_->channel;
  if (auto ok = sc.set_remote_nonce_from_byte_string(server_nonce); !ok) return std::unexpected(ok.error());
  if (auto ok = sc.set_remote_cert_from_byte_string(server_certificate); !ok) return std::unexpected(ok.error());
  state_->authentication_token()->store(authentication_token);
  return {};
}

}  // namespace tarnwick_client
