// The "Browse path" card of the item and node inspectors for a node the explorer's tree has not
// reached (a subscription's item, a node opened from the search): the path is asked of the server
// once, shown when it comes, and otherwise the card says it is not known; it never shows the
// NodeId, which the other two cards show.

#include <gtest/gtest.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/node/learned_paths.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace shell_browse_path_card_test {
namespace {

using opc_core::NodeId;
using opc_core::QualifiedName;
using opc_engine::ConnId;

struct Live {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  Live() {
    app->live->views.push_back(ConnectionView{"wtp", ConnId{1}});
    opc_engine::ConnectionRecord r;
    r.conn = ConnId{1};
    r.state = opc_engine::ConnState::Connected;
    app->live->shared->records.push_back(r);
  }
  std::vector<opc_engine::cmd::FindBrowsePath> asked() const {
    std::vector<opc_engine::cmd::FindBrowsePath> out;
    for (const auto& c : sink->sent) {
      if (const auto* f = std::get_if<opc_engine::cmd::FindBrowsePath>(&c)) out.push_back(*f);
    }
    return out;
  }
};

TEST(BrowsePathCard, ANodeOutsideTheTreeIsAskedForOnceAndNeverShownAsItsNodeId) {
  struct Case {
    const char* name;
    std::function<opc_engine::EngineAnswer(const NodeId&)> answer;
    std::string shown;
  };
  const Case cases[] = {
      {"a path",
       [](const NodeId& n) {
         return opc_engine::answer::BrowsePathFound{
             n, node::BrowsePath{QualifiedName{2, "Plant"}, QualifiedName{2, "Intake"}, QualifiedName{2, "P101"},
                                 QualifiedName{2, "SpeedSetpoint"}}};
       },
       "/Objects/2:Plant/2:Intake/2:P101/2:SpeedSetpoint"},
      {"no path from the Objects folder",
       [](const NodeId& n) { return opc_engine::answer::BrowsePathFound{n, std::nullopt}; },
       "Not known: no path leads here from the Objects folder"},
      {"a refused Browse",
       [](const NodeId&) {
         return opc_engine::answer::Failed{opc_engine::StackError::of("Browse failed for the node", 0x80340000u)};
       },
       "Not known: " + opc_engine::StackError::of("Browse failed for the node", 0x80340000u).text()},
  };
  Live t;
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeId node{2, "Intake.P101.SpeedSetpoint." + std::to_string(++n)};
    EXPECT_EQ(node::browse_path_card(*t.app, "wtp", node, nullptr), "Asking the server\xE2\x80\xA6");
    EXPECT_EQ(node::browse_path_card(*t.app, "wtp", node, nullptr), "Asking the server\xE2\x80\xA6");
    const auto asked = t.asked();
    ASSERT_EQ(asked.size(), n) << "each node is asked for once";
    EXPECT_EQ(asked.back().conn, ConnId{1});
    EXPECT_EQ(asked.back().node, node);

    t.app->live->shared->store_answer(asked.back().request, ConnId{1}, c.answer(node));
    t.app->merge_engine_state();
    const std::string shown = node::browse_path_card(*t.app, "wtp", node, nullptr);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("ns="), std::string::npos);
    EXPECT_EQ(t.asked().size(), n) << "an answered node is not asked again";
  }

  // A path the server gave serves the node page's other texts too.
  node::BrowsePathIndex index;
  t.app->live->views[0].paths.add_known_to(index);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.begin()->first, (NodeId{2, std::string("Intake.P101.SpeedSetpoint.1")}));

  // The tree's path is shown as it is, without asking.
  const node::BrowsePath tree{QualifiedName{2, "Plant"}, QualifiedName{2, "Level"}};
  EXPECT_EQ(node::browse_path_card(*t.app, "wtp", NodeId{2, std::string("Level")}, &tree), "/Objects/2:Plant/2:Level");
  EXPECT_EQ(t.asked().size(), n);
}

TEST(BrowsePathCard, AnUnansweredQuestionEndsAsNotKnown) {
  Live t;
  const NodeId node{2, std::string("Intake.P101.SpeedSetpoint")};
  (void)node::browse_path_card(*t.app, "wtp", node, nullptr);
  auto& paths = t.app->live->views[0].paths;
  const auto sent = paths.find(node)->sent;
  EXPECT_FALSE(node::take_learned_paths(paths, *t.app->live->shared, sent + std::chrono::seconds(29)));
  EXPECT_TRUE(node::take_learned_paths(paths, *t.app->live->shared, sent + std::chrono::seconds(31)));
  EXPECT_EQ(node::browse_path_card(*t.app, "wtp", node, nullptr), "Not known: the server did not answer");

  // A fixture run has no server to ask.
  FakeDesktop desktop;
  auto fixture = make_app(desktop);
  EXPECT_EQ(node::browse_path_card(*fixture, "wtp", node, nullptr), "Not known");
}

}  // namespace
}  // namespace shell_browse_path_card_test
}  // namespace lumvar::app::shell
