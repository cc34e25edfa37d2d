/*
 * Writes text as quoted CSV fields and first disarms cells that a spreadsheet would run as a
 * formula.
 */
#include "lumvar/app/shell/dialogs/csv.hpp"

#include "opc_engine/recording.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

bool formula_start(std::string_view text) {
  if (text.empty()) return false;
  const char c = text.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

}  // namespace

void append_csv_quoted(std::string& out, std::string_view text) { opc_engine::recording::write_csv_field(out, text); }

void append_csv_field(std::string& out, std::string_view text) {
  if (!formula_start(text)) return append_csv_quoted(out, text);
  // The leading apostrophe makes a spreadsheet read the cell as text: =1+1 is written as '=1+1,
  // and -5 as '-5.
  std::string guarded = "'";
  guarded.append(text);
  append_csv_quoted(out, guarded);
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

}  // namespace lumvar::app::shell::dialogs
