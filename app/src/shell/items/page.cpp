/*
 * Draws one subscription's page with Dear ImGui: a header with the view selector, then the items
 * grid, the chart, the publishing tab or the trace. For each frame subscription_page moves the
 * rows out of the store, lays held values over them, draws, and puts the original rows back. Most
 * requests leave as actions queued on App, while cursor, filter, flashes and chosen view live in
 * the PageState that persists between frames. Layout is computed by hand in screen coordinates, so
 * width helpers and drawing code must agree on the same paddings.
 */
#include "lumvar/app/shell/items/page.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <shared_mutex>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/chart/live_chart.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/node/inspector_sections.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/publishing/empty_state.hpp"
#include "lumvar/app/shell/publishing/tab.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::items {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

// `lend`: the page's own lookup, which takes the kept rows out of the store instead of copying
// them; everyone else gets a copy built through the row cache.
std::optional<Found> lookup(const App& app, std::string_view server, opc_engine::SubId sub, bool lend) {
  // The entry may be null. The fixture path then gives up, while the live path carries on with the
  // key alone and a made-up subscription name.
  const ServerEntry* entry = find_server(app.servers, server);
  const SubscriptionEntry* sub_entry = nullptr;
  if (entry) {
    for (const auto& s : entry->subscriptions) {
      if (s.sub == sub) sub_entry = &s;
    }
  }
  Found f;
  f.conn.key = std::string(server);
  if (entry) {
    f.conn.name = entry->name;
    f.conn.endpoint_url = entry->url;
    f.conn.guard = static_cast<WriteGuard>(entry->guard);
  }
  // Fixture data is self-contained: no lock, no row cache and no engine_conn, which is how
  // give_back later knows there is nothing to return.
  if (app.fixture()) {
    if (!sub_entry || !entry) return std::nullopt;
    // The canned server's own NamespaceArray, so the URI notation names what the fixture holds.
    if (entry->namespaces) f.conn.namespaces = *entry->namespaces;
    f.sub = view_from_fixture(*sub_entry);
    return f;
  }
  if (!app.live || !app.live->shared) return std::nullopt;
  const auto* view = app.live->view(server);
  if (!view) return std::nullopt;
  // Wall-clock time goes to the row builder beside a steady clock reading, because timestamps from
  // a server can only be compared with wall time.
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The context borrows pointers into the live view and the path table, so it must not be kept
  // beyond this call.
  RowContext ctx;
  ctx.conn = view->conn;
  ctx.meta = &view->meta.items;
  ctx.changes = view->changes;
  // Samples are requested only for subscriptions that are being charted.
  ctx.with_samples = app.live->charted.contains(sub);
  std::shared_lock lock(app.live->shared->mutex);
  // `rec` points into the shared state, so the lock is taken before the search and held until the
  // function returns. What the page needs from the record is put into `f` under it.
  const auto* rec = app.live->shared->find_record(view->conn);
  if (!rec) return std::nullopt;
  // The path table is refreshed before any rows are built, since the context hands it to the row
  // builders.
  ctx.paths = &refresh_path_table(app.subscription_pages.rows, view->conn, *rec);
  for (const auto& s : rec->subscriptions) {
    if (s.sub != sub) continue;
    f.conn.namespaces = rec->namespaces;
    // The record's revision becomes the connection stamp that shown_rows compares, so cached
    // search texts are rebuilt when it changes.
    f.conn.stamp = rec->revision;
    const std::string name = sub_entry ? sub_entry->name : fmt::format("Subscription {}", sub.value);
    auto& rows = app.subscription_pages.rows;
    if (lend) {
      // Moving leaves the kept slot hollow. The `lent` mark records that, and give_back fills only
      // a slot that carries it.
      f.sub = std::move(kept_subscription_rows(s, name, ctx, rows, wall_ms, std::chrono::steady_clock::now()));
      rows.kept[kept_key(view->conn, sub)].lent = true;
    } else {
      f.sub = subscription_rows(s, name, ctx, rows, wall_ms, std::chrono::steady_clock::now());
    }
    if (sub_entry) f.sub.watch_list = sub_entry->watch_list;
    // Set on the live path alone, and needed by give_back to compute the key of the kept rows.
    f.engine_conn = view->conn;
    return f;
  }
  return std::nullopt;
}

}  // namespace

// For callers other than the page: the store's rows stay in place, and the result may be dropped
// freely.
std::optional<Found> find_subscription(const App& app, std::string_view server, opc_engine::SubId sub) {
  return lookup(app, server, sub, false);
}

// The rows leave the store, so each successful call has to be paired with give_back once drawing
// is done.
std::optional<Found> take_subscription(App& app, std::string_view server, opc_engine::SubId sub) {
  return lookup(app, server, sub, true);
}

// Ends the loan begun by take_subscription. A result without an engine connection came from the
// fixture and is simply dropped.
void give_back(App& app, Found f) {
  if (!f.engine_conn) return;
  auto& kept = app.subscription_pages.rows.kept;
  const auto key = kept_key(*f.engine_conn, f.sub.sub);
  // One page is drawn at a time: the rows of the others are not kept.
  std::erase_if(kept, [&](const auto& e) { return e.first != key; });
  const auto it = kept.find(key);
  // The slot may have vanished, or may not be out on loan. Its contents are then left alone
  // instead of being overwritten with these rows.
  if (it == kept.end() || !it->second.lent) return;
  it->second.view = std::move(f.sub);
  it->second.lent = false;
}

// Text, Muted and Faint follow the palette. The other roles use fixed colours, one for dark and
// one for light themes, so a new role needs both.
ui_kit::Color32 role_colour(Role r, const ui_kit::Palette& pal) {
  const bool d = pal.dark;
  switch (r) {
    case Role::Text: return pal.text;
    case Role::Muted: return pal.text_muted;
    case Role::Faint: return pal.text_faint;
    case Role::Good: return d ? Color32::rgb(95, 184, 101) : Color32::rgb(63, 143, 70);
    case Role::Warning: return d ? Color32::rgb(226, 180, 92) : Color32::rgb(163, 107, 0);
    case Role::Danger: return d ? Color32::rgb(229, 103, 95) : Color32::rgb(201, 55, 44);
    case Role::String: return d ? Color32::rgb(106, 171, 115) : Color32::rgb(6, 125, 23);
    case Role::Number: return d ? Color32::rgb(42, 172, 184) : Color32::rgb(23, 80, 235);
    case Role::Value: return d ? Color32::rgb(207, 142, 109) : Color32::rgb(0, 51, 179);
  }
  return pal.text;
}

namespace {

ImFont* font(const FontId& f) { return ui_kit::font_for(f); }

// Without a font the width is 0 and the height is the nominal size, so layouts still advance
// vertically while text() draws nothing.
ImVec2 measure(const FontId& f, std::string_view s) {
  ImFont* ft = font(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, 0, s.data(), s.data() + s.size());
}

// The position is rounded to whole pixels to keep glyphs sharp. A wrap of 0 means a single line.
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0) {
  ImFont* ft = font(f);
  if (!ft) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float r = 0) { dl->AddRectFilled(a, b, ui_kit::to_im_color(c), r); }

// The half-pixel offset puts a one-pixel line in the middle of its pixel row, so it is not smeared
// over two.
void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(c));
}

// ImGui does not accept an invisible button of zero size, so each side is at least 1. The id is
// relative to the current ID stack: repeated ids such as \"##row\" need a PushID around them. The
// layout cursor is moved as a side effect.
bool hit(const char* id, ImVec2 min, ImVec2 max, bool* hovered = nullptr) {
  ImGui::SetCursorScreenPos(min);
  const bool clicked =
      ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)));
  if (hovered) *hovered = ImGui::IsItemHovered();
  return clicked;
}

// A button with an optional icon; returns (clicked, right edge).
struct ButtonSpec {
  // Needed for clicks only; specs that are merely measured can leave it empty.
  const char* id;
  std::string icon;
  std::string_view label;
  bool primary = false;
  bool icon_only = false;
};
// Has to match what button() draws: 10 of padding on each side, plus 18 more with an icon. A label
// 60 wide gives 80 without an icon and 98 with one. An icon-only button is 30 wide whatever its
// label.
float button_width(const ButtonSpec& b) {
  if (b.icon_only) return 30;
  return measure(ui_kit::font_medium(12), b.label).x + (b.icon.empty() ? 20 : 38);
}
bool button(ImDrawList* dl, const ButtonSpec& b, ImVec2 at, const ui_kit::Palette& pal) {
  const float w = button_width(b);
  const ImVec2 bb(at.x + w, at.y + 28);
  bool hovered = false;
  const bool clicked = ui_kit::area_button(b.id, at, bb, &hovered);
  if (b.primary) {
    fill(dl, at, bb, hovered ? pal.accent_hover : pal.accent, 6);
  } else if (hovered) {
    fill(dl, at, bb, pal.hover, 6);
  }
  const Color32 fg = b.primary ? pal.on_accent : pal.text;
  float x = at.x + 10;
  if (!b.icon.empty()) {
    text(dl, ui_kit::font_icons(13), ImVec2(b.icon_only ? at.x + 8 : x, at.y + 7), fg, b.icon);
    x += 19;
  }
  if (!b.icon_only) text(dl, ui_kit::font_medium(12), ImVec2(x, at.y + 7), fg, b.label);
  // With no label drawn, the tooltip is the only place where the button says what it does.
  if (b.icon_only) paint::tooltip(at, bb, hovered, b.label);
  return clicked;
}

struct Segment {
  std::string_view label;
  char32_t icon;
  View view;
};
// The order here is the order of the segments on screen and of their rows in the narrow menu.
constexpr Segment kSegments[] = {{"Items", 0xE58A, View::Items},
                                 {"Chart", 0xE2A5, View::Chart},
                                 {"Publishing", 0xE038, View::Publishing},
                                 {"Trace", 0xE24A, View::Trace}};

// The label starts 28 from the segment's left edge and has 12 after it, hence the 40. A label 40
// wide makes a segment of 80.
float segment_width(const Segment& s, bool compact) {
  return compact ? 34.0f : measure(FontId::proportional(12), s.label).x + 40;
}

// The same two commands can come from a button or from the menu. Both set a flag here, so the
// action is queued in one place at the end of header().
struct HeaderClicks {
  bool add_items = false;
  bool watch = false;
};

// `view` is read and written: it arrives as the resolved view and leaves as the one the user
// picked, which the caller stores.
void header(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const Found& f, PageState& state, View& view,
            const ui_kit::Palette& pal) {
  const float band = 38;
  hline(dl, min.x, max.x, min.y + band - 1, pal.border);
  // The fit is judged with the segments at full width, so the mode does not depend on its own
  // outcome and cannot flip between frames.
  float segs = 10;
  for (const auto& s : kSegments) segs += segment_width(s, false);
  const std::string watch_label = f.sub.watch_list
                                      ? std::filesystem::path(*f.sub.watch_list).filename().string()
                                      : std::string("Save as watch list");
  const std::string watch_icon = glyph(f.sub.watch_list ? 0xE36B : 0xE14D);
  const float add_w = button_width({"", glyph(0xE13D), "Add items"});
  const float watch_w = button_width({"", watch_icon, watch_label});
  // The 18 taken off the width are the left inset of 10 and the right inset of 8 used below.
  const auto mode = header_mode(segs, add_w, watch_w, max.x - min.x - 18);
  const bool compact_segments = mode == 2;
  // Segmented control.
  float x = min.x + 10;
  const float y = min.y + 5;
  float total = 10;
  for (const auto& s : kSegments) total += segment_width(s, compact_segments);
  fill(dl, ImVec2(x, y), ImVec2(x + total - 10, y + 28), pal.fill_faint, 6);
  for (const auto& s : kSegments) {
    const float w = segment_width(s, compact_segments);
    // The segments share one widget id, so the view's number tells them apart.
    ImGui::PushID(static_cast<int>(s.view));
    bool hovered = false;
    if (hit("##segment", ImVec2(x, y), ImVec2(x + w, y + 28), &hovered)) view = s.view;
    ImGui::PopID();
    const bool on = view == s.view;
    if (on) {
      fill(dl, ImVec2(x + 2, y + 2), ImVec2(x + w - 2, y + 26), pal.surface, 5);
      dl->AddRect(ImVec2(x + 2, y + 2), ImVec2(x + w - 2, y + 26), ui_kit::to_im_color(pal.border), 5);
    } else if (hovered) {
      fill(dl, ImVec2(x + 2, y + 2), ImVec2(x + w - 2, y + 26), pal.hover, 5);
    }
    const Color32 c = on ? pal.text : pal.text_muted;
    text(dl, ui_kit::font_icons(13), ImVec2(x + (compact_segments ? 10 : 10), y + 7), c, glyph(s.icon));
    if (!compact_segments) {
      text(dl, FontId::proportional(12), ImVec2(x + 28, y + 7), c, s.label);
    } else {
      paint::tooltip(ImVec2(x, y), ImVec2(x + w, y + 28), hovered, s.label);
    }
    x += w;
  }
  // Right group, from the right edge leftwards.
  HeaderClicks clicks;
  // Buttons are placed from the right: each subtracts its own width first and is then drawn at the
  // resulting edge, so their widths must come from button_width.
  float right = max.x - 8;
  const ImVec2 more_at(right - 28, y);
  bool more_hovered = false;
  // OpenPopup and the BeginPopup below must run at the same level of the ID stack, or the popup
  // would never be found. No PushID may be open here.
  if (hit("##more", more_at, ImVec2(right, y + 28), &more_hovered)) ImGui::OpenPopup("##subscription-menu");
  if (more_hovered) fill(dl, more_at, ImVec2(right, y + 28), pal.hover, 6);
  paint::tooltip(more_at, ImVec2(right, y + 28), more_hovered, "More subscription actions");
  text(dl, ui_kit::font_icons(14), ImVec2(more_at.x + 7, y + 7), pal.text_muted, glyph(0xE0B6));
  right = more_at.x - 4;
  // In mode 2 these buttons are left out and their commands appear in the menu instead.
  if (mode < 2) {
    const ButtonSpec wb{"##watch", watch_icon, watch_label, false, mode == 1};
    right -= button_width(wb);
    clicks.watch = button(dl, wb, ImVec2(right, y), pal);
    right -= 4;
    const ButtonSpec ab{"##add", glyph(0xE13D), "Add items", false, mode == 1};
    right -= button_width(ab);
    clicks.add_items = button(dl, ab, ImVec2(right, y), pal);
  }
  // The menu hangs from the "more" button's right edge, so it never runs off the window.
  ImGui::SetNextWindowPos(ImVec2(more_at.x + 28, y + 32), ImGuiCond_Always, ImVec2(1, 0));
  if (ImGui::BeginPopup("##subscription-menu")) {
    // Kit menu rows: the glyph in the icon font beside the label, never a glyph in the text font.
    ui_kit::Ui pu = ui_kit::Ui::window();
    pu.spacing = ImVec2(0, 0);
    // Draws one row, closes the popup if it was picked and reports the pick, so each use can sit
    // directly in an `if`.
    auto item = [&](char32_t icon, std::string_view label) {
      const bool picked = ui_kit::menu_item(pu, glyph(icon), label, std::nullopt, false, true, ui_kit::CheckMark::Plain).clicked;
      if (picked) ImGui::CloseCurrentPopup();
      return picked;
    };
    // The narrow header shows segments without labels and no buttons, so the menu repeats the
    // views by name and adds both commands.
    if (mode == 2) {
      for (const auto& s : kSegments) {
        if (item(s.icon, s.label)) view = s.view;
      }
      ui_kit::menu_separator(pu);
      if (item(0xE13D, "Add items")) clicks.add_items = true;
      if (item(0xE36B, watch_label)) clicks.watch = true;
      ui_kit::menu_separator(pu);
    }
    // The conditional draws exactly one of the two rows, depending on the present state; either
    // one queues the same toggle.
    if (app.nav.publishing ? item(0xE12E, "Pause publishing") : item(0xE13C, "Resume publishing")) {
      app.queue(action::TogglePublishing{});
    }
    // Offered only when a watch list is already attached. Without one, the watch button itself
    // saves.
    if (f.sub.watch_list && item(0xE14D, "Save as new watch list\xE2\x80\xA6")) {
      app.queue(action::ItemsOp{op::SaveWatchList{f.conn.key, f.sub.sub}});
    }
    if (item(0xE247, "Open watch list\xE2\x80\xA6")) app.queue(action::ItemsOp{op::OpenWatchList{}});
    if (item(0xE09E, "Copy endpoint URL")) app.queue(action::CopyText{f.conn.endpoint_url, "Endpoint URL"});
    pu.end();
    ImGui::EndPopup();
  }
  if (clicks.add_items) app.queue(action::OpenAddItems{f.conn.key, f.sub.sub.value});
  if (clicks.watch) {
    // The same button has two meanings: it opens the attached watch list, or saves the
    // subscription as one when there is none.
    if (f.sub.watch_list) {
      app.queue(action::OpenTab{tab::WatchList{*f.sub.watch_list}});
    } else {
      app.queue(action::ItemsOp{op::SaveWatchList{f.conn.key, f.sub.sub}});
    }
  }
  (void)state;
}

float notice_band(ImDrawList* dl, ImVec2 min, float right, bool warning, const NoticeText& n,
                  const ui_kit::Palette& pal) {
  const Color32 accent = warning ? role_colour(Role::Warning, pal)
                                 : (pal.dark ? Color32::rgb(107, 155, 250) : Color32::rgb(42, 99, 214));
  // The text starts 36 from the left edge and keeps 24 free on the right, which makes the 60.
  const float wrap = right - min.x - 60;
  ImFont* ft = font(FontId::proportional(12));
  // The wrapped height is measured before anything is drawn, because the background has to go down
  // first and must cover all the lines.
  const float msg_h = ft ? ft->CalcTextSizeA(12, FLT_MAX, wrap, n.message.data(), n.message.data() + n.message.size()).y
                         : 14;
  // The message starts 24 down and gets 6 below it. A single line of 14 makes a band of 44, and
  // the returned height lets the caller stack what follows.
  const float h = 30 + msg_h;
  fill(dl, min, ImVec2(right, min.y + h), ui_kit::mix_color(accent, pal.bg, 0.09f));
  text(dl, ui_kit::font_icons(13), ImVec2(min.x + 14, min.y + 9), accent, glyph(warning ? 0xE193 : 0xE0F9));
  text(dl, ui_kit::font_semibold(12), ImVec2(min.x + 36, min.y + 8), pal.text, n.title);
  text(dl, FontId::proportional(12), ImVec2(min.x + 36, min.y + 24), pal.text_muted, n.message, wrap);
  hline(dl, min.x, right, min.y + h - 1, pal.border);
  return h;
}

// The item inspector's body at `at`, `width` wide; returns the height it drew.
float inspector_body(App& app, ImDrawList* dl, ImVec2 at, float width, const Found& f, const ItemRow& row,
                     const ui_kit::Palette& pal) {
  const float x = at.x + 12, right = at.x + width - 12;
  // `y` is an absolute screen position that runs down through the sections; the height is worked
  // out only at the return.
  float y = at.y + 8;
  // "Open node": the node's own tab.
  {
    const FontId of = ui_kit::font_medium(12);
    const float ow = measure(of, "Open node").x + 28;
    bool open_hovered = false;
    if (hit("##open-node", ImVec2(x, y), ImVec2(x + ow, y + 22), &open_hovered)) {
      // The tab is identified by the index notation of the node, whatever notation is on display
      // at the moment.
      app.queue(action::OpenTab{tab::Node{f.conn.key, node::node_id_index_text(row.node)}});
    }
    if (open_hovered) fill(dl, ImVec2(x, y), ImVec2(x + ow, y + 22), pal.hover, 4);
    text(dl, ui_kit::font_icons(12), ImVec2(x + 6, y + 4), pal.text_muted, glyph(0xE04D));
    text(dl, of, ImVec2(x + 24, y + 4), pal.text, "Open node");
    y += 30;
  }
  // The order follows Notation (index, URI, browse path), since node_id_mode is cast to that enum
  // elsewhere on the page.
  const std::array<std::string, 3> texts{node_text(f.conn.namespaces, row, Notation::NamespaceIndex),
                                         node_text(f.conn.namespaces, row, Notation::NamespaceUri),
                                         node::browse_path_card(app, f.conn.key, row.node,
                                                                row.browse_path ? &*row.browse_path : nullptr)};
  std::optional<node::CopyRequest> copy;
  y = node::node_id_inspector_section(dl, at, width, y, row.node.namespace_index, texts, app.nav.node_id_mode, copy, pal);
  // The section only reports a wish to copy; the action is queued here.
  if (copy) app.queue(action::CopyText{copy->text, copy->label});
  node::ValueRecord record;
  // The age is optional: without it the record's since_change_ms is left as constructed.
  if (row.stale_age_ms) record.since_change_ms = static_cast<std::int64_t>(*row.stale_age_ms);
  record.display_name = row.display_name;
  record.unit = row.unit;
  record.label = row.value_name;
  record.value = row.value;
  record.source_ms = row.source_ms;
  record.server_ms = row.server_ms;
  record.status = row.status;
  record.decimals = row.decimals;
  y = node::data_value_inspector_section(dl, at, width, y, record, pal);
  y = node::inspector_field_row(dl, at, width, y, "Sampling", {{sampling_cell(row).text, node::Style::Plain}}, pal);
  y += 6;
  // This section returns its height, unlike the ones above that return the new `y`, hence +=
  // instead of a plain assignment.
  y += write::inspector_write_section(app, ImVec2(x, y), right - x, f.conn.key, row,
                                      node_text(f.conn.namespaces, row, Notation::NamespaceIndex));
  return y - at.y;
}

// The grid's header and each of its rows.
constexpr float kGridHeader = 30, kGridRow = 24;
// The least width of the interval select. It grows when the chosen label and the granted suffix
// need more.
constexpr float kPublishSelectWidth = 138;

// The grid's column widths for a grid `width` wide: the handle column fits the widest handle.
auto grid_widths(const Found& f, float width) {
  // In a monospaced font the largest number is also the widest, so only one text has to be
  // measured. The 20 added are the paddings of draw_cell: four digits of 7 each give 28 + 20 = 48.
  // An empty list measures \"0\".
  std::uint32_t widest = 0;
  for (const auto& row : f.sub.items) widest = std::max(widest, row.handle.value);
  return column_widths(width, measure(ui_kit::font_mono(12), fmt::format("{}", widest)).x + 20);
}

// column_widths stretches a narrow set of columns to the grid but never shrinks a wide one, so a
// sum above the width means the columns do not fit.
bool scrolls_sideways(const Found& f, float width) {
  float total = 0;
  for (float w : grid_widths(f, width)) total += w;
  return total > width;
}

// The item at the cursor in the kit's inspector panel; returns the page's remaining rectangle.
ImRect inspector(App& app, ImVec2 min, ImVec2 max, const Found& f, const ItemRow& row, const ui_kit::Palette& pal) {
  const std::string uri_text = node_text(f.conn.namespaces, row, Notation::NamespaceUri);
  PageInspector in;
  in.id = "item-inspector" + f.conn.key;
  // The rows kept in view lie above the sideways scroll bar, when the columns need one.
  const float scroll_bar = scrolls_sideways(f, max.x - min.x) ? ImGui::GetStyle().ScrollbarSize : 0;
  // Uses the same id as the panel and is called before it, so the height to be kept for the grid
  // is known when the panel is laid out.
  keep_page_content(in.id, min.y, min.y + kGridHeader + kRowsKeptInView * kGridRow + scroll_bar);
  in.title = row.display_name;
  in.subtitle = shown_label(row);
  in.copy_text = uri_text;
  // The lambda captures by reference, the row included, so it may run only while this function is
  // still active.
  in.body = [&](ImDrawList* dl, ImVec2 at, float width) { return inspector_body(app, dl, at, width, f, row, pal); };
  in.foot = std::pair{std::string(access_text(row, f.conn.guard)), value_cell_text(row.value)};
  // The rectangle left over by the panel goes back to items_tab, which gives it to the grid.
  const auto r = page_inspector(min, max, in);
  if (r.copied) app.queue(action::CopyText{uri_text, "NodeId (Namespace URI)"});
  return r.rest;
}

void draw_cell(ImDrawList* dl, ImVec2 a, ImVec2 b, const CellText& c, bool right, const ui_kit::Palette& pal,
               const FontId& f) {
  const Color32 col = role_colour(c.role, pal);
  const std::string suffix = c.suffix.empty() ? std::string() : " " + c.suffix;
  std::string main = c.text;
  // Ten pixels of padding on each side. When the text is too wide only the main part is shortened,
  // and the suffix keeps its width: with room for 80 and a suffix of 30, the main text gets 50.
  const float room = b.x - a.x - 20;
  // Too wide for its column: the text ends in "…", so a right-aligned value keeps its start in
  // sight instead of being cut at the column's left edge.
  if (measure(f, main + suffix).x > room) main = paint::elide(f, c.text, std::max(0.0f, room - measure(f, suffix).x));
  const float w = measure(f, main + suffix).x;
  const float x = right ? b.x - 10 - w : a.x + 10;
  // The clip is wider than the text area by 6 on each side, and it intersects the clip already in
  // force, so a cell cannot paint outside the grid.
  dl->PushClipRect(ImVec2(a.x + 4, a.y), ImVec2(b.x - 4, b.y), true);
  text(dl, f, ImVec2(x, a.y + 5), col, main);
  if (!c.suffix.empty()) {
    text(dl, f, ImVec2(x + measure(f, main + " ").x, a.y + 5), pal.text_faint, c.suffix);
  }
  // The line runs through the main text only and leaves the suffix readable.
  if (c.strike) {
    const float mid = std::round(a.y + 12) + 0.5f;
    const Color32 s = role_colour(Role::Danger, pal);
    // The line is drawn at six tenths of the danger colour, so it stays distinct from the text it
    // crosses, which has the full colour.
    dl->AddLine(ImVec2(x, mid), ImVec2(x + measure(f, main).x, mid),
                IM_COL32(s.r * 6 / 10, s.g * 6 / 10, s.b * 6 / 10, 255));
  }
  dl->PopClipRect();
}

// The grid: header row and the shown rows in a scrolling child region.
void grid(App& app, ImVec2 min, ImVec2 max, const Found& f, PageState& state, const std::vector<std::size_t>& shown,
          const FlashFrame& flashes, const ui_kit::Palette& pal) {
  // This is the parent window's list, used for the header. The rows go to the child's own list,
  // which scrolls and clips by itself.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto widths = grid_widths(f, max.x - min.x);
  const float header_h = std::min(kGridHeader, max.y - min.y);
  // Beside the inspector the columns are wider than the grid: the body scrolls sideways and the
  // header follows it, so the sampling, type and node columns stay within reach.
  float total_w = 0;
  for (float w : widths) total_w += w;
  const float view_w = max.x - min.x;
  const ImVec2 body_min(min.x, min.y + header_h);
  // Takes the sideways scroll as an argument because that is known only inside the child. It
  // therefore runs after the child has ended, shifted by the same amount as the rows.
  auto header = [&](float scroll_x) {
    fill(dl, min, ImVec2(max.x, min.y + header_h), pal.dark ? Color32::rgb(43, 45, 48) : Color32::rgb(247, 248, 250));
    dl->PushClipRect(min, ImVec2(max.x, min.y + header_h), true);
    float x = min.x - scroll_x;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const auto& col = kColumns[c];
      const float tw = measure(ui_kit::font_medium(11), col.title).x;
      text(dl, ui_kit::font_medium(11), ImVec2(col.right ? x + widths[c] - 10 - tw : x + 10, min.y + 9), pal.text_muted,
           col.title);
      x += widths[c];
    }
    dl->PopClipRect();
    hline(dl, min.x, max.x, min.y + header_h - 1, pal.border);
  };
  // With almost no height left there is no room for a row, so the header is drawn unscrolled and
  // no child is opened.
  if (max.y - body_min.y < 4) {
    header(0);
    return;
  }
  ImGui::SetCursorScreenPos(body_min);
  const std::string id = "items-grid-" + f.conn.key;
  ImGui::BeginChild(id.c_str(), ImVec2(view_w, max.y - body_min.y), false,
                    ImGuiWindowFlags_NoBackground | (total_w > view_w ? ImGuiWindowFlags_HorizontalScrollbar : 0));
  const float scroll_x = ImGui::GetScrollX();
  ImDrawList* bl = ImGui::GetWindowDrawList();
  // The cursor position already includes the scroll offset, so rows are placed at fixed multiples
  // of the row height from here.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float row_h = kGridRow;
  const float scroll = ImGui::GetScrollY();
  const float view_h = max.y - body_min.y;
  // Only rows in sight are drawn. Scrolled by 100 in a view of 240 with rows of 24, `first` is
  // floor(4.17) = 4 and `last` is ceil(14.17) = 15, so rows 4 to 14 are drawn. Capping both at the
  // row count covers a scroll offset left over from a longer list.
  const std::size_t first = std::min(shown.size(), static_cast<std::size_t>(std::floor(scroll / row_h)));
  const std::size_t last = std::min(shown.size(), static_cast<std::size_t>(std::ceil((scroll + view_h) / row_h)));
  const Color32 row_line = pal.dark ? Color32::rgb(47, 49, 53) : Color32::rgb(239, 240, 243);
  const Color32 sel = pal.dark ? Color32::rgb(37, 50, 74) : Color32::rgb(232, 238, 253);
  const Color32 hov = pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250);
  const auto mono = ui_kit::font_mono(12);
  const auto prop = FontId::proportional(13);
  for (std::size_t r = first; r < last; ++r) {
    // `r` is the position on screen and `index` the item's place in f.sub.items. Cursor and
    // flashes go by `index`, vertical placement by `r`.
    const std::size_t index = shown[r];
    const ItemRow& row = f.sub.items[index];
    const ImVec2 a(origin.x, origin.y + row_h * static_cast<float>(r));
    // At least as wide as the view, so highlight and click area reach the right edge even where
    // the columns end earlier.
    const ImVec2 b(origin.x + std::max(total_w, view_w), a.y + row_h);
    ImGui::PushID(static_cast<int>(r));
    bool hovered = false;
    const bool clicked = hit("##row", a, b, &hovered);
    const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(0);
    ImGui::PopID();
    const bool selected = index == state.cursor;
    if (selected) {
      fill(bl, a, b, sel);
    } else if (hovered) {
      fill(bl, a, b, hov);
    }
    // The row's highlight was decided above, so a click shows in the grid from the next frame on.
    if (clicked || double_clicked) state.cursor = index;
    float cx = a.x;
    const auto sev = severity(row.status);
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const ImVec2 ca(cx, a.y), cb(cx + widths[c], b.y);
      switch (c) {
        case 0:
          // A bar two pixels wide at the row's left edge marks a status that is not good.
          if (sev > 0) fill(bl, ca, ImVec2(ca.x + 2, cb.y), role_colour(sev == 1 ? Role::Warning : Role::Danger, pal));
          draw_cell(bl, ca, cb, {fmt::format("{}", row.handle.value), selected ? Role::Text : Role::Faint}, true, pal, mono);
          break;
        case 1: {
          const auto g = status_glyph(row.status);
          const auto gs = measure(ui_kit::font_icons(12), g);
          text(bl, ui_kit::font_icons(12), ImVec2((ca.x + cb.x - gs.x) / 2, ca.y + 6),
               role_colour(sev == 0 ? Role::Good : (sev == 1 ? Role::Warning : Role::Danger), pal), g);
          break;
        }
        case 2: {
          CellText name{row.display_name, Role::Text};
          if (const auto& label = shown_label(row)) name.suffix = *label;
          draw_cell(bl, ca, cb, name, false, pal, prop);
          const float tw = measure(prop, name.suffix.empty() ? name.text : name.text + " " + name.suffix).x;
          // The pencil appears only when it fits behind the name with room to spare. In a column
          // of 200, name and suffix together must be narrower than 158.
          if (shows_pencil(row, f.conn.guard) && ca.x + 10 + tw + 20 < cb.x - 12) {
            text(bl, ui_kit::font_icons(12), ImVec2(ca.x + 20 + tw, ca.y + 6), pal.text_faint, glyph(0xE1F9));
          }
          break;
        }
        case 3: {
          // The length is checked because the frame is passed in separately from the rows; a
          // missing entry counts as no flash.
          const float intensity = index < flashes.intensity.size() ? flashes.intensity[index] : 0.0f;
          if (intensity > 0) {
            const Color32 acc = pal.accent;
            // The factor keeps the highlight faint enough to read the value through it: the alpha
            // is 41 at full intensity, then 27 and 14 in the two later steps.
            const float k = intensity * 0.16f;
            bl->AddRectFilled(ca, cb, IM_COL32(static_cast<int>(std::min(255.0f, std::round(acc.r * k))),
                                               static_cast<int>(std::min(255.0f, std::round(acc.g * k))),
                                               static_cast<int>(std::min(255.0f, std::round(acc.b * k))),
                                               static_cast<int>(std::min(255.0f, std::round(255 * k)))));
          }
          draw_cell(bl, ca, cb, value_cell(row), true, pal, mono);
          // The row was hit as a whole, so the value cell is tested separately. The cursor has
          // already moved to this row above, so the inspector that takes the focus belongs to the
          // same item.
          if (double_clicked && ImGui::IsMouseHoveringRect(ca, cb) && shows_pencil(row, f.conn.guard)) {
            // The inspector's write box takes the keyboard for this item.
            app.writes.focus = write::NodeKey{f.conn.key, row.node};
          }
          break;
        }
        case 4: draw_cell(bl, ca, cb, {row.unit, Role::Faint}, false, pal, prop); break;
        case 5: draw_cell(bl, ca, cb, status_cell(row), false, pal, mono); break;
        case 6: draw_cell(bl, ca, cb, source_time_cell(row), false, pal, mono); break;
        case 7: draw_cell(bl, ca, cb, sampling_cell(row), true, pal, mono); break;
        case 8: draw_cell(bl, ca, cb, {value_cell_text(row.value), Role::Faint}, false, pal, mono); break;
        // The last column shows the node in the notation chosen for the whole application.
        default:
          draw_cell(bl, ca, cb, {node_text(f.conn.namespaces, row, static_cast<Notation>(app.nav.node_id_mode)), Role::Faint},
                    false, pal, mono);
      }
      cx += widths[c];
    }
    hline(bl, a.x, b.x, b.y - 1, row_line);
  }
  // Column lines span just the drawn rows, and there is none after the last column.
  if (last > first) {
    float lx = origin.x;
    for (std::size_t c = 0; c + 1 < kColumns.size(); ++c) {
      lx += widths[c];
      bl->AddLine(ImVec2(lx - 0.5f, origin.y + row_h * static_cast<float>(first)),
                  ImVec2(lx - 0.5f, origin.y + row_h * static_cast<float>(last)), ui_kit::to_im_color(row_line));
    }
  }
  // The row buttons have moved the cursor, so it is put back to the start. A dummy of the full
  // content size then tells ImGui how far the child can scroll, including rows that were not
  // drawn: 1000 rows make 24000.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(std::max(1.0f, total_w), row_h * static_cast<float>(shown.size())));
  ImGui::EndChild();
  // Drawn after EndChild with the offset read inside, so titles and columns stay aligned while
  // scrolling sideways.
  header(scroll_x);
}

// The toolbar's publish-interval select; returns its width. A revised interval shows beside the
// asked one, in the warning colour, and the note says why while the pointer rests on it.
float publish_select(App& app, ImVec2 at, const Found& f, const ui_kit::Palette& pal) {
  const auto choices = publish_choices(f.sub.requested_publishing, f.sub.revised_publishing);
  const std::string granted = granted_suffix(choices);
  // The select widens with its content, and the returned width moves the rest of the toolbar
  // along.
  const float width = std::max(kPublishSelectWidth, ui_kit::select_fit_width("publish", choices.labels[choices.shown], granted));
  const ui_kit::Rect r(at, ImVec2(at.x + width, at.y + 30));
  ui_kit::Ui root = ui_kit::Ui::window();
  ui_kit::Ui row = root.child(r, ui_kit::Layout::left_to_right(true), ui_kit::id_of("publish-select"));
  std::size_t chosen = choices.shown;
  std::optional<ui_kit::SelectAside> aside;
  if (choices.granted) aside = ui_kit::SelectAside{granted, pal.warning};
  // Picking the interval already shown queues nothing, so the server is not asked for what it has
  // been asked before.
  if (ui_kit::select(row, "publish", choices.labels, chosen, width, aside) && chosen != choices.shown) {
    app.queue(action::ItemsOp{op::SetPublishingInterval{f.conn.key, f.sub.sub, choices.ms[chosen]}});
  }
  if (choices.note) {
    // Checking the window as well keeps the note from appearing while a popup covers the select.
    paint::tooltip(r.Min, r.Max, ImGui::IsMouseHoveringRect(r.Min, r.Max) && ImGui::IsWindowHovered(), *choices.note);
  }
  return width;
}

// The strip's figures from `at` up to `right`, where its buttons begin: the subscription's run of
// figures, cut with "…" (the whole run in a tooltip) when it does not fit, then its rate, which
// gives way once the figures would be cut to nothing much. Lost messages are never cut away: the
// values shown may not be current, so their count keeps its room at the run's end, in warning.
void strip_figures(ImDrawList* dl, const SubscriptionView& sub, ImVec2 at, float right, const ui_kit::Palette& pal) {
  const FontId f = FontId::proportional(12);
  const std::string figures = strip_text(sub);
  const std::string rate = fmt::format("{:.1f} values/s", sub.values_per_second);
  // This branch is taken when messages were lost and the figures with the rate do not fit. The
  // rate is given up here, and the lost count moves out of the run to the end.
  if (sub.lost != 0 && measure(f, figures).x + 12 + measure(f, rate).x > right - at.x) {
    const std::string lost = count_noun(sub.lost, "message", "messages") + " lost";
    const float lost_w = measure(f, lost).x;
    // A copy with its lost count cleared makes strip_text leave that part out, so it is not shown
    // twice.
    SubscriptionView rest = sub;
    rest.lost = 0;
    const float room = right - at.x - lost_w - 12;
    float head = 0;
    // With 300 available and a lost count 100 wide, 188 remain for the other figures. At 40 or
    // less they are dropped and the lost count starts at the left edge.
    if (room > 40) {
      paint::one_line(dl, f, at, room, pal.text_muted, strip_text(rest), true);
      head = std::min(room, measure(f, strip_text(rest)).x) + 12;
    }
    // The figures may end before their room does, so the count follows the drawn text instead of
    // standing at the far edge.
    text(dl, f, ImVec2(at.x + head, at.y), pal.warning, lost);
    return;
  }
  // The room is kept while the rate's digits change, so the cut and its tooltip hold still.
  std::string reserved = rate;
  // Replacing every digit with 0 gives the text a width that depends on the number of digits only:
  // \"12.3 values/s\" reserves the room of \"00.0 values/s\".
  for (char& ch : reserved) {
    if (ch >= '1' && ch <= '9') ch = '0';
  }
  float room = right - at.x - 12 - measure(f, reserved).x;
  // The rate stays if the figures fit whole or still get 120. With figures of 300, a room of 150
  // keeps the rate and cuts the figures; a room of 110 drops the rate and gives its space back.
  const bool with_rate = room >= std::min(measure(f, figures).x, 120.0f);
  if (!with_rate) room = right - at.x;
  paint::one_line(dl, f, at, room, pal.text_muted, figures, true);
  if (with_rate) text(dl, f, ImVec2(at.x + std::min(room, measure(f, figures).x) + 12, at.y), pal.text_muted, rate);
}

// The paused notice lies under the toolbar: drawn above it, it would push the toolbar down as
// Pause is pressed, and the second press on the same spot, meant to resume, would miss.
void items_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const Found& f, PageState& state,
               const ui_kit::Palette& pal) {
  // `y` moves down by the height of each band that is present, so everything below shifts when a
  // notice comes or goes.
  float y = min.y;
  if (auto n = waiting_notice(f.sub)) y += notice_band(dl, ImVec2(min.x, y), max.x, true, *n, pal);
  if (auto n = not_good_notice(f.sub.items)) y += notice_band(dl, ImVec2(min.x, y), max.x, true, *n, pal);
  // Toolbar band.
  const float tb_y = y + 9;
  float x = min.x + 12;
  const float sel_w = publish_select(app, ImVec2(x, tb_y - 1), f, pal);
  x += sel_w + 8;
  // The button turns primary while publishing is paused, which draws the eye to resuming.
  const ButtonSpec pause{"##pause", glyph(app.nav.publishing ? 0xE12E : 0xE13C), app.nav.publishing ? "Pause" : "Resume",
                         !app.nav.publishing};
  const ButtonSpec read{"##read", glyph(0xE145), "Read now", true};
  // The decision uses the widths with labels. The specs that are drawn are then built anew with
  // icon_only set, so the test does not feed on its own result.
  const bool compact = max.x - min.x < button_width(pause) + 350 + button_width(read) + 24;
  const ButtonSpec pause_b{pause.id, pause.icon, pause.label, pause.primary, compact};
  const ButtonSpec read_b{read.id, read.icon, read.label, true, compact};
  const float buttons = compact ? 56 : button_width(pause) + button_width(read);
  // The filter takes what is left, within limits. A tab 600 wide with a select of 138 and buttons
  // of 200 leaves 214, which is capped at 212; on a narrow tab it stops shrinking at 96.
  const float filter_w = std::clamp(max.x - min.x - sel_w - buttons - 24 - 24, 96.0f, 212.0f);
  text(dl, FontId::proportional(11), ImVec2(x, tb_y + 7), pal.text_muted, "filter");
  x += 34;
  ImGui::SetCursorScreenPos(ImVec2(x, tb_y + 2));
  ImGui::PushItemWidth(filter_w);
  // ImGui edits a plain character buffer, so the filter is copied in on each frame and back only
  // after an edit. The buffer holds 255 bytes and the terminator.
  char buf[256];
  const std::size_t n = std::min(state.filter.size(), sizeof(buf) - 1);
  std::copy_n(state.filter.data(), n, buf);
  buf[n] = 0;
  ImGui::PushFont(font(ui_kit::font_mono(12)));
  if (ImGui::InputTextWithHint("##filter", "Display name, NodeId, status", buf, sizeof(buf))) state.filter = buf;
  ImGui::PopFont();
  ImGui::PopItemWidth();
  x += filter_w + 8;
  if (button(dl, pause_b, ImVec2(x, tb_y), pal)) app.queue(action::TogglePublishing{});
  x += button_width(pause_b) + 8;
  // Enter reads only when nothing above the page takes the keys: the Enter that confirms a
  // write or a call, or closes the palette, is not a read of this subscription.
  const bool above = app.palette.open || app.trust_prompt || !std::holds_alternative<std::monostate>(app.overlay) ||
                     app.writes.pending || app.writes.call_confirmation;
  // The last argument turns key repeat off, so holding Enter down asks for one read only.
  const bool enter = !above && !ImGui::GetIO().WantTextInput && !ImGui::GetIO().KeyCtrl && !ImGui::GetIO().KeyShift &&
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  // The button stands to the left of || so that it is drawn on the frames where Enter is pressed
  // too.
  if (button(dl, read_b, ImVec2(x, tb_y), pal) || enter) {
    app.queue(action::ItemsOp{op::ReadNow{f.conn.key, f.sub.sub}});
  }
  y += 46;
  hline(dl, min.x, max.x, y - 1, pal.border);
  if (!app.nav.publishing) {
    y += notice_band(dl, ImVec2(min.x, y), max.x, false,
                     {"Publishing is paused.", "The items keep sampling on the server; nothing is published until you resume."},
                     pal);
  }
  // Shown rows and keys.
  const auto shown = shown_rows(f.sub.items, state.filter, state.search, f.conn.stamp);
  // Arrow keys belong to a text field while one is being edited. The move uses the rows filtered
  // just above and comes before inspector and grid are drawn, so both follow in the same frame.
  if (!ImGui::GetIO().WantTextInput) {
    const bool up = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow));
    const bool down = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow));
    if (up || down) state.cursor = move_cursor(state.cursor, shown, up, down);
  }
  // Strip band.
  const float sy = y + 9;
  x = min.x + 12;
  const std::string count = fmt::format("{}", shown.size());
  text(dl, FontId::proportional(12), ImVec2(x, sy), pal.text, count);
  x += measure(FontId::proportional(12), count).x + 4;
  text(dl, FontId::proportional(12), ImVec2(x, sy), pal.text_muted, "items");
  x += measure(FontId::proportional(12), "items").x + 12;
  // Right: notation menu, then Export CSV.
  float right = max.x - 10;
  // The right-hand controls are laid out before the figures are drawn, because their left edge
  // limits how far the figures may run.
  const auto notation = static_cast<Notation>(app.nav.node_id_mode);
  const std::string_view nname = notation_name(notation);
  const float nw = measure(FontId::proportional(11), nname).x + 30;
  const ImVec2 na(right - nw, sy - 4);
  bool n_hovered = false;
  // Opened at the ID level where BeginPopup looks for it below.
  if (hit("##notation", na, ImVec2(right, sy + 18), &n_hovered)) ImGui::OpenPopup("##notation-menu");
  fill(dl, na, ImVec2(right, sy + 18), pal.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255), 4);
  dl->AddRect(na, ImVec2(right, sy + 18), ui_kit::to_im_color(n_hovered ? pal.border_strong : pal.border), 4);
  text(dl, FontId::proportional(11), ImVec2(na.x + 7, sy), pal.text_muted, nname);
  text(dl, ui_kit::font_icons(12), ImVec2(right - 17, sy), pal.text_muted, glyph(0xE06D));
  ImGui::SetNextWindowPos(ImVec2(na.x, sy + 20));
  if (ImGui::BeginPopup("##notation-menu")) {
    // Covers the three notations by number; the mode is stored as that number and changes through
    // the queue.
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (ImGui::Selectable(std::string(notation_name(static_cast<Notation>(i))).c_str(), i == app.nav.node_id_mode)) {
        app.queue(action::SetNodeIdMode{i});
      }
    }
    ImGui::EndPopup();
  }
  text(dl, ui_kit::font_icons(12), ImVec2(na.x - 16, sy), pal.text_faint, glyph(0xE0EF));
  const ButtonSpec exp{"##export", glyph(0xE0B2), "Export CSV"};
  const float ew = button_width(exp);
  // The limit is the left edge of the export button less a gap of 12.
  strip_figures(dl, f.sub, ImVec2(x, sy), na.x - 24 - ew - 12, pal);
  if (button(dl, exp, ImVec2(na.x - 24 - ew, sy - 8), pal)) {
    op::ExportCsv e{f.conn.key, f.sub.sub, {}};
    // The export names exactly the rows that pass the filter, in the order shown. With an empty
    // filter that is every item.
    for (auto i : shown) e.handles.push_back(f.sub.items[i].handle);
    app.queue(action::ItemsOp{std::move(e)});
  }
  y += 32;
  hline(dl, min.x, max.x, y - 1, pal.border);
  // Flashes, inspector, grid.
  const auto flashes = step_flashes(f.sub.items, state.flashes, app.ui_time);
  // The next frame is requested for the moment the nearest flash changes its step, so nothing is
  // redrawn between steps. Flashes were advanced for all items, not just the filtered ones, so a
  // row that reappears does not flash for an old change.
  if (flashes.repaint_after) app.repaint_after(*flashes.repaint_after);
  ImRect rest(ImVec2(min.x, y), max);
  // After clamping, this test fails only for an empty list. The inspector goes by the item and not
  // by the filter, so the selected item stays inspected even when its row is hidden.
  if (state.cursor < f.sub.items.size()) rest = inspector(app, ImVec2(min.x, y), max, f, f.sub.items[state.cursor], pal);
  // Keeps the grid out of the area that the inspector has taken.
  dl->PushClipRect(rest.Min, rest.Max, true);
  grid(app, rest.Min, rest.Max, f, state, shown, flashes, pal);
  dl->PopClipRect();
}

}  // namespace

bool subscription_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view server,
                       opc_engine::SubId sub) {
  // Returns false with nothing drawn when the subscription is not found. Past this point the rows
  // are on loan, so a new early return would have to give them back.
  auto found = take_subscription(app, server, sub);
  if (!found) return false;
  const ui_kit::Palette& pal = ui_kit::palette();
  PageState& state = app.subscription_pages.state(tab::Subscription{std::string(server), sub});
  // Must come before the rows are used: grid, inspector and chart are all meant to show the held
  // values.
  auto held = apply_held_values(found->sub, state.held, app.ui_time);
  // The kept rows go back as they came from the engine, without the held values.
  std::optional<SubscriptionView> kept;
  // The engine's rows are set aside and the overlay takes their place for the drawing.
  if (held.view) {
    kept = std::move(found->sub);
    found->sub = std::move(*held.view);
  }
  // Held values end by elapsed time, so frames are requested even when no input arrives.
  if (held.repaint) app.repaint_after(0.25);
  // The list may have shrunk since the last frame, so the cursor is brought back into range before
  // the body uses it.
  state.cursor = clamp_cursor(state.cursor, found->sub.items.size());
  View view = effective_view(state.tab, app.subscription_pages.default_tab);
  // Page, server and subscription together make the widget ids unique, so two subscriptions do not
  // share popups or input state. Each push has its pop after the switch.
  ImGui::PushID("subscription-page");
  ImGui::PushID(std::string(server).c_str());
  ImGui::PushID(static_cast<int>(sub.value));
  header(app, dl, min, max, *found, state, view, pal);
  // Stores the resolved view, so after its first frame the page has a choice of its own and no
  // longer follows the default tab.
  state.tab = view;
  // The 38 is the height of the header band and must change together with it.
  const ImVec2 body(min.x, min.y + 38);
  switch (view) {
    case View::Publishing:
      publishing::publishing_tab(app, dl, body, max, found->conn, found->sub, state.publishing);
      break;
    case View::Chart: {
      // Built from the rows with the held values in place, and only while the chart is the chosen
      // view.
      const auto items = chart_items(found->sub.items);
      const chart::ChartCaptions captions{"last 120 s \xC2\xB7 by ServerTimestamp",
                                          "Up to four series, each one value per second", "now"};
      chart::live_chart(dl, body, max, fmt::format("chart-{}-{}", server, sub.value), items, state.chart, 120, 1000,
                        captions);
      break;
    }
    case View::Trace: trace_page(app, dl, body, max, found->conn.key, sub.value); break;
    default: items_tab(app, dl, body, max, *found, state, pal);
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();
  // The original rows have to return before the loan ends, or the overlay would be stored as if it
  // had come from the engine.
  if (kept) found->sub = std::move(*kept);
  give_back(app, std::move(*found));
  return true;
}

}  // namespace lumvar::app::shell::items
