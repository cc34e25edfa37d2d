/*
 * Derives what the shell needs to show and find a tab: its title, icon, server key and hash, and
 * the tab a problem entry leads to. Tab is a variant, so these functions dispatch on its
 * alternative, either through a visitor or by its index. Names come from a lookup in the server
 * list at each call, with a fallback text when the server, subscription or item is no longer
 * there.
 */
#include "lumvar/app/shell/tabs.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "lumvar/app/shell/glyph.hpp"

namespace lumvar::app::shell {

// Encodes one code point as UTF-8, with six bits in each byte after the first. 0xE106 takes the
// three-byte branch and gives EE 84 86.
std::string glyph(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The result points into the list, so it must not be kept past a change to the servers.
const ServerEntry* find_server(const ServerList& list, std::string_view key) {
  for (const auto& s : list.servers) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

std::string subscription_name(const ServerList& list, std::string_view key, opc_engine::SubId sub) {
  if (const auto* s = find_server(list, key)) {
    for (const auto& e : s->subscriptions) {
      if (e.sub == sub) return e.name;
    }
  }
  return fmt::format("Subscription {}", sub.value);
}

std::vector<opc_engine::SubId> unskipped_subscription_ids(const ServerList& list, std::string_view key) {
  std::vector<opc_engine::SubId> out;
  if (const auto* s = find_server(list, key)) {
    for (const auto& sub : s->subscriptions) {
      if (!sub.skip) out.push_back(sub.sub);
    }
  }
  return out;
}

// Works for any tab type that has a server member, decided at compile time. The view refers to the
// string inside the tab and is valid only while that tab lives unchanged.
std::optional<std::string_view> tab_server(const Tab& t) {
  return std::visit(
      [](const auto& k) -> std::optional<std::string_view> {
        if constexpr (requires { k.server; }) {
          return std::string_view(k.server);
        } else {
          return std::nullopt;
        }
      },
      t);
}

namespace {

// The same node may be monitored in several subscriptions; the first item with a non-empty display
// name wins, and otherwise the node's own text is shown.
std::string node_title(const ServerList& servers, const tab::Node& n) {
  if (const auto* s = find_server(servers, n.server)) {
    for (const auto& sub : s->subscriptions) {
      for (const auto& item : sub.items) {
        if (item.node_text == n.node_text && !item.display_name.empty()) return item.display_name;
      }
    }
  }
  return n.node_text;
}

}  // namespace

std::string tab_title(const Tab& t, const ServerList& servers) {
  // Every alternative of Tab needs an overload here; a new one without it stops std::visit from
  // compiling.
  struct Title {
    const ServerList& servers;
    std::string operator()(const tab::Subscription& s) const { return subscription_name(servers, s.server, s.sub); }
    std::string operator()(const tab::Call& s) const { return subscription_name(servers, s.server, s.sub); }
    std::string operator()(const tab::Node& n) const { return node_title(servers, n); }
    std::string operator()(const tab::Trace&) const { return "Trace"; }
    std::string operator()(const tab::Server&) const { return "Server"; }
    std::string operator()(const tab::Alarms&) const { return "Alarms & events"; }
    std::string operator()(const tab::History&) const { return "History"; }
    std::string operator()(const tab::Simulator&) const { return "Simulator"; }
    std::string operator()(const tab::Decoder&) const { return "Decoder"; }
    std::string operator()(const tab::Certificates&) const { return "Certificates"; }
    std::string operator()(const tab::WatchList& w) const {
      return std::filesystem::path(w.path).filename().string();
    }
    std::string operator()(const tab::Recording& r) const { return r.name; }
  };
  return std::visit(Title{servers}, t);
}

std::string_view tab_icon(const Tab& t) {
  // The order must follow the alternatives of Tab, because the variant's index picks the entry.
  // The strings are static since the caller gets a view into them.
  static const std::string icons[] = {glyph(0xE106), glyph(0xE473), glyph(0xE1F2), glyph(0xE153),
                                      glyph(0xE059), glyph(0xE1F5), glyph(0xE0D5), glyph(0xE36A),
                                      glyph(0xE158), glyph(0xE0BA), glyph(0xE345), glyph(0xE22D)};
  return icons[t.index()];
}

// Starts from the alternative's index, so a Trace and a Decoder tab start from different values,
// then mixes in whichever of the named members the type has. A new tab type identified by a member
// with another name needs a line here, or its tabs will all share one hash. Members that equality
// ignores must stay out, as equal tabs have to hash alike.
std::size_t TabHash::operator()(const Tab& t) const {
  std::size_t h = std::hash<std::size_t>{}(t.index());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.server; }) mix(std::hash<std::string>{}(k.server));
        if constexpr (requires { k.sub; }) mix(k.sub.value);
        if constexpr (requires { k.node_text; }) mix(std::hash<std::string>{}(k.node_text));
        if constexpr (requires { k.path; }) mix(std::hash<std::string>{}(k.path));
        if constexpr (requires { k.name; }) mix(std::hash<std::string>{}(k.name));
      },
      t);
  return h;
}

// The page is looked at first: an alarm or certificate problem goes to that page even when the
// entry also names a subscription. Other problems open the subscription if there is one, else the
// server.
Tab problem_target(const ProblemEntry& p) {
  switch (p.page) {
    case store::ProblemPage::Alarms: return tab::Alarms{p.server};
    case store::ProblemPage::Certificates: return tab::Certificates{};
    default: break;
  }
  if (p.subscription) return tab::Subscription{p.server, {*p.subscription}};
  return tab::Server{p.server};
}

}  // namespace lumvar::app::shell
