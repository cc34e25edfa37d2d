// The Servers section's model: which rows a search and the expanded keys show, what their
// marks say, what a click queues, and the entries of the three context menus.

#include <gtest/gtest.h>

#include "lumvar/app/shell/explorer/server_tree.hpp"

namespace lumvar::app::shell::explore {
namespace {

// The palette handed to each tree. The problem marks are later compared with its warning and
// danger colours.
const ui_kit::Palette& pal = ui_kit::Palette::LIGHT;

// A subscription whose requested and revised intervals are both 1,000 ms by default, so its row
// reads "1 s" without the star that marks a differing interval.
SubscriptionEntry sub(std::string name, std::uint32_t id, std::uint32_t requested = 1000, std::uint32_t revised = 1000) {
  SubscriptionEntry s;
  s.name = std::move(name);
  s.sub = {id};
  s.requested_ms = requested;
  s.revised_ms = revised;
  return s;
}

// The site is an index into the list's sites, not a key. Tone 0 is a connected server; mode 2 with
// the default guard gives no lock mark, so a test that wants one changes these fields afterwards.
ServerEntry server(std::string key, std::string name, std::size_t site, std::uint8_t tone) {
  ServerEntry s;
  s.key = std::move(key);
  s.name = std::move(name);
  s.site = site;
  s.tone = tone;
  s.mode = 2;
  s.state_text = tone == 0 ? "Connected" : "Not connected";
  return s;
}

// Two sites: "Water" with a connected SCADA (two subscriptions) and an idle PLC, "Lab" with
// a failed server.
ServerList plant_servers() {
  ServerList l;
  l.sites = {{"water", "Water"}, {"lab", "Lab"}};
  auto scada = server("scada", "SCADA North", 0, 0);
  // Pumps has id 300, too large for the number shown on a row, and a revised interval of 250 ms
  // against 500 requested. The subscription test relies on both.
  scada.subscriptions = {sub("Filter line", 1), sub("Pumps", 300, 500, 250)};
  scada.namespace_count = 4;
  l.servers = {scada, server("plc", "Clarifier PLC", 0, 6), server("lab", "Lab \xC3\x89quipement", 1, 5)};
  l.servers[2].failure = "Connection refused";
  return l;
}

// Writes the indent as leading spaces, so one list of strings checks order, nesting and label
// together: "  Pumps" is a row at indent 2.
std::vector<std::string> labels(const ServerTree& t) {
  std::vector<std::string> out;
  for (const auto& l : t.lines) out.push_back(std::string(l.row.indent, ' ') + l.row.label);
  return out;
}

using Lines = std::vector<std::string>;

TEST(ServerTree, SearchAndExpansionDecideTheRows) {
  // Expansion keys carry a prefix for the kind of row: "s:" with the site's key, "c:" with the
  // server's key.
  const std::set<std::string> water_and_scada{"s:water", "c:scada"};
  // The rows and the note that a search text and a set of expanded keys have to give. Without a
  // search the keys decide and Decoder comes first; with one, Decoder goes and the matches open
  // their parents, even with no key set. The note quotes the trimmed search text as typed, without
  // folding it.
  struct Case {
    const char* name;
    ServerList list;
    std::string search;
    std::set<std::string> expanded;
    Lines rows;
    std::optional<std::string> note;
  } cases[] = {
      {"empty model", {}, "", {}, {"Decoder"}, std::nullopt},
      {"empty model, search", {}, "  pump ", {}, {}, "Nothing matches \xE2\x80\x9Cpump\xE2\x80\x9D."},
      {"only spaces is no search", plant_servers(), "   ", {}, {"Decoder", "Water", "Lab"}, std::nullopt},
      {"collapsed site", plant_servers(), "", {"c:scada"}, {"Decoder", "Water", "Lab"}, std::nullopt},
      {"expanded site and row",
       plant_servers(),
       "",
       water_and_scada,
       {"Decoder", "Water", " SCADA North", "  Address space", "  Server", "  Trace", "  History", "  Filter line",
        "  Pumps", " Clarifier PLC", "Lab"},
       std::nullopt},
      {"a failed row never expands", plant_servers(), "", {"s:lab", "c:lab"}, {"Decoder", "Water", "Lab", " Lab \xC3\x89quipement"},
       std::nullopt},
      {"name match shows every view", plant_servers(), "NORTH", {},
       {"Water", " SCADA North", "  Address space", "  Server", "  Trace", "  History", "  Filter line", "  Pumps"},
       std::nullopt},
      {"subscription match shows only it", plant_servers(), "pump", {}, {"Water", " SCADA North", "  Pumps"}, std::nullopt},
      {"site name is not searched", plant_servers(), "water", {}, {}, "Nothing matches \xE2\x80\x9Cwater\xE2\x80\x9D."},
      {"only ASCII letters fold", plant_servers(), "\xC3\xA9quip", {}, {}, "Nothing matches \xE2\x80\x9C\xC3\xA9quip\xE2\x80\x9D."},
      {"accented letter matches itself", plant_servers(), "\xC3\x89quip", {}, {"Lab", " Lab \xC3\x89quipement"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // No front tab is passed, so no tab can select a row here.
    const ServerTree t = server_tree(c.search, nullptr, c.list, c.expanded, pal);
    EXPECT_EQ(labels(t), c.rows) << c.name;
    EXPECT_EQ(t.nothing_matches, c.note) << c.name;
  }
}

TEST(ServerTree, SiteCountIgnoresTheSearch) {
  const ServerTree t = server_tree("pump", nullptr, plant_servers(), {}, pal);
  ASSERT_EQ(t.lines[0].row.label, "Water");
  // The search leaves one server visible under Water, yet the count stays 2, the site's full
  // number. Its expander is open although no key is set, because the search opened it.
  EXPECT_EQ(t.lines[0].row.trailing.at(0).a, "2");
  EXPECT_EQ(t.lines[0].row.expander, 1);
  EXPECT_EQ(t.lines[0].row.query, "pump");
}

TEST(ServerTree, ConnectionMarksFollowTheTone) {
  // One server state, with the marks, badge and expander it leads to. Tone picks the state text or
  // dot, while guard and mode add the lock or eye.
  struct Case {
    std::uint8_t tone;
    std::uint8_t guard;
    std::uint8_t mode;
    std::vector<std::pair<std::uint32_t, std::string>> trailing;  // kind, glyph or text
    std::optional<std::string> badge;
  } cases[] = {
      {0, 0, 2, {{6, ""}}, std::nullopt},
      {0, 0, 0, {{5, "\xEE\x84\x8C"}, {6, ""}}, std::nullopt},           // open lock
      {0, 1, 0, {{5, "\xEE\x84\x8B"}, {6, ""}}, std::nullopt},           // lock wins over no security
      {0, 2, 2, {{5, "\xEE\x82\xBA"}, {6, ""}}, std::nullopt},           // eye
      {1, 0, 2, {{3, "untrusted"}}, "Review"},
      {2, 0, 2, {{2, "rejected"}}, "Review"},
      {3, 0, 2, {{2, "login refused"}}, std::nullopt},
      {4, 0, 2, {{3, "connecting"}}, std::nullopt},
      {5, 0, 2, {{2, "failed"}}, std::nullopt},
      {6, 0, 2, {{0, "offline"}}, std::nullopt},
      {6, 0, 0, {{0, "offline"}, {5, "\xEE\x84\x8C"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ServerList l;
    l.sites = {{"a", "A"}};
    auto s = server("x", "X", 0, c.tone);
    s.guard = c.guard;
    s.mode = c.mode;
    l.servers = {s};
    const ServerTree t = server_tree("", nullptr, l, {"s:a"}, pal);
    const ExplorerRow& row = t.lines.at(2).row;
    std::vector<std::pair<std::uint32_t, std::string>> got;
    // Kinds 2 and 3 hold their text in b and the others hold theirs in a; picking by kind lets one
    // list of expected strings serve both.
    for (const auto& i : row.trailing) got.emplace_back(i.kind, i.kind == 2 || i.kind == 3 ? i.b : i.a);
    EXPECT_EQ(got, c.trailing) << int(c.tone) << "/" << int(c.guard) << "/" << int(c.mode);
    EXPECT_EQ(row.badge, c.badge) << int(c.tone);
    EXPECT_EQ(row.expander, c.tone == 0 ? 0 : 2);
    // A connected row toggles; any other opens its server page, and the badge only reviews.
    const UiAction expected = c.tone == 0 ? UiAction{action::ToggleExpanded{"c:x"}} : UiAction{action::OpenTab{tab::Server{"x"}}};
    // Compares which action it is, not its contents: a toggle for tone 0, opening a tab for the
    // rest.
    EXPECT_EQ(t.lines.at(2).click->index(), expected.index());
    EXPECT_EQ(t.lines.at(2).badge_click.has_value(), c.badge.has_value());
  }
}

TEST(ServerTree, ProblemsMarkCountsErrorsAndWarningsOnly) {
  ServerList l = plant_servers();
  const std::set<std::string> open{"s:water"};
  // Replaces the list's problems, builds the tree again and gives the colour of the problem mark
  // on the SCADA row, or nothing if there is no such mark. The mark is looked for at the front of
  // the trailing entries, so one standing elsewhere counts as missing.
  auto mark = [&](std::vector<ProblemEntry> problems) -> std::optional<ui_kit::Color32> {
    l.problems = std::move(problems);
    const ServerTree tree = server_tree("", nullptr, l, open, pal);
    const ExplorerRow& row = tree.lines.at(2).row;
    if (row.trailing.front().kind == 5 && row.trailing.front().a == "\xEE\x86\x93") return row.trailing.front().colour;
    return std::nullopt;
  };
  // Level 2 alone gives no mark, and an error on the other server does not show on this one.
  EXPECT_EQ(mark({{"scada", 2}}), std::nullopt);
  EXPECT_EQ(mark({{"plc", 0}}), std::nullopt);
  EXPECT_EQ(mark({{"scada", 1}, {"scada", 2}}), pal.warning);
  // The worst level decides, not the first: the error comes second in the list and still gives the
  // danger colour.
  EXPECT_EQ(mark({{"scada", 1}, {"scada", 0}}), pal.danger);
}

TEST(ServerTree, SubscriptionRows) {
  ServerList l = plant_servers();
  // A reference into the list, so the two subscriptions pushed here are part of what the tree is
  // built from below.
  auto& subs = l.servers[0].subscriptions;
  subs.push_back(sub("Small", 255, 60000, 90000));
  subs.back().flagged = true;
  subs.push_back(sub("Alarms", 7));
  subs.back().events = true;
  // The front tab names server "scada" and subscription id 1, which is what makes the Filter line
  // row selected.
  const Tab front = tab::Subscription{"scada", {1}};
  const ServerTree t = server_tree("", &front, l, {"s:water", "c:scada"}, pal);
  // Gives the first line with this label, as a reference into the tree, and throws if there is
  // none. The check for the Alarms & events row uses that throw to show whether the row exists.
  auto find = [&](std::string_view label) -> const TreeLine& {
    for (const auto& x : t.lines) {
      if (x.row.label == label) return x;
    }
    throw std::runtime_error("no row");
  };
  const auto& filter = find("Filter line");
  EXPECT_TRUE(filter.row.selected);
  EXPECT_EQ(filter.row.trailing.at(0).a, "1 s");
  const auto& pumps = find("Pumps");
  EXPECT_FALSE(pumps.row.has_number);  // id 300
  EXPECT_EQ(pumps.row.trailing.at(0).a, "250 ms*");
  const auto& small = find("Small");
  EXPECT_TRUE(small.row.has_number);
  // 255 is the largest id tried that still shows as a number; 300 above does not.
  EXPECT_EQ(small.row.number, 255);
  ASSERT_EQ(small.row.trailing.size(), 2u);
  EXPECT_EQ(small.row.trailing[0].kind, 5u);  // the warning mark, rightmost
  // 90,000 ms is 1.5 minutes. The star is there because 60,000 ms was requested.
  EXPECT_EQ(small.row.trailing[1].a, "1.5 min*");
  const auto& alarms = find("Alarms");
  EXPECT_EQ(alarms.row.trailing.at(0).a, "events");
  EXPECT_EQ(std::get<action::OpenTab>(*alarms.click).tab, Tab{tab::Alarms{"scada"}});
  // An event subscription brings the Alarms & events view.
  EXPECT_NO_THROW(find("Alarms & events"));
  EXPECT_EQ(std::get<action::OpenTab>(*find("Server").click).tab, Tab{tab::Server{"scada"}});
  EXPECT_TRUE(std::holds_alternative<action::ShowAddressSpace>(*find("Address space").click));
  EXPECT_EQ(find("Address space").row.trailing.at(0).a, "4 ns");
}

TEST(ServerTree, IntervalTexts) {
  // Each input is requested, then revised. The revised value is the one shown, in the largest unit
  // it reaches: 999 stays in ms, 1,500 becomes "1.5 s" and 60,000 "1 min". 100 requested and 250
  // revised gives "250 ms*".
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, const char*> cases[] = {
      {{999, 999}, "999 ms"}, {{1500, 1500}, "1.5 s"}, {{2000, 2000}, "2 s"},
      {{60000, 60000}, "1 min"}, {{90000, 90000}, "1.5 min"}, {{100, 250}, "250 ms*"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(interval_text(in.first, in.second), text);
}

// Writes separators as "--", so the grouping of a menu is checked along with its labels. The first
// entry is the menu's title.
std::vector<std::string> menu_labels(const std::vector<MenuEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.kind == MenuEntry::Kind::Separator ? "--" : e.label);
  return out;
}

TEST(ExplorerMenus, SiteMenu) {
  // The sites "BENCH" and "unsorted" get no Rename or Delete. "Bench 2" below gets both, so merely
  // starting with the word is not enough to lose them.
  EXPECT_EQ(menu_labels(site_menu("BENCH")), (Lines{"BENCH", "New connection here\xE2\x80\xA6"}));
  EXPECT_EQ(menu_labels(site_menu("unsorted")), (Lines{"unsorted", "New connection here\xE2\x80\xA6"}));
  const auto m = site_menu("Bench 2");
  EXPECT_EQ(menu_labels(m),
            (Lines{"Bench 2", "New connection here\xE2\x80\xA6", "--", "Rename site\xE2\x80\xA6", "Delete site"}));
  EXPECT_TRUE(m.back().danger);
  // Positions count the title and the separator: 1 is New connection, 3 is Rename. Both actions
  // must carry the name of the site the menu was opened on.
  EXPECT_EQ(std::get<action::RenameSite>(*m[3].action).site, "Bench 2");
  EXPECT_EQ(std::get<action::NewConnection>(*m[1].action).site, "Bench 2");
}

TEST(ExplorerMenus, ConnectionMenuByTone) {
  const char* review = "Review certificate\xE2\x80\xA6";
  const char* edit = "Edit connection\xE2\x80\xA6";
  const char* del = "Delete connection\xE2\x80\xA6";
  // The flag saved brings Edit, Duplicate and Delete. Tone decides the rest: Trace, Address space,
  // History and recording need tone 0, and certificate review comes with tones 1 and 2.
  struct Case {
    std::uint8_t tone;
    bool saved;
    Lines entries;
  } cases[] = {
      {0, true, {"X", "Disconnect", edit, "Duplicate", "--", "Server", "Trace", "Address space", "History", "--",
                 "Record this server", "--", "Copy endpoint URL", "--", del}},
      {1, false, {"X", review, "Disconnect", "--", "Server", "--", "Copy endpoint URL"}},
      {2, false, {"X", review, "Connect again", "--", "Server", "--", "Copy endpoint URL"}},
      {4, false, {"X", "Disconnect", "--", "Server", "--", "Copy endpoint URL"}},
      {6, true, {"X", "Connect", edit, "Duplicate", "--", "Server", "--", "Copy endpoint URL", "--", del}},
  };
  for (const auto& c : cases) {
    auto s = server("x", "X", 0, c.tone);
    s.url = "opc.tcp://x:4840";
    EXPECT_EQ(menu_labels(connection_menu(s, c.saved)), c.entries) << int(c.tone);
  }
  auto s = server("x", "X", 0, 0);
  s.url = "opc.tcp://x:4840";
  s.subscriptions = {sub("Ev", 2)};
  s.subscriptions[0].events = true;
  const auto m = connection_menu(s, false);
  const Lines names = menu_labels(m);
  EXPECT_NE(std::find(names.begin(), names.end(), "Alarms & events"), names.end());
  // Found by label, since the position of this entry shifts with the groups above it.
  const auto copy = std::find_if(m.begin(), m.end(), [](const MenuEntry& e) { return e.label == "Copy endpoint URL"; });
  EXPECT_EQ(std::get<action::CopyText>(*copy->action).text, "opc.tcp://x:4840");
  // The record item names what the same action does for this row.
  auto record_label = [&](std::optional<std::string_view> recorded) {
    const auto menu = connection_menu(s, false, recorded);
    const auto it = std::find_if(menu.begin(), menu.end(), [](const MenuEntry& e) {
      return e.action && std::holds_alternative<action::ToggleServerRecording>(*e.action);
    });
    return it == menu.end() ? std::string() : it->label;
  };
  EXPECT_EQ(record_label(std::nullopt), "Record this server");
  // Recording another server leaves this row's label unchanged; only its own key, "x", turns it
  // into the stop label.
  EXPECT_EQ(record_label("other"), "Record this server");
  EXPECT_EQ(record_label("x"), "Stop recording");
}

TEST(ExplorerMenus, SubscriptionMenu) {
  auto s = server("x", "X", 0, 0);
  auto plain = sub("Line", 3);
  EXPECT_EQ(menu_labels(subscription_menu(s, plain)), (Lines{"3 \xC2\xB7 Line", "Open", "--", "Copy name"}));
  plain.watch_list = "/plants/a.uawatch.yaml";
  // Only the last part of the path is shown. Entry 2 follows the title and Open.
  EXPECT_EQ(menu_labels(subscription_menu(s, plain))[2], "Open a.uawatch.yaml");
  plain.watch_list = "/plants/..";
  // A path ending in ".." has no file name to show, so the label falls back to the whole path.
  EXPECT_EQ(menu_labels(subscription_menu(s, plain))[2], "Open /plants/..");
  EXPECT_EQ(std::get<action::OpenTab>(*subscription_menu(s, plain)[1].action).tab,
            (Tab{tab::Subscription{"x", {3}}}));
}

}  // namespace
}  // namespace lumvar::app::shell::explore
