// The client services against node-opcua (services_server.js) through the real
// client session: attribute, method, view and history services, subscriptions
// served by the session's own publish loop, deadband filters, triggering,
// publishing mode, an encrypted channel, and subscription recovery through the
// session's reconnect. Every test runs on its own io_context with a hard time
// limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "client_interop.hpp"
#include "interop/peer.hpp"
#include "tarnwick/client/services/session_services.hpp"
#include "tarnwick/client/session.hpp"

namespace services_interop_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace ua = tarnwick_types;
using ua::StatusCode;

// Stands in for gtest's ASSERT macros inside coroutines: those expand to a plain return, which a
// coroutine may not contain. It records the failure and leaves only the coroutine it stands in, so
// cond may itself hold a co_await, and cond is evaluated once.
#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

namespace {

constexpr const char* kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

interop::Peer::Options services_peer() {
  interop::Peer::Options o;
  o.script = "services_server.js";
  return o;
}

// The timer suspends the calling coroutine only. The io_context goes on serving the session's
// publish loop meanwhile, which a blocking thread sleep would stall.
asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `done` holds, checking every 50 ms; false when `limit` passed first.
asio::awaitable<bool> eventually(std::function<bool()> done, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds yields true even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(50ms);
  }
  co_return true;
}

// A connected session as the test bodies see it, with what its event loop reported.
struct Live {
  // Both references are borrowed from with_session, which owns the session; a body must not keep
  // them after it returns.
  tarnwick_client::Session& session;
  SessionServices& services;
  // The 2 is a fallback; with_session overwrites it with the index looked up on the peer before
  // the body runs.
  std::uint16_t ns = 2;
  // Event names in order of arrival. They pile up over the whole life of the session, so a
  // reconnect adds a second "Connected(...)" entry beside the first.
  std::vector<std::string> events;
  std::size_t published = 0;
  // Counts each Publish event whose kind is anything other than Published.
  std::size_t publish_failures = 0;

  std::size_t count(std::string_view event) const {
    // Matches the whole name, so "Connected(Created)" and "Connected(Reactivated)" are counted
    // apart.
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

using Body = std::function<asio::awaitable<void>(Live&)>;

// The peer's namespace index, from its namespace array.
asio::awaitable<std::uint16_t> services_namespace(SessionServices& services) {
  ua::ReadValueId node;
  node.node_id = ua::NodeId::ns0(2255);
  // Attribute 13 is Value in OPC UA, the attribute that holds the array of namespace URIs.
  node.attribute_id = 13;
  std::vector<ua::ReadValueId> nodes{node};
  auto uris = co_await services.read(nodes, ua::TimestampsToReturn::Neither, 0);
  std::uint16_t ns = 2;
  // A failed read, a missing value or a scalar falls back to 2 instead of failing the test here;
  // the first access to a node would then show the problem.
  if (!uris || uris->size() != 1 || !uris->front().value || !uris->front().value->array()) co_return ns;
  const auto* list = uris->front().value->array();
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto v = list->at(i);
    const auto* u = v.get_if<ua::UAString>();
    // A namespace index is by definition the position of its URI in this array: a URI found at i =
    // 3 gives ns 3.
    if (u && u->view() == "urn:lumvar:services") ns = static_cast<std::uint16_t>(i);
  }
  co_return ns;
}

// Runs `body` on an anonymous session to `endpoint` from its first connect on,
// then closes the session; fails the test when it does not end within `limit`.
void with_session(client_interop::PeerFixture& fx, const ua::EndpointDescription& endpoint, Body body,
                  Duration limit = 30s) {
  // Works on a copy, so the unlimited retries below do not leak into the fixture's configuration,
  // which other tests share.
  auto config = fx.config;
  config.session_retry_limit = -1;  // reconnects go on until the test's time limit
  auto client = Client::create(config);
  ASSERT_TRUE(client);
  auto session = tarnwick_client::Session::create(*client, endpoint, identity::Anonymous{});
  Live live{*session, session->services()};
  // Declared after the session and live, so it is destroyed before them: coroutine frames still
  // suspended in it hold references to both.
  asio::io_context io;
  bool done = false;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto script = [&]() -> asio::awaitable<void> {
          auto state = session->watch_state();
          // Holds the body back until the first connect has finished. A later reconnect does not
          // start the body again; it simply runs on across the interruption.
          co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
          live.ns = co_await services_namespace(live.services);
          // A CO_ASSERT that fails in the body ends only the body. Control comes back here, done
          // is set and the session is closed as usual, so the recorded failure alone marks the
          // test as failed.
          co_await body(live);
          // Set before the close, because closing may end the event loop first, and the check
          // after the race must not take that for an early end.
          done = true;
          auto closed = co_await session->close_session(true, true);
          EXPECT_TRUE(closed) << closed.error().fmt_text();
        };
        auto sink = [&](const SessionEvent& e) {
          live.events.push_back(client_interop::event_name(e));
          if (const auto* p = std::get_if<events::Publish>(&e)) {
            if (p->activity.kind == PublishActivity::Published) {
              ++live.published;
            } else {
              ++live.publish_failures;
            }
          }
        };
        // Runs the session's event loop and the script side by side on one io_context; the first
        // to complete cancels the other. Index 0 of the result is the loop, index 1 the script.
        auto result = co_await (session->event_loop().run(sink) || script());
        // Only a loop that ends while the body is still running is an error.
        if (result.index() == 0 && !done) {
          auto r = std::get<0>(result);
          ADD_FAILURE() << "the session loop ended early" << (r ? std::string() : ": " + r.error().text());
        }
        // Tells the polling loop below to stop. It is separate from done, since the coroutine can
        // also finish without the body having completed, when the session loop ends early.
        ended = true;
      },
      asio::detached);
  // The context is run in slices of 50 ms so that both ended and the deadline are looked at
  // between slices. A body that hangs therefore costs the time limit and not the whole test run.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  EXPECT_TRUE(done) << "did not finish within the time limit";
  // After a timeout the coroutines are still suspended. Stopping the session and running the
  // context for up to two more seconds gives them a chance to unwind before the locals they refer
  // to go away.
  session->stop();
  io.run_for(2s);
}

// Builds a read of attribute 13, Value, on a node with a string identifier. The same structure
// names the item to watch in monitor().
ua::ReadValueId value_of(std::uint16_t ns, const std::string& id) {
  ua::ReadValueId r;
  r.node_id = ua::NodeId(ns, id);
  r.attribute_id = 13;
  return r;
}

// Builds a reporting item with a queue of ten. With the default handle of 0 the caller leaves the
// numbering to create_monitored_items: the bulk tests pass 0 throughout and still expect one
// distinct handle per item. Pass explicit handles where a test has to tell its items apart.
ua::MonitoredItemCreateRequest monitor(std::uint16_t ns, const std::string& id, double sampling_ms,
                                       std::uint32_t client_handle = 0) {
  ua::MonitoredItemCreateRequest i;
  i.item_to_monitor = value_of(ns, id);
  i.monitoring_mode = ua::MonitoringMode::Reporting;
  i.requested_parameters.client_handle = client_handle;
  i.requested_parameters.sampling_interval = sampling_ms;
  // Sampling every 50 ms and publishing every 100 ms queues about two values per cycle, well below
  // ten. If the queue does overflow, discard_oldest drops the oldest values and keeps the newest.
  i.requested_parameters.queue_size = 10;
  i.requested_parameters.discard_oldest = true;
  return i;
}

// Records sequence numbers and data changes per client handle.
struct Intake {
  // Holds numbers of messages that carried notifications; keep-alives are left out.
  std::vector<std::uint32_t> sequence_numbers;
  // Keyed by client handle. Looking up a handle with [] adds it with a count of 0, so a check on
  // changes.size() has to come before any such lookup of an unseen handle.
  std::map<std::uint32_t, std::size_t> changes;
  std::size_t total = 0;
  std::size_t keep_alives = 0;
};

// The services take the callback over through a unique_ptr, so the test cannot read results from
// it. The Intake is shared instead and stays readable in the test body, whatever becomes of the
// callback.
class IntakeCallback : public SubscriptionCallback {
 public:
  explicit IntakeCallback(std::shared_ptr<Intake> out) : out_(std::move(out)) {}
  void on_notification(ua::NotificationMessage m, const MonitoredItemMap&, const ClientHandleMap&) override {
    // A keep-alive carries the sequence number that the next real message will use. Recording it
    // would show that number twice: message 7, keep-alive 8, message 8, and the tests that expect
    // steps of exactly one would fail.
    if (!m.notification_data || m.notification_data->empty()) {
      ++out_->keep_alives;
      return;
    }
    // Recorded before the bodies are looked at, so a message with something other than data
    // changes still counts in the sequence and leaves no apparent gap.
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

// One peer and one client PKI for the whole suite.
client_interop::PeerFixture* g_fx = nullptr;

// The peer lives as long as the suite, so what one test writes the later ones see.
// WritesAndReadsBack leaves 42.5 in Scalar.Double and three elements in Array.Int32, whereas the
// first test expects 3.25 and two elements; keep the reading test ahead of the writing one.
class ServicesInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_fx = new client_interop::PeerFixture(services_peer()); }
  static void TearDownTestSuite() {
    delete g_fx;
    g_fx = nullptr;
  }
  void SetUp() override {
    LUMVAR_REQUIRE_PEER(g_fx->ready(), g_fx->why);
  }
  static void with_session(const ua::EndpointDescription& endpoint, Body body, Duration limit = 30s) {
    // The qualification is needed: inside the class the unqualified name finds this member and
    // hides the free function.
    services_interop_test::with_session(*g_fx, endpoint, std::move(body), limit);
  }
  static ua::EndpointDescription none_endpoint() {
    auto e = g_fx->endpoint(kNone, ua::MessageSecurityMode::None);
    // A function that returns a value cannot use gtest's ASSERT macros. The exception leaves the
    // test body and gtest reports it as a failure.
    if (!e) throw std::runtime_error("the peer offers no None endpoint");
    return *e;
  }
};

}  // namespace

TEST_F(ServicesInterop, ReadsEveryBuiltInTypeAsScalarAndArray) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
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
    // The order is significant: entry i must have the type id i + 1, from Boolean = 1 to
    // LocalizedText = 21. A name inserted in the middle would shift the expected id of those after
    // it.
    const char* types[] = {"Boolean", "SByte",  "Byte",       "Int16",    "UInt16",     "Int32",
                           "UInt32",  "Int64",  "UInt64",     "Float",    "Double",     "String",
                           "DateTime", "Guid",  "ByteString", "XmlElement", "NodeId",   "ExpandedNodeId",
                           "StatusCode", "QualifiedName", "LocalizedText"};
    std::vector<ua::ReadValueId> nodes;
    // Scalars and arrays alternate, so type i has its scalar at 2 * i and its array at 2 * i + 1
    // of the result.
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
      // An absent status means Good in OPC UA, so only a status that is present and Bad fails.
      EXPECT_FALSE(scalar.status && scalar.status->is_bad()) << types[i];
      CO_ASSERT(scalar.value && array.value);
      EXPECT_EQ(scalar.value->scalar_type_id(), static_cast<ua::ScalarTypeId>(i + 1)) << types[i];
      // Comparing optionals turns a value that is not an array into a readable mismatch instead of
      // a null dereference.
      EXPECT_EQ(array.value->array() ? std::optional(array.value->array()->value_type()) : std::nullopt,
                std::optional(static_cast<ua::ScalarTypeId>(i + 1)))
          << types[i];
      CO_ASSERT(array.value->array() != nullptr);
      EXPECT_EQ(array.value->array()->size(), 2u) << types[i];
    }
    // Picks scalars by the layout above: Double is entry 10 and so at index 20, Int32 is entry 5
    // at 10, String is entry 11 at 22. The string holds non-ASCII letters, so its UTF-8 bytes must
    // survive the trip.
    EXPECT_EQ(*(*values)[20].value->get_if<double>(), 3.25);
    EXPECT_EQ(*(*values)[10].value->get_if<std::int32_t>(), -123456789);
    EXPECT_EQ((*values)[22].value->get_if<ua::UAString>()->view(), "Grüße");
  });
}

TEST_F(ServicesInterop, WritesAndReadsBack) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    std::vector<ua::WriteValue> writes(2);
    writes[0].node_id = ua::NodeId(s.ns, "Scalar.Double");
    writes[0].attribute_id = 13;
    writes[0].value.value = ua::Variant(42.5);
    writes[1].node_id = ua::NodeId(s.ns, "Array.Int32");
    writes[1].attribute_id = 13;
    // Three elements replace the two the node starts with, so the write changes the array's length
    // as well as its contents.
    writes[1].value.value = ua::Variant(ua::Array(std::vector<std::int32_t>{7, 8, 9}));
    auto statuses = co_await s.services.write(writes);
    CO_ASSERT(statuses && statuses->size() == 2);
    // Each write has its own status in request order; a successful service call alone does not say
    // that both values were accepted.
    EXPECT_EQ((*statuses)[0], StatusCode::Good);
    EXPECT_EQ((*statuses)[1], StatusCode::Good);
    std::vector<ua::ReadValueId> nodes{value_of(s.ns, "Scalar.Double"), value_of(s.ns, "Array.Int32")};
    auto back = co_await s.services.read(nodes, ua::TimestampsToReturn::Both, 0);
    CO_ASSERT(back && back->size() == 2);
    // 42.5 has an exact binary representation, so comparing without a tolerance is sound.
    EXPECT_EQ(*(*back)[0].value->get_if<double>(), 42.5);
    const auto* ints = (*back)[1].value->array()->get_if<std::int32_t>();
    CO_ASSERT(ints != nullptr);
    EXPECT_EQ(*ints, (std::vector<std::int32_t>{7, 8, 9}));
  });
}

TEST_F(ServicesInterop, CallsAMethodAndReportsABadArgument) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    ua::CallMethodRequest add;
    add.object_id = ua::NodeId(s.ns, "Methods");
    add.method_id = ua::NodeId(s.ns, "Methods.Add");
    add.input_arguments = std::vector<ua::Variant>{ua::Variant(2.0), ua::Variant(3.5)};
    auto ok = co_await s.services.call_single(add);
    CO_ASSERT(ok);
    EXPECT_EQ(ok->status_code, StatusCode::Good);
    CO_ASSERT(ok->output_arguments && ok->output_arguments->size() == 1);
    EXPECT_EQ(*ok->output_arguments->front().get_if<double>(), 5.5);

    // Reuses the request and changes only the first argument to a string. The second stays valid,
    // so the per-argument results must single out the first.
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
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    ua::BrowseDescription d;
    d.node_id = ua::NodeId(s.ns, "Big");
    d.browse_direction = ua::BrowseDirection::Forward;
    // ns0 node 33 is HierarchicalReferences. With subtypes included, the folder's children are
    // found whichever hierarchical reference type links them.
    d.reference_type_id = ua::NodeId::ns0(33);
    d.include_subtypes = true;
    // 63 sets the six lowest bits of the mask, which asks for every result field; the browse name
    // among them is what the test collects.
    d.result_mask = 63;
    std::vector<ua::BrowseDescription> nodes{d};
    // The 0 sets no limit from the client side, so the page size of 1000 seen below is the
    // server's own.
    auto first = co_await s.services.browse(nodes, 0, std::nullopt);
    CO_ASSERT(first && first->size() == 1);
    CO_ASSERT(!first->front().status_code.is_bad());
    // A set drops repeats, so a final size of 2500 shows that the pages neither overlapped nor
    // left out a child.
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
    // A null continuation point ends the browse. The cap of ten keeps a server that goes on
    // handing out points from looping until the time limit.
    while (!cp.is_null() && pages < 10) {
      std::vector<ua::ByteString> cps{cp};
      // The false asks for the next page; true would release the continuation point without
      // returning references.
      auto next = co_await s.services.browse_next(cps, false);
      CO_ASSERT(next && next->size() == 1);
      CO_ASSERT(!next->front().status_code.is_bad());
      take(next->front());
      cp = next->front().continuation_point;
      ++pages;
    }
    // The first 1000 children came with browse itself, so browse_next is needed twice: 1000, then
    // the last 500.
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(names.size(), 2500u);
    EXPECT_TRUE(names.count("Big.2499"));
  });
}

TEST_F(ServicesInterop, ReadsRawHistoryInPagesWithContinuationPoints) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    ua::ReadRawModifiedDetails details;
    details.is_read_modified = false;
    details.start_time = ua::DateTime::from_calendar({2024, 1, 1, 0, 0, 0, 0});
    details.end_time = ua::DateTime::from_calendar({2024, 1, 2, 0, 0, 0, 0});
    // Caps each answer at 60 values, which forces the 200 stored ones over several reads.
    details.num_values_per_node = 60;
    details.return_bounds = false;
    ua::HistoryReadValueId node;
    node.node_id = ua::NodeId(s.ns, "History.Level");
    std::vector<double> values;
    int pages = 0;
    // The break skips the increment, so pages counts the reads that returned a continuation point:
    // four reads leave it at 3.
    for (; pages < 10; ++pages) {
      std::vector<ua::HistoryReadValueId> nodes{node};
      auto r = co_await s.services.history_read(details, ua::TimestampsToReturn::Source,
                                                false, nodes);
      CO_ASSERT(r && r->size() == 1);
      const auto& result = r->front();
      CO_ASSERT(!result.status_code.is_bad());
      const auto* data = result.history_data.as<ua::HistoryData>();
      CO_ASSERT(data != nullptr);
      if (data->data_values) {
        for (const auto& dv : *data->data_values) values.push_back(*dv.value->get_if<double>());
      }
      // Null and empty both count as the end of the data, since either form may stand for no
      // continuation point.
      if (result.continuation_point.is_null() || result.continuation_point.view().empty()) break;
      // The next read repeats the same details and differs only in this point, which tells the
      // server where to resume.
      node.continuation_point = result.continuation_point;
    }
    EXPECT_EQ(pages, 3);  // 60 + 60 + 60 + 20
    CO_ASSERT(values.size() == 200);
    // The values equal their own index, so a page that is repeated, lost or out of order shows up
    // at the first wrong position.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i));
  });
}

TEST_F(ServicesInterop, ThousandItemsAtHundredMillisecondsDeliverForTenSecondsWithoutAGap) {
  with_session(
      none_endpoint(),
      [](Live& s) -> asio::awaitable<void> {
        auto intake = std::make_shared<Intake>();
        auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                           std::make_unique<IntakeCallback>(intake));
        CO_ASSERT(sub);
        std::vector<ua::MonitoredItemCreateRequest> items;
        for (int i = 0; i < 1000; ++i) items.push_back(monitor(s.ns, "Dynamic." + std::to_string(i), 100));
        auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
        CO_ASSERT(created && created->size() == 1000);
        for (const auto& o : *created) EXPECT_EQ(o.result.status_code, StatusCode::Good);
        // Both counters are sampled after the setup, so only what happens during the ten seconds
        // is judged.
        std::size_t failures_before = s.publish_failures;
        std::size_t published_before = s.published;
        co_await sleep_for(10s);
        EXPECT_EQ(s.publish_failures, failures_before);
        // A 100 ms interval gives about 100 publishes in ten seconds; asking for more than 50
        // leaves room for a slow machine. The total of changes below allows the same margin: over
        // 50,000 of roughly 100,000.
        EXPECT_GT(s.published, published_before + 50);
        // Every item changed about a hundred times; each delivered message follows the last.
        EXPECT_EQ(intake->changes.size(), 1000u);
        EXPECT_GT(intake->total, 1000u * 50);
        CO_ASSERT(intake->sequence_numbers.size() > 10);
        // Sequence numbers must grow by exactly one per message, so any lost or repeated message
        // breaks the chain.
        for (std::size_t i = 1; i < intake->sequence_numbers.size(); ++i) {
          EXPECT_EQ(intake->sequence_numbers[i], intake->sequence_numbers[i - 1] + 1) << "gap at " << i;
        }
        // The subscription state is shared with the session and may be read only under its mutex.
        // No co_await follows while the lock is held.
        std::lock_guard lock(s.services.state_mutex());
        EXPECT_EQ(s.services.state().find(*sub)->monitored_items.size(), 1000u);
      },
      40s);
}

TEST_F(ServicesInterop, DeadbandFilterHoldsBackSmallChanges) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    // Dynamic.Step grows by 1 every 100 ms: an absolute deadband of 4.5 lets every fifth change through.
    auto filtered = monitor(s.ns, "Dynamic.Step", 50, 1);
    ua::DataChangeFilter filter;
    filter.trigger = ua::DataChangeTrigger::StatusValue;
    filter.deadband_type = 1;
    // With 10 as the last reported value, 11 to 14 differ by at most 4 and are held back; 15
    // differs by 5, exceeds 4.5 and is reported.
    filter.deadband_value = 4.5;
    filtered.requested_parameters.filter = ua::ExtensionObject::from(filter);
    // Watches the same node twice, with handle 1 filtered and handle 2 not, so the unfiltered item
    // serves as the yardstick for the same run.
    std::vector<ua::MonitoredItemCreateRequest> items{filtered, monitor(s.ns, "Dynamic.Step", 50, 2)};
    auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
    CO_ASSERT(created && created->size() == 2);
    EXPECT_EQ((*created)[0].result.status_code, StatusCode::Good);
    co_await sleep_for(3s);
    std::size_t with_deadband = intake->changes[1];
    std::size_t without = intake->changes[2];
    EXPECT_GE(without, 20u);
    EXPECT_GE(with_deadband, 2u);
    // Compares the two counts instead of fixing absolute ones. In three seconds about 30 changes
    // arrive without the filter and about 6 with it, and 6 * 3 = 18 stays within 30.
    EXPECT_LE(with_deadband * 3, without);
  });
}

TEST_F(ServicesInterop, TriggeringReportsASamplingItemWithItsTrigger) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    auto sampled = monitor(s.ns, "Dynamic.0", 50, 11);
    // In Sampling mode the server samples and queues the values but reports them only once a
    // linked trigger item fires.
    sampled.monitoring_mode = ua::MonitoringMode::Sampling;
    std::vector<ua::MonitoredItemCreateRequest> items{monitor(s.ns, "Dynamic.Step", 50, 10), sampled};
    auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
    CO_ASSERT(created && created->size() == 2);
    // Results follow the order of the request: the first is the reporting item, the second the
    // sampled one. Triggering links use these server ids, not the client handles 10 and 11.
    std::uint32_t trigger_id = (*created)[0].result.monitored_item_id;
    std::uint32_t sampled_id = (*created)[1].result.monitored_item_id;
    co_await sleep_for(1s);
    EXPECT_EQ(intake->changes[11], 0u);  // sampling only: nothing reported yet
    std::vector<std::uint32_t> add{sampled_id};
    auto linked = co_await s.services.set_triggering(*sub, trigger_id, add, {});
    CO_ASSERT(linked);
    CO_ASSERT(linked->add_results.size() == 1);
    EXPECT_EQ(linked->add_results[0], StatusCode::Good);
    {
      // The block releases the mutex before the next co_await. Held across the sleep, it would
      // block the services, which run on this same thread.
      std::lock_guard lock(s.services.state_mutex());
      // Checks the client's own record of the link, beside the server's answer above.
      EXPECT_EQ(s.services.state().find(*sub)->monitored_items.at(ItemKey::server(trigger_id)).triggered_items,
                (std::set<std::uint32_t>{sampled_id}));
    }
    co_await sleep_for(2s);
    // Dynamic.Step changes every 100 ms, so the trigger has some twenty chances in two seconds; a
    // single report is enough.
    EXPECT_GT(intake->changes[11], 0u);
  });
}

TEST_F(ServicesInterop, PublishingModeOffStopsDataAndOnResumesIt) {
  with_session(none_endpoint(), [](Live& s) -> asio::awaitable<void> {
    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 5, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    std::vector<ua::MonitoredItemCreateRequest> items{monitor(s.ns, "Dynamic.Step", 50, 20)};
    CO_ASSERT(co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items));
    co_await sleep_for(1s);
    EXPECT_GT(intake->changes[20], 0u);
    std::vector<std::uint32_t> ids{*sub};
    auto off = co_await s.services.set_publishing_mode(ids, false);
    CO_ASSERT(off && off->size() == 1 && off->front() == StatusCode::Good);
    co_await sleep_for(300ms);  // let what was queued drain
    std::size_t before = intake->changes[20];
    co_await sleep_for(1500ms);
    // The item would report about 15 changes in these 1.5 seconds, so an unchanged count shows
    // that publishing really stopped.
    EXPECT_EQ(intake->changes[20], before);
    auto on = co_await s.services.set_publishing_mode(ids, true);
    CO_ASSERT(on && on->front() == StatusCode::Good);
    co_await sleep_for(1s);
    // The item was never recreated, so new changes show that the existing one delivers again.
    EXPECT_GT(intake->changes[20], before);
  });
}

TEST_F(ServicesInterop, ReadsAndSubscribesOverAnEncryptedChannel) {
  auto endpoint = g_fx->endpoint(kBasic256Sha256, ua::MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint) << "the peer offers no Basic256Sha256 SignAndEncrypt endpoint";
  with_session(*endpoint, [](Live& s) -> asio::awaitable<void> {
    std::vector<ua::ReadValueId> nodes{value_of(s.ns, "Scalar.Double"), value_of(s.ns, "Array.Int32")};
    auto values = co_await s.services.read(nodes, ua::TimestampsToReturn::Both, 0);
    CO_ASSERT(values && values->size() == 2);
    CO_ASSERT((*values)[0].value && (*values)[1].value);
    // Checks only the types here: the suite shares one peer, and an earlier test may have written
    // other values to these nodes.
    EXPECT_NE((*values)[0].value->get_if<double>(), nullptr);
    EXPECT_NE((*values)[1].value->array(), nullptr);

    auto intake = std::make_shared<Intake>();
    auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                       std::make_unique<IntakeCallback>(intake));
    CO_ASSERT(sub);
    std::vector<ua::MonitoredItemCreateRequest> items;
    for (int i = 0; i < 100; ++i) items.push_back(monitor(s.ns, "Dynamic." + std::to_string(i), 100));
    auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
    CO_ASSERT(created && created->size() == 100);
    co_await sleep_for(2s);
    EXPECT_EQ(intake->changes.size(), 100u);
    // Compared with zero and not with an earlier count, so a publish failure during setup fails
    // the test as well.
    EXPECT_EQ(s.publish_failures, 0u);
    CO_ASSERT(intake->sequence_numbers.size() > 3);
    for (std::size_t i = 1; i < intake->sequence_numbers.size(); ++i) {
      EXPECT_EQ(intake->sequence_numbers[i], intake->sequence_numbers[i - 1] + 1) << "gap at " << i;
    }
  });
}

namespace {

// A loopback TCP relay in front of the peer. The session connects through it,
// so a test can cut the connection while the peer lives on, or point the relay
// at a restarted peer.
class Relay {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The accept loop keeps a
  // pointer to this object, so a Relay must stay at one address and outlive its coroutines.
  Relay(asio::any_io_executor ex, std::uint16_t target)
      : ex_(ex), acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), target_(target) {
    asio::co_spawn(ex_, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Affects connections accepted from now on; each link gets its target at the moment it is
  // accepted.
  void set_target(std::uint16_t port) { target_ = port; }

  // Closes every relayed connection; new ones are relayed as before.
  void cut() {
    // The coroutines own the links, so those that have already ended are expired and skipped here.
    // Closing a live link aborts its pending reads and writes, which ends its pumps.
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->close();
    }
    links_.clear();
  }
  void shutdown() {
    std::error_code ec;
    // The acceptor closes first, so no new connection can slip in after the cut. The aborted
    // coroutines finish only when the io_context runs again.
    acceptor_.close(ec);
    cut();
  }

 private:
  struct Link {
    // The parameter has the member's name and has been moved from, so the executor must be read
    // through this->client. That works because client is declared, and hence initialised, before
    // server.
    explicit Link(asio::ip::tcp::socket client) : client(std::move(client)), server(this->client.get_executor()) {}
    // Both pumps and cut() may close the same link; the error codes are dropped so that a repeated
    // close does no harm.
    void close() {
      std::error_code ec;
      client.close(ec);
      server.close(ec);
    }
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::shared_ptr<Link> link;
      try {
        link = std::make_shared<Link>(co_await acceptor_.async_accept(asio::use_awaitable));
      } catch (const std::exception&) {
        co_return;  // the acceptor was closed
      }
      links_.push_back(link);
      asio::co_spawn(ex_, connect(link, target_), asio::detached);
    }
  }

  // Takes the link by value: the coroutine frame must own it, as the accept loop lets go of its
  // own pointer on the next round.
  asio::awaitable<void> connect(std::shared_ptr<Link> link, std::uint16_t target) {
    try {
      co_await link->server.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), target),
                                          asio::use_awaitable);
    } catch (const std::exception&) {
      link->close();  // nobody listens there (the peer is restarting)
      co_return;
    }
    // One pump per direction, so that either side can send while the other is silent.
    asio::co_spawn(ex_, pump(link, true), asio::detached);
    asio::co_spawn(ex_, pump(link, false), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Link> link, bool upstream) {
    asio::ip::tcp::socket& from = upstream ? link->client : link->server;
    asio::ip::tcp::socket& to = upstream ? link->server : link->client;
    std::array<char, 16384> buffer;
    try {
      for (;;) {
        // End of stream and a closed socket both arrive as exceptions, which is the way out of
        // this endless loop.
        std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        // async_write sends all n bytes before the next read reuses the buffer. This keeps the
        // bytes in order and slows the reader to the pace of the writer.
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    // Closes both sockets, so the pump of the opposite direction fails on its next operation and
    // ends too.
    link->close();
  }

  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  // Weak, so this list does not keep finished links alive. Expired entries stay until the next cut
  // clears them.
  std::vector<std::weak_ptr<Link>> links_;
};

// The same endpoint, reached through the relay.
ua::EndpointDescription through(const ua::EndpointDescription& endpoint, std::uint16_t peer_port,
                                std::uint16_t relay_port) {
  ua::EndpointDescription e = endpoint;
  std::string url(endpoint.endpoint_url.view());
  // Searches with the colon included, and the + 1 below covers it: with peer port 4840 and relay
  // port 50123, the five characters ":4840" become ":50123". If the port is not found, the URL
  // stays as it is and leads to the peer directly.
  auto at = url.find(":" + std::to_string(peer_port));
  if (at != std::string::npos) url.replace(at, std::to_string(peer_port).size() + 1, ":" + std::to_string(relay_port));
  e.endpoint_url = ua::UAString(url);
  return e;
}

// Stops `peer` and starts its successor, without blocking the session's
// io_context while the processes come and go.
asio::awaitable<std::optional<interop::Peer>> restart_peer(interop::Peer& peer) {
  // launch::async is required: a deferred task would never report ready to the polling loop below.
  // The thread uses peer by reference, so peer must outlive this coroutine.
  auto started = std::async(std::launch::async, [&peer] {
    peer.stop();
    std::string why;
    // A failed start comes back as an empty optional, which the caller has to check; the text in
    // why is not passed on.
    return interop::Peer::start(services_peer(), &why);
  });
  while (started.wait_for(0s) != std::future_status::ready) co_await sleep_for(50ms);
  co_return started.get();
}

enum class Interruption { ConnectionCut, PeerRestarted };

// One subscription of ten items with a triggering link, delivering; then the
// connection is interrupted, the session reconnects on its own, and the
// subscription must come back whole and deliver again.
void recover_after(Interruption interruption) {
  // Uses a peer of its own, because stopping the suite's shared one would take it away from the
  // other tests.
  client_interop::PeerFixture fx(services_peer());
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto direct = fx.endpoint(kNone, ua::MessageSecurityMode::None);
  ASSERT_TRUE(direct);
  // The relay runs on a thread of its own, so the session's io_context stays the session's.
  std::optional<Relay> relay;
  // Lives outside the body, so the new peer is still running while with_session closes the
  // session.
  std::optional<interop::Peer> restarted;
  asio::io_context relay_io;
  relay.emplace(relay_io.get_executor(), fx.peer->port());
  // Atomic because this thread clears it while the relay thread reads it.
  std::atomic<bool> relaying{true};
  std::thread relay_thread([&] {
    // Without the guard, run_for would return as soon as the context had no work and leave it
    // stopped, and later handlers would not run.
    auto guard = asio::make_work_guard(relay_io);
    while (relaying) relay_io.run_for(50ms);
  });
  auto endpoint = through(*direct, fx.peer->port(), relay->port());

  with_session(
      fx, endpoint,
      [&](Live& s) -> asio::awaitable<void> {
        auto intake = std::make_shared<Intake>();
        auto sub = co_await s.services.create_subscription(100ms, 300, 30, 0, 0, true,
                                                           std::make_unique<IntakeCallback>(intake));
        CO_ASSERT(sub);
        const std::uint32_t old_id = *sub;
        std::vector<ua::MonitoredItemCreateRequest> items;
        for (int i = 0; i < 10; ++i) items.push_back(monitor(s.ns, "Dynamic." + std::to_string(i), 100));
        auto created = co_await s.services.create_monitored_items(*sub, ua::TimestampsToReturn::Both, items);
        CO_ASSERT(created && created->size() == 10);
        std::vector<std::uint32_t> links{(*created)[1].result.monitored_item_id};
        // Links item 0 as trigger to item 1. This one link is what the recovery check counts
        // later.
        CO_ASSERT(co_await s.services.set_triggering(*sub, (*created)[0].result.monitored_item_id, links, {}));
        // Three data messages prove that delivery works before the interruption, so a later
        // silence can be blamed on the recovery.
        CO_ASSERT(co_await eventually([&] { return intake->sequence_numbers.size() >= 3; }, 5s));
        const std::size_t at_interruption = intake->sequence_numbers.size();

        if (interruption == Interruption::ConnectionCut) {
          // The relay's sockets belong to the relay thread, so the cut is posted there instead of
          // being called from this one.
          asio::post(relay_io, [&] { relay->cut(); });
        } else {
          // The successor knows nothing of the session or the subscription.
          std::optional<interop::Peer> successor = co_await restart_peer(*fx.peer);
          CO_ASSERT(successor);
          restarted.emplace(std::move(*successor));
          const std::uint16_t port = restarted->port();
          // port is captured by value, since it goes out of scope before the handler is sure to
          // have run. Until the target changes, connects through the relay fail and the session
          // keeps retrying.
          asio::post(relay_io, [&, port] { relay->set_target(port); });
        }
        // The first connect already counts as one, so two means a reconnect. Either kind is
        // accepted here, so that a wrong kind fails the exact check below at once instead of
        // running into the timeout.
        CO_ASSERT(co_await eventually(
            [&] { return s.count("Connected(Reactivated)") + s.count("Connected(Created)") >= 2; }, 40s));
        // Recovery ran inside the connect attempt, before Connected was reported.
        std::uint32_t new_id = 0;
        {
          std::lock_guard lock(s.services.state_mutex());
          auto ids = s.services.state().subscription_ids();
          // Exactly one id: the subscription was neither lost nor left behind beside a recreated
          // copy.
          CO_ASSERT(ids.size() == 1);
          new_id = ids[0];
          // The pointer leads into the guarded state and is used only within this block, under the
          // lock.
          const Subscription* recovered = s.services.state().find(new_id);
          EXPECT_EQ(recovered->monitored_items.size(), 10u);
          std::size_t linked = 0;
          for (const auto& entry : recovered->monitored_items) linked += entry.second.triggered_items.size();
          EXPECT_EQ(linked, 1u);
        }
        const std::size_t at_reconnect = intake->sequence_numbers.size();
        // Asks for three messages beyond those present at the reconnect, so earlier deliveries
        // cannot satisfy it.
        CO_ASSERT(co_await eventually([&] { return intake->sequence_numbers.size() >= at_reconnect + 3; }, 10s));
        const auto& seq = intake->sequence_numbers;
        if (interruption == Interruption::ConnectionCut) {
          // The server kept the session: it was reactivated and the subscription
          // stayed as it was, its sequence going on without a restart.
          EXPECT_EQ(s.count("Connected(Reactivated)"), 1u);
          EXPECT_EQ(new_id, old_id);
          // Requires growth but not steps of one: a gap across the cut is tolerated, while a
          // repeat or a return to a lower number is not.
          for (std::size_t i = 1; i < seq.size(); ++i) EXPECT_GT(seq[i], seq[i - 1]) << "restart at " << i;
        } else {
          // A new server session, a subscription made afresh: its sequence starts again.
          EXPECT_EQ(s.count("Connected(Created)"), 2u);
          // Searches only from the interruption on, because the first subscription's own number 1
          // lies before that point and would match.
          EXPECT_NE(std::find(seq.begin() + static_cast<std::ptrdiff_t>(at_interruption), seq.end(), 1u), seq.end());
        }
      },
      90s);

  // This part must be reached on every path once the thread runs, since destroying a joinable
  // std::thread ends the program.
  relaying = false;
  relay_thread.join();
  // Called directly and not posted: after the join no other thread touches the relay.
  relay->shutdown();
  // Lets the aborted accept loop and pumps unwind while the relay they refer to still exists.
  relay_io.run_for(100ms);
  if (restarted) restarted->stop();
}

}  // namespace

// A plain TEST and not the ServicesInterop fixture, since recover_after starts its own peer.
TEST(ServicesRecovery, TransfersSubscriptionsWhenOnlyTheConnectionWasLost) { recover_after(Interruption::ConnectionCut); }

TEST(ServicesRecovery, ReCreatesSubscriptionsWhenThePeerRestarted) { recover_after(Interruption::PeerRestarted); }

}  // namespace services_interop_test
