#ifdef LUMVAR_BENCH_APP_SHELL
// The Trace view's frame with a full trace while messages keep arriving, and opening a large
// recording. CPU only for the frame: ImGui builds its draw data, nothing reaches a GPU.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/app/shell/recordings/reader.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "opc_core/pcapng.hpp"
#include "opc_engine/recording.hpp"
#include "headless_gui.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"

namespace trace_bench {

namespace {

using namespace lumvar::app::shell;

void put_u32(opc_core::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A Read request for Server_ServerStatus_CurrentTime (i=2258) and its Double response, as MSG chunks.
opc_core::Bytes read_request(std::uint32_t id) {
  opc_core::Bytes body = {0x01, 0x00, 0x77, 0x02};  // ReadRequest
  body.insert(body.end(), {0x00, 0x00});            // AuthenticationToken i=0
  for (int i = 0; i < 8; ++i) body.push_back(0);    // Timestamp
  put_u32(body, id);                                // RequestHandle
  put_u32(body, 0);
  put_u32(body, 0xFFFFFFFF);                        // AuditEntryId null
  put_u32(body, 10000);
  body.insert(body.end(), {0x00, 0x00, 0x00});      // AdditionalHeader
  for (int i = 0; i < 8; ++i) body.push_back(0);    // MaxAge
  put_u32(body, 0);                                 // TimestampsToReturn
  put_u32(body, 1);                                 // one node
  body.insert(body.end(), {0x01, 0x00, 0xD2, 0x08});
  put_u32(body, 13);
  put_u32(body, 0xFFFFFFFF);
  body.insert(body.end(), {0x00, 0x00});
  put_u32(body, 0xFFFFFFFF);
  opc_core::Bytes out = {'M', 'S', 'G', 'F'};
  put_u32(out, static_cast<std::uint32_t>(24 + body.size()));
  put_u32(out, 1);
  put_u32(out, 1);
  put_u32(out, id);
  put_u32(out, id);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Frame {
  lumvar::bench::HeadlessGui gui;
  void draw(trace::TraceModel& model, std::vector<UiAction>& actions) {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    trace_view(actions, ImGui::GetWindowDrawList(), ImVec2(0, 0), ImVec2(1440, 900), "bench", model, std::nullopt);
    ImGui::End();
    ui_kit::end_frame();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
};

opc_core::ChunkRecord record(std::uint32_t i) {
  opc_core::ChunkRecord r;
  r.bytes = read_request(i);
  r.request_id = i;
  r.direction = static_cast<std::uint8_t>(i % 2);
  r.time_seconds = 1'750'000'000 + i / 1000;
  return r;
}

// One frame at 60 frames a second with 1,000 messages a second arriving (17 a frame); with
// `arriving` 0 the same frame over an unchanging trace: the floor.
void BM_TraceGridFrame(benchmark::State& state) {
  Frame frame;
  trace::TraceModel model;
  std::uint32_t next = 0;
  for (; next < 5000; ++next) model.insert(record(next));
  std::vector<UiAction> actions;
  const auto arriving = static_cast<std::uint32_t>(state.range(0));
  frame.draw(model, actions);
  for (auto _ : state) {
    for (std::uint32_t k = 0; k < arriving; ++k) model.insert(record(next++));
    frame.draw(model, actions);
  }
  state.counters["kept"] = static_cast<double>(model.rows().size());
}
BENCHMARK(BM_TraceGridFrame)->Arg(0)->Arg(17)->Unit(benchmark::kMillisecond);

// A recording of about 100 MB: half values.csv, half trace.pcapng.
std::filesystem::path big_recording() {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("lumvar-bench-recording-{}", ::getpid());
  // Removed when the program ends: a run must not leave 100 MB behind.
  struct RemoveAtExit {
    std::filesystem::path folder;
    ~RemoveAtExit() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  };
  static RemoveAtExit remove_at_exit{folder};
  if (std::filesystem::exists(folder / "recording.json")) return folder;
  std::filesystem::create_directories(folder);
  opc_engine::recording::Manifest m;
  m.name = "bench";
  m.server = "sim";
  m.server_name = "Bench simulator";
  m.started_ms = 1'750'000'000'000;
  m.ended_ms = m.started_ms + 3'600'000;
  m.state = opc_engine::recording::ManifestState::Complete;
  for (int i = 0; i < 100; ++i) m.items.push_back({fmt::format("ns=2;s=Plant.Tag{}", i), fmt::format("Tag{}", i), "Double", std::nullopt, "m"});
  (void)opc_engine::recording::write_recording_manifest(folder, m);
  {
    std::ofstream csv(folder / "values.csv", std::ios::binary);
    csv << opc_engine::recording::kValuesHeader << '\n';
    std::string block;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < 50'000'000; ++i) {
      block = fmt::format("2025-06-15T14:{:02}:{:02}.{:03}Z,ns=2;s=Plant.Tag{},{}.25,Good,,2025-06-15T14:{:02}:{:02}Z\n",
                          (i / 60000) % 60, (i / 1000) % 60, i % 1000, i % 100, i % 997, (i / 60000) % 60, (i / 1000) % 60);
      csv << block;
      written += block.size();
    }
  }
  {
    std::ofstream pcap(folder / "trace.pcapng", std::ios::binary);
    auto header = opc_core::write_pcapng_header("bench");
    pcap.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::uint64_t written = 0;
    for (std::uint32_t i = 0; written < 50'000'000; ++i) {
      opc_core::TraceRecord r;
      r.received = i % 2;
      r.request_id = i;
      r.chunk = read_request(i);
      auto block = opc_core::write_chunk_record_header(r, 1'750'000'000'000'000 + i);
      pcap.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
      written += block.size();
    }
  }
  return folder;
}

// From the start of the read to the answer that the page shows (rows, chart and trace at once).
void BM_OpenRecording100MB(benchmark::State& state) {
  const auto folder = big_recording();
  for (auto _ : state) {
    auto r = recordings::read_recording(folder);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(folder / "values.csv") +
                                             std::filesystem::file_size(folder / "trace.pcapng")) / 1e6;
}
BENCHMARK(BM_OpenRecording100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: reading the same two files into memory.
void BM_OpenRecording100MBFloor(benchmark::State& state) {
  const auto folder = big_recording();
  for (auto _ : state) {
    for (const char* name : {"values.csv", "trace.pcapng"}) {
      std::ifstream in(folder / name, std::ios::binary);
      std::string bytes(std::filesystem::file_size(folder / name), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_OpenRecording100MBFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace trace_bench

#endif
