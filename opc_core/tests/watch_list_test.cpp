#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "opc_core/watch_list.hpp"

namespace watch_list_test {

using namespace opc_core;

namespace {

const char* kHead =
    "version: 1\n"
    "server:\n"
    "  applicationUri: urn:bench\n"
    "namespaces:\n"
    "  plant: urn:acme:plant\n"
    "subscription:\n"
    "  name: Main\n"
    "  publishingInterval: 1s\n";

std::string read_error(const std::string& text) {
  auto r = parse_watch_list_text(text);
  return r ? std::string("(read)") : r.error().message();
}

std::string with_item(const std::string& item) { return std::string(kHead) + "items:\n  - node: i=85\n" + item; }

}  // namespace

TEST(WatchList, ReadsTheMinimalFile) {
  auto r = parse_watch_list_text(
      "version: 1\nserver:\n  applicationUri: urn:x\nsubscription:\n  name: S\n  publishingInterval: 1s\nitems: []\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->publishingInterval, 1000.0);
  EXPECT_TRUE(r->namespaces.empty());
  EXPECT_TRUE(r->items.empty());
  auto none = parse_watch_list_text(std::string(kHead) + "items:\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
}

TEST(WatchList, RefusalMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string head = kHead;
  const Case cases[] = {
      {"", "line 1: the document must be a mapping with `version`, `server`, `subscription` and `items`"},
      {"- a\n", "line 1: the document must be a mapping with `version`, `server`, `subscription` and `items`"},
      {"server: {}\n", "line 1: `version` is missing"},
      {"version: 2\n", "line 1: watch-list version 2 is not supported (this reader reads version 1)"},
      {"version: one\n", "line 1: `version`: `one` is not a whole number"},
      {"version: 1\nserver: x\n", "line 2: `server`: expected a mapping"},
      {"version: 1\nserver:\n  other: 1\n", "line 3: `applicationUri` is missing"},
      {"version: 1\nserver:\n  applicationUri: u\nnamespaces: [a]\n", "line 4: `namespaces`: expected a mapping of alias to URI"},
      {"version: 1\nserver:\n  applicationUri: u\nnamespaces:\n  2x: urn:a\n",
       "line 5: `namespaces`: `2x` is not a valid alias (letters, digits, `_`, `-`; not first a digit)"},
      {"version: 1\nserver:\n  applicationUri: u\nnamespaces:\n  a: ''\n", "line 5: `namespaces`: the alias `a` has an empty URI"},
      {head, "line 1: `items` is missing"},
      {head + "items: 5\n", "line 9: `items`: expected a list"},
      {head + "items:\n  - 5\n", "line 10: `items`: each item is a mapping with at least `node`"},
      {head + "items:\n  - label: x\n", "line 10: `node` is missing"},
      {head + "items:\n  - node: ns=2;s=Tank\n",
       "line 10: `node`: a namespace index is not stored: write `alias:<identifier>` or `nsu=<uri>;<identifier>`"},
      {head + "items:\n  - node: 2plant:s=Tank\n", "line 10: `node`: `2plant` is not a valid namespace alias"},
      {head + "items:\n  - node: x=1\n", "line 10: `node`: byte 0: expected an identifier type (i, s, g or b), found 'x'"},
      {with_item("    deadband: { percent: 150 }\n"), "line 11: `deadband`: percent is between 0 and 100"},
      {with_item("    deadband: { absolute: -1 }\n"), "line 11: `deadband`: `-1` is not a number that is zero or more"},
      {with_item("    deadband: { absolute: 1, percent: 2 }\n"), "line 11: `deadband`: `absolute` and `percent` cannot both be set"},
      {with_item("    deadband: {}\n"), "line 11: `deadband`: expected `absolute` or `percent`"},
      {with_item("    deadband: 5\n"), "line 11: `deadband`: expected `{ absolute: <number> }` or `{ percent: <number> }`"},
      {with_item("    sampling: 500\n"), "line 11: `sampling`: `500` needs a unit: `ms` or `s` (for example `500ms`)"},
      {with_item("    sampling: 500MS\n"), "line 11: `sampling`: `500MS` needs a unit: `ms` or `s` (for example `500ms`)"},
      {with_item("    sampling: -5ms\n"), "line 11: `sampling`: `-5ms` is not a duration such as `500ms` or `2s`"},
      {with_item("    sampling: infms\n"), "line 11: `sampling`: `infms` is not a duration such as `500ms` or `2s`"},
      {with_item("    queue: -1\n"), "line 11: `queue`: `-1` is not a whole number"},
      {with_item("    label: [a]\n"), "line 11: `label`: expected text"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(WatchList, NodeReferences) {
  struct Case {
    const char* text;
    NodeRef ref;
  };
  const Case cases[] = {
      {"plant:s=Tank", {NodeRef::Kind::Alias, "plant", std::string("Tank")}},
      {"nsu=urn:x%3By;i=5", {NodeRef::Kind::Uri, "urn:x;y", std::uint32_t{5}}},
      {"s=a:b", {NodeRef::Kind::Plain, "", std::string("a:b")}},
      {"i=2258", {NodeRef::Kind::Plain, "", std::uint32_t{2258}}},
  };
  for (const auto& c : cases) {
    auto r = parse_node_ref(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.ref) << c.text;
    EXPECT_EQ(node_ref_text(*r), c.text);
  }
  WatchList list;
  std::vector<std::string> table = {"http://opcfoundation.org/UA/", "urn:acme:plant", "urn:other:plant", "urn:x:2024"};
  EXPECT_EQ(node_id_to_node_ref(list, table, NodeId{1, std::uint32_t{1}})->namespace_text, "plant");
  EXPECT_EQ(node_id_to_node_ref(list, table, NodeId{2, std::uint32_t{1}})->namespace_text, "plant2");
  EXPECT_EQ(node_id_to_node_ref(list, table, NodeId{3, std::uint32_t{1}})->namespace_text, "ns2024");
  EXPECT_EQ(node_id_to_node_ref(list, table, NodeId{1, std::uint32_t{7}})->namespace_text, "plant");
  EXPECT_EQ(list.namespaces.size(), 3u);
  EXPECT_EQ(node_ref_text(*node_id_to_node_ref(list, table, NodeId{0, std::uint32_t{2258}})), "i=2258");
  EXPECT_FALSE(node_id_to_node_ref(list, table, NodeId{9, std::uint32_t{1}}).has_value());
}

TEST(WatchList, ScalarsAreQuotedWhenNeeded) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"true", "\"true\""}, {"42", "\"42\""}, {"1e3", "\"1e3\""}, {"0x1F", "\"0x1F\""}, {"null", "\"null\""},
      {"", "\"\""}, {"end:", "\"end:\""}, {"a#b", "\"a#b\""}, {"Pump 1 (flow)", "Pump 1 (flow)"},
      {"line\nbreak", "\"line\\nbreak\""}, {"urn:acme:plant", "urn:acme:plant"}, {"Ölpumpe", "Ölpumpe"},
      {"a\x01" "b", "\"a\\u0001b\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"Infinity", "\"Infinity\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_yaml_scalar(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(WatchList, WriteThenReadGivesTheSameList) {
  WatchList list;
  list.applicationUri = "urn:bench:server";
  list.namespaces = {{"plant", "urn:acme:plant"}, {"x-2", "urn:x;y%z"}};
  list.name = "Pumps: main";
  list.publishingInterval = 0.5;
  list.keepAliveCount = 10;
  list.lifetimeCount = 30;
  list.items.push_back({NodeRef{NodeRef::Kind::Plain, "", std::uint32_t{2258}}, std::nullopt, std::nullopt, std::nullopt, {}});
  list.items.push_back({NodeRef{NodeRef::Kind::Alias, "plant", std::string("Tank #1")}, std::string("true"), 250.0, 5u,
                        Deadband{Deadband::Kind::Absolute, 0.25}});
  list.items.push_back({NodeRef{NodeRef::Kind::Uri, "urn:o;r", Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}},
                        std::string("line\nbreak"), 0.0, std::nullopt, Deadband{Deadband::Kind::Percent, 100}});
  list.items.push_back({NodeRef{NodeRef::Kind::Alias, "x-2", Bytes{1, 2, 3}}, std::string(""), std::nullopt, 0u, {}});
  auto text = write_watch_list_yaml(list);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("# OPC Lumvar watch list. NodeIds are stored by namespace URI, never by index.\nversion: 1\n"));
  EXPECT_NE(text->find("  publishingInterval: 0.5ms\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("    deadband: { absolute: 0.25 }\n"), std::string::npos) << *text;
  auto back = parse_watch_list_text(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  EXPECT_TRUE(*back == list) << *text;

  auto dir = std::filesystem::temp_directory_path() / fmt::format("opc_core_watch_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = dir / "pumps.uawatch.yaml";
  std::ofstream(path) << *text;
  auto from_file = parse_watch_list_yaml(path);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_TRUE(*from_file == list);
  std::ofstream(path) << "version: 3\n";
  EXPECT_EQ(parse_watch_list_yaml(path).error(),
            path.string() + ": line 1: watch-list version 3 is not supported (this reader reads version 1)");
  std::filesystem::remove_all(dir);

  WatchList empty = list;
  empty.items.clear();
  EXPECT_TRUE(write_watch_list_yaml(empty)->ends_with("items: []\n"));
}

TEST(WatchList, WriterValidation) {
  struct Case {
    void (*change)(WatchList&);
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {[](WatchList& l) { l.namespaces.push_back({"9x", "u"}); }, "namespaces", "`9x` is not a valid alias"},
      {[](WatchList& l) { l.namespaces.push_back({"a", "v"}); }, "namespaces", "the alias `a` is declared twice"},
      {[](WatchList& l) { l.namespaces.push_back({"b", ""}); }, "namespaces", "the alias `b` has an empty URI"},
      {[](WatchList& l) { l.publishingInterval = -1; }, "publishingInterval", "must be a finite, non-negative number of milliseconds"},
      {[](WatchList& l) { l.items[0].node = {NodeRef::Kind::Uri, "", std::uint32_t{1}}; }, "node", "an empty namespace URI"},
      {[](WatchList& l) { l.items[0].node = {NodeRef::Kind::Alias, "zz", std::uint32_t{1}}; }, "node", "the alias `zz` is not declared"},
      {[](WatchList& l) { l.items[0].sampling = std::numeric_limits<double>::infinity(); }, "sampling",
       "must be a finite, non-negative number of milliseconds"},
      {[](WatchList& l) { l.items[0].deadband = {Deadband::Kind::Absolute, -1}; }, "deadband", "absolute must be finite and not negative"},
      {[](WatchList& l) { l.items[0].deadband = {Deadband::Kind::Percent, 101}; }, "deadband", "percent must be between 0 and 100"},
  };
  for (const auto& c : cases) {
    WatchList l;
    l.applicationUri = "u";
    l.name = "n";
    l.namespaces = {{"a", "urn:a"}};
    l.items.push_back({NodeRef{}, std::nullopt, std::nullopt, std::nullopt, {}});
    c.change(l);
    auto r = write_watch_list_yaml(l);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().key, c.key);
    EXPECT_EQ(r.error().message, c.message);
  }
  WatchList negative_zero;
  negative_zero.applicationUri = "u";
  negative_zero.name = "n";
  negative_zero.publishingInterval = -0.0;
  EXPECT_TRUE(write_watch_list_yaml(negative_zero).has_value());
}

}  // namespace watch_list_test
