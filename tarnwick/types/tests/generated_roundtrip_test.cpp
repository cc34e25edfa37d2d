// Round trips of every registered structure, driven by the decoder table: each type once with all
// fields at their defaults and once populated (strings, arrays both null and filled, nested records,
// bodies inside ExtensionObjects), checking byte_len against the bytes written and decoding through
// the loader under both of the type's ids.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "structs/field_kinds.hpp"
#include "tarnwick/types/generated/type_table.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/loader.hpp"
#include "tarnwick/types/structs/request_header.hpp"

namespace tarnwick_types::generated_roundtrip_test {
namespace {

using namespace structs_detail;

// The primary template is declared but not defined, so a field type without a specialization below
// cannot build instead of quietly getting a default. The salt makes neighbouring fields differ, so
// a value read into the wrong field of the same type shows up as unequal; bool, XmlElement and
// StatusCode ignore it.
template <class T>
T sample(int salt);

template <>
bool sample<bool>(int) { return true; }
// The signed samples are negative and the 8, 16 and 32-bit unsigned ones lie above the signed
// maximum of their width (200 is above 127, 60000 above 32767), so a read with the wrong
// signedness changes the value. The 64-bit samples do not fit in 32 bits, which exposes
// truncation.
template <>
std::int8_t sample<std::int8_t>(int s) { return static_cast<std::int8_t>(-3 - s); }
template <>
std::uint8_t sample<std::uint8_t>(int s) { return static_cast<std::uint8_t>(200 + s); }
template <>
std::int16_t sample<std::int16_t>(int s) { return static_cast<std::int16_t>(-300 - s); }
template <>
std::uint16_t sample<std::uint16_t>(int s) { return static_cast<std::uint16_t>(60000 + s); }
template <>
std::int32_t sample<std::int32_t>(int s) { return -70000 - s; }
template <>
std::uint32_t sample<std::uint32_t>(int s) { return 4000000000u + static_cast<std::uint32_t>(s); }
template <>
std::int64_t sample<std::int64_t>(int s) { return -5000000000LL - s; }
template <>
std::uint64_t sample<std::uint64_t>(int s) { return 9000000000ULL + static_cast<std::uint64_t>(s); }
template <>
float sample<float>(int s) { return 1.5f + static_cast<float>(s); }
template <>
double sample<double>(int s) { return 2.25 + s; }
template <>
UAString sample<UAString>(int s) { return UAString("text-" + std::to_string(s)); }
template <>
ByteString sample<ByteString>(int s) { return ByteString({1, 2, static_cast<std::uint8_t>(s)}); }
template <>
XmlElement sample<XmlElement>(int) { return XmlElement(std::string_view("<a/>")); }
template <>
DateTime sample<DateTime>(int s) { return DateTime::from_ticks(133'000'000'000'000'000LL + s); }
template <>
Guid sample<Guid>(int s) {
  return Guid::from_fields(0x12345678u + static_cast<std::uint32_t>(s), 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8});
}
template <>
NodeId sample<NodeId>(int s) { return NodeId(2, "node-" + std::to_string(s)); }
// Sets both the namespace URI and the server index, so both optional parts of the expanded form
// are on the wire.
template <>
ExpandedNodeId sample<ExpandedNodeId>(int s) {
  return ExpandedNodeId(NodeId(1, static_cast<std::uint32_t>(1000 + s)), UAString("urn:sample"), 2);
}
template <>
StatusCode sample<StatusCode>(int) { return StatusCode::BadNodeIdUnknown; }
template <>
QualifiedName sample<QualifiedName>(int s) { return QualifiedName(3, UAString("name-" + std::to_string(s))); }
template <>
LocalizedText sample<LocalizedText>(int s) { return LocalizedText(UAString("en"), UAString("t" + std::to_string(s))); }
// The body is a Range, and populate() looks for exactly that type in a RequestHeader's additional
// header. Choosing another structure here means changing that step too.
template <>
ExtensionObject sample<ExtensionObject>(int s) {
  Range r;
  r.low = -s;
  r.high = 100.0 + s;
  return ExtensionObject::from(std::move(r));
}
template <>
Variant sample<Variant>(int s) { return Variant(static_cast<std::int32_t>(s)); }
// Fills the value, status and source timestamp and leaves the remaining members at their defaults,
// so set and unset members are mixed in one record.
template <>
DataValue sample<DataValue>(int s) {
  DataValue v(Variant(0.5 + s));
  v.status = StatusCode::GoodClamped;
  v.source_timestamp = DateTime::from_ticks(133'000'000'000'000'000LL);
  return v;
}
template <>
DiagnosticInfo sample<DiagnosticInfo>(int s) {
  DiagnosticInfo d;
  d.symbolic_id = s;
  d.additional_info = UAString("info");
  return d;
}
template <>
NumericRange sample<NumericRange>(int s) {
  return NumericRange::range(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s + 4));
}

// Declared ahead because populate_field() and populate() call each other for nested records.
void populate(const StructDesc& desc, void* rec, int depth);

// Fills one field through its descriptor. with_builtin() turns the field kind into a C++ type and
// reports whether it did; enumerations, flag sets and nested structures fall through to the
// switch, which writes through a raw field pointer because their C++ type is not known here.
void populate_field(const FieldDesc& f, void* rec, int salt, int depth) {
  bool builtin = with_builtin(f.kind, [&]<class T>(Tag<T>) {
    if (f.is_array()) {
      // Alternate null, empty and filled arrays across the fields of a record.
      auto& v = at<Vec<T>>(rec, f);
      // A salt divisible by 3 leaves the array null, a remainder of 1 makes it empty and 2 gives
      // two elements. Salt 5, for example, stores sample(5) and sample(6), while salt 6 stores
      // nothing.
      if (salt % 3 == 1) {
        v.emplace();
      } else if (salt % 3 == 2) {
        v.emplace();
        v->push_back(sample<T>(salt));
        v->push_back(sample<T>(salt + 1));
      }
    } else {
      at<T>(rec, f) = sample<T>(salt);
    }
  });
  if (builtin) return;
  switch (f.kind) {
    case FieldKind::Enum: {
      // The last listed value is one the decoder accepts, which an invented number might not be.
      // It needs a descriptor with at least one value.
      std::int32_t v = f.enumeration->values.back().value;
      std::memcpy(field_ptr(rec, f), &v, sizeof v);
      break;
    }
    case FieldKind::OptionSet: {
      // Sets just the known bits, because decoding drops the unknown ones and the record would
      // then come back unequal. The copy takes the first width bytes of the 64-bit value, which
      // are its low bytes on a little-endian host.
      std::uint64_t bits = f.flags->known;
      std::memcpy(field_ptr(rec, f), &bits, f.flags->width);
      break;
    }
    case FieldKind::Struct:
      if (!f.is_array()) {
        populate(*f.record, field_ptr(rec, f), depth + 1);
      } else if (salt % 3 != 0 && depth < 3) {
        f.record->vec->make_empty(field_ptr(rec, f), 2);
        if (salt % 3 == 2) {
          // An element is populated as soon as it is appended, so its pointer is no longer in use
          // when the next append may move the elements.
          populate(*f.record, f.record->vec->emplace_back(field_ptr(rec, f)), depth + 1);
          populate(*f.record, f.record->vec->emplace_back(field_ptr(rec, f)), depth + 1);
        }
      }
      break;
    default: break;
  }
}

// Fills a whole record field by field. Argument is set by hand because its value rank and
// dimension count depend on each other: rank 2 goes with the two dimensions {3, 4}, whereas
// independent samples would give a negative rank whose dimensions are not sent.
void populate(const StructDesc& desc, void* rec, int depth) {
  if (&desc == &Argument::desc) {
    auto& a = *static_cast<Argument*>(rec);
    a.name = "arg";
    a.data_type = NodeId::ns0(11);
    a.value_rank = 2;
    a.array_dimensions = std::vector<std::uint32_t>{3, 4};
    a.description = LocalizedText(UAString("en"), UAString("an argument"));
    return;
  }
  int salt = 0;
  // Fields count from 1 and the depth is added, so the same record gets other array states when
  // nested. Its first field has salt 1 (an empty array) at depth 0 and salt 2 (a filled one) at
  // depth 1.
  for (const FieldDesc& f : desc.fields) populate_field(f, rec, ++salt + depth, depth);
  // Descriptors are compared by address, so this also catches a RequestHeader reached through the
  // header field of a request.
  if (&desc != &RequestHeader::desc) return;
  // A request's additional header is read back as the bytes it came in, not as its type.
  auto& header = static_cast<RequestHeader*>(rec)->additional_header;
  if (const Range* range = header.as<Range>()) {
    auto bytes = encode_to_vec(*range, EncodingContext());
    header = ExtensionObject::from(ByteStringBody(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                                  NodeId::ns0(Range::desc.binary_encoding_id)));
  }
}

// Lists each descriptor once, in table order. The table names a type under two ids, and
// insert().second is true just for the first of them.
std::vector<const StructDesc*> registered() {
  std::vector<const StructDesc*> out;
  std::set<const StructDesc*> seen;
  for (const auto& e : generated_type_entries()) {
    if (seen.insert(e.desc).second) out.push_back(e.desc);
  }
  return out;
}

// Encodes the body once and loads the same bytes under the data type id and the binary encoding
// id. A failed ASSERT returns from this helper alone, so the calling loop still goes on to the
// next type, and the trace names the type and variant that failed.
void check_round_trip(const StructDesc& desc, const DynEncodable& body, const char* what) {
  SCOPED_TRACE(std::string(desc.name) + " " + what);
  EncodingContext ctx;
  std::vector<std::uint8_t> bytes;
  {
    // The writer is gone before the vector is measured and read, so anything its destructor still
    // does to the vector is counted.
    BinaryWriter w(bytes);
    auto e = body.encode_binary(w, ctx);
    ASSERT_TRUE(e) << e.error().fmt_text();
  }
  EXPECT_EQ(body.byte_len(ctx), bytes.size());
  for (std::uint32_t id : {desc.data_type_id, desc.binary_encoding_id}) {
    BinaryReader r(bytes);
    // The result has two layers: the outer one is empty when the loader does not know the id, the
    // inner one holds the decoded body or the decoding error.
    auto loaded = generated_type_loader()->load(NodeId::ns0(id), r, ctx, true, static_cast<std::int32_t>(bytes.size()));
    ASSERT_TRUE(loaded.has_value()) << id;
    ASSERT_TRUE(*loaded) << loaded->error().fmt_text();
    // Leftover bytes would mean the decoder skipped a field, even if the records compared equal.
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ((**loaded)->type_name(), body.type_name());
    EXPECT_TRUE((**loaded)->dyn_eq(body)) << debug_text(***loaded) << "\n" << debug_text(body);
  }
  EXPECT_TRUE(body.clone_box()->dyn_eq(body));
}

// The 588 entries are the 294 structures under two ids each. Adding a structure means raising both
// counts, and the first or last id as well if the new ids fall outside 96 to 32825.
TEST(GeneratedTypes, TableHoldsEveryTypeUnderBothIds) {
  auto entries = generated_type_entries();
  EXPECT_EQ(entries.size(), 588u);
  EXPECT_EQ(registered().size(), 294u);
  EXPECT_EQ(entries.front().id, 96u);
  EXPECT_EQ(entries.back().id, 32825u);
  // The strict comparison rules out duplicate ids as well as a wrong order.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].id, entries[i].id);
  EXPECT_EQ(find_registered_type(96), &RolePermissionType::desc);
  EXPECT_EQ(find_registered_type(128), &RolePermissionType::desc);
  EXPECT_EQ(find_registered_type(124), &DataSetMetaDataType::desc);
  EXPECT_EQ(find_registered_type(14844), &StructureField::desc);
  EXPECT_EQ(find_registered_type(17537), &AdditionalParametersType::desc);
  EXPECT_EQ(find_registered_type(32824), &HistoryModifiedEvent::desc);
  EXPECT_EQ(find_registered_type(298), &Argument::desc);
  EXPECT_EQ(find_registered_type(1), nullptr);
}

TEST(GeneratedTypes, EveryTypeRoundTripsWithDefaults) {
  for (const StructDesc* desc : registered()) {
    std::unique_ptr<DynEncodable> body(desc->ops->create_body());
    // A rank below 1 always travels with an empty dimension list, so start from one.
    if (desc == &Argument::desc) static_cast<Argument&>(*body).array_dimensions.emplace();
    check_round_trip(*desc, *body, "defaults");
  }
}

TEST(GeneratedTypes, EveryTypeRoundTripsPopulated) {
  for (const StructDesc* desc : registered()) {
    std::unique_ptr<DynEncodable> body(desc->ops->create_body());
    // dynamic_cast to void* yields the start of the complete object. populate() casts that address
    // back to the concrete record and locates fields from it, so the address of a base subobject
    // would not do.
    populate(*desc, dynamic_cast<void*>(body.get()), 0);
    check_round_trip(*desc, *body, "populated");
    // Guards against populate() changing nothing, which would make this test a second run of the
    // defaults. A type without fields has nothing to change and is left out.
    if (!desc->fields.empty()) {
      std::unique_ptr<DynEncodable> plain(desc->ops->create_body());
      EXPECT_FALSE(plain->dyn_eq(*body)) << desc->name;
    }
  }
}

// The records that come in arrays have a decoder unrolled over their table; the shared field loop
// must read any input the same way: the same record from good bytes, and from cut or altered bytes
// the same record or the same error (string lengths and bytes past the limits, non-ASCII and invalid
// UTF-8 text, unknown enumeration values and NodeId forms, data ending anywhere).
TEST(GeneratedTypes, UnrolledDecodersReadAsTheSharedLoop) {
  // The second context makes limits trip on good bytes: populated arrays have two elements against
  // a limit of one, and "text-1" is exactly 6 bytes long while "text-10" is 7.
  const EncodingContext contexts[] = {EncodingContext(), EncodingContext([] {
                                        DecodingOptions o;
                                        o.max_string_length = 6;
                                        o.max_array_length = 1;
                                        return o;
                                      }())};
  std::size_t unrolled = 0;
  for (const StructDesc* desc : registered()) {
    if (!desc->decode) continue;
    ++unrolled;
    SCOPED_TRACE(desc->name);
    // Works on a copy, so the registered descriptor keeps its decoder. Clearing decode sends this
    // record through the shared loop; nested records are still reached by their original
    // descriptors.
    StructDesc shared = *desc;
    shared.decode = nullptr;
    std::unique_ptr<DynEncodable> body(desc->ops->create_body());
    populate(*desc, dynamic_cast<void*>(body.get()), 0);
    std::vector<std::uint8_t> good;
    {
      BinaryWriter w(good);
      ASSERT_TRUE(body->encode_binary(w, EncodingContext()));
    }
    // Decodes the same bytes through both descriptors into fresh records. On success the records
    // and the end positions must match; on failure the error texts must, and the partly filled
    // records are not compared.
    auto agree = [&](std::span<const std::uint8_t> bytes, const EncodingContext& ctx, const std::string& what) {
      std::unique_ptr<DynEncodable> a(desc->ops->create_body());
      std::unique_ptr<DynEncodable> b(desc->ops->create_body());
      BinaryReader ra(bytes);
      BinaryReader rb(bytes);
      auto ea = decode_record_into(*desc, dynamic_cast<void*>(a.get()), ra, ctx);
      auto eb = decode_record_into(shared, dynamic_cast<void*>(b.get()), rb, ctx);
      // The message is built when exactly one side failed, so the conditional picks the side that
      // holds an error.
      ASSERT_EQ(ea.has_value(), eb.has_value()) << what << (ea ? eb.error() : ea.error()).fmt_text();
      if (ea) {
        EXPECT_TRUE(a->dyn_eq(*b)) << what;
        EXPECT_EQ(ra.position(), rb.position()) << what;
      } else {
        EXPECT_EQ(ea.error().fmt_text(), eb.error().fmt_text()) << what;
      }
    };
    for (const EncodingContext& ctx : contexts) {
      agree(good, ctx, "whole");
      for (std::size_t cut = 0; cut < good.size(); ++cut) {
        agree(std::span<const std::uint8_t>(good).first(cut), ctx, "cut at " + std::to_string(cut));
      }
      for (std::size_t at = 0; at < good.size(); ++at) {
        // 0xFF cannot occur in UTF-8, 0x80 is a continuation byte without a start, 0xC3 starts a
        // two-byte sequence, and 0x07 is plain ASCII. In a length or enumeration the same bytes
        // give negative, large or unlisted numbers.
        for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0xC3}, std::uint8_t{0x07}}) {
          std::vector<std::uint8_t> bad = good;
          bad[at] = b;
          agree(bad, ctx, "byte " + std::to_string(at) + " = " + std::to_string(b));
        }
      }
    }
  }
  // Pins how many records have their own decoder, so the loop cannot pass by skipping them. Adding
  // or removing such a decoder changes this number.
  EXPECT_EQ(unrolled, 66u);
}

TEST(GeneratedTypes, IdentityOperations) {
  for (const StructDesc* desc : registered()) {
    std::unique_ptr<DynEncodable> body(desc->ops->create_body());
    EXPECT_EQ(body->binary_encoding_id(), ExpandedNodeId(NodeId::ns0(desc->binary_encoding_id)));
    EXPECT_EQ(body->data_type_id(), ExpandedNodeId(NodeId::ns0(desc->data_type_id)));
    EXPECT_EQ(body->override_encoding(), 255);
    EXPECT_EQ(body->type_name(), std::string_view(desc->type_name));
  }
}

}  // namespace
}  // namespace tarnwick_types::generated_roundtrip_test
