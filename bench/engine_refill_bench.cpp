// A folder of 200,000 children browsed again, the server listing others each time, beside another
// connection's Reads in the same engine and a thread that takes the engine's lock as another
// connection's answer does: each Read's time from command to stored answer, and each wait for the
// lock, while the refill runs, against the same with the engine idle (the floor, measured in the
// same run). The refill's steps hold the lock one at a time; the longest wait is the longest the
// window's values stop. The folder's server is our own, making the children as they are asked for;
// the reading connection's is the fast loopback server, so that its Reads wait only on the engine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../opc_engine/tests/wide_server.hpp"
#include "engine_waits.hpp"
#include "opc_engine/engine.hpp"
#include "temp_dir.hpp"
#include "ua_loopback.hpp"

namespace engine_refill_bench {

namespace {

using namespace std::chrono_literals;
using bench_engine::percentile;
using opc_engine::ConnId;
using opc_engine::EngineShared;

constexpr ConnId kFolder{1}, kReader{2};
constexpr std::size_t kChildren = 200000;
constexpr auto kReadGap = 2ms;

// Takes the engine's lock for writing every millisecond, as a connection storing an answer does,
// and keeps how long each wait for it took, in ms, apart for the floor and for the refill.
class LockWaits {
 public:
  explicit LockWaits(EngineShared& shared) : shared_(shared), thread_([this] { run(); }) {}
  ~LockWaits() {
    phase_ = kStop;
    thread_.join();
  }
  void measure_floor() { phase_ = kFloor; }
  void measure_refill() { phase_ = kRefill; }
  void pause() { phase_ = kPaused; }
  std::vector<double> floor() {
    std::lock_guard lock(mutex_);
    return floor_;
  }
  std::vector<double> refill() {
    std::lock_guard lock(mutex_);
    return refill_;
  }

 private:
  enum Phase : int { kPaused, kFloor, kRefill, kStop };
  void run() {
    while (phase_ != kStop) {
      const int phase = phase_;
      const auto asked = std::chrono::steady_clock::now();
      { std::unique_lock lock(shared_.mutex); }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
      if (phase == kFloor || phase == kRefill) {
        std::lock_guard lock(mutex_);
        (phase == kFloor ? floor_ : refill_).push_back(ms);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  EngineShared& shared_;
  std::atomic<int> phase_{kPaused};
  std::mutex mutex_;
  std::vector<double> floor_, refill_;
  std::thread thread_;
};

void BM_FolderRefillBesideRead(benchmark::State& state) {
  bench_tmp::TempDir dir{"folder-refill"};
  wide_server::WideServer server(dir.path, {.children = kChildren, .changing = true});
  if (!server.started()) {
    state.SkipWithError(server.why().c_str());
    return;
  }
  bench_loopback::FastUaServer reads_server;
  auto engine = bench_engine::connected_engine(dir.path / "pki", {{kFolder, server.url()}, {kReader, reads_server.url()}});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  auto& shared = *engine->shared();
  bench_engine::TimedReads read_ms(*engine, kReader, kReadGap);
  const opc_engine::NodeId folder{wide_server::kNs, std::string("Folder")};
  const auto browse = [&](opc_engine::RequestId id) {
    engine->send(opc_engine::cmd::Browse{kFolder, id, folder});
  };
  const auto answered = [&](opc_engine::RequestId id) {
    return shared.read([&](const EngineShared& s) { return s.answers.contains(id); });
  };
  // The folder filled once: each Browse measured replaces 200,000 children with 200,000 others.
  const auto first = read_ms.next_id();
  browse(first);
  if (!shared.wait_for_answer(first, 300s)) {
    state.SkipWithError("the folder was not browsed within 300 s");
    return;
  }
  LockWaits waits(shared);
  std::vector<double> floor, during, refill_ms;
  std::size_t held = 0;
  for (auto _ : state) {
    waits.measure_floor();
    for (int i = 0; i < 200; ++i) floor.push_back(read_ms());
    waits.measure_refill();
    const auto id = read_ms.next_id();
    const auto asked = std::chrono::steady_clock::now();
    browse(id);
    const auto deadline = asked + 300s;
    while (!answered(id)) {
      during.push_back(read_ms());
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the refill did not end within 300 s");
        return;
      }
    }
    waits.pause();
    refill_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    held = shared.read([&](const EngineShared& s) { return s.find_record(kFolder)->nodes.size(); });
  }
  const auto lock_floor = waits.floor(), lock_refill = waits.refill();
  const double floor_p99 = percentile(floor, 0.99), during_p99 = percentile(during, 0.99);
  const double lock_floor_p99 = percentile(lock_floor, 0.99), lock_refill_p99 = percentile(lock_refill, 0.99);
  state.counters["floor_p99_ms"] = floor_p99;
  state.counters["during_p50_ms"] = percentile(during, 0.5);
  state.counters["during_p99_ms"] = during_p99;
  state.counters["during_max_ms"] = percentile(during, 1.0);
  state.counters["p99_ratio"] = floor_p99 > 0 ? during_p99 / floor_p99 : 0;
  state.counters["reads_during"] = static_cast<double>(during.size());
  state.counters["lock_floor_p99_ms"] = lock_floor_p99;
  state.counters["lock_floor_max_ms"] = percentile(lock_floor, 1.0);
  state.counters["lock_p99_ms"] = lock_refill_p99;
  state.counters["lock_max_ms"] = percentile(lock_refill, 1.0);
  state.counters["lock_p99_ratio"] = lock_floor_p99 > 0 ? lock_refill_p99 / lock_floor_p99 : 0;
  state.counters["lock_waits"] = static_cast<double>(lock_refill.size());
  state.counters["refill_ms"] = percentile(refill_ms, 0.5);
  state.counters["nodes_held"] = static_cast<double>(held);
  state.counters["read_failures"] = static_cast<double>(read_ms.failures());
}
BENCHMARK(BM_FolderRefillBesideRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

}  // namespace engine_refill_bench
