#pragma once
// The top bar's texts: the server switch's label and lead, the breadcrumb of the front tab
// and how its crumbs shrink into the room left. Window-free; chrome.hpp draws them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace lumvar::app::shell::chrome {

struct SwitchLabel {
  std::string label;
  float lead = 0;      // 24 a row's chip, 20 the workspace icon, 0 none
  bool muted = false;  // no front tab
  const ServerEntry* row = nullptr;
};
SwitchLabel server_switch_label(const Tab* front, const ServerList& servers);

// An address stays whole; a name keeps the text before its first dot unless that is empty.
std::string short_host(std::string_view host);

struct Crumb {
  std::string text;
  char32_t icon = 0;
  bool mono = false;
  friend bool operator==(const Crumb&, const Crumb&) = default;
};
// No crumbs without a front tab or for a server page of an unknown connection.
std::vector<Crumb> breadcrumb(const Tab* front, const ServerList& servers);

// The icon of a tab kind.
char32_t tab_kind_icon(const Tab& t);

// The open-tabs menu: one entry per tab, in order; the label is the tab's title, " · " and its
// server's name, or "Workspace" for a tab of no server or of one no longer in the list. The
// active tab shows a check mark in place of its kind's icon.
struct OpenTabEntry {
  std::string label;
  char32_t icon = 0;
  bool active = false;
  friend bool operator==(const OpenTabEntry&, const OpenTabEntry&) = default;
};
std::vector<OpenTabEntry> open_tab_entries(const std::vector<Tab>& tabs, std::size_t active,
                                           const ServerList& servers);

// The record toggle's label: "Record", or "REC mm:ss" for a recording running `elapsed` seconds
// (whole seconds, never below zero; the minutes are not capped).
std::string record_label(std::optional<double> elapsed);

// Crumb widths fitted into `room` with their slashes and the gaps between them: when they need
// more, the widest crumbs give up width first, down to a common width, so a short page name
// stays whole while a long NodeId or host is cut.
std::vector<float> fit_crumbs(std::vector<float> widths, float slash_width, float room);

}  // namespace lumvar::app::shell::chrome
