// What the server's thread spends decoding a request it then refuses: a 325 KB Write whose value is
// an array of 324,868 empty DataValues (one byte each on the wire, 192 in memory), beside the floor
// of a plain Write of one Int32, both decoded from their chunks with the options of a server of the
// default configuration.

#include <benchmark/benchmark.h>

#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/server/config.hpp"
#include "tarnwick/server/transport.hpp"

namespace request_decode_bench {

namespace {

using namespace tarnwick_types;

tarnwick_core::RequestMessage write_of(Variant value) {
  WriteValue v;
  v.node_id = NodeId(2, 1000U);
  v.attribute_id = 13;
  v.value = DataValue(std::move(value));
  WriteRequest write;
  write.request_header.request_handle = 1;
  write.nodes_to_write = std::vector<WriteValue>{std::move(v)};
  return tarnwick_core::RequestMessage(std::move(write));
}

// The chunks a client sends at the default buffer sizes.
std::vector<tarnwick_core::MessageChunk> chunks_of(tarnwick_core::RequestMessage request) {
  tarnwick_core::SecureChannel client(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>());
  tarnwick_core::SendBuffer out(65535, 0, 0);
  std::vector<tarnwick_core::MessageChunk> chunks;
  if (!out.write_message(1, std::move(request), client)) return chunks;
  while (out.can_encode()) {
    if (!out.encode_next_chunk(client)) break;
    auto bytes = out.pending_bytes();
    chunks.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    out.consume(bytes.size());
  }
  return chunks;
}

void decode_request(benchmark::State& state, const std::vector<tarnwick_core::MessageChunk>& chunks) {
  const auto options = tarnwick_server::TransportConfig::from(tarnwick_server::ServerConfig{}).decoding_options();
  tarnwick_core::SecureChannel server(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>(EncodingContext(options)));
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    auto decoded = tarnwick_core::Chunker::decode_request(chunks, server);
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DecodeRequest_PlainWrite(benchmark::State& state) {
  static const auto chunks = chunks_of(write_of(Variant(std::int32_t{7})));
  decode_request(state, chunks);
}

void BM_DecodeRequest_WriteOfEmptyDataValues(benchmark::State& state) {
  static const auto chunks = chunks_of(write_of(Variant(Array(std::vector<DataValue>(324'868)))));
  decode_request(state, chunks);
}

}  // namespace

BENCHMARK(BM_DecodeRequest_PlainWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeRequest_WriteOfEmptyDataValues)->Unit(benchmark::kMicrosecond);

}  // namespace request_decode_bench
