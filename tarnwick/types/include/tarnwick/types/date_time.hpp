#pragma once

// UTC instants at 100 ns resolution. The tick count (100 ns since 1601-01-01T00:00:00Z) is held
// in 128 bits so that every instant of the calendar range (years -262143 to 262142) is exact;
// the wire carries the count clamped to 0 .. i64::MAX.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_types {

// Calendar fields of an instant (proleptic Gregorian, UTC).
struct CivilTime {
  std::int64_t year = 1601;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
};

class DateTime {
 public:
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  static constexpr std::int64_t kEndOfTimeTicks = 2'650'467'743'990'000'000;
  // Seconds between 1601-01-01 and 1970-01-01.
  static constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;

  constexpr DateTime() = default;  // the epoch, also the null value

  static DateTime now();
  static constexpr DateTime epoch() { return DateTime(); }
  static constexpr DateTime null() { return DateTime(); }
  static constexpr DateTime end_of_time() { return from_raw(kEndOfTimeTicks); }
  // Largest and smallest instant the calendar holds.
  static DateTime max_value();
  static DateTime min_value();

  // i64::MAX maps to the end of time; every other count is taken as it is.
  static constexpr DateTime from_ticks(std::int64_t ticks) {
    return ticks == std::numeric_limits<std::int64_t>::max() ? end_of_time() : from_raw(ticks);
  }
  // Rounds the nanosecond down to a multiple of 100; out-of-range years saturate.
  static DateTime from_calendar(const CivilTime& c);
  static DateTime from_unix_nanos(std::int64_t nanos);
  static DateTime from_system_clock(std::chrono::system_clock::time_point tp);

  constexpr bool is_null() const { return ticks_ == 0; }
  // Exact tick count; saturates to the i64 range for instants outside it.
  constexpr std::int64_t ticks() const {
    if (ticks_ > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (ticks_ < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ticks_);
  }
  // The count for the wire: 0 before the epoch, i64::MAX after the end of time.
  constexpr std::int64_t clamped_ticks() const {
    if (ticks_ < 0) return 0;
    if (ticks_ > kEndOfTimeTicks) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ticks_);
  }
  CivilTime to_calendar() const;
  std::chrono::system_clock::time_point to_system_clock() const;

  // Exact arithmetic; results beyond the calendar's range saturate at its ends.
  DateTime add_duration(std::chrono::nanoseconds d) const;
  DateTime subtract_duration(std::chrono::nanoseconds d) const;
  // Signed duration from `other` to this instant (saturating at the nanoseconds range).
  std::chrono::nanoseconds duration_since(const DateTime& other) const;

  // RFC 3339 with relaxations; logs and returns nullopt on failure.
  static std::optional<DateTime> parse_text(std::string_view text);
  // RFC 3339 with the zone +00:00.
  std::string fmt_text() const;
  void fmt_debug(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext&) const {
    return w.write<std::int64_t>(clamped_ticks());
  }
  // Applies the client offset except to the null value and the end of time.
  static EncodingResult<DateTime> decode_binary(BinaryReader& r, const EncodingContext& ctx) {
    std::int64_t t;
    if (!r.try_read(t)) [[unlikely]]
      return fail(Error::read_eof());
    return from_wire(t, ctx.options().client_offset);
  }
  static DateTime from_wire(std::int64_t t, std::chrono::nanoseconds offset) {
    DateTime d = from_ticks(t);
    if (offset.count() != 0 && t != 0 && d.ticks_ != kEndOfTimeTicks) [[unlikely]]
      return d.subtract_duration(offset);
    return d;
  }
  std::size_t byte_len(const EncodingContext&) const { return 8; }

  friend constexpr bool operator==(const DateTime&, const DateTime&) = default;
  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  static constexpr DateTime from_raw(__int128 t) {
    DateTime d;
    d.ticks_ = t;
    return d;
  }
  __int128 ticks_ = 0;
};

std::int64_t duration_to_ticks(std::chrono::nanoseconds d);

}  // namespace tarnwick_types

template <>
struct fmt::formatter<tarnwick_types::DateTime> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::DateTime& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.fmt_text(), ctx);
  }
};
