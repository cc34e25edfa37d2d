// However a recording ends, its files say so: a full disk, the deletion of the connection it
// records and a program killed while recording each leave a closed recording.json (its state,
// its counts as the files hold them, its real end) and a values.csv that ends at a whole row.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "engine_fixture.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using namespace recording;
using engine_fixture::wait_for;
namespace fs = std::filesystem;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<ValueRecord> values(int n, int from) {
  std::vector<ValueRecord> out;
  for (int i = 0; i < n; ++i) {
    ValueRecord r;
    r.node = NodeId{1, std::uint32_t{7}};
    r.display_name = "Level";
    r.value.value = EngineValue(EngineScalar(0.125 * (from + i)));
    out.push_back(std::move(r));
  }
  return out;
}

RecorderStart recorder_start(const fs::path& root, std::string name) {
  RecorderStart start;
  start.channel = std::make_shared<RecorderChannel>();
  start.root = root;
  start.manifest.name = std::move(name);
  start.manifest.started_ms = now_ms();
  start.manifest.namespaces = {"http://opcfoundation.org/UA/", "urn:plant"};
  start.status = std::make_shared<RecordingStatus>();
  return start;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A disk of `capacity` bytes under `root`: a write that would grow the files past it is cut
// short, then refused with ENOSPC, as a full file system does; bytes written over a file's
// own are free, and what a truncation or a removal frees is room again.
struct SmallDisk {
  fs::path root;
  std::atomic<std::uint64_t> capacity{std::numeric_limits<std::uint64_t>::max()};

  std::uint64_t used() const {
    std::uint64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code e;
      if (it->is_regular_file(e)) n += it->file_size(e);
    }
    return n;
  }
  lumvar::WriteCall writer() {
    return [this](int fd, const void* data, std::size_t size) -> long {
      struct stat st {};
      ::fstat(fd, &st);
      auto at = ::lseek(fd, 0, SEEK_CUR);
      std::uint64_t over_own = at < st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
      auto cap = capacity.load();
      auto in_use = used();
      std::uint64_t room = cap > in_use ? cap - in_use : 0;
      auto allowed = std::min<std::uint64_t>(size, over_own + room);
      if (allowed == 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, data, allowed);
    };
  }
};

struct Ended {
  fs::path folder;
  std::int64_t not_before_ms = 0, not_after_ms = 0;  // where its real end lies
  ManifestState state = ManifestState::Complete;
  std::uint64_t at_least_values = 1;
};

Ended disk_fills(const fs::path& dir) {
  SmallDisk disk{dir / "rec"};
  fs::create_directories(disk.root);
  auto start = recorder_start(disk.root, "full");
  start.write = disk.writer();
  auto status = start.status;
  auto running = start_recorder(std::move(start));
  EXPECT_TRUE(wait_until([&] { return status->state.load() == RecordingState::Recording; }, 5s));
  // Room for a few hundred rows more: the disk fills while values keep coming.
  disk.capacity = disk.used() + 20000;
  for (int batch = 0; batch < 40 && running.handle->running(); ++batch) {
    running.handle->offer_values(values(100, batch * 100), now_ms());
    std::this_thread::sleep_for(2ms);
  }
  auto filled = now_ms();
  EXPECT_TRUE(wait_until([&] { return !running.handle->running(); }, 10s)) << "the recorder went on on a full disk";
  std::vector<RunningRecording> list;
  list.push_back(std::move(running));
  finish_open_recordings(list, 10s);
  return Ended{disk.root / "full", filled - 5000, now_ms(), ManifestState::Failed, 1};
}

Ended connection_deleted(const fs::path& dir) {
  auto sim = engine_fixture::start_sim(dir);
  EXPECT_TRUE(sim->ok()) << sim->error();
  auto started = engine_fixture::start_engine_in(dir);
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  auto& engine = *started;
  auto& shared = *engine.shared();
  ConnectionProfile p;
  p.name = "bench";
  p.endpoint_url = sim->url();
  p.advanced.request_timeout_ms = 10000;
  engine.send(cmd::Connect{ConnId{1}, p});
  EXPECT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected;
  }));
  engine.send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 100.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{2, std::string("Intake.P101.Speed")},
                                                   std::nullopt, 50.0, 10}},
                                      std::nullopt, std::nullopt});
  engine.send(cmd::StartRecording{ConnId{1}, dir / "rec", "deleted", "bench", {}});
  std::shared_ptr<RecordingStatus> status;
  EXPECT_TRUE(wait_for(shared, [&](const EngineShared&) {
    std::lock_guard lock(shared.recordings_mutex);
    for (auto& [id, r] : shared.recordings) {
      if (id == ConnId{1}) status = r.status;
    }
    return status && status->values.load() >= 3;
  }));
  if (!status) return {};
  auto deleted = now_ms();
  engine.send(cmd::ForgetConnection{ConnId{1}});
  // It ends with the connection, not at the program's exit.
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = status->state.load();
        return s == RecordingState::Saved || s == RecordingState::Failed;
      },
      3s))
      << "the recording went on after its connection was deleted";
  auto ended = now_ms();
  auto folder = status->folder();
  // Nothing rewrites the description afterwards.
  auto closed = slurp(dir / "rec" / "deleted" / "recording.json");
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(slurp(dir / "rec" / "deleted" / "recording.json"), closed);
  return Ended{folder.value_or(dir / "rec" / "deleted"), deleted, ended, ManifestState::Complete, 3};
}

Ended killed_then_restarted(const fs::path& dir) {
  auto root = dir / "rec";
  fs::create_directories(root);
  auto begun = now_ms();
  pid_t child = ::fork();
  if (child == 0) {
    // The program that is killed: it records and never ends the recording.
    auto start = recorder_start(root, "killed");
    auto running = start_recorder(std::move(start));
    for (int batch = 0;; ++batch) {
      running.handle->offer_values(values(10, batch * 10), now_ms());
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_GT(child, 0);
  // Past the writer's one-second flush: rows are on disk.
  EXPECT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(root / "killed" / "values.csv", ec) > 500 && !ec;
  }, 10s));
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  auto killed = now_ms();
  // A write the kill cut off mid-row.
  std::ofstream(root / "killed" / "values.csv", std::ios::app) << "2024-03-01T12:00:00.000Z,nsu=urn:plant;i=7,0.3";
  std::this_thread::sleep_for(50ms);
  // The next start.
  auto closed = close_interrupted_recordings(root);
  EXPECT_EQ(closed, std::vector<fs::path>{root / "killed"});
  return Ended{root / "killed", begun, killed, ManifestState::Failed, 1};
}

// What every ending leaves, whatever its cause.
void expect_closed(const Ended& ended) {
  auto opened = open_recording_files(ended.folder);
  ASSERT_TRUE(opened) << opened.error().fmt();
  const auto& m = opened->manifest;
  EXPECT_EQ(manifest_state_text(m.state), manifest_state_text(ended.state));
  ASSERT_TRUE(m.ended_ms) << "no end";
  EXPECT_GE(*m.ended_ms, ended.not_before_ms);
  EXPECT_LE(*m.ended_ms, ended.not_after_ms);
  if (ended.state == ManifestState::Failed) EXPECT_TRUE(m.error);

  auto csv = slurp(ended.folder / "values.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.back(), '\n') << "values.csv ends mid-row: ..." << csv.substr(csv.size() - std::min<std::size_t>(csv.size(), 40));
  auto read = read_values_csv(csv, [](ValuesRow&) {});
  EXPECT_EQ(read.problems, 0u) << (read.first_problem ? read.first_problem->fmt() : "");
  EXPECT_EQ(m.values, read.rows);
  EXPECT_GE(m.values, ended.at_least_values);
  // The trace too ends at a whole block, and its count is what it holds.
  auto pcap = slurp(ended.folder / "trace.pcapng");
  auto blocks = opc_core::read_trace_pcapng(std::span(reinterpret_cast<const std::uint8_t*>(pcap.data()), pcap.size()));
  EXPECT_FALSE(blocks.stopped);
  EXPECT_EQ(m.chunks, blocks.records.size());
}

TEST(RecordingEndsAsItsCauseSays, ClosedWithItsStateCountsAndRealEndAtAWholeRow) {
  struct Case {
    const char* cause;
    Ended (*run)(const fs::path&);
  } cases[] = {
      {"the disk fills", disk_fills},
      {"its connection is deleted", connection_deleted},
      {"the program is killed, then started again", killed_then_restarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    sim_test::TempDir dir;
    expect_closed(c.run(dir.path));
  }
}

// The rows values.csv holds whole, and the time the last of them bears.
struct Rows {
  std::uint64_t count = 0;
  std::optional<std::int64_t> last_ms;
};
Rows whole_rows_of(const fs::path& csv) {
  Rows r;
  auto bytes = slurp(csv);
  read_values_csv(bytes, [&](ValuesRow& row) {
    ++r.count;
    if (row.time) r.last_ms = opc_core::ticks_to_unix_ms(static_cast<std::int64_t>(*row.time));
  });
  return r;
}

std::string csv_row_at(std::int64_t ms, double value) {
  ValueRecord r;
  r.node = NodeId{1, std::uint32_t{7}};
  r.display_name = "Level";
  r.value.value = EngineValue(EngineScalar(value));
  std::string out;
  write_values_csv_row(out, csv_row_from_value(ms, "nsu=urn:plant;i=7", r));
  return out;
}

// Two copies of the program on one recordings folder: the second one's start-up closes what no
// program holds and leaves the first one's live recording to it; once the first is killed, the
// next start closes that too, with what its files hold.
TEST(RecordingsOfARunningCopyAreLeftAlone, UntilTheirProgramEndsThenClosedAsTheirFilesSay) {
  sim_test::TempDir dir;
  auto root = dir.path / "rec";
  fs::create_directories(root);

  // A recording a killed program left: its description counts nothing and has no end.
  const auto stale_start = now_ms() - 60000;
  {
    fs::create_directories(root / "stale");
    Manifest m;
    m.name = "stale";
    m.started_ms = stale_start;
    m.namespaces = {"http://opcfoundation.org/UA/", "urn:plant"};
    ASSERT_TRUE(write_recording_manifest(root / "stale", m));
    std::ofstream(root / "stale" / "values.csv") << kValuesHeader << '\n'
                                                 << csv_row_at(stale_start + 1000, 1.0)
                                                 << csv_row_at(stale_start + 2000, 2.0)
                                                 << csv_row_at(stale_start + 3250, 3.0) << "2024-03-01T12:00";
    std::ofstream(root / "stale" / "trace.pcapng");
  }

  auto begun = now_ms();
  pid_t child = ::fork();
  if (child == 0) {
    // The first copy: it records until it is killed (bounded, should its parent be gone).
    auto start = recorder_start(root, "live");
    auto running = start_recorder(std::move(start));
    for (int batch = 0; batch < 3000; ++batch) {
      running.handle->offer_values(values(10, batch * 10), now_ms());
      std::this_thread::sleep_for(20ms);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  const auto live = root / "live";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    auto opened = open_recording_files(live);
    return opened && fs::file_size(live / "values.csv", ec) > 500 && !ec;
  }, 20s)) << "the first copy's recording never reached the disk";

  // Listed by the second copy: the live one is being written, the left one not; the look leaves
  // nothing behind in either folder.
  std::map<std::string, bool> written;
  list_recordings(root, [&](RecordingSummary s) { written[s.folder.filename().string()] = s.being_written; });
  EXPECT_TRUE(written["live"]);
  EXPECT_FALSE(written["stale"]);
  EXPECT_FALSE(fs::exists(root / "stale" / "recording.lock"));

  // The second copy's start-up, and the starts of more copies after it while the first records.
  auto closed = close_interrupted_recordings(root);
  EXPECT_EQ(closed, std::vector<fs::path>{root / "stale"});
  std::uintmax_t size = 0;
  for (int start = 0; start < 5; ++start) {
    EXPECT_TRUE(close_interrupted_recordings(root).empty()) << "start " << start;
    auto opened = open_recording_files(live);
    ASSERT_TRUE(opened) << opened.error().fmt();
    EXPECT_EQ(manifest_state_text(opened->manifest.state), "recording") << opened->manifest.error.value_or("");
    EXPECT_FALSE(opened->manifest.ended_ms);
    auto now_size = fs::file_size(live / "values.csv");
    EXPECT_GE(now_size, size) << "the live recording's values were cut";
    size = now_size;
    std::this_thread::sleep_for(300ms);
  }

  {
    SCOPED_TRACE("the recording no program held");
    auto opened = open_recording_files(root / "stale");
    ASSERT_TRUE(opened) << opened.error().fmt();
    EXPECT_EQ(manifest_state_text(opened->manifest.state), "failed");
    EXPECT_EQ(opened->manifest.values, 3u);
    EXPECT_EQ(opened->manifest.ended_ms, stale_start + 3250);
    EXPECT_EQ(whole_rows_of(root / "stale" / "values.csv").count, 3u);
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reap.pid = 0;
  auto killed = now_ms();

  // The next start: the first copy's recording has no program now.
  EXPECT_FALSE(recording_being_written(live));
  EXPECT_EQ(close_interrupted_recordings(root), std::vector<fs::path>{live});
  EXPECT_TRUE(close_interrupted_recordings(root).empty()) << "a closed recording was closed again";
  auto opened = open_recording_files(live);
  ASSERT_TRUE(opened) << opened.error().fmt();
  const auto& m = opened->manifest;
  EXPECT_EQ(manifest_state_text(m.state), "failed");
  auto rows = whole_rows_of(live / "values.csv");
  EXPECT_GT(rows.count, 100u);
  EXPECT_EQ(m.values, rows.count) << "the description counts other rows than values.csv holds";
  ASSERT_TRUE(rows.last_ms);
  EXPECT_EQ(m.ended_ms, rows.last_ms) << "the end is not the last row's time";
  EXPECT_GE(*rows.last_ms, begun);
  EXPECT_LE(*rows.last_ms, killed);
  auto csv = slurp(live / "values.csv");
  EXPECT_EQ(csv.back(), '\n');
  for (const auto& e : fs::directory_iterator(live)) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace opc_engine
