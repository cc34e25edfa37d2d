// Our client against our server on loopback: sequential Reads of one Double
// (with the raw TCP ping-pong of the same wire sizes as the floor, measured in
// alternating blocks in the same run), bulk Reads of 1,000 Doubles, the
// connect to an activated session under None and Basic256Sha256
// SignAndEncrypt, and the server thread's CPU time per Read.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/server/server.hpp"
#include "ua_loopback.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace fs = std::filesystem;
using bench_loopback::RawPingPong;
using bench_loopback::TempDir;
using bench_loopback::thread_cpu_us;

constexpr double kValue = 42.5;

double median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Read of ns=1 Doubles: every node reads kValue. The answer needs no wait, so
// the server answers it where it read the request; `tasks:1` serves it through
// a task instead, as a service that may wait would be.
class DoubleServices : public tarnwick_server::ServiceHandlers {
 public:
  explicit DoubleServices(bool tasks) : tasks_(tasks) {}
  bool serves(tarnwick_core::RequestMessage::Kind kind) const override {
    return kind == tarnwick_core::RequestMessage::Kind::Read;
  }
  asio::awaitable<tarnwick_core::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    co_return answer(call);
  }
  std::optional<tarnwick_core::ResponseMessage> answer_now(tarnwick_server::ServiceCall& call) override {
    if (tasks_) return std::nullopt;
    return answer(call);
  }

 private:
  static tarnwick_core::ResponseMessage answer(const tarnwick_server::ServiceCall& call) {
    const auto* request = call.request.get_if<tarnwick_types::ReadRequest>();
    tarnwick_types::ReadResponse response;
    response.response_header = tarnwick_core::response_header_good(call.request_handle);
    std::vector<tarnwick_types::DataValue> results(request && request->nodes_to_read ? request->nodes_to_read->size() : 0);
    for (auto& r : results) r.value = tarnwick_types::Variant(kValue);
    response.results = std::move(results);
    return tarnwick_core::ResponseMessage(std::move(response));
  }
  bool tasks_;
};

class BenchServer {
 public:
  explicit BenchServer(const fs::path& dir, bool tasks = false) {
    tarnwick_server::ServerConfig c;
    c.application_uri = "urn:lumvar:bench:server";
    c.pki_dir = dir / "server-pki";
    c.create_sample_keypair = true;
    c.trust_client_certs = true;
    c.discovery_urls = {"opc.tcp://127.0.0.1/"};
    c.max_array_length = 100000;
    c.max_message_size = 16 * 1024 * 1024;
    c.max_chunk_count = 0;
    for (auto [id, policy, mode] : {std::tuple{"none", "None", "None"},
                                    std::tuple{"sae", "Basic256Sha256", "SignAndEncrypt"}}) {
      tarnwick_server::ServerEndpoint e;
      e.path = "/";
      e.security_policy = policy;
      e.security_mode = mode;
      e.user_token_ids = {"ANONYMOUS"};
      c.endpoints[id] = e;
    }
    tarnwick_server::ServerBuilder builder(std::move(c));
    builder.services(std::make_shared<DoubleServices>(tasks));
    auto built = std::move(builder).build();
    if (!built) return;
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, tarnwick_server::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    ended_ = done_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchServer() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { handle_->stop(); });
    if (ended_.wait_for(20s) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  bool started() const { return handle_.has_value(); }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  // CPU time the server's thread has used, read on that thread.
  double cpu_us() {
    std::promise<double> p;
    auto f = p.get_future();
    asio::post(io_, [&p] { p.set_value(thread_cpu_us()); });
    return f.get();
  }

 private:
  asio::io_context io_{1};
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

ClientConfig bench_client(const fs::path& dir) {
  ClientConfig config;
  config.application_name = "OPC Lumvar bench";
  config.application_uri = "urn:lumvar:bench:client";
  config.product_uri = "urn:lumvar";
  config.pki_dir = dir / "client-pki";
  config.create_sample_certificate = true;
  config.trust_server_certificates = true;
  config.request_timeout = 10s;
  config.keep_alive_interval = 3600s;
  config.session_retry_limit = 0;
  config.max_array_length = 100000;
  return config;
}

tarnwick_types::EndpointDescription endpoint_of(const std::string& url, const char* policy_uri,
                                                tarnwick_types::MessageSecurityMode mode,
                                                const tarnwick_types::ByteString& server_cert = {}) {
  tarnwick_types::EndpointDescription e;
  e.endpoint_url = tarnwick_types::UAString(url);
  e.security_policy_uri = tarnwick_types::UAString(policy_uri);
  e.security_mode = mode;
  e.server_certificate = server_cert;
  tarnwick_types::UserTokenPolicy anonymous;
  anonymous.policy_id = tarnwick_types::UAString("anonymous");
  anonymous.token_type = tarnwick_types::UserTokenType::Anonymous;
  e.user_identity_tokens = std::vector<tarnwick_types::UserTokenPolicy>{anonymous};
  return e;
}

RequestMessage read_doubles(Session& session, std::size_t count) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  std::vector<tarnwick_types::ReadValueId> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, static_cast<std::uint32_t>(1000 + i))));
  }
  request.nodes_to_read = std::move(nodes);
  return RequestMessage(std::move(request));
}

std::size_t values_in(const Reply& reply) {
  if (!reply) return 0;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  return r && r->results ? r->results->size() : 0;
}

// Runs `body` while a None session to `server` is connected; false on failure.
template <class Body>
std::string with_session(BenchServer& server, const fs::path& dir, Body body) {
  auto client = Client::create(bench_client(dir));
  if (!client) return "client configuration refused";
  auto session = Session::create(*client, endpoint_of(server.url(), "http://opcfoundation.org/UA/SecurityPolicy#None",
                                                      tarnwick_types::MessageSecurityMode::None),
                                 identity::Anonymous{});
  std::string failure;
  asio::io_context io(1);
  asio::steady_timer guard(io, 300s);
  guard.async_wait([&](std::error_code ec) {
    if (ec) return;
    failure = "timed out";
    io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto script = [&session, &failure, &body]() -> asio::awaitable<void> {
      auto link = session->watch_state();
      co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      failure = co_await body(*session);
      co_await session->close_session(true, true);
    };
    co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
    guard.cancel();
  }, asio::detached);
  io.run();
  return failure;
}

constexpr std::size_t kFloorBlock = 1000;

void BM_OwnServerReadDouble(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path, state.range(0) != 0);
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::vector<double> samples, floor_samples;
  samples.reserve(1 << 16);
  floor_samples.reserve(1 << 16);
  double cpu_before = 0, cpu_after = 0;
  std::size_t reads = 0;
  auto failure = with_session(server, dir.path, [&](Session& session) -> asio::awaitable<std::string> {
    auto warm = co_await session.send(read_doubles(session, 1));
    if (values_in(warm) != 1) co_return std::string("warm-up Read failed");
    // Same wire sizes as a Read of one Double under None (measured with the client bench's server).
    RawPingPong raw(96, 70);
    cpu_before = server.cpu_us();
    double floor_cpu = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto reply = co_await session.send(read_doubles(session, 1));
      samples.push_back(micros_since(start));
      ++reads;
      if (values_in(reply) != 1) co_return std::string("Read failed");
      if (samples.size() % kFloorBlock == 0) {
        for (std::size_t i = 0; i < kFloorBlock; ++i) {
          auto s = std::chrono::steady_clock::now();
          raw.round_trip();
          floor_samples.push_back(micros_since(s));
        }
      }
    }
    (void)floor_cpu;
    cpu_after = server.cpu_us();
    co_return std::string();
  });
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  double m = median(samples), floor = median(floor_samples);
  state.counters["median_us"] = m;
  state.counters["floor_us"] = floor;
  state.counters["ratio"] = floor > 0 ? m / floor : 0;
  state.counters["server_cpu_us_per_read"] = reads ? (cpu_after - cpu_before) / static_cast<double>(reads) : 0;
}
BENCHMARK(BM_OwnServerReadDouble)->ArgName("tasks")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_OwnServerBulkRead1000(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path);
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::size_t values = 0;
  double cpu_before = 0, cpu_after = 0;
  auto started = std::chrono::steady_clock::now();
  double seconds = 0;
  auto failure = with_session(server, dir.path, [&](Session& session) -> asio::awaitable<std::string> {
    cpu_before = server.cpu_us();
    started = std::chrono::steady_clock::now();
    for (auto _ : state) {
      auto reply = co_await session.send(read_doubles(session, 1000));
      auto n = values_in(reply);
      if (n != 1000) co_return std::string("bulk Read failed");
      values += n;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu_after = server.cpu_us();
    co_return std::string();
  });
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["values_per_s"] = seconds > 0 ? static_cast<double>(values) / seconds : 0;
  state.counters["server_cpu_us_per_read"] = state.iterations() ? (cpu_after - cpu_before) / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_OwnServerBulkRead1000)->UseRealTime()->MinTime(2.0);

// TCP, Hello, OpenSecureChannel, CreateSession and ActivateSession to our
// server; argument 0 None, 1 Basic256Sha256 SignAndEncrypt.
void BM_OwnServerConnect(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path);
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  const bool secure = state.range(0) != 0;
  auto client = Client::create(bench_client(dir.path));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  auto cert = fs::path(dir.path / "server-pki" / "own" / "cert.der");
  auto der = tarnwick_crypto::read_cert_file(cert);
  auto endpoint = secure ? endpoint_of(server.url(), "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                                       tarnwick_types::MessageSecurityMode::SignAndEncrypt,
                                       der ? tarnwick_types::ByteString(der->to_der()) : tarnwick_types::ByteString())
                         : endpoint_of(server.url(), "http://opcfoundation.org/UA/SecurityPolicy#None",
                                       tarnwick_types::MessageSecurityMode::None);
  std::vector<double> samples;
  for (auto _ : state) {
    auto session = Session::create(*client, endpoint, identity::Anonymous{});
    asio::io_context io(1);
    bool connected = false;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto script = [&session, &connected, &samples, start]() -> asio::awaitable<void> {
        auto link = session->watch_state();
        co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        samples.push_back(micros_since(start) / 1000.0);
        connected = true;
        co_await session->close_session(true, true);
      };
      co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
    }, asio::detached);
    io.run_for(30s);
    if (!connected) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_OwnServerConnect)->ArgName("sign_and_encrypt")->Arg(0)->Arg(1)->UseRealTime()->Iterations(20);

}  // namespace
