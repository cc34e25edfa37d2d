#include "tarnwick/server/server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"
#include "tarnwick/server/reverse_connect.hpp"

namespace tarnwick_server {

namespace {
using asio::experimental::as_tuple;

// The running connections of one Server::run.
struct Connections {
  std::map<std::uint32_t, std::shared_ptr<CloseCommand>> open;
  lumvar::async::WaitQueue changed;
  std::uint32_t next_id = 0;
  std::size_t refusing = 0;  // BadTcpServerTooBusy answers still being written
  // Connections closing to make room for a newcomer: their slot is already the newcomer's.
  std::set<std::uint32_t> giving_way;
};

// One log event for a run of the same trouble, and a count when it ends, so a
// flood of connections or accept errors cannot flood the log.
class Burst {
 public:
  bool first() { return count_++ == 0; }
  std::size_t end() { return std::exchange(count_, 0); }

 private:
  std::size_t count_ = 0;
};

std::vector<std::uint8_t> too_busy_bytes() {
  std::vector<std::uint8_t> bytes;
  tarnwick_core::ErrorMessage::make(StatusCode::BadTcpServerTooBusy,
                                    tarnwick_types::UAString(StatusCode::BadTcpServerTooBusy.description()))
      .encode(bytes);
  return bytes;
}

// A descriptor held back for the moment the process has no other: with it the
// server can still take the next connection and tell it that it is too busy,
// rather than leave it waiting unanswered.
class ReserveDescriptor {
 public:
  ReserveDescriptor() { take(); }
  ~ReserveDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  // Accepts one waiting connection with the reserve, answers it and closes it.
  // False when there was no reserve or no connection.
  bool refuse_one(int listener) {
    if (fd_ < 0) {
      take();
      return false;
    }
    ::close(fd_);
    fd_ = -1;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer >= 0) {
      static const std::vector<std::uint8_t> bytes = too_busy_bytes();
      (void)::send(peer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(peer);
    }
    take();
    return peer >= 0;
  }

 private:
  void take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

// asio reports a failed accept under its own system category, which carries the errno value but
// does not map it onto std::errc: compared with std::errc it never matches.
bool out_of_descriptors(const std::error_code& ec) {
  const bool errno_value = ec.category() == asio::error::get_system_category() ||
                           ec.category() == std::system_category() || ec.category() == std::generic_category();
  return errno_value && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// A connection over the limit hears why before it is dropped; the write is bounded.
asio::awaitable<void> refuse_busy(asio::ip::tcp::socket socket, std::chrono::milliseconds linger) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> bytes = too_busy_bytes();
  asio::steady_timer timer(socket.get_executor(), linger);
  co_await (asio::async_write(socket, asio::buffer(bytes), as_tuple(asio::use_awaitable)) ||
            timer.async_wait(as_tuple(asio::use_awaitable)));
}

void log_endpoints(const ServerInfo& info) {
  const auto& config = *info.config;
  LUMVAR_INFO(kServerTarget, fmt::format("OPC UA Server: {}", config.application_name));
  LUMVAR_INFO(kServerTarget, fmt::format("Base url: {}", info.base_url()));
  LUMVAR_INFO(kServerTarget, "Supported endpoints:");
  for (const auto& [id, e] : config.endpoints) {
    LUMVAR_INFO(kServerTarget, fmt::format("Endpoint \"{}\": {}", id, e.path));
    LUMVAR_INFO(kServerTarget, fmt::format("  Security Mode:    {}", e.security_mode));
    LUMVAR_INFO(kServerTarget, fmt::format("  Security Policy:  {}", e.security_policy));
    LUMVAR_INFO(kServerTarget, fmt::format("  Supported user tokens - {}", fmt::join(e.user_token_ids, ", ")));
  }
}

void load_own_certificate(ServerInfo& info, const ServerConfig& config) {
  auto& store = info.certificate_store->store;
  if (auto ok = store.ensure_pki_path(); !ok) {
    LUMVAR_ERROR("tarnwick_crypto::certificate_store",
                 "Folder for storing certificates cannot be examined so server has no application instance "
                 "certificate or private key.");
  } else {
    auto cert = store.read_own_cert();
    auto key = store.read_own_pkey();
    if (cert && key) {
      info.certificate = std::move(*cert);
      info.private_key = std::move(*key);
    } else if (config.create_sample_keypair) {
      LUMVAR_INFO(kServerTarget, "Creating sample application instance certificate and private key");
      auto data = tarnwick_crypto::X509Data::from_application_description(application_description_of(config));
      auto made = store.create_own_cert_and_key(data);
      if (made) {
        info.certificate = std::move(made->certificate);
        info.private_key = std::move(made->key);
      } else {
        LUMVAR_ERROR(kServerTarget, fmt::format("Certificate creation failed, error = {}", made.error()));
      }
    } else if (!cert && !key) {
      LUMVAR_ERROR(kServerTarget, fmt::format("Failed to get cert and private key: {}, {}", cert.error(), key.error()));
    } else {
      LUMVAR_ERROR(kServerTarget,
                   fmt::format("Failed to get cert or private key: {}", cert ? key.error() : cert.error()));
    }
  }
  if (!info.certificate || !info.private_key) {
    info.certificate.reset();
    info.private_key.reset();
    LUMVAR_WARN(kServerTarget, "Server is missing its application instance certificate and/or its private key. "
                               "Encrypted endpoints will not function correctly.");
  }
}
}  // namespace

ServerBuilder& ServerBuilder::endpoint(std::string id, ServerEndpoint endpoint) {
  config_.endpoints[std::move(id)] = std::move(endpoint);
  return *this;
}
ServerBuilder& ServerBuilder::user_token(std::string id, ServerUserToken token) {
  config_.user_tokens[std::move(id)] = std::move(token);
  return *this;
}
ServerBuilder& ServerBuilder::authenticator(std::shared_ptr<const Authenticator> authenticator) {
  authenticator_ = std::move(authenticator);
  return *this;
}
ServerBuilder& ServerBuilder::build_info(tarnwick_types::BuildInfo info) {
  build_info_ = std::move(info);
  return *this;
}
ServerBuilder& ServerBuilder::services(std::shared_ptr<ServiceHandlers> services) {
  services_ = std::move(services);
  return *this;
}
ServerBuilder& ServerBuilder::node_manager(std::shared_ptr<NodeManager> manager) {
  node_managers_.push_back(std::move(manager));
  return *this;
}
ServerBuilder& ServerBuilder::leading_node_manager(std::shared_ptr<NodeManager> manager) {
  leading_node_managers_.push_back(std::move(manager));
  return *this;
}
ServerBuilder& ServerBuilder::forwarded_peers(std::shared_ptr<const ForwardedPeers> peers) {
  forwarded_peers_ = std::move(peers);
  return *this;
}
ServerBuilder& ServerBuilder::type_tree_getter(std::shared_ptr<const TypeTreeGetter> getter) {
  type_tree_getter_ = std::move(getter);
  return *this;
}
ServerBuilder& ServerBuilder::service_builder(ServicesBuilder builder) {
  services_builder_ = std::move(builder);
  return *this;
}
ServerBuilder& ServerBuilder::subscriptions(std::shared_ptr<SubscriptionRequests> subscriptions) {
  subscriptions_ = std::move(subscriptions);
  return *this;
}

std::expected<std::pair<Server, ServerHandle>, std::string> ServerBuilder::build() && {
  auto errors = validate_server_config(config_);
  if (!errors.empty()) {
    return std::unexpected(fmt::format("Builder configuration is invalid: {}", fmt::join(errors, ", ")));
  }
  // A password would cross an unencrypted channel readable: unless readable
  // passwords are explicitly allowed, and where no password policy is
  // configured, it is encrypted under Basic256Sha256 instead.
  for (auto& [id, endpoint] : config_.endpoints) {
    if (!config_.allow_clear_text_passwords && !endpoint.password_security_policy &&
        endpoint.policy() == SecurityPolicy::None) {
      endpoint.password_security_policy = "Basic256Sha256";
    }
  }
  tarnwick_crypto::CertificateStore store(config_.pki_dir);
  if (config_.certificate_path && config_.private_key_path) {
    store.own_cert_path = *config_.certificate_path;
    store.own_key_path = *config_.private_key_path;
  }
  store.check_time = config_.check_time;
  store.trust_unknown_certs = config_.trust_client_certs;
  for (auto& [id, token] : config_.user_tokens) {
    if (token.x509 && !token.thumbprint) {
      if (auto cert = tarnwick_crypto::read_cert_file(*token.x509)) token.thumbprint = cert->thumbprint();
    }
  }
  if (config_.trust_client_certs) {
    LUMVAR_INFO(kServerTarget,
                "Server has chosen to auto trust client certificates. You do not want to do this in production code.");
  }
  auto config = std::make_shared<const ServerConfig>(std::move(config_));
  auto authenticator = authenticator_ ? authenticator_ : std::make_shared<DefaultAuthenticator>(config->user_tokens);
  auto info = std::make_shared<ServerInfo>(config, std::move(authenticator),
                                           std::make_shared<LockedStore>(std::move(store)), std::move(build_info_));
  load_own_certificate(*info, *config);
  if (services_builder_) services_ = services_builder_(info);
  if (!services_) {
    auto node_services =
        std::make_shared<NodeServices>(info, std::move(node_managers_), nullptr, std::move(leading_node_managers_));
    node_services->set_type_tree_getter(std::move(type_tree_getter_));
    services_ = std::move(node_services);
  }
  // The node services carry the subscription cache; their subscription requests come with them.
  if (!subscriptions_) {
    if (auto node_services = std::dynamic_pointer_cast<NodeServices>(services_))
      subscriptions_ = std::make_shared<SubscriptionServices>(std::move(node_services));
  }
  ServerShared shared{info, std::make_shared<SessionManager>(info), std::move(services_), std::move(subscriptions_),
                      std::make_shared<ReverseConnectManager>(
                          std::chrono::milliseconds(std::min<std::uint64_t>(config->reverse_connect_retry_ms,
                                                                            std::numeric_limits<std::int32_t>::max())))};
  shared.forwarded_peers = std::move(forwarded_peers_);
  auto stop = std::make_shared<StopToken>();
  return std::pair<Server, ServerHandle>(Server(shared, stop), ServerHandle(shared, stop));
}

Clock::time_point expire_sessions(SessionManager& sessions, Clock::time_point now,
                                  std::vector<SessionRef>* expired_sessions) {
  const auto& info = *sessions.info();
  auto next = now + std::chrono::milliseconds(info.config->max_session_timeout_ms);
  std::vector<NodeId> expired;
  {
    std::shared_lock lock(sessions.mutex());
    LUMVAR_LOCK_TRACE("sessions read lock");
    sessions.for_each([&](const SessionRef& s) {
      std::shared_lock session_lock(s->mutex);
      auto deadline = s->deadline(now);
      if (deadline < now) {
        expired.push_back(s->session_id);
      } else if (deadline < next) {
        next = deadline;
      }
    });
  }
  if (expired.empty()) return next;
  std::unique_lock lock(sessions.mutex());
  LUMVAR_LOCK_TRACE("sessions write lock");
  for (const auto& id : expired) {
    auto session = sessions.find(id);
    if (!session) continue;
    // Re-checked under the write lock: a call may have come in since the scan.
    {
      std::shared_lock session_lock(session->mutex);
      if (!session->expired_at(now)) {
        next = std::min(next, session->deadline(now));
        continue;
      }
    }
    sessions.remove(id, now);
    info.diagnostics.set(Counter::CurrentSessionCount, static_cast<std::uint32_t>(sessions.size()));
    info.diagnostics.increment(Counter::SessionTimeoutCount);
    LUMVAR_INFO(kManagerTarget, fmt::format("Session {} has expired, removing it from the session map. Subscriptions "
                                            "will remain until they individually expire",
                                            id.fmt_text()));
    {
      std::unique_lock session_lock(session->mutex);
      session->closed = true;
    }
    if (expired_sessions) expired_sessions->push_back(std::move(session));
  }
  return next;
}

asio::awaitable<void> session_expiry_worker(ServerShared shared) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto& sessions = shared.sessions;
  std::vector<SessionRef> expired;
  while (true) {
    auto next = expire_sessions(*sessions, Clock::now(), &expired);
    // What a session kept outside the table goes with it: its continuation points, and its
    // subscriptions are left to their own lifetime with nobody to publish to.
    // Releasing may wait, and a session added meanwhile must count: scan again first.
    if (!expired.empty()) {
      for (const auto& session : expired) co_await release_session(shared, *session, false);
      expired.clear();
      continue;
    }
    timer.expires_at(next);
    co_await (timer.async_wait(as_tuple(asio::use_awaitable)) ||
              sessions->session_added().async_wait(as_tuple(asio::use_awaitable)));
  }
}

namespace {
asio::awaitable<void> subscription_tick_worker(std::shared_ptr<SubscriptionRequests> subscriptions,
                                               std::uint64_t interval_ms) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, Clock::now());
  while (true) {
    co_await timer.async_wait(asio::use_awaitable);
    if (subscriptions) co_await subscriptions->tick();
    timer.expires_at(timer.expiry() + std::chrono::milliseconds(interval_ms));
  }
}

asio::awaitable<void> never(lumvar::async::WaitQueue& queue) { co_await queue.async_wait(asio::use_awaitable); }

asio::awaitable<void> accept_loop(ServerShared shared, std::shared_ptr<StopToken> stop,
                                  asio::ip::tcp::acceptor& listener) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<Connections>();
  const auto& config = *shared.info->config;
  const TransportConfig transport = TransportConfig::from(config);
  auto executor = co_await asio::this_coro::executor;
  ReserveDescriptor reserve;
  Burst accept_errors, refusals;
  asio::steady_timer backoff(executor);
  constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
  constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);
  auto pause = kFirstBackoff;
  while (!stop->raised()) {
    auto outcome = co_await (listener.async_accept(as_tuple(asio::use_awaitable)) || stop->wait());
    if (outcome.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(outcome));
    if (ec) {
      // Retrying at once would fail again at once: the error is logged once
      // per run of them and the loop waits, longer each time, before it asks again.
      if (accept_errors.first()) {
        LUMVAR_ERROR(kServerTarget, fmt::format("Failed to accept client connection: {}", ec.message()));
      }
      if (out_of_descriptors(ec) && reserve.refuse_one(listener.native_handle())) {
        if (refusals.first()) LUMVAR_WARN(kServerTarget, "Refusing connections: no descriptor is left");
        continue;  // a connection was answered: not a spin on the same error
      }
      backoff.expires_after(pause);
      pause = std::min(pause * 2, kLongestBackoff);
      co_await (backoff.async_wait(as_tuple(asio::use_awaitable)) || stop->wait());
      continue;
    }
    pause = kFirstBackoff;
    if (auto n = accept_errors.end(); n > 1) {
      LUMVAR_WARN(kServerTarget, fmt::format("Accepting works again after {} failed attempts", n));
    }
    std::error_code unread;
    socket.remote_endpoint(unread);
    const auto peer = peer_of(shared, socket);
    if (!peer && !unread) {
      // Its forwarder let it go before it was accepted: its client has gone, there is nobody to
      // serve, and no address to count it to.
      LUMVAR_DEBUG(kServerTarget, "Closing an accepted connection whose client has gone");
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A connection reset before it was accepted has no address left: it counts to none of any
    // client, and its handshake fails at its first read.
    const std::string address = peer ? peer->address().to_string() : std::string("?");
    const std::string peer_text = peer ? fmt::format("{}:{}", address, peer->port()) : address;
    // A connection without an activated session gives its place to the newcomer, who is refused
    // only when there is none: a silent one, or one of a host beyond its limit.
    const bool full = state->open.size() - state->giving_way.size() >= config.max_connections;
    std::optional<std::uint32_t> freed;
    if (full && shared.idle_channels) freed = shared.idle_channels->give_way(config.max_idle_channels_per_address);
    if (freed) state->giving_way.insert(*freed);
    if (full && !freed) {
      if (refusals.first()) {
        LUMVAR_WARN(kServerTarget, fmt::format("Refusing connection from {}: {} connections are open", peer_text,
                                               state->open.size()));
      }
      // Each refusal holds its socket until the ERR is written or its bound
      // passes; past the bound on those, a connection is only closed.
      if (state->refusing >= config.max_refusals_in_flight) continue;
      ++state->refusing;
      asio::co_spawn(executor, refuse_busy(std::move(socket), std::chrono::milliseconds(config.error_linger_ms)),
                     [state](std::exception_ptr) { --state->refusing; });
      continue;
    }
    if (auto n = refusals.end(); n > 1) {
      LUMVAR_WARN(kServerTarget, fmt::format("{} connections were refused while the server was full", n));
    }
    const std::uint32_t id = state->next_id++;
    LUMVAR_INFO(kServerTarget, fmt::format("Accept new connection from {} ({})", peer_text, id));
    auto close = std::make_shared<CloseCommand>();
    state->open.emplace(id, close);
    // From its first moment the connection counts against its peer address, until it carries an
    // activated session.
    std::optional<IdleChannels::Place> place;
    if (shared.idle_channels) place = shared.idle_channels->enter(address, id, Clock::now(), give_way_of(close, executor));
    asio::co_spawn(executor,
                   connection_task(std::move(socket), id, shared, close, transport, address, std::move(place)),
                   [state, id](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         LUMVAR_ERROR(kServerTarget, fmt::format("Connection panic! {}", e.what()));
                       }
                     } else {
                       LUMVAR_INFO(kServerTarget, fmt::format("Connection {} terminated", id));
                     }
                     state->open.erase(id);
                     state->giving_way.erase(id);
                     state->changed.notify_all();
                   });
  }
  for (auto& [id, close] : state->open) close->raise();
  while (!state->open.empty()) co_await state->changed.async_wait(as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<std::expected<void, std::string>> Server::run(Server server, asio::ip::tcp::acceptor listener) {
  using namespace asio::experimental::awaitable_operators;
  auto& info = *server.shared_.info;
  LUMVAR_INFO(kServerTarget, "Initializing node managers");
  if (!server.shared_.services) co_return std::unexpected(std::string("No node managers defined, server is invalid"));
  co_await server.shared_.services->init();
  info.status.set_state(tarnwick_types::ServerState::Running);
  info.status.set_start_time(tarnwick_types::DateTime::now());
  std::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec || !listener.is_open()) {
    co_return std::unexpected(fmt::format("Failed to bind socket: {}", ec ? ec.message() : "not open"));
  }
  LUMVAR_INFO(kServerTarget,
              fmt::format("Now listening for connections on {}:{}", local.address().to_string(), local.port()));
  info.port.store(local.port());
  log_endpoints(info);

  lumvar::async::WaitQueue no_ticks;
  const auto interval = info.config->subscription_tick_interval_ms;
  auto ticks = [&]() -> asio::awaitable<void> {
    if (interval == 0 || !server.shared_.subscriptions) co_await never(no_ticks);
    co_await subscription_tick_worker(server.shared_.subscriptions, interval);
  };
  co_await ((accept_loop(server.shared_, server.stop_, listener) && reverse_connect_loop(server.shared_, server.stop_)) ||
            session_expiry_worker(server.shared_) || ticks());
  server.shared_.services->stop();
  info.status.set_state(tarnwick_types::ServerState::Shutdown);
  co_return std::expected<void, std::string>();
}

}  // namespace tarnwick_server
