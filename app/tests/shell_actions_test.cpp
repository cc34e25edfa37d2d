/*
 * Drives the shell's App without a window: a case builds one over a FakeDesktop, queues actions,
 * runs apply_actions to carry them out, and then looks at the navigation state, the toast, the
 * palette or what the fakes recorded. Giving make_app a CommandSink makes a live run whose engine
 * commands can be read back from the sink; without one the app shows the fixture. The other cases
 * check functions that need little or no App: the focus ring flag, tab titles and the explorer's
 * placement.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/shortcuts.hpp"
#include "lumvar/app/shell/system.hpp"
#include "shell_fakes.hpp"
#include "shell_test_util.hpp"
#include "ui_kit/fonts.hpp"

namespace shell = lumvar::app::shell;
using shell::Tab;
namespace tab = shell::tab;
namespace action = shell::action;

namespace {

// Trace at 0, Server at 1, Decoder at 2. The three kinds differ, so comparing the tabs left over
// shows which ones were closed.
std::vector<Tab> three_tabs() { return {tab::Trace{"wtp"}, tab::Server{"wtp"}, tab::Decoder{}}; }

}  // namespace

TEST(ShellActions, FixtureStartsWithThreeTabsAndLiveWithNone) {
  shell::FakeDesktop d;
  auto fixture = shell::make_app(d);
  // Both subscription tabs have id 1 and differ only in the server, so the server key has to be
  // part of what makes two tabs equal.
  EXPECT_EQ(fixture->nav.tabs, (std::vector<Tab>{tab::Subscription{"wtp", {1}}, tab::Trace{"wtp"},
                                                 tab::Subscription{"lab", {1}}}));
  EXPECT_EQ(fixture->nav.selected_server, "wtp");
  EXPECT_EQ(fixture->nav.active, 0u);
  auto live = shell::make_app(d, std::make_shared<shell::CommandSink>());
  EXPECT_TRUE(live->nav.tabs.empty());
  EXPECT_EQ(live->nav.selected_server, "sim");
  // Every site of the workspace is expanded in a live run.
  EXPECT_TRUE(live->nav.expanded.contains("s:packaging"));
  ASSERT_EQ(live->servers.servers.size(), 2u);
  EXPECT_EQ(live->servers.servers[1].name, "Lab bench PLC");
  EXPECT_TRUE(live->servers.servers[1].not_ready);
}

TEST(ShellActions, OpeningAnEqualTabSelectsItAndRevealsItsServer) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  // Emptied first, so the entries checked below can only come from opening the tab.
  app->nav.expanded.clear();
  // The fixture already has this tab at index 1. The count therefore stays at 3 and only the
  // active index moves, from 0 to 1.
  app->queue(action::OpenTab{tab::Trace{"wtp"}});
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs.size(), 3u);
  EXPECT_EQ(app->nav.active, 1u);
  EXPECT_EQ(app->nav.expanded, (std::set<std::string>{"s:wtp", "c:wtp"}));
  // Texts compare byte for byte: another letter case is another tab.
  app->queue(action::OpenTab{tab::Node{"wtp", "ns=2;s=A"}});
  // Differs from the tab before it only in the last letter. Both are added, 3 + 2 = 5, and the one
  // opened last is active at index 4.
  app->queue(action::OpenTab{tab::Node{"wtp", "ns=2;s=a"}});
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs.size(), 5u);
  EXPECT_EQ(app->nav.active, 4u);
}

TEST(ShellActions, ClosingTabsKeepsTheActiveIndexOnItsTab) {
  struct Case {
    std::size_t active;
    std::uint64_t close;
    std::size_t tabs_after;
    std::size_t active_after;
  };
  // Each row is the active index, the index to close, the tabs left and the active index
  // afterwards. Closing a tab before the active one moves the index down with its tab: {2, 0}
  // gives 1. Closing the active tab at the end falls back to the new last one: {2, 2} gives 1.
  // Closing the active tab at the front keeps 0, now the former second tab. An index past the end,
  // 7, closes nothing.
  const Case cases[] = {{2, 2, 2, 1}, {2, 0, 2, 1}, {0, 2, 2, 0}, {0, 0, 2, 0}, {1, 7, 3, 1}};
  for (const auto& c : cases) {
    shell::FakeDesktop d;
    auto app = shell::make_app(d);
    app->nav.tabs = three_tabs();
    app->nav.active = c.active;
    app->queue(action::CloseTab{c.close});
    app->apply_actions();
    EXPECT_EQ(app->nav.tabs.size(), c.tabs_after) << c.active << " " << c.close;
    EXPECT_EQ(app->nav.active, c.active_after) << c.active << " " << c.close;
  }
}

TEST(ShellActions, QueuedActionsApplyInOrderAndEachCounts) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  app->nav.tabs = three_tabs();
  app->queue(action::CloseTab{0});
  // The same index again, read against the list the first close left behind: Trace, Server,
  // Decoder becomes Server, Decoder and then Decoder alone. An index is not tied to the tab it
  // named when it was queued.
  app->queue(action::CloseTab{0});
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs, std::vector<Tab>{tab::Decoder{}});
  app->nav.tabs = three_tabs();
  // The index names the tab that stays, here the Server tab.
  app->queue(action::CloseOtherTabs{1});
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs, std::vector<Tab>{tab::Server{"wtp"}});
  app->queue(action::CloseAllTabs{});
  app->apply_actions();
  EXPECT_TRUE(app->nav.tabs.empty());
  EXPECT_TRUE(app->actions.empty());
}

TEST(ShellActions, SidePanelSectionsAndExplorerEntries) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  const auto servers = static_cast<std::uint8_t>(shell::SideSection::Servers);
  // The fixture starts with the panel open on Servers, so asking for the section already shown
  // closes the panel, and asking once more opens it again.
  app->queue(action::ToggleSideSection{servers});
  app->apply_actions();
  EXPECT_FALSE(app->nav.side_open);
  app->queue(action::ToggleSideSection{servers});
  app->apply_actions();
  EXPECT_TRUE(app->nav.side_open);
  // Asking for a section other than the one shown switches to it and leaves the panel open. The
  // action carries a plain number, and 3 is the value of WatchLists.
  app->queue(action::ToggleSideSection{3});
  app->apply_actions();
  EXPECT_TRUE(app->nav.side_open);
  EXPECT_EQ(app->nav.side_section, shell::SideSection::WatchLists);
  app->queue(action::ToggleExpanded{"s:wtp"});
  app->apply_actions();
  EXPECT_FALSE(app->nav.expanded.contains("s:wtp"));
  app->queue(action::ToggleExpanded{"s:wtp"});
  app->apply_actions();
  EXPECT_TRUE(app->nav.expanded.contains("s:wtp"));
}

TEST(ShellActions, ThemeSwitchReachesTheDesktopAndMarksTheSettings) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  app->queue(action::ToggleTheme{});
  app->apply_actions();
  EXPECT_FALSE(app->dark);
  EXPECT_FALSE(app->settings.dark);
  EXPECT_EQ(d.dark, false);
  // The settings were changed in memory by the action, so the saver has to be marked as well, or
  // nothing would tell it that there is something to write.
  EXPECT_TRUE(app->saver.dirty());
}

TEST(ShellActions, PublishingNoticesSayWhetherASessionIsAsked) {
  struct Case {
    bool live;
    const char* paused;
    const char* paused_detail;
    const char* resumed_detail;
  };
  const Case cases[] = {
      {false, "Publishing paused (display only)", "The fixture has no session to ask", "The fixture has no session"},
      {true, "Publishing paused", "SetPublishingMode false \xC2\xB7 items keep sampling on the server",
       "SetPublishingMode true"}};
  for (const auto& c : cases) {
    shell::FakeDesktop d;
    // A null sink makes this the fixture run, so both rows of the table go through the same steps.
    auto sink = c.live ? std::make_shared<shell::CommandSink>() : nullptr;
    auto app = shell::make_app(d, sink);
    // A live run tells it in the frame that asks the sessions (here: none to ask).
    const auto press = [&] {
      app->queue(action::TogglePublishing{});
      app->apply_actions();
      app->publishing_pause_step();
    };
    press();
    EXPECT_FALSE(app->nav.publishing);
    EXPECT_EQ(app->toast.title, c.paused);
    EXPECT_EQ(app->toast.detail, c.paused_detail);
    EXPECT_EQ(app->toast.glyph, shell::glyph(shell::glyphs::kPaused));
    press();
    EXPECT_EQ(app->toast.title, "Publishing resumed");
    EXPECT_EQ(app->toast.detail, c.resumed_detail);
    // The frame sends SetPublishing when it sees the flag change; the action sends nothing.
    if (sink) {
      EXPECT_TRUE(sink->sent.empty());
    }
  }
}

TEST(ShellActions, CopyTextGoesToTheClipboardWithANotice) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  app->queue(action::CopyText{"ns=2;s=WTP.Inlet.Flow", "NodeId"});
  app->apply_actions();
  EXPECT_EQ(d.clipboard, std::vector<std::string>{"ns=2;s=WTP.Inlet.Flow"});
  EXPECT_EQ(app->toast.title, "NodeId copied");
  EXPECT_EQ(app->toast.detail, "ns=2;s=WTP.Inlet.Flow");
}

TEST(ShellActions, RevealingAPathFallsBackToTheNearestExistingFolder) {
  shell::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any path is revealed.
  std::ofstream(dir.path() / "there.txt") << "x";
  struct Case {
    std::filesystem::path path;
    std::vector<std::filesystem::path> revealed, opened;
    const char* failure;
  };
  // Each row is the path, what is revealed, what is opened and the failure text. An existing file
  // is revealed in its folder and a folder is opened itself. A missing path climbs to the nearest
  // parent that exists: for a/b/c.txt neither b nor a is there, so the temporary folder is opened.
  // The relative path has no existing parent at all and ends in a notice.
  const Case cases[] = {
      {dir.path() / "there.txt", {dir.path() / "there.txt"}, {}, nullptr},
      {dir.path(), {}, {dir.path()}, nullptr},
      {dir.path() / "deleted.txt", {}, {dir.path()}, nullptr},
      {dir.path() / "a" / "b" / "c.txt", {}, {dir.path()}, nullptr},
      {"no-such-root-folder/a/b.txt", {}, {}, "no such folder"},
  };
  for (const auto& c : cases) {
    shell::FakeDesktop d;
    auto app = shell::make_app(d);
    app->queue(action::RevealPath{c.path.string()});
    app->apply_actions();
    EXPECT_EQ(d.revealed, c.revealed) << c.path;
    EXPECT_EQ(d.opened, c.opened) << c.path;
    if (c.failure) {
      EXPECT_EQ(app->toast.title, "The folder could not be shown");
      EXPECT_EQ(app->toast.detail, c.failure);
    } else {
      EXPECT_EQ(app->toast.phase, shell::ToastState::Phase::None) << c.path;
    }
  }
  shell::FakeDesktop d;
  // The desktop's own error text reaches the notice unchanged.
  d.opener_error = "xdg-open: not found";
  auto app = shell::make_app(d);
  app->queue(action::RevealPath{dir.path().string()});
  app->apply_actions();
  EXPECT_EQ(app->toast.detail, "xdg-open: not found");
}

TEST(ShellActions, LicenceNoticesAreWrittenOnceAndOpened) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  // The app has no data_dir yet, so the request has to end in a notice that names the reason, with
  // nothing written or opened.
  app->queue(action::OpenLicenceNotices{});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "The licences could not be opened");
  EXPECT_EQ(app->toast.detail, "no data folder on this system");

  shell::TempDir dir;
  // This folder does not exist yet; the action has to create it before it can write.
  app->data_dir = dir.path() / "data";
  app->queue(action::OpenLicenceNotices{});
  app->apply_actions();
  const auto file = dir.path() / "data" / "THIRD_PARTY_NOTICES.txt";
  ASSERT_EQ(d.opened, std::vector<std::filesystem::path>{file});
  // The fonts table's links lead to the texts written beside the document.
  for (const auto& l : ui_kit::font_licences()) {
    EXPECT_EQ(shell::read_file(dir.path() / "data" / shell::font_licence_file(l.component)), l.text) << l.component;
  }
  const auto written = std::filesystem::last_write_time(file);
  // The time is set back an hour so that a second write would show. Two writes in quick succession
  // could otherwise carry the same time on a file system with coarse timestamps.
  std::filesystem::last_write_time(file, written - std::chrono::hours(1));
  app->queue(action::OpenLicenceNotices{});
  app->apply_actions();
  EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
  // Opened a second time although it was written only once.
  EXPECT_EQ(d.opened.size(), 2u);
}

// Without a program to open it, the notice says which opener is missing and where the file is.
TEST(ShellActions, LicenceNoticesWithoutAnOpenerNameItAndTheFile) {
  shell::TempDir dir;
  const auto file = dir.path() / "data" / "THIRD_PARTY_NOTICES.txt";
  {
    // A search path that holds no opener: the real one's failure, as on a system without it.
    const char* old = std::getenv("PATH");
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    const std::string saved = old ? old : "";
    std::filesystem::create_directories(dir.path() / "empty-bin");
    ::setenv("PATH", (dir.path() / "empty-bin").c_str(), 1);
    shell::FakeDesktop d;
    // Runs the real opener while PATH holds only the empty folder, then hands its error to the
    // fake desktop. The notice is thus checked against the text a system without an opener gives.
    d.opener_error = shell::open_with_system(file);
    // PATH is put back before the app is built, so nothing later runs with the emptied one. A
    // variable that was unset is removed again, since unset and empty are different states.
    if (old) ::setenv("PATH", saved.c_str(), 1);
    else ::unsetenv("PATH");
    auto app = shell::make_app(d);
    app->data_dir = dir.path() / "data";
    app->queue(action::OpenLicenceNotices{});
    app->apply_actions();
    EXPECT_EQ(app->toast.title, "The licences could not be opened");
    EXPECT_EQ(app->toast.detail,
              fmt::format("xdg-open was not found on this system; the notices were written to {}", file.string()));
  }
  // The failure to open comes after the writing, so the file the notice points to has to be there.
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// A query typed into one connection's address space stays with it: switching to another
// connection shows that one's own query (none yet), and switching back finds the first again.
TEST(ShellActions, AnAddressSpaceQueryBelongsToItsConnection) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  app->queue(action::SetSpaceSearch{"Level", "bench"});
  app->apply_actions();
  EXPECT_EQ(shell::explore::space_search(app->nav.space, "bench"), "Level");
  EXPECT_EQ(shell::explore::space_search(app->nav.space, "plc-2"), "");
  app->queue(action::SetSpaceSearch{"Pump", "plc-2"});
  // An empty text clears the query of bench alone; the one queued just before it for plc-2 is
  // kept.
  app->queue(action::SetSpaceSearch{"", "bench"});
  app->apply_actions();
  EXPECT_EQ(shell::explore::space_search(app->nav.space, "plc-2"), "Pump");
  EXPECT_EQ(shell::explore::space_search(app->nav.space, "bench"), "");
}

TEST(ShellActions, SimulatorFaultsNeedARunningEngine) {
  shell::FakeDesktop d;
  auto fixture = shell::make_app(d);
  // Without an engine the switch does nothing and raises no notice either.
  fixture->queue(action::SwitchSimFault{2, true});
  fixture->apply_actions();
  EXPECT_EQ(fixture->toast.phase, shell::ToastState::Phase::None);

  auto sink = std::make_shared<shell::CommandSink>();
  auto live = shell::make_app(d, sink);
  live->queue(action::SwitchSimFault{2, true});
  live->apply_actions();
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto* fault = std::get_if<opc_engine::cmd::SetSimFault>(&sink->sent[0]);
  ASSERT_NE(fault, nullptr);
  // The action carries the fault as a number; 2 has to arrive as ReviseSampling.
  EXPECT_EQ(fault->fault, opc_engine::SimFault::ReviseSampling);
  EXPECT_TRUE(fault->enabled);
  // From here the sink takes no more commands, so the count stays at the one sent before.
  sink->engine_gone = true;
  live->queue(action::SwitchSimFault{2, false});
  live->apply_actions();
  EXPECT_EQ(sink->sent.size(), 1u);
}

TEST(ShellActions, TheLastNoticeOfAFrameStays) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  // Two queues feed the one toast: the app's own deferred notices and those of the live run. Both
  // are emptied in one go and the live one is shown last, so it replaces the export notice.
  app->defer_notice({"Exported x.csv", "6 rows", shell::glyph(shell::glyphs::kInfo)});
  app->live->notices.push_back({"Could not connect", "no secret", shell::glyph(shell::glyphs::kFailure)});
  app->show_queued_notices();
  EXPECT_EQ(app->toast.title, "Could not connect");
  EXPECT_TRUE(app->notices.empty());
  EXPECT_TRUE(app->live->notices.empty());
  // The glyph takes the theme's muted colour.
  EXPECT_EQ(app->toast.colour, ui_kit::Color32::rgb(180, 184, 191));
  // Changing the flag is enough: the colour is picked when a notice is shown, so the same call now
  // gives the light theme's muted tone.
  app->dark = false;
  app->show_notice("x", "", "");
  EXPECT_EQ(app->toast.colour, ui_kit::Color32::rgb(79, 83, 97));
}

TEST(ShellActions, PaletteEntriesRebuildOnlyWhenWhatTheyShowChanged) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  const auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& i : app->palette.items) out.push_back(i.title);
    return out;
  };
  // Entry i of items belongs to entry i of palette_actions. Choosing an entry relies on the two
  // lists having the same length and order.
  ASSERT_EQ(app->palette.items.size(), app->palette_actions.size());
  const auto before = titles();
  EXPECT_NE(std::find(before.begin(), before.end(), "Pause publishing"), before.end());
  app->palette.items.clear();  // a rebuild would bring them back
  app->nav.active = 1;         // another tab of the same server
  app->refresh_palette_entries();
  EXPECT_TRUE(app->palette.items.empty());
  // Publishing decides the wording of an entry, so this change does force a rebuild and the
  // cleared list fills again.
  app->nav.publishing = false;
  app->refresh_palette_entries();
  const auto after = titles();
  EXPECT_NE(std::find(after.begin(), after.end(), "Resume publishing"), after.end());
  // Choosing an entry queues its action.
  EXPECT_EQ(app->palette.hint, "Search nodes, servers, actions");
  app->palette.query = "resume";
  app->palette.refilter();
  ASSERT_FALSE(app->palette.matches.empty());
  // The first member of a match is the index of the entry in the unfiltered list, which is why it
  // can be used on palette_actions directly.
  EXPECT_TRUE(std::holds_alternative<action::TogglePublishing>(app->palette_actions[app->palette.matches[0].first]));
}

TEST(ShellShortcuts, FocusRingFlag) {
  struct Case {
    bool before, nav, pointer, after;
  };
  // Each row is the flag before, a navigation key, a pointer press and the flag after. A key turns
  // the ring on and a press turns it off; with both in one frame the press wins. With neither, the
  // flag keeps its value.
  const Case cases[] = {{false, true, false, true}, {true, true, true, false}, {true, false, false, true},
                        {false, false, false, false}, {true, false, true, false}};
  for (const auto& c : cases) {
    bool flag = c.before;
    shell::FrameKeys k;
    k.navigation_key = c.nav;
    k.pointer_pressed = c.pointer;
    shell::update_focus_visible(flag, k);
    EXPECT_EQ(flag, c.after) << c.before << c.nav << c.pointer;
  }
}

TEST(ShellShortcuts, ShortcutsQueueTheirActions) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  shell::FrameKeys k;
  k.palette = true;
  shell::apply_shortcuts(*app, k);
  app->apply_actions();
  EXPECT_TRUE(app->palette.open);
  EXPECT_TRUE(app->palette.focus_pending);
  // Opening went through the queue, but closing takes effect inside the call, so no apply_actions
  // is needed before the checks.
  shell::apply_shortcuts(*app, k);  // the second press closes it and queues nothing
  EXPECT_FALSE(app->palette.open);
  EXPECT_TRUE(app->actions.empty());

  // Starting from index 0 of three tabs, forward goes to 1 and backward wraps round to 2.
  const std::tuple<bool, std::size_t> tab_cases[] = {{true, 1}, {false, 2}};
  for (const auto& [forward, want] : tab_cases) {
    app->nav.tabs = three_tabs();
    app->nav.active = 0;
    shell::FrameKeys t;
    (forward ? t.next_tab : t.previous_tab) = true;
    shell::apply_shortcuts(*app, t);
    app->apply_actions();
    EXPECT_EQ(app->nav.active, want);
  }

  app->nav.tabs.clear();
  shell::FrameKeys w;
  // With no tab open there is nothing to close and no count to wrap around, so neither key may
  // queue an action.
  w.close_tab = true;
  w.next_tab = true;
  shell::apply_shortcuts(*app, w);
  EXPECT_TRUE(app->actions.empty());

  shell::FrameKeys b;
  b.side_panel = true;
  const bool open = app->nav.side_open;
  // The side panel flips at once, without passing through the queue.
  shell::apply_shortcuts(*app, b);
  EXPECT_NE(app->nav.side_open, open);
  EXPECT_TRUE(app->actions.empty());

  shell::FrameKeys all;
  // The actions come out in a fixed order, new connection, palette, theme, whatever order the
  // flags are set in here. The palette is closed at this point; were it open, its key would close
  // it and queue nothing.
  all.theme = all.new_connection = all.palette = true;
  shell::apply_shortcuts(*app, all);
  ASSERT_EQ(app->actions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<action::NewConnection>(app->actions[0]));
  EXPECT_TRUE(std::holds_alternative<action::OpenPalette>(app->actions[1]));
  EXPECT_TRUE(std::holds_alternative<action::ToggleTheme>(app->actions[2]));
}

TEST(ShellTabs, TitlesFallBackWhenTheirTargetIsMissing) {
  const auto servers = shell::fixture_server_list();
  // A title falls back step by step: a known subscription gives its name, an unknown id or an
  // unknown server gives "Subscription" and the number. A node the server list does not know shows
  // its whole NodeId, and a watch list shows the last part of its path.
  const std::pair<Tab, const char*> cases[] = {
      {tab::Subscription{"wtp", {1}}, "Intake overview"},
      {tab::Subscription{"wtp", {9}}, "Subscription 9"},
      {tab::Call{"gone", {4}}, "Subscription 4"},
      {tab::Node{"wtp", "ns=2;s=Intake.P101.Speed"}, "Speed"},
      {tab::Node{"wtp", "ns=2;s=Unknown"}, "ns=2;s=Unknown"},
      {tab::WatchList{"/home/me/lists/pumps.uawatch.yaml"}, "pumps.uawatch.yaml"},
      {tab::Alarms{"wtp"}, "Alarms & events"},
      {tab::Recording{"run-1"}, "run-1"},
  };
  for (const auto& [t, title] : cases) EXPECT_EQ(shell::tab_title(t, servers), title);
  // A decoder tab belongs to no server, which is told by an empty optional rather than an empty
  // key.
  EXPECT_EQ(shell::tab_server(tab::Decoder{}), std::nullopt);
  EXPECT_EQ(shell::tab_server(tab::History{"lab"}), "lab");
}

TEST(ShellFrame, ExplorerWidthFollowsTheWindow) {
  struct Case {
    float window;
    std::optional<float> stored;
    float width;
    bool floating;
  };
  // Each row is the window's width, the stored width, the width used and whether the panel floats.
  // The width is held between 180 and the smaller of 720 and 60 % of the window: 1000 allows 600,
  // 3000 stops at 720. In a window of 200 the 60 % would be 120, so the minimum of 180 wins. A
  // missing or NaN width counts as 300 before these limits, which a window of 400 cuts to 240.
  // Below 960 the panel floats.
  const Case cases[] = {{1000, 650, 600, false}, {1000, 100, 180, false}, {200, 300, 180, true},
                        {1440, std::nanf(""), 300, false}, {400, std::nanf(""), 240, true},
                        {959, 300, 300, true}, {960, 300, 300, false}, {3000, 900, 720, false},
                        {1440, std::nullopt, 300, false}};
  for (const auto& c : cases) {
    const auto p = shell::explorer_placement(c.window, c.stored);
    EXPECT_EQ(p.width, c.width) << c.window;
    EXPECT_EQ(p.floating, c.floating) << c.window;
  }
}

TEST(ShellFrame, EmptyStatesOfTheCentralArea) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  // An active index beyond the tabs is treated as no tab at all instead of being used to read the
  // list.
  app->nav.active = 9;
  EXPECT_EQ(shell::central_empty_state(*app).title, "Nothing is open");
  app->servers.empty_message = "Add a server";
  EXPECT_EQ(shell::central_empty_state(*app).title, "No server yet");
  EXPECT_EQ(shell::central_empty_state(*app).message, "Add a server");
  // Covers a tab without a server, one whose server is unknown and one whose server is listed.
  // Only the last has a name to add to its title.
  app->nav.tabs = {tab::Certificates{}, tab::Trace{"gone"}, tab::Server{"lab"}};
  app->nav.active = 0;
  EXPECT_EQ(shell::central_empty_state(*app).title, "Certificates");
  app->nav.active = 1;
  EXPECT_EQ(shell::central_empty_state(*app).title, "Trace");
  app->nav.active = 2;
  EXPECT_EQ(shell::central_empty_state(*app).title, "Server \xC2\xB7 Lab PLC");
  // No text of the window points at a document outside it.
  for (std::size_t i = 0; i < 12; ++i) {
    // Holds twelve tabs of different kinds, and the loop's bound of 12 has to grow with this list
    // or an added tab is never checked.
    app->nav.tabs = {tab::Subscription{"x", {1}}, tab::Node{"x", "i=1"}, tab::Trace{"x"},  tab::Server{"x"},
                     tab::Alarms{"x"},            tab::History{"x"},     tab::Simulator{"x"}, tab::Decoder{},
                     tab::Certificates{},         tab::WatchList{"x"},   tab::Recording{"x"}, tab::Call{"x", {1}}};
    app->nav.active = i;
    const auto e = shell::central_empty_state(*app);
    EXPECT_EQ(e.message.find("spec"), std::string::npos) << e.message;
  }
}
