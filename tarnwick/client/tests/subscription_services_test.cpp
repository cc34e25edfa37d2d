// The subscription and monitored-item services against a scripted channel:
// what reaches the server and what the local record holds afterwards.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/ranges.h>

#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "services_fake_channel.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace subscription_services_test {

using namespace services_test;
using namespace std::chrono_literals;
using namespace tarnwick_client;
using services_test::Reply;  // the scripted channel's, not the client's
using ua::StatusCode;

namespace {

struct Received {
  std::vector<std::uint32_t> sequence_numbers;
  std::size_t items_seen = 0;
};

class RecordingCallback : public SubscriptionCallback {
 public:
  explicit RecordingCallback(std::shared_ptr<Received> out, std::shared_ptr<int> alive = nullptr)
      : out_(std::move(out)), alive_(std::move(alive)) {
    if (alive_) ++*alive_;
  }
  ~RecordingCallback() override {
    if (alive_) --*alive_;
  }
  void on_notification(ua::NotificationMessage message, const MonitoredItemMap& items,
                       const ClientHandleMap&) override {
    out_->sequence_numbers.push_back(message.sequence_number);
    out_->items_seen = items.size();
  }

 private:
  std::shared_ptr<Received> out_;
  std::shared_ptr<int> alive_;
};

ua::CreateSubscriptionResponse created(std::uint32_t id, double interval = 1000, std::uint32_t lifetime = 30,
                                       std::uint32_t keep_alive = 10) {
  ua::CreateSubscriptionResponse r;
  r.subscription_id = id;
  r.revised_publishing_interval = interval;
  r.revised_lifetime_count = lifetime;
  r.revised_max_keep_alive_count = keep_alive;
  return r;
}

ua::MonitoredItemCreateRequest item(std::uint32_t node, std::uint32_t client_handle = 0) {
  ua::MonitoredItemCreateRequest i;
  i.item_to_monitor.node_id = ua::NodeId(2, node);
  i.item_to_monitor.attribute_id = 13;
  i.monitoring_mode = ua::MonitoringMode::Reporting;
  i.requested_parameters.client_handle = client_handle;
  i.requested_parameters.sampling_interval = 100;
  i.requested_parameters.queue_size = 10;
  i.requested_parameters.discard_oldest = true;
  return i;
}

ua::MonitoredItemCreateResult item_result(StatusCode status, std::uint32_t id, double sampling = 250,
                                          std::uint32_t queue = 5) {
  ua::MonitoredItemCreateResult r;
  r.status_code = status;
  r.monitored_item_id = id;
  r.revised_sampling_interval = sampling;
  r.revised_queue_size = queue;
  return r;
}

// A reply that answers CreateMonitoredItems with Good and ids from `next_id`, one per item.
services_test::Reply create_items_reply(std::shared_ptr<std::uint32_t> next_id) {
  return [next_id](const ua::DynEncodable& req) -> std::expected<ServiceMessage, ua::Error> {
    const auto& r = dynamic_cast<const ua::CreateMonitoredItemsRequest&>(req);
    auto resp = std::make_unique<ua::CreateMonitoredItemsResponse>();
    resp->results = std::vector<ua::MonitoredItemCreateResult>();
    for (std::size_t i = 0; i < r.items_to_create->size(); ++i) {
      resp->results->push_back(item_result(StatusCode::Good, (*next_id)++));
    }
    return resp;
  };
}

// A Publish answer for `sub` carrying a (empty) data change.
ua::PublishResponse data_message(std::uint32_t sub, std::uint32_t seq) {
  ua::PublishResponse r;
  r.subscription_id = sub;
  r.notification_message.sequence_number = seq;
  r.notification_message.notification_data =
      std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(ua::DataChangeNotification{})};
  return r;
}

struct Fixture {
  FakeChannel channel;
  SessionServices services{channel, ServiceSettings{}, [] { return 1u; }};
  std::shared_ptr<Received> received = std::make_shared<Received>();

  std::uint32_t subscribe(std::uint32_t id, double interval = 1000) {
    channel.answer(created(id, interval));
    auto r = run(services.create_subscription(1s, 30, 10, 0, 0, true, std::make_unique<RecordingCallback>(received)));
    EXPECT_TRUE(r);
    return *r;
  }
  Subscription& sub(std::uint32_t id) { return *services.state().find(id); }
};

void recover(Fixture& fx) {
  run([&]() -> asio::awaitable<int> {
    co_await fx.services.recover_subscriptions();
    co_return 0;
  }());
}

}  // namespace

TEST(CreateSubscription, RecordsTheRevisedValuesAndUpdatesTheLimits) {
  Fixture fx;
  auto trigger = fx.services.subscribe_publish_trigger();
  fx.channel.answer(created(7, 1000.9, 45, 15));
  auto id = run(fx.services.create_subscription(Duration(1500250us), 30, 10, 5, 3, false,
                                                std::make_unique<RecordingCallback>(fx.received)));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(fx.channel.request<ua::CreateSubscriptionRequest>(0).requested_publishing_interval, 1500.0);
  Subscription& s = fx.sub(7);
  EXPECT_EQ(s.publishing_interval, Duration(1000ms));
  EXPECT_EQ(s.lifetime_count, 45u);
  EXPECT_EQ(s.max_keep_alive_count, 15u);
  EXPECT_EQ(s.max_notifications_per_publish, 5u);
  EXPECT_EQ(s.priority, 3u);
  EXPECT_FALSE(s.publishing_enabled);
  EXPECT_EQ(fx.services.state().publish_limits().subscriptions, 1u);
  EXPECT_EQ(fx.services.state().publish_limits().min_publish_requests, 2u);
  EXPECT_EQ(fx.services.state().keep_alive_timeout(), Duration(15s));
  EXPECT_TRUE(fx.services.next_publish_time(false).has_value());
  EXPECT_TRUE(trigger.has_changed());

  // Odd revised intervals.
  const std::pair<double, Duration> cases[] = {{-5.0, Duration(0)},
                                               {std::numeric_limits<double>::infinity(), Duration(0)},
                                               {std::nan(""), Duration(0)}};
  for (auto [revised, expected] : cases) {
    fx.channel.answer(created(8, revised));
    ASSERT_TRUE(run(fx.services.create_subscription(1s, 30, 10, 0, 0, true, nullptr)));
    EXPECT_EQ(fx.sub(8).publishing_interval, expected) << revised;
  }
}

TEST(CreateSubscription, AFaultLeavesNoRecordAndReleasesTheCallback) {
  Fixture fx;
  auto alive = std::make_shared<int>(0);
  fx.channel.fault(StatusCode::BadTooManySubscriptions);
  auto r = run(fx.services.create_subscription(1s, 30, 10, 0, 0, true,
                                               std::make_unique<RecordingCallback>(fx.received, alive)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadTooManySubscriptions);
  EXPECT_TRUE(fx.services.state().empty());
  EXPECT_EQ(*alive, 0);
}

TEST(CreateMonitoredItems, ConfirmsCreatedItemsAndLeavesNoTraceOfRefusedOnes) {
  Fixture fx;
  // Unknown subscription: nothing drawn, nothing sent.
  auto unknown = run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1)}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, StatusCode::BadSubscriptionIdInvalid);
  EXPECT_EQ(unknown.error().context, "create_monitored_items, subscription id 7 does not exist");
  EXPECT_EQ(fx.channel.headers_made, 0u);

  fx.subscribe(7);
  ua::CreateMonitoredItemsResponse resp;
  resp.results = std::vector<ua::MonitoredItemCreateResult>{item_result(StatusCode::Good, 41),
                                                           item_result(StatusCode::BadNodeIdUnknown, 0),
                                                           item_result(StatusCode::Uncertain, 43)};
  ua::MonitoredItemCreateResult& first = (*resp.results)[0];
  ua::DataChangeFilter server_filter;
  server_filter.deadband_value = 0.5;
  first.filter_result = ua::ExtensionObject::from(server_filter);
  fx.channel.answer(resp);
  auto out = run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1), item(2), item(3, 55)}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  // Handles drawn from 1000 in list order; a caller's own handle is kept.
  EXPECT_EQ((*out)[0].item.requested_parameters.client_handle, 1000u);
  EXPECT_EQ((*out)[1].item.requested_parameters.client_handle, 1001u);
  EXPECT_EQ((*out)[2].item.requested_parameters.client_handle, 55u);
  EXPECT_EQ((*out)[1].result.status_code, StatusCode::BadNodeIdUnknown);

  Subscription& s = fx.sub(7);
  ASSERT_EQ(s.monitored_items.size(), 1u);  // only the Good one, no provisional left
  const MonitoredItem& rec = s.monitored_items.at(ItemKey::server(41));
  EXPECT_EQ(rec.client_handle, 1000u);
  EXPECT_EQ(rec.sampling_interval, 250);
  EXPECT_EQ(rec.queue_size, 5u);
  EXPECT_EQ(rec.filter, ua::ExtensionObject::from(server_filter));
  EXPECT_EQ(s.client_handles.size(), 1u);
  EXPECT_EQ(s.client_handles.at(1000), ItemKey::server(41));

  // Wrong result count: nothing recorded, nothing provisional left.
  ua::CreateMonitoredItemsResponse short_resp;
  short_resp.results = std::vector<ua::MonitoredItemCreateResult>{item_result(StatusCode::Good, 50)};
  fx.channel.answer(short_resp);
  auto bad = run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(4), item(5)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context, "create_monitored_items, unexpected number of results. Got 1, expected 2");
  EXPECT_EQ(s.monitored_items.size(), 1u);
  EXPECT_EQ(s.client_handles.size(), 1u);

  // No results list at all, and a transport failure: same clean state.
  fx.channel.answer(ua::CreateMonitoredItemsResponse{});
  bad = run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(6)}));
  EXPECT_EQ(bad.error().context, "create_monitored_items, success but no monitored items were created");
  fx.channel.fail(StatusCode::BadTimeout, "Message timed out");
  bad = run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(7)}));
  EXPECT_EQ(bad.error().status, StatusCode::BadTimeout);
  EXPECT_EQ(s.monitored_items.size(), 1u);
  EXPECT_EQ(s.client_handles.size(), 1u);
}

TEST(ModifyMonitoredItems, OnlyAcceptedItemsChangeTheRecord) {
  Fixture fx;
  fx.subscribe(7);
  auto next_id = std::make_shared<std::uint32_t>(41);
  fx.channel.script.push_back(create_items_reply(next_id));
  ASSERT_TRUE(run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1), item(2)})));

  std::vector<ua::MonitoredItemModifyRequest> mods(2);
  mods[0].monitored_item_id = 41;
  mods[0].requested_parameters.sampling_interval = 100;
  mods[1].monitored_item_id = 42;
  mods[1].requested_parameters.sampling_interval = 100;
  ua::ModifyMonitoredItemsResponse resp;
  resp.results = std::vector<ua::MonitoredItemModifyResult>(2);
  (*resp.results)[0].status_code = StatusCode::Good;
  (*resp.results)[0].revised_sampling_interval = 500;
  (*resp.results)[0].revised_queue_size = 1;
  (*resp.results)[1].status_code = StatusCode::BadMonitoredItemIdInvalid;
  (*resp.results)[1].revised_sampling_interval = 0;
  fx.channel.answer(resp);
  auto r = run(fx.services.modify_monitored_items(7, ua::TimestampsToReturn::Both, mods));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  Subscription& s = fx.sub(7);
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(41)).sampling_interval, 500);
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(41)).queue_size, 1u);
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(42)).sampling_interval, 250);  // refused: unchanged

  auto unknown = run(fx.services.modify_monitored_items(9, ua::TimestampsToReturn::Both, mods));
  EXPECT_EQ(unknown.error().context, "modify_monitored_items, subscription id 9 does not exist");
  ua::ModifyMonitoredItemsResponse three;
  three.results = std::vector<ua::MonitoredItemModifyResult>(3);
  fx.channel.answer(three);
  auto count = run(fx.services.modify_monitored_items(7, ua::TimestampsToReturn::Both, mods));
  EXPECT_EQ(count.error().context, "modify_monitored_items, unexpected number of results. Expected 2, got 3");
}

TEST(DeleteAndSetTriggering, UpdateTheRecordAfterTheServerAnswers) {
  Fixture fx;
  fx.subscribe(7);
  auto next_id = std::make_shared<std::uint32_t>(4);
  fx.channel.script.push_back(create_items_reply(next_id));
  ASSERT_TRUE(run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1), item(2), item(3)})));
  Subscription& s = fx.sub(7);  // items 4, 5, 6

  // Links 5 and 6: 5 accepted, 6 refused, Uncertain counts as refused.
  ua::SetTriggeringResponse trig;
  trig.add_results = std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid};
  fx.channel.answer(trig);
  std::vector<std::uint32_t> add{5, 6};
  auto t = run(fx.services.set_triggering(7, 4, add, {}));
  ASSERT_TRUE(t);
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(4)).triggered_items, (std::set<std::uint32_t>{5}));

  // The service result is looked at before the counts.
  ua::SetTriggeringResponse refused;
  refused.response_header.service_result = StatusCode::BadTooManyOperations;
  fx.channel.answer(refused);
  t = run(fx.services.set_triggering(7, 4, add, {}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().status, StatusCode::BadTooManyOperations);
  // Counts: three adds and two removes answered with three and one.
  ua::SetTriggeringResponse short_remove;
  short_remove.add_results = std::vector<StatusCode>(3);
  short_remove.remove_results = std::vector<StatusCode>(1);
  fx.channel.answer(short_remove);
  std::vector<std::uint32_t> add3{5, 6, 7}, remove2{5, 6};
  t = run(fx.services.set_triggering(7, 4, add3, remove2));
  EXPECT_EQ(t.error().context, "set_triggering, got unexpected number of remove results: 1, expected 2");
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(4)).triggered_items, (std::set<std::uint32_t>{5}));
  t = run(fx.services.set_triggering(7, 4, {}, {}));
  EXPECT_EQ(t.error().status, StatusCode::BadNothingToDo);

  // Delete 4 and 9: both removed locally whatever the per-item results; handles go too.
  ua::DeleteMonitoredItemsResponse del;
  del.results = std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid};
  fx.channel.answer(del);
  std::vector<std::uint32_t> ids{4, 9};
  auto d = run(fx.services.delete_monitored_items(7, ids));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  EXPECT_FALSE(s.monitored_items.count(ItemKey::server(4)));
  EXPECT_EQ(s.monitored_items.size(), 2u);
  EXPECT_EQ(s.client_handles.size(), 2u);
  // A Bad service result leaves the record alone.
  ua::DeleteMonitoredItemsResponse bad;
  bad.response_header.service_result = StatusCode::BadTooManyOperations;
  fx.channel.answer(bad);
  std::vector<std::uint32_t> five{5};
  EXPECT_FALSE(run(fx.services.delete_monitored_items(7, five)));
  EXPECT_TRUE(s.monitored_items.count(ItemKey::server(5)));
}

TEST(Publish, AcknowledgementsAreSentOnceAndPutBackAfterAFailure) {
  Fixture fx;
  fx.subscribe(7);
  std::size_t base = fx.channel.sent.size();
  // First Publish: nothing to acknowledge, a null array goes out.
  fx.channel.answer(data_message(7, 5));
  ASSERT_TRUE(run(fx.services.publish()));
  const auto& first = fx.channel.request<ua::PublishRequest>(base);
  EXPECT_FALSE(first.subscription_acknowledgements.has_value());
  // Two requests out, each answered within the 10 s keep-alive, and a second's margin.
  EXPECT_EQ(first.request_header.timeout_hint, 21000u);
  EXPECT_EQ(fx.received->sequence_numbers, (std::vector<std::uint32_t>{5}));

  // Second Publish carries ack 5 and fails: 5 goes back.
  fx.channel.fail(StatusCode::BadTimeout, "Message timed out");
  EXPECT_FALSE(run(fx.services.publish()));
  EXPECT_EQ(fx.services.state().acknowledgements().pending(), (std::vector<Acknowledgement>{{7, 5}}));

  // Keep-alive for an unknown subscription: no ack. Data for an unknown one: acked.
  ua::PublishResponse keep_alive;
  keep_alive.subscription_id = 99;
  keep_alive.notification_message.sequence_number = 8;
  fx.channel.answer(keep_alive);
  ASSERT_TRUE(run(fx.services.publish()));  // sends ack 5
  fx.channel.answer(data_message(99, 1));
  ASSERT_TRUE(run(fx.services.publish()));  // sends nothing
  const auto& third = fx.channel.request<ua::PublishRequest>(base + 2);
  ASSERT_TRUE(third.subscription_acknowledgements);
  ASSERT_EQ(third.subscription_acknowledgements->size(), 1u);
  EXPECT_EQ((*third.subscription_acknowledgements)[0].sequence_number, 5u);
  EXPECT_FALSE(fx.channel.request<ua::PublishRequest>(base + 3).subscription_acknowledgements);
  EXPECT_EQ(fx.services.state().acknowledgements().pending(), (std::vector<Acknowledgement>{{99, 1}}));

  // A Bad service result puts back too, behind what arrived meanwhile.
  ua::PublishResponse bad;
  bad.response_header.service_result = StatusCode::BadTooManyPublishRequests;
  fx.channel.answer(bad);
  auto r = run(fx.services.publish());
  EXPECT_EQ(r.error().status, StatusCode::BadTooManyPublishRequests);
  EXPECT_EQ(fx.services.state().acknowledgements().pending(), (std::vector<Acknowledgement>{{99, 1}}));
}

// A server without subscriptions answers every Publish still out with
// BadNoSubscription, on each close among others, and a server whose session we
// close may answer them with BadSessionClosed: ordinary answers, logged for
// whoever looks closely, never as errors. Other faults, and a session closed
// while we did not close it, stay errors.
TEST(Publish, NoSubscriptionAnswerIsNotAnError) {
  struct Line {
    lumvar::log::Level level;
    std::string message;
  };
  std::vector<Line> lines;
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Trace));
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view) {
    lines.push_back({e.level, std::string(e.message)});
  });
  struct Case {
    StatusCode fault;
    bool closing;
    bool error_logged;
  };
  const Case cases[] = {
      {StatusCode::BadNoSubscription, false, false},       {StatusCode::BadSessionClosed, true, false},
      {StatusCode::BadSessionClosed, false, true},         {StatusCode::BadTooManyPublishRequests, false, true},
      {StatusCode::BadTooManyPublishRequests, true, true}, {StatusCode::BadInternalError, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing ? "while we close the session" : "in session");
    Fixture fx;
    lines.clear();
    fx.channel.is_closing = c.closing;
    fx.channel.fault(c.fault);
    auto r = run(fx.services.publish());
    ASSERT_FALSE(r) << c.fault.text();
    EXPECT_EQ(r.error().status, c.fault);
    bool error = false, mentioned = false;
    for (const auto& l : lines) {
      if (l.message.find("publish failed") == std::string::npos) continue;
      mentioned = true;
      if (l.level == lumvar::log::Level::Error) error = true;
    }
    EXPECT_TRUE(mentioned) << c.fault.text();
    EXPECT_EQ(error, c.error_logged) << c.fault.text();
  }
  lumvar::log::remove_sink(sink);
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Warn));
}

TEST(SetPublishingModeAndModifySubscription, RecomputeTimingAndLimits) {
  Fixture fx;
  fx.subscribe(7, 100);
  fx.subscribe(8, 1000);
  fx.services.record_round_trip(300ms);
  // Pausing 7 leaves 8 (1000 ms) to set the pace: max = 4 * ceil(300 / 1000).
  ua::SetPublishingModeResponse resp;
  resp.results = std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid};
  fx.channel.answer(resp);
  std::vector<std::uint32_t> ids{7, 8};
  ASSERT_TRUE(run(fx.services.set_publishing_mode(ids, false)));
  EXPECT_FALSE(fx.sub(7).publishing_enabled);
  EXPECT_TRUE(fx.sub(8).publishing_enabled);  // its result was Bad
  EXPECT_EQ(fx.services.state().publish_limits().publishing_interval, Duration(1000ms));
  EXPECT_EQ(fx.services.state().publish_limits().max_publish_requests, 4u);

  ua::SetPublishingModeResponse one;
  one.results = std::vector<StatusCode>{StatusCode::Good};
  fx.channel.answer(one);
  auto r = run(fx.services.set_publishing_mode(ids, true));
  EXPECT_EQ(r.error().context, "set_publishing_mode returned an incorrect number of results. Expected 2, got 1");
  EXPECT_FALSE(fx.sub(7).publishing_enabled);

  // ModifySubscription: 8 becomes 100 ms, so 3 Publish requests per subscription pair are needed.
  ua::ModifySubscriptionResponse mod;
  mod.revised_publishing_interval = 100;
  mod.revised_lifetime_count = 60;
  mod.revised_max_keep_alive_count = 20;
  fx.channel.answer(mod);
  ASSERT_TRUE(run(fx.services.modify_subscription(8, 100ms, 60, 20, 0, 0)));
  EXPECT_EQ(fx.sub(8).publishing_interval, Duration(100ms));
  EXPECT_EQ(fx.services.state().keep_alive_timeout(), Duration(1s));  // 7: 100 ms x 10
  EXPECT_EQ(fx.services.state().publish_limits().publishing_interval, Duration(100ms));
  EXPECT_EQ(fx.services.state().publish_limits().max_publish_requests, 12u);
  auto missing = run(fx.services.modify_subscription(9, 100ms, 60, 20, 0, 0));
  EXPECT_EQ(missing.error().status, StatusCode::BadInvalidArgument);
  EXPECT_EQ(missing.error().context, "modify_subscription, subscription id does not exist");
}

TEST(Recovery, ReCreatesUntransferredSubscriptionsWithItemsInChunksAndTriggeringInNewIds) {
  Fixture fx;
  fx.subscribe(7);
  auto next_id = std::make_shared<std::uint32_t>(1);
  fx.channel.script.push_back(create_items_reply(next_id));
  std::vector<ua::MonitoredItemCreateRequest> items;
  for (std::uint32_t i = 0; i < 2500; ++i) items.push_back(item(i));
  ASSERT_TRUE(run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Source, std::move(items))));
  // Item 1 triggers 2 and 3.
  ua::SetTriggeringResponse trig;
  trig.add_results = std::vector<StatusCode>{StatusCode::Good, StatusCode::Good};
  fx.channel.answer(trig);
  std::vector<std::uint32_t> links{3, 2};
  ASSERT_TRUE(run(fx.services.set_triggering(7, 1, links, {})));
  fx.services.state().acknowledgements().push({7, 12});
  std::map<std::uint32_t, std::uint32_t> handles_before;
  for (const auto& [key, it] : fx.sub(7).monitored_items) handles_before[it.id] = it.client_handle;

  std::size_t base = fx.channel.sent.size();
  fx.channel.fault(StatusCode::BadServiceUnsupported);  // TransferSubscriptions
  fx.channel.answer(created(20));
  *next_id = 5001;  // new ids: old id n becomes something else entirely
  for (int i = 0; i < 3; ++i) fx.channel.script.push_back(create_items_reply(next_id));
  ua::SetTriggeringResponse trig2;
  trig2.add_results = std::vector<StatusCode>{StatusCode::Good, StatusCode::Good};
  fx.channel.answer(trig2);
  run([&]() -> asio::awaitable<int> {
    co_await fx.services.recover_subscriptions();
    co_return 0;
  }());

  EXPECT_TRUE(fx.services.state().acknowledgements().empty());
  EXPECT_EQ(fx.services.state().find(7), nullptr);
  Subscription& s = fx.sub(20);
  EXPECT_EQ(s.monitored_items.size(), 2500u);
  EXPECT_EQ(s.client_handles.size(), 2500u);
  ASSERT_EQ(fx.channel.sent.size(), base + 6);
  std::size_t sizes[3];
  for (int i = 0; i < 3; ++i) {
    const auto& req = fx.channel.request<ua::CreateMonitoredItemsRequest>(base + 2 + i);
    EXPECT_EQ(req.subscription_id, 20u);
    EXPECT_EQ(req.timestamps_to_return, ua::TimestampsToReturn::Both);
    sizes[i] = req.items_to_create->size();
  }
  EXPECT_EQ(sizes[0], 1000u);
  EXPECT_EQ(sizes[1], 1000u);
  EXPECT_EQ(sizes[2], 500u);

  // The triggering link names the new ids of the items that were 1, 2 and 3.
  std::map<std::uint32_t, std::uint32_t> new_by_handle;
  for (const auto& [key, it] : s.monitored_items) new_by_handle[it.client_handle] = it.id;
  std::uint32_t new1 = new_by_handle.at(handles_before.at(1));
  std::uint32_t new2 = new_by_handle.at(handles_before.at(2));
  std::uint32_t new3 = new_by_handle.at(handles_before.at(3));
  const auto& st = fx.channel.request<ua::SetTriggeringRequest>(base + 5);
  EXPECT_EQ(st.subscription_id, 20u);
  EXPECT_EQ(st.triggering_item_id, new1);
  std::vector<std::uint32_t> expected_links{new2, new3};
  std::sort(expected_links.begin(), expected_links.end());
  EXPECT_EQ(*st.links_to_add, expected_links);
  EXPECT_EQ(s.monitored_items.at(ItemKey::server(new1)).triggered_items,
            (std::set<std::uint32_t>(expected_links.begin(), expected_links.end())));
}

// An event item's filter result is not a filter: recovery asks for the filter the item was
// created with (a modified one as modified), or the server refuses the re-created item.
TEST(Recovery, ReCreatesItemsWithTheFilterAskedForNotTheServersResult) {
  Fixture fx;
  fx.subscribe(7);
  ua::MonitoredItemCreateRequest events = item(1);
  events.item_to_monitor.attribute_id = 12;  // EventNotifier
  ua::EventFilter asked;
  asked.select_clauses = std::vector<ua::SimpleAttributeOperand>(2);
  events.requested_parameters.filter = ua::ExtensionObject::from(asked);
  ua::CreateMonitoredItemsResponse resp;
  resp.results = std::vector<ua::MonitoredItemCreateResult>{item_result(StatusCode::Good, 41)};
  ua::EventFilterResult answered;
  answered.select_clause_results = std::vector<StatusCode>{StatusCode::Good, StatusCode::Good};
  (*resp.results)[0].filter_result = ua::ExtensionObject::from(answered);
  fx.channel.answer(resp);
  ASSERT_TRUE(run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {events})));
  ASSERT_EQ(fx.sub(7).monitored_items.at(ItemKey::server(41)).filter, ua::ExtensionObject::from(answered));

  const std::size_t base = fx.channel.sent.size();
  fx.channel.fault(StatusCode::BadServiceUnsupported);  // TransferSubscriptions
  fx.channel.answer(created(20));
  fx.channel.script.push_back(create_items_reply(std::make_shared<std::uint32_t>(60)));
  run([&]() -> asio::awaitable<int> {
    co_await fx.services.recover_subscriptions();
    co_return 0;
  }());
  ASSERT_GE(fx.channel.sent.size(), base + 3);
  const auto& again = fx.channel.request<ua::CreateMonitoredItemsRequest>(base + 2);
  ASSERT_EQ(again.items_to_create->size(), 1u);
  EXPECT_EQ((*again.items_to_create)[0].requested_parameters.filter, ua::ExtensionObject::from(asked));
}

// What the server revised was its answer then (a limit, a fault, its load): recovery asks the
// server that takes the items up again for what the client asked, as created or as modified.
TEST(Recovery, AsksForTheSamplingAndQueueAskedForNotTheServersRevision) {
  Fixture fx;
  fx.subscribe(7);
  ua::CreateMonitoredItemsResponse resp;
  resp.results = std::vector<ua::MonitoredItemCreateResult>{item_result(StatusCode::Good, 41, 1000, 1),
                                                           item_result(StatusCode::Good, 42, 1000, 1)};
  fx.channel.answer(resp);
  ASSERT_TRUE(
      run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1, 501), item(2, 502)})));
  ua::MonitoredItemModifyRequest change;
  change.monitored_item_id = 42;
  change.requested_parameters.client_handle = 502;
  change.requested_parameters.sampling_interval = 40;
  change.requested_parameters.queue_size = 3;
  ua::ModifyMonitoredItemsResponse modified;
  ua::MonitoredItemModifyResult revised;
  revised.revised_sampling_interval = 1000;
  revised.revised_queue_size = 1;
  modified.results = std::vector<ua::MonitoredItemModifyResult>{revised};
  fx.channel.answer(modified);
  ASSERT_TRUE(run(fx.services.modify_monitored_items(7, ua::TimestampsToReturn::Both,
                                                     std::span<const ua::MonitoredItemModifyRequest>(&change, 1))));

  const std::size_t base = fx.channel.sent.size();
  fx.channel.fault(StatusCode::BadServiceUnsupported);  // TransferSubscriptions
  fx.channel.answer(created(20));
  fx.channel.script.push_back(create_items_reply(std::make_shared<std::uint32_t>(60)));
  recover(fx);
  ASSERT_GE(fx.channel.sent.size(), base + 3);
  const auto& again = fx.channel.request<ua::CreateMonitoredItemsRequest>(base + 2);
  ASSERT_EQ(again.items_to_create->size(), 2u);
  std::map<std::uint32_t, std::pair<double, std::uint32_t>> asked;
  for (const auto& i : *again.items_to_create) {
    asked[i.requested_parameters.client_handle] = {i.requested_parameters.sampling_interval,
                                                   i.requested_parameters.queue_size};
  }
  EXPECT_EQ(asked.at(501), (std::pair<double, std::uint32_t>{100, 10}));  // as created
  EXPECT_EQ(asked.at(502), (std::pair<double, std::uint32_t>{40, 3}));    // as modified
}

// The same for the subscription itself: the publishing interval, lifetime and keep-alive the old
// server revised were its answer then; the server that re-creates the subscription is asked for
// what the client asked, as created or as modified since.
TEST(RecoveryAsksForWhatWasAsked, SubscriptionsAsCreatedAndAsModified) {
  Fixture fx;
  fx.channel.answer(created(7, 5000, 90, 30));  // revised: 5 s, 90, 30
  ASSERT_TRUE(run(fx.services.create_subscription(250ms, 40, 8, 0, 0, true,
                                                  std::make_unique<RecordingCallback>(fx.received))));
  fx.channel.answer(created(8, 1000, 30, 10));
  ASSERT_TRUE(run(fx.services.create_subscription(2s, 60, 20, 0, 0, true,
                                                  std::make_unique<RecordingCallback>(fx.received))));
  ua::ModifySubscriptionResponse modified;
  modified.revised_publishing_interval = 3000;
  modified.revised_lifetime_count = 150;
  modified.revised_max_keep_alive_count = 50;
  fx.channel.answer(modified);
  ASSERT_TRUE(run(fx.services.modify_subscription(8, 700ms, 45, 15, 0, 0)));
  // The record itself keeps what the server granted: the publish timing follows it.
  EXPECT_EQ(fx.sub(7).publishing_interval, Duration(5000ms));
  EXPECT_EQ(fx.sub(8).max_keep_alive_count, 50u);

  const std::size_t base = fx.channel.sent.size();
  fx.channel.fault(StatusCode::BadServiceUnsupported);  // TransferSubscriptions
  fx.channel.answer(created(20));
  fx.channel.answer(created(21));
  recover(fx);
  ASSERT_EQ(fx.channel.sent.size(), base + 3);
  using Asked = std::tuple<double, std::uint32_t, std::uint32_t>;
  std::set<Asked> asked;
  for (std::size_t i = base + 1; i < base + 3; ++i) {
    const auto& again = fx.channel.request<ua::CreateSubscriptionRequest>(i);
    asked.emplace(again.requested_publishing_interval, again.requested_lifetime_count,
                  again.requested_max_keep_alive_count);
  }
  EXPECT_EQ(asked, (std::set<Asked>{{250, 40, 8}, {700, 45, 15}}));
}

TEST(Recovery, TransferredSubscriptionsKeepTheirRecords) {
  Fixture fx;
  fx.subscribe(7);
  fx.subscribe(8);
  ua::TransferSubscriptionsResponse resp;
  resp.results = std::vector<ua::TransferResult>(2);
  fx.channel.answer(resp);
  auto trigger = fx.services.subscribe_publish_trigger();
  run([&]() -> asio::awaitable<int> {
    co_await fx.services.recover_subscriptions();
    co_return 0;
  }());
  EXPECT_NE(fx.services.state().find(7), nullptr);
  EXPECT_NE(fx.services.state().find(8), nullptr);
  EXPECT_TRUE(trigger.has_changed());
  EXPECT_TRUE(fx.channel.script.empty());
}

TEST(CreateMonitoredItems, AnAbandonedCallWithdrawsItsProvisionalRecords) {
  Fixture fx;
  fx.subscribe(7);
  fx.channel.hold = true;
  asio::io_context io;
  auto task = lumvar::async::spawn_task(
      io.get_executor(), fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1), item(2)}));
  io.run_for(20ms);
  Subscription& s = fx.sub(7);
  // While the request is out, the new client handles point at provisional keys.
  ASSERT_EQ(s.client_handles.size(), 2u);
  for (const auto& [handle, key] : s.client_handles) EXPECT_EQ(key.kind, ItemKey::kProvisional);
  task.cancel();
  io.run_for(20ms);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(s.monitored_items.empty());
  EXPECT_TRUE(s.client_handles.empty());
}


namespace {

// A subscription the user made, known by its items (their client handles) and its callback.
struct Owned {
  std::uint32_t old_id = 0;
  std::set<std::uint32_t> handles;
  std::shared_ptr<Received> received = std::make_shared<Received>();
};

// Subscriptions under `ids`, two items each with client handles of their own.
std::vector<Owned> subscribe_with_items(Fixture& fx, std::initializer_list<std::uint32_t> ids,
                                        const std::shared_ptr<std::uint32_t>& next_item) {
  std::vector<Owned> owned;
  for (std::uint32_t id : ids) {
    Owned o;
    o.old_id = id;
    fx.channel.answer(created(id));
    EXPECT_TRUE(run(fx.services.create_subscription(1s, 30, 10, 0, 0, true,
                                                    std::make_unique<RecordingCallback>(o.received))));
    std::vector<ua::MonitoredItemCreateRequest> items;
    for (std::uint32_t j = 0; j < 2; ++j) {
      o.handles.insert(100 * id + j);
      items.push_back(item(10 * id + j, 100 * id + j));
    }
    fx.channel.script.push_back(create_items_reply(next_item));
    EXPECT_TRUE(run(fx.services.create_monitored_items(id, ua::TimestampsToReturn::Both, std::move(items))));
    owned.push_back(std::move(o));
  }
  return owned;
}

// Answers TransferSubscriptions with Good for the ids in `kept`, BadSubscriptionIdInvalid for the others.
services_test::Reply transfer_reply(std::set<std::uint32_t> kept) {
  return [kept](const ua::DynEncodable& req) -> std::expected<ServiceMessage, ua::Error> {
    const auto& r = dynamic_cast<const ua::TransferSubscriptionsRequest&>(req);
    auto resp = std::make_unique<ua::TransferSubscriptionsResponse>();
    resp->results = std::vector<ua::TransferResult>();
    for (std::uint32_t id : *r.subscription_ids) {
      ua::TransferResult t;
      t.status_code = kept.contains(id) ? StatusCode::Good : StatusCode::BadSubscriptionIdInvalid;
      resp->results->push_back(t);
    }
    return resp;
  };
}

// The subscription whose items the record holds, all of them and no other's; none when there is no such one.
const Owned* owner_of(const Subscription& s, const std::vector<Owned>& owned) {
  std::set<std::uint32_t> handles;
  for (const auto& [handle, key] : s.client_handles) {
    if (key.kind == ItemKey::kServer && s.monitored_items.contains(key)) handles.insert(handle);
  }
  for (const auto& o : owned) {
    if (o.handles == handles) return &o;
  }
  return nullptr;
}

// Every subscription is in the record once, with its own items, and a data message for its id
// reaches its callback and no other.
void expect_each_its_own(Fixture& fx, const std::vector<Owned>& owned) {
  std::set<std::uint32_t> ids;
  for (auto id : fx.services.state().subscription_ids()) ids.insert(id);
  ASSERT_EQ(ids.size(), owned.size());
  std::map<const Owned*, std::uint32_t> id_of;
  for (std::uint32_t id : ids) {
    const Owned* o = owner_of(fx.sub(id), owned);
    ASSERT_NE(o, nullptr) << "subscription " << id << " holds items of none or of several";
    ASSERT_TRUE(id_of.emplace(o, id).second) << "two records hold the items of the old subscription " << o->old_id;
  }
  for (const auto& o : owned) o.received->sequence_numbers.clear();
  for (std::uint32_t id : ids) {
    fx.channel.answer(data_message(id, 500 + id));
    ASSERT_TRUE(run(fx.services.publish()));
  }
  for (const auto& o : owned) {
    EXPECT_EQ(o.received->sequence_numbers, (std::vector<std::uint32_t>{500 + id_of.at(&o)}))
        << "the notifications of the old subscription " << o.old_id;
  }
}

}  // namespace

// A restarted server numbers its subscriptions afresh, so the id it gives a re-created
// subscription is often the old id of another one still waiting to be re-created.
TEST(RecoveryWithCollidingIds, EverySubscriptionKeepsItsItemsAndNotificationsWhateverIdsTheServerHandsOut) {
  struct Case {
    std::set<std::uint32_t> transferred;
    std::vector<std::uint32_t> handed_out;  // to the CreateSubscription requests in turn
  };
  const Case cases[] = {
      {{}, {1, 2, 3}}, {{}, {1, 3, 2}}, {{}, {2, 1, 3}}, {{}, {2, 3, 1}}, {{}, {3, 1, 2}},
      {{}, {3, 2, 1}}, {{2}, {1, 3}},   {{2}, {3, 1}},   {{}, {3, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("transferred [{}], new ids [{}]", fmt::join(c.transferred, ", "),
                             fmt::join(c.handed_out, ", ")));
    Fixture fx;
    auto next_item = std::make_shared<std::uint32_t>(1);
    auto owned = subscribe_with_items(fx, {1, 2, 3}, next_item);
    if (c.transferred.empty()) {
      fx.channel.fault(StatusCode::BadServiceUnsupported);
    } else {
      fx.channel.script.push_back(transfer_reply(c.transferred));
    }
    for (std::uint32_t id : c.handed_out) {
      fx.channel.answer(created(id));
      fx.channel.script.push_back(create_items_reply(next_item));
    }
    recover(fx);
    EXPECT_TRUE(fx.channel.script.empty());
    for (std::uint32_t id : c.transferred) {
      ASSERT_NE(fx.services.state().find(id), nullptr);
      const Owned* o = owner_of(fx.sub(id), owned);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->old_id, id) << "a transferred subscription keeps its record";
    }
    expect_each_its_own(fx, owned);
  }
}

// The connection can drop again while subscriptions are being re-created: the run is
// abandoned, and the next one re-creates what it had not got to.
TEST(RecoveryWithCollidingIds, AnAbandonedRunLeavesTheRestToTheNextOne) {
  Fixture fx;
  auto next_item = std::make_shared<std::uint32_t>(1);
  auto owned = subscribe_with_items(fx, {1, 2}, next_item);
  fx.channel.fault(StatusCode::BadServiceUnsupported);
  fx.channel.answer(created(2));
  fx.channel.script.push_back(create_items_reply(next_item));
  fx.channel.hold_after = fx.channel.timeouts.size() + 3;  // the second CreateSubscription gets no answer
  {
    asio::io_context io;
    auto task = lumvar::async::spawn_task(io.get_executor(), fx.services.recover_subscriptions());
    io.run_for(30ms);
    ASSERT_FALSE(task.done());
    task.cancel();
    io.run_for(30ms);
    ASSERT_TRUE(task.done());
  }
  ASSERT_EQ(fx.services.state().subscription_ids(), (std::vector<std::uint32_t>{2}));
  ASSERT_NE(owner_of(fx.sub(2), owned), nullptr);

  fx.channel.hold_after = std::numeric_limits<std::size_t>::max();
  fx.channel.script.clear();
  fx.channel.script.push_back(transfer_reply({2}));
  fx.channel.answer(created(1));
  fx.channel.script.push_back(create_items_reply(next_item));
  recover(fx);
  EXPECT_TRUE(fx.channel.script.empty());
  expect_each_its_own(fx, owned);
}

}  // namespace subscription_services_test

namespace subscription_services_test {
namespace {

// Asks for another try when its re-creation fails, as the engine's callback does while tries remain.
class WaitingCallback : public SubscriptionCallback {
 public:
  explicit WaitingCallback(std::shared_ptr<std::vector<StatusCode>> failures) : failures_(std::move(failures)) {}
  void on_notification(ua::NotificationMessage, const MonitoredItemMap&, const ClientHandleMap&) override {}
  void on_recreated() override { ++recreated; }
  bool on_recreation_failed(const ua::Error& why) override {
    failures_->push_back(why.status);
    return true;
  }
  int recreated = 0;

 private:
  std::shared_ptr<std::vector<StatusCode>> failures_;
};

// A server at its limit refuses both subscriptions: the one whose callback asks for another try
// waits, with its items, and is made by a later try or the next recovery run; the other is gone.
TEST(RecoveryOfARefusedSubscription, WaitsWhenItsCallbackAsksAndIsMadeByALaterTry) {
  Fixture fx;
  auto failures = std::make_shared<std::vector<StatusCode>>();
  fx.channel.answer(created(7));
  ASSERT_TRUE(run(fx.services.create_subscription(1s, 30, 10, 0, 0, true, std::make_unique<WaitingCallback>(failures))));
  auto next_id = std::make_shared<std::uint32_t>(1);
  fx.channel.script.push_back(create_items_reply(next_id));
  ASSERT_TRUE(run(fx.services.create_monitored_items(7, ua::TimestampsToReturn::Both, {item(1, 11)})));
  auto alive = std::make_shared<int>(0);
  fx.channel.answer(created(8));
  ASSERT_TRUE(run(
      fx.services.create_subscription(1s, 30, 10, 0, 0, true, std::make_unique<RecordingCallback>(fx.received, alive))));

  fx.channel.fault(StatusCode::BadServiceUnsupported);  // TransferSubscriptions
  fx.channel.fault(StatusCode::BadTooManySubscriptions);
  fx.channel.fault(StatusCode::BadTooManySubscriptions);
  recover(fx);
  EXPECT_EQ(fx.services.state().size(), 0u);
  ASSERT_EQ(fx.services.state().waiting().size(), 1u);
  const auto* callback = fx.services.state().waiting().front().callback.get();
  EXPECT_NE(dynamic_cast<const WaitingCallback*>(callback), nullptr) << "the record kept is not the one that asked";
  EXPECT_EQ(fx.services.state().waiting().front().monitored_items.size(), 1u);
  EXPECT_EQ(*alive, 0) << "the record whose callback did not ask is still held";
  EXPECT_EQ(*failures, (std::vector<StatusCode>{StatusCode::BadTooManySubscriptions}));

  // Asked again and refused again: it still waits, and the refusal is the server's.
  fx.channel.fault(StatusCode::BadTooManySubscriptions);
  auto again = run(fx.services.recreate_waiting(callback));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, StatusCode::BadTooManySubscriptions);
  ASSERT_EQ(fx.services.state().waiting().size(), 1u);
  EXPECT_EQ(failures->size(), 2u);

  // The next session's recovery asks for it too, and the server takes it.
  const std::size_t base = fx.channel.sent.size();
  fx.channel.answer(created(30));
  fx.channel.script.push_back(create_items_reply(next_id));
  recover(fx);
  EXPECT_TRUE(fx.services.state().waiting().empty());
  auto* made = fx.services.state().find(30);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->callback.get(), callback);
  EXPECT_EQ(dynamic_cast<const WaitingCallback*>(callback)->recreated, 1);
  EXPECT_EQ(made->monitored_items.size(), 1u);
  ASSERT_GT(fx.channel.sent.size(), base);
  EXPECT_NO_THROW((void)fx.channel.request<ua::CreateSubscriptionRequest>(base)) << "no TransferSubscriptions with nothing to transfer";
  // Asked again once another re-creation made it: it is made, and nothing more is asked of the server.
  const std::size_t asked = fx.channel.sent.size();
  EXPECT_TRUE(run(fx.services.recreate_waiting(callback))) << "a record made counts as made";
  EXPECT_EQ(fx.channel.sent.size(), asked);
}

// A server that has let go of every subscription of the session: each CreateSubscription gets a
// new id, each item is made, and each old id deleted is one it no longer holds.
struct LetGoServer {
  std::uint32_t next_subscription = 100;
  std::uint32_t next_item = 1000;
  int creates = 0;
};
services_test::Reply let_go_reply(std::shared_ptr<LetGoServer> server) {
  return [server](const ua::DynEncodable& req) -> std::expected<ServiceMessage, ua::Error> {
    if (dynamic_cast<const ua::CreateSubscriptionRequest*>(&req)) {
      ++server->creates;
      return std::make_unique<ua::CreateSubscriptionResponse>(created(server->next_subscription++));
    }
    if (const auto* items = dynamic_cast<const ua::CreateMonitoredItemsRequest*>(&req)) {
      auto resp = std::make_unique<ua::CreateMonitoredItemsResponse>();
      resp->results = std::vector<ua::MonitoredItemCreateResult>();
      for (std::size_t i = 0; i < items->items_to_create->size(); ++i) {
        resp->results->push_back(item_result(StatusCode::Good, server->next_item++));
      }
      return resp;
    }
    if (const auto* deleted = dynamic_cast<const ua::DeleteSubscriptionsRequest*>(&req)) {
      auto resp = std::make_unique<ua::DeleteSubscriptionsResponse>();
      resp->results = std::vector<StatusCode>(deleted->subscription_ids->size(), StatusCode::BadSubscriptionIdInvalid);
      return resp;
    }
    auto fault = std::make_unique<ua::ServiceFault>();
    fault->response_header.service_result = StatusCode::BadServiceUnsupported;
    return fault;
  };
}

// Every subscription of the session is found lost at once, each by its own caller, and a second
// caller asks for one already in line: the re-creations overlap on a server some way off, and each
// ends with its own subscription made, once.
TEST(RecreationsOfOneSession, TakeTurnsAndEachTakesItsOwnOutcome) {
  Fixture fx;
  auto next_item = std::make_shared<std::uint32_t>(1);
  auto owned = subscribe_with_items(fx, {1, 2, 3}, next_item);
  auto server = std::make_shared<LetGoServer>();
  for (int i = 0; i < 64; ++i) fx.channel.script.push_back(let_go_reply(server));
  fx.channel.delay = 5ms;

  asio::io_context io;
  const std::uint32_t asked[] = {1, 2, 3, 2};
  std::vector<std::optional<ServiceResult<void>>> outcomes(std::size(asked));
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> { outcomes[i].emplace(co_await fx.services.recreate_subscription(asked[i])); },
        asio::detached);
  }
  io.run_for(5s);
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    ASSERT_TRUE(outcomes[i].has_value()) << "the re-creation of subscription " << asked[i] << " never ended";
    EXPECT_TRUE(*outcomes[i]) << "subscription " << asked[i] << ": " << outcomes[i]->error().fmt_text();
  }
  EXPECT_EQ(server->creates, 3) << "each subscription is made once";
  EXPECT_FALSE(fx.services.state().has_set_aside());
  EXPECT_TRUE(fx.services.state().waiting().empty());
  for (auto id : fx.services.state().subscription_ids()) {
    EXPECT_FALSE(fx.sub(id).making_items) << "subscription " << id << " still reads as being made";
  }
  fx.channel.delay = {};
  fx.channel.script.clear();
  expect_each_its_own(fx, owned);
}

}  // namespace
}  // namespace subscription_services_test
