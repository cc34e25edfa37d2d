/*
 * Appends a number to a string with fixed decimals and a comma between groups of three digits.
 */
#include <ui_kit/format.hpp>

#include <cmath>

#include <fmt/format.h>

namespace ui_kit {

void format_axis_value(std::string& out, std::uint16_t decimals, double value) {
  if (!std::isfinite(value)) {
    out += "\xE2\x80\x94";
    return;
  }
  fmt::memory_buffer buf;  // 500 bytes inline: no allocation for ordinary values
  fmt::format_to(std::back_inserter(buf), "{:.{}f}", std::fabs(value), static_cast<unsigned>(decimals));
  const std::string_view text(buf.data(), buf.size());
  const auto dot = text.find('.');
  const std::string_view int_part = text.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // The sign is decided from the rounded text, so -0.04 with one decimal gives 0.0 without a
  // minus.
  if (std::signbit(value) && text.find_first_of("123456789") != std::string_view::npos) out.push_back('-');
  const std::size_t len = int_part.size();
  for (std::size_t i = 0; i < len; ++i) {
    // A comma goes wherever a multiple of three digits remains: 1234567 gets them at i = 1 and 4.
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(int_part[i]);
  }
  if (!frac_part.empty()) {
    out.push_back('.');
    out.append(frac_part);
  }
}

}  // namespace ui_kit
