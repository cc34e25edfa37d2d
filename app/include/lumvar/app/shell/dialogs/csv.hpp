#pragma once
// One value as one field of a comma-separated file.

#include <string>
#include <string_view>

namespace lumvar::app::shell::dialogs {

// Quoted (with doubled quotes) when it holds a comma, a double quote, a line feed or a carriage
// return. A text a spreadsheet would take for a formula (leading "=", "+", "-", "@", TAB or CR)
// gets a leading apostrophe first, so opening an export never runs what a server sent.
std::string csv_field(std::string_view text);
// The same field appended to `out`.
void append_csv_field(std::string& out, std::string_view text);
// Only the quoting, for text the program wrote itself (numbers, labels).
void append_csv_quoted(std::string& out, std::string_view text);

}  // namespace lumvar::app::shell::dialogs
