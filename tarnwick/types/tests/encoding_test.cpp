#include <algorithm>
#include <cmath>

#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/utf8.hpp"
#include "test_util.hpp"

namespace encoding_test {

using namespace tarnwick_types;
using tt::Bytes;

TEST(Encoding, ScalarsRoundTripLittleEndian) {
  EXPECT_EQ(tt::enc<std::int32_t>(-5), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(tt::enc<std::uint16_t>(0x1234), (Bytes{0x34, 0x12}));
  EXPECT_EQ(tt::enc<double>(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  tt::round_trip<std::int8_t>(-128);
  tt::round_trip<std::uint8_t>(255);
  tt::round_trip<std::int16_t>(-32768);
  tt::round_trip<std::uint32_t>(0xFFFFFFFF);
  tt::round_trip<std::int64_t>(std::numeric_limits<std::int64_t>::min());
  tt::round_trip<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
  tt::round_trip<float>(-0.5f);
  tt::round_trip<double>(1e300);
  tt::round_trip(StatusCode::BadTimeout);
}

TEST(Encoding, BooleanAnyNonZeroByteIsTrue) {
  EXPECT_EQ(tt::enc(true), Bytes{1});
  EXPECT_EQ(tt::enc(false), Bytes{0});
  for (std::uint8_t b : {1, 2, 0x80, 0xFF}) EXPECT_TRUE(*tt::dec<bool>(Bytes{b})) << int(b);
  EXPECT_FALSE(*tt::dec<bool>(Bytes{0}));
}

TEST(Encoding, ShortInputFailsWithFillWholeBuffer) {
  auto r = tt::dec<std::uint32_t>(Bytes{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadDecodingError);
  EXPECT_EQ(tt::err_text(r.error()), "BadDecodingError: failed to fill whole buffer");
  auto s = tt::dec<UAString>(Bytes{5, 0, 0, 0, 'a', 'b'});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().fmt_text().ends_with("failed to fill whole buffer"));
}

TEST(Encoding, StringsNullEmptyAndValue) {
  EXPECT_EQ(tt::enc(UAString()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(tt::enc(UAString("")), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(tt::enc(UAString("ab")), (Bytes{2, 0, 0, 0, 'a', 'b'}));
  tt::round_trip(UAString());
  tt::round_trip(UAString(""));
  tt::round_trip(UAString("héllo"));
  tt::round_trip(ByteString());
  tt::round_trip(ByteString(std::vector<std::uint8_t>{}));
  tt::round_trip(ByteString{0xC3, 0x28, 0x00});  // any bytes, also invalid UTF-8
  tt::round_trip(XmlElement("<a/>"));
  EXPECT_FALSE(UAString() == UAString(""));
  EXPECT_FALSE(ByteString() == ByteString(std::vector<std::uint8_t>{}));
  EXPECT_EQ(UAString().fmt_text(), "[null]");
  EXPECT_EQ(UAString("").fmt_text(), "");
}

// The one decoder every UTF-8 walker uses: what it takes as a code point, and how much of what is
// not UTF-8 it skips.
TEST(Encoding, Utf8StepTable) {
  using F = Utf8Step::Fault;
  struct Case {
    const char* name;
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
    F fault;
  };
  const Case cases[] = {
      {"ascii", "A", U'A', 1, F::none},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2, F::none},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, F::none},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, F::none},
      {"largest", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, F::none},
      {"stray continuation", "\x80", 0xFFFD, 1, F::invalid},
      {"overlong lead C0", "\xC0\xAF", 0xFFFD, 1, F::invalid},
      {"overlong lead C1", "\xC1\xBF", 0xFFFD, 1, F::invalid},
      {"overlong three bytes", "\xE0\x80\xAF", 0xFFFD, 1, F::invalid},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0xFFFD, 1, F::invalid},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, F::invalid},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, F::invalid},
      {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1, F::invalid},
      {"lead FF", "\xFF", 0xFFFD, 1, F::invalid},
      {"no continuation", "\xC3(", 0xFFFD, 1, F::invalid},
      {"bad third byte", "\xE2\x82(", 0xFFFD, 2, F::invalid},
      {"bad fourth byte", "\xF0\x9F\x98(", 0xFFFD, 3, F::invalid},
      // Continuation bits alone would read as U+2000, a space: the bytes must be continuations.
      {"lead with non-continuations", "\xE2\xC0\xC0", 0xFFFD, 1, F::invalid},
      {"cut two bytes", "\xC3", 0xFFFD, 1, F::incomplete},
      {"cut four bytes", "\xF0\x9F\x98", 0xFFFD, 3, F::incomplete},
  };
  for (const auto& c : cases) {
    const Utf8Step step = utf8_step(c.bytes, 0);
    EXPECT_EQ(step.code_point, c.code_point) << c.name;
    EXPECT_EQ(step.length, c.length) << c.name;
    EXPECT_EQ(step.fault, c.fault) << c.name;
    EXPECT_EQ(utf8_error(c.bytes).has_value(), c.fault != F::none) << c.name;
  }
  EXPECT_EQ(utf8_error("ab\xE2\x82("), "invalid utf-8 sequence of 2 bytes from index 2");
}

TEST(Encoding, StringLimitsAndRefusals) {
  auto ctx = tt::ctx_with(4, 3);
  Bytes four{4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  Bytes five{5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_TRUE(tt::dec<UAString>(four, ctx));
  auto over = tt::dec<UAString>(five, ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(tt::err_text(over.error()), "BadDecodingError: String buf length 5 exceeds decoding limit 4");
  auto neg = tt::dec<UAString>(Bytes{0xFE, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(neg);
  EXPECT_EQ(tt::err_text(neg.error()), "BadDecodingError: String buf length is a negative number -2");
  auto utf = tt::dec<UAString>(Bytes{2, 0, 0, 0, 0xC3, 0x28});
  ASSERT_FALSE(utf);
  EXPECT_EQ(tt::err_text(utf.error()),
            "BadDecodingError: Decoded string was not valid UTF-8 - invalid utf-8 sequence of 1 bytes from index 0");
  auto inc = tt::dec<UAString>(Bytes{3, 0, 0, 0, 'a', 0xE2, 0x82});
  ASSERT_FALSE(inc);
  EXPECT_TRUE(tt::err_text(inc.error()).ends_with("incomplete utf-8 byte sequence from index 1"));
  // Byte strings use their own limit.
  EXPECT_TRUE(tt::dec<ByteString>(Bytes{3, 0, 0, 0, 1, 2, 3}, ctx));
  auto b4 = tt::dec<ByteString>(Bytes{4, 0, 0, 0, 1, 2, 3, 4}, ctx);
  ASSERT_FALSE(b4);
  EXPECT_EQ(tt::err_text(b4.error()), "BadDecodingError: ByteString length 4 exceeds decoding limit 3");
  auto bneg = tt::dec<ByteString>(Bytes{0xFE, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(tt::err_text(bneg.error()), "BadDecodingError: ByteString buf length is a negative number -2");
  // A huge announced length is refused by the limit before anything is allocated.
  auto huge = tt::dec<ByteString>(Bytes{0xFF, 0xFF, 0xFF, 0x7F}, ctx);
  EXPECT_FALSE(huge);
}

// Strings up to 32 bytes live inside the object, longer ones on the heap; every operation has to
// hold on both sides of that line and across it.
TEST(Encoding, StringStorageAcrossTheInlineLimit) {
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 200u}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'x');
    UAString s(text);
    EXPECT_FALSE(s.is_null());
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.value(), std::optional<std::string>(text));
    UAString copy = s;
    EXPECT_EQ(copy, s);
    UAString moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from string is null
    // Assignments in every direction between short, long and null.
    for (std::size_t m : {0u, 5u, 32u, 40u}) {
      UAString t(std::string(m, 'y'));
      t = s;
      EXPECT_EQ(t, s);
      UAString u(std::string(m, 'y'));
      u = UAString(text);
      EXPECT_EQ(u, s);
      u = UAString();
      EXPECT_TRUE(u.is_null());
    }
    // Self-assignment and assignment from the string's own text.
    UAString self(text);
    const UAString& alias = self;
    self = alias;
    EXPECT_EQ(self.view(), text);
    self.assign(self.view().substr(n / 2));
    EXPECT_EQ(self.view(), text.substr(n / 2));
    self.reset();
    EXPECT_TRUE(self.is_null());
    EXPECT_EQ(self.value(), std::nullopt);
  }
  EXPECT_NE(UAString("abc"), UAString("abd"));
  EXPECT_NE(UAString(std::string(40, 'a')), UAString(std::string(41, 'a')));
  EXPECT_EQ(UAString(), UAString::null());
}

// Decoding takes a short way when the string and the bytes after it lie in one buffer. Both ways
// must agree, on values and on refusals: each case runs once alone and once followed by padding.
TEST(Encoding, StringDecodeShortWayAgreesWithLongWay) {
  auto ctx = tt::ctx_with(32);
  struct Case {
    Bytes wire;
    std::optional<std::string> value;  // nullopt: null string
    std::string error;                 // empty when it decodes
  };
  auto wire_of = [](std::string_view text) {
    Bytes b{static_cast<std::uint8_t>(text.size()), 0, 0, 0};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  const std::string s32(32, 'q');
  const std::vector<Case> cases = {
      {wire_of(""), std::string(), ""},
      {wire_of("Tank 7"), std::string("Tank 7"), ""},
      {wire_of(s32), s32, ""},
      {wire_of("h\xC3\xA9llo"), std::string("h\xC3\xA9llo"), ""},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, ""},
      {wire_of(s32 + "z"), {}, "BadDecodingError: String buf length 33 exceeds decoding limit 32"},
      {Bytes{0xFE, 0xFF, 0xFF, 0xFF}, {}, "BadDecodingError: String buf length is a negative number -2"},
      {wire_of("a\xC3\x28"), {},
       "BadDecodingError: Decoded string was not valid UTF-8 - invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    for (std::size_t padding : {0u, 40u}) {
      SCOPED_TRACE(testing::Message() << "wire size " << c.wire.size() << " padding " << padding);
      Bytes wire = c.wire;
      wire.resize(wire.size() + padding, 0xAB);
      BinaryReader r(wire);
      UAString out("left over from before");
      auto e = UAString::decode_into(r, ctx, out);
      if (!c.error.empty()) {
        ASSERT_FALSE(e);
        EXPECT_EQ(tt::err_text(e.error()), c.error);
        continue;
      }
      ASSERT_TRUE(e) << e.error().fmt_text();
      EXPECT_EQ(out.value(), c.value);
      EXPECT_EQ(r.position(), c.wire.size());
    }
  }
}

TEST(Encoding, ArraysNullEmptyAndLimits) {
  using Vec = std::optional<std::vector<std::uint32_t>>;
  auto ctx = tt::ctx_with(100, 100, 2);
  EXPECT_EQ(tt::enc(Vec()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(tt::enc(Vec(std::vector<std::uint32_t>{})), (Bytes{0, 0, 0, 0}));
  tt::round_trip(Vec(), ctx);
  tt::round_trip(Vec(std::vector<std::uint32_t>{}), ctx);
  tt::round_trip(Vec(std::vector<std::uint32_t>{1, 2}), ctx);
  auto over = tt::dec<Vec>(Bytes{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(tt::err_text(over.error()), "BadDecodingError: Array length 3 exceeds decoding limit 2");
  auto neg = tt::dec<Vec>(Bytes{0xFE, 0xFF, 0xFF, 0xFF}, ctx);
  EXPECT_EQ(tt::err_text(neg.error()), "BadDecodingError: Array length is negative value and invalid");
  using SVec = std::optional<std::vector<UAString>>;
  tt::round_trip(SVec(std::vector<UAString>{UAString(), UAString(""), UAString("x")}));
  // An element failure fails the whole array.
  auto bad = tt::dec<SVec>(Bytes{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(bad);
}

TEST(Encoding, GuidWireOrderAndText) {
  auto g = Guid::from_text("72962b91-fa75-4ae6-8d28-b404dc7daf63");
  ASSERT_TRUE(g);
  EXPECT_EQ(tt::enc(*g), (Bytes{0x91, 0x2b, 0x96, 0x72, 0x75, 0xfa, 0xe6, 0x4a, 0x8d, 0x28, 0xb4, 0x04, 0xdc, 0x7d,
                                0xaf, 0x63}));
  tt::round_trip(*g);
  EXPECT_EQ(Guid::from_text("72962B91-FA75-4AE6-8D28-B404DC7DAF63")->fmt_text(), g->fmt_text());
  EXPECT_EQ(Guid::from_text("{72962b91-fa75-4ae6-8d28-b404dc7daf63}"), g);
  EXPECT_EQ(Guid::from_text("urn:uuid:72962b91-fa75-4ae6-8d28-b404dc7daf63"), g);
  EXPECT_EQ(Guid::from_text("72962b91fa754ae68d28b404dc7daf63"), g);
  EXPECT_FALSE(Guid::from_text("72962b91-fa75-4ae6-8d28-b404dc7daf6"));
  EXPECT_FALSE(Guid::from_text("{72962b91fa754ae68d28b404dc7daf63}"));
  EXPECT_EQ(g->to_byte_string(), ByteString(tt::enc(*g)));
}

TEST(Encoding, QualifiedNameAndLocalizedText) {
  tt::round_trip(QualifiedName(3, UAString("Level")));
  tt::round_trip(QualifiedName(0, UAString()));
  EXPECT_EQ(tt::enc(LocalizedText(UAString(""), UAString("abc"))), (Bytes{0x02, 3, 0, 0, 0, 'a', 'b', 'c'}));
  auto back = tt::dec<LocalizedText>(tt::enc(LocalizedText(UAString(""), UAString("abc"))));
  EXPECT_TRUE(back->locale.is_null());
  std::size_t consumed = 0;
  auto only4 = tt::dec<LocalizedText>(Bytes{0x04, 0xAA}, EncodingContext(), &consumed);
  ASSERT_TRUE(only4);
  EXPECT_TRUE(only4->is_null());
  EXPECT_EQ(consumed, 1u);
  tt::round_trip(LocalizedText(UAString("en"), UAString("Tank")));
  EXPECT_EQ(LocalizedText(UAString("en"), UAString()).fmt_text(), "[null]");
}

TEST(Encoding, Base64) {
  EXPECT_EQ((ByteString{1, 2}.to_base64()), "AQI=");
  EXPECT_EQ(ByteString::from_base64("AQI="), (ByteString{1, 2}));
  EXPECT_TRUE(ByteString::from_base64("AQI").is_null());
  EXPECT_TRUE(ByteString::from_base64("A=QI").is_null());
  EXPECT_EQ(ByteString().to_base64(), "");
  EXPECT_TRUE(ByteString::from_base64("") == ByteString(std::vector<std::uint8_t>{}));
}

TEST(Encoding, WriterLimitAndErrorTexts) {
  std::vector<std::uint8_t> out;
  {
    BinaryWriter w(out, 5);
    EXPECT_TRUE(w.write<std::uint32_t>(1));
    auto r = w.write<std::uint32_t>(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt_text(), "BadEncodingError: failed to write whole buffer");
  }
  EXPECT_EQ(out.size(), 4u);
  Error e = Error::decoding("x");
  EXPECT_EQ(e.fmt_text(), "BadDecodingError: x");
  EXPECT_EQ(e.into_io_error_text(), "StatusCode BadDecodingError");
  EXPECT_EQ(e.into_status_code(), StatusCode::BadDecodingError);
  EXPECT_EQ(e.debug_text(), "Error { status: BadDecodingError (2147942400), request_id: None, request_handle: None, "
                            "context: \"x\" }");
  // Appends after existing content and trims on finish.
  std::vector<std::uint8_t> buf{9};
  {
    BinaryWriter w(buf);
    ASSERT_TRUE(w.write<std::uint16_t>(0x0102));
  }
  EXPECT_EQ(buf, (Bytes{9, 2, 1}));
}

namespace {

// A value touching most decoders: strings, ids, names, texts, an array and a DataValue.
Variant mixed_value() {
  std::vector<Variant> parts;
  parts.emplace_back(UAString("a string longer than one segment of the split reader"));
  parts.emplace_back(NodeId(3, "Plant.Tank.Level"));
  parts.emplace_back(ExpandedNodeId(NodeId(0, 85u), UAString("urn:x"), 2));
  parts.emplace_back(QualifiedName(4, UAString("Name")));
  parts.emplace_back(LocalizedText(UAString("en"), UAString("Text with ümlauts")));
  parts.emplace_back(Array(std::vector<std::int32_t>{1, -2, 3, 0x01020304}));
  DataValue dv(Variant(2.5));
  dv.status = StatusCode::BadTimeout;
  dv.source_timestamp = DateTime::from_ticks(133'000'000'000'000'000);
  parts.emplace_back(std::move(dv));
  return Variant(Array(std::move(parts)));
}

// Hands out the bytes after the first segment in pieces of a fixed size.
struct Pieces final : SegmentSource {
  std::span<const std::uint8_t> rest;
  std::size_t piece;
  std::optional<Error> failure;  // returned instead of the next piece
  EncodingResult<std::span<const std::uint8_t>> next_segment() override {
    if (failure) return fail(*failure);
    const std::size_t n = std::min(piece, rest.size());
    auto s = rest.first(n);
    rest = rest.subspan(n);
    return s;
  }
  std::size_t bytes_after() const override { return rest.size(); }
};

// Takes bytes in segments of a fixed size, up to a total.
struct Segments final : SegmentSink {
  Segments(std::size_t size, std::size_t total) : size(size), total(total) {}
  std::size_t size;
  std::size_t total;
  std::vector<std::vector<std::uint8_t>> filled;
  std::span<std::uint8_t> next_segment() override {
    std::size_t given = 0;
    for (const auto& f : filled) given += f.size();
    const std::size_t n = std::min(size, total - given);
    if (n == 0) return {};
    filled.emplace_back(n);
    return filled.back();
  }
  Bytes joined() const {
    Bytes out;
    for (const auto& f : filled) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
};

}  // namespace

// Decodes the value's bytes split after every byte, the rest coming in pieces of each size, and
// expects the value back each time with every byte read.
template <class T>
void expect_decodes_at_every_split(const T& value, std::initializer_list<std::size_t> pieces) {
  const EncodingContext ctx;
  const Bytes wire = tt::enc(value);
  for (std::size_t first = 0; first < wire.size(); ++first) {
    for (std::size_t piece : pieces) {
      Pieces more;
      more.rest = std::span<const std::uint8_t>(wire).subspan(first);
      more.piece = piece;
      BinaryReader r(std::span<const std::uint8_t>(wire).first(first), more);
      auto back = T::decode_binary(r, ctx);
      ASSERT_TRUE(back) << "first " << first << " piece " << piece << ": " << back.error().fmt_text();
      ASSERT_EQ(*back, value) << "first " << first << " piece " << piece;
      EXPECT_TRUE(r.at_end());
      EXPECT_EQ(r.position(), wire.size());
    }
  }
}

TEST(SegmentedReader, DecodesAsIfContiguousAtEverySplit) { expect_decodes_at_every_split(mixed_value(), {1u, 5u, 64u}); }

// A record decoder reads most fields straight from the current buffer and falls back to the
// general way when a field runs into the next one: a BrowseResult split at every byte, in pieces
// of several sizes, decodes to what the contiguous bytes give.
TEST(SegmentedReader, RecordFieldsDecodeAsIfContiguousAtEverySplit) {
  const EncodingContext ctx;
  BrowseResult value;
  value.status_code = StatusCode::BadNoMatch;
  value.continuation_point = ByteString{1, 2, 3};
  value.references.emplace();
  const std::vector<NodeId> ids = {NodeId::ns0(47), NodeId(2, 300), NodeId(7, 70000),
                                   NodeId(2, std::string(32, 'n')), NodeId(3, "Plant.Area1.Tank12.Level.Setpoint"),
                                   NodeId(1, "Ventil \xC3\xBC")};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ReferenceDescription d;
    d.reference_type_id = ids[(i + 1) % ids.size()];
    d.is_forward = i % 2 == 0;
    d.node_id = i == 2 ? ExpandedNodeId(ids[i], UAString("urn:plant"), 3) : ExpandedNodeId(ids[i]);
    d.browse_name = QualifiedName(2, UAString("Tank" + std::to_string(i)));
    d.display_name = i == 3 ? LocalizedText::null() : LocalizedText(UAString("en"), UAString("Tank " + std::to_string(i)));
    d.node_class = i % 2 ? NodeClass::Object : NodeClass::Variable;
    d.type_definition = ExpandedNodeId(NodeId::ns0(63));
    value.references->push_back(std::move(d));
  }
  expect_decodes_at_every_split(value, {1u, 7u, 4096u});
  const Bytes wire = tt::enc(value);
  // A NodeClass the enumeration does not know is refused on either way.
  Bytes bad = wire;
  const std::size_t node_class_at = wire.size() - 2 - 4;  // last record: NodeClass, then TypeDefinition i=63 (2 bytes)
  ASSERT_EQ(bad[node_class_at], static_cast<std::uint8_t>(value.references->back().node_class));
  bad[node_class_at] = 3;
  for (std::size_t first : {std::size_t{0}, bad.size()}) {
    Pieces more;
    more.rest = std::span<const std::uint8_t>(bad).subspan(first);
    more.piece = 1;
    BinaryReader r(std::span<const std::uint8_t>(bad).first(first), more);
    auto back = BrowseResult::decode_binary(r, ctx);
    ASSERT_FALSE(back);
    EXPECT_EQ(tt::err_text(back.error()), "BadDecodingError: Got unexpected value for enum NodeClass: 3");
  }
}

// Arrays of records are made in blocks and decoded where they lie: a list longer than several
// blocks comes back whole, a list cut anywhere fails as running out of data, and a count far above
// what the bytes can hold fails the same way after the bytes are used up.
TEST(SegmentedReader, RecordArraysOverManyBlocks) {
  const EncodingContext ctx(DecodingOptions::unlimited());
  BrowseResult value;
  value.references.emplace();
  for (int i = 0; i < 300; ++i) {
    ReferenceDescription d;
    d.reference_type_id = NodeId::ns0(47);
    d.is_forward = i % 3 != 0;
    d.node_id = ExpandedNodeId(NodeId(2, "Plant.Area1.Tank" + std::to_string(i) + ".Level"));
    d.browse_name = QualifiedName(2, UAString("Tank" + std::to_string(i)));
    d.display_name = LocalizedText(UAString("en"), UAString("Tank " + std::to_string(i)));
    d.node_class = NodeClass::Variable;
    d.type_definition = ExpandedNodeId(NodeId::ns0(63));
    value.references->push_back(std::move(d));
  }
  const Bytes wire = tt::enc(value);
  auto back = tt::dec<BrowseResult>(wire, ctx);
  ASSERT_TRUE(back) << back.error().fmt_text();
  EXPECT_EQ(*back, value);

  for (std::size_t cut = 0; cut < wire.size(); cut += 97) {
    const Bytes part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = tt::dec<BrowseResult>(part, ctx);
    ASSERT_FALSE(r) << "cut " << cut;
    EXPECT_EQ(tt::err_text(r.error()), "BadDecodingError: failed to fill whole buffer") << "cut " << cut;
  }

  Bytes inflated = wire;
  const std::size_t count_at = 4 + 4;  // status code, null continuation point, then the count
  ASSERT_EQ(detail::load_le<std::int32_t>(inflated.data() + count_at), 300);
  detail::store_le<std::int32_t>(inflated.data() + count_at, 0x7FFFFFFF);
  auto r = tt::dec<BrowseResult>(inflated, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(tt::err_text(r.error()), "BadDecodingError: failed to fill whole buffer");
}

TEST(SegmentedReader, EndsAndFailuresOfTheSource) {
  const EncodingContext ctx;
  const Bytes wire = tt::enc(UAString("abcdefgh"));
  {
    // The data ends inside the string.
    Pieces more;
    more.rest = std::span<const std::uint8_t>(wire).subspan(6, 3);
    more.piece = 2;
    BinaryReader r(std::span<const std::uint8_t>(wire).first(6), more);
    auto s = UAString::decode_binary(r, ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(tt::err_text(s.error()), "BadDecodingError: failed to fill whole buffer");
  }
  {
    // A later segment that cannot be read fails the value with that segment's failure.
    Pieces more;
    more.rest = std::span<const std::uint8_t>(wire).subspan(6);
    more.piece = 64;
    more.failure = Error::with_kind(StatusCode::BadDecodingError, "StatusCode BadTcpMessageTypeInvalid",
                                    ErrorContextKind::Io);
    BinaryReader r(std::span<const std::uint8_t>(wire).first(6), more);
    auto s = UAString::decode_binary(r, ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), *more.failure);
  }
  {
    // Invalid UTF-8 that straddles two segments is refused like contiguous text.
    const Bytes bad = {3, 0, 0, 0, 'a', 0xC3, 0x28};
    Pieces more;
    more.rest = std::span<const std::uint8_t>(bad).subspan(6);
    more.piece = 1;
    BinaryReader r(std::span<const std::uint8_t>(bad).first(6), more);
    auto s = UAString::decode_binary(r, ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().context.starts_with("Decoded string was not valid UTF-8")) << s.error().context;
  }
}

TEST(SegmentedWriter, SplitsValuesOverSegmentsOfAnySize) {
  const EncodingContext ctx;
  const Variant value = mixed_value();
  const Bytes wire = tt::enc(value);
  for (std::size_t size : {1u, 2u, 3u, 7u, 16u, 1000u}) {
    Segments sink(size, wire.size());
    {
      BinaryWriter w(sink);
      ASSERT_TRUE(value.encode_binary(w, ctx));
      ASSERT_TRUE(w.finish());
      EXPECT_EQ(w.written(), wire.size());
    }
    EXPECT_EQ(sink.joined(), wire) << "segment size " << size;
  }
  // A sink that takes fewer bytes refuses the rest: "failed to write whole buffer", at the write
  // or, for a value staged across the last boundary, at finish.
  for (std::size_t total : {std::size_t{0}, std::size_t{1}, wire.size() / 2, wire.size() - 1}) {
    Segments sink(3, total);
    BinaryWriter w(sink);
    auto r = value.encode_binary(w, ctx);
    const bool finished = w.finish();
    EXPECT_FALSE(r && finished) << "total " << total;
    if (!r) {
      EXPECT_EQ(tt::err_text(r.error()), "BadEncodingError: failed to write whole buffer");
    }
  }
}

TEST(BufferWriter, WritesInPlaceAndNeverGrows) {
  const EncodingContext ctx;
  const Variant value(Array(std::vector<std::int32_t>(1000, 7)));
  Bytes buffer(value.byte_len(ctx));
  auto n = encode_into(value, std::span<std::uint8_t>(buffer), ctx);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buffer.size());
  EXPECT_EQ(buffer, tt::enc(value));
  Bytes small(buffer.size() - 1);
  auto refused = encode_into(value, std::span<std::uint8_t>(small), ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tt::err_text(refused.error()), "BadEncodingError: failed to write whole buffer");
}

// The byte buffer grows without a fill: what it holds after the writer is exactly what the other
// writers produce, whether it started empty, reserved, or with bytes of its own, and the limit holds.
TEST(ByteBufferWriter, GrowsWithoutFillAndWritesTheSameBytes) {
  const EncodingContext ctx;
  const Variant value(Array(std::vector<std::int32_t>{1, -2, 3, 0x7FFFFFFF, 5, 6, 7, 8, 9, 10}));
  const Bytes expected = tt::enc(value);
  for (std::size_t reserved : {std::size_t{0}, std::size_t{3}, expected.size(), expected.size() + 100}) {
    ByteBuffer out{0xAB, 0xCD};
    out.reserve(reserved);
    {
      BinaryWriter w(out);
      ASSERT_TRUE(value.encode_binary(w, ctx));
      ASSERT_TRUE(value.encode_binary(w, ctx));  // grows again past the first value
      EXPECT_EQ(w.written(), 2 * expected.size());
    }
    ASSERT_EQ(out.size(), 2 + 2 * expected.size()) << reserved;
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 2)) << reserved;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 2 + expected.size())) << reserved;
  }
  auto whole = encode_to_vec(value, ctx);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(whole->begin(), whole->end(), expected.begin(), expected.end()));

  ByteBuffer limited;
  limited.reserve(64);  // room beyond the limit is not handed out
  {
    BinaryWriter w(limited, 5);
    EXPECT_TRUE(w.write<std::uint32_t>(1));
    EXPECT_FALSE(w.write<std::uint32_t>(2));
  }
  EXPECT_EQ(limited.size(), 4u);
}

}  // namespace encoding_test
