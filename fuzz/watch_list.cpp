// A watch list that reads must write back to a text that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opc_core/watch_list.hpp"
#include "support/target.hpp"

namespace watch_list {

namespace {

// Files are checked for UTF-8 before they are parsed; only such text can round-trip.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = p[i];
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

LUMVAR_FUZZ_TARGET(watch_list) {
  if (!valid_utf8(data, size)) return 0;
  auto list = opc_core::parse_watch_list_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) {
    (void)list.error().message();
    return 0;
  }
  auto text = opc_core::write_watch_list_yaml(*list);
  if (!text) return 0;  // values the writer refuses (for example an alias declared twice) are not written
  auto again = opc_core::parse_watch_list_text(*text);
  if (!again || !(*again == *list)) __builtin_trap();
  return 0;
}

}  // namespace watch_list
