/*
 * Runs a real server on a background thread and drives it with client sessions on the calling
 * thread, so that both ends talk over a loopback socket. A test makes a temporary folder, derives
 * the server and client configurations from it, starts the server, checks that it started, and
 * then fetches endpoint descriptions and runs a session against one of them. The two sides share
 * nothing but that folder, where each keeps its own PKI directory. Server state belongs to the
 * server's thread and is reached by posting work to it. The folder has to outlive the server, and
 * log capture changes a process-wide filter that is put back at the end.
 */
#pragma once
// A server of our own on 127.0.0.1 (free port, own PKI folder, its own thread
// and io_context, as the simulator runs it) and our own client against it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "lumvar/log.hpp"
#include "session_loop.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/server_object_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace server_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick_types::MessageSecurityMode;

// The URIs as endpoint descriptions carry them, for use with find(). The server configuration
// takes short names instead, and those differ in more than the prefix: "Aes128-Sha256-RsaOaep"
// there is "Aes128_Sha256_RsaOaep" here.
inline constexpr const char* kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* kAes128 = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr const char* kAes256 = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// Joins two random draws, giving for example "pw-123-456", so a password differs from run to run.
inline std::string random_text(std::string_view prefix) {
  std::random_device rd;
  return std::string(prefix) + std::to_string(rd()) + "-" + std::to_string(rd());
}

// A temporary folder removed with the fixture.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lumvar-server-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

inline tarnwick_server::ServerEndpoint endpoint(std::string policy, std::string mode, std::uint8_t level) {
  tarnwick_server::ServerEndpoint e;
  e.path = "/";
  e.security_policy = std::move(policy);
  e.security_mode = std::move(mode);
  e.security_level = level;
  // "operator" refers to the key of the same name in the configuration's user_tokens; the two
  // spellings have to stay equal.
  e.user_token_ids = {"ANONYMOUS", "operator"};
  return e;
}

// The configuration every test starts from: five endpoints, one account.
inline tarnwick_server::ServerConfig test_config(const fs::path& dir, const std::string& password) {
  tarnwick_server::ServerConfig c;
  c.application_name = "OPC Lumvar test server";
  c.application_uri = "urn:lumvar:test:server";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "server-pki";
  // The server makes its own certificate on first start and accepts client certificates it has not
  // seen, so the signed and encrypted endpoints work without copying files between the PKI
  // folders.
  c.create_sample_keypair = true;
  c.trust_client_certs = true;
  // No port is given, because RunningServer binds its socket only after this configuration has
  // been handed over.
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  c.endpoints["none"] = endpoint("None", "None", 0);
  c.endpoints["basic256sha256_sign"] = endpoint("Basic256Sha256", "Sign", 3);
  c.endpoints["basic256sha256_sign_encrypt"] = endpoint("Basic256Sha256", "SignAndEncrypt", 4);
  c.endpoints["aes128_sign_encrypt"] = endpoint("Aes128-Sha256-RsaOaep", "SignAndEncrypt", 5);
  c.endpoints["aes256_sign_encrypt"] = endpoint("Aes256-Sha256-RsaPss", "SignAndEncrypt", 6);
  c.user_tokens["operator"] = tarnwick_server::ServerUserToken{"operator", password, std::nullopt, std::nullopt, false};
  return c;
}

// The account's user-name token for the None endpoint, its password readable (the server takes
// it where allow_clear_text_passwords says so).
inline tarnwick_types::ExtensionObject operator_identity(const std::string& password) {
  tarnwick_types::UserNameIdentityToken token;
  // The policy id comes from the server's own function, fed with the same values as the "none"
  // endpoint in test_config. If that endpoint changes, this call has to change with it.
  token.policy_id = tarnwick_types::UAString(tarnwick_server::user_name_policy_id(endpoint("None", "None", 0)));
  token.user_name = tarnwick_types::UAString("operator");
  token.password = tarnwick_types::ByteString(std::vector<std::uint8_t>(password.begin(), password.end()));
  return tarnwick_types::ExtensionObject::from(std::move(token));
}

// Owns the context, the thread that runs it and the handle to the server. The completion handler
// and the thread both hold `this`, so an object can be neither copied nor moved.
class RunningServer {
 public:
  // Builds and starts the server; check started() (why() says what failed).
  // `node_services`: the server's own services over its node managers in place
  // of the Server-object stand-in.
  // `extra`: node managers served after the core manager (with `node_services`).
  // `customize`: last changes to the builder (a test's own services or authenticator).
  // `port`: 0 for a free one; a server started again in place of one stopped takes its port.
  explicit RunningServer(tarnwick_server::ServerConfig config, bool node_services = false,
                         tarnwick_server::NodeManagers extra = {},
                         const std::function<void(tarnwick_server::ServerBuilder&)>& customize = nullptr,
                         std::uint16_t port = 0) {
    tarnwick_server::ServerBuilder builder(std::move(config));
    for (auto& manager : extra) builder.node_manager(std::move(manager));
    if (!node_services) {
      builder.service_builder([](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
        return std::make_shared<tarnwick_server::ServerObjectServices>(
            info, std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:lumvar:test:server"});
      });
    }
    // Runs after the services are chosen, so a service builder set by a test comes last.
    if (customize) customize(builder);
    auto built = std::move(builder).build();
    if (!built) {
      // Returning here leaves the handle empty and the thread unstarted: started() is false and
      // stop() has nothing to wait for.
      why_ = built.error();
      return;
    }
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    // The socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns. Port 0 lets the system choose, and the real number is read back on the
    // next line. Address reuse is the acceptor's default, which helps a restarted server take its
    // old port.
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, tarnwick_server::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr e, std::expected<void, std::string> result) {
                     // An exception and an error result both end up in result_. It is written
                     // before the promise is set, so whoever has seen the promise fulfilled can
                     // read it.
                     if (e) {
                       result_ = std::unexpected(std::string("server run threw"));
                     } else {
                       result_ = std::move(result);
                     }
                     done_.set_value();
                   });
    ended_ = done_.get_future();
    // Started last, once everything the thread can touch has been set up.
    thread_ = std::thread([this] { io_.run(); });
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  // A joinable std::thread ends the process when destroyed, so the destructor has to stop and
  // join.
  ~RunningServer() { stop(); }

  // Asks the server to stop and waits (bounded) for Server::run to return.
  bool stop() {
    // True for a server that never started and also for a repeated call, even if the first call
    // timed out; only the first result tells whether the run ended in time.
    if (!thread_.joinable()) return true;
    // Posted, so that the stop happens on the server's thread between its other work.
    asio::post(io_, [this] { handle_->stop(); });
    bool ended = ended_.wait_for(20s) == std::future_status::ready;
    // Once the run has returned nothing of the server is to run: a sampler of the items of a
    // client still connected would keep the context going for ever.
    io_.stop();
    // The join has to follow io_.stop(), without which it could block for as long as the context
    // has work. After a timeout the thread is joined all the same, and the caller gets false.
    thread_.join();
    return ended;
  }

  bool started() const { return handle_.has_value(); }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Empty until Server::run has returned. The server's thread writes it, so read it after stop().
  const std::optional<std::expected<void, std::string>>& result() const { return result_; }
  // Dereferences without a check, so it may be called only when started() is true.
  tarnwick_server::ServerHandle& handle() { return *handle_; }
  // Runs `f` on the server's thread and waits for it.
  template <class F>
  auto on_server(F f) {
    // The packaged task carries the return value or an exception of `f` back to the caller. It can
    // be posted by reference because get() keeps this frame alive until it has run. Calling this
    // from the server's own thread would wait on itself, and on a server that is stopped or never
    // started it would wait for ever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }

 private:
  // Declared first and so destroyed last, after the thread that runs it and the handle.
  asio::io_context io_;
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::string why_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::optional<std::expected<void, std::string>> result_;
  std::thread thread_;
};

// What one client session did.
struct SessionOutcome {
  bool connected = false;
  bool closed_cleanly = false;
  std::vector<std::string> namespaces;
  // Stays empty when the read fails or the value is not an Int32.
  std::optional<std::int32_t> state;
  // Set only when the session's event loop ended with an error before the script was through.
  tarnwick_types::StatusCode final_status;
  std::string failure;
};

// A server with the node services (and `extra` managers after its own), whose state a test
// reads on the server's thread.
struct ServicesRig {
  explicit ServicesRig(const std::function<void(tarnwick_server::ServerConfig&)>& adjust = nullptr,
                       tarnwick_server::NodeManagers extra = {}) {
    auto config = test_config(dir.path, password);
    if (adjust) adjust(config);
    server.emplace(std::move(config), true, tarnwick_server::NodeManagers{},
                   [this, extra](tarnwick_server::ServerBuilder& builder) {
                     builder.service_builder([this, extra](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
                       services = std::make_shared<tarnwick_server::NodeServices>(info, extra);
                       return services;
                     });
                   });
  }
  // Members are destroyed from the bottom up: the server stops first, then the services go, and
  // the folder last, when nothing writes to it any more.
  TempDir dir;
  // The "operator" account's.
  std::string password = random_text("pw-");
  std::shared_ptr<tarnwick_server::NodeServices> services;
  std::optional<RunningServer> server;

  std::string url() const { return server->url(); }
  // Like held_subscriptions(), it needs a started server, since it waits for the server's thread.
  std::size_t indexed_items() {
    return server->on_server([&] { return services->subscriptions()->index_size(); });
  }
  std::size_t held_subscriptions() {
    return server->on_server([&] { return services->subscriptions()->held_subscription_count(); });
  }
};

inline tarnwick_client::ClientConfig client_config(const fs::path& dir) {
  tarnwick_client::ClientConfig c;
  c.application_name = "OPC Lumvar test client";
  c.application_uri = "urn:lumvar:test:client";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "client-pki";
  c.create_sample_certificate = true;
  c.trust_server_certificates = true;
  // One request may take 10 s, well inside the 60 s that run_session allows in all, and the short
  // retry delays keep a reconnect from using up that time.
  c.request_timeout = 10s;
  c.session_retry_initial = 100ms;
  c.session_retry_max = 500ms;
  c.session_retry_limit = 0;
  return c;
}

// GetEndpoints over a None channel without a session.
inline std::vector<tarnwick_types::EndpointDescription> discover(const tarnwick_client::ClientConfig& config,
                                                                 const std::string& url) {
  using namespace tarnwick_client;
  // Any failure, from a refused configuration to a fault in place of the response, leaves this
  // list empty; callers have to check for the endpoint they want.
  std::vector<tarnwick_types::EndpointDescription> out;
  auto client = Client::create(config);
  if (!client) return out;
  asio::io_context io;
  // Made by hand, as the real descriptions are what is being asked for. Security None needs no
  // server certificate beforehand.
  tarnwick_types::EndpointDescription none;
  none.endpoint_url = tarnwick_types::UAString(url);
  none.security_policy_uri = tarnwick_types::UAString(kNone);
  none.security_mode = MessageSecurityMode::None;
  // Qualified: a test that also sees the engine's `identity` would find two.
  auto channel = std::make_shared<ClientChannel>(client->certificate_store(),
                                                 SessionInfo{{}, none, tarnwick_client::identity::Anonymous{}},
                                                 RetrySettings{}, true, std::make_shared<SharedNodeId>(),
                                                 TransportSettings{}, 60000, tarnwick_types::DecodingOptions{}, 10s);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    tarnwick_types::GetEndpointsRequest request;
    request.request_header = channel->state()->new_request_header(10s);
    request.endpoint_url = tarnwick_types::UAString(url);
    // The transport moves bytes only while run() is awaited, so it runs beside the request.
    // Whichever finishes first cancels the other: index 1 is the reply, index 0 a transport that
    // ended without one.
    auto raced = co_await ((*transport)->run() || channel->send(tarnwick_core::RequestMessage(std::move(request)), 10s));
    if (raced.index() == 1) {
      auto reply = std::get<1>(std::move(raced));
      if (reply) {
        if (auto* r = reply->get_if<tarnwick_types::GetEndpointsResponse>(); r && r->endpoints) out = *r->endpoints;
      }
    }
    co_await channel->close_channel();
    // The race cancelled run() when the reply won, so the transport is run again to carry out the
    // close.
    co_await (*transport)->run();
  }, asio::detached);
  // Returns as soon as no work is left, or after 20 s if the server does not answer.
  io.run_for(20s);
  return out;
}

inline std::optional<tarnwick_types::EndpointDescription> find(
    const std::vector<tarnwick_types::EndpointDescription>& endpoints, std::string_view policy, MessageSecurityMode mode) {
  for (const auto& e : endpoints) {
    // Policy and mode must both match: test_config offers Basic256Sha256 once with Sign and once
    // with SignAndEncrypt. The first match is returned as a copy.
    if (e.security_policy_uri.view() == policy && e.security_mode == mode) return e;
  }
  return std::nullopt;
}

inline asio::awaitable<tarnwick_client::Reply> read_values(tarnwick_client::Session& session,
                                                          std::vector<std::uint32_t> ids) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  std::vector<tarnwick_types::ReadValueId> nodes;
  // Results come back in the order of `ids`, and session_script relies on that when it picks them
  // by index.
  for (auto id : ids) nodes.push_back(tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, id)));
  request.nodes_to_read = std::move(nodes);
  co_return co_await session.send(tarnwick_core::RequestMessage(std::move(request)));
}

// The part of run_session that runs while the session's event loop does.
inline asio::awaitable<void> session_script(
    SessionOutcome& out, tarnwick_client::Session& session,
    const std::function<asio::awaitable<void>(tarnwick_client::Session&)>& script) {
  using namespace tarnwick_client;
  auto state = session.watch_state();
  // If the link never comes up, the event loop racing with this coroutine ends and cancels the
  // wait.
  co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
  out.connected = true;
  std::vector<std::uint32_t> ids{2255, 2259};
  auto reply = co_await read_values(session, std::move(ids));
  if (reply) {
    // The size is checked before indexing: result 0 belongs to node 2255, the namespaces, and
    // result 1 to node 2259, the state. A failed read leaves both fields as they were and the
    // script still runs.
    if (auto* r = reply->get_if<tarnwick_types::ReadResponse>(); r && r->results && r->results->size() == 2) {
      const auto& ns = (*r->results)[0];
      if (ns.value && ns.value->array()) {
        for (std::size_t i = 0; i < ns.value->array()->size(); ++i) {
          out.namespaces.push_back(ns.value->array()->at(i).fmt_text());
        }
      }
      if (auto* s = (*r->results)[1].value ? (*r->results)[1].value->get_if<std::int32_t>() : nullptr) out.state = *s;
    }
  }
  if (script) co_await script(session);
  auto closed = co_await session.close_session(true, true);
  out.closed_cleanly = closed.has_value();
  if (!closed) out.failure = closed.error().fmt_text();
}

// Connects, reads NamespaceArray and the server state, runs `script` (if
// any) and closes; bounded in time.
inline SessionOutcome run_session(
    const tarnwick_client::ClientConfig& config, const tarnwick_types::EndpointDescription& endpoint,
    tarnwick_client::IdentityToken identity,
    std::function<asio::awaitable<void>(tarnwick_client::Session&)> script = nullptr) {
  using namespace tarnwick_client;
  SessionOutcome out;
  auto client = Client::create(config);
  if (!client) {
    out.failure = "client configuration refused";
    return out;
  }
  auto session = Session::create(*client, endpoint, std::move(identity));
  // Runs on the calling thread, so a script may use on_server() without blocking the thread it
  // waits for.
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The loop has to run for the script's requests to get answers. Index 0 means the loop ended
    // first, which counts as a failure only if it carries an error; index 1 means the script got
    // through its close.
    auto ended = co_await (session->event_loop().run([](const SessionEvent&) {}) || session_script(out, *session, script));
    if (ended.index() == 0) {
      auto result = std::get<0>(ended);
      if (!result) {
        out.final_status = result.error();
        out.failure = "session loop gave up with " + result.error().text();
      }
    }
    done = true;
  }, asio::detached);
  // Appended, so that a reason recorded earlier is kept in front of the timeout.
  if (!run_until_done(io, *session, done, 60s)) out.failure += " (timed out)";
  return out;
}

// The messages logged while it lives, at info level or above unless `filter` says otherwise.
class LoggedLines {
 public:
  // The default filter lets info through in general and debug for the target
  // tarnwick_server::info. The filter is global, so the old one is saved before the new one is
  // set, and nested objects have to end in reverse order.
  explicit LoggedLines(std::string_view filter = "info,tarnwick_server::info=debug")
      : previous_(lumvar::log::current_filter()) {
    lumvar::log::set_filter(lumvar::log::Filter::parse(filter).filter);
    sink_ = lumvar::log::add_sink([this](const lumvar::log::Event& e, std::string_view) {
      // The server logs from its own thread while the test reads, so the lines are guarded by the
      // mutex. The message is copied because the line is kept after the call.
      std::lock_guard lock(mutex_);
      lines_.push_back({e.level, std::string(e.message)});
    });
  }
  ~LoggedLines() {
    // The sink goes first, as its callback points to this object.
    lumvar::log::remove_sink(sink_);
    lumvar::log::set_filter(previous_);
  }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;
  // Whether a message starting with `prefix` was logged (at `level`, when given).
  bool has(std::string_view prefix, std::optional<lumvar::log::Level> level = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Matching by prefix leaves out the changing tail, such as the reason after "Failed to get
    // cert and private key: ".
    for (const auto& l : lines_)
      if (l.message.starts_with(prefix) && (!level || l.level == *level)) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  struct Line {
    lumvar::log::Level level;
    std::string message;
  };
  lumvar::log::Filter previous_;
  int sink_ = 0;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace server_test
