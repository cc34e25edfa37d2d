#pragma once
// settings.json: the theme, the two side panel widths, the stacked inspector's height and the
// recent watch lists. Read once
// at start-up; saved on a thread of its own half a second after the last change, and at
// exit when a change is still pending.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumvar::app::shell {

struct Settings {
  bool dark = true;
  float side_width = 300.0f;
  float inspector_width = 380.0f;
  // The stacked inspector's height the user dragged to; absent: the default share of the page.
  std::optional<float> inspector_height;
  std::vector<std::string> recent_watch;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Any fault (not JSON, a wrong type, a repeated key, trailing text) gives all defaults.
Settings parse_settings(std::string_view text);
std::string serialize_settings(const Settings& s);
// A missing or unreadable file gives the defaults.
Settings read_settings(const std::filesystem::path& path);
// Written beside the path with ".tmp" added, then moved over it: a reader never sees half a
// file. The system's error text on failure.
std::optional<std::string> save_settings(const Settings& s, const std::filesystem::path& path);

// The debounced save: a change marks the settings dirty; the save starts after 0.5 s of
// quiet on the thread "opc-settings", one save at a time, each on its own copy.
class SettingsSaver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kRetry{20};

  explicit SettingsSaver(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  void mark_changed(Clock::time_point now) { changed_at_ = now; }
  bool dirty() const { return changed_at_.has_value(); }
  bool saving() const;

  // The frame's step: starts a save when due; returns when the frame should run again to
  // finish the work (none: nothing pending).
  std::optional<Clock::duration> tick(const Settings& current, Clock::time_point now);
  // The exit hook's step: waits for a running save (bounded), then saves a pending change on
  // this thread.
  void flush(const Settings& current, std::chrono::milliseconds wait_budget = std::chrono::seconds(3));

 private:
  struct Running;
  std::optional<std::filesystem::path> path_;
  std::optional<Clock::time_point> changed_at_;
  std::shared_ptr<Running> running_;
};

}  // namespace lumvar::app::shell
