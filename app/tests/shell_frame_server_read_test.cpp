#include <gtest/gtest.h>

#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "lumvar/app/shell/server/server_page.hpp"
#include "lumvar/app/shell/server/server_info.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

using opc_engine::AttributeId;
using opc_engine::ValueItem;

template <class T>
ValueItem value(std::uint32_t id, T v, std::uint32_t status = 0) {
  return {opc_core::NodeId{0, id}, AttributeId::Value,
          {opc_core::EngineValue{opc_core::EngineScalar{std::move(v)}}, opc_core::StatusCode{status}}};
}

struct Overview : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  std::chrono::steady_clock::time_point t{};

  void SetUp() override {
    app->now = [this] { return t; };
    app->live->views = {{"wtp", opc_engine::ConnId{4}}};
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{4};
    app->live->shared->records.push_back(std::move(r));
  }
  ConnectionView& view() { return app->live->views.front(); }
  server::ServerInfo& info() { return app->server_pages.infos["wtp"]; }
  std::vector<opc_engine::cmd::Read> reads() const {
    std::vector<opc_engine::cmd::Read> out;
    for (const auto& c : sink->sent) {
      if (const auto* r = std::get_if<opc_engine::cmd::Read>(&c)) out.push_back(*r);
    }
    return out;
  }
  void act(UiAction a) {
    app->queue(std::move(a));
    app->apply_actions();
  }
};

// Opening the server page reads the server once; a refresh waits for the read that is out.
TEST_F(Overview, OneReadPerOpenAndNeverTwiceAtATime) {
  act(action::OpenTab{tab::Server{"wtp"}});
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(reads()[0].nodes, server::server_nodes());
  EXPECT_EQ(reads()[0].attributes, std::vector<AttributeId>{AttributeId::Value});
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Reading);
  act(action::ReadServerInfo{"wtp", false});  // what the page asks on its first frame
  act(action::RefreshServer{"wtp", false});
  act(action::RefreshServer{"wtp", true});  // the first read is still out
  EXPECT_EQ(reads().size(), 1u);

  app->live->shared->store_answer(reads()[0].request, opc_engine::ConnId{4},
                                  opc_engine::answer::Values{{value(2259, std::int32_t{1})}});
  server::server_frame_step(*app);
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Read);
  act(action::RefreshServer{"wtp", false});
  EXPECT_EQ(reads().size(), 1u);
  act(action::RefreshServer{"wtp", true});
  EXPECT_EQ(reads().size(), 2u);
  act(action::RefreshServer{"lab", true});  // no connection view: nothing
  EXPECT_EQ(reads().size(), 2u);
}

// A read that is never answered ends in a failure at the deadline, and can be read again.
TEST_F(Overview, ReadDeadlineEndsTheServerPageRead) {
  act(action::OpenTab{tab::Server{"wtp"}});
  app->live->shared->store_answer(reads()[0].request, opc_engine::ConnId{4},
                                  opc_engine::answer::Failed{opc_engine::StackError{}});
  server::server_frame_step(*app);
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Failed);

  act(action::ReadServerInfo{"wtp", true});
  ASSERT_EQ(reads().size(), 2u);
  t += node::kPageReadDeadline;
  server::server_frame_step(*app);
  EXPECT_TRUE(app->server_pages.pending.contains("wtp"));
  t += std::chrono::seconds(1);
  server::server_frame_step(*app);
  EXPECT_FALSE(app->server_pages.pending.contains("wtp"));
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Failed);
  EXPECT_EQ(info().failure, "The server did not answer within 30 s.");
  act(action::ReadServerInfo{"wtp", true});  // the page's "Read again"
  EXPECT_EQ(reads().size(), 3u);
}

// A browse of the address space that is never answered closes its folder at the deadline with
// a notice; opening the folder again browses anew.
TEST_F(Overview, ReadDeadlineEndsAnUnansweredBrowse) {
  const opc_core::NodeId folder{2, std::string("Plant")};
  const auto browses = [&] {
    return std::count_if(sink->sent.begin(), sink->sent.end(),
                         [](const auto& c) { return std::holds_alternative<opc_engine::cmd::Browse>(c); });
  };
  act(action::ToggleNode{"wtp", folder});
  ASSERT_EQ(browses(), 1);
  const std::pair<std::string, std::string> key{"wtp", "ns=2;s=Plant"};
  t += node::kPageReadDeadline;
  explore::browse_deadline_step(*app);
  EXPECT_TRUE(app->nav.space.expanded.contains(key));
  t += std::chrono::seconds(1);
  explore::browse_deadline_step(*app);
  EXPECT_FALSE(app->nav.space.expanded.contains(key));
  EXPECT_TRUE(app->nav.space.pending.empty());
  EXPECT_EQ(app->toast.title, "ns=2;s=Plant was not browsed");
  act(action::ToggleNode{"wtp", folder});
  EXPECT_EQ(browses(), 2);
}

// Folders whose Browses fail in one frame close under one notice that names each with the
// server's answer; a failure told once its session has ended (here a Browse cut off by a new
// session) closes nothing and says nothing, and the new session is asked for the folder again.
TEST_F(Overview, BrowseFailuresOfOneFrameShareOneNoticeAndThoseOfAnEndedSessionCloseNothing) {
  auto& record = app->live->shared->records.front();
  record.state = opc_engine::ConnState::Connected;
  record.tree_started = 5;
  explore::browse_again_step(*app);  // the session's tree, taken as the one its folders were browsed in
  const auto browses = [&] {
    std::vector<opc_engine::cmd::Browse> out;
    for (const auto& c : sink->sent) {
      if (const auto* b = std::get_if<opc_engine::cmd::Browse>(&c)) out.push_back(*b);
    }
    return out;
  };
  const opc_core::NodeId plant{2, std::string("Plant")}, line{2, std::string("Line")}, tank{2, std::string("Tank")};
  for (const auto& n : {plant, line, tank}) act(action::ToggleNode{"wtp", n});
  ASSERT_EQ(browses().size(), 3u);
  const auto fail = [&](std::size_t i, std::string message, std::uint32_t status) {
    app->live->shared->store_answer(browses()[i].request, opc_engine::ConnId{4},
                                    opc_engine::answer::Failed{opc_engine::StackError::of(std::move(message), status)});
  };
  fail(0, "Browse failed for the node", 0x80340000);
  fail(1, "BrowseNext failed", 0x804A0000);
  explore::browse_deadline_step(*app);
  const auto open = [&](const char* text) { return app->nav.space.expanded.contains({"wtp", text}); };
  EXPECT_FALSE(open("ns=2;s=Plant"));
  EXPECT_FALSE(open("ns=2;s=Line"));
  EXPECT_TRUE(open("ns=2;s=Tank"));
  EXPECT_EQ(app->toast.title, "2 folders were not browsed");
  for (const char* part : {"ns=2;s=Plant: Bad_NodeIdUnknown (0x80340000): Browse failed for the node.",
                           "ns=2;s=Line: Bad_ContinuationPointInvalid (0x804A0000): BrowseNext failed.",
                           "Open them again to retry."}) {
    EXPECT_NE(app->toast.detail.find(part), std::string::npos) << "the notice lacks \"" << part << "\": " << app->toast.detail;
  }

  app->toast = ToastState{};
  record.state = opc_engine::ConnState::Reconnecting;
  record.tree_started = 9;
  fail(2, "the Browse of ns=2;s=Tank under way was cut off", 0x80AE0000);
  explore::browse_deadline_step(*app);
  EXPECT_TRUE(open("ns=2;s=Tank")) << "a folder closed for the end of its session";
  EXPECT_EQ(app->toast.title, "");
  EXPECT_TRUE(app->nav.space.pending.empty());
  record.state = opc_engine::ConnState::Connected;
  explore::browse_again_step(*app);
  ASSERT_EQ(browses().size(), 4u);
  EXPECT_EQ(browses()[3].node, tank);
}

// A folder whose Browse the loss of its connection cut off, the connection down when the window
// learns of it, or already back: the failure closes nothing and says nothing, nothing is asked
// while the connection is down, and once it is back the folder is asked for once. The same session
// re-activated keeps its tree, so a folder loaded before is not asked again; a new one asks for
// every open folder.
TEST_F(Overview, AFolderCutOffWithItsConnectionIsAskedOnceItIsBack) {
  enum class Back : std::uint8_t { NoneYet, SameSession, NewSession };
  struct Case {
    const char* what;
    Back when_told;  // what the record reads when the window learns of the failure
    Back then;
  };
  const Case cases[] = {
      {"told while down, the same session re-activated", Back::NoneYet, Back::SameSession},
      {"told once the same session is back (the first attempt reconnects at once)", Back::SameSession,
       Back::SameSession},
      {"told while down, a new session made", Back::NoneYet, Back::NewSession},
  };
  using Clock = std::chrono::steady_clock;
  const opc_core::NodeId objects{0, std::uint32_t{85}}, tank{2, std::string("Tank")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app->nav.space = explore::SpaceState{};
    app->toast = ToastState{};
    sink->sent.clear();
    auto& record = app->live->shared->records.front();
    record.state = opc_engine::ConnState::Connected;
    record.since = Clock::time_point{} + std::chrono::seconds(1);
    record.tree_started = 5;
    record.nodes.clear();
    opc_engine::TreeNode loaded;
    loaded.node_id = objects;
    loaded.children_loaded = true;
    record.nodes.emplace(objects, loaded);
    explore::browse_again_step(*app);
    const auto browses_of = [&](const opc_core::NodeId& n) {
      return std::count_if(sink->sent.begin(), sink->sent.end(), [&](const auto& sent) {
        const auto* b = std::get_if<opc_engine::cmd::Browse>(&sent);
        return b && b->node == n;
      });
    };
    act(action::ToggleNode{"wtp", objects});
    act(action::ToggleNode{"wtp", tank});
    ASSERT_EQ(browses_of(objects), 0) << "a loaded folder was asked for";
    ASSERT_EQ(browses_of(tank), 1);
    const auto request = std::get<opc_engine::cmd::Browse>(sink->sent.back()).request;

    const auto go = [&](Back to) {
      if (to == Back::NoneYet) {
        record.state = opc_engine::ConnState::Reconnecting;
        record.since += std::chrono::seconds(1);
        return;
      }
      record.state = opc_engine::ConnState::Connected;
      record.since += std::chrono::seconds(1);
      if (to == Back::NewSession) {
        record.tree_started = 9;
        record.nodes.clear();
      }
    };
    const auto frame = [&] {
      explore::browse_again_step(*app);
      explore::browse_deadline_step(*app);
    };
    // The loss, as the engine tells it: the Browse's failure with the record Reconnecting.
    go(Back::NoneYet);
    app->live->shared->store_answer(request, opc_engine::ConnId{4},
                                    opc_engine::answer::Failed{opc_engine::StackError::of(
                                        "Fatal error, connection closed", 0x80AE0000)});
    if (c.when_told != Back::NoneYet) go(c.when_told);
    frame();
    frame();
    EXPECT_TRUE(app->nav.space.expanded.contains({"wtp", "ns=2;s=Tank"})) << "the folder closed";
    EXPECT_EQ(app->toast.title, "");
    if (c.when_told == Back::NoneYet) {
      EXPECT_EQ(browses_of(tank), 1) << "asked again while the connection is down";
      go(c.then);
      frame();
    }
    const auto asked = browses_of(tank), loaded_asked = browses_of(objects);
    EXPECT_EQ(asked, 2) << "not asked again once the connection is back";
    EXPECT_EQ(loaded_asked, c.then == Back::NewSession ? 1 : 0) << "the loaded folder's asking";
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(browses_of(tank), asked) << "asked again on later frames";
    EXPECT_EQ(browses_of(objects), loaded_asked) << "asked again on later frames";
  }
}

}  // namespace
}  // namespace lumvar::app::shell
