#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick/types/generated/status_codes.hpp"

namespace tarnwick_types {

class DebugWriter;

// The stack's 32-bit status code. Named constants (StatusCode::BadDecodingError, ...) come from
// the generated table; every u32 is a valid value.
class StatusCode {
 public:
  constexpr StatusCode() = default;
  constexpr explicit StatusCode(std::uint32_t bits) : bits_(bits) {}

  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool is_good() const { return (bits_ & 0xC0000000U) == 0; }
  constexpr bool is_uncertain() const { return (bits_ & 0xC0000000U) == 0x40000000U; }
  constexpr bool is_bad() const { return (bits_ & 0x80000000U) != 0; }
  // The code with its flag bits cleared: the key of the name table.
  constexpr StatusCode sub_code() const { return StatusCode(bits_ & 0xFFFF0000U); }
  constexpr StatusCode with_flags(std::uint32_t flags) const { return StatusCode(bits_ | (flags & 0xFFFFU)); }

  // Name of the key (code & 0xFFFF0000), "Invalid" when the table has none.
  std::string_view name() const;
  // Description of the key from the standard's list, empty when the table has none.
  std::string_view description() const;
  // Name followed by the texts of the set flag bits, e.g. "BadNodeIdUnknown, StructureChanged".
  void fmt_text(std::string& out) const;
  std::string text() const;
  // Text, a blank and the decimal value in parentheses.
  void fmt_debug(DebugWriter& w) const;
  std::string debug_text() const;

  friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.bits_ == b.bits_; }

#define TARNWICK_DECLARE_STATUS(name, value) static const StatusCode name;
  TARNWICK_STATUS_CODES(TARNWICK_DECLARE_STATUS)
#undef TARNWICK_DECLARE_STATUS

 private:
  std::uint32_t bits_ = 0;
};

#define TARNWICK_DEFINE_STATUS(name, value) inline constexpr StatusCode StatusCode::name{value};
TARNWICK_STATUS_CODES(TARNWICK_DEFINE_STATUS)
#undef TARNWICK_DEFINE_STATUS

// Number of names in the table (the three bare severities included).
std::size_t status_code_name_count();

}  // namespace tarnwick_types

template <>
struct fmt::formatter<tarnwick_types::StatusCode> : fmt::formatter<std::string_view> {
  auto format(tarnwick_types::StatusCode s, format_context& ctx) const {
    std::string t = s.text();
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};
