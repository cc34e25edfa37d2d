// The chunk decoder page's decoder: hexadecimal text to chunks, messages, joins and dissections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opc_core/dissect.hpp"
#include "opc_core/value.hpp"

namespace opc_core {

struct PasteError {
  enum class Kind : std::uint8_t { NotHexDigit, OddDigits };
  Kind kind = Kind::NotHexDigit;
  std::size_t position = 0;  // 1-based, in characters
  std::string text;          // NotHexDigit: the character shown; OddDigits: the token as pasted
  std::string message() const;
  friend bool operator==(const PasteError&, const PasteError&) = default;
};

struct SizeMismatch {
  std::size_t chunk_index = 0;
  std::uint32_t declared = 0;
  std::size_t pasted = 0;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};

struct PastedMessage {
  std::size_t chunk_count = 0;
  std::size_t total_length = 0;
  Bytes bytes;
  std::optional<std::string> join_note;
  bool final_missing = false;
  std::optional<std::uint32_t> first_message_size;
  std::optional<SizeMismatch> size_mismatch;
  std::optional<std::uint32_t> error_status;
  Dissection dissection;
  std::optional<std::string> error_text;  // the dissection's error as display text
  // Per byte of `bytes`: 0 plain, 1 message or security header, 2 sequence header, 3 TypeId,
  // 4 a DateTime in the body, 5 a StatusCode in the body.
  std::vector<std::uint8_t> byte_classes;
};

struct PasteEmpty {
  friend bool operator==(const PasteEmpty&, const PasteEmpty&) = default;
};

using PasteResult = std::variant<PasteError, PasteEmpty, std::vector<PastedMessage>>;

PasteResult decode_pasted_chunks(std::string_view text);

// The chunk decoder page's state: the last result, its text and a counter of decodes.
struct ChunkDecoderState {
  std::optional<PasteResult> result;
  std::string text;
  std::uint64_t decode_counter = 0;
};

void reassemble_pasted_chunks(ChunkDecoderState& state, std::string_view text);

}  // namespace opc_core
