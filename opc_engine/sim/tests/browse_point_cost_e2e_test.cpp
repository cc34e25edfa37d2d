// The simulator's browse points at its shipped defaults, against what ordinary clients ask of a
// wide node: PropertyType (every property of the standard namespace and the plant points to it,
// some 2,100 references). Twenty clients paging it at once all get their points; seventeen
// clients of addresses of their own each holding one point lock nobody out. Driven by raw
// peers through the simulator's public port.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "raw_client.hpp"
#include "sim_fixture.hpp"

namespace browse_point_cost_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::letters;
using server_test::RawChannel;
using ua::StatusCode;

using Sim = sim_test::DefaultSim;

const ua::NodeId kPropertyType(0, 68U);

std::unique_ptr<RawChannel> session_of(Sim& sim, const std::string& from = "127.0.0.1") {
  auto raw = std::make_unique<RawChannel>(sim.port(), sim.url(), from);
  EXPECT_TRUE(server_test::open_anonymous(*raw));
  return raw;
}

ua::BrowseRequest browse_of(const ua::NodeId& node, std::uint32_t per_page) {
  ua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  ua::BrowseRequest request;
  request.requested_max_references_per_node = per_page;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>{d};
  return request;
}

std::string key_of(const ua::ReferenceDescription& r) {
  return fmt::format("{} {} {} {}", r.reference_type_id, r.is_forward, r.node_id.node_id, r.node_id.server_index);
}

// One client's paging of a node: what it was given so far and the point it holds.
struct Pager {
  std::unique_ptr<RawChannel> raw;
  std::size_t references = 0;
  ua::ByteString point;
  StatusCode status = StatusCode::BadNoData;
  int pages = 0;
  // What the node holds, when known.
  std::optional<std::size_t> holds;
  // Every reference given so far, once, and how many came a second time.
  std::set<std::string> given;
  std::size_t again = 0;
  // Why the paging stopped before the server ended it: it went past what the node can bring.
  std::string overrun;

  // Sends `request` and takes the one result of its answer.
  template <class Request>
  void ask(Request request) {
    raw->send(std::move(request));
    const auto answer = raw->whole_answer(30s);
    const std::vector<ua::BrowseResult>* results = nullptr;
    if (answer) {
      if (const auto* r = answer->get_if<ua::BrowseResponse>(); r && r->results) results = &*r->results;
      if (const auto* r = answer->get_if<ua::BrowseNextResponse>(); r && r->results) results = &*r->results;
    }
    point = ua::ByteString();
    if (!results || results->size() != 1) {
      status = answer ? answer->response_header().service_result : StatusCode::BadTimeout;
      if (status.is_good()) status = StatusCode::BadUnexpectedError;
      return;
    }
    const auto& result = results->front();
    status = result.status_code;
    ++pages;
    if (!status.is_good()) return;
    if (result.references) {
      references += result.references->size();
      for (const auto& r : *result.references) again += given.insert(key_of(r)).second ? 0 : 1;
    }
    point = result.continuation_point;
  }
  // A resume goes on where its page ended, so a paging brings each of the node's references once
  // and every page brings some: past that, a server whose points resume elsewhere (at the node's
  // first reference, say) would be paged for ever.
  std::optional<std::string> past_the_node() const {
    if (again > 0)
      return fmt::format("after {} pages, {} of the {} references given came a second time: a resume did not go on "
                         "where its page ended",
                         pages, again, references);
    if (holds && references > *holds)
      return fmt::format("after {} pages, {} references given of a node that holds {}", pages, references, *holds);
    if (static_cast<std::size_t>(pages) > given.size() + 2)
      return fmt::format("{} pages brought only {} references", pages, given.size());
    return std::nullopt;
  }
  void begin(const ua::NodeId& node, std::uint32_t per_page) { ask(browse_of(node, per_page)); }
  bool next(bool release = false) {
    if (point.is_empty() || !overrun.empty()) return false;
    if (auto why = past_the_node()) {
      overrun = *why;
      ADD_FAILURE() << "the paging goes on past the node: " << overrun;
      return false;
    }
    ua::BrowseNextRequest request;
    request.release_continuation_points = release;
    request.continuation_points = std::vector<ua::ByteString>{point};
    ask(std::move(request));
    return true;
  }
  void to_the_end() {
    while (next()) {
    }
  }
};

// PropertyType's references, paged whole by one client alone; none when the paging failed.
std::optional<std::size_t> whole_of(Sim& sim) {
  Pager alone{session_of(sim)};
  alone.begin(kPropertyType, 1000);
  alone.to_the_end();
  EXPECT_EQ(alone.status, StatusCode::Good) << alone.status.name();
  if (!alone.overrun.empty() || !alone.status.is_good()) return std::nullopt;
  return alone.references;
}

std::string statuses(const std::vector<Pager>& pagers) {
  std::map<std::string, int> seen;
  for (const auto& p : pagers) ++seen[fmt::format("{}{}", p.status.name(), p.point.is_empty() ? " without a point" : "")];
  std::string out;
  for (const auto& [what, n] : seen) out += fmt::format("{} x {}; ", n, what);
  return out;
}

}  // namespace

// Twenty clients of the bench host (the address every local client shares) each Browse
// PropertyType and hold the point of its first page all at once, then page it to the end, at
// 10, 50 and 100 references a page: every one gets its point and the node whole.
TEST(BrowsePointsCostWhatTheyResume, TwentyOrdinaryPagersOfAWideNodeAreAllServed) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  const auto paged = whole_of(sim);
  ASSERT_TRUE(paged) << "PropertyType did not page whole";
  const std::size_t whole = *paged;
  ASSERT_GT(whole, 2000u);
  for (const std::uint32_t per_page : {10U, 50U, 100U}) {
    SCOPED_TRACE(fmt::format("{} a page", per_page));
    std::vector<Pager> pagers;
    for (int i = 0; i < 20; ++i) {
      pagers.push_back(Pager{session_of(sim)});
      pagers.back().holds = whole;
      pagers.back().begin(kPropertyType, per_page);
    }
    const auto served = std::count_if(pagers.begin(), pagers.end(), [](const Pager& p) {
      return p.status == StatusCode::Good && !p.point.is_empty();
    });
    EXPECT_EQ(served, 20) << "first pages: " << statuses(pagers);
    // Round after round, each pager takes its next page while the others hold theirs.
    for (bool paging = true; paging;) {
      paging = false;
      for (auto& p : pagers) paging = p.next() || paging;
    }
    for (std::size_t i = 0; i < pagers.size(); ++i) {
      EXPECT_EQ(pagers[i].status, StatusCode::Good) << "pager " << i << ": " << pagers[i].status.name();
      EXPECT_EQ(pagers[i].references, whole) << "pager " << i;
    }
  }
}

// Seventeen clients, each of an address of its own, each hold one point of PropertyType (a
// first page of one reference: the point owes the rest); a client of the bench host asking
// 1,000 references a page, as the workbench does, gets its point and pages the node whole, and
// the holders' points are all still theirs.
TEST(BrowsePointsCostWhatTheyResume, SeventeenOnePointHoldersLockNobodyOut) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  const auto paged = whole_of(sim);
  ASSERT_TRUE(paged) << "PropertyType did not page whole";
  const std::size_t whole = *paged;
  std::vector<Pager> holders;
  for (int i = 0; i < 17; ++i) {
    holders.push_back(Pager{session_of(sim, fmt::format("127.0.0.{}", 2 + i))});
    holders.back().begin(kPropertyType, 1);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("try {}", round));
    Pager victim{session_of(sim)};
    victim.holds = whole;
    victim.begin(kPropertyType, 1000);
    ASSERT_EQ(victim.status, StatusCode::Good) << victim.status.name() << "; the holders: " << statuses(holders);
    ASSERT_FALSE(victim.point.is_empty());
    victim.to_the_end();
    EXPECT_EQ(victim.status, StatusCode::Good) << victim.status.name();
    EXPECT_EQ(victim.references, whole);
  }
  for (std::size_t i = 0; i < holders.size(); ++i) {
    ASSERT_FALSE(holders[i].point.is_empty()) << "holder " << i << ": " << holders[i].status.name();
    holders[i].next(true);
    EXPECT_EQ(holders[i].status, StatusCode::Good) << "holder " << i << ": " << holders[i].status.name();
  }
}

// A peer of one address fills the budget from ten sessions, each at the session's cap of points
// (Browses of PropertyType 1,000 times over, one reference a node), and between the rounds of
// pages of nine clients, lets a session's oldest thousand go and asks a thousand more of the bench host paging PropertyType 50 a page at once: each of them
// gets its point and the node whole, what gave way being the peer's oldest points.
TEST(NoSessionHoldsEveryBrowsePoint, APeerAtEverySessionsCapLocksNoPagerOut) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  std::vector<Pager> pagers;
  for (int i = 0; i < 9; ++i) pagers.push_back(Pager{session_of(sim)});
  pagers[0].begin(kPropertyType, 1000);
  pagers[0].to_the_end();
  ASSERT_TRUE(pagers[0].overrun.empty() && pagers[0].status.is_good()) << "PropertyType did not page whole";
  const std::size_t whole = pagers[0].references;
  ASSERT_GT(whole, 2000u);

  auto many = browse_of(kPropertyType, 1);
  many.nodes_to_browse = std::vector<ua::BrowseDescription>(1000, many.nodes_to_browse->front());
  std::vector<std::unique_ptr<RawChannel>> peer;
  std::vector<std::vector<ua::ByteString>> held(10);
  std::size_t refused = 0;
  auto ask = [&](std::size_t s) {
    peer[s]->send(ua::BrowseRequest(many));
    const auto answer = peer[s]->whole_answer(30s);
    const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
    ASSERT_TRUE(r && r->results);
    for (const auto& result : *r->results) {
      if (!result.continuation_point.is_empty()) held[s].push_back(result.continuation_point);
      refused += result.status_code == StatusCode::BadNoContinuationPoints ? 1 : 0;
    }
  };
  for (std::size_t s = 0; s < 10; ++s) {
    peer.push_back(session_of(sim, "127.0.0.2"));
    for (int i = 0; i < 5; ++i) ask(s);
  }
  // The peer's loop: a session lets its oldest thousand points go and asks a thousand more, so
  // that it stays within its cap and asks the budget again each time.
  std::size_t gone = 0;
  auto cycle = [&](std::size_t s) {
    const std::size_t n = std::min<std::size_t>(1000, held[s].size());
    ua::BrowseNextRequest release;
    release.release_continuation_points = true;
    release.continuation_points = std::vector<ua::ByteString>(held[s].begin(), held[s].begin() + n);
    held[s].erase(held[s].begin(), held[s].begin() + n);
    peer[s]->send(std::move(release));
    const auto answer = peer[s]->whole_answer(30s);
    const auto* r = answer ? answer->get_if<ua::BrowseNextResponse>() : nullptr;
    ASSERT_TRUE(r && r->results);
    for (const auto& result : *r->results) gone += result.status_code == StatusCode::BadContinuationPointInvalid ? 1 : 0;
    ask(s);
  };
  std::size_t made = 0;
  for (const auto& h : held) made += h.size();
  ASSERT_GT(refused, 0u) << "the peer's " << made << " points did not fill the budget";
  std::size_t asks = 0;

  for (auto& p : pagers) {
    p = Pager{std::move(p.raw)};
    p.holds = whole;
    p.begin(kPropertyType, 50);
    cycle(asks++ % 10);
  }
  EXPECT_EQ(std::count_if(pagers.begin(), pagers.end(), [](const Pager& p) { return !p.point.is_empty(); }), 9)
      << "first pages: " << statuses(pagers);
  for (bool paging = true; paging;) {
    paging = false;
    for (auto& p : pagers) paging = p.next() || paging;
    cycle(asks++ % 10);
  }
  for (std::size_t i = 0; i < pagers.size(); ++i) {
    EXPECT_EQ(pagers[i].status, StatusCode::Good) << "pager " << i << ": " << pagers[i].status.name();
    EXPECT_EQ(pagers[i].references, whole) << "pager " << i;
  }
  // Some of the peer's points gave way (its sessions' oldest, found so as it let them go); its
  // newest still works.
  auto release = [&](std::size_t s, const ua::ByteString& point) {
    ua::BrowseNextRequest next;
    next.release_continuation_points = true;
    next.continuation_points = std::vector<ua::ByteString>{point};
    peer[s]->send(std::move(next));
    const auto answer = peer[s]->whole_answer(30s);
    const auto* r = answer ? answer->get_if<ua::BrowseNextResponse>() : nullptr;
    return r && r->results && r->results->size() == 1 ? r->results->front().status_code
                                                      : StatusCode(StatusCode::BadUnexpectedError);
  };
  EXPECT_GT(gone, 0u) << "none of the peer's points gave way";
  EXPECT_EQ(release(9, held[9].back()), StatusCode::Good);
  ::testing::Test::RecordProperty("peer_requests", std::to_string(50 + asks));
  ::testing::Test::RecordProperty("peer_points_made", std::to_string(made));
  ::testing::Test::RecordProperty("peer_refused_points", std::to_string(refused));
  ::testing::Test::RecordProperty("peer_points_given_way", std::to_string(gone));
}

// One Browse naming PropertyType 1,000 times (the busy request of some 17 kB), paged on with
// BrowseNext of every point still open as a client's loop does: 2,129,000 references, every node
// whole, each answer within the server's page.
TEST(BrowsePointsHandedOutStayValid, AThousandTimesAWideNodeComesWholeThroughItsPoints) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  const auto paged = whole_of(sim);
  ASSERT_TRUE(paged) << "PropertyType did not page whole";
  const std::size_t whole = *paged;
  auto raw = session_of(sim);
  auto request = browse_of(kPropertyType, 0);
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(1000, request.nodes_to_browse->front());
  std::vector<std::size_t> got(1000, 0);
  std::vector<StatusCode> ended(1000, StatusCode::Good);
  std::vector<std::pair<std::size_t, ua::ByteString>> open;
  auto take = [&](const std::vector<ua::BrowseResult>& results, const std::vector<std::size_t>& slots) {
    open.clear();
    for (std::size_t i = 0; i < results.size() && i < slots.size(); ++i) {
      got[slots[i]] += results[i].references ? results[i].references->size() : 0;
      ended[slots[i]] = results[i].status_code;
      if (results[i].status_code.is_good() && !results[i].continuation_point.is_empty())
        open.emplace_back(slots[i], results[i].continuation_point);
    }
  };
  std::vector<std::size_t> all(1000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  raw->send(std::move(request));
  auto answer = raw->whole_answer(60s);
  const auto* first = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  ASSERT_TRUE(first && first->results);
  take(*first->results, all);
  int pages = 1;
  // No node brings more than it holds: past that its points resume elsewhere than where their
  // pages ended, and would be paged for ever.
  auto past_a_node = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] > whole) return i;
    }
    return std::nullopt;
  };
  for (; !open.empty() && pages < 20000; ++pages) {
    if (const auto slot = past_a_node()) {
      ADD_FAILURE() << "after " << pages << " answers, node " << *slot << " was given " << got[*slot]
                    << " references of the " << whole << " it holds: a resume did not go on where its page ended";
      break;
    }
    ua::BrowseNextRequest next;
    std::vector<std::size_t> slots;
    next.continuation_points.emplace();
    for (auto& [slot, point] : open) {
      slots.push_back(slot);
      next.continuation_points->push_back(point);
    }
    raw->send(std::move(next));
    auto more = raw->whole_answer(60s);
    const auto* m = more ? more->get_if<ua::BrowseNextResponse>() : nullptr;
    ASSERT_TRUE(m && m->results) << "page " << pages;
    take(*m->results, slots);
  }
  std::size_t total = 0, whole_nodes = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    total += got[i];
    whole_nodes += got[i] == whole && ended[i].is_good() ? 1 : 0;
  }
  EXPECT_EQ(whole_nodes, 1000u) << total << " references in " << pages << " answers";
  EXPECT_EQ(total, 1000 * whole);
}

}  // namespace browse_point_cost_e2e_test
