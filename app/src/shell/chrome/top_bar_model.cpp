/*
 * Works out the content of the top bar from plain data: the front tab, the open tabs and the
 * server list go in, and labels, icons and widths come out. The server label, the breadcrumb and
 * the tab list each ask tab_server for the tab's server key and look that key up in the
 * ServerList, with a fallback when there is no match. No function here keeps state between calls.
 * Crumb widths are fitted separately, from measured widths that the caller passes in.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "lumvar/app/shell/chrome/top_bar.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/store/status_model.hpp"

namespace lumvar::app::shell::chrome {

SwitchLabel server_switch_label(const Tab* front, const ServerList& servers) {
  if (!front) {
    // An entry counts as connected when its tone is 0, so tones 0, 0 and 2 give "2 connected".
    const auto good = std::count_if(servers.servers.begin(), servers.servers.end(),
                                    [](const ServerEntry& s) { return s.tone == 0; });
    return {good >= 1 ? fmt::format("{} connected", good) : "No connection", 0, true, nullptr};
  }
  const auto key = tab_server(*front);
  // A tab without a server key and a key with no row in the list both end up as "Workspace". The
  // label carries the row pointer itself, so the server list has to stay unchanged while the label
  // is in use.
  if (const ServerEntry* row = key ? find_server(servers, *key) : nullptr) return {row->name, 24, false, row};
  return {"Workspace", 20, false, nullptr};
}

std::string short_host(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return h;
  const auto dot = h.find('.');
  // A name with no dot, or one that starts with a dot, is kept whole so the result never becomes
  // empty by cutting; "plc1.plant.local" becomes "plc1".
  if (dot == std::string::npos || dot == 0) return h;
  return h.substr(0, dot);
}

char32_t tab_kind_icon(const Tab& t) {
  // There is no catch-all overload, so a new kind of tab fails to compile here until it is given
  // an icon.
  struct Icon {
    char32_t operator()(const tab::Subscription&) const { return 0xE106; }
    char32_t operator()(const tab::Call&) const { return 0xE106; }
    char32_t operator()(const tab::Node&) const { return 0xE17F; }
    char32_t operator()(const tab::Trace&) const { return 0xE24A; }
    char32_t operator()(const tab::Server&) const { return 0xE153; }
    char32_t operator()(const tab::Alarms&) const { return 0xE059; }
    char32_t operator()(const tab::History&) const { return 0xE1F5; }
    char32_t operator()(const tab::Simulator&) const { return 0xE0D5; }
    char32_t operator()(const tab::Decoder&) const { return 0xE1F2; }
    char32_t operator()(const tab::Certificates&) const { return 0xE1FF; }
    char32_t operator()(const tab::WatchList&) const { return 0xE36B; }
    char32_t operator()(const tab::Recording&) const { return 0xE345; }
  };
  return std::visit(Icon{}, t);
}

std::vector<Crumb> breadcrumb(const Tab* front, const ServerList& servers) {
  if (!front) return {};
  const auto key = tab_server(*front);
  const ServerEntry* row = key ? find_server(servers, *key) : nullptr;
  const auto* node = std::get_if<tab::Node>(front);
  const bool server_tab = std::holds_alternative<tab::Server>(*front);
  std::vector<Crumb> out;
  if (row) {
    const store::HostPort hp = store::endpoint_host_port(row->url);
    out.push_back({fmt::format("{}:{}", short_host(hp.host), hp.port), 0xE0E8, true});
    if (node) {
      out.push_back({node->node_text, 0xE17F, true});
    } else {
      // The server page is a page like the others: the crumb says which one is in front.
      out.push_back({tab_title(*front, servers), tab_kind_icon(*front), false});
    }
    return out;
  }
  if (node) return {{node->node_text, 0xE17F, true}};
  // A server tab whose row is not in the list has no crumb at all, while other pages fall back to
  // their title.
  if (server_tab) return {};
  if (const auto* w = std::get_if<tab::WatchList>(front)) {
    const std::string name = std::filesystem::path(w->path).filename().string();
    // A path that ends in a separator has an empty filename, so the whole path is shown instead.
    return {{name.empty() ? w->path : name, 0xE36B, true}};
  }
  return {{tab_title(*front, servers), tab_kind_icon(*front), false}};
}

std::vector<float> fit_crumbs(std::vector<float> widths, float slash_width, float room) {
  const float n = static_cast<float>(widths.size());
  if (widths.empty()) return widths;
  float total = 0;
  for (float w : widths) total += w;
  // Every crumb has a slash, which makes 2n items with 2n - 1 gaps of 2 between them. Widths 100
  // and 40 with a slash of 6 need 140 + 12 + 6 = 158.
  const float needed = total + n * slash_width + (2 * n - 1) * 2;
  if (needed <= room || total <= 0) return widths;
  // The crumbs' own share of the room, cut from the top: the widest lose width until they are
  // as wide as the next, and so on.
  const float share = std::max(0.0f, total + room - needed);
  // Only the copy is sorted, because the result has to keep the order of the crumbs.
  std::vector<float> sorted = widths;
  std::sort(sorted.begin(), sorted.end());
  float cap = 0;
  float below = 0;  // the widths under the cap, summed
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const float rest = static_cast<float>(sorted.size() - i);
    // Tries to give each remaining crumb an equal part of what the narrower ones leave. With
    // widths 100 and 40 and room 120 the share is 102: the first level, 51, is above 40, so 40
    // stays whole; the next level is 62, which becomes the cap. The result is 62 and 40.
    const float level = (share - below) / rest;
    if (level <= sorted[i]) {
      cap = std::max(0.0f, level);
      break;
    }
    below += sorted[i];
    cap = sorted[i];
  }
  for (float& w : widths) w = std::min(w, cap);
  return widths;
}

std::vector<OpenTabEntry> open_tab_entries(const std::vector<Tab>& tabs, std::size_t active,
                                           const ServerList& servers) {
  std::vector<OpenTabEntry> out;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const Tab& t = tabs[i];
    std::string server = "Workspace";
    if (const auto key = tab_server(t)) {
      if (const ServerEntry* row = find_server(servers, *key)) server = row->name;
    }
    // The entries keep the order of the tabs, so an entry's index is also its tab's index.
    out.push_back({fmt::format("{} \xC2\xB7 {}", tab_title(t, servers), server), tab_kind_icon(t), i == active});
  }
  return out;
}

std::string record_label(std::optional<double> elapsed) {
  // The test is for a value, not for a nonzero one: a recording at 0 seconds already shows the
  // clock.
  return elapsed ? recording_clock(*elapsed) : std::string("Record");
}

}  // namespace lumvar::app::shell::chrome
