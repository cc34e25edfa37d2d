// node-opcua's own paging loop (browseAll: Browse, then BrowseNext of every point it is handed)
// over a Browse that names a wide node many times, against a server whose browse points may hold
// far less together than the request's nodes owe: every node comes whole, none cut short by a
// point the server let go of after handing it out.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "interop/peer.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"

namespace browse_points_interop_test {
namespace {

namespace fs = std::filesystem;

tarnwick_server::ServerConfig small_budget_config(const fs::path& dir) {
  auto c = interop::loopback_server_config("OPC Lumvar browse points interop server", dir);
  c.endpoints["none"] = interop::root_endpoint("None", "None", {"ANONYMOUS"});
  // Some ten points' worth of BaseDataType's references: sixty nodes owe six times as much.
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

}  // namespace
}  // namespace browse_points_interop_test
