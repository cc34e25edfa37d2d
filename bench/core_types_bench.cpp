// Encode and decode speed of the core types, each next to a memcpy of the same bytes.
//
// Counters: ns_per_item (time per DataValue / Int32 element / NodeId) and bytes_per_second (MB/s
// of wire bytes). The *_Memcpy benchmarks copy exactly the wire bytes of the matching case.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/types/types.hpp"

namespace core_types_bench {

using namespace tarnwick_types;

namespace {

constexpr std::size_t kDataValues = 10'000;
constexpr std::size_t kInt32s = 1'000'000;
constexpr std::size_t kNodeIds = 10'000;

// Reports ns per item directly from the measured time.
struct ItemTimer {
  benchmark::State& state;
  std::size_t items;
  std::size_t bytes;
  // Reports on destruction. items and bytes are per iteration, so the totals need the final
  // iteration count, and the benchmarks therefore build this only after their timed loop.
  ~ItemTimer() {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // kIsRate divides the value by the elapsed seconds and kInvert turns the result over. With 100
    // iterations of 10,000 items in 0.02 s, the value is 0.001, the rate 0.05 and the inverse 20
    // ns per item.
    state.counters["ns_per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations() * items) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
};

EncodingContext bench_ctx() {
  DecodingOptions o;
  // Must stay above kInt32s, or the million-element array would exceed the limit when decoded.
  o.max_array_length = 2'000'000;
  o.max_string_length = 1 << 20;
  o.max_byte_string_length = 1 << 20;
  return EncodingContext(o);
}

std::vector<DataValue> make_data_values() {
  std::vector<DataValue> v;
  v.reserve(kDataValues);
  for (std::size_t i = 0; i < kDataValues; ++i) {
    DataValue dv(Variant(static_cast<double>(i) * 0.5));
    // Status Good travels as an absent status: 1 + 9 + 8 + 8 = 26 bytes.
    dv.source_timestamp = DateTime::from_ticks(133'000'000'000'000'000 + static_cast<std::int64_t>(i));
    // 100 ticks after the source time of the same element, so the two stamps differ in every value
    // and both have to be written.
    dv.server_timestamp = DateTime::from_ticks(133'000'000'000'000'100 + static_cast<std::int64_t>(i));
    v.push_back(std::move(dv));
  }
  return v;
}

// Drops the result of each encode, so a caller that depends on complete output has to check the
// size, as BM_DataValue_Decode does.
std::vector<std::uint8_t> encode_all(const std::vector<DataValue>& values, const EncodingContext& ctx) {
  std::vector<std::uint8_t> out;
  BinaryWriter w(out);
  for (const auto& v : values) (void)v.encode_binary(w, ctx);
  // w outlives the return expression, so the writer is finished here, before out is handed back.
  w.finish();
  return out;
}

void BM_DataValue_Encode(benchmark::State& state) {
  auto ctx = bench_ctx();
  auto values = make_data_values();
  std::vector<std::uint8_t> out;
  // Reserved outside the loop: clear() keeps the capacity, so 260,000 bytes fit in each pass
  // without reallocation.
  out.reserve(kDataValues * 26);
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    {
      // The inner scope ends the writer before out.size() is read.
      BinaryWriter w(out);
      for (const auto& v : values) {
        auto r = v.encode_binary(w, ctx);
        benchmark::DoNotOptimize(r);
      }
    }
    bytes = out.size();
    benchmark::ClobberMemory();
  }
  // An unnamed temporary, destroyed at the end of this statement, so it reports at once. It copies
  // bytes when built; built before the loop, it would report 0.
  ItemTimer{state, kDataValues, bytes};
}
BENCHMARK(BM_DataValue_Encode);

void BM_DataValue_Decode(benchmark::State& state) {
  auto ctx = bench_ctx();
  auto wire = encode_all(make_data_values(), ctx);
  // Catches an encode that failed or changed its layout. The per-item figures and the memcpy case
  // both assume 26 bytes a value, and the error keeps the loop below from running.
  if (wire.size() != kDataValues * 26) state.SkipWithError("unexpected wire size");
  std::vector<DataValue> out;
  out.reserve(kDataValues);
  for (auto _ : state) {
    out.clear();
    // A reader moves forward through the wire bytes, so each pass needs a new one to start again
    // at the first value.
    BinaryReader r(wire);
    // As the array decoder does: each element decoded in place into a reused vector.
    for (std::size_t i = 0; i < kDataValues; ++i) {
      // Stays within the reserved capacity, so no element moves. Destroying the previous pass's
      // values in clear() is part of the measured time.
      out.emplace_back();
      auto e = DataValue::decode_into(r, ctx, out.back());
      benchmark::DoNotOptimize(e);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ItemTimer{state, kDataValues, wire.size()};
}
BENCHMARK(BM_DataValue_Decode);

void BM_DataValue_Memcpy(benchmark::State& state) {
  // Filling both buffers here touches their memory before timing starts, so the loop measures the
  // copy and not first use of the pages.
  std::vector<std::uint8_t> src(kDataValues * 26, 7), dst(kDataValues * 26);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  ItemTimer{state, kDataValues, src.size()};
}
BENCHMARK(BM_DataValue_Memcpy);

Variant make_int_array() {
  std::vector<std::int32_t> v(kInt32s);
  // The largest element is 999,999 * 7 = 6,999,993, well inside the int32 range.
  for (std::size_t i = 0; i < kInt32s; ++i) v[i] = static_cast<std::int32_t>(i * 7);
  return Variant(Array(std::move(v)));
}

void BM_Int32Array_Encode(benchmark::State& state) {
  auto ctx = bench_ctx();
  Variant v = make_int_array();
  // The output is sized once from byte_len and written in place: no zero fill, no regrowth.
  std::vector<std::uint8_t> out(v.byte_len(ctx));
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = encode_into(v, std::span<std::uint8_t>(out), ctx);
    benchmark::DoNotOptimize(r);
    n = *r;
    benchmark::ClobberMemory();
  }
  ItemTimer{state, kInt32s, n};
}
BENCHMARK(BM_Int32Array_Encode);

// The same through the vector writer, as encode_to_vec does: a byte buffer reserved once, grown
// by the writer without a fill.
template <class Buffer>
void encode_int32_array_growing(benchmark::State& state) {
  auto ctx = bench_ctx();
  Variant v = make_int_array();
  // Buffer needs reserve, clear and size, and BinaryWriter must accept it. Both instantiations run
  // this same loop, so their difference comes from the buffer type.
  Buffer out;
  // 4 bytes an element plus room for the header: the 4,000,005 wire bytes fit in 4,000,016, so the
  // buffer is not reallocated while encoding.
  out.reserve(kInt32s * 4 + 16);
  for (auto _ : state) {
    out.clear();
    {
      BinaryWriter w(out);
      auto r = v.encode_binary(w, ctx);
      benchmark::DoNotOptimize(r);
    }
    benchmark::ClobberMemory();
  }
  // clear() runs at the start of a pass, so after the loop out still holds the last pass's bytes.
  ItemTimer{state, kInt32s, out.size()};
}
void BM_Int32Array_EncodeVector(benchmark::State& state) { encode_int32_array_growing<ByteBuffer>(state); }
BENCHMARK(BM_Int32Array_EncodeVector);
// For comparison: a std::vector, whose growth zero-fills every byte before the writer writes it.
void BM_Int32Array_EncodeStdVector(benchmark::State& state) {
  encode_int32_array_growing<std::vector<std::uint8_t>>(state);
}
BENCHMARK(BM_Int32Array_EncodeStdVector);

void BM_Int32Array_Decode(benchmark::State& state) {
  auto ctx = bench_ctx();
  auto wire = *encode_to_vec(make_int_array(), ctx);
  for (auto _ : state) {
    BinaryReader r(wire);
    // The Variant is created and destroyed in every pass, so both are timed, unlike the DataValue
    // case with its reused vector.
    auto v = Variant::decode_binary(r, ctx);
    benchmark::DoNotOptimize(v);
  }
  ItemTimer{state, kInt32s, wire.size()};
}
BENCHMARK(BM_Int32Array_Decode);

void BM_Int32Array_Memcpy(benchmark::State& state) {
  // The wire form is 1 byte for the Variant's type, 4 for the array length and 4 per element,
  // hence the 5.
  std::vector<std::uint8_t> src(kInt32s * 4 + 5, 7), dst(kInt32s * 4 + 5);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  ItemTimer{state, kInt32s, src.size()};
}
BENCHMARK(BM_Int32Array_Memcpy);

std::vector<NodeId> make_node_ids() {
  std::vector<NodeId> v;
  v.reserve(kNodeIds);
  // Names run from Plant.Tank0.Level to Plant.Tank999.Level, 17 to 19 characters, each used ten
  // times. The formatted string lives until the end of the statement, so the view stays valid
  // during the constructor call.
  for (std::size_t i = 0; i < kNodeIds; ++i) v.emplace_back(2, std::string_view(fmt::format("Plant.Tank{}.Level", i % 1000)));
  return v;
}

void BM_StringNodeId_Encode(benchmark::State& state) {
  auto ctx = bench_ctx();
  auto ids = make_node_ids();
  std::vector<std::uint8_t> out;
  // A string NodeId takes 1 encoding byte, 2 for the namespace, 4 for the length and the text: 24
  // to 26 bytes here, so 32 each is enough.
  out.reserve(kNodeIds * 32);
  for (auto _ : state) {
    out.clear();
    {
      BinaryWriter w(out);
      for (const auto& id : ids) {
        auto r = id.encode_binary(w, ctx);
        benchmark::DoNotOptimize(r);
      }
    }
    benchmark::ClobberMemory();
  }
  ItemTimer{state, kNodeIds, out.size()};
}
BENCHMARK(BM_StringNodeId_Encode);

void BM_StringNodeId_Decode(benchmark::State& state) {
  auto ctx = bench_ctx();
  std::vector<std::uint8_t> wire;
  {
    BinaryWriter w(wire);
    for (const auto& id : make_node_ids()) (void)id.encode_binary(w, ctx);
  }
  std::vector<NodeId> out;
  out.reserve(kNodeIds);
  for (auto _ : state) {
    out.clear();
    BinaryReader r(wire);
    // Decoding returns a new NodeId that is then moved into out, so the move counts in the time,
    // whereas DataValue decodes in place.
    for (std::size_t i = 0; i < kNodeIds; ++i) out.push_back(std::move(*NodeId::decode_binary(r, ctx)));
    benchmark::DoNotOptimize(out.data());
  }
  ItemTimer{state, kNodeIds, wire.size()};
}
BENCHMARK(BM_StringNodeId_Decode);

void BM_StringNodeId_Memcpy(benchmark::State& state) {
  auto ctx = bench_ctx();
  // Name lengths vary with the number's digits, so the byte count comes from a real encode and not
  // from a fixed size per item.
  std::vector<std::uint8_t> src;
  {
    BinaryWriter w(src);
    for (const auto& id : make_node_ids()) (void)id.encode_binary(w, ctx);
  }
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  ItemTimer{state, kNodeIds, src.size()};
}
BENCHMARK(BM_StringNodeId_Memcpy);

}  // namespace

}  // namespace core_types_bench
