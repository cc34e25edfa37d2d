#pragma once
// Calendar arithmetic and the UTC texts of the history page: day numbers and proleptic
// Gregorian dates, three fixed time texts, a span text and the parser of typed UTC times.
// Pure: no time zone, no leap seconds, nothing but the returned text is allocated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::history {

struct CivilDate {
  std::int64_t year = 1970;
  std::int64_t month = 1;  // 1..12
  std::int64_t day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Milliseconds from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kEpochOffsetMs = 11'644'473'600'000;
// The first tick past 9999-12-31 23:59:59.9999999.
inline constexpr std::int64_t kDateTimeEndTicks = 2'650'467'744'000'000'000;

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);

// "14:30", "2026-10-13 14:30:05", "2026-10-13 14:30:05.250"; "-" outside the DateTime range.
std::string format_hour_minute(std::int64_t unix_ms);
std::string format_utc_seconds(std::int64_t unix_ms);
std::string format_utc_millis(std::int64_t unix_ms);
// "45 s", "1.5 min", "12 min", "2 h", "1 h 30 min".
std::string format_span_ms(std::int64_t ms);

// A typed UTC time ("2026-10-13", "2026-10-13 14:30", "2026-10-13T14:30:00.250Z") as
// milliseconds since 1970; none for anything else.
std::optional<std::int64_t> parse_utc_text(std::string_view text);

using opc_core::ticks_to_unix_ms;
using opc_core::unix_ms_to_ticks;

}  // namespace lumvar::app::shell::history
