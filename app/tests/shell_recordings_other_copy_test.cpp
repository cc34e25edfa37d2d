// Two copies of the program on one recordings folder: the second one's Recordings rail, and the
// recording opened there, tell the first one's live recording as being made, leave its files to
// it, and tell its true end once the first copy ends it (saved) or ends without (closed as at a
// start).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lumvar/app/shell/recordings/control.hpp"
#include "lumvar/app/shell/recordings/reader.hpp"
#include "shell_fakes.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell::shell_recordings_other_copy_test {
namespace {

using namespace std::chrono_literals;
namespace rec = opc_engine::recording;
namespace fs = std::filesystem;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The first copy, in a process of its own: records `name` under `root` until a file "stop"
// appears there (then ends the recording as Stop does) or it is killed; a minute at most.
[[noreturn]] void first_copy_records(const fs::path& root, const std::string& name) {
  rec::RecorderStart start;
  start.channel = std::make_shared<rec::RecorderChannel>();
  start.root = root;
  start.manifest.name = name;
  start.manifest.server = "bench";
  start.manifest.server_name = "Bench simulator";
  start.manifest.started_ms = now_ms();
  start.manifest.namespaces = {"http://opcfoundation.org/UA/", "urn:plant"};
  start.status = std::make_shared<rec::RecordingStatus>();
  auto running = rec::start_recorder(std::move(start));
  for (int batch = 0; batch < 3000 && !fs::exists(root / "stop"); ++batch) {
    std::vector<rec::ValueRecord> values;
    for (int i = 0; i < 10; ++i) {
      rec::ValueRecord r;
      r.node = opc_engine::NodeId{1, std::uint32_t{7}};
      r.display_name = "Level";
      r.value.value = opc_engine::EngineValue(opc_engine::EngineScalar(0.5 * (batch * 10 + i)));
      values.push_back(std::move(r));
    }
    running.handle->offer_values(std::move(values), now_ms());
    std::this_thread::sleep_for(20ms);
  }
  running.handle.reset();
  if (running.thread.joinable()) running.thread.join();
  ::_exit(0);
}

// The first copy started before this one has threads of its own, recording `name` under `root`,
// its values on the disk; killed and reaped at the end of the scope.
class FirstCopy {
 public:
  FirstCopy(const fs::path& root, const std::string& name) : pid_(::fork()) {
    if (pid_ == 0) first_copy_records(root, name);
    const auto folder = root / name;
    started_ = pid_ > 0 && wait_until([&] {
      return rec::open_recording_files(folder) && size_of(folder / "values.csv") > 500;
    }, 20s);
  }
  FirstCopy(const FirstCopy&) = delete;
  FirstCopy& operator=(const FirstCopy&) = delete;
  ~FirstCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool started() const { return started_; }
  // It ended and was waited for already.
  void reaped() { pid_ = 0; }

 private:
  pid_t pid_;
  bool started_ = false;
};

bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(AnotherCopysLiveRecordingIsToldLive, UntilTheFirstCopyEndsItThenAsItEnded) {
  struct Case {
    const char* how;
    bool killed;
    rec::ManifestState then;
  } cases[] = {
      {"the first copy stops it", false, rec::ManifestState::Complete},
      {"the first copy is killed", true, rec::ManifestState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    lumvar::app::testing::TempFolder temp;
    const auto root = temp.path() / "recordings";
    fs::create_directories(root);
    const auto live = root / "live";

    FirstCopy copy(root, "live");
    const pid_t first = copy.pid();
    ASSERT_TRUE(copy.started()) << "the first copy's recording never reached the disk";

    // The second copy starts: its first scan, the one that closes what no program holds.
    FakeDesktop desktop;
    auto app = make_app(desktop, std::make_shared<CommandSink>());
    auto& state = app->wire.recordings;
    state.root = root;
    recordings::spawn_recordings_scan(state, {}, true);
    auto poll = [&] { poll_recording_status(*app, {}); };
    ASSERT_TRUE(wait_until([&] { return poll(), state.entries.size() == 1; }, 10s));
    {
      const auto& e = state.entries.front();
      const std::string tooltip = recordings::entry_tooltip(e);
      const std::string detail = recordings::entry_detail(e, "Bench simulator");
      EXPECT_EQ(tooltip.find("Not saved"), std::string::npos) << tooltip;
      EXPECT_NE(tooltip.find("another copy of the app is writing it"), std::string::npos) << tooltip;
      EXPECT_EQ(detail.find("not saved"), std::string::npos) << detail;
      EXPECT_NE(detail.find("still recording"), std::string::npos) << detail;
    }

    // Opened there, as the recording page reads it.
    app->queue(action::OpenTab{tab::Recording{"live"}});
    app->apply_actions();
    auto read = recordings::read_recording(live);
    ASSERT_TRUE(read) << read.error();
    for (const auto& callout : recordings::recording_callouts(**read)) {
      EXPECT_NE(callout.lead, "This recording was not saved.") << callout.body;
    }
    const auto callouts = recordings::recording_callouts(**read);
    EXPECT_TRUE(std::any_of(callouts.begin(), callouts.end(), [](const recordings::Callout& o) {
      return o.lead == "This recording is still being made.";
    })) << "no callout tells the recording is being made";
    const std::string header = recordings::recording_header_line(**read);
    EXPECT_EQ(header.find("not saved"), std::string::npos) << header;
    auto view = std::make_unique<recordings::RecordingView>();
    view->recording = std::move(*read);
    const auto* shown = view.get();
    state.open.emplace("live", std::move(view));

    // Its files are still the first copy's: their description says recording, and the values
    // go on growing after the second copy listed and read them, while it looks again.
    const auto size = size_of(live / "values.csv");
    EXPECT_TRUE(wait_until([&] {
      app->ui_time += 0.5;
      poll();
      return size_of(live / "values.csv") > size + 1000;
    }, 10s)) << "the first copy's recording stopped growing";
    {
      auto opened = rec::open_recording_files(live);
      ASSERT_TRUE(opened) << opened.error().fmt();
      EXPECT_EQ(rec::manifest_state_text(opened->manifest.state), "recording") << opened->manifest.error.value_or("");
      EXPECT_FALSE(opened->manifest.ended_ms);
      EXPECT_NE(recordings::entry_tooltip(state.entries.front()).find("another copy"), std::string::npos);
    }

    // The first copy ends: this one tells the end as its files now say, and reads the open
    // recording again.
    if (c.killed) {
      ::kill(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
    } else {
      std::ofstream(root / "stop").put('\n');
      ASSERT_TRUE(wait_until([&] { return ended(first); }, 10s)) << "the first copy did not end its recording";
    }
    copy.reaped();
    const bool told = wait_until([&] {
      app->ui_time += 0.5;
      poll();
      return state.entries.size() == 1 && state.entries.front().state == c.then;
    }, 20s);
    ASSERT_FALSE(state.entries.empty());
    const auto& e = state.entries.front();
    EXPECT_TRUE(told) << "the entry still reads " << rec::manifest_state_text(e.state) << ": "
                      << recordings::entry_tooltip(e);
    const std::string tooltip = recordings::entry_tooltip(e);
    EXPECT_EQ(tooltip.find("another copy"), std::string::npos) << tooltip;
    EXPECT_EQ(tooltip.find("Not saved"), std::string::npos) << tooltip;
    EXPECT_NE(e.duration, "still recording");
    EXPECT_NE(e.duration, "not saved");
    auto it = state.open.find("live");
    EXPECT_TRUE(it == state.open.end() ||
                !std::holds_alternative<std::unique_ptr<recordings::RecordingView>>(it->second) ||
                std::get<std::unique_ptr<recordings::RecordingView>>(it->second).get() != shown)
        << "the open recording still shows what it read while the first copy wrote it";
    auto opened = rec::open_recording_files(live);
    ASSERT_TRUE(opened) << opened.error().fmt();
    EXPECT_TRUE(opened->manifest.ended_ms);
    // Opened again: a saved recording has nothing to tell; one its program never ended says so,
    // not that a write failed.
    auto again = recordings::read_recording(live);
    ASSERT_TRUE(again) << again.error();
    std::vector<std::string> leads;
    for (const auto& callout : recordings::recording_callouts(**again)) leads.push_back(callout.lead);
    EXPECT_EQ(leads, c.killed ? std::vector<std::string>{"This recording was not saved."} : std::vector<std::string>{});
  }
}

// This copy records too while another copy's recording ends: the folder, listed again then,
// holds this copy's own live recording, which its rail already shows as the running row above
// the list. It stays that one row, not a second "still recording" one of "another copy", whether
// the engine records under the name this copy chose or under another one (another copy took
// that name first); once it ends, it is listed as saved.
TEST(ThisCopysLiveRecordingIsItsRunningRowOnly, WhenTheFolderIsListedAgainAsAnotherCopysRecordingEnds) {
  struct Case {
    const char* how;
    bool name_taken;
  } cases[] = {
      {"under the name this copy chose", false},
      {"under another name, another copy having taken the chosen one first", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    lumvar::app::testing::TempFolder temp;
    const auto root = temp.path() / "recordings";
    fs::create_directories(root);

    FirstCopy copy(root, "theirs");
    const pid_t first = copy.pid();
    ASSERT_TRUE(copy.started()) << "the other copy's recording never reached the disk";

    FakeDesktop desktop;
    auto sink = std::make_shared<CommandSink>();
    auto app = make_app(desktop, sink);
    app->live->views.push_back({"wtp", opc_engine::ConnId{1}});
    {
      opc_engine::ConnectionRecord r;
      r.conn = opc_engine::ConnId{1};
      r.state = opc_engine::ConnState::Connected;
      app->live->shared->records.push_back(std::move(r));
    }
    auto& state = app->wire.recordings;
    state.root = root;
    recordings::spawn_recordings_scan(state, {}, true);
    auto poll = [&] { poll_recording_status(*app, {}); };
    ASSERT_TRUE(wait_until([&] { return poll(), state.entries.size() == 1 && state.entries.front().being_written; }, 10s));

    // This copy starts recording; its engine makes the folder and records into it, as the
    // engine's recorder does.
    start_recording(*app, std::string("wtp"));
    ASSERT_FALSE(sink->sent.empty());
    const auto* asked = std::get_if<opc_engine::cmd::StartRecording>(&sink->sent.back());
    ASSERT_TRUE(asked);
    if (c.name_taken) fs::create_directory(root / asked->name);
    rec::RecorderStart start;
    start.channel = std::make_shared<rec::RecorderChannel>();
    start.root = asked->root;
    start.manifest.name = asked->name;
    start.manifest.server = asked->server;
    start.manifest.server_name = "WTP SCADA";
    start.manifest.started_ms = now_ms();
    start.status = std::make_shared<rec::RecordingStatus>();
    start.status->started = std::chrono::system_clock::now() + 1ms;
    auto running = rec::start_recorder(std::move(start));
    // Dropping the engine's handle ends it, as StopRecording does.
    auto end_ours = [&running] {
      running.handle.reset();
      if (running.thread.joinable()) running.thread.join();
    };
    struct Join {
      std::function<void()> end;
      ~Join() { end(); }
    } join{end_ours};
    {
      rec::RunningRecording listed;
      listed.status = running.status;
      std::lock_guard lock(app->live->shared->recordings_mutex);
      app->live->shared->recordings.emplace_back(opc_engine::ConnId{1}, std::move(listed));
    }
    const auto ours = root / (c.name_taken ? asked->name + "-2" : asked->name);
    ASSERT_TRUE(wait_until([&] { return poll(), fs::exists(ours / "recording.json") && state.active; }, 10s));
    ASSERT_TRUE(wait_until([&] { return rec::recording_being_written(ours); }, 10s));
    EXPECT_EQ(running.status->folder(), ours);

    // The other copy stops its recording; this copy's rail sees it saved.
    std::ofstream(root / "stop").put('\n');
    ASSERT_TRUE(wait_until([&] { return ended(first); }, 10s)) << "the other copy did not end its recording";
    copy.reaped();
    auto theirs_saved = [&] {
      return std::any_of(state.entries.begin(), state.entries.end(), [](const recordings::RecordingListEntry& e) {
        return e.title == "theirs" && e.state == rec::ManifestState::Complete;
      });
    };
    const bool told = wait_until([&] {
      app->ui_time += 0.5;
      poll();
      return theirs_saved();
    }, 20s);
    EXPECT_TRUE(told) << "the other copy's recording is not listed as saved";
    auto rows = [&] {
      std::string out;
      for (const auto& e : state.entries) {
        out += fmt::format("[{} · {} · {}] ", e.title, e.duration, recordings::entry_tooltip(e));
      }
      return out;
    };
    // Frames go on a while: the listing must not bring the row back later either.
    for (int frame = 0; frame < 10; ++frame) {
      app->ui_time += 0.5;
      poll();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(state.active) << "this copy's recording no longer runs";
    EXPECT_EQ(state.entries.size(), 1u) << rows();
    for (const auto& e : state.entries) {
      EXPECT_NE(e.folder, ours) << "this copy's live recording is listed besides its running row: " << rows();
      EXPECT_FALSE(e.being_written) << rows();
    }

    // This copy's recording ends: it is listed, saved, above the other one.
    end_ours();
    ASSERT_TRUE(wait_until([&] {
      poll();
      return !state.active && state.entries.size() == 2 && !state.scan;
    }, 10s)) << rows();
    std::vector<std::string> titles;
    for (const auto& e : state.entries) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{ours.filename().string(), "theirs"}));
    for (const auto& e : state.entries) {
      EXPECT_EQ(e.state, rec::ManifestState::Complete) << rows();
      EXPECT_FALSE(e.being_written) << rows();
    }
  }
}

}  // namespace
}  // namespace lumvar::app::shell::shell_recordings_other_copy_test
