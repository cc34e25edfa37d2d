#include "lumvar/app/store/bench.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"

namespace lumvar::app::store {

namespace {
constexpr std::string_view kRunningTarget = "opc_lumvar::live::bench::running";
constexpr std::string_view kSimTarget = "opc_engine::sim";
}  // namespace

std::string bench_start_failure(std::string_view inner) {
  return fmt::format("The bench simulator did not start: {}", inner);
}

// What the window and the thread share: the thread's io_context and the stop signal. The stop
// is a flag plus a timer the supervisor waits on; the timer is only touched on the thread, the
// window posts its cancel there.
struct BenchThread::Shared {
  // Held while the context goes: a simulator stopped past its budget leaves coroutines there.
  std::optional<lumvar::async::ContextTeardown> teardown;
  asio::io_context io{1};
  asio::steady_timer stop_timer{io, asio::steady_timer::time_point::max()};
  std::atomic<bool> stop_fired{false};
  std::thread thread;
  std::chrono::milliseconds join_budget{0};
  std::mutex end_mutex;
  std::condition_variable end_signal;
  bool ended = false;

  void mark_ended() {
    {
      std::lock_guard lock(end_mutex);
      ended = true;
    }
    end_signal.notify_all();
  }

  void fire() {
    if (stop_fired.exchange(true)) return;
    asio::post(io, [this] { stop_timer.cancel(); });
  }
  ~Shared() { teardown.emplace(); }
};

namespace {

asio::awaitable<void> wait_for_stop(BenchThread::Shared& shared) {
  // The flag is read and the wait begins within one handler, so a cancel posted after the flag
  // was set always finds the wait.
  while (!shared.stop_fired.load()) {
    std::error_code ec;
    co_await shared.stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The control and context handed out hold timers and the executor of the thread's io_context:
// whoever keeps them past the thread's end also keeps the io_context, so they are never
// destroyed after it (the window may drop them after the bench thread is gone).
template <class T>
std::shared_ptr<T> keeping_runtime(const std::shared_ptr<BenchThread::Shared>& shared, std::shared_ptr<T> object) {
  struct Holder {
    std::shared_ptr<BenchThread::Shared> runtime;  // declared first: released last
    std::shared_ptr<T> object;
  };
  if (!object) return object;
  T* raw = object.get();
  auto holder = std::make_shared<Holder>(Holder{shared, std::move(object)});
  return std::shared_ptr<T>(std::move(holder), raw);
}

// The supervisor's frame lives on the io_context, so it holds the shared state only weakly
// (the thread keeps it alive while the io_context runs).
asio::awaitable<void> sim_supervisor(BenchThread::Shared& shared, std::weak_ptr<BenchThread::Shared> weak_shared,
                                     BenchConfig config,
                                     Reply<BenchStartResult>::Sender report, Repaint repaint) {
  namespace sim = opc_engine::sim;
  auto options_for = [&](std::uint16_t port) {
    return config.options ? config.options(port) : sim::SimOptions::from_env(port);
  };
  // Only a port someone else holds is worth a second try elsewhere; any other
  // failure would come back the same on another port.
  auto port_taken = [](const sim::SimError& e) {
    const auto* io = std::get_if<sim::SimError::Io>(&e.kind);
    return io && io->error == asio::error::address_in_use;
  };
  auto started = co_await sim::sim_start(options_for(config.port));
  if (!started && config.port != 0 && port_taken(started.error())) {
    LUMVAR_WARN(kRunningTarget, "the bench port is taken; using any free port",
                lumvar::log::field("error", started.error().text()), lumvar::log::field("port", config.port));
    started = co_await sim::sim_start(options_for(0));
  }
  if (!started) {
    LUMVAR_WARN(kRunningTarget, "the bench simulator did not start", lumvar::log::field("error", started.error().text()),
                lumvar::log::field("port", config.port));
    report.send(std::unexpected(started.error().text()));
    if (repaint) repaint();
    co_return;
  }
  auto running = std::make_shared<sim::SimRunning>(std::move(*started));
  {
    const auto runtime = weak_shared.lock();
    report.send(BenchUp{running->url, keeping_runtime(runtime, running->control),
                        keeping_runtime(runtime, running->context)});
  }
  if (repaint) repaint();

  co_await wait_for_stop(shared);

  auto stopped = co_await lumvar::async::with_timeout(running->shutdown(), config.stop_budget);
  if (!stopped) {
    LUMVAR_WARN(kSimTarget, "simulator server did not stop in time; aborting it");
    running.reset();  // releasing cancels every task that is left
    LUMVAR_INFO(kSimTarget, "simulator stopped");
  }
}

void bench_thread_main(std::shared_ptr<BenchThread::Shared> shared, BenchConfig config,
                       Reply<BenchStartResult>::Sender report, Repaint repaint) {
  ::pthread_setname_np(::pthread_self(), "opc-sim");
  bool done = false;
  asio::co_spawn(shared->io, sim_supervisor(*shared, shared, std::move(config), std::move(report), std::move(repaint)),
                 [&done](std::exception_ptr) { done = true; });
  try {
    while (!done && shared->io.run_one() > 0) {
    }
    // The cancelled tasks of the released simulator unwind here; what is left after that is
    // destroyed with the run time.
    shared->io.restart();
    shared->io.run_for(std::chrono::milliseconds(500));
  } catch (const std::exception& e) {
    LUMVAR_WARN(kSimTarget, "simulator thread ended by an error", lumvar::log::field("error", e.what()));
  }
  shared->mark_ended();
  // Whatever the supervisor left on the run time is released with it, on this thread.
}

}  // namespace

std::expected<std::unique_ptr<BenchThread>, std::string> BenchThread::start(BenchConfig config, Repaint repaint) {
  std::unique_ptr<BenchThread> bench(new BenchThread());
  try {
    bench->shared_ = std::make_shared<Shared>();
    bench->shared_->join_budget = config.join_budget;
  } catch (const std::exception& e) {
    return std::unexpected(bench_start_failure(fmt::format("the runtime for the simulator did not start: {}", e.what())));
  }
  try {
    bench->shared_->thread = std::thread(bench_thread_main, bench->shared_, std::move(config),
                                         bench->report_.sender(), std::move(repaint));
  } catch (const std::system_error& e) {
    bench->shared_.reset();
    return std::unexpected(bench_start_failure(fmt::format("the simulator's thread did not start: {}", e.what())));
  }
  return bench;
}

void BenchThread::stop() {
  if (shared_) shared_->fire();
}

bool BenchThread::join() {
  if (!shared_ || !shared_->thread.joinable()) return true;
  bool ended = false;
  {
    std::unique_lock lock(shared_->end_mutex);
    ended = shared_->end_signal.wait_for(lock, shared_->join_budget, [&] { return shared_->ended; });
  }
  if (ended) {
    shared_->thread.join();
    return true;
  }
  // The window must close even when the simulator hangs: the thread keeps the shared state it
  // runs on and is left to end by itself.
  LUMVAR_WARN(kSimTarget, "the simulator thread did not end in time; leaving it",
              lumvar::log::field("budget_ms", shared_->join_budget.count()));
  shared_->thread.detach();
  return false;
}

BenchThread::~BenchThread() {
  stop();
  join();
}

std::uint8_t bench_guard_from(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (*text == "live" || *text == "live-plant") return 1;
  if (*text == "readonly" || *text == "read-only") return 2;
  return 0;
}

std::uint8_t bench_guard_from_env() {
  const char* v = std::getenv("OPC_LUMVAR_BENCH_GUARD");
  return bench_guard_from(v ? std::optional<std::string>(v) : std::nullopt);
}

opc_engine::ConnectionProfile bench_connection_profile(const std::string& url, bool secure,
                                                       const std::string& operator_password) {
  opc_engine::ConnectionProfile p;
  p.name = "Bench simulator";
  p.endpoint_url = url;
  p.keep_typed_host = true;
  if (secure) {
    p.policy = opc_engine::SecurityPolicyChoice::Basic256Sha256;
    p.mode = opc_engine::SecurityModeChoice::SignAndEncrypt;
    p.identity = opc_engine::identity::UserName{"operator", operator_password};
  }
  // The defaults of AdvancedSettings are the bench's: 60 s session and requests, 1 s publishing,
  // keep-alive 10, lifetime 100, 16 MiB messages, reconnect from 1 s to 30 s.
  return p;
}

std::vector<PlannedWatchList> bench_overview_watch_lists() {
  PlannedWatchList intake{"Intake overview", 500, {}};
  const std::pair<const char*, const char*> tags[] = {
      {"Intake.P101.Speed", "Speed"},
      {"Intake.P101.MotorCurrent", "MotorCurrent"},
      {"Intake.P101.Running", "Running"},
      {"Intake.P101.FaultCode", "FaultCode"},
      {"Intake.P101.SpeedSetpoint", "SpeedSetpoint"},
      {"Filtration.F201.DifferentialPressure", "DifferentialPressure"},
      {"Filtration.F201.Turbidity", "Turbidity"},
      {"Filtration.F202.Turbidity", "Turbidity"},
      {"Dosing.ChlorineResidual", "ChlorineResidual"},
      {"Dosing.DosingSetpoint", "DosingSetpoint"},
      {"Storage.T301.Level", "Level"},
      {"Devices.RTU7.OutletFlow", "OutletFlow"},
  };
  for (const auto& [tag, name] : tags) intake.items.push_back({tag, name, -1, 2});
  PlannedWatchList fast{"Fast trend", 100, {}};
  fast.items = {{"Intake.P101.MotorCurrent", "MotorCurrent", 50, 4},
                {"Intake.P101.Speed", "Speed", -1, 2},
                {"Storage.T301.Level", "Level", -1, 2}};
  return {std::move(intake), std::move(fast)};
}

std::string trim_number_text(double value) {
  std::string text = fmt::format("{:.2f}", value);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

}  // namespace lumvar::app::store
