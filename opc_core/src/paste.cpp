/*
 * Turns pasted hex text into decoded messages. The text becomes bytes, the bytes are cut into
 * chunks by their size fields, and consecutive chunks of one message are grouped, joined and
 * dissected. Bad hex stops the whole decode with a PasteError, whereas faults in chunk structure
 * are recorded in the message concerned, so damaged input still yields something to show. The
 * chunks are spans into the parsed bytes, which must stay alive until the last group is decoded.
 */
#include "opc_core/paste.hpp"

#include <fmt/format.h>

#include "opc_core/reassemble.hpp"
#include "chunk_bytes.hpp"
#include "utf8.hpp"

namespace opc_core {

namespace {

int hex_value(std::uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_separator(std::uint32_t c) { return detail::is_white_space(c) || c == ',' || c == '-' || c == ':' || c == ';'; }

struct Token {
  std::vector<std::uint32_t> chars;
  std::string raw;
  std::size_t position = 0;  // 1-based of its first character
};

// Each run between separators must hold whole bytes by itself and may carry its own 0x prefix, so
// "0x12 34" is two bytes but "1 2" fails. Positions count code points from 1, not bytes.
std::variant<PasteError, Bytes> hex_to_bytes(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  std::size_t position = 0;
  Token tok;
  auto flush = [&]() -> std::optional<PasteError> {
    if (tok.chars.empty()) return std::nullopt;
    std::size_t skip = 0;
    if (tok.chars.size() >= 2 && tok.chars[0] == '0' && (tok.chars[1] == 'x' || tok.chars[1] == 'X')) skip = 2;
    // All digits are checked before the count, so "12G" reports the G at character 3 and not an
    // odd length. The position includes a skipped 0x.
    for (std::size_t k = skip; k < tok.chars.size(); ++k) {
      std::uint32_t c = tok.chars[k];
      if (hex_value(c) < 0) {
        std::string shown;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          shown = fmt::format("U+{:04X}", c);
        } else {
          shown = "'";
          detail::append_utf8(shown, c);
          shown += "'";
        }
        return PasteError{PasteError::Kind::NotHexDigit, tok.position + k, std::move(shown)};
      }
    }
    if ((tok.chars.size() - skip) % 2 != 0) return PasteError{PasteError::Kind::OddDigits, tok.position, tok.raw};
    for (std::size_t k = skip; k < tok.chars.size(); k += 2)
      out.push_back(static_cast<std::uint8_t>(hex_value(tok.chars[k]) * 16 + hex_value(tok.chars[k + 1])));
    tok = Token{};
    return std::nullopt;
  };
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t c = detail::next_code_point(text, i).value_or(0xFFFD);
    ++position;
    if (is_separator(c)) {
      if (auto e = flush()) return *e;
      continue;
    }
    if (tok.chars.empty()) tok.position = position;
    tok.chars.push_back(c);
    tok.raw.append(text.substr(start, i - start));
  }
  if (auto e = flush()) return *e;
  return out;
}

bool spells_type(std::span<const std::uint8_t> b) { return message_type_of(b).has_value(); }

// A size field is trusted only if it is at least 8, fits, and ends either at the end of the data
// or where another message type begins. With 60 bytes and a size of 28, the cut needs a type at
// byte 28; otherwise all that is left becomes one chunk. Every chunk is non-empty, so the loop
// advances.
std::vector<std::span<const std::uint8_t>> cut_chunks(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> chunks;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto rest = bytes.subspan(pos);
    std::size_t len = rest.size();
    if (rest.size() >= 8 && spells_type(rest)) {
      std::uint32_t size = detail::u32_at(rest, 4);
      if (size >= 8 && size <= rest.size()) {
        if (size == rest.size() || (rest.size() - size >= 3 && spells_type(rest.subspan(size)))) len = size;
      }
    }
    chunks.push_back(rest.first(len));
    pos += len;
  }
  return chunks;
}

bool is_intermediate_secure(std::span<const std::uint8_t> c) {
  if (c.size() < 24 || c[3] != 'C') return false;
  auto t = message_type_of(c);
  return t == MessageType::Message || t == MessageType::CloseSecureChannel;
}

// `chunks` must not be empty. If joining fails, the first chunk alone is dissected and join_note
// says why, while chunk_count and total_length still cover the whole group.
PastedMessage decode_message(const std::vector<std::span<const std::uint8_t>>& chunks) {
  PastedMessage m;
  m.chunk_count = chunks.size();
  for (const auto& c : chunks) m.total_length += c.size();
  auto joined = join_chunks(std::span<const std::span<const std::uint8_t>>(chunks));
  if (joined) {
    m.bytes = std::move(*joined);
  } else {
    m.bytes.assign(chunks.front().begin(), chunks.front().end());
    const auto& e = joined.error();
    switch (e.kind) {
      case JoinError::Kind::NoChunks: m.join_note = "no chunk to join"; break;
      case JoinError::Kind::ChunkTooShort:
        m.join_note = fmt::format("chunk {} is {} bytes, shorter than its {} bytes of headers", e.index, e.length, e.needed);
        break;
      case JoinError::Kind::NotJoinable:
        m.join_note = "only MSG and CLO messages are joined; an OpenSecureChannel is one chunk";
        break;
      case JoinError::Kind::NotFinal:
        m.join_note = fmt::format("the message ends with {}, not a final chunk", e.chunk_type.debug_text());
        break;
    }
  }
  m.dissection = dissect_message(m.bytes, DecodeLimits{}, true);
  const auto& d = m.dissection;
  if (d.message_type == MessageType::Error && d.body)
    if (const auto* s = structure_field(d.body->fields, "Error"))
      if (const auto* code = std::get_if<StatusCode>(s)) m.error_status = code->code;
  if (d.error) m.error_text = d.error->text();
  const auto& first = chunks.front();
  if (first.size() >= 8) m.first_message_size = detail::u32_at(first, 4);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].size() >= 8 && detail::u32_at(chunks[i], 4) != chunks[i].size()) {
      m.size_mismatch = SizeMismatch{i, detail::u32_at(chunks[i], 4), chunks[i].size()};
      break;
    }
  }
  const auto& last = chunks.back();
  m.final_missing = last.size() >= 4 && last[3] == 'C';
  m.byte_classes.assign(m.bytes.size(), 0);
  for (const auto& n : d.nodes) {
    // Groups are skipped so that they do not paint over the classes of the fields inside them.
    // Where the remaining nodes overlap, the later one wins.
    if (n.is_group) continue;
    std::uint8_t cls = 0;
    switch (n.section) {
      case NodeSection::Header:
      case NodeSection::Security: cls = 1; break;
      case NodeSection::Sequence: cls = 2; break;
      case NodeSection::TypeId: cls = 3; break;
      case NodeSection::Body: cls = n.type_name == "StatusCode" ? 5 : n.type_name == "DateTime" ? 4 : 0; break;
    }
    std::size_t end = std::min(n.end, m.bytes.size());
    for (std::size_t k = n.start; k < end; ++k) m.byte_classes[k] = cls;
  }
  return m;
}

}  // namespace

std::string PasteError::message() const {
  if (kind == Kind::NotHexDigit) return fmt::format("character {} ({}) is not a hex digit", position, text);
  return fmt::format("\"{}\" at character {} has an odd number of hex digits", text, position);
}

PasteResult decode_pasted_chunks(std::string_view text) {
  auto parsed = hex_to_bytes(text);
  if (auto* e = std::get_if<PasteError>(&parsed)) return *e;
  const Bytes& bytes = std::get<Bytes>(parsed);
  if (bytes.empty()) return PasteEmpty{};
  auto chunks = cut_chunks(bytes);
  std::vector<PastedMessage> messages;
  std::vector<std::span<const std::uint8_t>> open;
  auto close = [&] {
    if (!open.empty()) messages.push_back(decode_message(open));
    open.clear();
  };
  for (const auto& c : chunks) {
    if (!open.empty()) {
      const auto& first = open.front();
      // A chunk continues the open message if its first three bytes and the request id at byte 20
      // match those of the first chunk. An intermediate chunk of request 7 followed by a final one
      // of request 8 gives two messages, the first with final_missing set.
      bool continues = first.size() >= 24 && c.size() >= 24 && std::equal(first.begin(), first.begin() + 3, c.begin()) &&
                       detail::u32_at(first, 20) == detail::u32_at(c, 20);
      if (!continues) close();
    }
    open.push_back(c);
    if (!is_intermediate_secure(c)) close();
  }
  // Input that ends on an intermediate chunk still has an open group, which would be lost without
  // this call.
  close();
  return messages;
}

// The counter rises on every call, even for the same text or a failed decode, so a new run can be
// told from an old one.
void reassemble_pasted_chunks(ChunkDecoderState& state, std::string_view text) {
  state.result = decode_pasted_chunks(text);
  state.text = std::string(text);
  ++state.decode_counter;
}

}  // namespace opc_core
