// One-line texts of values: floats that read back exactly, civil dates, every scalar kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "opc_core/value.hpp"

namespace opc_core {

struct CivilTime {
  std::int32_t year;
  std::uint32_t month;  // 1..12
  std::uint32_t day;    // 1..31
  std::uint32_t hour, minute, second, millisecond;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

std::string value_to_text(const EngineScalar& scalar);
std::string format_float(float x);
std::string format_double(double x);
// Nothing for ticks at or past the first tick of the year 10000 (every negative count too).
std::optional<CivilTime> ticks_to_civil(std::int64_t ticks);
// 2024-05-01T12:00:00.123Z, with 4 more digits of 100 ns ticks when they are not zero; nothing
// for 0 and for ticks from the year 10000 on.
std::optional<std::string> ticks_to_csv_time(std::uint64_t ticks);

// The wire's 100 ns ticks since 1601 as Unix milliseconds, rounded towards the past, so that an
// instant before 1970 lands in the millisecond it falls in. Defined for every i64: the DateTime
// minimum and maximum convert without overflow.
std::int64_t ticks_to_unix_ms(std::int64_t ticks);
// The other way; a time outside the ticks' range saturates at the i64 minimum or maximum.
std::int64_t unix_ms_to_ticks(std::int64_t unix_ms);

}  // namespace opc_core
