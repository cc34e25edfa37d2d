#pragma once
// What the condition inspector shows, window-free: its rows with their tones and its notes in
// order, around the Acknowledge or Confirm form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/alarms/model.hpp"
#include "lumvar/app/shell/inspector_note.hpp"

namespace lumvar::app::shell::alarms {

// A piece of a value in the condition inspector's rows: its text, its tone (the page gives the
// colour), its size in the monospace face and whether it takes the medium weight.
enum class FieldTone : std::uint8_t { Text, Faint, Value, Number, Severity };
struct FieldPiece {
  std::string text;
  FieldTone tone = FieldTone::Text;
  float size = 12.5f;
  bool medium = false;
  friend bool operator==(const FieldPiece&, const FieldPiece&) = default;
};
struct ConditionField {
  std::string label;
  std::vector<FieldPiece> value;
};
// The rows above the form: the reported fields of the condition, then its limit when it has one
// (`limit_from` is the index of the first limit row, or the count when there is none).
struct ConditionFields {
  std::vector<ConditionField> rows;
  std::size_t limit_from = 0;
};
ConditionFields condition_fields(const ConditionRow& row);
// A state row's value: the true or false text with its two-state id, or "not reported".
std::vector<FieldPiece> condition_state_value(TriState s, std::string_view yes, std::string_view no);

// The notes under the inspector's Acknowledge or Confirm header, in order; the form, when there is
// one, stands after the first `before_form` of them. The EventId note is always last.
struct ConditionNotes {
  std::vector<details::Note> notes;
  std::size_t before_form = 0;
  bool form = false;
};
ConditionNotes condition_notes(const ConditionRow& row, bool read_only, bool not_connected);

}  // namespace lumvar::app::shell::alarms
