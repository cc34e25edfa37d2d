/*
 * Creates, activates, checks and closes a session on a server, and supplies the event loop with
 * these steps through Session::Driver. A connect attempt opens the transport, then activates the
 * known session or creates one, and hands the live transport over as a TransportLink. The session
 * id decides between reuse and creation, the session nonce is what the next activation signs, and
 * closing_ marks the time in which our own close is under way. create_session() must have
 * succeeded before activate_session() can work, and replies arrive only while the transport's
 * run() is being awaited.
 */
#include "tarnwick/client/session.hpp"

#include <limits>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/outside_text.hpp"
#include "tarnwick/client/service_result.hpp"
#include "tarnwick/core/url.hpp"
#include "tarnwick/crypto/symmetric.hpp"
#include "tarnwick/crypto/signature_data.hpp"
#include "tarnwick/crypto/user_identity.hpp"
#include "tarnwick/types/debug.hpp"
#include "services/frame.hpp"
#include "session/session_lines.hpp"

namespace tarnwick_client {

namespace {

constexpr std::string_view kServicesTarget = "tarnwick_client::session::services::session";
using detail::kSessionTarget;
using session_lines::kConnectTarget;
using session_lines::never;
using session_lines::session_line;

using tarnwick_crypto::SecurityPolicy;
using tarnwick_types::ByteString;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;

// Shared by all sessions in the process. The first session gets 1, and a session that is reset
// takes a fresh number, so one Session object can appear under several ids in the log.
std::atomic<std::uint32_t> g_next_log_id{1};

Error err(StatusCode status, std::string text) { return Error::make(status, std::move(text)); }

const tarnwick_types::SignatureData& to_wire(const tarnwick_types::SignatureData& s) { return s; }
const tarnwick_types::SignatureData& from_wire(const tarnwick_types::SignatureData& s) { return s; }

// The index is the position of the alternative in the IdentityToken variant: 1 gives UserName, and
// 4 or more gives Unknown. The order here must follow the variant, as activate_session() passes
// its index() straight in.
std::string_view token_type_name(std::size_t index) {
  static constexpr std::string_view names[] = {"Anonymous", "UserName", "Certificate", "IssuedToken"};
  return index < 4 ? names[index] : "Unknown";
}

ServiceSettings service_settings(const ClientConfig& config) {
  ServiceSettings s;
  s.request_timeout = config.request_timeout;
  s.publish_timeout = config.publish_timeout;
  s.min_publishing_interval = config.min_publish_interval;
  s.monitored_items_per_call = config.monitored_item_batch_size;
  // The same config value is also kept in Session::recover_subscriptions_, which
  // Driver::activate() tests before it calls the transfer hook.
  s.subscription_recovery_enabled = config.recover_subscriptions;
  return s;
}


}  // namespace

std::uint32_t next_session_log_id() { return g_next_log_id.fetch_add(1); }

// The session's side of its event loop.
class Session::Driver final : public SessionDriver {
 public:
  // Keeps a plain reference, so the driver must not outlive the session that owns it.
  explicit Driver(Session& session) : session_(session) {}

  asio::awaitable<std::expected<ConnectSuccess, Error>> connect_attempt() override;
  asio::awaitable<KeepAliveCheck> keep_alive_check() override;
  void record_round_trip(Duration round_trip) override {
    // The hook may be unset, and the measurement is then dropped.
    if (session_.hooks_.record_round_trip) session_.hooks_.record_round_trip(round_trip);
  }
  asio::awaitable<void> close_session(bool delete_subscriptions) override {
    // False leaves the reconnect setting as it was, so a close after too many failed keep-alives
    // can be followed by a new connection. The result is not passed on; close_session() has
    // already logged a failure.
    co_await session_.close_session(delete_subscriptions, false);
  }
  asio::awaitable<void> publish_loop(std::function<void(const PublishActivity&)> report) override {
    if (session_.hooks_.publish_loop) {
      // A close of ours makes the server end the Publish requests still out
      // with BadSessionClosed: that is its echo, not a reason to close again.
      // (Named locals, not temporaries, live across the wait: g++ 12 may
      // destroy a temporary of a co_await expression twice.)
      Session* s = &session_;
      std::function<void(const PublishActivity&)> filtered = [s, report = std::move(report)](const PublishActivity& activity) {
        if (activity.kind == PublishActivity::FatalFailure && s->closing_.load()) {
          // The status stays and only the kind is lowered, so the event loop still sends its
          // Publish event but does not ask for a close.
          report(PublishActivity{PublishActivity::Failure, activity.status});
        } else {
          report(activity);
        }
      };
      asio::awaitable<void> loop = session_.hooks_.publish_loop(std::move(filtered));
      co_await std::move(loop);
    } else {
      // Returning here would win the race in run_connected() and be taken for a publish loop that
      // ended unexpectedly.
      co_await never();  // no subscriptions machinery attached: nothing to publish
    }
  }
  bool reconnect_allowed() const override { return session_.reconnect_allowed(); }
  std::uint32_t log_id() const override { return session_.log_id(); }

 private:
  // Sets created to tell whether this call made a new session.
  asio::awaitable<std::expected<ConnectMode, Error>> activate(bool& created);
  Session& session_;
};

// The live transport of a connected state.
class TransportLink final : public SessionLink {
 public:
  // Takes over the transport, which therefore lives as long as the link. The event loop drops the
  // link once the connected state is over.
  explicit TransportLink(std::unique_ptr<TcpTransport> transport) : transport_(std::move(transport)) {}
  asio::awaitable<StatusCode> run() override { return transport_->run(); }

 private:
  std::unique_ptr<TcpTransport> transport_;
};

// Builds the parts in the order of their dependence: channel, watches, services, hooks, driver and
// last the event loop, which receives the driver and state_ by reference. The URL is copied out of
// the endpoint in the initializer list, before the body moves the endpoint away.
Session::Session(const Client& client, tarnwick_types::EndpointDescription endpoint, IdentityToken identity,
                 std::shared_ptr<tarnwick_core::WireTap> tap)
    : endpoint_url_(endpoint.endpoint_url.view()),
      log_id_(next_session_log_id()),
      recover_subscriptions_(client.config().recover_subscriptions),
      request_timeout_(client.config().request_timeout),
      session_timeout_ms_(static_cast<double>(client.config().session_timeout)),
      client_nonce_length_(client.config().client_nonce_length),
      session_name_(client.config().effective_session_name()) {
  const auto& config = client.config();
  client_description_.application_uri = UAString(config.application_uri);
  client_description_.product_uri = UAString(config.product_uri);
  client_description_.application_name.text = UAString(config.application_name);
  client_description_.application_type = tarnwick_types::ApplicationType::Client;

  TransportSettings transport{std::move(tap), config.send_buffer_size, config.receive_buffer_size,
                              config.max_message_size, config.max_chunk_count};
  const tarnwick_types::DecodingOptions options = decoding_options(config);
  // The endpoint and the identity are moved from here; later code must read them through
  // channel_->session_info().
  SessionInfo info{config.preferred_locales, std::move(endpoint), std::move(identity)};
  channel_ = std::make_shared<ClientChannel>(client.certificate_store(), std::move(info), config.retry_settings(),
                                             config.track_clock_offset, std::make_shared<SharedNodeId>(),
                                             std::move(transport), config.channel_lifetime, options,
                                             config.connect_timeout);

  auto [state_tx, state_rx] = lumvar::async::watch::channel(SessionLinkState::Disconnected);
  state_ = std::move(state_tx);
  auto [stop_tx, stop_rx] = lumvar::async::watch::channel(false);
  stop_ = std::move(stop_tx);

  // The session passes itself as the channel for the services. The log id is given as a function
  // and not as a number, because reset() changes it during the session's life.
  services_ = std::make_unique<SessionServices>(*this, service_settings(config), [this] { return log_id(); });
  hooks_ = session_hooks_for(*services_);

  driver_ = std::make_unique<Driver>(*this);
  SessionLoopSettings loop{endpoint_url_, config.retry_settings(), config.keep_alive_interval,
                           config.max_failed_keep_alive_count};
  // Only the receiving end of the stop watch goes to the loop. The session keeps the sender, and
  // the loop treats the loss of that sender as a stop.
  event_loop_ = std::make_unique<SessionEventLoop>(std::move(loop), *driver_, state_, std::move(stop_rx));
}

Session::~Session() = default;

std::shared_ptr<Session> Session::create(const Client& client, tarnwick_types::EndpointDescription endpoint,
                                         IdentityToken identity, std::shared_ptr<tarnwick_core::WireTap> tap) {
  return std::shared_ptr<Session>(new Session(client, std::move(endpoint), std::move(identity), std::move(tap)));
}

// Forgets the server's session but keeps the channel and its settings. The null id makes
// Driver::activate() create a session next time, even if the creation that follows this call
// fails. The empty nonce makes activate_session() fall back on the nonce of the secure channel.
void Session::reset() {
  session_id_.store(tarnwick_types::NodeId());
  session_nonce_ = ByteString();
  // A new session is asked for without the old one's token.
  channel_->state()->authentication_token()->store(tarnwick_types::NodeId());
  log_id_.store(next_session_log_id());
}

void Session::set_namespaces(tarnwick_types::NamespaceMap namespaces) {
  // Swaps in a new immutable map as a whole, so an encoding context made earlier is not changed
  // under its user.
  namespaces_.store(std::make_shared<const tarnwick_types::NamespaceMap>(std::move(namespaces)));
}

// Takes the first value as the server's namespace array and installs it. A missing value or one
// that is not an array gives BadNoValue, and a filled array of another type gives Bad; in both
// cases the present map stays in use.
std::expected<void, Error> Session::install_namespace_array(std::span<const tarnwick_types::DataValue> results) {
  const tarnwick_types::Array* array = nullptr;
  if (!results.empty() && results.front().value) array = results.front().value->array();
  if (!array) {
    std::vector<tarnwick_types::DataValue> listed(results.begin(), results.end());
    return std::unexpected(err(StatusCode::BadNoValue,
                               fmt::format("Server namespace array is None. The server has an issue {}",
                                           tarnwick_types::debug_text(listed))));
  }
  const auto* uris = array->get_if<UAString>();
  // An empty array of another element type is accepted and installs the empty map.
  if (!uris && array->size() != 0) {
    return std::unexpected(err(StatusCode::Bad, "Namespace array on server contains invalid data"));
  }
  auto map = tarnwick_types::NamespaceMap::empty();
  if (uris) {
    // Namespace indices are 16 bits wide, so 65535 is the last usable one. From an array of 70000
    // entries the first 65536 are taken, and the cast below cannot wrap.
    const std::size_t count = std::min<std::size_t>(uris->size(), 65536);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& uri = (*uris)[i];
      // A null entry is stored as an empty string and not skipped, so the entries after it keep
      // their own index.
      map.set_index(uri.is_null() ? std::string_view() : uri.view(), static_cast<std::uint16_t>(i));
    }
  }
  set_namespaces(std::move(map));
  return {};
}

tarnwick_types::EncodingContext Session::encoding_context() const {
  tarnwick_types::EncodingContext ctx;
  ctx.set_namespaces(namespaces_.load());
  return ctx;
}

// Asks for a session and checks the answer before any of it is kept. The session id is stored near
// the end, so after a refusal, a wrong certificate or a bad signature the id is unchanged and a
// first connect still counts as having no session.
asio::awaitable<std::expected<tarnwick_types::NodeId, Error>> Session::create_session() {
  const auto& endpoint = channel_->session_info().endpoint;
  auto own_cert = channel_->read_own_cert();
  auto header = make_request_header();
  auto policy = channel_->security_policy();
  LUMVAR_INFO(kServicesTarget, "Sending CreateSession request", lumvar::log::field("endpoint", endpoint.endpoint_url),
              lumvar::log::field("requested_session_timeout", session_timeout_ms_),
              lumvar::log::field("session_name", session_name_));

  // Fresh random bytes for each request. The local copy is kept after the request is sent, because
  // the server's signature is checked against it further down.
  ByteString client_nonce{std::vector<std::uint8_t>(client_nonce_length_)};
  tarnwick_crypto::fill_random_bytes(tarnwick_crypto::MutableByteView(client_nonce.value()->data(), client_nonce.size()));

  tarnwick_types::CreateSessionRequest request;
  request.request_header = std::move(header);
  request.client_description = client_description_;
  request.endpoint_url = endpoint.endpoint_url;
  request.session_name = UAString(session_name_);
  request.client_nonce = client_nonce;
  // The certificate is optional at this point. Without one the request still goes out, but under a
  // policy other than None the reply is then refused below.
  if (own_cert) request.client_certificate = ByteString(own_cert->to_der());
  request.requested_session_timeout = session_timeout_ms_;
  request.max_response_message_size = 0;

  RequestMessage message(std::move(request));
  auto reply = co_await channel_->send(std::move(message), request_timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply of another type, such as a service fault, gives null here and is turned into an error
  // with its own status.
  auto* response = reply->get_if<tarnwick_types::CreateSessionResponse>();
  if (!response) {
    LUMVAR_ERROR(kServicesTarget, "create_session failed");
    co_return std::unexpected(process_unexpected_response(std::move(*reply)));
  }
  LUMVAR_DEBUG(kServicesTarget, session_line(log_id(), "create_session, success"));
  {
    auto ok = process_service_result(response->response_header);
    if (!ok) co_return std::unexpected(ok.error());
  }

  // Under None neither the certificate nor the signature in the reply is looked at.
  if (policy != SecurityPolicy::None) {
    // The reply must repeat the certificate of the chosen endpoint exactly; a different one is
    // refused even if it is valid in itself.
    if (!(response->server_certificate == endpoint.server_certificate)) {
      LUMVAR_ERROR(kServicesTarget, "Server certificate in CreateSession response does not match channel certificate");
      co_return std::unexpected(err(StatusCode::BadCertificateInvalid,
                                    "Server certificate in CreateSession response does not match channel certificate"));
    }
    auto server_cert = tarnwick_crypto::X509Certificate::from_byte_string(response->server_certificate.view());
    if (!server_cert) {
      LUMVAR_ERROR(kServicesTarget, fmt::format("Failed to parse server certificate: {}", server_cert.error().fmt_text()));
      co_return std::unexpected(server_cert.error());
    }
    // The channel's opening judged this certificate against the trust store;
    // it matches the one the reply carries.
    if (!own_cert) {
      co_return std::unexpected(err(StatusCode::BadCertificateInvalid, "Missing client certificate in request"));
    }
    // The server signs our certificate followed by our nonce. A good signature shows that the
    // sender holds the private key of the certificate and that the reply belongs to this very
    // request.
    auto verified = tarnwick_crypto::verify_signature_data(from_wire(response->server_signature), policy,
                                                           *server_cert, *own_cert, client_nonce.view());
    if (!verified) {
      LUMVAR_ERROR(kServicesTarget, fmt::format("Failed to verify server signature in create session response: {}",
                                                verified.error().fmt_text()));
      co_return std::unexpected(verified.error());
    }
  }

  LUMVAR_DEBUG(kServicesTarget,
               fmt::format("Successfully created session, session_id = {}, max_request_message_size = {}, "
                           "revised_session_timeout = {}",
                           response->session_id.fmt_text(), response->max_request_message_size,
                           response->revised_session_timeout));
  // Under policy None the server certificate is not checked, so it is not kept
  // either: a secret is only ever encrypted to the certificate the caller chose.
  ByteString remote_cert = policy == SecurityPolicy::None ? endpoint.server_certificate : response->server_certificate;
  // Puts the nonce, the certificate and the authentication token into the channel before the
  // session id is stored. If this fails, the error goes out with the id still untouched.
  auto updated = channel_->update_from_created_session(response->server_nonce, remote_cert,
                                                       response->authentication_token);
  if (!updated) {
    LUMVAR_ERROR(kServicesTarget, fmt::format("Failed to update channel from created session: {}", updated.error().fmt_text()));
    co_return std::unexpected(updated.error());
  }
  session_id_.store(response->session_id);
  // activate_session() prefers this nonce to the one of the secure channel.
  session_nonce_ = response->server_nonce;
  co_return response->session_id;
}

// Binds the session to the present secure channel and proves who the user is. It gathers the
// channel's keys and nonce, picks a token policy, builds the token, signs the request and stores
// the nonce for the next time. It serves both a session just created and an old one taken up again
// on a new channel.
asio::awaitable<std::expected<void, Error>> Session::activate_session() {
  const auto& info = channel_->session_info();
  const auto& endpoint = info.endpoint;
  const std::uint32_t id = log_id();
  LUMVAR_INFO(kServicesTarget, "Sending ActivateSession request", lumvar::log::field("endpoint", endpoint.endpoint_url),
              lumvar::log::field("session_id", id));

  // Step 1: what the secure channel knows.
  std::optional<tarnwick_crypto::X509Certificate> server_cert;
  ByteString server_nonce;
  SecurityPolicy channel_policy;
  tarnwick_core::MessageSecurityMode channel_mode;
  {
    // The values are copied out in a block of their own, so the lock is released before the
    // coroutine first suspends. A lock held across a co_await could block other users of the
    // channel or be released on another thread.
    const auto& sc = channel_->secure_channel();
    std::shared_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("channel.secure_channel read");
    server_cert = sc->channel.remote_cert();
    if (!sc->channel.remote_nonce().empty()) server_nonce = ByteString(sc->channel.remote_nonce());
    channel_policy = sc->channel.security_policy();
    channel_mode = sc->channel.security_mode();
  }
  // On a reconnect the channel's remote nonce is the new OpenSecureChannel
  // reply's; the server expects the session's own last nonce.
  if (!session_nonce_.is_empty()) server_nonce = session_nonce_;
  std::optional<tarnwick_crypto::PrivateKey> client_key;
  {
    auto store = channel_->certificate_store();
    std::shared_lock lock(store->mutex);
    LUMVAR_LOCK_TRACE("self.certificate_store read");
    auto k = store->store.read_own_pkey();
    // A key that cannot be read is no error yet; it is missed only if the channel policy requires
    // a client signature.
    if (k) client_key = std::move(*k);
  }

  // Step 2: the user token policy for the identity's kind.
  const std::size_t token_type = info.user_identity.index();
  const tarnwick_types::UserTokenPolicy* token_policy = nullptr;
  if (endpoint.user_identity_tokens) {
    for (const auto& p : *endpoint.user_identity_tokens) {
      // The first policy of the right kind is taken, in the order in which the endpoint lists
      // them.
      if (static_cast<std::size_t>(p.token_type) == token_type) {
        token_policy = &p;
        break;
      }
    }
  }
  if (!token_policy) {
    auto text = fmt::format("Cannot find user token type {} for this endpoint, cannot connect", token_type_name(token_type));
    LUMVAR_ERROR(kServicesTarget, session_line(id, text));
    co_return std::unexpected(err(StatusCode::BadSecurityPolicyRejected, std::move(text)));
  }
  // A token policy without a URI inherits the channel's policy; one with a URI overrides it. The
  // result is used for the signature of an X509 token.
  SecurityPolicy token_security = channel_policy;
  if (!token_policy->security_policy_uri.is_empty()) {
    token_security = SecurityPolicy::from_uri(token_policy->security_policy_uri.view());
    if (token_security == SecurityPolicy::Unknown) {
      auto text = fmt::format("Unknown security policy {}", wire_text(token_policy->security_policy_uri));
      LUMVAR_ERROR(kServicesTarget, text);
      co_return std::unexpected(err(StatusCode::BadSecurityPolicyRejected, std::move(text)));
    }
  }

  // Secrets are encrypted to the server certificate the caller chose: under
  // policy None the channel's certificate came from the wire unchecked.
  std::optional<tarnwick_crypto::X509Certificate> secret_cert = server_cert;
  if (channel_policy == SecurityPolicy::None) {
    secret_cert.reset();
    if (!endpoint.server_certificate.is_empty()) {
      auto c = tarnwick_crypto::X509Certificate::from_der(endpoint.server_certificate.view());
      // A certificate that does not parse is treated like a missing one, and the encryption below
      // then receives a null pointer.
      if (c) secret_cert = std::move(*c);
    }
  }
  // Shared by the password and the issued token. It captures by reference, so it must not be used
  // after this coroutine's locals are gone.
  auto encrypt_secret = [&](std::span<const std::uint8_t> secret, bool allow_plain)
      -> std::expected<tarnwick_crypto::EncryptedPassword, Error> {
    auto encrypted = tarnwick_crypto::encrypt_user_name_token_password(
        channel_policy, channel_mode, *token_policy, server_nonce.view(), secret_cert ? &*secret_cert : nullptr, secret);
    if (!encrypted) return std::unexpected(encrypted.error());
    // A null algorithm means that the secret was left unencrypted. That is accepted if the channel
    // itself encrypts or the caller has allowed it. With mode Sign, a null algorithm and
    // allow_plain false, the activation stops here before anything is sent.
    if (encrypted->encryption_algorithm.is_null() && channel_mode != tarnwick_types::MessageSecurityMode::SignAndEncrypt &&
        !allow_plain) {
      return std::unexpected(err(StatusCode::BadSecurityPolicyRejected,
                                 "The password would be sent readable over a channel without encryption; "
                                 "allow that for this connection to go on"));
    }
    return encrypted;
  };

  // Step 3: the identity token.
  tarnwick_types::ActivateSessionRequest request;
  if (std::holds_alternative<identity::Anonymous>(info.user_identity)) {
    tarnwick_types::AnonymousIdentityToken token;
    token.policy_id = token_policy->policy_id;
    request.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(token));
  } else if (auto* user = std::get_if<identity::UserName>(&info.user_identity)) {
    // A view of the password's bytes, not a copy. It stays valid because the identity is held by
    // the channel's session info.
    auto secret = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(user->password.data()),
                                                user->password.size());
    auto encrypted = encrypt_secret(secret, user->allow_plain_text);
    if (!encrypted) co_return std::unexpected(encrypted.error());
    tarnwick_types::UserNameIdentityToken token;
    token.policy_id = encrypted->policy_id;
    token.user_name = UAString(user->user);
    token.password = std::move(encrypted->password);
    token.encryption_algorithm = encrypted->encryption_algorithm;
    request.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(token));
  } else if (auto* x509 = std::get_if<identity::X509>(&info.user_identity)) {
    // The signature of an X509 token covers the server certificate, so without one on the channel
    // this identity cannot be used, even under policy None.
    if (!server_cert) {
      auto text = std::string(
          "Cannot create an X509IdentityToken because the remote server has no cert with which to create a signature");
      LUMVAR_ERROR(kServicesTarget, text);
      co_return std::unexpected(err(StatusCode::BadCertificateInvalid, std::move(text)));
    }
    auto server_der = server_cert->to_der();
    // Signed with the user's private key under the token's policy. This is separate from the
    // client signature in step 4, which uses the application's key and the channel's policy.
    auto signature = tarnwick_crypto::create_signature_data(x509->private_key, token_security, server_der,
                                                            server_nonce.view());
    if (!signature) co_return std::unexpected(signature.error());
    request.user_token_signature = to_wire(*signature);
    tarnwick_types::X509IdentityToken token;
    token.policy_id = token_policy->policy_id;
    token.certificate_data = ByteString(x509->certificate.to_der());
    request.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(token));
  } else if (auto* issued = std::get_if<identity::IssuedToken>(&info.user_identity)) {
    // The source is asked at each activation, so it can hand out a renewed token when the session
    // is taken up again after a reconnect.
    auto data = co_await issued->source->issued_token();
    if (!data) co_return std::unexpected(data.error());
    auto encrypted = encrypt_secret(data->view(), true);
    if (!encrypted) co_return std::unexpected(encrypted.error());
    tarnwick_types::IssuedIdentityToken token;
    token.policy_id = encrypted->policy_id;
    token.token_data = std::move(encrypted->password);
    token.encryption_algorithm = encrypted->encryption_algorithm;
    request.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(token));
  }

  // Step 4: the client signature over the server certificate and nonce.
  if (channel_policy != SecurityPolicy::None) {
    // Three things are needed for the signature: our key, the server certificate and a nonce. They
    // are checked one by one so that the log names the one that is absent.
    if (!client_key) {
      LUMVAR_ERROR(kServicesTarget, "Cannot create client signature - no pkey!");
      co_return std::unexpected(err(StatusCode::BadUnexpectedError, "Cannot sign request, no private key provided"));
    }
    if (!server_cert) {
      LUMVAR_ERROR(kServicesTarget, "Cannot sign server certificate because server cert is null");
      co_return std::unexpected(err(StatusCode::BadUnexpectedError, "Cannot sign request, missing server certificate"));
    }
    // The nonce makes each signature differ. Without it the signature would cover nothing but the
    // certificate and would be the same at every activation.
    if (server_nonce.is_empty()) {
      LUMVAR_ERROR(kServicesTarget, "Cannot sign server certificate because server nonce is empty");
      co_return std::unexpected(err(StatusCode::BadUnexpectedError, "Cannot sign request, empty remote nonce"));
    }
    auto signature = tarnwick_crypto::create_signature_data(*client_key, channel_policy, server_cert->to_der(),
                                                            server_nonce.view());
    if (!signature) co_return std::unexpected(signature.error());
    request.client_signature = to_wire(*signature);
  }

  // Steps 5 to 7.
  request.request_header = make_request_header();
  // With no preferred locales the field is left unset, which differs from sending an empty list.
  if (!info.preferred_locales.empty()) {
    std::vector<UAString> locales;
    for (const auto& l : info.preferred_locales) locales.emplace_back(l);
    request.locale_ids = std::move(locales);
  }
  RequestMessage message(std::move(request));
  auto reply = co_await channel_->send(std::move(message), request_timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  auto* response = reply->get_if<tarnwick_types::ActivateSessionResponse>();
  if (!response) {
    auto refused = process_unexpected_response(std::move(*reply));
    // The caller knows what a refusal means: after a server's restart the old session is gone and
    // a new one is made, so it says how it took it (the connect loop names the status again).
    LUMVAR_DEBUG(kServicesTarget, fmt::format("activate_session failed: {}", refused.fmt_text()));
    co_return std::unexpected(std::move(refused));
  }
  LUMVAR_DEBUG(kServicesTarget, "activate_session success");
  {
    // A reply of the expected type can still carry a Bad result. The stored nonce must not be
    // replaced in that case, so this comes before step 8.
    auto ok = process_service_result(response->response_header);
    if (!ok) co_return std::unexpected(ok.error());
  }

  // Step 8: the next activation signs this nonce.
  session_nonce_ = response->server_nonce;
  {
    const auto& sc = channel_->secure_channel();
    // An exclusive lock, since the channel is changed here, while step 1 takes a shared one for
    // reading.
    std::unique_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("self.secure_channel write");
    {
      auto ok = sc->channel.set_remote_nonce_from_byte_string(response->server_nonce);
      if (!ok) co_return std::unexpected(ok.error());
    }
  }
  co_return std::expected<void, Error>{};
}

// Ends the session on the server, then closes the channel and waits until the event loop reports
// the link as down. A failed CloseSession does not cut this short: the channel is closed all the
// same, and the error is returned at the end.
asio::awaitable<std::expected<void, Error>> Session::close_session(bool delete_subscriptions, bool disable_reconnect) {
  if (disable_reconnect) set_reconnect_allowed(false);
  // Set before the request goes out. From here on send() refuses new service requests, and the
  // driver no longer treats a fatal publish failure as a reason to close.
  closing_.store(true);
  const std::uint32_t id = log_id();
  // Starts as success, and the branches below overwrite it only with an error.
  std::expected<void, Error> result;
  {
    tarnwick_types::CloseSessionRequest request;
    request.request_header = make_request_header();
    request.delete_subscriptions = delete_subscriptions;
    LUMVAR_DEBUG(kServicesTarget, "Sending CloseSession request",
                 lumvar::log::field("session_id", session_id()->fmt_text()));
    RequestMessage message(std::move(request));
    // Goes to the channel directly, because send() would refuse it now that closing_ is set.
    auto reply = co_await channel_->send(std::move(message), request_timeout_);
    if (!reply) {
      result = std::unexpected(reply.error());
    } else if (auto* response = reply->get_if<tarnwick_types::CloseSessionResponse>()) {
      LUMVAR_DEBUG(kServicesTarget, session_line(id, "close_session success"));
      {
        auto ok = process_service_result(response->response_header);
        if (!ok) result = std::unexpected(ok.error());
      }
    } else {
      LUMVAR_ERROR(kServicesTarget, session_line(id, fmt::format("close_session failed {}", wire_text(reply->debug_text()))));
      result = std::unexpected(process_unexpected_response(std::move(*reply)));
    }
  }
  if (!result) {
    LUMVAR_WARN(kSessionTarget, session_line(id, fmt::format("Failed to close session, channel will be closed anyway: {}",
                                                             result.error().fmt_text())));
  }
  co_await channel_->close_channel();
  auto state = watch_state();
  // The event loop sends Disconnected after the transport's run() has ended, so something must be
  // driving that loop for this wait to finish.
  co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Disconnected; });
  co_return result;
}

// Makes the session usable on a freshly opened channel. A known session is activated again first,
// and only if that fails is a new one made. One call creates at most one session.
asio::awaitable<std::expected<ConnectMode, Error>> Session::Driver::activate(bool& created) {
  auto& s = session_;
  created = false;
  // Null before the first connect, and also after a reset() whose creation did not succeed.
  if (s.session_id()->is_null()) {
    auto made = co_await s.create_session();
    if (!made) co_return std::unexpected(made.error());
    created = true;
  }
  auto activated = co_await s.activate_session();
  // The second try is for old sessions alone. A server that has restarted refuses the old id, so
  // reset, create and activate follow; if a session made in this very call is refused, the error
  // is returned at once.
  if (!activated && !created) {
    LUMVAR_INFO(kConnectTarget, fmt::format("Session activation failed on reconnect, error = {}, creating a new session",
                                            activated.error().fmt_text()));
    s.reset();
    auto made = co_await s.create_session();
    if (!made) co_return std::unexpected(made.error());
    created = true;
    activated = co_await s.activate_session();
  }
  if (!activated) co_return std::unexpected(activated.error());
  // The id is read after any new creation, so the mode carries the id that is now active.
  ConnectMode mode{created ? ConnectMode::Created : ConnectMode::Reactivated, *s.session_id()};
  // Recovery needs an active session, so it comes after the activation. It also runs before the
  // attempt returns, so the Connected event is sent once it is over.
  if (s.recover_subscriptions_ && s.hooks_.transfer_subscriptions) co_await s.hooks_.transfer_subscriptions();
  co_return mode;
}

// Opens the transport, activates the session over it and, on success, passes the still open
// transport on to the event loop. On a failure nothing is left running.
asio::awaitable<std::expected<ConnectSuccess, Error>> Session::Driver::connect_attempt() {
  using namespace asio::experimental::awaitable_operators;
  auto& s = session_;
  // An earlier close may have left this set, and send() would then refuse requests on the new
  // connection.
  s.closing_.store(false);
  auto transport = co_await s.channel_->connect(s.endpoint_url_);
  if (!transport) co_return std::unexpected(transport.error());
  bool created = false;
  // The transport has to run while activate() waits, since the replies come in through it. Index 0
  // means that it ended first, and its close cause is added to the error when there is one.
  auto raced = co_await ((*transport)->run() || activate(created));
  if (raced.index() == 0) {
    const auto& cause = (*transport)->close_cause();
    co_return std::unexpected(Error::make(std::get<0>(raced), cause.empty()
                                                                  ? std::string("Transport closed while activating session")
                                                                  : "Transport closed while activating session: " + cause));
  }
  auto mode = std::get<1>(std::move(raced));
  if (!mode) {
    // The activation was refused while the transport still stands. The race has cancelled the
    // first run(), so it is awaited once more to carry the closing through to its end.
    co_await s.channel_->close_channel();
    co_await (*transport)->run();  // drained until closed
    co_return std::unexpected(mode.error());
  }
  // Ownership moves to the link, whose run() the event loop awaits for the whole connected state.
  co_return ConnectSuccess{std::make_unique<TransportLink>(std::move(*transport)), std::move(*mode)};
}

// Reads one value that tells the server's state and judges it. The result has two parts: the
// outcome, which drives the count of failures, and the answered flag, which decides whether the
// time taken is recorded as a round trip.
asio::awaitable<KeepAliveCheck> Session::Driver::keep_alive_check() {
  auto& s = session_;
  tarnwick_types::ReadRequest request;
  request.request_header = s.make_request_header();
  request.max_age = 1.0;
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Server;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259u))};
  RequestMessage message(std::move(request));
  auto reply = co_await s.send(std::move(message));
  // No reply at all, for instance a time-out, so the time taken says nothing about the round trip.
  if (!reply) co_return KeepAliveCheck{KeepAliveOutcome::failed(reply.error().status), false};
  auto* response = reply->get_if<tarnwick_types::ReadResponse>();
  if (!response) {
    auto e = process_unexpected_response(std::move(*reply));
    co_return KeepAliveCheck{KeepAliveOutcome::failed(e.status), false};
  }
  {
    auto ok = process_service_result(response->response_header);
    if (!ok) co_return KeepAliveCheck{KeepAliveOutcome::failed(ok.error().status), false};
  }
  // An absent list and an empty one are treated alike, which also protects the front() below.
  if (!response->results || response->results->empty()) {
    co_return KeepAliveCheck{KeepAliveOutcome::failed(StatusCode::BadUnknownResponse), false};
  }
  const auto& value = response->results->front().value;
  // From here on the server has given a result for the node, so answered is true even where the
  // check fails.
  if (!value) co_return KeepAliveCheck{KeepAliveOutcome::failed(StatusCode::BadUnknownResponse), true};
  // The value may arrive in another scalar type, so it is converted to Int32 first. If it cannot
  // be converted, get_if() gives null and the check fails with BadUnknownResponse.
  auto converted = value->convert_scalar_or_copy(tarnwick_types::ScalarTypeId::Int32);
  auto* state = converted.get_if<std::int32_t>();
  if (!state) co_return KeepAliveCheck{KeepAliveOutcome::failed(StatusCode::BadUnknownResponse), true};
  // Zero alone counts as running. A state of 1 gives BadServerHalted with answered true: the event
  // loop records the round trip and still raises its count of failures.
  if (*state != 0) {
    LUMVAR_WARN("tarnwick_client::session::event_loop", fmt::format("Keep alive failed, non-running status code {}", *state));
    co_return KeepAliveCheck{KeepAliveOutcome::failed(StatusCode::BadServerHalted), true};
  }
  co_return KeepAliveCheck{KeepAliveOutcome::ok(), true};
}

}  // namespace tarnwick_client
