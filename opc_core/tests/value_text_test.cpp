/*
 * Tests the plain texts made from values: floating-point numbers, timestamps and scalars.
 * Timestamps are counts of 100-nanosecond ticks from 1601, and the tests take them to calendar
 * fields, to CSV text, and to Unix milliseconds and back. Many cases sit on the edges where the
 * notation changes, the range ends or the rounding direction matters.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "opc_core/value_text.hpp"

namespace value_text_test {

using namespace opc_core;

TEST(ValueText, Doubles) {
  struct Case {
    double x;
    const char* text;
  };
  // Plain notation runs from 0.00001 up to just below 1e15, and exponents are used outside that
  // range: 999999999999999 is written out, 1e15 is not, and 0.0000099 becomes 9.9e-6. Negative
  // zero keeps its sign.
  const Case cases[] = {
      {1e15, "1e15"}, {999999999999999.0, "999999999999999"}, {0.00001, "0.00001"}, {0.0000099, "9.9e-6"},
      {100.0, "100"}, {0.1, "0.1"}, {-0.0, "-0"}, {0.0, "0"}, {0.0000015, "1.5e-6"}, {6.02214076e23, "6.02214076e23"},
      {-2.5, "-2.5"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"}, {std::numeric_limits<double>::infinity(), "Infinity"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.x), c.text) << c.text;
}

TEST(ValueText, Floats) {
  struct Case {
    float x;
    const char* text;
  };
  // Digits are the shortest that identify the float, so 0.1f gives "0.1" and not its widened
  // double. 999999986991104 lies below 1e15, but its shortest digits are those of 1e15, and so it
  // gets the exponent form.
  const Case cases[] = {{0.1f, "0.1"}, {3.4028235e38f, "3.4028235e38"}, {0.00001f, "0.00001"},
                        {999999986991104.0f, "1e15"}, {1e14f, "100000000000000"}, {-1.5f, "-1.5"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.text) << c.text;
}

TEST(ValueText, CivilTime) {
  // This is the last tick that still has a calendar time; the next one gives none.
  EXPECT_EQ(ticks_to_civil(0x24C85A5ED1C03FFFLL), (CivilTime{9999, 12, 31, 23, 59, 59, 999}));
  EXPECT_FALSE(ticks_to_civil(0x24C85A5ED1C04000LL).has_value());
  EXPECT_FALSE(ticks_to_civil(-1).has_value());
  EXPECT_EQ(ticks_to_civil(0), (CivilTime{1601, 1, 1, 0, 0, 0, 0}));
  // 2024-02-29 12:34:56.789 UTC: a leap day.
  std::int64_t leap = 133536836967890000LL;
  EXPECT_EQ(ticks_to_civil(leap), (CivilTime{2024, 2, 29, 12, 34, 56, 789}));
  EXPECT_EQ(ticks_to_csv_time(static_cast<std::uint64_t>(leap)), "2024-02-29T12:34:56.789Z");
  // The 789 ms are 7890000 ticks, and 1234 more give the seven digits 7891234. With no ticks
  // beyond the millisecond, three digits are enough.
  EXPECT_EQ(ticks_to_csv_time(static_cast<std::uint64_t>(leap) + 1234), "2024-02-29T12:34:56.7891234Z");
  // Tick 0 has a calendar date above but no CSV text.
  EXPECT_FALSE(ticks_to_csv_time(0).has_value());
}

TEST(ValueText, TicksBefore1970) {
  constexpr std::int64_t kEpoch = 116'444'736'000'000'000;  // 1970-01-01 in ticks
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t ticks, unix_ms;
  };
  // A millisecond is 10,000 ticks, and the division rounds down: 10,001 ticks before the epoch is
  // -1.0001 ms and gives -2, where C++ division would give -1. For kMin the epoch has to be
  // subtracted after dividing, since subtracting it in ticks would overflow.
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + 12'345'678, 1'234},
      {kEpoch - 1, -1},  // the last tick of 1969 lies in its last millisecond
      {kEpoch - 10'000, -1},
      {kEpoch - 10'001, -2},
      {kEpoch - 864'000'000'000, -86'400'000},
      {1, -11'644'473'600'000},
      {0, -11'644'473'600'000},  // the DateTime minimum, 1601-01-01
      {-1, -11'644'473'600'001},
      {kMax, 922'337'203'685'477 - 11'644'473'600'000},  // the DateTime maximum, no overflow
      {kMin, -922'337'203'685'478 - 11'644'473'600'000},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks_to_unix_ms(c.ticks), c.unix_ms) << c.ticks;
  // Back again: whole milliseconds round-trip; out of range saturates.
  for (const auto& c : cases) {
    // Other tick counts lose their remainder: kEpoch + 12,345,678 becomes 1,234 ms, which leads
    // back only to kEpoch + 12,340,000.
    if (c.ticks % 10'000 == 0 && c.ticks > kMin / 2) {
      EXPECT_EQ(unix_ms_to_ticks(c.unix_ms), c.ticks) << c.ticks;
    }
  }
  EXPECT_EQ(unix_ms_to_ticks(std::numeric_limits<std::int64_t>::max()), kMax);
  EXPECT_EQ(unix_ms_to_ticks(std::numeric_limits<std::int64_t>::min() + 1), kMin);
}

TEST(ValueText, Scalars) {
  struct Case {
    EngineScalar value;
    const char* text;
  };
  // A null value and a time at or below zero give empty text, while structures, variants and
  // arrays give only their type name. A status with low bits set, such as 0x80340400, is shown in
  // hexadecimal because the name would hide them. A localized text shows its text without the
  // locale.
  const Case cases[] = {
      {EngineScalar{true}, "true"},
      {EngineScalar{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {EngineScalar{DateTime{0}}, ""},
      {EngineScalar{DateTime{-5}}, ""},
      {EngineScalar{QualifiedName{0, std::string("Objects")}}, "0:Objects"},
      {EngineScalar{QualifiedName{2, std::nullopt}}, "2:"},
      {EngineScalar{StatusCode{0x80340000}}, "Bad_NodeIdUnknown"},
      {EngineScalar{StatusCode{0x80340400}}, "0x80340400"},
      {EngineScalar{std::optional<Bytes>{Bytes{0x0A, 0xFF}}}, "0AFF"},
      {EngineScalar{std::optional<Bytes>{}}, ""},
      {EngineScalar{Structure{"ReadRequest", {}}}, "ReadRequest"},
      {EngineScalar{Box<EngineValue>(EngineValue{EngineScalar{std::int32_t{1}}})}, "Variant"},
      {EngineScalar{LocalizedText{std::string("en"), std::string("Pump")}}, "Pump"},
      {EngineScalar{NodeId{2, std::string("T")}}, "ns=2;s=T"},
      {EngineScalar{Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}}, "00000001-0002-0003-0405-060708090A0B"},
      {EngineScalar{std::optional<std::string>{}}, ""},
      {EngineScalar{ScalarArray{}}, "array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_text(c.value), c.text);
}

}  // namespace value_text_test
