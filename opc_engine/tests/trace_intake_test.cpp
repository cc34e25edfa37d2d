// The tap's queue and the intake of trace records into the connection record:
// bounds, overflow of session facts, wire sizes, Publish windows, wake-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "../tap/tests/tap_chunks.hpp"
#include "opc_engine/tap.hpp"
#include "trace_intake.hpp"

namespace opc_engine::detail {
namespace {

using std::chrono::seconds;

// Fills only the length and the time stamp; session, publish and security fields keep their
// defaults, so each test sets just the fact it is about.
TraceRecord chunk(std::size_t length, MonoTime at = MonoTime{}) {
  TraceRecord r;
  r.bytes.assign(length, 0x4D);
  r.tapped_at = at;
  return r;
}

// One shared state holding a single connection record, with id 7. The record's trace is bounded by
// count here, while the byte budget and the window limits come from config.
struct Fixture {
  EngineShared shared;
  EngineConfig config;
  ConnId conn{7};
  Fixture(std::size_t trace_limit = 5000) {
    ConnectionRecord rec;
    rec.conn = conn;
    rec.trace = BoundedFifo<TraceEntry>(trace_limit);
    rec.publish_request_window = BoundedFifo<MonoTime>(config.publish_window_limit);
    rec.publish_response_window =
        BoundedFifo<std::pair<MonoTime, std::chrono::nanoseconds>>(config.publish_window_limit);
    shared.records.push_back(std::move(rec));
  }
  // Takes the batch by value, so a test that moves its vector in gets it back empty and can fill
  // it again for the next step. The check inside shows that the intake drains the batch it is
  // handed.
  void apply(std::vector<TraceRecord> batch, std::uint64_t dropped = 0) {
    apply_trace_records(shared, conn, batch, config, dropped);
    EXPECT_TRUE(batch.empty());
  }
  // Dereferences the lookup without a check, so the record must exist. Tests keep the reference
  // across later apply calls, which holds only while the record stays where it is in
  // shared.records.
  ConnectionRecord& rec() { return *shared.find_record(conn); }
};

TEST(TapQueue, OverBudgetRecordsKeepOnlySessionFactsAndCountTheRest) {
  TapQueue q;
  // Leaves exactly 10 bytes free, so the 11-byte chunks below are over the budget by one.
  ASSERT_TRUE(q.push(chunk(kTapByteBudget - 10)));
  EXPECT_EQ(q.queued_bytes(), kTapByteBudget - 10);

  EXPECT_TRUE(q.push(chunk(11)));  // plain chunk over the budget: dropped, counted
  auto fact = chunk(11);
  fact.session_name = "s1";
  EXPECT_TRUE(q.push(std::move(fact)));  // session fact over the budget: kept aside
  EXPECT_EQ(q.overflow_size(), 1u);

  std::vector<TraceRecord> batch;
  // The returned count is what was dropped since the last take: 1 for the plain chunk. The session
  // fact that was kept aside is not part of it.
  EXPECT_EQ(q.take(batch), 1u);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].session_name, "s1") << "the overflow follows the queued records";
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.overflow_size(), 0u);
  batch.clear();
  EXPECT_EQ(q.take(batch), 0u) << "the dropped count is reset by a take";

  // The overflow list stays bounded; what does not fit there is counted.
  ASSERT_TRUE(q.push(chunk(kTapByteBudget)));
  // The queue is full to the byte, so even a one-byte fact has to go to the overflow list.
  for (int i = 0; i < 300; ++i) {
    auto r = chunk(1);
    r.session_id = NodeId{1, std::uint32_t(i)};
    q.push(std::move(r));
  }
  const auto kept = q.overflow_size();
  EXPECT_EQ(kept, 255u);
  batch.clear();
  // The limit of 1 applies to the queued records only; the overflow comes out whole behind them,
  // giving 1 + 255 = 256 records. The other 300 - 255 = 45 facts are reported as dropped.
  EXPECT_EQ(q.take(batch, 1), 300u - kept);
  EXPECT_EQ(batch.size(), 1u + kept);

  q.close();
  // False means closed. A push that merely drops its record for lack of room still returns true,
  // as above.
  EXPECT_FALSE(q.push(chunk(1)));
  batch.clear();
  EXPECT_EQ(q.take(batch), 0u) << "a closed queue drops silently";
  EXPECT_TRUE(batch.empty());
}

TEST(TapQueue, TakesAtMostTheBatchLimit) {
  TapQueue q;
  for (int i = 0; i < 300; ++i) q.push(chunk(4));
  std::vector<TraceRecord> batch;
  q.take(batch);
  EXPECT_EQ(batch.size(), kTraceBatch);
  // What was not taken stays queued and keeps counting, four bytes a chunk. The test needs more
  // chunks than kTraceBatch, so raising that constant past 300 means raising the loop too.
  EXPECT_EQ(q.queued_bytes(), (300 - kTraceBatch) * 4);
}

// With Basic256Sha256, Sign adds a 32-byte signature: 100 + 32 = 132. SignAndEncrypt leaves the
// first 16 bytes plain and pads the rest to 16-byte blocks: 84 + 32 + 1 padding-size byte = 117,
// rounded up to 128, plus 16 = 144.
TEST(TraceIntake, WireSizeFollowsTheSecurityMode) {
  using P = SecurityPolicyChoice;
  using M = SecurityModeChoice;
  // The last two sit on either side of the 16-byte minimum. 15 bytes give no size; 16 leave an
  // empty body, so 0 + 32 + 1 = 33 rounds up to 48, and 48 + 16 = 64.
  std::vector<std::uint8_t> msg(100, 0), opn = {'O', 'P', 'N', 'F'}, tiny(15, 0), sixteen(16, 0);
  // Pads with zeros to the length of msg, so only the message type tells the two apart.
  opn.resize(100);
  struct Case {
    P policy;
    M mode;
    const std::vector<std::uint8_t>* bytes;
    // Empty where the size can't be told from the chunk, as for an OPN under a policy other than
    // None.
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {P::Basic256Sha256, M::SignAndEncrypt, &msg, 144}, {P::Basic256Sha256, M::Sign, &msg, 132},
      {P::Basic256Sha256, M::Sign, &opn, std::nullopt},  {P::Basic256Sha256, M::SignAndEncrypt, &opn, std::nullopt},
      {P::None, M::None, &opn, 100},                     {P::None, M::None, &msg, 100},
      {P::Basic256Sha256, M::SignAndEncrypt, &tiny, std::nullopt},
      {P::Basic256Sha256, M::SignAndEncrypt, &sixteen, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_size(c.policy, c.mode, *c.bytes), c.expected) << c.bytes->size() << " " << int(c.mode);
  }
}

TEST(TraceIntake, TraceIsBoundedByCountAndBytes) {
  Fixture f(3);
  std::vector<TraceRecord> batch;
  // The fourth chunk exceeds the count of 3 and pushes out the 10-byte one, leaving 20 + 30 + 40 =
  // 90 bytes. trace_total counts arrivals, so it stays at 4.
  for (std::size_t n : {10, 20, 30, 40}) batch.push_back(chunk(n));
  f.apply(std::move(batch));
  auto& r = f.rec();
  ASSERT_EQ(r.trace.size(), 3u);
  EXPECT_EQ(r.trace.items().front().record.bytes.size(), 20u) << "exactly the oldest one goes";
  EXPECT_EQ(r.trace_bytes, 90u);
  EXPECT_EQ(r.trace_total, 4u);
  EXPECT_EQ(r.trace.items().front().extra_id, 20u) << "an unsecured chunk's wire size is its length";

  // A record larger than the whole budget stays, alone.
  f.config.trace_byte_budget = 100;
  std::vector<TraceRecord> big;
  big.push_back(chunk(500));
  // The three older entries are evicted to make room, but eviction stops at the newest even though
  // 500 is over the budget of 100.
  f.apply(std::move(big));
  ASSERT_EQ(r.trace.size(), 1u);
  EXPECT_EQ(r.trace_bytes, 500u);
}

TEST(TraceIntake, PublishWindowsDropEntriesOlderThanTheWindow) {
  Fixture f;
  const MonoTime t0{seconds(1000)};
  auto answered = [](MonoTime at) {
    auto r = chunk(8, at);
    r.publish = publish::Answered{std::chrono::milliseconds(3), 2};
    return r;
  };
  auto sent = chunk(8, t0);
  sent.publish = publish::Sent{1};
  std::vector<TraceRecord> batch;
  batch.push_back(std::move(sent));
  batch.push_back(answered(t0));
  batch.push_back(answered(t0 + seconds(60)));
  f.apply(std::move(batch));
  auto& r = f.rec();
  EXPECT_EQ(r.publish_response_window.size(), 2u) << "exactly 60 s later keeps the oldest";
  EXPECT_EQ(r.publish_request_window.size(), 1u);
  // Taken from the last publish record, whose second field is 2, and not worked out from the one
  // request and two answers seen here.
  EXPECT_EQ(r.publish_in_flight, 2u);

  batch.push_back(answered(t0 + seconds(61)));
  f.apply(std::move(batch));
  EXPECT_EQ(r.publish_response_window.size(), 2u) << "61 s later drops it";
  EXPECT_EQ(r.publish_response_window.items().front().first, t0 + seconds(60));
  EXPECT_EQ(r.publish_request_window.size(), 0u) << "both windows are trimmed";
  EXPECT_EQ(r.publish_requests, 1u);
  // The totals keep counting what the windows have already let go.
  EXPECT_EQ(r.publish_responses, 3u);
}

TEST(TraceIntake, WakesTheGuiOnlyForWhatItShowsOrWatches) {
  Fixture f;
  // An empty set, as opposed to an unset one, says that nobody is watching.
  f.shared.trace_watchers = std::set<ConnId>{};
  std::vector<TraceRecord> batch;

  batch.push_back(chunk(8));
  f.apply(std::move(batch));
  EXPECT_EQ(f.shared.revision, 1u);
  EXPECT_EQ(f.rec().revision, 1u);
  // exchange also clears the flag, so each later check sees only the effect of its own batch. The
  // revisions rise even when no wake-up is due.
  EXPECT_FALSE(f.shared.changed.exchange(false)) << "nothing visible, nobody watching";

  auto named = chunk(8);
  named.session_name = "Session1";
  named.session_id = NodeId{1, std::uint32_t{42}};
  batch.push_back(std::move(named));
  f.apply(std::move(batch));
  EXPECT_TRUE(f.shared.changed.exchange(false));
  EXPECT_EQ(f.rec().session_name, "Session1");
  EXPECT_EQ(f.rec().session_id, (NodeId{1, std::uint32_t{42}}));

  auto same = chunk(8);
  same.session_name = "Session1";
  batch.push_back(std::move(same));
  f.apply(std::move(batch));
  EXPECT_FALSE(f.shared.changed.exchange(false)) << "the same value again is no change";

  auto nan = chunk(8);
  nan.revised_session_timeout = std::nan("");
  // Copied, because the same record is sent a second time below.
  batch.push_back(nan);
  f.apply(std::move(batch));
  EXPECT_TRUE(f.shared.changed.exchange(false));
  batch.push_back(std::move(nan));
  f.apply(std::move(batch));
  EXPECT_TRUE(f.shared.changed.exchange(false)) << "a NaN timeout always differs";

  f.shared.trace_watchers->insert(f.conn);
  batch.push_back(chunk(8));
  f.apply(std::move(batch));
  EXPECT_TRUE(f.shared.changed.exchange(false)) << "a watched trace wakes on every chunk";

  // A dropped count is recorded even when no records come with it.
  f.apply({}, 3);
  EXPECT_EQ(f.rec().dropped_trace_records, 3u);
}

TEST(TraceIntake, WithoutARecordNothingIsStored) {
  Fixture f;
  std::vector<TraceRecord> batch;
  batch.push_back(chunk(8));
  apply_trace_records(f.shared, ConnId{99}, batch, f.config, 5);
  EXPECT_TRUE(batch.empty());
  // The shared revision still moves and the batch is still drained; the 5 dropped records are not
  // charged to the other connection.
  EXPECT_EQ(f.shared.revision, 1u);
  EXPECT_EQ(f.rec().trace.size(), 0u);
  EXPECT_EQ(f.rec().dropped_trace_records, 0u);
}

// The Publishing page's "Outstanding Publish" is the count the tap keeps of PublishRequests not
// yet answered. Those of a channel or session that ended are never answered: they stop counting
// when the client opens a new channel (a bench switch that restarts the server), closes its
// channel or opens a new session, where each restart added the old session's eight to the count
// for five minutes. A renewed token keeps the channel and its requests.
TEST(OutstandingPublishForgetsEndedSessions, WhenTheChannelOrSessionStartsOver) {
  namespace tc = tap_chunks;
  // The tap's callback holds this object's address and appends to batch, so a Tapped must stay
  // where it was built.
  struct Tapped {
    Fixture f;
    std::vector<TraceRecord> batch;
    EngineTap tap{std::make_shared<PublishTracker>(), [this](TraceRecord r) { batch.push_back(std::move(r)); }};
    std::uint32_t next_request = 10;
    void send(const tc::Bytes& chunk, std::uint32_t channel, std::uint32_t request) {
      tap.tap(chunk, 24, 1, channel, request, request, false, MonoTime{seconds(100 + request)}, WallTime{});
    }
    void publishes(int n, std::uint32_t channel = 5) {
      for (int i = 0; i < n; ++i, ++next_request) {
        send(tc::chunk('F', next_request, tc::encode_body(826, tc::tt::PublishRequest{})), channel, next_request);
      }
    }
    // Runs everything tapped since the last call through the intake first, so the count covers all
    // chunks sent so far.
    std::uint32_t outstanding() {
      f.apply(std::move(batch));
      batch.clear();
      return f.rec().publish_in_flight;
    }
  };
  struct Case {
    const char* what;
    std::string_view kind;  // the chunk's message type
    // Tells the two OPN cases apart: 0 asks for a new channel, 5 renews the one in use.
    std::uint32_t channel;  // the channel id in its header
    tc::Bytes body;
    std::uint32_t at_end;      // right after it
    // 8 where the old requests were forgotten, 8 + 8 = 16 where they still count.
    std::uint32_t with_eight;  // once the client has sent its eight requests again
  };
  const Case cases[] = {
      {"a new channel after the transport broke", "OPN", 0, tc::encode_body(446, tc::tt::OpenSecureChannelRequest{}),
       0, 8},
      {"the channel closed", "CLO", 5, tc::encode_body(452, tc::tt::CloseSecureChannelRequest{}), 0, 8},
      {"a new session on the same channel", "MSG", 5, tc::encode_body(461, tc::tt::CreateSessionRequest{}), 0, 8},
      {"the session closed", "MSG", 5, tc::encode_body(473, tc::tt::CloseSessionRequest{}), 0, 8},
      {"a renewed token on the same channel", "OPN", 5, tc::encode_body(446, tc::tt::OpenSecureChannelRequest{}), 8,
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tapped t;
    t.publishes(8);
    ASSERT_EQ(t.outstanding(), 8u);
    // Uses the next free request id, so it can't be confused with one of the eight outstanding
    // requests.
    t.send(tc::chunk('F', t.next_request, c.body, c.kind), c.channel, t.next_request);
    ++t.next_request;
    EXPECT_EQ(t.outstanding(), c.at_end);
    t.publishes(8);
    EXPECT_EQ(t.outstanding(), c.with_eight);
  }
}

}  // namespace
}  // namespace opc_engine::detail
