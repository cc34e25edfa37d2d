// TranslateBrowsePathsToNodeIds on the bench simulator (its defaults), by the path's depth: paths
// from PropertyType whose elements alternate (all references, inverse, a property's name) and
// (HasTypeDefinition, forward, "PropertyType"), so that every second element returns to the start
// across the border between the standard nodes' manager and the plant's; and paths that bounce
// between Objects and the plant's folder, by their length. The figures per request are the wall
// time of the exchange and the CPU of the simulator's thread, with a Read of one value as the
// floor of the same run, and the result's status.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "anonymous_endpoint.hpp"
#include "sim_thread.hpp"
#include "tarnwick/client/session.hpp"

namespace sim_translate_bench {

namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;
using ua::NodeId;

ua::RelativePathElement element(std::uint32_t type, bool inverse, std::uint16_t ns, const char* name) {
  ua::RelativePathElement e;
  e.reference_type_id = NodeId(0, type);
  e.is_inverse = inverse;
  e.include_subtypes = true;
  e.target_name = ua::QualifiedName(ns, ua::UAString(name));
  return e;
}

ua::RelativePathElement property_named(const char* name) { return element(31, true, 0, name); }

ua::BrowsePath bouncing(NodeId start, const ua::RelativePathElement& there, const ua::RelativePathElement& back,
                        std::size_t elements) {
  ua::BrowsePath p;
  p.starting_node = std::move(start);
  p.relative_path.elements.emplace();
  for (std::size_t i = 0; i < elements; ++i) p.relative_path.elements->push_back(i % 2 == 0 ? there : back);
  return p;
}

// One session against a fresh simulator; each iteration sends `request` once and is timed by hand.
void measure(benchmark::State& state, const ua::BrowsePath& path) {
  using namespace tarnwick_client;
  bench_sim::TempDir dir{"translate"};
  bench_sim::SimThread sim(bench_sim::options(dir.path / "sim-pki"));
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto config = bench_sim::client_config(dir.path, "client");
  config.request_timeout = 120s;
  auto client = Client::create(config);
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  auto session = Session::create(*client, bench_loopback::anonymous_none_endpoint(sim.url()), identity::Anonymous{});
  asio::io_context io;
  std::string failure;
  bool done = false;
  double server_ms = 0, floor_ms = 0, floor_server_ms = 0;
  std::size_t floors = 0;
  ua::StatusCode status = ua::StatusCode::BadUnexpectedError;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto body = [&]() -> asio::awaitable<void> {
      auto link = session->watch_state();
      co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      auto send = [&](tarnwick_core::RequestMessage m) { return session->send(std::move(m)); };
      for (auto _ : state) {
        // The floor: a Read of the server's state, in the same session just before.
        ua::ReadRequest read;
        read.request_header = session->make_request_header();
        read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(NodeId(0, 2259U))};
        const double floor_cpu = sim.cpu_ms();
        const auto f0 = Clock::now();
        auto read_reply = co_await send(tarnwick_core::RequestMessage(std::move(read)));
        floor_ms += std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
        floor_server_ms += sim.cpu_ms() - floor_cpu;
        ++floors;
        ua::TranslateBrowsePathsToNodeIdsRequest request;
        request.request_header = session->make_request_header();
        request.browse_paths = std::vector<ua::BrowsePath>{path};
        const double cpu0 = sim.cpu_ms();
        const auto t0 = Clock::now();
        auto reply = co_await send(tarnwick_core::RequestMessage(std::move(request)));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        server_ms += sim.cpu_ms() - cpu0;
        const auto* r = reply ? reply->get_if<ua::TranslateBrowsePathsToNodeIdsResponse>() : nullptr;
        if (!read_reply || !r || !r->results || r->results->size() != 1) {
          failure = "no answer";
          break;
        }
        status = r->results->front().status_code;
      }
      done = true;
    };
    co_await (session->event_loop().run([](const SessionEvent&) {}) || body());
    done = true;
  }, asio::detached);
  while (!done) io.run_for(20ms);
  session->stop();
  io.run_for(500ms);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["server_ms"] = server_ms / n;
  state.counters["floor_ms"] = floors ? floor_ms / static_cast<double>(floors) : 0;
  state.counters["floor_server_ms"] = floors ? floor_server_ms / static_cast<double>(floors) : 0;
  state.counters["elements"] = static_cast<double>(path.relative_path.elements->size());
  state.counters["refused"] = status == ua::StatusCode::BadQueryTooComplex ? 1 : 0;
  state.SetLabel(std::string(status.text()));
}

// Argument 0: the property's name (0: EngineeringUnits, 1: InputArguments); 1: the elements.
void BM_SimTranslateByDepth(benchmark::State& state) {
  const char* name = state.range(0) == 0 ? "EngineeringUnits" : "InputArguments";
  measure(state, bouncing(NodeId(0, 68U), property_named(name), element(40, false, 0, "PropertyType"),
                          static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_SimTranslateByDepth)
    ->ArgNames({"input_arguments", "depth"})
    ->ArgsProduct({{0, 1}, {2, 8, 16, 24, 32, 64}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Objects and the plant's folder, back and forth, by the path's elements.
void BM_SimTranslateBouncing(benchmark::State& state) {
  measure(state, bouncing(NodeId(0, 85U), element(33, false, 2, "Plant"), element(33, true, 0, "Objects"),
                          static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_SimTranslateBouncing)
    ->ArgName("elements")
    ->Arg(2)
    ->Arg(1000)
    ->Arg(16384)
    ->Arg(131072)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace sim_translate_bench
