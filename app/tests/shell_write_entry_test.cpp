// Typed text to values: every type's accepted and refused texts, arrays and IndexRange,
// the EURange warning, the encoded preview, read-back equality and the value texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvar/app/shell/write/value_entry.hpp"

namespace lumvar::app::shell::write {
namespace {

using opc_core::EngineScalar;
using opc_core::EngineValue;

// An accepted value gives an empty string. Refused rows all expect a non-empty message, so a text
// that is wrongly accepted still fails the comparison.
std::string message_of(const Parsed<EngineScalar>& p) {
  const auto* m = std::get_if<std::string>(&p);
  return m ? *m : "";
}

struct ScalarCase {
  EditType type;
  std::string text;
  std::optional<EngineScalar> value;  // absent: refused with `message`
  std::string message;
};

// Integers are checked for shape first and range second. "-1" is a well-formed number, so UInt32
// answers with its range, while "1e3" and "+42" fail on shape. A 25-digit number still gets the
// range message, but a 40-digit one, too long even for a 128-bit integer, is answered as not being
// a whole number.
TEST(WriteValueEntry, ScalarTextsOfEveryType) {
  // Double refuses "1e400" because it overflows, and also refuses hex, "inf" and "NaN". Float has
  // a case of its own: 1e39 is a finite double but lies above the largest float, so the message
  // names the limit. Outer white space, Unicode spaces included, is dropped for numbers and
  // Booleans, whereas a String keeps its padding and accepts empty text.
  const std::vector<ScalarCase> cases = {
      {EditType::Int32, " 42 ", EngineScalar(std::int32_t{42}), ""},
      {EditType::Int32, "+42", std::nullopt, "Int32 takes a whole number"},
      {EditType::Int32, "-0", EngineScalar(std::int32_t{0}), ""},
      {EditType::Int32, "007", EngineScalar(std::int32_t{7}), ""},
      {EditType::Int32, "1e3", std::nullopt, "Int32 takes a whole number"},
      {EditType::Int32, "1,000", std::nullopt, "Int32 takes a whole number"},
      {EditType::Int32, "-", std::nullopt, "Int32 takes a whole number"},
      {EditType::Int32, "", std::nullopt, "Int32 takes a whole number"},
      {EditType::Int32, "2147483648", std::nullopt, "Int32 is -2,147,483,648 \xE2\x80\xA6 2,147,483,647"},
      {EditType::Int16, "4.5", std::nullopt, "Int16 takes a whole number"},
      {EditType::Int16, "-32769", std::nullopt, "Int16 is -32,768 \xE2\x80\xA6 32,767"},
      {EditType::SByte, "-128", EngineScalar(std::int8_t{-128}), ""},
      {EditType::SByte, "128", std::nullopt, "SByte is -128 \xE2\x80\xA6 127"},
      {EditType::Byte, "255", EngineScalar(std::uint8_t{255}), ""},
      {EditType::Byte, "256", std::nullopt, "Byte is 0 \xE2\x80\xA6 255"},
      {EditType::UInt16, "65536", std::nullopt, "UInt16 is 0 \xE2\x80\xA6 65,535"},
      {EditType::UInt32, "-1", std::nullopt, "UInt32 is 0 \xE2\x80\xA6 4,294,967,295"},
      {EditType::Int64, "-9223372036854775808", EngineScalar(std::numeric_limits<std::int64_t>::min()), ""},
      {EditType::Int64, "1234567890123456789012345", std::nullopt,
       "Int64 is -9,223,372,036,854,775,808 \xE2\x80\xA6 9,223,372,036,854,775,807"},
      {EditType::Int64, "1234567890123456789012345678901234567890", std::nullopt, "Int64 takes a whole number"},
      {EditType::UInt64, "18446744073709551615", EngineScalar(std::numeric_limits<std::uint64_t>::max()), ""},
      {EditType::UInt64, "18446744073709551616", std::nullopt, "UInt64 is 0 \xE2\x80\xA6 18,446,744,073,709,551,615"},
      {EditType::Double, "1.5", EngineScalar(1.5), ""},
      {EditType::Double, "-2e-3", EngineScalar(-2e-3), ""},
      {EditType::Double, ".5", EngineScalar(0.5), ""},
      {EditType::Double, "1e39", EngineScalar(1e39), ""},
      {EditType::Double, "inf", std::nullopt, "Not a number"},
      {EditType::Double, "NaN", std::nullopt, "Not a number"},
      {EditType::Double, "1e400", std::nullopt, "Not a number"},
      {EditType::Double, "0x10", std::nullopt, "Not a number"},
      {EditType::Double, "\xC2\xA0" "3\xE2\x80\x83", EngineScalar(3.0), ""},  // no-break and em spaces
      {EditType::Float, "1e39", std::nullopt, "Float tops out at 340282350000000000000000000000000000000"},
      {EditType::Float, "inf", std::nullopt, "Not a number"},
      {EditType::Float, "0.1", EngineScalar(0.1f), ""},
      {EditType::Boolean, "TRUE", EngineScalar(true), ""},
      {EditType::Boolean, "On", EngineScalar(true), ""},
      {EditType::Boolean, " 0 ", EngineScalar(false), ""},
      {EditType::Boolean, "off", EngineScalar(false), ""},
      {EditType::Boolean, "yes", std::nullopt, "true or false"},
      {EditType::Boolean, "", std::nullopt, "true or false"},
      {EditType::String, "  padded  ", EngineScalar(std::optional<std::string>("  padded  ")), ""},
      {EditType::String, "", EngineScalar(std::optional<std::string>("")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(edit_type_name(c.type)) + " '" + c.text + "'");
    const auto p = parse_scalar_entry(c.type, c.text);
    // The assertion guards the std::get below, which would throw on a refusal. It also ends the
    // whole test at the first wrongly refused row, with the refusal text in the output.
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<EngineScalar>(p)) << message_of(p);
      EXPECT_EQ(std::get<EngineScalar>(p), *c.value);
    } else {
      EXPECT_EQ(message_of(p), c.message);
    }
  }
}

// There is no quoting or escaping, so a String element cannot contain a comma. Each piece goes
// through the scalar rules of its type, which is why " b" keeps its space while " 2" would be read
// as the number 2.
TEST(WriteValueEntry, ArrayTextsSplitAtEveryComma) {
  auto ok = parse_array_entry(EditType::String, "a, b");
  ASSERT_TRUE((std::holds_alternative<std::vector<EngineScalar>>(ok)));
  const auto& v = std::get<std::vector<EngineScalar>>(ok);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], EngineScalar(std::optional<std::string>(" b")));  // strings keep their spaces

  // Element numbers in the messages count from 0. "1,,3" has its empty piece at index 1, and the
  // trailing comma of "1,2," leaves an empty third piece at index 2. Blank text is refused as a
  // whole and not as a bad element 0.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"1,,3", "Element 1: Int32 takes a whole number"},
      {"1,2,", "Element 2: Int32 takes a whole number"},
      {"1,2,x", "Element 2: Int32 takes a whole number"},
      {"   ", "Enter at least one value, separated by commas"},
  };
  for (const auto& [text, message] : refused) {
    auto p = parse_array_entry(EditType::Int32, text);
    ASSERT_TRUE(std::holds_alternative<std::string>(p)) << text;
    EXPECT_EQ(std::get<std::string>(p), message);
  }
}

TEST(WriteValueEntry, IndexRangeDimensions) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // A single index comes back as a pair of equal bounds, so " 5 " gives 5 and 5. Both bounds are
  // inclusive: "2 : 4" stands for three elements.
  EXPECT_EQ(parse_range_dimension(" 5 "), R({5, 5}));
  EXPECT_EQ(parse_range_dimension("2 : 4"), R({2, 4}));
  EXPECT_EQ(parse_range_dimension("18446744073709551615"), R({UINT64_MAX, UINT64_MAX}));
  // The first bound must be strictly lower, so "3:3" is refused although "3" is the accepted way
  // to name that element. The long number is one above the 64-bit maximum and must fail, not wrap
  // to 0.
  for (const char* bad : {"3:3", "4:2", "2:", ":2", "-1", "+1", "1:2:3", "18446744073709551616", ""}) {
    EXPECT_EQ(parse_range_dimension(bad), std::nullopt) << bad;
  }
}

// The label is checked for refusals too, but index_range only for ready previews.
struct PrepareCase {
  std::string value;
  std::string range;
  bool array;
  std::string label;
  std::string message;  // empty: Ready
  std::optional<std::string> index_range;
};

// The label shows how far the preparation got. "Int32[3]" means the elements were read, even if
// the IndexRange then covers a different number, while "Int32[]" means the count was not
// established because an element or the range could not be parsed.
TEST(WriteValueEntry, PrepareWriteLabelsAndRefusals) {
  // For one dimension the covered count must equal the given count: 2:4 covers 4 - 2 + 1 = 3 and
  // fits three values, 2:3 covers 2 and is refused. With two dimensions the number of values is
  // not compared, so 0:1,0:5 passes with three. The accepted range is stored trimmed.
  const std::vector<PrepareCase> cases = {
      {"42", "0:9", false, "Int32", "", std::nullopt},  // a scalar ignores the IndexRange field
      {"x", "", false, "Int32", "Int32 takes a whole number", std::nullopt},
      {"7,8,9", "", true, "Int32[3]", "", std::nullopt},
      {"7,8,9", " 2:4 ", true, "Int32[3]", "", "2:4"},
      {"7,8,9", "2:3", true, "Int32[3]", "IndexRange 2:3 covers 2 elements, 3 given", std::nullopt},
      {"7,8,9", "5", true, "Int32[3]", "IndexRange 5 covers 1 element, 3 given", std::nullopt},
      {"7,8,9", "4:2", true, "Int32[]", "IndexRange is n or n:m, with n lower than m", std::nullopt},
      {"7,8,9", "2:", true, "Int32[]", "IndexRange is n or n:m, with n lower than m", std::nullopt},
      {"7,8,9", "0:1,x", true, "Int32[]", "IndexRange is n or n:m for each dimension", std::nullopt},
      {"7,8,9", "0:1,0:5", true, "Int32[3]", "", "0:1,0:5"},
      {"7,,9", "", true, "Int32[]", "Element 1: Int32 takes a whole number", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.range);
    const WritePreview p = prepare_write({std::nullopt, c.value, c.range, "", c.array, EditType::Int32});
    if (c.message.empty()) {
      // The helper returns a null pointer for a refusal. The std::get in the failure message runs
      // only when the assertion fails, which is exactly when the preview holds a refusal.
      const auto* r = ready(p);
      ASSERT_NE(r, nullptr) << std::get<PreviewRefused>(p).message;
      EXPECT_EQ(r->label, c.label);
      EXPECT_EQ(r->index_range, c.index_range);
    } else {
      const auto* r = std::get_if<PreviewRefused>(&p);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->label, c.label);
      EXPECT_EQ(r->message, c.message);
    }
  }
}

TEST(WriteValueEntry, PreparedBytesAreTheVariantAndTheValueIsTyped) {
  const auto scalar = prepare_write({std::nullopt, "1", "", "", false, EditType::Int32});
  ASSERT_NE(ready(scalar), nullptr);
  // This is the OPC UA binary form of a Variant: the type id 6 for Int32, then the value 1 as four
  // bytes, lowest first.
  EXPECT_EQ(ready(scalar)->bytes, (opc_core::Bytes{0x06, 0x01, 0x00, 0x00, 0x00}));
  const auto arr = prepare_write({std::nullopt, "1, 2", "", "", true, EditType::Byte});
  ASSERT_NE(ready(arr), nullptr);
  // The first byte combines the array flag 0x80 with type id 3 for Byte. A four-byte length of 2
  // follows, and then the two elements of one byte each.
  EXPECT_EQ(ready(arr)->bytes, (opc_core::Bytes{0x83, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));
  const auto* a = ready(arr)->value.array();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->element_type, opc_core::BuiltinType::Byte);
  // A flat list carries no dimensions, which also keeps the dimensions flag out of the encoding
  // byte above.
  EXPECT_FALSE(a->dimensions.has_value());
  const auto f = prepare_write({std::nullopt, "0.1", "", "", false, EditType::Float});
  ASSERT_NE(ready(f), nullptr);
  // The value must be the Float nearest to 0.1. Had the text been kept as a Double, the server
  // would receive a different type from the node's.
  EXPECT_EQ(ready(f)->value, EngineValue(EngineScalar(0.1f)));
}

TEST(WriteValueEntry, EuRangeWarnsWithoutRefusing) {
  const std::string warning =
      "Outside EURange 0 \xE2\x80\xA6 100 mm. EURange is the instrument range, not a write limit; the server decides.";
  // The limits are inclusive, so 100 passes quietly and 150 does not. One element outside is
  // enough for an array, and the two in "5, 120, -3" still give a single warning.
  const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> cases = {
      {"150", false, warning},
      {"100", false, std::nullopt},
      {"5, 120, -3", true, warning},
  };
  for (const auto& [value, array, expected] : cases) {
    const auto p = prepare_write({std::pair{0.0, 100.0}, value, "", "mm", array, EditType::Double});
    ASSERT_NE(ready(p), nullptr) << value;
    EXPECT_EQ(ready(p)->eu_warning, expected) << value;
  }
  // The range is compared as floating point even for an integer type: 2 lies above 1.5. Without a
  // unit the text goes straight from the number to the full stop, with no stray space.
  const auto no_unit = prepare_write({std::pair{0.0, 1.5}, "2", "", "", false, EditType::Int16});
  ASSERT_NE(ready(no_unit), nullptr);
  EXPECT_EQ(ready(no_unit)->eu_warning,
            "Outside EURange 0 \xE2\x80\xA6 1.5. EURange is the instrument range, not a write limit; the server decides.");
}

// The result is either an edit type with its array flag or a message, and std::get throws if the
// wrong one is held. Only ranks -1 and 1 are accepted in these cases. Rank -3 is refused because
// no current value is passed in that could settle the shape, unlike in the write box.
TEST(WriteValueEntry, EditableTypesAndTheirTexts) {
  const opc_core::NodeId int32{0, std::uint32_t{6}};
  EXPECT_EQ(std::get<Editable>(editable_type(int32, -1)), (Editable{EditType::Int32, false}));
  EXPECT_EQ(std::get<Editable>(editable_type({0, std::uint32_t{12}}, 1)), (Editable{EditType::String, true}));
  EXPECT_EQ(std::get<std::string>(editable_type({0, std::uint32_t{13}}, -1)), "DataType i=13 is not edited here yet");
  EXPECT_EQ(std::get<std::string>(editable_type({2, std::string("Speed")}, -1)),
            "DataType ns=2;s=Speed is not edited here yet");
  EXPECT_EQ(std::get<std::string>(editable_type(int32, 2)), "ValueRank 2 is not edited here yet");
  EXPECT_EQ(std::get<std::string>(editable_type(int32, -3)), "ValueRank -3 is not edited here yet");
  // The refusal message is not used as the type text: a type that cannot be edited is shown by its
  // NodeId, here "i=13".
  EXPECT_EQ(argument_type_text(editable_type(int32, -1), int32), "Int32");
  EXPECT_EQ(argument_type_text(editable_type(int32, 1), int32), "Int32[]");
  EXPECT_EQ(argument_type_text(editable_type({0, std::uint32_t{13}}, -1), {0, std::uint32_t{13}}), "i=13");
}

// A server may return a number in another type than the one written, so numbers are compared by
// value: Int32 5 matches Double 5.0. Strings and Booleans do not match numbers, so "5" differs
// from 5 and true from 1.
TEST(WriteValueEntry, ReadBackEquality) {
  struct Case {
    EngineScalar a, b;
    bool match;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold and rounds to 2^53. Comparing through
  // double would therefore report a match in both large-number rows, and a failed write would look
  // successful.
  const std::vector<Case> cases = {
      {EngineScalar(std::int32_t{5}), EngineScalar(5.0), true},
      {EngineScalar(std::uint16_t{7}), EngineScalar(std::uint8_t{7}), true},
      {EngineScalar(std::optional<std::string>("5")), EngineScalar(std::int32_t{5}), false},
      {EngineScalar(42.0), EngineScalar(41.9), false},
      {EngineScalar(nan), EngineScalar(1.0), false},
      {EngineScalar(std::int32_t{1}), EngineScalar(true), false},
      // Integers compare exactly: these two 64-bit counts share one double.
      {EngineScalar(std::uint64_t{9007199254740993ull}), EngineScalar(std::int64_t{9007199254740992ll}), false},
      {EngineScalar(std::uint64_t{9007199254740993ull}), EngineScalar(9007199254740992.0), false},
      {EngineScalar(std::int64_t{-3}), EngineScalar(-3.0f), true},
  };
  for (const auto& c : cases) EXPECT_EQ(values_match(c.a, c.b), c.match);

  // Arrays match element by element under the same numeric rule, so the differing element types do
  // not matter but the length does. A null read-back is not taken as 0.
  opc_core::VariantArray written{opc_core::BuiltinType::Int32, std::vector<EngineScalar>{std::int32_t{1}, std::int32_t{2}}, {}};
  opc_core::VariantArray read{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.0, 2.0}, {}};
  opc_core::VariantArray shorter{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.0}, {}};
  EXPECT_TRUE(value_matches(EngineValue(written), EngineValue(read)));
  EXPECT_FALSE(value_matches(EngineValue(written), EngineValue(shorter)));
  EXPECT_FALSE(value_matches(EngineValue(EngineScalar(std::int32_t{0})), EngineValue()));
}

// The 128-bit parameter holds both the largest UInt64 and the smallest Int64, whose positive
// counterpart does not fit in 64 signed bits.
TEST(WriteValueEntry, ValueTexts) {
  EXPECT_EQ(format_grouped_integer(-32768), "-32,768");
  EXPECT_EQ(format_grouped_integer(static_cast<__int128>(UINT64_MAX)), "18,446,744,073,709,551,615");
  EXPECT_EQ(format_grouped_integer(0), "0");
  EXPECT_EQ(format_grouped_integer(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");

  // Decimals apply to floating point values, and 64-bit integers are printed without passing
  // through double, which would turn the final 3 into a 2. A null String shows as two quote marks,
  // but a null value gives empty text.
  EXPECT_EQ(value_result_text(EngineValue(EngineScalar(1234.5)), 2), "1,234.50");
  EXPECT_EQ(value_result_text(EngineValue(EngineScalar(std::uint64_t{9007199254740993ull})), 0), "9,007,199,254,740,993");
  EXPECT_EQ(value_result_text(EngineValue(EngineScalar(true)), 2), "true");
  EXPECT_EQ(value_result_text(EngineValue(EngineScalar(std::optional<std::string>())), 2), "\"\"");
  EXPECT_EQ(value_result_text(EngineValue(), 2), "");

  // Edit texts carry no thousands separators, because the parser refuses them and an array would
  // be split at each one. The Float is printed in its short form; widened to double it would read
  // 0.10000000149011612.
  EXPECT_EQ(scalar_edit_text(EngineScalar(std::int64_t{-1234567})), "-1234567");
  EXPECT_EQ(scalar_edit_text(EngineScalar(0.1f)), "0.1");
  // A type without an edit form yields its type name, so this text is not meant to be parsed back.
  EXPECT_EQ(scalar_edit_text(EngineScalar(opc_core::DateTime{})), "DateTime");
  opc_core::VariantArray a{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.5, 2.0}, {}};
  EXPECT_EQ(value_edit_text(EngineValue(a)), "1.5, 2");
  // The edit text of a value reads back as the same value.
  const auto p = prepare_write({std::nullopt, value_edit_text(EngineValue(a)), "", "", true, EditType::Double});
  ASSERT_NE(ready(p), nullptr);
  EXPECT_EQ(ready(p)->value, EngineValue(a));
}

TEST(WriteValueEntry, HexPreviewAndCallRequestBytes) {
  opc_core::Bytes thirty(30, 0xAB);
  const std::string shown = hex_preview(thirty, 24);
  // The tail is 17 bytes long: "AB" and a space make 3, the ellipsis takes 3 bytes in UTF-8,
  // another space 1 and "(30 bytes)" 10. The count in brackets is the full length, not the number
  // of bytes left out.
  EXPECT_EQ(shown.substr(shown.size() - 17), "AB \xE2\x80\xA6 (30 bytes)");
  EXPECT_EQ(hex_preview({0x0A, 0x1B}, 2), "0A 1B");
  EXPECT_EQ(hex_preview({}, 4), "");
  // With a limit of 0 no byte is shown, and the ellipsis must then come without a leading space.
  // Data that exactly fills the limit, as with 2 above, gets no ellipsis.
  EXPECT_EQ(hex_preview({0x0A, 0x1B, 0x2C}, 0), "\xE2\x80\xA6 (3 bytes)");

  const opc_core::NodeId object{0, std::uint32_t{85}}, method{2, std::uint32_t{7}};
  // Count 1, two NodeIds (two-byte and four-byte forms), an empty InputArguments array.
  EXPECT_EQ(call_request_bytes(object, method, {}),
            (opc_core::Bytes{0x01, 0, 0, 0, 0x00, 85, 0x01, 0x02, 0x07, 0x00, 0x00, 0, 0, 0}));
  const auto with_input = call_request_bytes(object, method, {EngineValue(EngineScalar(true))});
  // A Boolean Variant adds two bytes, its type id and its value, to the 14 of the empty call.
  EXPECT_EQ(with_input.size(), 14u + 2u);
  // Offset 10 is the low byte of the argument count: 4 bytes of method count, 2 for the object id
  // and 4 for the method id come before it.
  EXPECT_EQ(with_input[10], 0x01);  // one argument
}

}  // namespace
}  // namespace lumvar::app::shell::write
