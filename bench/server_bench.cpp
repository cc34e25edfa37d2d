// Our client against our server on loopback: sequential Reads of one Double
// (with the raw TCP ping-pong of the same wire sizes as the floor, measured in
// alternating blocks in the same run), bulk Reads of 1,000 Doubles, the
// connect to an activated session under None and Basic256Sha256
// SignAndEncrypt, and the server thread's CPU time per Read.
//
// BM_Server*: the same client against the server's own node services (core
// manager and all) with 1,000 stored and 1,000 computed Doubles in an
// in-memory node manager: Read of one value, Read of 1,000, and a subscription
// of 1,000 items at 100 ms. Each carries its floors from the same run: the raw
// TCP ping-pong of the same wire sizes, and the in-process encode of the same
// response, beside the server thread's CPU per operation.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define LUMVAR_CALLGRIND 1
#endif

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/node_manager/sync_sampler.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"
#include "ua_loopback.hpp"

namespace server_bench {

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
  // With `manager` the server's own node services answer, over it; else the Double stand-in.
  // `tune` changes the configuration before the server is built.
  explicit BenchServer(const fs::path& dir, bool tasks = false,
                       std::shared_ptr<tarnwick_server::NodeManager> manager = nullptr,
                       void (*tune)(tarnwick_server::ServerConfig&) = nullptr) {
    tarnwick_server::ServerConfig c;
    c.application_uri = "urn:lumvar:bench:server";
    c.pki_dir = dir / "server-pki";
    c.create_sample_keypair = true;
    c.trust_client_certs = true;
    c.discovery_urls = {"opc.tcp://127.0.0.1/"};
    c.max_array_length = 100000;
    c.max_message_size = 16 * 1024 * 1024;
    c.max_chunk_count = 0;
    c.max_sessions = 200;
    for (auto [id, policy, mode] : {std::tuple{"none", "None", "None"},
                                    std::tuple{"sae", "Basic256Sha256", "SignAndEncrypt"}}) {
      tarnwick_server::ServerEndpoint e;
      e.path = "/";
      e.security_policy = policy;
      e.security_mode = mode;
      e.user_token_ids = {"ANONYMOUS"};
      c.endpoints[id] = e;
    }
    if (tune) tune(c);
    tarnwick_server::ServerBuilder builder(std::move(c));
    if (manager) {
      builder.node_manager(std::move(manager));
    } else {
      builder.services(std::make_shared<DoubleServices>(tasks));
    }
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
  std::uint16_t port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  // CPU time the server's thread has used, read on that thread.
  // `f()` run on the server's thread, between its handlers.
  template <class F>
  std::invoke_result_t<F> on_thread(F f) {
    std::promise<std::invoke_result_t<F>> p;
    auto result = p.get_future();
    asio::post(io_, [&p, &f] { p.set_value(f()); });
    return result.get();
  }
  double cpu_us() {
    return on_thread([] { return thread_cpu_us(); });
  }
  // Under callgrind (run with --separate-threads=yes): the server thread's counts start again
  // here, and are dumped under `what`; no-ops elsewhere.
  void zero_counts() {
#ifdef LUMVAR_CALLGRIND
    on_thread([] {
      CALLGRIND_ZERO_STATS;
      return 0;
    });
#endif
  }
  void dump_counts(const std::string& what) {
#ifdef LUMVAR_CALLGRIND
    on_thread([&what] {
      CALLGRIND_DUMP_STATS_AT(what.c_str());
      return 0;
    });
#else
    (void)what;
#endif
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

// Runs `body` while a None session of `client` to `url` is connected; the failure, if any.
template <class Body>
std::string with_session_of(const Client& client, const std::string& url, Body body) {
  auto session = Session::create(client, bench_loopback::anonymous_none_endpoint(url), identity::Anonymous{});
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

// Runs `body` while a None session to `server` is connected; the failure, if any.
template <class Body>
std::string with_session(BenchServer& server, const fs::path& dir, Body body) {
  auto client = Client::create(bench_client(dir));
  if (!client) return "client configuration refused";
  return with_session_of(*client, server.url(), std::move(body));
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
  auto endpoint = bench_loopback::anonymous_none_endpoint(server.url());
  if (secure) {
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::SignAndEncrypt;
    if (der) endpoint.server_certificate = tarnwick_types::ByteString(der->to_der());
  }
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

// ---- BM_Server*: the server's own node services ----

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

constexpr std::uint32_t kValues = 1000;
constexpr std::uint32_t kStoredBase = 1000;    // ns=2;i=1000..1999, values kept in the address space
constexpr std::uint32_t kComputedBase = 5000;  // ns=2;i=5000..5999, values made at the read
constexpr auto kChangeCycle = 100ms;

bool is_computed(const ua::NodeId& id) {
  const auto* n = id.identifier.numeric();
  return id.namespace_index == 2 && n && *n >= kComputedBase && *n < kComputedBase + kValues;
}

double computed_value(const ua::NodeId& id) { return 0.5 * static_cast<double>(*id.identifier.numeric()); }

// The bench's namespace: the stored Doubles are rewritten every 100 ms by a task on the server's
// thread that hands the new values to the subscriptions, as a device driver would; the computed
// ones are answered at the read and sampled for their monitored items.
class BenchValues final : public ts::InMemoryNodeManagerHooks {
 public:
  explicit BenchValues(std::shared_ptr<ts::AddressSpaceLock> space) : space_(std::move(space)) {}
  std::string_view name() const override { return "bench"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override { return {}; }

  void start(asio::any_io_executor executor, const ts::ServerContext& context) override {
    if (!context.subscriptions) return;
    cache_ = context.subscriptions;
    sampler_->start(executor, 100ms, std::make_shared<ts::CacheSampleSink>(context.subscriptions));
    asio::co_spawn(executor, change_stored(), asio::detached);
  }
  void stop() override {
    stopped_ = true;
    sampler_->stop();
  }

  bool reads_values_now() const override { return true; }
  void read_values_now_into(const ts::RequestContext& ctx, const ts::AddressSpaceLock& space,
                            ts::Items<ts::ReadOperation> items, double max_age,
                            ua::TimestampsToReturn timestamps) override {
    ts::read_values_from_space(space, ctx, items, max_age, timestamps);
    for (auto* item : items) {
      const auto& id = item->target->node_id;
      if (is_computed(id) && item->result.value) item->result.value = ua::Variant(computed_value(id));
    }
  }

  asio::awaitable<void> create_value_monitored_items(const ts::RequestContext& ctx, const ts::AddressSpaceLock& space,
                                                     ts::Items<ts::CreateMonitoredItem> items) override {
    co_await InMemoryNodeManagerHooks::create_value_monitored_items(ctx, space, items);
    for (auto* item : items) {
      const auto& id = item->item_to_monitor.node_id;
      if (!item->status.is_good() || !is_computed(id)) continue;
      sampler_->add_item(
          id, 13, [n = std::make_shared<double>(0)] { return std::optional(ua::DataValue(ua::Variant(++*n))); },
          ts::SamplerItemHandle{item->subscription_id, item->id},
          std::chrono::milliseconds(static_cast<std::int64_t>(item->sampling_interval)), item->monitoring_mode);
    }
  }
  asio::awaitable<void> delete_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemRef* const> items) override {
    for (const auto* r : items) sampler_->remove_item(r->node_id, r->attribute_id, {r->subscription_id, r->monitored_item_id});
    co_return;
  }

 private:
  asio::awaitable<void> change_stored() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::pair<ua::NodeId, ua::DataValue>> changed;
    changed.reserve(kValues);
    double round = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopped_) {
      next += kChangeCycle;
      timer.expires_at(next);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (stopped_) break;
      round += 1;
      {
        std::unique_lock lock(space_->mutex);
        for (std::uint32_t i = 0; i < kValues; ++i) {
          ua::NodeId id(2, kStoredBase + i);
          auto* node = space_->space.find_node(id);
          auto* variable = node ? node->get_if<tarnwick_nodes::Variable>() : nullptr;
          if (!variable) continue;
          variable->set_value(ua::Variant(round * kValues + i));
          changed.emplace_back(std::move(id), variable->value);
        }
      }
      auto notifier = cache_->data_notifier();
      for (const auto& [id, value] : changed) notifier.notify_value(id, value);
      changed.clear();
    }
  }

  std::shared_ptr<ts::AddressSpaceLock> space_;
  std::shared_ptr<ts::SubscriptionCache> cache_;
  std::shared_ptr<ts::SyncSampler> sampler_ = std::make_shared<ts::SyncSampler>();
  bool stopped_ = false;
};

std::shared_ptr<ts::NodeManager> bench_values_manager() {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  lock->space.add_namespace("urn:lumvar:bench:values", 2);
  for (std::uint32_t base : {kStoredBase, kComputedBase}) {
    for (std::uint32_t i = 0; i < kValues; ++i) {
      tarnwick_nodes::VariableBuilder(ua::NodeId(2, base + i), ua::QualifiedName(2, ua::UAString("V")), "V")
          .data_type(ua::NodeId(0, 11U))
          .value(ua::Variant(static_cast<double>(i)))
          .reference(ua::NodeId(0, 85U), ua::NodeId(0, 35U), tarnwick_nodes::ReferenceDirection::Inverse)
          .insert(lock->space);
    }
  }
  return std::make_shared<ts::InMemoryNodeManager>(lock, std::make_unique<BenchValues>(lock));
}


// Malloc's bytes in use over all arenas and the resident set, in bytes.
struct MemoryInUse {
  double heap = 0;
  double resident = 0;
};

MemoryInUse memory_in_use() {
  MemoryInUse m;
  m.heap = static_cast<double>(mallinfo2().uordblks);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  m.resident = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return m;
}

// The server of BM_ServerIdleSessionMemory in a child process of its own, so the clients' memory
// is not counted: it answers each byte on `requests` with its memory in use, and ends on end of file.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& dir) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(dir, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    requests_ = to_child[1];
    answers_ = from_child[0];
    std::uint16_t port = 0;
    if (pid_ > 0 && ::read(answers_, &port, sizeof port) == sizeof port && port != 0) port_ = port;
  }
  ~ServerProcess() {
    if (requests_ >= 0) ::close(requests_);
    if (answers_ >= 0) ::close(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ != 0; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  MemoryInUse memory() {
    MemoryInUse m;
    const char ask = 'm';
    if (::write(requests_, &ask, 1) != 1 || ::read(answers_, &m, sizeof m) != sizeof m) return {};
    return m;
  }

 private:
  static void serve(const fs::path& dir, int requests, int answers);

  pid_t pid_ = -1;
  int requests_ = -1, answers_ = -1;
  std::uint16_t port_ = 0;
};

RequestMessage read_values(Session& session, std::uint32_t base, std::size_t count) {
  ua::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::ReadValueId> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    nodes.push_back(ua::ReadValueId::from_node_id(ua::NodeId(2, base + static_cast<std::uint32_t>(i))));
  request.nodes_to_read = std::move(nodes);
  return RequestMessage(std::move(request));
}

// A message's bytes on the wire under None in one chunk: message header (8), channel id (4),
// token id (4), sequence header (8), the type's four-byte NodeId (4) and the body.
template <class Body>
std::size_t wire_bytes(const Body& body) {
  return 28 + body.byte_len(ua::EncodingContext());
}

// The server's least work for a response: its body encoded in process, µs each, on this thread.
template <class Body>
double encode_floor_us(const Body& body) {
  const ua::EncodingContext ctx;
  constexpr int kEncodes = 200;
  const double start = thread_cpu_us();
  for (int i = 0; i < kEncodes; ++i) {
    auto bytes = ua::encode_to_vec(body, ctx);
    benchmark::DoNotOptimize(bytes);
  }
  return (thread_cpu_us() - start) / kEncodes;
}

// Read of `count` stored (computed:0) or computed (computed:1) Doubles in a loop: median latency,
// values a second, server CPU per Read; the raw ping-pong of the same sizes runs in alternating
// blocks, the in-process encode of the same response after.
void server_read(benchmark::State& state, std::size_t count) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path, false, bench_values_manager());
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint32_t base = state.range(0) != 0 ? kComputedBase : kStoredBase;
  const std::size_t block = count == 1 ? kFloorBlock : 20;
  std::vector<double> samples, floor_samples;
  double cpu = 0, seconds = 0, floor_seconds = 0;
  std::size_t reads = 0, floor_reads = 0;
  std::optional<ua::ReadResponse> last;
  std::size_t request_bytes = 0;
  auto failure = with_session(server, dir.path, [&](Session& session) -> asio::awaitable<std::string> {
    auto warm = co_await session.send(read_values(session, base, count));
    if (values_in(warm) != count) co_return std::string("warm-up Read failed");
    last = *warm->get_if<ua::ReadResponse>();
    request_bytes = wire_bytes(*read_values(session, base, count).get_if<ua::ReadRequest>());
    RawPingPong raw(request_bytes, wire_bytes(*last));
    for (auto _ : state) {
      const double c0 = server.cpu_us();
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < block; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto reply = co_await session.send(read_values(session, base, count));
        samples.push_back(micros_since(start));
        if (values_in(reply) != count) co_return std::string("Read failed");
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += server.cpu_us() - c0;
      reads += block;
      const auto f0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < block; ++i) {
        auto s = std::chrono::steady_clock::now();
        raw.round_trip();
        floor_samples.push_back(micros_since(s));
      }
      floor_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
      floor_reads += block;
    }
    co_return std::string();
  });
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double m = median(samples), floor = median(floor_samples);
  const double per_read = reads ? cpu / static_cast<double>(reads) : 0;
  const double encode = encode_floor_us(*last);
  state.counters["median_us"] = m;
  state.counters["pingpong_floor_us"] = floor;
  state.counters["ratio"] = floor > 0 ? m / floor : 0;
  state.counters["values_per_s"] = seconds > 0 ? static_cast<double>(reads * count) / seconds : 0;
  state.counters["pingpong_values_per_s"] =
      floor_seconds > 0 ? static_cast<double>(floor_reads * count) / floor_seconds : 0;
  state.counters["server_cpu_us_per_read"] = per_read;
  state.counters["encode_floor_us"] = encode;
  state.counters["cpu_ratio"] = encode > 0 ? per_read / encode : 0;
  state.counters["response_bytes"] = static_cast<double>(wire_bytes(*last));
  state.counters["reads"] = static_cast<double>(reads);
}

void BM_ServerReadOne(benchmark::State& state) { server_read(state, 1); }
BENCHMARK(BM_ServerReadOne)->ArgName("computed")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_ServerReadThousand(benchmark::State& state) { server_read(state, kValues); }
BENCHMARK(BM_ServerReadThousand)->ArgName("computed")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// Counts the values that arrive.
class CountChanges : public SubscriptionCallback {
 public:
  void on_notification(ua::NotificationMessage message, const MonitoredItemMap&, const ClientHandleMap&) override {
    if (!message.notification_data) return;
    for (const auto& data : *message.notification_data) {
      const auto* change = data.as<ua::DataChangeNotification>();
      if (change && change->monitored_items) values += change->monitored_items->size();
    }
  }
  std::size_t values = 0;
};

// A PublishResponse of 1,000 changed Doubles as the server sends it, for the encode floor.
ua::PublishResponse publish_of_thousand() {
  ua::DataChangeNotification change;
  std::vector<ua::MonitoredItemNotification> items(kValues);
  const auto now = ua::DateTime::now();
  for (std::uint32_t i = 0; i < kValues; ++i) {
    items[i].client_handle = i + 1;
    items[i].value = ua::DataValue(ua::Variant(static_cast<double>(i)));
    items[i].value.source_timestamp = now;
    items[i].value.server_timestamp = now;
  }
  change.monitored_items = std::move(items);
  ua::PublishResponse p;
  p.subscription_id = 1;
  p.notification_message.sequence_number = 1;
  p.notification_message.publish_time = now;
  p.notification_message.notification_data = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(std::move(change))};
  return p;
}

// One subscription of 1,000 items at 100 ms on the stored Doubles (computed:0, each rewritten
// every 100 ms) or the computed ones (computed:1, sampled every 100 ms): values a second (10,000
// asked for) and server CPU per notification over 2 s windows, against the in-process encode of a
// PublishResponse of 1,000 values per value.
void BM_ServerSubscriptionThousand(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path, false, bench_values_manager());
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint32_t base = state.range(0) != 0 ? kComputedBase : kStoredBase;
  auto client = Client::create(bench_client(dir.path));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  auto session = Session::create(*client, bench_loopback::anonymous_none_endpoint(server.url()), identity::Anonymous{});
  auto callback = std::make_unique<CountChanges>();
  CountChanges* counter = callback.get();
  asio::io_context io(1);
  auto failure = bench_loopback::subscribe_items(io, *session, std::move(callback), base, kValues,
                                                 static_cast<std::uint32_t>(state.range(1)));
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  io.run_for(1s);  // the initial values pass before measuring
  double cpu = 0, seconds = 0;
  std::size_t values = 0;
  for (auto _ : state) {
    const std::size_t v0 = counter->values;
    const double c0 = server.cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    io.run_for(2s);
    cpu += server.cpu_us() - c0;
    values += counter->values - v0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  session->stop();
  io.run_for(500ms);
  if (values == 0) {
    state.SkipWithError("no notifications arrived");
    return;
  }
  const double per_value = cpu / static_cast<double>(values);
  const double floor = encode_floor_us(publish_of_thousand()) / kValues;
  state.counters["values_per_s"] = static_cast<double>(values) / seconds;
  state.counters["server_cpu_us_per_value"] = per_value;
  state.counters["encode_floor_us_per_value"] = floor;
  state.counters["cpu_ratio"] = floor > 0 ? per_value / floor : 0;
  state.counters["values"] = static_cast<double>(values);
}
// queue:1 as a client that wants only the newest value asks; queue:10 so every sample taken reaches the
// client: sampling and publishing both run at 100 ms on their own clocks, and with a queue of one a sample
// landing in the same publishing cycle as the one before replaces it.
BENCHMARK(BM_ServerSubscriptionThousand)
    ->ArgNames({"computed", "queue"})
    ->ArgsProduct({{0, 1}, {1, 10}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- BM_ServerCreateItems, BM_ServerSessionChurn: items made and sessions that come and go ----

constexpr std::uint32_t kQuietBase = 20000;  // ns=2;i=20000..29999, values nothing changes
constexpr std::uint32_t kQuietValues = 10000;
constexpr std::uint32_t kChurnItems = 1000;

// Doubles that keep their value: what the server spends making and ending items is all there
// is, with no change or sample passing meanwhile.
class QuietValues final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "bench-quiet"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override { return {}; }
};

std::shared_ptr<ts::NodeManager> quiet_values_manager() {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  lock->space.add_namespace("urn:lumvar:bench:quiet", 2);
  for (std::uint32_t i = 0; i < kQuietValues; ++i) {
    tarnwick_nodes::VariableBuilder(ua::NodeId(2, kQuietBase + i), ua::QualifiedName(2, ua::UAString("Q")), "Q")
        .data_type(ua::NodeId(0, 11U))
        .value(ua::Variant(static_cast<double>(i)))
        .reference(ua::NodeId(0, 85U), ua::NodeId(0, 35U), tarnwick_nodes::ReferenceDirection::Inverse)
        .insert(lock->space);
  }
  return std::make_shared<ts::InMemoryNodeManager>(lock, std::make_unique<QuietValues>());
}

// Room for all the quiet values as items of one anonymous subscription, asked for in one call.
void admit_quiet_items(ts::ServerConfig& c) {
  auto& s = c.subscription_limits;
  s.max_monitored_items_per_sub = kQuietValues;
  s.max_monitored_items_per_session = kQuietValues;
  s.max_monitored_items = 2 * kQuietValues;
  s.max_anonymous_monitored_items = 2 * kQuietValues;
  s.max_monitored_items_per_anonymous_session = kQuietValues;
  c.operational_limits.max_monitored_items_per_call = kQuietValues;
}

template <class Response>
asio::awaitable<std::optional<Response>> call_service(Session& session, RequestMessage request) {
  auto reply = co_await session.send(std::move(request));
  if (!reply) co_return std::nullopt;
  if (auto* r = reply->template get_if<Response>()) co_return std::move(*r);
  co_return std::nullopt;
}

// A subscription that publishes nothing, so the items' first values stay where they are queued.
asio::awaitable<std::optional<std::uint32_t>> quiet_subscription(Session& session) {
  ua::CreateSubscriptionRequest c;
  c.request_header = session.make_request_header();
  c.requested_publishing_interval = 1000;
  c.requested_lifetime_count = 3600;
  c.requested_max_keep_alive_count = 10;
  c.publishing_enabled = false;
  auto made = co_await call_service<ua::CreateSubscriptionResponse>(session, RequestMessage(std::move(c)));
  if (!made) co_return std::nullopt;
  co_return made->subscription_id;
}

// Items on the first `count` quiet values in one call; the ids of those made.
asio::awaitable<std::vector<std::uint32_t>> create_quiet_items(Session& session, std::uint32_t subscription,
                                                               std::uint32_t count) {
  ua::CreateMonitoredItemsRequest r;
  r.request_header = session.make_request_header();
  r.subscription_id = subscription;
  r.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    items[i].item_to_monitor = ua::ReadValueId::from_node_id(ua::NodeId(2, kQuietBase + i));
    items[i].monitoring_mode = ua::MonitoringMode::Reporting;
    items[i].requested_parameters.client_handle = i + 1;
    items[i].requested_parameters.sampling_interval = 100;
    items[i].requested_parameters.queue_size = 1;
    items[i].requested_parameters.discard_oldest = true;
  }
  r.items_to_create = std::move(items);
  std::vector<std::uint32_t> ids;
  auto made = co_await call_service<ua::CreateMonitoredItemsResponse>(session, RequestMessage(std::move(r)));
  if (made && made->results)
    for (const auto& result : *made->results)
      if (result.status_code.is_good()) ids.push_back(result.monitored_item_id);
  co_return ids;
}

asio::awaitable<bool> delete_items(Session& session, std::uint32_t subscription, std::vector<std::uint32_t> ids) {
  ua::DeleteMonitoredItemsRequest r;
  r.request_header = session.make_request_header();
  r.subscription_id = subscription;
  r.monitored_item_ids = std::move(ids);
  co_return (co_await call_service<ua::DeleteMonitoredItemsResponse>(session, RequestMessage(std::move(r)))).has_value();
}

// One CreateMonitoredItems of 10,000 items in one subscription, then their DeleteMonitoredItems:
// the server thread's CPU for each, against a Read of the same 10,000 values in the same run
// (what any request of one operation per node costs: its decode, the nodes found, its answer).
// Under callgrind the server thread's counts cover the creations alone, one dump per run of the
// loop.
void BM_ServerCreateItems(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path, false, quiet_values_manager(), admit_quiet_items);
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  double create_us = 0, delete_us = 0, read_us = 0;
  std::size_t runs = 0;
  auto failure = with_session(server, dir.path, [&](Session& session) -> asio::awaitable<std::string> {
    auto subscription = co_await quiet_subscription(session);
    if (!subscription) co_return std::string("CreateSubscription failed");
    // A warm-up round: the server's first items grow its tables for good.
    auto warm = co_await create_quiet_items(session, *subscription, kQuietValues);
    if (warm.size() != kQuietValues) co_return fmt::format("{} of {} items made", warm.size(), kQuietValues);
    if (!co_await delete_items(session, *subscription, std::move(warm))) co_return std::string("delete failed");
    for (auto _ : state) {
      server.zero_counts();
      const double c0 = server.cpu_us();
      auto ids = co_await create_quiet_items(session, *subscription, kQuietValues);
      const double c1 = server.cpu_us();
      server.dump_counts(fmt::format("create items={}", ids.size()));
      if (ids.size() != kQuietValues) co_return fmt::format("{} of {} items made", ids.size(), kQuietValues);
      if (!co_await delete_items(session, *subscription, std::move(ids))) co_return std::string("delete failed");
      const double c2 = server.cpu_us();
      auto read = co_await session.send(read_values(session, kQuietBase, kQuietValues));
      const double c3 = server.cpu_us();
      if (values_in(read) != kQuietValues) co_return std::string("Read failed");
      create_us += c1 - c0;
      delete_us += c2 - c1;
      read_us += c3 - c2;
      ++runs;
    }
    co_return std::string();
  });
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double n = static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["create_server_cpu_ms"] = create_us / n / 1000;
  state.counters["delete_server_cpu_ms"] = delete_us / n / 1000;
  state.counters["read_floor_server_cpu_ms"] = read_us / n / 1000;
  state.counters["create_ratio"] = read_us > 0 ? create_us / read_us : 0;
  state.counters["delete_ratio"] = read_us > 0 ? delete_us / read_us : 0;
}
BENCHMARK(BM_ServerCreateItems)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Sessions that come and go: each cycle opens a channel and an anonymous session, activates it,
// makes a subscription of 1,000 items and closes the session with its subscriptions. The server
// thread's CPU per cycle, against the same cycle with a Read of the same 1,000 values in place of
// the subscription, in alternating cycles of the same run. Under callgrind the server thread's
// counts cover the cycles with items alone, one dump per cycle.
void BM_ServerSessionChurn(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"server"};
  BenchServer server(dir.path, false, quiet_values_manager());
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto client = Client::create(bench_client(dir.path));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  const auto with_items = [](Session& session) -> asio::awaitable<std::string> {
    auto subscription = co_await quiet_subscription(session);
    if (!subscription) co_return std::string("CreateSubscription failed");
    auto ids = co_await create_quiet_items(session, *subscription, kChurnItems);
    if (ids.size() != kChurnItems) co_return fmt::format("{} of {} items made", ids.size(), kChurnItems);
    co_return std::string();
  };
  const auto with_read = [](Session& session) -> asio::awaitable<std::string> {
    auto read = co_await session.send(read_values(session, kQuietBase, kChurnItems));
    co_return values_in(read) == kChurnItems ? std::string() : std::string("Read failed");
  };
  // The first cycles of each kind warm the server's tables and the client's.
  for (int i = 0; i < 2; ++i) {
    auto failure = with_session_of(*client, server.url(), with_items);
    if (failure.empty()) failure = with_session_of(*client, server.url(), with_read);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  double cycle_us = 0, floor_us = 0;
  std::size_t cycles = 0;
  for (auto _ : state) {
    server.zero_counts();
    const double c0 = server.cpu_us();
    auto failure = with_session_of(*client, server.url(), with_items);
    const double c1 = server.cpu_us();
    server.dump_counts("session cycle with items");
    if (failure.empty()) failure = with_session_of(*client, server.url(), with_read);
    const double c2 = server.cpu_us();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    cycle_us += c1 - c0;
    floor_us += c2 - c1;
    ++cycles;
  }
  const double n = static_cast<double>(std::max<std::size_t>(cycles, 1));
  state.counters["cycle_server_cpu_ms"] = cycle_us / n / 1000;
  state.counters["read_cycle_floor_server_cpu_ms"] = floor_us / n / 1000;
  state.counters["ratio"] = floor_us > 0 ? cycle_us / floor_us : 0;
}
BENCHMARK(BM_ServerSessionChurn)->UseRealTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void ServerProcess::serve(const fs::path& dir, int requests, int answers) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  std::uint16_t port = 0;
  {
    BenchServer server(dir, false, bench_values_manager());
    if (server.started()) port = server.port();
    if (::write(answers, &port, sizeof port) != sizeof port || port == 0) return;
    char ask = 0;
    while (::read(requests, &ask, 1) == 1) {
      const MemoryInUse m = server.on_thread([] { return memory_in_use(); });
      if (::write(answers, &m, sizeof m) != sizeof m) break;
    }
  }
}

// Memory per idle session: our clients open `warm` sessions, then `sessions` more, to the server
// in its own process (ServerProcess); the growth of the server's heap (malloc's bytes in use) and
// of its resident set between the two, over `sessions`. The sessions are activated and idle (no
// subscription, keep-alive an hour away). The client side's heap growth is reported beside it.
void BM_ServerIdleSessionMemory(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  constexpr std::size_t kWarm = 10, kSessions = 80;
  TempDir dir{"sessions"};
  ServerProcess server(dir.path);
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto client = Client::create(bench_client(dir.path));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  asio::io_context io(1);
  std::vector<std::shared_ptr<Session>> sessions;
  std::size_t connected = 0;
  // In steps of a few: the server lets only a few sessions wait for activation at once.
  auto open_some = [&](std::size_t count) {
    const std::size_t target = connected + count;
    for (std::size_t i = 0; i < count; ++i) {
      auto session = Session::create(*client, bench_loopback::anonymous_none_endpoint(server.url()), identity::Anonymous{});
      sessions.push_back(session);
      asio::co_spawn(io, [session, &connected]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto idle = [&]() -> asio::awaitable<void> {
          auto link = session->watch_state();
          co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
          ++connected;
          asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
          std::error_code ec;
          co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        co_await (session->event_loop().run([](const SessionEvent&) {}) || idle());
      }, asio::detached);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (connected < target && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
    return connected == target;
  };
  auto open = [&](std::size_t count) {
    for (std::size_t done = 0; done < count; done += 4) {
      if (!open_some(std::min<std::size_t>(4, count - done))) return false;
    }
    io.run_for(500ms);  // what the server does after activation settles
    return true;
  };
  for (auto _ : state) {
    if (!open(kWarm)) {
      state.SkipWithError("warm-up sessions did not connect");
      break;
    }
    const MemoryInUse server_before = server.memory(), client_before = memory_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    if (!open(kSessions)) {
      state.SkipWithError("sessions did not connect");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const MemoryInUse server_after = server.memory(), client_after = memory_in_use();
    const double n = static_cast<double>(kSessions);
    state.counters["server_heap_kb_per_session"] = (server_after.heap - server_before.heap) / n / 1024;
    state.counters["server_rss_kb_per_session"] = (server_after.resident - server_before.resident) / n / 1024;
    state.counters["client_heap_kb_per_session"] = (client_after.heap - client_before.heap) / n / 1024;
    state.counters["sessions"] = static_cast<double>(connected);
  }
  for (auto& s : sessions) s->stop();
  io.run_for(1s);
}
BENCHMARK(BM_ServerIdleSessionMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace server_bench
