/*
 * Turns OPC UA scalar values and timestamps into text, and converts between two time scales: 100
 * ns ticks since 1601 and Unix milliseconds. value_to_text picks a formatter by the type held in
 * the variant; it hands floating-point numbers to format_real and dates to ticks_to_csv_time,
 * which gets its calendar fields from ticks_to_civil. Dates out of range come back as nullopt,
 * which value_to_text shows as empty text. The functions keep no state between calls.
 */
#include "opc_core/value_text.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "float_text.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"

namespace opc_core {

namespace {

constexpr std::uint64_t kYear10000 = 0x24C85A5ED1C04000ull;
// 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochOffsetMs = 11'644'473'600'000;

template <class F>
std::string format_real(F x, F low, F high) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  auto d = detail::shortest_digits(x);
  F mag = std::fabs(x);
  // Both limits are compared in type F. The low one is included and the high one is not, so
  // 0.00001 is positional and 1e15 exponential. Zero lies below the low limit and needs its own
  // test.
  if (x == 0 || (mag >= low && mag < high)) return detail::positional(d, false);
  return detail::exponential(d);
}

}  // namespace

std::string format_double(double x) { return format_real<double>(x, 0.00001, 1e15); }
std::string format_float(float x) { return format_real<float>(x, 0.00001f, 1e15f); }

std::optional<CivilTime> ticks_to_civil(std::int64_t ticks) {
  // A negative count becomes a huge unsigned one, so the single comparison below refuses it along
  // with the years from 10000 on.
  auto t = static_cast<std::uint64_t>(ticks);
  if (t >= kYear10000) return std::nullopt;
  std::uint64_t days = t / 864000000000ull;
  // Day 0 of the shifted count is 0000-03-01; 1601-01-01 is day 584694 of it.
  std::int64_t z = static_cast<std::int64_t>(days) + 584694;
  // Years here start on 1 March, which puts the leap day last. For ticks 0, z is 584694: era 4,
  // doe 306, yoe 0, doy 306, mp 10, so d is 1, m is 1 and the year 1600 moves on to 1601.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::uint64_t sod = (t / 10000000ull) % 86400ull;
  CivilTime c;
  c.year = static_cast<std::int32_t>(y);
  c.month = static_cast<std::uint32_t>(m);
  c.day = static_cast<std::uint32_t>(d);
  c.hour = static_cast<std::uint32_t>(sod / 3600);
  c.minute = static_cast<std::uint32_t>(sod / 60 % 60);
  c.second = static_cast<std::uint32_t>(sod % 60);
  c.millisecond = static_cast<std::uint32_t>((t % 10000000ull) / 10000ull);
  return c;
}

std::optional<std::string> ticks_to_csv_time(std::uint64_t ticks) {
  if (ticks == 0 || ticks >= kYear10000) return std::nullopt;
  auto c = ticks_to_civil(static_cast<std::int64_t>(ticks));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", c->year, c->month, c->day, c->hour,
                                c->minute, c->second, c->millisecond);
  // These four digits extend the milliseconds to the full 100 ns resolution: 12345 ticks give
  // `.001` followed by `2345`.
  if (ticks % 10000 != 0) out += fmt::format("{:04}", ticks % 10000);
  out += 'Z';
  return out;
}

std::int64_t ticks_to_unix_ms(std::int64_t ticks) {
  constexpr std::int64_t kTicksPerMs = 10'000;
  std::int64_t ms = ticks / kTicksPerMs;
  // Division rounds toward zero, so a negative remainder lowers the result to the floor: -1 tick
  // falls in millisecond -1, not 0.
  if (ticks % kTicksPerMs < 0) --ms;
  return ms - kUnixEpochOffsetMs;
}

std::int64_t unix_ms_to_ticks(std::int64_t unix_ms) {
  std::int64_t shifted = 0;
  // The offset is positive, so this sum can only overflow upwards.
  if (__builtin_add_overflow(unix_ms, kUnixEpochOffsetMs, &shifted)) return std::numeric_limits<std::int64_t>::max();
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(shifted, std::int64_t{10'000}, &ticks))
    return shifted < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ticks;
}

std::string value_to_text(const EngineScalar& scalar) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // bool has to come before the integral branch, which would print it as 1 or 0.
        if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, float>) return format_float(v);
        else if constexpr (std::is_same_v<T, double>) return format_double(v);
        else if constexpr (std::is_integral_v<T>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return v.value_or("");
        else if constexpr (std::is_same_v<T, XmlElement>) return v.text.value_or("");
        else if constexpr (std::is_same_v<T, DateTime>) {
          if (v.ticks <= 0) return "";
          return ticks_to_csv_time(static_cast<std::uint64_t>(v.ticks)).value_or("");
        } else if constexpr (std::is_same_v<T, Guid>) return format_guid(v);
        else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
          std::string out;
          if (v) {
            out.reserve(v->size() * 2);
            for (auto b : *v) out += fmt::format("{:02X}", b);
          }
          // An absent byte string and an empty one give the same empty text.
          return out;
        } else if constexpr (std::is_same_v<T, NodeId>) return fmt_node_id_text(v);
        else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) return fmt_expanded_node_id_text(*v);
        else if constexpr (std::is_same_v<T, StatusCode>) return status_code_to_string(v.code);
        else if constexpr (std::is_same_v<T, QualifiedName>) return fmt::format("{}:{}", v.namespace_index, v.name.value_or(""));
        else if constexpr (std::is_same_v<T, LocalizedText>) return v.text.value_or("");
        else return value_type_name(scalar);
      },
      scalar.base());
}

}  // namespace opc_core
