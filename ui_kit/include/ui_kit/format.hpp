#pragma once
#include <cstdint>
#include <string>

namespace ui_kit {

// Appends value with exactly decimals fraction digits, "," between thousands and no sign
// on a value that prints as zero; "—" for infinities and NaN.
void format_axis_value(std::string& out, std::uint16_t decimals, double value);

}  // namespace ui_kit
