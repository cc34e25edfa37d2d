// A ConditionRefresh whose events together outgrow one Publish response, as our client sees it:
// an operator watches the Server object through many event items with wide select clauses.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "heap_figures.hpp"
#include "sim_fixture.hpp"
#include "subscription_probe.hpp"

namespace sim_test::refresh_size_e2e_test {
namespace {

namespace ua = tarnwick_types;
using opc_engine::sim::SimOptions;
using tarnwick_client::identity::UserName;

const NodeId kServerObject(0, 2253U);
const NodeId kConditionRefresh(0, 3875U);
constexpr std::uint32_t kRefreshStart = 2787;
constexpr std::uint32_t kRefreshEnd = 2788;
constexpr std::uint32_t kQueueOverflow = 3035;
constexpr std::size_t kClauses = 1000;

ua::SimpleAttributeOperand clause(std::uint32_t type, const char* field) {
  ua::SimpleAttributeOperand s;
  s.type_definition_id = NodeId(0, type);
  s.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName(field)};
  s.attribute_id = 13;
  return s;
}

// An alarm list's columns, over and over: clause 1 is always EventType.
ua::EventFilter wide_filter() {
  const std::pair<std::uint32_t, const char*> columns[] = {
      {2041, "EventId"},  {2041, "EventType"},     {2041, "SourceNode"}, {2041, "SourceName"},
      {2041, "Time"},     {2041, "ReceiveTime"},   {2041, "Message"},    {2041, "Severity"},
      {2782, "Retain"},   {2782, "ConditionName"}, {2782, "Comment"},    {2881, "AckedState"},
  };
  std::vector<ua::SimpleAttributeOperand> select;
  for (std::size_t i = 0; i < kClauses; ++i) {
    const auto& [type, field] = columns[i % std::size(columns)];
    select.push_back(clause(type, field));
  }
  ua::EventFilter f;
  f.select_clauses = std::move(select);
  return f;
}

// The few fields a narrow list shows: clause 1 is EventType, as in the wide one.
ua::EventFilter narrow_filter() {
  ua::EventFilter f;
  f.select_clauses =
      std::vector<ua::SimpleAttributeOperand>{clause(2041, "EventId"), clause(2041, "EventType"), clause(2041, "Message")};
  return f;
}

// `count` items in calls of a few each, as a request of all their filters would outgrow a message.
asio::awaitable<std::vector<ua::MonitoredItemCreateResult>> watch_server_events(
    tarnwick_client::Session& s, std::uint32_t subscription, std::uint32_t count, std::uint32_t queue_size = 100,
    bool discard_oldest = true, ua::EventFilter filter = wide_filter()) {
  constexpr std::uint32_t kPerCall = 4;
  std::vector<ua::MonitoredItemCreateResult> results;
  for (std::uint32_t first = 1; first <= count; first += kPerCall) {
    ua::CreateMonitoredItemsRequest r;
    r.subscription_id = subscription;
    r.timestamps_to_return = ua::TimestampsToReturn::Both;
    std::vector<ua::MonitoredItemCreateRequest> items;
    for (std::uint32_t handle = first; handle < first + kPerCall && handle <= count; ++handle) {
      ua::MonitoredItemCreateRequest item;
      item.item_to_monitor = ua::ReadValueId::from_node_id(kServerObject);
      item.item_to_monitor.attribute_id = 12;
      item.monitoring_mode = ua::MonitoringMode::Reporting;
      item.requested_parameters.client_handle = handle;
      item.requested_parameters.queue_size = queue_size;
      item.requested_parameters.discard_oldest = discard_oldest;
      item.requested_parameters.filter = ua::ExtensionObject::from(filter);
      items.push_back(std::move(item));
    }
    const std::size_t asked = items.size();
    r.items_to_create = std::move(items);
    auto response = co_await call_service<ua::CreateMonitoredItemsResponse>(s, std::move(r));
    if (!response || !response->results || response->results->size() != asked) {
      results.push_back({});
      results.back().status_code = StatusCode::BadUnexpectedError;
      co_return results;
    }
    results.insert(results.end(), response->results->begin(), response->results->end());
  }
  co_return results;
}

// What stops a script whose event items came back from CreateMonitoredItems as `made`: empty when
// all `count` were made.
std::string refused_items(const std::vector<ua::MonitoredItemCreateResult>& made, std::size_t count) {
  if (made.size() != count) return "the event items were not all answered";
  for (const auto& r : made)
    if (!r.status_code.is_good()) return fmt::format("an event item was refused: {}", r.status_code.text());
  return {};
}

// ConditionRefresh of `subscription` on the Server object: empty when it was done, else why not.
asio::awaitable<std::string> call_refresh(tarnwick_client::Session& s, std::uint32_t subscription) {
  ua::CallMethodRequest method;
  method.object_id = kServerObject;
  method.method_id = kConditionRefresh;
  method.input_arguments = std::vector<ua::Variant>{ua::Variant(subscription)};
  tarnwick_types::CallRequest request;
  request.request_header = s.make_request_header();
  request.methods_to_call = std::vector<tarnwick_types::CallMethodRequest>{std::move(method)};
  const auto asked = std::chrono::steady_clock::now();
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(request)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  if (!reply) co_return fmt::format("ConditionRefresh failed after {} ms: {}", ms.count(), reply.error().status.text());
  const auto* r = reply->get_if<tarnwick_types::CallResponse>();
  if (!r || !r->results || r->results->size() != 1) co_return "ConditionRefresh answered without its result";
  if (!r->results->front().status_code.is_good())
    co_return fmt::format("ConditionRefresh refused: {}", r->results->front().status_code.text());
  co_return std::string();
}

// A client that waits for a refresh as long as the build takes to make it: a refresh of hundreds of
// wide items is built in one go on the simulator's thread, about half a second in an optimised
// build and 13 to 15 s in a sanitizer build, beyond the fixture's ten seconds on a busy machine.
// The keep-alive behind it waits as long.
tarnwick_client::ClientConfig refresh_client_config(const TempDir& dir) {
  auto config = client_config(dir.path);
  config.request_timeout = std::chrono::seconds(120);
  return config;
}

// The simulator with its level alarm raised, so a refresh always has a condition to replay.
SimOptions alarm_sim(const TempDir& dir) {
  SimOptions o;
  o.port = 0;
  o.pki_dir = dir.path / "sim-pki";
  o.level_alarm_forced = true;
  return o;
}

struct Answer {
  StatusCode status = StatusCode::BadUnexpectedError;
  ua::PublishResponse response;
};

asio::awaitable<Answer> publish(tarnwick_client::Session& s, std::vector<ua::SubscriptionAcknowledgement> acks) {
  ua::PublishRequest p;
  p.request_header = s.make_request_header();
  if (!acks.empty()) p.subscription_acknowledgements = std::move(acks);
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(p)));
  Answer out;
  if (!reply) {
    out.status = reply.error().status;
    co_return out;
  }
  out.status = reply->response_header().service_result;
  if (auto* r = reply->get_if<ua::PublishResponse>()) out.response = std::move(*r);
  co_return out;
}

std::vector<ua::EventFieldList> events_of(const ua::NotificationMessage& m) {
  std::vector<ua::EventFieldList> out;
  for (const auto& data : m.notification_data.value_or(std::vector<ua::ExtensionObject>{})) {
    const auto* list = data.as<ua::EventNotificationList>();
    if (list && list->events) out.insert(out.end(), list->events->begin(), list->events->end());
  }
  return out;
}

std::uint32_t event_type_of(const ua::EventFieldList& e) {
  if (!e.event_fields || e.event_fields->size() < 2) return 0;
  const auto* type = (*e.event_fields)[1].get_if<NodeId>();
  const auto* n = type ? type->identifier.numeric() : nullptr;
  return n ? *n : 0;
}

// What one refresh brought: each item's event types in arrival order, the data messages by
// sequence number, and how the exchange ended.
struct Refresh {
  std::size_t items = 0;
  std::map<std::uint32_t, std::vector<std::uint32_t>> types_by_item;
  std::map<std::uint32_t, std::size_t> events_by_message;
  std::vector<std::uint32_t> sequence_numbers;
  std::vector<std::uint32_t> available;
  std::string failure;

  bool ended_everywhere() const {
    if (types_by_item.size() < items) return false;
    for (const auto& [handle, types] : types_by_item)
      if (types.empty() || types.back() != kRefreshEnd) return false;
    return true;
  }
};

// Calls ConditionRefresh, then publishes until each of the `items` saw the refresh end (at most
// 200 Publish requests). With `acks`, each request acknowledges what came before it, and what the
// last answer brought is left there for the next request.
asio::awaitable<Refresh> refresh(tarnwick_client::Session& s, std::uint32_t subscription, std::size_t items,
                                 std::vector<ua::SubscriptionAcknowledgement>* acks) {
  Refresh out;
  out.items = items;
  out.failure = co_await call_refresh(s, subscription);
  if (!out.failure.empty()) co_return out;
  for (int round = 0; round < 200 && !out.ended_everywhere(); ++round) {
    std::vector<ua::SubscriptionAcknowledgement> sent;
    if (acks) sent.swap(*acks);
    auto answer = co_await publish(s, std::move(sent));
    if (!answer.status.is_good()) {
      out.failure = fmt::format("Publish answered {}", answer.status.text());
      co_return out;
    }
    const auto& m = answer.response.notification_message;
    auto events = events_of(m);
    if (events.empty()) continue;
    out.sequence_numbers.push_back(m.sequence_number);
    if (acks) {
      acks->emplace_back();
      acks->back().subscription_id = subscription;
      acks->back().sequence_number = m.sequence_number;
    }
    out.events_by_message[m.sequence_number] = events.size();
    for (const auto& e : events) {
      const auto type = event_type_of(e);
      auto& types = out.types_by_item[e.client_handle];
      // Only what the refresh sent counts: from its start on.
      if (type == kRefreshStart) types.clear();
      types.push_back(type);
    }
    out.available = answer.response.available_sequence_numbers.value_or(std::vector<std::uint32_t>{});
  }
  co_return out;
}

// One refresh with nothing acknowledged, Republish of every message the server still keeps, then
// `refreshes` more, each acknowledged, with the heap measured after each.
struct RefreshRun {
  Refresh first;
  std::vector<std::pair<std::uint32_t, std::optional<std::size_t>>> republished;
  std::vector<std::size_t> heap;
  SessionOutcome session;
};

RefreshRun run_refreshes(const ua::EndpointDescription& endpoint, const tarnwick_client::ClientConfig& config,
                         std::uint32_t items, int refreshes) {
  RefreshRun run;
  Refresh& got = run.first;
  run.session = run_session(
      config, endpoint, UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false},
      [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await create_subscription(s);
        got.failure = refused_items(co_await watch_server_events(s, subscription, items), items);
        if (!got.failure.empty()) co_return;
        got = co_await refresh(s, subscription, items, nullptr);
        // Nothing was acknowledged: every message the server still keeps comes back whole.
        for (std::uint32_t n : got.available) {
          ua::RepublishRequest r;
          r.subscription_id = subscription;
          r.retransmit_sequence_number = n;
          auto again = co_await call_service<ua::RepublishResponse>(s, std::move(r));
          run.republished.emplace_back(n, again && again->notification_message.sequence_number == n
                                              ? std::optional(events_of(again->notification_message).size())
                                              : std::nullopt);
        }
        // Refreshes again and again, acknowledging what arrives: the process (the simulator runs
        // in it) holds no more after the last than after the first.
        std::vector<ua::SubscriptionAcknowledgement> acks;
        for (int round = 0; round < refreshes && got.failure.empty(); ++round) {
          auto again = co_await refresh(s, subscription, items, &acks);
          if (!again.failure.empty() || !again.ended_everywhere()) {
            got.failure = fmt::format("refresh {}: {}", round + 2, again.failure.empty() ? "incomplete" : again.failure);
          }
          run.heap.push_back(server_test::live_heap_bytes());
        }
      });
  return run;
}

TEST(SimNotifications, NotificationsFitTheMessage) {
  const struct {
    const char* name;
    std::uint32_t items;
    int refreshes;
  } cases[] = {
      // About a MB on the wire and several in memory a refresh: a few messages.
      {"20 items", 20, 4},
      // About 13 MB on the wire a refresh: more messages than a subscription keeps cycles waiting.
      {"200 items", 200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimHarness sim(alarm_sim(dir));
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto config = refresh_client_config(dir);
    // A client that takes messages of 256 kB: the refresh is larger than one of them, as it is
    // for the many clients that accept no more than a few hundred kB.
    config.max_message_size = 256 * 1024;
    auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
    ASSERT_TRUE(none);

    const auto run = run_refreshes(*none, config, c.items, c.refreshes);
    const Refresh& got = run.first;
    ASSERT_TRUE(run.session.script_done) << run.session.failure;
    ASSERT_TRUE(got.failure.empty()) << got.failure;

    // Every item saw the whole refresh: its start, the retained conditions, its end.
    ASSERT_TRUE(got.ended_everywhere()) << got.types_by_item.size() << " items heard of the refresh";
    const auto& first = got.types_by_item.begin()->second;
    ASSERT_GE(first.size(), 3u);
    for (const auto& [handle, types] : got.types_by_item) {
      SCOPED_TRACE(fmt::format("item {}", handle));
      EXPECT_EQ(types.front(), kRefreshStart);
      EXPECT_EQ(types.size(), first.size());
    }
    // It took several messages, numbered without a gap.
    ASSERT_GT(got.sequence_numbers.size(), 1u);
    for (std::size_t i = 1; i < got.sequence_numbers.size(); ++i)
      EXPECT_EQ(got.sequence_numbers[i], got.sequence_numbers[i - 1] + 1);

    ASSERT_FALSE(got.available.empty());
    for (const auto& [n, events] : run.republished) {
      SCOPED_TRACE(fmt::format("Republish of {}", n));
      ASSERT_TRUE(events.has_value());
      const auto sent = got.events_by_message.find(n);
      ASSERT_NE(sent, got.events_by_message.end());
      EXPECT_EQ(*events, sent->second);
    }
    // None of a refresh stays (each used to leave tens of MB).
    ASSERT_EQ(run.heap.size(), static_cast<std::size_t>(c.refreshes));
    RecordProperty(fmt::format("heap_after_refreshes_{}_items", c.items), fmt::format("{}", fmt::join(run.heap, " ")));
    EXPECT_LT(run.heap.back(), run.heap.front() + (4U << 20))
        << "the heap grew from " << run.heap.front() << " to " << run.heap.back();
  }
}

TEST(SimNotifications, RefreshesWithoutPublishStayWithinTheSessionsBound) {
  // ConditionRefresh queues its events into the caller's items at once. A client that refreshes
  // again and again and never publishes meets the bound on what its session's notifications hold,
  // as it does when the events come by any other way: 300 items of 1,000 clauses, each queueing
  // up to 10 events of about 95 kB in memory, would hold nearly 300 MB.
  TempDir dir;
  SimHarness sim(alarm_sim(dir));
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = refresh_client_config(dir);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  const std::size_t bound = tarnwick_server::ServerConfig{}.subscription_limits.max_session_notification_bytes;
  constexpr int kItems = 300, kRefreshes = 5;
  std::string failure;
  std::size_t peak = 0;
  const auto session = run_session(
      config, *none, UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false},
      [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await create_subscription(s);
        failure = refused_items(co_await watch_server_events(s, subscription, kItems), kItems);
        if (!failure.empty()) co_return;
        const std::size_t before = server_test::live_heap_bytes();
        for (int i = 0; i < kRefreshes; ++i) {
          if (auto refused = co_await call_refresh(s, subscription); !refused.empty()) {
            failure = fmt::format("refresh {}: {}", i + 1, refused);
            co_return;
          }
          const std::size_t now = server_test::live_heap_bytes();
          peak = std::max(peak, now > before ? now - before : 0);
        }
      });
  ASSERT_TRUE(session.script_done) << session.failure;
  ASSERT_TRUE(failure.empty()) << failure;
  RecordProperty("heap_growth_after_refreshes", fmt::format("{}", peak));
  EXPECT_LE(peak, bound + (32U << 20)) << kRefreshes << " refreshes without a Publish left the heap " << peak
                                       << " bytes larger (the session's notifications may hold " << bound << ")";
}

// ---- event queues that overflow ----

// One item's events as letters in arrival order: S a RefreshStart, E a RefreshEnd, O an overflow
// event, c anything else (the retained conditions).
std::string letters(const std::vector<std::uint32_t>& types) {
  std::string out;
  for (auto t : types) out += t == kRefreshStart ? 'S' : t == kRefreshEnd ? 'E' : t == kQueueOverflow ? 'O' : 'c';
  return out;
}

// Where a refresh's bracket reached the client cut short with no overflow event at the cut: an
// end whose start did not come and no overflow event told of it before, or a start whose end did
// not come and none after it. Empty when every bracket is whole or told of.
std::string untold_cut(const std::string& events) {
  bool open = false;  // a start whose end has not come yet
  bool told = false;  // an overflow event since the last end
  for (std::size_t i = 0; i < events.size(); ++i) {
    switch (events[i]) {
      case 'O':
        told = true;
        open = false;
        break;
      case 'S':
        if (open) return fmt::format("event {} of {}: a RefreshStart follows one whose end never came", i, events);
        open = true;
        break;
      case 'E':
        if (!open && !told)
          return fmt::format("event {} of {}: a RefreshEnd without its RefreshStart and no overflow event", i, events);
        open = told = false;
        break;
      default:
        break;
    }
  }
  if (open) return fmt::format("{}: the last RefreshStart has no RefreshEnd and no overflow event after it", events);
  return {};
}

// Publishes until nothing more waits once events came, or three keep-alives came before any (at
// most 400 Publish requests), acknowledging nothing; each item's event types in arrival order.
asio::awaitable<std::map<std::uint32_t, std::vector<std::uint32_t>>> take_all_events(tarnwick_client::Session& s,
                                                                                   std::string& failure) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_item;
  int idle = 0;
  for (int round = 0; round < 400 && idle < 3; ++round) {
    auto answer = co_await publish(s, {});
    if (!answer.status.is_good()) {
      failure = fmt::format("Publish answered {}", answer.status.text());
      break;
    }
    const auto events = events_of(answer.response.notification_message);
    for (const auto& e : events) by_item[e.client_handle].push_back(event_type_of(e));
    if (events.empty()) ++idle;
    if (!by_item.empty() && !answer.response.more_notifications) break;
  }
  co_return by_item;
}

struct OverflowRun {
  std::vector<ua::MonitoredItemCreateResult> items;
  std::map<std::uint32_t, std::vector<std::uint32_t>> events;
  std::string failure;
};

// `items` event items on the Server object, `refreshes` ConditionRefresh calls with no Publish
// between them, then every event the server still holds.
OverflowRun refresh_without_publish(const ua::EndpointDescription& endpoint, const tarnwick_client::ClientConfig& config,
                                    std::uint32_t items, int refreshes, std::uint32_t queue_size, bool discard_oldest,
                                    const ua::EventFilter& filter) {
  OverflowRun run;
  const auto session = run_session(
      config, endpoint, UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false},
      [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await create_subscription(s);
        run.items = co_await watch_server_events(s, subscription, items, queue_size, discard_oldest, filter);
        run.failure = refused_items(run.items, items);
        for (int i = 0; i < refreshes && run.failure.empty(); ++i) {
          if (auto refused = co_await call_refresh(s, subscription); !refused.empty())
            run.failure = fmt::format("refresh {}: {}", i + 1, refused);
        }
        if (run.failure.empty()) run.events = co_await take_all_events(s, run.failure);
      });
  if (!session.script_done) run.failure += " " + session.failure;
  return run;
}

// Five refreshes into one item with no Publish between: a start, the retained conditions and an end
// each, twice or more what ten places hold.
TEST(EventQueuesTellTheirOverflow, OneItemFiveRefreshesWithoutPublish) {
  const struct {
    const char* name;
    std::uint32_t queue;
    bool discard_oldest;
  } cases[] = {
      // What the workbench's alarm list asks for: every bracket arrives whole.
      {"a queue of 1,000", 1000, true},
      // Ten places: the overflow event stands where the events went, before or after those kept.
      {"10 places, the oldest go", 10, true},
      {"10 places, the newest go", 10, false},
  };
  TempDir dir;
  SimHarness sim(alarm_sim(dir));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto config = refresh_client_config(dir);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = refresh_without_publish(*none, config, 1, 5, c.queue, c.discard_oldest, narrow_filter());
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    EXPECT_EQ(run.items.at(0).revised_queue_size, c.queue);
    ASSERT_EQ(run.events.size(), 1u);
    const std::string got = letters(run.events.begin()->second);
    EXPECT_EQ(untold_cut(got), "");
    const auto count = [&](char l) { return std::count(got.begin(), got.end(), l); };
    if (c.queue == 1000) {
      EXPECT_EQ(count('S'), 5) << got;
      EXPECT_EQ(count('E'), 5) << got;
      EXPECT_EQ(count('O'), 0) << got;
    } else {
      // The ten the queue holds and the one overflow event beside them.
      EXPECT_EQ(got.size(), 11u) << got;
      EXPECT_EQ(count('O'), 1) << got;
      EXPECT_EQ(c.discard_oldest ? got.front() : got.back(), 'O') << got;
    }
  }
}

// A hundred items of a thousand clauses, eight refreshes with no Publish between: 32 events an
// item of about 95 kB each in memory, more than the session's notifications may hold. What an item
// gives up to keep the session within its bound it tells of with an overflow event.
TEST(EventQueuesTellTheirOverflow, HundredWideItemsEightRefreshes) {
  TempDir dir;
  SimHarness sim(alarm_sim(dir));
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = refresh_client_config(dir);
  // Messages of a size the client decodes (as most clients take them): many of them.
  config.max_message_size = 256 * 1024;
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  constexpr std::uint32_t kItems = 100;
  const auto run = refresh_without_publish(*none, config, kItems, 8, 1000, true, wide_filter());
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_EQ(run.events.size(), kItems);
  std::size_t told = 0, whole = 0;
  for (const auto& [handle, types] : run.events) {
    SCOPED_TRACE(fmt::format("item {}", handle));
    const std::string got = letters(types);
    EXPECT_EQ(untold_cut(got), "");
    // The newest refresh is the one kept whole.
    EXPECT_EQ(got.back(), 'E') << got;
    if (got.front() == 'O')
      ++told;
    else if (std::count(got.begin(), got.end(), 'S') == 8)
      ++whole;
  }
  EXPECT_EQ(told + whole, kItems) << told << " items told of an overflow, " << whole << " got all eight refreshes";
  // The refreshes did outgrow the session's bound, so some items had to tell.
  EXPECT_GT(told, 0u);
}

// A refresh of a few hundred items of a thousand clauses is much work for the simulator's one
// thread; another client's Reads are answered while it is built, not all behind it. The refresh is
// made long enough (about 0.2 s unloaded) that a reader put off the processor for a while on a busy
// machine still has Reads to make inside it.
TEST(SimNotifications, OtherClientsReadWhileAWideRefreshIsBuilt) {
  using Clock = std::chrono::steady_clock;
  TempDir dir, reader_dir;
  SimHarness sim(alarm_sim(dir));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto config = refresh_client_config(dir);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  constexpr std::uint32_t kItems = 250;

  std::atomic<bool> reading{false}, refreshed{false};
  std::vector<Clock::time_point> answered;
  std::thread reader([&] {
    run_session(client_config(reader_dir.path), *none, tarnwick_client::identity::Anonymous{},
                [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
                  // Bounded: the refresh is done long before, or the other session gave up.
                  for (int i = 0; i < 1'000'000 && !refreshed; ++i) {
                    std::vector<NodeId> level{plant("Storage.T301.Level")};
                    if ((co_await read(s, std::move(level))).empty()) break;
                    answered.push_back(Clock::now());
                    reading = true;
                  }
                });
    reading = true;
  });
  Clock::time_point asked, done;
  std::string failure;
  const auto session = run_session(
      config, *none, UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false},
      [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await create_subscription(s);
        failure = refused_items(co_await watch_server_events(s, subscription, kItems), kItems);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 3000 && !reading; ++i) {
          pause.expires_after(10ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        if (!failure.empty()) co_return;
        asked = Clock::now();
        failure = co_await call_refresh(s, subscription);
        done = Clock::now();
      });
  refreshed = true;
  reader.join();
  ASSERT_TRUE(session.script_done) << session.failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const auto during = std::count_if(answered.begin(), answered.end(),
                                    [&](Clock::time_point t) { return t > asked && t < done; });
  RecordProperty("reads_during_refresh", fmt::format("{} of {}", during, answered.size()));
  // Built in one go, the refresh lets at most the Read already under way through, and the one
  // answered as it ends; in turns, a Read in every few items' turns.
  // The longest the reader went without an answer inside the refresh tells a server that held its
  // Reads back from a reader that was itself kept from running.
  Clock::duration longest{};
  Clock::time_point last = asked;
  for (const auto t : answered) {
    if (t <= asked || t >= done) continue;
    longest = std::max(longest, t - last);
    last = t;
  }
  longest = std::max(longest, done - last);
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(during, 5) << during << " of " << answered.size() << " Reads answered while the refresh of " << kItems
                       << " items was built, in " << ms(done - asked) << " ms; the longest without an answer "
                       << ms(longest) << " ms";
}

TEST(SimNotifications, ARefreshsAnswerComesBeforeItsEventsWhereAPublishWaits) {
  // A client that keeps a Publish waiting, as every client does, and reads the ConditionRefresh
  // answer before what the refresh brought: the refresh is built in turns, and none of it may
  // leave for the waiting Publish before the Call is answered.
  TempDir dir;
  SimHarness sim(alarm_sim(dir));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto config = refresh_client_config(dir);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  constexpr std::uint32_t kItems = 250;
  std::vector<std::string> order;
  std::string failure;
  const auto session = run_session(
      config, *none, UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false},
      [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await create_subscription(s);
        failure = refused_items(co_await watch_server_events(s, subscription, kItems), kItems);
        if (!failure.empty()) co_return;
        // The first answer is the subscription's first keep-alive: after it, the next waits.
        (void)co_await publish(s, {});
        auto executor = co_await asio::this_coro::executor;
        int waiting = 2;
        for (int i = 0; i < 2; ++i) {
          asio::co_spawn(
              executor,
              [&]() -> asio::awaitable<void> {
                auto answer = co_await publish(s, {});
                order.push_back(events_of(answer.response.notification_message).empty() ? "keep-alive" : "events");
                --waiting;
              },
              asio::detached);
        }
        asio::steady_timer pause(executor);
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        failure = co_await call_refresh(s, subscription);
        order.push_back("call");
        for (int i = 0; i < 3000 && waiting > 0; ++i) {
          pause.expires_after(10ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      });
  ASSERT_TRUE(session.script_done) << session.failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const auto call = std::find(order.begin(), order.end(), "call");
  ASSERT_NE(call, order.end());
  EXPECT_EQ(std::find(order.begin(), call, "events"), call)
      << "arrival order: " << fmt::format("{}", fmt::join(order, ", "));
  EXPECT_NE(std::find(order.begin(), order.end(), "events"), order.end())
      << "arrival order: " << fmt::format("{}", fmt::join(order, ", "));
}

}  // namespace
}  // namespace sim_test::refresh_size_e2e_test
