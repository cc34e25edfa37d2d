/*
 * Turns a 32-bit status code into readable text. The upper 16 bits pick a row of the generated
 * table by binary search, which supplies the name and description; the lower 16 bits carry the
 * flags that fmt_text appends after the name. text and debug_text both build on fmt_text, and
 * debug_text adds the raw number.
 */
#include "tarnwick/types/status_code.hpp"

#include <algorithm>

#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

namespace {
// lower_bound needs the table sorted by ascending code; a row out of order could be missed without
// an error.
const generated::StatusCodeEntry* find_entry(std::uint32_t key) {
  const auto* begin = generated::kStatusCodeTable;
  const auto* end = begin + generated::kStatusCodeCount;
  const auto* it = std::lower_bound(begin, end, key,
                                    [](const generated::StatusCodeEntry& e, std::uint32_t k) { return e.code < k; });
  return (it != end && it->code == key) ? it : nullptr;
}
}  // namespace

std::size_t status_code_name_count() { return generated::kStatusCodeCount; }

std::string_view StatusCode::name() const {
  const auto* e = find_entry(bits_ & 0xFFFF0000U);
  return e ? std::string_view(e->name) : std::string_view("Invalid");
}

std::string_view StatusCode::description() const {
  const auto* e = find_entry(bits_ & 0xFFFF0000U);
  return e ? std::string_view(e->description) : std::string_view();
}

void StatusCode::fmt_text(std::string& out) const {
  if (bits_ == 0) {
    out += "Good";
    return;
  }
  out += name();
  if (bits_ & 0x8000U) out += ", StructureChanged";
  if (bits_ & 0x4000U) out += ", SemanticsChanged";
  // Bits 8 and 9 form one value, not two flags: 0x0100 adds ", Low" and 0x0300 adds ", Constant",
  // while 0 adds nothing.
  switch ((bits_ >> 8) & 3U) {
    case 1: out += ", Low"; break;
    case 2: out += ", High"; break;
    case 3: out += ", Constant"; break;
    default: break;
  }
  if (bits_ & 0x80U) out += ", Overflow";
  if (bits_ & 0x10U) out += ", MultiValue";
  if (bits_ & 0x08U) out += ", ExtraData";
  if (bits_ & 0x04U) out += ", Partial";
  switch (bits_ & 3U) {
    case 1: out += ", Calculated"; break;
    case 2: out += ", Interpolated"; break;
    case 3: out += ", Undefined"; break;
    default: break;
  }
}

std::string StatusCode::text() const {
  std::string s;
  fmt_text(s);
  return s;
}

void StatusCode::fmt_debug(DebugWriter& w) const { w.write(debug_text()); }

std::string StatusCode::debug_text() const {
  std::string s;
  fmt_text(s);
  s += " (";
  s += std::to_string(bits_);
  s += ')';
  return s;
}

}  // namespace tarnwick_types
