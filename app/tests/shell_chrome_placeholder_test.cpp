// The placeholder a connection page shows while its session is not up, and tab titles with
// the connection's name.

#include <gtest/gtest.h>

#include "lumvar/app/shell/chrome/placeholder.hpp"

namespace lumvar::app::shell::chrome {
namespace {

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
    for (const auto& b : p.buttons) labels.push_back(b.label + (b.primary ? "*" : ""));
    EXPECT_EQ(labels, c.buttons) << int(c.tone);
  }
  ServerEntry refused;
  refused.key = "plc";
  refused.tone = 3;
  const auto p = placeholder_content(refused, true);
  EXPECT_EQ(std::get<action::EditConnection>(p.buttons[1].action).section, 2);
  EXPECT_EQ(std::get<action::ConnectServer>(p.buttons[0].action).server, "plc");
  refused.tone = 6;
  EXPECT_EQ(std::get<action::EditConnection>(placeholder_content(refused, true).buttons[1].action).section, 0);
}

TEST(PagePlaceholder, TabTitleNamesTheConnectionWhileItsRowExists) {
  ServerList servers;
  servers.servers.push_back(ServerEntry{.key = "plc", .name = "Line PLC"});
  EXPECT_EQ(tab_title_with_connection(Tab{tab::History{"plc"}}, servers), "History \xC2\xB7 Line PLC");
  EXPECT_EQ(tab_title_with_connection(Tab{tab::History{"gone"}}, servers), "History");
  EXPECT_EQ(tab_title_with_connection(Tab{tab::Decoder{}}, servers), "Decoder");
}

}  // namespace
}  // namespace lumvar::app::shell::chrome
