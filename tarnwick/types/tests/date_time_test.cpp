#include "test_util.hpp"

namespace date_time_test {

using namespace tarnwick_types;
using namespace std::chrono_literals;
using tt::Bytes;

namespace {
Bytes ticks_bytes(std::int64_t t) {
  Bytes b(8);
  std::memcpy(b.data(), &t, 8);
  return b;
}
DateTime decode_ticks(std::int64_t t, std::chrono::nanoseconds offset = 0ns) {
  DecodingOptions o;
  o.client_offset = offset;
  auto r = tt::dec<DateTime>(ticks_bytes(t), EncodingContext(o));
  EXPECT_TRUE(r);
  return *r;
}
std::int64_t encoded_ticks(const DateTime& d) {
  auto b = tt::enc(d);
  std::int64_t t;
  std::memcpy(&t, b.data(), 8);
  return t;
}
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

TEST(DateTime, CalendarEdgesAndClamping) {
  struct Case {
    std::int64_t wire;
    const char* text;
    std::int64_t reencoded;
  } cases[] = {
      {0, "1601-01-01T00:00:00+00:00", 0},
      {-1, "1600-12-31T23:59:59.999999900+00:00", 0},
      {kMax, "9999-12-31T23:59:59+00:00", DateTime::kEndOfTimeTicks},
      {DateTime::kEndOfTimeTicks + 1, "9999-12-31T23:59:59.000000100+00:00", kMax},
      {kMax - 1, "+30828-09-14T02:48:05.477580600+00:00", kMax},
      {1, "1601-01-01T00:00:00.000000100+00:00", 1},
  };
  for (const auto& c : cases) {
    DateTime d = decode_ticks(c.wire);
    EXPECT_EQ(d.fmt_text(), c.text) << c.wire;
    EXPECT_EQ(encoded_ticks(d), c.reencoded) << c.wire;
  }
  EXPECT_TRUE(decode_ticks(0).is_null());
  EXPECT_EQ(decode_ticks(std::numeric_limits<std::int64_t>::min()).fmt_text(), "-27627-04-19T21:11:54.522419200+00:00");
  // Far instants reachable by parsing clamp on the wire.
  EXPECT_EQ(encoded_ticks(*DateTime::parse_text("+50000-01-01T00:00:00Z")), kMax);
  EXPECT_EQ(encoded_ticks(*DateTime::parse_text("-50000-01-01T00:00:00Z")), 0);
  // Arithmetic saturates at the calendar's ends instead of aborting.
  EXPECT_EQ(DateTime::max_value().add_duration(std::chrono::nanoseconds::max()), DateTime::max_value());
  EXPECT_EQ(DateTime::min_value().subtract_duration(std::chrono::nanoseconds::max()), DateTime::min_value());
}

TEST(DateTime, ClientOffsetSparesNullAndEndOfTime) {
  DateTime d = decode_ticks(10'000'000'000, 5s);
  EXPECT_EQ(d.ticks(), 10'000'000'000 - 50'000'000);
  EXPECT_EQ(decode_ticks(20'000'000'000, -5s).ticks(), 20'000'000'000 + 50'000'000);
  EXPECT_TRUE(decode_ticks(0, 5s).is_null());
  EXPECT_EQ(decode_ticks(kMax, 5s), DateTime::end_of_time());
  EXPECT_EQ(decode_ticks(DateTime::kEndOfTimeTicks, -5s), DateTime::end_of_time());
}

// Shifting by a duration that is not a whole number of ticks rounds the result
// down (towards the past), whichever the sign of the shift.
TEST(DateTime, ShiftsRoundTowardsThePast) {
  constexpr std::int64_t kBase = 133'000'000'000'000'000;
  constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t ns;
    std::int64_t added;       // ticks after add_duration
    std::int64_t subtracted;  // ticks after subtract_duration
  };
  const Case cases[] = {
      {0, kBase, kBase},
      {50, kBase, kBase - 1},
      {-50, kBase - 1, kBase},
      {100, kBase + 1, kBase - 1},
      {-100, kBase - 1, kBase + 1},
      {-101, kBase - 2, kBase + 1},
      {199, kBase + 1, kBase - 2},
      {5'000'000'000, kBase + 50'000'000, kBase - 50'000'000},
      {kMinNs, kBase + kMinNs / 100 - 1, kBase - kMinNs / 100},
  };
  for (const auto& c : cases) {
    const DateTime base = DateTime::from_ticks(kBase);
    EXPECT_EQ(base.add_duration(std::chrono::nanoseconds(c.ns)).ticks(), c.added) << c.ns;
    EXPECT_EQ(base.subtract_duration(std::chrono::nanoseconds(c.ns)).ticks(), c.subtracted) << c.ns;
  }
}

TEST(DateTime, CalendarRoundsToHundredNanoseconds) {
  CivilTime c{2024, 1, 5, 10, 20, 30, 123'456'789};
  EXPECT_EQ(DateTime::from_calendar(c).to_calendar().nanosecond, 123'456'700u);
  c.nanosecond = 99;
  EXPECT_EQ(DateTime::from_calendar(c).to_calendar().nanosecond, 0u);
  DateTime base = DateTime::from_calendar({2024, 1, 5, 10, 20, 30, 0});
  EXPECT_EQ(base.fmt_text(), "2024-01-05T10:20:30+00:00");
  EXPECT_EQ(base.add_duration(1ms).fmt_text(), "2024-01-05T10:20:30.001+00:00");
  EXPECT_EQ(base.add_duration(1us).fmt_text(), "2024-01-05T10:20:30.000001+00:00");
  EXPECT_EQ(base.add_duration(100ns).fmt_text(), "2024-01-05T10:20:30.000000100+00:00");
  EXPECT_EQ(base.add_duration(5s).duration_since(base), 5s);
  EXPECT_LT(base, base.add_duration(100ns));
  EXPECT_EQ(DateTime::epoch().ticks(), 0);
  EXPECT_EQ(DateTime::end_of_time().fmt_text(), "9999-12-31T23:59:59+00:00");
  auto now = DateTime::now();
  EXPECT_GT(now.to_calendar().year, 2020);
  EXPECT_EQ(DateTime::from_system_clock(now.to_system_clock()), now);
}

TEST(DateTime, ParseText) {
  DateTime expected = DateTime::from_calendar({2024, 1, 5, 10, 20, 30, 0});
  for (const char* ok : {"2024-01-05T10:20:30Z", "2024-1-5t10:20:30z", "2024-01-05 10:20:30utc", "2024-01-05T10:20:30 UTC",
                         "2024-01-05T12:20:30+02:00", "2024-01-05T08:20:30-02:00", "2024-01-05T12:20:30+0200",
                         " 2024 - 01 - 05T 10 : 20 : 30Z ", "2024-01-05T08:20:30\xE2\x88\x92" "02:00"}) {
    auto d = DateTime::parse_text(ok);
    ASSERT_TRUE(d) << ok;
    EXPECT_EQ(*d, expected) << ok;
  }
  EXPECT_EQ(DateTime::parse_text("2024-01-05T10:20:30.123456789Z")->to_calendar().nanosecond, 123'456'700u);
  for (const char* bad : {"2024-01-05T10:20:30", "2024-01-05T10:20:30Z x", "2024-02-30T00:00:00Z", "2024-01-05T24:00:00Z",
                          "2024-01-05X10:20:30Z", "2024-01-05T10:20:30+24:00", "2024-01-05T10:20:30+01:60", ""})
    EXPECT_FALSE(DateTime::parse_text(bad)) << bad;
}

}  // namespace date_time_test
