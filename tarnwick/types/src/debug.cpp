/*
 * Builds debug text in two layouts, on one line or indented over several. DebugScope writes names,
 * brackets and separators around entries, and values go between begin_entry and end_entry.
 * DebugWriter inserts the indentation as text arrives, so nested values need not know their depth.
 * The remaining functions turn strings, floats and redacted byte counts into text for the same
 * writer.
 */
#include "tarnwick/types/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace tarnwick_types {

void DebugWriter::write(std::string_view s) {
  // Without indentation the text is appended whole. at_line_start_ is still kept up to date,
  // because a scope opened at depth 0 writes its line break here before it indents.
  if (!multiline_ || depth_ == 0) {
    out_.append(s);
    if (!s.empty()) at_line_start_ = s.back() == '\n';
    return;
  }
  for (char c : s) {
    // Padding waits for the first character of a line, so blank lines get no trailing spaces and a
    // dedent after a line break still affects the closing bracket.
    if (at_line_start_ && c != '\n') {
      out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
      at_line_start_ = false;
    }
    out_.push_back(c);
    if (c == '\n') at_line_start_ = true;
  }
}

// A record or tuple writes just its name here; the opening bracket waits for the first entry, so
// an empty one prints as the bare name. A list opens at once and prints [] when empty.
DebugScope::DebugScope(DebugWriter& w, Kind kind, std::string_view name) : w_(w), kind_(kind), name_(name) {
  if (kind_ == Kind::List) {
    w_.write("[");
  } else {
    w_.write(name_);
  }
}

DebugScope::~DebugScope() { finish(); }

void DebugScope::begin_entry(std::string_view name) {
  if (count_ == 0) {
    switch (kind_) {
      case Kind::Record: w_.write(w_.multiline() ? " {\n" : " { "); break;
      case Kind::Tuple: w_.write(w_.multiline() ? "(\n" : "("); break;
      case Kind::List: if (w_.multiline()) w_.write("\n"); break;
    }
  } else if (!w_.multiline()) {
    w_.write(", ");
  }
  // Indented after the opening bracket and its line break, so the bracket stays at the outer
  // depth.
  if (w_.multiline()) w_.indent();
  if (kind_ == Kind::Record) {
    w_.write(name);
    w_.write(": ");
  }
  open_entry_ = true;
}

// Must follow each begin_entry: count_ grows here, and both the next separator and the closing
// bracket depend on it. The several-line layout puts a comma after the last entry too.
void DebugScope::end_entry() {
  if (w_.multiline()) {
    w_.write(",\n");
    w_.dedent();
  }
  open_entry_ = false;
  ++count_;
}

void DebugScope::finish() {
  // Lets finish be called early; the destructor then adds nothing.
  if (finished_) return;
  finished_ = true;
  if (count_ == 0) {
    if (kind_ == Kind::List) w_.write("]");
    return;
  }
  switch (kind_) {
    case Kind::Record: w_.write(w_.multiline() ? "}" : " }"); break;
    case Kind::Tuple: w_.write(")"); break;
    case Kind::List: w_.write("]"); break;
  }
}

// Line breaks are escaped, so the value stays on one line and the writer puts no indentation
// inside the quotes.
void debug_quoted(DebugWriter& w, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Multi-byte UTF-8: decode to check for non-printable code points (C1 controls); invalid bytes
    // print as U+FFFD-free hex escapes of the byte.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A stray continuation byte or a sequence cut off by the end is escaped alone, and scanning
    // resumes at the next byte.
    if (len == 1 || i + len > s.size()) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte, then adds six per continuation byte: C3 A9 gives 3,
    // then 3 * 64 + 41 = 0xE9.
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // Invisible characters, line separators and direction controls are shown as escapes; other
    // characters are copied unchanged.
    if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        cp == 0xFEFF) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  w.write(out);
}

namespace {
template <class F>
std::string format_float(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  F mag = std::fabs(v);
  // Zero is tested apart because it lies below the lower bound. Whole numbers gain .0, so 1 prints
  // as 1.0, while 1e16 already takes the exponent form.
  if (v == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars gives "1.5e-07" / "1e+16": drop the plus sign and leading zeros of the exponent.
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}
}  // namespace

std::string format_debug_float(double v) { return format_float(v); }
std::string format_debug_float(float v) { return format_float(v); }
void debug_float(DebugWriter& w, double v) { w.write(format_float(v)); }
void debug_float(DebugWriter& w, float v) { w.write(format_float(v)); }

void debug_redacted(DebugWriter& w, std::size_t byte_count) { w.write(fmt::format("<{} bytes redacted>", byte_count)); }

}  // namespace tarnwick_types
