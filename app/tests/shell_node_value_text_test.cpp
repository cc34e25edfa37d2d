// Value and attribute texts of the node page: scalars, bit names, engineering units and the
// attribute rows a Read of a node gives.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "lumvar/app/shell/node/value_text.hpp"

namespace lumvar::app::shell::node {
namespace {

using opc_core::DataValue;
using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::NodeId;
using opc_core::StatusCode;

// Checks how values read from a node become text: single scalars and bit masks, then the
// engineering unit structures decoded from their bytes, then whole rows through
// node_attribute_text. Small builders make the inputs: range_body and eu_body write the binary
// bodies, extension wraps them, and result pairs a value with its attribute and status. Rows are
// compared as styled segments where the style matters, and through joined where the text is
// enough. The properties passed in also shape the Value row, since the range sets its decimals.
std::string joined(const std::vector<TextSegment>& segs) {
  std::string out;
  for (const auto& s : segs) out += s.text;
  return out;
}

TEST(ScalarValueText, EveryKindGroup) {
  struct Case {
    EngineScalar value;
    std::string text;
  };
  // A String is quoted, so that a null one, shown as a bare null, differs from the text "null".
  // The largest UInt64 would turn into -1 if it went through a signed type. DateTime, Guid and
  // LocalizedText give just their type's name here.
  const std::vector<Case> cases = {
      {true, "true"},
      {std::int8_t{-5}, "-5"},
      {std::uint8_t{200}, "200"},
      {std::int64_t{-1200000}, "-1200000"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {1.5f, "1.5"},
      {2.25, "2.25"},
      {std::optional<std::string>("a;b"), "\"a;b\""},
      {std::optional<std::string>(), "null"},
      {opc_core::DateTime{5}, "DateTime"},
      {opc_core::Guid{}, "Guid"},
      {opc_core::LocalizedText{}, "LocalizedText"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_value_text(c.value), c.text) << c.text;
}

// Names come out in order of their bits, lowest first, and bits without a name are skipped.
TEST(BitNames, AccessLevelAndEventNotifier) {
  EXPECT_EQ(access_level_text(0), "none");
  // 133 is 128 + 4 + 1, so bits 0, 2 and 7 are set.
  EXPECT_EQ(access_level_text(133), "CurrentRead, HistoryRead");  // bit 7 has no name
  EXPECT_EQ(access_level_text(0x7F),
            "CurrentRead, CurrentWrite, HistoryRead, HistoryWrite, SemanticChange, StatusWrite, TimestampWrite");
  EXPECT_EQ(event_notifier_text(0b1101), "SubscribeToEvents, HistoryRead, HistoryWrite");
  // Bit 1 is set but has no name in EventNotifier, so the text is the same as for 0.
  EXPECT_EQ(event_notifier_text(0b0010), "none");
}

TEST(AttributeNames, StandardIdsAndOutside) {
  EXPECT_EQ(attribute_name(1), "NodeId");
  EXPECT_EQ(attribute_name(13), "Value");
  EXPECT_EQ(attribute_name(19), "MinimumSamplingInterval");
  EXPECT_EQ(attribute_name(27), "AccessLevelEx");
  // One past the last named id; the number is shown so that the attribute can still be told apart.
  EXPECT_EQ(attribute_name(28), "Attribute 28");
}

// Builds the body of an OPC UA Range: two doubles, low then high, each with its lowest byte first.
// Shifting the bit pattern gives that order on any host. For 5.0, 0x4014000000000000, the bytes
// are six zeros, then 0x14 and 0x40.
opc_core::Bytes range_body(double lo, double hi) {
  opc_core::Bytes b(16);
  const auto a = std::bit_cast<std::uint64_t>(lo), c = std::bit_cast<std::uint64_t>(hi);
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
    b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return b;
}

// Sets the body and nothing else, so the decoders under test have to work from the bytes alone.
// Without a value the object has no body, which differs from an empty one.
EngineValue extension(std::optional<opc_core::Bytes> body) {
  opc_core::ExtensionObject eo;
  eo.body = std::move(body);
  return EngineValue(EngineScalar(opc_core::Box<opc_core::ExtensionObject>(std::move(eo))));
}

// Writes an OPC UA String: a four-byte length, lowest byte first, then the bytes. Null has length
// -1 and no bytes, so it is FF FF FF FF, while an empty string is four zeros. The cast to unsigned
// comes before the shift so that -1 is shifted as a plain bit pattern.
void put_string(opc_core::Bytes& b, std::optional<std::string> s) {
  const std::int32_t n = s ? static_cast<std::int32_t>(s->size()) : -1;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i)));
  if (s) b.insert(b.end(), s->begin(), s->end());
}

// Builds an EUInformation body up to its display name: the namespace URI, the unit id, then a
// LocalizedText whose mask says which parts follow, bit 0 for the locale and bit 1 for the text.
// The description that follows in the standard is left out, so the reader must not ask for it. A
// part is dropped when its bit is clear, whatever was passed.
opc_core::Bytes eu_body(std::optional<std::string> uri, std::uint8_t mask, std::optional<std::string> locale,
                        std::optional<std::string> text) {
  opc_core::Bytes b;
  put_string(b, std::move(uri));
  // The unit id takes four bytes, which the reader has to step over; their value does not matter
  // here.
  b.insert(b.end(), {1, 2, 3, 4});
  b.push_back(mask);
  if (mask & 1) put_string(b, std::move(locale));
  if (mask & 2) put_string(b, std::move(text));
  return b;
}

TEST(EngineeringUnits, RangeBoundsNeedSixteenBytesAndFiniteValues) {
  EXPECT_EQ(eu_range_bounds(extension(range_body(-5, 5))), (std::pair{-5.0, 5.0}));
  // 15 bytes, one short of two doubles.
  auto short_body = range_body(0, 1);
  short_body.pop_back();
  EXPECT_FALSE(eu_range_bounds(extension(short_body)));
  EXPECT_FALSE(eu_range_bounds(extension(range_body(0, std::numeric_limits<double>::infinity()))));
  EXPECT_FALSE(eu_range_bounds(extension(range_body(std::nan(""), 1))));
  EXPECT_FALSE(eu_range_bounds(extension(std::nullopt)));
  // A bare Double is not an ExtensionObject and gives no bounds.
  EXPECT_FALSE(eu_range_bounds(EngineValue(EngineScalar(3.0))));
}

TEST(EngineeringUnits, InformationDisplayNameReadsPastUriAndUnitId) {
  // Mask 3 announces both locale and text, with the locale first.
  auto lt = eu_information_display_name(extension(eu_body("http://units", 3, "en", "m\xC2\xB3/h")));
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->locale, "en");
  EXPECT_EQ(lt->text, "m\xC2\xB3/h");
  // A null URI and only a text; invalid UTF-8 in the URI is skipped, not refused.
  lt = eu_information_display_name(extension(eu_body(std::nullopt, 2, std::nullopt, "kPa")));
  ASSERT_TRUE(lt);
  EXPECT_FALSE(lt->locale);
  EXPECT_EQ(lt->text, "kPa");
  // Mask 0 has neither part, yet the body is complete, so the result is an empty text and not a
  // failure.
  EXPECT_TRUE(eu_information_display_name(extension(eu_body(std::string("\xFF\xFE"), 0, {}, {}))));
  // Every cut short of the whole body fails, and a string length beyond the body too.
  const auto whole = eu_body("u", 3, "en", "bar");
  // The body has 23 bytes: 5 for the URI, 4 for the unit id, 1 for the mask, 6 for the locale and
  // 7 for the text. The loop stops at 22, so the whole body is never among the cuts.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const opc_core::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(eu_information_display_name(extension(cut))) << n;
  }
  opc_core::Bytes huge;
  put_string(huge, std::string("x"));
  // Changes the highest byte of the length. The number stays positive, so it is not taken for
  // null, and the reader has to compare it with the one byte that is left.
  huge[3] = 0x7F;  // length 0x7F000001
  EXPECT_FALSE(eu_information_display_name(extension(huge)));
}

// A status of 0 is left unset. The value is kept whatever the status is, so a row can be tested
// with both a value and a Bad status.
AttributeResult result(opc_engine::AttributeId id, EngineValue v, std::uint32_t status = 0) {
  AttributeResult r;
  r.attribute_id = static_cast<std::uint8_t>(id);
  r.value.value = std::move(v);
  if (status) r.value.status = StatusCode{status};
  return r;
}

EngineValue scalar(EngineScalar s) { return EngineValue(std::move(s)); }

// The reference points into the given attributes, which must outlive it. A missing row throws,
// which fails the test with an error instead of reading something that is not there.
const AttributeRow& row_of(const NodeAttributes& a, opc_engine::AttributeId id) {
  for (const auto& r : a.attribute_rows) {
    if (r.attribute_id == static_cast<std::uint8_t>(id)) return r;
  }
  throw std::runtime_error("no row");
}

TEST(NodeAttributeText, RowsByAttributeKind) {
  using A = opc_engine::AttributeId;
  using S = Style;
  struct Case {
    A id;
    EngineValue value;
    std::uint32_t status;
    std::vector<TextSegment> segments;
    std::string type;
  };
  // Some attributes have a type text of their own, such as Description, which stays LocalizedText
  // even when an Int32 arrives; others follow the value, so an empty AccessLevel has none.
  // NodeClass 3 is no single bit and reads Unspecified, with the number kept. In ArrayDimensions
  // an element that is not a UInt32 becomes "?". A Bad status is added after the null of
  // DisplayName, but takes the place of the value for Value and WriteMask.
  const std::vector<Case> cases = {
      {A::NodeClass, scalar(std::int32_t{2}), 0, {{"Variable", S::Keyword}, {" 2", S::Faint}}, "Int32"},
      {A::NodeClass, scalar(std::int32_t{3}), 0, {{"Unspecified", S::Keyword}, {" 3", S::Faint}}, "Int32"},
      {A::BrowseName, scalar(opc_core::QualifiedName{0, "Level"}), 0, {{"0:Level", S::Plain}}, "QualifiedName"},
      {A::DisplayName, scalar(opc_core::LocalizedText{"en", "Level"}), 0,
       {{"\"Level\"", S::Quoted}, {" en", S::Faint}}, "LocalizedText"},
      {A::Description, scalar(opc_core::LocalizedText{std::nullopt, ""}), 0, {{"null", S::Faint}}, "LocalizedText"},
      {A::Description, scalar(std::int32_t{4}), 0, {{"null", S::Faint}}, "LocalizedText"},
      {A::InverseName, EngineValue(), 0, {{"null", S::Faint}}, "LocalizedText"},
      {A::IsAbstract, scalar(true), 0, {{"true", S::Keyword}}, "Boolean"},
      {A::EventNotifier, scalar(std::uint8_t{5}), 0,
       {{"5", S::Number}, {" SubscribeToEvents, HistoryRead", S::Faint}}, "Byte"},
      {A::ValueRank, scalar(std::int32_t{-1}), 0, {{"-1", S::Number}, {" Scalar", S::Faint}}, "Int32"},
      {A::ValueRank, scalar(std::int32_t{3}), 0, {{"3", S::Number}, {" 3 dimensions", S::Faint}}, "Int32"},
      {A::ValueRank, scalar(std::int32_t{-4}), 0, {{"-4", S::Number}, {" -4 dimensions", S::Faint}}, "Int32"},
      {A::ArrayDimensions,
       EngineValue(opc_core::VariantArray{opc_core::BuiltinType::UInt32,
                                          std::vector<EngineScalar>{std::uint32_t{2}, std::int32_t{3}}, std::nullopt}),
       0, {{"[2, ?]", S::Number}}, "UInt32[]"},
      {A::ArrayDimensions, scalar(std::uint32_t{2}), 0, {{"null", S::Faint}}, "UInt32[]"},
      {A::AccessLevel, scalar(std::uint8_t{0}), 0, {{"0", S::Number}, {" none", S::Faint}}, "Byte"},
      {A::MinimumSamplingInterval, scalar(250.0), 0, {{"250", S::Number}, {" ms", S::Faint}}, "Double"},
      {A::WriteMask, scalar(std::uint32_t{0}), 0, {{"0", S::Plain}}, "UInt32"},
      {A::Historizing, scalar(std::int32_t{1}), 0, {{"1", S::Plain}}, "Int32"},  // another kind than expected
      {A::AccessLevel, EngineValue(), 0, {{"null", S::Faint}}, ""},
      {A::DisplayName, scalar(std::int32_t{0}), 0x80350000,
       {{"null", S::Faint}, {" Bad_AttributeIdInvalid", S::Faint}}, "LocalizedText"},
      {A::Value, EngineValue(), 0x803A0000, {{"Bad_NotReadable", S::Bad}}, ""},
      {A::WriteMask, EngineValue(), 0x803A0000, {{"Bad_NotReadable", S::Bad}}, ""},
  };
  for (const auto& c : cases) {
    const AttributeResult r = result(c.id, c.value, c.status);
    // The input views the single result through a span, so the result has to outlive the call.
    NodeReadInput in{NodeId{2, std::string("x")}, std::span(&r, 1)};
    const auto out = node_attribute_text(in);
    ASSERT_EQ(out.attribute_rows.size(), 1u);
    EXPECT_EQ(out.attribute_rows[0].value_segments, c.segments) << attribute_name(static_cast<std::uint8_t>(c.id))
                                                                << " " << joined(c.segments);
    EXPECT_EQ(out.attribute_rows[0].type_text, c.type) << attribute_name(static_cast<std::uint8_t>(c.id));
    EXPECT_EQ(out.attribute_rows[0].name, attribute_name(static_cast<std::uint8_t>(c.id)));
  }
}

// The order is DisplayName, then the name part of BrowseName, then the NodeId as text.
TEST(NodeAttributeText, DisplayNameFallsBackToBrowseNameThenNodeId) {
  using A = opc_engine::AttributeId;
  const NodeId id{2, std::string("Storage.T301.Level")};
  {
    const std::vector<AttributeResult> rs{result(A::DisplayName, scalar(opc_core::LocalizedText{std::nullopt, ""})),
                                          result(A::BrowseName, scalar(opc_core::QualifiedName{2, "Level"}))};
    EXPECT_EQ(node_attribute_text({id, rs}).display_name, "Level");
  }
  {
    // A BrowseName that was read is taken even when its name is empty; the NodeId is used when
    // there is no such result at all, as in the checks at the end.
    const std::vector<AttributeResult> rs{result(A::DisplayName, scalar(opc_core::LocalizedText{})),
                                          result(A::BrowseName, scalar(opc_core::QualifiedName{2, ""}))};
    EXPECT_EQ(node_attribute_text({id, rs}).display_name, "");
  }
  {
    // A server that sends a plain String instead of a LocalizedText still gets its name shown.
    const std::vector<AttributeResult> rs{result(A::DisplayName, scalar(std::optional<std::string>("Tank")))};
    EXPECT_EQ(node_attribute_text({id, rs}).display_name, "Tank");
  }
  EXPECT_EQ(node_attribute_text({id, {}}).display_name, "ns=2;s=Storage.T301.Level");
  EXPECT_EQ(node_attribute_text({NodeId{0, std::uint32_t{85}}, {}}).display_name, "i=85");
}

TEST(NodeAttributeText, ValueDecimalsFollowTheRangeAndIntegersHaveNone) {
  using A = opc_engine::AttributeId;
  struct Case {
    std::optional<std::pair<double, double>> range;
    EngineScalar value;
    std::string text;
    std::size_t property_rows;
  };
  // A range of 0 to 100 gives one decimal, 0 to 5 gives two and -5000 to 5000 none, so 1234.5678
  // reads 1,234.6 or 1,235. Without a range there are two. An infinite bound makes the range
  // unusable: the value reads as if there were none, and no property row appears although the
  // property was passed. An Int32 has no decimals whatever the range.
  const std::vector<Case> cases = {
      {std::pair{0.0, 100.0}, 1234.5678, "1,234.6", 1},
      {std::pair{0.0, 5.0}, 1.23456, "1.23", 1},
      {std::pair{-5000.0, 5000.0}, 1234.5678, "1,235", 1},
      {std::nullopt, 1.23456, "1.23", 0},
      {std::pair{0.0, std::numeric_limits<double>::infinity()}, 1.23456, "1.23", 0},
      {std::pair{0.0, 100.0}, std::int32_t{1234567}, "1,234,567", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, EngineValue>> props;
    // Leaves the property out entirely for a row without a range, rather than passing an empty
    // one.
    if (c.range) props.emplace_back("EURange", extension(range_body(c.range->first, c.range->second)));
    const std::vector<AttributeResult> rs{result(A::Value, scalar(c.value))};
    NodeReadInput in{NodeId{2, std::uint32_t{7}}, rs};
    in.properties = props;
    const auto out = node_attribute_text(in);
    EXPECT_EQ(joined(out.attribute_rows[0].value_segments), c.text) << c.text;
    EXPECT_EQ(out.property_rows.size(), c.property_rows) << c.text;
  }
}

TEST(NodeAttributeText, PropertyRowsAndUnit) {
  using A = opc_engine::AttributeId;
  // Given in the opposite order to the rows checked below: EURange comes first in the output,
  // whatever the order of the input.
  std::vector<std::pair<std::string, EngineValue>> props{
      {"EngineeringUnits", extension(eu_body("u", 2, std::nullopt, "kPa"))},
      {"EURange", extension(range_body(-0.5, 100))}};
  const std::vector<AttributeResult> rs{result(A::Value, scalar(12.0))};
  NodeReadInput in{NodeId{2, std::uint32_t{7}}, rs};
  in.properties = props;
  const auto out = node_attribute_text(in);
  ASSERT_EQ(out.property_rows.size(), 2u);
  EXPECT_EQ(out.property_rows[0].label, "EURange");
  // The bounds are formatted one by one, -0.50 with two decimals and 100 with none, apart from the
  // single decimal used for the value. The escaped bytes are an ellipsis in UTF-8.
  EXPECT_EQ(joined(out.property_rows[0].segments), "-0.50 \xE2\x80\xA6 100 Range");
  EXPECT_EQ(out.property_rows[1].label, "EngineeringUnits");
  EXPECT_EQ(joined(out.property_rows[1].segments), "kPa EUInformation");
  ASSERT_TRUE(out.value);
  // The unit comes from the display name inside EngineeringUnits, and is handed on with the value.
  EXPECT_EQ(out.value->unit, "kPa");
  EXPECT_EQ(out.value->decimals, 1);
}

TEST(NodeAttributeText, ArraysUncertainStatusAndTimes) {
  using A = opc_engine::AttributeId;
  auto ints = [](int n) {
    std::vector<EngineScalar> v;
    for (int i = 0; i < n; ++i) v.emplace_back(std::int32_t{i});
    return EngineValue(opc_core::VariantArray{opc_core::BuiltinType::Int32, v, std::nullopt});
  };
  struct Case {
    EngineValue value;
    std::string text;
  };
  // Up to six elements are listed. Beyond that the first six are followed by the total, so 10
  // items end in "... 10 items", while exactly six need no count.
  for (const auto& c : std::vector<Case>{{ints(10), "[0, 1, 2, 3, 4, 5 ... 10 items]"},
                                         {ints(6), "[0, 1, 2, 3, 4, 5]"},
                                         {ints(0), "[]"}}) {
    const std::vector<AttributeResult> rs{result(A::Value, c.value)};
    const auto out = node_attribute_text({NodeId{}, rs});
    EXPECT_EQ(out.attribute_rows[0].value_segments, (std::vector<TextSegment>{{c.text, Style::Number}}));
    EXPECT_EQ(out.data_type_text, "?[]");  // no DataType read, the value is an array
  }
  AttributeResult uncertain = result(A::Value, scalar(std::uint16_t{3}), 0x40000000);
  // Ticks are 100 ns long and count from 1601; the large number is the start of 1970. 15,000,000
  // ticks later is 1.5 s, hence 1500 ms below.
  uncertain.value.server_timestamp = opc_core::DateTime{116444736000000000LL + 15'000'000};
  const std::vector<AttributeResult> rs{uncertain, result(A::DataType, scalar(NodeId{0, std::uint32_t{5}})),
                                        result(A::ValueRank, scalar(std::int32_t{-1}))};
  const auto out = node_attribute_text({NodeId{}, rs});
  // An Uncertain value is still shown, with its status after it, unlike a Bad one, whose status
  // replaces it.
  EXPECT_EQ(row_of(out, A::Value).value_segments,
            (std::vector<TextSegment>{{"3", Style::Number}, {" Uncertain", Style::Uncertain}}));
  EXPECT_EQ(row_of(out, A::Value).type_text, "UInt16");
  // The segment holds the type's name alone; the NodeId of the type travels in the row's
  // value_node.
  EXPECT_EQ(row_of(out, A::DataType).value_segments, (std::vector<TextSegment>{{" UInt16", Style::Faint}}));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(out.value->server_ms, 1500);
  EXPECT_EQ(out.value->source_ms, 1500);  // a missing source time takes the server time
  // One tick before 1970 is -0.0001 ms. Plain integer division would give 0 and put it on the
  // wrong side of the epoch.
  EXPECT_EQ(ticks_to_unix_ms(116444736000000000LL - 1), -1);  // rounded towards minus infinity
}

TEST(NodeAttributeText, DataTypeNames) {
  using A = opc_engine::AttributeId;
  struct Case {
    NodeId type;
    std::optional<std::string> resolved;
    std::string name;
  };
  // A name resolved by the caller is used for a type outside namespace 0. Otherwise a known
  // standard id gives its name, and the rest show their NodeId, as i=30 does.
  const std::vector<Case> cases = {{NodeId{0, std::uint32_t{11}}, std::nullopt, "Double"},
                                   {NodeId{0, std::uint32_t{29}}, std::nullopt, "Enumeration"},
                                   {NodeId{0, std::uint32_t{30}}, std::nullopt, "i=30"},
                                   {NodeId{3, std::uint32_t{3002}}, std::string("PumpState"), "PumpState"},
                                   {NodeId{3, std::uint32_t{3002}}, std::nullopt, "ns=3;i=3002"}};
  for (const auto& c : cases) {
    const std::vector<AttributeResult> rs{result(A::DataType, scalar(c.type))};
    NodeReadInput in{NodeId{}, rs};
    in.data_type_name = c.resolved;
    const auto out = node_attribute_text(in);
    EXPECT_EQ(out.data_type_text, c.name);
    // The row keeps the NodeId even when a name is shown for it.
    EXPECT_EQ(out.attribute_rows[0].value_node, c.type);
  }
}

TEST(NodeAttributeText, ClassAccessAndReferences) {
  using A = opc_engine::AttributeId;
  // The two access levels differ on purpose: 3 is read and write, 1 is read alone, so mixing them
  // up would show.
  const std::vector<AttributeResult> rs{result(A::NodeClass, scalar(std::int32_t{2})),
                                        result(A::AccessLevel, scalar(std::uint8_t{3})),
                                        result(A::UserAccessLevel, scalar(std::uint8_t{1})),
                                        result(A::Historizing, scalar(true)),
                                        result(A::MinimumSamplingInterval, scalar(100.0))};
  // By their standard ids these are HasTypeDefinition (40), HasModellingRule (37), HasProperty
  // (46) and HasComponent (47). The first gives the type definition through its browse name. The
  // HasComponent is inverse and so leads to a parent, which leaves HasProperty as the one child.
  std::vector<opc_engine::ReferenceEntry> refs(4);
  refs[0].reference_type = NodeId{0, std::uint32_t{40}};
  refs[0].browse_name = {0, "BaseDataVariableType"};
  refs[1].reference_type = NodeId{0, std::uint32_t{37}};
  refs[2].reference_type = NodeId{0, std::uint32_t{46}};
  refs[3].reference_type = NodeId{0, std::uint32_t{47}};
  refs[3].is_forward = false;
  NodeReadInput in{NodeId{}, rs};
  // Passed by pointer, so the list has to outlive the call. Leaving it unset means the references
  // are not known, which is not the same as a node with no children.
  in.references = &refs;
  const auto out = node_attribute_text(in);
  EXPECT_EQ(out.node_class, 2);
  EXPECT_TRUE(out.access_known);
  EXPECT_EQ(out.access_level, 3);
  EXPECT_EQ(out.user_access_level, 1);
  EXPECT_TRUE(out.historizing);
  EXPECT_EQ(out.minimum_sampling_ms, 100.0);
  EXPECT_EQ(out.type_definition, "BaseDataVariableType");
  EXPECT_EQ(out.children, 1u);
  // Without references neither is known.
  const auto bare = node_attribute_text({NodeId{}, rs});
  EXPECT_FALSE(bare.type_definition);
  EXPECT_FALSE(bare.children);
}

}  // namespace
}  // namespace lumvar::app::shell::node
