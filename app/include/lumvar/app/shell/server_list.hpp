#pragma once
// The window's server list as the shell reads it: servers in order with their site, state
// flags and subscription entries. Rebuilt from the workspace and the engine (or the
// fixture) when its change key moves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/status_model.hpp"
#include "lumvar/app/store/workspace_model.hpp"
#include "opc_engine/model.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {

struct ItemEntry {
  std::string display_name;
  std::string unit;
  std::string node_text;
  opc_engine::ItemHandle handle;
  std::string value_text;
  // A fixture run's item with its canned value, state, timestamps and history.
  std::shared_ptr<const store::ItemSummary> canned;
};

struct SubscriptionEntry {
  std::string name;
  opc_engine::SubId sub;
  bool skip = false;  // kept out of the explorer, the palette, the first tab and the interest
  bool live = false;  // comes from a live session
  std::optional<std::string> watch_list;
  std::vector<ItemEntry> items;
  std::uint32_t requested_ms = 0;
  std::uint32_t revised_ms = 0;
  bool events = false;   // alarms and conditions
  bool flagged = false;  // an item whose status is Uncertain or Bad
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
  std::uint8_t tone = 6;  // 0 Good, 1 Review, 2 Rejected, 3 Credentials, 4 Busy, 5 Failed, 6 Idle
  std::optional<std::string> failure;
  std::uint8_t mode = 0;  // message security: 0 None, 1 Sign, 2 SignAndEncrypt
  std::string policy;
  std::size_t namespace_count = 0;
  std::uint32_t unacked_alarms = 0;
  std::optional<double> round_trip_ms;
  std::string login_text = "Anonymous";  // "User ...", "X.509 ...", "Anonymous"
  std::shared_ptr<const std::vector<std::string>> namespaces;  // the server's NamespaceArray, when known
};

// A problem the explorer and the status bar count: 0 Error, 1 Warning, 2 Info.
struct ProblemEntry {
  std::string server;
  std::uint8_t severity = 2;
  std::string title;
  std::string subtitle;
  std::optional<std::uint32_t> subscription;  // what a click opens: this subscription, else the server page
  std::string detail;                         // the hover text
  store::ProblemPage page = store::ProblemPage::Server;
};

struct Site {
  std::string id;
  std::string name;
};

struct ServerList {
  std::vector<Site> sites;
  std::vector<ServerEntry> servers;
  std::optional<std::string> empty_message;
  std::vector<ProblemEntry> problems;
  // The own certificate as the Certificates section lists it; present while there are rows.
  std::optional<store::ClientCertificateEntry> own_certificate;
  std::uint64_t change_key = 0;
};

// First server with that key.
const ServerEntry* find_server(const ServerList& list, std::string_view key);
// The name the list gives the server's subscription, "Subscription N" when it has none.
std::string subscription_name(const ServerList& list, std::string_view key, opc_engine::SubId sub);
// The ids of the server's subscription entries without the skip flag, in list order.
std::vector<opc_engine::SubId> unskipped_subscription_ids(const ServerList& list, std::string_view key);

}  // namespace lumvar::app::shell
