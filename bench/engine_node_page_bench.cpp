// The node page of a node of 100,000 references, each of a reference type of its own, beside
// another connection's Reads in the same engine: the CPU time for the page (from command to
// answer) of the page connection's threads, of the engine thread and of every thread the engine
// started, and each Read's time from command to answer while the page is made, against the same
// Reads while the engine has nothing else to do (the floor, measured in the same run). The page's
// server is our own, making the references as they are asked for; the reading connection's is the
// fast loopback server, so that its Reads wait only on the engine.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "../opc_engine/tests/wide_server.hpp"
#include "opc_engine/engine.hpp"
#include "engine_waits.hpp"
#include "temp_dir.hpp"
#include "ua_loopback.hpp"

namespace engine_node_page_bench {

namespace {

using namespace std::chrono_literals;
using opc_engine::ConnId;
using opc_engine::EngineShared;
using bench_engine::percentile;
using bench_engine::wait_until;

constexpr ConnId kPage{1}, kReader{2};
constexpr std::size_t kReferences = 100000;
constexpr auto kReadGap = 2ms;

std::set<int> threads_of_process() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return out;
}

// CPU seconds a thread has used so far (user and system).
double thread_cpu_seconds(int tid) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  FILE* f = std::fopen(fmt::format("/proc/self/task/{}/stat", tid).c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  const char* p = std::strrchr(buf, ')');
  if (!p || n == 0) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / tick;
}

std::string thread_name(int tid) {
  FILE* f = std::fopen(fmt::format("/proc/self/task/{}/comm", tid).c_str(), "r");
  if (!f) return {};
  char buf[64] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string name(buf, n);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// CPU seconds the threads of each name have used so far.
std::map<std::string, double> cpu_by_name(const std::set<int>& threads) {
  std::map<std::string, double> out;
  for (int tid : threads) out[thread_name(tid)] += thread_cpu_seconds(tid);
  return out;
}

void BM_NodePageBesideRead(benchmark::State& state) {
  bench_tmp::TempDir dir{"node-page"};
  wide_server::WideServer server(dir.path, {.references = kReferences});
  if (!server.started()) {
    state.SkipWithError(server.why().c_str());
    return;
  }
  bench_loopback::FastUaServer reads_server;
  const auto before = threads_of_process();
  auto engine = bench_engine::connected_engine(dir.path / "pki", {{kPage, server.url()}, {kReader, reads_server.url()}});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  auto& shared = *engine->shared();
  // The threads the engine started (its own and those it keeps for blocking work).
  std::set<int> engine_threads;
  for (int tid : threads_of_process()) {
    if (!before.contains(tid)) engine_threads.insert(tid);
  }

  bench_engine::TimedReads read_ms(*engine, kReader, kReadGap);
  const opc_engine::NodeId node{wide_server::kNs, std::string("Refs")};
  std::vector<double> floor, during, page_ms, page_cpu_ms, page_thread_cpu_ms, engine_thread_cpu_ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) floor.push_back(read_ms());
    const auto id = read_ms.next_id();
    const auto by_name0 = cpu_by_name(engine_threads);
    const auto asked = std::chrono::steady_clock::now();
    engine->send(opc_engine::cmd::BrowseReferences{kPage, id, node});
    const auto deadline = asked + 300s;
    while (!shared.read([&](const EngineShared& s) { return s.answers.contains(id); })) {
      during.push_back(read_ms());
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the node page did not come within 300 s");
        return;
      }
    }
    page_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    // The page's work runs on its connection's threads; the engine thread only passes commands on.
    const auto by_name = cpu_by_name(engine_threads);
    auto used_ms = [&](const std::string& name) {
      const auto now = by_name.find(name), then = by_name0.find(name);
      return ((now == by_name.end() ? 0.0 : now->second) - (then == by_name0.end() ? 0.0 : then->second)) * 1000.0;
    };
    // Every thread's: the reader's Reads in the meantime are in it too, a few ms.
    double all_ms = 0;
    for (const auto& [name, seconds] : by_name) all_ms += used_ms(name);
    page_cpu_ms.push_back(all_ms);
    page_thread_cpu_ms.push_back(used_ms(fmt::format("opc-conn-{}", kPage.value)));
    engine_thread_cpu_ms.push_back(used_ms("opc-engine"));
    rows = shared.read([&](const EngineShared& s) {
      const auto* r = std::get_if<opc_engine::answer::References>(&s.answers.at(id).answer);
      return r ? r->references.size() : 0;
    });
  }
  const double floor_p99 = percentile(floor, 0.99), during_p99 = percentile(during, 0.99);
  state.counters["floor_p50_ms"] = percentile(floor, 0.5);
  state.counters["floor_p99_ms"] = floor_p99;
  state.counters["during_p50_ms"] = percentile(during, 0.5);
  state.counters["during_p99_ms"] = during_p99;
  state.counters["during_max_ms"] = percentile(during, 1.0);
  state.counters["reads_during"] = static_cast<double>(during.size());
  state.counters["p99_ratio"] = floor_p99 > 0 ? during_p99 / floor_p99 : 0;
  state.counters["page_ms"] = percentile(page_ms, 0.5);
  state.counters["engine_cpu_ms"] = percentile(page_cpu_ms, 0.5);
  state.counters["page_thread_cpu_ms"] = percentile(page_thread_cpu_ms, 0.5);
  state.counters["engine_thread_cpu_ms"] = percentile(engine_thread_cpu_ms, 0.5);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["read_failures"] = static_cast<double>(read_ms.failures());
}
BENCHMARK(BM_NodePageBesideRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

}  // namespace engine_node_page_bench
