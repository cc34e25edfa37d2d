#include "opc_engine/sim/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "text_helpers.hpp"
#include "opc_engine/sim/clear_policy.hpp"
#include "tarnwick/server/info.hpp"

namespace opc_engine::sim {

namespace {

constexpr std::string_view kServerTarget = "opc_engine::sim";

tarnwick_server::ServerEndpoint sim_endpoint(std::string policy, std::string mode, std::uint8_t level,
                                             const std::set<std::string>& tokens) {
  tarnwick_server::ServerEndpoint e;
  e.path = "/opc-lumvar";
  e.security_policy = std::move(policy);
  e.security_mode = std::move(mode);
  e.security_level = level;
  e.user_token_ids = tokens;
  return e;
}

using text_helpers::trim;

}  // namespace

tarnwick_server::ServerConfig sim_server_config(const SimContext& context, Tuning tuning) {
  const SimOptions& o = context.options;
  std::set<std::string> tokens{std::string(tarnwick_server::kAnonymousTokenId), "operator"};
  if (o.certuser_certificate) tokens.insert("certuser");

  std::string host = context.url_host;
  std::string url = context.url;
  if (o.advertised_host) {
    std::string advertised(trim(*o.advertised_host));
    if (!advertised.empty()) {
      host = url_host_of(advertised);
      url = fmt::format("opc.tcp://{}:{}/opc-lumvar", host, context.port);
    }
  }

  tarnwick_server::ServerConfig c;
  c.application_name = "OPC Lumvar simulator";
  c.application_uri = "urn:opc-lumvar:simulator";
  c.product_uri = "urn:opc-lumvar:simulator";
  c.pki_dir = context.pki_dir;
  c.create_sample_keypair = true;
  c.trust_client_certs = o.trust_clients && !tuning.reject_clients;
  c.host = host;
  c.port = context.port;
  c.discovery_urls = {url};
  c.subscription_tick_interval_ms = 10;
  c.user_tokens["operator"] = tarnwick_server::ServerUserToken{"operator", o.operator_password, std::nullopt, std::nullopt, false};
  if (o.certuser_certificate) {
    c.user_tokens["certuser"] =
        tarnwick_server::ServerUserToken{"certuser", std::nullopt, *o.certuser_certificate, std::nullopt, false};
  }
  auto encrypted = sim_endpoint("Basic256Sha256", "SignAndEncrypt", 14, tokens);
  if (o.plain_password) {
    encrypted.password_security_policy = "None";
    c.allow_clear_text_passwords = true;
  }
  if (o.endpoints != EndpointSet::EncryptedOnly) c.endpoints["none"] = sim_endpoint("None", "None", 0, tokens);
  if (o.endpoints == EndpointSet::All) {
    c.endpoints["basic256sha256_sign"] = sim_endpoint("Basic256Sha256", "Sign", 4, tokens);
  }
  if (o.endpoints != EndpointSet::NoneOnly) c.endpoints["basic256sha256_sign_encrypt"] = encrypted;
  if (tuning.short_token) c.max_secure_channel_token_lifetime_ms = 10000;
  if (tuning.expired_certificate) {
    c.certificate_path = context.pki_dir / "own" / "expired-cert.pem";
    c.private_key_path = context.pki_dir / "private" / "expired-key.pem";
  }
  c.subscription_limits.min_publishing_interval_ms = 250.0;
  c.subscription_limits.min_sampling_interval_ms = tuning.revise_sampling ? 1000.0 : 10.0;
  // A bench client watches a few hundred values; bounds keep one client from swamping the plant.
  c.subscription_limits.max_monitored_items_per_sub = 5000;
  c.subscription_limits.max_monitored_items_per_session = 5000;
  // The bench connection logs in anonymously unless told otherwise.
  c.subscription_limits.max_monitored_items_per_anonymous_session = kItemsPerAnonymousSession;
  c.operational_limits.max_monitored_items_per_call = o.max_monitored_items_per_call;
  if (o.max_monitored_items) c.subscription_limits.max_monitored_items = *o.max_monitored_items;
  if (o.max_anonymous_monitored_items) {
    c.subscription_limits.max_anonymous_monitored_items = *o.max_anonymous_monitored_items;
  }
  if (o.unsent_answer_timeout_ms) c.unsent_answer_timeout_ms = *o.unsent_answer_timeout_ms;
  if (o.idle_channel_timeout_ms) c.idle_channel_timeout_ms = *o.idle_channel_timeout_ms;
  // The history the plant answers: raw reads in pages and processed reads with its aggregates.
  c.history_capabilities.access_history_data = true;
  c.history_capabilities.max_return_data_values = kMaxHistoryValuesPerNode;
  for (std::uint32_t id : kSimAggregateFunctions) c.history_capabilities.aggregate_functions.emplace_back(0, id);
  return c;
}

namespace {

std::expected<void, SimError> write_expired_certificate(const SimContext& context) {
  auto pem = expired_certificate_pem();
  if (!pem) return std::unexpected(SimError::start(pem.error()));
  const std::pair<std::filesystem::path, const std::string*> files[] = {
      {context.pki_dir / "own" / "expired-cert.pem", &pem->first},
      {context.pki_dir / "private" / "expired-key.pem", &pem->second}};
  for (const auto& [path, body] : files) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(SimError::io("creating the PKI directory", ec));
    const bool key = path.filename() == "expired-key.pem";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, key ? 0600 : 0644);
    if (fd < 0) return std::unexpected(SimError::io("writing the expired certificate", std::error_code(errno, std::generic_category())));
    std::size_t done = 0;
    while (done < body->size()) {
      const ssize_t n = ::write(fd, body->data() + done, body->size() - done);
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(SimError::io("writing the expired certificate", std::error_code(err, std::generic_category())));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  return {};
}

}  // namespace

std::expected<BuiltServer, SimError> sim_build_server(const SimContext& context, Tuning tuning,
                                                      std::shared_ptr<FaultCell> faults) {
  auto config = sim_server_config(context, tuning);
  if (tuning.expired_certificate) {
    auto written = write_expired_certificate(context);
    if (!written) return std::unexpected(written.error());
  }
  auto user_tokens = config.user_tokens;
  const bool plain = context.options.plain_password;
  tarnwick_server::ServerBuilder builder(std::move(config));
  tarnwick_types::BuildInfo info;
  info.product_uri = tarnwick_types::UAString("urn:opc-lumvar:simulator");
  info.manufacturer_name = tarnwick_types::UAString("OPC Lumvar");
  info.product_name = tarnwick_types::UAString("OPC Lumvar simulator");
  info.software_version = tarnwick_types::UAString("0.1.1");
  info.build_number = tarnwick_types::UAString("0.1.1");
  info.build_date = tarnwick_types::DateTime::now();
  builder.build_info(std::move(info));
  if (plain) {
    builder.authenticator(std::make_shared<ClearPolicyAuthenticator>(
        std::make_shared<tarnwick_server::DefaultAuthenticator>(std::move(user_tokens))));
  }
  // The condition methods live in namespace 0: their manager must be asked before the core one.
  builder.leading_node_manager(std::make_shared<SimAlarmsNodeManager>(context.alarms));
  auto plant = std::make_shared<SimNodeManager>(std::move(faults), context.alarms,
                                                context.options.history_values_per_turn);
  builder.node_manager(plant);
  // Every client comes through the front relay: the server knows each by its own address.
  builder.forwarded_peers(context.peers);
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(SimError::start(built.error()));
  return BuiltServer{std::move(built->first), std::move(built->second), std::move(plant)};
}

// ---- instance ----

namespace {

asio::awaitable<void> stop_on_signal(tarnwick_server::ServerHandle handle, std::shared_ptr<StopSignal> stop) {
  co_await stop->wait();
  handle.stop();
}

asio::awaitable<std::expected<void, std::string>> serve(tarnwick_server::Server server, tarnwick_server::ServerHandle handle,
                                                        asio::ip::tcp::acceptor listener, std::shared_ptr<StopSignal> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto watcher = lumvar::async::spawn_task(ex, stop_on_signal(std::move(handle), std::move(stop)));
  auto result = co_await tarnwick_server::Server::run(std::move(server), std::move(listener));
  co_return result;
}

}  // namespace

asio::awaitable<void> sim_generator_task(std::shared_ptr<SimNodeManager> manager, std::shared_ptr<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (!stop->raised()) {
    timer.expires_at(next);
    auto which = co_await (stop->wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) break;
    const auto now = std::chrono::steady_clock::now();
    do next += std::chrono::milliseconds(50); while (next <= now);
    if (manager->nodes() && manager->address_space()) {
      manager->nodes()->generator_tick(wall_clock_ms(), now, *manager->address_space(), manager->subscriptions().get());
    }
  }
  LUMVAR_DEBUG(kServerTarget, "simulator generator stopped");
}

asio::awaitable<std::expected<std::shared_ptr<ServerInstance>, SimError>> ServerInstance::start(
    std::shared_ptr<const SimContext> context, Tuning tuning, std::shared_ptr<FaultCell> faults) {
  auto ex = co_await asio::this_coro::executor;
  const auto ip = context->listen_ip.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback());
  asio::ip::tcp::acceptor listener(ex);
  std::error_code ec;
  const asio::ip::tcp::endpoint where(ip, 0);
  listener.open(where.protocol(), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(SimError::io("binding the server's listening socket", ec));
  auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(SimError::io("reading the bound address", ec));

  auto built = sim_build_server(*context, tuning, faults);
  if (!built) co_return std::unexpected(built.error());
  auto instance = std::make_shared<ServerInstance>();
  instance->server_addr_ = local;
  instance->tuning_ = tuning;
  instance->manager_ = built->nodes;
  instance->handle_.emplace(built->handle);
  instance->stop_ = std::make_shared<StopSignal>();
  auto info = built->handle.info();
  instance->server_task_ = lumvar::async::spawn_task(
      ex, serve(std::move(built->server), built->handle, std::move(listener), instance->stop_));

  asio::steady_timer timer(ex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool started = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (instance->server_task_.done()) break;
    if (info->port.load() != 0) {
      started = true;
      break;
    }
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!started) {
    instance->server_task_.cancel();
    auto ended = co_await instance->server_task_.join();
    std::string why = "the server did not start";
    if (ended && !*ended) why = ended->error();
    co_return std::unexpected(SimError::start(why));
  }
  // From now on the server reports the public port, not its private one.
  info->port.store(context->port);
  instance->nodes_ = built->nodes->nodes() ? built->nodes->nodes()->node_count : 0;
  instance->generator_task_ = lumvar::async::spawn_task(ex, sim_generator_task(built->nodes, instance->stop_));
  std::shared_ptr<const tarnwick_server::SubscriptionCache> cache = built->nodes->subscriptions();
  instance->alarm_task_ = lumvar::async::spawn_task(
      ex, sim_alarm_task(context->alarms, std::move(cache), built->nodes->type_tree(), instance->stop_));
  co_return instance;
}

asio::awaitable<void> ServerInstance::stop() {
  if (stop_) stop_->raise();
  if (server_task_.valid()) {
    auto ended = co_await lumvar::async::with_timeout(server_task_.join(), std::chrono::seconds(5));
    if (!ended) {
      LUMVAR_WARN(kServerTarget, "simulator server did not stop in time; aborting it");
      server_task_.cancel();
    } else if (!*ended) {
      LUMVAR_WARN(kServerTarget, "simulator server task failed", lumvar::log::field("error", "cancelled"));
    } else if (!**ended) {
      LUMVAR_WARN(kServerTarget, "simulator server ended with an error", lumvar::log::field("error", (*ended)->error()));
    }
  }
  generator_task_.cancel();
  alarm_task_.cancel();
}

void ServerInstance::stop_now() {
  if (stop_) stop_->raise();
  server_task_.cancel();
  generator_task_.cancel();
  alarm_task_.cancel();
}

}  // namespace opc_engine::sim
