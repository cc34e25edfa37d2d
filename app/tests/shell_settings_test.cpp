/*
 * Checks the path a settings value takes from text to disk and back: parsing, writing, reading,
 * and the delayed saver on top of them. Parsing reports no error to its caller; a faulty text
 * simply yields the default Settings. Saving returns an optional error text, so an empty optional
 * means success. SettingsSaver is driven by time points passed in by the caller: a change is
 * marked, tick reports how long to wait or starts the save, and flush ends the sequence before the
 * file is read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lumvar/app/shell/settings.hpp"
#include "shell_test_util.hpp"

namespace shell = lumvar::app::shell;

TEST(ShellSettings, DefaultsAndTheSixLineFile) {
  const shell::Settings d;
  EXPECT_TRUE(d.dark);
  EXPECT_EQ(d.side_width, 300.0f);
  EXPECT_EQ(d.inspector_width, 380.0f);
  EXPECT_TRUE(d.recent_watch.empty());
  // The default text has no inspector_height entry, although the parser accepts that key, so a
  // field can be readable without being written here.
  EXPECT_EQ(shell::serialize_settings(d),
            "{\n  \"dark\": true,\n  \"side_width\": 300.0,\n  \"inspector_width\": 380.0,\n  \"recent_watch\": []\n}");
}

TEST(ShellSettings, AnyFaultGivesAllDefaults) {
  shell::Settings light_only;
  light_only.dark = false;
  // The array form fills fields by position, so [false, 250.5] sets dark and side_width and leaves
  // the rest at their defaults.
  shell::Settings from_array;
  from_array.dark = false;
  from_array.side_width = 250.5f;
  shell::Settings unknown_skipped;
  unknown_skipped.inspector_width = 420;
  shell::Settings taller;
  taller.inspector_height = 310;
  // One bad entry discards the good ones too: with "side_width": "wide", the valid dark=false is
  // lost as well. A repeated key and a second object after the first are also faults, whereas an
  // unknown key is skipped along with its nested value.
  const std::pair<const char*, shell::Settings> cases[] = {
      {R"({"dark": false})", light_only},
      {R"({"dark": false, "side_width": "wide"})", shell::Settings{}},
      {R"({"dark": false, "side_width": null})", shell::Settings{}},
      {"[false, 250.5]", from_array},
      {R"({"dark": false} {"dark": false})", shell::Settings{}},
      {R"({"dark": false, "dark": false})", shell::Settings{}},
      {R"( {"colour": {"a": [1, 2]}, "inspector_width": 420} )", unknown_skipped},
      {"[true, 1, 2, [], 5]", shell::Settings{}},
      {R"({"inspector_height": 310})", taller},
      {R"({"inspector_height": "tall"})", shell::Settings{}},
      {"not json", shell::Settings{}},
      {"", shell::Settings{}},
      {R"({"recent_watch": ["a", 3]})", shell::Settings{}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shell::parse_settings(text), want) << text;
}

TEST(ShellSettings, SavedFileReadsBackExactly) {
  shell::TempDir dir;
  shell::Settings s;
  s.dark = false;
  s.side_width = 250.5f;
  // 0.1f has no exact binary form, so this value fails the comparison below if the writer drops
  // too many digits.
  s.inspector_width = 0.1f;
  s.inspector_height = 312.5f;
  s.recent_watch = {"/home/me/a \"quoted\".uawatch.yaml", "b"};
  // The folder "deeper" does not exist yet, so saving has to create it.
  const auto path = dir.path() / "deeper" / "settings.json";
  ASSERT_FALSE(shell::save_settings(s, path).has_value());
  EXPECT_EQ(shell::read_settings(path), s);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(shell::read_settings(dir.path() / "missing.json"), shell::Settings{});
}

TEST(ShellSettings, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  shell::TempDir dir;
  // A folder where the file should be: the rename over it fails.
  const auto path = dir.path() / "settings.json";
  std::filesystem::create_directories(path / "kept");
  auto failed = shell::save_settings(shell::Settings{}, path);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->empty());
  EXPECT_TRUE(std::filesystem::is_directory(path / "kept"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(ShellSettings, SaverWaitsForHalfASecondOfQuietAndSavesOnce) {
  shell::TempDir dir;
  const auto path = dir.path() / "settings.json";
  shell::SettingsSaver saver(path);
  shell::Settings s;
  // Time is simulated from this base, so the two-second drag needs no sleeping.
  const auto t0 = shell::SettingsSaver::Clock::now();
  // A two-second drag: a change every 100 ms keeps moving the deadline.
  for (int i = 0; i < 20; ++i) {
    s.side_width = 300.0f + static_cast<float>(i);
    const auto t = t0 + std::chrono::milliseconds(100 * i);
    saver.mark_changed(t);
    auto again = saver.tick(s, t);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The last change was at i = 19, which is 1900 ms; a tick at exactly 2400 ms already counts as
  // due.
  const auto quiet = t0 + std::chrono::milliseconds(1900 + 500);
  EXPECT_FALSE(saver.tick(s, quiet).has_value());
  EXPECT_FALSE(saver.dirty());
  saver.flush(s);  // waits for the thread
  EXPECT_EQ(shell::read_settings(path).side_width, 319.0f);
}

TEST(ShellSettings, ExitSavesAChangeThatIsNotYetDue) {
  shell::TempDir dir;
  const auto path = dir.path() / "settings.json";
  shell::SettingsSaver saver(path);
  shell::Settings s;
  s.dark = false;
  saver.mark_changed(shell::SettingsSaver::Clock::now());
  // No tick ran and the half second has not passed, so the flush itself must write the pending
  // change.
  saver.flush(s);
  EXPECT_FALSE(shell::read_settings(path).dark);
}

TEST(ShellSettings, NoPathMeansNothingIsEverSaved) {
  shell::SettingsSaver saver(std::nullopt);
  // The change is five seconds old, far past the quiet period, so a missing deadline cannot be the
  // reason that tick asks for no further wake-up.
  saver.mark_changed(shell::SettingsSaver::Clock::now() - std::chrono::seconds(5));
  EXPECT_FALSE(saver.tick(shell::Settings{}, shell::SettingsSaver::Clock::now()).has_value());
  saver.flush(shell::Settings{});
}
