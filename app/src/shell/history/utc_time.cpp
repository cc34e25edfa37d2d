/*
 * Converts between UTC times in Unix milliseconds and text. The clock formatters share split_ms,
 * which counts ticks of 100 ns from 1601-01-01 and yields nothing outside 1601 to 9999, so they
 * print "-" there. parse_utc_text goes the other way and proves a date real by sending it through
 * days_from_civil and back through civil_from_days. Nothing here keeps state, so calls may come in
 * any order.
 */
#include "lumvar/app/shell/history/utc_time.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::history {

namespace {

// Division rounding towards minus infinity, where plain `/` rounds towards zero: floor_div(-1,
// 400) is -1, not 0. The era arithmetic below needs this for dates before year 0. `b` must not be
// zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t kTicksPerDay = 864'000'000'000;
// Day number of 1601-01-01 counted from 1970-01-01.
constexpr std::int64_t kDay1601 = -134'774;

struct Split {
  CivilDate date;
  std::int64_t hour = 0, minute = 0, second = 0, millis = 0;
};

// None outside [1601-01-01, 10000-01-01).
std::optional<Split> split_ms(std::int64_t unix_ms) {
  std::int64_t shifted = 0;
  // A sum too large is pinned to the maximum, which then overflows the multiplication below and
  // ends as "no time" instead of wrapping round to a plausible date.
  if (__builtin_add_overflow(unix_ms, kEpochOffsetMs, &shifted)) shifted = std::numeric_limits<std::int64_t>::max();
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(shifted, std::int64_t{10'000}, &ticks)) return std::nullopt;
  if (ticks < 0 || ticks >= kDateTimeEndTicks) return std::nullopt;
  Split s;
  s.date = civil_from_days(ticks / kTicksPerDay + kDay1601);
  // Tick 0 is a midnight, so the remainder by 86,400 is the second of the day. The ticks are known
  // not to be negative here, so plain division rounds down.
  const std::int64_t secs = (ticks / 10'000'000) % 86'400;
  s.hour = secs / 3600;
  s.minute = secs / 60 % 60;
  s.second = secs % 60;
  s.millis = (ticks % 10'000'000) / 10'000;
  return s;
}

std::string date_text(const CivilDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::optional<std::int64_t> parse_int(std::string_view s) {
  // The standard integer parser: an optional sign, then digits.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  // std::from_chars accepts a minus but no plus, so the sign is taken off and only a minus is put
  // back.
  const std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // Fails on a number beyond 64 bits and also on characters left over after the digits, as in
  // "12x".
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

std::string_view trim_trailing_z(std::string_view s) {
  while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Counts in years that start on 1 March, so a leap day falls at the end and January and February
// belong to the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135,080, and 4 *
// 146,097 + 135,080 - 719,468 = 0. The day is not checked against the month: 30 February runs on
// into March.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m <= 2) y -= 1;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t n) {
  const std::int64_t z = n + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. Day 0 gives doe 135,080, so (135,080 - 92 + 3
  // - 0) / 365 = 369, and with era 4 and the January correction the year is 1970.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_hour_minute(std::int64_t unix_ms) {
  const auto s = split_ms(unix_ms);
  if (!s) return "-";
  return fmt::format("{:02}:{:02}", s->hour, s->minute);
}

std::string format_utc_seconds(std::int64_t unix_ms) {
  const auto s = split_ms(unix_ms);
  if (!s) return "-";
  return fmt::format("{} {:02}:{:02}:{:02}", date_text(s->date), s->hour, s->minute, s->second);
}

std::string format_utc_millis(std::int64_t unix_ms) {
  const auto s = split_ms(unix_ms);
  if (!s) return "-";
  return fmt::format("{} {:02}:{:02}:{:02}.{:03}", date_text(s->date), s->hour, s->minute, s->second, s->millis);
}

// Negative spans count as zero. 89 s stays "89 s", 150 s gives "2.5 min", 302 s is within 0.05 of
// a whole minute and gives "5 min", and 5,400 s gives "1 h 30 min".
std::string format_span_ms(std::int64_t ms) {
  const double s = static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000.0;
  if (s < 90) return fmt::format("{:.0f} s", s);
  if (s < 3600) {
    const double m = s / 60;
    if (std::abs(m - std::round(m)) < 0.05) return fmt::format("{:.0f} min", std::round(m));
    return fmt::format("{:.1f} min", m);
  }
  const auto t = static_cast<std::int64_t>(std::round(s / 60));
  const std::int64_t h = t / 60, r = t % 60;
  if (r == 0) return fmt::format("{} h", h);
  return fmt::format("{} h {} min", h, r);
}

std::optional<std::int64_t> parse_utc_text(std::string_view text) {
  std::string_view t = ui_kit::unicode_trim(text);
  t = trim_trailing_z(t);
  t = ui_kit::unicode_trim(t);
  std::string_view date = t, time;
  if (const auto sep = t.find_first_of("T "); sep != std::string_view::npos) {
    date = t.substr(0, sep);
    time = ui_kit::unicode_trim(t.substr(sep + 1));
  }
  // The date: exactly three fields.
  std::int64_t fields[3] = {};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dash = date.find('-', start);
    const std::string_view part = date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // A fourth field is turned away before it could be written past the end of the array.
    if (count == 3) return std::nullopt;
    const auto v = parse_int(part);
    if (!v) return std::nullopt;
    fields[count++] = *v;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  const auto [y, mo, d] = fields;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1601 || y > 9999) return std::nullopt;
  const std::int64_t days = days_from_civil(y, mo, d);
  // Days that do not exist come back changed: 2024-02-30 returns as 2024-03-01 and is refused.
  if (civil_from_days(days) != CivilDate{y, mo, d}) return std::nullopt;
  std::int64_t result = days * 86'400'000;
  if (time.empty()) return result;

  std::string_view clock = time, fraction;
  if (const auto dot = time.find('.'); dot != std::string_view::npos) {
    clock = time.substr(0, dot);
    fraction = time.substr(dot + 1);
  }
  std::int64_t hms[3] = {};
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const auto colon = clock.find(':', start);
    const std::string_view part =
        clock.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (n == 3) return std::nullopt;
    const auto v = parse_int(part);
    if (!v) return std::nullopt;
    hms[n++] = *v;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Hours and minutes are required; seconds left out stay 0.
  if (n < 2) return std::nullopt;
  if (hms[0] < 0 || hms[0] > 23 || hms[1] < 0 || hms[1] > 59 || hms[2] < 0 || hms[2] > 59) return std::nullopt;
  if (fraction.size() > 3) return std::nullopt;
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Missing digits count as zeros on the right, so ".5" is 500 ms and ".05" is 50 ms.
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  return result + ((hms[0] * 60 + hms[1]) * 60 + hms[2]) * 1000 + millis;
}

}  // namespace lumvar::app::shell::history
