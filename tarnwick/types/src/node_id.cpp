/*
 * Converts node identifiers and their expanded form to and from text and binary, and hashes them.
 * An ExpandedNodeId wraps a NodeId, which wraps an Identifier; in text each layer handles its own
 * prefix and passes the rest down, and in binary the outer layer adds flag bits to the inner form
 * byte. The size calculation, the encoder and the decoders share one set of binary forms, so they
 * have to change together. Decoding first tries bytes that lie contiguous in the reader and falls
 * back to general reads when there are too few. NamespaceMap ties namespace URIs to indexes, which
 * lets an expanded identifier be resolved to a plain one.
 */
#include "tarnwick/types/node_id.hpp"

#include <bit>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "in_place.hpp"
#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view t);

namespace {

// Decimal digits only (at least one); value must not exceed `max`. Leading zeros are allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s, std::uint64_t max) {
  // Without this test an empty string would parse as 0, and texts such as "i=" or "ns=;i=1" would
  // be accepted.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v at or below max before the next multiplication, so a long
    // digit string cannot wrap the 64-bit value for the limits used here. With max 65535, "70000"
    // passes 7000 and is refused at 70000.
    if (v > max) return std::nullopt;
  }
  return static_cast<T>(v);
}

std::string escape_uri(std::string_view uri) {
  std::string out;
  for (char c : uri) {
    // The percent sign has to be escaped along with the semicolon, or a URI that already holds the
    // text "%3b" would read back with a semicolon. "a;b" becomes "a%3bb", while "a%3bb" becomes
    // "a%253bb".
    if (c == '%') {
      out += "%25";
    } else if (c == ';') {
      out += "%3b";
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces from left to right and resumes after the inserted text, so a replacement is never
// scanned again. The pattern must not be empty: find() would then match at every position and the
// loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// b must lie between 1 and 63, because a shift of a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3, fed in pieces so the identifying bytes of a NodeId need not be gathered first.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL), v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Splitting the input differently between calls does not change the hash. Bytes left from an
  // earlier call are first topped up to a full word, whole words are then compressed straight from
  // the input, and up to seven bytes remain in tail_.
  void write(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    while (n > 0 && ntail_ != 0) {
      push_byte(*p++);
      --n;
    }
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t m;
      // memcpy is used because p may have any alignment. The swap below makes the word
      // little-endian on every host, matching the order in which push_byte() packs bytes.
      std::memcpy(&m, p, 8);
      if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
      compress(m);
    }
    while (n > 0) {
      push_byte(*p++);
      --n;
    }
  }
  template <class T>
  void write_le(T v) {
    std::uint8_t b[sizeof(T)];
    detail::store_le(b, v);
    write(b, sizeof(T));
  }

  // The hash of a message of `n` < 8 bytes, given as one little-endian word, on a fresh hasher.
  std::uint64_t finish_short(std::uint64_t message, std::size_t n) {
    // ntail_ can stay 0 because finish() reads only tail_ and total_. The bits of the message from
    // 56 upward must be zero, since finish() puts the length there.
    tail_ = message;
    total_ = n;
    return finish();
  }

  // Changes the state while producing the result, so a hasher gives one hash and must not be fed
  // or finished again.
  std::uint64_t finish() {
    // The tail holds at most seven bytes, which leaves the top byte free for the length modulo
    // 256. A seven-byte message therefore has 7 in bits 56 to 63.
    const std::uint64_t b = (static_cast<std::uint64_t>(total_) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // One mixing round; compress() runs it once per word and finish() three times more at the end,
  // which are the 1 and 3 of SipHash-1-3. Each statement uses results of earlier ones, so their
  // order is part of the algorithm.
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void push_byte(std::uint8_t b) {
    // Bytes fill the word from the low end: with ntail_ at 2, the next byte lands in bits 16 to
    // 23. The word is cleared once compressed because new bytes are ORed in and would mix with old
    // ones.
    tail_ |= std::uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  // Counts the bytes of the whole message, not just of the tail, because the length is part of the
  // final block.
  std::size_t total_ = 0;
};

// Keys for hashers that have no map of their own (NodeId::hash()).
const std::pair<std::uint64_t, std::uint64_t>& process_key() {
  // The initialiser runs once, on the first call, even if several threads arrive together. The key
  // then stays fixed for the process but is drawn afresh in the next one, so hashes made with it
  // should not be stored or sent elsewhere.
  static const std::pair<std::uint64_t, std::uint64_t> key = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    std::mt19937_64 gen(seq);
    return std::pair{gen(), gen()};
  }();
  return key;
}

}  // namespace

// --- Identifier -----------------------------------------------------------------------------------

std::string Identifier::fmt_text() const {
  // The letter before "=" is what Identifier::from_text() switches on, so the two have to agree.
  // The return after the switch is reached only if kind() yields none of the listed values.
  switch (kind()) {
    case IdentifierKind::Numeric: return fmt::format("i={}", *numeric());
    case IdentifierKind::String: return "s=" + string()->fmt_text();
    case IdentifierKind::Guid: return "g=" + guid()->fmt_text();
    case IdentifierKind::ByteString: return "b=" + byte_string()->to_base64();
  }
  return {};
}

// Parses the part of a node id after the namespace. The size test comes first so that text[1]
// exists. Empty content after "s=" is accepted here, whereas NodeId::from_text() demands at least
// one character before it calls this.
std::optional<Identifier> Identifier::from_text(std::string_view text) {
  if (text.size() < 2 || text[1] != '=') return std::nullopt;
  std::string_view rest = text.substr(2);
  switch (text[0]) {
    case 'i': {
      // A single leading plus sign is tolerated, so "i=+85" gives 85. "i=+" leaves nothing and
      // "i=++5" leaves a sign, and parse_decimal() refuses both.
      if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
      auto v = parse_decimal<std::uint32_t>(rest, 0xFFFFFFFFULL);
      if (!v) return std::nullopt;
      return Identifier(*v);
    }
    case 's': return Identifier(UAString(rest));
    case 'g': {
      auto g = Guid::from_text(rest);
      if (!g) return std::nullopt;
      return Identifier(*g);
    }
    case 'b': {
      auto b = decode_base64_strict(rest);
      if (!b) return std::nullopt;
      return Identifier(ByteString(std::move(*b)));
    }
    default: return std::nullopt;
  }
}

void Identifier::fmt_debug(DebugWriter& w) const {
  switch (kind()) {
    case IdentifierKind::Numeric: {
      DebugScope s(w, DebugScope::Kind::Tuple, "Numeric");
      s.entry(*numeric());
      break;
    }
    case IdentifierKind::String: {
      DebugScope s(w, DebugScope::Kind::Tuple, "String");
      s.entry(*string());
      break;
    }
    case IdentifierKind::Guid: {
      DebugScope s(w, DebugScope::Kind::Tuple, "Guid");
      s.entry(*guid());
      break;
    }
    case IdentifierKind::ByteString: {
      DebugScope s(w, DebugScope::Kind::Tuple, "ByteString");
      s.entry(*byte_string());
      break;
    }
  }
}

// --- NodeId ---------------------------------------------------------------------------------------

bool NodeId::is_null() const {
  // An empty or zero identifier counts as null only in namespace 0; "ns=1;i=0" is not null.
  if (namespace_index != 0) return false;
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: return *identifier.numeric() == 0;
    case IdentifierKind::String: return identifier.string()->is_empty();
    case IdentifierKind::Guid: return identifier.guid()->is_null();
    case IdentifierKind::ByteString: return identifier.byte_string()->is_empty();
  }
  return false;
}

// Gives a value only for a numeric identifier in namespace 0, so a caller can compare the number
// alone without checking the namespace again.
std::optional<std::uint32_t> NodeId::as_ns0_numeric() const {
  if (namespace_index != 0) return std::nullopt;
  if (const auto* n = identifier.numeric()) return *n;
  return std::nullopt;
}

std::string NodeId::fmt_text() const {
  // Namespace 0 is left out of the text, and from_text() takes a missing "ns=" as 0, so "i=85" and
  // "ns=0;i=85" parse to the same NodeId.
  if (namespace_index == 0) return identifier.fmt_text();
  return fmt::format("ns={};{}", namespace_index, identifier.fmt_text());
}

// Splits off the optional namespace and hands the remainder to Identifier::from_text(). For
// "ns=2;i=85" the semicolon is at 4, the digits are "2" and the remainder is "i=85". Every failure
// gives the same status code.
std::expected<NodeId, StatusCode> NodeId::from_text(std::string_view text) {
  const auto bad = std::unexpected(StatusCode::BadNodeIdInvalid);
  if (text.find('\n') != std::string_view::npos) return bad;
  std::uint16_t ns = 0;
  std::string_view t = text;
  if (t.substr(0, 3) == "ns=") {
    auto semi = t.find(';');
    if (semi == std::string_view::npos) return bad;
    // The text begins with "ns=", so the first semicolon is at position 3 or later and semi - 3
    // cannot wrap. Values above 65535 are refused rather than cut down.
    auto v = parse_decimal<std::uint16_t>(t.substr(3, semi - 3), 65535);
    if (!v) return bad;
    ns = *v;
    t = t.substr(semi + 1);
  }
  // The identifier needs a kind letter, "=" and at least one more character.
  if (t.size() < 3 || t[1] != '=' || (t[0] != 'i' && t[0] != 's' && t[0] != 'g' && t[0] != 'b')) return bad;
  auto id = Identifier::from_text(t);
  if (!id) return bad;
  return NodeId(ns, std::move(*id));
}

void NodeId::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "NodeId");
  s.field("namespace", namespace_index);
  s.field("identifier", identifier);
}

// Must choose the same form as encode_with_flags(). Numeric ids take the shortest that fits: ns 0
// with 85 needs 2 bytes, ns 0 with 300 or ns 2 with 85 needs 4, and ns 300 with 85 needs 7.
std::size_t NodeId::byte_len(const EncodingContext&) const {
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: {
      std::uint32_t n = *identifier.numeric();
      if (namespace_index == 0 && n <= 255) return 2;
      if (namespace_index <= 255 && n <= 65535) return 4;
      return 7;
    }
    // One form byte, two for the namespace and four for the length prefix make 7; the byte string
    // case adds up the same way. A Guid has a fixed 16 bytes and no prefix, hence 19.
    case IdentifierKind::String: return 7 + identifier.string()->size();
    case IdentifierKind::Guid: return 19;
    case IdentifierKind::ByteString: return 7 + identifier.byte_string()->size();
  }
  return 0;
}

// Writes the form number in the low bits of the first byte and ORs the flags into it. Flags must
// leave the low four bits clear, or the reader would see another form. ExpandedNodeId passes 0x80
// and 0x40 here and writes its optional fields after this returns.
EncodingResult<void> NodeId::encode_with_flags(BinaryWriter& w, std::uint8_t flags) const {
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: {
      std::uint32_t n = *identifier.numeric();
      // The tests run from the shortest form to the longest, and the casts below lose nothing
      // because of them. The shortest form has number 0, so its first byte is the flags alone, and
      // it stores no namespace.
      if (namespace_index == 0 && n <= 255) {
        std::uint8_t* p = w.reserve(2);
        if (!p) return fail(Error::write_full());
        p[0] = flags;
        p[1] = static_cast<std::uint8_t>(n);
        return {};
      }
      if (namespace_index <= 255 && n <= 65535) {
        std::uint8_t* p = w.reserve(4);
        if (!p) return fail(Error::write_full());
        p[0] = static_cast<std::uint8_t>(0x01 | flags);
        p[1] = static_cast<std::uint8_t>(namespace_index);
        detail::store_le<std::uint16_t>(p + 2, static_cast<std::uint16_t>(n));
        return {};
      }
      std::uint8_t* p = w.reserve(7);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x02 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      detail::store_le<std::uint32_t>(p + 3, n);
      return {};
    }
    case IdentifierKind::String: {
      std::uint8_t* p = w.reserve(3);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x03 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      return identifier.string()->write(w);
    }
    case IdentifierKind::Guid: {
      std::uint8_t* p = w.reserve(19);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x04 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      auto b = identifier.guid()->wire_bytes();
      std::memcpy(p + 3, b.data(), 16);
      return {};
    }
    case IdentifierKind::ByteString: {
      std::uint8_t* p = w.reserve(3);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x05 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      return identifier.byte_string()->write(w);
    }
  }
  return {};
}

// Emplacing destroys the value held before, so pointers obtained earlier from string(), guid() or
// byte_string() are no longer valid.
void Identifier::replace_with_numeric(std::uint32_t n) { v_.emplace<std::uint32_t>(n); }

namespace {
// The numeric forms read from the current segment in one step; false (nothing read) when it holds
// too few bytes or the form is another.
inline bool take_numeric_form(BinaryReader& r, std::uint8_t form, NodeId& out) {
  // The counts leave out the form byte, which the caller has already consumed: 1, 3 and 6 instead
  // of 2, 4 and 7. In form 1 the bytes 02 2C 01 give namespace 2 and number 300.
  switch (form) {
    case 0:
      if (const std::uint8_t* p = r.peek_contiguous(1)) {
        out.namespace_index = 0;
        out.identifier.set_numeric(p[0]);
        r.advance_contiguous(1);
        return true;
      }
      return false;
    case 1:
      if (const std::uint8_t* p = r.peek_contiguous(3)) {
        out.namespace_index = p[0];
        out.identifier.set_numeric(detail::load_le<std::uint16_t>(p + 1));
        r.advance_contiguous(3);
        return true;
      }
      return false;
    case 2:
      if (const std::uint8_t* p = r.peek_contiguous(6)) {
        out.namespace_index = detail::load_le<std::uint16_t>(p);
        out.identifier.set_numeric(detail::load_le<std::uint32_t>(p + 2));
        r.advance_contiguous(6);
        return true;
      }
      return false;
    default: return false;
  }
}
}  // namespace

// Expects the form byte to be consumed already, with any flags stripped. The quick paths consume
// nothing when they do not apply, so the switch below can start the same form from the beginning.
// On failure out may be partly changed: form 3 sets the namespace and replaces the identifier
// before the string has been read.
EncodingResult<void> NodeId::decode_form_into(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts,
                                              NodeId& out) {
  if (form == 3) {
    if (const std::uint8_t* p = r.peek_contiguous(2)) [[likely]] {
      out.namespace_index = detail::load_le<std::uint16_t>(p);
      r.advance_contiguous(2);
      // The string is decoded straight into the identifier.
      return UAString::read_into(r, opts.max_string_length, out.identifier.emplace_string());
    }
  } else if (take_numeric_form(r, form, out)) [[likely]] {
    return {};
  }
  switch (form) {
    case 0: {
      auto n = r.read<std::uint8_t>();
      if (!n) [[unlikely]]
        return fail(std::move(n.error()));
      out.namespace_index = 0;
      out.identifier.set_numeric(*n);
      return {};
    }
    case 1: {
      auto s = r.read_span(3);
      if (!s) [[unlikely]]
        return fail(std::move(s.error()));
      out.namespace_index = (*s)[0];
      out.identifier.set_numeric(detail::load_le<std::uint16_t>(s->data() + 1));
      return {};
    }
    case 2: {
      auto s = r.read_span(6);
      if (!s) [[unlikely]]
        return fail(std::move(s.error()));
      out.namespace_index = detail::load_le<std::uint16_t>(s->data());
      out.identifier.set_numeric(detail::load_le<std::uint32_t>(s->data() + 2));
      return {};
    }
    case 3: {
      auto ns = r.read<std::uint16_t>();
      if (!ns) [[unlikely]]
        return fail(std::move(ns.error()));
      out.namespace_index = *ns;
      // The string is decoded straight into the identifier.
      return UAString::read_into(r, opts.max_string_length, out.identifier.emplace_string());
    }
    case 4: {
      // Two bytes of namespace followed by the 16 Guid bytes, read as one span so that both can be
      // taken from the same pointer.
      auto s = r.read_span(18);
      if (!s) [[unlikely]]
        return fail(std::move(s.error()));
      out.namespace_index = detail::load_le<std::uint16_t>(s->data());
      out.identifier = Identifier(Guid::from_wire_bytes(std::span<const std::uint8_t, 16>(s->data() + 2, 16)));
      return {};
    }
    case 5: {
      auto ns = r.read<std::uint16_t>();
      if (!ns) [[unlikely]]
        return fail(std::move(ns.error()));
      // The length limit comes from the decoding options. Here out is assigned only after the
      // bytes were read, so a failure leaves it as it was.
      auto b = ByteString::decode_with_limit(r, opts.max_byte_string_length);
      if (!b) [[unlikely]]
        return fail(std::move(b.error()));
      out.namespace_index = *ns;
      out.identifier = Identifier(std::move(*b));
      return {};
    }
    default: return fail(Error::decoding(fmt::format("Unrecognized node id type {}", form)));
  }
}

// Decodes into a local value, so a caller gets either a complete NodeId or an error, never the
// half-filled result that decode_form_into() can leave.
EncodingResult<NodeId> NodeId::decode_form(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts) {
  NodeId out;
  if (auto e = decode_form_into(r, form, opts, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

EncodingResult<NodeId> NodeId::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  NodeId out;
  if (auto e = decode_into(r, ctx, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

// The whole first byte must be a form from 0 to 5. The flag bits of an expanded id are not
// accepted here: 0x41 is refused, although ExpandedNodeId::decode_into() reads it as form 1 with a
// server index. An unknown byte fails the quick test and is reported by the general path below.
EncodingResult<void> NodeId::decode_into(BinaryReader& r, const EncodingContext& ctx, NodeId& out) {
  if (const std::uint8_t* p = r.peek_contiguous(1); p && *p <= 5) [[likely]] {
    r.advance_contiguous(1);
    return detail::InPlace::node_id_form(r, *p, ctx.options(), out);
  }
  auto b = r.read<std::uint8_t>();
  if (!b) [[unlikely]]
    return fail(std::move(b.error()));
  if (*b > 5) [[unlikely]]
    return fail(Error::decoding(fmt::format("Unrecognized node id type {}", *b)));
  return decode_form_into(r, *b, ctx.options(), out);
}

// Hashes a complete buffer in one go; the result equals that of feeding the same bytes to
// SipHasher13 in pieces.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher13 h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

std::uint64_t NodeId::hash(std::uint64_t k0, std::uint64_t k1) const {
  SipHasher13 h(k0, k1);
  // A numeric identifier's bytes (namespace, kind, number: seven) are the final block alone.
  if (const auto* n = identifier.numeric()) {
    // Packs the bytes as the write_le() calls below would feed them: namespace in bits 0 to 15,
    // kind in 16 to 23, number in 24 to 55. Bits 56 to 63 stay zero for the length, as
    // finish_short() requires.
    const std::uint64_t message = std::uint64_t{namespace_index} |
                                  std::uint64_t{static_cast<std::uint8_t>(IdentifierKind::Numeric)} << 16 |
                                  std::uint64_t{*n} << 24;
    return h.finish_short(message, 7);
  }
  // Namespace and kind go in first, so equal content under another namespace or kind gives a
  // different message.
  h.write_le(namespace_index);
  h.write_le(static_cast<std::uint8_t>(identifier.kind()));
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: h.write_le(*identifier.numeric()); break;
    case IdentifierKind::String: {
      // The 0xFF terminator keeps a string from colliding with a longer key that starts with it;
      // a null string feeds nothing.
      const auto& s = *identifier.string();
      if (!s.is_null()) {
        h.write(reinterpret_cast<const std::uint8_t*>(s.view().data()), s.view().size());
        h.write_le(std::uint8_t{0xFF});
      }
      break;
    }
    case IdentifierKind::Guid:
      // The length precedes the bytes, here and for byte strings, so that the end of the content
      // is fixed by the message itself.
      h.write_le(std::uint64_t{16});
      h.write(identifier.guid()->bytes().data(), 16);
      break;
    case IdentifierKind::ByteString: {
      auto v = identifier.byte_string()->view();
      h.write_le(static_cast<std::uint64_t>(v.size()));
      h.write(v.data(), v.size());
      break;
    }
  }
  return h.finish();
}

std::size_t NodeId::hash() const {
  const auto& [k0, k1] = process_key();
  return static_cast<std::size_t>(hash(k0, k1));
}

NodeIdHasher::NodeIdHasher() {
  // One generator per thread, seeded once from the system: a map's key cannot be guessed from
  // another map's, and making a map costs no system call.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  // The two draws form the key of this hasher, so another hasher will in practice give a different
  // hash for the same NodeId.
  k0_ = gen();
  k1_ = gen();
}

// --- ExpandedNodeId ---------------------------------------------------------------------------------

std::optional<NodeId> ExpandedNodeId::resolve_node_id(const NamespaceMap& namespaces) const {
  // Only ids on server 0 can be resolved. With a URI, the index stored in node_id is ignored and
  // replaced by the one from the map: if the URI maps to 3, an identifier i=85 resolves to
  // "ns=3;i=85". An unknown URI gives no result instead of falling back to the stored index.
  if (server_index != 0) return std::nullopt;
  if (namespace_uri.is_null()) return node_id;
  auto idx = namespaces.index_of(namespace_uri.view());
  if (!idx) return std::nullopt;
  return NodeId(*idx, node_id.identifier);
}

std::string ExpandedNodeId::fmt_text() const {
  if (!namespace_uri.is_empty()) {
    // The URI stands in for the namespace index, so only the identifier is printed after it. Its
    // semicolons are escaped because from_text() ends the URI at the first one.
    return fmt::format("svr={};nsu={};{}", server_index, escape_uri(namespace_uri.view()), node_id.identifier.fmt_text());
  }
  return fmt::format("svr={};{}", server_index, node_id.fmt_text());
}

std::expected<ExpandedNodeId, StatusCode> ExpandedNodeId::from_text(std::string_view text) {
  const auto bad = std::unexpected(StatusCode::BadNodeIdInvalid);
  if (text.find('\n') != std::string_view::npos) return bad;
  if (text.substr(0, 4) != "svr=") return bad;
  auto semi = text.find(';');
  if (semi == std::string_view::npos) return bad;
  auto svr = parse_decimal<std::uint32_t>(text.substr(4, semi - 4), 0xFFFFFFFFULL);
  if (!svr) return bad;
  std::string_view rest = text.substr(semi + 1);
  ExpandedNodeId out;
  out.server_index = *svr;
  if (rest.substr(0, 4) == "nsu=") {
    auto s2 = rest.find(';');
    // s2 == 4 means that nothing stands between "nsu=" and the semicolon; an empty URI is refused.
    if (s2 == std::string_view::npos || s2 == 4) return bad;
    std::string uri(rest.substr(4, s2 - 4));
    // The order matters: "%25" has to be replaced last. "%253b" stands for the text "%3b"; the
    // other order would first make "%3b" of it and then wrongly turn that into a semicolon.
    uri = replace_all(std::move(uri), "%3b", ";");
    uri = replace_all(std::move(uri), "%25", "%");
    std::string_view t = rest.substr(s2 + 1);
    if (t.size() < 3 || t[1] != '=' || (t[0] != 'i' && t[0] != 's' && t[0] != 'g' && t[0] != 'b')) return bad;
    auto id = Identifier::from_text(t);
    if (!id) return bad;
    // The URI carries the namespace, so the index is set to 0 and has no meaning until
    // resolve_node_id() looks the URI up.
    out.node_id = NodeId(0, std::move(*id));
    out.namespace_uri = UAString(std::move(uri));
    return out;
  }
  // A namespace index or URI is required: "svr=0;i=85" names no namespace and is refused.
  if (rest.substr(0, 3) != "ns=") return bad;
  auto n = NodeId::from_text(rest);
  if (!n) return bad;
  out.node_id = std::move(*n);
  return out;
}

void ExpandedNodeId::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "ExpandedNodeId");
  s.field("node_id", node_id);
  s.field("namespace_uri", namespace_uri);
  s.field("server_index", server_index);
}

EncodingResult<void> ExpandedNodeId::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  // The test is for null, not empty, so an empty but present URI is still written; byte_len() uses
  // the same test. Namespace 0, number 85, with a URI and server 0 starts with the bytes 0x80
  // 0x55.
  std::uint8_t flags = static_cast<std::uint8_t>((namespace_uri.is_null() ? 0 : 0x80) | (server_index != 0 ? 0x40 : 0));
  if (auto e = node_id.encode_with_flags(w, flags); !e) return e;
  // The URI comes before the server index, and decode_into() reads them in that order. Only the
  // flags tell the reader which of them follow.
  if (flags & 0x80)
    if (auto e = namespace_uri.encode_binary(w, ctx); !e) return e;
  if (flags & 0x40) return w.write<std::uint32_t>(server_index);
  return {};
}

EncodingResult<ExpandedNodeId> ExpandedNodeId::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  ExpandedNodeId out;
  if (auto e = decode_into(r, ctx, out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

// Overwrites every field of out on success, so an object can be reused for decoding. A failure
// part way may leave some fields new and others old.
EncodingResult<void> ExpandedNodeId::decode_into(BinaryReader& r, const EncodingContext& ctx, ExpandedNodeId& out) {
  std::uint8_t flags;
  if (const std::uint8_t* p = r.peek_contiguous(1)) [[likely]] {
    flags = *p;
    r.advance_contiguous(1);
  } else {
    auto read = r.read<std::uint8_t>();
    if (!read) return fail(std::move(read.error()));
    flags = *read;
  }
  const auto* b = &flags;
  // The low four bits select the form and are checked before the node id is read; 0x80 and 0x40
  // are tested separately further down.
  const std::uint8_t form = *b & 0x0F;
  if (form > 5) [[unlikely]]
    return fail(Error::decoding(fmt::format("Unrecognized expanded node id type {}", form)));
  if (auto e = detail::InPlace::node_id_form(r, form, ctx.options(), out.node_id); !e) [[unlikely]]
    return e;
  if (*b & 0x80) {
    if (auto e = detail::InPlace::string(r, ctx.options().max_string_length, out.namespace_uri); !e) [[unlikely]]
      return e;
  } else {
    // A reused object may still hold a URI from an earlier decode, so an absent field has to be
    // cleared. The server index is set to 0 for the same reason.
    out.namespace_uri.reset();
  }
  out.server_index = 0;
  if (*b & 0x40) {
    auto server = r.read<std::uint32_t>();
    if (!server) [[unlikely]]
      return fail(std::move(server.error()));
    out.server_index = *server;
  }
  return {};
}

std::size_t ExpandedNodeId::byte_len(const EncodingContext& ctx) const {
  std::size_t n = node_id.byte_len(ctx);
  if (!namespace_uri.is_null()) n += 4 + namespace_uri.size();
  if (server_index != 0) n += 4;
  return n;
}

// --- NamespaceMap ---------------------------------------------------------------------------------

NamespaceMap::NamespaceMap() { map_.emplace(std::string(kOpcUaNamespace), 0); }

// Starts without the standard namespace at index 0. add_namespace() still begins at 1, so index 0
// is not given to another URI.
NamespaceMap NamespaceMap::empty() { return NamespaceMap(Empty{}); }

std::optional<std::uint16_t> NamespaceMap::index_of(std::string_view uri) const {
  auto it = map_.find(std::string(uri));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Adding a known URI returns its existing index. A new one gets the highest index plus one,
// without filling gaps: with 0 and 5 in use the next is 6. The sum is kept in 32 bits so that
// 65535 + 1 is caught by the range check instead of wrapping to 0.
std::optional<std::uint16_t> NamespaceMap::add_namespace(std::string_view uri) {
  if (auto i = index_of(uri)) return i;
  std::uint32_t next = 1;
  if (!map_.empty()) {
    std::uint32_t hi = 0;
    for (const auto& [k, v] : map_) hi = std::max<std::uint32_t>(hi, v);
    next = hi + 1;
  }
  // Never hand out an index that does not fit or is taken.
  if (next > 65535) return std::nullopt;
  map_.emplace(std::string(uri), static_cast<std::uint16_t>(next));
  return static_cast<std::uint16_t>(next);
}

// Scans the entries, since the map is keyed by URI. The returned view points at the stored key and
// must not be used after that entry or the map is gone.
std::optional<std::string_view> NamespaceMap::uri_of(std::uint16_t index) const {
  for (const auto& [k, v] : map_)
    if (v == index) return std::string_view(k);
  return std::nullopt;
}

}  // namespace tarnwick_types
