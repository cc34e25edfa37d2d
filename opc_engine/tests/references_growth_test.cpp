// What the node page costs the engine thread per reference as a node's references grow: the rows
// made of the references a Browse brought and their reference types named, for a node whose every
// reference is of a type of its own (the worst a server can send, as many types as rows), made a
// page of 1,000 at a time as the Browse's pages arrive. Against 20,000 and 100,000 references the
// cost per reference is compared: a step that searches the types met so far, walks every row for
// each type, or copies the rows so far for every page grows with the list five times; one that
// groups once grows by what a longer list costs the caches. The cost is the thread's own CPU time,
// the least of a few runs.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "requests.hpp"

namespace opc_engine::detail::references_growth_test {
namespace {

namespace tt = tarnwick_types;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `count` references of the node, the i-th of reference type ns=2;i=<1,000,000 + i> (or of
// `types` types taken in turn).
std::vector<tt::ReferenceDescription> references(std::uint32_t count, std::uint32_t types) {
  std::vector<tt::ReferenceDescription> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    tt::ReferenceDescription r;
    r.reference_type_id = tt::NodeId(2, 1000000u + i % types);
    r.is_forward = i % 2 == 0;
    r.node_id = tt::ExpandedNodeId(tt::NodeId(2, i));
    const auto name = fmt::format("Target{}", i);
    r.browse_name = tt::QualifiedName(2, tt::UAString(name));
    r.display_name = tt::LocalizedText(name);
    r.node_class = tt::NodeClass::Object;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::optional<std::string>> type_names(const ReferenceRows& rows) {
  std::vector<std::optional<std::string>> names;
  names.reserve(rows.types.size());
  for (const auto& t : rows.types) names.emplace_back(fmt::format("Type{}", std::get<std::uint32_t>(t.identifier)));
  return names;
}

// CPU seconds per reference of making the page's rows of `count` references: the least of three
// runs (one is enough once a run has shown the step far too slow).
double per_reference(std::uint32_t count) {
  const auto refs = references(count, count);
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double t0 = thread_cpu_seconds();
    // A page at a time, as the pages of a Browse arrive.
    ReferenceRows rows;
    for (std::size_t first = 0; first < refs.size(); first += 1000) {
      add_reference_rows(rows, std::span(refs).subspan(first, std::min<std::size_t>(1000, refs.size() - first)));
    }
    name_reference_types(rows, type_names(rows));
    const double took = thread_cpu_seconds() - t0;
    least = std::min(least, took);
    EXPECT_EQ(rows.types.size(), count);
    EXPECT_EQ(rows.entries.back().reference_type_name, fmt::format("Type{}", 1000000 + count - 1));
    if (took > 1e-4 * count) break;
  }
  return least / count;
}

TEST(EngineStepsGrowWithTheirInput, NodePageCostsAboutTheSamePerReferenceAtFiveTimesTheReferences) {
  const double small = per_reference(20000), large = per_reference(100000);
  EXPECT_LT(large / small, 2.5) << fmt::format(
      "{:.2f} us a reference of distinct types among 20,000, {:.2f} us among 100,000", small * 1e6, large * 1e6);
}

// Rows keep the order the server sent, and each row is named by its own type: types shared by
// many rows, a type the server did not name (its NodeId text stays), the same target by two types.
TEST(NodePageReferences, EachRowNamedByItsOwnType) {
  auto refs = references(6, 3);
  refs[5].node_id = refs[0].node_id;
  auto rows = reference_rows(refs);
  ASSERT_EQ(rows.types.size(), 3u);
  EXPECT_EQ(rows.types[0], (NodeId{2, std::uint32_t{1000000}}));
  EXPECT_EQ(rows.types[2], (NodeId{2, std::uint32_t{1000002}}));
  name_reference_types(rows, {"HasPump", std::nullopt, "FeedsInto"});
  const std::vector<std::string> expected = {"HasPump", "ns=2;i=1000001", "FeedsInto",
                                             "HasPump", "ns=2;i=1000001", "FeedsInto"};
  ASSERT_EQ(rows.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows.entries[i].reference_type_name, expected[i]) << "row " << i;
    EXPECT_EQ(rows.entries[i].is_forward, i % 2 == 0) << "row " << i;
  }
  EXPECT_EQ(rows.entries[5].node_id, rows.entries[0].node_id);
  EXPECT_EQ(rows.entries[3].browse_name.name, std::optional<std::string>("Target3"));
}

}  // namespace
}  // namespace opc_engine::detail::references_growth_test
