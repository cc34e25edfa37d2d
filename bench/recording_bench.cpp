// Recordings: how fast the recorder writes trace chunks to trace.pcapng, and how
// long opening a recording of about 100 MB takes. Floors in the same run: the
// same bytes written with stdio, and reading the manifest file alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "opc_engine/recording.hpp"

namespace recording_bench {

namespace {

using namespace opc_engine;
using namespace opc_engine::recording;
namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 8192;
constexpr std::size_t kChunks = 12800;  // 100 MiB of chunk bytes

// mkdtemp writes the generated name over the X's, so the template must be a writable array. The
// returned pointer refers to that local array, and the path copies the text before it goes away.
fs::path fresh_folder() {
  char tmpl[] = "/tmp/lumvar-recording-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

ChunkRecord chunk_template(std::uint32_t i) {
  ChunkRecord c;
  // The fill is the low byte of i, so chunk 300 is filled with 44. The first four bytes are then
  // overwritten with the message type.
  c.bytes.assign(kChunkBytes, static_cast<std::uint8_t>(i));
  std::copy_n("MSGF", 4, c.bytes.begin());
  c.wire_size = kChunkBytes;
  c.captured_at = std::chrono::steady_clock::now();
  c.captured_wall = std::chrono::system_clock::now();
  c.channel_id = 1;
  c.sequence_number = i;
  c.request_id = i;
  // Directions alternate: odd chunks count as received, even ones as sent.
  c.received = (i & 1) != 0;
  return c;
}

// Writes kChunks chunks through a running recorder and waits for its end; the
// producer retries a full queue so that every chunk is written.
fs::path record_trace(const fs::path& root) {
  // Kept here as well as in `start`, because the folder is read from it after the recorder has
  // ended.
  auto status = std::make_shared<RecordingStatus>();
  RecorderStart start;
  start.channel = std::make_shared<RecorderChannel>();
  start.root = root;
  start.manifest.name = "bench";
  start.status = status;
  // Copied before `start` is moved from, since the producer loop still needs the channel.
  auto channel = start.channel;
  auto running = start_recorder(std::move(start));
  for (std::uint32_t i = 0; i < kChunks; ++i) {
    RecorderMessage m = message::Chunk{std::make_unique<ChunkRecord>(chunk_template(i))};
    // A full queue hands the message back. It is moved into `m` again and retried, so no chunk is
    // lost or rebuilt.
    while (auto back = channel->try_send(std::move(m))) {
      m = std::move(*back);
      std::this_thread::yield();
    }
  }
  std::vector<RunningRecording> list;
  list.push_back(std::move(running));
  finish_open_recordings(list, std::chrono::seconds(60));
  return status->folder().value_or(fs::path());
}

// Argument 0 times the recorder, 1 the stdio floor. Both build their chunks inside the timed part,
// so that cost is in both figures.
void BM_RecordingTraceWrite(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  auto root = fresh_folder();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (floor) {
      auto path = root / "floor.bin";
      FILE* f = std::fopen(path.c_str(), "wb");
      for (std::uint32_t i = 0; i < kChunks; ++i) {
        auto c = chunk_template(i);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      }
      // This passes stdio's buffer to the kernel but does not wait for the disk.
      std::fflush(f);
      std::fclose(f);
    } else {
      auto folder = record_trace(root);
      // Deleting the recording is not timed, and it keeps disk use to one recording at a time.
      state.PauseTiming();
      std::error_code ec;
      fs::remove_all(folder, ec);
      state.ResumeTiming();
    }
    // Chunk bytes only; what the trace file adds around them is not counted.
    bytes += kChunks * kChunkBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  std::error_code ec;
  fs::remove_all(root, ec);
}
// Wall time is used because CPU time of the producer thread would leave out work done on other
// threads.
BENCHMARK(BM_RecordingTraceWrite)->ArgName("floor")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

void BM_RecordingOpen(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  auto root = fresh_folder();
  // Written before the loop, so it is not timed, and needed by the floor too, which reads its
  // manifest.
  auto folder = record_trace(root);
  std::uint64_t size = 0;
  for (auto _ : state) {
    if (floor) {
      std::ifstream in(folder / "recording.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      benchmark::DoNotOptimize(text);
    } else {
      auto opened = open_recording_files(folder);
      if (!opened) state.SkipWithError(opened.error().fmt().c_str());
      else size = opened->size_bytes;
    }
  }
  // Decimal megabytes. In the floor run `size` is never set, so the counter shows 0.
  state.counters["recording_MB"] = static_cast<double>(size) / 1e6;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_RecordingOpen)->ArgName("floor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace recording_bench
