// What a large but legitimate server sends, as the engine meets it: a Publish of tens of thousands
// of changes, long string values, a recording across them, a wide ConditionRefresh and a long
// history page. Every message stays within what the client's Hello asked for (16 MB), and each is
// more than a MiB, past the client's byte-string limit. Each value reaches the user, or the loss
// is said.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "condition_server.hpp"
#include "engine_fixture.hpp"
#include "alarms/alarms.hpp"
#include "history/history.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/recording.hpp"
#include "subscriptions/glue.hpp"
#include "subscriptions/notifier.hpp"
#include "subscriptions/publish.hpp"
#include "tarnwick/client/decoding_probe.hpp"
#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace opc_engine::large_bodies_test {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnwick_types;
namespace ts = tarnwick_server;
namespace tn = tarnwick_nodes;
namespace fs = std::filesystem;
using engine_fixture::wait_for;

constexpr const char* kPlantUri = "urn:lumvar:test:large-plant";
constexpr std::uint16_t kNs = 2;
// Numeric variables i=1..kNumbers, each a Double; string variables from kFirstText on, 2 KB each.
constexpr std::uint32_t kNumbers = 40001;
constexpr std::uint32_t kFirstText = 100001;
constexpr std::uint32_t kTexts = 600;
constexpr std::uint32_t kHistoryNode = 1;
constexpr std::size_t kHistoryValues = 60000;
constexpr ConnId kConn{1};
constexpr SubId kSub{1};

tt::NodeId number_node(std::uint32_t i) { return tt::NodeId(kNs, i); }
tt::NodeId text_node(std::uint32_t i) { return tt::NodeId(kNs, kFirstText + i); }
std::string long_text(std::uint32_t i) { return fmt::format("{:04}", i) + std::string(2044, 'x'); }

// Values served from memory, their changes handed to the server's subscriptions on request, and
// one history page of kHistoryValues Doubles.
class PlantHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "large-plant"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override {
    ts::NamespaceRecord r;
    r.namespace_uri = kPlantUri;
    r.namespace_index = kNs;
    return {r};
  }
  void init(ts::AddressSpace&, const ts::ServerContext& context) override { context_ = context; }
  asio::awaitable<ts::OpResult> history_read_raw_modified(const ts::RequestContext&, const tt::ReadRawModifiedDetails&,
                                                          ts::Items<ts::HistoryReadOperation> items,
                                                          tt::TimestampsToReturn) override {
    for (auto* op : items) {
      tt::HistoryData data;
      data.data_values.emplace();
      data.data_values->reserve(kHistoryValues);
      const auto start = tt::DateTime::now().ticks() - static_cast<std::int64_t>(kHistoryValues) * 10'000'000;
      for (std::size_t k = 0; k < kHistoryValues; ++k) {
        tt::DataValue v(tt::Variant(static_cast<double>(k)));
        v.source_timestamp = tt::DateTime::from_ticks(start + static_cast<std::int64_t>(k) * 10'000'000);
        data.data_values->push_back(std::move(v));
      }
      op->history_data = tt::ExtensionObject::from(std::move(data));
      op->status = tt::StatusCode::Good;
    }
    co_return ts::OpResult{};
  }
  // On the server's thread: the first numeric variable takes `count` values one after another,
  // 2.0 up (its own is 1.0).
  void change_first(std::size_t count) const {
    auto notifier = context_.subscriptions->data_notifier();
    const auto now = tt::DateTime::now().ticks();
    for (std::size_t k = 1; k <= count; ++k) {
      tt::DataValue v{tt::Variant(static_cast<double>(k + 1))};
      v.source_timestamp = tt::DateTime::from_ticks(now + static_cast<std::int64_t>(k));
      v.server_timestamp = v.source_timestamp;
      notifier.notify_value(number_node(1), v);
    }
  }
  // On the server's thread: every numeric variable takes `value`.
  void change_numbers(double value) const {
    auto notifier = context_.subscriptions->data_notifier();
    tt::DataValue v{tt::Variant(value)};
    v.source_timestamp = tt::DateTime::now();
    v.server_timestamp = v.source_timestamp;
    for (std::uint32_t i = 1; i <= kNumbers; ++i) notifier.notify_value(number_node(i), v);
  }

 private:
  ts::ServerContext context_;
};

std::shared_ptr<ts::InMemoryNodeManager> plant_manager(PlantHooks*& hooks) {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  auto& space = lock->space;
  space.add_namespace(kPlantUri, kNs);
  const std::uint8_t read = tn::access_level::kCurrentRead | tn::access_level::kHistoryRead;
  auto variable = [&](const tt::NodeId& id, const std::string& name, tt::Variant value, std::uint32_t type) {
    tn::VariableBuilder(id, tt::QualifiedName(kNs, name), name)
        .data_type(tt::NodeId(0, type))
        .value(std::move(value))
        .access_level(read)
        .user_access_level(read)
        .historizing(true)
        .has_type_definition(tt::NodeId(0, 63U))
        .organized_by(tt::NodeId(0, 85U))
        .insert(space);
  };
  for (std::uint32_t i = 1; i <= kNumbers; ++i) variable(number_node(i), fmt::format("N{}", i), tt::Variant(1.0), 11);
  for (std::uint32_t i = 0; i < kTexts; ++i) {
    variable(text_node(i), fmt::format("T{}", i), tt::Variant(tt::UAString(long_text(i))), 12);
  }
  auto owned = std::make_unique<PlantHooks>();
  hooks = owned.get();
  return std::make_shared<ts::InMemoryNodeManager>(lock, std::move(owned));
}

// Room for every item of a plant this size, and messages as large as the client asks for.
void plant_scale(ts::ServerConfig& c) {
  auto& l = c.subscription_limits;
  l.max_monitored_items_per_sub = l.max_monitored_items_per_session = 100000;
  l.max_monitored_items = l.max_anonymous_monitored_items = 200000;
  l.max_monitored_items_per_anonymous_session = 100000;
  l.max_notifications_per_publish = 0;
  l.max_monitored_item_queue_size = 50000;
  l.min_sampling_interval_ms = 0;  // every change of an item asked at 0 ms is reported
  c.max_message_size = c.max_send_message_size = 16U << 20;
  c.endpoints = {{"none", server_test::endpoint("None", "None", 0)}};
}

ItemRequest item_of(const tt::NodeId& n, std::uint32_t handle) {
  return ItemRequest{ItemHandle{handle}, NodeId{n.namespace_index, *n.identifier.numeric()}, std::nullopt, 100.0, 1};
}

std::optional<double> double_of(const DataValue& v) {
  const auto* s = v.value ? v.value->scalar() : nullptr;
  const auto* d = s ? std::get_if<double>(&s->base()) : nullptr;
  return d ? std::optional<double>(*d) : std::nullopt;
}

class LargeBodiesReachTheUser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = server_test::test_config(dir_.path, "unused");
    plant_scale(config);
    server_.emplace(std::move(config), true, ts::NodeManagers{plant_manager(hooks_)});
    ASSERT_TRUE(server_->started()) << server_->why();
  }
  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
    server_.reset();
  }
  void connect(const std::string& url) {
    auto started = engine_fixture::start_engine_in(dir_.path / "engine");
    ASSERT_TRUE(started) << started.error();
    engine_.emplace(std::move(*started));
    ConnectionProfile p;
    p.name = "plant";
    p.endpoint_url = url;
    p.keep_typed_host = true;
    p.advanced.request_timeout_ms = 30000;
    engine_->send(cmd::Connect{kConn, p});
    ASSERT_TRUE(wait_for(shared(), [](const EngineShared& s) {
      const auto* r = s.find_record(kConn);
      return r && r->state == ConnState::Connected;
    }));
  }
  EngineShared& shared() { return *engine_->shared(); }
  // Items of the subscription that have a value, the fewest notifications an item has, the
  // messages lost.
  struct Seen {
    std::size_t items = 0, with_value = 0, with_expected = 0;
    std::uint32_t lost = 0;
    std::string text() const {
      return fmt::format("{} items, {} with a value, {} with the value expected, {} messages lost", items, with_value,
                         with_expected, lost);
    }
  };
  Seen seen(std::optional<double> expected = std::nullopt) {
    return shared().read([&](const EngineShared& s) {
      Seen out;
      const auto* r = s.find_record(kConn);
      if (!r || r->subscriptions.empty()) return out;
      const auto& sub = r->subscriptions.front();
      out.items = sub.items.size();
      out.lost = sub.lost_messages;
      for (const auto& i : sub.items) {
        if (i.notifications > 0) ++out.with_value;
        if (expected && double_of(i.last_value) == expected && !i.loss_status) ++out.with_expected;
      }
      return out;
    });
  }
  // Waits until every one of `count` items has a value (or the expected one), or a loss is said.
  Seen until_all(std::size_t count, std::optional<double> expected = std::nullopt) {
    Seen last;
    wait_for(
        shared(),
        [&](const EngineShared&) {
          last = seen(expected);
          const auto have = expected ? last.with_expected : last.with_value;
          return last.items == count && (have == count || last.lost > 0);
        },
        120s);
    return seen(expected);
  }

  server_test::TempDir dir_;
  PlantHooks* hooks_ = nullptr;
  std::optional<server_test::RunningServer> server_;
  std::optional<EngineHandle> engine_;
};

// One item whose queue holds 40,000 changes: the server may answer them in one notification.
TEST_F(LargeBodiesReachTheUser, FortyThousandChangesOfOneItem) {
  connect(server_->url());
  engine_->send(cmd::CreateSubscription{
      kConn, kSub, 500.0, {ItemRequest{ItemHandle{1}, NodeId{kNs, 1u}, std::nullopt, 0.0, 40000}}, std::nullopt,
      std::nullopt});
  auto first = until_all(1);
  ASSERT_EQ(first.with_value, 1u) << first.text();
  server_->on_server([&] { hooks_->change_first(40000); });
  struct Item {
    std::uint64_t notifications = 0;
    std::optional<double> last;
    std::uint32_t lost = 0, republished = 0, unfetched = 0;
  };
  auto item = [&] {
    return shared().read([](const EngineShared& s) {
      const auto& sub = s.find_record(kConn)->subscriptions.front();
      const auto& i = sub.items.front();
      return Item{i.notifications, double_of(i.last_value), sub.lost_messages, sub.republished_count,
                  sub.unfetched_count};
    });
  };
  wait_for(shared(), [&](const EngineShared&) {
    auto i = item();
    return i.notifications == 40001 || i.lost > 0;
  }, 120s);
  auto got = item();
  EXPECT_EQ(got.notifications, 40001u) << "the first value and 40,000 changes; " << got.lost << " messages lost";
  EXPECT_EQ(got.last, 40001.0);
  EXPECT_EQ(got.lost, 0u);
  EXPECT_EQ(got.republished + got.unfetched, 0u) << "nothing was missing, nothing to ask again";
}

TEST_F(LargeBodiesReachTheUser, OneItemThenFortyThousandAdded) {
  connect(server_->url());
  engine_->send(cmd::CreateSubscription{kConn, kSub, 200.0, {item_of(number_node(1), 1)}, std::nullopt, std::nullopt});
  auto one = until_all(1);
  ASSERT_EQ(one.with_value, 1u) << one.text();
  std::vector<ItemRequest> added;
  for (std::uint32_t i = 2; i <= kNumbers; ++i) added.push_back(item_of(number_node(i), i));
  engine_->send(cmd::AddItems{kConn, kSub, std::move(added)});
  auto all = until_all(kNumbers);
  EXPECT_EQ(all.with_value, kNumbers) << all.text();
  server_->on_server([&] { hooks_->change_numbers(3.0); });
  auto changed = until_all(kNumbers, 3.0);
  EXPECT_EQ(changed.with_expected, kNumbers) << changed.text() << ": the rest would show their first value as current";
  auto asked = shared().read(
      [](const EngineShared& s) { return s.find_record(kConn)->subscriptions.front().max_notifications_per_publish; });
  EXPECT_EQ(asked, 4096u) << "a 16 MB message over 4 KiB a notification";
}

TEST_F(LargeBodiesReachTheUser, SixHundredItemsOfTwoKilobyteStrings) {
  connect(server_->url());
  std::vector<ItemRequest> items;
  for (std::uint32_t i = 0; i < kTexts; ++i) items.push_back(item_of(text_node(i), i + 1));
  engine_->send(cmd::CreateSubscription{kConn, kSub, 200.0, std::move(items), std::nullopt, std::nullopt});
  auto got = until_all(kTexts);
  EXPECT_EQ(got.with_value, kTexts) << got.text();
  EXPECT_EQ(got.lost, 0u) << got.text();
  auto texts_right = shared().read([](const EngineShared& s) {
    std::size_t right = 0;
    const auto& sub = s.find_record(kConn)->subscriptions.front();
    for (const auto& i : sub.items) {
      const auto* v = i.last_value.value ? i.last_value.value->scalar() : nullptr;
      const auto* text = v ? std::get_if<std::optional<std::string>>(&v->base()) : nullptr;
      if (text && *text == long_text(i.handle.value - 1)) ++right;
    }
    return right;
  });
  EXPECT_EQ(texts_right, kTexts);
}

TEST_F(LargeBodiesReachTheUser, ARecordingGetsTheValuesThatArrived) {
  connect(server_->url());
  auto root = dir_.path / "recordings";
  engine_->send(cmd::StartRecording{kConn, root, "large", "plant", {}});
  std::shared_ptr<recording::RecordingStatus> status;
  ASSERT_TRUE(wait_for(shared(), [&](const EngineShared&) {
    std::lock_guard lock(shared().recordings_mutex);
    for (auto& [id, r] : shared().recordings) {
      if (id == kConn) status = r.status;
    }
    return status != nullptr;
  }));
  std::vector<ItemRequest> items;
  for (std::uint32_t i = 0; i < kTexts; ++i) items.push_back(item_of(text_node(i), i + 1));
  engine_->send(cmd::CreateSubscription{kConn, kSub, 200.0, std::move(items), std::nullopt, std::nullopt});
  auto got = until_all(kTexts);
  ASSERT_EQ(got.with_value, kTexts) << got.text();
  engine_->send(cmd::StopRecording{kConn});
  ASSERT_TRUE(wait_for(shared(), [&](const EngineShared&) {
    auto st = status->state.load();
    return st == recording::RecordingState::Saved || st == recording::RecordingState::Failed;
  }));
  auto folder = status->folder();
  ASSERT_TRUE(folder);
  auto opened = recording::open_recording_files(*folder);
  ASSERT_TRUE(opened) << opened.error().fmt();
  EXPECT_GE(opened->manifest.values, kTexts);
  std::ifstream csv(*folder / "values.csv");
  std::string line;
  std::size_t with_text = 0;
  while (std::getline(csv, line)) {
    if (line.find(std::string(2044, 'x')) != std::string::npos) ++with_text;
  }
  EXPECT_GE(with_text, kTexts) << "rows of values.csv holding a 2 KB value";
}

TEST_F(LargeBodiesReachTheUser, AHistoryPageOfSixtyThousandValues) {
  connect(server_->url());
  engine_->send(cmd::HistoryReadRaw{kConn, RequestId{1}, NodeId{kNs, kHistoryNode}, DateTime{0}, DateTime{0}, 0,
                                    false});
  ASSERT_TRUE(shared().wait_for_answer(RequestId{1}, 60s));
  auto answer = shared().read([](const EngineShared& s) { return s.answers.at(RequestId{1}).answer; });
  ASSERT_TRUE(std::holds_alternative<answer::History>(answer)) << failed(answer)->error.message;
  const auto& page = std::get<answer::History>(answer);
  ASSERT_EQ(page.values.size(), kHistoryValues);
  EXPECT_EQ(double_of(page.values.back()), static_cast<double>(kHistoryValues - 1));
}

// Answers of a MiB are decoded on a thread of their own while their connection's loop goes on.
// The engine is stopped, or its connections ended, while such answers wait there to be decoded:
// the decoding thread must not reach a loop that is gone (under the sanitizers this showed as a
// use after free). The thread is held at its first decode until the engine has stopped, so every
// connection's answer is still to be decoded when its loop goes. The decoding thread takes its
// work in order, so a later engine's answer of the same size comes only after every decode queued
// before it has ended.
TEST_F(LargeBodiesReachTheUser, StopsWhileAnswersAreDecoded) {
  enum class Ending { StopEngine, Disconnect, Forget };
  constexpr std::uint32_t kConns = 4;
  constexpr std::uint32_t kReadsEach = 5;
  struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool engine_gone = false;
    int queued = 0;
    int finished = 0;
    int handed_back_late = 0;
  };
  auto watch = std::make_shared<Watch>();
  auto probe = std::make_shared<tarnwick_client::DecodingProbe>();
  probe->queued = [watch] {
    std::lock_guard lock(watch->mutex);
    ++watch->queued;
    watch->changed.notify_all();
  };
  probe->taking = [watch] {
    std::unique_lock lock(watch->mutex);
    watch->changed.wait(lock, [&] { return !watch->hold; });
  };
  // Said at once: the hand-back that follows goes to a freed loop and may end the process.
  probe->handing_back = [watch] {
    std::lock_guard lock(watch->mutex);
    if (!watch->engine_gone) return;
    ++watch->handed_back_late;
    ADD_FAILURE() << "a decoded answer is handed back to a connection's loop after its engine stopped";
  };
  probe->finished = [watch] {
    std::lock_guard lock(watch->mutex);
    ++watch->finished;
    watch->changed.notify_all();
  };
  tarnwick_client::set_decoding_probe(probe);
  struct Unset {
    ~Unset() { tarnwick_client::set_decoding_probe(nullptr); }
  } unset;
  auto until = [&](auto done) {
    std::unique_lock lock(watch->mutex);
    return watch->changed.wait_for(lock, 60s, done);
  };

  auto history = [](ConnId conn, std::uint64_t request) {
    return cmd::HistoryReadRaw{conn, RequestId{request}, NodeId{kNs, kHistoryNode}, DateTime{0}, DateTime{0}, 0,
                               false};
  };
  auto connected = [](EngineShared& s, ConnId conn) {
    return wait_for(s, [conn](const EngineShared& sh) {
      const auto* r = sh.find_record(conn);
      return r && r->state == ConnState::Connected;
    });
  };
  for (Ending ending : {Ending::StopEngine, Ending::Disconnect, Ending::Forget, Ending::StopEngine}) {
    SCOPED_TRACE(fmt::format("ending {}", static_cast<int>(ending)));
    {
      std::lock_guard lock(watch->mutex);
      watch->hold = true;
      watch->engine_gone = false;
      watch->queued = watch->finished = 0;
    }
    auto started = engine_fixture::start_engine_in(dir_.path / "engine");
    ASSERT_TRUE(started) << started.error();
    auto engine = std::move(*started);
    for (std::uint32_t c = 1; c <= kConns; ++c) {
      ConnectionProfile p;
      p.name = fmt::format("plant {}", c);
      p.endpoint_url = server_->url();
      p.keep_typed_host = true;
      p.advanced.request_timeout_ms = 60000;
      engine.send(cmd::Connect{ConnId{c}, p});
    }
    for (std::uint32_t c = 1; c <= kConns; ++c) ASSERT_TRUE(connected(*engine.shared(), ConnId{c}));
    std::uint64_t request = 0;
    for (std::uint32_t k = 0; k < kReadsEach; ++k) {
      for (std::uint32_t c = 1; c <= kConns; ++c) engine.send(history(ConnId{c}, ++request));
    }
    // A connection reads nothing more until its answer in hand is decoded: one each is queued.
    ASSERT_TRUE(until([&] { return watch->queued == static_cast<int>(kConns); }))
        << watch->queued << " of " << kConns << " connections gave the decoding thread an answer";
    if (ending == Ending::StopEngine) {
      // No wait for the connections to close: their loops are stopped and freed at once.
      engine.config()->connection_budget = std::chrono::milliseconds(0);
      engine.stop();
    } else {
      for (std::uint32_t c = 1; c <= kConns; ++c) {
        if (ending == Ending::Disconnect) {
          engine.send(cmd::Disconnect{ConnId{c}});
        } else {
          engine.send(cmd::ForgetConnection{ConnId{c}});
        }
      }
      EXPECT_TRUE(wait_for(*engine.shared(), [&](const EngineShared& s) {
        for (std::uint32_t c = 1; c <= kConns; ++c) {
          const auto* r = s.find_record(ConnId{c});
          if (ending == Ending::Forget ? r != nullptr : (r && r->state != ConnState::Closed)) return false;
        }
        return true;
      }, 30s));
      engine.stop();
    }
    // Every loop is gone now; the decodes go on.
    {
      std::lock_guard lock(watch->mutex);
      watch->engine_gone = true;
      watch->hold = false;
      watch->changed.notify_all();
    }
    ASSERT_TRUE(until([&] { return watch->finished == watch->queued; }))
        << watch->finished << " of " << watch->queued << " decodes ended";
  }
  EXPECT_EQ(watch->handed_back_late, 0) << "decoded answers handed back to loops that were gone";
  tarnwick_client::set_decoding_probe(nullptr);

  // Behind whatever was still queued for decoding.
  connect(server_->url());
  engine_->send(history(kConn, 1));
  ASSERT_TRUE(shared().wait_for_answer(RequestId{1}, 60s));
  auto answer = shared().read([](const EngineShared& s) { return s.answers.at(RequestId{1}).answer; });
  ASSERT_TRUE(std::holds_alternative<answer::History>(answer)) << failed(answer)->error.message;
  EXPECT_EQ(std::get<answer::History>(answer).values.size(), kHistoryValues);
}

// Ten thousand retained conditions, their refresh as one queue of the server's with its
// RefreshStart and RefreshEnd.
TEST(LargeBodiesReachTheUserAlarms, ARefreshOfTenThousandConditions) {
  server_test::TempDir dir;
  condition_server::Options options;
  options.conditions = 10000;
  options.queue_size = 20000;
  condition_server::ConditionServer server(dir.path, options);
  ASSERT_TRUE(server.started()) << server.why();
  auto started = engine_fixture::start_engine_in(dir.path / "engine");
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  ConnectionProfile p;
  p.name = "plant";
  p.endpoint_url = server.url();
  p.keep_typed_host = true;
  engine.send(cmd::Connect{kConn, p});
  ASSERT_TRUE(wait_for(*engine.shared(), [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Connected;
  }));
  engine.send(cmd::CreateEventSubscription{kConn, kSub, NodeId{0, std::uint32_t{2253}}, 200.0,
                                           engine_fixture::alarms_filter()});
  auto state = [&] {
    return engine.shared()->read([](const EngineShared& s) {
      const auto* r = s.find_record(kConn);
      if (!r || r->event_subscriptions.empty()) return std::tuple{std::size_t{0}, RefreshState::Idle, 0u};
      const auto& e = r->event_subscriptions.front();
      return std::tuple{r->conditions.size(), e.refresh_state, e.lost_messages};
    });
  };
  wait_for(*engine.shared(), [&](const EngineShared&) {
    auto [held, refresh, lost] = state();
    return (held == 10000 && refresh == RefreshState::Done) || lost > 0;
  }, 120s);
  auto [held, refresh, lost] = state();
  EXPECT_EQ(held, 10000u);
  EXPECT_EQ(refresh, RefreshState::Done);
  EXPECT_EQ(lost, 0u);
  engine.stop();
}

// What a subscription asks a Publish to carry: bounded by the largest message, never "no bound".
TEST(LargeBodiesReachTheUserAsk, NotificationsPerPublishFollowTheMessageSize) {
  struct Case {
    std::uint64_t message_bytes;
    std::uint32_t asked;
  };
  for (const Case& c : {Case{16777216, 4096}, Case{0, 4096}, Case{1048576, 256}, Case{268435456, 65536},
                        Case{4095, 1}, Case{1, 1}, Case{0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFu}}) {
    EXPECT_EQ(detail::notifications_per_publish(c.message_bytes), c.asked) << c.message_bytes << " bytes";
  }
}

// Where a body still cannot be used, the loss is said: a message whose only body stayed bytes is
// no keep-alive and leaves its items marked, and a history page that stayed bytes fails.
TEST(LargeBodiesReachTheUserLoss, AnUndecodedBodyIsSaid) {
  tt::NotificationMessage m;
  m.sequence_number = 7;
  m.notification_data = std::vector<tt::ExtensionObject>{
      tt::ExtensionObject::from(tt::ByteStringBody(std::vector<std::uint8_t>(32, 0), tt::NodeId(0, 811U)))};
  auto converted = detail::to_engine_notification(m, tt::EncodingContext());
  EXPECT_TRUE(converted.notification.carries);
  EXPECT_EQ(converted.notification.lost_bodies, 1u);
  tt::NotificationMessage keep_alive;
  keep_alive.sequence_number = 8;
  EXPECT_FALSE(detail::to_engine_notification(keep_alive, tt::EncodingContext()).notification.carries);

  // Through the notifier: the lost message numbered 7, then message 8; nothing is missing.
  auto shared = std::make_shared<EngineShared>();
  {
    std::unique_lock lock(shared->mutex);
    ConnectionRecord rec;
    rec.conn = kConn;
    SubscriptionRecord sub;
    sub.sub = kSub;
    ItemRecord item;
    item.handle = ItemHandle{1};
    item.state = LifecycleState::Active;
    item.notifications = 1;
    item.last_value.value = EngineValue(EngineScalar(1.0));
    sub.items.push_back(item);
    sub.rebuild_index();
    rec.subscriptions.push_back(std::move(sub));
    shared->records.push_back(std::move(rec));
  }
  auto queue = std::make_shared<detail::RepublishQueue>();
  detail::SubscriptionNotifier notifier(shared, queue, kConn, kSub, 10s);
  notifier.on_data_change(converted.notification);
  tt::NotificationMessage next;
  next.sequence_number = 8;
  tt::DataChangeNotification data;
  tt::MonitoredItemNotification change;
  change.client_handle = 2;  // another item: item 1 stays as the loss left it
  change.value = tt::DataValue(tt::Variant(5.0));
  data.monitored_items = std::vector<tt::MonitoredItemNotification>{change};
  next.notification_data = std::vector<tt::ExtensionObject>{tt::ExtensionObject::from(std::move(data))};
  notifier.on_data_change(detail::to_engine_notification(next, tt::EncodingContext()).notification);
  EXPECT_EQ(queue->waiting(), 0u) << "a lost message was taken for a keep-alive and asked again";
  auto [lost, loss] = shared->read([](const EngineShared& s) {
    const auto& sub = s.find_record(kConn)->subscriptions.front();
    return std::pair{sub.lost_messages, sub.items.front().loss_status};
  });
  EXPECT_EQ(lost, 1u);
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->code, status::BadDataLost);

  // An event subscription's message that stayed bytes cuts the refresh under way and asks another.
  {
    std::unique_lock lock(shared->mutex);
    EventSubscriptionRecord es;
    es.sub = SubId{2};
    es.refresh_open = true;
    es.refresh_state = RefreshState::Running;
    shared->find_record(kConn)->event_subscriptions.push_back(std::move(es));
  }
  detail::EventSubscriptionNotifier events(shared, kConn, SubId{2});
  events.on_data_change(converted.notification);
  auto [events_lost, refresh_open, refresh_wanted] = shared->read([](const EngineShared& s) {
    const auto& es = s.find_record(kConn)->event_subscriptions.front();
    return std::tuple{es.lost_messages, es.refresh_open, es.refresh_wanted};
  });
  EXPECT_EQ(events_lost, 1u);
  EXPECT_FALSE(refresh_open) << "a refresh that lost events cannot end whole";
  EXPECT_TRUE(refresh_wanted);

  std::vector<tt::HistoryReadResult> results(1);
  results[0].status_code = tt::StatusCode::Good;
  results[0].history_data =
      tt::ExtensionObject::from(tt::ByteStringBody(std::vector<std::uint8_t>(64, 0), tt::NodeId(0, 658U)));
  auto judged = detail::judge_history_results(results, tt::EncodingContext());
  ASSERT_FALSE(judged) << "a page it could not read was taken for " << judged->samples.size() << " values, Good";
  EXPECT_EQ(judged.error().status, status::BadDecodingError);
  EXPECT_NE(judged.error().message.find("could not be decoded"), std::string::npos) << judged.error().message;
}

}  // namespace
}  // namespace opc_engine::large_bodies_test
