// The client services against node-opcua (services_server.js): attribute,
// method, view and history services, subscriptions with their publish loop,
// deadband filters, triggering, publishing mode and recovery onto a new server.
// Every test runs on its own io_context with a hard time limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "interop/peer.hpp"
#include "lumvar/async/task.hpp"
#include "services_wire_channel.hpp"
#include "tarnwick/client/services/session_services.hpp"

using namespace std::chrono_literals;
using namespace tarnwick_client;
using services_interop::WireChannel;
namespace ua = tarnwick_types;
using ua::StatusCode;

#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

namespace {

std::optional<interop::Peer> g_peer;
std::string g_why;

interop::Peer::Options services_peer() {
  interop::Peer::Options o;
  o.script = "services_server.js";
  return o;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Session {
  asio::io_context& io;
  WireChannel channel;
  SessionServices services;
  std::uint16_t ns = 2;
  explicit Session(asio::io_context& io_)
      : io(io_), channel(io_.get_executor()), services(channel, ServiceSettings{}, [] { return 1u; }) {}
};

// Opens a session on the peer, runs `body`, and fails the test if it does not end within `limit`.
void with_session(const interop::Peer& peer, std::function<asio::awaitable<void>(Session&)> body,
                  Duration limit = 30s) {
  asio::io_context io;
  Session s(io);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await s.channel.open(peer.endpoint_url(), peer.port());
        if (!opened) {
          ADD_FAILURE() << opened.error();
        } else {
          co_await body(s);
        }
        done = true;
        co_await s.channel.close();
        io.stop();
      },
      asio::detached);
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish within the time limit";
}

ua::ReadValueId value_of(std::uint16_t ns, const std::string& id) {
  ua::ReadValueId r;
  r.node_id = ua::NodeId(ns, id);
  r.attribute_id = 13;
  return r;
}

ua::MonitoredItemCreateRequest monitor(std::uint16_t ns, const std::string& id, double sampling_ms,
                                       std::uint32_t client_handle = 0) {
  ua::MonitoredItemCreateRequest i;
  i.item_to_monitor = value_of(ns, id);
  i.monitoring_mode = ua::MonitoringMode::Reporting;
  i.requested_parameters.client_handle = client_handle;
  i.requested_parameters.sampling_interval = sampling_ms;
  i.requested_parameters.queue_size = 10;
  i.requested_parameters.discard_oldest = true;
  return i;
}

// Records sequence numbers and data changes per client handle.
struct Intake {
  std::vector<std::uint32_t> sequence_numbers;
  std::map<std::uint32_t, std::size_t> changes;
  std::size_t total = 0;
  std::size_t keep_alives = 0;
};

class IntakeCallback : public SubscriptionCallback {
 public:
  explicit IntakeCallback(std::shared_ptr<Intake> out) : out_(std::move(out)) {}
  void on_notification(ua::NotificationMessage m, const MonitoredItemMap&, const ClientHandleMap&) override {
    if (!m.notification_data || m.notification_data->empty()) {
      ++out_->keep_alives;
      return;
    }
    out_->sequence_numbers.push_back(m.sequence_number);
    for (const auto& body : *m.notification_data) {
      const auto* change = body.as<ua::DataChangeNotification>();
      if (!change || !change->monitored_items) continue;
      for (const auto& n : *change->monitored_items) {
        ++out_->changes[n.client_handle];
        ++out_->total;
      }
    }
  }

 private:
  std::shared_ptr<Intake> out_;
};

// Runs the publish loop for `how_long`.
asio::awaitable<std::vector<PublishOutcome>> publish_for(Session& s, Duration how_long) {
  std::vector<PublishOutcome> outcomes;
  auto task = lumvar::async::spawn_task(
      co_await asio::this_coro::executor,
      s.services.publish_loop([&](const PublishOutcome& o) { outcomes.push_back(o); }));
  co_await sleep_for(how_long);
  task.cancel();
  co_await sleep_for(20ms);
  co_return outcomes;
}

class ServicesInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = interop::Peer::start(services_peer(), &g_why);
    if (started) g_peer.emplace(std::move(*started));
  }
  static void TearDownTestSuite() {
    if (g_peer) g_peer->stop();
    g_peer.reset();
  }
  void SetUp() override {
    if (!g_peer) GTEST_SKIP() << "peer not available: " << g_why;
  }
};

}  // namespace

TEST_F(ServicesInterop, ReadsEveryBuiltInTypeAsScalarAndArray) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    // The peer's namespace index comes from its namespace array.
    std::vector<ua::ReadValueId> ns_array{value_of(0, "")};
    ns_array[0].node_id = ua::NodeId::ns0(2255);
    auto uris = co_await s.services.read(ns_array, ua::TimestampsToReturn::Neither, 0);
    CO_ASSERT(uris && uris->size() == 1 && uris->front().value);
    const auto* list = uris->front().value->array();
    CO_ASSERT(list != nullptr);
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto v = list->at(i);
      if (const auto* u = v.get_if<ua::UAString>(); u && u->view() == "urn:lumvar:services") {
        s.ns = static_cast<std::uint16_t>(i);
      }
    }
    const char* types[] = {"Boolean", "SByte",  "Byte",       "Int16",    "UInt16",     "Int32",
                           "UInt32",  "Int64",  "UInt64",     "Float",    "Double",     "String",
                           "DateTime", "Guid",  "ByteString", "XmlElement", "NodeId",   "ExpandedNodeId",
                           "StatusCode", "QualifiedName", "LocalizedText"};
    std::vector<ua::ReadValueId> nodes;
    for (const char* t : types) {
      nodes.push_back(value_of(s.ns, std::string("Scalar.") + t));
      nodes.push_back(value_of(s.ns, std::string("Array.") + t));
    }
    auto values = co_await s.services.read(nodes, ua::TimestampsToReturn::Both, 0);
    CO_ASSERT(values);
    CO_ASSERT(values->size() == nodes.size());
    for (std::size_t i = 0; i < std::size(types); ++i) {
      const ua::DataValue& scalar = (*values)[2 * i];
      const ua::DataValue& array = (*values)[2 * i + 1];
      EXPECT_FALSE(scalar.status && scalar.status->is_bad()) << types[i];
      CO_ASSERT(scalar.value && array.value);
      EXPECT_EQ(scalar.value->scalar_type_id(), static_cast<ua::ScalarTypeId>(i + 1)) << types[i];
      EXPECT_EQ(array.value->array() ? std::optional(array.value->array()->value_type()) : std::nullopt,
                std::optional(static_cast<ua::ScalarTypeId>(i + 1)))
          << types[i];
      CO_ASSERT(array.value->array() != nullptr);
      EXPECT_EQ(array.value->array()->size(), 2u) << types[i];
    }
    EXPECT_EQ(*(*values)[20].value->get_if<double>(), 3.25);
    EXPECT_EQ(*(*values)[10].value->get_if<std::int32_t>(), -123456789);
    EXPECT_EQ((*values)[22].value->get_if<ua::UAString>()->view(), "Grüße");
  });
}

TEST_F(ServicesInterop, WritesAndReadsBack) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    std::vector<ua::WriteValue> writes(2);
    writes[0].node_id = ua::NodeId(s.ns, "Scalar.Double");
    writes[0].attribute_id = 13;
    writes[0].value.value = ua::Variant(42.5);
    writes[1].node_id = ua::NodeId(s.ns, "Array.Int32");
    writes[1].attribute_id = 13;
    writes[1].value.value = ua::Variant(ua::Array(std::vector<std::int32_t>{7, 8, 9}));
    auto statuses = co_await s.services.write(writes);
    CO_ASSERT(statuses && statuses->size() == 2);
    EXPECT_EQ((*statuses)[0], StatusCode::Good);
    EXPECT_EQ((*statuses)[1], StatusCode::Good);
    std::vector<ua::ReadValueId> nodes{value_of(s.ns, "Scalar.Double"), value_of(s.ns, "Array.Int32")};
    auto back = co_await s.services.read(nodes, ua::TimestampsToReturn::Both, 0);
    CO_ASSERT(back && back->size() == 2);
    EXPECT_EQ(*(*back)[0].value->get_if<double>(), 42.5);
    const auto* ints = (*back)[1].value->array()->get_if<std::int32_t>();
    CO_ASSERT(ints != nullptr);
    EXPECT_EQ(*ints, (std::vector<std::int32_t>{7, 8, 9}));
  });
}

TEST_F(ServicesInterop, CallsAMethodAndReportsABadArgument) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    ua::CallMethodRequest add;
    add.object_id = ua::NodeId(s.ns, "Methods");
    add.method_id = ua::NodeId(s.ns, "Methods.Add");
    add.input_arguments = std::vector<ua::Variant>{ua::Variant(2.0), ua::Variant(3.5)};
    auto ok = co_await s.services.call_single(add);
    CO_ASSERT(ok);
    EXPECT_EQ(ok->status_code, StatusCode::Good);
    CO_ASSERT(ok->output_arguments && ok->output_arguments->size() == 1);
    EXPECT_EQ(*ok->output_arguments->front().get_if<double>(), 5.5);

    add.input_arguments = std::vector<ua::Variant>{ua::Variant(ua::UAString("two")), ua::Variant(3.5)};
    auto bad = co_await s.services.call_single(add);
    CO_ASSERT(bad);  // a Bad method status is a result
    EXPECT_TRUE(bad->status_code.is_bad());
    CO_ASSERT(bad->input_argument_results && bad->input_argument_results->size() == 2);
    EXPECT_TRUE((*bad->input_argument_results)[0].is_bad());
    EXPECT_EQ((*bad->input_argument_results)[1], StatusCode::Good);
  });
}

TEST_F(ServicesInterop, BrowsesAFolderOfTwoAndAHalfThousandChildrenWithBrowseNext) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    ua::BrowseDescription d;
    d.node_id = ua::NodeId(s.ns, "Big");
    d.browse_direction = ua::BrowseDirection::Forward;
    d.reference_type_id = ua::NodeId::ns0(33);
    d.include_subtypes = true;
    d.result_mask = 63;
    std::vector<ua::BrowseDescription> nodes{d};
    auto first = co_await s.services.browse(nodes, 0, std::nullopt);
    CO_ASSERT(first && first->size() == 1);
    CO_ASSERT(!first->front().status_code.is_bad());
    std::set<std::string> names;
    auto take = [&](const ua::BrowseResult& r) {
      if (r.references) {
        for (const auto& ref : *r.references) names.insert(std::string(ref.browse_name.name.view()));
      }
    };
    take(first->front());
    EXPECT_EQ(first->front().references->size(), 1000u);
    ua::ByteString cp = first->front().continuation_point;
    int pages = 0;
    while (!cp.is_null() && pages < 10) {
      std::vector<ua::ByteString> cps{cp};
      auto next = co_await s.services.browse_next(cps, false);
      CO_ASSERT(next && next->size() == 1);
      CO_ASSERT(!next->front().status_code.is_bad());
      take(next->front());
      cp = next->front().continuation_point;
      ++pages;
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(names.size(), 2500u);
    EXPECT_TRUE(names.count("Big.2499"));
  });
}

TEST_F(ServicesInterop, ReadsRawHistoryInPagesWithContinuationPoints) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    ua::ReadRawModifiedDetails details;
    details.is_read_modified = false;
    details.start_time = ua::DateTime::from_calendar({2024, 1, 1, 0, 0, 0, 0});
    details.end_time = ua::DateTime::from_calendar({2024, 1, 2, 0, 0, 0, 0});
    details.num_values_per_node = 60;
    details.return_bounds = false;
    ua::HistoryReadValueId node;
    node.node_id = ua::NodeId(s.ns, "History.Level");
    std::vector<double> values;
    int pages = 0;
    for (; pages < 10; ++pages) {
      std::vector<ua::HistoryReadValueId> nodes{node};
      auto r = co_await s.services.history_read(ua::ExtensionObject::from(details), ua::TimestampsToReturn::Source,
                                                false, nodes);
      CO_ASSERT(r && r->size() == 1);
      const auto& result = r->front();
      CO_ASSERT(!result.status_code.is_bad());
      const auto* data = result.history_data.as<ua::HistoryData>();
      CO_ASSERT(data != nullptr);
      if (data->data_values) {
        for (const auto& dv : *data->data_values) values.push_back(*dv.value->get_if<double>());
      }
      if (result.continuation_point.is_null() || result.continuation_point.view().empty()) break;
      node.continuation_point = result.continuation_point;
    }
    EXPECT_EQ(pages, 3);  // 60 + 60 + 60 + 20
    CO_ASSERT(values.size() == 200);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i));
  });
}

TEST_F(ServicesInterop, ThousandItemsAtHundredMillisecondsDeliverForTenSecondsWithoutAGap) {
  with_session(
      *g_peer,
      [](Session& s) -> asio::awaitable<void> {
        auto intake = std::make_shared<Intake>();
        auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                           std::make_unique<IntakeCallback>(intake));
        CO_ASSERT(sub);
        std::vector<ua::MonitoredItemCreateRequest> items;
        for (int i = 0; i < 1000; ++i) items.push_back(monitor(s.ns, "Dynamic." + std::to_string(i), 100));
        auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
        CO_ASSERT(created && created->size() == 1000);
        for (const auto& o : *created) EXPECT_EQ(o.result.status_code, StatusCode::Good);
        auto outcomes = co_await publish_for(s, 10s);
        std::size_t failed = 0;
        for (const auto& o : outcomes) failed += o.kind != PublishOutcome::Kind::Delivered;
        EXPECT_EQ(failed, 0u);
        // Every item changed about a hundred times; each delivered message follows the last.
        EXPECT_EQ(intake->changes.size(), 1000u);
        EXPECT_GT(intake->total, 1000u * 50);
        CO_ASSERT(intake->sequence_numbers.size() > 10);
        for (std::size_t i = 1; i < intake->sequence_numbers.size(); ++i) {
          EXPECT_EQ(intake->sequence_numbers[i], intake->sequence_numbers[i - 1] + 1) << "gap at " << i;
        }
        std::lock_guard lock(s.services.state_mutex());
        EXPECT_EQ(s.services.state().find(*sub)->monitored_items.size(), 1000u);
      },
      40s);
}

TEST_F(ServicesInterop, DeadbandFilterHoldsBackSmallChanges) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    // Dynamic.Step grows by 1 every 100 ms: an absolute deadband of 4.5 lets every fifth change through.
    auto filtered = monitor(s.ns, "Dynamic.Step", 50, 1);
    ua::DataChangeFilter filter;
    filter.trigger = ua::DataChangeTrigger::StatusValue;
    filter.deadband_type = 1;
    filter.deadband_value = 4.5;
    filtered.requested_parameters.filter = ua::ExtensionObject::from(filter);
    std::vector<ua::MonitoredItemCreateRequest> items{filtered, monitor(s.ns, "Dynamic.Step", 50, 2)};
    auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
    CO_ASSERT(created && created->size() == 2);
    EXPECT_EQ((*created)[0].result.status_code, StatusCode::Good);
    co_await publish_for(s, 3s);
    std::size_t with_deadband = intake->changes[1];
    std::size_t without = intake->changes[2];
    EXPECT_GE(without, 20u);
    EXPECT_GE(with_deadband, 2u);
    EXPECT_LE(with_deadband * 3, without);
  });
}

TEST_F(ServicesInterop, TriggeringReportsASamplingItemWithItsTrigger) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    auto sampled = monitor(s.ns, "Dynamic.0", 50, 11);
    sampled.monitoring_mode = ua::MonitoringMode::Sampling;
    std::vector<ua::MonitoredItemCreateRequest> items{monitor(s.ns, "Dynamic.Step", 50, 10), sampled};
    auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
    CO_ASSERT(created && created->size() == 2);
    std::uint32_t trigger_id = (*created)[0].result.monitored_item_id;
    std::uint32_t sampled_id = (*created)[1].result.monitored_item_id;
    co_await publish_for(s, 1s);
    EXPECT_EQ(intake->changes[11], 0u);  // sampling only: nothing reported yet
    std::vector<std::uint32_t> add{sampled_id};
    auto linked = co_await s.services.set_triggering(*sub, trigger_id, add, {});
    CO_ASSERT(linked);
    CO_ASSERT(linked->add_results.size() == 1);
    EXPECT_EQ(linked->add_results[0], StatusCode::Good);
    {
      std::lock_guard lock(s.services.state_mutex());
      EXPECT_EQ(s.services.state().find(*sub)->monitored_items.at(ItemKey::server(trigger_id)).triggered_items,
                (std::set<std::uint32_t>{sampled_id}));
    }
    co_await publish_for(s, 2s);
    EXPECT_GT(intake->changes[11], 0u);
  });
}

TEST_F(ServicesInterop, PublishingModeOffStopsDataAndOnResumesIt) {
  with_session(*g_peer, [](Session& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 5, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    std::vector<ua::MonitoredItemCreateRequest> items{monitor(s.ns, "Dynamic.Step", 50, 20)};
    CO_ASSERT(co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items));
    co_await publish_for(s, 1s);
    EXPECT_GT(intake->changes[20], 0u);
    std::vector<std::uint32_t> ids{*sub};
    auto off = co_await s.services.set_publishing_mode(ids, false);
    CO_ASSERT(off && off->size() == 1 && off->front() == StatusCode::Good);
    co_await publish_for(s, 300ms);  // let what was queued drain
    std::size_t before = intake->changes[20];
    co_await publish_for(s, 1500ms);
    EXPECT_EQ(intake->changes[20], before);
    auto on = co_await s.services.set_publishing_mode(ids, true);
    CO_ASSERT(on && on->front() == StatusCode::Good);
    co_await publish_for(s, 1s);
    EXPECT_GT(intake->changes[20], before);
  });
}

TEST(ServicesRecovery, ReCreatesSubscriptionsOnANewServerAfterTheOldOneStops) {
  std::string why;
  auto first = interop::Peer::start(services_peer(), &why);
  if (!first) GTEST_SKIP() << "peer not available: " << why;
  asio::io_context io;
  // Services talk through whichever wire channel is current.
  struct Switch : ServiceChannel {
    WireChannel* current = nullptr;
    ua::RequestHeader make_request_header(Duration t) override { return current->make_request_header(t); }
    asio::awaitable<std::expected<ServiceMessage, ua::Error>> send(ServiceMessage r, Duration t) override {
      co_return co_await current->send(std::move(r), t);
    }
  } channel;
  auto wire1 = std::make_unique<WireChannel>(io.get_executor());
  channel.current = wire1.get();
  SessionServices services(channel, ServiceSettings{}, [] { return 1u; });
  auto intake = std::make_shared<Intake>();
  std::optional<interop::Peer> second;
  std::unique_ptr<WireChannel> wire2;
  std::uint32_t old_id = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await wire1->open(first->endpoint_url(), first->port());
        CO_ASSERT(opened);
        auto sub = co_await services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                         std::make_unique<IntakeCallback>(intake));
        CO_ASSERT(sub);
        old_id = *sub;
        std::vector<ua::MonitoredItemCreateRequest> items;
        for (int i = 0; i < 10; ++i) items.push_back(monitor(2, "Dynamic." + std::to_string(i), 100));
        auto created = co_await services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
        CO_ASSERT(created && created->size() == 10);
        std::vector<std::uint32_t> links{(*created)[1].result.monitored_item_id};
        CO_ASSERT(co_await services.set_triggering(*sub, (*created)[0].result.monitored_item_id, links, {}));

        // The server goes away; its successor knows nothing of the subscription.
        first->stop();
        wire1->shutdown();
        std::string why2;
        auto restarted = interop::Peer::start(services_peer(), &why2);
        CO_ASSERT(restarted);
        second.emplace(std::move(*restarted));
        wire2 = std::make_unique<WireChannel>(io.get_executor());
        CO_ASSERT(co_await wire2->open(second->endpoint_url(), second->port()));
        channel.current = wire2.get();
        co_await services.recover_subscriptions();

        std::vector<std::uint32_t> ids;
        {
          std::lock_guard lock(services.state_mutex());
          ids = services.state().subscription_ids();
          CO_ASSERT(ids.size() == 1);
          const Subscription* s = services.state().find(ids[0]);
          EXPECT_EQ(s->monitored_items.size(), 10u);
          std::size_t linked = 0;
          for (const auto& [key, item] : s->monitored_items) linked += item.triggered_items.size();
          EXPECT_EQ(linked, 1u);
        }
        std::size_t before = intake->total;
        std::vector<PublishOutcome> outcomes;
        auto task = lumvar::async::spawn_task(
            io.get_executor(), services.publish_loop([&](const PublishOutcome& o) { outcomes.push_back(o); }));
        co_await sleep_for(1500ms);
        task.cancel();
        co_await sleep_for(20ms);
        EXPECT_GT(intake->total, before);
        done = true;
        wire2->shutdown();
        io.stop();
      },
      asio::detached);
  io.run_for(120s);
  EXPECT_TRUE(done);
  if (second) second->stop();
}
