// What one connection may cost the server: the answers it owes (queued for the socket, still
// being computed by running tasks, or waited for by parked Publish requests) are held against
// one bound, checked before any more of its requests are read; a peer whose answers stop
// draining is closed, one that drains slowly is kept; answers are sent up to what the client
// accepts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "heap_figures.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "unread_peer.hpp"
#include "wire_link.hpp"

namespace connection_account_test {

using namespace server_test;
using namespace std::chrono_literals;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;
using Kind = tarnwick_core::RequestMessage::Kind;

namespace {

// Answers every HistoryRead with kValues values, built as a history read of a long record builds
// them: a share at a time, letting the server's other work run in between, so each such request
// is a task that runs for a while. Everything else goes to the Server object's services.
class PacedHistory final : public tarnwick_server::ServiceHandlers {
 public:
  static constexpr std::size_t kValues = 16000;  // about 290 kB encoded
  static constexpr std::size_t kPerTurn = 500;

  explicit PacedHistory(std::shared_ptr<tarnwick_server::ServiceHandlers> inner) : inner_(std::move(inner)) {}

  bool serves(Kind kind) const override { return kind == Kind::HistoryRead || inner_->serves(kind); }
  std::optional<tarnwick_server::ResponseMessage> answer_now(tarnwick_server::ServiceCall& call) override {
    if (call.request.kind() == Kind::HistoryRead) return std::nullopt;
    return inner_->answer_now(call);
  }
  asio::awaitable<tarnwick_server::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    if (call.request.kind() != Kind::HistoryRead) co_return co_await inner_->call(std::move(call));
    std::vector<tarnwick_types::DataValue> values;
    const auto start = tarnwick_types::DateTime::now();
    for (std::size_t i = 0; i < kValues; ++i) {
      tarnwick_types::DataValue v(tarnwick_types::Variant(static_cast<double>(i)));
      v.source_timestamp = start;
      values.push_back(std::move(v));
      if (i % kPerTurn == kPerTurn - 1) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    tarnwick_types::HistoryData data;
    data.data_values = std::move(values);
    tarnwick_types::HistoryReadResult result;
    result.status_code = StatusCode::Good;
    result.history_data = tarnwick_types::ExtensionObject::from(std::move(data));
    tarnwick_types::HistoryReadResponse response;
    response.response_header = tarnwick_core::response_header_good(call.request_handle);
    response.results = std::vector<tarnwick_types::HistoryReadResult>{std::move(result)};
    co_return tarnwick_server::ResponseMessage(std::move(response));
  }
  asio::awaitable<void> init() override { co_await inner_->init(); }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<tarnwick_server::ServiceHandlers> inner_;
};

void paced_history(tarnwick_server::ServerBuilder& builder) {
  builder.service_builder([](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
    return std::make_shared<PacedHistory>(std::make_shared<tarnwick_server::ServerObjectServices>(
        info, std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:lumvar:test:server"}));
  });
}

std::size_t growth(std::size_t before) {
  const auto now = live_heap_bytes();
  return now > before ? now - before : 0;
}

}  // namespace

// A peer pipelines 300 HistoryReads whose answers take their time to build and reads none of
// the answers. What the running tasks hold and will answer counts against the bound before more
// is read (all but the largest, so that one waiting task holds up nothing behind it), so the
// server builds at most two answers at a time for it instead of a task per request, and once its
// answers have stopped draining for the timeout it is closed, though it sent everything long
// before. A well-formed client is answered throughout.
TEST(ConnectionAccount, TaskAnswersBounded) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr auto kTimeout = 2000ms;
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_unsent_answer_bytes = kBound;
  config.unsent_answer_timeout_ms = kTimeout.count();
  config.max_send_message_size = 1U << 20;
  RunningServer server(std::move(config), false, {}, paced_history);
  ASSERT_TRUE(server.started()) << server.why();
  // The bound, two answers being built (16,000 values each, some 1.5 MB decoded and up to the
  // 1 MiB send limit encoded) and the last answer queued beyond the bound.
  expect_unread_answers_bounded(server, dir.path, 300, [] {
    tarnwick_types::HistoryReadRequest read;
    tarnwick_types::HistoryReadValueId node;
    node.node_id = tarnwick_types::NodeId(1, "level");
    read.nodes_to_read = std::vector<tarnwick_types::HistoryReadValueId>{node};
    return read;
  }, {kBound, kTimeout, kBound + 12 * 1024 * 1024});
  EXPECT_TRUE(server.stop());
}

// Peers pipeline 120 Reads of about 85 kB answers, 10 MB, more than the sockets hold on the
// loopback, through a receive buffer of 4 kB. One reads at about 50 kB/s for three seconds, far
// slower than its answers come: they stay over the bound for much longer than the timeout, but
// they keep draining, so the peer keeps its connection; it then reads the rest at full speed and
// gets every answer whole. One that stops reading is closed once its answers have stopped
// draining for the timeout.
TEST(ConnectionAccount, SlowReaderKept) {
  constexpr std::size_t kBound = 16 * 1024;
  // Well above the pause between the slow reader's pieces (some 80 ms), and above what a busy
  // machine may hold a reading thread back.
  constexpr auto kTimeout = 1000ms;
  constexpr std::size_t kReads = 120;
  constexpr std::size_t kNodes = 1200;
  struct Case {
    const char* name;
    std::size_t answers_read;  // then the peer stops reading (all: it reads on at full speed)
    bool closed;
  };
  const Case cases[] = {{"reads slowly, then quickly", kReads, false}, {"stops after two answers", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = fast_config(dir.path);
    config.max_unsent_answer_bytes = kBound;
    config.unsent_answer_timeout_ms = kTimeout.count();
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    LogWatch closed("answers not taken");
    RawChannel raw(server.port(), server.url(), {}, 4096);
    ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    // The requests go as the server reads them, which is as fast as the answers drain: the
    // whole minute the reader may take.
    Sender sender(raw.peer, pipelined(raw, kReads, [] { return namespace_array_read(kNodes); }), 60s);
    ConnectionWatch watch(server.port(), raw.peer.local_port(), &sender);
    AnswerStream stream(raw);
    std::size_t answers = 0;
    std::size_t whole = 0;  // ReadResponses with every value
    const auto slowly_until = Clock::now() + 3s;
    const auto until = Clock::now() + 60s;
    bool quickly = false;
    while (answers < c.answers_read && Clock::now() < until) {
      if (!quickly && Clock::now() >= slowly_until) {
        // Read quickly, through a receive window no smaller than the loopback's segments: a window
        // of a few kB below them leaves the system to deliver by probing it (see kPatience).
        quickly = true;
        raw.peer.set_receive_buffer(4 << 20);
      }
      auto response = stream.next(quickly ? 0 : 50'000);
      if (!response) break;
      ++answers;
      const auto* read = response->get_if<tarnwick_types::ReadResponse>();
      if (read && read->results && read->results->size() == kNodes) ++whole;
    }
    const auto stopped = Clock::now();
    EXPECT_FALSE(closed.at()) << "closed while it still read, after " << stream.bytes() << " bytes";
    if (c.closed) {
      // A well-formed client is served meanwhile; however slow the run, the close comes long
      // before the end of this.
      Link good(client_config(dir.path), server.url());
      ASSERT_TRUE(good.open());
      ASSERT_TRUE(good.create_and_activate(server.url()));
      const auto slowest = served_while(good, [&] { return !closed.at() && Clock::now() < stopped + kTimeout + 60s; });
      const auto at = closed.at();
      ASSERT_TRUE(at) << "a peer that stopped reading is not closed";
      // Timed from the last bytes the server saw leave, which come before the peer's last read by
      // at most what its receive buffer held (4 kB: some 80 ms at this rate), however late this
      // thread ran after that read.
      EXPECT_GE(*at - stream.last_taken_at(), kTimeout - 200ms);
      expect_closed_in_time(watch, *at, kTimeout, slowest);
      EXPECT_TRUE(raw.peer.closed_within(5s));
    } else {
      EXPECT_EQ(answers, kReads) << "ended by " << stream.ended().name() << " after " << stream.bytes() << " bytes";
      EXPECT_EQ(whole, kReads);
      EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
    }
    EXPECT_TRUE(server.stop());
  }
}

namespace {

// Opens `raw`'s channel and an activated session and sends two Reads whose answers (some 2.4 MB
// each, with max_nodes_per_read at 30,000) are more than the system takes for a peer whose window
// stays shut, the second read before the first has filled it.
void send_two_large_reads(RawChannel& raw) {
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  for (const auto& request : pipelined(raw, 2, [] { return namespace_array_read(30'000); })) {
    ASSERT_TRUE(raw.peer.send(request));
  }
}

}  // namespace

// A peer sends one request whose answer is far larger than what the system buffers for it, and
// reads none of it. Its connection is closed once the answer has stood still for the timeout, and
// once the last bytes' linger is over the server holds nothing of it: not a socket left to the
// system to drain, which a peer with a shut window would keep for as long as it likes, and whose
// end a relay in front would learn only behind bytes it cannot pass on.
TEST(ConnectionAccount, AnUnreadConnectionIsLetGoWhole) {
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_unsent_answer_bytes = 16 * 1024;
  config.unsent_answer_timeout_ms = 500;
  config.operational_limits.max_nodes_per_read = 30'000;  // for send_two_large_reads
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  LogWatch closed("answers not taken");
  RawChannel raw(server.port(), server.url(), {}, 4096);
  // Nothing the peer sends waits unread at the server: only answers are left when it closes.
  ASSERT_NO_FATAL_FAILURE(send_two_large_reads(raw));
  const std::uint16_t peer_port = raw.peer.local_port();
  ASSERT_NE(peer_port, 0);
  const auto at = closed.wait(10s);
  ASSERT_TRUE(at) << "a peer that reads nothing is not closed";
  const auto until = *at + 1000ms + 30s;  // the linger of fast_config, however slow the run
  const auto held = [&] { return server_side_of(server.port(), peer_port); };
  while (!held().empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(held(), std::vector<std::string>{}) << "the server's end of the connection is still held";
  EXPECT_TRUE(raw.peer.closed_within(5s));
  EXPECT_TRUE(server.stop());
}

// A peer that resets its connection while answers to it are still on their way (its window shut,
// the server's socket holding bytes it has not acknowledged) takes none of them any more: the
// connection ends at once, its session left for its client, rather than after the linger given to
// a peer that may still take its last bytes. A relay in front resets the server's side of a
// client that went, and a server that stops waits for every connection to end.
TEST(ConnectionAccount, APeerThatResetsIsLetGoAtOnce) {
  constexpr auto kLinger = 60s;
  TempDir dir;
  auto config = fast_config(dir.path);
  config.error_linger_ms = std::chrono::milliseconds(kLinger).count();
  config.unsent_answer_timeout_ms = std::chrono::milliseconds(kLinger).count();
  config.operational_limits.max_nodes_per_read = 30'000;  // for send_two_large_reads
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel raw(server.port(), server.url(), {}, 4096);
  ASSERT_NO_FATAL_FAILURE(send_two_large_reads(raw));
  const std::uint16_t peer_port = raw.peer.local_port();
  ASSERT_NE(peer_port, 0);
  auto unacknowledged = [&] {
    for (const auto& row : connection_rows(server.port(), peer_port))
      if (row.send_queue > 0) return true;
    return false;
  };
  const auto filled = Clock::now() + 30s;
  while (!unacknowledged() && Clock::now() < filled) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(unacknowledged()) << "the server's socket never held answers for the peer";
  // Left to the system long enough to have given up sending into the shut window, were it to.
  std::this_thread::sleep_for(200ms);
  raw.peer.reset();

  auto channel_closed = [&] {
    return server.on_server([&] {
      std::size_t closed = 0;
      auto sessions = server.handle().sessions();
      std::shared_lock lock(sessions->mutex());
      sessions->for_each([&](const tarnwick_server::SessionRef& s) {
        std::shared_lock session_lock(s->mutex);
        closed += s->channel_closed ? 1 : 0;
      });
      return closed;
    });
  };
  // However slow the run, long before the linger.
  const auto reset_at = Clock::now();
  while (channel_closed() == 0 && Clock::now() < reset_at + kLinger / 2) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(channel_closed(), 1u) << "the connection was still served "
                                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - reset_at).count()
                                  << " s after its peer reset it";
  EXPECT_TRUE(server.stop());
}

namespace {

// History reads of namespace 2 that wait until the test lets them end: tasks held in hand.
class GatedHistory final : public tarnwick_server::NodeManager {
 public:
  bool owns_node(const tarnwick_types::NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "gated history"; }
  std::vector<tarnwick_server::NamespaceRecord> namespaces_for_user(const tarnwick_server::RequestContext&) const override {
    return {};
  }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, tarnwick_server::ServerContext) override { co_return; }
  asio::awaitable<tarnwick_server::OpResult> history_read_raw_modified(
      const tarnwick_server::RequestContext&, const tarnwick_types::ReadRawModifiedDetails&,
      tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items, tarnwick_types::TimestampsToReturn) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    for (auto* item : items) item->status = StatusCode::GoodNoData;
    co_return tarnwick_server::OpResult{};
  }
  std::atomic<bool> open{false};
};

tarnwick_types::HistoryReadRequest raw_history_of(const tarnwick_types::NodeId& node) {
  tarnwick_types::ReadRawModifiedDetails details;
  details.end_time = tarnwick_types::DateTime::now();
  tarnwick_types::HistoryReadRequest read;
  read.history_read_details = tarnwick_types::ExtensionObject::from(std::move(details));
  tarnwick_types::HistoryReadValueId id;
  id.node_id = node;
  read.nodes_to_read = std::vector<tarnwick_types::HistoryReadValueId>{id};
  return read;
}

}  // namespace

// A default client (its Hello takes answers of any size) holds history reads in hand that wait,
// and then sends a Read. A running task counts against the connection's account with the largest
// answer it may give; a history read gives one page, so a few of them in hand leave the reading
// going, the Read (and a Publish alike) read and answered while they wait. Charged the whole
// message each, two would stop the reading until one of them ended.
TEST(ConnectionAccount, TasksInHandLeaveTheReadingGoing) {
  constexpr int kMostTried = 6;
  TempDir dir;
  auto history = std::make_shared<GatedHistory>();
  RunningServer server(fast_config(dir.path), true, {history});
  ASSERT_TRUE(server.started()) << server.why();
  int most_in_hand = 0;  // the most tasks in hand with which the Read was still answered
  for (int in_hand = 1; in_hand <= kMostTried; ++in_hand) {
    SCOPED_TRACE(fmt::format("{} history reads in hand", in_hand));
    history->open = false;
    RawChannel raw(server.port(), server.url());
    ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    for (int i = 0; i < in_hand; ++i) raw.send(raw_history_of(tarnwick_types::NodeId(2, 1U)));
    tarnwick_types::ReadRequest read;
    read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
        tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2258U))};
    raw.send(std::move(read));
    // Answered in a moment while the history reads wait, or not before they end.
    const auto first = raw.decoded(raw.peer.message(3s));
    const bool read_answered = first && first->get_if<tarnwick_types::ReadResponse>();
    if (read_answered && most_in_hand == in_hand - 1) most_in_hand = in_hand;
    history->open = true;
    const int left = in_hand + (read_answered ? 0 : 1);
    for (int i = 0; i < left; ++i) {
      ASSERT_EQ(letters(raw.peer.message(10s)), "MSG") << "answer " << i << " after the history reads ended";
    }
  }
  ::testing::Test::RecordProperty("most_tasks_in_hand_still_reading", std::to_string(most_in_hand));
  EXPECT_GE(most_in_hand, 3) << "the connection stopped reading with " << most_in_hand + 1 << " history reads in hand";
  EXPECT_TRUE(server.stop());
}

// Sessions park 20 Publish requests each (timeout hint one hour). What a parked request keeps
// (its handle, deadline, the results of its acknowledgements and the way back for its answer)
// is small whatever the request carried: a large additional header costs nothing once parked,
// many acknowledgements no more than their results.
TEST(ConnectionAccount, ParkedRequestsKeepLittle) {
  constexpr std::size_t kSessions = 1;
  constexpr std::size_t kParked = 20;
  constexpr std::size_t kKept = 4096;  // per parked request, with its controller's wait
  struct Case {
    const char* name;
    std::size_t header_values;  // DataValues of a HistoryData additional header
    std::size_t acknowledgements;
  };
  const Case cases[] = {
      {"plain", 0, 0},
      {"large additional header", 65531, 0},
      {"many acknowledgements", 0, 5000},
  };
  TempDir dir;
  auto config = fast_config(dir.path);
  config.hello_timeout = 5;
  config.max_chunk_count = 0;
  config.max_sessions = 100;
  RunningServer server(std::move(config), true);
  ASSERT_TRUE(server.started()) << server.why();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawChannel>> channels;
    for (std::size_t s = 0; s < kSessions; ++s) {
      auto raw = std::make_unique<RawChannel>(server.port(), server.url());
      ASSERT_EQ(letters(raw->open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
      ASSERT_EQ(raw->create_session(), StatusCode::Good);
      ASSERT_EQ(raw->activate_session(), StatusCode::Good);
      // Five subscriptions admit twenty waiting requests; none is due within the test.
      for (int k = 0; k < 5; ++k) {
        tarnwick_types::CreateSubscriptionRequest create;
        create.requested_publishing_interval = 60000;
        create.requested_max_keep_alive_count = 10;
        create.requested_lifetime_count = 30;
        create.publishing_enabled = true;
        ASSERT_EQ(raw->status_of(raw->call(std::move(create))), StatusCode::Good);
      }
      channels.push_back(std::move(raw));
    }
    std::vector<std::vector<Bytes>> requests;
    for (auto& raw : channels) {
      requests.push_back(pipelined(*raw, kParked, [&] {
        tarnwick_types::PublishRequest publish;
        publish.request_header.timeout_hint = 3600 * 1000;
        if (c.header_values != 0) {
          tarnwick_types::HistoryData data;
          data.data_values = std::vector<tarnwick_types::DataValue>(c.header_values);
          publish.request_header.additional_header = tarnwick_types::ExtensionObject::from(std::move(data));
        }
        if (c.acknowledgements != 0) {
          publish.subscription_acknowledgements = std::vector<tarnwick_types::SubscriptionAcknowledgement>(
              c.acknowledgements, tarnwick_types::SubscriptionAcknowledgement{});
        }
        return publish;
      }));
    }
    const std::size_t before = live_heap_bytes();
    for (std::size_t s = 0; s < kSessions; ++s) {
      for (const auto& r : requests[s]) ASSERT_TRUE(channels[s]->peer.send(r));
      // The channel serves its requests in order: once this Read is answered, every Publish
      // before it is parked (none has an answer yet). Decoding a large header may take a while.
      auto& raw = *channels[s];
      auto read = namespace_array_read(1);
      read.request_header.authentication_token = raw.authentication_token;
      ASSERT_TRUE(raw.peer.send(raw.c.encode(raw.next_id++, tarnwick_core::RequestMessage(std::move(read)))));
      auto answer = raw.peer.message(60s);
      auto response = raw.decoded(answer);
      ASSERT_TRUE(response) << letters(answer);
      ASSERT_TRUE(response->get_if<tarnwick_types::ReadResponse>())
          << "a Publish was answered: " << response->response_header().service_result.name();
    }
    const std::size_t per_request = growth(before) / (kSessions * kParked);
    EXPECT_LT(per_request, kKept + 4 * c.acknowledgements) << "bytes kept per parked Publish request";
    for (auto& raw : channels) raw->close_session();  // answered after the parked requests
  }
  EXPECT_TRUE(server.stop());
}

// A Read of 12,000 values of namespace-0 variables (within MaxNodesPerRead) whose answer takes
// many chunks is sent to a client that accepts it; to one that accepts less, by
// message size or by chunks, it is refused BadResponseTooLarge and the channel goes on.
TEST(ConnectionAccount, LargeAnswersSent) {
  // The values of the standard's variables (properties, arguments, enumerations, ...), round
  // after round until there are 12,000; the type dictionaries' byte strings are larger than a
  // client decodes by default.
  std::vector<tarnwick_types::NodeId> variables;
  tarnwick_core_namespace::CoreNodesIter it;
  while (auto item = it.next()) {
    const auto* variable = item->node.get_if<tarnwick_nodes::Variable>();
    if (variable && variable->data_type != tarnwick_types::NodeId(0, 15u)) variables.push_back(item->node.node_id());
  }
  ASSERT_FALSE(variables.empty());
  std::vector<tarnwick_types::ReadValueId> ids;
  for (std::size_t i = 0; ids.size() < 12000; ++i) {
    ids.push_back(tarnwick_types::ReadValueId::from_node_id(variables[i % variables.size()]));
  }
  ASSERT_EQ(ids.size(), 12000u);
  TempDir dir;
  auto config = test_config(dir.path, random_text("pw-"));
  config.operational_limits.max_nodes_per_read = ids.size();
  RunningServer server(std::move(config), true);
  ASSERT_TRUE(server.started()) << server.why();

  // Our client accepts messages of 16 MiB in 256 chunks.
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.create_and_activate(server.url()));
  tarnwick_types::ReadRequest read;
  read.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
  read.nodes_to_read = ids;
  auto response = link.call(std::move(read));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->response_header().service_result, StatusCode::Good);
  const auto* answer = response->get_if<tarnwick_types::ReadResponse>();
  ASSERT_TRUE(answer && answer->results) << "answered " << response->response_header().service_result.name();
  EXPECT_EQ(answer->results->size(), ids.size());
  const tarnwick_types::EncodingContext context;
  EXPECT_GT(response->fields_byte_len(context), 327675u) << "the answer is smaller than the case means";

  struct Case {
    const char* name;
    Bytes hello;
  };
  const Case cases[] = {
      {"client accepts 100,000 bytes", hello_bytes(server.url(), 0, 65536, 65536, 100000, 0)},
      {"client accepts 8 chunks of 8 kB", hello_bytes(server.url(), 0, 8192, 65536, 0, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawChannel raw(server.port(), server.url(), {}, 0, RawChannel::Hello::Acknowledged, c.hello);
    raw.c.out = tarnwick_core::SendBuffer(65535, 0, 0);  // the request in few chunks
    ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    tarnwick_types::ReadRequest large;
    large.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
    large.nodes_to_read = ids;
    EXPECT_EQ(raw.status_of(raw.call(std::move(large))), StatusCode::BadResponseTooLarge);
    EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
  }
  EXPECT_TRUE(server.stop());
}

// A client that holds the server's answers to the limits of the server's own Acknowledge (as
// node-opcua does), its Hello setting none: every answer keeps within the message size and the
// chunk count the Acknowledge announced, in chunks no larger than its send buffer, and at the
// server's defaults an answer as large as the session allows (a Read of some 600 kB) comes whole.
// Rows: the server's announced limits.
TEST(ConnectionAccount, AnswersKeepWithinTheAcknowledge) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> message_size;  // nullopt: the default
    std::optional<std::uint64_t> chunk_count;
    std::size_t nodes;
    StatusCode expected;
  };
  const Case cases[] = {
      {"the defaults", std::nullopt, std::nullopt, 8400, StatusCode::Good},
      // A request within the small size, its answer not.
      {"a small message size", 100000, 0, 3000, StatusCode::BadResponseTooLarge},
      {"few chunks", 0, 5, 8400, StatusCode::BadResponseTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = fast_config(dir.path);
    if (c.message_size) config.max_message_size = *c.message_size;
    if (c.chunk_count) config.max_chunk_count = *c.chunk_count;
    RunningServer server(std::move(config));
    ASSERT_TRUE(server.started()) << server.why();
    RawChannel raw(server.port(), server.url(), {}, 0, RawChannel::Hello::Acknowledged,
                   hello_bytes(server.url(), 0, 65536, 65536, 0, 0));
    raw.c.out = tarnwick_core::SendBuffer(65535, 0, 0);  // the request in few chunks
    ASSERT_EQ(raw.hello_answer.size(), 28u);
    const std::uint32_t send_buffer = le32_at(raw.hello_answer, 16);
    const std::uint32_t announced_size = le32_at(raw.hello_answer, 20);
    const std::uint32_t announced_chunks = le32_at(raw.hello_answer, 24);
    ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    raw.send(namespace_array_read(c.nodes));
    std::vector<tarnwick_core::MessageChunk> chunks;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 4096; ++i) {
      auto chunk = raw.peer.message(10s);
      ASSERT_EQ(letters(chunk), "MSG") << "after " << chunks.size() << " chunks";
      EXPECT_LE(chunk.size(), send_buffer);
      bytes += chunk.size();
      const bool final = chunk[3] == 'F';
      chunks.emplace_back(std::move(chunk));
      if (final) break;
    }
    if (announced_chunks != 0) EXPECT_LE(chunks.size(), announced_chunks);
    if (announced_size != 0) EXPECT_LE(bytes, announced_size);
    auto response = raw.decoded(chunks);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->response_header().service_result, c.expected) << response->response_header().service_result.name();
    if (c.expected == StatusCode::Good) {
      const auto* read = response->get_if<tarnwick_types::ReadResponse>();
      ASSERT_TRUE(read && read->results);
      EXPECT_EQ(read->results->size(), c.nodes);
      EXPECT_GT(bytes, 500'000u) << "the answer is smaller than the case means";
    }
    // The channel goes on.
    EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(1))), StatusCode::Good);
    EXPECT_TRUE(server.stop());
  }
}

// What a peer brings on itself is no fault of the server's: the server logs it as a warning that
// names the peer's address (or at INFO, what does no harm), and logs no error. Rows: what the peer
// does.
TEST(ConnectionAccount, PeerCausedRefusalsAreNoErrors) {
  using lumvar::log::Level;
  struct Case {
    const char* name;
    const char* logged;  // how the line starts
    std::function<void(RunningServer&)> provoke;
    Level level = Level::Warn;
  };
  const Case cases[] = {
      // As open62541's client does: the close is believed all the same, the peer is leaving.
      {"closes its channel under a sequence number that skips", "The channel of 127.0.0.1 closes under sequence number",
       [](RunningServer& server) {
         RawChannel raw(server.port(), server.url());
         ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
         raw.c.out.set_next_sequence_number(raw.c.out.next_sequence_number() + 2);
         raw.send(tarnwick_types::CloseSecureChannelRequest{});
         EXPECT_TRUE(raw.peer.closed_within(5s));
       },
       Level::Info},
      {"leaves its answers unread until the server closes the connection", "Answers to 127.0.0.1 not written",
       [](RunningServer& server) {
         RawChannel raw(server.port(), server.url(), {}, 4096);
         ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
         ASSERT_EQ(raw.create_session(), StatusCode::Good);
         ASSERT_EQ(raw.activate_session(), StatusCode::Good);
         LogWatch closed("answers not taken");
         LogWatch given_up("not written");
         Sender sender(raw.peer, pipelined(raw, 40, [] { return namespace_array_read(1200); }), 5s);
         ASSERT_TRUE(closed.wait(10s)) << "the peer was not closed";
         // Still reading nothing until the server has given up the closing connection's last
         // bytes, however late its linger runs out.
         EXPECT_TRUE(given_up.wait(30s));
       }},
      {"accepts messages smaller than an answer", "Answer to 127.0.0.1 refused",
       [](RunningServer& server) {
         RawChannel raw(server.port(), server.url(), {}, 0, RawChannel::Hello::Acknowledged,
                        hello_bytes(server.url(), 0, 65536, 65536, 100000, 0));
         raw.c.out = tarnwick_core::SendBuffer(65535, 0, 0);
         ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
         ASSERT_EQ(raw.create_session(), StatusCode::Good);
         ASSERT_EQ(raw.activate_session(), StatusCode::Good);
         EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(3000))), StatusCode::BadResponseTooLarge);
       }},
      {"moves its active session to another unsigned channel", "Session move by 127.0.0.1 refused",
       [](RunningServer& server) {
         RawChannel first(server.port(), server.url());
         ASSERT_EQ(letters(first.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
         ASSERT_EQ(first.create_session(), StatusCode::Good);
         ASSERT_EQ(first.activate_session(), StatusCode::Good);
         RawChannel second(server.port(), server.url());
         ASSERT_EQ(letters(second.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
         second.authentication_token = first.authentication_token;
         EXPECT_EQ(second.activate_session(), StatusCode::BadSecureChannelIdInvalid);
         // The session stays where it was.
         EXPECT_EQ(first.status_of(first.call(namespace_array_read(1))), StatusCode::Good);
       }},
  };
  TempDir dir;
  auto config = fast_config(dir.path);
  config.max_unsent_answer_bytes = 16 * 1024;
  config.unsent_answer_timeout_ms = 500;
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLines log("info");
    c.provoke(server);
    const auto until = Clock::now() + 10s;
    while (!log.has(c.logged) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.has(c.logged, c.level)) << "no line naming the peer";
    EXPECT_FALSE(log.has("", Level::Error));
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace connection_account_test
