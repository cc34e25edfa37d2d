/*
 * Validates UTF-8 in one pass by decoding each sequence to its code point, so that callers such as
 * identity_token_string can report where the text goes wrong.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick_crypto::detail {

// The offset of the first byte that does not start a valid UTF-8 sequence, or nothing.
inline std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return i;
    }
    // i + extra is the index of the sequence's last byte; a sequence cut off by the end is
    // reported at its lead byte.
    if (i + extra >= text.size()) return i;
    char32_t cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
    // two-byte minimum of 0x80, so it fails here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += extra + 1;
  }
  return std::nullopt;
}

inline bool valid_utf8(std::string_view text) { return !utf8_error_offset(text); }

}  // namespace tarnwick_crypto::detail
