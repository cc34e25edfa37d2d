#pragma once
// The inspector sections every page that explains a value or a NodeId draws alike: the NodeId in
// its three notations, each with a copy button, and the DataValue with its Variant encoding and
// the notes on a bad status and on a device clock that is off.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::node {

// The rule between the node page's rows and sections, and the top at which a line of face `f`
// sits centred in a band from `top`, `height` tall.
ui_kit::Color32 separator(const ui_kit::Palette& pal);
float centre_y(const ui_kit::FontId& f, float top, float height);

// A text a section asks to put on the clipboard, with the name the notice gives it.
struct CopyRequest {
  std::string text;
  std::string label;
};

// The notes are the inspectors' one kind of note.
using NoteSegment = details::NoteSegment;
using Note = details::Note;

// The notes under a DataValue: the status note when the status is not Good, and the device-clock
// note when the source time is off by more than 2 s and the time since the last change is unknown.
std::vector<Note> data_value_notes(const ValueRecord& v);

// The Variant block: the value's encoding bytes and its type and value text; absent when the
// value does not encode.
struct VariantBlock {
  std::vector<std::uint8_t> bytes;
  std::string value_text;  // "Double 21.5", "Int32[]", "Null"
};
std::optional<VariantBlock> variant_block(const opc_core::EngineValue& value);

// An inspector row (details::row) of a value in styled segments at 12.5 pt, cut to one line.
// Returns the y under it.
float inspector_field_row(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view label,
                          const std::vector<TextSegment>& value, const ui_kit::Palette& pal);
// An inspector section (details::section) after rows or another section. Returns the y under it.
float inspector_section_header(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view title,
                               std::string_view hint, const ui_kit::Palette& pal);

// The "NodeId" section from y: three cards (namespace index, namespace URI, browse path) with the
// one in `notation` highlighted and a copy button each. A clicked copy fills `copy`. Returns the
// y under the section. `first`: the section opens the panel, with no rule above it.
float node_id_inspector_section(ImDrawList* dl, ImVec2 min, float width, float y, std::uint16_t namespace_index,
                                const std::array<std::string, 3>& texts, std::uint8_t notation,
                                std::optional<CopyRequest>& copy, const ui_kit::Palette& pal, bool first = false);

// The "DataValue" section from y: value, StatusCode, the two timestamps, the Variant block and
// the notes. Returns the y under the section.
float data_value_inspector_section(ImDrawList* dl, ImVec2 min, float width, float y, const ValueRecord& v,
                                   const ui_kit::Palette& pal);

}  // namespace lumvar::app::shell::node
