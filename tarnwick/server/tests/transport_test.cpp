// The UA TCP side of the server: the handshake and its refusals, the
// reassembly of chunks, and peers that are broken, hostile or slow.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <functional>
#include <random>
#include <thread>

#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "unread_peer.hpp"
#include "wire_link.hpp"
#include "tarnwick/core/send_buffer.hpp"

namespace transport_test {

using namespace server_test;
using namespace std::chrono_literals;
using tarnwick_types::StatusCode;

namespace {

TEST(Handshake, NegotiatedLimits) {
  tarnwick_server::TransportConfig config;  // 65535 both ways, 4 MiB, 1,024 chunks
  auto hello = tarnwick_core::HelloMessage::make(tarnwick_types::UAString("opc.tcp://h:1/"), 0, 8192, 65536, 0, 0);
  auto ack = tarnwick_server::negotiate(hello, config);
  EXPECT_EQ(ack.receive_buffer_size, 65535u);
  EXPECT_EQ(ack.send_buffer_size, 8192u);
  EXPECT_EQ(ack.max_message_size, 4u << 20);
  EXPECT_EQ(ack.max_chunk_count, 1024u);
  // The announced limits carry the largest answer the server sends, in chunks as small as a
  // client may ask for.
  EXPECT_GE(std::uint64_t{ack.max_message_size}, config.max_send_message_size);
  EXPECT_GE(std::uint64_t{ack.max_chunk_count} * (8192 - 256), config.max_send_message_size);
  hello = tarnwick_core::HelloMessage::make(tarnwick_types::UAString("opc.tcp://h:1/"), 0, 65536, 9000, 100000, 9);
  ack = tarnwick_server::negotiate(hello, config);
  EXPECT_EQ(ack.receive_buffer_size, 9000u);
  EXPECT_EQ(ack.max_message_size, 100000u);
  EXPECT_EQ(ack.max_chunk_count, 9u);
}

TEST(Handshake, RefusalsAreSentAsErrorMessages) {
  TempDir dir;
  RunningServer server(fast_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  const std::string url = server.url();
  Bytes ack_first;
  tarnwick_core::AcknowledgeMessage{}.encode(ack_first);
  struct Case {
    const char* name;
    Bytes bytes;
    StatusCode status;
  };
  const Case cases[] = {
      {"nothing sent", {}, StatusCode::BadTimeout},
      {"small receive buffer", hello_bytes(url, 0, 8191, 8192), StatusCode::BadCommunicationError},
      {"both faults: sizes first", hello_bytes(url, 1, 8192, 100), StatusCode::BadCommunicationError},
      {"protocol version 1", hello_bytes(url, 1), StatusCode::BadProtocolVersionUnsupported},
      {"other path", hello_bytes(url + "elsewhere"), StatusCode::BadTcpEndpointUrlInvalid},
      {"url of 4097 bytes", hello_bytes(url + std::string(4097 - url.size(), 'a')), StatusCode::BadTcpEndpointUrlInvalid},
      // The debug text of what came instead stays in our log.
      {"not a hello", ack_first, StatusCode::BadCommunicationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.send(c.bytes));
    }
    auto err = client.error(30s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->error, c.status);
    // The reason is the status's standard text, never an internal one.
    EXPECT_EQ(err->reason.view(), c.status.description());
    EXPECT_TRUE(client.closed_within(5s));
  }

  // Another host name for the same port and path is the same endpoint.
  RawClient other_host(server.port());
  ASSERT_TRUE(other_host.send(hello_bytes("opc.tcp://localhost:" + std::to_string(server.port()) + "/", 0, 8192, 8192)));
  auto ack = other_host.message(5s);
  ASSERT_GE(ack.size(), 28u);
  EXPECT_EQ(std::string(ack.begin(), ack.begin() + 3), "ACK");
}

// A client that checks the port is open connects and ends the connection before any Hello, with a
// close or a reset (a relay in front resets its side): the end of that connection is the peer's
// doing and no error in our log. A broken Hello still is. Rows: how the connection ends.
TEST(Handshake, APeerLeavingBeforeItsHelloIsNoError) {
  LoggedLines log("info,tarnwick_server=debug");
  TempDir dir;
  RunningServer server(fast_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  constexpr std::string_view kFailed = "Connection failed while waiting for channel to be established";
  auto logged_within = [&](std::string_view prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!log.has(prefix) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return log.has(prefix);
  };
  struct Case {
    const char* name;
    std::function<void(RawClient&)> end;
    bool error;  // logged at ERROR, not DEBUG
  };
  const Case cases[] = {
      {"closes", [](RawClient&) {}, false},
      {"resets", [](RawClient& probe) { probe.reset(); }, false},
      {"sends a broken Hello",
       [&](RawClient& probe) {
         ASSERT_TRUE(probe.send(hello_bytes(server.url(), 1)));
         ASSERT_TRUE(probe.error(5s));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    {
      RawClient probe(server.port());
      ASSERT_TRUE(probe.connected());
      c.end(probe);
    }
    ASSERT_TRUE(logged_within(kFailed, 5s));
    EXPECT_EQ(log.has(kFailed, lumvar::log::Level::Error), c.error);
    EXPECT_EQ(log.has(kFailed, lumvar::log::Level::Debug), !c.error);
    EXPECT_EQ(log.has("", lumvar::log::Level::Error), c.error);
  }
}

TEST(Handshake, ChannelMustBeOpenedBeforeTheDeadlineAndBeforeAnyService) {
  TempDir dir;
  RunningServer server(fast_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();

  // Handshake done, then silence: the connection deadline closes it.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send(hello_bytes(server.url())));
  ASSERT_EQ(idle.message(5s).size(), 28u);
  auto err = idle.error(30s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error, StatusCode::BadTimeout);
  EXPECT_EQ(err->reason.view(), StatusCode::BadTimeout.description());

  // A service request on a connection that has no channel yet.
  RawClient early(server.port());
  ASSERT_TRUE(early.send(hello_bytes(server.url())));
  ASSERT_EQ(early.message(5s).size(), 28u);
  tarnwick_core::SendBuffer out(65535, 0, 0);
  auto channel = tarnwick_core::SecureChannel(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
                                              std::make_shared<tarnwick_core::SharedEncodingContext>());
  tarnwick_types::GetEndpointsRequest request;
  request.request_header.request_handle = 7;
  request.endpoint_url = tarnwick_types::UAString(server.url());
  ASSERT_TRUE(out.write_message(1, tarnwick_core::RequestMessage(std::move(request)), channel));
  ASSERT_TRUE(out.encode_next_chunk(channel));
  auto bytes = out.pending_bytes();
  ASSERT_TRUE(early.send(Bytes(bytes.begin(), bytes.end())));
  err = early.error(5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error, StatusCode::BadSecureChannelIdInvalid);
  EXPECT_TRUE(early.closed_within(5s));
}

TEST(Handshake, ConnectionsBeyondTheLimitAreTurnedAwayWithTooBusy) {
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_connections = 2;
  config.hello_timeout = 5;
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  RawClient a(server.port()), b(server.port());
  ASSERT_TRUE(a.send(hello_bytes(server.url())));
  ASSERT_TRUE(b.send(hello_bytes(server.url())));
  ASSERT_EQ(a.message(5s).size(), 28u);
  ASSERT_EQ(b.message(5s).size(), 28u);
  RawClient third(server.port());
  auto err = third.error(5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error, StatusCode::BadTcpServerTooBusy);
  EXPECT_TRUE(third.closed_within(5s));
}

// ---------------------------------------------------------------------------
// Reassembly without sockets

// A message header of four letters announcing `size` bytes, followed by eight bytes of zeros.
Bytes framed(std::string_view letters, std::uint32_t size) {
  Bytes b(letters.begin(), letters.end());
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<std::uint8_t>(size >> shift));
  b.resize(b.size() + 8, 0);
  return b;
}

// What a strict peer checks of the ids and sizes a chunk names: each breach is
// answered by an ERR message that says which, and the connection ends.
TEST(SecureChannelRules, ForeignIdsUnknownTokensAndOverlongMessagesEndTheConnection) {
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_chunk_count = 5;  // a request of a few kB may pass it
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  using Type = tarnwick_types::SecurityTokenRequestType;
  struct Case {
    const char* name;
    std::function<Bytes(RawChannel&)> script;  // returns the answer to its last message
    StatusCode status;
  };
  const Case cases[] = {
      {"a message under a token never issued",
       [](RawChannel& r) {
         EXPECT_EQ(letters(r.open(Type::Issue, 0)), "OPN");
         return r.get_endpoints(9);
       },
       StatusCode::BadSecureChannelTokenUnknown},
      {"the replaced token after the client moved on",
       [](RawChannel& r) {
         EXPECT_EQ(letters(r.open(Type::Issue, 0)), "OPN");
         EXPECT_EQ(letters(r.open(Type::Renew, r.c.client.secure_channel_id())), "OPN");
         // Until the client uses the new token, the one it replaced still counts.
         EXPECT_EQ(letters(r.get_endpoints(1)), "MSG");
         EXPECT_EQ(letters(r.get_endpoints(2)), "MSG");
         return r.get_endpoints(1);
       },
       StatusCode::BadSecureChannelTokenUnknown},
      {"a renewal before any channel", [](RawChannel& r) { return r.open(Type::Renew, 0); },
       StatusCode::BadTcpSecureChannelUnknown},
      {"an issue naming another channel", [](RawChannel& r) { return r.open(Type::Issue, 77); },
       StatusCode::BadSecureChannelIdInvalid},
      // Before a channel exists a fault could go out only unsecured, as a MSG on channel 0.
      {"a first issue of another protocol version",
       [](RawChannel& r) { return r.open(Type::Issue, 0, 600000, [](auto& o) { o.client_protocol_version = 1; }); },
       StatusCode::BadProtocolVersionUnsupported},
      {"a first issue with an invalid security mode",
       [](RawChannel& r) {
         return r.open(Type::Issue, 0, 600000, [](auto& o) { o.security_mode = MessageSecurityMode::Invalid; });
       },
       StatusCode::BadSecurityModeRejected},
      {"more chunks than negotiated",
       [](RawChannel& r) {
         EXPECT_EQ(letters(r.open(Type::Issue, 0)), "OPN");
         Bytes all;
         for (const auto& m : r.c.read(r.next_id++, 900)) {
           auto data = std::get<tarnwick_core::MessageChunk>(m).data();
           all.insert(all.end(), data.begin(), data.end());
         }
         EXPECT_TRUE(r.peer.send(all));
         return r.peer.message(5s);
       },
       StatusCode::BadTcpMessageTooLarge},
      // Bytes the framing refuses: the peer hears the reason our log gives.
      {"a chunk over the receive buffer",
       [](RawChannel& r) {
         EXPECT_EQ(letters(r.open(Type::Issue, 0)), "OPN");
         EXPECT_TRUE(r.peer.send(framed("MSGF", 65535 + 1)));
         return r.peer.message(5s);
       },
       StatusCode::BadTcpMessageTooLarge},
      {"a message of no known type",
       [](RawChannel& r) {
         EXPECT_EQ(letters(r.open(Type::Issue, 0)), "OPN");
         EXPECT_TRUE(r.peer.send(framed("XYZF", 16)));
         return r.peer.message(5s);
       },
       StatusCode::BadCommunicationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawChannel raw(server.port(), server.url());
    auto last = c.script(raw);
    EXPECT_EQ(letters(last), "ERR");
    EXPECT_EQ(error_status(last), c.status) << error_status(last).name();
    EXPECT_TRUE(raw.peer.closed_within(5s));
  }
}

// On an open channel the same refusals are faults under the channel's token: the channel
// stays as it was and serves on.
TEST(SecureChannelRules, ARefusedRenewalKeepsTheChannel) {
  TempDir dir;
  RunningServer server(fast_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  using Type = tarnwick_types::SecurityTokenRequestType;
  const Chunks::OpenChange changes[] = {
      [](auto& o) { o.client_protocol_version = 1; },
      [](auto& o) { o.security_mode = MessageSecurityMode::Invalid; },
  };
  for (const auto& change : changes) {
    RawChannel raw(server.port(), server.url());
    ASSERT_EQ(letters(raw.open(Type::Issue, 0)), "OPN");
    const auto refused = raw.open(Type::Renew, raw.c.client.secure_channel_id(), 600000, change);
    EXPECT_EQ(letters(refused), "MSG");
    EXPECT_EQ(letters(raw.get_endpoints(1)), "MSG");
  }
}

Bytes with_letter(const tarnwick_core::TcpMessage& m, char letter) {
  auto data = std::get<tarnwick_core::MessageChunk>(m).data();
  Bytes b(data.begin(), data.end());
  b[3] = static_cast<std::uint8_t>(letter);
  return b;
}

TEST(ChunkAssembler, ReassemblesWithinTheChunkLimitAndHonoursAborts) {
  Chunks c;
  auto six = c.read(1, 900);
  ASSERT_EQ(six.size(), 6u) << "the fixture should need six chunks";
  {
    tarnwick_server::ChunkAssembler unlimited(0, 0);
    tarnwick_server::TransportPollResult last;
    for (const auto& m : six) last = unlimited.process(m, c.server);
    auto* message = std::get_if<tarnwick_server::poll::IncomingMessage>(&last);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->request_id, 1u);
    EXPECT_EQ(message->request.request_handle(), 101u);
  }
  {
    Chunks d;
    auto chunks = d.read(1, 900);
    tarnwick_server::ChunkAssembler five(5, 0);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingChunk>(five.process(chunks[i], d.server)));
    }
    auto sixth = five.process(chunks[5], d.server);
    auto* error = std::get_if<tarnwick_server::poll::Error>(&sixth);
    ASSERT_TRUE(error);
    // A limit of the connection, not a fault in the message's encoding.
    EXPECT_EQ(error->status, StatusCode::BadTcpMessageTooLarge);
  }
  {
    // Two intermediate chunks, then an abort: the next message stands on its own.
    Chunks e;
    auto first = e.read(1, 900);
    e.out.set_next_sequence_number(4);  // what follows the abort, the third chunk
    auto second = e.read(2, 3);
    ASSERT_EQ(second.size(), 1u);
    tarnwick_server::ChunkAssembler assembler(5, 0);
    EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingChunk>(assembler.process(first[0], e.server)));
    EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingChunk>(assembler.process(first[1], e.server)));
    auto abort = tarnwick_core::MessageChunk(with_letter(first[2], 'A'));
    EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingChunk>(assembler.process(abort, e.server)));
    EXPECT_EQ(assembler.pending_chunks(), 0u);
    auto done = assembler.process(second[0], e.server);
    auto* message = std::get_if<tarnwick_server::poll::IncomingMessage>(&done);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->request_id, 2u);
  }
}

// One-chunk messages are decoded where they lie and long ones from the held chunks: a mix of the
// two on one connection gives each message its own request, whole.
TEST(ChunkAssembler, OneChunkAndLongMessagesInTurnEachArriveWhole) {
  Chunks c;
  tarnwick_server::ChunkAssembler assembler(0, 0);
  const struct {
    std::uint32_t request_id;
    std::size_t nodes;
  } messages[] = {{1, 3}, {2, 900}, {3, 1}, {4, 900}, {5, 2}};
  for (const auto& m : messages) {
    SCOPED_TRACE(m.request_id);
    auto chunks = c.read(m.request_id, m.nodes);
    ASSERT_EQ(chunks.size() == 1, m.nodes < 10);
    tarnwick_server::TransportPollResult last;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      last = assembler.process(chunks[i], c.server);
      if (i + 1 < chunks.size()) {
        EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingChunk>(last));
        EXPECT_EQ(assembler.pending_chunks(), i + 1);
      }
    }
    EXPECT_EQ(assembler.pending_chunks(), 0u);
    auto* message = std::get_if<tarnwick_server::poll::IncomingMessage>(&last);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->request_id, m.request_id);
    EXPECT_EQ(message->request.request_handle(), m.request_id + 100);
    const auto* read = message->request.get_if<tarnwick_types::ReadRequest>();
    ASSERT_TRUE(read && read->nodes_to_read);
    EXPECT_EQ(read->nodes_to_read->size(), m.nodes);
  }
}

TEST(ChunkAssembler, MessagesLargerThanAgreedAndReplayedChunksEndTheConnection) {
  Chunks c;
  auto chunks = c.read(1, 900);
  tarnwick_server::ChunkAssembler small(0, 20000);
  tarnwick_server::TransportPollResult last;
  for (const auto& m : chunks) {
    last = small.process(m, c.server);
    if (!std::holds_alternative<tarnwick_server::poll::IncomingChunk>(last)) break;
  }
  auto* too_large = std::get_if<tarnwick_server::poll::Error>(&last);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, StatusCode::BadRequestTooLarge);

  Chunks d;
  auto one = d.read(1, 2);
  tarnwick_server::ChunkAssembler assembler(5, 0);
  EXPECT_TRUE(std::holds_alternative<tarnwick_server::poll::IncomingMessage>(assembler.process(one[0], d.server)));
  auto replay = assembler.process(one[0], d.server);
  auto* error = std::get_if<tarnwick_server::poll::Error>(&replay);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, StatusCode::BadSequenceNumberInvalid);
}

// ---------------------------------------------------------------------------
// Hostile peers

TEST(HostilePeers, GarbageTricklesAndOversizedAnnouncementsAreClosedWhileAGoodClientIsServed) {
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_connections = 200;
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  std::mt19937 rng(20261214);  // fixed: the same bytes every run

  // 100 trickling peers: one byte of a Hello every 100 ms, never finished in time.
  std::vector<std::unique_ptr<RawClient>> trickles;
  const Bytes hello = hello_bytes(server.url());
  for (int i = 0; i < 100; ++i) trickles.push_back(std::make_unique<RawClient>(server.port()));

  // Peers that pass the handshake and then send random, mutated or oversized chunks.
  std::vector<std::unique_ptr<RawClient>> hostile;
  Chunks c;
  auto valid = c.read(1, 3);
  auto valid_bytes = std::get<tarnwick_core::MessageChunk>(valid[0]).data();
  for (int i = 0; i < 30; ++i) {
    auto peer = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(peer->send(hello));
    ASSERT_EQ(peer->message(5s).size(), 28u);
    Bytes bytes(valid_bytes.begin(), valid_bytes.end());
    switch (i % 3) {
      case 0:  // random bytes behind a chunk header
        for (std::size_t k = 12; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a few flipped bytes anywhere after the size
        for (int k = 0; k < 4; ++k) bytes[8 + rng() % (bytes.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      default:  // announces a chunk far beyond the receive buffer
        bytes[4] = 0xFF;
        bytes[5] = 0xFF;
        bytes[6] = 0xFF;
        bytes[7] = 0x0F;
        break;
    }
    ASSERT_TRUE(peer->send(bytes));
    hostile.push_back(std::move(peer));
  }
  for (std::size_t k = 0; k < 5; ++k) {
    for (auto& t : trickles) t->send(Bytes{hello[k]});
    std::this_thread::sleep_for(100ms);
  }

  // Meanwhile a well-formed client is served.
  auto client = client_config(dir.path);
  auto endpoint = find(discover(client, server.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  auto outcome = run_session(client, *endpoint, tarnwick_client::identity::Anonymous{});
  EXPECT_TRUE(outcome.connected) << outcome.failure;

  // Every hostile peer is closed within its deadline (the hello timeout, the
  // connection deadline, plus the bounded ERR write).
  for (auto& peer : hostile) EXPECT_TRUE(peer->closed_within(5s));
  for (auto& t : trickles) EXPECT_TRUE(t->closed_within(5s));
  EXPECT_TRUE(server.stop());
}

// Flips `count` random bytes after the message header (the size stays as sent).
Bytes mutated(Bytes bytes, std::mt19937& rng, int count) {
  for (int k = 0; k < count; ++k) bytes[8 + rng() % (bytes.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  return bytes;
}

TEST(HostilePeers, BrokenHandshakesUnfinishedMessagesAndLateTricklesAreClosedWhileAGoodClientIsServedThroughout) {
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_connections = 200;
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  std::mt19937 rng(20261215);  // fixed: the same bytes every run
  const Bytes hello = hello_bytes(server.url());

  // A well-formed client with a session, asked again and again below.
  Link good(client_config(dir.path), server.url());
  ASSERT_TRUE(good.open());
  ASSERT_TRUE(good.create_and_activate(server.url()));

  std::vector<std::unique_ptr<RawClient>> peers;
  auto connect = [&](bool handshake) -> RawClient* {
    peers.push_back(std::make_unique<RawClient>(server.port()));
    auto* peer = peers.back().get();
    EXPECT_TRUE(peer->connected());
    if (handshake) {
      EXPECT_TRUE(peer->send(hello));
      EXPECT_EQ(peer->message(5s).size(), 28u);
    }
    return peer;
  };
  // 20 mutated Hellos.
  for (int i = 0; i < 20; ++i) connect(false)->send(mutated(hello, rng, 1 + i % 4));
  // 20 mutated OpenSecureChannel requests after a good handshake.
  for (int i = 0; i < 20; ++i) {
    Chunks c;
    connect(true)->send(mutated(c.open(1, 1000), rng, 1 + i % 4));
  }
  // 10 channels that start a message and never finish it: intermediate chunks only.
  for (int i = 0; i < 10; ++i) {
    Chunks c;
    auto* peer = connect(true);
    ASSERT_TRUE(peer->send(c.open(1, 1000)));
    auto opened = peer->message(5s);
    ASSERT_GE(opened.size(), 12u);
    ASSERT_EQ(std::string(opened.begin(), opened.begin() + 3), "OPN");
    c.client.set_secure_channel_id(opened[8] | (opened[9] << 8) | (opened[10] << 16) |
                                   (static_cast<std::uint32_t>(opened[11]) << 24));
    c.client.set_token_id(1);
    auto chunks = c.read(2, 900);
    ASSERT_GT(chunks.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      auto data = std::get<tarnwick_core::MessageChunk>(chunks[k]).data();
      ASSERT_EQ(data[3], 'C');
      ASSERT_TRUE(peer->send(Bytes(data.begin(), data.end())));
    }
  }
  // 50 that pass the handshake and then trickle an OpenSecureChannel, a byte every 100 ms.
  std::vector<RawClient*> trickles;
  for (int i = 0; i < 50; ++i) trickles.push_back(connect(true));
  Chunks c;
  const Bytes open = c.open(1, 1000);
  // The good client's slowest Read shows how late the server's one thread runs in this run.
  std::chrono::steady_clock::duration slowest{};
  const auto trickling = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < 10; ++k) {
    for (auto* t : trickles) t->send(Bytes{open[k]});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(good.read_state(), StatusCode::Good) << "after " << k + 1 << " trickled bytes";
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(100ms);
  }

  // Each is closed within its deadline: the hello timeout, the connection deadline (a second, or
  // 4/3 of the token's), plus the bounded ERR write; some 2.4 s from the trickle's start, 6 s with
  // room for a busy machine and the slack of the run's own pace. However slow the run, long
  // before the wait gives up.
  const auto given_up = trickling + 60s;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(given_up - std::chrono::steady_clock::now());
    EXPECT_TRUE(peers[i]->closed_within(std::max(left, 1ms))) << "peer " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - trickling, 6s + 2 * slowest)
      << "the peers were closed after their deadlines, not at them (the slowest Read took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms)";
  EXPECT_EQ(good.read_state(), StatusCode::Good);
  EXPECT_EQ(server.on_server([&] {
    std::shared_lock lock(server.handle().sessions()->mutex());
    return server.handle().sessions()->size();
  }),
            1u);
  EXPECT_TRUE(server.stop());
}

// After the channel opened nothing waits forever: a message whose first bytes
// came must be whole within the message bound (the hello timeout), and of the
// channels from one address that have no session after that bound only a few
// stay. Their token would have kept every one of them for 400 s.
TEST(HostilePeers, SilentHalfSentAndTricklingChannelsAreClosedWithinTheMessageBoundWhileAGoodClientConnects) {
  TempDir dir;
  auto config = fast_config(dir.path);  // a bound of 1 s
  config.max_idle_channels_per_address = 3;
  RunningServer server(std::move(config));  // 100 connections at most
  ASSERT_TRUE(server.started()) << server.why();
  using Type = tarnwick_types::SecurityTokenRequestType;

  enum Kind { Trickle, HalfChunk, HalfMessage, Silent };
  std::vector<std::pair<Kind, std::unique_ptr<RawChannel>>> peers;
  for (int i = 0; i < 99; ++i) {
    auto raw = std::make_unique<RawChannel>(server.port(), server.url());
    ASSERT_EQ(letters(raw->open(Type::Issue, 0)), "OPN") << "peer " << i;
    peers.emplace_back(static_cast<Kind>(i % 4), std::move(raw));
  }
  Bytes probe;
  for (auto& [kind, raw] : peers) {
    raw->c.client.set_token_id(1);
    tarnwick_types::GetEndpointsRequest request;
    request.endpoint_url = tarnwick_types::UAString(server.url());
    if (kind == Trickle) {
      probe = raw->c.encode(raw->next_id++, tarnwick_core::RequestMessage(std::move(request)));
    } else if (kind == HalfChunk) {
      auto whole = raw->c.encode(raw->next_id++, tarnwick_core::RequestMessage(std::move(request)));
      ASSERT_TRUE(raw->peer.send(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))));
    } else if (kind == HalfMessage) {
      auto chunks = raw->c.read(raw->next_id++, 500);
      ASSERT_GT(chunks.size(), 2u);
      auto data = std::get<tarnwick_core::MessageChunk>(chunks[0]).data();
      ASSERT_TRUE(raw->peer.send(Bytes(data.begin(), data.end())));
    }
  }

  // A well-formed client opens its channel and session meanwhile and is served.
  Link good(client_config(dir.path), server.url());
  ASSERT_TRUE(good.open()) << "the last connection slot is the good client's";
  ASSERT_TRUE(good.create_and_activate(server.url()));

  // The trickling peers send one byte of their request every 100 ms: 30 bytes in
  // 3 s, far from a whole one. The good client's slowest Read shows how late the server's one
  // thread runs in this run.
  std::chrono::steady_clock::duration slowest{};
  for (std::size_t k = 0; k < 30; ++k) {
    for (auto& [kind, raw] : peers) {
      if (kind == Trickle) raw->peer.send(Bytes{probe[k]});
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(good.read_state(), StatusCode::Good) << "after " << k << " trickled bytes";
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(100ms);
  }
  const auto trickled = std::chrono::steady_clock::now();
  // Closed by now: the bound, its check and the ERR's bounded write take 2 s, and the trickle 3 s.
  // However slow the run, they are long before the end of this wait.
  const auto given_up = trickled + 60s;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto& [kind, raw] = peers[i];
    if (kind == Silent) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(given_up - std::chrono::steady_clock::now());
    EXPECT_TRUE(raw->peer.closed_within(std::max(left, 1ms))) << "peer " << i << " of kind " << kind;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - trickled, 1s + 2 * slowest)
      << "the peers were closed after their bound, not within it (the slowest Read took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms)";
  // The silent channels came before the trickle: those beyond the limit went before these.
  std::size_t silent_open = 0;
  for (auto& [kind, raw] : peers) {
    if (kind == Silent) silent_open += raw->peer.closed_within(500ms) ? 0 : 1;
  }
  EXPECT_LE(silent_open, 3u) << "idle channels of one address beyond the limit stay open";
  EXPECT_EQ(good.read_state(), StatusCode::Good);
  EXPECT_TRUE(server.stop());
}

// A request trickled a byte at a time is timed from its first byte: the channel is closed at the
// bound, long before the whole request could arrive. The channel's session is activated, so only
// the bound on an unfinished message can close it.
TEST(HostilePeers, TrickledMessageIsClosedAtTheBoundFromItsFirstByte) {
  TempDir dir;
  RunningServer server(fast_config(dir.path));  // a bound of 1 s
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel raw(server.port(), server.url());
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  tarnwick_types::GetEndpointsRequest request;
  request.endpoint_url = tarnwick_types::UAString(server.url());
  const Bytes whole = raw.c.encode(raw.next_id++, tarnwick_core::RequestMessage(std::move(request)));
  ASSERT_GT(whole.size(), 40u);  // at 250 ms a byte, ten seconds and more
  Bytes answer;
  std::size_t sent = 0;
  while (sent + 1 < whole.size() && answer.empty()) {
    ASSERT_TRUE(raw.peer.send(Bytes{whole[sent++]}));
    answer = raw.peer.message(250ms);
  }
  EXPECT_EQ(error_status(answer), StatusCode::BadTimeout) << "after " << sent << " of " << whole.size() << " bytes";
  EXPECT_TRUE(raw.peer.closed_within(5s));
}

// Read only, answered where it is read; a Read of ns=1;i=1 first keeps the server's thread for
// `busy_for`, as a large request may on a slow build.
class BusyReads : public tarnwick_server::ServiceHandlers {
 public:
  explicit BusyReads(std::chrono::milliseconds busy_for) : busy_for_(busy_for) {}
  bool serves(tarnwick_core::RequestMessage::Kind kind) const override {
    return kind == tarnwick_core::RequestMessage::Kind::Read;
  }
  std::optional<tarnwick_core::ResponseMessage> answer_now(tarnwick_server::ServiceCall& call) override {
    const auto& nodes = *call.request.get_if<tarnwick_types::ReadRequest>()->nodes_to_read;
    if (!nodes.empty() && nodes.front().node_id == tarnwick_types::NodeId(1, 1u)) std::this_thread::sleep_for(busy_for_);
    tarnwick_types::ReadResponse response;
    response.response_header = tarnwick_core::response_header_good(call.request_handle);
    response.results = std::vector<tarnwick_types::DataValue>(nodes.size());
    return tarnwick_core::ResponseMessage(std::move(response));
  }
  asio::awaitable<tarnwick_core::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    co_return *answer_now(call);
  }

 private:
  std::chrono::milliseconds busy_for_;
};

// The bound on an unfinished message is the peer's time, not the server's: a message whose first
// half came behind a request the server then worked on for longer than the bound is timed from
// the end of that work, so the peer that sends the rest at once is answered.
TEST(HostilePeers, TheServersOwnWorkDoesNotUseUpTheNextMessagesTime) {
  TempDir dir;
  const auto services = std::make_shared<BusyReads>(1500ms);
  RunningServer server(fast_config(dir.path), false, {}, [services](tarnwick_server::ServerBuilder& builder) {
    builder.service_builder([services](const std::shared_ptr<tarnwick_server::ServerInfo>&) { return services; });
  });  // a bound of 1 s
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel raw(server.port(), server.url());
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  auto requests = pipelined(raw, 2, [n = 0u]() mutable {
    tarnwick_types::ReadRequest read;
    read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
        tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, ++n))};
    return read;
  });
  // The busy request and the first half of the next arrive together.
  const Bytes& next = requests[1];
  const std::size_t half = next.size() / 2;
  Bytes first = requests[0];
  first.insert(first.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(half));
  ASSERT_TRUE(raw.peer.send(first));
  EXPECT_EQ(raw.status_of(raw.peer.message(5s)), StatusCode::Good);
  ASSERT_TRUE(raw.peer.send(Bytes(next.begin() + static_cast<std::ptrdiff_t>(half), next.end())));
  EXPECT_EQ(raw.status_of(raw.peer.message(5s)), StatusCode::Good);
  EXPECT_TRUE(server.stop());
}

// A peer that pipelines Reads with large answers and reads none of them. Past the bound the
// server reads no more of its requests (they wait in the socket), so what the process holds for
// it stays near the bound rather than growing by every answer; once the answers have lain
// untaken for the timeout the channel is closed and what it held is freed. A well-formed client
// on another channel is answered throughout.
TEST(HostilePeers, UnreadAnswersBounded) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr auto kTimeout = 2000ms;
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_unsent_answer_bytes = kBound;
  config.unsent_answer_timeout_ms = kTimeout.count();
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  // Each Read asks for the namespace array a thousand times: an answer of about 70 kB, some
  // 20 MB for all of them, against a request of 18 kB.
  expect_unread_answers_bounded(server, dir.path, 300, [] {
    tarnwick_types::ReadRequest read;
    read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>(
        1000, tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2255u)));
    return read;
  }, {kBound, kTimeout, 8 * kBound});
  EXPECT_TRUE(server.stop());
}

// Channels that carry no activated session and send nothing hold no slot for long, whether they
// closed their session, never activated it or never created one, from one address or several.
// Silent for the bound, one of them gives its place to a newcomer who finds every slot taken (the
// per-address limit closes those beyond it first); silent for the idle timeout, all are closed.
// The newcomer's channel, silent too but with its session activated, stays.
TEST(HostilePeers, IdleChannelsWithClosedSessionsGiveWayAndClose) {
  using Type = tarnwick_types::SecurityTokenRequestType;
  constexpr int kSlots = 12;
  struct Case {
    const char* name;
    std::function<void(RawChannel&)> script;
    bool several_addresses;
    std::uint64_t per_address;
    int too_busy;  // channels closed with BadTcpServerTooBusy once the newcomer is in
  };
  auto closed_session = [](RawChannel& r) {
    EXPECT_EQ(r.create_session(), StatusCode::Good);
    EXPECT_EQ(r.activate_session(), StatusCode::Good);
    EXPECT_EQ(r.close_session(), StatusCode::Good);
  };
  const Case cases[] = {
      {"sessions created and closed, one address", closed_session, false, 100, 1},
      {"sessions never activated, one address",
       [](RawChannel& r) { EXPECT_EQ(r.create_session(), StatusCode::Good); }, false, 100, 1},
      {"no session, four addresses", [](RawChannel&) {}, true, 100, 1},
      // Four beyond the limit close at the bound: the newcomer finds a free slot.
      {"sessions created and closed, beyond the per-address limit", closed_session, false, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = fast_config(dir.path);  // a bound of 1 s
    config.max_connections = kSlots;
    config.max_idle_channels_per_address = c.per_address;
    config.idle_channel_timeout_ms = 5000;
    config.max_sessions = 2 * kSlots;
    config.max_unactivated_sessions = 2 * kSlots;
    config.unactivated_session_timeout_ms = 60000;
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    std::vector<std::unique_ptr<RawChannel>> peers;
    std::chrono::steady_clock::duration slowest{};  // a peer's handshake and script, by this run's pace
    for (int i = 0; i < kSlots; ++i) {
      const auto opening = std::chrono::steady_clock::now();
      const std::string from = c.several_addresses ? "127.0.0." + std::to_string(2 + i % 4) : "";
      peers.push_back(std::make_unique<RawChannel>(server.port(), server.url(), from));
      ASSERT_EQ(letters(peers.back()->open(Type::Issue, 0)), "OPN") << "peer " << i;
      c.script(*peers.back());
      slowest = std::max(slowest, std::chrono::steady_clock::now() - opening);
    }
    // Past the bound every one of them has been silent without an activated session for it, and
    // the server's one thread, running as late as it answered them, has seen so.
    std::this_thread::sleep_for(1500ms + 2 * slowest);
    Link newcomer(client_config(dir.path), server.url());
    ASSERT_TRUE(newcomer.open()) << "refused with " << newcomer.open_status().name();
    ASSERT_TRUE(newcomer.create_and_activate(server.url()));
    int too_busy = 0;
    std::vector<RawChannel*> left;
    for (auto& raw : peers) {
      auto answer = raw->peer.message(50ms);
      const auto status = error_status(answer);
      if (status == StatusCode::BadTcpServerTooBusy) {
        ++too_busy;
        EXPECT_TRUE(raw->peer.closed_within(5s));
      } else if (answer.empty()) {
        left.push_back(raw.get());
      } else {
        EXPECT_EQ(status, StatusCode::BadTimeout) << letters(answer);  // its idle timeout came already
      }
    }
    EXPECT_EQ(too_busy, c.too_busy);
    // The rest go at the idle timeout, five seconds after their last request (however slow the
    // run, long before the wait gives up).
    for (auto* raw : left) {
      auto err = raw->peer.error(30s);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->error, StatusCode::BadTimeout);
      EXPECT_TRUE(raw->peer.closed_within(5s));
    }
    EXPECT_EQ(newcomer.read_state(), StatusCode::Good);
    EXPECT_TRUE(server.stop());
  }
}

// Channels without an activated session that ask for the endpoints every 300 ms, well within the
// bound, are never silent; once they have been without an activated session for the bound, the
// one open longest (of the address holding the most) still gives its place to a newcomer who
// finds every slot taken. Younger than the bound, they keep their places: a client in the middle
// of connecting is not pushed out by a flood of newcomers, unless its host holds more such
// channels than its limit.
TEST(HostilePeers, ChattyChannelsGiveWay) {
  using Type = tarnwick_types::SecurityTokenRequestType;
  constexpr int kSlots = 12;
  struct Case {
    const char* name;
    bool several_addresses;
    bool unactivated_session;
    std::chrono::milliseconds wait;  // before the newcomer comes
    bool admitted;
    std::uint64_t per_address = 100;
    std::uint32_t bound_s = 1;  // long enough for the newcomer to come while all are younger
  };
  const Case cases[] = {
      {"discovery only, three addresses", true, false, 1500ms, true},
      {"a session never activated, one address", false, true, 1500ms, true},
      {"discovery only, younger than the bound", true, false, 0ms, false, 100, 30},
      {"discovery only, younger than the bound, one address beyond its limit", false, false, 0ms, true, 8, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = fast_config(dir.path);
    config.hello_timeout = c.bound_s;
    config.max_connections = kSlots;
    config.max_idle_channels_per_address = c.per_address;
    config.unactivated_session_timeout_ms = 60000;
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    std::vector<std::unique_ptr<RawChannel>> peers;
    std::chrono::steady_clock::duration slowest{};  // a peer's handshake, by this run's pace
    for (int i = 0; i < kSlots; ++i) {
      const auto opening = std::chrono::steady_clock::now();
      const std::string from = c.several_addresses ? "127.0.0." + std::to_string(2 + i % 3) : "";
      peers.push_back(std::make_unique<RawChannel>(server.port(), server.url(), from));
      ASSERT_EQ(letters(peers.back()->open(Type::Issue, 0)), "OPN") << "peer " << i;
      if (c.unactivated_session) {
        ASSERT_EQ(peers.back()->create_session(), StatusCode::Good) << "peer " << i;
      }
      slowest = std::max(slowest, std::chrono::steady_clock::now() - opening);
    }
    // What each peer heard last: the endpoints, or the ERR that closed it.
    std::vector<StatusCode> heard(kSlots, StatusCode::Good);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
      while (!stop) {
        for (int i = 0; i < kSlots; ++i) {
          if (heard[i] != StatusCode::Good) continue;
          auto answer = peers[i]->get_endpoints(peers[i]->tokens);
          if (letters(answer) == "ERR") {
            heard[i] = error_status(answer);
          } else if (letters(answer) != "MSG") {
            heard[i] = StatusCode::BadConnectionClosed;
          }
        }
        std::this_thread::sleep_for(300ms);
      }
    });
    // Past the bound as the server's one thread sees it, running as late as it answered them.
    if (c.wait > 0ms) std::this_thread::sleep_for(c.wait + 2 * slowest);
    if (c.admitted) {
      Link newcomer(client_config(dir.path), server.url());
      EXPECT_TRUE(newcomer.open()) << "refused with " << newcomer.open_status().name();
      if (newcomer.open()) {
        EXPECT_TRUE(newcomer.create_and_activate(server.url()));
        EXPECT_EQ(newcomer.read_state(), StatusCode::Good);
      }
    } else {
      RawClient newcomer(server.port());
      auto err = newcomer.error(5s);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->error, StatusCode::BadTcpServerTooBusy);
    }
    std::this_thread::sleep_for(700ms);  // two more rounds of requests
    stop = true;
    chatter.join();
    // The first peer opened is the one open longest (the three addresses hold four each).
    std::vector<StatusCode> expected(kSlots, StatusCode::Good);
    if (c.admitted) expected[0] = StatusCode::BadTcpServerTooBusy;
    std::vector<std::string> got, want;
    for (int i = 0; i < kSlots; ++i) {
      got.emplace_back(heard[i].name());
      want.emplace_back(expected[i].name());
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(server.stop());
  }
}

// A process out of descriptors: the connections waiting to be accepted are
// answered through the reserve descriptor and closed rather than left waiting,
// the accept errors are logged once per run rather than in a loop, and once
// descriptors are free again the next client is served.
TEST(AcceptErrors, OutOfDescriptorsTheWaitingClientsAreRefusedAndTheLoopDoesNotSpin) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker looks up a dynamic type through a pipe it opens; with no
  // descriptor left it cannot, and reports every virtual call as one on an invalid object.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  TempDir dir;
  RunningServer server(fast_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  {
    // The accept loop runs, with its reserve, before the descriptors run out. The server
    // closes this connection itself (no OpenSecureChannel within the bound), so its
    // descriptor is free again before the process runs out: no descriptor comes free
    // while it is out but the reserve.
    RawClient first(server.port());
    ASSERT_TRUE(first.send(hello_bytes(server.url())));
    ASSERT_EQ(first.message(5s).size(), 28u);
    ASSERT_TRUE(first.closed_within(10s));
  }
  std::atomic<int> accept_errors{0};
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view) {
    if (e.message.find("Failed to accept client connection") != std::string_view::npos) ++accept_errors;
  });

  // The client sockets exist before the process runs out.
  constexpr int kWaiting = 5;
  int clients[kWaiting];
  for (int& fd : clients) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  // Every descriptor number below the lowered limit is taken.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<StatusCode> answers;
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  for (int fd : clients) {
    // The ERR message, then the end of the stream.
    Bytes got;
    // Generous: on a loaded machine the server may take seconds to reach a waiting client.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buffer[256];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) ended = true;
      else got.insert(got.end(), buffer, buffer + n);
    }
    answers.push_back(ended ? error_status(got) : StatusCode::Good);  // Good: never answered
  }
  // A second of being out of descriptors with nobody waiting.
  std::this_thread::sleep_for(1s);
  const int errors_while_out = accept_errors.load();

  for (int fd : fillers) ::close(fd);
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  lumvar::log::remove_sink(sink);

  // Each waiting client hears through the reserve that the server is too busy, and is closed.
  for (const auto& status : answers) EXPECT_EQ(status, StatusCode::BadTcpServerTooBusy) << status.name();
  // Without the pause after an error the loop logged thousands of them a second.
  EXPECT_LT(errors_while_out, 20) << "accept errors are logged once per run of them";
  RawClient later(server.port());
  ASSERT_TRUE(later.send(hello_bytes(server.url())));
  EXPECT_EQ(later.message(5s).size(), 28u);
  EXPECT_TRUE(server.stop());
}

}  // namespace

}  // namespace transport_test
