/*
 * Checks the texts and names shown for recordings: folder names, durations, start times, list
 * entries, the line of a running recording, and the callouts and captions of an opened one. Times
 * are passed in as arguments, so results do not depend on the clock. Only the naming test touches
 * the disk, because a name must avoid folders that exist already. The list test runs its steps in
 * the order sort_summaries, build_entries, then the entry texts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lumvar/app/shell/recordings/state.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell::recordings {
namespace {

namespace rec = opc_engine::recording;
using namespace std::chrono;

// A name is the slug of the server's key, then year, month, day, hour and minute in two digits
// each; the 12 seconds are dropped. Characters that do not fit become "-", none is left at the
// end, and a key with nothing usable falls back to "server". Since two recordings can share a
// minute, a taken name gets "-2", then "-3".
TEST(Recordings, NamesFromKeysAndTime) {
  lumvar::app::testing::TempFolder temp;
  const auto at = sys_days{year{2025} / June / 15} + hours{14} + minutes{30} + seconds{12};
  EXPECT_EQ(recording_name("Bench Simulator!", at, temp.path()), "bench-simulator-2506151430");
  EXPECT_EQ(recording_name("Plant/Line 1", at, temp.path()), "plant-line-1-2506151430");
  EXPECT_EQ(recording_name("?!", at, temp.path()), "server-2506151430");
  EXPECT_EQ(recording_slug("a--b"), "a--b");
  EXPECT_EQ(recording_slug("Tank\xC3\xA9x"), "tank-x");  // one non-ASCII character, one "-"
  // A second recording within the same minute never takes the first one's folder.
  std::filesystem::create_directories(temp.path() / "plant-line-1-2506151430");
  EXPECT_EQ(recording_name("Plant/Line 1", at, temp.path()), "plant-line-1-2506151430-2");
  std::filesystem::create_directories(temp.path() / "plant-line-1-2506151430-2");
  EXPECT_EQ(recording_name("Plant/Line 1", at, temp.path()), "plant-line-1-2506151430-3");
}

// Time is rounded to whole seconds before the unit is chosen. 59,499 ms is 59 s, while 59,500 ms
// becomes 60 s and so "1 min". 3,599,499 ms is 3,599 s, which rounds to "60 min", and one
// millisecond more makes 3,600 s and switches to hours. A negative span counts as zero.
TEST(Recordings, DurationTexts) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {59'499, "59 s"},       {59'500, "1 min"},         {89'500, "2 min"},        {3'599'400, "60 min"},
      {3'599'499, "60 min"},  {3'599'500, "1 h 00 min"}, {3'661'000, "1 h 01 min"}, {-5, "0 s"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(recording_duration_text(1000, 1000 + d), text) << d;
  EXPECT_EQ(recording_duration_text(1000, std::nullopt), "not saved");
}

// Calendar days decide, not hours passed: 09:05 the day before is under 15 hours back from
// midnight and already reads "Sat". Weekday names reach six days back, since the seventh would
// repeat today's weekday. Older and future days get the full date, and a time beyond the
// calendar's range gives an empty text.
TEST(Recordings, WhenTexts) {
  const std::int64_t day = 86'400'000;
  const std::int64_t today = 20'254 * day;  // 2025-06-15, a Sunday
  const std::int64_t nine_oh_five = (9 * 60 + 5) * 60'000;
  EXPECT_EQ(recording_when_text(today + nine_oh_five, today + 12 * 3'600'000), "Today, 09:05");
  EXPECT_EQ(recording_when_text(today - day + nine_oh_five, today), "Sat, 09:05");
  EXPECT_EQ(recording_when_text(today - 6 * day + nine_oh_five, today), "Mon, 09:05");
  EXPECT_EQ(recording_when_text(today - 7 * day + nine_oh_five, today), "2025-06-08 09:05");
  EXPECT_EQ(recording_when_text(today + day + nine_oh_five, today), "2025-06-16 09:05");
  EXPECT_EQ(recording_when_text(std::numeric_limits<std::int64_t>::max(), today), "");
}

// The manifest's name differs from the folder on purpose of the title check: entries must be
// titled by the last part of the folder path.
rec::RecordingSummary summary(std::string folder, std::int64_t started, rec::ManifestState state, std::uint64_t lost) {
  rec::RecordingSummary s;
  s.folder = folder;
  s.manifest.name = "named-in-manifest";
  s.manifest.server = "gone";
  s.manifest.server_name = "Old plant";
  s.manifest.started_ms = started;
  s.manifest.state = state;
  s.manifest.dropped_values = lost;
  s.manifest.values = 1234;
  s.manifest.messages = 5;
  s.size_bytes = 2048;
  return s;
}

TEST(Recordings, ListEntriesAndTheirTexts) {
  std::vector<rec::RecordingSummary> list = {summary("/r/b-run", 5, rec::ManifestState::Complete, 0),
                                             summary("/r/a-run", 5, rec::ManifestState::Recording, 3),
                                             summary("/r/c-run", 9, rec::ManifestState::Failed, 0)};
  // The newest start comes first, so c-run (9) leads, and the two that started at 5 follow in
  // folder order.
  sort_summaries(list);
  auto entries = build_entries(list, 10);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].title, "c-run");
  EXPECT_EQ(entries[1].title, "a-run");  // same start: by folder path
  EXPECT_EQ(entries[2].title, "b-run");
  EXPECT_EQ(entries[1].duration, "not saved");
  EXPECT_EQ(entry_detail(entries[1], "Old plant"), "Old plant · Today, 00:00 · not saved · 3 lost");
  // The size text is taken from the entry itself, so this line checks the order and the thousands
  // separator but not how sizes are written.
  EXPECT_EQ(entry_counts(entries[1]), fmt::format("{} · 1,234 values · 5 messages", entries[1].size));
  EXPECT_EQ(entry_tooltip(entries[1]),
            "Not saved: the app ended while it was recording. 3 values and chunks did not fit in the writer's queue "
            "and are missing. /r/a-run");
  EXPECT_EQ(entry_tooltip(entries[0]), "/r/c-run");
}

// Elapsed seconds are cut, not rounded: 75.9 - 10 = 65.9 reads 01:05. Minutes do not turn into
// hours, so 5,990 s is 99:50, and a clock before the start shows 00:00.
TEST(Recordings, RunningDetail) {
  ActiveRecording a;
  a.started_ui_time = 10;
  EXPECT_EQ(running_detail(a, 75.9), "REC 01:05 · stop to save");
  a.dropped = 1200;
  a.stopping = true;
  EXPECT_EQ(running_detail(a, 6000), "REC 99:50 · 1,200 dropped · saving");
  EXPECT_EQ(running_detail(a, 5), "REC 00:00 · 1,200 dropped · saving");
}

TEST(Recordings, PageTexts) {
  LoadedRecording r;
  r.summary.manifest.server_name = "Bench simulator";
  r.summary.manifest.started_ms = 0;
  r.summary.manifest.state = rec::ManifestState::Failed;
  r.summary.size_bytes = 1536;
  r.values_read = 1500;
  r.points_per_series = 11;
  r.interval_ms = 5000;
  auto callouts = recording_callouts(r);
  ASSERT_EQ(callouts.size(), 1u);
  EXPECT_EQ(callouts[0].lead, "The disk refused a write.");
  EXPECT_EQ(callouts[0].body, " The recording ends where it failed.");
  EXPECT_TRUE(recording_header_line(r).starts_with("Bench simulator · not saved · 1,500 values · 0 messages · ")) << recording_header_line(r);
  // Eleven points have ten gaps of 5 s between them, hence 50 s.
  EXPECT_EQ(chart_range_caption(r), "the whole recording · 50 s · by ServerTimestamp");
  EXPECT_EQ(chart_hint(5000), "Up to four series, each one value per 5 s");
  EXPECT_EQ(chart_hint(1000), "Up to four series, each one value per second");

  r.summary.manifest.state = rec::ManifestState::Recording;
  r.summary.manifest.dropped_values = 3;
  r.problem_count = 7;
  r.problems = {"a", "b", "c", "d", "e"};
  callouts = recording_callouts(r);
  // Callouts keep a fixed order: lost data, then the state, then reading problems. The last one
  // leads with the full count of 7, although only five texts are kept for its body.
  ASSERT_EQ(callouts.size(), 3u);
  EXPECT_EQ(callouts[0].lead, "3 values and 0 chunks are missing.");
  EXPECT_EQ(callouts[1].lead, "This recording was not saved.");
  EXPECT_EQ(callouts[2].lead, "7 problems reading the files.");
  EXPECT_EQ(callouts[2].body, "a · b · c · d · e");
  r.problem_count = 1;
  EXPECT_EQ(recording_callouts(r)[2].lead, "1 problem reading the files.");
}

}  // namespace
}  // namespace lumvar::app::shell::recordings
