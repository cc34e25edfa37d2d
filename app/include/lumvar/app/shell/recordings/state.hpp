#pragma once
// Recording control and the recordings list: the running recording as the window follows it,
// the folder scan and its explorer rows, and the recordings opened in tabs. Texts and rules
// are window-free; the App applies them once per frame.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumvar/app/shell/recordings/reader.hpp"
#include "lumvar/app/store/reply.hpp"
#include "opc_engine/recording.hpp"

namespace lumvar::app::shell::recordings {

struct ActiveRecording {
  std::string key;
  std::string name;
  // The engine's connection it records: still followed once the connection is deleted, which
  // ends the recording.
  std::optional<opc_engine::ConnId> conn;
  // The folder the engine records into, once it told: the chosen name, or another when that
  // was taken meanwhile.
  std::optional<std::filesystem::path> folder;
  bool connection_gone = false;
  std::chrono::system_clock::time_point requested_at{};
  double started_ui_time = 0;
  std::uint64_t values = 0, messages = 0, bytes = 0, dropped = 0;
  bool stopping = false;
  bool warned = false;
  bool announced = false;  // the engine took it and the user was told
  // The units handed to the engine so far, at the start and as the window learns more, and the
  // (ConnId, change count) of the connection view they were last looked for at.
  std::unordered_map<opc_core::NodeId, std::string, opc_core::NodeIdHasher> units;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> units_seen;
};

struct RecordingListEntry {
  std::string title;  // also the key of the recording's tab
  std::string server;
  std::string server_name;
  std::string when;
  std::string duration;
  std::string size;
  std::string path;
  std::filesystem::path folder;
  std::uint64_t values = 0, messages = 0, lost = 0;
  opc_engine::recording::ManifestState state = opc_engine::recording::ManifestState::Complete;
  // Another copy of the program records it now: "recording" in its description is no loss.
  bool being_written = false;
};

using LoadAnswer = std::expected<std::unique_ptr<LoadedRecording>, std::string>;

struct RecordingView {
  std::unique_ptr<LoadedRecording> recording;
  chart::ChartState chart;  // the chosen series, at most four
  std::uint8_t tab = 0;              // 0 Chart, 1 Trace
};
struct Loading {
  std::shared_ptr<store::Reply<LoadAnswer>> reply;
};
struct Failed {
  std::string text;
};
using RecordingLoad = std::variant<Loading, std::unique_ptr<RecordingView>, Failed>;

struct RecordingsState {
  std::filesystem::path root;
  std::shared_ptr<store::Reply<std::vector<opc_engine::recording::RecordingSummary>>> scan;
  std::vector<opc_engine::recording::RecordingSummary> summaries;
  bool list_changed = false;
  std::map<std::string, RecordingLoad> open;
  std::vector<RecordingListEntry> entries;
  std::uint64_t entries_generation = 0;
  std::optional<ActiveRecording> active;
  // When the listed recordings another copy writes were last looked at (the toolkit's time).
  double writers_checked_at = 0;
};

// The recordings folder: OPC_LUMVAR_RECORDINGS_DIR, else "opc-lumvar-recordings".
std::filesystem::path recordings_root();

// The key as a folder-safe word: ASCII letters lower-cased, digits kept, the rest "-", trimmed.
std::string recording_slug(std::string_view key);
// "bench-simulator-2506151430" (UTC); a name already in `root` gets "-2", "-3", ….
std::string recording_name(std::string_view key, std::chrono::system_clock::time_point now,
                           const std::filesystem::path& root);

std::string recording_duration_text(std::int64_t started_ms, std::optional<std::int64_t> ended_ms);
// The same of a listed recording: "still recording" while another copy of the program writes it.
std::string recording_length_text(const opc_engine::recording::RecordingSummary& s);
// "Today, 09:05", "Mon, 09:05" within the week, else "2025-06-15 09:05"; empty out of range.
std::string recording_when_text(std::int64_t started_ms, std::int64_t now_ms);
std::vector<RecordingListEntry> build_entries(const std::vector<opc_engine::recording::RecordingSummary>& list,
                                              std::int64_t now_ms);
// The explorer's texts of a saved recording and of the running one.
std::string entry_detail(const RecordingListEntry& e, std::string_view display_name);
std::string entry_counts(const RecordingListEntry& e);
std::string entry_tooltip(const RecordingListEntry& e);
std::string running_detail(const ActiveRecording& a, double now_ui_time);

// Newest first; equal starts by folder path.
void sort_summaries(std::vector<opc_engine::recording::RecordingSummary>& list);

// Starts the folder scan on "opc-recordings-scan"; a pending scan is replaced. With
// `close_interrupted` (the first scan of a run) recordings left open by an earlier run are
// closed first (close_interrupted_recordings). With `once_ended`, the folders of recordings
// another copy of the program writes, it scans only once one of them is no longer written, and
// otherwise ends without a list.
void spawn_recordings_scan(RecordingsState& state, std::function<void()> repaint, bool close_interrupted = false,
                           std::vector<std::filesystem::path> once_ended = {});
// Each frame: while the list holds recordings another copy writes, looks every two seconds
// whether that copy ended one (saved it, or ended without, when it is closed as at a start),
// and lists the folder again when it did; an open tab of such a recording reads it again.
// True while it looks: the window must then draw a frame now and then.
inline constexpr double kWritersCheckEvery = 2.0;
bool follow_other_writers(RecordingsState& state, double ui_time, const std::function<void()>& repaint);
// Starts reading one recording on "opc-recording-load".
RecordingLoad spawn_recording_load(const std::filesystem::path& folder, std::function<void()> repaint);

// Header line, callouts and chart texts of an opened recording.
std::string recording_header_line(const LoadedRecording& r);
struct Callout {
  std::uint8_t kind = 1;  // 1 warning, 2 error
  std::string lead;
  std::string body;
};
std::vector<Callout> recording_callouts(const LoadedRecording& r);
std::string chart_range_caption(const LoadedRecording& r);
std::string chart_hint(std::uint64_t interval_ms);

}  // namespace lumvar::app::shell::recordings
