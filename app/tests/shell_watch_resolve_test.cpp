// Watch-list NodeIds against a server's NamespaceArray: aliases, full URIs, namespace 0, the
// other-server check, and a round trip through the file text.

#include <gtest/gtest.h>

#include "lumvar/app/shell/watch/resolve.hpp"

namespace lumvar::app::shell::watch {
namespace {

// Builds one item from its parts. A Plain node leaves `ns` empty because it lives in namespace 0,
// and an omitted label stays unset.
opc_core::WatchItem item(opc_core::NodeRef::Kind kind, std::string ns, opc_core::NodeIdentifier id,
                         std::optional<std::string> label = std::nullopt) {
  opc_core::WatchItem w;
  w.node = opc_core::NodeRef{kind, std::move(ns), std::move(id)};
  w.label = std::move(label);
  return w;
}

// Mixes items that resolve with items that fail. Against the three-entry arrays below, positions
// 0, 1, 2 and 5 resolve; 3 uses an undeclared alias and 4 a URI the server lacks. The tests index
// by position, so the order matters.
opc_core::WatchList filters_list() {
  using K = opc_core::NodeRef::Kind;
  opc_core::WatchList l;
  l.applicationUri = "urn:plant-a";
  l.name = "Filters";
  l.publishingInterval = 500;
  l.namespaces = {{"plant", "urn:plant-a:ns"}};
  l.items = {item(K::Plain, "", std::uint32_t{2258}), item(K::Alias, "plant", std::string("Flow"), "FT-101"),
             item(K::Uri, "urn:plant-a:ns", std::string("Level")), item(K::Alias, "other", std::string("X")),
             item(K::Uri, "urn:missing", std::uint32_t{5}), item(K::Alias, "plant", std::string("Flow"))};
  return l;
}

TEST(WatchResolution, ItemsByAliasUriAndNamespaceZero) {
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:plant-a", "urn:plant-a:ns"};
  const auto list = filters_list();
  const auto items = resolve_watch_items(list, ns);
  // The answer keeps one entry per item in list order, resolved or not, so an index here is also a
  // position in the list.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(*items[0], (opc_core::NodeId{0, std::uint32_t{2258}}));
  // The alias takes two lookups: the list turns `plant` into urn:plant-a:ns, and that URI's place
  // in the server's array, 2, becomes the namespace index. A full URI skips the first lookup.
  EXPECT_EQ(*items[1], (opc_core::NodeId{2, std::string("Flow")}));
  EXPECT_EQ(*items[2], (opc_core::NodeId{2, std::string("Level")}));
  EXPECT_EQ(*items[5], *items[1]) << "the same node twice counts twice";
  const auto r = resolve_watch_list(list, "wtp", "WTP SCADA", ns);
  EXPECT_EQ(r.item_count, 6u);
  EXPECT_EQ(r.resolved_count, 4u);
  ASSERT_EQ(r.unresolved.size(), 2u);
  // The position counts from 0 in the whole list, not among the unresolved items.
  EXPECT_EQ(r.unresolved[0].position, 3u);
  EXPECT_EQ(r.unresolved[0].reason, "the alias `other` is not declared");
  EXPECT_EQ(r.unresolved[1].reason, "namespace urn:missing is not in this server's NamespaceArray");
  EXPECT_FALSE(r.other_server_uri);
  EXPECT_EQ(r.connection_name, "WTP SCADA");
}

TEST(WatchResolution, UnreadNamespaceArrayAndOtherServers) {
  auto list = filters_list();
  // The empty array stands for one not read yet. Five of the six items need a lookup in it; i=2258
  // does not.
  const auto unread = resolve_watch_list(list, "k", "n", {});
  EXPECT_EQ(unread.resolved_count, 1u) << "only namespace 0 resolves";
  EXPECT_EQ(unread.unresolved[0].text, "FT-101") << "a label names the item";
  EXPECT_FALSE(unread.other_server_uri);

  struct Case {
    std::string app_uri;
    std::vector<std::string> ns;
    std::optional<std::string> other;
  };
  // In OPC UA, entry 1 of the NamespaceArray is the server's own URI. With {"u"} alone that entry
  // is absent, so nothing is reported even for urn:plant-b, and a list without an application URI
  // has nothing to compare.
  const Case cases[] = {{"urn:plant-a", {"u", "urn:plant-a"}, std::nullopt},
                        {"urn:plant-b", {"u", "urn:plant-a"}, "urn:plant-b"},
                        {"", {"u", "urn:plant-a"}, std::nullopt},
                        {"urn:plant-b", {"u"}, std::nullopt}};
  for (const auto& c : cases) {
    list.applicationUri = c.app_uri;
    EXPECT_EQ(resolve_watch_list(list, "k", "n", c.ns).other_server_uri, c.other) << c.app_uri;
  }
  opc_core::WatchList empty;
  // An empty list is a valid input that gives zero counts, not a failure.
  const auto none = resolve_watch_list(empty, "k", "n", {"u"});
  EXPECT_EQ(none.item_count, 0u);
  EXPECT_TRUE(none.unresolved.empty());
}

TEST(WatchResolution, FileRoundTripKeepsWhatResolves) {
  auto list = filters_list();
  list.items.erase(list.items.begin() + 3);  // the file reader refuses an undeclared alias
  auto text = opc_core::write_watch_list_yaml(list);
  ASSERT_TRUE(text) << text.error().message;
  auto back = opc_core::parse_watch_list_text(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, list);
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:plant-a", "urn:plant-a:ns"};
  // Of the five items left, urn:missing still fails. It passes the reader all the same, as a full
  // URI needs no declaration.
  EXPECT_EQ(resolve_watch_list(*back, "k", "n", ns).resolved_count, 4u);
}

}  // namespace
}  // namespace lumvar::app::shell::watch
