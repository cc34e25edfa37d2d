#include <gtest/gtest.h>

#include "opc_core/yaml.hpp"

namespace yaml_test {

using namespace opc_core;

namespace {

std::string err(std::string_view text) {
  auto r = read_yaml_document(text);
  return r ? std::string("(read)") : r.error().message();
}

const YamlNode& at(const YamlNode& n, std::string_view key) { return *n.find(key); }

}  // namespace

TEST(Yaml, ReadsTheSubset) {
  auto empty = read_yaml_document("# only a comment\n\n   \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, YamlNode::Kind::Null);
  EXPECT_EQ(empty->line, 1u);

  auto doc = read_yaml_document(
      "\xEF\xBB\xBF---\r\n"
      "a: value # note\n"
      "b: a#b\n"
      "c: 'a # b'\n"
      "items:\n"
      "- x\n"
      "- name: n\n"
      "  label: l\n"
      "-\n"
      "  - - deep\n"
      "flow: [1, 2,]\n"
      "map: {k: v, \"q k\": [], e: {}}\n"
      "nothing:\n"
      "n1: null\n"
      "n2: ~\n"
      "n3: 'null'\n"
      "n4: Null\n"
      "num: \"123\"\n"
      "esc: \"\\u00e9\\x41\\t\\\"\\\\\\N\"\n"
      "single: 'it''s'\n"
      "words: [1 2]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(at(*doc, "a").scalar, "value");
  EXPECT_EQ(at(*doc, "b").scalar, "a#b");
  EXPECT_EQ(at(*doc, "c").scalar, "a # b");
  const auto& items = at(*doc, "items");
  ASSERT_EQ(items.kind, YamlNode::Kind::Sequence);
  ASSERT_EQ(items.sequence.size(), 3u);
  EXPECT_EQ(items.sequence[0].scalar, "x");
  EXPECT_EQ(at(items.sequence[1], "label").scalar, "l");
  EXPECT_EQ(items.sequence[2].sequence[0].sequence[0].scalar, "deep");
  EXPECT_EQ(at(*doc, "flow").sequence.size(), 2u);
  EXPECT_EQ(at(*doc, "map").mapping.size(), 3u);
  EXPECT_EQ(at(*doc, "nothing").kind, YamlNode::Kind::Null);
  EXPECT_EQ(at(*doc, "n1").kind, YamlNode::Kind::Null);
  EXPECT_EQ(at(*doc, "n2").kind, YamlNode::Kind::Null);
  EXPECT_EQ(at(*doc, "n3").scalar, "null");
  EXPECT_EQ(at(*doc, "n4").scalar, "Null");
  EXPECT_EQ(at(*doc, "num").scalar, "123");
  EXPECT_EQ(at(*doc, "esc").scalar, "\xC3\xA9" "A\t\"\\\xC2\x85");
  EXPECT_EQ(at(*doc, "single").scalar, "it's");
  EXPECT_EQ(at(*doc, "words").sequence[0].scalar, "1 2");
  EXPECT_EQ(at(*doc, "flow").line, 11u);
}

TEST(Yaml, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a: 1\n\t# tab\n", "line 2: a tab is used for indentation; use spaces"},
      {"a: 1\n  b: 2\n", "line 2: a scalar that continues on the next line is not supported in a watch list"},
      {"- name: a\n  label: b\n - x: 1\n", "line 3: unexpected indentation"},
      {"a: 1\n---\nb: 2\n", "line 2: a second document is not supported in a watch list"},
      {"a: 1\n...\n", "line 2: a second document is not supported in a watch list"},
      {"--- a\n", "line 1: a second document is not supported in a watch list"},
      {"a: &a x\n", "line 1: an anchor is not supported in a watch list"},
      {"a: *a\n", "line 1: an alias is not supported in a watch list"},
      {"a: !tag x\n", "line 1: a tag is not supported in a watch list"},
      {"a: |\n", "line 1: a block scalar is not supported in a watch list"},
      {"a: >\n", "line 1: a block scalar is not supported in a watch list"},
      {"&k: 1\n", "line 1: an anchor is not supported in a watch list"},
      {"a: 1\na: 2\n", "line 2: the key `a` appears twice"},
      {"a: [1, , 2]\n", "line 1: a value was expected"},
      {"a: {a: 1, a: 2}\n", "line 1: the key `a` appears twice"},
      {"a: {a 1}\n", "line 1: `:` was expected after a key"},
      {"a: [1, 2\n", "line 1: `,` or `]` was expected"},
      {"a: [1, 2,\n", "line 1: a flow sequence is not closed"},
      {"a: [\n", "line 1: a flow sequence is not closed"},
      {"a: {a: 1\n", "line 1: `,` or `}` was expected"},
      {"a: {a: 1,\n", "line 1: a flow mapping is not closed"},
      {"a: \"\\ud800\"\n", "line 1: `\\u` is not a Unicode scalar"},
      {"a: \"\\x4\"\n", "line 1: `\\x` needs 2 hex digits"},
      {"a: \"\\q\"\n", "line 1: unknown escape `\\q`"},
      {"a: \"open\n", "line 1: a double-quoted scalar is not closed"},
      {"a: 'open\n", "line 1: a single-quoted scalar is not closed"},
      {"a: 'x' y\n", "line 1: text after a quoted scalar"},
      {"a: [x] y\n", "line 1: text after a flow collection"},
      {"a: 1\nplain\n", "line 2: expected `key: value`"},
      {": x\n", "line 1: a key is empty"},
      {"x\ny\n", "line 2: a scalar that continues on the next line is not supported in a watch list"},
      {"a:\n  b: 1\nc: 2\n  d: 3\n", "line 4: a scalar that continues on the next line is not supported in a watch list"},
      {"a:\n  b: 1\n c: 2\n", "line 3: unexpected indentation"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.message) << c.text;
}

TEST(Yaml, NestingIsBounded) {
  std::string deep_flow(10000, '[');
  EXPECT_EQ(err("a: " + deep_flow + "\n"), "line 1: the document nests deeper than 64 levels");
  std::string deep_block;
  for (int i = 0; i < 200; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(err(deep_block), "line 66: the document nests deeper than 64 levels");
  std::string dashes;
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  dashes += "x\n";
  EXPECT_EQ(err(dashes), "line 1: the document nests deeper than 64 levels");
  std::string ok_block;
  for (int i = 0; i < 30; ++i) ok_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(err(ok_block), "(read)");
}

}  // namespace yaml_test
