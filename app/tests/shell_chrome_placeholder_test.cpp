// The placeholder a connection page shows while its session is not up, and tab titles with
// the connection's name.

#include <gtest/gtest.h>

#include "lumvar/app/shell/chrome/placeholder.hpp"

namespace lumvar::app::shell::chrome {
namespace {

// The first four fields are the input of one case, the last three the expected output. tone,
// failure and state_text go into a ServerEntry, while saved is passed on its own, because the row
// itself does not carry it in this test.
struct Expect {
  std::uint8_t tone;
  bool saved;
  std::optional<std::string> failure;
  std::string state;
  char32_t icon;
  std::string message;
  std::vector<std::string> buttons;  // label, "*" appended for the primary one
};

TEST(PagePlaceholder, MessageIconAndButtonsByTone) {
  const std::string fail = "opc.tcp://plc:4840 did not answer within 10 s";
  // The table pins where the message comes from. Tones 6, 4 and 1 have fixed sentences; tone 2
  // shows the failure instead of the shorter state; tone 5 shows the failure when there is one and
  // falls back to the state text when there is none. "Edit connection" appears only in rows where
  // saved is true, and tone 0 offers no button at all.
  const Expect cases[] = {
      {6, true, std::nullopt, "Not connected", 0xE37F, "This connection is not open. Connect to start a session.",
       {"Connect*", "Edit connection"}},
      {4, true, std::nullopt, "Connecting", 0xE10A, "Opening the session.", {"Edit connection"}},
      {1, false, std::nullopt, "Untrusted", 0xE1FE,
       "The server's certificate waits for your decision. Nothing was sent after GetEndpoints.",
       {"Review certificate*"}},
      {2, true, "Rejected by the server", "Rejected", 0xE200, "Rejected by the server",
       {"Review certificate*", "Connect again", "Edit connection"}},
      {3, true, std::nullopt, "Login refused", 0xE468, "Login refused", {"Connect again*", "Fix credentials"}},
      {5, false, fail, "Unreachable", 0xE45D, fail, {"Connect again*"}},
      {5, false, std::nullopt, "Failed: BadTimeout", 0xE45D, "Failed: BadTimeout", {"Connect again*"}},
      {0, false, std::nullopt, "Connected", 0xE45D, "Connected", {}},
  };
  for (const auto& c : cases) {
    ServerEntry row;
    row.key = "plc";
    row.name = "Line PLC";
    row.tone = c.tone;
    row.state_text = c.state;
    row.failure = c.failure;
    const PlaceholderContent p = placeholder_content(row, c.saved);
    EXPECT_EQ(p.icon, c.icon) << int(c.tone);
    EXPECT_EQ(p.title, "Line PLC \xC2\xB7 " + c.state);
    EXPECT_EQ(p.message, c.message);
    std::vector<std::string> labels;
    // Label and primary flag are folded into one string, so a single vector comparison checks
    // text, order and emphasis together.
    for (const auto& b : p.buttons) labels.push_back(b.label + (b.primary ? "*" : ""));
    EXPECT_EQ(labels, c.buttons) << int(c.tone);
  }
  // The table compares labels only, so the actions behind the buttons are checked here. std::get
  // throws if a button carries another action type, which also fails the test.
  ServerEntry refused;
  refused.key = "plc";
  refused.tone = 3;
  const auto p = placeholder_content(refused, true);
  EXPECT_EQ(std::get<action::EditConnection>(p.buttons[1].action).section, 2);
  EXPECT_EQ(std::get<action::ConnectServer>(p.buttons[0].action).server, "plc");
  // The same row with tone 6 must open the dialog at section 0, where tone 3 opened section 2: the
  // section follows the tone, not the button's position.
  refused.tone = 6;
  EXPECT_EQ(std::get<action::EditConnection>(placeholder_content(refused, true).buttons[1].action).section, 0);
}

TEST(PagePlaceholder, TabTitleNamesTheConnectionWhileItsRowExists) {
  ServerList servers;
  servers.servers.push_back(ServerEntry{.key = "plc", .name = "Line PLC"});
  EXPECT_EQ(tab_title_with_connection(Tab{tab::History{"plc"}}, servers), "History \xC2\xB7 Line PLC");
  // With no row for the key there is no name to append, so the plain title is kept and the raw key
  // is not shown.
  EXPECT_EQ(tab_title_with_connection(Tab{tab::History{"gone"}}, servers), "History");
  EXPECT_EQ(tab_title_with_connection(Tab{tab::Decoder{}}, servers), "Decoder");
}

// Two independent lookups are checked: the subscribe target is picked by tone, the open items by
// the watch-list path of a subscription.
TEST(WatchBand, TargetIsTheFirstGoodServerAndOpenItemsTheFirstSubscriptionFromTheFile) {
  const std::string path = "/w/pumps.uawatch.yaml";
  auto server = [](std::string key, std::string name, std::uint8_t tone) {
    ServerEntry e;
    e.key = std::move(key);
    e.name = std::move(name);
    e.tone = tone;
    return e;
  };
  auto sub = [](std::uint32_t id, std::optional<std::string> file, bool events) {
    SubscriptionEntry s;
    s.sub = opc_engine::SubId{id};
    s.watch_list = std::move(file);
    s.events = events;
    return s;
  };
  // Neither tone 6 nor tone 5 counts as good, so the label names no server and subscribing is off.
  ServerList none;
  none.servers = {server("lab", "Lab", 6), server("wtp", "WTP", 5)};
  auto b = watch_band(none, "", true, path);
  EXPECT_EQ(b.subscribe_label, "Subscribe");
  EXPECT_FALSE(b.can_subscribe);
  EXPECT_FALSE(b.open_items);

  // WTP and Bench simulator both have tone 0; list order decides, so WTP is the target.
  // Subscription 1 has the right path but carries events, 2 has another path, and 7 comes before
  // 8, which leaves 7 on "sim".
  ServerList two;
  two.servers = {server("lab", "Lab", 6), server("wtp", "WTP", 0), server("sim", "Bench simulator", 0)};
  two.servers[1].subscriptions = {sub(1, path, true), sub(2, "/w/other.yaml", false)};
  two.servers[2].subscriptions = {sub(7, path, false), sub(8, path, false)};
  b = watch_band(two, "", true, path);
  EXPECT_EQ(b.subscribe_label, "Subscribe on WTP");
  EXPECT_TRUE(b.can_subscribe);
  // An event subscription never counts; the match may live on another server than the target.
  EXPECT_EQ(b.open_items, (tab::Subscription{"sim", opc_engine::SubId{7}}));
  // A file that did not read as a watch list cannot be subscribed.
  EXPECT_FALSE(watch_band(two, "", false, path).can_subscribe);
  // The path has to match in full: without the ".yaml" ending none of the subscriptions belongs to
  // it.
  EXPECT_FALSE(watch_band(two, "", true, "/w/pumps.uawatch").open_items);
}

}  // namespace
}  // namespace lumvar::app::shell::chrome
