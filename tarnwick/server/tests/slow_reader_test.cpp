// A client that takes its answers gets every one of them, however slowly, whatever close follows:
// while it is still taking bytes of what the server sent it, its session does not expire, its
// channel does not count as silent and its connection is not reset. Its idle time starts when it
// has taken the last of them; one that takes nothing is let go as fast as ever.
//
// The server's timeouts are shortened so that a reader at 50 kB/s through a 4 kB receive buffer
// outlasts each of them, and all of them in a row.

#include <gtest/gtest.h>

#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnwick/server/server_object_services.hpp"

#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "unread_peer.hpp"

namespace slow_reader_test {

using namespace server_test;
using namespace std::chrono_literals;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;

namespace {

// Each well above the pauses a busy machine may put between the bytes a slow reader takes.
constexpr auto kSessionTimeout = 3000ms;  // what the slow reader's session asks for
constexpr auto kIdleChannel = 2000ms;     // a channel without a session that is silent for this is closed
constexpr auto kLinger = 2000ms;          // what a closing connection's peer has to take the rest
constexpr std::size_t kRate = 50'000;     // bytes a second the slow reader takes
// Answers of some 560 kB in all: at kRate over eleven seconds, well past the time the timeouts
// above take one after the other, and well within what the system buffers for a connection.
constexpr std::size_t kNodes = 7000;

tarnwick_server::ServerConfig short_config(const fs::path& dir) {
  auto config = fast_config(dir);
  config.idle_channel_timeout_ms = kIdleChannel.count();
  config.error_linger_ms = kLinger.count();
  return config;
}

// A raw channel through a 4 kB receive buffer with an activated session of kSessionTimeout.
void open_session(RawChannel& raw) {
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(static_cast<double>(kSessionTimeout.count())), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
}

std::size_t sessions_of(RunningServer& server) {
  return server.on_server([&] {
    auto& sessions = *server.handle().sessions();
    std::shared_lock lock(sessions.mutex());
    return sessions.size();
  });
}

// What came off a stream: each answer's name and status, a Read's count of values too.
std::string described(const tarnwick_core::ResponseMessage& answer) {
  std::string text = fmt::format("{} {}", answer.name(), answer.response_header().service_result.name());
  if (const auto* read = answer.get_if<tarnwick_types::ReadResponse>()) {
    text += fmt::format(" ({} values)", read->results ? read->results->size() : 0);
  }
  return text;
}

std::vector<std::string> reads_of(std::size_t count, std::size_t nodes) {
  return std::vector<std::string>(count, fmt::format("Read Good ({} values)", nodes));
}

// The Server object's Reads, and a HistoryRead that takes kHistoryTakes before it answers one
// result a node: an answer a task gives once it has waited, where a Read's task ends where it
// began.
constexpr auto kHistoryTakes = 300ms;
class HistoryAfterAWhile : public tarnwick_server::ServerObjectServices {
 public:
  using ServerObjectServices::ServerObjectServices;
  bool serves(tarnwick_core::RequestMessage::Kind kind) const override {
    return kind == tarnwick_core::RequestMessage::Kind::HistoryRead || ServerObjectServices::serves(kind);
  }
  asio::awaitable<tarnwick_core::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    const auto* history = call.request.get_if<tarnwick_types::HistoryReadRequest>();
    if (!history) co_return co_await ServerObjectServices::call(std::move(call));
    asio::steady_timer timer(co_await asio::this_coro::executor, kHistoryTakes);
    co_await timer.async_wait(asio::use_awaitable);
    tarnwick_types::HistoryReadResponse response;
    response.response_header = tarnwick_core::response_header_good(call.request_handle);
    response.results = std::vector<tarnwick_types::HistoryReadResult>(history->nodes_to_read->size());
    co_return tarnwick_core::ResponseMessage(std::move(response));
  }
};

void serve_history_after_a_while(tarnwick_server::ServerBuilder& builder) {
  builder.service_builder([](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
    return std::make_shared<HistoryAfterAWhile>(
        info, std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:lumvar:test:server"});
  });
}

tarnwick_types::HistoryReadRequest history_read(std::size_t nodes) {
  tarnwick_types::HistoryReadRequest request;
  request.history_read_details = tarnwick_types::ExtensionObject::from(tarnwick_types::ReadRawModifiedDetails{});
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Source;
  request.nodes_to_read = std::vector<tarnwick_types::HistoryReadValueId>(nodes);
  return request;
}

}  // namespace

// One session sends requests whose answers take the slow reader eleven seconds, and nothing else:
// its session lives while the answers are taken, and for its whole timeout after the last byte of
// them, then expires. Rows: how the answers come, and what the connection may owe before the
// server stops reading its requests.
TEST(SlowReaderGetsEveryAnswer, SessionLivesWhileItsAnswerIsTaken) {
  struct Case {
    const char* name;
    std::size_t requests;
    std::uint64_t owed_bound;  // 0: the default
  };
  const Case cases[] = {
      {"one answer and nothing else", 1, 0},
      {"four answers pipelined", 4, 0},
      {"four answers pipelined past what a connection may owe", 4, 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = short_config(dir.path);
    if (c.owed_bound != 0) config.max_unsent_answer_bytes = c.owed_bound;
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    LogWatch silent("silent and without an activated session");
    RawChannel raw(server.port(), server.url(), {}, 4096);
    open_session(raw);
    const std::size_t nodes = kNodes / c.requests;
    const auto started = Clock::now();
    Sender sender(raw.peer, pipelined(raw, c.requests, [&] { return namespace_array_read(nodes); }), 30s);
    AnswerStream stream(raw);
    std::vector<std::string> answers;
    while (answers.size() < c.requests) {
      auto answer = stream.next(kRate);
      if (!answer) break;
      answers.push_back(described(*answer));
    }
    const auto taken = Clock::now() - started;
    EXPECT_EQ(answers, reads_of(c.requests, nodes))
        << "after " << stream.bytes() << " bytes in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count() << " ms";
    EXPECT_FALSE(silent.at()) << "the channel was taken for a silent one";
    // The reader outlasted the session's timeout, the idle channel's and the linger together.
    EXPECT_GT(taken, kSessionTimeout + kIdleChannel + kLinger);
    // The session lives on, on the same connection, from the last byte taken.
    EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
    // Now idle, it expires after its timeout.
    const auto idle_from = Clock::now();
    while (sessions_of(server) != 0 && Clock::now() < idle_from + kSessionTimeout + 30s) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(sessions_of(server), 0u) << "an idle session did not expire";
    EXPECT_GE(Clock::now() - idle_from, kSessionTimeout - 100ms);
    EXPECT_TRUE(server.stop());
  }
}

// Two sessions on one channel: the one whose long answer the peer is still taking lives, the
// other, whose short answer was taken long before, expires on its own timeout meanwhile. What
// keeps a session is its own answer being taken, not the channel's traffic.
TEST(SlowReaderGetsEveryAnswer, OnlyTheSessionWhoseAnswerIsTakenLives) {
  constexpr auto kShortTimeout = 1000ms;
  TempDir dir;
  RunningServer server(short_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel raw(server.port(), server.url(), {}, 4096);
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(static_cast<double>(kShortTimeout.count())), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  ASSERT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
  const auto short_lived = raw.authentication_token;
  ASSERT_EQ(raw.create_session(static_cast<double>(kSessionTimeout.count())), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  ASSERT_EQ(sessions_of(server), 2u);
  const auto started = Clock::now();
  raw.send(namespace_array_read(kNodes));
  AnswerStream stream(raw);
  const auto answer = stream.next(kRate);
  const std::size_t left_at_the_end = sessions_of(server);
  ASSERT_TRUE(answer) << "after " << stream.bytes() << " bytes";
  EXPECT_EQ(described(*answer), reads_of(1, kNodes).front());
  EXPECT_GT(Clock::now() - started, kSessionTimeout + kShortTimeout);
  EXPECT_EQ(left_at_the_end, 1u) << "the session whose answer was taken did not expire";
  EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
  raw.authentication_token = short_lived;
  EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::BadSessionIdInvalid);
  EXPECT_TRUE(server.stop());
}

// A peer that takes nothing of its answer keeps its session in use only for the taking timeout
// after the last bytes it took: then the session expires on its own timeout, the channel counts as
// silent and is closed, and the peer, taking nothing, is reset after the linger.
TEST(SlowReaderGetsEveryAnswer, APeerThatTakesNothingKeepsItsSessionNoLonger) {
  constexpr auto kTaking = 2000ms;
  TempDir dir;
  auto config = short_config(dir.path);
  config.answer_taking_timeout_ms = kTaking.count();
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  LogWatch silent("silent and without an activated session");
  RawChannel raw(server.port(), server.url(), {}, 4096);
  open_session(raw);
  const std::uint16_t peer_port = raw.peer.local_port();
  const auto sent = Clock::now();
  ASSERT_TRUE(raw.peer.send(pipelined(raw, 1, [] { return namespace_array_read(kNodes); }).front()));
  const auto closed = silent.wait(kTaking + kSessionTimeout + kIdleChannel + 30s);
  ASSERT_TRUE(closed) << "the channel of a peer that takes nothing is not closed";
  EXPECT_GE(*closed - sent, kTaking + kSessionTimeout - 100ms);
  EXPECT_EQ(sessions_of(server), 0u);
  const auto held = [&] { return server_side_of(server.port(), peer_port); };
  while (!held().empty() && Clock::now() < *closed + kLinger + 30s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(held(), std::vector<std::string>{}) << "the server's end of the connection is still held";
  EXPECT_TRUE(server.stop());
}

// The client renews its channel's token well before it expires, but the renewal waits in the socket
// behind requests the server does not read while it owes their answers, and its answer waits behind
// those answers: neither the server's holding back nor the time the peer takes to reach the new
// token counts against the token's lifetime. Rows: what the connection may owe before the server
// stops reading its requests.
TEST(SlowReaderGetsEveryAnswer, ItsChannelLivesWhileItsRenewalWaits) {
  constexpr std::uint32_t kLifetime = 1500;  // ms: unless renewed, the channel ends 2 s after it opened
  constexpr std::size_t kRequests = 4;
  const std::uint64_t bounds[] = {16 * 1024, tarnwick_server::ServerConfig{}.max_unsent_answer_bytes};
  for (const std::uint64_t owed_bound : bounds) {
    SCOPED_TRACE(owed_bound);
    TempDir dir;
    auto config = short_config(dir.path);
    config.max_unsent_answer_bytes = owed_bound;
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    RawChannel raw(server.port(), server.url(), {}, 4096);
    ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0, kLifetime)), "OPN");
    ASSERT_EQ(raw.create_session(static_cast<double>(kSessionTimeout.count())), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    auto requests = pipelined(raw, kRequests, [] { return namespace_array_read(kNodes / kRequests); });
    requests.push_back(raw.c.open(raw.next_id++, kLifetime, tarnwick_types::SecurityTokenRequestType::Renew));
    const auto started = Clock::now();
    Sender sender(raw.peer, std::move(requests), 30s);
    AnswerStream stream(raw);
    std::vector<std::string> answers;
    while (answers.size() < kRequests) {
      auto answer = stream.next(kRate);
      if (!answer) break;
      answers.push_back(described(*answer));
    }
    EXPECT_EQ(answers, reads_of(kRequests, kNodes / kRequests))
        << "after " << stream.bytes() << " bytes, ended by " << stream.ended().name();
    EXPECT_GT(Clock::now() - started, 2 * std::chrono::milliseconds(kLifetime));
    // The renewal's answer comes next, and the connection goes on under the renewed token.
    ++raw.tokens;
    raw.send(namespace_array_read(1));
    const auto after = stream.next(0);
    EXPECT_EQ(stream.renewals(), 1u);
    ASSERT_TRUE(after) << "ended by " << stream.ended().name();
    EXPECT_EQ(described(*after), reads_of(1, 1).front());
    EXPECT_TRUE(server.stop());
  }
}

// CloseSession behind answers the slow reader is still taking: the answers and then the
// CloseSession answer all arrive, whatever the client does after the CloseSession. Rows: what
// comes before the CloseSession, and what after it.
TEST(CloseSessionBehindASlowAnswer, BothAnswersArrive) {
  enum class Then { Nothing, CloseSecureChannel, HalfClose };
  struct Case {
    const char* name;
    std::size_t requests;
    std::chrono::milliseconds close_after;  // the CloseSession follows the requests after this
    Then then;
    bool history = false;  // HistoryReads, each answered by a task once it has waited
  };
  const Case cases[] = {
      {"a while after one answer", 1, 500ms, Then::Nothing},
      {"right behind four pipelined requests", 4, 0ms, Then::Nothing},
      {"right behind four, then CloseSecureChannel", 4, 0ms, Then::CloseSecureChannel},
      {"right behind four, then a half-close", 4, 0ms, Then::HalfClose},
      {"right behind four answers that take a while, then CloseSecureChannel", 4, 0ms, Then::CloseSecureChannel,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunningServer server(short_config(dir.path), false, {}, serve_history_after_a_while);
    ASSERT_TRUE(server.started()) << server.why();
    RawChannel raw(server.port(), server.url(), {}, 4096);
    open_session(raw);
    const std::size_t nodes = c.history ? 100 : kNodes / c.requests;
    const auto started = Clock::now();
    auto requests = c.history ? pipelined(raw, c.requests, [&] { return history_read(nodes); })
                              : pipelined(raw, c.requests, [&] { return namespace_array_read(nodes); });
    for (const auto& request : requests) ASSERT_TRUE(raw.peer.send(request));
    std::this_thread::sleep_for(c.close_after);
    tarnwick_types::CloseSessionRequest close;
    close.delete_subscriptions = true;
    raw.send(std::move(close));
    if (c.then == Then::CloseSecureChannel) raw.send(tarnwick_types::CloseSecureChannelRequest{});
    if (c.then == Then::HalfClose) raw.peer.half_close();
    AnswerStream stream(raw);
    std::vector<std::string> answers;
    while (answers.size() <= c.requests) {
      auto answer = stream.next(kRate);
      if (!answer) break;
      answers.push_back(described(*answer));
    }
    const auto taken = Clock::now() - started;
    // A CloseSession answers what its session still runs at once, BadSessionClosed.
    if (c.history) {
      for (auto& answer : answers) {
        if (answer == "ServiceFault BadSessionClosed") answer = "HistoryRead Good";
      }
    }
    auto expected = c.history ? std::vector<std::string>(c.requests, "HistoryRead Good") : reads_of(c.requests, nodes);
    expected.push_back("CloseSession Good");
    EXPECT_EQ(answers, expected) << "after " << stream.bytes() << " bytes in "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count() << " ms";
    if (!c.history) EXPECT_GT(taken, kIdleChannel + kLinger);
    EXPECT_TRUE(server.stop());
  }
}

// Requests whose tasks take a while, pipelined, then CloseSecureChannel with no CloseSession: the
// peer reads on and gets every answer, then the end of the connection. Rows: how fast it reads.
TEST(TaskAnswersBehindACloseArrive, EveryAnswerThenTheEnd) {
  constexpr std::size_t kRequests = 3;
  for (const std::size_t rate : {std::size_t{0}, kRate}) {
    SCOPED_TRACE(rate == 0 ? "read at once" : "read slowly");
    TempDir dir;
    RunningServer server(short_config(dir.path), false, {}, serve_history_after_a_while);
    ASSERT_TRUE(server.started()) << server.why();
    RawChannel raw(server.port(), server.url(), {}, 4096);
    open_session(raw);
    for (const auto& request : pipelined(raw, kRequests, [] { return history_read(100); })) {
      ASSERT_TRUE(raw.peer.send(request));
    }
    raw.send(tarnwick_types::CloseSecureChannelRequest{});
    AnswerStream stream(raw);
    std::vector<std::string> answers;
    while (auto answer = stream.next(rate)) answers.push_back(described(*answer));
    EXPECT_EQ(answers, std::vector<std::string>(kRequests, "HistoryRead Good"))
        << "then the connection ended by " << stream.ended().name();
    EXPECT_TRUE(server.stop());
  }
}

// The same CloseSession behind an answer, from a peer that takes none of it: the channel carries
// no session and is silent, so it is closed after the idle timeout, and the peer, which takes
// nothing of what is left, is reset after the linger. The server holds nothing of it then.
TEST(CloseSessionBehindASlowAnswer, APeerThatTakesNothingIsLetGo) {
  TempDir dir;
  RunningServer server(short_config(dir.path));
  ASSERT_TRUE(server.started()) << server.why();
  LogWatch silent("silent and without an activated session");
  RawChannel raw(server.port(), server.url(), {}, 4096);
  open_session(raw);
  const std::uint16_t peer_port = raw.peer.local_port();
  ASSERT_TRUE(raw.peer.send(pipelined(raw, 1, [] { return namespace_array_read(kNodes); }).front()));
  tarnwick_types::CloseSessionRequest close;
  close.delete_subscriptions = true;
  const auto sent = Clock::now();
  raw.send(std::move(close));
  const auto closed = silent.wait(kIdleChannel + 30s);
  ASSERT_TRUE(closed) << "a channel whose peer takes nothing is not closed";
  EXPECT_GE(*closed - sent, kIdleChannel - 100ms);
  const auto held = [&] { return server_side_of(server.port(), peer_port); };
  while (!held().empty() && Clock::now() < *closed + kLinger + 30s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(held(), std::vector<std::string>{}) << "the server's end of the connection is still held";
  EXPECT_TRUE(server.stop());
}

}  // namespace slow_reader_test
