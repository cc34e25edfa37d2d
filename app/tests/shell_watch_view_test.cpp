// The watch-list tab's window-free parts: YAML colouring of the file text, the summary chips,
// the Resolve section's alias status, and the page as the app's connections come and go.

#include <shared_mutex>

#include <gtest/gtest.h>

#include "lumvar/app/shell/watch/view.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::watch {

// Lets gtest print a readable chip when a comparison fails. Argument-dependent lookup finds it
// through Chip's namespace, so it has to stand outside the unnamed one. The hex setting sticks to
// the stream, hence the switch back to decimal before the role.
void PrintTo(const Chip& c, std::ostream* os) {
  *os << "{U+" << std::hex << static_cast<std::uint32_t>(c.glyph) << std::dec << ", role " << static_cast<int>(c.role)
      << ", \"" << c.text << "\"}";
}

namespace {

using R = YamlRole;

TEST(WatchView, YamlLineColouring) {
  struct Case {
    std::string_view line;
    std::vector<YamlSpan> spans;
  };
  // The blank after the colon belongs to the value's span, as in " 500", but a value of blanks
  // alone gets no span. A line whose first character after the indent is # is a comment as a
  // whole, so a colon inside it does not make a key.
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
  // Both \r\n and \n end a line and neither stays in it. An empty line in the middle is kept,
  // while a newline at the very end does not start another line.
  EXPECT_EQ(file_lines("a: 1\r\nb: 2\n\nc"), (std::vector<std::string_view>{"a: 1", "b: 2", "", "c"}));
  EXPECT_EQ(file_lines("a\n"), std::vector<std::string_view>{"a"});
}

TEST(WatchView, ChipsAndAliasStatus) {
  // With no report there is nothing to say about resolving, so the second chip gives the item
  // count as plain information.
  EXPECT_EQ(watch_summary_chips(3, std::nullopt),
            (std::vector<Chip>{{0xE226, ChipRole::Good, "YAML valid"},
                               {0xE0F9, ChipRole::Info, "3 items, not opened on a server yet"}}));
  // The report is filled by hand, so the chips are tested without resolving anything. Two of three
  // resolved makes the second chip a warning, and the other server's URI adds a third chip.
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
  // With all three resolved and no other server, the warning turns to Good and the third chip goes
  // away.
  r.other_server_uri.reset();
  EXPECT_EQ(watch_summary_chips(3, r)[1].role, ChipRole::Good);
  EXPECT_EQ(watch_summary_chips(3, r).size(), 2u);

  opc_core::WatchList l;
  opc_core::WatchItem a;
  a.node.kind = opc_core::NodeRef::Kind::Alias;
  a.node.namespace_text = "plant";
  // The same item twice: the status counts items, not distinct nodes, and so says 2.
  l.items = {a, a};
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:wtp", "urn:plant"};
  const auto known = alias_status(l, "plant", "urn:plant", &ns);
  // urn:plant stands at index 2 of the array, which gives ns=2. The bytes C2 B7 are a middle dot
  // in UTF-8.
  EXPECT_EQ(known.text, "ns=2 today \xC2\xB7 2 items");
  EXPECT_FALSE(known.warning);
  const auto missing = alias_status(l, "other", "urn:missing", &ns);
  EXPECT_EQ(missing.text, "not in the NamespaceArray \xC2\xB7 0 items") << "shown even when no item uses it";
  EXPECT_TRUE(missing.warning);
  EXPECT_TRUE(alias_status(l, "plant", "urn:plant", nullptr).warning) << "no record of the connection";
}

// A list subscribed on a connection of the user's own, which is then deleted: the page resolves
// the list on the connection in front instead, and says so when none is left; its chips, its
// rows and its Resolve section speak of the same connection.
TEST(WatchView, WatchPageForgetsADeletedConnection) {
  FakeDesktop desktop;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(desktop, sink);
  app->nav.tabs.clear();
  // A copy, not a reference: push_back may move the profiles to new memory while the new one is
  // being prepared.
  store::Profile line9 = app->store.profiles.front();
  line9.id = "line-9-plc";
  line9.name = "Line 9 PLC";
  app->store.profiles.push_back(line9);
  const std::string ua = "http://opcfoundation.org/UA/";
  // Plays the engine's part: the action makes the view for `key`, then a connected record is added
  // by hand with that view's conn. The actions have to be applied first, or there is no view to
  // take the conn from. The lock is released when the lambda returns, before window code runs
  // again.
  const auto connect = [&](const std::string& key, std::vector<std::string> namespaces) {
    app->queue(action::ConnectServer{key});
    app->apply_actions();
    auto& shared = *app->live->shared;
    std::unique_lock lock(shared.mutex);
    auto& r = shared.records.emplace_back();
    r.conn = app->live->view(key)->conn;
    r.state = opc_engine::ConnState::Connected;
    r.namespaces = std::move(namespaces);
    r.revision = ++shared.revision;
  };
  // The plant's namespace is on both servers; Line 9's own I/O namespace only on Line 9.
  connect("wtp", {ua, "urn:wtp", "urn:plant:scada"});
  connect("line-9-plc", {ua, "urn:line9", "urn:plant:scada", "urn:line9:io"});
  app->refresh_server_list();
  app->nav.current_server = "line-9-plc";

  opc_core::WatchList list;
  list.name = "Line 9";
  list.publishingInterval = 500;
  list.namespaces = {{"plant", "urn:plant:scada"}, {"io", "urn:line9:io"}};
  for (const auto& [alias, id] : {std::pair{"plant", "P101.Speed"}, std::pair{"io", "DI.Start"}}) {
    opc_core::WatchItem item;
    item.node.kind = opc_core::NodeRef::Kind::Alias;
    item.node.namespace_text = alias;
    item.node.identifier = std::string(id);
    list.items.push_back(item);
  }
  const std::string path = "/w/line9.uawatch.yaml";
  Job<OpenResult> opened;
  // The answer is already in the job when it is queued, so a single watch_flow call can take it
  // with no thread or file involved. The path serves here to find the entry again.
  opened.sender().send(OpenedFile{"name: Line 9\n", list});
  app->watch.jobs.push_back(job::Open{std::move(opened), path});
  watch_flow(*app);
  app->apply_actions();
  app->refresh_server_list();
  // Makes the page anew on each call, so it shows the state at that moment, and looks the file's
  // entry up by its path.
  const auto page = [&] { return watch_page(*app, *app->watch.recent.find(path)); };
  ASSERT_EQ(page().chips.size(), 2u);
  ASSERT_EQ(page().chips[1], (Chip{0xE226, ChipRole::Good, "2 of 2 nodes resolve on Line 9 PLC"}));

  // What the chips count as not resolving is what the rows say does not.
  const auto rows_not_resolved = [](const WatchPage& p) {
    // count_if returns a signed number; the cast lets it be compared with the unsigned sizes and
    // counts below.
    return static_cast<std::uint64_t>(
        std::count_if(p.rows.begin(), p.rows.end(), [](const WatchRow& r) { return r.value == "not resolved"; }));
  };
  app->queue(action::DeleteConnection{"line-9-plc"});
  app->apply_actions();
  // The server list is made from the connections, so it has to be refreshed after the deletion is
  // applied and before the page is read.
  app->refresh_server_list();
  ASSERT_FALSE(find_server(app->servers, "line-9-plc"));
  auto p = page();
  ASSERT_EQ(p.chips.size(), 2u);
  // WTP's array has urn:plant:scada but not urn:line9:io, so `plant` resolves and `io` does not: 1
  // of 2.
  EXPECT_EQ(p.chips[1], (Chip{0xE193, ChipRole::Warning, "1 of 2 nodes resolve on WTP SCADA"}));
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0].value, "") << "resolved, and no subscription of the file shows a value";
  EXPECT_EQ(p.rows[1].value, "not resolved");
  // Stops the test here if there is no report, since the next lines dereference it.
  ASSERT_TRUE(p.report);
  EXPECT_EQ(p.report->connection_name, "WTP SCADA");
  EXPECT_EQ(p.report->unresolved.size(), rows_not_resolved(p));
  EXPECT_EQ(p.unresolved_hint, "Subscribe on WTP SCADA would leave these out") << "nothing was subscribed there";
  ASSERT_EQ(p.aliases.size(), 2u);
  EXPECT_EQ(p.aliases[0].text, "ns=2 today \xC2\xB7 1 items");
  EXPECT_EQ(p.aliases[1].text, "not in the NamespaceArray \xC2\xB7 1 items");

  // With no connection left in front, the page says none is chosen and claims nothing.
  app->queue(action::DeleteConnection{"wtp"});
  app->apply_actions();
  app->refresh_server_list();
  p = page();
  EXPECT_EQ(p.chips, (std::vector<Chip>{{0xE226, ChipRole::Good, "YAML valid"},
                                        {0xE0F9, ChipRole::Info, "2 items, no connected server to resolve them on"}}));
  EXPECT_FALSE(p.report);
  EXPECT_TRUE(p.aliases.empty());
  // Both rows lack a value now, yet neither says "not resolved": with no server to resolve on,
  // that would be a claim without grounds.
  EXPECT_EQ(rows_not_resolved(p), 0u);
  EXPECT_EQ(p.items_hint, "not subscribed: Subscribe shows their values");
}

}  // namespace
}  // namespace lumvar::app::shell::watch
