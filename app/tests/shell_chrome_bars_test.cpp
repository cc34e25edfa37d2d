// The status bar's segments by context and width, the top bar's switch label, breadcrumb and
// crumb fitting, and what the command palette lists.

#include <gtest/gtest.h>

#include "lumvar/app/shell/chrome/palette_actions.hpp"
#include "lumvar/app/shell/chrome/status_bar.hpp"
#include "lumvar/app/shell/chrome/top_bar.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::chrome {
namespace {

// Every character is 5 px wide, whatever the font.
float five(std::string_view text, SegmentFont) { return 5.0f * static_cast<float>(text.size()); }

// Tone 0 stands for a connected server and any other value here for a failed one; the state text
// follows from it. Mode 2 is the one the status bar words as "Sign & Encrypt".
ServerEntry row(std::string key, std::string name, std::uint8_t tone) {
  ServerEntry s;
  s.key = std::move(key);
  s.name = std::move(name);
  s.tone = tone;
  s.mode = 2;
  s.policy = "Basic256Sha256";
  s.url = "opc.tcp://plc-01.plant.local:4840";
  s.state_text = tone == 0 ? "Connected" : "Failed";
  return s;
}

// The list most tests share: "p" is connected and has a login, a round trip, a guard and two
// subscriptions, while "f" has failed and has none of these. Tests that need another shape change
// their own copy.
ServerList plant() {
  ServerList l;
  l.sites = {{"a", "A"}, {"b", "B"}};
  auto good = row("p", "Plant", 0);
  good.guard = 1;
  good.round_trip_ms = 12.4;
  good.login_text = "User op";
  SubscriptionEntry sub;
  sub.name = "Line";
  sub.sub = {1};
  sub.requested_ms = 1500;
  sub.revised_ms = 1500;
  good.subscriptions.push_back(sub);
  // The same object is changed and pushed again, so the event subscription keeps the 1500 ms
  // interval. A status bar without an interval for it therefore shows that the event flag decides,
  // not a missing value.
  sub.name = "Events";
  sub.sub = {2};
  sub.events = true;
  good.subscriptions.push_back(sub);
  l.servers = {good, row("f", "Failing", 5)};
  return l;
}

// Keeps only kind and text, so the tables below can state the expected order without widths; those
// are checked separately.
std::vector<std::pair<SegmentKind, std::string>> kinds(const std::vector<Segment>& s) {
  std::vector<std::pair<SegmentKind, std::string>> out;
  for (const auto& x : s) out.emplace_back(x.kind, x.text);
  return out;
}

using K = SegmentKind;

TEST(StatusBar, SegmentsByContextAndWidth) {
  const ServerList empty;
  const ServerList l = plant();
  const Tab line = tab::Subscription{"p", {1}};
  const Tab events = tab::Subscription{"p", {2}};
  const Tab failing = tab::Server{"f"};
  const Tab gone = tab::Server{"nobody"};
  // Cut down to one server on one site, to get the singular "1 server" and "1 site" in the totals.
  ServerList one = plant();
  one.sites.pop_back();
  one.servers.pop_back();
  // Widths 961 and 960 sit on either side of the limit at which the user, the guard and the round
  // trip disappear. The event, deleted and single-server cases use 900, so they list the short
  // form too.
  struct Case {
    const char* name;
    const ServerList* list;
    const Tab* front;
    bool publishing;
    float width;
    std::vector<std::pair<SegmentKind, std::string>> segments;
  } cases[] = {
      {"no connections", &empty, nullptr, true, 1200,
       {{K::Context, "Workspace"}, {K::Publishing, "Publishing"}, {K::Problems, "0 problems"}, {K::Spacer, ""},
        {K::Totals, "0 servers \xC2\xB7 0 sites"}, {K::Notation, "Namespace index"}}},
      {"front subscription, wide", &l, &line, true, 961,
       {{K::Context, "Plant"}, {K::Connected, "1 of 2 connected"}, {K::Publishing, "Publishing \xC2\xB7 1.5 s"},
        {K::User, "User op"}, {K::Problems, "0 problems"}, {K::Guard, "Live plant: writes ask for the name"},
        {K::Spacer, ""}, {K::Endpoint, "opc.tcp://plc-01.plant.local:4840"}, {K::RoundTrip, "12 ms"},
        {K::Notation, "Namespace index"}}},
      {"960 hides user, guard, round trip", &l, &line, false, 960,
       {{K::Context, "Plant"}, {K::Connected, "1 of 2 connected"}, {K::Publishing, "Publishing paused"},
        {K::Problems, "0 problems"}, {K::Spacer, ""}, {K::Endpoint, "opc.tcp://plc-01.plant.local:4840"},
        {K::Notation, "Namespace index"}}},
      {"event subscription: no interval", &l, &events, true, 900,
       {{K::Context, "Plant"}, {K::Connected, "1 of 2 connected"}, {K::Publishing, "Publishing"},
        {K::Problems, "0 problems"}, {K::Spacer, ""}, {K::Endpoint, "opc.tcp://plc-01.plant.local:4840"},
        {K::Notation, "Namespace index"}}},
      {"failed row: no user, no round trip", &l, &failing, true, 1400,
       {{K::Context, "Failing"}, {K::Connected, "1 of 2 connected"}, {K::Publishing, "Publishing"},
        {K::Problems, "0 problems"}, {K::Spacer, ""}, {K::Endpoint, "opc.tcp://plc-01.plant.local:4840"},
        {K::Notation, "Namespace index"}}},
      {"tab of a deleted connection", &l, &gone, true, 900,
       {{K::Context, "Workspace"}, {K::Connected, "1 of 2 connected"}, {K::Publishing, "Publishing"},
        {K::Problems, "0 problems"}, {K::Spacer, ""}, {K::Totals, "2 servers \xC2\xB7 2 sites"},
        {K::Notation, "Namespace index"}}},
      {"one server on one site", &one, nullptr, true, 900,
       {{K::Context, "Workspace"}, {K::Connected, "1 of 1 connected"}, {K::Publishing, "Publishing"},
        {K::Problems, "0 problems"}, {K::Spacer, ""}, {K::Totals, "1 server \xC2\xB7 1 site"},
        {K::Notation, "Namespace index"}}},
  };
  for (const auto& c : cases) {
    const auto segs = status_segments(c.width, StatusInputs{c.front, c.list, c.publishing, 0}, five);
    EXPECT_EQ(kinds(segs), c.segments) << c.name;
    // The spacer takes what is left: the segments, their gaps and 16 px of margin fill the bar.
    float used = 16 - 2;
    // Each segment brings its width and a 2 px gap, but n segments have only n - 1 gaps. Starting
    // from 16 - 2 takes the surplus gap back, so the sum must equal the bar's width exactly.
    for (const auto& seg : segs) used += seg.width + 2;
    EXPECT_FLOAT_EQ(used, c.width) << c.name;
  }
  // The security text, or the status for a row that is not up.
  const auto good = status_segments(1200, StatusInputs{&line, &l, true, 0}, five);
  EXPECT_EQ(good[0].security, "Basic256Sha256 \xC2\xB7 Sign & Encrypt");
  // "Plant" takes 25 px and the 32 bytes of security text 160 px; with 14 and 20 px of fixed space
  // the segment is 219 px wide.
  EXPECT_FLOAT_EQ(good[0].width, 5 * 5 + 14 + 5 * 32 + 20);  // "·" is two bytes
  EXPECT_EQ(status_segments(1200, StatusInputs{&failing, &l, true, 0}, five)[0].security, "Failed");
}

TEST(StatusBar, ProblemsCountErrorsAndWarnings) {
  ServerList l;
  // The second field is the severity: 2 is not counted and 1 is, so adding the second problem
  // raises the count from 0 to 1.
  l.problems = {{"x", 2, "a", "b", {}}};
  // Without servers there is no "connected" segment, so the problems stand at index 2, after the
  // context and the publishing state.
  EXPECT_EQ(status_segments(900, StatusInputs{nullptr, &l, true, 2}, five)[2].text, "0 problems");
  l.problems.push_back({"x", 1, "a", "b", {}});
  const auto segs = status_segments(900, StatusInputs{nullptr, &l, true, 2}, five);
  EXPECT_EQ(segs[2].text, "1 problem");
  EXPECT_EQ(segs.back().text, "Browse path");
}

TEST(StatusBar, NarrowBarShrinksTheEndpointThenTheContext) {
  ServerList l = plant();
  // The address is made 215 characters long so that the endpoint is by far the widest segment and
  // has plenty to give up.
  l.servers[0].url = "opc.tcp://" + std::string(200, 'h') + ":4840";
  const Tab front = tab::Server{"p"};
  // Dereferences the search result without a check, so the kind asked for must be present. The
  // context is still expected as a segment when its width has shrunk to 0.
  auto seg = [](const std::vector<Segment>& s, SegmentKind k) {
    return std::find_if(s.begin(), s.end(), [k](const Segment& x) { return x.kind == k; })->width;
  };
  const auto natural = status_segments(100000, StatusInputs{&front, &l, true, 0}, five);
  float needed = 16 - 2;
  for (const auto& x : natural) needed += x.width + 2;
  // Takes out the spacer's width but leaves its 2 px gap, since the spacer remains in the bar at
  // width 0. The result is the narrowest bar in which nothing has to shrink.
  needed -= seg(natural, K::Spacer);
  const float context = seg(natural, K::Context), endpoint = seg(natural, K::Endpoint);
  // The steps below let the endpoint shrink to 64 px, which means something only if it starts out
  // wider.
  ASSERT_GT(endpoint, 64);
  // 10 px too few: the endpoint alone gives them up and the context keeps its width.
  const auto short_by_10 = status_segments(needed - 10, StatusInputs{&front, &l, true, 0}, five);
  EXPECT_FLOAT_EQ(seg(short_by_10, K::Endpoint), endpoint - 10);
  EXPECT_FLOAT_EQ(seg(short_by_10, K::Context), context);
  EXPECT_EQ(seg(short_by_10, K::Spacer), 0);
  // The bar lacks what the endpoint can give down to 64 px and 30 px more. The endpoint stops at
  // its minimum, and the context loses the remaining 30.
  const auto narrow = status_segments(needed - (endpoint - 64) - 30, StatusInputs{&front, &l, true, 0}, five);
  EXPECT_FLOAT_EQ(seg(narrow, K::Endpoint), 64);
  EXPECT_FLOAT_EQ(seg(narrow, K::Context), context - 30);
  // Far too narrow for everything: the context ends at 0 and does not become negative.
  const auto tiny = status_segments(100, StatusInputs{&front, &l, true, 0}, five);
  EXPECT_EQ(seg(tiny, K::Context), 0);
}

TEST(TopBar, SwitchLabel) {
  ServerList l = plant();
  const Tab decoder = tab::Decoder{};
  const Tab plant_tab = tab::Trace{"p"};
  const Tab gone = tab::Server{"nobody"};
  const ServerList none;
  // Without a front tab the label counts the connected servers, or says there is no connection
  // when the list is empty, and is muted both times. A tab of no listed server, be it the decoder
  // or a deleted connection, reads "Workspace"; a listed server's tab shows that server's name
  // with a larger lead.
  struct Case {
    const Tab* front;
    const ServerList* list;
    std::string label;
    float lead;
    bool muted;
  } cases[] = {
      {nullptr, &none, "No connection", 0, true},
      {nullptr, &l, "1 connected", 0, true},
      {&decoder, &l, "Workspace", 20, false},
      {&gone, &l, "Workspace", 20, false},
      {&plant_tab, &l, "Plant", 24, false},
  };
  for (const auto& c : cases) {
    const SwitchLabel s = server_switch_label(c.front, *c.list);
    EXPECT_EQ(s.label, c.label);
    EXPECT_EQ(s.lead, c.lead) << c.label;
    EXPECT_EQ(s.muted, c.muted) << c.label;
  }
}

TEST(TopBar, ShortHostAndBreadcrumb) {
  // A host name is cut at its first dot. An IPv4 address stays whole, as its first number alone
  // would not identify it, and so does ".local", which would be cut to nothing.
  const std::pair<const char*, const char*> hosts[] = {
      {"10.0.0.5", "10.0.0.5"}, {"plc-01.plant.local", "plc-01"}, {".local", ".local"}, {"fe80::1", "fe80::1"},
      {"plc", "plc"}};
  for (const auto& [in, out] : hosts) EXPECT_EQ(short_host(in), out) << in;

  ServerList l = plant();
  const Tab node = tab::Node{"p", "ns=2;s=Pump"};
  const Tab server = tab::Server{"p"};
  const Tab trace = tab::Trace{"p"};
  const Tab gone = tab::Server{"nobody"};
  const Tab decoder = tab::Decoder{};
  const Tab watch = tab::WatchList{"/plants/a.uawatch.yaml"};
  // Built from the server's URL: the shortened host name, then the port. Pages of a listed server
  // start with it, while the decoder and a watch list stand alone, the latter under its file name
  // without the folder.
  const Crumb host{"plc-01:4840", 0xE0E8, true};
  EXPECT_EQ(breadcrumb(&node, l), (std::vector<Crumb>{host, {"ns=2;s=Pump", 0xE17F, true}}));
  EXPECT_EQ(breadcrumb(&server, l), (std::vector<Crumb>{host, {"Server", 0xE153, false}}));
  EXPECT_EQ(breadcrumb(&trace, l), (std::vector<Crumb>{host, {"Trace", 0xE24A, false}}));
  EXPECT_TRUE(breadcrumb(&gone, l).empty());
  EXPECT_TRUE(breadcrumb(nullptr, l).empty());
  EXPECT_EQ(breadcrumb(&decoder, l), (std::vector<Crumb>{{"Decoder", 0xE1F2, false}}));
  EXPECT_EQ(breadcrumb(&watch, l), (std::vector<Crumb>{{"a.uawatch.yaml", 0xE36B, true}}));
}

TEST(TopBar, TheWidestCrumbsYieldFirst) {
  // Slashes of 5 px; two crumbs need their widths + 10 + 6, three need theirs + 15 + 10.
  struct Case {
    // The widths are the crumbs' natural ones, without slashes or padding; room is the space for
    // everything together, which is why the fixed part is subtracted before the crumbs share the
    // rest.
    std::vector<float> widths;
    float room;
    std::vector<float> fitted;
  };
  // With widths 100 and 50 and room 106, the fixed 16 px leave 90. Cutting only the wider crumb
  // would make it 40, narrower than the other, so both end at 45. With room 136, 120 px are left:
  // 50 stays whole and the wider one gets 70.
  const Case cases[] = {
      {{100, 50}, 166, {100, 50}},           // room enough: untouched
      {{100, 50}, 136, {70, 50}},            // the short page name stays whole
      {{100, 50}, 106, {45, 45}},            // both down to one width
      {{100, 50}, 0, {0, 0}},
      {{160, 40, 90}, 225, {80, 40, 80}},    // 200 px for the three: 40 stays, the other two get 80 each
      {{160, 40, 90}, 315, {160, 40, 90}},
      {{160, 40, 90}, 305, {150, 40, 90}},    // 10 px short: only the widest gives them up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const auto fitted = fit_crumbs(c.widths, 5, c.room);
    ASSERT_EQ(fitted.size(), c.fitted.size());
    for (std::size_t i = 0; i < fitted.size(); ++i) EXPECT_FLOAT_EQ(fitted[i], c.fitted[i]) << i;
  }
}

// Runs the content through the palette's own filter. Items and query must be set before
// refilter(), which fills the matches; each match holds an index into p.items. The palette is
// passed by reference and keeps its section settings, so one palette can serve several queries.
std::vector<std::string> listed(ui_kit::CommandPalette& p, const PaletteContent& c, std::string query) {
  p.items = c.items;
  p.query = std::move(query);
  p.refilter();
  std::vector<std::string> out;
  for (const auto& [i, rank] : p.matches) out.push_back(p.items[i].section + ": " + p.items[i].title);
  return out;
}

// Fixes the section settings that the expected lists depend on; listed() supplies the items and
// the query.
ui_kit::CommandPalette configured() {
  ui_kit::CommandPalette p;
  p.default_sections = {"Actions", "Problems", "Servers"};
  p.inline_detail_sections = {"Actions"};
  p.max_per_section = 6;
  return p;
}

TEST(PaletteActions, EmptyWorkspaceListsSixActionsUntilTyped) {
  const ServerList none;
  auto p = configured();
  // The two flags are whether publishing runs and whether the dark theme is on. Each toggle is
  // worded as what it would do next, so true and false here give "Pause publishing" and "Switch to
  // dark theme".
  const PaletteContent c = command_palette_actions(PaletteInputs{&none, true, false, nullptr});
  // Items and actions are parallel lists: the action of item i is actions[i]. An item added
  // without its action would shift every later one.
  ASSERT_EQ(c.items.size(), c.actions.size());
  EXPECT_EQ(listed(p, c, ""),
            (std::vector<std::string>{"Actions: New connection\xE2\x80\xA6", "Actions: Decode a UA TCP chunk",
                                      "Actions: Pause publishing", "Actions: Switch to dark theme",
                                      "Actions: About OPC Lumvar"}));
  // The page the explorer lists as "Decoder" is found by that name.
  EXPECT_EQ(listed(p, c, "decoder"), (std::vector<std::string>{"Actions: Decode a UA TCP chunk"}));
  // The actions for the NodeId notation are part of the content but missing from the list for an
  // empty query; they appear once the user types.
  EXPECT_EQ(listed(p, c, "nodeids"),
            (std::vector<std::string>{"Actions: Show NodeIds as namespace index", "Actions: Show NodeIds as namespace uri",
                                      "Actions: Show NodeIds as browse path"}));
  const PaletteContent dark = command_palette_actions(PaletteInputs{&none, false, true, nullptr});
  EXPECT_EQ(listed(p, dark, "theme"), (std::vector<std::string>{"Actions: Switch to light theme"}));
  EXPECT_EQ(listed(p, dark, "resume"), (std::vector<std::string>{"Actions: Resume publishing"}));
}

TEST(PaletteActions, ServersSubscriptionsNodesAndMethods) {
  ServerList l = plant();
  auto& sub = l.servers[0].subscriptions[0];
  // Two items share one NodeId and give a single node entry, though the subscription still counts
  // 3 items. The one without a name is listed under its NodeId.
  sub.items = {ItemEntry{"Speed", "", "ns=2;s=Speed", {1}, ""}, ItemEntry{"Speed again", "", "ns=2;s=Speed", {2}, ""},
               ItemEntry{"", "", "i=2258", {3}, ""}};
  l.servers[1].subscriptions = l.servers[0].subscriptions;  // a failed server lists no nodes
  l.problems = {{"f", 0, "Unreachable", "plc:4840", {}}};
  explore::NodeCache cache;
  // The object lists the method as its child, while the orphan is nobody's child. Only the first
  // becomes a "Call method" entry, which names the object along with the method.
  const opc_core::NodeId object{2, std::string("Pump")}, method{2, std::string("Start")}, orphan{2, std::string("Stop")};
  cache.nodes[object] = explore::CachedNode{"Pump", "Pump", 2, "", std::nullopt, true, {method}};
  cache.nodes[method] = explore::CachedNode{"Start", "Start", 3, "", std::nullopt, true, {}};
  cache.nodes[orphan] = explore::CachedNode{"Stop", "Stop", 3, "", std::nullopt, true, {}};
  cache.order = {object, method, orphan};
  // Holds a pointer to the list, not a copy, so later changes to l show in the next call with
  // these inputs. The content in c was built before them and stays as it is.
  PaletteInputs in{&l, true, false, nullptr};
  // Answers for the failed server as well, so its missing nodes and methods come from its state
  // and not from an empty cache.
  in.nodes = [&](std::string_view key) { return key == "p" || key == "f" ? &cache : nullptr; };
  const PaletteContent c = command_palette_actions(in);
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    // Actions are left out here because they have their own checks. The rest is compared in order:
    // problems first, then each server followed by its subscriptions and nodes, and the methods
    // last.
    if (c.items[i].section != "Actions") rest.push_back(c.items[i].section + ": " + c.items[i].title + " | " + c.items[i].detail);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Problems: Unreachable: plc:4840 | Failing",
                      "Servers: Plant | opc.tcp://plc-01.plant.local:4840",
                      "Subscriptions: Line | 3 items \xC2\xB7 1.5 s \xC2\xB7 Plant",
                      "Subscriptions: Events | 0 items \xC2\xB7 1.5 s \xC2\xB7 Plant",
                      "Nodes: Speed \xC2\xB7 ns=2;s=Speed | ns=2;s=Speed \xC2\xB7 Plant",
                      "Nodes: i=2258 | i=2258 \xC2\xB7 Plant",
                      "Servers: Failing | opc.tcp://plc-01.plant.local:4840",
                      "Subscriptions: Line | 3 items \xC2\xB7 1.5 s \xC2\xB7 Failing",
                      "Subscriptions: Events | 0 items \xC2\xB7 1.5 s \xC2\xB7 Failing",
                      "Methods: Call method\xE2\x80\xA6 Pump \xC2\xB7 Start | ns=2;s=Start \xC2\xB7 Plant",
                  }));
  // Each entry's action: the event subscription opens the alarms page, a method its node page.
  auto action_of = [&](std::string_view title, std::string_view detail_start) -> const UiAction& {
    // Returns the first entry with this title whose detail begins as given; "Events" exists for
    // both servers, and Plant's comes first. The action is found by the same index. A missing
    // entry throws, which fails the test.
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (c.items[i].title == title && c.items[i].detail.starts_with(detail_start)) return c.actions[i];
    }
    throw std::runtime_error("missing");
  };
  EXPECT_EQ(std::get<action::OpenTab>(action_of("Events", "0 items")).tab, Tab{tab::Alarms{"p"}});
  EXPECT_EQ(std::get<action::OpenTab>(action_of("Unreachable: plc:4840", "")).tab, Tab{tab::Server{"f"}});
  EXPECT_EQ(std::get<action::OpenTab>(action_of("Call method\xE2\x80\xA6 Pump \xC2\xB7 Start", "")).tab,
            (Tab{tab::Node{"p", "ns=2;s=Start"}}));
  // A read-only connection offers no methods.
  l.servers[0].guard = 2;
  // Guard 2 is the read-only one. The same inputs and cache gave a method entry before, so the
  // guard alone removes it.
  for (const auto& item : command_palette_actions(in).items) EXPECT_NE(item.section, "Methods");
  // A match in the detail alone still lists the entry.
  auto p = configured();
  // The query occurs in the server's address but not in its title.
  EXPECT_EQ(listed(p, c, "plant.local").front(), "Servers: Plant");
  // A node is found by each NodeId text the program copies of it: with the namespace index, and
  // with the namespace URI once the server's table is known (as pasted from "Copy NodeId").
  l.servers[0].guard = 0;
  l.servers[0].namespaces = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:plant:ua", "urn:plant:water"});
  const PaletteContent known = command_palette_actions(in);
  // The index 2 refers to the third entry of the table, "urn:plant:water", so the first two
  // queries name the same node. The last one differs only in letter case and must match too.
  for (const char* query : {"ns=2;s=Speed", "nsu=urn:plant:water;s=Speed", "NSU=urn:plant:water;s=speed"}) {
    EXPECT_EQ(listed(p, known, query), (std::vector<std::string>{"Nodes: Speed \xC2\xB7 ns=2;s=Speed"})) << query;
  }
  // Each subscription of a connected server can be exported, all its items, from the palette
  // as from its page's Export CSV button.
  EXPECT_EQ(listed(p, c, "export csv"), (std::vector<std::string>{"Actions: Export CSV of Line"}));
  const auto& exported =
      std::get<items::op::ExportCsv>(std::get<action::ItemsOp>(action_of("Export CSV of Line", "3 items")).op);
  EXPECT_EQ(exported.server, "p");
  EXPECT_EQ(exported.sub, opc_engine::SubId{1});
  // Export goes by item, so both handles of the shared NodeId are included, unlike in the node
  // entries.
  EXPECT_EQ(exported.handles, (std::vector<opc_engine::ItemHandle>{{1}, {2}, {3}}));
}

TEST(TopBar, RecordToggleLabel) {
  // Fractions of a second are dropped and minutes do not roll over into hours: 3725.4 s is 62
  // minutes and 5 s, shown as 62:05. A negative time shows as zero, and no time at all means that
  // nothing is being recorded.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "Record"}, {3725.4, "REC 62:05"}, {7.9, "REC 00:07"}, {-3.0, "REC 00:00"}, {0.0, "REC 00:00"}};
  for (const auto& [elapsed, label] : cases) EXPECT_EQ(record_label(elapsed), label);
}

TEST(StatusBar, UserTooltipOnlyWithTheSessionsAge) {
  EXPECT_FALSE(user_tooltip("User operator", std::nullopt));
  const auto tip = user_tooltip("User operator", 90'000);
  // Must stop the test if it fails, as the next line dereferences the tooltip.
  ASSERT_TRUE(tip);
  EXPECT_TRUE(tip->starts_with("Session as User operator, open for ")) << *tip;
}

// The dot's activity is the notifications received: keep-alives, answers without any, leave it.
TEST(StatusBar, PublishActivityCountsNotificationsNotResponses) {
  struct Case {
    std::uint64_t responses;
    std::vector<std::vector<std::uint64_t>> item_notifications;  // per subscription
    std::uint64_t events;
    std::uint64_t activity;
  };
  // The activity is the sum of all items' notifications plus the events: 2 + 5 + 1 gives 8 in the
  // third case, whatever the number of responses.
  const Case cases[] = {
      {40, {}, 0, 0},               // keep-alives only
      {40, {{0, 0}}, 0, 0},         // items that never changed
      {3, {{2, 5}, {1}}, 0, 8},     // data changes across subscriptions
      {3, {}, 4, 4},                // events
      {9, {{7}}, 2, 9},
  };
  for (const auto& c : cases) {
    opc_engine::ConnectionRecord r;
    r.publish_responses = c.responses;
    r.events_total = c.events;
    for (const auto& items : c.item_notifications) {
      // The reference is valid only until the next subscription is added, as growing the vector
      // may move its elements; the inner loop is done with it by then.
      auto& sub = r.subscriptions.emplace_back();
      for (const auto n : items) sub.items.emplace_back().notifications = n;
    }
    EXPECT_EQ(publish_activity(r), c.activity) << c.responses << " responses";
  }
}

// The dot flashes when notifications arrive, at most every 4 s, and when publishing resumes
// after a flash; never before anything arrived.
TEST(StatusBar, PublishingDotFlash) {
  // Each call takes the state returned by the one before, so the order and the times of these
  // steps matter. With no earlier state the count 5 is stored without a flash.
  auto f = next_publish_flash(std::nullopt, 5, true, 10.0);
  EXPECT_FALSE(flash_visible(f, 10.0)) << "the first frame only remembers";
  f = next_publish_flash(f, 5, true, 11.0);
  EXPECT_FALSE(flash_visible(f, 11.0)) << "nothing new arrived";
  f = next_publish_flash(f, 6, true, 12.0);
  // The flash starts at 12.0 and is still visible 0.6 s later, but gone after 0.75 s.
  EXPECT_TRUE(flash_visible(f, 12.0));
  EXPECT_TRUE(flash_visible(f, 12.6));
  EXPECT_FALSE(flash_visible(f, 12.75));
  f = next_publish_flash(f, 7, true, 14.0);
  EXPECT_EQ(f.flash_at, 12.0) << "within 4 s of the last flash";
  // 4.5 s after the flash at 12.0, so a new one may start. The notification at 14.0 came after
  // only 2 s and left the time unchanged.
  f = next_publish_flash(f, 8, true, 16.5);
  EXPECT_EQ(f.flash_at, 16.5);
  // Only 0.5 s after the flash at 16.5, when it would still be visible, so it is the pause that
  // hides it.
  f = next_publish_flash(f, 8, false, 17.0);
  EXPECT_FALSE(flash_visible(f, 17.0)) << "paused: no halo";
  // The count is still 8, so this flash comes from resuming and not from a new notification.
  f = next_publish_flash(f, 8, true, 30.0);
  EXPECT_TRUE(flash_visible(f, 30.0)) << "resumed";
}

TEST(TopBar, OpenTabsMenuEntries) {
  ServerList servers;
  servers.servers = {ServerEntry{.key = "wtp", .name = "WTP SCADA"}};
  // The second argument below is the index of the front tab, here the decoder. The last tab names
  // a server that is not in the list, so its label falls back to "Workspace", as the decoder's
  // does.
  const std::vector<Tab> tabs = {tab::Server{"wtp"}, tab::Decoder{}, tab::Server{"gone"}};
  const auto entries = open_tab_entries(tabs, 1, servers);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, tab_title(tabs[0], servers) + " \xC2\xB7 WTP SCADA");
  EXPECT_EQ(entries[0].icon, 0xE153u);
  EXPECT_FALSE(entries[0].active);
  EXPECT_EQ(entries[1].label, tab_title(tabs[1], servers) + " \xC2\xB7 Workspace");
  EXPECT_TRUE(entries[1].active);
  EXPECT_EQ(entries[2].label, tab_title(tabs[2], servers) + " \xC2\xB7 Workspace") << "a server no longer listed";
}

}  // namespace
}  // namespace lumvar::app::shell::chrome
