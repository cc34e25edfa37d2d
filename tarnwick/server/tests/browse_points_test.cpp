// The memory all sessions' browse continuation points share: one session that piles up points
// does not lock every other client out of paging a wide node. Driven over loopback with our
// client as peers would, and step by step through the sessions' own state where the order of
// what gives way matters.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/server/node_services.hpp"
#include "wire_link.hpp"

namespace browse_points_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

namespace {

const ua::NodeId kBaseDataType(0, 24U);

// A server with the node services and a browse-point budget of `budget` bytes.
struct Rig {
  explicit Rig(std::size_t budget) {
    auto config = test_config(dir.path, random_text("pw-"));
    config.max_browse_continuation_point_bytes = budget;
    server.emplace(std::move(config), true, ts::NodeManagers{}, [this](ts::ServerBuilder& builder) {
      builder.service_builder([this](const std::shared_ptr<ts::ServerInfo>& info) {
        services = std::make_shared<ts::NodeServices>(info);
        return services;
      });
    });
  }
  std::string url() const { return server->url(); }
  std::size_t browse_point_bytes() {
    return server->on_server([&] { return services->browse_point_bytes(); });
  }

  TempDir dir;
  std::shared_ptr<ts::NodeServices> services;
  std::optional<RunningServer> server;
};

ua::BrowseRequest browse_of(const ua::NodeId& node, std::size_t count, std::uint32_t per_node) {
  ua::BrowseRequest request;
  request.requested_max_references_per_node = per_node;
  ua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(count, d);
  return request;
}

// Browses `node` `count` times over, one reference a node: each answer leaves a point (or none,
// refused).
std::vector<ua::ByteString> browse_leaving_points(Link& link, const ua::NodeId& node, std::size_t count) {
  std::vector<ua::ByteString> points;
  auto answer = link.call(browse_of(node, count, 1));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  if (r && r->results)
    for (const auto& result : *r->results) points.push_back(result.continuation_point);
  return points;
}

// BrowseNext of one point: its status.
StatusCode browse_next(Link& link, const ua::ByteString& point, bool release = false) {
  ua::BrowseNextRequest request;
  request.release_continuation_points = release;
  request.continuation_points = std::vector<ua::ByteString>{point};
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseNextResponse>() : nullptr;
  if (!r || !r->results || r->results->size() != 1) return StatusCode::BadUnexpectedError;
  return r->results->front().status_code;
}

// What paging one node gave: its references and the status that ended it.
struct Paged {
  std::size_t references = 0;
  StatusCode status = StatusCode::Good;
  int pages = 0;
};

// Browses `node` `per_page` references at a time and pages it to its end as a client's loop
// does, calling `between` before each BrowseNext.
Paged page_whole(Link& link, const ua::NodeId& node, std::uint32_t per_page, const std::function<void()>& between) {
  Paged paged;
  auto answer = link.call(browse_of(node, 1, per_page));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  if (!r || !r->results || r->results->size() != 1) return Paged{0, StatusCode::BadUnexpectedError};
  auto take = [&](const ua::BrowseResult& result) {
    paged.status = result.status_code;
    paged.references += result.references ? result.references->size() : 0;
    ++paged.pages;
    return result.status_code.is_good() ? result.continuation_point : ua::ByteString();
  };
  ua::ByteString point = take(r->results->front());
  while (!point.is_empty() && paged.pages < 1000) {
    if (between) between();
    ua::BrowseNextRequest next;
    next.continuation_points = std::vector<ua::ByteString>{point};
    auto more = link.call(std::move(next));
    const auto* m = more ? more->get_if<ua::BrowseNextResponse>() : nullptr;
    if (!m || !m->results || m->results->size() != 1) return Paged{paged.references, StatusCode::BadUnexpectedError};
    point = take(m->results->front());
  }
  return paged;
}

// Points that all hold the same references, so each counts alike in the budget.
struct SameSizePoints {
  SameSizePoints() {
    for (int i = 0; i < 20; ++i) {
      ua::ReferenceDescription r;
      r.node_id = ua::ExpandedNodeId(ua::NodeId(2, "Plant.Reference." + std::to_string(i)));
      ready.push_back(std::move(r));
    }
  }
  ts::BrowseContinuationPoint make() const {
    ts::BrowseContinuationPoint p;
    p.ready = ready;
    return p;
  }
  std::size_t size() const { return ts::held_bytes(make()); }
  std::deque<ua::ReferenceDescription> ready;
};

}  // namespace

// The holder fills the budget with one-reference answers of a wide node and goes on asking
// between the pages of another client's browse: that client's Browse still gets its point and
// pages the node whole, the holder's points that gave way are its oldest, and a client within
// its fair part keeps every point.
TEST(NoSessionHoldsEveryBrowsePoint, AnotherClientPagesAWideNodeWholeWhileOneHoldsTheBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  Rig rig(kBudget);
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  Link victim(config, rig.url());
  ASSERT_TRUE(victim.create_and_activate(rig.url()));
  const auto whole = page_whole(victim, kBaseDataType, 0, nullptr);
  ASSERT_EQ(whole.status, StatusCode::Good) << whole.status.name();
  ASSERT_GT(whole.references, 10u);

  Link modest(config, rig.url());
  ASSERT_TRUE(modest.create_and_activate(rig.url()));
  const auto modest_points = browse_leaving_points(modest, kBaseDataType, 2);
  ASSERT_EQ(modest_points.size(), 2u);
  for (const auto& p : modest_points) ASSERT_FALSE(p.is_empty());
  const std::size_t one_point = rig.browse_point_bytes() / 2;
  ASSERT_GT(one_point, 0u);

  Link holder(config, rig.url());
  ASSERT_TRUE(holder.create_and_activate(rig.url()));
  std::vector<ua::ByteString> held;
  const std::size_t per_request = kBudget / one_point / 4 + 1;
  auto ask_more = [&] {
    for (auto& p : browse_leaving_points(holder, kBaseDataType, per_request))
      if (!p.is_empty()) held.push_back(std::move(p));
  };
  for (int i = 0; i < 6; ++i) ask_more();
  ASSERT_GT(rig.browse_point_bytes() + one_point, kBudget) << "the holder did not fill the budget";

  // Five references a page: the node owes a point after every page but the last.
  const auto paged = page_whole(victim, kBaseDataType, 5, ask_more);
  EXPECT_EQ(paged.status, StatusCode::Good) << paged.status.name();
  EXPECT_EQ(paged.references, whole.references);
  EXPECT_GT(paged.pages, 2);
  EXPECT_LE(rig.browse_point_bytes(), kBudget);

  // The holder's points in the order it got them: those that gave way come first, the rest work.
  std::vector<bool> valid;
  for (const auto& p : held) valid.push_back(browse_next(holder, p, true) == StatusCode::Good);
  const auto lost = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), false));
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, valid.size());
  EXPECT_TRUE(std::is_partitioned(valid.begin(), valid.end(), [](bool v) { return !v; }));
  for (const auto& p : modest_points) EXPECT_EQ(browse_next(modest, p), StatusCode::Good);
}

// Who gives way, step by step: the session holding the most, oldest point first, while it holds
// more than its fair part and, once it has given way, no less than the one asking would; a
// point refused costs nobody one.
TEST(NoSessionHoldsEveryBrowsePoint, TheLargestHolderGivesWayOldestFirstDownToTheOneAsking) {
  const SameSizePoints points;
  const std::size_t size = points.size();
  // Room for six points.
  auto budget = std::make_shared<ts::BrowsePointBudget>(6 * size + size / 2);
  ts::SessionServiceState holder(ts::SessionServiceState::Limits{}, budget);
  ts::SessionServiceState modest(ts::SessionServiceState::Limits{}, budget);
  ts::SessionServiceState newcomer(ts::SessionServiceState::Limits{}, budget);
  std::vector<ua::ByteString> holder_points;
  for (int i = 0; i < 5; ++i) holder_points.push_back(*holder.store_browse(points.make()));
  const auto modest_point = *modest.store_browse(points.make());
  struct Step {
    const char* what;
    ts::SessionServiceState* asking;
    bool stored;
    std::size_t holder, modest, newcomer;
  };
  const Step steps[] = {
      {"full: the holder of five gives way to one holding none", &newcomer, true, 4, 1, 1},
      {"and again, still holding more", &newcomer, true, 3, 1, 2},
      {"two left would be fewer than the newcomer's three", &newcomer, false, 3, 1, 2},
      {"nobody holds more than the holder itself", &holder, false, 3, 1, 2},
      {"three is past a third of the budget: it gives way to one holding one", &modest, true, 2, 2, 2},
      {"everyone at its fair part", &newcomer, false, 2, 2, 2},
      {"a holder at its fair part keeps its points for the others too", &modest, false, 2, 2, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto refused = ts::SessionServiceState::Refused::No;
    EXPECT_EQ(s.asking->store_browse(points.make(), &refused).has_value(), s.stored);
    EXPECT_EQ(refused, s.stored ? ts::SessionServiceState::Refused::No : ts::SessionServiceState::Refused::NoRoom);
    EXPECT_EQ(holder.browse_count(), s.holder);
    EXPECT_EQ(modest.browse_count(), s.modest);
    EXPECT_EQ(newcomer.browse_count(), s.newcomer);
    EXPECT_LE(budget->held_bytes(), budget->max_bytes());
  }
  // The three oldest gave way; the two newest and the modest session's first point are there.
  for (std::size_t i = 0; i < holder_points.size(); ++i)
    EXPECT_EQ(holder.take_browse(holder_points[i]).has_value(), i >= 3) << i;
  EXPECT_TRUE(modest.take_browse(modest_point));
  holder.clear();
  modest.clear();
  newcomer.clear();
  EXPECT_EQ(budget->held_bytes(), 0u);
}

}  // namespace browse_points_test
