/*
 * Holds the logic of the chunk decoder apart from its drawing. load_text is the step that
 * everything else rests on: it decodes the given text and replaces the text, the result, the rows
 * and the selection together, so the indices in the state always start out valid for the new
 * result. The sample functions supply text for it, either from constants or from a recorded trace.
 * The remaining functions turn one decoded message into labels, notes and sizes, and work out
 * where an arrow key moves the selected row.
 */
#include "lumvar/app/shell/decoder/decoder.hpp"

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/trace/decode.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::decoder {

namespace {

constexpr std::string_view kPublishResponseHex =
    "4D 53 47 46 C1 00 00 00 07 00 00 00 01 00 00 00 43 2F 00 00 E7 17 00 00 01 00 3D 03 E0 C2 CB 76 1C 5B DD 01 22 "
    "65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 88 10 00 00 00 88 10 00 00 80 D8 CA 76 1C "
    "5B DD 01 01 00 00 00 01 00 2B 03 01 5F 00 00 00 03 00 00 00 01 00 00 00 0D 0B CD CC CC CC CC DC 96 40 80 57 AF "
    "4A 1C 5B DD 01 80 D8 CA 76 1C 5B DD 01 08 00 00 00 0F 0B 00 00 00 00 00 00 00 00 00 00 8C 80 80 D8 CA 76 1C 5B "
    "DD 01 80 D8 CA 76 1C 5B DD 01 03 00 00 00 0D 01 01 80 D8 CA 76 1C 5B DD 01 80 D8 CA 76 1C 5B DD 01 00 00 00 00 "
    "00 00 00 00 00 00 00 00";
// The truncated sample is cut from this text by character count, so it has to keep its form of two
// digits and one space for each byte.
constexpr std::string_view kReadRequestHex =
    "4D 53 47 46 8D 00 00 00 07 00 00 00 01 00 00 00 44 2F 00 00 E8 17 00 00 01 00 77 02 04 00 00 5E 13 A7 C2 09 D4 "
    "66 B8 31 FA 2E 97 C5 08 6B D3 80 D8 CA 76 1C 5B DD 01 E8 17 00 00 00 00 00 00 FF FF FF FF 10 27 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 02 00 00 00 02 00 00 00 03 02 00 0C 00 00 00 53 69 6D 2E 53 65 74 70 6F 69 6E 74 0D 00 "
    "00 00 FF FF FF FF 00 00 FF FF FF FF 01 00 D2 08 0D 00 00 00 FF FF FF FF 00 00 FF FF FF FF";
constexpr std::string_view kHelloHex =
    "48 45 4C 46 43 00 00 00 00 00 00 00 FF FF 00 00 FF FF 00 00 00 00 00 00 00 00 00 00 23 00 00 00 6F 70 63 2E 74 "
    "63 70 3A 2F 2F 6C 6F 63 61 6C 68 6F 73 74 3A 34 38 34 31 2F 6F 70 63 2D 6C 75 6D 76 61 72";
constexpr std::string_view kErrorHex =
    "45 52 52 46 2D 00 00 00 00 00 13 80 1D 00 00 00 43 65 72 74 69 66 69 63 61 74 65 20 76 61 6C 69 64 61 74 69 6F "
    "6E 20 66 61 69 6C 65 64";

const char* const kIconGood = "\xEE\x88\xA6";     // U+E226
const char* const kIconError = "\xEE\x82\x84";    // U+E084
const char* const kIconWarning = "\xEE\x86\x93";  // U+E193
const char* const kIconPassed = "\xEE\x81\xAC";   // U+E06C

// The count passes through a double, which is exact for whole numbers up to 2^53.
std::string grouped(std::uint64_t n) { return format_number_grouped(static_cast<double>(n), 0); }

}  // namespace

// The text view is read again after state.text has been replaced, so it must not point into
// state.text. The page passes its own edited copy or a fresh sample string.
void load_text(ChunkDecoderState& state, std::string_view text, std::uint8_t sample) {
  state.text = std::string(text);
  state.sample = sample;
  state.result = opc_core::decode_pasted_chunks(text);
  state.rows.clear();
  // One entry is added for each message in list order, so rows[i] belongs to message i. Empty or
  // undecodable input leaves rows empty.
  if (const auto* list = std::get_if<std::vector<opc_core::PastedMessage>>(&state.result)) {
    for (const auto& m : *list) state.rows.push_back(trace::dissect_rows(m.dissection));
  }
  ++state.generation;
  // The old selection counted messages and fields of the previous result, so it would point at
  // unrelated ones after a load.
  state.selected_message = 0;
  state.selected_field.reset();
  state.reveal_field = false;
}

ChunkDecoderState initial_decoder_state() {
  ChunkDecoderState s;
  load_text(s, kPublishResponseHex, kPublishResponse);
  return s;
}

std::string_view sample_label(std::uint8_t sample) {
  switch (sample) {
    case kPublishResponse: return "PublishResponse";
    case kReadRequest: return "ReadRequest";
    case kHello: return "HEL";
    case kError: return "ERR Bad_SecurityChecksFailed";
    case kTruncated: return "Truncated chunk";
    default: return "";
  }
}

std::string sample_text(std::uint8_t sample, const std::map<std::string, trace::TraceModel>* traces) {
  switch (sample) {
    case kPublishResponse:
      // Prefers real traffic from the trace stored under "sim" and falls back to the constant when
      // there are no traces, no such key or no suitable row.
      if (traces) {
        if (auto it = traces->find("sim"); it != traces->end()) {
          const auto& rows = it->second.rows();
          // Walks from the back, so the row added last wins. The service is compared first, which
          // keeps the decoding below to PublishResponse rows.
          for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
            if (r->service != std::optional<std::string_view>("PublishResponse")) continue;
            // A keep-alive response carries no notifications, so it would make a poor example to
            // decode.
            if (trace::decode_traced_message(r->bytes, false).keep_alive) continue;
            return trace::hex_text(r->bytes);
          }
        }
      }
      return std::string(kPublishResponseHex);
    case kReadRequest: return std::string(kReadRequestHex);
    case kHello: return std::string(kHelloHex);
    case kError: return std::string(kErrorHex);
    // 70 bytes take 70 * 3 - 1 = 209 characters: two digits each and a space between pairs,
    // without a trailing space.
    case kTruncated: return std::string(kReadRequestHex.substr(0, 70 * 3 - 1));
    default: return {};
  }
}

std::uint8_t message_type_code(const opc_core::PastedMessage& m) {
  // 255 stands for a message with no recognised type; message_label relies on it lying beyond its
  // table of names.
  if (!m.dissection.message_type) return 255;
  return static_cast<std::uint8_t>(*m.dissection.message_type);
}

std::string message_label(const opc_core::PastedMessage& m) {
  // Indexed by the numeric message type, so the order has to follow that enum.
  static constexpr std::string_view names[] = {"HEL", "ACK", "ERR", "RHE", "MSG", "OPN", "CLO"};
  const std::uint8_t code = message_type_code(m);
  if (code >= std::size(names)) return "Not a UA TCP chunk";
  // HEL, ACK, ERR and RHE carry no TypeId: only secure messages name a body type.
  if (code >= 4 && m.dissection.body_schema) return fmt::format("{} · {}", names[code], *m.dissection.body_schema);
  return std::string(names[code]);
}

// Builds the summary in a fixed order: the decoding outcome, the size check, a status carried by
// the message, leftover bytes and finally trouble with joining. The tone is 0 for good, 1 for a
// warning and 2 for an error, which the page turns into colours.
std::vector<PasteNote> pasted_message_notes(const opc_core::PastedMessage& m) {
  std::vector<PasteNote> notes;
  if (m.dissection.error) notes.push_back({fmt::format("Stopped at byte {}", m.dissection.error->position), kIconError, 2});
  else notes.push_back({message_label(m), kIconGood, 0});

  // At most one size note is added, and a mismatch takes precedence over the notes that report
  // matching sizes. chunk_index counts from 0, so index 1 reads "chunk 2 header".
  if (m.size_mismatch) {
    const auto& s = *m.size_mismatch;
    const std::string where = m.chunk_count < 2 ? std::string("header") : fmt::format("chunk {} header", s.chunk_index + 1);
    notes.push_back({fmt::format("{} says {} bytes, pasted {}", where, s.declared, s.pasted), kIconWarning, 1});
  } else if (m.chunk_count >= 2 && !m.join_note) {
    notes.push_back({fmt::format("{} joined, sizes match", count_noun(m.chunk_count, "chunk", "chunks")), kIconPassed, 0});
  } else if (m.first_message_size) {
    notes.push_back({fmt::format("MessageSize {} matches", *m.first_message_size), kIconPassed, 0});
  }
  if (m.error_status) notes.push_back({opc_core::status_code_label(*m.error_status), "", 2});
  if (m.dissection.trailing > 0)
    notes.push_back({fmt::format("{} {} left over", grouped(m.dissection.trailing), m.dissection.trailing == 1 ? "byte" : "bytes"), "", 1});
  // A missing final chunk hides the join note, so only one of the two explanations is shown.
  if (m.final_missing) {
    notes.push_back({"the final chunk of this message is not pasted", kIconWarning, 1});
  } else if (m.join_note) {
    notes.push_back({fmt::format("{} {} not joined: {}", m.chunk_count, m.chunk_count == 1 ? "chunk" : "chunks", *m.join_note),
                     kIconWarning, 1});
  }
  return notes;
}

std::string size_line(const opc_core::PastedMessage& m) {
  // The pasted total is mentioned only when joining changed the length.
  if (m.chunk_count >= 2 && m.total_length != m.bytes.size())
    return fmt::format("{} bytes joined from {} pasted", grouped(m.bytes.size()), grouped(m.total_length));
  return fmt::format("{} bytes", grouped(m.bytes.size()));
}

std::string offset_text(std::size_t start, std::size_t end) {
  // The end is exclusive but is shown inclusive: 24 to 28 reads 24–27. An empty field shows just
  // its start, which also avoids computing end - 1 for an end of 0.
  if (start >= end) return std::to_string(start);
  return fmt::format("{}\xE2\x80\x93{}", start, end - 1);
}

// Returns the row to move to, or nothing when the selection should stay as it is; nothing does not
// mean deselect. Down with no selection starts at row 0, Up then does nothing, and the selection
// stops at both ends instead of wrapping.
std::optional<std::size_t> field_row_navigation(std::optional<std::size_t> selected, std::size_t count, bool text_focus,
                                                ArrowKey key) {
  if (count == 0 || text_focus || key == ArrowKey::None) return std::nullopt;
  if (!selected) return key == ArrowKey::Down ? std::optional<std::size_t>(0) : std::nullopt;
  if (key == ArrowKey::Up) return *selected > 0 ? std::optional<std::size_t>(*selected - 1) : std::nullopt;
  return *selected + 1 < count ? std::optional<std::size_t>(*selected + 1) : std::nullopt;
}

}  // namespace lumvar::app::shell::decoder
