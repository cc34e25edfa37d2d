/*
 * Names recordings, words their details for the list and the page, and keeps the disk work off the
 * UI thread. A scan or a load runs on a detached thread and answers through a Reply, sending
 * before it asks for a repaint so that the woken frame can find the answer. build_entries turns
 * the scanned summaries into list entries, and their titles are the keys of the open recordings.
 * While an entry is being written by another copy of the app, follow_other_writers keeps scanning,
 * and drops the opened recording once the list shows it ended, so that it is loaded again.
 */
#include "lumvar/app/shell/recordings/state.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/log.hpp"

namespace lumvar::app::shell::recordings {

namespace rec = opc_engine::recording;
using namespace std::chrono;

// An unset or empty variable falls back to a relative path, which is resolved against the working
// directory.
std::filesystem::path recordings_root() {
  if (const char* dir = std::getenv("OPC_LUMVAR_RECORDINGS_DIR"); dir && *dir) return dir;
  return "opc-lumvar-recordings";
}

std::string recording_slug(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    // A non-ASCII character counts once, whatever its length in UTF-8.
    std::size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80 && std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    else out += '-';
    // The length comes from the lead byte alone, so a character cut off at the end of the key must
    // not carry i past the end.
    i += std::min(len, key.size() - i);
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "server";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Builds the slug followed by year, month, day, hour and minute with two digits each, in UTC. The
// root is looked at but nothing is created, so the name is free only at the moment of the check.
std::string recording_name(std::string_view key, system_clock::time_point now, const std::filesystem::path& root) {
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(now - day)};
  const std::string base = fmt::format("{}-{:02}{:02}{:02}{:02}{:02}", recording_slug(key),
                                       static_cast<int>(ymd.year()) % 100, static_cast<unsigned>(ymd.month()),
                                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
  // Two recordings in one minute must not share a folder.
  std::error_code ec;
  if (!std::filesystem::exists(root / base, ec)) return base;
  // The first recording of a minute has no number, so the suffixes start at 2.
  for (int n = 2; n <= 1000; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!std::filesystem::exists(root / candidate, ec)) return candidate;
  }
  return base;
}

// An end before the start counts as zero length. Adding 500 ms rounds to the nearest second:
// 59,499 ms gives "59 s" and 59,500 ms gives "1 min". Minutes are rounded too, so 90,000 ms gives
// "2 min". From 3,599,500 ms on, which rounds to a full hour, the text is "1 h 00 min" and the
// minutes are cut off, not rounded.
std::string recording_duration_text(std::int64_t started_ms, std::optional<std::int64_t> ended_ms) {
  if (!ended_ms) return "not saved";
  const std::int64_t d = std::max<std::int64_t>(0, *ended_ms - started_ms);
  const std::int64_t t = d + 500;
  if (t < 60'000) return fmt::format("{} s", t / 1000);
  if (d < 3'599'500) return fmt::format("{} min", (t / 1000 + 30) / 60);
  return fmt::format("{} h {:02} min", t / 3'600'000, ((t / 1000) % 3600) / 60);
}

// A recording in progress is tested first, as without an end time it would read as not saved.
std::string recording_length_text(const rec::RecordingSummary& s) {
  if (s.being_written) return "still recording";
  return recording_duration_text(s.manifest.started_ms, s.manifest.ended_ms);
}

std::string recording_when_text(std::int64_t started_ms, std::int64_t now_ms) {
  // The calendar conversion covers the years 0 to 9999.
  constexpr std::int64_t kMin = -62'167'219'200'000, kMax = 253'402'300'799'999;
  if (started_ms < kMin || started_ms > kMax) return {};
  // Rounds down where plain division rounds toward zero, which matters before 1970: a start of -1
  // ms falls on day -1 at 23:59, where plain division would give day 0 and a negative time of day.
  // Days and hours are UTC.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const std::int64_t day = floor_div(started_ms, 86'400'000);
  const std::int64_t today = floor_div(now_ms, 86'400'000);
  const std::int64_t in_day = started_ms - day * 86'400'000;
  const std::string time = fmt::format("{:02}:{:02}", in_day / 3'600'000, (in_day / 60'000) % 60);
  if (day == today) return "Today, " + time;
  // Six days back is the limit, because seven days back has the same weekday as today. Older days
  // and days ahead of now get the full date.
  if (day >= today - 6 && day < today) {
    static constexpr std::string_view names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Day 0 was a Thursday, and (0 + 4) % 7 = 4 picks "Thu". Adding 7 and taking the remainder
    // again keeps the index from going negative for earlier days.
    return fmt::format("{}, {}", names[((day + 4) % 7 + 7) % 7], time);
  }
  const year_month_day ymd{sys_days{days{day}}};
  return fmt::format("{:04}-{:02}-{:02} {}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), time);
}

// Keeps the order of the summaries, so sorting has to happen before.
std::vector<RecordingListEntry> build_entries(const std::vector<rec::RecordingSummary>& list, std::int64_t now_ms) {
  std::vector<RecordingListEntry> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    const auto& m = s.manifest;
    RecordingListEntry e;
    const std::string last = s.folder.filename().string();
    // A path that ends in a separator or in a dot name has no usable last part, and the manifest's
    // name then stands in. The folder's name is preferred because a manifest can carry a name that
    // differs from where the recording lies.
    const bool plain = !last.empty() && last != "." && last != ".." && last.find('/') == std::string::npos;
    e.title = plain ? last : m.name;
    e.server = m.server;
    e.server_name = m.server_name;
    e.when = recording_when_text(m.started_ms, now_ms);
    e.duration = recording_length_text(s);
    e.size = format_byte_size(s.size_bytes);
    e.path = s.folder.string();
    e.folder = s.folder;
    e.values = m.values;
    e.messages = m.messages;
    // Values and chunks are added up here, so the list shows one figure; recording_callouts still
    // tells them apart.
    e.lost = m.dropped_values + m.dropped_chunks;
    e.state = m.state;
    e.being_written = s.being_written;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {
std::string grouped(std::uint64_t n) { return format_number_grouped(static_cast<double>(n), 0); }
}  // namespace

std::string entry_detail(const RecordingListEntry& e, std::string_view display_name) {
  std::string second = fmt::format("{} · {}", e.when, e.duration);
  if (e.lost > 0) second += fmt::format(" · {} lost", grouped(e.lost));
  return fmt::format("{} · {}", display_name, second);
}

std::string entry_counts(const RecordingListEntry& e) {
  return fmt::format("{} · {} values · {} messages", e.size, grouped(e.values), grouped(e.messages));
}

// Being written is tested before the manifest's state: a manifest that still says Recording means
// an interrupted recording only when nobody is writing it. The path always comes last.
std::string entry_tooltip(const RecordingListEntry& e) {
  std::string note;
  if (e.being_written) note = "Still recording: another copy of the app is writing it. ";
  else if (e.state == rec::ManifestState::Recording) note = "Not saved: the app ended while it was recording. ";
  if (e.lost > 0)
    note += fmt::format("{} values and chunks did not fit in the writer's queue and are missing. ", grouped(e.lost));
  return note + e.path;
}

std::string running_detail(const ActiveRecording& a, double now_ui_time) {
  const std::string dropped = a.dropped > 0 ? fmt::format(" · {} dropped", grouped(a.dropped)) : std::string();
  return fmt::format("{}{} · {}", recording_clock(now_ui_time - a.started_ui_time), dropped,
                     a.stopping ? "saving" : "stop to save");
}

// Newest first. Equal start times are ordered by folder, so the list does not depend on the order
// in which the folders were found.
void sort_summaries(std::vector<rec::RecordingSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.manifest.started_ms != b.manifest.started_ms) return a.manifest.started_ms > b.manifest.started_ms;
    return a.folder < b.folder;  // component by component
  });
}

// Starts one listing of the root and leaves its reply in state.scan. If the thread cannot start,
// the error is logged and state.scan keeps what it held. With once_ended given, the listing goes
// ahead only if at least one of those recordings is no longer being written.
void spawn_recordings_scan(RecordingsState& state, std::function<void()> repaint, bool close_interrupted,
                           std::vector<std::filesystem::path> once_ended) {
  auto reply = std::make_shared<store::Reply<std::vector<rec::RecordingSummary>>>();
  auto sender = reply->sender();
  try {
    // Everything is captured by value, because the detached thread may outlast the caller and its
    // arguments.
    std::thread([sender, root = state.root, repaint = std::move(repaint), close_interrupted,
                 once_ended = std::move(once_ended)] {
      pthread_setname_np(pthread_self(), "opc-recordings-scan");
      // Leaves without an answer or a repaint while all of them are still being written, so a
      // check that finds no change does not list the whole root.
      if (!once_ended.empty() && std::all_of(once_ended.begin(), once_ended.end(), rec::recording_being_written)) return;
      // Interrupted recordings are closed before the listing, so the list already shows them as
      // closed.
      if (close_interrupted) rec::close_interrupted_recordings(root);
      std::vector<rec::RecordingSummary> list;
      rec::list_recordings(root, [&](rec::RecordingSummary s) { list.push_back(std::move(s)); });
      sort_summaries(list);
      sender.send(std::move(list));
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    LUMVAR_ERROR("opc_lumvar::recordings", fmt::format("the recordings could not be listed: {}", e.what()));
    return;
  }
  state.scan = std::move(reply);
}

// Returns true as long as the list holds a recording being written, whether or not this call
// started a scan. With none, it does no disk work.
bool follow_other_writers(RecordingsState& state, double ui_time, const std::function<void()>& repaint) {
  // A recording read while another copy wrote it is read again once that copy ended it.
  std::erase_if(state.open, [&](const auto& open) {
    const auto* view = std::get_if<std::unique_ptr<RecordingView>>(&open.second);
    if (!view || !(*view)->recording->summary.being_written) return false;
    const auto e = std::find_if(state.entries.begin(), state.entries.end(),
                                [&](const RecordingListEntry& e) { return e.title == open.first; });
    return e != state.entries.end() && !e->being_written;
  });
  std::vector<std::filesystem::path> written;
  for (const auto& e : state.entries) {
    if (e.being_written) written.push_back(e.folder);
  }
  if (written.empty()) return false;
  // One scan at a time, and no sooner than the interval after the last check. The time is stored
  // before the scan starts, so a thread that fails to start is tried again at the same pace and
  // not on each call.
  if (!state.scan && ui_time - state.writers_checked_at >= kWritersCheckEvery) {
    state.writers_checked_at = ui_time;
    spawn_recordings_scan(state, repaint, true, std::move(written));
  }
  return true;
}

// The result goes straight into state.open. If no thread can be started it is a Failed with the
// reason, so the page shows that instead of waiting for an answer.
RecordingLoad spawn_recording_load(const std::filesystem::path& folder, std::function<void()> repaint) {
  auto reply = std::make_shared<store::Reply<LoadAnswer>>();
  auto sender = reply->sender();
  try {
    std::thread([sender, folder, repaint = std::move(repaint)] {
      pthread_setname_np(pthread_self(), "opc-recording-load");
      sender.send(read_recording(folder));
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    return Failed{fmt::format("the reader did not start: {}", e.what())};
  }
  return Loading{std::move(reply)};
}

// The counts are what was really read from the files, the values taken and the trace rows built,
// so they can differ from the manifest's counts in entry_counts.
std::string recording_header_line(const LoadedRecording& r) {
  const auto& m = r.summary.manifest;
  return fmt::format("{} · {} · {} values · {} messages · {} · read-only", m.server_name,
                     recording_length_text(r.summary), grouped(r.values_read),
                     grouped(r.trace.rows().size()), format_byte_size(r.summary.size_bytes));
}

// Up to three notices in a fixed order: missing data, the state of the recording, then problems in
// the files. Kind 2, drawn in the danger colour, is kept for a failed write.
std::vector<Callout> recording_callouts(const LoadedRecording& r) {
  const auto& m = r.summary.manifest;
  std::vector<Callout> out;
  if (m.dropped_values + m.dropped_chunks != 0)
    out.push_back({1, fmt::format("{} values and {} chunks are missing.", grouped(m.dropped_values), grouped(m.dropped_chunks)),
                   "The writer could not keep up and its queue was full, so the engine dropped what did not fit."});
  // At most one of the three states is told. Being written goes first, since such a manifest can
  // still say Recording. The interrupted error is tested before Failed, so an app that ended is
  // not reported as a disk that refused a write.
  if (r.summary.being_written)
    out.push_back({1, "This recording is still being made.",
                   "Another copy of the app is recording it. This shows what had reached the disk when it opened, and "
                   "reads it again once that copy stops."});
  else if (m.state == rec::ManifestState::Recording || m.error == rec::kInterruptedRecordingError)
    out.push_back({1, "This recording was not saved.", "The app ended while it was recording. It opens with what reached the disk."});
  else if (m.state == rec::ManifestState::Failed)
    out.push_back({2, "The disk refused a write.", fmt::format("{} The recording ends where it failed.", m.error.value_or(""))});
  // The heading gives the full count while the body joins just the texts that were kept, so it can
  // list fewer than the heading says.
  if (r.problem_count != 0) {
    std::string body;
    for (const auto& p : r.problems) body += (body.empty() ? "" : " · ") + p;
    out.push_back({1, fmt::format("{} problem{} reading the files.", r.problem_count, r.problem_count == 1 ? "" : "s"), body});
  }
  return out;
}

// Uses the longer of the manifest's length and the chart's own grid. For 401 points at 3000 ms the
// grid covers 400 * 3000 = 1,200,000 ms, "20 min". Without an end time the grid alone decides.
// chart_layout gives at least 2 points, so the subtraction does not wrap.
std::string chart_range_caption(const LoadedRecording& r) {
  const auto& m = r.summary.manifest;
  const std::int64_t length = m.ended_ms ? std::max<std::int64_t>(0, *m.ended_ms - m.started_ms) : 0;
  const auto slots = static_cast<std::int64_t>((r.points_per_series - 1) * r.interval_ms);
  return fmt::format("the whole recording · {} · by ServerTimestamp", recording_duration_text(0, std::max(length, slots)));
}

// The interval is a whole number of seconds from chart_layout, so the division loses nothing: 3000
// gives "3 s".
std::string chart_hint(std::uint64_t interval_ms) {
  return fmt::format("Up to four series, each one value per {}",
                     interval_ms == 1000 ? std::string("second") : fmt::format("{} s", interval_ms / 1000));
}

}  // namespace lumvar::app::shell::recordings
