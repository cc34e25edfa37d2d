// Subscriptions the server lost and the client made again. Nothing can fetch what the lost one
// held, so the engine says it was missed: on the items until their next value, in the
// subscription's count of re-creations, and in the recording. A server that loses every one it
// is given is asked again less and less often, keeps none of them, and the subscription ends
// Failed with the reason.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/recording.hpp"
#include "subscriptions/notifier.hpp"
#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace opc_engine::made_again {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;
namespace fs = std::filesystem;

constexpr ConnId kConn{1};
constexpr SubId kSub{1};

const SubscriptionRecord* sub_of(const EngineShared& s) { return engine_fixture::first_subscription(s, kConn); }

std::shared_ptr<recording::RecordingStatus> recording_status(EngineShared& shared) {
  return engine_fixture::recording_status(shared, kConn);
}

// The statuses of each item's rows in values.csv, in file order, by the tag the node text ends in.
std::map<std::string, std::vector<std::uint32_t>> statuses_by_tag(const fs::path& csv,
                                                                  const std::vector<std::string>& tags) {
  std::ifstream in(csv, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  std::map<std::string, std::vector<std::uint32_t>> out;
  recording::read_values_csv(text, [&](recording::ValuesRow& row) {
    for (const auto& tag : tags) {
      if (row.node.ends_with(tag)) out[tag].push_back(row.status);
    }
  });
  return out;
}

// The bench simulator goes away and another takes its port: the client's new session cannot
// take the old one's subscription over, and makes it again. Values the old server sampled in
// between never arrive.
TEST(SubscriptionMadeAgain, ARecreatedSubscriptionSaysWhatItMissed) {
  sim_test::TempDir dir;
  auto sim = engine_fixture::start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const auto port = engine_fixture::port_of(sim->url());
  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  auto connected = [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Connected;
  };
  engine.send(cmd::Connect{kConn, engine_fixture::quick_reconnect_profile("bench", sim->url())});
  ASSERT_TRUE(wait_for(shared, connected, 20s));

  const std::vector<std::string> tags = {"Intake.P101.Speed", "Storage.T301.Level"};
  std::vector<ItemRequest> items;
  std::uint32_t handle = 1;
  for (const auto& tag : tags) items.push_back(ItemRequest{ItemHandle{handle++}, NodeId{2, tag}, std::nullopt, 100.0, 10});
  engine.send(cmd::CreateSubscription{kConn, kSub, 200.0, items, std::nullopt, std::nullopt});
  auto every_item_has = [&](std::uint64_t n) {
    return [n](const EngineShared& s) {
      const auto* sub = sub_of(s);
      if (!sub || sub->items.empty()) return false;
      for (const auto& i : sub->items) {
        if (i.notifications < n) return false;
      }
      return true;
    };
  };
  ASSERT_TRUE(wait_for(shared, every_item_has(2), 20s)) << "no values before the restart";
  engine.send(cmd::StartRecording{kConn, dir.path / "recordings", "made-again", "bench", {}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return recording_status(shared) != nullptr; }));
  auto status = recording_status(shared);
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return status->values.load() >= 4; }, 20s));

  // Publishing off: the subscription is made again as it was, and sends no value until it is on
  // again, so what the items say of the gap stays to be seen.
  engine.send(cmd::SetPublishing{kConn, kSub, false});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return !sub_of(s)->publishing_enabled; }, 20s));
  const auto before = shared.read([](const EngineShared& s) {
    std::uint64_t most = 0;
    for (const auto& i : sub_of(s)->items) most = std::max(most, i.notifications);
    return std::pair{sub_of(s)->server_subscription_id, most};
  });
  sim.reset();
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return !connected(s); }, 20s));
  sim = engine_fixture::start_sim(dir.path, port);
  ASSERT_TRUE(sim->ok()) << sim->error();
  ASSERT_TRUE(wait_for(shared, connected, 30s)) << "no reconnect to the new server";
  // Made again on the new server: each item says the value it shows is not current.
  const bool marked = wait_for(shared, [](const EngineShared& s) {
    const auto* sub = sub_of(s);
    if (sub->recreated_count == 0) return false;
    for (const auto& i : sub->items) {
      if (!i.loss_status || i.loss_status->code != status::BadDataLost) return false;
    }
    return true;
  }, 30s);
  shared.read([&](const EngineShared& s) {
    const auto* sub = sub_of(s);
    EXPECT_TRUE(marked) << "made again " << sub->recreated_count << " times, and its items say nothing of the gap";
    for (const auto& i : sub->items) {
      EXPECT_EQ(i.loss_status.value_or(StatusCode{}).code, status::BadDataLost) << i.display_name;
      EXPECT_LE(i.notifications, before.second) << i.display_name << " had a value while publishing was off";
    }
    return 0;
  });
  // The record follows the new server's ids only once the reconnect's recovery has ended: a
  // command sent before that names the old id, is refused, and is sent again.
  std::uint32_t looks = 0;
  const bool publishing = wait_for(shared, [&](const EngineShared& s) {
    if (sub_of(s)->publishing_enabled) return true;
    // Once every half second: wait_for looks every few milliseconds.
    if (looks++ % 100 == 0) engine.send(cmd::SetPublishing{kConn, kSub, true});
    return false;
  }, 30s);
  ASSERT_TRUE(publishing) << "publishing not on again";
  // Values again, from the subscription made on the new server.
  ASSERT_TRUE(wait_for(shared, every_item_has(before.second + 3), 30s)) << "no values after the reconnect";

  shared.read([&](const EngineShared& s) {
    const auto* sub = sub_of(s);
    EXPECT_EQ(sub->state, LifecycleState::Active);
    EXPECT_EQ(sub->recreated_count, 1u) << "the subscription made again on the new server is not counted";
    for (const auto& i : sub->items) {
      EXPECT_EQ(i.state, LifecycleState::Active) << i.display_name;
      // A value came since: it is current again.
      EXPECT_FALSE(i.loss_status) << i.display_name << " still marked lost after its next value";
    }
    return 0;
  });

  engine.send(cmd::StopRecording{kConn});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto st = status->state.load();
    return st == recording::RecordingState::Saved || st == recording::RecordingState::Failed;
  }));
  ASSERT_EQ(status->state.load(), recording::RecordingState::Saved) << status->error().value_or("");
  const auto folder = status->folder();
  ASSERT_TRUE(folder);
  // Each item's rows: values from the old server, one row saying what was lost, values from the
  // new one.
  const auto rows = statuses_by_tag(*folder / "values.csv", tags);
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    auto it = rows.find(tag);
    ASSERT_NE(it, rows.end()) << "no rows of the item";
    const auto& statuses = it->second;
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] == status::BadDataLost) lost.push_back(i);
    }
    ASSERT_EQ(lost.size(), 1u) << "rows saying values were lost, of " << statuses.size() << " rows";
    EXPECT_GT(lost.front(), 0u) << "nothing recorded before the loss";
    EXPECT_LT(lost.front() + 1, statuses.size()) << "nothing recorded after the loss";
  }
  engine.stop();
}

// The stack's subscription services behind a server that never answers Publish and, asked after
// a subscription with Republish, says it holds none such, though it keeps every one it made.
class LosesEverySubscription final : public ts::SubscriptionRequests {
 public:
  void set_inner(std::shared_ptr<ts::SubscriptionServices> inner) { inner_ = std::move(inner); }
  int creates() const { return creates_.load(); }
  std::vector<std::chrono::steady_clock::time_point> create_times() const {
    std::lock_guard lock(mutex_);
    return create_times_;
  }
  // On the server's thread.
  std::size_t held() const { return inner_->cache()->subscription_count(); }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (call.request.get_if<tarnwick_types::CreateSubscriptionRequest>()) {
      ++creates_;
      std::lock_guard lock(mutex_);
      create_times_.push_back(std::chrono::steady_clock::now());
    }
    if (call.request.get_if<tarnwick_types::RepublishRequest>()) {
      return ts::fault_response(call.request_handle, tarnwick_types::StatusCode::BadSubscriptionIdInvalid);
    }
    return inner_->handle_inline(call);
  }
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall) override {
    auto [tx, rx] = lumvar::async::oneshot::channel<ts::ResponseMessage>();
    std::lock_guard lock(mutex_);
    never_sent_.push_back(std::move(tx));
    return std::move(rx);
  }
  // The requests it never answered, answered now by their senders' end: the server's stop
  // waits for every request it holds. On the server's thread.
  void release() {
    std::lock_guard lock(mutex_);
    never_sent_.clear();
  }
  asio::awaitable<void> tick() override { co_await inner_->tick(); }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }

 private:
  std::shared_ptr<ts::SubscriptionServices> inner_;
  std::atomic<int> creates_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> create_times_;
  std::vector<lumvar::async::oneshot::Sender<ts::ResponseMessage>> never_sent_;
};

TEST(SubscriptionMadeAgain, RecreationBacksOff) {
  server_test::TempDir dir;
  auto subscriptions = std::make_shared<LosesEverySubscription>();
  server_test::RunningServer server(server_test::test_config(dir.path, "unused"), true, {},
                                    [&](ts::ServerBuilder& b) {
                                      b.service_builder([subscriptions](const std::shared_ptr<ts::ServerInfo>& info) {
                                        auto services = std::make_shared<ts::NodeServices>(info);
                                        subscriptions->set_inner(std::make_shared<ts::SubscriptionServices>(services));
                                        return services;
                                      });
                                      b.subscriptions(subscriptions);
                                    });
  ASSERT_TRUE(server.started()) << server.why();
  struct Release {
    server_test::RunningServer& server;
    std::shared_ptr<LosesEverySubscription> s;
    ~Release() {
      server.on_server([p = s] { p->release(); });
    }
  } release{server, subscriptions};

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ConnectionProfile profile;
  profile.name = "plant";
  profile.endpoint_url = server.url();
  profile.keep_typed_host = true;
  engine.send(cmd::Connect{kConn, profile});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Connected;
  }, 20s));
  // Keep-alive time 100 ms x 10: silent after some 1.5 s. A lifetime far past the window, so the
  // server keeps each subscription it is left with.
  engine.send(cmd::CreateSubscription{kConn, kSub, 100.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{0, std::uint32_t{2258}}, std::nullopt, 50.0, 1}},
                                      std::uint32_t{10}, std::uint32_t{3000}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* sub = sub_of(s);
    return sub && sub->server_subscription_id;
  }, 20s));

  // Made again at once every 1.5 s, it would be made some 16 times in 25 s.
  const auto window_start = std::chrono::steady_clock::now();
  const bool failed = wait_for(shared, [](const EngineShared& s) {
    const auto* sub = sub_of(s);
    return sub && sub->state == LifecycleState::Failed;
  }, 25s);
  const auto failed_after = std::chrono::steady_clock::now() - window_start;
  const int creates_at_failure = subscriptions->creates();
  // And nothing more after it.
  std::this_thread::sleep_for(3s);
  const int creates = subscriptions->creates();
  const auto held = server.on_server([s = subscriptions] { return s->held(); });

  EXPECT_TRUE(failed) << "still not Failed after 25 s, with " << creates << " CreateSubscription";
  EXPECT_LE(creates, 4) << "CreateSubscription, the first one included";
  EXPECT_GE(creates, 2) << "never made again";
  EXPECT_EQ(creates, creates_at_failure) << "made again after it was Failed";
  EXPECT_EQ(held, 0u) << "subscriptions the server still holds: each one lost was left behind";
  // The pauses between tries grow. Made again at each silence, the tries came one silence
  // (some 1.5 s) apart; held 2 s after the first re-creation and 4 s after the second, they come
  // at the first silence past each hold.
  const auto times = subscriptions->create_times();
  ASSERT_GE(times.size(), 4u) << "CreateSubscription, the first one included";
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t k = 1; k < times.size(); ++k) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[k] - times[k - 1]));
  }
  auto gaps_text = [&] {
    std::string out;
    for (auto g : gaps) out += fmt::format("{}{} ms", out.empty() ? "" : ", ", g.count());
    return out;
  };
  // A little below each hold: the hold counts from before the request left.
  EXPECT_GE(gaps[1], 1750ms) << "gaps between the CreateSubscription requests: " << gaps_text();
  EXPECT_GE(gaps[2], 3750ms) << "gaps between the CreateSubscription requests: " << gaps_text();
  EXPECT_GE(gaps[2].count() * 4, gaps[1].count() * 5) << "the pauses do not grow: " << gaps_text();
  EXPECT_GE(failed_after, 5s) << "given up after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count() << " ms";
  shared.read([](const EngineShared& s) {
    const auto* sub = sub_of(s);
    EXPECT_EQ(sub->failure_status.code, status::BadSubscriptionIdInvalid);
    // (failure_text: after the mend)
    for (const auto& i : sub->items) EXPECT_EQ(i.state, LifecycleState::Failed);
    bool told = false;
    for (const auto& e : s.errors) told = told || (e.sub == kSub && e.error.text().find("lost the subscription again") !=
                                                                        std::string::npos);
    EXPECT_TRUE(told) << "no error says why the subscription failed";
    return 0;
  });
  engine.stop();
}

// What a test tells a RefusesWhenFull server and learns from it: whether it refuses, and when each
// CreateSubscription came, by the publishing interval it asked for, which tells the test's
// subscriptions apart. Apart from the server's services, which must end with the server.
struct RefusalPlan {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> refusing{false};
  mutable std::mutex mutex;
  std::map<double, std::vector<Clock::time_point>> asked;
  void refuse(bool on) { refusing = on; }
  std::vector<Clock::time_point> asks(double publishing_ms) const {
    std::lock_guard lock(mutex);
    auto it = asked.find(publishing_ms);
    return it == asked.end() ? std::vector<Clock::time_point>{} : it->second;
  }
};

// The stack's subscription services behind a server that refuses CreateSubscription with
// BadTooManySubscriptions, as a server at its limit does, while its plan says so, and that can be
// told to lose every subscription it made.
class RefusesWhenFull final : public ts::SubscriptionRequests {
 public:
  explicit RefusesWhenFull(std::shared_ptr<RefusalPlan> plan) : plan_(std::move(plan)) {}
  void set_inner(std::shared_ptr<ts::SubscriptionServices> inner) { inner_ = std::move(inner); }
  // On the server's thread: the server no longer holds any subscription it made.
  void lose_all() {
    for (const auto& [session, ids] : made_) (void)inner_->cache()->delete_subscriptions(session, ids);
    made_.clear();
  }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (const auto* r = call.request.get_if<tarnwick_types::CreateSubscriptionRequest>()) {
      {
        std::lock_guard lock(plan_->mutex);
        plan_->asked[r->requested_publishing_interval].push_back(RefusalPlan::Clock::now());
      }
      if (plan_->refusing) {
        return ts::fault_response(call.request_handle, tarnwick_types::StatusCode::BadTooManySubscriptions);
      }
      auto answer = inner_->handle_inline(call);
      if (const auto* made = answer.get_if<tarnwick_types::CreateSubscriptionResponse>()) {
        made_[call.session_id].push_back(made->subscription_id);
      }
      return answer;
    }
    return inner_->handle_inline(call);
  }
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
    return inner_->park_publish(std::move(call));
  }
  asio::awaitable<void> tick() override { co_await inner_->tick(); }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }
  std::unordered_set<std::uint32_t> live_sessions() const override { return inner_->live_sessions(); }

 private:
  std::shared_ptr<RefusalPlan> plan_;
  std::shared_ptr<ts::SubscriptionServices> inner_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> made_;  // by session; the server's thread
};

// The server owns its services: they hold its parked Publish requests, which must be answered
// on its thread before it ends.
struct RefusingServer {
  std::unique_ptr<server_test::RunningServer> server;
  std::weak_ptr<RefusesWhenFull> services;
  void lose_all() {
    server->on_server([w = services] {
      if (auto s = w.lock()) s->lose_all();
    });
  }
};

RefusingServer refusing_server(const fs::path& dir, const std::shared_ptr<RefusalPlan>& plan, std::uint16_t port = 0) {
  auto subscriptions = std::make_shared<RefusesWhenFull>(plan);
  RefusingServer out;
  out.services = subscriptions;
  out.server = std::make_unique<server_test::RunningServer>(
      server_test::test_config(dir, "unused"), true, ts::NodeManagers{},
      [&subscriptions](ts::ServerBuilder& b) {
        b.service_builder([s = subscriptions](const std::shared_ptr<ts::ServerInfo>& info) {
          auto services = std::make_shared<ts::NodeServices>(info);
          s->set_inner(std::make_shared<ts::SubscriptionServices>(services));
          return services;
        });
        b.subscriptions(std::move(subscriptions));
      },
      port);
  return out;
}

// Two subscriptions at once, told apart by their publishing intervals, each with one item on the
// server's clock, which changes at every sample.
constexpr double kIntervals[] = {200.0, 300.0};
constexpr SubId kSubs[] = {SubId{1}, SubId{2}};
// The connection's event subscription, when a row has one: the alarms and events of the Server
// object, told apart at the server by its interval.
constexpr double kEventInterval = 400.0;
constexpr SubId kEventSub{3};

class RefusedRecreation {
 public:
  explicit RefusedRecreation(const fs::path& dir) : dir_(dir) {}

  // Connects to `url` and makes the two subscriptions, and with `events` the event subscription;
  // a recording of their values runs.
  ::testing::AssertionResult start(const std::string& url, bool events = false) {
    events_ = events;
    auto started = engine_fixture::start_engine_in(dir_);
    if (!started) return ::testing::AssertionFailure() << started.error();
    engine_.emplace(std::move(*started));
    auto profile = engine_fixture::quick_reconnect_profile("plant", url);
    profile.keep_typed_host = true;
    engine_->send(cmd::Connect{kConn, profile});
    if (!wait_for(shared(), connected(), 20s)) return ::testing::AssertionFailure() << "not connected";
    for (std::size_t i = 0; i < 2; ++i) {
      // Keep-alive 5: a subscription the server lost is silent, and probed, after some 1.5 s.
      engine_->send(cmd::CreateSubscription{
          kConn, kSubs[i], kIntervals[i],
          {ItemRequest{ItemHandle{static_cast<std::uint32_t>(i + 1)}, NodeId{0, std::uint32_t{2258}},
                       fmt::format("clock-{}", i + 1), 50.0, 1}},
          std::uint32_t{5}, std::uint32_t{3000}});
    }
    if (!wait_for(shared(), values_beyond(before_values(), 2), 20s)) {
      return ::testing::AssertionFailure() << "no values from the subscriptions";
    }
    if (events_) {
      engine_->send(cmd::CreateEventSubscription{
          kConn, kEventSub, NodeId{0, std::uint32_t{2253}}, kEventInterval,
          EventFilter{{EventField::EventId, EventField::EventType, EventField::Message}, {}}});
      if (!wait_for(shared(), [](const EngineShared& s) {
            const auto* e = find_event(s);
            return e && e->state == LifecycleState::Active && e->server_subscription_id;
          }, 20s)) {
        return ::testing::AssertionFailure() << "the event subscription was not made";
      }
    }
    engine_->send(cmd::StartRecording{kConn, dir_ / "recordings", "refused", "plant", {}});
    if (!wait_for(shared(), [&](const EngineShared&) { return (status_ = recording_status(shared())) != nullptr; })) {
      return ::testing::AssertionFailure() << "the recording did not start";
    }
    if (!wait_for(shared(), [&](const EngineShared&) { return status_->values.load() >= 4; }, 20s)) {
      return ::testing::AssertionFailure() << "the recording holds no values";
    }
    return ::testing::AssertionSuccess();
  }

  EngineShared& shared() { return *engine_->shared(); }
  using Pred = std::function<bool(const EngineShared&)>;
  static Pred connected() {
    return [](const EngineShared& s) {
      const auto* r = s.find_record(kConn);
      return r && r->state == ConnState::Connected;
    };
  }
  static const SubscriptionRecord* find(const EngineShared& s, SubId sub) {
    const auto* r = s.find_record(kConn);
    if (!r) return nullptr;
    for (const auto& candidate : r->subscriptions) {
      if (candidate.sub == sub) return &candidate;
    }
    return nullptr;
  }
  static const EventSubscriptionRecord* find_event(const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    if (!r) return nullptr;
    for (const auto& candidate : r->event_subscriptions) {
      if (candidate.sub == kEventSub) return &candidate;
    }
    return nullptr;
  }
  std::vector<double> intervals() const {
    std::vector<double> out(std::begin(kIntervals), std::end(kIntervals));
    if (events_) out.push_back(kEventInterval);
    return out;
  }
  // The values each subscription's item has had so far.
  std::vector<std::uint64_t> before_values() {
    return shared().read([](const EngineShared& s) {
      std::vector<std::uint64_t> out;
      for (auto sub : kSubs) {
        const auto* found = find(s, sub);
        out.push_back(found && !found->items.empty() ? found->items.front().notifications : 0);
      }
      return out;
    });
  }
  static Pred values_beyond(std::vector<std::uint64_t> before, std::uint64_t more) {
    return [before = std::move(before), more](const EngineShared& s) {
      for (std::size_t i = 0; i < 2; ++i) {
        const auto* found = find(s, kSubs[i]);
        if (!found || found->items.empty() || found->items.front().notifications < before[i] + more) return false;
      }
      return true;
    };
  }

  // What the server was asked for each subscription so far, by intervals().
  std::vector<std::size_t> asked_of(const RefusalPlan& server) const {
    std::vector<std::size_t> out;
    for (double interval : intervals()) out.push_back(server.asks(interval).size());
    return out;
  }

  // While the server refuses: it was asked `asks` times more for each subscription than the
  // `asked_before` it had been asked before this gap (none if empty), the later ones after pauses
  // that grow, and meanwhile each subscription is still Active (not given up) with its item saying
  // what it misses. Then the server takes it again, and the values come again. The last ask is
  // looked at as the server has it, before its refusal is back: the loss is known from the ones
  // before, so `asks` is at least 2.
  void refused_then_taken(RefusalPlan& server, std::size_t asks, std::vector<std::size_t> asked_before,
                          std::uint32_t recreated) {
    auto before = before_values();
    asked_before.resize(intervals().size());
    std::vector<std::size_t> wanted;
    for (auto n : asked_before) wanted.push_back(n + asks);
    const bool tried_again = wait_for(shared(), [&](const EngineShared&) {
      const auto counts = asked_of(server);
      for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] < wanted[i]) return false;
      }
      return true;
    }, 40s);
    ASSERT_TRUE(tried_again) << "CreateSubscription for the subscriptions of " << fmt::format("{}", intervals())
                             << " ms: " << fmt::format("{}", asked_of(server)) << " times, not "
                             << fmt::format("{}", wanted) << " (" << asks << " while the server refused)";
    const auto all = intervals();
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(fmt::format("the subscription of {} ms", all[i]));
      const auto times = server.asks(all[i]);
      // The asks after the first refusal of this round: each pause at least doubles from 2 s
      // (asked again at once, or at each silence, they were well under a second apart).
      const auto first = asked_before[i];
      for (std::size_t k = first + 1; k < first + asks; ++k) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[k] - times[k - 1]);
        const auto pause = std::chrono::milliseconds(2000 << (k - first - 1));
        EXPECT_GE(gap, pause) << "ask " << k - first << " came " << gap.count() << " ms after the one before";
      }
    }
    shared().read([&](const EngineShared& s) {
      for (auto sub : kSubs) {
        const auto* found = find(s, sub);
        EXPECT_EQ(found->state, LifecycleState::Active)
            << display(sub) << " given up while the server refused it: "
            << found->failure_text.value_or(fmt::format("{:#010x}", found->failure_status.code));
        for (const auto& i : found->items) {
          EXPECT_EQ(i.state, LifecycleState::Active) << i.display_name;
          EXPECT_EQ(i.loss_status.value_or(StatusCode{}).code, status::BadDataLost)
              << i.display_name << " does not say it misses values while its subscription is not on the server";
        }
      }
      if (events_) {
        const auto* e = find_event(s);
        EXPECT_EQ(e->state, LifecycleState::Active)
            << "the event subscription given up while the server refused it: " << fmt::format("{:#010x}", e->failure_status.code);
        EXPECT_FALSE(e->server_subscription_id) << "the event subscription still names its old id";
        EXPECT_GE(e->recreation_failures, 1u) << "the event subscription does not say it waits";
        EXPECT_EQ(e->recreation_status.code, 0x80770000u) << "not the server's answer (BadTooManySubscriptions)";
      }
      return 0;
    });

    const auto accepted_at = std::chrono::steady_clock::now();
    server.refuse(false);
    auto taken = [&](const EngineShared& s) {
      for (auto sub : kSubs) {
        const auto* found = find(s, sub);
        if (!found || !found->server_subscription_id || found->recreated_count != recreated) return false;
      }
      return values_beyond(before, 2)(s);
    };
    ASSERT_TRUE(wait_for(shared(), taken, 40s)) << "not made again once the server took it";
    if (events_) {
      // Made again with its event item, under the id the server gave it now, and its conditions
      // refreshed, since the events of the gap are lost.
      const bool events_taken = wait_for(shared(), [&](const EngineShared& s) {
        const auto* e = find_event(s);
        return e && e->server_subscription_id && e->recreation_failures == 0 && e->refresh_progress_at >= accepted_at;
      }, 40s);
      const auto event_asks = server.asks(kEventInterval).size();
      shared().read([&](const EngineShared& s) {
        const auto* e = find_event(s);
        EXPECT_TRUE(events_taken) << "the event subscription was not made again once the server took it: asked "
                                  << event_asks << " times, " << e->recreation_failures << " refusals in a row, state "
                                  << static_cast<int>(e->state) << ", "
                                  << (e->server_subscription_id ? "with" : "without") << " a server id";
        EXPECT_EQ(e->state, LifecycleState::Active);
        return 0;
      });
    }
    shared().read([&](const EngineShared& s) {
      for (auto sub : kSubs) {
        const auto* found = find(s, sub);
        EXPECT_EQ(found->state, LifecycleState::Active);
        for (const auto& i : found->items) EXPECT_FALSE(i.loss_status) << i.display_name << " still lost after a value";
      }
      return 0;
    });
  }

  // Per item: values, one BadDataLost row for each gap, values after each.
  void recording_says(std::size_t gaps) {
    engine_->send(cmd::StopRecording{kConn});
    ASSERT_TRUE(wait_for(shared(), [&](const EngineShared&) {
      auto st = status_->state.load();
      return st == recording::RecordingState::Saved || st == recording::RecordingState::Failed;
    }));
    const auto folder = status_->folder();
    ASSERT_TRUE(folder);
    // Both items follow the server's clock: their rows share its node.
    const auto rows = statuses_by_tag(*folder / "values.csv", {"2258"});
    ASSERT_EQ(rows.size(), 1u) << "no rows of the clock";
    const auto& statuses = rows.begin()->second;
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] == status::BadDataLost) lost.push_back(i);
    }
    ASSERT_EQ(lost.size(), 2 * gaps) << "rows saying values were lost, of " << statuses.size()
                                     << " rows: one per item and gap";
    EXPECT_GT(lost.front(), 0u) << "nothing recorded before the first gap";
    EXPECT_GT(lost[2], lost[1] + 1) << "no values between the gaps";
    EXPECT_LT(lost.back() + 1, statuses.size()) << "nothing recorded after the last gap";
  }

  void stop() { engine_->stop(); }

 private:
  bool events_ = false;
  fs::path dir_;
  std::optional<EngineHandle> engine_;
  std::shared_ptr<recording::RecordingStatus> status_;
};

// The server goes away and another takes its port, knowing nothing of the session, and refuses
// the subscriptions while it is at its limit; a second restart after they were made again works
// again.
TEST(RefusedAfterARestart, ARefusedRecreationIsTriedAgain) {
  server_test::TempDir dir;
  auto plan = std::make_shared<RefusalPlan>();
  auto server = refusing_server(dir.path, plan);
  ASSERT_TRUE(server.server->started()) << server.server->why();
  const auto port = server.server->port();
  RefusedRecreation rig(dir.path);
  ASSERT_TRUE(rig.start(server.server->url(), true));

  // Asked three times while it refuses, then taken; the next time asked twice.
  for (std::size_t asks : {3u, 2u}) {
    SCOPED_TRACE(fmt::format("the restart where it is asked {} times", asks));
    server.server.reset();
    ASSERT_TRUE(wait_for(rig.shared(), [](const EngineShared& s) { return !RefusedRecreation::connected()(s); }, 20s));
    plan = std::make_shared<RefusalPlan>();
    plan->refuse(true);
    server = refusing_server(dir.path, plan, port);
    ASSERT_TRUE(server.server->started()) << server.server->why();
    ASSERT_TRUE(wait_for(rig.shared(), RefusedRecreation::connected(), 30s)) << "no reconnect to the new server";
    rig.refused_then_taken(*plan, asks, {}, asks == 3 ? 1 : 2);
    if (::testing::Test::HasFatalFailure()) break;
  }
  rig.recording_says(2);
  rig.stop();
}

// The session lives on, but the server lost its subscriptions and refuses them while it is at its
// limit; once more after they were made again.
TEST(RefusedOnALiveSession, ARefusedRecreationIsTriedAgain) {
  server_test::TempDir dir;
  auto plan = std::make_shared<RefusalPlan>();
  auto server = refusing_server(dir.path, plan);
  ASSERT_TRUE(server.server->started()) << server.server->why();
  RefusedRecreation rig(dir.path);
  ASSERT_TRUE(rig.start(server.server->url()));

  std::uint32_t recreated = 0;
  for (std::size_t asks : {3u, 2u}) {
    SCOPED_TRACE(fmt::format("the loss where it is asked {} times", asks));
    // Counted from the server, with the ask that took it the time before.
    const auto asked = rig.asked_of(*plan);
    plan->refuse(true);
    server.lose_all();
    rig.refused_then_taken(*plan, asks, asked, ++recreated);
    if (::testing::Test::HasFatalFailure()) break;
  }
  rig.recording_says(2);
  rig.stop();
}

// A server that refuses for good: asked again at most six times in any minute, still asked two
// minutes on, and once the tries are spent the subscription says what the server answered.
TEST(RefusedRecreation, IsAskedAgainSparselyAndFailsWithTheServersAnswerOnceTheTriesAreSpent) {
  auto shared = std::make_shared<EngineShared>();
  ConnectionRecord rec;
  rec.conn = kConn;
  rec.state = ConnState::Connected;
  SubscriptionRecord sub;
  sub.sub = kSub;
  sub.state = LifecycleState::Active;
  sub.server_subscription_id = 7;
  ItemRecord item;
  item.handle = ItemHandle{1};
  item.state = LifecycleState::Active;
  sub.items.push_back(item);
  sub.rebuild_index();
  rec.subscriptions.push_back(sub);
  shared->records.push_back(rec);
  auto queue = std::make_shared<detail::RepublishQueue>();
  auto notifier = std::make_shared<detail::SubscriptionNotifier>(shared, queue, kConn, kSub, 60s);
  const auto refused = StackError::of("BadTooManySubscriptions: Request returned ServiceFault", 0x80770000u);

  // When each try comes, counted from the first refusal.
  std::vector<std::chrono::seconds> tries{0s};
  for (std::uint32_t n = 1; n < detail::kRecreationAsks; ++n) {
    SCOPED_TRACE(fmt::format("refusal {}", n));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(notifier->on_recreation_failed(refused)) << "given up";
    const auto asked = queue->remake_at();
    ASSERT_TRUE(asked) << "not asked again";
    const auto pause = detail::recreation_ask_pause(n);
    EXPECT_GE(*asked - before, pause);
    EXPECT_LE(*asked - before, pause + 5s);
    tries.push_back(tries.back() + pause);
    shared->read([](const EngineShared& s) {
      const auto* found = sub_of(s);
      EXPECT_EQ(found->state, LifecycleState::Active);
      EXPECT_FALSE(found->server_subscription_id) << "its old id still named";
      EXPECT_EQ(found->items[0].loss_status.value_or(StatusCode{}).code, status::BadDataLost);
      return 0;
    });
  }
  for (std::size_t k = 0; k + 6 < tries.size(); ++k) {
    EXPECT_GE(tries[k + 6] - tries[k], 60s) << "seven tries within a minute, from try " << k + 1;
  }
  EXPECT_GE(tries.back(), 300s) << "the tries are spent within five minutes";
  EXPECT_TRUE(std::any_of(tries.begin(), tries.end(), [](auto t) { return t >= 120s && t <= 160s; }))
      << "no try soon after two minutes of refusals";

  EXPECT_FALSE(notifier->on_recreation_failed(refused)) << "still asked again after the tries are spent";
  shared->read([](const EngineShared& s) {
    const auto* found = sub_of(s);
    EXPECT_EQ(found->state, LifecycleState::Failed);
    EXPECT_EQ(found->failure_status.code, 0x80770000u);
    EXPECT_NE(found->failure_text.value_or("").find("BadTooManySubscriptions"), std::string::npos)
        << found->failure_text.value_or("(none)");
    EXPECT_EQ(found->items[0].state, LifecycleState::Failed);
    EXPECT_EQ(found->items[0].failure_status.code, 0x80770000u);
    bool told = false;
    for (const auto& e : s.errors) told = told || (e.sub == kSub && e.error.status == 0x80770000u);
    EXPECT_TRUE(told) << "no error says why the subscription failed";
    return 0;
  });
}

}  // namespace
}  // namespace opc_engine::made_again
