// The largest response a client accepts, as it said in CreateSession, bounds what it gets: a
// history read pages within it, and an answer that cannot carry a single value is refused with
// BadResponseTooLarge rather than answered Good without values (and, for a history read, with a
// continuation point that leads to the next empty page for ever). Driven over loopback with our
// client, as a peer would.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/server/node_manager/node_manager.hpp"
#include "wire_link.hpp"

namespace response_bound_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

namespace {

constexpr std::uint16_t kHistoryNs = 2;

// Owns namespace 2; raw and processed reads each offer 500 values a node and keep only those the
// response's room takes, with a continuation point where the room ran out, as the simulator's
// history does.
class History final : public ts::NodeManager {
 public:
  struct Rest final : ts::ContinuationState {};
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == kHistoryNs; }
  std::string_view name() const override { return "history"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  // Reads of namespace 0 stay on the core manager's fast path.
  bool reads_now() const override { return true; }
  ts::OpResult read_now(const ts::RequestContext&, double, ua::TimestampsToReturn, ts::Items<ts::ReadOperation>) override {
    return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> history_read_raw_modified(const ts::RequestContext&, const ua::ReadRawModifiedDetails&,
                                                          ts::Items<ts::HistoryReadOperation> items,
                                                          ua::TimestampsToReturn) override {
    for (auto* op : items) fill(*op);
    co_return ts::OpResult{};
  }
  asio::awaitable<ts::OpResult> history_read_processed(const ts::RequestContext&, const ua::ReadProcessedDetails&,
                                                       ts::Items<ts::HistoryReadOperation> items,
                                                       ua::TimestampsToReturn) override {
    for (auto* op : items) fill(*op);
    co_return ts::OpResult{};
  }

 private:
  static void fill(ts::HistoryReadOperation& op) {
    std::vector<ua::DataValue> values;
    for (int i = 0; i < 500; ++i) {
      ua::DataValue v(ua::Variant(static_cast<double>(i)));
      v.source_timestamp = ua::DateTime::from_ticks(1'000'000'000 + i);
      v.server_timestamp = v.source_timestamp;
      if (op.budget && !op.budget->take(v)) {
        op.continuation_point_out = std::make_unique<Rest>();
        break;
      }
      values.push_back(std::move(v));
    }
    ua::HistoryData data;
    data.data_values = std::move(values);
    op.history_data = ua::ExtensionObject::from(std::move(data));
    op.status = StatusCode::Good;
  }
};

// What an answer carried: its service result, the values in it and whether it points further.
struct Page {
  std::string status;
  std::size_t values = 0;
  bool continues = false;
  friend bool operator==(const Page&, const Page&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Page& p) {
    return os << p.status << " with " << p.values << " values" << (p.continues ? " and a continuation point" : "");
  }
};

Page history_page(Link& link, ua::ExtensionObject details) {
  ua::HistoryReadRequest request;
  request.history_read_details = std::move(details);
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  ua::HistoryReadValueId node;
  node.node_id = ua::NodeId(kHistoryNs, 1U);
  request.nodes_to_read = std::vector<ua::HistoryReadValueId>{node};
  auto answer = link.call(std::move(request));
  if (!answer) return Page{answer.error()};
  Page page{answer->response_header().service_result.text()};
  const auto* r = answer->get_if<ua::HistoryReadResponse>();
  if (!r || !r->results || r->results->empty()) return page;
  const auto& result = r->results->front();
  if (const auto* data = result.history_data.as<ua::HistoryData>(); data && data->data_values)
    page.values = data->data_values->size();
  page.continues = !result.continuation_point.is_empty();
  return page;
}

Page raw_page(Link& link) { return history_page(link, ua::ExtensionObject::from(ua::ReadRawModifiedDetails{})); }

Page processed_page(Link& link) {
  ua::ReadProcessedDetails details;
  details.processing_interval = 1000;
  details.aggregate_type = std::vector<ua::NodeId>{ua::NodeId(0, 2342U)};
  return history_page(link, ua::ExtensionObject::from(std::move(details)));
}

// A Read of `count` namespace-0 nodes (the server's state, an Int32 each).
Page read_page(Link& link, std::size_t count) {
  ua::ReadRequest read;
  read.timestamps_to_return = ua::TimestampsToReturn::Both;
  read.nodes_to_read = std::vector<ua::ReadValueId>(count, ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U)));
  auto answer = link.call(std::move(read));
  if (!answer) return Page{answer.error()};
  const auto* r = answer->get_if<ua::ReadResponse>();
  return Page{answer->response_header().service_result.text(), r && r->results ? r->results->size() : 0};
}

TEST(TinyResponseBound, AnAnswerThatCannotCarryOneValueIsRefusedAndTheOthersKeepWithinTheBound) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true, ts::NodeManagers{std::make_shared<History>()});
  ASSERT_TRUE(server.started()) << server.why();
  const Page too_large{"BadResponseTooLarge"};
  const struct {
    std::uint32_t bound;  // the session's, 0: none
    const char* what;
    std::function<Page(Link&)> ask;
    std::function<bool(const Page&)> fits;
  } cases[] = {
      {1, "raw history", raw_page, [&](const Page& p) { return p == too_large; }},
      {120, "raw history", raw_page, [&](const Page& p) { return p == too_large; }},
      {300, "raw history", raw_page, [&](const Page& p) { return p == too_large; }},
      {1, "processed history", processed_page, [&](const Page& p) { return p == too_large; }},
      {300, "processed history", processed_page, [&](const Page& p) { return p == too_large; }},
      {1, "Read of one value", [](Link& l) { return read_page(l, 1); }, [&](const Page& p) { return p == too_large; }},
      {300, "Read of 40 values", [](Link& l) { return read_page(l, 40); },
       [&](const Page& p) { return p == too_large; }},
      // Room for some of the values: a page of them, and a continuation point for the rest.
      {4000, "raw history", raw_page,
       [](const Page& p) { return p.status == "Good" && p.values > 0 && p.values < 500 && p.continues; }},
      {4000, "processed history", processed_page,
       [](const Page& p) { return p.status == "Good" && p.values > 0 && p.values < 500 && p.continues; }},
      {300, "Read of one value", [](Link& l) { return read_page(l, 1); },
       [](const Page& p) { return p == Page{"Good", 1}; }},
      {4000, "Read of 40 values", [](Link& l) { return read_page(l, 40); },
       [](const Page& p) { return p == Page{"Good", 40}; }},
      // No bound of the client's own: the server's message size holds.
      {0, "raw history", raw_page, [](const Page& p) { return p == Page{"Good", 500}; }},
      {0, "Read of 40 values", [](Link& l) { return read_page(l, 40); },
       [](const Page& p) { return p == Page{"Good", 40}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with a bound of {} bytes", c.what, c.bound));
    Link link(client_config(dir.path), server.url());
    ASSERT_TRUE(link.create(server.url(), 60000, c.bound));
    ASSERT_TRUE(link.activate(Link::anonymous()));
    const Page page = c.ask(link);
    EXPECT_TRUE(c.fits(page)) << page;
    // The session goes on (a bound of one byte leaves no room for any answer).
    if (c.bound != 1) EXPECT_EQ(link.read_state().text(), "Good");
  }
}

}  // namespace

}  // namespace response_bound_test
