/*
 * Checks the conversions of status codes to text: the name table, the flag texts added after the
 * name, the debug form with the decimal value, and the severity tests. Codes are mostly given as
 * raw numbers, so an error in the named constants cannot hide one in the table.
 */
#include "test_util.hpp"

namespace status_code_test {

using namespace tarnwick_types;

TEST(StatusCode, NameTableMatchesTheStandardList) {
  // The 1.05.04 list: the three bare severities, 31 Good, 17 Uncertain and 221 Bad codes.
  EXPECT_EQ(status_code_name_count(), 272u);
  EXPECT_EQ(StatusCode(0x80520000).name(), "BadSemaphoreFileMissing");
  EXPECT_EQ(StatusCode(0x81200000).name(), "BadTicketInvalid");
  EXPECT_EQ(StatusCode(0x00EF0000).name(), "GoodPasswordChangeRequired");
  EXPECT_EQ(StatusCode::BadDecodingError.bits(), 0x80070000u);
  EXPECT_EQ(StatusCode::BadEncodingLimitsExceeded.bits(), 0x80080000u);
}

TEST(StatusCode, TextWithFlagBits) {
  // The upper 16 bits select the name and the lower 16 add flags. 0x80348000 is 0x80340000 plus
  // bit 15, which adds StructureChanged. In 0x0000001F the two lowest bits together read as
  // Undefined, and the next three give Partial, ExtraData and MultiValue. Bit 0x0400 alone adds no
  // text.
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x00000000, "Good"},
      {0x40000000, "Uncertain"},
      {0x80000000, "Bad"},
      {0x00000001, "Good, Calculated"},
      {0x80340000, "BadNodeIdUnknown"},
      {0x80348000, "BadNodeIdUnknown, StructureChanged"},
      {0x00000300, "Good, Constant"},
      {0x0000001F, "Good, MultiValue, ExtraData, Partial, Undefined"},
      {0x408F0480, "UncertainNoCommunicationLastUsableValue, Overflow"},
      {0x408F0400, "UncertainNoCommunicationLastUsableValue"},
      {0x81FF0000, "Invalid"},  // unassigned sub-code
      {0x90000000, "Invalid"},  // reserved bit 28
      {0xC0000000, "Invalid"},
      {0xFFFFFFFF,
       "Invalid, StructureChanged, SemanticsChanged, Constant, Overflow, MultiValue, ExtraData, Partial, Undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCode(c.code).text(), c.text) << std::hex << c.code;
}

TEST(StatusCode, DebugTextAndSeverity) {
  EXPECT_EQ(StatusCode(0x80340000).debug_text(), "BadNodeIdUnknown (2150891520)");
  // The flag text in front is long, so only the last 12 characters are compared: ten digits and
  // two parentheses.
  EXPECT_EQ(StatusCode(0xFFFFFFFF).debug_text().substr(StatusCode(0xFFFFFFFF).debug_text().size() - 12), "(4294967295)");
  EXPECT_EQ(debug_text(std::optional<StatusCode>()), "None");
  EXPECT_EQ(debug_text(std::optional<StatusCode>(StatusCode::Good)), "Some(Good (0))");
  EXPECT_EQ(debug_text(std::vector<StatusCode>{StatusCode::Good, StatusCode::Bad}), "[Good (0), Bad (2147483648)]");
  EXPECT_TRUE(StatusCode::GoodClamped.is_good());
  EXPECT_TRUE(StatusCode::UncertainInitialValue.is_uncertain());
  EXPECT_TRUE(StatusCode::BadTimeout.is_bad());
  EXPECT_FALSE(StatusCode::BadTimeout.is_good());
  EXPECT_EQ(fmt::format("{}", StatusCode::BadTimeout), "BadTimeout");
}

}  // namespace status_code_test
