// Faults of a server once the secure channel is open, against a scripted
// server on loopback: a response cut off mid-chunk, a chunk larger than the
// client accepts, and a response under another request id. Each ends with its
// status in bounded time and leaves no requester waiting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "fake_responder.hpp"
#include "tarnwick/client/channel.hpp"

namespace transport_fault_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using fake::TempDir;

fake::Bytes ack() {
  tarnwick_core::AcknowledgeMessage a;
  a.protocol_version = 0;
  a.receive_buffer_size = 65535;
  a.send_buffer_size = 65535;
  fake::Bytes out;
  a.encode(out);
  return out;
}

tarnwick_core::ResponseMessage read_response(double value) {
  tarnwick_types::ReadResponse r;
  r.response_header.timestamp = tarnwick_types::DateTime::now();
  r.results = std::vector<tarnwick_types::DataValue>{tarnwick_types::DataValue(tarnwick_types::Variant(value))};
  return tarnwick_core::ResponseMessage(std::move(r));
}

RequestMessage read_request(ClientChannel& channel) {
  tarnwick_types::ReadRequest request;
  request.request_header = channel.state()->new_request_header(5s);
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, 1000u))};
  return RequestMessage(std::move(request));
}

double value_of(const Reply& reply) {
  if (!reply) return -1;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  if (!r || !r->results || r->results->empty() || !r->results->front().value) return -1;
  const auto* d = r->results->front().value->get_if<double>();
  return d ? *d : -1;
}

// Hello, Acknowledge and the OpenSecureChannel exchange; the request id of
// the OpenSecureChannel request, 0 when the client went away.
asio::awaitable<std::uint32_t> hello_and_open(fake::tcp::socket& s) {
  auto hello = co_await fake::read_message(s);
  if (hello.empty()) co_return 0;
  co_await fake::send(s, ack());
  auto open = co_await fake::read_message(s);
  if (open.empty()) co_return 0;
  co_return fake::Responder().inspect(open).request_id;
}

struct Outcome {
  std::optional<Error> connect_error;
  std::vector<Reply> replies;  // of the Reads, in order
  std::vector<bool> taking_requests;  // whether the channel took requests as each Read's requester resumed
  std::optional<StatusCode> transport_status;
  bool finished = false;
};

// Opens a channel to the script's server and sends `reads` Reads one after
// the other, each bounded by `timeout`, while the transport runs; then closes
// the channel.
Outcome run_against(fake::Server::Script script, int reads, Duration timeout = 2s, TransportSettings settings = {},
                    tarnwick_types::DecodingOptions decoding = {}) {
  TempDir dir;
  ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir.path / "pki";
  auto client = Client::create(config);
  EXPECT_TRUE(client);
  Outcome out;
  if (!client) return out;

  asio::io_context io;
  {
    fake::Server server(io, std::move(script));
    tarnwick_types::EndpointDescription endpoint;
    endpoint.endpoint_url = tarnwick_types::UAString(server.url());
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
    auto channel = std::make_shared<ClientChannel>(
        client->certificate_store(), SessionInfo{{}, endpoint, identity::Anonymous{}}, RetrySettings{}, false,
        std::make_shared<SharedNodeId>(), settings, 60000, decoding, 2s);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto transport = co_await channel->connect(server.url());
      if (!transport) {
        out.connect_error = transport.error();
        out.finished = true;
        co_return;
      }
      auto requests = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < reads; ++i) {
          auto request = read_request(*channel);
          out.replies.push_back(co_await channel->send(std::move(request), timeout));
          out.taking_requests.push_back(channel->accepts_requests());
        }
        co_await channel->close_channel();
      };
      auto both = co_await ((*transport)->run() && requests());
      out.transport_status = both;
      out.finished = true;
    }, asio::detached);

    auto deadline = Clock::now() + 10s;
    while (!out.finished && Clock::now() < deadline) io.run_one_for(100ms);
    server.stop();
  }
  // Lets the scripts see the end of their connections and finish.
  io.run_for(200ms);
  return out;
}

TEST(TransportFaults, ResponseCutOffMidChunkFailsThePendingRequest) {
  // The fault once on the OpenSecureChannel response (the connect fails) and
  // once on a later response (the pending Read fails and the transport ends).
  for (bool during_open : {true, false}) {
    auto script = [during_open](fake::tcp::socket& s) -> asio::awaitable<void> {
      fake::Responder responder;
      auto open_id = co_await hello_and_open(s);
      if (open_id == 0) co_return;
      auto opened = responder.open_secure_channel_response(open_id);
      fake::Bytes cut;
      if (during_open) {
        cut = opened;
      } else {
        co_await fake::send(s, opened);
        auto request = co_await fake::read_message(s);
        if (request.empty()) co_return;
        cut = responder.encode(responder.inspect(request).request_id, read_response(1.5));
      }
      cut.resize(cut.size() / 2);
      co_await fake::send(s, cut);
      std::error_code ec;
      s.shutdown(fake::tcp::socket::shutdown_both, ec);
      s.close(ec);
    };
    auto out = run_against(script, 1);
    ASSERT_TRUE(out.finished) << during_open;
    if (during_open) {
      ASSERT_TRUE(out.connect_error);
      EXPECT_EQ(out.connect_error->status, StatusCode::BadCommunicationError);
    } else {
      ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
      ASSERT_EQ(out.replies.size(), 1u);
      ASSERT_FALSE(out.replies[0]);
      EXPECT_EQ(out.replies[0].error().status, StatusCode::BadCommunicationError);
      // The requester learns why: the server ended the connection.
      EXPECT_EQ(out.replies[0].error().context, "Transport is closing: The server closed the connection");
      EXPECT_EQ(out.transport_status, StatusCode::BadCommunicationError);
    }
  }
}

TEST(TransportFaults, OversizedChunkAfterOpenEndsTheTransport) {
  auto script = [](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    auto open_id = co_await hello_and_open(s);
    if (open_id == 0) co_return;
    co_await fake::send(s, responder.open_secure_channel_response(open_id));
    auto request = co_await fake::read_message(s);
    if (request.empty()) co_return;
    // A chunk header announcing 1 MiB, far past the client's 65535-byte
    // receive buffer, followed by the start of a body.
    fake::Bytes huge{'M', 'S', 'G', 'F', 0x00, 0x00, 0x10, 0x00};
    huge.resize(4096, 0x42);
    co_await fake::send(s, huge);
    co_await fake::until_closed(s);
  };
  auto out = run_against(script, 1);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
  ASSERT_EQ(out.replies.size(), 1u);
  ASSERT_FALSE(out.replies[0]);
  EXPECT_EQ(out.replies[0].error().status, StatusCode::BadTcpMessageTooLarge);
  EXPECT_EQ(out.transport_status, StatusCode::BadTcpMessageTooLarge);
}

TEST(TransportFaults, ResponseUnderAnotherRequestIdIsIgnored) {
  // The first Read is answered under a request id nobody waits for, and its
  // real answer comes only after it has timed out: it times out, both stray
  // responses are dropped, and the transport goes on to answer the second.
  auto script = [](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    auto open_id = co_await hello_and_open(s);
    if (open_id == 0) co_return;
    co_await fake::send(s, responder.open_secure_channel_response(open_id));
    auto first = co_await fake::read_message(s);
    if (first.empty()) co_return;
    auto first_id = responder.inspect(first).request_id;
    co_await fake::send(s, responder.encode(first_id + 1000, read_response(1.0)));
    auto second = co_await fake::read_message(s);
    if (second.empty()) co_return;
    co_await fake::send(s, responder.encode(first_id, read_response(2.0)));
    co_await fake::send(s, responder.encode(responder.inspect(second).request_id, read_response(3.0)));
    co_await fake::until_closed(s);
  };
  auto start = Clock::now();
  auto out = run_against(script, 2, 300ms);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
  ASSERT_EQ(out.replies.size(), 2u);
  ASSERT_FALSE(out.replies[0]);
  EXPECT_EQ(out.replies[0].error().status, StatusCode::BadTimeout);
  ASSERT_TRUE(out.replies[1]) << out.replies[1].error().fmt_text();
  EXPECT_EQ(value_of(out.replies[1]), 3.0);
  // The close after the second Read ends the transport normally.
  EXPECT_EQ(out.transport_status, StatusCode::Good);
  EXPECT_LT(elapsed, 3s);
}

// A Read answered with a String value of `length` bytes.
tarnwick_core::ResponseMessage long_read_response(std::size_t length) {
  tarnwick_types::ReadResponse r;
  r.response_header.timestamp = tarnwick_types::DateTime::now();
  r.results = std::vector<tarnwick_types::DataValue>{
      tarnwick_types::DataValue(tarnwick_types::Variant(tarnwick_types::UAString(std::string(length, 'v'))))};
  return tarnwick_core::ResponseMessage(std::move(r));
}

// Answers the first Read with `first` (built for its request id), the second
// with 3.0, then waits for the close.
fake::Server::Script first_answer_then_normal(std::function<fake::Bytes(fake::Responder&, std::uint32_t)> first) {
  return [first](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    auto open_id = co_await hello_and_open(s);
    if (open_id == 0) co_return;
    co_await fake::send(s, responder.open_secure_channel_response(open_id));
    auto request = co_await fake::read_message(s);
    if (request.empty()) co_return;
    co_await fake::send(s, first(responder, responder.inspect(request).request_id));
    auto second = co_await fake::read_message(s);
    if (second.empty()) co_return;
    co_await fake::send(s, responder.encode(responder.inspect(second).request_id, read_response(3.0)));
    co_await fake::until_closed(s);
  };
}

TEST(TransportFaults, ResponseOverALimitFailsItsRequestNamingTheLimit) {
  // The response is dropped whole, its requester told which limit it broke,
  // and the connection goes on.
  struct Case {
    const char* name;
    TransportSettings settings;
    StatusCode status;
    const char* text;
  };
  TransportSettings few_chunks;
  few_chunks.max_chunk_count = 2;
  TransportSettings small_messages;
  small_messages.max_message_size = 100000;
  const Case cases[] = {
      {"chunk count", few_chunks, StatusCode::BadEncodingLimitsExceeded,
       "The response has more than 2 chunks, the client's max chunk count"},
      {"message size", small_messages, StatusCode::BadResponseTooLarge,
       "The response is larger than 100000 bytes, the client's max message size"},
  };
  for (const auto& c : cases) {
    // About 200 KB: four chunks of the responder's 64 KiB.
    auto out = run_against(first_answer_then_normal([](fake::Responder& r, std::uint32_t id) {
                             return r.encode(id, long_read_response(200000));
                           }),
                           2, 2s, c.settings);
    ASSERT_TRUE(out.finished) << c.name;
    ASSERT_FALSE(out.connect_error) << c.name << ": " << out.connect_error->fmt_text();
    ASSERT_EQ(out.replies.size(), 2u) << c.name;
    ASSERT_FALSE(out.replies[0]) << c.name;
    EXPECT_EQ(out.replies[0].error().status, c.status) << c.name;
    EXPECT_EQ(out.replies[0].error().context, c.text) << c.name;
    EXPECT_TRUE(out.replies[0].error().refused_by_receiver) << c.name;
    EXPECT_EQ(value_of(out.replies[1]), 3.0) << c.name;
    EXPECT_EQ(out.transport_status, StatusCode::Good) << c.name;
  }
}

TEST(TransportFaults, AnAnswerWhoseBodyTheClientRefusesFailsOnlyItsRequest) {
  // About 200 KB of null Variants, each a byte on the wire and a Variant in memory: past the
  // client's decoded-size ratio for a message of that size.
  auto null_variants = [](fake::Responder& r, std::uint32_t id) {
    std::vector<tarnwick_types::Variant> inner(50000);
    std::vector<tarnwick_types::Variant> outer(4, tarnwick_types::Variant(tarnwick_types::Array(inner)));
    tarnwick_types::ReadResponse read;
    read.response_header.timestamp = tarnwick_types::DateTime::now();
    read.results = std::vector<tarnwick_types::DataValue>{
        tarnwick_types::DataValue(tarnwick_types::Variant(tarnwick_types::Array(std::move(outer))))};
    return r.encode(id, tarnwick_core::ResponseMessage(std::move(read)));
  };
  tarnwick_types::DecodingOptions decoding;
  decoding.max_decoded_size_ratio = ClientConfig{}.max_decoded_size_ratio;
  decoding.decoded_size_floor = 8192;
  auto out = run_against(first_answer_then_normal(null_variants), 2, 2s, {}, decoding);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
  ASSERT_EQ(out.replies.size(), 2u);
  ASSERT_FALSE(out.replies[0]);
  EXPECT_EQ(out.replies[0].error().status, StatusCode::BadEncodingLimitsExceeded);
  const auto& text = out.replies[0].error().context;
  EXPECT_TRUE(text.starts_with("The answer was refused: decoded, its ")) << text;
  EXPECT_NE(text.find("32 for each byte of an answer"), std::string::npos) << text;
  EXPECT_TRUE(out.replies[0].error().refused_by_receiver);
  // The connection goes on: the next Read is answered and the transport ends only at the close.
  EXPECT_EQ(value_of(out.replies[1]), 3.0);
  EXPECT_EQ(out.transport_status, StatusCode::Good);
}

TEST(TransportFaults, AnAnswerThatCannotBeDecodedEndsTheConnectionBeforeItsRequesterHearsOfIt) {
  // A one-chunk Read answer under policy None: 24 bytes of headers, the body's four-byte type id,
  // then the ResponseHeader (timestamp 8, request handle 4, service result 4, an empty diagnostic
  // 1) and its string table's length at 45; the Read's value follows it.
  struct Case {
    const char* name;
    void (*spoil)(fake::Bytes& answer);
    const char* text;
  };
  const Case cases[] = {
      {"the header's string table has a negative length",
       [](fake::Bytes& b) {
         for (std::size_t i = 45; i < 49; ++i) b[i] = i == 45 ? 0xFE : 0xFF;
       },
       "Array length is negative value and invalid"},
      {"the answer ends inside its header",
       [](fake::Bytes& b) {
         // The chunk's own size is cut with it: the message is whole, its header is not.
         b.resize(40);
         b[4] = 40;
         b[5] = b[6] = b[7] = 0;
       },
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto out = run_against(first_answer_then_normal([&c](fake::Responder& r, std::uint32_t id) {
                             auto bytes = r.encode(id, read_response(1.5));
                             c.spoil(bytes);
                             return bytes;
                           }),
                           2);
    ASSERT_TRUE(out.finished) << c.name;
    ASSERT_FALSE(out.connect_error) << c.name << ": " << out.connect_error->fmt_text();
    ASSERT_EQ(out.replies.size(), 2u) << c.name;
    ASSERT_FALSE(out.replies[0]) << c.name;
    EXPECT_EQ(out.replies[0].error().status, StatusCode::BadDecodingError) << c.name;
    EXPECT_EQ(out.replies[0].error().context, c.text) << c.name;
    EXPECT_FALSE(out.replies[0].error().refused_by_receiver) << c.name;
    // Its requester finds the connection closed: what it sends next is not written to a stream
    // about to end, to be failed with this answer's cause.
    EXPECT_FALSE(out.taking_requests[0]) << c.name;
    ASSERT_FALSE(out.replies[1]) << c.name;
    EXPECT_EQ(out.replies[1].error().fmt_text(), "BadConnectionClosed: Request not sent: the connection is closed")
        << c.name;
    EXPECT_EQ(out.transport_status, StatusCode::BadDecodingError) << c.name;
  }
}

TEST(TransportFaults, AbortChunkFailsItsRequestWithTheServersCodeAndEscapedReason) {
  auto out = run_against(first_answer_then_normal([](fake::Responder& r, std::uint32_t id) {
                           return r.abort(id, StatusCode::BadResponseTooLarge, "too large\n\x1b]0;title\x07");
                         }),
                         2);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
  ASSERT_EQ(out.replies.size(), 2u);
  ASSERT_FALSE(out.replies[0]);
  EXPECT_EQ(out.replies[0].error().status, StatusCode::BadResponseTooLarge);
  EXPECT_EQ(out.replies[0].error().context, "Message marked final error: too large\\n\\x1b]0;title\\x07");
  // The server gave up on its answer: the client refused nothing.
  EXPECT_FALSE(out.replies[0].error().refused_by_receiver);
  // The abort ends only that response.
  EXPECT_EQ(value_of(out.replies[1]), 3.0);
  EXPECT_EQ(out.transport_status, StatusCode::Good);
}

TEST(TransportFaults, PolicyOfTheOpenAnswerIsRefusedAndQuotedEscaped) {
  // The OpenSecureChannel answer names a policy nobody knows, with a line
  // break and a terminal escape in it: the connect fails with the policy
  // refusal, and the server's text reaches the error only escaped.
  auto script = [](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    auto open_id = co_await hello_and_open(s);
    if (open_id == 0) co_return;
    auto opened = responder.open_secure_channel_response(open_id);
    // Header (8), channel id (4), then the policy URI's length and bytes.
    const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
    if (opened.size() > 16 + none.size() && fake::le32(opened.data() + 12) == none.size()) {
      const std::string forged = "http://opcfoundation.org/UA/SecurityPolicy#\n\x1b]0";
      std::copy(forged.begin(), forged.end(), opened.begin() + 16);
    }
    co_await fake::send(s, opened);
    co_await fake::until_closed(s);
  };
  auto out = run_against(script, 0);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.connect_error);
  EXPECT_EQ(out.connect_error->status, StatusCode::BadSecurityPolicyRejected) << out.connect_error->fmt_text();
  const auto& text = out.connect_error->context;
  EXPECT_EQ(text.find_first_of("\n\x1b"), std::string::npos) << text;
  EXPECT_NE(text.find("SecurityPolicy#\\n\\x1b]0"), std::string::npos) << text;
}

}  // namespace

TEST(TransportFaults, ResponsesOfChangingSizeEachArriveWholeInReusedEntries) {
  // Multi-chunk and one-chunk responses in turn: an answered entry is reused
  // for a later request, so chunks, headers or byte counts left from an
  // earlier response would corrupt the next one or, added up, break the
  // client's message size limit.
  constexpr int kReads = 6;
  // Three values of 50,000 bytes (a String may be 65,535 at most): three
  // chunks of the responder's 64 KiB.
  constexpr std::size_t kValues = 3, kLength = 50000;
  auto long_response = [] {
    tarnwick_types::ReadResponse r;
    r.response_header.timestamp = tarnwick_types::DateTime::now();
    r.results = std::vector<tarnwick_types::DataValue>(
        kValues, tarnwick_types::DataValue(tarnwick_types::Variant(tarnwick_types::UAString(std::string(kLength, 'v')))));
    return tarnwick_core::ResponseMessage(std::move(r));
  };
  auto script = [long_response](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    auto open_id = co_await hello_and_open(s);
    if (open_id == 0) co_return;
    co_await fake::send(s, responder.open_secure_channel_response(open_id));
    for (int i = 0; i < kReads; ++i) {
      auto request = co_await fake::read_message(s);
      if (request.empty()) co_return;
      auto id = responder.inspect(request).request_id;
      if (i % 2 == 0) {
        co_await fake::send(s, responder.encode(id, long_response()));
      } else {
        co_await fake::send(s, responder.encode(id, read_response(static_cast<double>(i))));
      }
    }
    co_await fake::until_closed(s);
  };
  TransportSettings settings;
  settings.max_message_size = 2 * kValues * kLength;
  auto out = run_against(script, kReads, 2s, settings);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.connect_error) << out.connect_error->fmt_text();
  ASSERT_EQ(out.replies.size(), static_cast<std::size_t>(kReads));
  for (int i = 0; i < kReads; ++i) {
    const auto& reply = out.replies[static_cast<std::size_t>(i)];
    ASSERT_TRUE(reply) << i << ": " << reply.error().fmt_text();
    if (i % 2 == 1) {
      EXPECT_EQ(value_of(reply), static_cast<double>(i)) << i;
      continue;
    }
    const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
    ASSERT_TRUE(r && r->results && r->results->size() == kValues) << i;
    for (const auto& result : *r->results) {
      const auto* text = result.value ? result.value->get_if<tarnwick_types::UAString>() : nullptr;
      ASSERT_TRUE(text) << i;
      EXPECT_EQ(text->view(), std::string(kLength, 'v')) << i;
    }
  }
  EXPECT_EQ(out.transport_status, StatusCode::Good);
}

}  // namespace transport_fault_test
