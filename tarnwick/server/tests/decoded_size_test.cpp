// A request decodes into no more than a bounded multiple of its own bytes, whatever values it
// carries: arrays of elements that take one byte on the wire and a hundred in memory (empty
// DataValues, DiagnosticInfos and LocalizedTexts, null Variants, null method arguments), which no
// operation limit bounds, are refused before they are made, also when spread over many operations;
// a request header's additional header, which nothing reads, stays its bytes. The decoder on its
// own, then the server on the wire, whose connection goes on.

#include <functional>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heap_peak.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "tarnwick/server/transport.hpp"

namespace decoded_size_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using tarnwick_core::RequestMessage;

namespace {

// The most heap one request may make the server take, per byte of the request.
constexpr std::size_t kMostPerByte = 12;

const ua::NodeId kState(0, 2259U);

// A Write of one value: an array of `count` default elements of T, which encode in one byte each.
template <class T>
RequestMessage write_array(std::size_t count) {
  ua::WriteValue value;
  value.node_id = kState;
  value.attribute_id = 13;
  value.value = ua::DataValue(ua::Variant(ua::Array(std::vector<T>(count))));
  ua::WriteRequest write;
  write.nodes_to_write = std::vector<ua::WriteValue>{std::move(value)};
  return RequestMessage(std::move(write));
}

// The same amplification spread over many operations, each array within any per-array bound.
RequestMessage write_many_arrays(std::size_t writes, std::size_t count) {
  ua::WriteValue value;
  value.node_id = kState;
  value.attribute_id = 13;
  value.value = ua::DataValue(ua::Variant(ua::Array(std::vector<ua::DataValue>(count))));
  ua::WriteRequest write;
  write.nodes_to_write = std::vector<ua::WriteValue>(writes, value);
  return RequestMessage(std::move(write));
}

RequestMessage call_with_null_arguments(std::size_t count) {
  ua::CallMethodRequest method;
  method.object_id = ua::NodeId(0, 2253U);
  method.method_id = ua::NodeId(0, 11492U);
  method.input_arguments = std::vector<ua::Variant>(count);
  ua::CallRequest call;
  call.methods_to_call = std::vector<ua::CallMethodRequest>{std::move(method)};
  return RequestMessage(std::move(call));
}

// A Read of the server's state whose request header carries `count` empty DataValues.
RequestMessage read_with_additional_header(std::size_t count) {
  ua::HistoryData history;
  history.data_values = std::vector<ua::DataValue>(count);
  ua::ReadRequest read;
  read.request_header.additional_header = ua::ExtensionObject::from(std::move(history));
  read.timestamps_to_return = ua::TimestampsToReturn::Neither;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(kState)};
  return RequestMessage(std::move(read));
}

struct Row {
  const char* what;
  std::function<RequestMessage()> make;
  const char* outcome;  // the decode's status; on the wire, the answer's service result
};

// About 325 KB each (five chunks of the default buffer size, within the default message size), but
// the header, which travels in one chunk.
const Row kRows[] = {
    {"a Write of 324,868 empty DataValues", [] { return write_array<ua::DataValue>(324'868); },
     "BadEncodingLimitsExceeded"},
    {"a Write of 324,868 empty DiagnosticInfos", [] { return write_array<ua::DiagnosticInfo>(324'868); },
     "BadEncodingLimitsExceeded"},
    {"a Write of 324,868 empty LocalizedTexts", [] { return write_array<ua::LocalizedText>(324'868); },
     "BadEncodingLimitsExceeded"},
    {"a Write of 324,868 null Variants", [] { return write_array<ua::Variant>(324'868); },
     "BadEncodingLimitsExceeded"},
    {"a Call with 324,898 null input arguments", [] { return call_with_null_arguments(324'898); },
     "BadEncodingLimitsExceeded"},
    {"300 Writes of 1,000 empty DataValues each", [] { return write_many_arrays(300, 1000); },
     "BadEncodingLimitsExceeded"},
    {"a Read whose request header holds 65,000 empty DataValues", [] { return read_with_additional_header(65'000); },
     "Good"},
};

// The chunks a client sends at the default buffer sizes, cut from a request.
std::vector<tarnwick_core::MessageChunk> chunks_of(Chunks& c, RequestMessage request, std::uint32_t id) {
  EXPECT_TRUE(c.out.write_message(id, std::move(request), c.client));
  std::vector<tarnwick_core::MessageChunk> chunks;
  while (c.out.can_encode()) {
    EXPECT_TRUE(c.out.encode_next_chunk(c.client));
    auto bytes = c.out.pending_bytes();
    chunks.emplace_back(Bytes(bytes.begin(), bytes.end()));
    c.out.consume(bytes.size());
  }
  return chunks;
}

std::size_t bytes_of(std::span<const tarnwick_core::MessageChunk> chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

TEST(DecodedSizeBounded, TheDecoderTakesAtMostTheStatedMultipleOfEachRequestsBytes) {
  // The options every connection of a server with the default configuration decodes with.
  const auto options = ts::TransportConfig::from(ts::ServerConfig{}).decoding_options();
  tarnwick_core::SecureChannel server(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>(ua::EncodingContext(options)));
  std::uint32_t id = 1;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    Chunks c;
    c.out = tarnwick_core::SendBuffer(65535, 0, 0);
    const auto chunks = chunks_of(c, row.make(), id++);
    const std::size_t bytes = bytes_of(chunks);
    ASSERT_LE(chunks.size(), 5u);
    reset_new_heap_peak();
    const std::size_t before = new_heap_bytes();
    std::size_t taken = 0;
    {
      auto decoded = tarnwick_core::Chunker::decode_request(chunks, server);
      taken = new_heap_peak_bytes() - before;
      EXPECT_EQ(decoded ? std::string("Good") : decoded.error().status.text(), row.outcome);
    }
    EXPECT_LE(taken, kMostPerByte * bytes) << fmt::format("{} bytes took {} bytes of heap (x{})", bytes, taken,
                                                          taken / bytes);
  }
}

TEST(DecodedSizeBounded, TheServerRefusesEachRequestWithinTheMultipleAndTheConnectionGoesOn) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel channel(server.port(), server.url());
  channel.c.out = tarnwick_core::SendBuffer(65535, 0, 0);
  ASSERT_EQ(letters(channel.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(channel.create_session().text(), "Good");
  ASSERT_EQ(channel.activate_session().text(), "Good");
  const auto state = [&] {
    ua::ReadRequest read;
    read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(kState)};
    const auto answer = channel.decoded(channel.call(std::move(read)));
    const auto* r = answer ? answer->get_if<ua::ReadResponse>() : nullptr;
    return r && r->results && r->results->size() == 1 ? r->results->front().status.value_or(StatusCode::Good).text()
                                                      : std::string("no answer");
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    auto request = row.make();
    request.request_header().authentication_token = channel.authentication_token;
    request.request_header().request_handle = channel.next_id;
    channel.c.client.set_token_id(channel.tokens);
    const Bytes wire = channel.c.encode(channel.next_id++, std::move(request));
    reset_new_heap_peak();
    const std::size_t before = new_heap_bytes();
    ASSERT_TRUE(channel.peer.send(wire));
    const Bytes answer = channel.peer.message(20s);
    const std::size_t taken = new_heap_peak_bytes() - before;
    EXPECT_EQ(channel.status_of(answer).text(), row.outcome);
    EXPECT_LE(taken, kMostPerByte * wire.size())
        << fmt::format("{} bytes took {} bytes of heap (x{})", wire.size(), taken, taken / wire.size());
    // The connection goes on.
    ASSERT_EQ(state(), "Good");
  }
}

}  // namespace

}  // namespace decoded_size_test
