// QueryFirst and QueryNext: the checks and parsing in front of the managers, the limits, and the
// continuation across calls with a manager that answers queries.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/node_manager/query.hpp"

namespace svc_query_test {

namespace {

using namespace svc_test;

// Finds `total` data sets (each with a text value of `payload` characters), handing them out as
// far as the call's limit and the page's room allow.
class CountingManager final : public NodeManager {
 public:
  explicit CountingManager(std::size_t total, std::size_t payload = 0) : total_(total), payload_(payload) {}
  bool owns_node(const NodeId&) const override { return false; }
  std::string_view name() const override { return "counting"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  asio::awaitable<OpResult> query(const RequestContext&, QueryRequest& q) override {
    std::size_t next = 0;
    if (auto* resumed = continuation_as<Offset>(q.input_continuation_point)) next = resumed->next;
    seen_limits.push_back(q.max_data_sets);
    while (next < total_ && q.data_sets.size() < q.max_data_sets) {
      QueryDataSet set;
      set.node_id = ExpandedNodeId(NodeId(1, static_cast<std::uint32_t>(next)));
      if (payload_ != 0) set.values = std::vector<Variant>{Variant(UAString(std::string(payload_, 'x')))};
      static const EncodingContext context;
      if (q.budget && !q.budget->take_bytes(set.byte_len(context))) break;
      q.data_sets.push_back(std::move(set));
      ++next;
    }
    if (next < total_) {
      auto state = std::make_unique<Offset>();
      state->next = next;
      q.next_continuation_point = std::move(state);
    }
    co_return OpResult{};
  }
  std::vector<std::size_t> seen_limits;

 private:
  struct Offset final : ContinuationState {
    std::size_t next = 0;
  };
  std::size_t total_;
  std::size_t payload_;
};

class SilentManager final : public NodeManager {
 public:
  bool owns_node(const NodeId&) const override { return false; }
  std::string_view name() const override { return "silent"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
};

QueryFirstRequest query(std::vector<std::uint32_t> attributes = {13}, std::uint32_t max_data_sets = 0) {
  QueryFirstRequest r;
  NodeTypeDescription t;
  t.type_definition_node = ExpandedNodeId(NodeId(0, 58U));
  t.include_sub_types = true;
  t.data_to_return.emplace();
  for (auto a : attributes) {
    QueryDataDescription d;
    d.attribute_id = a;
    t.data_to_return->push_back(d);
  }
  r.node_types = std::vector<NodeTypeDescription>{t};
  r.max_data_sets_to_return = max_data_sets;
  return r;
}

TEST(QueryFirst, ChecksComeFirst) {
  ServerSide s;
  s.managers = {std::make_shared<SilentManager>()};
  ServiceLimits limits;
  limits.max_node_types_per_query = 1;
  s.set_limits(limits);

  QueryFirstRequest none;
  EXPECT_EQ(fault_of(s.call(none)), StatusCode::BadNothingToDo);
  auto two = query();
  two.node_types->push_back(two.node_types->front());
  EXPECT_EQ(fault_of(s.call(two)), StatusCode::BadTooManyOperations);
  auto viewed = query();
  viewed.view.view_id = NodeId(1, 5U);
  EXPECT_EQ(fault_of(s.call(viewed)), StatusCode::BadViewIdUnknown);

  // Attribute ids 0 and 28 are not attributes: the node type is refused, entry by entry.
  auto bad = s.answer<QueryFirstResponse>(query({13, 0, 28}));
  EXPECT_EQ(bad.response_header.service_result, StatusCode::BadInvalidArgument);
  ASSERT_TRUE(bad.parsing_results && bad.parsing_results->size() == 1U);
  EXPECT_EQ((*bad.parsing_results)[0].status_code, StatusCode::BadInvalidArgument);
  EXPECT_EQ((*bad.parsing_results)[0].data_status_codes,
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadAttributeIdInvalid,
                                     StatusCode::BadAttributeIdInvalid}));
  EXPECT_FALSE(bad.query_data_sets);

  // Past the checks, managers that answer no query give their status as the service result.
  auto unsupported = s.answer<QueryFirstResponse>(query());
  EXPECT_EQ(unsupported.response_header.service_result, StatusCode::BadServiceUnsupported);
  ASSERT_TRUE(unsupported.parsing_results && unsupported.parsing_results->size() == 1U);
  EXPECT_EQ((*unsupported.parsing_results)[0].status_code, StatusCode::Good);
  EXPECT_TRUE(unsupported.continuation_point.is_null());
}

TEST(QueryFirst, LimitsAndContinuationAcrossQueryNext) {
  ServerSide s;
  auto counting = std::make_shared<CountingManager>(7);
  s.managers = {counting};
  ServiceLimits limits;
  limits.max_data_sets_per_query = 5;
  limits.max_query_continuation_points = 1;
  s.set_limits(limits);
  s.session = std::make_shared<SessionServiceState>(SessionServiceState::Limits{10, 10, 1});

  // 0 asks for the server's limit, and so does anything above it.
  (void)s.answer<QueryFirstResponse>(query({13}, 0));
  (void)s.answer<QueryFirstResponse>(query({13}, 50));
  EXPECT_EQ(counting->seen_limits, (std::vector<std::size_t>{5, 5}));
  s.session = std::make_shared<SessionServiceState>(SessionServiceState::Limits{10, 10, 1});

  auto first = s.answer<QueryFirstResponse>(query({13}, 3));
  EXPECT_EQ(first.response_header.service_result, StatusCode::Good);
  ASSERT_TRUE(first.query_data_sets);
  EXPECT_EQ(first.query_data_sets->size(), 3U);
  ASSERT_FALSE(first.continuation_point.is_null());

  // The session holds one point at most: a second query keeps its data but gets none.
  auto crowded = s.answer<QueryFirstResponse>(query({13}, 3));
  EXPECT_EQ(crowded.response_header.service_result, StatusCode::BadNoContinuationPoints);
  EXPECT_EQ(crowded.query_data_sets.value_or(std::vector<QueryDataSet>{}).size(), 3U);

  std::vector<std::uint32_t> ids;
  for (const auto& d : *first.query_data_sets) ids.push_back(*d.node_id.node_id.identifier.numeric());
  auto point = first.continuation_point;
  for (int i = 0; i < 5 && !point.is_null(); ++i) {
    QueryNextRequest next;
    next.continuation_point = point;
    auto r = s.answer<QueryNextResponse>(next);
    EXPECT_EQ(r.response_header.service_result, StatusCode::Good);
    for (const auto& d : r.query_data_sets.value_or(std::vector<QueryDataSet>{}))
      ids.push_back(*d.node_id.node_id.identifier.numeric());
    point = r.revised_continuation_point;
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));

  // A released point answers Good once and is gone afterwards.
  auto again = s.answer<QueryFirstResponse>(query({13}, 3));
  ASSERT_FALSE(again.continuation_point.is_null());
  QueryNextRequest release;
  release.release_continuation_point = true;
  release.continuation_point = again.continuation_point;
  auto released = s.call(release);
  EXPECT_EQ(fault_of(released), StatusCode::Good);
  EXPECT_EQ(fault_of(s.call(release)), StatusCode::BadContinuationPointInvalid);
}

// A hundred data sets of about 1 kB each, to a server whose pages are 8 kB and whose messages
// and client take far more: each answer keeps within the page, with a continuation point while
// data sets are owed, and across QueryNext every data set arrives once.
TEST(QueryPages, KeepToTheirBudget) {
  constexpr std::size_t kPage = 8192;
  ServerSide s;
  auto config = std::make_shared<ServerConfig>();
  config->max_page_bytes = kPage;
  auto ctx = std::make_shared<ServerContext>(*s.context);
  ctx->info = std::make_shared<ServerInfo>(config, nullptr, nullptr, BuildInfo{});
  s.context = ctx;
  s.managers = {std::make_shared<CountingManager>(100, 1000)};
  ServiceLimits limits;
  limits.max_data_sets_per_query = 1000;
  limits.max_query_continuation_points = 10;
  s.set_limits(limits);

  static const EncodingContext context;
  std::vector<std::uint32_t> ids;
  auto first = s.call(query({13}, 0));
  std::vector<std::size_t> pages{first.response.byte_len(context)};
  const auto* body = first.response.get_if<QueryFirstResponse>();
  ASSERT_TRUE(body) << "a fault: " << fault_of(first).text();
  for (const auto& d : body->query_data_sets.value_or(std::vector<QueryDataSet>{}))
    ids.push_back(*d.node_id.node_id.identifier.numeric());
  auto point = body->continuation_point;
  for (int i = 0; i < 100 && !point.is_null(); ++i) {
    QueryNextRequest next;
    next.continuation_point = point;
    auto r = s.call(next);
    pages.push_back(r.response.byte_len(context));
    const auto* more = r.response.get_if<QueryNextResponse>();
    ASSERT_TRUE(more) << "a fault: " << fault_of(r).text();
    EXPECT_EQ(more->response_header.service_result, StatusCode::Good);
    for (const auto& d : more->query_data_sets.value_or(std::vector<QueryDataSet>{}))
      ids.push_back(*d.node_id.node_id.identifier.numeric());
    point = more->revised_continuation_point;
  }
  EXPECT_GT(pages.size(), 10U) << "a hundred kilobytes in pages of eight";
  for (auto bytes : pages) EXPECT_LE(bytes, kPage);
  std::vector<std::uint32_t> expected(100);
  for (std::uint32_t i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(ids, expected);
}

}  // namespace

}  // namespace svc_query_test
