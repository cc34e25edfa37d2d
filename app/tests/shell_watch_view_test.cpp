// The watch-list tab's window-free parts: YAML colouring of the file text, the summary chips and
// the Resolve section's alias status.

#include <gtest/gtest.h>

#include "lumvar/app/shell/watch/view.hpp"

namespace lumvar::app::shell::watch {
namespace {

using R = YamlRole;

TEST(WatchView, YamlLineColouring) {
  struct Case {
    std::string_view line;
    std::vector<YamlSpan> spans;
  };
  const Case cases[] = {
      {"  - node: i=2258",
       {{"  ", R::Text}, {"- ", R::Punctuation}, {"node", R::Key}, {":", R::Punctuation}, {" i=2258", R::String}}},
      {"publishingInterval: 500", {{"publishingInterval", R::Key}, {":", R::Punctuation}, {" 500", R::Number}}},
      {"namespaces: {}", {{"namespaces", R::Key}, {":", R::Punctuation}, {" {}", R::Punctuation}}},
      {"items:", {{"items", R::Key}, {":", R::Punctuation}}},
      {"# saved by hand: yes", {{"# saved by hand: yes", R::Comment}}},
      {"    # indented", {{"    ", R::Text}, {"# indented", R::Comment}}},
      {"key: ", {{"key", R::Key}, {":", R::Punctuation}}},
      {"- plain", {{"- ", R::Punctuation}, {"plain", R::Text}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_line_spans(c.line), c.spans) << c.line;
  EXPECT_EQ(file_lines("a: 1\r\nb: 2\n\nc"), (std::vector<std::string_view>{"a: 1", "b: 2", "", "c"}));
  EXPECT_EQ(file_lines("a\n"), std::vector<std::string_view>{"a"});
}

TEST(WatchView, ChipsAndAliasStatus) {
  EXPECT_EQ(watch_summary_chips(3, std::nullopt),
            (std::vector<Chip>{{0xE226, ChipRole::Good, "YAML valid"},
                               {0xE0F9, ChipRole::Info, "3 items, not opened on a server yet"}}));
  ResolutionReport r;
  r.connection_name = "WTP SCADA";
  r.item_count = 3;
  r.resolved_count = 2;
  r.unresolved.push_back({"x", 2, "why"});
  r.other_server_uri = "urn:other";
  const auto chips = watch_summary_chips(3, r);
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chips[1], (Chip{0xE193, ChipRole::Warning, "2 of 3 nodes resolve on WTP SCADA"}));
  EXPECT_EQ(chips[2].text, "made on another server: urn:other");
  r.unresolved.clear();
  r.resolved_count = 3;
  r.other_server_uri.reset();
  EXPECT_EQ(watch_summary_chips(3, r)[1].role, ChipRole::Good);
  EXPECT_EQ(watch_summary_chips(3, r).size(), 2u);

  opc_core::WatchList l;
  opc_core::WatchItem a;
  a.node.kind = opc_core::NodeRef::Kind::Alias;
  a.node.namespace_text = "plant";
  l.items = {a, a};
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:wtp", "urn:plant"};
  const auto known = alias_status(l, "plant", "urn:plant", &ns);
  EXPECT_EQ(known.text, "ns=2 today \xC2\xB7 2 items");
  EXPECT_FALSE(known.warning);
  const auto missing = alias_status(l, "other", "urn:missing", &ns);
  EXPECT_EQ(missing.text, "not in the NamespaceArray \xC2\xB7 0 items") << "shown even when no item uses it";
  EXPECT_TRUE(missing.warning);
  EXPECT_TRUE(alias_status(l, "plant", "urn:plant", nullptr).warning) << "no record of the connection";
}

}  // namespace
}  // namespace lumvar::app::shell::watch
