#pragma once
// Icon glyphs: code points of the icon font, kept as their UTF-8 text.

#include <string>

namespace lumvar::app::shell {

std::string glyph(char32_t code_point);

namespace glyphs {
inline constexpr char32_t kFailure = 0xE193;
inline constexpr char32_t kInfo = 0xE0F9;
inline constexpr char32_t kCopied = 0xE09E;
inline constexpr char32_t kCannotOpen = 0xE084;
inline constexpr char32_t kDeleted = 0xE18E;
inline constexpr char32_t kItemsAdded = 0xE13D;
inline constexpr char32_t kQueueSize = 0xE038;
inline constexpr char32_t kPaused = 0xE12E;
inline constexpr char32_t kResumed = 0xE13C;
inline constexpr char32_t kClose = 0xE1B2;
}  // namespace glyphs

}  // namespace lumvar::app::shell
