// A refresh that does not arrive whole, as the engine meets it: against the bench simulator,
// whose event queue keeps the newest events of a full queue and drops the oldest without a word;
// against a server that says it dropped events with an overflow event; against one whose queue is
// too small for its refresh; and against one whose refresh never ends. The alarm list keeps what
// it knows, the engine asks again, and what it cannot mend it says.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "condition_server.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine::alarm_cut_refresh_e2e_test {
namespace {

using namespace std::chrono_literals;
using condition_server::RefreshShape;
using engine_fixture::alarms_filter;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;

constexpr ConnId kConn{1};
constexpr SubId kSub{1};

const ConnectionRecord& record_of(const EngineShared& s) { return *s.find_record(kConn); }
const EventSubscriptionRecord& subscription_of(const EngineShared& s) {
  return record_of(s).event_subscriptions.front();
}

// The kinds of the log's events from the `skip`-th received on: S a RefreshStart, E a RefreshEnd,
// c a condition, O the server's overflow note, e any other event.
std::string shape_of(const ConnectionRecord& r, std::uint64_t skip) {
  std::string out;
  const std::uint64_t first = r.events_total - r.events.size();
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    if (first + i < skip) continue;
    switch (r.events[i].kind) {
      case EventKind::RefreshStart: out += 'S'; break;
      case EventKind::RefreshEnd: out += 'E'; break;
      case EventKind::Condition: out += 'c'; break;
      case EventKind::Overflow: out += 'O'; break;
      case EventKind::Event: out += 'e'; break;
    }
  }
  return out;
}

// An engine connected to `url` with the alarms page's event subscription, publishing every
// `publishing_ms`.
class Connected {
 public:
  Connected(const std::filesystem::path& dir, const std::string& url, double publishing_ms) {
    auto started = engine_fixture::start_engine_in(dir);
    if (!started) {
      why_ = started.error();
      return;
    }
    engine_.emplace(std::move(*started));
    ConnectionProfile profile;
    profile.name = "plant";
    profile.endpoint_url = url;
    profile.keep_typed_host = true;
    engine_->send(cmd::Connect{kConn, profile});
    if (!wait_for(shared(), [](const EngineShared& s) {
          const auto* r = s.find_record(kConn);
          return r && r->state == ConnState::Connected;
        })) {
      why_ = "the engine did not connect";
      return;
    }
    engine_->send(cmd::CreateEventSubscription{kConn, kSub, NodeId{0, std::uint32_t{2253}}, publishing_ms,
                                               alarms_filter()});
  }
  bool ok() const { return engine_ && why_.empty(); }
  const std::string& why() const { return why_; }
  EngineHandle& engine() { return *engine_; }
  EngineShared& shared() { return *engine_->shared(); }
  template <class F>
  auto read(F&& f) {
    return shared().read([&](const EngineShared& s) { return f(s); });
  }
  // Waits until `done` holds, noting the fewest conditions the list held meanwhile.
  template <class Done>
  bool watch_until(Done done, std::size_t& least, std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [held, finished] = read([&](const EngineShared& s) {
        return std::pair{record_of(s).conditions.size(), done(s)};
      });
      least = std::min(least, held);
      if (finished) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits (120 s at most) until the engine gave the subscription's refresh up.
  bool wait_until_given_up() {
    std::size_t least = 0;
    return watch_until(
        [](const EngineShared& s) {
          const auto& r = record_of(s);
          return !r.event_subscriptions.empty() && subscription_of(s).refresh_state == RefreshState::Failed;
        },
        least);
  }
  std::string refresh_text() {
    return read([](const EngineShared& s) {
      const auto& r = record_of(s);
      return fmt::format("the list holds {} conditions; the refresh is {}", r.conditions.size(),
                         r.event_subscriptions.empty() ? -1 : int(subscription_of(s).refresh_state));
    });
  }

 private:
  std::optional<EngineHandle> engine_;
  std::string why_;
};

bool refreshed_with(const EngineShared& s, std::size_t conditions) {
  const auto& r = record_of(s);
  return !r.event_subscriptions.empty() && subscription_of(s).refresh_state == RefreshState::Done &&
         r.conditions.size() == conditions;
}

TEST(AlarmListSurvivesACutRefresh, FiveRefreshesWithoutAPublishBetweenAgainstTheSimulator) {
  sim_test::TempDir dir;
  sim::SimOptions options;
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  // The level alarm stays quiet: the one retained condition is the radio's CommLoss, and each
  // refresh is three events (start, condition, end); a queue of ten keeps "EScEScEScE" of five.
  options.level_alarm_forced = false;
  sim_test::SimHarness sim(std::move(options));
  ASSERT_TRUE(sim.ok()) << sim.error();
  // Publishing every 2 s: the five calls land between two Publish answers.
  Connected c(dir.path, sim.url(), 2000.0);
  ASSERT_TRUE(c.ok()) << c.why();
  ASSERT_TRUE(wait_for(c.shared(), [](const EngineShared& s) { return refreshed_with(s, 1); }))
      << "the first refresh did not bring the simulator's one retained condition";
  const auto before = c.read([](const EngineShared& s) { return record_of(s).events_total; });

  for (std::uint64_t i = 1; i <= 5; ++i) c.engine().send(cmd::ConditionRefresh{kConn, RequestId{i}, kSub});
  std::size_t least = 1;
  ASSERT_TRUE(c.watch_until(
      [&](const EngineShared& s) {
        for (std::uint64_t i = 1; i <= 5; ++i) {
          if (!s.answers.contains(RequestId{i})) return false;
        }
        return record_of(s).events_total >= before + 10 && refreshed_with(s, 1);
      },
      least))
      << c.read([&](const EngineShared& s) { return shape_of(record_of(s), before); });
  EXPECT_EQ(least, 1u) << "the list lost the retained condition on the way";
  const auto shape = c.read([&](const EngineShared& s) { return shape_of(record_of(s), before); });
  const auto es = c.read([](const EngineShared& s) { return subscription_of(s); });
  // A server that keeps every event of the five sends them all; ours drops the oldest.
  if (shape.starts_with("E")) {
    EXPECT_EQ(es.events_lost, 1u) << shape << ": the refresh without its start was not told as a loss";
  } else {
    EXPECT_EQ(es.events_lost, 0u) << shape;
  }
  EXPECT_FALSE(es.refresh_wanted) << shape << ": whole refreshes followed the cut one";
  EXPECT_EQ(es.retained_count, 1u);
}

// Twenty conditions held; the next refresh arrives as a server that dropped the head of its queue
// tells it: the overflow event, the last three conditions, the RefreshEnd.
TEST(AlarmListSurvivesACutRefresh, AServerThatSendsAnOverflowEvent) {
  sim_test::TempDir dir;
  condition_server::ConditionServer server(dir.path, {.conditions = 20});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), 100.0);
  ASSERT_TRUE(c.ok()) << c.why();
  ASSERT_TRUE(wait_for(c.shared(), [](const EngineShared& s) { return refreshed_with(s, 20); }))
      << "the first refresh did not bring the server's 20 conditions";
  const auto asked = server.script().refreshes();

  server.script().script({RefreshShape::OverflowThenTail});
  c.engine().send(cmd::ConditionRefresh{kConn, RequestId{1}, kSub});
  std::size_t least = 20;
  ASSERT_TRUE(c.watch_until(
      [&](const EngineShared& s) {
        return s.answers.contains(RequestId{1}) && server.script().refreshes() >= asked + 2 && refreshed_with(s, 20);
      },
      least))
      << fmt::format("the list holds {} of the server's 20 conditions after {} refreshes",
                     c.read([](const EngineShared& s) { return record_of(s).conditions.size(); }),
                     server.script().refreshes() - asked);
  EXPECT_EQ(least, 20u) << "the cut refresh took conditions off the list";
  const auto es = c.read([](const EngineShared& s) { return subscription_of(s); });
  EXPECT_EQ(es.events_lost, 1u);
  EXPECT_EQ(es.retained_count, 20u);
  EXPECT_TRUE(es.refresh_problem.empty()) << es.refresh_problem;
}

// Twenty conditions and a queue of ten: every refresh loses its head in the server's queue, so no
// refresh ever ends whole. The list keeps what arrived; after its tries the engine says why.
TEST(AlarmListSurvivesACutRefresh, AQueueTooSmallForTheRefreshIsReported) {
  sim_test::TempDir dir;
  condition_server::ConditionServer server(dir.path, {.conditions = 20, .queue_size = 10});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), 100.0);
  ASSERT_TRUE(c.ok()) << c.why();
  ASSERT_TRUE(c.wait_until_given_up()) << c.refresh_text();
  const auto [held, es] = c.read([](const EngineShared& s) {
    return std::pair{record_of(s).conditions.size(), subscription_of(s)};
  });
  // The queue's ten places hold the refresh's last nine conditions and its end.
  EXPECT_EQ(held, 9u) << "the list lost what the cut refreshes brought";
  EXPECT_EQ(server.script().refreshes(), 4u) << "the first refresh and three tries";
  EXPECT_EQ(es.refresh_status.code, status::BadDataLost);
  EXPECT_EQ(es.refresh_problem,
            "The server dropped events of every ConditionRefresh asked, 3 times in a row: its event queue for this "
            "subscription holds 10 events");
}

// A server that answers ConditionRefresh Good and never sends its events: the refresh is asked
// again after its deadline, then given up with the reason.
TEST(AlarmListSurvivesACutRefresh, ARefreshThatNeverEndsIsAskedAgainThenReported) {
  sim_test::TempDir dir;
  condition_server::ConditionServer server(dir.path, {.conditions = 5});
  server.script().script({RefreshShape::Silent, RefreshShape::Silent, RefreshShape::Silent, RefreshShape::Silent});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), 100.0);
  ASSERT_TRUE(c.ok()) << c.why();
  EXPECT_TRUE(c.wait_until_given_up()) << c.refresh_text();
  const auto es = c.read([](const EngineShared& s) { return subscription_of(s); });
  EXPECT_EQ(server.script().refreshes(), 4u) << "the first refresh and three tries";
  EXPECT_EQ(es.refresh_status.code, status::BadTimeout);
  EXPECT_EQ(es.refresh_problem,
            "The server did not end ConditionRefresh: no event of it came within 3.0 s of the last, 3 times in a row");
}

// The stack's subscription services before a client too slow for them: the `withhold`-th Publish
// answer that carries events does not reach the client in time (it comes once the test ends),
// while the server keeps the message for Republish. Republish is answered, or refused
// as by a server that no longer holds the message. On the server's thread.
class SlowClient final : public ts::SubscriptionRequests {
 public:
  SlowClient(int withhold, bool refuse_republish) : withhold_(withhold), refuse_republish_(refuse_republish) {}
  void set_inner(std::shared_ptr<ts::SubscriptionRequests> inner) { inner_ = std::move(inner); }
  int republishes() const { return republishes_.load(); }
  int withheld() const { return withheld_.load(); }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (call.request.get_if<tarnwick_types::RepublishRequest>()) {
      ++republishes_;
      if (refuse_republish_) {
        tarnwick_types::ServiceFault fault;
        fault.response_header.request_handle = call.request_handle;
        fault.response_header.service_result = tarnwick_types::StatusCode::BadMessageNotAvailable;
        return ts::ResponseMessage(std::move(fault));
      }
    }
    return inner_->handle_inline(call);
  }
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
    auto [tx, rx] = lumvar::async::oneshot::channel<ts::ResponseMessage>();
    parked_.push_back(Parked{inner_->park_publish(std::move(call)), std::move(tx)});
    return std::move(rx);
  }
  // Answers go on in the order the server gave them, a tick late.
  asio::awaitable<void> tick() override {
    co_await inner_->tick();
    while (!parked_.empty()) {
      auto& front = parked_.front();
      auto answer = front.from_server.try_receive();
      if (!answer && !front.from_server.sender_done()) break;
      if (answer) {
        const auto* publish = answer->get_if<tarnwick_types::PublishResponse>();
        const bool carries = publish && publish->notification_message.notification_data &&
                             !publish->notification_message.notification_data->empty();
        if (carries && ++with_events_ == withhold_) {
          ++withheld_;
          withheld_answers_.push_back(Withheld{std::move(front.to_client), std::move(*answer)});
        } else {
          front.to_client.send(std::move(*answer));
        }
      }
      parked_.pop_front();
    }
  }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }
  std::unordered_set<std::uint32_t> live_sessions() const override { return inner_->live_sessions(); }
  // The withheld answers go at last, long after the client gave up on them: a client that stops
  // waits for the Publish requests it has out.
  void release() {
    for (auto& w : withheld_answers_) w.to_client.send(std::move(w.answer));
    withheld_answers_.clear();
  }

 private:
  struct Parked {
    lumvar::async::oneshot::Receiver<ts::ResponseMessage> from_server;
    lumvar::async::oneshot::Sender<ts::ResponseMessage> to_client;
  };
  const int withhold_;
  const bool refuse_republish_;
  std::shared_ptr<ts::SubscriptionRequests> inner_;
  std::deque<Parked> parked_;
  struct Withheld {
    lumvar::async::oneshot::Sender<ts::ResponseMessage> to_client;
    ts::ResponseMessage answer;
  };
  std::vector<Withheld> withheld_answers_;
  int with_events_ = 0;
  std::atomic<int> republishes_{0}, withheld_{0};
};

// A refresh of 1,000 conditions in messages of 100, one of them never received: fetched again, the
// refresh ends whole; refused, the refresh is told cut and asked again. Never Done short of the
// server's conditions.
TEST(AlarmListSurvivesACutRefresh, ARefreshIsDoneOnlyWhole) {
  constexpr std::size_t kConditions = 1000;
  struct Case {
    const char* what;
    bool refuse_republish;
  };
  for (const Case& k : {Case{"the message fetched again", false}, Case{"the message no longer held", true}}) {
    SCOPED_TRACE(k.what);
    sim_test::TempDir dir;
    auto slow = std::make_shared<SlowClient>(3, k.refuse_republish);
    condition_server::ConditionServer server(
        dir.path, {.conditions = kConditions,
                   .notifications_per_message = 100,
                   .subscriptions = [slow](std::shared_ptr<ts::SubscriptionRequests> inner) {
                     slow->set_inner(std::move(inner));
                     return slow;
                   }});
    ASSERT_TRUE(server.started()) << server.why();
    Connected c(dir.path, server.url(), 100.0);
    // Before the engine stops.
    struct Release {
      condition_server::ConditionServer& server;
      std::shared_ptr<SlowClient> slow;
      ~Release() {
        server.on_server([s = slow] { s->release(); });
      }
    } release{server, slow};
    ASSERT_TRUE(c.ok()) << c.why();
    std::vector<std::size_t> done_with;  // what the list held each time the refresh was seen Done
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [held, state] = c.read([](const EngineShared& s) {
        const auto& r = record_of(s);
        return std::pair{r.conditions.size(),
                         r.event_subscriptions.empty() ? RefreshState::Idle : subscription_of(s).refresh_state};
      });
      if (state == RefreshState::Done && (done_with.empty() || done_with.back() != held)) done_with.push_back(held);
      if (state == RefreshState::Done && held == kConditions) break;
      std::this_thread::sleep_for(2ms);
    }
    // The withheld answer comes at last, late, and the keep-alives after it: nothing more is
    // missing, nothing more is fetched or refreshed.
    server.on_server([s = slow] { s->release(); });
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(slow->withheld(), 1) << "no Publish answer was kept from the client";
    EXPECT_EQ(slow->republishes(), 1) << "the missing message was not asked for again, or more were";
    ASSERT_FALSE(done_with.empty()) << c.refresh_text();
    EXPECT_EQ(done_with, std::vector<std::size_t>{kConditions}) << "a refresh was Done without all its conditions";
    const auto es = c.read([](const EngineShared& s) { return subscription_of(s); });
    if (k.refuse_republish) {
      EXPECT_GE(es.lost_messages, 1u) << "the message that could not be had was not told lost";
      EXPECT_GE(server.script().refreshes(), 2u) << "the cut refresh was not asked again";
    } else {
      EXPECT_EQ(es.lost_messages, 0u);
      EXPECT_EQ(es.events_lost, 0u);
      EXPECT_EQ(server.script().refreshes(), 1u);
    }
    EXPECT_TRUE(es.refresh_problem.empty()) << es.refresh_problem;
  }
}

}  // namespace
}  // namespace opc_engine::alarm_cut_refresh_e2e_test
