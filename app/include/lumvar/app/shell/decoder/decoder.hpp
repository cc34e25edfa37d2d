#pragma once
// The chunk decoder page's state and texts: hex text in, joined and dissected messages out,
// with the notes that say how the pasted sizes and chunks fit together. Window-free.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/trace/model.hpp"
#include "opc_core/paste.hpp"

namespace lumvar::app::shell::decoder {

enum Sample : std::uint8_t {
  kPublishResponse = 0, kReadRequest = 1, kHello = 2, kError = 3, kTruncated = 4, kTyped = 255
};

struct ChunkDecoderState {
  std::string text;
  std::uint8_t sample = kTyped;
  opc_core::PasteResult result = opc_core::PasteEmpty{};
  // The decode rows of each message, made once per loaded text.
  std::vector<std::vector<trace::DissectRow>> rows;
  std::size_t selected_message = 0;
  std::optional<std::size_t> selected_field;
  bool reveal_field = false;
  std::uint64_t generation = 0;
};

// Reads the text into the state and resets the selection.
void load_text(ChunkDecoderState& state, std::string_view text, std::uint8_t sample);
// The state at start: the built-in PublishResponse.
ChunkDecoderState initial_decoder_state();

// The text a sample button loads. The PublishResponse sample prefers the newest PublishResponse
// with data that the bench simulator's trace ("sim") keeps.
std::string sample_text(std::uint8_t sample, const std::map<std::string, trace::TraceModel>* traces = nullptr);
std::string_view sample_label(std::uint8_t sample);

struct PasteNote {
  std::string text;
  std::string icon;       // UTF-8 glyph; empty for none
  std::uint8_t tone = 0;  // 0 ok, 1 warning, 2 error
  friend bool operator==(const PasteNote&, const PasteNote&) = default;
};

// 255 when the bytes are not a UA TCP chunk.
std::uint8_t message_type_code(const opc_core::PastedMessage& m);
std::string message_label(const opc_core::PastedMessage& m);
std::vector<PasteNote> pasted_message_notes(const opc_core::PastedMessage& m);
// "193 bytes", or "300 bytes joined from 348 pasted".
std::string size_line(const opc_core::PastedMessage& m);
// "Offset" of a field: "20–23", or "20" for a field without bytes.
std::string offset_text(std::size_t start, std::size_t end);

enum class ArrowKey : std::uint8_t { None, Up, Down };
// The field selected after an arrow key, when it changes.
std::optional<std::size_t> field_row_navigation(std::optional<std::size_t> selected, std::size_t count,
                                                bool text_focus, ArrowKey key);

// The hex dump line at the top after revealing the field that starts at `start`.
inline std::size_t reveal_line(std::size_t start) { return start / 16 >= 1 ? start / 16 - 1 : 0; }

}  // namespace lumvar::app::shell::decoder
