// A well-formed client's Read on the bench simulator while anonymous sessions place as many
// monitored items as the simulator lets them (18 sessions asking for 5,000 items each, on the
// plant's variables at the fastest sampling), against the same Read on the same simulator before
// the load arrives. Figures: the Read's median and slowest time under load as ratios to the
// median without it, and how many items the load got placed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "anonymous_endpoint.hpp"
#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/sim.hpp"
#include "sim_thread.hpp"
#include "tarnwick/client/session.hpp"

namespace server_load_monitored_items_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = opc_engine::sim;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

// The load asks for 18 x 5,000 = 90,000 items in all. kItemsPerSession has to stay a multiple of
// kItemsPerCall, because the asking loop requests a full kItemsPerCall each time round and would
// overshoot otherwise.
constexpr std::uint32_t kLoadSessions = 18;
constexpr std::uint32_t kItemsPerSession = 5000;
constexpr std::uint32_t kItemsPerCall = 1000;
constexpr auto kWindow = 3s;

using bench_sim::TempDir;
using bench_sim::SimThread;
using bench_sim::client_config;

// Discards what the subscription delivers, so the load adds next to no work of its own per
// notification.
class Ignore : public tarnwick_client::SubscriptionCallback {
 public:
  void on_notification(ua::NotificationMessage, const tarnwick_client::MonitoredItemMap&,
                       const tarnwick_client::ClientHandleMap&) override {}
};

// The load: anonymous sessions on a thread of their own, each asking for its items and then
// publishing until the thread stops.
class Load {
 public:
  // The coroutines are only queued here; none runs before the thread at the end calls io_.run().
  // That is why sessions_ can be filled without a lock.
  Load(tarnwick_client::Client& client, const std::string& url) {
    using namespace tarnwick_client;
    const auto endpoint = bench_loopback::anonymous_none_endpoint(url);
    for (std::uint32_t s = 0; s < kLoadSessions; ++s) {
      auto session = Session::create(client, endpoint, identity::Anonymous{});
      sessions_.push_back(session);
      asio::co_spawn(io_, [this, session, s]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // One session connects at a time: the load is about items, not about opening sessions.
        asio::steady_timer turn(co_await asio::this_coro::executor);
        // Session s waits until s others have connected, looking every 20 ms: session 3 goes once
        // connected_ is 3. After 500 looks, about 10 s, it goes ahead anyway, so one session that
        // fails to connect cannot hold up the rest for good.
        for (int i = 0; i < 500 && connected_ < s; ++i) {
          turn.expires_after(20ms);
          std::error_code ec;
          co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        auto body = [&]() -> asio::awaitable<void> {
          auto link = session->watch_state();
          co_await link.wait_for([](SessionLinkState st) { return st == SessionLinkState::Connected; });
          ++connected_;
          auto id = co_await session->services().create_subscription(250ms, 1000, 10, 0, 0, true,
                                                                     std::make_unique<Ignore>());
          if (id) {
            // Five calls, with first at 0, 1000, 2000, 3000 and 4000.
            for (std::uint32_t first = 0; first < kItemsPerSession; first += kItemsPerCall) {
              auto outcome = co_await session->services().create_monitored_items(
                  *id, ua::TimestampsToReturn::Both, bench_sim::plant_items(first, kItemsPerCall, 0));
              if (!outcome) break;
              // Each item has its own status within a call that succeeded, so refused items are
              // left out of the count.
              for (const auto& o : *outcome) placed_ += o.result.status_code.is_good() ? 1 : 0;
            }
          }
          // Reached even when the subscription or a call was refused. Settled therefore means done
          // asking, and placed() tells how much load there really is.
          ++settled_;
          // Body must not return while the load is wanted: the || below ends as soon as one side
          // does and cancels the other, which would stop the session's event loop.
          asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
          std::error_code ec;
          co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        // Both sides have to run together, since body waits for a Connected state that the event
        // loop brings about.
        co_await (session->event_loop().run([](const SessionEvent&) {}) || body());
      }, asio::detached);
    }
    // The work guard keeps run() from returning when no coroutine is left, so the destructor's
    // posted stop still finds a running thread.
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  // Sessions are stopped on the thread that runs them, then get 500 ms to close while io_ still
  // turns. io_.stop() comes after that, and is needed because the work guard would otherwise keep
  // join() waiting.
  ~Load() {
    std::promise<void> stopped;
    asio::post(io_, [this, &stopped] {
      for (auto& s : sessions_) s->stop();
      stopped.set_value();
    });
    stopped.get_future().wait_for(10s);
    std::this_thread::sleep_for(500ms);
    io_.stop();
    thread_.join();
  }
  // Waits (bounded) until every session has asked for all its items.
  bool settled(std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (settled_ < kLoadSessions && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return settled_ == kLoadSessions;
  }
  std::uint32_t placed() const { return placed_; }

 private:
  asio::io_context io_{1};
  std::vector<std::shared_ptr<tarnwick_client::Session>> sessions_;
  // Atomic because the load's thread writes these counters while the benchmark's thread polls
  // them.
  std::atomic<std::uint32_t> placed_{0};
  std::atomic<std::uint32_t> settled_{0};
  std::atomic<std::uint32_t> connected_{0};
  std::thread thread_;
};

// Reads one plant variable back to back for `window`; each Read's time in milliseconds, sorted.
std::vector<double> read_times(asio::io_context& io, tarnwick_client::Session& session, std::chrono::seconds window) {
  std::vector<double> times;
  bool done = false;
  const auto variables = sim::plant_variables(sim::kPlantNamespace);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<ua::ReadValueId> nodes{ua::ReadValueId::from_node_id(variables.front().node_id)};
    nodes.front().attribute_id = 13;
    const auto end = Clock::now() + window;
    // The clock is checked only between Reads, so the last one may end past the window. A failed
    // Read ends the series early, and the result may be empty.
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      auto r = co_await session.services().read(nodes, ua::TimestampsToReturn::Both, 0);
      if (!r) break;
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    done = true;
  }, asio::detached);
  const auto deadline = Clock::now() + window + 20s;
  while (!done && Clock::now() < deadline) io.run_for(20ms);
  // median() and the callers' back() for the slowest time both rely on this order.
  std::sort(times.begin(), times.end());
  return times;
}

// Takes the upper middle of an even count: of 1, 2, 3, 4 it gives 3. An empty list gives 0.
double median(const std::vector<double>& sorted) { return sorted.empty() ? 0 : sorted[sorted.size() / 2]; }

void BM_SimReadUnderAnonymousMonitoredItems(benchmark::State& state) {
  using namespace tarnwick_client;
  TempDir dir{"sim"};
  SimThread simulator(bench_sim::options(dir.path / "sim-pki"));
  if (!simulator.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto client = Client::create(client_config(dir.path, "client"));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  asio::io_context io;
  auto monitor = Session::create(*client, bench_loopback::anonymous_none_endpoint(simulator.url()),
                                 identity::Anonymous{});
  bool connected = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto body = [&]() -> asio::awaitable<void> {
      auto link = monitor->watch_state();
      co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      connected = true;
      // Keeps the monitor session's event loop alive across both read_times calls, which share
      // this io.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      std::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (monitor->event_loop().run([](const SessionEvent&) {}) || body());
  }, asio::detached);
  const auto deadline = Clock::now() + 30s;
  while (!connected && Clock::now() < deadline) io.run_for(20ms);
  if (!connected) {
    state.SkipWithError("monitor did not connect");
    return;
  }
  // Has to be measured before the load exists, as every ratio below is taken against it.
  const auto floor = read_times(io, *monitor, kWindow);
  std::optional<Load> load;
  load.emplace(*client, simulator.url());
  if (!load->settled(120s)) {
    state.SkipWithError("the load did not settle");
    return;
  }
  // Nothing ran this io while settled() slept, so the monitor session catches up here rather than
  // inside the first timed Read.
  io.run_for(1s);
  std::vector<double> loaded;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    loaded = read_times(io, *monitor, kWindow);
    // This time is about kWindow whatever the server does; the counters carry the result.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The lower bound of 0.001 ms keeps the ratios finite when the floor is empty.
  const double floor_p50 = std::max(median(floor), 1e-3);
  state.counters["items_placed"] = load->placed();
  state.counters["floor_p50_ms"] = median(floor);
  state.counters["floor_max_ms"] = floor.empty() ? 0 : floor.back();
  state.counters["p50_ms"] = median(loaded);
  state.counters["max_ms"] = loaded.empty() ? 0 : loaded.back();
  state.counters["p50_ratio"] = median(loaded) / floor_p50;
  // The slowest loaded Read is set against the floor's median, not its maximum: 10 ms over a 0.5
  // ms median gives 20.
  state.counters["max_ratio"] = (loaded.empty() ? 0 : loaded.back()) / floor_p50;
  load.reset();
  monitor->stop();
  // stop() needs this io to turn for the session to close before it is destroyed.
  io.run_for(500ms);
}
BENCHMARK(BM_SimReadUnderAnonymousMonitoredItems)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace server_load_monitored_items_bench
