// What a browse continuation point costs and what its resume hands out: a point holds where its
// node's walk goes on, not the references still owed, so it costs the same small amount whatever
// the node's width; and a node whose references change between pages is paged as it stands then,
// none of the references it held throughout lost or doubled.

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace browse_point_cost_test {

namespace {

using namespace svc_test;

// Well above one point's record and identifiers, far below a single page of references.
constexpr std::size_t kSmallPoint = 1024;

// Folders of ns 2, each organizing `width` objects of its own; spare objects the folders do not
// reference yet, stored before the children, so a reference to one sorts before theirs.
struct WideFolders {
  explicit WideFolders(const std::vector<std::size_t>& widths)
      : budget(std::make_shared<BrowsePointBudget>(16U << 20)) {
    for (std::uint32_t s = 0; s < 4; ++s) space.object(spare(s), fmt::format("Spare{}", s), space.id(9));
    for (std::uint32_t f = 0; f < widths.size(); ++f) {
      space.object(folder(f), fmt::format("Folder{}", f), NodeId(0, 85U));
      for (std::uint32_t c = 0; c < widths[f]; ++c) space.object(child(f, c), fmt::format("C{}", c), folder(f));
    }
    server.session = std::make_shared<SessionServiceState>(SessionServiceState::Limits{}, budget);
    server.managers = {space.manager("wide")};
    server.init_managers();
  }
  NodeId folder(std::uint32_t f) const { return space.id(1000 + f); }
  NodeId child(std::uint32_t f, std::uint32_t c) const { return space.id(fmt::format("F{}.C{}", f, c)); }
  NodeId spare(std::uint32_t s) const { return space.id(100 + s); }
  // Changes the store as a node manager's own writer would, between two requests.
  void add_reference(const NodeId& from, const NodeId& to) {
    std::unique_lock lock(space.lock->mutex);
    ASSERT_TRUE(space.space().insert_reference(from, to, kOrganizes));
  }
  void add_child(std::uint32_t f, const NodeId& id) {
    std::unique_lock lock(space.lock->mutex);
    space.object(id, "Late", folder(f));
  }

  BrowseResult first_page(const NodeId& node, std::uint32_t per_page) {
    BrowseRequest request;
    request.requested_max_references_per_node = per_page;
    request.nodes_to_browse = std::vector<BrowseDescription>{browse_of(node)};
    auto answer = server.answer<BrowseResponse>(std::move(request));
    return answer.results && answer.results->size() == 1 ? answer.results->front() : BrowseResult{};
  }
  BrowseResult next_page(const ByteString& point, bool release = false) {
    BrowseNextRequest request;
    request.release_continuation_points = release;
    request.continuation_points = std::vector<ByteString>{point};
    auto answer = server.answer<BrowseNextResponse>(std::move(request));
    return answer.results && answer.results->size() == 1 ? answer.results->front() : BrowseResult{};
  }

  Space space{2};
  ServerSide server;
  std::shared_ptr<BrowsePointBudget> budget;
};

std::string text(const ReferenceDescription& r) { return fmt::format("{}", r.node_id.node_id); }

void take(const BrowseResult& page, std::vector<std::string>& into) {
  for (const auto& r : page.references.value_or(std::vector<ReferenceDescription>{})) into.push_back(text(r));
}

}  // namespace

// One point of a folder of 100, 1,000 and 20,000 children, after a first page of 1 and of 50: its
// bytes in the budget are the same for every width, and small.
TEST(BrowsePointsCostWhatTheyResume, APointCostsASmallConstantWhateverItsNodesWidth) {
  const std::vector<std::size_t> widths{100, 1000, 20000};
  WideFolders t(widths);
  for (const std::uint32_t per_page : {1U, 50U}) {
    std::map<std::size_t, std::size_t> bytes;
    for (std::uint32_t f = 0; f < widths.size(); ++f) {
      const auto page = t.first_page(t.folder(f), per_page);
      ASSERT_EQ(page.status_code, StatusCode::Good) << page.status_code.name();
      ASSERT_FALSE(page.continuation_point.is_empty());
      bytes[widths[f]] = t.budget->held_bytes();
      ::testing::Test::RecordProperty(fmt::format("point_bytes {} wide {} a page", widths[f], per_page),
                                      std::to_string(bytes[widths[f]]));
      EXPECT_EQ(t.next_page(page.continuation_point, true).status_code, StatusCode::Good);
      EXPECT_EQ(t.budget->held_bytes(), 0u);
    }
    for (const auto& [width, held] : bytes) {
      SCOPED_TRACE(fmt::format("{} a page", per_page));
      EXPECT_LE(held, kSmallPoint) << "a point of a node of " << width << " references holds " << held << " bytes";
      EXPECT_EQ(held, bytes.begin()->second) << "a point of a node of " << width << " references holds " << held
                                             << " bytes, of " << bytes.begin()->first << ": " << bytes.begin()->second;
    }
  }
}

// A folder of 20 children paged 5 at a time, its references changed after the first page: a
// reference stored past the last one sent comes in a later page, one stored before it is not in
// this paging (a Browse begun afresh has it); every child held throughout comes once, in the
// order a whole Browse gives.
TEST(BrowsePointsCostWhatTheyResume, ANodeChangedBetweenPagesPagesWhatItHoldsEachOnce) {
  constexpr std::uint32_t kWidth = 20;
  struct Case {
    const char* what;
    std::function<void(WideFolders&)> change;
    std::vector<std::string> added;  // what the paging brings beyond the children held throughout
  };
  const Case cases[] = {
      {"nothing changed", [](WideFolders&) {}, {}},
      {"a child added: it sorts past the last sent",
       [](WideFolders& t) { t.add_child(0, NodeId(2, UAString("Late"))); }, {"ns=2;s=Late"}},
      {"a reference added to a node stored before the children: before the last sent",
       [](WideFolders& t) { t.add_reference(t.folder(0), t.spare(1)); }, {}},
      {"both", [](WideFolders& t) {
         t.add_reference(t.folder(0), t.spare(2));
         t.add_child(0, NodeId(2, UAString("Later")));
       }, {"ns=2;s=Later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WideFolders t({kWidth});
    std::vector<std::string> whole;
    take(t.first_page(t.folder(0), 0), whole);
    ASSERT_EQ(whole.size(), kWidth);

    auto expected = whole;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    std::vector<std::string> paged;
    auto page = t.first_page(t.folder(0), 5);
    take(page, paged);
    c.change(t);
    // Every page brings some of what the paging owes and nothing twice: a paging past that has
    // points that resume elsewhere than where their pages ended, and would never end.
    for (std::size_t pages = 1; !page.continuation_point.is_empty(); ++pages) {
      ASSERT_LE(paged.size(), expected.size())
          << "after " << pages << " pages, " << paged.size() << " references given of the " << expected.size()
          << " the paging owes: a resume did not go on where its page ended";
      ASSERT_LE(pages, expected.size()) << pages << " pages brought " << paged.size() << " references";
      page = t.next_page(page.continuation_point);
      ASSERT_EQ(page.status_code, StatusCode::Good) << page.status_code.name();
      take(page, paged);
    }
    EXPECT_EQ(paged, expected);
    EXPECT_EQ(t.budget->held_bytes(), 0u);
  }
}

}  // namespace browse_point_cost_test
