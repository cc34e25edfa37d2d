/*
 * Reads and writes the shell settings as a small JSON file and saves them in the background.
 * Parsing is all or nothing: a syntax error, a repeated key or a known key with a wrong type gives
 * default settings. Once changes have been quiet for a while, SettingsSaver::tick hands a copy to
 * a detached thread, and a change made while that thread runs waits for a later tick. flush is the
 * last step: it waits a limited time for the thread, then writes what is still pending.
 */
#include "lumvar/app/shell/settings.hpp"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumvar/app/store/workspace.hpp"
#include "lumvar/log.hpp"

namespace lumvar::app::shell {

namespace {

using nlohmann::json;

std::optional<float> as_width(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.get<double>());
}

// position is an index into kKeys, so the cases and that list must change together. On failure s
// may be half filled, for example with a watch list cut short at a non-string, so the callers
// throw it away.
bool apply(Settings& s, std::size_t position, const json& v) {
  switch (position) {
    case 0:
      if (!v.is_boolean()) return false;
      s.dark = v.get<bool>();
      return true;
    case 1:
    case 2: {
      auto w = as_width(v);
      if (!w) return false;
      (position == 1 ? s.side_width : s.inspector_width) = *w;
      return true;
    }
    case 4: {
      auto h = as_width(v);
      if (!h) return false;
      s.inspector_height = *h;
      return true;
    }
    case 3:
      if (!v.is_array()) return false;
      s.recent_watch.clear();
      for (const auto& e : v) {
        if (!e.is_string()) return false;
        s.recent_watch.push_back(e.get<std::string>());
      }
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kKeys[] = {"dark", "side_width", "inspector_width", "recent_watch", "inspector_height"};
// The older array form holds the first four, in that order.
constexpr std::size_t kArrayKeys = 4;

// A float in its shortest exact form; whole numbers keep a ".0" so they read as floats.
std::string float_text(float f) {
  if (!std::isfinite(f)) return "null";
  std::string t = fmt::format("{}", f);
  // 120 becomes "120.0", while 0.5 and 1e+20 already hold a character outside the set and stay as
  // they are.
  if (t.find_first_not_of("-0123456789") == std::string::npos) t += ".0";
  return t;
}

}  // namespace

Settings parse_settings(std::string_view text) {
  // nlohmann keeps the last of two equal keys; a repeated key is a fault here, so the
  // parser's callback watches for one in every object.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        // Each open object has its own set on the stack, so the same key in two different objects
        // is not a repeat.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return {};
  Settings s;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        // An unknown key matches no entry and is skipped without an error.
        if (key == kKeys[i] && !apply(s, i, value)) return {};
      }
    }
    return s;
  }
  if (doc.is_array()) {
    // A shorter array is accepted: [true, 240] sets dark and side_width and leaves the rest at
    // their defaults.
    if (doc.size() > kArrayKeys) return {};
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!apply(s, i, doc[i])) return {};
    }
    return s;
  }
  return {};
}

std::string serialize_settings(const Settings& s) {
  std::string out = "{\n";
  out += fmt::format("  \"dark\": {},\n", s.dark ? "true" : "false");
  out += fmt::format("  \"side_width\": {},\n", float_text(s.side_width));
  out += fmt::format("  \"inspector_width\": {},\n", float_text(s.inspector_width));
  if (s.inspector_height) out += fmt::format("  \"inspector_height\": {},\n", float_text(*s.inspector_height));
  // This key is written last because its line ends without a comma; the lines before it all carry
  // one.
  if (s.recent_watch.empty()) {
    out += "  \"recent_watch\": []\n";
  } else {
    out += "  \"recent_watch\": [\n";
    for (std::size_t i = 0; i < s.recent_watch.size(); ++i) {
      // Invalid UTF-8 is replaced, where the default handler would throw.
      out += "    " + json(s.recent_watch[i]).dump(-1, ' ', false, json::error_handler_t::replace);
      out += i + 1 < s.recent_watch.size() ? ",\n" : "\n";
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

Settings read_settings(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parse_settings(text.str());
}

// Returns the error text on failure and nothing on success.
std::optional<std::string> save_settings(const Settings& s, const std::filesystem::path& path) {
  auto written = store::atomic_write(path, serialize_settings(s), false);
  if (!written) return written.error();
  return std::nullopt;
}

// Owned jointly by the saver and the writing thread, so the thread can still set done after the
// saver has let go. The mutex guards done.
struct SettingsSaver::Running {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Neither waits nor saves, so a pending change is lost unless flush ran first.
SettingsSaver::~SettingsSaver() = default;

bool SettingsSaver::saving() const {
  if (!running_) return false;
  std::lock_guard lock(running_->mutex);
  return !running_->done;
}

// The result is how long to wait before calling again, or nothing when no further call is needed
// for now.
std::optional<SettingsSaver::Clock::duration> SettingsSaver::tick(const Settings& current, Clock::time_point now) {
  if (!path_) return std::nullopt;
  if (running_ && !saving()) running_.reset();
  if (!changed_at_) return std::nullopt;
  const auto due = *changed_at_ + kQuiet;
  if (now < due) return due - now;
  if (running_) return kRetry;
  changed_at_.reset();
  auto running = std::make_shared<Running>();
  try {
    // The thread is detached, so it works on its own copies; current may change or vanish while it
    // writes.
    std::thread([running, copy = current, path = *path_]() {
      lumvar::log::set_thread_name("opc-settings");
      (void)save_settings(copy, path);
      std::lock_guard lock(running->mutex);
      running->done = true;
      running->cv.notify_all();
    }).detach();
    running_ = std::move(running);
  } catch (const std::system_error&) {
    // Not reported: the next change, or the exit hook, saves again.
  }
  return std::nullopt;
}

void SettingsSaver::flush(const Settings& current, std::chrono::milliseconds wait_budget) {
  if (running_) {
    std::unique_lock lock(running_->mutex);
    running_->cv.wait_for(lock, wait_budget, [&] { return running_->done; });
  }
  running_.reset();
  // This save runs on the calling thread, so flush does not return until the attempt is over.
  if (changed_at_ && path_) {
    changed_at_.reset();
    (void)save_settings(current, *path_);
  }
}

}  // namespace lumvar::app::shell
