// A raw HistoryRead of a hundred nodes over all their history, with no limit of values, against
// the bench simulator as it runs by default: the server answers with what fits one response and
// continuation points for the rest, and following them brings every node's history in order. A
// client whose Hello takes smaller messages than the server's gets pages that fit its own. A
// processed read of a hundred nodes comes in pages the same way, and a Read sent behind a
// processed read of one node is answered before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raw_client.hpp"
#include "sim_fixture.hpp"

namespace sim_history_budget_interop_test {

namespace {

namespace ua = tarnwick_types;
using sim_test::NodeId;
using sim_test::StatusCode;

// The simulator's default largest message (what its Acknowledge announces); a response must fit it.
constexpr std::size_t kMaxMessage = 4U << 20;
// A client's Hello that takes only messages of 64 KiB (and says no bound in CreateSession), and
// one that takes more than the server sends.
constexpr std::size_t kSmallClientMessage = 65536;
constexpr std::size_t kLargeClientMessage = 16777216;
constexpr std::size_t kNodes = 100;

struct Page {
  bool answered = false;
  std::vector<StatusCode> statuses;
  std::vector<std::vector<ua::DataValue>> values;
  std::vector<ua::ByteString> continuation_points;
};

asio::awaitable<Page> read_page(tarnwick_client::Session& s, const ua::ExtensionObject& details,
                                const std::vector<NodeId>& nodes, const std::vector<ua::ByteString>& points) {
  ua::HistoryReadRequest request;
  request.history_read_details = details;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::HistoryReadValueId> ids;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ua::HistoryReadValueId v;
    v.node_id = nodes[i];
    v.continuation_point = points[i];
    ids.push_back(std::move(v));
  }
  request.nodes_to_read = std::move(ids);
  auto response = co_await sim_test::call_service<ua::HistoryReadResponse>(s, std::move(request));
  Page page;
  if (!response || !response->results || response->results->size() != nodes.size()) co_return page;
  page.answered = true;
  for (auto& r : *response->results) {
    page.statuses.push_back(r.status_code);
    const auto* data = r.history_data.as<ua::HistoryData>();
    page.values.push_back(data && data->data_values ? *data->data_values : std::vector<ua::DataValue>{});
    page.continuation_points.push_back(r.continuation_point);
  }
  co_return page;
}

bool open(const ua::ByteString& point) { return !point.is_null() && !point.view().empty(); }

// The pages of one read of `nodes`, each node's continuation points followed until none is left.
struct AllPages {
  std::vector<std::vector<ua::DataValue>> values;  // per node, in the order they came
  std::vector<std::string> faults;
  std::size_t pages = 0;
  std::size_t largest_page = 0;
  bool finished = false;
};

asio::awaitable<void> read_all_pages(tarnwick_client::Session& s, const ua::ExtensionObject& details,
                                     const std::vector<NodeId>& nodes, AllPages& all) {
  all.values.assign(nodes.size(), {});
  std::vector<std::size_t> asked(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) asked[i] = i;
  std::vector<ua::ByteString> points(nodes.size());
  // Each page carries at least a few thousand values, so a thousand pages is far more than the
  // read needs.
  for (int round = 0; round < 1000 && !asked.empty(); ++round) {
    std::vector<NodeId> ids;
    for (auto i : asked) ids.push_back(nodes[i]);
    auto page = co_await read_page(s, details, ids, points);
    if (!page.answered) {
      all.faults.push_back("round " + std::to_string(round) + " was not answered with results");
      co_return;
    }
    ++all.pages;
    std::size_t bytes = 0;
    std::vector<std::size_t> next;
    std::vector<ua::ByteString> next_points;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (!page.statuses[k].is_good()) all.faults.push_back("node status " + std::string(page.statuses[k].name()));
      for (auto& v : page.values[k]) {
        bytes += v.byte_len(ua::EncodingContext());
        all.values[asked[k]].push_back(std::move(v));
      }
      if (open(page.continuation_points[k])) {
        next.push_back(asked[k]);
        next_points.push_back(page.continuation_points[k]);
      }
    }
    all.largest_page = std::max(all.largest_page, bytes);
    asked = std::move(next);
    points = std::move(next_points);
  }
  all.finished = asked.empty();
}

// The plant's two historized variables, fifty times each.
std::vector<NodeId> hundred_nodes() {
  std::vector<NodeId> nodes;
  for (std::size_t i = 0; i < kNodes; ++i)
    nodes.push_back(sim_test::plant(i % 2 == 0 ? "Storage.T301.Level" : "Intake.P101.Speed"));
  return nodes;
}

struct Simulator {
  Simulator() : sim(options()) {}
  opc_engine::sim::SimOptions options() {
    opc_engine::sim::SimOptions o;
    o.port = 0;
    o.pki_dir = dir.path / "sim-pki";
    return o;
  }
  sim_test::TempDir dir;
  sim_test::SimHarness sim;
};

// Reads `details` of the hundred nodes with a client whose Hello takes messages of
// `client_message` bytes, following every continuation point: each page is answered, Good and
// within the message, and the read takes several.
void read_hundred_nodes(const ua::ExtensionObject& details, std::size_t client_message, AllPages& all) {
  Simulator s;
  ASSERT_TRUE(s.sim.ok()) << s.sim.error();
  auto config = sim_test::client_config(s.dir.path);
  config.max_message_size = client_message;
  auto endpoints = sim_test::discover(config, s.sim.url());
  auto none = sim_test::find(endpoints, sim_test::kNone, ua::MessageSecurityMode::None);
  ASSERT_TRUE(none.has_value());
  const auto nodes = hundred_nodes();
  auto out = sim_test::run_session(
      config, *none, tarnwick_client::identity::Anonymous{}, [&](tarnwick_client::Session& session) -> asio::awaitable<void> {
        co_await read_all_pages(session, details, nodes, all);
      });
  ASSERT_TRUE(out.script_done) << out.failure;
  ASSERT_TRUE(all.faults.empty()) << all.faults.front();
  ASSERT_TRUE(all.finished) << "continuation points still open after " << all.pages << " pages";
  EXPECT_LE(all.largest_page, std::min(kMaxMessage, client_message));
  // No single response was allowed to carry it all; a client of small messages takes many.
  EXPECT_GT(all.pages, client_message < kMaxMessage ? 10U : 1U);
}

// Reads everything with a client whose Hello takes messages of `client_message` bytes.
void read_everything(std::size_t client_message) {
  // About 360,000 values in all.
  ua::ReadRawModifiedDetails details;
  details.end_time = ua::DateTime::now();
  details.start_time = ua::DateTime::from_ticks(details.end_time.ticks() - 2 * 3600LL * 10'000'000);
  AllPages all;
  read_hundred_nodes(ua::ExtensionObject::from(details), client_message, all);
  if (::testing::Test::HasFatalFailure()) return;
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::int64_t> times;
    for (const auto& v : all.values[i]) times.push_back(v.source_timestamp ? v.source_timestamp->ticks() : -1);
    // An hour of one value a second; the oldest few may leave the store while the pages come.
    EXPECT_GE(times.size(), 3500U);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "a value came twice";
  }
}

TEST(HistoryReadOverBudget, EverythingComesInPagesThatFitTheMessage) {
  for (const std::size_t client_message : {kLargeClientMessage, kSmallClientMessage}) {
    SCOPED_TRACE(client_message);
    read_everything(client_message);
  }
}

// An Average of the last hour in 10,000 intervals of 360 ms.
ua::ReadProcessedDetails hour_average() {
  ua::ReadProcessedDetails d;
  d.end_time = ua::DateTime::now();
  d.start_time = ua::DateTime::from_ticks(d.end_time.ticks() - 3600LL * 10'000'000);
  d.processing_interval = 360;
  d.aggregate_type = std::vector<NodeId>{NodeId(0, 2342U)};
  return d;
}
constexpr std::size_t kIntervals = 10000;
constexpr std::int64_t kIntervalTicks = 3'600'000;

// Every interval of every node comes, once and in order, in responses that fit the message.
TEST(ProcessedHistoryOverBudget, HundredNodesComeInPagesThatFitTheMessage) {
  const auto details = hour_average();
  AllPages all;
  read_hundred_nodes(ua::ExtensionObject::from(details), kLargeClientMessage, all);
  if (HasFatalFailure()) return;
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(i);
    const auto& values = all.values[i];
    ASSERT_EQ(values.size(), kIntervals);
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_TRUE(values[k].source_timestamp);
      ASSERT_EQ(values[k].source_timestamp->ticks(), details.start_time.ticks() + static_cast<std::int64_t>(k) * kIntervalTicks)
          << "interval " << k;
    }
  }
}

// A Read sent right behind a processed read of one node (its 10,000 intervals fit one response),
// both in one write so the server has both before it starts, is answered first: the node's
// intervals are computed in turns with the server's other requests.
TEST(ProcessedHistoryOverBudget, AReadIsAnsweredWhileOneNodesIntervalsAreComputed) {
  Simulator s;
  ASSERT_TRUE(s.sim.ok()) << s.sim.error();
  const std::string url = s.sim.url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  server_test::RawChannel channel(port, url);
  ASSERT_EQ(server_test::letters(channel.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(channel.create_session(), StatusCode::Good);
  ASSERT_EQ(channel.activate_session(), StatusCode::Good);

  const NodeId level = sim_test::plant("Storage.T301.Level");
  ua::HistoryReadRequest history;
  history.history_read_details = ua::ExtensionObject::from(hour_average());
  history.timestamps_to_return = ua::TimestampsToReturn::Both;
  ua::HistoryReadValueId id;
  id.node_id = level;
  history.nodes_to_read = std::vector<ua::HistoryReadValueId>{id};
  ua::ReadRequest read;
  auto value = ua::ReadValueId::from_node_id(level);
  value.attribute_id = 13;
  read.nodes_to_read = std::vector<ua::ReadValueId>{value};
  const std::uint32_t history_id = channel.next_id++;
  const std::uint32_t read_id = channel.next_id++;
  for (auto* header : {&history.request_header, &read.request_header}) {
    header->authentication_token = channel.authentication_token;
    header->timeout_hint = 30000;
  }
  auto bytes = channel.c.encode(history_id, tarnwick_core::RequestMessage(std::move(history)));
  const auto read_bytes = channel.c.encode(read_id, tarnwick_core::RequestMessage(std::move(read)));
  bytes.insert(bytes.end(), read_bytes.begin(), read_bytes.end());
  ASSERT_TRUE(channel.peer.send(bytes));

  // The answers' last chunks in the order they came, and the history answer's chunks.
  std::vector<std::uint32_t> finished;
  std::vector<tarnwick_core::MessageChunk> history_chunks;
  while (finished.size() < 2) {
    auto chunk = channel.peer.message(std::chrono::seconds(30));
    ASSERT_EQ(server_test::letters(chunk), "MSG") << "after " << finished.size() << " answers";
    const std::uint32_t request = server_test::le32_at(chunk, 20);
    const bool last = chunk[3] == 'F';
    if (request == history_id) history_chunks.emplace_back(std::move(chunk));
    if (last) finished.push_back(request);
  }
  EXPECT_EQ(finished, (std::vector<std::uint32_t>{read_id, history_id})) << "the Read was answered after the HistoryRead";
  channel.c.client.encoding_context()->write()->options() = ua::DecodingOptions::unlimited();
  auto response = tarnwick_core::Chunker::decode_response(history_chunks, channel.c.client);
  ASSERT_TRUE(response.has_value()) << response.error().status.name() << " " << response.error().context;
  const auto* answer = response->get_if<ua::HistoryReadResponse>();
  ASSERT_NE(answer, nullptr) << "answered " << response->response_header().service_result.name();
  ASSERT_TRUE(answer->results && answer->results->size() == 1);
  EXPECT_TRUE((*answer->results)[0].status_code.is_good());
  const auto* data = (*answer->results)[0].history_data.as<ua::HistoryData>();
  ASSERT_TRUE(data && data->data_values);
  EXPECT_EQ(data->data_values->size(), kIntervals);
}

}  // namespace

}  // namespace sim_history_budget_interop_test
