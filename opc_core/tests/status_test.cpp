/*
 * Tests the status code table and the functions that turn a code into text or a name back into a
 * code. The first test walks the table and checks the order, severity prefix and uniqueness that
 * lookups can build on. The second runs codes with and without low bits through three text forms,
 * then covers descriptions, error texts and lookup by name.
 */
#include <set>

#include <gtest/gtest.h>

#include "opc_core/status.hpp"

namespace status_test {

using namespace opc_core;

TEST(StatusCodes, TableIsSortedCompleteAndNamedBySeverity) {
  auto rows = status_code_names();
  ASSERT_EQ(rows.size(), 274u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) {
      // The strict comparison rejects duplicate codes as well as a wrong order.
      EXPECT_LT(rows[i - 1].code, rows[i].code);
    }
    // Table codes have their low 16 bits clear, so a code such as 0x00A50001 is found only after
    // those bits are masked off.
    EXPECT_EQ(rows[i].code & 0xFFFFu, 0u);
    EXPECT_TRUE(rows[i].name.starts_with(status_severity_word(rows[i].code))) << rows[i].name;
    EXPECT_FALSE(rows[i].description.empty()) << rows[i].name;
    names.insert(rows[i].name);
  }
  // The set drops repeats, so a full count proves that a name leads back to one code.
  EXPECT_EQ(names.size(), 274u);
  EXPECT_EQ(status_code_label(0x002F0000), "Good_Overload");
  EXPECT_EQ(status_code_label(0x811E0000), "Bad_Edited_OutOfRange_DominantValueChanged_DependentValueChanged");
  EXPECT_EQ(status_code_description(0x00A50000), status_code_description(0x809B0000));
  EXPECT_EQ(status_code_description(0x40000000), "The operation was uncertain.");
}

TEST(StatusCodes, Texts) {
  struct Case {
    std::uint32_t code;
    const char* label;
    const char* display;
    const char* file;
  };
  // The label ignores the low 16 bits, and the display text spells them out. The file text uses a
  // name only if it loses nothing: 0x0000048A stays hexadecimal because "Good" would drop its low
  // bits. An unknown code gets its severity word and number as label, but plain hexadecimal in a
  // file.
  const Case cases[] = {
      {0x80340000, "Bad_NodeIdUnknown", "Bad_NodeIdUnknown", "Bad_NodeIdUnknown"},
      {0x00A50001, "Good_NoData", "Good_NoData, Calculated", "0x00A50001"},
      {0x0000048A, "Good", "Good, Overflow, Interpolated", "0x0000048A"},
      {0x00000004, "Good", "Good, Partial", "0x00000004"},
      {0x81990000, "Bad_0x81990000", "Bad_0x81990000", "0x81990000"},
      {0x40F70000, "Uncertain_0x40F70000", "Uncertain_0x40F70000", "0x40F70000"},
      {0xC0000000, "Bad_0xC0000000", "Bad_0xC0000000", "0xC0000000"},
      {0, "Good", "Good", "Good"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_code_label(c.code), c.label);
    EXPECT_EQ(fmt_status_code(c.code), c.display);
    EXPECT_EQ(status_code_to_string(c.code), c.file);
  }
  EXPECT_EQ(status_code_description(0x80340000), "The node id refers to a node that does not exist in the server address space.");
  // An unknown code still has a label, but no description.
  EXPECT_FALSE(status_code_description(0x81990000).has_value());
  // Without a code the message stands alone; with one, the label and number come first.
  EXPECT_EQ(fmt_status_error("no answer", std::nullopt), "no answer");
  EXPECT_EQ(fmt_status_error("no answer", 0x800A0000), "Bad_Timeout (0x800A0000): no answer");
  EXPECT_EQ(status_code_by_name("Bad_Timeout"), 0x800A0000u);
  EXPECT_FALSE(status_code_by_name("BadTimeout").has_value());
  EXPECT_FALSE(status_code_by_name("bad_timeout").has_value());
}

}  // namespace status_test
