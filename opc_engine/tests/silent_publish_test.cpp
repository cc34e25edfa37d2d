// A server that stops answering Publish: the subscription shows it within its keep-alive time and
// a margin, and the client recovers as a client should: what was lost on the way is fetched by
// Republish, Publish requests go out again on the subscription's cadence (not once a minute),
// and a subscription the server forgot meanwhile is made again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "engine_fixture.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace opc_engine::silent_publish_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;

// The stack's subscription services, with Publish that can be made to go unanswered: held (the
// subscription never sees the request, so its lifetime runs out as it would at a server that
// stopped serving them) or lost (the subscription answers and the answer never leaves).
class SilentPublish final : public ts::SubscriptionRequests {
 public:
  enum class Mode : std::uint8_t { Answer, Hold, Lose };

  void set_inner(std::shared_ptr<ts::SubscriptionRequests> inner) { inner_ = std::move(inner); }
  void set_mode(Mode m) { mode_ = m; }
  int unanswered() const { return unanswered_.load(); }
  int republishes() const { return republishes_.load(); }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (call.request.get_if<tarnwick_types::RepublishRequest>()) ++republishes_;
    return inner_->handle_inline(call);
  }
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
    auto mode = mode_.load();
    if (mode == Mode::Answer) return inner_->park_publish(std::move(call));
    ++unanswered_;
    auto [tx, rx] = lumvar::async::oneshot::channel<ts::ResponseMessage>();
    std::lock_guard lock(mutex_);
    never_sent_.push_back(std::move(tx));
    if (mode == Mode::Lose) lost_.push_back(inner_->park_publish(std::move(call)));
    return std::move(rx);
  }
  // The requests it never answered, answered now by their senders' end: the server's stop
  // waits for every request it holds. On the server's thread.
  void release() {
    std::lock_guard lock(mutex_);
    never_sent_.clear();
    lost_.clear();
  }
  asio::awaitable<void> tick() override { co_await inner_->tick(); }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }

 private:
  std::shared_ptr<ts::SubscriptionRequests> inner_;
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<int> unanswered_{0}, republishes_{0};
  std::mutex mutex_;
  std::vector<lumvar::async::oneshot::Sender<ts::ResponseMessage>> never_sent_;
  std::vector<lumvar::async::oneshot::Receiver<ts::ResponseMessage>> lost_;
};

constexpr ConnId kConn{1};
constexpr SubId kSub{1};

struct Case {
  const char* what;
  SilentPublish::Mode mode;
  std::chrono::milliseconds silence;
  std::uint32_t lifetime_count;  // publishing intervals without a Publish before the server drops it
  bool forgotten;                // the silence outlasts the lifetime: the server drops the subscription
};

struct Seen {
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  std::uint32_t silences = 0, republished = 0, recreated = 0;
  std::optional<std::uint32_t> server_id;
  std::uint64_t values = 0;
  LifecycleState state = LifecycleState::Pending;
};

Seen seen(EngineShared& shared) {
  return shared.read([](const EngineShared& s) {
    Seen out;
    const auto* r = s.find_record(kConn);
    if (!r || r->subscriptions.empty()) return out;
    const auto& sub = r->subscriptions.front();
    out.silent_since = sub.silent_since;
    out.silences = sub.silences;
    out.republished = sub.republished_count;
    out.recreated = sub.recreated_count;
    out.server_id = sub.server_subscription_id;
    out.state = sub.state;
    if (!sub.items.empty()) out.values = sub.items.front().notifications;
    return out;
  });
}

void run_case(const Case& c) {
  server_test::TempDir dir;
  auto publish = std::make_shared<SilentPublish>();
  server_test::RunningServer server(server_test::test_config(dir.path, "unused"), true, {},
                                    [&](ts::ServerBuilder& b) {
                                      b.service_builder([publish](const std::shared_ptr<ts::ServerInfo>& info) {
                                        auto services = std::make_shared<ts::NodeServices>(info);
                                        publish->set_inner(std::make_shared<ts::SubscriptionServices>(services));
                                        return services;
                                      });
                                      b.subscriptions(publish);
                                    });
  ASSERT_TRUE(server.started()) << server.why();
  struct Release {
    server_test::RunningServer& server;
    std::shared_ptr<SilentPublish> publish;
    ~Release() {
      server.on_server([p = publish] { p->release(); });
    }
  } release{server, publish};

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ASSERT_TRUE(engine_fixture::connect_plant(engine, kConn, server.url()));
  // The server's clock, sampled faster than it publishes: a value every publishing interval.
  engine.send(cmd::CreateSubscription{kConn, kSub, 100.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{0, std::uint32_t{2258}}, std::nullopt, 50.0, 1}},
                                      std::uint32_t{10}, c.lifetime_count});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return seen(shared).values >= 5; }, 20s))
      << "no values before the silence";
  const auto before = seen(shared);
  ASSERT_FALSE(before.silent_since);

  // Keep-alive time 100 ms x 10; the margin is half a second.
  publish->set_mode(c.mode);
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return seen(shared).silent_since.has_value(); }, 10s))
      << "the silence was never reported";
  const auto reported_after = std::chrono::steady_clock::now() - silent_from;
  EXPECT_LT(reported_after, 2200ms) << "reported only after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(reported_after).count()
                                    << " ms";
  EXPECT_GE(seen(shared).silences, 1u);

  std::this_thread::sleep_for(c.silence - std::min(c.silence, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::steady_clock::now() - silent_from)));
  // Publish requests go out again as they time out at their cadence, not in a burst.
  const int unanswered = publish->unanswered();
  EXPECT_LE(unanswered, 4 * static_cast<int>(c.silence / 1s + 2)) << "Publish requests sent during the silence";
  EXPECT_GE(publish->republishes(), 1) << "the silent subscription was not asked after with Republish";
  publish->set_mode(SilentPublish::Mode::Answer);

  const auto values_at_resume = seen(shared).values;
  EXPECT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto now = seen(shared);
    return now.values >= values_at_resume + 5 && !now.silent_since;
  }, 10s)) << "values did not flow again once the server answered";
  auto after = seen(shared);
  EXPECT_EQ(after.state, LifecycleState::Active);
  if (c.forgotten) {
    EXPECT_GE(after.recreated, 1u) << "the subscription the server forgot was not made again";
    EXPECT_NE(after.server_id, before.server_id);
  } else {
    EXPECT_EQ(after.recreated, 0u);
    EXPECT_EQ(after.server_id, before.server_id);
  }
  if (c.mode == SilentPublish::Mode::Lose) {
    EXPECT_GT(after.republished, before.republished) << "the messages lost on the way were not fetched again";
  }
}

TEST(SilentPublishIsReported, ReportedThenRecoveredAsTheServerLeftIt) {
  const Case cases[] = {
      {"answers lost on the way", SilentPublish::Mode::Lose, 2500ms, 600, false},
      {"requests held unanswered", SilentPublish::Mode::Hold, 2500ms, 600, false},
      {"held until the server forgot the subscription", SilentPublish::Mode::Hold, 5000ms, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c);
  }
}

}  // namespace
}  // namespace opc_engine::silent_publish_test
