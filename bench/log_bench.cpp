#include <benchmark/benchmark.h>

#include "lumvar/log.hpp"

namespace log_bench {

// A filtered-out event must cost next to nothing: it sits on every hot path.
static void BM_LogFilteredOut(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter::parse("warn,opc_engine=info").filter);
  int value = 42;
  for (auto _ : state) {
    LUMVAR_DEBUG("tarnwick_core::comms", "chunk", lumvar::log::field("size", value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LogFilteredOut);

}  // namespace log_bench
