// Answers that can be paged go one page at a time, whatever message size the client and the
// server take: a client whose Hello accepts any size gets Browse and history pages within the
// server's page and continuation points for the rest, and peers that pipeline history reads
// and read nothing cost the simulator a few pages each, not a few messages of the ceiling.
// Driven by raw peers through the simulator's public port, as its defaults ship.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "heap_peak.hpp"
#include "raw_client.hpp"
#include "sim_fixture.hpp"
#include "tarnwick/server/config.hpp"
#include "unread_peer.hpp"

namespace pages_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::letters;
using server_test::RawChannel;
using ua::StatusCode;
using Clock = std::chrono::steady_clock;

const std::size_t kPage = tarnwick_server::ServerConfig{}.max_page_bytes;

using Sim = sim_test::DefaultSim;

// A raw channel from `from` (any loopback address) with an activated anonymous session; its
// Hello takes answers of any size. `receive_buffer`: the socket's, bytes (0: the system's).
std::unique_ptr<RawChannel> session_of(Sim& sim, const std::string& from = {}, int receive_buffer = 0) {
  auto raw = std::make_unique<RawChannel>(sim.port(), sim.url(), from, receive_buffer);
  EXPECT_TRUE(server_test::open_anonymous(*raw));
  return raw;
}

const ua::NodeId kLevel(2, ua::UAString("Storage.T301.Level"));

// The tank level's raw history over all time, newest first, named `times` times; with points,
// each named node goes on behind its point.
ua::HistoryReadRequest level_history(std::size_t times, const std::vector<ua::ByteString>& points = {}) {
  ua::ReadRawModifiedDetails details;
  details.end_time = ua::DateTime::now();
  ua::HistoryReadRequest read;
  read.history_read_details = ua::ExtensionObject::from(std::move(details));
  read.timestamps_to_return = ua::TimestampsToReturn::Source;
  std::vector<ua::HistoryReadValueId> ids(points.empty() ? times : points.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i].node_id = kLevel;
    if (!points.empty()) ids[i].continuation_point = points[i];
  }
  read.nodes_to_read = std::move(ids);
  return read;
}

// PropertyType (every property of the standard namespace points to it), named 1,000 times,
// Inverse, every reference type, every field: a request of some 17 kB.
ua::BrowseRequest busy_browse() {
  ua::BrowseDescription d;
  d.node_id = ua::NodeId(0, 68U);
  d.browse_direction = ua::BrowseDirection::Inverse;
  d.include_subtypes = true;
  d.result_mask = 63;
  ua::BrowseRequest request;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(1000, d);
  return request;
}

// One page as it arrived: its size, status, what it carried and the points it handed out.
struct Page {
  std::size_t bytes = 0;
  StatusCode status = StatusCode::BadNoData;
  std::size_t items = 0;  // references or values
  std::vector<ua::ByteString> points;
};

Page page_of(const std::optional<tarnwick_core::ResponseMessage>& answer) {
  Page page;
  if (!answer) return page;
  static const ua::EncodingContext context;
  page.bytes = answer->byte_len(context);
  page.status = answer->response_header().service_result;
  auto browsed = [&](const std::optional<std::vector<ua::BrowseResult>>& results) {
    for (const auto& r : results.value_or(std::vector<ua::BrowseResult>{})) {
      page.items += r.references ? r.references->size() : 0;
      if (!r.continuation_point.is_null()) page.points.push_back(r.continuation_point);
    }
  };
  if (const auto* r = answer->get_if<ua::BrowseResponse>()) browsed(r->results);
  if (const auto* r = answer->get_if<ua::BrowseNextResponse>()) browsed(r->results);
  if (const auto* r = answer->get_if<ua::HistoryReadResponse>()) {
    for (const auto& result : r->results.value_or(std::vector<ua::HistoryReadResult>{})) {
      if (const auto* data = result.history_data.as<ua::HistoryData>(); data && data->data_values)
        page.items += data->data_values->size();
      if (!result.continuation_point.is_null()) page.points.push_back(result.continuation_point);
    }
  }
  return page;
}

}  // namespace

// A client whose Hello takes answers of any size (the server's Acknowledge says 4 MiB) asks for
// the busy Browse and for a hundred times the tank level's history over all time, and goes on
// behind the points it is given once. Each answer is one page: within the server's page size,
// Good, carrying references or values, and handing out points for the rest.
TEST(PagesKeepToTheirBudget, HistoryAndBrowseToAClientThatTakesAnySize) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  auto raw = session_of(sim);

  struct Step {
    const char* what;
    std::function<void(RawChannel&, const Page& before)> ask;
  };
  const Step steps[] = {
      {"Browse of PropertyType x 1,000", [](RawChannel& r, const Page&) { r.send(busy_browse()); }},
      {"BrowseNext of its points",
       [](RawChannel& r, const Page& before) {
         ua::BrowseNextRequest next;
         next.continuation_points = before.points;
         r.send(std::move(next));
       }},
      {"HistoryRead of the tank level x 100", [](RawChannel& r, const Page&) { r.send(level_history(100)); }},
      {"HistoryRead behind its points", [](RawChannel& r, const Page& before) { r.send(level_history(0, before.points)); }},
  };
  Page last;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.ask(*raw, last);
    last = page_of(raw->whole_answer(60s));
    ::testing::Test::RecordProperty(fmt::format("page_bytes {}", step.what), std::to_string(last.bytes));
    EXPECT_EQ(last.status, StatusCode::Good);
    EXPECT_GT(last.items, 0U);
    EXPECT_LE(last.bytes, kPage) << "a page of " << last.items << " references or values";
    EXPECT_FALSE(last.points.empty()) << "nothing owed after one page";
  }
}

// 18 peers, each from an address of its own with a 4 kB receive buffer, pipeline 300 raw history
// reads of a hundred times the tank level over all time, and read nothing; a well-formed client
// reads the server's state meanwhile. What the server holds for each is what its connection may
// owe, the pages its running reads build and one answer queued past the bound: a few pages, each
// kept as its encoded bytes once a node's values are taken, so the heap grows by less than kPerPeer
// a peer over them all. Pages kept as their values (some ten times their bytes) made it 227 MB
// for the 18, 12.6 MB a peer; answers of the message's ceiling, 4 MiB encoded, some 72 MB a peer.
TEST(PagesKeepToTheirBudget, UnreadHistoryPeers) {
  constexpr int kPeers = 18;
  constexpr std::size_t kReads = 300;
  constexpr std::size_t kPerPeer = 6U << 20;
  constexpr std::size_t kBound = kPeers * kPerPeer;
  constexpr auto kWatch = 8s;  // within the 10 s after which the server lets an undrained peer go
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  auto good = session_of(sim, "127.0.0.1");
  std::vector<std::unique_ptr<RawChannel>> peers;
  std::vector<std::vector<server_test::Bytes>> requests;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(session_of(sim, fmt::format("127.0.0.{}", 2 + i), 4096));
    requests.push_back(server_test::pipelined(*peers.back(), kReads, [] { return level_history(100); }));
  }
  auto state = [&] {
    ua::ReadRequest read;
    read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
    return good->status_of(good->call(std::move(read)));
  };
  ASSERT_EQ(state(), StatusCode::Good);

  const std::size_t before = server_test::new_heap_bytes();
  server_test::reset_new_heap_peak();
  std::size_t answered = 0, asked = 0;
  {
    std::vector<std::unique_ptr<server_test::Sender>> senders;
    for (int i = 0; i < kPeers; ++i)
      senders.push_back(std::make_unique<server_test::Sender>(peers[i]->peer, std::move(requests[i]), kWatch + 2s));
    const auto until = Clock::now() + kWatch;
    while (Clock::now() < until) {
      ++asked;
      if (state() == StatusCode::Good) ++answered;
      std::this_thread::sleep_for(200ms);
    }
    const std::size_t peak = server_test::new_heap_peak_bytes() - before;
    ::testing::Test::RecordProperty("heap_peak_bytes", std::to_string(peak));
    std::size_t sent = 0;
    for (const auto& s : senders) sent += s->sent();
    EXPECT_LT(peak, kBound) << "the heap grew by " << peak << " bytes for " << kPeers << " peers that read nothing ("
                            << sent << " requests sent)";
    // The peers go: what they hold is let go with them.
    for (auto& p : peers) p->peer.reset();
  }
  EXPECT_EQ(answered, asked) << "a well-formed client was not answered while the peers waited";
}

}  // namespace pages_e2e_test
