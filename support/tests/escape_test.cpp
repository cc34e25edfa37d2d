#include <gtest/gtest.h>

#include <string>

#include "lumvar/escape.hpp"
#include "lumvar/log.hpp"

namespace escape_test {

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, WritesControlsAsInertText) {
  const auto& c = GetParam();
  EXPECT_EQ(lumvar::escape_outside_text(c.in), c.out);
  EXPECT_EQ(lumvar::needs_escape(c.in), c.in != c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Escape, EscapeTable,
    ::testing::Values(
        EscapeCase{"plain text, punctuation: \"ok\"", "plain text, punctuation: \"ok\""},
        // a forged second log line
        EscapeCase{"bad\nWARN forged: line\r", "bad\\nWARN forged: line\\r"},
        EscapeCase{"tab\tnul" + std::string(1, '\0') + "bell\a", "tab\\tnul\\x00bell\\x07"},
        // terminal escapes: window title (OSC) and colour (CSI), DEL
        EscapeCase{"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        EscapeCase{"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        // C1 controls: U+009B is a one-character CSI, U+0085 a line break
        EscapeCase{"a\xc2\x9b" "31mb\xc2\x85", "a\\u009b31mb\\u0085"},
        // printable Unicode stays; U+00A0 is the first character past C1
        EscapeCase{"Grüße \xc2\xa0 日本 \xf0\x9f\x98\x80", "Grüße \xc2\xa0 日本 \xf0\x9f\x98\x80"},
        // bytes that are not UTF-8: stray continuation, truncated sequence, overlong, surrogate
        EscapeCase{"\x80x\xe6\x97", "\\x80x\\xe6\\x97"},
        EscapeCase{"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        EscapeCase{"back\\slash", "back\\\\slash"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return "case" + std::to_string(info.index); });

TEST(Escape, BoundsLengthOnACharacterBoundary) {
  std::string text(600, 'a');
  auto out = lumvar::escape_outside_text(text, 100);
  EXPECT_EQ(out, std::string(100, 'a') + "...(500 more bytes)");

  // A three-byte character straddling the bound is left out whole.
  auto cut = lumvar::escape_outside_text("ab日本", 4);
  EXPECT_EQ(cut, "ab...(6 more bytes)");
  EXPECT_EQ(lumvar::escape_outside_text("ab日本", 8), "ab日本");
}

TEST(Escape, LogLinesStayOneLineAndColourFree) {
  std::vector<std::string> lines;
  lumvar::log::set_filter(lumvar::log::Filter::parse("info").filter);
  lumvar::log::set_stderr_enabled(false);
  int id = lumvar::log::add_sink([&](const lumvar::log::Event&, std::string_view line) { lines.emplace_back(line); });
  LUMVAR_INFO("lumvar::test", "reason: a\nERROR forged \x1b[2J", lumvar::log::field("peer", "x\r\n\x1b]0;t\x07\"q\""),
              lumvar::log::field("path", "C:\\dir"));
  lumvar::log::remove_sink(id);
  lumvar::log::set_stderr_enabled(true);
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.find_first_of("\n\r\x1b\x07"), std::string::npos) << line;
  EXPECT_NE(line.find("reason: a\\nERROR forged \\x1b[2J"), std::string::npos) << line;
  EXPECT_NE(line.find("peer=\"x\\r\\n\\x1b]0;t\\x07\\\"q\\\"\""), std::string::npos) << line;
  EXPECT_NE(line.find("path=\"C:\\\\dir\""), std::string::npos) << line;
}

}  // namespace

}  // namespace escape_test
