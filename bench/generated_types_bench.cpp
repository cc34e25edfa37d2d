// Decode and encode of the two big responses: a ReadResponse with 10,000 DataValues (Double, status,
// two timestamps) and a BrowseResponse with 1,000 references named by string NodeIds. The core's
// DataValue array decode of the same values and a memcpy of the same bytes run alongside as the
// references.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarnwick/types/generated/types.hpp"

namespace generated_types_bench {

namespace {

using namespace tarnwick_types;

// These counts both size the responses and divide the times in report(), so changing one keeps the
// per-item figure in step.
constexpr int kValues = 10000;
constexpr int kReferences = 1000;

ReadResponse make_read_response() {
  ReadResponse r;
  r.response_header.request_handle = 1;
  // The array is optional, so it has to be created before it can be reserved or filled.
  r.results.emplace();
  r.results->reserve(kValues);
  for (int i = 0; i < kValues; ++i) {
    DataValue v(Variant(1.5 * i));
    v.status = StatusCode::Good;
    // Source times advance one tick per value and server times run 100 ticks ahead, so
    // neighbouring values differ in their bytes.
    v.source_timestamp = DateTime::from_ticks(133'000'000'000'000'000LL + i);
    v.server_timestamp = DateTime::from_ticks(133'000'000'000'000'100LL + i);
    r.results->push_back(std::move(v));
  }
  return r;
}

// The index goes into three strings, so reference 7 has Plant.Area1.Tank7.Level, Tank7 and Tank 7.
// Decoding therefore has many short strings to build, unlike the numeric ReadResponse.
BrowseResponse make_browse_response() {
  BrowseResponse r;
  BrowseResult result;
  result.references.emplace();
  for (int i = 0; i < kReferences; ++i) {
    ReferenceDescription d;
    d.reference_type_id = NodeId::ns0(47);
    d.is_forward = true;
    d.node_id = ExpandedNodeId(NodeId(2, "Plant.Area1.Tank" + std::to_string(i) + ".Level"));
    d.browse_name = QualifiedName(2, UAString("Tank" + std::to_string(i)));
    d.display_name = LocalizedText(UAString("en"), UAString("Tank " + std::to_string(i)));
    d.node_class = NodeClass::Variable;
    d.type_definition = ExpandedNodeId(NodeId::ns0(63));
    result.references->push_back(std::move(d));
  }
  r.results = std::vector<BrowseResult>{std::move(result)};
  return r;
}

// Encodes once and copies the result into a plain vector, the input of the decode and memcpy
// loops. The encoding must succeed, as its result is dereferenced at once.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& v, const EncodingContext& ctx) {
  auto bytes = *encode_to_vec(v, ctx);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The rate flag divides the item total by the measured time and the invert flag turns that over.
// 1,000 iterations of 10,000 items in one second give 10,000,000 items per second, so 0.0000001 s,
// or 100 ns, per item.
void report(benchmark::State& state, std::size_t bytes, int items) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["ns_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * items,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The decoded response is destroyed inside the loop, so freeing its values counts in the time as
// well.
void BM_ReadResponseDecode(benchmark::State& state) {
  EncodingContext ctx;
  auto bytes = bytes_of(make_read_response(), ctx);
  for (auto _ : state) {
    auto r = decode_from<ReadResponse>(bytes, ctx);
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes.size(), kValues);
}
BENCHMARK(BM_ReadResponseDecode);

void BM_ReadResponseCoreArrayDecode(benchmark::State& state) {
  EncodingContext ctx;
  auto resp = make_read_response();
  // Only the results array is encoded, without the response around it. The gap to
  // BM_ReadResponseDecode is thus the cost of the rest of the response.
  auto bytes = bytes_of(resp.results, ctx);
  for (auto _ : state) {
    // Must name the type of the results member, since the bytes were written from it.
    auto r = decode_from<std::optional<std::vector<DataValue>>>(bytes, ctx);
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes.size(), kValues);
}
BENCHMARK(BM_ReadResponseCoreArrayDecode);

void BM_ReadResponseEncode(benchmark::State& state) {
  EncodingContext ctx;
  auto resp = make_read_response();
  std::vector<std::uint8_t> out;
  std::size_t n = 0;
  for (auto _ : state) {
    // Clearing a vector keeps its capacity, so once it has grown, later iterations write without
    // reallocating.
    out.clear();
    BinaryWriter w(out);
    benchmark::DoNotOptimize(resp.encode_binary(w, ctx));
    // A new writer is made per iteration, so this is the size of one response, as report()
    // expects.
    n = w.written();
  }
  report(state, n, kValues);
}
BENCHMARK(BM_ReadResponseEncode);

void BM_ReadResponseMemcpy(benchmark::State& state) {
  EncodingContext ctx;
  auto bytes = bytes_of(make_read_response(), ctx);
  // Allocated before the loop, so the copy alone is timed.
  std::vector<std::uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    // Makes the compiler treat the copied bytes as read; without it the memcpy could be dropped as
    // having no effect.
    benchmark::ClobberMemory();
  }
  report(state, bytes.size(), kValues);
}
BENCHMARK(BM_ReadResponseMemcpy);

void BM_BrowseResponseDecode(benchmark::State& state) {
  EncodingContext ctx;
  auto bytes = bytes_of(make_browse_response(), ctx);
  for (auto _ : state) {
    auto r = decode_from<BrowseResponse>(bytes, ctx);
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes.size(), kReferences);
}
BENCHMARK(BM_BrowseResponseDecode)->Unit(benchmark::kMicrosecond);

// Shared by the two encode benchmarks below, so that they differ in the buffer type alone. The
// buffer needs a default constructor, clear() and a BinaryWriter that accepts it.
template <class Buffer>
void encode_browse_response(benchmark::State& state) {
  EncodingContext ctx;
  auto resp = make_browse_response();
  Buffer out;
  std::size_t n = 0;
  for (auto _ : state) {
    out.clear();
    BinaryWriter w(out);
    benchmark::DoNotOptimize(resp.encode_binary(w, ctx));
    n = w.written();
  }
  report(state, n, kReferences);
}

void BM_BrowseResponseEncode(benchmark::State& state) { encode_browse_response<std::vector<std::uint8_t>>(state); }
BENCHMARK(BM_BrowseResponseEncode)->Unit(benchmark::kMicrosecond);

// The same into a ByteBuffer, as encode_to_vec and the message writers write: growth leaves the new
// bytes unfilled, so the figure is the encoder's alone.
void BM_BrowseResponseEncodeBuffer(benchmark::State& state) { encode_browse_response<ByteBuffer>(state); }
BENCHMARK(BM_BrowseResponseEncodeBuffer)->Unit(benchmark::kMicrosecond);

// Copies the bytes of the browse response itself, so its figure compares with the browse decode
// and encode, not with the larger read response.
void BM_BrowseResponseMemcpy(benchmark::State& state) {
  EncodingContext ctx;
  auto bytes = bytes_of(make_browse_response(), ctx);
  std::vector<std::uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  report(state, bytes.size(), kReferences);
}
BENCHMARK(BM_BrowseResponseMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace generated_types_bench
