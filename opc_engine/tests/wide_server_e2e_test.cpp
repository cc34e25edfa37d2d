// The engine against a server as wide as a plant's (our own, making its nodes as they are asked
// for): what a connection's tree holds after a folder far past the tree's bound, and after a
// folder whose children change on every Browse; the node page of a node whose every reference is
// of a type of its own, and of a wide node while another session has filled the server's browse
// points.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "../../tarnwick/server/tests/wire_link.hpp"
#include "opc_engine/engine.hpp"
#include "wide_server.hpp"

namespace opc_engine::wide_server_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
constexpr ConnId kConn{1};

NodeId engine_id(const tarnwick_types::NodeId& n) { return NodeId{n.namespace_index, std::string(n.identifier.string()->view())}; }

struct Connected {
  Connected(const std::filesystem::path& dir, const std::string& url, std::size_t tree_limit = kDefaultTreeNodeLimit) {
    StartOptions o;
    o.pki_root = dir / "pki";
    auto started = start_engine(std::move(o));
    if (!started) {
      why = started.error();
      return;
    }
    engine.emplace(std::move(*started));
    ConnectionProfile p;
    p.endpoint_url = url;
    p.keep_typed_host = true;
    engine->config()->tree_node_limit = tree_limit;
    engine->send(cmd::Connect{kConn, p});
    if (!wait_for(shared(), [](const EngineShared& s) {
          const auto* r = s.find_record(kConn);
          return r && r->state == ConnState::Connected;
        })) {
      why = "the engine did not connect";
    }
  }
  EngineShared& shared() { return *engine->shared(); }
  // Browses `node` and waits for the answer; the nodes the tree then holds.
  std::size_t browse(const NodeId& node, std::uint64_t request) {
    engine->send(cmd::Browse{kConn, RequestId{request}, node});
    if (!shared().wait_for_answer(RequestId{request}, 120s)) return 0;
    return shared().read([](const EngineShared& s) { return s.find_record(kConn)->nodes.size(); });
  }
  std::optional<EngineHandle> engine;
  std::string why;
};

TEST(ClientMemoryBoundedByWhatArrives, AFolderOfAMillionChildrenHoldsTheTreesBound) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = 1000000});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), 50000);
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  const auto held = c.browse(folder, 1);
  EXPECT_LE(held, 50000u);
  EXPECT_GE(held, 49000u);
  const auto f = c.shared().read([&](const EngineShared& s) { return s.find_record(kConn)->nodes.at(folder); });
  EXPECT_TRUE(f.children_cut) << "the folder does not say it was cut";
  EXPECT_FALSE(f.children_partial);
  EXPECT_EQ(f.children.size() + 1, held);
}

TEST(ClientMemoryBoundedByWhatArrives, AFolderWhoseChildrenChangeHoldsTheCurrentOnes) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = 5000, .changing = true});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  for (std::uint64_t round = 1; round <= 5; ++round) {
    EXPECT_EQ(c.browse(folder, round), 5001u) << "browse " << round;
  }
  EXPECT_EQ(server.nodes().folder_browses(), 5u);
}

TEST(EngineStepsGrowWithTheirInput, ANodeOfFiftyThousandReferencesOfDistinctTypes) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.references = 50000});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto asked = std::chrono::steady_clock::now();
  c.engine->send(cmd::BrowseReferences{kConn, RequestId{1}, engine_id(wide_server::refs_node())});
  ASSERT_TRUE(c.shared().wait_for_answer(RequestId{1}, 120s));
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto refs = c.shared().read([](const EngineShared& s) {
    const auto* r = std::get_if<answer::References>(&s.answers.at(RequestId{1}).answer);
    return r ? r->references : std::vector<ReferenceEntry>{};
  });
  ASSERT_EQ(refs.size(), 50000u);
  EXPECT_EQ(refs.front().reference_type_name, "Type0");
  EXPECT_EQ(refs.back().reference_type_name, "Type49999");
  // A step that grows with the square of 50,000 took 18 s; the page's own round trips take well
  // under one.
  EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";
}

// Another session fills the server's browse points with one-reference answers of the wide node;
// the node page's own paging still gets every reference, the holder's oldest point giving way.
TEST(NoSessionHoldsEveryBrowsePoint, TheNodePagePagesAWideNodeWholeWhileAnotherSessionHoldsThePoints) {
  sim_test::TempDir dir;
  constexpr std::size_t kReferences = 2500;
  wide_server::WideServer server(dir.path, {.references = kReferences},
                                 [](tarnwick_server::ServerConfig& c) { c.max_browse_continuation_point_bytes = 64 * 1024; });
  ASSERT_TRUE(server.started()) << server.why();

  server_test::Link holder(server_test::client_config(dir.path / "holder"), server.url());
  ASSERT_TRUE(holder.create_and_activate(server.url()));
  tarnwick_types::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  tarnwick_types::BrowseDescription d;
  d.node_id = wide_server::refs_node();
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<tarnwick_types::BrowseDescription>(200, d);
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
  ASSERT_GT(held.size(), 10u) << "the holder got no points";

  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  c.engine->send(cmd::BrowseReferences{kConn, RequestId{1}, engine_id(wide_server::refs_node())});
  ASSERT_TRUE(c.shared().wait_for_answer(RequestId{1}, 60s));
  const auto [got, failure] = c.shared().read([](const EngineShared& s) {
    const auto& a = s.answers.at(RequestId{1}).answer;
    const auto* r = std::get_if<answer::References>(&a);
    const auto* f = std::get_if<answer::Failed>(&a);
    return std::pair{r ? r->references.size() : 0, f ? f->error.text() : std::string()};
  });
  EXPECT_EQ(got, kReferences) << failure;

  auto next = [&](const tarnwick_types::ByteString& point) {
    tarnwick_types::BrowseNextRequest release;
    release.release_continuation_points = true;
    release.continuation_points = std::vector<tarnwick_types::ByteString>{point};
    auto answer = holder.call(std::move(release));
    const auto* r = answer ? answer->get_if<tarnwick_types::BrowseNextResponse>() : nullptr;
    return r && r->results && r->results->size() == 1 ? r->results->front().status_code
                                                      : tarnwick_types::StatusCode(tarnwick_types::StatusCode::BadUnexpectedError);
  };
  EXPECT_EQ(next(held.front()), tarnwick_types::StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ(next(held.back()), tarnwick_types::StatusCode::Good);
}

}  // namespace
}  // namespace opc_engine::wide_server_e2e_test
