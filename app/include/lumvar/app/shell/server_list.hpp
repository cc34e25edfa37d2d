#pragma once
// The window's server list as the shell reads it: servers in order with their site, state
// flags and subscription entries. Rebuilt from the workspace and the engine (or the
// fixture) when its change key moves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opc_engine/model.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {

struct ItemEntry {
  std::string display_name;
  std::string unit;
  std::string node_text;
  opc_engine::ItemHandle handle;
  std::string value_text;
};

struct SubscriptionEntry {
  std::string name;
  opc_engine::SubId sub;
  bool skip = false;  // kept out of the explorer, the palette, the first tab and the interest
  bool live = false;  // comes from a live session
  std::optional<std::string> watch_list;
  std::vector<ItemEntry> items;
};

struct ServerEntry {
  std::string key;  // the saved connection's id; "sim" for the bench simulator
  std::string name;
  std::string url;
  std::size_t site = 0;  // index into ServerList::sites
  std::optional<std::string> badge;
  ui_kit::Color32 colour = ui_kit::Color32::rgb(79, 162, 90);
  std::uint8_t guard = 0;  // 0 none, 1 live plant, 2 read only
  bool not_ready = true;   // not open, opening, or waiting for a trust decision
  bool bench = false;
  bool alarms = false;
  std::string state_text;  // "Connected", "Not connected", ...
  std::vector<SubscriptionEntry> subscriptions;
};

struct Site {
  std::string id;
  std::string name;
};

struct ServerList {
  std::vector<Site> sites;
  std::vector<ServerEntry> servers;
  std::optional<std::string> empty_message;
  std::uint64_t change_key = 0;
};

// First server with that key.
const ServerEntry* find_server(const ServerList& list, std::string_view key);
// The ids of the server's subscription entries without the skip flag, in list order.
std::vector<opc_engine::SubId> unskipped_subscription_ids(const ServerList& list, std::string_view key);

}  // namespace lumvar::app::shell
