#pragma once

// Debug texts: a developer-facing rendering of a value's whole structure, in a single-line form
// ("NodeId { namespace: 0, identifier: Numeric(84) }") and a multi-line form indented by four
// spaces per level. Types print themselves with fmt_debug(DebugWriter&); the helpers below print
// numbers, texts, optionals and vectors and open records, tuples and lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwick_types {

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, bool multiline = false) : out_(out), multiline_(multiline) {}

  bool multiline() const { return multiline_; }
  // Writes text, indenting every new line by the current depth in the multi-line form.
  void write(std::string_view s);
  void indent() { ++depth_; }
  void dedent() { --depth_; }

 private:
  std::string& out_;
  bool multiline_;
  int depth_ = 0;
  bool at_line_start_ = false;
};

// One open container: a record ("Name { a: 1 }"), a tuple ("Name(1, 2)") or a list ("[1, 2]").
class DebugScope {
 public:
  enum class Kind { Record, Tuple, List };
  DebugScope(DebugWriter& w, Kind kind, std::string_view name);
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;
  ~DebugScope();

  // Starts the next entry; for records `name` is the field name. The caller then writes the value.
  void begin_entry(std::string_view name = {});
  void end_entry();

  template <class T>
  DebugScope& field(std::string_view name, const T& value);
  template <class T>
  DebugScope& entry(const T& value);
  // Closes the container (also done by the destructor).
  void finish();

 private:
  DebugWriter& w_;
  Kind kind_;
  std::string_view name_;
  std::size_t count_ = 0;
  bool open_entry_ = false;
  bool finished_ = false;
};

// Text in double quotes with the escapes of the debug texts.
void debug_quoted(DebugWriter& w, std::string_view s);
// Floating point: shortest round-trip digits, positional between 1e-4 and 1e16, else exponent.
void debug_float(DebugWriter& w, double v);
void debug_float(DebugWriter& w, float v);
std::string format_debug_float(double v);
std::string format_debug_float(float v);

// Secret bytes print as their length only: "<32 bytes redacted>".
void debug_redacted(DebugWriter& w, std::size_t byte_count);

// The generic printer. Types with a member fmt_debug(DebugWriter&) print through it.
template <class T>
void debug(DebugWriter& w, const T& v);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
void debug(DebugWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write(v ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    debug_float(w, v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.write(std::to_string(static_cast<long long>(v)));
    } else {
      w.write(std::to_string(static_cast<unsigned long long>(v)));
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    debug_quoted(w, v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) {
      w.write("None");
    } else {
      DebugScope s(w, DebugScope::Kind::Tuple, "Some");
      s.entry(*v);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    DebugScope s(w, DebugScope::Kind::List, {});
    for (const auto& e : v) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        s.entry(static_cast<bool>(e));
      } else {
        s.entry(e);
      }
    }
  } else if constexpr (std::is_enum_v<T>) {
    fmt_debug(w, v);  // enumerations provide a free fmt_debug found by argument-dependent lookup
  } else {
    v.fmt_debug(w);
  }
}

template <class T>
DebugScope& DebugScope::field(std::string_view name, const T& value) {
  begin_entry(name);
  debug(w_, value);
  end_entry();
  return *this;
}
template <class T>
DebugScope& DebugScope::entry(const T& value) {
  begin_entry();
  debug(w_, value);
  end_entry();
  return *this;
}

// The debug text of any printable value as a string.
template <class T>
std::string debug_text(const T& v, bool multiline = false) {
  std::string out;
  DebugWriter w(out, multiline);
  debug(w, v);
  return out;
}

}  // namespace tarnwick_types
