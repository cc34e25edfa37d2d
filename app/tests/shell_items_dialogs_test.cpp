// The subscription page's file operations: the save or open panel's answer starts the CSV export
// or the watch-list job; a cancel does nothing; a panel that cannot be shown is reported.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/items/page.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "opc_core/watch_list.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::items {
namespace {

namespace fs = std::filesystem;

// Runs the operations on an App built by make_app, with the panel replaced by a dialog_runner that
// returns a prepared answer. A test hands an op to apply_op and, where the op goes through a
// panel, calls settle to step the polling until dialogs and jobs have drained. The outcome is then
// read from the notices, the toast, the tabs and the files on disk. Tests that write files do so
// under a Dir, which removes its folder when it goes out of scope.
struct Dir {
  // The process id and the clock count keep the folders of parallel runs and of successive tests
  // apart.
  fs::path path = fs::temp_directory_path() /
                  fmt::format("lumvar-items-dialogs-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  Dir() { fs::create_directories(path); }
  ~Dir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Polls the frame steps until nothing is pending (bounded).
void settle(App& app) {
  for (int i = 0; i < 500; ++i) {
    poll_ops(app);
    watch::watch_flow(app);
    // All three must be empty in the same pass, because an answered dialog can start a job: an
    // empty dialog list alone does not mean the operation is over. With 10 ms between passes the
    // wait is limited to about 5 s.
    if (app.item_ops.dialogs.empty() && app.item_ops.csv_jobs.empty() && app.watch.jobs.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // FAIL returns from settle only, so the calling test still runs its remaining checks after a
  // timeout.
  FAIL() << "still pending";
}

std::unique_ptr<App> app_answering(FakeDesktop& d, platform::FileDialogOutcome answer) {
  auto app = make_app(d);
  // The answer is captured by value because the runner is called after this function has returned.
  app->item_ops.dialog_runner = [answer](const platform::FileDialogRequest&) { return answer; };
  return app;
}

TEST(ItemsDialogs, ExportGoesToTheChosenFileWithItsExtension) {
  Dir dir;
  FakeDesktop d;
  auto app = app_answering(d, platform::file_dialog::Chosen{(dir.path / "pumps").string()});
  Op op = op::ExportCsv{"wtp", opc_engine::SubId{1}, {}};
  auto found = find_subscription(*app, "wtp", opc_engine::SubId{1});
  ASSERT_TRUE(found);
  // The op names the rows to export by handle, so the list is filled from the subscription's own
  // items.
  for (const auto& r : found->sub.items) std::get<op::ExportCsv>(op).handles.push_back(r.handle);
  apply_op(*app, op);
  settle(*app);
  // The panel answered "pumps" without an extension; finding "pumps.csv" shows that it was added
  // before writing.
  std::ifstream in(dir.path / "pumps.csv");
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "display_name,node_id,value,unit,status,source_timestamp,server_timestamp");
  ASSERT_FALSE(app->notices.empty());
  // rfind with position 0 is a prefix test: it yields 0 only when the title starts with
  // "Exported".
  EXPECT_EQ(app->notices.back().title.rfind("Exported", 0), 0u) << app->notices.back().title;
}

TEST(ItemsDialogs, CancelAndFailure) {
  FakeDesktop d;
  auto cancelled = app_answering(d, platform::file_dialog::Cancelled{});
  Op op = op::ExportCsv{"wtp", opc_engine::SubId{1}, {}};
  apply_op(*cancelled, op);
  settle(*cancelled);
  EXPECT_TRUE(cancelled->notices.empty());

  auto failed = app_answering(d, platform::file_dialog::Failed{"no panel on this desktop"});
  Op open = op::OpenWatchList{};
  apply_op(*failed, open);
  settle(*failed);
  ASSERT_EQ(failed->notices.size(), 1u);
  EXPECT_EQ(failed->notices[0].title, "No file dialog");
  EXPECT_EQ(failed->notices[0].detail, "no panel on this desktop");
}

TEST(ItemsDialogs, TheFixtureSavesNoWatchListButOpensOne) {
  Dir dir;
  FakeDesktop d;
  auto app = app_answering(d, platform::file_dialog::Chosen{(dir.path / "plant").string()});
  const auto tabs_before = app->nav.tabs.size();
  Op save = op::SaveWatchList{"wtp", opc_engine::SubId{1}};
  apply_op(*app, save);
  // The refusal happens inside apply_op, so no settle is needed and the prepared answer is not
  // used.
  EXPECT_TRUE(app->item_ops.dialogs.empty()) << "no panel opens";
  EXPECT_EQ(app->toast.title, "Cannot save the watch list");
  EXPECT_EQ(app->toast.detail, "The fixture has no live subscriptions to save.");
  Op gone = op::SaveWatchList{"wtp", opc_engine::SubId{99}};
  apply_op(*app, gone);
  // Id 99 gets this text rather than the fixture's, so a missing subscription is reported ahead of
  // the lack of a live session.
  EXPECT_EQ(app->toast.detail, "That subscription is gone.");
  // Tab changes can wait as actions; running them first makes a wrongly opened tab visible to the
  // count.
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs.size(), tabs_before);

  // The fixture's subscription written as a live run would save it.
  const auto path = dir.path / "plant.uawatch.yaml";
  auto found = find_subscription(*app, "wtp", opc_engine::SubId{1});
  ASSERT_TRUE(found);
  auto list = watch::watch_list_to_save(found->conn, found->sub);
  ASSERT_TRUE(list) << list.error();
  auto text = opc_core::write_watch_list_yaml(*list);
  ASSERT_TRUE(text);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the open operation reads it.
  std::ofstream(path) << *text;

  // Opening it in the fixture: a recent entry and its tab, nothing subscribed.
  app->item_ops.dialog_runner = [&](const platform::FileDialogRequest&) {
    return platform::FileDialogOutcome(platform::file_dialog::Chosen{path.string()});
  };
  Op open = op::OpenWatchList{};
  apply_op(*app, open);
  settle(*app);
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "Not subscribed");
  ASSERT_NE(app->nav.active_tab(), nullptr);
  EXPECT_EQ(*app->nav.active_tab(), Tab(tab::WatchList{path.string()}));
  const auto* entry = app->watch.recent.find(path.string());
  ASSERT_TRUE(entry && entry->list);
  EXPECT_FALSE(entry->list->items.empty());
}

TEST(ItemsOps, FixtureNoticesOfIntervalAndQueueSize) {
  FakeDesktop d;
  auto app = make_app(d);
  Op interval = op::SetPublishingInterval{"wtp", opc_engine::SubId{1}, 250};
  apply_op(*app, interval);
  ASSERT_FALSE(app->notices.empty());
  EXPECT_EQ(app->notices.back().title, "Cannot change the interval");
  EXPECT_EQ(app->notices.back().detail, "This run shows the fixture: there is no session to ask.");
  Op queue = op::SetQueueSize{"wtp", opc_engine::SubId{1}, opc_engine::ItemHandle{7}, 10};
  apply_op(*app, queue);
  EXPECT_EQ(app->notices.back().title, "Cannot change the queue size") << "nothing was sent";
  EXPECT_EQ(app->notices.back().detail, "This run shows the fixture: there is no session to ask.");
}

// The queue size notice says "sent" only for a command that went out.
TEST(ItemsOps, QueueSizeNoticeOnlyWhenSent) {
  for (const bool gone : {false, true}) {
    FakeDesktop d;
    auto sink = std::make_shared<CommandSink>();
    auto app = make_app(d, sink);
    app->live->views.push_back({"wtp", {1}});
    sink->engine_gone = gone;
    Op queue = op::SetQueueSize{"wtp", opc_engine::SubId{1}, opc_engine::ItemHandle{7}, 10};
    apply_op(*app, queue);
    ASSERT_FALSE(app->notices.empty());
    EXPECT_EQ(app->notices.back().title, gone ? "Cannot change the queue size" : "Queue size 10 sent");
    // With the engine gone nothing may reach the sink, so the title and the number of sent
    // commands are checked together.
    EXPECT_EQ(sink->sent.size(), gone ? 0u : 1u);
  }
}

TEST(ItemsOps, DefaultWatchListNames) {
  EXPECT_EQ(watch::default_watch_list_name("Tank 1 / Level"), "tank-1-level.uawatch.yaml");
  // Nothing usable is left of "--", so the fixed name "watch-list" takes over; in the case above,
  // the space, slash and space collapse into one dash.
  EXPECT_EQ(watch::default_watch_list_name("--"), "watch-list.uawatch.yaml");
  EXPECT_EQ(watch::default_watch_list_name("Items"), "items.uawatch.yaml");
}

}  // namespace
}  // namespace lumvar::app::shell::items
