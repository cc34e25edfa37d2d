/*
 * Draws one watch list: its summary chips, its items with live values, how its aliases resolve,
 * and the coloured text of the file. watch_page first gathers what the upper part shows into a
 * WatchPage, without drawing; watch_list_view then paints that page and afterwards the raw text,
 * passing a running `y` from section to section. The helpers that split text and build chips or
 * alias states need no UI context. A file that failed to parse skips the page and shows its error
 * above the text.
 */
#include "lumvar/app/shell/watch/view.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/page.hpp"
#include "opc_core/node_id_text.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::watch {

using ui_kit::Color32;
using ui_kit::FontId;

// The returned lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b":
// a final newline adds no empty line, while an empty line in the middle is kept.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
    // A '\r' is dropped only as part of a "\r\n" pair; at the end of an unterminated last line it
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = nl + 1;
  }
  return lines;
}

// Splits one line into coloured pieces by simple textual rules, not by parsing YAML. `  - node: 5`
// gives the indent as Text, "- " as Punctuation, "node" as Key, ":" as Punctuation and " 5" as
// Number. The spans are views into `line` and come in drawing order.
std::vector<YamlSpan> yaml_line_spans(std::string_view line) {
  std::vector<YamlSpan> out;
  // On a blank line the search returns npos; std::min turns that into the line's length, so the
  // whole line becomes indent and `rest` is empty.
  const auto indent = std::min(line.find_first_not_of(" \t"), line.size());
  if (indent > 0) out.push_back({line.substr(0, indent), YamlRole::Text});
  std::string_view rest = line.substr(indent);
  if (rest.starts_with('#')) {
    out.push_back({rest, YamlRole::Comment});
    return out;
  }
  if (rest.starts_with("- ")) {
    out.push_back({rest.substr(0, 2), YamlRole::Punctuation});
    rest.remove_prefix(2);
  }
  // The split is at the first colon followed by a space, so `a: b: c` has the key `a`, and a colon
  // inside an identifier such as `x:y` does not split.
  if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
    out.push_back({rest.substr(0, colon), YamlRole::Key});
    out.push_back({rest.substr(colon, 1), YamlRole::Punctuation});
    const std::string_view value = rest.substr(colon + 2);
    if (!value.empty()) {
      const char c = value.front();
      // The first character alone decides: `-5` is coloured as a String and `{` as Punctuation,
      // whatever follows.
      const YamlRole role = (c >= '0' && c <= '9') ? YamlRole::Number : (c == '{' ? YamlRole::Punctuation : YamlRole::String);
      out.push_back({rest.substr(colon + 1), role});  // the space and the value
    }
  } else if (rest.ends_with(':')) {
    out.push_back({rest.substr(0, rest.size() - 1), YamlRole::Key});
    out.push_back({rest.substr(rest.size() - 1), YamlRole::Punctuation});
  } else if (!rest.empty()) {
    out.push_back({rest, YamlRole::Text});
  }
  return out;
}

// Call this only for a list that parsed, since the first chip says so unconditionally. Without a
// report the item count is the last chip, and watch_page relies on that position when it replaces
// it.
std::vector<Chip> watch_summary_chips(std::size_t items, const std::optional<ResolutionReport>& report) {
  std::vector<Chip> chips{{0xE226, ChipRole::Good, "YAML valid"}};
  if (!report) {
    chips.push_back({0xE0F9, ChipRole::Info, fmt::format("{} items, not opened on a server yet", items)});
    return chips;
  }
  const bool all = report->unresolved.empty();
  chips.push_back({all ? char32_t{0xE226} : char32_t{0xE193}, all ? ChipRole::Good : ChipRole::Warning,
                   fmt::format("{} of {} nodes resolve on {}", report->resolved_count, report->item_count,
                               report->connection_name)});
  if (report->other_server_uri) {
    chips.push_back({0xE0F9, ChipRole::Info, fmt::format("made on another server: {}", *report->other_server_uri)});
  }
  return chips;
}

// Counts the items that refer to `alias` by name; items that spell out the URI are not included.
// With the URI at index 3 and two such items the text starts with "ns=3 today" and there is no
// warning. A null `namespaces` is treated like an array without the URI.
AliasStatus alias_status(const opc_core::WatchList& list, const std::string& alias, const std::string& uri,
                         const std::vector<std::string>* namespaces) {
  const auto uses = std::count_if(list.items.begin(), list.items.end(), [&](const auto& it) {
    return it.node.kind == opc_core::NodeRef::Kind::Alias && it.node.namespace_text == alias;
  });
  if (namespaces) {
    const auto at = std::find(namespaces->begin(), namespaces->end(), uri);
    const auto index = static_cast<std::size_t>(at - namespaces->begin());
    // The same 16-bit bound as in resolve_item, so the two agree on which URIs resolve.
    if (at != namespaces->end() && index < 65536) {
      return {fmt::format("ns={} today \xC2\xB7 {} items", index, uses), false};
    }
  }
  return {fmt::format("not in the NamespaceArray \xC2\xB7 {} items", uses), true};
}

namespace {

// The connection a list's items are resolved on, with its NamespaceArray as last read.
struct ResolvedOn {
  std::string key, name;
  std::vector<std::string> namespaces;
};

}  // namespace

// Requires that entry.list holds a list, which watch_list_view checks before the call.
WatchPage watch_page(const App& app, const RecentWatchList& entry) {
  const auto& list = *entry.list;
  WatchPage page;
  // Items with live values of the subscription opened from this file.
  std::optional<items::Found> live;
  for (const auto& [k, source] : app.watch.sources) {
    // The first source of this path whose subscription is found wins; a source whose subscription
    // is gone leaves `live` empty and the search goes on.
    if (source != entry.path || live) continue;
    live = items::find_subscription(app, k.first, opc_engine::SubId{k.second});
  }
  // A list opened on a server resolves on the connection of its subscription, else on the one
  // it was opened on. Once that connection is deleted, its name would claim what nothing shows:
  // the list resolves on the connection in front, the one the band subscribes on, or on none.
  std::optional<ResolvedOn> on;
  bool opened_on = true;
  if (live) {
    on = ResolvedOn{live->conn.key, live->conn.name, live->conn.namespaces};
  } else if (entry.report) {
    const ServerEntry* e = find_server(app.servers, entry.report->connection_key);
    if (!e) {
      e = band_target(app.servers, app.nav.on_server());
      opened_on = false;
    }
    // Before the namespaces are known an empty array stands in, so items in namespace 0 resolve
    // and the others are reported as unresolved.
    if (e) on = ResolvedOn{e->key, e->name, e->namespaces ? *e->namespaces : std::vector<std::string>{}};
  }
  // The chips, the rows and the Resolve section all come from this one resolution.
  if (on && entry.report) {
    // The stored report only tells that the list was opened and on which connection; its counts
    // are recomputed here from the namespaces in `on`.
    page.report = resolve_watch_list(list, on->key, on->name, on->namespaces);
    page.unresolved_hint = opened_on ? std::string("these items were not subscribed")
                                     : fmt::format("Subscribe on {} would leave these out", on->name);
  }
  page.chips = watch_summary_chips(list.items.size(), page.report);
  if (entry.report && !on) {
    // With no connection, page.report is empty, so the last chip is the "not opened" one, and this
    // text takes its place.
    page.chips.back() = {0xE0F9, ChipRole::Info,
                         fmt::format("{} items, no connected server to resolve them on", list.items.size())};
  }
  if (list.items.empty()) return page;
  // Either parallel to list.items or empty; when it is empty, the rows below keep a blank value.
  const auto resolved = on ? resolve_watch_items(list, on->namespaces)
                           : std::vector<std::expected<opc_core::NodeId, std::string>>{};
  page.items_hint = live ? fmt::format("live from {} \xC2\xB7 {}", live->sub.name, live->conn.name)
                         : std::string("not subscribed: Subscribe shows their values");
  // The limit applies to the rows only; the report and the chips still cover the whole list.
  const std::size_t shown = std::min(list.items.size(), kWatchRowsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& item = list.items[i];
    WatchRow& row = page.rows.emplace_back();
    const std::string node = opc_core::node_ref_text(item.node);
    row.name = item.label ? *item.label : node;
    // The node text gets its own column only when the label does not already show the same thing.
    if (item.label && *item.label != node) row.node = node;
    if (i >= resolved.size()) continue;
    if (!resolved[i]) {
      row.value = "not resolved";
      row.value_role = items::Role::Warning;
    } else if (live) {
      for (const auto& r : live->sub.items) {
        // Live values are matched by resolved NodeId, not by position, because the subscription's
        // items need not follow the file's order. Without a match the value stays empty.
        if (r.node == *resolved[i]) {
          const auto cell = items::value_cell(r);
          row.value = r.unit.empty() ? cell.text : cell.text + " " + r.unit;
          row.value_role = cell.role;
          break;
        }
      }
    }
  }
  if (page.report) {
    // page.report is set only when `on` is, so `on` can be dereferenced. The entries run parallel
    // to list.namespaces, and the view pairs them by index.
    for (const auto& [alias, uri] : list.namespaces) page.aliases.push_back(alias_status(list, alias, uri, &on->namespaces));
  }
  return page;
}

namespace {

struct Colours {
  Color32 text, muted, faint, row_line, info, good, warning, key, string, number, punct, comment;
};
Colours colours(const ui_kit::Palette& pal) {
  // The light theme's colour comes first, the dark theme's second.
  auto pick = [&](Color32 l, Color32 d) { return pal.dark ? d : l; };
  using C = Color32;
  // These values fill Colours by position, so their order must follow the field order; a swap
  // would still compile, as the fields share one type.
  return {pal.text,
          pal.text_muted,
          pal.text_faint,
          pick(C::rgb(239, 240, 243), C::rgb(47, 49, 53)),
          pick(C::rgb(42, 99, 214), C::rgb(107, 155, 250)),
          pick(C::rgb(63, 143, 70), C::rgb(95, 184, 101)),
          pick(C::rgb(163, 107, 0), C::rgb(226, 180, 92)),
          pick(C::rgb(135, 16, 148), C::rgb(199, 125, 187)),
          pick(C::rgb(6, 125, 23), C::rgb(106, 171, 115)),
          pick(C::rgb(23, 80, 235), C::rgb(42, 172, 184)),
          pick(C::rgb(110, 113, 128), C::rgb(140, 143, 150)),
          pick(C::rgb(140, 140, 140), C::rgb(122, 126, 133))};
}

// There is no default label, so a compiler can warn when a new role is not handled.
Color32 yaml_colour(YamlRole r, const Colours& c) {
  switch (r) {
    case YamlRole::Key: return c.key;
    case YamlRole::String: return c.string;
    case YamlRole::Number: return c.number;
    case YamlRole::Punctuation: return c.punct;
    case YamlRole::Comment: return c.comment;
    case YamlRole::Text: break;
  }
  return c.text;
}

// Yields 0 when the font is not available, the same case in which text() draws nothing.
float width(const FontId& f, std::string_view s) {
  ImFont* ft = ui_kit::font_for(f);
  return ft ? ft->CalcTextSizeA(f.size, FLT_MAX, 0, s.data(), s.data() + s.size()).x : 0;
}

// A `clip_right` of 0 means no clipping. Otherwise the text is cut at that x, with a few pixels of
// room above and below so that tall glyphs are not trimmed.
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float clip_right = 0) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return;
  if (clip_right > 0) dl->PushClipRect(ImVec2(pos.x, pos.y - 4), ImVec2(clip_right, pos.y + f.size + 6), true);
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size());
  if (clip_right > 0) dl->PopClipRect();
}

// A section header band; returns the next y.
float header(ImDrawList* dl, float x0, float x1, float y, std::string_view title, std::string_view hint,
             const ui_kit::Palette& pal) {
  // The half pixel puts a one-pixel line on pixel centres, which keeps it sharp.
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(pal.border));
  text(dl, ui_kit::font_semibold(11), ImVec2(x0 + 12, y + 9), pal.text_muted, title);
  text(dl, FontId::proportional(11), ImVec2(x0 + 18 + width(ui_kit::font_semibold(11), title), y + 9), pal.text_faint,
       hint);
  return y + 30;
}

// Draws the rule under a row and returns the next y; the height of 26 is shared by the item, alias
// and unresolved rows.
float row_end(ImDrawList* dl, float x0, float x1, float y, const Colours& c) {
  dl->AddLine(ImVec2(x0, y + 25.5f), ImVec2(x1, y + 25.5f), ui_kit::to_im_color(c.row_line));
  return y + 26;
}

}  // namespace

// Returns false, with nothing drawn, when `path` is not among the recent lists. Past that point
// both branches run on to EndChild, so a new early return would leave the child window open.
bool watch_list_view(App& app, ImVec2 min, ImVec2 max, const std::string& path) {
  const RecentWatchList* entry = app.watch.recent.find(path);
  if (!entry) return false;
  const ui_kit::Palette& pal = ui_kit::palette();
  const Colours c = colours(pal);
  ImGui::SetCursorScreenPos(min);
  // The path is part of the ID, so different files keep separate scroll positions.
  ImGui::BeginChild(("watch-list-" + path).c_str(), ImVec2(max.x - min.x, max.y - min.y), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_HorizontalScrollbar);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Inside the child this position already includes the scroll offset, so whatever is placed
  // relative to it scrolls along.
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float x0 = o.x, x1 = o.x + (max.x - min.x);
  float y = o.y;
  if (!entry->list) {
    dl->AddRectFilled(ImVec2(x0 + 12, y + 12), ImVec2(x1 - 12, y + 70), ui_kit::to_im_color(ui_kit::mix_color(pal.danger, pal.bg, 0.09f)), 6);
    text(dl, ui_kit::font_semibold(12), ImVec2(x0 + 24, y + 20), pal.text, "The file is not a valid watch list.");
    text(dl, FontId::proportional(12), ImVec2(x0 + 24, y + 40), pal.text_muted, entry->list.error(), x1 - 24);
    y += 82;
  } else {
    const WatchPage page = watch_page(app, *entry);
    // Chips.
    float cx = x0 + 12;
    float cy = y + 8;
    for (const auto& chip : page.chips) {
      const float w = 12 + 14 + width(FontId::proportional(12), chip.text);
      // A chip that would cross the right margin moves to a new line, unless it is already the
      // first on its line; otherwise a very wide chip would leave an empty line above it.
      if (cx + w > x1 - 12 && cx > x0 + 12) {
        cx = x0 + 12;
        cy += 18;
      }
      const Color32 g = chip.role == ChipRole::Good ? c.good : (chip.role == ChipRole::Warning ? c.warning : c.info);
      text(dl, ui_kit::font_icons(12), ImVec2(cx, cy), g, glyph(chip.glyph));
      text(dl, FontId::proportional(12), ImVec2(cx + 26, cy), c.muted, chip.text);
      cx += w + 14;
    }
    y = cy + 14 + 8;
    const auto& list = *entry->list;
    if (!list.items.empty()) {
      y = header(dl, x0, x1, y, fmt::format("Items \xC2\xB7 {}", list.items.size()), page.items_hint, pal);
      for (const auto& row : page.rows) {
        const float rw = x1 - x0;
        text(dl, FontId::proportional(13), ImVec2(x0 + 12, y + 5), c.text, row.name, x0 + 12 + 0.3f * rw);
        // The value is placed first, flush right, and the node text gets what remains. In a view
        // 1000 wide with x0 at 0, a value 60 wide starts at 928, so the node text must end by 914.
        float value_left = x1 - 12;
        if (!row.value.empty()) {
          value_left = x1 - 12 - width(FontId::proportional(12.5f), row.value);
          text(dl, FontId::proportional(12.5f), ImVec2(value_left, y + 6), items::role_colour(row.value_role, pal),
               row.value);
          value_left -= 14;
        }
        if (!row.node.empty()) {
          const float left = x0 + 12 + std::min(width(FontId::proportional(13), row.name), 0.3f * rw) + 14;
          // With 40 pixels or less between name and value, the node text is left out, not squeezed
          // in.
          if (value_left - left > 40) text(dl, FontId::proportional(12), ImVec2(left, y + 6), c.faint, row.node, value_left);
        }
        y = row_end(dl, x0, x1, y, c);
      }
      if (list.items.size() > kWatchRowsShown) {
        text(dl, FontId::proportional(12), ImVec2(x0 + 12, y + 6), c.faint,
             fmt::format("{} more in the file below", list.items.size() - kWatchRowsShown));
        y += 26;
      }
      // Resolve.
      if (const auto& report = page.report) {
        y = header(dl, x0, x1, y, "Resolve", fmt::format("on {}", report->connection_name), pal);
        for (std::size_t i = 0; i < list.namespaces.size() && i < page.aliases.size(); ++i) {
          const auto& [alias, uri] = list.namespaces[i];
          text(dl, FontId::proportional(12), ImVec2(x0 + 12, y + 6), c.key, alias, x0 + 126);
          const float uri_right = x0 + 130 + std::min(width(FontId::proportional(12), uri), (x1 - x0) / 2);
          text(dl, FontId::proportional(12), ImVec2(x0 + 130, y + 6), c.text, uri, uri_right);
          const auto& st = page.aliases[i];
          // The status is flush right but starts at least 16 pixels after the URI, so in a narrow
          // view it runs past the edge instead of over the URI.
          const float sx = std::max(uri_right + 16, x1 - 12 - width(FontId::proportional(12), st.text));
          text(dl, FontId::proportional(12), ImVec2(sx, y + 6), st.warning ? c.warning : c.muted, st.text);
          y = row_end(dl, x0, x1, y, c);
        }
        if (!report->unresolved.empty()) {
          y = header(dl, x0, x1, y, "Not resolved", page.unresolved_hint, pal);
          for (const auto& u : report->unresolved) {
            text(dl, ui_kit::font_icons(12), ImVec2(x0 + 14, y + 6), c.warning, glyph(0xE193));
            const float tw = std::min(width(FontId::proportional(13), u.text), 0.4f * (x1 - x0));
            text(dl, FontId::proportional(13), ImVec2(x0 + 34, y + 5), c.text, u.text, x0 + 34 + tw);
            const float rx = x0 + 34 + tw + 14;
            // The reason gets at least 60 pixels, however little room the item's name leaves.
            text(dl, FontId::proportional(12), ImVec2(rx, y + 6), c.muted, u.reason, rx + std::max(60.0f, x1 - rx - 28));
            y = row_end(dl, x0, x1, y, c);
          }
        }
      }
    }
  }
  // The file on disk, coloured line by line.
  y = header(dl, x0, x1, y, watch_file_name(path), "the file on disk", pal);
  y += 8;
  const FontId mono = FontId::monospace(12);
  float widest = 0;
  // The lines point into entry->text, so the entry must stay unchanged during this loop.
  for (auto line : file_lines(entry->text)) {
    float x = x0 + 12;
    for (const auto& span : yaml_line_spans(line)) {
      text(dl, mono, ImVec2(x, y), yaml_colour(span.role, c), span.text);
      x += width(mono, span.text);
    }
    widest = std::max(widest, x - x0 + 12);
    y += 16;
  }
  y += 8;
  // Draw-list calls do not advance ImGui's layout. This dummy item reports the full extent, from
  // which the child window derives its scroll ranges.
  ImGui::Dummy(ImVec2(std::max(widest, x1 - x0), y - o.y));
  ImGui::EndChild();
  return true;
}

}  // namespace lumvar::app::shell::watch
