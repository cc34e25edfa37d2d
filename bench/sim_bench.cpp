// The bench simulator: start to the first accepted connection (a Hello answered with an
// Acknowledge through the front relay), namespace 0 and the plant included, against a bare server
// with namespace 0 only started and greeted the same way; and the CPU the simulator's thread uses
// with 1,000 items subscribed at 100 ms, against the same simulator left idle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "anonymous_endpoint.hpp"
#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/sim.hpp"
#include "sim_thread.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/server/server.hpp"

namespace sim_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = opc_engine::sim;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

using bench_sim::TempDir;
// Appends v low byte first whatever the host's byte order, as the protocol wants its integers:
// 65536 goes out as 00 00 01 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Connects to 127.0.0.1:port, sends a Hello and waits (bounded) for the Acknowledge.
bool hello_acknowledged(std::uint16_t port, const std::string& url) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Ten seconds for each blocking send and receive, so a server that accepts but stays silent
  // gives false instead of hanging the benchmark.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<std::uint8_t> hello{'H', 'E', 'L', 'F'};
    // The size field covers the whole message: 4 bytes of type and chunk flag, 4 of size, five
    // 4-byte numbers and the 4-byte URL length make 32, then the URL. A 25-character URL gives 57.
    put_u32(hello, static_cast<std::uint32_t>(32 + url.size()));
    // In order: protocol version, receive buffer, send buffer, largest message and most chunks.
    // Zero in the last two means no limit.
    for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) put_u32(hello, v);
    put_u32(hello, static_cast<std::uint32_t>(url.size()));
    hello.insert(hello.end(), url.begin(), url.end());
    std::uint8_t reply[8] = {};
    // A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the process, and MSG_WAITALL keeps a reply split across
    // segments from looking short.
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply)) {
      // Only the message type in the 8-byte header is checked; the body of the Acknowledge stays
      // unread. An ERR reply gives false.
      ok = reply[0] == 'A' && reply[1] == 'C' && reply[2] == 'K';
    }
  }
  ::close(fd);
  return ok;
}

using bench_sim::SimThread;
using bench_sim::client_config;

// A bare server: namespace 0 only, one None endpoint, anonymous.
class BareServer {
 public:
  explicit BareServer(const fs::path& pki) {
    tarnwick_server::ServerConfig c;
    c.application_uri = "urn:lumvar:bench:bare";
    c.pki_dir = pki;
    c.create_sample_keypair = true;
    c.trust_client_certs = true;
    c.discovery_urls = {"opc.tcp://127.0.0.1/"};
    tarnwick_server::ServerEndpoint e;
    e.path = "/";
    e.security_policy = "None";
    e.security_mode = "None";
    e.user_token_ids = {"ANONYMOUS"};
    c.endpoints["none"] = e;
    tarnwick_server::ServerBuilder builder(std::move(c));
    auto built = std::move(builder).build();
    // A failed build leaves handle_ empty and thread_ unstarted: ok() is then false and the
    // destructor has nothing to stop.
    if (!built) return;
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    // Port 0 lets the kernel pick a free port. The acceptor listens from here on, so a client may
    // connect before the thread runs and waits in the backlog. The port has to be read before the
    // acceptor is moved into the server.
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, tarnwick_server::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    // Taken before the thread starts, so the completion handler cannot touch done_ at the same
    // time.
    ended_ = done_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  ~BareServer() {
    if (!thread_.joinable()) return;
    // Posted so that stop() runs on the thread that runs the server, not on the caller's.
    asio::post(io_, [this] { handle_->stop(); });
    // A run that has not ended after 20 s is cut off by stopping the io_context; otherwise the
    // join below could wait forever.
    if (ended_.wait_for(20s) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  bool ok() const { return handle_.has_value(); }
  std::uint16_t port() const { return port_; }
  std::string hello_url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Declared first and so destroyed last, after the handle and the thread object that use it.
  asio::io_context io_{1};
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

// Each iteration starts a server from nothing and greets it once; the stop is not timed. The PKI
// folder is made by a first untimed start, so neither side pays for a key pair.
template <class Server>
void start_to_first_connection(benchmark::State& state) {
  TempDir dir{"sim"};
  auto start = [&] {
    if constexpr (std::is_same_v<Server, SimThread>) {
      return std::make_unique<SimThread>(bench_sim::options(dir.path));
    } else {
      return std::make_unique<BareServer>(dir.path);
    }
  };
  { auto warm = start(); }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto server = start();
    // The && keeps a server that failed to start from being greeted on port 0.
    const bool ok = server->ok() && hello_acknowledged(server->port(), server->hello_url());
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("no first connection");
      break;
    }
    // With UseManualTime this value is the reported time, so only the span from t0 to t1 counts.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}

void BM_SimStartToFirstConnection(benchmark::State& state) { start_to_first_connection<SimThread>(state); }
// The iteration count is fixed because each one is a whole server start.
BENCHMARK(BM_SimStartToFirstConnection)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SimStartToFirstConnectionFloor(benchmark::State& state) { start_to_first_connection<BareServer>(state); }
BENCHMARK(BM_SimStartToFirstConnectionFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- steady-state CPU ----

constexpr std::uint32_t kItems = 1000;
// At a 100 ms interval a window spans about 20 publishing cycles.
constexpr auto kWindow = 2s;

// Counts the messages that carry data and the item values in them.
class CountNotifications : public tarnwick_client::SubscriptionCallback {
 public:
  // Holds references to the caller's counters, which must outlive the subscription. They are plain
  // integers because the callback runs on the thread that reads them.
  CountNotifications(std::size_t& count, std::size_t& values) : count_(count), values_(values) {}
  void on_notification(ua::NotificationMessage message, const tarnwick_client::MonitoredItemMap&,
                       const tarnwick_client::ClientHandleMap&) override {
    // A keep-alive carries no data and is not counted.
    if (!message.notification_data) return;
    ++count_;
    for (const auto& data : *message.notification_data) {
      if (const auto* change = data.as<ua::DataChangeNotification>(); change && change->monitored_items) {
        // One message can carry many values: 1,000 changed items in a single message add 1 to
        // count_ and 1,000 to values_.
        values_ += change->monitored_items->size();
      }
    }
  }

 private:
  std::size_t& count_;
  std::size_t& values_;
};

// CPU time of the calling thread.
double thread_cpu_ms() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs windows of kWindow: the simulator thread's CPU in each is the figure, as a share of one core.
void sim_cpu(benchmark::State& state, bool subscribed) {
  using namespace tarnwick_client;
  TempDir dir{"sim"};
  SimThread sim(bench_sim::options(dir.path / "sim-pki"));
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  std::size_t notifications = 0;
  std::size_t values = 0;
  std::size_t created = 0;
  double cpu_share = 0;
  std::string failure;
  auto client = Client::create(client_config(dir.path, "client"));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  auto endpoint = bench_loopback::anonymous_none_endpoint(sim.url());
  std::shared_ptr<Session> session;
  // Run only by this thread, through run_for, so the coroutines and the code below share the local
  // variables without locks.
  asio::io_context io;
  // The idle run has nothing to wait for.
  bool ready = !subscribed;
  if (subscribed) {
    session = Session::create(*client, endpoint, identity::Anonymous{});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Kept as a named local because its coroutine reaches the captures through the lambda
      // object, which must live until the coroutine ends.
      auto body = [&]() -> asio::awaitable<void> {
        auto link = session->watch_state();
        co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        auto callback = std::make_unique<CountNotifications>(notifications, values);
        auto id = co_await session->services().create_subscription(100ms, 1000, 10, 0, 0, true, std::move(callback));
        if (!id) {
          failure = "CreateSubscription failed";
          co_return;
        }
        auto items = bench_sim::plant_items(0, kItems, 100);
        auto outcome = co_await session->services().create_monitored_items(*id, ua::TimestampsToReturn::Both,
                                                                           std::move(items));
        if (outcome) {
          // Counts the items the server accepted. If the whole call fails, created stays 0 and the
          // check after the wait reports it.
          for (const auto& o : *outcome) created += o.result.status_code.is_good() ? 1 : 0;
        }
        // Set after the count, even when the call failed, so the wait below ends at once and sees
        // the final number.
        ready = true;
        // Keeps the session serving until the io_context stops.
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        std::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      };
      // Whichever side finishes first cancels the other, so body has to stay suspended for as long
      // as the subscription is wanted.
      co_await (session->event_loop().run([](const SessionEvent&) {}) || body());
    }, asio::detached);
    // The loop runs io in 20 ms slices so that ready, failure and the deadline are looked at
    // between them.
    const auto deadline = Clock::now() + 30s;
    while (!ready && failure.empty() && Clock::now() < deadline) io.run_for(20ms);
    // A partly created set is refused, since the figure would then stand for fewer than kItems
    // items.
    if (!ready || created != kItems) {
      session->stop();
      // Gives the stop a bounded time to run its course; nothing else drives io.
      io.run_for(500ms);
      state.SkipWithError(failure.empty() ? "items were not all created" : failure.c_str());
      return;
    }
  }
  // Waits the given time while the client (if any) keeps its session served.
  auto pass = [&](auto span) {
    if (subscribed) {
      io.run_for(span);
    } else {
      std::this_thread::sleep_for(span);
    }
  };
  // Let the initial values and the first cycles pass before measuring.
  pass(1s);
  double client_cpu = 0;
  std::size_t measured_values = 0;
  for (auto _ : state) {
    const std::size_t before = notifications;
    const std::size_t values_before = values;
    // Two separate clocks: the simulator's thread here, and below it this thread, which does all
    // the client's work.
    const double cpu0 = sim.cpu_ms();
    const double client0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    pass(kWindow);
    // The elapsed time is measured, since a pass may overrun kWindow.
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = sim.cpu_ms() - cpu0;
    client_cpu += thread_cpu_ms() - client0;
    measured_values += values - values_before;
    // Adds up one share per window; the division by the iterations comes after the loop. 40 ms of
    // CPU in 2,000 ms adds 0.02, and three such windows give 100 * 0.06 / 3 = 2 percent.
    cpu_share += cpu / wall;
    // About 2 s by construction; the result to read is the cpu_pct_of_core counter.
    state.SetIterationTime(wall / 1e3);
    // A window without data would pass off an idle simulator as a loaded one.
    if (subscribed && notifications == before) {
      state.SkipWithError("no notifications arrived");
      break;
    }
  }
  state.counters["cpu_pct_of_core"] = 100.0 * cpu_share / static_cast<double>(state.iterations());
  // Counted since the subscription was made, so it includes the settling second, unlike "values",
  // which covers the windows only.
  state.counters["publishes"] = static_cast<double>(notifications);
  // The second test avoids a division by zero. The factor 1e3 turns milliseconds into
  // microseconds: 60 ms over 60,000 values is 1 us each.
  if (subscribed && measured_values > 0) {
    // The client's whole cost per value received: receive, decode, acknowledge, callback.
    state.counters["client_us_per_value"] = 1e3 * client_cpu / static_cast<double>(measured_values);
    state.counters["values"] = static_cast<double>(measured_values);
  }
  // Null in the idle run, which never makes a session.
  if (session) {
    session->stop();
    io.run_for(500ms);
  }
}

void BM_SimSteadyCpuThousandItems(benchmark::State& state) { sim_cpu(state, true); }
BENCHMARK(BM_SimSteadyCpuThousandItems)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SimSteadyCpuIdleFloor(benchmark::State& state) { sim_cpu(state, false); }
BENCHMARK(BM_SimSteadyCpuIdleFloor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace sim_bench
