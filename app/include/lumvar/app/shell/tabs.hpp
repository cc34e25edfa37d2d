#pragma once
// What a tab shows: twelve kinds, each with its payload. Two tabs are the same tab when
// kind and payload are equal field by field (texts byte for byte).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumvar/app/shell/server_list.hpp"

namespace lumvar::app::shell {

namespace tab {
struct Subscription {
  std::string server;
  opc_engine::SubId sub;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
struct Node {
  std::string server;
  std::string node_text;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Trace {
  std::string server;
  friend bool operator==(const Trace&, const Trace&) = default;
};
struct Server {
  std::string server;
  friend bool operator==(const Server&, const Server&) = default;
};
struct Alarms {
  std::string server;
  friend bool operator==(const Alarms&, const Alarms&) = default;
};
struct History {
  std::string server;
  friend bool operator==(const History&, const History&) = default;
};
struct Simulator {
  std::string server;
  friend bool operator==(const Simulator&, const Simulator&) = default;
};
struct Decoder {
  friend bool operator==(const Decoder&, const Decoder&) = default;
};
struct Certificates {
  friend bool operator==(const Certificates&, const Certificates&) = default;
};
struct WatchList {
  std::string path;
  friend bool operator==(const WatchList&, const WatchList&) = default;
};
struct Recording {
  std::string name;
  friend bool operator==(const Recording&, const Recording&) = default;
};
struct Call {
  std::string server;
  opc_engine::SubId sub;
  friend bool operator==(const Call&, const Call&) = default;
};
}  // namespace tab

using Tab = std::variant<tab::Subscription, tab::Node, tab::Trace, tab::Server, tab::Alarms, tab::History,
                         tab::Simulator, tab::Decoder, tab::Certificates, tab::WatchList, tab::Recording, tab::Call>;

// The server key a tab names; none for Decoder, Certificates, WatchList and Recording.
std::optional<std::string_view> tab_server(const Tab& t);
// Never fails: a missing server or subscription gives the kind's fallback title.
std::string tab_title(const Tab& t, const ServerList& servers);
// The kind's icon glyph (UTF-8).
std::string_view tab_icon(const Tab& t);

// What a click on a problem opens: its alarms page, the certificate list, its subscription or
// its server page.
Tab problem_target(const ProblemEntry& p);

struct TabHash {
  std::size_t operator()(const Tab& t) const;
};

}  // namespace lumvar::app::shell
