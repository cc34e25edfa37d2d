/*
 * Checks UTF-8 and moves strings, byte strings and the types built from them between memory and
 * the binary wire form. Text and bytes travel as a signed 32-bit length followed by the data, with
 * -1 standing for null, so null and empty stay distinct. Decoding runs in a fixed order: read the
 * length, refuse bad or oversized values, book the memory with the reader, then take the bytes.
 * Text is also checked as UTF-8 before it is stored. The composite types add their own prefix,
 * such as a namespace index or a presence mask, and hand the rest to the string code.
 */
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/utf8.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "in_place.hpp"
#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/localized_text.hpp"

namespace tarnwick_types {

// Returns nullopt for valid text, otherwise a message giving the index of the first faulty
// sequence. Blocks of plain ASCII are skipped here and utf8_step judges the rest.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      // memcpy is used because p + i need not be aligned for a 64-bit read.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A high bit somewhere in the block stops the skipping with i still at the block's start;
      // the ASCII bytes before the multi-byte one are then stepped singly.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // When the length is a multiple of eight the fast loop can end exactly at n, and p[i] below
    // would then read past the end.
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    switch (step.fault) {
      case Utf8Step::Fault::none: break;
      case Utf8Step::Fault::incomplete: return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      case Utf8Step::Fault::invalid: return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    }
    i += step.length;
  }
  return std::nullopt;
}

// Decodes one code point at `at`. For E2 82 AC the lead byte gives 0x2, the second byte makes it
// 0x82 and the third 0x20AC, with length 3. On a fault the code point is U+FFFD and length tells
// how many bytes the fault covers.
Utf8Step utf8_step(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (at >= n) return {0xFFFD, 0, Utf8Step::Fault::incomplete};
  const unsigned char c = p[at];
  if (c < 0x80) return {c, 1, Utf8Step::Fault::none};
  std::size_t len;
  // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0xF5 and above would pass
  // U+10FFFF, so they end in the last branch together with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, Utf8Step::Fault::invalid};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Incomplete means that the bytes seen so far were good and the input simply ended, so more
    // data could still finish the sequence.
    if (at + k >= n) return {0xFFFD, n - at, Utf8Step::Fault::incomplete};
    const unsigned char cc = p[at + k];
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // k counts the good bytes before the bad one. E2 82 41 reports length 2, leaving 0x41 to be
    // read as the start of the next sequence.
    if (cc < l || cc > h) return {0xFFFD, k, Utf8Step::Fault::invalid};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len, Utf8Step::Fault::none};
}

// --- UAString -----------------------------------------------------------------------------------

void UAString::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "UAString");
  s.field("value", value());
}

// Replaces the content with a copy of n bytes, and p may point into this string's own storage. The
// result is non-null even for n = 0. Short text goes inline, longer text reuses a heap block that
// is large enough, and otherwise a new block of exactly n bytes is made.
void UAString::assign(const char* p, std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
    throw std::length_error("UAString too long");
  if (n <= kInline) {
    // The text may lie in this very object's heap block, whose pointer shares the inline bytes:
    // keep the pointer, move the text in, then free the block.
    char* block = state_ == kHeap ? heap_.ptr : nullptr;
    std::memmove(small_, p, n);
    delete[] block;
    state_ = kSmall;
  } else if (state_ == kHeap && heap_.capacity >= n) {
    std::memmove(heap_.ptr, p, n);
  } else {
    // The new block is allocated and filled before the old one is released: if new throws the
    // string is unchanged, and a source inside the old block is still readable during the copy.
    char* block = new char[n];
    std::memcpy(block, p, n);
    release();
    heap_ = Heap{block, n};
    state_ = kHeap;
  }
  len_ = static_cast<std::uint32_t>(n);
}

EncodingResult<void> UAString::write(BinaryWriter& w) const {
  if (state_ == kNull) return w.write<std::int32_t>(-1);
  // The length is checked before it is narrowed to the signed 32-bit prefix, and before anything
  // has been written.
  if (len_ > kMaxWireLength) [[unlikely]]
    return fail(length_limit_error("String", len_));
  if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(len_)); !e) [[unlikely]]
    return e;
  return w.write_all(std::span(reinterpret_cast<const std::uint8_t*>(data()), len_));
}

namespace {
Error utf8_failure(const std::string& why) { return Error::decoding("Decoded string was not valid UTF-8 - " + why); }

// Nearly every string on the wire is ASCII; those never pay for the full UTF-8 walk.
inline bool all_ascii(const std::uint8_t* p, std::size_t n) {
  // The bytes are ORed together and tested once at the end, which avoids a branch per block. Tail
  // bytes land in the lowest byte of `any`, which the mask covers too.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return (any & 0x8080808080808080ULL) == 0;
}
}  // namespace

EncodingResult<void> UAString::read_into(BinaryReader& r, std::uint64_t max_length, UAString& out) {
  return detail::InPlace::string(r, max_length, out);
}

// Reads the length and the text with every check spelled out. `out` is changed only for a null
// string or after the text has passed the UTF-8 check, so a failure leaves its old content.
EncodingResult<void> UAString::read_into_slow(BinaryReader& r, std::uint64_t max_length, UAString& out) {
  auto len = r.read<std::int32_t>();
  if (!len) [[unlikely]]
    return fail(std::move(len.error()));
  if (*len == -1) {
    out.reset();
    return {};
  }
  if (*len < -1) [[unlikely]]
    return fail(Error::decoding(fmt::format("String buf length is a negative number {}", *len)));
  if (static_cast<std::uint64_t>(*len) > max_length) [[unlikely]]
    return fail(Error::decoding(fmt::format("String buf length {} exceeds decoding limit {}", *len, max_length)));
  const auto n = static_cast<std::size_t>(*len);
  // Text that fits inline needs no heap block, so only longer strings are booked, with the cost of
  // the block itself on top.
  if (n > UAString::kInline) {
    if (auto booked = r.charge(n + kHeapBlockCost); !booked) [[unlikely]]
      return fail(std::move(booked.error()));
  }
  if (const std::uint8_t* p = r.peek_contiguous(n)) {
    // In place: checked where it lies, then copied once into the string.
    if (!all_ascii(p, n)) {
      if (auto err = utf8_error(std::string_view(reinterpret_cast<const char*>(p), n))) [[unlikely]]
        return fail(utf8_failure(*err));
    }
    // The bytes are skipped only after they were accepted and copied; a UTF-8 failure returns
    // above with the reader still at the start of the text.
    out.assign(reinterpret_cast<const char*>(p), n);
    (void)r.skip(n);
    return {};
  }
  // The bytes straddle two chunk bodies (or run past the data): gather them, then check.
  if (n > r.remaining()) return fail(Error::read_eof());
  // The remaining() check comes first so that a length beyond the data ends as an end-of-input
  // error instead of a large temporary.
  std::string s(n, '\0');
  if (auto e = r.read_exact(std::span(reinterpret_cast<std::uint8_t*>(s.data()), n)); !e) return e;
  if (auto err = utf8_error(s)) [[unlikely]]
    return fail(utf8_failure(*err));
  out.assign(s);
  return {};
}

EncodingResult<UAString> UAString::decode_with_limit(BinaryReader& r, std::uint64_t max_length) {
  UAString out;
  if (auto e = read_into(r, max_length, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

EncodingResult<void> UAString::decode_into(BinaryReader& r, const EncodingContext& ctx, UAString& out) {
  return detail::InPlace::string(r, ctx.options().max_string_length, out);
}

EncodingResult<UAString> UAString::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  return decode_with_limit(r, ctx.options().max_string_length);
}

// --- ByteString ---------------------------------------------------------------------------------

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Gives the 6-bit value of a character, or -1 for anything outside the alphabet. '=' also gives
// -1, so the caller has to deal with padding first.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Refuses line breaks, missing padding and stray characters; empty input gives an empty vector,
// not nullopt. "TWE=" has the values 19, 22, 4 and 0, which join to 0x4D6100, and the single '='
// leaves the two bytes 4D 61.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      if (c == '=') {
        // Padding is accepted only in the third or fourth place of the last group; the test on pad
        // below refuses a data character after it, as in "TW=E".
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Non-canonical trailing bits are refused, as strict decoders do.
    if (pad == 1 && (v[2] & 0x3)) return std::nullopt;
    // With two '=' only the top two bits of the second character count. "TQ==" gives 4D, but
    // "TR==" has the value 17, whose low bits are not zero, and is refused.
    if (pad == 2 && (v[1] & 0xF)) return std::nullopt;
  }
  return out;
}

ByteString ByteString::from_base64(std::string_view text) {
  auto v = decode_base64_strict(text);
  // Malformed text raises no error: it gives the same default value that decoding returns for
  // length -1. Callers that must tell the two apart need decode_base64_strict.
  if (!v) return ByteString();
  return ByteString(std::move(*v));
}

std::string ByteString::to_base64() const {
  std::string out;
  auto b = view();
  // Rounds up to whole groups of four characters: four bytes give (4 + 2) / 3 * 4 = 8, so the
  // padding is covered as well.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One left-over byte fills two characters and two bytes fill three; the unused low bits are
  // zero, which is what decode_base64_strict demands.
  if (i + 1 == b.size()) {
    std::uint32_t n = b[i] << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

void ByteString::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "ByteString");
  s.begin_entry("value");
  if (!value_) {
    w.write("None");
  } else {
    DebugScope some(w, DebugScope::Kind::Tuple, "Some");
    some.begin_entry();
    {
      // The inner braces end the list's scope before some.end_entry() runs, so the nested scopes
      // finish from the inside out.
      DebugScope list(w, DebugScope::Kind::List, {});
      for (std::uint8_t b : *value_) list.entry(static_cast<unsigned>(b));
    }
    some.end_entry();
  }
  s.end_entry();
}

// Passes on only the number of bytes, not their values; a null value is still shown as null.
void ByteString::fmt_debug_redacted(DebugWriter& w) const {
  if (!value_) {
    DebugScope s(w, DebugScope::Kind::Record, "ByteString");
    s.field("value", std::optional<int>());
    return;
  }
  debug_redacted(w, value_->size());
}

EncodingResult<void> ByteString::write(BinaryWriter& w) const {
  if (!value_) return w.write<std::int32_t>(-1);
  if (value_->size() > kMaxWireLength) [[unlikely]]
    return fail(length_limit_error("ByteString", value_->size()));
  if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(value_->size())); !e) [[unlikely]]
    return e;
  return w.write_all(*value_);
}

EncodingResult<ByteString> ByteString::decode_with_limit(BinaryReader& r, std::uint64_t max_length) {
  std::int32_t len;
  if (!r.try_read(len)) return fail(Error::read_eof());
  if (len == -1) return ByteString();
  if (len < -1) return fail(Error::decoding(fmt::format("ByteString buf length is a negative number {}", len)));
  if (static_cast<std::uint64_t>(len) > max_length)
    return fail(Error::decoding(fmt::format("ByteString length {} exceeds decoding limit {}", len, max_length)));
  // An empty byte string has no heap block to book. It decodes to a present, empty value, unlike
  // the null returned for -1.
  if (len > 0) {
    if (auto booked = r.charge(static_cast<std::size_t>(len) + kHeapBlockCost); !booked) [[unlikely]]
      return fail(std::move(booked.error()));
  }
  auto bytes = r.read_span(static_cast<std::size_t>(len));
  if (!bytes) return fail(std::move(bytes.error()));
  // The bytes are copied out of the reader's span, so the result owns its data and does not depend
  // on the input buffer.
  return ByteString(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

EncodingResult<ByteString> ByteString::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  return decode_with_limit(r, ctx.options().max_byte_string_length);
}

// --- XmlElement ---------------------------------------------------------------------------------

void XmlElement::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Tuple, "XmlElement");
  s.entry(value);
}

// On the wire this is an ordinary string, so it comes under the string length limit rather than
// one of its own.
EncodingResult<XmlElement> XmlElement::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  auto s = UAString::decode_binary(r, ctx);
  if (!s) return fail(std::move(s.error()));
  return XmlElement(std::move(*s));
}

// --- QualifiedName / LocalizedText ---------------------------------------------------------------

void QualifiedName::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "QualifiedName");
  s.field("namespace_index", namespace_index);
  s.field("name", name);
}

// Namespace 0 is left out: index 2 with the name Pump gives "2:Pump", index 0 gives just "Pump".
std::string QualifiedName::fmt_text() const {
  if (namespace_index == 0) return name.fmt_text();
  return fmt::format("{}:{}", namespace_index, name.fmt_text());
}

EncodingResult<void> QualifiedName::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  if (auto e = w.write<std::uint16_t>(namespace_index); !e) return e;
  return name.encode_binary(w, ctx);
}

EncodingResult<QualifiedName> QualifiedName::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  QualifiedName out;
  if (auto e = decode_into(r, ctx, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

// The namespace index is stored before the name is read, so a failure in the name leaves `out`
// partly updated.
EncodingResult<void> QualifiedName::decode_into(BinaryReader& r, const EncodingContext& ctx, QualifiedName& out) {
  auto ns = r.read<std::uint16_t>();
  if (!ns) [[unlikely]]
    return fail(std::move(ns.error()));
  out.namespace_index = *ns;
  return detail::InPlace::string(r, ctx.options().max_string_length, out.name);
}

void LocalizedText::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "LocalizedText");
  s.field("locale", locale);
  s.field("text", text);
}

EncodingResult<void> LocalizedText::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  // Bit 0 announces the locale and bit 1 the text, in that order on the wire. Empty parts are not
  // sent, so an empty but non-null part comes back as null.
  std::uint8_t mask = (locale.is_empty() ? 0 : 0x01) | (text.is_empty() ? 0 : 0x02);
  if (auto e = w.write<std::uint8_t>(mask); !e) return e;
  if (mask & 0x01)
    if (auto e = locale.encode_binary(w, ctx); !e) return e;
  if (mask & 0x02)
    if (auto e = text.encode_binary(w, ctx); !e) return e;
  return {};
}

EncodingResult<LocalizedText> LocalizedText::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  LocalizedText out = LocalizedText::null();
  if (auto e = decode_into(r, ctx, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

EncodingResult<void> LocalizedText::decode_into(BinaryReader& r, const EncodingContext& ctx, LocalizedText& out) {
  auto mask = r.read<std::uint8_t>();
  if (!mask) [[unlikely]]
    return fail(std::move(mask.error()));
  // Absent parts are null, whatever `out` held before.
  if (*mask & 0x01) {
    if (auto e = detail::InPlace::string(r, ctx.options().max_string_length, out.locale); !e) [[unlikely]]
      return e;
  } else {
    out.locale.reset();
  }
  if (*mask & 0x02) {
    if (auto e = detail::InPlace::string(r, ctx.options().max_string_length, out.text); !e) [[unlikely]]
      return e;
  } else {
    out.text.reset();
  }
  return {};
}

// Has to apply the same is_empty tests as encode_binary. One mask byte plus a 4-byte length and
// the data per part: "en" with "Pump" takes 1 + 6 + 8 = 15.
std::size_t LocalizedText::byte_len(const EncodingContext&) const {
  std::size_t n = 1;
  if (!locale.is_empty()) n += 4 + locale.size();
  if (!text.is_empty()) n += 4 + text.size();
  return n;
}

}  // namespace tarnwick_types
