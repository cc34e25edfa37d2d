// A connection's tree across its sessions: made again under the ConnId it had, and found again
// by the automatic reconnect on a restarted server whose nodes changed. A new session's tree
// begins empty, at a revision above the tree before, so a reader's copy of the old tree at its
// revision is never taken for a state of the new one.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine_fixture.hpp"
#include "tree.hpp"
#include "wide_server.hpp"

namespace opc_engine::tree_anew_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;

const NodeId kObjects{0, std::uint32_t{85}};
const NodeId kFolder{wide_server::kNs, std::string("Folder")};

struct Seen {
  std::uint64_t revision = 0;
  std::vector<std::string> nodes;
};

Seen seen(const EngineShared& s, ConnId conn) {
  Seen out;
  if (const auto* r = s.find_record(conn)) {
    out.revision = r->tree_revision;
    for (const auto& [id, n] : r->nodes) {
      if (const auto* text = std::get_if<std::string>(&id.identifier)) out.nodes.push_back(*text);
    }
    std::sort(out.nodes.begin(), out.nodes.end());
  }
  return out;
}

bool loaded(const EngineShared& s, ConnId conn, const NodeId& folder) {
  const auto* r = s.find_record(conn);
  if (!r) return false;
  const auto n = r->nodes.find(folder);
  return n != r->nodes.end() && n->second.children_loaded && !n->second.children_partial;
}

// Browses Objects and the folder, as the window does when both are open.
void browse_open_folders(EngineHandle& engine, ConnId conn, std::uint64_t& request) {
  for (const auto& node : {kObjects, kFolder}) {
    engine.send(cmd::Browse{conn, RequestId{++request}, node});
    ASSERT_TRUE(wait_for(*engine.shared(), [&](const EngineShared& s) { return loaded(s, conn, node); }, 30s));
  }
}

struct Case {
  const char* name;
  // Made again by Connect under the same ConnId; otherwise the server restarts under a live one.
  bool connect_again;
};

TEST(ATreeMadeAgainIsTheNewSessions, ItBeginsEmptyAboveTheTreeBefore) {
  for (const Case c : {Case{"Disconnect and Connect under the same ConnId", true},
                       Case{"an automatic reconnect to a server restarted with other nodes", false}}) {
    SCOPED_TRACE(c.name);
    sim_test::TempDir dir;
    auto server = std::make_unique<wide_server::WideServer>(dir.path, wide_server::Options{.children = 3, .listed = true});
    ASSERT_TRUE(server->started()) << server->why();
    auto started = engine_fixture::start_engine_in(dir.path);
    ASSERT_TRUE(started) << started.error();
    auto& engine = *started;
    auto& shared = *engine.shared();
    const ConnId conn{1};
    const auto profile = engine_fixture::quick_reconnect_profile("wide", server->url());
    const auto state_is = [&](ConnState state) {
      return [&, state](const EngineShared& s) {
        const auto* r = s.find_record(conn);
        return r && r->state == state;
      };
    };
    engine.send(cmd::Connect{conn, profile});
    ASSERT_TRUE(wait_for(shared, state_is(ConnState::Connected)));
    std::uint64_t request = 0;
    browse_open_folders(engine, conn, request);
    if (HasFatalFailure()) return;
    const Seen before = shared.read([&](const EngineShared& s) { return seen(s, conn); });
    ASSERT_EQ(before.nodes, (std::vector<std::string>{"Child.0.0", "Child.0.1", "Child.0.2", "Folder", "Refs"}));

    if (c.connect_again) {
      engine.send(cmd::Disconnect{conn});
      ASSERT_TRUE(wait_for(shared, state_is(ConnState::Closed)));
      engine.send(cmd::Connect{conn, profile});
      ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return !state_is(ConnState::Closed)(s); }));
    } else {
      const auto port = server->port();
      server.reset();
      ASSERT_TRUE(wait_for(shared, state_is(ConnState::Reconnecting)));
      server = std::make_unique<wide_server::WideServer>(
          dir.path, wide_server::Options{.children = 3, .listed = true, .round = 1, .port = port});
      ASSERT_TRUE(server->started()) << server->why();
      ASSERT_TRUE(wait_for(shared, state_is(ConnState::Connected), 30s)) << "the engine did not reconnect";
    }
    // Looked at before the new session browsed anything: what a reader of the old revision asks.
    shared.read([&](const EngineShared& s) {
      const auto* r = s.find_record(conn);
      EXPECT_GT(r->tree_revision, before.revision) << "the new tree's revision is not above the old one's";
      EXPECT_FALSE(r->tree_changes.since(before.revision))
          << "the changes since the old revision are told as if the new tree had grown from it";
      EXPECT_EQ(seen(s, conn).nodes, std::vector<std::string>{}) << "the new session's tree holds the old one's nodes";
      return 0;
    });
    ASSERT_TRUE(wait_for(shared, state_is(ConnState::Connected)));
    browse_open_folders(engine, conn, request);
    if (HasFatalFailure()) return;
    const auto round = c.connect_again ? 0 : 1;
    EXPECT_EQ(shared.read([&](const EngineShared& s) { return seen(s, conn).nodes; }),
              (std::vector<std::string>{fmt::format("Child.{}.0", round), fmt::format("Child.{}.1", round),
                                        fmt::format("Child.{}.2", round), "Folder", "Refs"}));
  }
}

// A Browse under way when the session changed ends in the tree before: neither the pages it
// still brings nor its end, nor its giving up, touch the new session's tree, which holds the same
// folder and one of the same children.
TEST(ATreeMadeAgainIsTheNewSessions, ARefillOfTheTreeBeforeTouchesNothingOfTheNewOne) {
  const auto named = [](const std::string& name) {
    TreeNode n;
    n.node_id = NodeId{2, name};
    n.browse_name = opc_core::QualifiedName{2, name};
    return n;
  };
  for (const bool browsed : {true, false}) {
    SCOPED_TRACE(browsed ? "the old Browse ends" : "the old Browse gives up");
    ConnectionRecord r;
    r.nodes.emplace(NodeId{2, std::string("F")}, named("F"));
    {
      detail::ChildrenRefill first(r, NodeId{2, std::string("F")});
      first.add_page(r, std::vector<TreeNode>{named("a"), named("b")});
      while (first.finish(r, 1)) {
      }
    }
    detail::ChildrenRefill old(r, NodeId{2, std::string("F")});
    (void)old.index_before(SIZE_MAX);
    old.add_page(r, std::vector<TreeNode>{named("c")});
    (void)r.start_tree_anew(0);
    // The new session's Browse of the folder lists `a` alone.
    {
      detail::ChildrenRefill fresh(r, NodeId{2, std::string("F")});
      fresh.add_page(r, std::vector<TreeNode>{named("a")});
      while (fresh.finish(r, 1)) {
      }
    }
    EXPECT_FALSE(old.add_page(r, std::vector<TreeNode>{named("d")})) << "the old Browse still wants pages";
    if (browsed) {
      while (old.finish(r, 1)) {
      }
    } else {
      while (old.abandon(r, 1)) {
      }
    }
    std::vector<std::string> held;
    for (const auto& [id, n] : r.nodes) held.push_back(std::get<std::string>(id.identifier));
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"F", "a"}));
    const auto& f = r.nodes.at(NodeId{2, std::string("F")});
    EXPECT_EQ(f.children, std::vector<NodeId>{(NodeId{2, std::string("a")})});
    EXPECT_TRUE(f.children_loaded);
    EXPECT_FALSE(f.children_partial);
    EXPECT_EQ(r.nodes.at(NodeId{2, std::string("a")}).parents, 1u);
  }
}

}  // namespace
}  // namespace opc_engine::tree_anew_test
