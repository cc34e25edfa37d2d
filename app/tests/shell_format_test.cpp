/*
 * Pins the exact text the shell's formatting functions return, mostly through tables of input and
 * expected text. A failing table row prints its input, so it can be found without counting rows.
 * The rows sit on both sides of each boundary, where a unit changes, a rounding carries or a range
 * ends, so a changed comparison or rounding order shows up here. The functions are called
 * directly, without an application or shared state, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvar/app/shell/format.hpp"

namespace shell = lumvar::app::shell;

TEST(ShellFormat, ByteSizesStepThroughUnitsAndStopAtGigabytes) {
  // The unit is chosen before the number is rounded: 1048575 is still below 1048576, so it is
  // divided by 1024 and its 1023.999 prints as "1024.0 KB". Gigabytes are the last unit, so the
  // largest 64-bit count, about 2^64 / 2^30, prints as 17179869184.0.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},      {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(shell::format_byte_size(n), text) << n;
}

TEST(ShellFormat, HomeRelativePathComparesWholeComponents) {
  const std::filesystem::path home = "/home/me";
  EXPECT_EQ(shell::home_relative_path("/home/me/x/y.json", home), "~/x/y.json");
  // "/home/meta" begins with the same characters as "/home/me" but is another folder, so a plain
  // prefix comparison would shorten it wrongly.
  EXPECT_EQ(shell::home_relative_path("/home/meta/x", home), "/home/meta/x");
  EXPECT_EQ(shell::home_relative_path("/home/me", home), "~/");
  // A home path with a trailing slash ends in an empty component, which must not count as a
  // mismatch.
  EXPECT_EQ(shell::home_relative_path("/home/me/x", std::filesystem::path("/home/me/")), "~/x");
  EXPECT_EQ(shell::home_relative_path("/etc/x", home), "/etc/x");
}

TEST(ShellFormat, DurationsTruncateAndNeverShowFewerThanTwoDays) {
  // Nothing is rounded up: 172799999 ms is one millisecond short of 48 hours and stays "47 h 59
  // min". Days take over at 48 hours, so "1 day" has no row, and negative input gives "0 s".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5000, "0 s"},          {1, "0 s"},          {59999, "59 s"},          {60000, "1 min"},
      {3599999, "59 min"},     {3600000, "1 h 0 min"}, {172799999, "47 h 59 min"}, {172800000, "2 days"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(shell::format_duration_ms(ms), text) << ms;
}

TEST(ShellFormat, GroupedNumbersCarryIntoNewGroupsAndDropTheSignOfZero) {
  struct Case {
    double x;
    std::uint8_t d;
    const char* text;
  };
  // Rounding comes before grouping, so 999.999 becomes 1000.00 and gains a comma. The sign is
  // judged on the rounded result as well: -0.004 to two places is zero and loses its minus. Exact
  // halves go to the even digit, so 0.5 gives "0" and -1234.5 gives "-1,234".
  const Case cases[] = {{999.999, 2, "1,000.00"},   {1000000, 0, "1,000,000"}, {1234.5, 2, "1,234.50"},
                        {-1234.5, 0, "-1,234"},     {-0.004, 2, "0.00"},       {123, 0, "123"},
                        {std::nan(""), 2, "NaN"},   {-INFINITY, 1, "inf"},     {0.5, 0, "0"},
                        {-1500, 0, "-1,500"}};
  for (const auto& c : cases) EXPECT_EQ(shell::format_number_grouped(c.x, c.d), c.text) << c.x;
}

TEST(ShellFormat, ClockTimesAreUtcAndRefuseTimesWithoutADateTime) {
  // The lowest accepted time is inclusive and one millisecond earlier gives "-", while
  // 253402300800000 is itself already refused. In the last row 1700000000123 leaves 80000123 ms
  // after whole days, which is 22:13:20.123.
  const std::tuple<std::int64_t, const char*, const char*> cases[] = {
      {0, "00:00:00", "00:00:00.000"},
      {86399999, "23:59:59", "23:59:59.999"},
      {-11644473600000, "00:00:00", "00:00:00.000"},
      {-11644473600001, "-", "-"},
      {253402300800000, "-", "-"},
      {std::numeric_limits<std::int64_t>::max(), "-", "-"},
      {1700000000123, "22:13:20", "22:13:20.123"}};
  for (const auto& [t, s, ms] : cases) {
    EXPECT_EQ(shell::format_clock_time(t), s) << t;
    EXPECT_EQ(shell::format_clock_time_ms(t), ms) << t;
  }
}

TEST(ShellFormat, SecondsAndIntervals) {
  EXPECT_EQ(shell::format_seconds(1500), "1.5");
  // The sign is dropped.
  EXPECT_EQ(shell::format_seconds(-2000), "2.0");
  // As with byte sizes, the unit is settled before rounding, so 59999 prints "60.0 s". Whole
  // multiples have no decimal: 60000 is "1 min", but 61000 is 1.017 minutes and prints "1.0 min".
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "0 ms"},      {250, "250 ms"},   {999, "999 ms"},
                                                         {1000, "1 s"},    {1500, "1.5 s"},   {59999, "60.0 s"},
                                                         {60000, "1 min"}, {90000, "1.5 min"}, {120000, "2 min"},
                                                         {61000, "1.0 min"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(shell::format_interval_ms(ms), text) << ms;
}

TEST(ShellFormat, ItemValueTexts) {
  using opc_core::EngineScalar;
  using opc_core::EngineValue;
  using Kind = shell::ValueTextKind;
  const std::optional<std::string> none;
  EXPECT_EQ(shell::item_value_text(EngineValue{}, none, 0), std::pair(std::string("null"), Kind::Placeholder));
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(true)), none, 0), std::pair(std::string("true"), Kind::Plain));
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::int32_t{-1500})), none, 0),
            std::pair(std::string("-1,500"), Kind::Number));
  // A given text replaces the number, and the kind turns from Number to Plain with it.
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::int32_t{-1500})), std::string("low"), 0),
            std::pair(std::string("low"), Kind::Plain));
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::nanf(""))), none, 2).first, "NaN");
  // The value passes through a double, which cannot hold 2^64 - 1 and rounds it to 2^64; hence the
  // final 6 where the input ends in 5.
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::uint64_t{18446744073709551615ULL})), none, 0).first,
            "18,446,744,073,709,551,616");
  // A null string reads the same as an empty one, while a value with no content at all is the
  // "null" placeholder above.
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::optional<std::string>())), none, 0),
            std::pair(std::string("\"\""), Kind::Quoted));
  EXPECT_EQ(shell::item_value_text(EngineValue(EngineScalar(std::optional<std::string>("ok"))), none, 0).first,
            "\"ok\"");
  opc_core::VariantArray arr{opc_core::BuiltinType::Double, std::vector<EngineScalar>{EngineScalar(1.0)}, std::nullopt};
  EXPECT_EQ(shell::item_value_text(EngineValue(arr), none, 0), std::pair(std::string("..."), Kind::Placeholder));
  EXPECT_EQ(shell::value_cell_text(EngineValue(arr)), "Double[]");
  EXPECT_EQ(shell::value_cell_text(EngineValue{}), "Null");
  EXPECT_EQ(shell::value_cell_text(EngineValue(EngineScalar(std::int32_t{1}))), "Int32");
}
