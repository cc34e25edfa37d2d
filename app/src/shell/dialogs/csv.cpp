#include "lumvar/app/shell/dialogs/csv.hpp"

namespace lumvar::app::shell::dialogs {

std::string csv_field(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@' ||
                        text.front() == '\t' || text.front() == '\r')) {
    out.push_back('\'');
  }
  out.append(text);
  if (out.find_first_of(",\"\n\r") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace lumvar::app::shell::dialogs
