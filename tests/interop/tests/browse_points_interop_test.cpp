// node-opcua's own paging loop (browseAll: Browse, then BrowseNext of every point it is handed)
// over a Browse that names a wide node many times, against a server whose browse points may hold
// far less together than the request's nodes owe: every node comes whole, none cut short by a
// point the server let go of after handing it out; and while another session has filled those
// points, node-opcua's paging of one node still comes whole, the holder's oldest point giving way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "interop/peer.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"
#include "wire_link.hpp"

namespace browse_points_interop_test {
namespace {

namespace fs = std::filesystem;

tarnwick_server::ServerConfig small_budget_config(const fs::path& dir) {
  auto c = interop::loopback_server_config("OPC Lumvar browse points interop server", dir);
  c.endpoints["none"] = interop::root_endpoint("None", "None", {"ANONYMOUS"});
  // Far less than the references of sixty nodes of BaseDataType would take, were the points to
  // keep what they owe; a point keeps only where its node goes on, so sixty fit.
  c.max_browse_continuation_point_bytes = 64 * 1024;
  return c;
}

TEST(BrowsePointsHandedOutStayValid, NodeOpcuaBrowseAllGetsEveryNodeWhole) {
  interop::TempDir dir("browse-points-interop");
  interop::OwnServer server(small_budget_config(dir.path), true);
  ASSERT_TRUE(server.started());
  constexpr int kCount = 60;
  const nlohmann::json options = {{"node", "i=24"}, {"count", kCount}, {"perNode", {1, 5, 20}}};
  auto r = interop::run_node_script("browse_points_client.js", {server.url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();
  ASSERT_TRUE(j["whole"].is_object() && j["whole"].size() == 1) << j.dump();
  const std::string whole = j["whole"].begin().key();
  ASSERT_TRUE(whole.ends_with(" Good")) << j.dump();
  ASSERT_EQ(j["runs"].size(), 3U) << j.dump();
  for (const auto& run : j["runs"]) {
    SCOPED_TRACE(fmt::format("{} references a node", run.value("perNode", 0)));
    EXPECT_EQ(run["nodes"], nlohmann::json({{whole, kCount}})) << run.dump();
  }
}

TEST(NoSessionHoldsEveryBrowsePoint, NodeOpcuaBrowseAllPagesANodeWholeWhileAnotherSessionHoldsThePoints) {
  interop::TempDir dir("browse-points-holder-interop");
  interop::OwnServer server(small_budget_config(dir.path), true);
  ASSERT_TRUE(server.started());

  // The holder: one reference of BaseDataType a node, request after request, until no point more.
  server_test::Link holder(server_test::client_config(dir.path / "holder"), server.url());
  ASSERT_TRUE(holder.create_and_activate(server.url()));
  tarnwick_types::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  tarnwick_types::BrowseDescription d;
  d.node_id = tarnwick_types::NodeId(0, 24U);
  d.browse_direction = tarnwick_types::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<tarnwick_types::BrowseDescription>(20, d);
  std::vector<tarnwick_types::ByteString> held;
  for (int round = 0; round < 20; ++round) {
    auto answer = holder.call(tarnwick_types::BrowseRequest(request));
    const auto* r = answer ? answer->get_if<tarnwick_types::BrowseResponse>() : nullptr;
    ASSERT_TRUE(r && r->results);
    const auto before = held.size();
    for (const auto& result : *r->results)
      if (!result.continuation_point.is_empty()) held.push_back(result.continuation_point);
    if (held.size() == before) break;
  }
  ASSERT_GT(held.size(), 2u) << "the holder got no points";

  const nlohmann::json options = {{"node", "i=24"}, {"count", 1}, {"perNode", {5}}};
  auto r = interop::run_node_script("browse_points_client.js", {server.url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();
  ASSERT_TRUE(j["whole"].is_object() && j["whole"].size() == 1) << j.dump();
  const std::string whole = j["whole"].begin().key();
  ASSERT_TRUE(whole.ends_with(" Good")) << j.dump();
  ASSERT_EQ(j["runs"].size(), 1U) << j.dump();
  EXPECT_EQ(j["runs"][0]["nodes"], nlohmann::json({{whole, 1}})) << j.dump();

  auto release = [&](const tarnwick_types::ByteString& point) {
    tarnwick_types::BrowseNextRequest next;
    next.release_continuation_points = true;
    next.continuation_points = std::vector<tarnwick_types::ByteString>{point};
    auto answer = holder.call(std::move(next));
    const auto* n = answer ? answer->get_if<tarnwick_types::BrowseNextResponse>() : nullptr;
    return n && n->results && n->results->size() == 1 ? n->results->front().status_code
                                                      : tarnwick_types::StatusCode(tarnwick_types::StatusCode::BadUnexpectedError);
  };
  EXPECT_EQ(release(held.front()), tarnwick_types::StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ(release(held.back()), tarnwick_types::StatusCode::Good);
}

}  // namespace
}  // namespace browse_points_interop_test
