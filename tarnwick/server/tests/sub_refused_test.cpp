// A monitored-item service whose answer is larger than the client accepts is refused before it
// changes anything: the items a refused CreateMonitoredItems named are not made, a refused
// ModifyMonitoredItems leaves every filter as it was, and so on for the services whose answers
// are a status per item: writes, calls, node management and history updates.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "sub_fixture.hpp"
#include "svc_fixture.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/services.hpp"

namespace sub_refused_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using sub_test::event_field;
using sub_test::kNow;
using sub_test::kStart;
using svc_test::run;
using ua::StatusCode;

namespace {

// What a client whose Hello accepts 32 kB messages takes.
constexpr std::uint32_t kClientBound = 32 * 1024;

// Owns namespace 2, takes every item there and keeps the set it was told of.
class Manager final : public ts::NodeManager {
 public:
  // Ownership goes by namespace index alone, so an id such as (2, 7) is taken even though nothing
  // ever put it in `nodes`.
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "kept"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  // Accepts each item it is given and records its id. `live` is thus the manager's side of the
  // item list, which the tests compare with the count the cache keeps; an item made on one side
  // only shows as a difference.
  asio::awaitable<ts::OpResult> create_monitored_items(const ts::RequestContext&,
                                                       ts::Items<ts::CreateMonitoredItem> items) override {
    for (auto* i : items) {
      i->status = StatusCode::Good;
      live.insert(i->id);
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<void> delete_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemRef* const> items) override {
    // Erasing an id that is not in the set does nothing, so being told twice of the same deletion
    // does not upset the count.
    for (const auto* i : items) live.erase(i->monitored_item_id);
    co_return;
  }
  asio::awaitable<void> modify_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemUpdate* const> items) override {
    // Counts items, not calls, so a call with an empty span leaves the counter at 0.
    modified += items.size();
    co_return;
  }
  asio::awaitable<void> set_monitoring_mode(const ts::RequestContext&, ua::MonitoringMode,
                                            std::span<const ts::MonitoredItemRef* const> items) override {
    mode_changes += items.size();
    co_return;
  }
  asio::awaitable<ts::OpResult> write(const ts::RequestContext&, ts::Items<ts::WriteOperation> items) override {
    for (auto* w : items) {
      w->status = StatusCode::Good;
      // Counts operations rather than distinct nodes: nine copies of one write add nine.
      ++written;
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> call(const ts::RequestContext&, ts::Items<ts::CallOperation> items) override {
    for (auto* c : items) {
      c->status = StatusCode::Good;
      ++called;
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> add_nodes(const ts::RequestContext&, ts::Items<ts::AddNodeItem> items) override {
    for (auto* a : items) {
      // The requested id is granted as it stands and then read back for the key below, so this has
      // to be set first. A duplicate id is also answered Good, and the set keeps one entry.
      a->result_node_id = a->request.requested_new_node_id.node_id;
      a->status = StatusCode::Good;
      nodes.insert(a->result_node_id.fmt_text());
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> delete_nodes(const ts::RequestContext&, ts::Items<ts::DeleteNodeItem> items) override {
    // `erase` returns 0 or 1, so deleting the same node a second time answers BadNodeIdUnknown.
    for (auto* d : items) d->status = nodes.erase(d->node_id.fmt_text()) != 0 ? StatusCode::Good : StatusCode::BadNodeIdUnknown;
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> add_references(const ts::RequestContext&,
                                               ts::Items<ts::AddReferenceItem> items) override {
    for (auto* a : items) {
      a->source_status = StatusCode::Good;
      // The key is the source and the target only. Reference type and direction are left out, so
      // two references between the same nodes count as one, and a deletion matches whatever type
      // it names.
      references.insert({a->request.source_node_id.fmt_text(), a->request.target_node_id.node_id.fmt_text()});
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> delete_references(const ts::RequestContext&,
                                                  ts::Items<ts::DeleteReferenceItem> items) override {
    for (auto* d : items) {
      const bool gone = references.erase({d->request.source_node_id.fmt_text(), d->request.target_node_id.node_id.fmt_text()}) != 0;
      d->source_status = gone ? StatusCode::Good : StatusCode::BadNotFound;
    }
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> history_update(const ts::RequestContext&,
                                               ts::Items<ts::HistoryUpdateOperation> items) override {
    for (auto* h : items) {
      h->status = StatusCode::Good;
      // Only DeleteAtTimeDetails changes the record, and it drops the node's whole entry whatever
      // times it lists. Other kinds of update are answered Good without any effect here.
      if (const auto* d = h->details.as<ua::DeleteAtTimeDetails>()) history.erase(d->node_id.fmt_text());
    }
    co_return ts::OpResult{};
  }
  // Every node of namespace 2 has nine references, handed out as far as the answer has room.
  asio::awaitable<ts::OpResult> browse(const ts::RequestContext& ctx, ts::Items<ts::BrowseNode> nodes) override {
    const auto tree = ctx.type_tree_for_user();
    for (auto* node : nodes) {
      // A node passed over here keeps the status it came with and gets no continuation point from
      // this manager.
      if (!owns_node(node->node_id) || node->postpone_if_spent()) continue;
      node->status = StatusCode::Good;
      std::uint32_t next = 0;
      // Without a continuation point the walk starts at reference 0. With one it starts at the
      // first reference that has not yet been handed out.
      if (const auto* at = ts::continuation_as<Offset>(node->input_continuation_point)) next = at->next;
      for (; next < 9; ++next) {
        ua::ReferenceDescription d;
        d.reference_type_id = ua::NodeId(0, 35U);
        d.is_forward = true;
        d.node_id = ua::ExpandedNodeId(ua::NodeId(2, 10 + next));
        d.browse_name = ua::QualifiedName(2, "Child");
        d.node_class = ua::NodeClass::Object;
        // The break comes before `++next`, so the reference that found no room keeps its number
        // and is offered first next time. With room for one reference, number 0 goes in, number 1
        // answers Full, and the state saved below holds 1.
        if (node->add_reference(*tree, d) == ts::AddReferenceResult::Full) break;
      }
      // After a full walk `next` is 9 and no point is left, which is how browsing ends. A stored
      // offset is therefore from 0 to 8.
      if (next < 9) {
        auto state = std::make_unique<Offset>();
        state->next = next;
        node->next_continuation_point = std::move(state);
      }
    }
    co_return ts::OpResult{};
  }
  // Takes new nodes only under a parent on this server (server index 0) in namespace 2. The added
  // nodes of the second test name (2, 1) as parent for this reason.
  bool handle_new_node(const ua::ExpandedNodeId& parent) const override {
    return parent.server_index == 0 && owns_node(parent.node_id);
  }
  // Ids of the monitored items created and not yet deleted.
  std::set<std::uint32_t> live;
  // By their text.
  std::set<std::string> nodes;
  // Pairs of source and target, each as text.
  std::set<std::pair<std::string, std::string>> references;
  // The nodes that have a history.
  std::set<std::string> history;
  // The four counters only go up and are never reset. A row that expects 0 relies on having a
  // Fixture, and so a Manager, of its own.
  std::size_t modified = 0;
  std::size_t mode_changes = 0;
  std::size_t written = 0;
  std::size_t called = 0;

 private:
  // What a continuation point remembers between Browse and BrowseNext: the number of the next
  // reference to hand out.
  struct Offset final : ts::ContinuationState {
    std::uint32_t next = 0;
  };
};

// The one node the first test sends events from, writes to, calls on and browses. It lies in
// namespace 2, so the manager owns it.
const ua::NodeId kEmitter(2, 1U);

// Repeats one clause as often as asked. The count matters twice: it makes the answer to a create
// or modify larger, and it can be read back later as the number of fields in an event
// notification.
ua::EventFilter events_of(std::size_t clauses) {
  ua::EventFilter f;
  f.select_clauses = std::vector<ua::SimpleAttributeOperand>(clauses, event_field("Message"));
  return f;
}

ua::MonitoredItemCreateRequest event_item(std::size_t clauses, std::uint32_t handle) {
  ua::MonitoredItemCreateRequest r;
  r.item_to_monitor.node_id = kEmitter;
  // An event filter applies to the EventNotifier attribute; on another attribute the item would
  // fail for its filter rather than for the size of the answer.
  r.item_to_monitor.attribute_id = static_cast<std::uint32_t>(ua::AttributeId::EventNotifier);
  r.monitoring_mode = ua::MonitoringMode::Reporting;
  r.requested_parameters.client_handle = handle;
  r.requested_parameters.queue_size = 10;
  r.requested_parameters.filter = ua::ExtensionObject::from(events_of(clauses));
  return r;
}

// The server side of one test row. Handlers get `managers` and a request that carries `context`,
// whose subscriptions are this same `cache`, so what a handler did can be read afterwards from
// `cache` and `manager`.
struct Fixture {
  std::shared_ptr<ts::SubscriptionCache> cache = std::make_shared<ts::SubscriptionCache>([] {
    ts::SubscriptionServiceLimits l;
    // Equal to the publishing interval the constructor asks for and to the time each `step` adds,
    // so one tick stands for one interval.
    l.min_publishing_interval_ms = 100;
    // Just high enough for the largest filter used here. A lower limit would give those items
    // another reason to fail, and the answer would no longer be refused for its size.
    l.max_event_filter_select_clauses = 1000;
    return l;
  }());
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  // Copies the pointer held in `manager`, so it has to be declared after it: members are
  // initialised in order of declaration.
  ts::NodeManagers managers{manager};
  std::shared_ptr<ts::ServerContext> context = std::make_shared<ts::ServerContext>();
  std::uint32_t subscription = 0;
  // Counts 100 ms steps of the simulated clock. It is kept in the fixture so that time goes on
  // rising from one call of `fields_of_an_event` to the next.
  std::uint32_t step = 0;
  // The one session every request of the fixture comes from, and the browse points it was given.
  std::shared_ptr<ts::SessionServiceState> session = std::make_shared<ts::SessionServiceState>();
  std::vector<ua::ByteString> points;

  Fixture() {
    context->subscriptions = cache;
    context->type_tree = std::make_shared<ts::TypeTreeLock>();
    context->type_tree->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    // The event sent by `fields_of_an_event` is of this type, and the cache is handed this tree
    // along with it.
    context->type_tree->tree->add_type_node(ua::NodeId(0, tarnwick_nodes::event_type_ids::kBaseEventType),
                                            ua::NodeId(0, 58), ua::NodeClass::ObjectType);
    // The one reference type the manager's references have.
    context->type_tree->tree->add_type_node(ua::NodeId(0, 35U), ua::NodeClass::ReferenceType);
    ua::CreateSubscriptionRequest c;
    c.requested_publishing_interval = 100;
    c.requested_max_keep_alive_count = 5;
    // At 100 ms an interval this asks for 100 s. The longest run of `fields_of_an_event` is 20
    // rounds of 21 steps, 42 s, so the subscription does not run out in the middle of a check.
    c.requested_lifetime_count = 1000;
    c.publishing_enabled = true;
    // The 1 passed first is the same one that the requests, the publish calls and the item counts
    // pass; they must agree for those calls to find this subscription.
    subscription = cache->create_subscription(1, ts::SessionKey{"operator", {}, 3}, c, kStart).value().subscription_id;
  }
  // Wraps a request body with the fixture's context and session. A `bound` of 0 stands for a
  // client without a limit, which setup steps and checks use so that their own answers are not
  // refused. Sharing one session lets a continuation point from one request be used by a later
  // one.
  template <class Req>
  ts::ServiceRequest request(Req r, std::uint32_t bound = kClientBound) {
    ts::ServiceRequest s{tarnwick_core::RequestMessage(std::move(r)), 7, 42, context, session,
                         ts::UserIdentity{"operator", false}, 1};
    s.max_response_size = bound;
    return s;
  }
  // Items of `clauses` select clauses each, made one request at a time (each answer small).
  std::vector<std::uint32_t> make_items(std::size_t count, std::size_t clauses) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
      ua::CreateMonitoredItemsRequest req;
      req.subscription_id = subscription;
      req.timestamps_to_return = ua::TimestampsToReturn::Both;
      req.items_to_create = std::vector<ua::MonitoredItemCreateRequest>{event_item(clauses, 100 + i)};
      auto r = run(ts::handle_create_monitored_items(managers, request(std::move(req), 0)));
      const auto* body = r.response.get_if<ua::CreateMonitoredItemsResponse>();
      // Records the failure and goes on, since a fatal gtest assertion needs a function returning
      // void. The result is then shorter than `count`, so a caller has to check its size.
      if (!body || !body->results || body->results->size() != 1 || !body->results->front().status_code.is_good()) {
        ADD_FAILURE() << "an item of " << clauses << " clauses was not made";
        continue;
      }
      ids.push_back(body->results->front().monitored_item_id);
    }
    return ids;
  }
  // One event from the emitter, published: the number of fields each event notification carries.
  std::vector<std::size_t> fields_of_an_event() {
    tarnwick_nodes::BaseEventType e;
    e.event_type = ua::NodeId(0, tarnwick_nodes::event_type_ids::kBaseEventType);
    e.message = ua::LocalizedText("m");
    // The event is handed to the cache before any publish request is made; the loop below then
    // collects what the items queued.
    cache->notify_events(kEmitter, e, context->type_tree->tree ? *context->type_tree->tree : sub_test::event_tree());
    std::vector<std::size_t> fields;
    // Each round sends one publish request and waits for its answer. Several rounds may be needed,
    // because an answer can be a keep-alive without events or can say that more notifications
    // follow.
    for (int round = 0; round < 20; ++round) {
      std::vector<ts::PublishAnswer> got;
      ua::PublishRequest p;
      p.request_header.request_handle = 1000 + round;
      // In milliseconds, so 100 s: longer than the 42 s the clock can advance here, and the
      // request does not time out while it waits.
      p.request_header.timeout_hint = 100000;
      cache->enqueue_publish_request(1, kNow, kStart + std::chrono::milliseconds(100 * ++step), p,
                                     [&](ts::PublishAnswer a) { got.push_back(std::move(a)); }, 0);
      // The answer may come from the enqueue itself, in which case no tick is made. Otherwise time
      // moves on by one interval at a time, for at most 20.
      for (int tick = 0; tick < 20 && got.empty(); ++tick)
        cache->periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
      // No answer, or a fault in place of a response, ends the collecting. What was gathered so
      // far is returned, and the caller's comparison shows what is lacking.
      if (got.size() != 1 || !std::holds_alternative<ua::PublishResponse>(got[0])) break;
      const auto& r = std::get<ua::PublishResponse>(got[0]);
      for (const auto& data : r.notification_message.notification_data.value_or(std::vector<ua::ExtensionObject>{})) {
        // Notifications of other kinds are passed over.
        if (const auto* events = data.as<ua::EventNotificationList>(); events && events->events) {
          // An event without fields is entered as 0, so it still appears in the result instead of
          // going missing.
          for (const auto& e : *events->events) fields.push_back(e.event_fields ? e.event_fields->size() : 0);
        }
      }
      if (!fields.empty() && !r.more_notifications) break;
    }
    return fields;
  }
};

}  // namespace

// Each row: a request whose answer is larger than the client takes, and what must be as it was
// afterwards. The answer is a ServiceFault BadResponseTooLarge either way; before the mend the
// work was done first and the answer refused after it.
TEST(RefusedMeansNotDone, MonitoredItemServices) {
  // One row. The loop at the end makes the items, builds the request with `ask`, runs `service` on
  // it and then calls `unchanged`; both callbacks get the ids of the items made before.
  struct Case {
    const char* what;
    std::size_t made_before;    // items of one clause made first
    std::function<ts::ServiceRequest(Fixture&, const std::vector<std::uint32_t>&)> ask;
    std::function<asio::awaitable<ts::ServiceResponse>(const ts::NodeManagers&, ts::ServiceRequest)> service;
    std::function<void(Fixture&, const std::vector<std::uint32_t>&)> unchanged;
  };
  auto items_still = [](std::size_t count) {
    // `count` is captured by value because the returned check runs long after this call has ended.
    return [count](Fixture& f, const std::vector<std::uint32_t>&) {
      // 99 is a count no row expects, so a subscription that cannot be found fails the check
      // instead of passing for an empty one.
      EXPECT_EQ(f.cache->monitored_item_count(1, f.subscription).value_or(99), count);
      EXPECT_EQ(f.manager->live.size(), count) << "items the managers still serve";
    };
  };
  const Case cases[] = {
      {"9 event items of 1,000 select clauses", 0,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         ua::CreateMonitoredItemsRequest req;
         req.subscription_id = f.subscription;
         req.timestamps_to_return = ua::TimestampsToReturn::Both;
         std::vector<ua::MonitoredItemCreateRequest> items;
         // Each select clause is answered with a status of four bytes, so nine items of 1,000
         // clauses come to 36,000 bytes, above the bound of 32,768. Eight would give only 32,000
         // for the statuses.
         for (std::uint32_t i = 0; i < 9; ++i) items.push_back(event_item(1000, i));
         req.items_to_create = std::move(items);
         return f.request(std::move(req));
       },
       ts::handle_create_monitored_items,
       [&](Fixture& f, const std::vector<std::uint32_t>& ids) {
         items_still(0)(f, ids);
         // The next item made is the first the subscription has, and the only one events reach.
         auto made = f.make_items(1, 1);
         EXPECT_EQ(f.cache->monitored_item_count(1, f.subscription).value_or(99), 1U);
         // One event gives one notification with one field. An item left behind by the refused
         // request would add an entry of its own, with 1,000 fields.
         EXPECT_EQ(f.fields_of_an_event(), std::vector<std::size_t>{1});
       }},
      {"9 event items modified to 1,000 select clauses", 9,
       [](Fixture& f, const std::vector<std::uint32_t>& ids) {
         ua::ModifyMonitoredItemsRequest req;
         req.subscription_id = f.subscription;
         req.timestamps_to_return = ua::TimestampsToReturn::Both;
         std::vector<ua::MonitoredItemModifyRequest> items;
         for (auto id : ids) {
           ua::MonitoredItemModifyRequest m;
           m.monitored_item_id = id;
           // Only the parameters are taken from the helper. The client handle becomes the item id,
           // which does not matter later because the check counts fields and not handles.
           m.requested_parameters = event_item(1000, id).requested_parameters;
           items.push_back(std::move(m));
         }
         req.items_to_modify = std::move(items);
         return f.request(std::move(req));
       },
       ts::handle_modify_monitored_items,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         // This covers what the manager was told; the event below covers the filters the cache
         // holds.
         EXPECT_EQ(f.manager->modified, 0U);
         // Every item still selects its one field.
         EXPECT_EQ(f.fields_of_an_event(), std::vector<std::size_t>(9, 1));
       }},
      {"a monitoring mode for 9 items, to a client taking 48 bytes", 9,
       [](Fixture& f, const std::vector<std::uint32_t>& ids) {
         ua::SetMonitoringModeRequest req;
         req.subscription_id = f.subscription;
         req.monitoring_mode = ua::MonitoringMode::Disabled;
         req.monitored_item_ids = ids;
         // Nine statuses of four bytes are 36 bytes, and the timestamp, request handle and result
         // in the response header add 16. That makes 52 before anything else is counted, already
         // more than 48.
         return f.request(std::move(req), 48);
       },
       ts::handle_set_monitoring_mode,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         EXPECT_EQ(f.manager->mode_changes, 0U);
         // Still reporting: each gets the event.
         EXPECT_EQ(f.fields_of_an_event(), std::vector<std::size_t>(9, 1));
       }},
      {"9 items deleted, to a client taking 48 bytes", 9,
       [](Fixture& f, const std::vector<std::uint32_t>& ids) {
         ua::DeleteMonitoredItemsRequest req;
         req.subscription_id = f.subscription;
         req.monitored_item_ids = ids;
         return f.request(std::move(req), 48);
       },
       ts::handle_delete_monitored_items, items_still(9)},
      {"9 values written, to a client taking 48 bytes", 0,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         ua::WriteRequest req;
         ua::WriteValue w;
         w.node_id = kEmitter;
         w.attribute_id = static_cast<std::uint32_t>(ua::AttributeId::Value);
         w.value = ua::DataValue(ua::Variant(1.0));
         // Nine copies of one write are enough, since the manager counts operations and a single
         // one carried out would make `written` differ from 0.
         req.nodes_to_write = std::vector<ua::WriteValue>(9, w);
         return f.request(std::move(req), 48);
       },
       ts::handle_write, [](Fixture& f, const std::vector<std::uint32_t>&) { EXPECT_EQ(f.manager->written, 0U); }},
      {"9 methods called, to a client taking 48 bytes", 0,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         ua::CallRequest req;
         ua::CallMethodRequest m;
         m.object_id = kEmitter;
         m.method_id = ua::NodeId(2, 7U);
         req.methods_to_call = std::vector<ua::CallMethodRequest>(9, m);
         return f.request(std::move(req), 48);
       },
       ts::handle_call, [](Fixture& f, const std::vector<std::uint32_t>&) { EXPECT_EQ(f.manager->called, 0U); }},
      {"9 continuation points browsed on, to a client taking 48 bytes", 0,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         ua::BrowseDescription d;
         d.node_id = kEmitter;
         d.browse_direction = ua::BrowseDirection::Forward;
         d.result_mask = 63;
         ua::BrowseRequest browse;
         // One reference at a time out of the nine each node has, so every result should come with
         // a continuation point.
         browse.requested_max_references_per_node = 1;
         browse.nodes_to_browse = std::vector<ua::BrowseDescription>(9, d);
         // This Browse runs while the request is being built, before the service under test is
         // called. It goes without a bound, so only the BrowseNext that follows can be refused for
         // size.
         auto first = run(ts::handle_browse(f.managers, f.request(std::move(browse), 0)));
         const auto* body = first.response.get_if<ua::BrowseResponse>();
         for (const auto& r : body && body->results ? *body->results : std::vector<ua::BrowseResult>{})
           f.points.push_back(r.continuation_point);
         EXPECT_EQ(f.points.size(), 9U);
         ua::BrowseNextRequest req;
         // A copy: `f.points` has to keep the same points for the check made after the refusal.
         req.continuation_points = f.points;
         return f.request(std::move(req), 48);
       },
       ts::handle_browse_next,
       [](Fixture& f, const std::vector<std::uint32_t>&) {
         // Each point still browses on from where it stopped.
         ua::BrowseNextRequest req;
         req.continuation_points = f.points;
         auto again = run(ts::handle_browse_next(f.managers, f.request(std::move(req), 0)));
         const auto* body = again.response.get_if<ua::BrowseNextResponse>();
         ASSERT_TRUE(body && body->results);
         std::vector<std::string> got;
         for (const auto& r : *body->results) {
           got.push_back(fmt::format("{} {}", r.status_code.name(), r.references ? r.references->size() : 0));
         }
         // Each point stood at reference 1, and the limit of one reference from the first Browse
         // still holds, so each result is Good with one reference. A point used up by the refused
         // request could not be browsed on from.
         EXPECT_EQ(got, std::vector<std::string>(9, "Good 1")) << "the points a refused BrowseNext named";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so neither counters nor items carry over.
    Fixture f;
    const auto ids = f.make_items(c.made_before, 1);
    // Stops the whole test, because a request naming fewer items would give a smaller answer and
    // the row would no longer test what it says.
    ASSERT_EQ(ids.size(), c.made_before);
    auto answer = run(c.service(f.managers, c.ask(f, ids)));
    static const ua::EncodingContext context;
    EXPECT_EQ(answer.response.response_header().service_result, StatusCode::BadResponseTooLarge)
        << "an answer of " << answer.response.byte_len(context) << " bytes";
    c.unchanged(f, ids);
  }
}

// The node management services and HistoryUpdate, each answering a status (or a result at its
// least) per item, to a client that takes 48 bytes: refused, and the manager's nodes, references
// and history are as they were. The same request to a client without a bound does the work, so
// each row's items are ones the manager takes.
TEST(RefusedMeansNotDone, NodeManagementAndHistoryUpdate) {
  auto node = [](std::uint32_t n) { return ua::NodeId(2, n); };
  auto seeded = [&](Manager& m) {
    // Seeds nodes 10 to 18, which the deleting rows name. The adding rows use 20 to 28, so what
    // they add cannot already be there and is bound to show as a change.
    for (std::uint32_t n = 10; n < 19; ++n) {
      m.nodes.insert(node(n).fmt_text());
      m.references.insert({node(1).fmt_text(), node(n).fmt_text()});
      m.history.insert(node(n).fmt_text());
    }
  };
  struct Case {
    const char* what;
    // The bound is a parameter because each request is built twice, once for the client that takes
    // 48 bytes and once with 0 for no bound.
    std::function<ts::ServiceRequest(Fixture&, std::uint32_t bound)> ask;
    std::function<asio::awaitable<ts::ServiceResponse>(const ts::NodeManagers&, ts::ServiceRequest)> service;
  };
  const Case cases[] = {
      {"9 nodes added",
       [&](Fixture& f, std::uint32_t bound) {
         std::vector<ua::AddNodesItem> items;
         for (std::uint32_t n = 20; n < 29; ++n) {
           ua::AddNodesItem a;
           a.parent_node_id = ua::ExpandedNodeId(node(1));
           a.reference_type_id = ua::NodeId(0, 47U);
           a.requested_new_node_id = ua::ExpandedNodeId(node(n));
           a.browse_name = ua::QualifiedName(2, "Added");
           a.node_class = ua::NodeClass::Object;
           a.type_definition = ua::ExpandedNodeId(ua::NodeId(0, 58U));
           items.push_back(std::move(a));
         }
         ua::AddNodesRequest req;
         req.nodes_to_add = std::move(items);
         return f.request(std::move(req), bound);
       },
       ts::handle_add_nodes},
      {"9 references added",
       [&](Fixture& f, std::uint32_t bound) {
         std::vector<ua::AddReferencesItem> items;
         for (std::uint32_t n = 20; n < 29; ++n) {
           ua::AddReferencesItem a;
           // Node 2 as the source, while the seeded references start from node 1, so these pairs
           // are new.
           a.source_node_id = node(2);
           a.reference_type_id = ua::NodeId(0, 47U);
           a.is_forward = true;
           a.target_node_id = ua::ExpandedNodeId(node(n));
           a.target_node_class = ua::NodeClass::Object;
           items.push_back(std::move(a));
         }
         ua::AddReferencesRequest req;
         req.references_to_add = std::move(items);
         return f.request(std::move(req), bound);
       },
       ts::handle_add_references},
      {"9 nodes deleted",
       [&](Fixture& f, std::uint32_t bound) {
         std::vector<ua::DeleteNodesItem> items;
         for (std::uint32_t n = 10; n < 19; ++n) {
           ua::DeleteNodesItem d;
           d.node_id = node(n);
           items.push_back(std::move(d));
         }
         ua::DeleteNodesRequest req;
         req.nodes_to_delete = std::move(items);
         return f.request(std::move(req), bound);
       },
       ts::handle_delete_nodes},
      {"9 references deleted",
       [&](Fixture& f, std::uint32_t bound) {
         std::vector<ua::DeleteReferencesItem> items;
         for (std::uint32_t n = 10; n < 19; ++n) {
           ua::DeleteReferencesItem d;
           // Has to match the source used in seeding, since the manager finds a reference by its
           // source and target.
           d.source_node_id = node(1);
           d.reference_type_id = ua::NodeId(0, 47U);
           d.is_forward = true;
           d.target_node_id = ua::ExpandedNodeId(node(n));
           items.push_back(std::move(d));
         }
         ua::DeleteReferencesRequest req;
         req.references_to_delete = std::move(items);
         return f.request(std::move(req), bound);
       },
       ts::handle_delete_references},
      {"the history of 9 nodes deleted",
       [&](Fixture& f, std::uint32_t bound) {
         std::vector<ua::ExtensionObject> details;
         for (std::uint32_t n = 10; n < 19; ++n) {
           ua::DeleteAtTimeDetails d;
           d.node_id = node(n);
           // The time itself has no influence on the result, as the manager erases the entry
           // without looking at it.
           d.req_times = std::vector<ua::DateTime>{ua::DateTime::now()};
           details.push_back(ua::ExtensionObject::from(std::move(d)));
         }
         ua::HistoryUpdateRequest req;
         req.history_update_details = std::move(details);
         return f.request(std::move(req), bound);
       },
       ts::handle_history_update},
  };
  // The tuple holds copies of the three sets, so `before` does not follow later changes in the
  // manager.
  auto state = [](const Manager& m) { return std::tuple(m.nodes, m.references, m.history); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    seeded(*f.manager);
    const auto before = state(*f.manager);
    // The refused request has to come first: the unbounded one below changes the same manager, and
    // `before` would no longer describe it.
    auto refused = run(c.service(f.managers, c.ask(f, 48)));
    static const ua::EncodingContext context;
    EXPECT_EQ(refused.response.response_header().service_result, StatusCode::BadResponseTooLarge)
        << "an answer of " << refused.response.byte_len(context) << " bytes";
    EXPECT_TRUE(state(*f.manager) == before) << "a refused request changed the manager's nodes, references or history";

    auto done = run(c.service(f.managers, c.ask(f, 0)));
    // This result is for the service as a whole and says nothing about the single items, so the
    // comparison of the state below is what shows that work was done.
    EXPECT_EQ(done.response.response_header().service_result, StatusCode::Good);
    EXPECT_FALSE(state(*f.manager) == before) << "the same request without a bound changed nothing";
  }
}

}  // namespace sub_refused_test
