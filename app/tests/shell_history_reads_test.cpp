// history_read_and_export over a fake engine: reads, next pages, releases, answers, the
// give-up deadline and the CSV export through a fake save dialog.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumvar/app/shell/history/page.hpp"
#include "lumvar/app/shell/history/reads.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::history {
namespace {

using opc_engine::HistoryCursor;

// Drives the history step without a window or a server. A test sets a wish on the page, calls
// frame(), looks at the commands collected in sink, puts an answer under the request's id and
// calls frame() again to have it taken.
struct HistoryReads : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  HistoryPages pages;
  std::vector<PendingNotice> notices;
  std::vector<std::string> open = {"wtp"};
  // The fake clock stands still unless a test moves it, so elapsed times and the give-up deadline
  // are exact.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();

  void SetUp() override { app->now = [this] { return t; }; }

  // A session needs both parts: a view that ties the name "wtp" to connection 1, and a Connected
  // record with that same id. Taking away either one ends a waiting read.
  void connect() {
    app->live->views.push_back({"wtp", {1}});
    opc_engine::ConnectionRecord r;
    r.conn = {1};
    r.state = opc_engine::ConnState::Connected;
    app->live->shared->records.push_back(std::move(r));
  }
  // Looking the page up creates it if it is missing, so a test that a page is gone has to ask
  // pages.contains instead.
  HistoryPageState& page() { return pages.pages["wtp"]; }
  // Only leaves the request on the page; nothing is sent until the next frame().
  void ask_raw() {
    HistoryRequest r;
    r.node_text = "ns=2;s=T301.Level";
    r.node = opc_core::NodeId{2, std::string("T301.Level")};
    page().pending_request = r;
  }
  void frame() { history_read_and_export(*app, pages, open, notices); }
  // Needs at least one sent command, and the last one must carry a request id, since neither is
  // checked here.
  opc_engine::RequestId last_request() { return *opc_engine::command_request(sink->sent.back()); }
  void answer(opc_engine::RequestId id, opc_engine::EngineAnswer a) {
    app->live->shared->answers.emplace(id, opc_engine::AnswerEntry{std::move(a), {}, {}, {1}});
  }
  // Makes one page of n values, 1 s apart from first_ms, counting up from 0 again on each call. A
  // second page that follows values(0, 3, ...) therefore starts at 3000. An empty cursor means the
  // server holds nothing more.
  static opc_engine::answer::History values(std::int64_t first_ms, int n, std::optional<HistoryCursor> cursor) {
    opc_engine::answer::History h;
    for (int i = 0; i < n; ++i) {
      opc_core::DataValue v;
      v.value = opc_core::EngineValue(opc_core::EngineScalar(double(i)));
      v.source_timestamp = opc_core::DateTime{unix_ms_to_ticks(first_ms + i * 1000)};
      h.values.push_back(v);
    }
    h.cursor = std::move(cursor);
    return h;
  }
  // The tag is written twice as the continuation point, so cursor(2) is recognised in a sent
  // command as the bytes {2, 2}.
  static HistoryCursor cursor(std::uint8_t tag) { return HistoryCursor{{}, opc_engine::RawDetails{}, {tag, tag}}; }
};

TEST_F(HistoryReads, WithoutASessionTheReadFailsAtOnceAndIsNotResent) {
  ask_raw();
  frame();
  ASSERT_TRUE(page().results);
  EXPECT_EQ(std::get<ReadFailed>(page().results->phase).sentence, "There is no live session for this server.");
  EXPECT_TRUE(page().results->rows.empty());
  // The session comes up only after the failure. Nothing may be sent now, because the failed
  // request was used up and is not kept for later.
  connect();
  frame();
  EXPECT_TRUE(sink->sent.empty());
}

TEST_F(HistoryReads, PagesAppendAndANewReadReleasesTheCursorFirst) {
  connect();
  ask_raw();
  frame();
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto& raw = std::get<opc_engine::cmd::HistoryReadRaw>(sink->sent[0]);
  EXPECT_EQ(raw.node, (opc_core::NodeId{2, std::string("T301.Level")}));
  EXPECT_TRUE(raw.return_bounds);
  EXPECT_EQ(raw.max_values, 1000u);
  EXPECT_TRUE(page().results->reading());

  // Next while reading does nothing.
  page().next_requested = true;
  frame();
  EXPECT_EQ(sink->sent.size(), 1u);
  // The wish is dropped, not queued: otherwise a next page would be asked for as soon as the first
  // answer came.
  EXPECT_FALSE(page().next_requested);

  t += std::chrono::milliseconds(40);
  answer(last_request(), values(0, 3, cursor(1)));
  frame();
  auto& r = *page().results;
  EXPECT_EQ(r.pages, 1u);
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.elapsed_ms, 40u);
  EXPECT_TRUE(std::holds_alternative<ReadDone>(r.phase));
  ASSERT_TRUE(r.cursor);

  page().next_requested = true;
  frame();
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(std::get<opc_engine::cmd::HistoryReadNext>(sink->sent[1]).cursor.continuation_point,
            (opc_core::Bytes{1, 1}));
  answer(last_request(), values(3000, 2, cursor(2)));
  frame();
  EXPECT_EQ(page().results->pages, 2u);
  EXPECT_EQ(page().results->rows.size(), 5u);

  // A second read gives the held continuation point back before it asks.
  ask_raw();
  frame();
  // The four commands are the raw read, the next page, the release and the new raw read. The
  // release carries {2, 2}, the cursor of the latest page, because that one replaced {1, 1}.
  ASSERT_EQ(sink->sent.size(), 4u);
  EXPECT_EQ(std::get<opc_engine::cmd::HistoryRelease>(sink->sent[2]).cursor.continuation_point, (opc_core::Bytes{2, 2}));
  EXPECT_TRUE(std::holds_alternative<opc_engine::cmd::HistoryReadRaw>(sink->sent[3]));
  EXPECT_TRUE(page().results->rows.empty());
}

// The page takes its answer after it has drawn "Reading…": the frame that takes it must bring
// the next, or the window shows "Reading…" until the pointer moves.
TEST_F(HistoryReads, TheFrameThatTakesTheAnswerAsksForTheNext) {
  connect();
  app->nav.tabs.push_back(tab::History{"wtp"});
  ask_raw();
  auto whole_frame = [&] {
    history_frame_step(*app, pages);
    app->end_of_frame(std::nullopt, std::nullopt);
  };
  whole_frame();
  ASSERT_TRUE(page().results && page().results->reading());
  whole_frame();  // polled while it waits
  answer(last_request(), values(0, 3, std::nullopt));
  // Requests made while polling for the answer are cleared, so that only the frame that takes the
  // answer can satisfy the check.
  desktop.repaints.clear();
  whole_frame();
  ASSERT_TRUE(std::holds_alternative<ReadDone>(page().results->phase));
  EXPECT_TRUE(std::any_of(desktop.repaints.begin(), desktop.repaints.end(), [](double s) { return s <= 0.05; }))
      << "no frame was asked for after the one that took the answer";
  // And no more than that one: an idle window draws nothing.
  whole_frame();
  desktop.repaints.clear();
  whole_frame();
  EXPECT_TRUE(desktop.repaints.empty());
}

TEST_F(HistoryReads, ClosingTheTabReleasesAndForgetsThePage) {
  connect();
  ask_raw();
  frame();
  answer(last_request(), values(0, 1, cursor(9)));
  frame();
  pages.pages["lab"];  // never open: stays
  // "lab" is not in the open list either, yet it stays: a page is forgotten when it leaves the
  // list, not merely for being absent from it.
  open.clear();
  frame();
  EXPECT_FALSE(pages.pages.contains("wtp"));
  EXPECT_TRUE(pages.pages.contains("lab"));
  EXPECT_EQ(std::get<opc_engine::cmd::HistoryRelease>(sink->sent.back()).cursor.continuation_point,
            (opc_core::Bytes{9, 9}));
}

TEST_F(HistoryReads, ErrorsOtherAnswersAndSilenceEndTheRead) {
  connect();
  // An empty answer stands for an engine that stays silent.
  struct Case {
    std::optional<opc_engine::EngineAnswer> answer;
    std::string sentence;
  };
  const Case cases[] = {
      {opc_engine::answer::Failed{opc_engine::StackError::of("session closed", 0x80AB0000u)},
       "Bad_InvalidArgument (0x80AB0000): session closed"},
      {opc_engine::answer::HistoryReleased{}, "The engine answered something else."},
      {std::nullopt, "No answer came within 75 s; the read was given up."},
  };
  for (const auto& c : cases) {
    ask_raw();
    frame();
    if (c.answer) answer(last_request(), *c.answer);
    // An answered read needs only a moment, while the silent one is moved to 76 s, just past the
    // 75 s limit.
    t += std::chrono::seconds(c.answer ? 1 : 76);
    frame();
    ASSERT_TRUE(std::holds_alternative<ReadFailed>(page().results->phase)) << c.sentence;
    EXPECT_EQ(std::get<ReadFailed>(page().results->phase).sentence, c.sentence);
    EXPECT_FALSE(page().results->outstanding);
  }
  // Only the silent read is worth a notice: the others show on the page.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].failure);

  // A closed command channel ends the read at once.
  sink->engine_gone = true;
  ask_raw();
  frame();
  EXPECT_EQ(std::get<ReadFailed>(page().results->phase).sentence, "The engine did not take the read: it has stopped.");
}

// A read whose connection goes away (or whose engine stops) while it waits can get no answer:
// it ends at once with a failure notice instead of staying on "Reading…".
TEST_F(HistoryReads, AReadWhoseConnectionGoesAwayEndsWithANotice) {
  struct Case {
    const char* what;
    // Takes the fixture as an argument because app and sink are replaced for each case; the action
    // must reach the current ones.
    std::function<void(HistoryReads&)> go_away;
  };
  const Case cases[] = {
      {"record removed", [](HistoryReads& f) { f.app->live->shared->records.clear(); }},
      {"view removed", [](HistoryReads& f) { f.app->live->views.clear(); }},
      {"engine stopped", [](HistoryReads& f) { f.sink->engine_gone = true; f.app->live->send = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The new sink is assigned before it is passed on, so the fixture and the new app share it.
    // SetUp set the clock only on the first app, hence the line after this.
    app = make_app(desktop, sink = std::make_shared<CommandSink>());
    app->now = [this] { return t; };
    pages = {};
    notices.clear();
    connect();
    ask_raw();
    frame();
    ASSERT_TRUE(page().results->reading());
    c.go_away(*this);
    frame();
    // A read that was already waiting reports kConnectionGone; one asked for with no session, as
    // at the end of this test, reports kNoLiveSession.
    EXPECT_EQ(std::get<ReadFailed>(page().results->phase).sentence, kConnectionGone);
    EXPECT_FALSE(page().results->outstanding);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "HistoryRead failed");
    EXPECT_TRUE(notices[0].failure);
  }

  // A next page asked for without a session says so too.
  app = make_app(desktop, sink = std::make_shared<CommandSink>());
  pages = {};
  notices.clear();
  connect();
  ask_raw();
  frame();
  answer(last_request(), values(0, 2, cursor(3)));
  frame();
  app->live->shared->records.clear();
  page().next_requested = true;
  frame();
  EXPECT_EQ(std::get<ReadFailed>(page().results->phase).sentence, kNoLiveSession);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(HistoryReads, ExportGoesThroughTheDialogAndReadsBack) {
  connect();
  const auto dir = std::filesystem::temp_directory_path() / ("lumvar-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> dialog_names;
  // The chosen path has no extension, and the export is expected to add it: the file read back
  // below is level.csv.
  DialogOutcome outcome = DialogChosen{(dir / "level").string()};
  // The job already holds its result when it is returned. outcome is captured by reference, so
  // assigning it later changes what the next dialog answers.
  pages.start_save_dialog = [&](std::string title, std::string name) {
    EXPECT_EQ(title, "Export CSV");
    dialog_names.push_back(name);
    Job<DialogOutcome> job;
    job.sender().send(outcome);
    return job;
  };
  page().export_requested = true;  // no results yet: ignored
  frame();
  EXPECT_TRUE(dialog_names.empty());

  ask_raw();
  frame();
  answer(last_request(), values(0, 3, std::nullopt));
  frame();
  page().export_requested = true;
  frame();
  ASSERT_EQ(dialog_names, std::vector<std::string>{"history-2-s-T301.Level.csv"});
  // The export can take more frames than one, so this polls in real time, for about 5 s at most;
  // the fake clock does not move here.
  for (int i = 0; i < 500 && notices.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Exported level.csv");
  EXPECT_EQ(notices[0].detail, "3 rows");
  std::ifstream in(dir / "level.csv");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "source_timestamp,value,status_code,status\n"
            "1970-01-01 00:00:00.000,0,0x00000000,Good\n"
            "1970-01-01 00:00:01.000,1,0x00000000,Good\n"
            "1970-01-01 00:00:02.000,2,0x00000000,Good\n");

  // A dialog that cannot run, and a file that cannot be written.
  outcome = DialogFailed{"This system has no file dialog (zenity is not installed)."};
  page().export_requested = true;
  frame();
  EXPECT_EQ(notices.back().title, "No file dialog");
  // level.csv is a regular file by now, so no file can be created beneath it, whatever the user's
  // permissions.
  outcome = DialogChosen{(dir / "level.csv" / "x.csv").string()};  // under a file
  page().export_requested = true;
  frame();
  // The third notice is the one awaited: the finished export and the missing dialog have already
  // left two.
  for (int i = 0; i < 500 && notices.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices.back().title, "The CSV file was not written");
  EXPECT_TRUE(notices.back().failure);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumvar::app::shell::history
