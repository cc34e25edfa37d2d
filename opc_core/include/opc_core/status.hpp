// Names, descriptions and texts of the standard's status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace opc_core {

struct StatusCodeName {
  std::string_view name;
  std::string_view description;
  std::uint32_t code;
};

// All 274 rows, sorted by code.
std::span<const StatusCodeName> status_code_names();

std::optional<std::string_view> status_code_description(std::uint32_t code);
// The row's name, or "<severity>_0x<code>" for a code the table lacks.
std::string status_code_label(std::uint32_t code);
std::vector<std::string_view> status_code_info_bits(std::uint32_t code);
// The label followed by ", <word>" for each info bit.
std::string fmt_status_code(std::uint32_t code);
// For files: the name only when it stands for the whole code, else 0x and 8 hex digits.
std::string status_code_to_string(std::uint32_t code);
std::optional<std::uint32_t> status_code_by_name(std::string_view name);
std::string_view status_severity_word(std::uint32_t code);

// The text of a failure that carries a message and an optional code.
std::string fmt_status_error(std::string_view message, std::optional<std::uint32_t> code);

}  // namespace opc_core
