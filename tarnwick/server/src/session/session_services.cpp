// CreateSession, ActivateSession and CloseSession, answered by the connection's controller.

#include <fmt/format.h>

#include <cmath>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/core/url.hpp"
#include "tarnwick/crypto/signature_data.hpp"
#include "tarnwick/crypto/symmetric.hpp"
#include "tarnwick/crypto/user_identity.hpp"
#include "tarnwick/server/controller.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick_server {

namespace {
using tarnwick_types::ByteString;
using tarnwick_types::UserTokenType;

ByteString random_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  tarnwick_crypto::fill_random_bytes(bytes);
  return ByteString(std::move(bytes));
}

// Logs an identity failure and gives its status.
StatusCode refuse(StatusCode status, std::string_view text) {
  LUMVAR_ERROR(kManagerTarget, fmt::format("{}: {}", status, text));
  return status;
}

bool same_certificate(const std::optional<tarnwick_crypto::X509Certificate>& a,
                      const std::optional<tarnwick_crypto::X509Certificate>& b) {
  if (!a || !b) return !a && !b;
  return a->to_der() == b->to_der();
}

// Takes a session out of the table, closed, for the caller to release. Under the manager's write
// lock.
SessionRef take_out(SessionManager& manager, SessionRef session) {
  manager.remove(session->session_id);
  std::unique_lock lock(session->mutex);
  session->closed = true;
  return session;
}

// Frees a place in the pool of sessions never activated for one more: only such a session gives
// way to a newcomer that has not activated anything either. Under the manager's write lock; the
// ended sessions are out of the table and closed, for the caller to release.
std::vector<SessionRef> make_room(SessionManager& manager, const ServerConfig& config) {
  std::vector<SessionRef> ended;
  while (manager.unactivated_count() >= config.max_unactivated_sessions) {
    SessionRef out = manager.unactivated_to_end();
    if (!out) break;
    ended.push_back(take_out(manager, std::move(out)));
  }
  return ended;
}

// Closes, as CloseSession closes one with its subscriptions deleted, sessions already out of the
// table, each logged as having made room for a session of `newcomer`.
void release_ended(const ServerShared& shared, const asio::any_io_executor& executor, std::vector<SessionRef> ended,
                   const std::string& newcomer) {
  for (auto& old : ended) {
    LUMVAR_INFO(kManagerTarget, fmt::format("Closed session {} of {} to make room for a new one of {}",
                                            old->session_id.fmt_text(), old->peer_address, newcomer));
    asio::co_spawn(
        executor,
        [shared, old = std::move(old)]() -> asio::awaitable<void> { co_await release_session(shared, *old, true); },
        asio::detached);
  }
}

// Whether activating `session` takes a place of a full table: its first activation does. Under the
// manager's lock (read or write), not the session's.
bool needs_place(const SessionManager& manager, const ServerSession& session, const ServerConfig& config) {
  {
    std::shared_lock lock(session.mutex);
    if (session.user_token) return false;
  }
  return manager.activated_count() >= config.max_sessions;
}

std::uint32_t revised_session_timeout(double requested, std::uint64_t max_ms) {
  double floored = std::floor(requested);
  std::uint64_t ms = (std::isnan(floored) || floored <= 0) ? 0 : static_cast<std::uint64_t>(std::min(floored, 1e18));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::min(ms, max_ms), 0xFFFFFFFFu));
}
}  // namespace

asio::awaitable<void> release_session(const ServerShared& shared, const ServerSession& session,
                                      bool delete_subscriptions) {
  bool activated = false;
  {
    std::shared_lock lock(session.mutex);
    activated = session.user_token.has_value();
  }
  if (shared.services) shared.services->session_ended(session.numeric_id);
  if (activated && shared.subscriptions) co_await shared.subscriptions->session_closed(session.numeric_id, delete_subscriptions);
}

std::expected<tarnwick_types::CreateSessionResponse, StatusCode> SessionController::create_session(
    const tarnwick_types::CreateSessionRequest& request) {
  const auto& info = *shared_.info;
  const auto& config = *info.config;
  auto& manager = *shared_.sessions;
  std::unique_lock manager_lock(manager.mutex());
  LUMVAR_LOCK_TRACE("self.session_manager");
  // A session takes a place of the table only once activated (activate_session): until then it
  // waits in a pool of its own, where a channel may keep only a few, and a newcomer takes the
  // place of one of them rather than be refused (make_room). So nothing activated gives way to a
  // peer that only creates sessions. A table whose places no newcomer of this address could take
  // however it signs in turns it away at once.
  if (manager.activated_count() >= config.max_sessions && !manager.unused_to_end() &&
      !manager.anonymous_to_end(peer_address_, true)) {
    if (const auto unwritten = manager.full_table_creates().take()) {
      LUMVAR_WARN(kManagerTarget, fmt::format("Session of {} refused: the {} places of the table hold activated "
                                              "sessions in use, and no address holds more than its own{}",
                                              peer_address_, config.max_sessions, RefusalLog::since(*unwritten)));
    }
    return std::unexpected(StatusCode::BadTooManySessions);
  }
  if (manager.unactivated_count(channel_.secure_channel_id()) >= config.max_unactivated_sessions_per_channel) {
    return std::unexpected(StatusCode::BadTooManySessions);
  }

  LUMVAR_DEBUG(kInfoTarget, fmt::format("find_endpoint, url = {}", request.endpoint_url.fmt_text()));
  std::vector<tarnwick_types::EndpointDescription> endpoints;
  const std::string base = info.base_url();
  for (const auto& [id, endpoint] : config.endpoints) {
    if (tarnwick_core::url_matches_except_host(base + endpoint.path, request.endpoint_url.view())) {
      endpoints.push_back(info.new_endpoint_description(endpoint, false));
    }
  }
  if (request.endpoint_url.is_empty()) {
    LUMVAR_ERROR(kManagerTarget, "Create session was passed an null endpoint url");
    return std::unexpected(StatusCode::BadTcpEndpointUrlInvalid);
  }
  if (endpoints.empty()) return std::unexpected(StatusCode::BadTcpEndpointUrlInvalid);

  const SecurityPolicy policy = channel_.security_policy();
  std::optional<tarnwick_crypto::X509Certificate> client_certificate;
  if (policy != SecurityPolicy::None) {
    if (request.client_nonce.size() < config.session_nonce_length) {
      LUMVAR_ERROR(kManagerTarget, fmt::format("Create session was passed a client nonce that is too short, expected "
                                               "at least {} bytes, got {}",
                                               config.session_nonce_length, request.client_nonce.size()));
      return std::unexpected(StatusCode::BadNonceInvalid);
    }
    auto cert = tarnwick_crypto::X509Certificate::from_der(request.client_certificate.view());
    if (!cert) return std::unexpected(StatusCode::BadCertificateInvalid);
    {
      std::shared_lock store_lock(info.certificate_store->mutex);
      LUMVAR_LOCK_TRACE("certificate_store");
      auto judged = info.certificate_store->store.validate_or_reject_cert(*cert, policy, std::nullopt, std::nullopt);
      if (!judged) return std::unexpected(judged.error().status);
    }
    // The session belongs to whoever holds the channel's key, nobody else.
    if (!same_certificate(std::optional(*cert), channel_.remote_cert())) return std::unexpected(StatusCode::BadCertificateInvalid);
    client_certificate = std::move(*cert);
  }

  const std::uint32_t revised = revised_session_timeout(request.requested_session_timeout,
                                                        config.max_session_timeout_ms);
  tarnwick_types::SignatureData signature;
  if (info.private_key) {
    auto signed_data = tarnwick_crypto::create_signature_data(*info.private_key, policy,
                                                              request.client_certificate.view(),
                                                              request.client_nonce.view());
    if (signed_data) {
      signature = std::move(*signed_data);
    } else {
      LUMVAR_ERROR(kManagerTarget, fmt::format("Cannot create signature data from private key, check log and error {}",
                                               signed_data.error().status));
    }
  }

  auto session = std::make_shared<ServerSession>();
  session->authentication_token = NodeId(0, tarnwick_types::Identifier(random_bytes(32)));
  session->server_nonce = random_bytes(config.session_nonce_length);
  session->numeric_id = next_session_number();
  session->session_id = NodeId(1, session->numeric_id);
  session->secure_channel_id = channel_.secure_channel_id();
  session->security_policy = policy;
  session->security_mode = channel_.security_mode();
  session->client_certificate = std::move(client_certificate);
  session->session_name = request.session_name;
  session->endpoint_url = request.endpoint_url;
  session->client_description = request.client_description;
  session->max_request_message_size = static_cast<std::uint32_t>(config.max_message_size);
  session->max_response_message_size = request.max_response_message_size;
  // The timeout the client is told is the one the session runs with.
  session->session_timeout = std::chrono::milliseconds(revised == 0 ? config.max_session_timeout_ms : revised);
  session->unactivated_timeout = std::chrono::milliseconds(config.unactivated_session_timeout_ms);
  session->max_browse_continuation_points = config.max_browse_continuation_points;
  session->max_history_continuation_points = config.max_history_continuation_points;
  session->max_query_continuation_points = config.max_query_continuation_points;
  session->peer_address = peer_address_;
  session->created_at = Clock::now();
  session->set_last_activity(session->created_at);
  LUMVAR_INFO(kManagerTarget, fmt::format("Created new session with ID {}", session->session_id.fmt_text()));

  tarnwick_types::CreateSessionResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  response.session_id = session->session_id;
  response.authentication_token = session->authentication_token;
  response.revised_session_timeout = static_cast<double>(session->session_timeout.count());
  response.server_nonce = session->server_nonce;
  if (info.certificate) response.server_certificate = ByteString(info.certificate->to_der());
  response.server_endpoints = std::move(endpoints);
  response.server_signature = std::move(signature);
  response.max_request_message_size = session->max_request_message_size;

  auto ended = make_room(manager, config);
  manager.insert(std::move(session));
  info.diagnostics.set(Counter::CurrentSessionCount, static_cast<std::uint32_t>(manager.size()));
  info.diagnostics.increment(Counter::CumulatedSessionCount);
  manager.session_added().notify_all();
  manager_lock.unlock();
  release_ended(shared_, transport_->socket().get_executor(), std::move(ended), peer_address_);
  return response;
}

asio::awaitable<std::expected<tarnwick_types::CloseSessionResponse, StatusCode>> SessionController::close_session(
    const tarnwick_types::CloseSessionRequest& request) {
  auto& manager = *shared_.sessions;
  const auto& info = *shared_.info;
  SessionRef closed;
  {
    std::unique_lock manager_lock(manager.mutex());
    LUMVAR_LOCK_TRACE("mgr_lck");
    auto session = manager.find_by_authentication_token(request.request_header.authentication_token);
    if (!session) co_return std::unexpected(StatusCode::BadSessionIdInvalid);
    {
      std::shared_lock session_lock(session->mutex);
      LUMVAR_LOCK_TRACE("session_lck");
      // Only the channel the session is bound to may close it, activated or not.
      if (session->secure_channel_id != channel_.secure_channel_id()) {
        LUMVAR_WARN(kManagerTarget, fmt::format("Session close by {} refused: session {} is bound to channel {}, "
                                                "not to channel {}",
                                                peer_address_, session->session_id.fmt_text(),
                                                session->secure_channel_id, channel_.secure_channel_id()));
        co_return std::unexpected(StatusCode::BadSecureChannelIdInvalid);
      }
    }
    LUMVAR_INFO(kManagerTarget, fmt::format("Closed session with ID {}", session->session_id.fmt_text()));
    manager.remove(session->session_id);
    {
      std::unique_lock session_lock(session->mutex);
      session->closed = true;
    }
    info.diagnostics.set(Counter::CurrentSessionCount, static_cast<std::uint32_t>(manager.size()));
    if (last_session_ == session) last_session_.reset();
    closed = std::move(session);
  }
  co_await release_session(shared_, *closed, request.delete_subscriptions);
  // What the session still runs ends here: each running request is answered BadSessionClosed now
  // and its task cancelled, rather than hold the close (and the connection's reading) for as long
  // as it would have run.
  end_running_of(closed->numeric_id, StatusCode::BadSessionClosed);
  // Every answer the session still owes (its waiting Publish requests, answered above, and its
  // ended requests) leaves before this one: a client may close its socket as soon as it has read
  // the CloseSession answer, and an answer after it would meet a reset. This request's own
  // deadline bounds the wait.
  const auto deadline =
      Clock::now() + request_timeout(request.request_header.timeout_hint, info.config->request_timeout_ms);
  co_await owed_answers_sent(closed->numeric_id, deadline);
  tarnwick_types::CloseSessionResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  co_return response;
}

asio::awaitable<std::expected<tarnwick_types::ActivateSessionResponse, StatusCode>>
SessionController::activate_session(const tarnwick_types::ActivateSessionRequest& request) {
  const auto& info = *shared_.info;
  const auto& config = *info.config;
  auto& manager = *shared_.sessions;
  const ByteString new_nonce = random_bytes(std::max<std::uint64_t>(config.session_nonce_length, 32));
  const SecurityPolicy policy = channel_.security_policy();
  const std::uint32_t channel_id = channel_.secure_channel_id();

  SessionRef session;
  const ServerEndpoint* endpoint = nullptr;
  ByteString current_nonce;
  {
    std::shared_lock manager_lock(manager.mutex());
    LUMVAR_LOCK_TRACE("mgr_lck");
    session = manager.find_by_authentication_token(request.request_header.authentication_token);
    if (!session) co_return std::unexpected(StatusCode::BadSessionIdInvalid);
    std::shared_lock session_lock(session->mutex);
    LUMVAR_LOCK_TRACE("session_lck");
    if (session->closed || session->is_timed_out()) co_return std::unexpected(StatusCode::BadSessionIdInvalid);
    std::string url = session->endpoint_url.fmt_text();
    endpoint = config.find_endpoint(url, info.base_url(), policy, channel_.security_mode());
    if (!endpoint) {
      LUMVAR_ERROR(kManagerTarget,
                   fmt::format("activate_session, Endpoint dues not exist for requested url & mode {}, {} / {}", url,
                               policy.name(), tarnwick_core::message_security_mode_name(channel_.security_mode())));
      co_return std::unexpected(StatusCode::BadTcpEndpointUrlInvalid);
    }
    if (policy != SecurityPolicy::None) {
      if (!session->client_certificate) {
        co_return std::unexpected(refuse(StatusCode::BadUnexpectedError,
                                         "Client signature verification failed, session has no client certificate"));
      }
      if (!info.certificate) {
        co_return std::unexpected(refuse(StatusCode::BadUnexpectedError,
                                         "Client signature verification failed, server has no server certificate"));
      }
      if (!same_certificate(session->client_certificate, channel_.remote_cert())) {
        co_return std::unexpected(refuse(StatusCode::BadSecurityChecksFailed,
                                         "The channel's certificate is not the session's"));
      }
      auto verified = tarnwick_crypto::verify_signature_data(request.client_signature, policy,
                                                             *session->client_certificate, *info.certificate,
                                                             session->server_nonce.view());
      if (!verified) co_return std::unexpected(verified.error().status);
    }
    current_nonce = session->server_nonce;
  }
  // The authentication may wait (an authenticator that asks elsewhere): the session waits with it.
  const SessionInUse in_use(session);

  auto identity = identity_token_from(request.user_identity_token);
  auto user = co_await authenticate(identity, *endpoint, request.user_token_signature, current_nonce);
  if (!user) co_return std::unexpected(user.error());

  // Who reads a subscription is asked of the subscriptions before the table's lock is taken
  // (their locks are never held under it), and only when the first activation finds the table
  // full.
  bool full = false;
  {
    std::shared_lock manager_lock(manager.mutex());
    full = needs_place(manager, *session, config);
  }
  std::unordered_set<std::uint32_t> live;
  if (full && shared_.subscriptions) live = shared_.subscriptions->live_sessions();
  SessionRef gives_way;
  {
    // The table's lock around the change: a session that gave its place away meanwhile is closed,
    // and one being changed here is not chosen to give way.
    std::unique_lock manager_lock(manager.mutex());
    LUMVAR_LOCK_TRACE("mgr_lck");
    {
      std::shared_lock session_lock(session->mutex);
      LUMVAR_LOCK_TRACE("session_lck");
      if (session->closed) co_return std::unexpected(StatusCode::BadSessionIdInvalid);
      if (session->secure_channel_id != channel_id) {
        // Moving a session to another channel needs the client signature that
        // only a secured channel carries.
        if (!session->is_active() || policy == SecurityPolicy::None) {
          // Refused on purpose: the peer asked for it.
          LUMVAR_WARN(kManagerTarget,
                      fmt::format("Session move by {} refused: session {} is {} on channel {}, and channel {} {}",
                                  peer_address_, session->session_id.fmt_text(),
                                  session->is_active() ? "active" : "not yet activated", session->secure_channel_id,
                                  channel_id, policy == SecurityPolicy::None ? "carries no signature to take it over"
                                                                              : "may take over only an active one"));
          co_return std::unexpected(StatusCode::BadSecureChannelIdInvalid);
        }
      }
    }
    // The first activation takes a place of the table; in a full one a session gives way to this
    // one, which then holds the place, so a peer closes no more sessions than it keeps.
    if (needs_place(manager, *session, config)) {
      gives_way = manager.unused_to_end();
      if (!gives_way) {
        gives_way = manager.anonymous_to_end(session->peer_address, user->id != kAnonymousTokenId, session.get(),
                                             live);
        // A session no channel uses gives way to anybody; a place taken from a client still
        // there counts to the newcomer's address after the newcomer has gone.
        if (gives_way) session->took_place = true;
      }
      if (!gives_way) {
        if (const auto unwritten = manager.full_table_activations().take()) {
          LUMVAR_WARN(kManagerTarget,
                      fmt::format("Activation of session {} of {} refused: the {} places of the table hold activated "
                                  "sessions in use, and none may give way to it{}",
                                  session->session_id.fmt_text(), peer_address_, config.max_sessions,
                                  RefusalLog::since(*unwritten)));
        }
        co_return std::unexpected(StatusCode::BadTooManySessions);
      }
      take_out(manager, gives_way);
      info.diagnostics.set(Counter::CurrentSessionCount, static_cast<std::uint32_t>(manager.size()));
    }
    std::unique_lock session_lock(session->mutex);
    LUMVAR_LOCK_TRACE("session_lck");
    session->user_token = std::move(*user);
    session->secure_channel_id = channel_id;
    session->channel_closed = false;
    session->server_nonce = new_nonce;
    session->identity_token = std::move(identity);
    session->locale_ids = request.locale_ids;
  }
  if (gives_way) release_ended(shared_, transport_->socket().get_executor(), {std::move(gives_way)}, peer_address_);
  if (shared_.services) {
    if (auto namespaces = shared_.services->namespaces_for_user(*session->user_token, session)) {
      channel_.encoding_context()->write()->set_namespaces(std::move(namespaces));
    }
  }
  tarnwick_types::ActivateSessionResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  response.server_nonce = new_nonce;
  co_return response;
}

asio::awaitable<std::expected<UserToken, StatusCode>> SessionController::authenticate(
    const IdentityToken& token, const ServerEndpoint& endpoint, const tarnwick_types::SignatureData& signature,
    const ByteString& server_nonce) {
  const auto& info = *shared_.info;
  const auto& auth = *info.authenticator;
  using Result = std::expected<UserToken, StatusCode>;
  auto fail = [](StatusCode status, std::string_view text) { return Result(std::unexpected(refuse(status, text))); };

  if (const auto* anonymous = std::get_if<tarnwick_types::AnonymousIdentityToken>(&token)) {
    if (anonymous->policy_id.view() != "anonymous") {
      co_return fail(StatusCode::BadIdentityTokenInvalid,
                     fmt::format("Token doesn't possess the correct policy id. Got {}, expected anonymous",
                                 anonymous->policy_id.fmt_text()));
    }
    auto ok = co_await auth.authenticate_anonymous(endpoint);
    if (!ok) co_return fail(ok.error().status, ok.error().context);
    co_return UserToken{std::string(kAnonymousTokenId)};
  }

  if (const auto* user_name = std::get_if<tarnwick_types::UserNameIdentityToken>(&token)) {
    if (!auth.supports(endpoint, UserTokenType::UserName)) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Endpoint doesn't support username password tokens");
    }
    if (user_name->policy_id.view() != user_name_policy_id(endpoint)) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Token doesn't possess the correct policy id");
    }
    if (user_name->user_name.is_empty()) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "User identify token supplied no username");
    }
    LUMVAR_DEBUG(kManagerTarget, fmt::format("policy id = {}, encryption algorithm = {}", user_name->policy_id.fmt_text(),
                                             user_name->encryption_algorithm.fmt_text()));
    std::string password;
    if (!user_name->encryption_algorithm.is_empty()) {
      if (!info.private_key) {
        LUMVAR_ERROR(kManagerTarget, "Identity token password is encrypted but no server private key was supplied");
        co_return fail(StatusCode::BadIdentityTokenInvalid, "Failed to decrypt identity token password");
      }
      auto plain = tarnwick_crypto::decrypt_user_identity_token_password(*user_name, server_nonce.view(),
                                                                         &*info.private_key);
      // A secret that does not decrypt to this session's layout is an invalid token, whatever
      // the decryption found wrong in it.
      if (!plain) co_return fail(StatusCode::BadIdentityTokenInvalid, plain.error().context);
      auto text = tarnwick_crypto::identity_token_string(plain->value_or(tarnwick_crypto::SecureBytes()));
      if (!text) co_return fail(StatusCode::BadIdentityTokenInvalid, "Failed to decode identity token to string");
      password.assign(text->begin(), text->end());
    } else {
      // A readable password is taken only where nobody on the way can read it,
      // or where the configuration explicitly allows it.
      bool protected_channel = endpoint.password_policy() == SecurityPolicy::None &&
                               channel_.security_mode() == MessageSecurityMode::SignAndEncrypt;
      if (!protected_channel && !info.config->allow_clear_text_passwords) {
        co_return fail(StatusCode::BadSecurityChecksFailed, "Password is not encrypted");
      }
      auto text = user_name->plaintext_password();
      if (!text) co_return fail(StatusCode::BadSecurityChecksFailed, text.error().context);
      password = std::move(*text);
    }
    auto user = co_await auth.authenticate_user_name(endpoint, user_name->user_name.view(), password);
    std::fill(password.begin(), password.end(), '\0');
    if (!user) co_return fail(user.error().status, user.error().context);
    co_return std::move(*user);
  }

  if (const auto* x509 = std::get_if<tarnwick_types::X509IdentityToken>(&token)) {
    if (!auth.supports(endpoint, UserTokenType::Certificate)) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Endpoint doesn't support x509 tokens");
    }
    if (x509->policy_id.view() != "x509") {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Token doesn't possess the correct policy id");
    }
    if (!info.certificate) {
      co_return fail(StatusCode::BadIdentityTokenInvalid, "Server certificate missing, cannot validate X509 tokens");
    }
    SecurityPolicy token_policy = SecurityPolicy::Unknown;
    bool found = false;
    for (const auto& p : auth.user_token_policies(endpoint)) {
      if (p.token_type == UserTokenType::Certificate) {
        token_policy = SecurityPolicy::from_uri(p.security_policy_uri.view());
        found = true;
        break;
      }
    }
    if (!found) token_policy = endpoint.policy();
    if (token_policy == SecurityPolicy::Unknown || token_policy == SecurityPolicy::None) {
      co_return fail(StatusCode::BadIdentityTokenInvalid, "Bad security policy");
    }
    auto cert = tarnwick_crypto::X509Certificate::from_der(x509->certificate_data.view());
    if (!cert) co_return fail(StatusCode::BadCertificateInvalid, "The user certificate cannot be read");
    if (auto valid = cert->is_time_valid(std::chrono::system_clock::now()); !valid) {
      co_return fail(valid.error().status, valid.error().context);
    }
    auto verified = tarnwick_crypto::verify_x509_identity_token(*x509, signature, token_policy, *info.certificate,
                                                                server_nonce.view());
    if (!verified) co_return fail(verified.error().status, verified.error().context);
    auto user = co_await auth.authenticate_x509(endpoint, cert->thumbprint());
    if (!user) co_return fail(user.error().status, user.error().context);
    co_return std::move(*user);
  }

  if (const auto* issued = std::get_if<tarnwick_types::IssuedIdentityToken>(&token)) {
    if (!auth.supports(endpoint, UserTokenType::IssuedToken)) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Endpoint doesn't support issued tokens");
    }
    if (issued->policy_id.view() != user_name_policy_id(endpoint)) {
      co_return fail(StatusCode::BadIdentityTokenRejected, "Token doesn't possess the correct policy id");
    }
    std::vector<std::uint8_t> data(issued->token_data.view().begin(), issued->token_data.view().end());
    if (!issued->encryption_algorithm.is_empty()) {
      if (!info.private_key) {
        co_return fail(StatusCode::BadIdentityTokenInvalid, "Failed to decrypt identity token issued token");
      }
      std::string_view algorithm = issued->encryption_algorithm.view();
      tarnwick_crypto::Result<tarnwick_crypto::SecureBytes> plain = std::unexpected(tarnwick_types::Error::make(
          StatusCode::BadIdentityTokenInvalid,
          fmt::format("Identity token rejected, unsupported encryption algorithm {}", algorithm)));
      if (algorithm == "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256") {
        plain = tarnwick_crypto::decrypt_password_secret_oaep_sha256(data, server_nonce.view(), *info.private_key);
      } else if (algorithm == "http://www.w3.org/2001/04/xmlenc#rsa-oaep") {
        plain = tarnwick_crypto::decrypt_password_secret_oaep(data, server_nonce.view(), *info.private_key);
      } else if (algorithm == "http://www.w3.org/2001/04/xmlenc#rsa-1_5") {
        plain = tarnwick_crypto::decrypt_password_secret_pkcs1(data, server_nonce.view(), *info.private_key);
      }
      if (!plain) co_return fail(StatusCode::BadIdentityTokenInvalid, plain.error().context);
      data.assign(plain->begin(), plain->end());
    }
    auto user = co_await auth.authenticate_issued(endpoint, data);
    if (!user) co_return fail(user.error().status, user.error().context);
    co_return std::move(*user);
  }

  const auto& invalid = std::get<InvalidIdentityToken>(token);
  co_return fail(StatusCode::BadIdentityTokenInvalid,
                 fmt::format("User identity token type {} is unsupported",
                             invalid.token.body ? invalid.token.body->type_name() : std::string_view("[none]")));
}

}  // namespace tarnwick_server
