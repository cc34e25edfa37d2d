// A whole recording through the engine against the bench simulator: live
// values and every chunk of the session go to the recording, which reads back
// consistent (values.csv row for row with the manifest's count, trace.pcapng
// one packet per chunk and, where tshark is installed, no malformed packet).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace fs = std::filesystem;

// Returns null until the engine has listed a recording for the connection. The shared pointer
// keeps the status readable after the lock is released.
std::shared_ptr<recording::RecordingStatus> status_of(EngineShared& shared, ConnId conn) {
  std::lock_guard lock(shared.recordings_mutex);
  for (auto& [id, r] : shared.recordings) {
    if (id == conn) return r.status;
  }
  return nullptr;
}

// Counts the non-empty lines after the first, so a header and 20 rows give 20. A file that cannot
// be opened gives 0.
std::size_t data_rows(const fs::path& csv) {
  std::ifstream in(csv);
  std::string line;
  std::size_t rows = 0;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (!line.empty()) ++rows;
  }
  return rows;
}

// The packets tshark reads, and how many of them it calls malformed; nullopt without tshark.
std::optional<std::pair<std::size_t, std::size_t>> tshark_counts(const fs::path& pcapng) {
  // The shell's exit code is nonzero when tshark is not on the path; nullopt then lets the caller
  // skip the trace checks instead of failing them.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) return std::nullopt;
  auto count = [&](const char* filter) -> std::size_t {
    // One frame number is printed per packet, so the lines of output are the packet count. Error
    // output is discarded to keep warnings out of it.
    auto command = fmt::format("tshark -n -r '{}' {} -T fields -e frame.number 2>/dev/null", pcapng.string(), filter);
    FILE* p = ::popen(command.c_str(), "r");
    // A failed start counts as 0 packets, which the caller's comparison with a nonzero chunk count
    // turns into a test failure.
    if (!p) return 0;
    std::size_t lines = 0;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    ::pclose(p);
    return lines;
  };
  return std::pair{count(""), count("-Y _ws.malformed")};
}

TEST(RecordingEndToEnd, ASessionWithTheSimulatorReadsBackConsistent) {
  sim_test::TempDir dir;
  opc_engine::sim::SimOptions options;
  // Port 0 lets the system pick a free one, so the profile below must take its address from
  // sim.url().
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  sim_test::SimHarness sim(std::move(options));
  ASSERT_TRUE(sim.ok()) << sim.error();

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();

  ConnectionProfile p;
  p.name = "bench";
  p.endpoint_url = sim.url();
  p.advanced.request_timeout_ms = 10000;
  engine.send(cmd::Connect{ConnId{1}, p});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected;
  }));
  std::vector<ItemRequest> items;
  std::uint32_t handle = 1;
  for (const char* tag : {"Intake.P101.Speed", "Intake.P102.Speed", "Filtration.F202.Turbidity",
                          "Intake.P102.MotorCurrent"}) {
    // Handles run from 1 to 4, one for each tag, so every item in the subscription stays distinct.
    items.push_back(ItemRequest{ItemHandle{handle++}, NodeId{2, std::string(tag)}, std::nullopt, 100.0, 10});
  }
  engine.send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 250.0, items, std::nullopt, std::nullopt});
  // Recording starts only once each item has notified at least once, so values are known to flow.
  // The closing check matters because the loop alone would also pass with no items.
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    if (!r || r->subscriptions.empty()) return false;
    for (const auto& i : r->subscriptions.front().items) {
      if (i.notifications == 0) return false;
    }
    return !r->subscriptions.front().items.empty();
  }));

  auto root = dir.path / "recordings";
  engine.send(cmd::StartRecording{ConnId{1}, root, "e2e", "bench", {}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return status_of(shared, ConnId{1}) != nullptr; }));
  // Holding the status here keeps it usable for the later waits, whatever the engine does with its
  // own list entry.
  auto status = status_of(shared, ConnId{1});
  // A Read and a few Publish cycles while recording.
  engine.send(cmd::Read{ConnId{1}, RequestId{1}, {NodeId{0, std::uint32_t{2259}}}, {AttributeId::Value}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
  // Waiting for 20 values before the stop is what entitles the manifest check below to expect at
  // least 20.
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return status->values.load() >= 20; }));
  engine.send(cmd::StopRecording{ConnId{1}});
  // Stopping is asynchronous, and the files are compared only after a final state. Failed ends the
  // wait too, so a failed recording shows up in the manifest checks rather than as a timeout.
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto s = status->state.load();
    return s == recording::RecordingState::Saved || s == recording::RecordingState::Failed;
  }));

  auto folder = status->folder();
  ASSERT_TRUE(folder);
  auto opened = recording::open_recording_files(*folder);
  ASSERT_TRUE(opened) << opened.error().fmt();
  const auto& m = opened->manifest;
  EXPECT_EQ(m.state, recording::ManifestState::Complete);
  EXPECT_EQ(m.dropped_values, 0u);
  EXPECT_EQ(m.dropped_chunks, 0u);
  EXPECT_GE(m.values, 20u);
  EXPECT_GT(m.chunks, 0u);
  // The rows are counted from the file itself, independently of the engine's CSV reader, so an
  // error shared by writer and reader cannot hide a wrong count.
  EXPECT_EQ(data_rows(*folder / "values.csv"), m.values);
  if (auto counts = tshark_counts(*folder / "trace.pcapng")) {
    // Every recorded chunk must be exactly one packet: 57 chunks in the manifest need 57 frames
    // from tshark.
    EXPECT_EQ(counts->first, m.chunks);
    EXPECT_EQ(counts->second, 0u) << "malformed packets";
  }
  engine.stop();
}

}  // namespace
}  // namespace opc_engine
