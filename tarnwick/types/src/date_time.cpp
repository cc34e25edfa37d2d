/*
 * Converts between a signed 128-bit count of 100 ns ticks from 1601-01-01 and calendar fields,
 * system-clock time, durations and text. Calendar work splits the count into a day number, shifted
 * by kDays1601 to count from 1970, and a remainder within the day. Results that could leave the
 * supported years are clamped to the first or last tick instead of wrapping, and instants finer
 * than a tick are rounded down. Text input runs through Parser and from_calendar, after which the
 * zone offset is subtracted; text output takes the fields from to_calendar and lays them out in
 * format_instant.
 */
#include "tarnwick/types/date_time.hpp"

#include <fmt/format.h>
#include <lumvar/log.hpp>

#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

namespace {

using i128 = __int128;
// 128 bits are needed: 262143 years are about 8.3e19 ticks, past the 64-bit maximum of about
// 9.2e18.
constexpr i128 kTicksPerDay = i128(86400) * DateTime::kTicksPerSecond;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year starts in March here, so January and February belong to the year before and the leap
  // day comes last. For 1970-01-01, y becomes 1969, era 4 and yoe 369.
  y -= m <= 2;
  // Taking off 399 first makes the division round down for negative years, which keeps yoe in 0 to
  // 399: year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March is month 0, and (153 * month + 2) / 5 is the number of days before that month. January
  // is month 10, so 1 January gives 1532 / 5 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01, which makes the latter day 0: 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, with the same March-based year. It returns through its references
// and expects days from 1970, not from 1601.
constexpr void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove the leap days, so that the last day of a 4-, 100- or 400-year span
  // stays in its own year. Day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

constexpr std::int64_t kDays1601 = days_from_civil(1601, 1, 1);

// C++ division truncates toward zero; this rounds down, so a tick before 1601 falls in the day
// that contains it. Tick -1 gives day -1, where plain division would give day 0.
constexpr i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr i128 min_ticks() { return i128(days_from_civil(kMinYear, 1, 1) - kDays1601) * kTicksPerDay; }
// The first tick of the year after kMaxYear, less one, so the last supported year is covered in
// full.
constexpr i128 max_ticks() { return i128(days_from_civil(kMaxYear + 1, 1, 1) - kDays1601) * kTicksPerDay - 1; }

i128 saturate(i128 t) { return t < min_ticks() ? min_ticks() : t > max_ticks() ? max_ticks() : t; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must already be 1 to 12, because it indexes the table; the parser checks the month before it
// calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

}  // namespace

DateTime DateTime::now() { return from_system_clock(std::chrono::system_clock::now()); }

DateTime DateTime::max_value() { return from_raw(max_ticks()); }
DateTime DateTime::min_value() { return from_raw(min_ticks()); }

// Years outside the range are settled first, which bounds the day arithmetic. The other fields are
// not checked here: a day past the end of its month runs on, so 31 February 2023 becomes 3 March.
// Nanoseconds below a whole tick are dropped.
DateTime DateTime::from_calendar(const CivilTime& c) {
  std::int64_t y = c.year;
  if (y < kMinYear) return min_value();
  if (y > kMaxYear) return max_value();
  i128 days = days_from_civil(y, c.month, c.day) - kDays1601;
  i128 t = days * kTicksPerDay + i128(c.hour * 3600 + c.minute * 60 + c.second) * kTicksPerSecond + c.nanosecond / 100;
  return from_raw(saturate(t));
}

DateTime DateTime::from_unix_nanos(std::int64_t nanos) {
  // Floor division in 64 bits: every request header's timestamp comes through
  // here, and a 128-bit division costs more than the rest of it.
  std::int64_t q = nanos / 100;
  // Truncation is one too high for negative values with a remainder: -1 ns must give tick -1, not
  // 0. No clamp is needed, since 64-bit nanoseconds reach only about 292 years either side of
  // 1970.
  if (nanos % 100 < 0) --q;
  return from_raw(i128(q) + i128(kUnixEpochSeconds) * kTicksPerSecond);
}

DateTime DateTime::from_system_clock(std::chrono::system_clock::time_point tp) {
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

std::chrono::system_clock::time_point DateTime::to_system_clock() const {
  i128 ns = (ticks_ - i128(kUnixEpochSeconds) * kTicksPerSecond) * 100;
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Clamped while still 128 bits wide, because the narrowing cast below would wrap. Instants
  // outside roughly 1677 to 2262 come back as the nearest limit.
  ns = ns < lo ? lo : ns > hi ? hi : ns;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

CivilTime DateTime::to_calendar() const {
  // Rounding down keeps rem between 0 and one day less a tick, which the time fields below rely
  // on. Tick -1 becomes 1600-12-31 with rem at 23:59:59.9999999.
  i128 days = floor_div(ticks_, kTicksPerDay);
  i128 rem = ticks_ - days * kTicksPerDay;
  CivilTime c;
  civil_from_days(static_cast<std::int64_t>(days) + kDays1601, c.year, c.month, c.day);
  std::int64_t sod = static_cast<std::int64_t>(rem / kTicksPerSecond);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = static_cast<std::uint32_t>(rem % kTicksPerSecond) * 100;
  return c;
}

// The tick count is a whole number of 100 ns, so floor((ticks * 100 + d) / 100)
// is ticks + floor(d / 100): the rounding needs only 64-bit arithmetic. Every
// timestamp a client decodes while it tracks the server's clock skew comes
// through here, and a 128-bit division costs several times the rest.
DateTime DateTime::add_duration(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  std::int64_t q = n / 100;
  if (n % 100 < 0) --q;  // floor
  return from_raw(saturate(ticks_ + q));
}

// Subtracting 150 ns takes off 2 ticks and subtracting -150 ns adds 1; both results are rounded
// down, in step with add_duration.
DateTime DateTime::subtract_duration(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  std::int64_t q = n / 100;
  if (n % 100 > 0) ++q;  // ceiling, so that the result is the floor
  return from_raw(saturate(ticks_ - q));
}

// Signed, negative when other is later. Gaps beyond about 292 years are clamped to the 64-bit
// limits.
std::chrono::nanoseconds DateTime::duration_since(const DateTime& other) const {
  i128 ns = (ticks_ - other.ticks_) * 100;
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  ns = ns < lo ? lo : ns > hi ? hi : ns;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Rounds toward zero, unlike add_duration: -150 ns gives -1 tick here, while adding it moves an
// instant by -2.
std::int64_t duration_to_ticks(std::chrono::nanoseconds d) {
  std::int64_t s = d.count() / 1'000'000'000;
  std::int64_t r = d.count() % 1'000'000'000;
  return s * DateTime::kTicksPerSecond + r / 100;
}

namespace {

std::string format_instant(const CivilTime& c, bool debug_form) {
  std::string year;
  // Years outside 0 to 9999 carry a sign, which parse_year needs to accept more than four digits:
  // 12345 prints as +12345 and -5 as -0005.
  if (c.year >= 0 && c.year <= 9999) {
    year = fmt::format("{:04}", c.year);
  } else {
    year = fmt::format("{}{:04}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  std::string frac;
  // Takes the shortest of 3, 6 or 9 digits that loses nothing, and no fraction at zero: 500000000
  // gives .500, 120000 gives .000120 and 100 gives .000000100.
  if (c.nanosecond != 0) {
    if (c.nanosecond % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1'000 == 0) {
      frac = fmt::format(".{:06}", c.nanosecond / 1'000);
    } else {
      frac = fmt::format(".{:09}", c.nanosecond);
    }
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, c.month, c.day, c.hour, c.minute, c.second, frac,
                     debug_form ? "Z" : "+00:00");
}

// Parser of the relaxed RFC 3339 form.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Reads the whole syntax before any range check, so 2024-13-01 without a zone is reported as a
  // zone error. On failure err holds the reason. The cursor i_ is not rewound, so a Parser serves
  // one call.
  std::optional<DateTime> parse(std::string& err) {
    skip_ws();
    std::int64_t year;
    if (!parse_year(year)) return fail_with(err, "invalid year");
    if (!expect_sep('-')) return fail_with(err, "expected '-'");
    std::int64_t month, day, hour, minute, second;
    if (!number(1, 2, month)) return fail_with(err, "invalid month");
    if (!expect_sep('-')) return fail_with(err, "expected '-'");
    if (!number(1, 2, day)) return fail_with(err, "invalid day");
    // White space is not skipped before this test, since a space may itself be the separator.
    // Further spaces are taken by the read of the hour.
    if (i_ >= s_.size() || (s_[i_] != 'T' && s_[i_] != 't' && s_[i_] != ' '))
      return fail_with(err, "expected 'T' or a space");
    ++i_;
    if (!number(1, 2, hour)) return fail_with(err, "invalid hour");
    if (!expect_sep(':')) return fail_with(err, "expected ':'");
    if (!number(1, 2, minute)) return fail_with(err, "invalid minute");
    if (!expect_sep(':')) return fail_with(err, "expected ':'");
    if (!number(1, 2, second)) return fail_with(err, "invalid second");
    std::uint32_t nanos = 0;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        // Digits past the ninth are consumed but dropped, which also keeps nanos within 32 bits.
        // Shorter fractions are scaled up below: .5 becomes 500000000.
        if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
        ++digits;
        ++i_;
      }
      if (digits == 0) return fail_with(err, "invalid fraction");
      for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    skip_ws();
    std::int64_t offset_seconds = 0;
    if (!parse_zone(offset_seconds)) return fail_with(err, "invalid or missing time zone");
    skip_ws();
    if (i_ != s_.size()) return fail_with(err, "trailing input");
    if (month < 1 || month > 12) return fail_with(err, "month out of range");
    // Comes after the month check, which keeps the table index valid. Seconds stop at 59 below, so
    // a leap second written as 60 is refused.
    if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
      return fail_with(err, "day out of range");
    if (hour > 23 || minute > 59 || second > 59) return fail_with(err, "time out of range");
    if (year < kMinYear || year > kMaxYear) return fail_with(err, "year out of range");
    CivilTime c{year, static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                static_cast<unsigned>(minute), static_cast<unsigned>(second), nanos};
    DateTime local = DateTime::from_calendar(c);
    // The fields are local time, so the offset is taken away to reach UTC: 12:00+02:00 becomes
    // 10:00. At the edge of the year range the result is clamped.
    return local.subtract_duration(std::chrono::seconds(offset_seconds));
  }

 private:
  static std::optional<DateTime> fail_with(std::string& err, const char* what) {
    err = what;
    return std::nullopt;
  }

  // Length of a white-space character at i_, 0 if none.
  std::size_t ws_len() const {
    if (i_ >= s_.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The other white-space characters are matched as whole UTF-8 sequences, so the return value
    // is a byte count that skip_ws can add to i_.
    auto rest = s_.substr(i_);
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto m : multi)
      if (rest.substr(0, m.size()) == m) return m.size();
    return 0;
  }
  void skip_ws() {
    while (std::size_t n = ws_len()) i_ += n;
  }
  bool expect_sep(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Stops after max_digits and leaves any further digit for the next step to reject: in 2024-123
  // the month reads 12 and the separator test fails on 3.
  bool number(std::size_t min_digits, std::size_t max_digits, std::int64_t& out) {
    skip_ws();
    std::size_t start = i_;
    out = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < max_digits) {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
    }
    return i_ - start >= min_digits;
  }
  // Four digits at most without a sign, nine with one. The range check in parse comes later, and
  // nine digits cannot overflow the 64-bit value.
  bool parse_year(std::int64_t& year) {
    skip_ws();
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      bool neg = s_[i_] == '-';
      ++i_;
      if (!number(1, 9, year)) return false;
      if (neg) year = -year;
      return true;
    }
    return number(1, 4, year);
  }
  bool parse_zone(std::int64_t& offset) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == 'Z' || c == 'z') {
      ++i_;
      return true;
    }
    // Z and UTC leave offset untouched, so the caller must set it to 0 first.
    if (s_.size() - i_ >= 3) {
      auto w = s_.substr(i_, 3);
      if ((w[0] == 'U' || w[0] == 'u') && (w[1] == 'T' || w[1] == 't') && (w[2] == 'C' || w[2] == 'c')) {
        i_ += 3;
        return true;
      }
    }
    int sign = 0;
    if (c == '+') {
      sign = 1;
      ++i_;
    } else if (c == '-') {
      sign = -1;
      ++i_;
    } else if (s_.substr(i_, 3) == "\xE2\x88\x92") {
      sign = -1;
      i_ += 3;
    } else {
      return false;
    }
    auto two = [&](int& v, char max_first) {
      if (s_.size() - i_ < 2) return false;
      char a = s_[i_], b = s_[i_ + 1];
      if (a < '0' || a > max_first || b < '0' || b > '9') return false;
      v = (a - '0') * 10 + (b - '0');
      i_ += 2;
      return true;
    };
    int hh, mm;
    // Colons and white space between hours and minutes are optional, so +05:30 and +0530 both give
    // 19800 seconds. The minutes are not: +05 alone is refused.
    if (!two(hh, '9')) return false;
    while (i_ < s_.size() && (s_[i_] == ':' || ws_len() > 0)) i_ += s_[i_] == ':' ? 1 : ws_len();
    if (!two(mm, '5')) return false;
    if (hh > 23) return false;
    offset = sign * (hh * 3600 + mm * 60);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Failure is logged here and returned as nullopt, so a caller need not log it again.
std::optional<DateTime> DateTime::parse_text(std::string_view text) {
  std::string err;
  Parser p(text);
  auto r = p.parse(err);
  if (!r) LUMVAR_ERROR("tarnwick_types::date_time", fmt::format("Cannot parse date {}, error = {}", text, err));
  return r;
}

std::string DateTime::fmt_text() const { return format_instant(to_calendar(), false); }

void DateTime::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "DateTime");
  s.begin_entry("date_time");
  w.write(format_instant(to_calendar(), true));
  s.end_entry();
}

}  // namespace tarnwick_types
