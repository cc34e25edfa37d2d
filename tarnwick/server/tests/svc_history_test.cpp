// HistoryRead and HistoryUpdate: request checks, the session's continuation points (kept,
// continued, released, refused when the session is full) and the update records.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/server/info.hpp"

namespace svc_history_test {

namespace {

using namespace svc_test;

// Owns namespace 2; every raw read hands back one value and, until the third page, a
// continuation point that remembers its page.
class Pager final : public NodeManager {
 public:
  // What a continuation point stands for here: the number of the last page handed out.
  struct Page final : ContinuationState {
    int number = 0;
  };
  bool owns_node(const NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "pager"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  // A read without a point gives page 1 and a point holding 1, that point gives page 2, and a
  // point holding 2 gives page 3. Page 3 sets no point, which ends the sequence.
  asio::awaitable<OpResult> history_read_raw_modified(const RequestContext&, const ReadRawModifiedDetails&,
                                                      Items<HistoryReadOperation> items, TimestampsToReturn) override {
    // Counts batches, not nodes: two nodes in one request add one.
    ++calls;
    for (auto* op : items) {
      const auto* page = continuation_as<Page>(op->continuation_point_in);
      const int number = page ? page->number + 1 : 1;
      HistoryData data;
      data.data_values = std::vector<DataValue>{DataValue(Variant(static_cast<std::int32_t>(number)))};
      op->history_data = ExtensionObject::from(std::move(data));
      op->status = StatusCode::Good;
      if (number < 3) {
        auto next = std::make_unique<Page>();
        next->number = number;
        op->continuation_point_out = std::move(next);
      }
    }
    co_return OpResult{};
  }
  // Accepts each update and reports one good entry in its operation results, so a test can tell
  // that the record reached the manager.
  asio::awaitable<OpResult> history_update(const RequestContext&, Items<HistoryUpdateOperation> items) override {
    for (auto* op : items) {
      op->status = StatusCode::Good;
      op->operation_results = {StatusCode::Good};
    }
    co_return OpResult{};
  }
  int calls = 0;
};

// Makes one entry for each point, all for the same node. An empty ByteString starts from the
// beginning. Thus {} asks for no node at all, while {{}} asks for one node without a point.
HistoryReadRequest raw_read(std::vector<ByteString> points, bool release = false) {
  HistoryReadRequest r;
  r.history_read_details = ExtensionObject::from(ReadRawModifiedDetails{});
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.release_continuation_points = release;
  r.nodes_to_read.emplace();
  for (auto& p : points) {
    HistoryReadValueId v;
    v.node_id = NodeId(2, 1U);
    v.continuation_point = std::move(p);
    r.nodes_to_read->push_back(std::move(v));
  }
  return r;
}

// Returns the page number Pager put into the result, or -1 if the data is not exactly one Int32
// value, so a malformed answer cannot pass for a page.
std::int32_t page_of(const HistoryReadResult& r) {
  const auto page = tarnwick_server::history_page_of(r.history_data);
  const auto* data = page ? &*page : nullptr;
  if (!data || !data->data_values || data->data_values->size() != 1) return -1;
  const auto& v = (*data->data_values)[0].value;
  return v && v->get_if<std::int32_t>() ? *v->get_if<std::int32_t>() : -1;
}

TEST(HistoryService, RequestChecks) {
  ServerSide server;
  ServiceLimits limits;
  // The limit of two is what the last two cases are built around.
  limits.max_nodes_per_history_read_data = 2;
  server.set_limits(limits);
  auto pager = std::make_shared<Pager>();
  server.managers = {pager};

  struct Case {
    const char* what;
    HistoryReadRequest request;
    StatusCode fault;
  };
  std::vector<Case> cases;
  HistoryReadRequest absent = raw_read({});
  // Starts from an empty list and removes it, so the first two cases differ only in whether the
  // list is present.
  absent.nodes_to_read.reset();
  cases.push_back({"absent list", absent, StatusCode::BadNothingToDo});
  cases.push_back({"empty list", raw_read({}), StatusCode::BadNothingToDo});
  HistoryReadRequest invalid = raw_read({{}});
  invalid.timestamps_to_return = TimestampsToReturn::Invalid;
  cases.push_back({"TimestampsToReturn Invalid", invalid, StatusCode::BadTimestampsToReturnInvalid});
  HistoryReadRequest out_of_range = raw_read({{}});
  // A number outside the enumeration, as a client could send it, must be refused just like the
  // named Invalid value.
  out_of_range.timestamps_to_return = static_cast<TimestampsToReturn>(7);
  cases.push_back({"TimestampsToReturn out of range", out_of_range, StatusCode::BadTimestampsToReturnInvalid});
  HistoryReadRequest no_details = raw_read({{}});
  no_details.history_read_details = ExtensionObject();
  cases.push_back({"null details", no_details, StatusCode::BadHistoryOperationInvalid});
  cases.push_back({"exactly the limit", raw_read({{}, {}}), StatusCode::Good});
  cases.push_back({"over the limit", raw_read({{}, {}, {}}), StatusCode::BadTooManyOperations});
  for (auto& c : cases) {
    pager->calls = 0;
    EXPECT_EQ(fault_of(server.call(c.request)), c.fault) << c.what;
    // Refused requests must not reach the manager. The accepted one has two nodes but arrives as
    // one batch, hence 1.
    EXPECT_EQ(pager->calls, c.fault.is_good() ? 1 : 0) << c.what;
  }
}

TEST(HistoryService, ContinuationPointsAreContinuedOnceAndReleased) {
  ServerSide server;
  auto pager = std::make_shared<Pager>();
  server.managers = {pager};

  // Three pages; each point is taken by the read that names it.
  std::vector<std::int32_t> pages;
  ByteString point;
  // Three rounds are expected: the point is empty in the first, filled in the next two, and empty
  // again after page 3. The limit of five ends the test if points keep coming.
  for (int round = 0; round < 5; ++round) {
    auto r = server.answer<HistoryReadResponse>(raw_read({point}));
    ASSERT_TRUE(r.results && r.results->size() == 1);
    EXPECT_EQ((*r.results)[0].status_code, StatusCode::Good);
    pages.push_back(page_of((*r.results)[0]));
    // Kept aside because point is overwritten with the next one before the old one is tried again.
    const ByteString used = point;
    point = (*r.results)[0].continuation_point;
    if (!used.is_empty()) {
      // The second use must fail and must also leave the new point alone, since the next round
      // continues from it.
      auto again = server.answer<HistoryReadResponse>(raw_read({used}));
      EXPECT_EQ((*again.results)[0].status_code, StatusCode::BadContinuationPointInvalid);
    }
    if (point.is_empty()) break;
  }
  EXPECT_EQ(pages, (std::vector<std::int32_t>{1, 2, 3}));

  // Releasing a known and an unknown point calls no manager; the known one is gone.
  auto first = server.answer<HistoryReadResponse>(raw_read({{}}));
  const ByteString kept = (*first.results)[0].continuation_point;
  ASSERT_FALSE(kept.is_empty());
  // Reset so that the check below counts calls made by the release alone.
  pager->calls = 0;
  // The second point was never handed out by the session. It fails by itself, and the release of
  // the first still succeeds.
  auto released = server.answer<HistoryReadResponse>(raw_read({kept, ByteString{1, 2, 3}}, true));
  ASSERT_TRUE(released.results && released.results->size() == 2);
  EXPECT_EQ((*released.results)[0].status_code, StatusCode::Good);
  EXPECT_EQ((*released.results)[1].status_code, StatusCode::BadContinuationPointInvalid);
  EXPECT_TRUE((*released.results)[0].continuation_point.is_empty());
  // A release gives back neither data nor a new point, even though the read was not at its end.
  EXPECT_TRUE((*released.results)[0].history_data.is_null());
  EXPECT_EQ(pager->calls, 0);
  // Confirms that the release removed the point and did not merely report success.
  auto reused = server.answer<HistoryReadResponse>(raw_read({kept}));
  EXPECT_EQ((*reused.results)[0].status_code, StatusCode::BadContinuationPointInvalid);
}

TEST(HistoryService, AFullSessionRefusesANewContinuationPoint) {
  ServerSide server;
  server.managers = {std::make_shared<Pager>()};
  SessionServiceState::Limits limits;
  // With room for a single point, one unfinished read fills the session.
  limits.max_history_continuation_points = 1;
  server.session = std::make_shared<SessionServiceState>(limits);

  auto first = server.answer<HistoryReadResponse>(raw_read({{}}));
  ASSERT_FALSE((*first.results)[0].continuation_point.is_empty());
  // A fresh read also needs a point after its first page, and the place is still taken by the
  // first read.
  auto second = server.answer<HistoryReadResponse>(raw_read({{}}));
  EXPECT_EQ((*second.results)[0].status_code, StatusCode::BadNoContinuationPoints);
  EXPECT_TRUE((*second.results)[0].continuation_point.is_empty());

  // Continuing the stored one frees its place for the next page's point.
  auto next = server.answer<HistoryReadResponse>(raw_read({(*first.results)[0].continuation_point}));
  EXPECT_EQ((*next.results)[0].status_code, StatusCode::Good);
  EXPECT_FALSE((*next.results)[0].continuation_point.is_empty());
}

TEST(HistoryService, UpdateRecordsOfUnknownKindsAndTheServerObject) {
  ServerSide server;
  server.managers = {std::make_shared<Pager>()};
  HistoryUpdateRequest request;
  UpdateDataDetails update;
  update.node_id = NodeId(2, 1U);
  UpdateDataDetails on_server;
  on_server.node_id = NodeId(0, 2253U);
  // Four records: an update of a node Pager owns, a structure that is no history update, a null
  // object, and an update of the Server object in namespace 0, which Pager does not own. Each has
  // to get its own status without affecting the others.
  request.history_update_details = std::vector<ExtensionObject>{
      ExtensionObject::from(update), ExtensionObject::from(ReadValueId{}), ExtensionObject(),
      ExtensionObject::from(on_server)};
  auto r = server.answer<HistoryUpdateResponse>(request);
  ASSERT_TRUE(r.results && r.results->size() == 4);
  EXPECT_EQ((*r.results)[0].status_code, StatusCode::Good);
  EXPECT_EQ((*r.results)[0].operation_results, std::vector<StatusCode>{StatusCode::Good});
  EXPECT_EQ((*r.results)[1].status_code, StatusCode::BadHistoryOperationInvalid);
  EXPECT_EQ((*r.results)[2].status_code, StatusCode::BadHistoryOperationInvalid);
  EXPECT_EQ((*r.results)[3].status_code, StatusCode::BadHistoryOperationUnsupported);

  // With no list of details the request as a whole is refused, unlike the single bad records
  // above.
  HistoryUpdateRequest empty;
  EXPECT_EQ(fault_of(server.call(empty)), StatusCode::BadNothingToDo);
}

// Owns namespace 2; each raw read offers up to 20,000 values a node and keeps only those the
// request's budget takes, with a continuation point where it stopped.
class Filler final : public NodeManager {
 public:
  // Carries no position. The tests below look at sizes and statuses, so a continued read may start
  // from the first value again.
  struct Rest final : ContinuationState {};
  bool owns_node(const NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "filler"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  // A value that the budget refuses is not added; the loop stops there and leaves a point. If the
  // room is already used up, the node gets an empty list, a point and a good status. Without a
  // budget all 20,000 values are returned.
  asio::awaitable<OpResult> history_read_raw_modified(const RequestContext&, const ReadRawModifiedDetails&,
                                                      Items<HistoryReadOperation> items, TimestampsToReturn) override {
    for (auto* op : items) {
      std::vector<DataValue> values;
      for (int i = 0; i < 20000; ++i) {
        DataValue v(Variant(static_cast<double>(i)));
        // Each value carries both timestamps, so they count towards its encoded size along with
        // the number.
        v.source_timestamp = DateTime::from_ticks(1'000'000'000 + i);
        v.server_timestamp = v.source_timestamp;
        if (op->budget && !op->budget->take(v)) {
          op->continuation_point_out = std::make_unique<Rest>();
          break;
        }
        values.push_back(std::move(v));
      }
      HistoryData data;
      data.data_values = std::move(values);
      op->history_data = ExtensionObject::from(std::move(data));
      op->status = StatusCode::Good;
    }
    co_return OpResult{};
  }
};

// The values of a response stay within the smaller of the server's message size and the
// client's own bound, all nodes together; with neither, a node's values all come.
TEST(HistoryReadOverBudget, TheResponseKeepsWithinTheSmallerBound) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> server_message;  // nullopt: a context without server information
    std::uint32_t client_response;
    std::size_t bound;  // 0: none
  };
  // A client bound of 0 means that the client sets none. Otherwise the smaller one holds: 65536
  // against 16384 gives 16384, and 32768 against 200000 gives 32768. In the last case the server's
  // message size is 4194304 bytes and the configured page size is the one that limits.
  const Case cases[] = {
      {"server's message size", 65536, 0, 65536},
      {"client's smaller bound", 65536, 16384, 16384},
      {"server's smaller size", 32768, 200000, 32768},
      {"no bound at all", std::nullopt, 0, 0},
      {"the server's page, its message and the client's far larger", 4U << 20, 0, ServerConfig{}.max_page_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSide server;
    // The message size reaches the request through the server information in the context. Leaving
    // that out gives the case without any bound on the server's side.
    if (c.server_message) {
      auto config = std::make_shared<ServerConfig>();
      config->max_message_size = *c.server_message;
      // The context is const behind its pointer, so it is copied, changed and put in place before
      // the request is made.
      auto ctx = std::make_shared<ServerContext>(*server.context);
      ctx->info = std::make_shared<ServerInfo>(config, nullptr, nullptr, BuildInfo{});
      server.context = ctx;
    }
    server.managers = {std::make_shared<Filler>()};
    // Three nodes share the room, each starting without a continuation point.
    ServiceRequest request{tarnwick_core::RequestMessage(raw_read(std::vector<ByteString>(3))), 7, 42, server.context,
                           server.session, UserIdentity{"operator", false}, 1};
    request.max_response_size = c.client_response;
    auto r = run(handle_service(server.managers, std::move(request)));
    auto* response = r.response.get_if<HistoryReadResponse>();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->results->size(), 3U);
    // Adds up the encoded size of the values alone, over all three nodes. The rest of the response
    // needs room too, so this sum has to stay within the bound.
    std::size_t bytes = 0;
    std::size_t values = 0;
    for (const auto& result : *response->results) {
      // Running out of room is no error for a node; it shows in the continuation point only.
      EXPECT_EQ(result.status_code, StatusCode::Good);
      const auto page = tarnwick_server::history_page_of(result.history_data);
      const auto* data = page ? &*page : nullptr;
      ASSERT_TRUE(data && data->data_values);
      values += data->data_values->size();
      for (const auto& v : *data->data_values) bytes += v.byte_len(tarnwick_types::EncodingContext());
    }
    // All three nodes return everything, 60,000 values together, and the size checks below do not
    // apply.
    if (c.bound == 0) {
      EXPECT_EQ(values, 3U * 20000U);
      continue;
    }
    EXPECT_LE(bytes, c.bound);
    // Most of the room goes to values: the frame set aside is small beside the bound.
    EXPECT_GT(bytes, c.bound / 2);
    // The nodes the room ran out for say where to go on.
    EXPECT_FALSE((*response->results)[2].continuation_point.is_null());
  }
}

// A page refused because not one value fits what the client takes reads nothing, so the points it
// named stay the client's: asked again with room, each goes on where it was.
TEST(HistoryReadOverBudget, ARefusedPageKeepsItsPoints) {
  ServerSide server;
  server.managers = {std::make_shared<Filler>()};
  // Room for a good number of values but far from 20,000, so the first answer has to leave points
  // behind.
  server.client_bound = 16384;
  auto first = server.answer<HistoryReadResponse>(raw_read(std::vector<ByteString>(2)));
  ASSERT_TRUE(first.results && first.results->size() == 2);
  std::vector<ByteString> points;
  for (const auto& r : *first.results) points.push_back(r.continuation_point);
  // The second node must have been cut short, or there would be nothing to continue. Its point is
  // the one to follow through the refusal.
  ASSERT_FALSE(points[1].is_empty());

  server.client_bound = 64;  // not even the frame around one value fits
  // The list of points is copied into the request, so the same ones can be sent again afterwards.
  EXPECT_EQ(fault_of(server.call(raw_read(points))), StatusCode::BadResponseTooLarge);

  server.client_bound = 16384;
  // Had the refused request used the points up, they would now be reported as invalid.
  auto again = server.answer<HistoryReadResponse>(raw_read(points));
  ASSERT_TRUE(again.results && again.results->size() == 2);
  for (const auto& r : *again.results) EXPECT_EQ(r.status_code, StatusCode::Good);
}

}  // namespace

}  // namespace svc_history_test
