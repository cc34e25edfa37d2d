// What a Read answer takes in the client's memory once decoded, per byte received, for the value
// shapes that take the most (elements of a byte or five on the wire that are whole objects in
// memory), beside the floor of an array of Doubles (eight bytes either way). Each answer is about
// 1 MB, in nested arrays within the client's array limit. `unbounded_per_byte` is the shape's
// own amplification (decoded with no size bound); `refused` whether the client, with its default
// options, refuses it, and `held_per_byte` what it then keeps (0 when refused). The ratio to the
// floor is the figure to watch: the client's bound (32 bytes a byte) keeps every shape's cost
// within 32 / floor whatever it is.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "tarnwick/client/config.hpp"
#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"

namespace client_decoded_memory_bench {

namespace {

using namespace tarnwick_types;

constexpr std::size_t kOuter = 10, kInner = 100'000;

std::size_t heap_held() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A Read answer of one value: kOuter Variants, each an array of `inner` copies of `element`.
template <class T>
tarnwick_core::ResponseMessage answer_of(const T& element, std::size_t inner = kInner) {
  std::vector<Variant> outer(kOuter, Variant(Array(std::vector<T>(inner, element))));
  ReadResponse read;
  read.response_header.request_handle = 1;
  read.results = std::vector<DataValue>{DataValue(Variant(Array(std::move(outer))))};
  return tarnwick_core::ResponseMessage(std::move(read));
}

// The chunks a server sends at the default buffer sizes.
std::vector<tarnwick_core::MessageChunk> chunks_of(const tarnwick_core::ResponseMessage& response) {
  tarnwick_core::SecureChannel server(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>());
  tarnwick_core::SendBuffer out(65535, 0, 0);
  std::vector<tarnwick_core::MessageChunk> chunks;
  if (!out.write_message(1, response, server)) return chunks;
  while (out.can_encode()) {
    if (!out.encode_next_chunk(server)) break;
    auto bytes = out.pending_bytes();
    chunks.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    out.consume(bytes.size());
  }
  return chunks;
}

// The options a session of the default client configuration decodes with; `bounded` false: no
// decoded-size bound, to measure the shape itself.
DecodingOptions client_options(bool bounded) {
  const tarnwick_client::ClientConfig config;
  DecodingOptions o;
  o.max_string_length = config.max_string_length;
  o.max_byte_string_length = config.max_byte_string_length;
  o.max_array_length = config.max_array_length;
  if (bounded) {
    o.max_decoded_size_ratio = config.max_decoded_size_ratio;
    o.decoded_size_floor = config.decoded_size_floor;
  }
  return o;
}

// Decodes the chunks; the heap the decoded answer holds, 0 when it was refused.
std::size_t decoded_bytes(const std::vector<tarnwick_core::MessageChunk>& chunks, bool bounded, bool& refused) {
  tarnwick_core::SecureChannel client(
      std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
      std::make_shared<tarnwick_core::SharedEncodingContext>(EncodingContext(client_options(bounded))));
  const std::size_t before = heap_held();
  auto decoded = tarnwick_core::Chunker::decode_response(chunks, client);
  const std::size_t after = heap_held();
  refused = !decoded;
  benchmark::DoNotOptimize(decoded);
  return decoded ? after - std::min(before, after) : 0;
}

std::size_t wire_bytes(const std::vector<tarnwick_core::MessageChunk>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

// The floor shape's bytes a byte, measured once per run beside the shapes.
double floor_per_byte() {
  static const double figure = [] {
    const auto chunks = chunks_of(answer_of(1.5, kInner / 8));
    bool refused = false;
    return static_cast<double>(decoded_bytes(chunks, false, refused)) / static_cast<double>(wire_bytes(chunks));
  }();
  return figure;
}

template <class T>
void measure(benchmark::State& state, const T& element) {
  const auto chunks = chunks_of(answer_of(element, std::is_same_v<T, double> ? kInner / 8 : kInner));
  const double wire = static_cast<double>(wire_bytes(chunks));
  double unbounded = 0, held = 0;
  bool refused = false;
  for (auto _ : state) {
    bool ignored = false;
    unbounded = static_cast<double>(decoded_bytes(chunks, false, ignored)) / wire;
    held = static_cast<double>(decoded_bytes(chunks, true, refused)) / wire;
  }
  state.counters["wire_bytes"] = wire;
  state.counters["unbounded_per_byte"] = unbounded;
  state.counters["floor_per_byte"] = floor_per_byte();
  state.counters["ratio"] = unbounded / floor_per_byte();
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["held_per_byte"] = held;
}

void BM_ClientDecodedMemory_Doubles(benchmark::State& state) { measure(state, 1.5); }
void BM_ClientDecodedMemory_NullVariants(benchmark::State& state) { measure(state, Variant()); }
void BM_ClientDecodedMemory_BoxedNullVariants(benchmark::State& state) {
  measure(state, Variant::from_variant(Variant()));
}
void BM_ClientDecodedMemory_EmptyArrays(benchmark::State& state) {
  measure(state, Variant(Array::empty(ScalarTypeId::Double)));
}
void BM_ClientDecodedMemory_EmptyDataValues(benchmark::State& state) { measure(state, DataValue()); }
void BM_ClientDecodedMemory_EmptyLocalizedTexts(benchmark::State& state) { measure(state, LocalizedText()); }
void BM_ClientDecodedMemory_EmptyDiagnosticInfos(benchmark::State& state) { measure(state, DiagnosticInfo()); }

}  // namespace

BENCHMARK(BM_ClientDecodedMemory_Doubles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_NullVariants)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_BoxedNullVariants)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_EmptyArrays)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_EmptyDataValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_EmptyLocalizedTexts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientDecodedMemory_EmptyDiagnosticInfos)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace client_decoded_memory_bench
