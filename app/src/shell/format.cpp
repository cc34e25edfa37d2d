/*
 * Turns sizes, paths, durations, clock times and engine values into short display text. The
 * functions keep no state between calls; those for sizes and durations pick a unit from the
 * magnitude of the input, and one grouping routine serves both counts and item values. Both clock
 * formats go through the same range check, so a time outside it becomes a dash in either.
 */
#include "lumvar/app/shell/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace lumvar::app::shell {

namespace {

// One decimal with ties to the even digit: printf's fixed formatting of the exact binary
// value does that (a true tie only exists where the binary value is exactly halfway).
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// Units step by 1024, and only whole bytes go without a decimal: 1536 gives "1.5 KB".
std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return one_decimal(static_cast<double>(n) / 1024.0) + " KB";
  if (n < 1073741824) return one_decimal(static_cast<double>(n) / 1048576.0) + " MB";
  return one_decimal(static_cast<double>(n) / 1073741824.0) + " GB";
}

std::string home_relative_path(const std::filesystem::path& p, const std::optional<std::filesystem::path>& home_in) {
  std::optional<std::filesystem::path> home = home_in;
  if (!home) {
    // An empty HOME counts as none, since an empty path has no components and would match as a
    // prefix of any path.
    if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  }
  const std::string whole = p.string();
  if (!home) return whole;
  auto hi = home->begin();
  auto pi = p.begin();
  // Comparing whole components keeps /home/op from matching /home/op2. The comparison is purely
  // textual: links and ".." are not resolved.
  for (; hi != home->end(); ++hi) {
    if (hi->empty()) continue;  // a trailing separator of the home folder
    if (pi == p.end() || *pi != *hi) return whole;
    ++pi;
  }
  std::filesystem::path rest;
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) rest /= *pi;
  }
  return "~/" + rest.string();
}

// Each unit is cut off, not rounded, so 119999 ms is "1 min", and a negative duration reads "0 s".
// Hours run up to 48, so the days branch starts at "2 days" and needs no singular.
std::string format_duration_ms(std::int64_t ms) {
  const std::int64_t s = ms < 0 ? 0 : ms / 1000;
  if (ms < 60000) return fmt::format("{} s", s);
  if (ms < 3600000) return fmt::format("{} min", s / 60);
  if (ms < 172800000) return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
  return fmt::format("{} days", s / 86400);
}

std::string format_number_grouped(double x, std::uint8_t decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return "inf";
  const std::string digits = fmt::format("{:.{}f}", std::fabs(x), decimals);
  const auto point = digits.find('.');
  const std::string_view integer = std::string_view(digits).substr(0, point);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  // The sign is decided after rounding: -0.04 with one decimal has only zero digits left and reads
  // "0.0", not "-0.0".
  if (std::signbit(x) && digits.find_first_of("123456789") != std::string::npos) out += '-';
  for (std::size_t i = 0; i < integer.size(); ++i) {
    const std::size_t left = integer.size() - i;
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left, giving "1,234,567".
    if (i > 0 && left % 3 == 0) out += ',';
    out += integer[i];
  }
  if (point != std::string::npos) out.append(digits, point);
  return out;
}

// Zero takes the plural. The count passes through a double, which is exact up to 2^53.
std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", format_number_grouped(static_cast<double>(n), 0), n == 1 ? singular : plural);
}

namespace {

constexpr std::int64_t kUnixEpochOffsetMs = 11644473600000;
constexpr std::int64_t kYear10000Ticks = 2650467744000000000;

// Milliseconds of the UTC day, or none where the time has no DateTime form.
std::optional<std::int64_t> day_ms(std::int64_t unix_ms) {
  std::int64_t since_1601 = 0;
  // The offset is positive, so only a very late time can overflow here. The largest value then
  // overflows the multiplication below as well, which returns none.
  if (__builtin_add_overflow(unix_ms, kUnixEpochOffsetMs, &since_1601)) {
    since_1601 = std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(since_1601, std::int64_t{10000}, &ticks)) return std::nullopt;
  // Negative ticks are times before 1601. Counting from there also keeps the remainder below
  // positive for times before 1970: -1 ms gives 86399999, the last millisecond of a day.
  if (ticks < 0 || ticks >= kYear10000Ticks) return std::nullopt;
  return since_1601 % 86400000;  // 1601-01-01 starts a day, as 1970-01-01 does
}

}  // namespace

std::string format_clock_time(std::int64_t unix_ms) {
  const auto d = day_ms(unix_ms);
  if (!d) return "-";
  const std::int64_t s = *d / 1000;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string format_clock_time_ms(std::int64_t unix_ms) {
  const auto d = day_ms(unix_ms);
  if (!d) return "-";
  const std::int64_t s = *d / 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", s / 3600, (s / 60) % 60, s % 60, *d % 1000);
}

// Gives the magnitude only, without sign or unit: -1500 becomes "1.5". Converting to double first
// lets even the smallest integer lose its sign without overflow.
std::string format_seconds(std::int64_t ms) {
  const double a = std::fabs(static_cast<double>(ms));
  return one_decimal(a / 1000.0);
}

// Whole multiples go without a decimal: 60000 is "1 min", 90000 is "1.5 min".
std::string format_interval_ms(std::uint32_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60000) {
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return one_decimal(ms / 1000.0) + " s";
  }
  if (ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  return one_decimal(ms / 60000.0) + " min";
}

std::string recording_clock(double elapsed_seconds) {
  // With 0.0 as the first argument, max turns NaN into 0 as well as negative times, so neither
  // reaches the integer conversion. Minutes are not carried into hours: 3725 s reads "REC 62:05".
  const auto seconds = static_cast<long long>(std::max(0.0, std::floor(elapsed_seconds)));
  return fmt::format("REC {:02}:{:02}", seconds / 60, seconds % 60);
}

std::pair<std::string, ValueTextKind> item_value_text(const opc_core::EngineValue& value,
                                                      const std::optional<std::string>& own_text,
                                                      std::uint8_t decimals) {
  using opc_core::ScalarKind;
  const auto* scalar = value.scalar();
  if (value.is_null()) return {"null", ValueTextKind::Placeholder};
  if (!scalar) return {"...", ValueTextKind::Placeholder};
  if (const bool* b = std::get_if<bool>(&scalar->base())) return {*b ? "true" : "false", ValueTextKind::Plain};
  if (const auto* s = std::get_if<std::optional<std::string>>(&scalar->base())) {
    return {"\"" + s->value_or("") + "\"", ValueTextKind::Quoted};
  }
  const auto kind = scalar->kind();
  if (kind >= ScalarKind::SByte && kind <= ScalarKind::Double) {
    // The item's own text replaces only numbers, because booleans and strings have returned above.
    if (own_text) return {*own_text, ValueTextKind::Plain};
    const double x = std::visit(
        [](const auto& v) -> double {
          using T = std::decay_t<decltype(v)>;
          // The visitor has to compile for each type the scalar can hold, so the non-numeric ones
          // need a branch too.
          if constexpr (std::is_arithmetic_v<T>) {
            return static_cast<double>(v);
          } else {
            return 0.0;
          }
        },
        scalar->base());
    return {format_number_grouped(x, decimals), ValueTextKind::Number};
  }
  return {"...", ValueTextKind::Placeholder};
}

std::string value_cell_text(const opc_core::EngineValue& value) {
  if (value.is_null()) return "Null";
  if (const auto* a = value.array()) {
    return fmt::format("{}[]", opc_core::builtin_type_name(static_cast<std::uint8_t>(a->element_type)));
  }
  // Relies on a value that is neither null nor an array holding a scalar.
  const auto kind = value.scalar()->kind();
  if (kind == opc_core::ScalarKind::Structure) {
    return std::string(std::get<opc_core::Structure>(value.scalar()->base()).type_name);
  }
  if (kind == opc_core::ScalarKind::Array) return "Array";
  // OPC UA numbers its built-in types from 1 (Boolean), hence the added one; ScalarKind has to
  // keep that same order.
  return std::string(opc_core::builtin_type_name(static_cast<std::uint8_t>(kind) + 1));
}

}  // namespace lumvar::app::shell
