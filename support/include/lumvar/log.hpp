#pragma once
// Structured logging: level, target (module path such as "opc_engine::engine::conn"),
// message and named fields. The filter comes from OPC_LUMVAR_LOG; NO_COLOR turns
// colours off. Filtered-out events cost one relaxed atomic load and a table lookup:
// the LUMVAR_LOG macro evaluates no field before the level check passes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumvar::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// One named value of an event. A secret field never carries its value.
struct Field {
  std::string_view name;
  std::string value;
  bool secret = false;
};

template <typename T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value), false};
}
// The value is never formatted, so it cannot reach any sink.
template <typename T>
Field secret(std::string_view name, const T&) {
  return Field{name, {}, true};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Default level plus "target=level" directives. A target matches itself and its
// "::" children; the longest matching target wins.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level) : default_level_(default_level) {}

  struct Parsed;
  // Parses "warn,opc_engine=debug,tarnwick_core::comms=trace". A malformed
  // string yields the default filter (warn) and a description of the fault.
  static Parsed parse(std::string_view text);

  Level level_for(std::string_view target) const;
  Level max_level() const;
  Level default_level() const { return default_level_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::Warn;
  std::vector<Directive> directives_;
};

struct Filter::Parsed {
  Filter filter;
  std::optional<std::string> error;
};

using Sink = std::function<void(const Event&, std::string_view formatted_line)>;

// Installs the filter from OPC_LUMVAR_LOG (reporting a malformed one once on
// stderr) and the stderr sink. Safe to call more than once.
void init_from_env();
void set_filter(Filter filter);
const Filter& current_filter();
// Adds a sink (the application's log file). Returns an id for remove_sink.
int add_sink(Sink sink);
void remove_sink(int id);
void set_stderr_enabled(bool enabled);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// One line as the sinks receive it: time, level, target, message, fields.
std::string format_line(const Event& event, bool colour);

// The thread's name as used in log lines; set_thread_name also names the OS thread.
void set_thread_name(std::string_view name);
std::string thread_name();

// Lock tracing (TARNWICK_TRACE_LOCKS set to anything but "0").
bool trace_locks_enabled();
void lock_completed(std::string_view lock_name);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

}  // namespace lumvar::log

#define LUMVAR_LOG(level, target, message, ...)                                                 \
  do {                                                                                          \
    if (static_cast<std::uint8_t>(level) <=                                                     \
            ::lumvar::log::detail::g_max_level.load(std::memory_order_relaxed) &&               \
        ::lumvar::log::enabled(level, target)) {                                                \
      ::lumvar::log::emit(level, target, message, {__VA_ARGS__});                               \
    }                                                                                           \
  } while (0)

#define LUMVAR_ERROR(target, message, ...) LUMVAR_LOG(::lumvar::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
#define LUMVAR_WARN(target, message, ...) LUMVAR_LOG(::lumvar::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define LUMVAR_INFO(target, message, ...) LUMVAR_LOG(::lumvar::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define LUMVAR_DEBUG(target, message, ...) LUMVAR_LOG(::lumvar::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define LUMVAR_TRACE(target, message, ...) LUMVAR_LOG(::lumvar::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)

// Records a lock acquisition when lock tracing is on.
#define LUMVAR_LOCK_TRACE(lock_name)                          \
  do {                                                        \
    if (::lumvar::log::trace_locks_enabled())                 \
      ::lumvar::log::lock_completed(lock_name);               \
  } while (0)
