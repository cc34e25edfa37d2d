// A raw HistoryRead of a hundred nodes over all their history, with no limit of values, against
// the bench simulator as it runs by default: the server answers with what fits one response and
// continuation points for the rest, and following them brings every node's history in order. A
// client whose Hello takes smaller messages than the server's gets pages that fit its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim_fixture.hpp"

namespace sim_history_budget_interop_test {

namespace {

namespace ua = tarnwick_types;
using sim_test::NodeId;
using sim_test::StatusCode;

// The simulator's default largest message; a response must fit it.
constexpr std::size_t kMaxMessage = 327675;
// A client's Hello that takes only messages of 64 KiB (and says no bound in CreateSession).
constexpr std::size_t kSmallClientMessage = 65536;
constexpr std::size_t kNodes = 100;

struct Page {
  bool answered = false;
  std::vector<StatusCode> statuses;
  std::vector<std::vector<ua::DataValue>> values;
  std::vector<ua::ByteString> continuation_points;
};

asio::awaitable<Page> read_page(tarnwick_client::Session& s, const ua::ReadRawModifiedDetails& details,
                                const std::vector<NodeId>& nodes, const std::vector<ua::ByteString>& points) {
  ua::HistoryReadRequest request;
  request.history_read_details = ua::ExtensionObject::from(ua::ReadRawModifiedDetails(details));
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

// Reads everything with a client whose Hello takes messages of `client_message` bytes.
void read_everything(std::size_t client_message) {
  sim_test::TempDir dir;
  opc_engine::sim::SimOptions options;
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  sim_test::SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = sim_test::client_config(dir.path);
  config.max_message_size = client_message;
  auto endpoints = sim_test::discover(config, sim.url());
  auto none = sim_test::find(endpoints, sim_test::kNone, ua::MessageSecurityMode::None);
  ASSERT_TRUE(none.has_value());

  // The plant's two historized variables, fifty times each: about 360,000 values in all.
  std::vector<NodeId> nodes;
  for (std::size_t i = 0; i < kNodes; ++i)
    nodes.push_back(sim_test::plant(i % 2 == 0 ? "Storage.T301.Level" : "Intake.P101.Speed"));
  ua::ReadRawModifiedDetails details;
  details.end_time = ua::DateTime::now();
  details.start_time = ua::DateTime::from_ticks(details.end_time.ticks() - 2 * 3600LL * 10'000'000);

  std::vector<std::vector<std::int64_t>> times(kNodes);
  std::vector<std::string> faults;
  std::size_t pages = 0;
  std::size_t largest_page = 0;
  bool finished = false;
  auto out = sim_test::run_session(
      config, *none, tarnwick_client::identity::Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
        std::vector<std::size_t> asked(kNodes);
        for (std::size_t i = 0; i < kNodes; ++i) asked[i] = i;
        std::vector<ua::ByteString> points(kNodes);
        // Each page carries at least a few thousand values, so a thousand pages is far more than
        // the read needs.
        for (int round = 0; round < 1000 && !asked.empty(); ++round) {
          std::vector<NodeId> ids;
          for (auto i : asked) ids.push_back(nodes[i]);
          auto page = co_await read_page(s, details, ids, points);
          if (!page.answered) {
            faults.push_back("round " + std::to_string(round) + " was not answered with results");
            co_return;
          }
          ++pages;
          std::size_t bytes = 0;
          std::vector<std::size_t> next;
          std::vector<ua::ByteString> next_points;
          for (std::size_t k = 0; k < asked.size(); ++k) {
            if (!page.statuses[k].is_good()) faults.push_back("node status " + std::string(page.statuses[k].name()));
            for (const auto& v : page.values[k]) {
              bytes += v.byte_len(ua::EncodingContext());
              times[asked[k]].push_back(v.source_timestamp ? v.source_timestamp->ticks() : -1);
            }
            if (open(page.continuation_points[k])) {
              next.push_back(asked[k]);
              next_points.push_back(page.continuation_points[k]);
            }
          }
          largest_page = std::max(largest_page, bytes);
          asked = std::move(next);
          points = std::move(next_points);
        }
        finished = asked.empty();
      });
  ASSERT_TRUE(out.script_done) << out.failure;
  EXPECT_TRUE(faults.empty()) << faults.front();
  ASSERT_TRUE(finished) << "continuation points still open after " << pages << " pages";
  EXPECT_LE(largest_page, std::min(kMaxMessage, client_message));
  // The read took several responses: no single one was allowed to carry it all.
  EXPECT_GT(pages, 10U);
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(i);
    // An hour of one value a second; the oldest few may leave the store while the pages come.
    EXPECT_GE(times[i].size(), 3500U);
    EXPECT_TRUE(std::is_sorted(times[i].begin(), times[i].end()));
    EXPECT_EQ(std::adjacent_find(times[i].begin(), times[i].end()), times[i].end()) << "a value came twice";
  }
}

TEST(HistoryReadOverBudget, EverythingComesInPagesThatFitTheMessage) {
  for (const std::size_t client_message : {std::size_t{16777216}, kSmallClientMessage}) {
    SCOPED_TRACE(client_message);
    read_everything(client_message);
  }
}

}  // namespace

}  // namespace sim_history_budget_interop_test
