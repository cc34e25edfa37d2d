#include "test_util.hpp"
#include "tarnwick/types/structs/loader.hpp"

namespace extension_object_test {

using namespace tarnwick_types;
using tt::Bytes;

namespace {

// A small structure standing in for a generated one: a u32 and a nested ExtensionObject.
struct Sample : DynEncodableBase<Sample> {
  std::uint32_t value = 0;
  ExtensionObject inner;

  void fmt_debug(DebugWriter& w) const override {
    DebugScope s(w, DebugScope::Kind::Record, "Sample");
    s.field("value", value);
    s.field("inner", inner);
  }
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const override {
    if (auto e = w.write<std::uint32_t>(value); !e) return e;
    return inner.encode_binary(w, ctx);
  }
  std::size_t byte_len(const EncodingContext& ctx) const override { return 4 + inner.byte_len(ctx); }
  ExpandedNodeId binary_encoding_id() const override { return ExpandedNodeId(NodeId(0, 5002u)); }
  ExpandedNodeId data_type_id() const override { return ExpandedNodeId(NodeId(0, 5000u)); }
  std::string_view type_name() const override { return "Sample"; }
  friend bool operator==(const Sample& a, const Sample& b) { return a.value == b.value && a.inner == b.inner; }
};

class SampleLoader : public TypeLoader {
 public:
  std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId& id, BinaryReader& r,
                                                                   const EncodingContext& ctx, bool,
                                                                   std::int32_t) const override {
    if (id != NodeId(0, 5002u) && id != NodeId(0, 5000u)) return std::nullopt;
    Sample s;
    auto v = r.read<std::uint32_t>();
    if (!v) return EncodingResult<std::unique_ptr<DynEncodable>>(fail(v.error()));
    s.value = *v;
    auto inner = ExtensionObject::decode_binary(r, ctx);
    if (!inner) return EncodingResult<std::unique_ptr<DynEncodable>>(fail(inner.error()));
    s.inner = std::move(*inner);
    return EncodingResult<std::unique_ptr<DynEncodable>>(std::make_unique<Sample>(std::move(s)));
  }
  LoaderPriority priority() const override { return LoaderPriority::first(); }
};

EncodingContext sample_ctx(std::uint64_t depth = 10, std::uint64_t max_bytes = 1000) {
  DecodingOptions o;
  o.max_decoding_depth = depth;
  o.max_byte_string_length = max_bytes;
  auto loaders = std::make_shared<TypeLoaderList>();
  loaders->push_back(std::make_shared<SampleLoader>());
  loaders->push_back(fallback_type_loader());
  return EncodingContext(nullptr, loaders, o);
}

ExtensionObject nested_samples(int levels) {
  ExtensionObject e;
  for (int i = 0; i < levels; ++i) {
    Sample s;
    s.value = static_cast<std::uint32_t>(i);
    s.inner = std::move(e);
    e = ExtensionObject::from(std::move(s));
  }
  return e;
}

}  // namespace

TEST(ExtensionObject, EmptyAndFallbackBodies) {
  EXPECT_EQ(tt::enc(ExtensionObject()), (Bytes{0, 0, 0}));
  std::size_t consumed = 0;
  auto none = tt::dec<ExtensionObject>(Bytes{0x00, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, EncodingContext(), &consumed);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(consumed, 7u);
  auto bad = tt::dec<ExtensionObject>(Bytes{0x00, 0x01, 0x03});
  EXPECT_EQ(tt::err_text(bad.error()), "BadDecodingError: Invalid encoding type 3 in stream");
  // Unknown binary bodies are kept as bytes and written back unchanged.
  Bytes unknown{0x01, 0x00, 0x39, 0x30, 0x01, 3, 0, 0, 0, 7, 8, 9};
  auto raw = tt::dec<ExtensionObject>(unknown);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->as<ByteStringBody>());
  EXPECT_EQ(raw->as<ByteStringBody>()->raw, (Bytes{7, 8, 9}));
  EXPECT_EQ(tt::enc(*raw), unknown);
  // XML bodies likewise.
  Bytes xml{0x00, 0x05, 0x02, 5, 0, 0, 0, '<', 'a', '/', '>', ' '};
  auto x = tt::dec<ExtensionObject>(xml);
  ASSERT_TRUE(x);
  ASSERT_TRUE(x->as<XmlBody>());
  EXPECT_EQ(x->as<XmlBody>()->tag_name, "XmlElement");
  EXPECT_EQ(tt::enc(*x), xml);
  EXPECT_EQ(*x, ExtensionObject(*x));
  EXPECT_NE(*x, *raw);
}

TEST(ExtensionObject, LoadersInOrder) {
  auto ctx = EncodingContext(nullptr, std::make_shared<TypeLoaderList>(), DecodingOptions());
  auto r = tt::dec<ExtensionObject>(Bytes{0x01, 0x00, 0x39, 0x30, 0x01, 1, 0, 0, 0, 7}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(tt::err_text(r.error()), "BadDecodingError: No type loader defined for i=12345");
  ExtensionObject e = nested_samples(2);
  tt::round_trip(e, sample_ctx());
  Bytes b = tt::enc(e, sample_ctx());
  auto back = tt::dec<ExtensionObject>(b, sample_ctx());
  ASSERT_TRUE(back->as<Sample>());
  EXPECT_EQ(back->as<Sample>()->value, 1u);
  EXPECT_EQ(debug_text(*back), "ExtensionObject { body: Some(Sample { value: 1, inner: ExtensionObject { body: "
                               "Some(Sample { value: 0, inner: ExtensionObject { body: None } }) } }) }");
}

TEST(ExtensionObject, DepthGuard) {
  auto zero = tt::dec<ExtensionObject>(tt::enc(ExtensionObject(), sample_ctx()), sample_ctx(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().context, "Decoding in stream aborted due maximum recursion depth being reached");
  Bytes two = tt::enc(nested_samples(2), sample_ctx());
  Bytes one = tt::enc(nested_samples(1), sample_ctx());
  EXPECT_FALSE(tt::dec<ExtensionObject>(one, sample_ctx(1)));  // the empty inner object is a second level
  EXPECT_TRUE(tt::dec<ExtensionObject>(one, sample_ctx(2)));
  EXPECT_FALSE(tt::dec<ExtensionObject>(two, sample_ctx(2)));
  EXPECT_TRUE(tt::dec<ExtensionObject>(two, sample_ctx(3)));
  // An ExtensionObject inside a Variant inside a Variant: all three levels count.
  Variant v = Variant::from_variant(Variant(nested_samples(0)));
  Bytes vb = tt::enc(v, sample_ctx());
  EXPECT_TRUE(tt::dec<Variant>(vb, sample_ctx(2)));
  EXPECT_FALSE(tt::dec<Variant>(vb, sample_ctx(1)));
}

TEST(ExtensionObject, BodyLengthIsBoundedAndIsolated) {
  // Announced length above the byte-string limit: refused before reading.
  Bytes big{0x01, 0x00, 0x39, 0x30, 0x01, 0xFF, 0xFF, 0xFF, 0x7F};
  auto r = tt::dec<ExtensionObject>(big, sample_ctx(10, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadDecodingError);
  // Announced length within the limit but beyond the data.
  Bytes short_body{0x01, 0x00, 0x39, 0x30, 0x01, 50, 0, 0, 0, 1, 2};
  EXPECT_FALSE(tt::dec<ExtensionObject>(short_body, sample_ctx()));
  // A Sample body announced with 8 bytes where its decoder reads 7: the trailing byte is skipped
  // and the following value decodes in step.
  Bytes padded{0x01, 0x00, 0x8A, 0x13, 0x01, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0xEE};
  padded.push_back(0x2A);  // the next value: a Byte
  BinaryReader rd(padded);
  auto e = ExtensionObject::decode_binary(rd, sample_ctx());
  ASSERT_TRUE(e) << e.error().fmt_text();
  EXPECT_EQ(e->as<Sample>()->value, 5u);
  EXPECT_EQ(*rd.read<std::uint8_t>(), 0x2A);
  // A body decoder cannot read past its announced length.
  Bytes truncated{0x01, 0x00, 0x8A, 0x13, 0x01, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(tt::dec<ExtensionObject>(truncated, sample_ctx()));
}

// A structure longer than the byte-string limit is still a structure: the body limit, where one is
// set, decides whether it is decoded into its type or kept as its bytes.
TEST(ExtensionObject, BodyLimitAndNotTheByteStringLimitDecidesDecoding) {
  // Sample { 7, no inner }: 4 + 3 bytes of body.
  Sample s;
  s.value = 7;
  const Bytes wire = tt::enc(ExtensionObject::from(s), sample_ctx());
  struct Case {
    const char* what;
    std::uint64_t byte_string_limit;
    std::uint64_t body_limit;
    bool decoded;
  };
  for (const Case& c : {Case{"no body limit, within the byte-string limit", 100, 0, true},
                        Case{"no body limit, past the byte-string limit", 6, 0, false},
                        Case{"past the byte-string limit, within the body limit", 6, 7, true},
                        Case{"past the body limit", 100, 6, false}}) {
    auto ctx = sample_ctx(10, c.byte_string_limit);
    DecodingOptions o = ctx.options();
    o.max_body_length = c.body_limit;
    EncodingContext limited(nullptr, ctx.type_loaders_ptr(), o);
    auto back = tt::dec<ExtensionObject>(wire, limited);
    ASSERT_TRUE(back) << c.what;
    if (c.decoded) {
      ASSERT_TRUE(back->as<Sample>()) << c.what;
      EXPECT_EQ(back->as<Sample>()->value, 7u) << c.what;
    } else {
      EXPECT_TRUE(back->as<ByteStringBody>()) << c.what;
    }
  }
}

TEST(ExtensionObject, EncodingIdResolution) {
  struct Remote : Sample {
    ExpandedNodeId binary_encoding_id() const override {
      return ExpandedNodeId(NodeId(0, 1u), UAString("urn:remote"), 0);
    }
    std::unique_ptr<DynEncodable> clone_box() const override { return std::make_unique<Remote>(*this); }
  };
  auto e = ExtensionObject::from(Remote{});
  auto r = encode_to_vec(e, sample_ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(tt::err_text(r.error()), "BadEncodingError: Unknown encoding ID: svr=0;nsu=urn:remote;i=1");
  auto map = std::make_shared<NamespaceMap>();
  map->add_namespace("urn:remote");
  EncodingContext ctx(map, sample_ctx().type_loaders_ptr(), DecodingOptions());
  Bytes b = tt::enc(e, ctx);
  EXPECT_EQ(b[0], 0x01);  // four-byte form: namespace 1, id 1
  EXPECT_EQ(b[1], 1);
}

namespace {
struct RankOnly : TypeLoader {
  explicit RankOnly(LoaderPriority p) : p(p) {}
  std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId&, BinaryReader&,
                                                                   const EncodingContext&, bool,
                                                                   std::int32_t) const override {
    return std::nullopt;
  }
  LoaderPriority priority() const override { return p; }
  LoaderPriority p;
};
}  // namespace

TEST(TypeLoaders, DefaultListAndRankedInsertion) {
  auto list = default_type_loaders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], generated_type_loader());
  EXPECT_EQ(list[1], fallback_type_loader());
  auto rank5 = std::make_shared<RankOnly>(LoaderPriority::ranked(5));
  auto early = std::make_shared<RankOnly>(LoaderPriority::early());
  auto first = std::make_shared<RankOnly>(LoaderPriority::first());
  auto last = std::make_shared<RankOnly>(LoaderPriority::last());
  add_type_loader(list, rank5);
  add_type_loader(list, early);
  add_type_loader(list, first);  // after the generated loader, which ranks first too
  add_type_loader(list, last);   // after the fallback loader
  const TypeLoaderList expected{generated_type_loader(), first, early, rank5, fallback_type_loader(), last};
  EXPECT_EQ(list, expected);
}

TEST(TypeLoaders, LoaderAddedToOneContextOnly) {
  // A Sample body under its encoding id: the Sample loader decodes it, the default list keeps it raw.
  const Bytes body = tt::enc(nested_samples(1), sample_ctx());
  EncodingContext with_sample;
  EncodingContext plain;
  with_sample.add_type_loader(std::make_shared<SampleLoader>());
  ASSERT_EQ(with_sample.type_loaders().size(), 3u);
  EXPECT_EQ(plain.type_loaders().size(), 2u);
  EXPECT_EQ(EncodingContext().type_loaders().size(), 2u);

  auto typed = tt::dec<ExtensionObject>(body, with_sample);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->as<Sample>());
  auto raw = tt::dec<ExtensionObject>(body, plain);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->as<ByteStringBody>());
}

}  // namespace extension_object_test
