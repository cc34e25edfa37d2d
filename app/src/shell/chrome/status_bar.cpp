/*
 * Paints the status bar and runs its popups. Each call gathers inputs from the app and the
 * engine's records, has status_segments choose the segments and their widths, then walks them left
 * to right, drawing and hit-testing each one. Text, icons and tooltips are drawn here, while the
 * wording and the shrinking to fit are decided in the model. Clicks queue actions or open a popup,
 * and the popups are begun after the loop. The publishing flash is the one thing remembered
 * between calls.
 */
#include "lumvar/app/shell/chrome/status_bar.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/chrome/chrome.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/store/status_model.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::chrome {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

FontId font_of(SegmentFont f) {
  switch (f) {
    case SegmentFont::Name: return ui_kit::font_medium(11);
    case SegmentFont::Mono: return ui_kit::font_mono(12);
    case SegmentFont::Label: break;
  }
  return FontId::proportional(11);
}

// Handed to status_segments as its measuring function, so widths are computed with the fonts used
// for drawing. A font changed in only one of the two places would cut text short or leave gaps.
float measure_segment(std::string_view text, SegmentFont f) { return paint::measure(font_of(f), text).x; }

// One segment's icon and text; the icon centred 13 px in, the text 7 or 25 px in.
void segment_body(ImDrawList* dl, ImVec2 a, ImVec2 b, std::optional<char32_t> icon, Color32 icon_colour,
                  const FontId& f, std::string_view text, Color32 colour) {
  const float mid = (a.y + b.y) / 2;
  if (icon) {
    const std::string g = paint::glyph_text(*icon);
    const ImVec2 m = paint::measure(ui_kit::font_icons(12), g);
    paint::text(dl, ui_kit::font_icons(12), ImVec2(a.x + 13 - m.x / 2, mid - m.y / 2), icon_colour, g);
  }
  // These offsets match the extra width status_segments adds: 32 for most icon segments is 25
  // before the text and 7 after, and 14 without an icon is 7 on each side. Text is cut only when a
  // segment was shrunk.
  const float x = a.x + (icon ? 25 : 7);
  const std::string shown = paint::elide(f, text, b.x - x);
  // The height comes from "A" rather than the text itself, so every segment in one font sits on
  // the same line.
  paint::text(dl, f, ImVec2(x, mid - paint::measure(f, "A").y / 2), colour, shown);
}

// The pivot (0, 1) pins the popup's bottom left corner 4 px above the segment's top, so it grows
// upward, away from the bottom of the bar.
void popup_below(const char* id, ImVec2 a) {
  ImGui::SetNextWindowPos(ImVec2(a.x, a.y - 4), ImGuiCond_Always, ImVec2(0, 1));
  ImGui::OpenPopup(id);
}

}  // namespace

void status_bar(App& app, ImDrawList* dl, ImVec2 bar_min, ImVec2 bar_max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  paint::fill(dl, bar_min, bar_max, pal.panel);
  paint::hline(dl, bar_min.x, bar_max.x, bar_min.y, pal.border);
  // The clip starts one pixel down to keep segment fills off the border line just drawn.
  dl->PushClipRect(ImVec2(bar_min.x, bar_min.y + 1), bar_max, true);
  const Tab* front = app.nav.active_tab();
  StatusInputs in{front, &app.servers, app.nav.publishing, app.nav.node_id_mode};
  // status_segments looks up the same row from the same front tab, so the row used for drawing
  // agrees with the text it returns.
  const ServerEntry* row = context_row(front, app.servers);
  // The session's age and the notifications seen, from the engine's records.
  std::uint64_t activity = 0;
  // Activity is summed over all records, because publishing is switched for every subscription at
  // once. The connected time is taken only from the record behind the front tab's server, and only
  // while that record is Connected; otherwise it stays unset and the user segment shows no
  // duration.
  if (app.engine_running() && app.live->shared) {
    const ConnectionView* view = row ? app.live->view(row->key) : nullptr;
    app.live->shared->read([&](const opc_engine::EngineShared& sh) {
      for (const auto& r : sh.records) {
        activity += publish_activity(r);
        if (view && r.conn == view->conn && r.state == opc_engine::ConnState::Connected) {
          in.connected_for_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.since).count();
        }
      }
      // The reader has to return something; the results travel through the captured variables.
      return 0;
    });
  }
  // Holds the previous call's activity and flash time. It must be replaced on every call, since
  // next_publish_flash detects new notifications by comparing totals.
  static std::optional<PublishFlash> flash_memory;  // GUI thread only
  const PublishFlash flash = next_publish_flash(flash_memory, activity, app.nav.publishing, app.ui_time);
  flash_memory = flash;
  const std::vector<Segment> segments = status_segments(bar_max.x - bar_min.x, in, measure_segment);
  const float mid = std::round((bar_min.y + bar_max.y) / 2);
  float x = bar_min.x + 8;
  for (const Segment& s : segments) {
    // When shrinking could not make everything fit, segments that would start past the right edge
    // are dropped, and one that straddles it is clipped.
    if (x > bar_max.x) break;
    const ImVec2 a(x, mid - 11), b(x + s.width, mid + 11);
    // The 2 px gap and the 8 px start are what status_segments assumes when it subtracts 16 from
    // the bar width and counts 2 between neighbours.
    x = b.x + 2;
    const bool interactive = s.kind == SegmentKind::Connected || s.kind == SegmentKind::Publishing ||
                             s.kind == SegmentKind::Problems || s.kind == SegmentKind::Notation;
    bool hovered = false;
    bool clicked = false;
    // The context segment can be shrunk to zero width, which leaves nothing to hit. The kind is
    // enough as an ID because status_segments emits each kind at most once.
    if (s.kind != SegmentKind::Spacer && s.width > 0) {
      ImGui::PushID(static_cast<int>(s.kind));
      clicked = paint::hit("##segment", a, b, &hovered);
      ImGui::PopID();
    }
    if (interactive && hovered) paint::fill(dl, a, b, pal.hover, 4);
    const Color32 label = interactive && hovered ? pal.text : pal.text_muted;
    switch (s.kind) {
      case SegmentKind::Context:
        if (!row) {
          segment_body(dl, a, b, std::nullopt, label, ui_kit::font_medium(11), s.text, pal.text);
          break;
        }
        {
          const ImVec2 sq(a.x + 7, mid - 4);
          paint::fill(dl, sq, ImVec2(sq.x + 8, sq.y + 8), row->colour, 2);
          const FontId name_font = ui_kit::font_medium(11);
          // The text starts 21 px in: 7 of margin, the 8 px colour square and a gap of 6.
          const std::string name = paint::elide(name_font, s.text, std::max(0.0f, b.x - a.x - 21));
          const float h = paint::measure(name_font, "A").y;
          paint::text(dl, name_font, ImVec2(a.x + 21, mid - h / 2), pal.text, name);
          const float sx = a.x + 21 + paint::measure(name_font, name).x + 6;
          // The name takes its room first and the security text gets what is left. In a segment
          // 100 wide with a name 60 wide, the security text starts at 87 and has 13 px; once
          // nothing remains it is not drawn.
          if (sx < b.x) {
            const std::string sec = paint::elide(FontId::proportional(11), s.security, b.x - sx);
            paint::text(dl, FontId::proportional(11), ImVec2(sx, mid - h / 2), pal.text_muted, sec);
          }
        }
        break;
      case SegmentKind::Connected:
        segment_body(dl, a, b, 0xE37F, label, FontId::proportional(11), s.text, label);
        paint::tooltip(a, b, hovered, "Servers that are connected");
        // The popup is opened after PopID, at the same ID level as the BeginPopup after the loop.
        // Opened inside the pushed ID it would get another identity and never appear.
        if (clicked) popup_below("##status-connected", a);
        break;
      case SegmentKind::Publishing: {
        const Color32 dot = app.nav.publishing ? pal.success : ui_kit::fade_color(pal.text_faint, 0.6f);
        if (flash_visible(flash, app.ui_time)) {
          dl->AddCircleFilled(ImVec2(a.x + 10, mid), 5.5f, ui_kit::to_im_color(ui_kit::fade_color(pal.success, 0.35f)));
          // Asks for a repaint when the flash runs out, so the halo is removed even if no input
          // arrives. A flash that began 0.1 s ago asks for kFlashSeconds - 0.1.
          app.repaint_after(kFlashSeconds - (app.ui_time - flash.flash_at));
        }
        dl->AddCircleFilled(ImVec2(a.x + 10, mid), 3, ui_kit::to_im_color(dot));
        const FontId f = FontId::proportional(11);
        paint::text(dl, f, ImVec2(a.x + 19, mid - paint::measure(f, "A").y / 2), label, s.text);
        paint::tooltip(a, b, hovered,
                       app.nav.publishing ? "Pause publishing on every subscription. Click to pause."
                                          : "Publishing is paused on every subscription. Click to resume.");
        if (clicked) app.queue(action::TogglePublishing{});
        break;
      }
      case SegmentKind::User:
        segment_body(dl, a, b, 0xE468, pal.text_muted, FontId::proportional(11), s.text, pal.text_muted);
        if (row) {
          // Without a connected time there is no tooltip text, and the has_value test keeps an
          // empty tooltip from showing.
          const auto tip = user_tooltip(row->login_text, in.connected_for_ms);
          paint::tooltip(a, b, hovered && tip.has_value(), tip.value_or(std::string()));
        }
        break;
      case SegmentKind::Problems: {
        bool error = false;
        bool any = false;
        for (const auto& p : app.servers.problems) {
          // Severity 0 makes the icon danger coloured, and 1 alone makes it warning coloured.
          // Higher numbers affect neither the icon nor the count in the text.
          error = error || p.severity == 0;
          any = any || p.severity <= 1;
        }
        const Color32 icon = error ? pal.danger : any ? pal.warning : pal.text_muted;
        segment_body(dl, a, b, 0xE193, icon, FontId::proportional(11), s.text, label);
        if (clicked) app.queue(action::ToggleSideSection{static_cast<std::uint8_t>(SideSection::Problems)});
        break;
      }
      case SegmentKind::Guard:
        if (row && row->guard == 1) {
          paint::fill(dl, a, b, ui_kit::fade_color(pal.danger, 0.11f), 4);
          segment_body(dl, a, b, 0xE10B, pal.danger, FontId::proportional(11), s.text,
                       ui_kit::mix_color(pal.danger, pal.text, 0.7f));
          paint::tooltip(a, b, hovered, "Writes and method calls ask for the node's name to be typed");
        } else {
          segment_body(dl, a, b, 0xE0BA, pal.text_muted, FontId::proportional(11), s.text, pal.text_muted);
          paint::tooltip(a, b, hovered, "Nothing that writes or calls is offered on this server");
        }
        break;
      case SegmentKind::Endpoint:
        segment_body(dl, a, b, std::nullopt, pal.text_muted, ui_kit::font_mono(12), s.text, pal.text_muted);
        break;
      case SegmentKind::RoundTrip:
        segment_body(dl, a, b, 0xE1E0, pal.text_muted, FontId::proportional(11), s.text, pal.text_muted);
        paint::tooltip(a, b, hovered, "Round trip of the last Read");
        break;
      case SegmentKind::Totals:
        segment_body(dl, a, b, std::nullopt, pal.text_muted, FontId::proportional(11), s.text, pal.text_muted);
        break;
      case SegmentKind::Notation:
        segment_body(dl, a, b, 0xE0EF, label, FontId::proportional(11), s.text, label);
        paint::tooltip(a, b, hovered, "NodeId notation");
        if (clicked) popup_below("##status-notation", a);
        break;
      case SegmentKind::Spacer: break;
    }
  }
  dl->PopClipRect();

  if (ImGui::BeginPopup("##status-connected")) {
    ui_kit::Ui pu = ui_kit::Ui::window();
    pu.spacing = ImVec2(0, 0);
    ui_kit::menu_heading(pu, "Connected servers");
    for (const auto& s : app.servers.servers) {
      // Applies the same test as the "connected" count in the segment, so the menu lists as many
      // servers as the label says.
      if (s.tone != 0) continue;
      ImGui::PushID(s.key.c_str());
      const std::string site = s.site < app.servers.sites.size() ? app.servers.sites[s.site].name : std::string();
      if (ui_kit::connection_chip(pu, s.colour, s.badge.value_or(store::initials(s.name)), s.name, site, true).clicked) {
        app.queue(action::OpenTab{tab::Server{s.key}});
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    pu.end();
    ImGui::EndPopup();
  }
  if (ImGui::BeginPopup("##status-notation")) {
    ui_kit::Ui pu = ui_kit::Ui::window();
    pu.spacing = ImVec2(0, 0);
    ui_kit::menu_heading(pu, "Show NodeIds as");
    // The index is the value stored in node_id_mode. The order must match kNotations in
    // status_segments, or the menu and the segment would name different modes.
    static constexpr const char* kNames[] = {"Namespace index", "Namespace URI", "Browse path"};
    for (std::uint8_t i = 0; i < 3; ++i) {
      const std::string g = app.nav.node_id_mode == i ? paint::glyph_text(0xE06C) : std::string();
      if (ui_kit::menu_item(pu, g, kNames[i], std::nullopt, false, true, ui_kit::CheckMark::Plain).clicked) {
        app.queue(action::SetNodeIdMode{i});
        ImGui::CloseCurrentPopup();
      }
    }
    pu.end();
    ImGui::EndPopup();
  }
}

}  // namespace lumvar::app::shell::chrome
