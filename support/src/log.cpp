/*
 * Filters log events by target and level, and formats them as single lines for stderr and
 * registered sinks. A filter is parsed from text, usually from the environment, and kept in one
 * process-wide state behind a reader-writer lock. Changing the filter or the sinks takes that lock
 * exclusively, while level checks and emitting share it. Emitting does not consult the filter, so
 * a caller that wants filtering must ask first.
 */
#include "lumvar/log.hpp"

#include "lumvar/escape.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace lumvar::log {

namespace detail {
// Starts at the same level as the filter in State; set_filter updates both together.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Warn)};
}

namespace {

struct State {
  std::shared_mutex mutex;
  Filter filter{Level::Warn};
  std::vector<std::pair<int, Sink>> sinks;
  int next_sink_id = 1;
  bool stderr_enabled = true;
  bool colour = true;
};

// Built on first use, so logging from another file's static initialiser still finds it
// constructed.
State& state() {
  static State s;
  return s;
}

thread_local std::string t_thread_name;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// True when `target` is `prefix` or one of its "::" children.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  // Requiring "::" after the prefix makes "net" match "net::http" but not "network".
  return target.substr(prefix.size()).starts_with("::");
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    default: return "";
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Reads a comma-separated list of at most one bare level and target=level pairs. "info,net=debug"
// gives net and its children debug and everything else info. Empty parts are skipped, so a
// trailing comma is harmless. A single bad part discards the whole text and returns a
// default-constructed filter with the message.
Filter::Parsed Filter::parse(std::string_view text) {
  Filter f;
  std::optional<Level> default_level;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        // A second bare level is rejected as well, since there would be no telling which one
        // should be the default.
        if (!level || default_level) {
          return {Filter{}, fmt::format("OPC_LUMVAR_LOG: \"{}\" is not a level; using warn", part)};
        }
        default_level = level;
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) {
          return {Filter{}, fmt::format("OPC_LUMVAR_LOG: \"{}\" is not target=level; using warn", part)};
        }
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The sort below is stable, so if a target is given twice, the one written first wins.
  f.default_level_ = default_level.value_or(Level::Warn);
  // Longest target first so level_for can stop at the first match.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return {std::move(f), std::nullopt};
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(target, d.target)) return d.level;
  }
  return default_level_;
}

// The most verbose level that any target can reach. An event above it fails for every target.
Level Filter::max_level() const {
  Level m = default_level_;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // The maximum has to be taken before the filter is moved from on the next line.
  detail::g_max_level.store(static_cast<std::uint8_t>(filter.max_level()), std::memory_order_relaxed);
  s.filter = std::move(filter);
}

const Filter& current_filter() { return state().filter; }

// Runs once per process; later calls do nothing. Without OPC_LUMVAR_LOG the current filter stays
// as it is.
void init_from_env() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& s = state();
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it is not empty.
    s.colour = !(no_colour && *no_colour);
    const char* env = std::getenv("OPC_LUMVAR_LOG");
    if (env) {
      auto parsed = Filter::parse(env);
      if (parsed.error) std::fprintf(stderr, "%s\n", parsed.error->c_str());
      set_filter(std::move(parsed.filter));
    }
  });
}

int add_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  int id = s.next_sink_id++;
  s.sinks.emplace_back(id, std::move(sink));
  return id;
}

// The exclusive lock waits for any emit in progress, so once this returns the sink is no longer
// running and its captures may go. An unknown id changes nothing.
void remove_sink(int id) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  std::erase_if(s.sinks, [id](const auto& p) { return p.first == id; });
}

void set_stderr_enabled(bool enabled) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.stderr_enabled = enabled;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // Off is a filter setting, not a level for events, so an event carrying it is refused. The
  // comparison relies on more verbose levels having larger values.
  return level != Level::Off && level <= s.filter.level_for(target);
}

std::string format_line(const Event& e, bool colour) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  // The part left after cutting to whole seconds, so 12.345 s gives 345.
  auto ms = duration_cast<milliseconds>(now - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  if (colour) {
    out += fmt::format("{}{:>5}\x1b[0m ", level_colour(e.level), level_name(e.level));
  } else {
    out += fmt::format("{:>5} ", level_name(e.level));
  }
  out += e.target;
  out += ": ";
  // One event is one line whatever its text carries: a newline or a terminal
  // escape in a message or a field can neither forge a line nor reach the terminal.
  if (needs_escape(e.message, true)) {
    append_escaped(out, e.message, true);
  } else {
    out += e.message;
  }
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    // The value of a secret field is not read at all, not even to decide on quoting.
    if (f.secret) {
      out += "<redacted>";
    } else if (f.value.empty() || f.value.find_first_of(" \"=") != std::string::npos || needs_escape(f.value)) {
      out += '"';
      std::size_t start = 0;
      // Runs one step past the end so that the last piece is flushed too. For a"b, the quote at
      // index 1 flushes a and adds \", then index 3 flushes b, giving "a\"b".
      for (std::size_t i = 0; i <= f.value.size(); ++i) {
        if (i < f.value.size() && f.value[i] != '"') continue;
        append_escaped(out, std::string_view(f.value).substr(start, i - start));
        if (i < f.value.size()) out += "\\\"";
        start = i + 1;
      }
      out += '"';
    } else {
      out += f.value;
    }
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Event e{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.stderr_enabled) {
    std::string line = format_line(e, s.colour);
    line += '\n';
    // The newline is already in the buffer and the line goes out in one call. Threads share the
    // lock here, so separate writes could interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!s.sinks.empty()) {
    std::string plain = format_line(e, false);
    // Sinks run under the shared lock: one that calls add_sink, remove_sink or set_filter would
    // wait for itself forever. They receive the line without colour or newline.
    for (const auto& [id, sink] : s.sinks) sink(e, plain);
  }
}

void set_thread_name(std::string_view name) {
  // The full name is kept here because the kernel's copy is cut short; thread_name prefers this
  // one.
  t_thread_name = std::string(name);
  std::string os_name(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) return buf;
  return "unnamed";
}

bool trace_locks_enabled() {
  // Read once and then fixed for the life of the process. Any value except "0" switches it on,
  // even an empty one.
  static const bool on = [] {
    const char* v = std::getenv("TARNWICK_TRACE_LOCKS");
    return v != nullptr && std::string_view(v) != "0";
  }();
  return on;
}

void lock_completed(std::string_view lock_name) {
  // An explicit switch: these lines bypass the level filter.
  std::string msg = fmt::format("Thread {} {} lock completed", thread_name(), lock_name);
  emit(Level::Trace, "tarnwick::locks", msg);
}

}  // namespace lumvar::log
