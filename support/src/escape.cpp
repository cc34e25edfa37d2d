/*
 * Turns arbitrary bytes into text that stays on one line and carries no raw control characters.
 * Each step takes one character: well-formed UTF-8 is copied, while control characters and
 * malformed bytes become visible escapes. The check for whether escaping is needed repeats the
 * same rules without building a string, so the two must change together.
 */
#include "lumvar/escape.hpp"

#include <fmt/format.h>

namespace lumvar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Length of the well-formed UTF-8 sequence starting at text[i] (2..4), or 0
// when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as malformed.
  auto is_cont = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in overlong form.
  if (c >= 0xC2 && c <= 0xDF) return is_cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!is_cont(i + 1) || !is_cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!is_cont(i + 1) || !is_cont(i + 2) || !is_cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Appends the character at text[i] (escaped as needed); returns its length in `text`.
std::size_t append_one(std::string& out, std::string_view text, std::size_t i, bool keep_backslash) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    switch (c) {
      case '\n': out += "\\n"; return 1;
      case '\r': out += "\\r"; return 1;
      case '\t': out += "\\t"; return 1;
      case '\\': out += keep_backslash ? "\\" : "\\\\"; return 1;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
    return 1;
  }
  std::size_t n = utf8_sequence_length(text, i);
  if (n == 0) {
    // Only the one bad byte is consumed, so decoding picks up again at the very next byte.
    append_hex_byte(out, c);
    return 1;
  }
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
    // C1 control: terminals read U+009B as a lone CSI.
    out += "\\u00";
    unsigned char code = static_cast<unsigned char>(text[i + 1]);
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
    return 2;
  }
  out.append(text.data() + i, n);
  return n;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool keep_backslash) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) i += append_one(out, text, i, keep_backslash);
}

// The limit counts input bytes, not the longer escaped output, and never splits a character. With
// a limit of 3, "ab" followed by a two-byte character stops at 2 and gives "ab...(2 more bytes)".
std::string escape_outside_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) n = 1;
    if (i + n > max_bytes) break;
    i += append_one(out, text, i, false);
  }
  if (i < text.size()) out += fmt::format("...({} more bytes)", text.size() - i);
  return out;
}

bool needs_escape(std::string_view text, bool keep_backslash) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || (c == '\\' && !keep_backslash)) return true;
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return true;
    // The C1 range is valid UTF-8, yet append_one rewrites it, so it has to be reported here too.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    i += n;
  }
  return false;
}

}  // namespace lumvar
