/*
 * Turns the server list, search text, front tab and expanded set into a flat list of rows in
 * display order, and builds the menus for those rows. server_tree walks the sites, then each open
 * site's connections, then each open connection's views and subscriptions; a parent is appended
 * before its children, and depth shows only in the indent. Rows and menu entries carry their
 * actions as data, so nothing is drawn or carried out here. A search opens the matching sites and
 * connections without touching the expanded set, but a connection whose tone is not 0 stays
 * closed.
 */
#include "lumvar/app/shell/explorer/server_tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/store/status_model.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;

namespace {

// Only A to Z change, by adding 32, so 'K' (75) becomes 'k' (107). Bytes of multi-byte UTF-8
// characters pass through untouched, which means that accented letters still match by exact case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Only the text is lowered here, so the query must already be lower case: "Pump" as a query would
// match nothing. An empty query matches any text.
bool contains_lower(std::string_view text, std::string_view lower_query) {
  return ascii_lower(text).find(lower_query) != std::string::npos;
}

// Returns a view into the caller's characters, valid only as long as they are; blank input gives
// an empty view. The explicit set avoids isspace, which depends on the locale and is undefined for
// negative char values.
std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The argument order differs from TrailingItem's own: the text comes before the colour here, so
// that plain grey-text items can leave the last two out.
TrailingItem item(std::uint32_t kind, std::string a, Color32 colour = {}, std::string b = {}) {
  return TrailingItem{kind, colour, std::move(a), std::move(b)};
}

// Encodes one code point as UTF-8 in one to three bytes, so it must not exceed 0xFFFF. For 0xE193
// the top four bits give 0xEE, the middle six 0x86 and the low six 0x93.
std::string glyph_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The marks right of a connection's name, the rightmost first, and its badge.
void connection_marks(ExplorerRow& row, const ServerEntry& s, const ServerList& list, const ui_kit::Palette& pal) {
  switch (s.tone) {
    case 0: {
      bool error = false, warning = false;
      // The problems of all servers sit in one list, so each connection picks out its own by key.
      // Severity 0 and 1 count, others leave no mark, and when both occur one mark appears in the
      // error colour.
      for (const auto& p : list.problems) {
        if (p.server != s.key) continue;
        error = error || p.severity == 0;
        warning = warning || p.severity == 1;
      }
      if (error || warning) row.trailing.push_back(item(5, glyph_utf8(0xE193), error ? pal.danger : pal.warning));
      // At most one of these three marks is shown: guard 2 comes before guard 1, and mode 0 shows
      // only when guard is neither.
      if (s.guard == 2) {
        row.trailing.push_back(item(5, glyph_utf8(0xE0BA), pal.text_faint));
      } else if (s.guard == 1) {
        row.trailing.push_back(item(5, glyph_utf8(0xE10B), pal.text_faint));
      } else if (s.mode == 0) {
        row.trailing.push_back(item(5, glyph_utf8(0xE10C), pal.text_faint));
      }
      const Color32 dot = s.bench ? (pal.dark ? Color32::rgb(139, 111, 224) : Color32::rgb(123, 97, 209)) : pal.success;
      row.trailing.push_back(item(6, "", dot));
      return;
    }
    // Tones 1 and 2 are the ones that set a badge, and server_tree gives a row with a badge its
    // certificate action.
    case 1:
      row.trailing.push_back(item(3, glyph_utf8(0xE1FE), pal.warning, "untrusted"));
      row.badge = "Review";
      return;
    case 2:
      row.trailing.push_back(item(2, glyph_utf8(0xE200), pal.danger, "rejected"));
      row.badge = "Review";
      return;
    case 3: row.trailing.push_back(item(2, glyph_utf8(0xE468), pal.danger, "login refused")); return;
    case 4: row.trailing.push_back(item(3, glyph_utf8(0xE10A), pal.warning, "connecting")); return;
    case 5: row.trailing.push_back(item(2, glyph_utf8(0xE45D), pal.danger, "failed")); return;
    // Takes tone 6 and any value not listed above.
    default:
      row.trailing.push_back(item(0, "offline"));
      if (s.mode == 0) row.trailing.push_back(item(5, glyph_utf8(0xE10C), pal.text_faint));
      return;
  }
}

// A null front means that no tab is in front, so nothing is selected.
bool front_is(const Tab* front, const Tab& t) { return front && *front == t; }

// A view row under an expanded connection: leaf, no highlight, no more button.
TreeLine view_line(const ServerEntry& s, std::size_t index, std::string_view name, char32_t icon, Tab target,
                   const Tab* front, bool may_select) {
  TreeLine l;
  // The id joins the server key and the view name, so view names must differ within a connection.
  // Key "k1" gives "k1/Trace", which stays apart from a subscription's "k1/sub/7".
  l.id = fmt::format("{}/{}", s.key, name);
  l.server = index;
  l.row.lead = IconLead{icon};
  l.row.label = std::string(name);
  l.row.indent = 2;
  // The comparison must come before the next lines move target into the click action.
  l.row.selected = may_select && front_is(front, target);
  l.click = action::OpenTab{std::move(target)};
  return l;
}

// Appends the rows below one open connection. With views false, the connection was found through a
// subscription and not its name, so only the matching subscriptions are listed; with views true,
// all that are not marked skip appear, whether or not they match.
void connection_children(ServerTree& out, const ServerEntry& s, std::size_t index, std::string_view query,
                         bool views, const Tab* front, const ui_kit::Palette& pal) {
  if (views) {
    if (s.bench) {
      auto l = view_line(s, index, "Simulator", 0xE0D5, tab::Simulator{s.key}, front, true);
      l.row.trailing.push_back(item(0, "serving"));
      out.lines.push_back(std::move(l));
    }
    {
      // This row is built with the same tab as the "Server" row below, so it may not be selected;
      // otherwise both would light up together. Its click is then replaced with an action of its
      // own.
      auto l = view_line(s, index, "Address space", 0xE408, tab::Server{s.key}, front, false);
      l.click = action::ShowAddressSpace{s.key};
      l.row.trailing.push_back(item(0, fmt::format("{} ns", s.namespace_count)));
      out.lines.push_back(std::move(l));
    }
    {
      auto l = view_line(s, index, "Server", 0xE153, tab::Server{s.key}, front, true);
      l.row.trailing.push_back(item(0, s.state_text));
      out.lines.push_back(std::move(l));
    }
    out.lines.push_back(view_line(s, index, "Trace", 0xE24A, tab::Trace{s.key}, front, true));
    // One event subscription is enough to show this row, even one marked skip, which gets no row
    // of its own. connection_menu applies the same test.
    const bool events = s.alarms || std::any_of(s.subscriptions.begin(), s.subscriptions.end(),
                                                [](const SubscriptionEntry& e) { return e.events; });
    if (events) {
      auto l = view_line(s, index, "Alarms & events", 0xE059, tab::Alarms{s.key}, front, true);
      if (s.unacked_alarms != 0) l.row.trailing.push_back(item(4, fmt::format("{} unacked", s.unacked_alarms)));
      out.lines.push_back(std::move(l));
    }
    out.lines.push_back(view_line(s, index, "History", 0xE1F5, tab::History{s.key}, front, true));
  }
  for (const auto& sub : s.subscriptions) {
    if (sub.skip) continue;
    if (!views && !contains_lower(sub.name, query)) continue;
    TreeLine l;
    l.id = fmt::format("{}/sub/{}", s.key, sub.sub.value);
    l.server = index;
    l.site = s.site;
    l.sub = sub.sub;
    l.menu = RowMenu::Subscription;
    l.row.lead = IconLead{sub.events ? 0xE059u : 0xE106u};
    l.row.label = sub.name;
    l.row.query = std::string(query);
    l.row.indent = 2;
    l.row.more_button = true;
    // The number field holds 8 bits, so larger ids go without one: 255 fits, but 256 would be cut
    // to 0.
    if (sub.sub.value < 256) {
      l.row.has_number = true;
      l.row.number = static_cast<std::uint8_t>(sub.sub.value);
    }
    // Event subscriptions share their connection's alarms tab, so when it is in front they are all
    // selected, along with the "Alarms & events" row.
    Tab target = sub.events ? Tab{tab::Alarms{s.key}} : Tab{tab::Subscription{s.key, sub.sub}};
    l.row.selected = front_is(front, target);
    if (sub.events) {
      l.row.trailing.push_back(item(0, "events"));
    } else {
      // Rightmost first: the warning mark sits right of the interval.
      if (sub.flagged) l.row.trailing.push_back(item(5, glyph_utf8(0xE193), pal.warning));
      l.row.trailing.push_back(item(1, interval_text(sub.requested_ms, sub.revised_ms)));
    }
    l.click = action::OpenTab{std::move(target)};
    out.lines.push_back(std::move(l));
  }
}

}  // namespace

// Trimming comes first, so a search of blanks alone counts as no search. The result is in the
// lower-case form that contains_lower expects.
std::string explorer_query(std::string_view search) { return ascii_lower(trim_space(search)); }

// Shows the revised interval, with a star when it differs from the requested one: 100 requested
// and 250 revised gives the text for 250 followed by '*'.
std::string interval_text(std::uint32_t requested_ms, std::uint32_t revised_ms) {
  std::string out = format_interval_ms(revised_ms);
  if (revised_ms != requested_ms) out += '*';
  return out;
}

// The lines hold indices into the sites and servers lists, so a tree is good only until those
// lists change.
ServerTree server_tree(std::string_view search, const Tab* front, const ServerList& servers,
                       const std::set<std::string>& expanded, const ui_kit::Palette& pal) {
  ServerTree out;
  const std::string query = explorer_query(search);
  // The decoder row belongs to no site and is left out during a search.
  if (query.empty()) {
    TreeLine l;
    l.id = "decoder";
    l.row.lead = IconLead{0xE1F2};
    l.row.label = "Decoder";
    l.row.trailing.push_back(item(0, "paste hex"));
    l.row.selected = front && std::holds_alternative<tab::Decoder>(*front);
    l.click = action::OpenTab{tab::Decoder{}};
    out.lines.push_back(std::move(l));
  }
  // Used for both sites and connections, so a site kept by a search has at least one connection
  // row to show. Subscriptions marked skip cannot cause a match, since they have no row.
  const auto row_matches = [&](const ServerEntry& s) {
    if (contains_lower(s.name, query)) return true;
    return std::any_of(s.subscriptions.begin(), s.subscriptions.end(),
                       [&](const SubscriptionEntry& e) { return !e.skip && contains_lower(e.name, query); });
  };
  bool any_site = false;
  for (std::size_t si = 0; si < servers.sites.size(); ++si) {
    const Site& site = servers.sites[si];
    std::size_t count = 0;
    bool matched = false;
    for (const auto& s : servers.servers) {
      if (s.site != si) continue;
      // Counts every connection of the site, not only the matches: a site of five with one match
      // still shows 5. That is why the loop does not stop at the first match.
      ++count;
      matched = matched || row_matches(s);
    }
    // Without a search, a site with no connections still gets its row.
    if (!query.empty() && !matched) continue;
    any_site = true;
    // Sites and connections share one expanded set; the prefixes "s:" and "c:" keep their keys
    // apart. The same string serves as the row's id.
    const std::string site_key = "s:" + site.id;
    // A search forces the site open without changing the set, so clearing the search brings back
    // the earlier layout.
    const bool site_open = !query.empty() || expanded.contains(site_key);
    TreeLine sl;
    sl.id = site_key;
    sl.site = si;
    sl.menu = RowMenu::Site;
    sl.row.lead = IconLead{site_open ? 0xE247u : 0xE0D7u};
    sl.row.label = site.name;
    sl.row.query = query;
    sl.row.trailing.push_back(item(0, fmt::format("{}", count)));
    sl.row.more_button = true;
    sl.row.expander = site_open ? 1 : 0;
    sl.click = action::ToggleExpanded{site_key};
    out.lines.push_back(std::move(sl));
    if (!site_open) continue;
    for (std::size_t i = 0; i < servers.servers.size(); ++i) {
      const ServerEntry& s = servers.servers[i];
      if (s.site != si || (!query.empty() && !row_matches(s))) continue;
      const std::string conn_key = "c:" + s.key;
      const bool good = s.tone == 0;
      const bool open = good && (!query.empty() || expanded.contains(conn_key));
      TreeLine cl;
      cl.id = conn_key;
      cl.site = si;
      cl.server = i;
      cl.menu = RowMenu::Connection;
      cl.tooltip = s.failure;
      // Falls back to initials made from the name when the server has no badge of its own.
      cl.row.lead = ChipLead{s.colour, s.badge.value_or(store::initials(s.name))};
      cl.row.label = s.name;
      cl.row.label_style = 1;
      cl.row.query = query;
      cl.row.indent = 1;
      cl.row.more_button = true;
      // 1 is open, 0 is closed, and 2 marks a connection that cannot be opened because its tone is
      // not 0.
      cl.row.expander = good ? (open ? 1 : 0) : 2;
      connection_marks(cl.row, s, servers, pal);
      // A connection with tone 0 has children to fold; any other opens its server tab instead.
      if (good) {
        cl.click = action::ToggleExpanded{conn_key};
      } else {
        cl.click = action::OpenTab{tab::Server{s.key}};
      }
      // Depends on connection_marks having run, since that is what sets the badge.
      if (cl.row.badge) cl.badge_click = action::ReviewCertificate{s.key};
      out.lines.push_back(std::move(cl));
      // For the query "pump", a connection "Press" with subscriptions "Pump speed" and "Heat"
      // shows only "Pump speed". One named "Pump hall" shows its views and both subscriptions.
      if (open) connection_children(out, s, i, query, query.empty() || contains_lower(s.name, query), front, pal);
    }
  }
  if (!query.empty() && !any_site) {
    // Quotes the trimmed search and not the query, which keeps the capitals as typed.
    out.nothing_matches = fmt::format("Nothing matches \xE2\x80\x9C{}\xE2\x80\x9D.", trim_space(search));
  }
  return out;
}

namespace {

MenuEntry heading(std::string text) { return MenuEntry{MenuEntry::Kind::Heading, 0, std::move(text), false, std::nullopt}; }
MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, 0, {}, false, std::nullopt}; }
MenuEntry entry(char32_t glyph, std::string label, UiAction a, bool danger = false) {
  return MenuEntry{MenuEntry::Kind::Item, glyph, std::move(label), danger, std::move(a)};
}

bool same_ascii_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The last component when it is an ordinary name, else the whole path.
std::string file_name_of(std::string_view path) {
  // "lists/a.txt" gives "a.txt", while "lists/" and "lists/.." come back whole because their last
  // part names no file.
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(path);
  return std::string(last);
}

}  // namespace

std::vector<MenuEntry> site_menu(std::string_view name) {
  std::vector<MenuEntry> out{heading(std::string(name)),
                             entry(0xE13D, "New connection here\u2026", action::NewConnection{std::string(name)})};
  // These two site names, in any mix of ASCII case, get neither rename nor delete.
  if (!same_ascii_name(name, "Bench") && !same_ascii_name(name, "Unsorted")) {
    out.push_back(separator());
    out.push_back(entry(0xE1F9, "Rename site\u2026", action::RenameSite{std::string(name)}));
    out.push_back(entry(0xE18E, "Delete site", action::DeleteSite{std::string(name)}, true));
  }
  return out;
}

// The tone decides what is offered. Each tone from 0 to 6 gets exactly one of "Disconnect" (0, 1,
// 4), "Connect" (6) and "Connect again" (2, 3, 5); a higher value gets none of them.
std::vector<MenuEntry> connection_menu(const ServerEntry& s, bool saved, std::optional<std::string_view> recorded) {
  std::vector<MenuEntry> out{heading(s.name)};
  const std::uint8_t t = s.tone;
  if (t == 1 || t == 2) out.push_back(entry(0xE0BA, "Review certificate\u2026", action::ReviewCertificate{s.key}));
  if (t == 0 || t == 1 || t == 4) out.push_back(entry(0xE45D, "Disconnect", action::DisconnectServer{s.key}));
  if (t == 6) out.push_back(entry(0xE37F, "Connect", action::ConnectServer{s.key}));
  if (t == 2 || t == 3 || t == 5) out.push_back(entry(0xE37F, "Connect again", action::ConnectServer{s.key}));
  if (saved) {
    out.push_back(entry(0xE1F9, "Edit connection\u2026", action::EditConnection{s.key, 0}));
    out.push_back(entry(0xE09E, "Duplicate", action::DuplicateConnection{s.key}));
  }
  out.push_back(separator());
  out.push_back(entry(0xE153, "Server", action::OpenTab{tab::Server{s.key}}));
  // These entries need tone 0, like the rows under an open connection, while "Server" above is
  // offered for any tone.
  if (t == 0) {
    out.push_back(entry(0xE24A, "Trace", action::OpenTab{tab::Trace{s.key}}));
    out.push_back(entry(0xE408, "Address space", action::ShowAddressSpace{s.key}));
    const bool events = s.alarms || std::any_of(s.subscriptions.begin(), s.subscriptions.end(),
                                                [](const SubscriptionEntry& e) { return e.events; });
    if (events) out.push_back(entry(0xE059, "Alarms & events", action::OpenTab{tab::Alarms{s.key}}));
    out.push_back(entry(0xE1F5, "History", action::OpenTab{tab::History{s.key}}));
    out.push_back(separator());
    // Both labels queue the same toggle. While another server is being recorded, this one still
    // reads "Record this server".
    out.push_back(entry(0xE345, recorded && *recorded == s.key ? "Stop recording" : "Record this server",
                        action::ToggleServerRecording{s.key}));
  }
  out.push_back(separator());
  out.push_back(entry(0xE09E, "Copy endpoint URL", action::CopyText{s.url, "Endpoint URL"}));
  if (saved) {
    out.push_back(separator());
    out.push_back(entry(0xE18E, "Delete connection\u2026", action::AskDeleteConnection{s.key}, true));
  }
  return out;
}

std::vector<MenuEntry> subscription_menu(const ServerEntry& s, const SubscriptionEntry& sub) {
  // Same choice of tab as in connection_children, so "Open" leads where a click on the row does;
  // change the two together.
  const Tab target = sub.events ? Tab{tab::Alarms{s.key}} : Tab{tab::Subscription{s.key, sub.sub}};
  std::vector<MenuEntry> out{heading(fmt::format("{} \xC2\xB7 {}", sub.sub.value, sub.name)),
                             entry(0xE106, "Open", action::OpenTab{target})};
  if (sub.watch_list) {
    // The label shows only the file name, while the action carries the whole path.
    out.push_back(entry(0xE36B, "Open " + file_name_of(*sub.watch_list), action::OpenTab{tab::WatchList{*sub.watch_list}}));
  }
  out.push_back(separator());
  out.push_back(entry(0xE09E, "Copy name", action::CopyText{sub.name, "Subscription name"}));
  return out;
}

}  // namespace lumvar::app::shell::explore
