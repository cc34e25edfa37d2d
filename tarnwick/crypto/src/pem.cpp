/*
 * Converts between PEM text and a label with raw bytes. parse_pem finds the first begin line,
 * requires the next end line to carry the same label, and decodes the Base64 between them in one
 * pass. write_pem does the reverse, and its output parses back to the same bytes when the label
 * has no line end or run of five dashes.
 */
#include "pem.hpp"

#include <string_view>

namespace tarnwick_crypto::detail {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, including '=' and white space, which parse_pem
// handles before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::expected<PemBlock, std::string> parse_pem(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Text ahead of the first begin marker is skipped.
  std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(std::string("no PEM begin line"));
  std::size_t label_start = begin + kBegin.size();
  std::size_t label_end = text.find(kDashes, label_start);
  if (label_end == std::string_view::npos) return std::unexpected(std::string("malformed PEM begin line"));
  PemBlock block;
  block.label = std::string(text.substr(label_start, label_end - label_start));
  // A line end inside the label means the closing dashes were found on some later line, not on the
  // begin line.
  if (block.label.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("malformed PEM begin line"));
  }
  std::size_t body_start = label_end + kDashes.size();
  std::size_t end = text.find(kEnd, body_start);
  if (end == std::string_view::npos) return std::unexpected(std::string("no PEM end line"));
  std::string expected_end = std::string(kEnd) + block.label + std::string(kDashes);
  // substr stops at the end of the text, so a cut-off end line compares unequal instead of reading
  // too far.
  if (text.substr(end, expected_end.size()) != expected_end) {
    return std::unexpected(std::string("PEM end line does not match its begin line"));
  }

  // Line ends of any kind are just white space between Base64 characters.
  std::uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  block.body.reserve((end - body_start) * 3 / 4);
  for (std::size_t i = body_start; i < end; ++i) {
    char c = text[i];
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = base64_value(c);
    // Once a '=' has been seen only more '=' or white space may follow.
    if (value < 0 || padding > 0) {
      accumulator = 0;
      return std::unexpected(std::string("invalid Base64 in PEM body"));
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For "TWFu", T is 19 and W is 22, giving 1238 in 12 bits; shifting right by 4 emits 77 ('M')
    // and leaves 6 in the low 4 bits.
    if (bits >= 8) {
      bits -= 8;
      block.body.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Dropping the emitted bits keeps the accumulator to at most 12 bits, so long bodies cannot
      // overflow it.
      accumulator &= (1u << bits) - 1;
    }
  }
  accumulator = 0;
  // Leftover bits must be the zero fill of a final group; padding completes it to 4 characters.
  // 4k+2 characters leave 4 bits and need "==", 4k+3 leave 2 bits and need "=".
  if (padding > 2 || bits >= 6 || (bits == 0 && padding != 0) || (bits == 4 && padding != 2) ||
      (bits == 2 && padding != 1)) {
    // A single character in the last group leaves 6 bits, too few for a byte. An empty body passes
    // with no bits and no padding.
    return std::unexpected(std::string("invalid Base64 length in PEM body"));
  }
  return block;
}

SecureBytes write_pem(std::string_view label, ByteView der) {
  SecureBytes out;
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  put(kBegin);
  put(label);
  put(kDashes);
  out.push_back('\n');
  std::size_t column = 0;
  // Missing bytes of the last group count as zero and show as '=': the single byte 0x4D becomes
  // "TQ==".
  for (std::size_t i = 0; i < der.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(der[i]) << 16;
    if (i + 1 < der.size()) group |= static_cast<std::uint32_t>(der[i + 1]) << 8;
    if (i + 2 < der.size()) group |= der[i + 2];
    char chars[4] = {kAlphabet[(group >> 18) & 63], kAlphabet[(group >> 12) & 63],
                     i + 1 < der.size() ? kAlphabet[(group >> 6) & 63] : '=',
                     i + 2 < der.size() ? kAlphabet[group & 63] : '='};
    group = 0;
    for (char c : chars) {
      out.push_back(static_cast<std::uint8_t>(c));
      if (++column == 64) {
        out.push_back('\n');
        column = 0;
      }
    }
  }
  // After a full line, or for empty input, column is 0 and a further line feed would make a blank
  // line.
  if (column != 0) out.push_back('\n');
  put(kEnd);
  put(label);
  put(kDashes);
  out.push_back('\n');
  return out;
}

}  // namespace tarnwick_crypto::detail
