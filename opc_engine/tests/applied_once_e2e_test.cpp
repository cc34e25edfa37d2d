// A server that answers one message twice: the Publish it held and the Republish the client asked
// meanwhile, as a server does that stalled past the subscription's keep-alive (the client probes the
// silent subscription for its next message) or whose Publish answer comes late behind the next one
// (the client fetches the gap again). Each message is applied once, whichever answer comes first:
// the subscription's publish timeline holds it once, the recording's values file has its values
// once, and the Alarms & events log its events once. Against the stack's own server.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "condition_server.hpp"
#include "engine_fixture.hpp"
#include "held_answers.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::applied_once_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
using held_answers::HeldAnswers;
using held_answers::Hold;
using held_answers::Order;
namespace ts = tarnwick_server;

constexpr ConnId kConn{1};
constexpr SubId kData{1};
constexpr SubId kEvents{2};
constexpr std::size_t kConditions = 3;
// A refresh's events: its start, each condition, its end; two to a message, so that the message
// held back is followed at once by the next.
constexpr std::size_t kRefreshEvents = kConditions + 2;
constexpr std::uint64_t kEventsPerMessage = 2;
const NodeId kClock{0, std::uint32_t{2258}};

struct Case {
  const char* what;
  Hold hold;
  Order order;
};

const SubscriptionRecord* data_sub(const EngineShared& s) { return engine_fixture::first_subscription(s, kConn); }
const EventSubscriptionRecord* event_sub(const EngineShared& s) {
  const auto* r = s.find_record(kConn);
  return r && !r->event_subscriptions.empty() ? &r->event_subscriptions.front() : nullptr;
}

// How often each held message is in the data subscription's timeline, and for the first, which
// answer brought it: "7: 1 by Publish; 8: 1; ". The ones after it came by whichever answer was
// first, as the probe's Republish of each raced the answers held.
std::string timeline_of(EngineShared& shared, const std::vector<std::uint32_t>& held) {
  return shared.read([&](const EngineShared& s) {
    std::string out;
    for (auto seq : held) {
      int applied = 0;
      bool republished = false;
      for (const auto& p : data_sub(s)->timeline) {
        if (p.sequence_number != seq || p.kind == PublishKind::KeepAlive) continue;
        ++applied;
        republished = p.republished;
      }
      out += seq == held.front() ? fmt::format("{}: {} by {}; ", seq, applied, republished ? "Republish" : "Publish")
                                 : fmt::format("{}: {}; ", seq, applied);
    }
    return out;
  });
}

// Every answer the server gave before now has reached the engine: a Read sent after them is answered.
bool round_trip(EngineHandle& engine, std::uint64_t id) {
  engine.send(cmd::Read{kConn, RequestId{id}, {NodeId{0, std::uint32_t{2259}}}, {AttributeId::Value}});
  return wait_for(*engine.shared(), [&](const EngineShared& s) { return s.answers.contains(RequestId{id}); }, 20s);
}

void run_case(const Case& c) {
  server_test::TempDir dir;
  std::shared_ptr<HeldAnswers> held;
  condition_server::Options options;
  options.conditions = kConditions;
  options.notifications_per_message = kEventsPerMessage;
  options.subscriptions = [&held](std::shared_ptr<ts::SubscriptionRequests> inner) {
    held = std::make_shared<HeldAnswers>(std::move(inner));
    return held;
  };
  condition_server::ConditionServer server(dir.path, options);
  ASSERT_TRUE(server.started()) << server.why();
  ASSERT_TRUE(held);
  // The server owns its requests, which hold its parked Publish requests: they are answered on its
  // thread, and the test's reference goes before the server does.
  struct Release {
    condition_server::ConditionServer& server;
    std::shared_ptr<HeldAnswers>& held;
    ~Release() {
      server.on_server([h = held.get()] { h->release(); });
      held.reset();
    }
  } release{server, held};

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ASSERT_TRUE(engine_fixture::connect_plant(engine, kConn, server.url()));
  // The server's clock, sampled faster than it publishes: a new value in each message. Keep-alive
  // 10 x 100 ms: silent, and probed, 1.5 s after its last answer, as is the event subscription.
  engine.send(cmd::CreateSubscription{kConn, kData, 100.0, {ItemRequest{ItemHandle{1}, kClock, "clock", 50.0, 1}},
                                      std::uint32_t{10}, std::uint32_t{600}});
  engine.send(cmd::CreateEventSubscription{kConn, kEvents, NodeId{0, std::uint32_t{2253}}, 100.0,
                                           engine_fixture::alarms_filter()});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* d = data_sub(s);
    const auto* e = event_sub(s);
    return d && d->server_subscription_id && !d->items.empty() && d->items[0].notifications >= 3 && e &&
           e->server_subscription_id && e->refresh_state == RefreshState::Done &&
           s.find_record(kConn)->conditions.size() == kConditions;
  }, 20s)) << "the subscriptions were not made, or the conditions not refreshed";
  engine.send(cmd::StartRecording{kConn, dir.path / "recordings", "once", "plant", {}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto st = engine_fixture::recording_status(shared, kConn);
    return st && st->state.load() == recording::RecordingState::Recording;
  }, 20s));
  auto status = engine_fixture::recording_status(shared, kConn);
  const auto ids = shared.read([](const EngineShared& s) {
    return std::pair{*data_sub(s)->server_subscription_id, *event_sub(s)->server_subscription_id};
  });
  auto delivered = [&] {
    auto h = held->held();
    return !h.messages.empty() && h.republished && h.delivered;
  };

  // Probed when silent, else fetched again as a gap: how often each was found silent.
  auto silences = [&] {
    return shared.read([](const EngineShared& s) { return std::pair{data_sub(s)->silences, event_sub(s)->silences}; });
  };
  const bool probed = c.hold == Hold::Silence;

  // The data subscription's answers.
  const auto data_silences = silences().first;
  held->hold(ids.first, c.hold, c.order);
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return delivered(); }, 20s))
      << "the client never asked for the held message by Republish";
  const auto held_data = held->held().messages;
  ASSERT_TRUE(round_trip(engine, 1));
  const auto data_timeline = timeline_of(shared, held_data);
  EXPECT_EQ(silences().first > data_silences, probed) << "the data subscription was found silent";

  // The event subscription's, the refresh's events in the message held.
  const auto total_before = shared.read([](const EngineShared& s) { return s.find_record(kConn)->events_total; });
  const auto received_before = shared.read([](const EngineShared& s) { return event_sub(s)->events_received; });
  const auto event_silences = silences().second;
  held->hold(ids.second, c.hold, c.order);
  engine.send(cmd::ConditionRefresh{kConn, RequestId{2}, kEvents});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return delivered(); }, 20s))
      << "the client never asked for the held event message by Republish";
  ASSERT_TRUE(round_trip(engine, 3));
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    return event_sub(s)->refresh_state == RefreshState::Done && !event_sub(s)->silent_since;
  }, 20s)) << "the refresh did not end";
  EXPECT_EQ(silences().second > event_silences, probed) << "the event subscription was found silent";

  ASSERT_EQ(engine_fixture::stop_recording(engine, kConn, *status), recording::RecordingState::Saved)
      << status->error().value_or("");

  // Each held message once in the timeline, by the answer that came first.
  std::string once;
  for (auto seq : held_data) {
    once += seq == held_data.front()
                ? fmt::format("{}: 1 by {}; ", seq, c.order == Order::RepublishFirst ? "Republish" : "Publish")
                : fmt::format("{}: 1; ", seq);
  }
  EXPECT_EQ(data_timeline, once);
  // The values file: each of the clock's values once.
  std::map<std::pair<std::string, std::uint64_t>, int> rows;
  auto read = recording::read_values_csv(engine_fixture::file_bytes(*status->folder() / "values.csv"), [&](recording::ValuesRow& row) {
    if (row.node.ends_with("i=2258")) ++rows[{std::string(row.value), row.source_timestamp.value_or(0)}];
  });
  EXPECT_EQ(read.problems, 0u);
  EXPECT_FALSE(rows.empty()) << "nothing recorded";
  for (const auto& [row, count] : rows) EXPECT_EQ(count, 1) << "the clock's value " << row.first << " recorded";
  // The log: the refresh's events once each.
  shared.read([&](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    const auto added = r->events_total - total_before;
    EXPECT_EQ(added, kRefreshEvents) << "events in the log";
    EXPECT_EQ(event_sub(s)->events_received - received_before, kRefreshEvents);
    std::map<opc_core::Bytes, int> ids_seen;
    for (auto i = r->events.size() - std::min<std::size_t>(added, r->events.size()); i < r->events.size(); ++i) {
      EXPECT_EQ(++ids_seen[r->events[i].event_id], 1) << "event \"" << r->events[i].message << "\" in the log again";
    }
    return 0;
  });
  engine.stop();
}

TEST(AMessageAnsweredTwiceIsAppliedOnce, AgainstTheStacksOwnServer) {
  const Case cases[] = {
      {"a stall: the probe's Republish, then the Publish answer held", Hold::Silence, Order::RepublishFirst},
      {"a stall: the Publish answer held, then the probe's Republish", Hold::Silence, Order::PublishFirst},
      {"a gap: fetched again, then its Publish answer late", Hold::Gap, Order::RepublishFirst},
      {"a gap: its Publish answer late while it is fetched again", Hold::Gap, Order::PublishFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace opc_engine::applied_once_e2e_test
