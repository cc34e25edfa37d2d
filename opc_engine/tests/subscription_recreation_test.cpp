// Subscriptions the server lost and the client made again. Nothing can fetch what the lost one
// held, so the engine says it was missed: on the items until their next value, in the
// subscription's count of re-creations, and in the recording. A server that loses every one it
// is given is asked again less and less often, keeps none of them, and the subscription ends
// Failed with the reason.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/recording.hpp"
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

const SubscriptionRecord* sub_of(const EngineShared& s) {
  const auto* r = s.find_record(kConn);
  return r && !r->subscriptions.empty() ? &r->subscriptions.front() : nullptr;
}

std::shared_ptr<recording::RecordingStatus> recording_status(EngineShared& shared) {
  std::lock_guard lock(shared.recordings_mutex);
  for (auto& [id, r] : shared.recordings) {
    if (id == kConn) return r.status;
  }
  return nullptr;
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
  // On the server's thread.
  std::size_t held() const { return inner_->cache()->subscription_count(); }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (call.request.get_if<tarnwick_types::CreateSubscriptionRequest>()) ++creates_;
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
  std::mutex mutex_;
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
  // The pauses between tries grow: three tries within a second or two would be no back-off.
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

}  // namespace
}  // namespace opc_engine::made_again
