/*
 * Paints the bar along the top of the window: app mark, server switch and breadcrumbs on the left,
 * the search field in the middle, and recording, theme and settings on the right. The search field
 * is placed first because its left edge limits the left group, and the server switch reports where
 * it ended so the breadcrumbs can follow. Colours, hover and open menus are worked out afresh on
 * each call. Clicks queue actions on App or open a popup.
 */
#include "lumvar/app/shell/chrome/top_bar.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "lumvar/app/shell/chrome/chrome.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/store/status_model.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/palette.hpp"
#include "ui_kit/theme.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::chrome {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

// Controls in the bar run from y 6 to 34, and their centre is written as a plain 20 in several
// places, so a change of height has to be carried there as well.
constexpr float kHeight = 40;

// t is the share of a. For channels 200 and 100 at 0.26 the result is 52 + 74 = 126. The alpha of
// both inputs is ignored.
Color32 mix_rgb(Color32 a, Color32 b, float t) {
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::lround(static_cast<float>(x) * t + static_cast<float>(y) * (1 - t)));
  };
  return Color32::rgb(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b));
}

void centred_glyph(ImDrawList* dl, char32_t g, float size, ImVec2 centre, Color32 c) {
  const std::string t = paint::glyph_text(g);
  const ImVec2 m = paint::measure(ui_kit::font_icons(size), t);
  paint::text(dl, ui_kit::font_icons(size), ImVec2(centre.x - m.x / 2, centre.y - m.y / 2), c, t);
}

// A 28 px icon button; true when clicked.
bool icon_button(ImDrawList* dl, const char* id, ImVec2 at, char32_t g, const char* tooltip, bool open = false) {
  const ui_kit::Palette& pal = ui_kit::palette();
  bool hovered = false;
  const bool clicked = paint::hit(id, at, ImVec2(at.x + 28, at.y + 28), &hovered);
  // The highlight stays while the button's menu is open, but the tooltip is held back then so it
  // does not cover the menu.
  if (hovered || open) paint::fill(dl, at, ImVec2(at.x + 28, at.y + 28), pal.hover, 6);
  paint::tooltip(at, ImVec2(at.x + 28, at.y + 28), hovered && !open, tooltip);
  centred_glyph(dl, g, 14, ImVec2(at.x + 14, at.y + 14), hovered ? pal.text : pal.text_muted);
  return clicked;
}

// Must be called at the same ID level as the matching BeginPopup and before it, so that the
// position set here applies to that popup in the same frame.
void toggle_popup(bool clicked, const char* id, ImVec2 below) {
  if (!clicked) return;
  if (ImGui::IsPopupOpen(id)) return;  // the click outside closed it already
  ImGui::SetNextWindowPos(below);
  ImGui::OpenPopup(id);
}

// Returns the field's left edge, which top_bar uses as the limit for everything on the left. The
// width is 28 % of the display, at most 320: 280 on a display 1000 wide, 320 on one 1400 wide.
float search_field(App& app, ImDrawList* dl, float width, const ui_kit::Palette& pal) {
  const float w = std::min(0.28f * ImGui::GetIO().DisplaySize.x, 320.0f);
  // Centres between the bar's margins, 10 on the left and 6 on the right. At a width of 1000 the
  // centre is 502, so a field 280 wide starts at 362.
  const float cx = (10 + width - 6) / 2;
  const ImVec2 a(std::round(cx - w / 2), 6), b(a.x + w, 34);
  bool hovered = false;
  if (paint::hit("##top-search", a, b, &hovered)) app.queue(action::OpenPalette{});
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  paint::fill(dl, a, b, pal.input, 6);
  dl->AddRect(a, b, ui_kit::to_im_color(hovered ? pal.border_strong : pal.border), 6);
  const float mid = (a.y + b.y) / 2;
  centred_glyph(dl, 0xE151, 14, ImVec2(a.x + 18, mid), pal.text_faint);
  const FontId key_font = ui_kit::font_medium(10.5f);
  const ImVec2 km = paint::measure(key_font, "Ctrl K");
  // The key hint is its text plus 6 px of padding on each side, ending 7 px before the field's
  // edge.
  const ImVec2 ka(b.x - 7 - km.x - 12, std::round(mid - 9)), kb(b.x - 7, ka.y + 18);
  paint::fill(dl, ka, kb, pal.input, 4);
  dl->AddRect(ka, kb, ui_kit::to_im_color(pal.border), 4);
  paint::text(dl, key_font, ImVec2(ka.x + 6, mid - km.y / 2), pal.text_muted, "Ctrl K");
  const FontId f = FontId::proportional(13);
  // The hint text is cut 8 px before the key box, so the two never overlap.
  const std::string hint = paint::elide(f, "Search nodes, subscriptions, actions", ka.x - 8 - (a.x + 33));
  paint::text(dl, f, ImVec2(a.x + 33, mid - paint::measure(f, "A").y / 2), pal.text_faint, hint);
  return a.x;
}

void server_switch(App& app, ImDrawList* dl, float x, const ui_kit::Palette& pal, float& right) {
  const SwitchLabel s = server_switch_label(app.nav.active_tab(), app.servers);
  const FontId f = ui_kit::font_medium(13);
  const float lw = paint::measure(f, s.label).x;
  // From left to right: 8 of margin, the lead, the label, a gap of 6, the 12 px arrow and 8 of
  // margin. The arrow is centred 12 past the label, which is that gap plus half its size, so these
  // numbers change together.
  const float w = s.lead + 8 + lw + 6 + 12 + 8;
  const ImVec2 a(x, 6), b(x + w, 34);
  const float mid = 20;
  bool hovered = false;
  const bool clicked = paint::hit("##server-switch", a, b, &hovered);
  const bool open = ImGui::IsPopupOpen("##switch-menu");
  if (hovered || open) paint::fill(dl, a, b, pal.hover, 6);
  // A server shows its colour square with badge or initials. Without one, a lead above zero
  // reserves room for a glyph, and a lead of zero draws nothing before the label.
  if (s.row) {
    const ImVec2 ca(a.x + 8, mid - 9), cb(ca.x + 18, mid + 9);
    paint::fill(dl, ca, cb, s.row->colour, 4);
    const std::string initials = s.row->badge.value_or(store::initials(s.row->name));
    const FontId cf = ui_kit::font_semibold(9);
    const ImVec2 m = paint::measure(cf, initials);
    paint::text(dl, cf, ImVec2(ca.x + 9 - m.x / 2, mid - m.y / 2), Color32::rgb(21, 22, 26), initials);
  } else if (s.lead > 0) {
    centred_glyph(dl, 0xE0FF, 14, ImVec2(a.x + 15, mid), pal.text_muted);
  }
  const float lx = a.x + 8 + s.lead;
  paint::text(dl, f, ImVec2(lx, mid - paint::measure(f, "A").y / 2), s.muted ? pal.text_muted : pal.text, s.label);
  centred_glyph(dl, 0xE06D, 12, ImVec2(lx + lw + 12, mid), pal.text_faint);
  toggle_popup(clicked, "##switch-menu", ImVec2(a.x, b.y + 4));
  if (ImGui::BeginPopup("##switch-menu")) {
    ui_kit::Ui pu = ui_kit::Ui::window();
    pu.spacing = ImVec2(0, 0);
    ui_kit::menu_heading(pu, "Switch server");
    // Every server is listed, connected or not, unlike the status bar's popup, which keeps to tone
    // 0.
    for (const auto& r : app.servers.servers) {
      ImGui::PushID(r.key.c_str());
      const std::string site = r.site < app.servers.sites.size() ? app.servers.sites[r.site].name : std::string();
      if (ui_kit::connection_chip(pu, r.colour, r.badge.value_or(store::initials(r.name)), r.name, site, r.tone == 0)
              .clicked) {
        app.queue(action::OpenTab{tab::Server{r.key}});
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    ui_kit::menu_separator(pu);
    if (ui_kit::menu_item(pu, paint::glyph_text(0xE13D), "New connection\xE2\x80\xA6", "Ctrl N", false, true,
                          ui_kit::CheckMark::Plain)
            .clicked) {
      app.queue(action::NewConnection{});
      ImGui::CloseCurrentPopup();
    }
    pu.end();
    ImGui::EndPopup();
  }
  // Hands the switch's right edge back to top_bar, which starts the breadcrumbs 4 px after it.
  right = b.x;
}

void breadcrumbs(App& app, ImDrawList* dl, float x, float limit, const ui_kit::Palette& pal) {
  // At display widths of 960 or less the breadcrumbs are left out entirely.
  if (ImGui::GetIO().DisplaySize.x <= 960) return;
  const std::vector<Crumb> crumbs = breadcrumb(app.nav.active_tab(), app.servers);
  if (crumbs.empty()) return;
  const FontId slash_font = FontId::proportional(13);
  const float slash = paint::measure(slash_font, "/").x;
  std::vector<float> text_widths, widths;
  for (const auto& c : crumbs) {
    text_widths.push_back(paint::measure(c.mono ? ui_kit::font_mono(12.5f) : FontId::proportional(13), c.text).x);
    // The 32 covers the 26 px before the text, where the icon sits, and 6 px after it. The same 32
    // is taken off again when the text is cut to its fitted width.
    widths.push_back(text_widths.back() + 32);
  }
  const std::vector<float> fitted = fit_crumbs(widths, slash, limit - x);
  const float mid = 20;
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    // Each crumb, the first included, is preceded by a slash with 2 px on both sides.
    x += 2;
    paint::text(dl, slash_font, ImVec2(x, mid - paint::measure(slash_font, "/").y / 2), pal.text_faint, "/");
    x += slash + 2;
    const Crumb& c = crumbs[i];
    // With exactly two crumbs the first is muted, so the second stands out as the current place.
    const Color32 colour = crumbs.size() == 2 && i == 0 ? pal.text_muted : pal.text;
    centred_glyph(dl, c.icon, 14, ImVec2(x + 13, mid), colour);
    const FontId f = c.mono ? ui_kit::font_mono(12.5f) : FontId::proportional(13);
    // A crumb that kept its width shows its whole text: in floats (m + 32) - 32 can come out a
    // hair under m, which would cut a name that fits.
    const float room = fitted[i] >= widths[i] ? text_widths[i] : std::max(0.0f, fitted[i] - 32);
    const std::string shown = paint::elide(f, c.text, room);
    paint::text(dl, f, ImVec2(x + 26, mid - paint::measure(f, "A").y / 2), colour, shown);
    x += fitted[i];
  }
}

// The record toggle, its right edge at `right`: "Record", or the running recording's clock.
void record_toggle(App& app, ImDrawList* dl, float right) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const auto& active = app.wire.recordings.active;
  const bool recording = active.has_value();
  const std::string label =
      record_label(recording ? std::optional<double>(app.ui_time - active->started_ui_time) : std::nullopt);
  const ui_kit::FontId font = recording ? ui_kit::font_mono(12) : ui_kit::FontId::proportional(13);
  // The extra 12 px make room for the red dot shown while recording.
  const float extra = recording ? 12 : 0;
  const ImVec2 lm = paint::measure(font, label);
  // The 36 is 8 before the icon, 20 from the icon's left edge to the text and 8 after the text. A
  // label 44 wide makes the button 80 wide idle and 92 while recording; since the right edge is
  // fixed, it grows to the left.
  const float w = extra + lm.x + 36;
  const ImVec2 a(right - w, 6), b(right, 34);
  bool hovered = false;
  const bool clicked = paint::hit("##record", a, b, &hovered);
  const Color32 danger = pal.danger;
  if (recording) {
    const float f = hovered ? 0.20f : 0.13f;
    // Alpha is scaled by the same factor as the colour channels, giving a faint wash of the danger
    // colour. A channel of 200 becomes 26 at rest and 40 under the pointer.
    const auto ch = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::round(v * f)); };
    paint::fill(dl, a, b, Color32{ch(danger.r), ch(danger.g), ch(danger.b), ch(danger.a)}, 6);
    dl->AddCircleFilled(ImVec2(a.x + 11, (a.y + b.y) / 2), 3, ui_kit::to_im_color(danger));
  } else if (hovered) {
    paint::fill(dl, a, b, pal.hover, 6);
  }
  const Color32 colour = recording ? danger : hovered ? pal.text : pal.text_muted;
  const float icon_left = a.x + 8 + extra;
  centred_glyph(dl, recording ? 0xE167 : 0xE345, 14, ImVec2(icon_left + 7, (a.y + b.y) / 2), colour);
  paint::text(dl, font, ImVec2(icon_left + 20, std::round((a.y + b.y - lm.y) / 2)), colour, label);
  paint::tooltip(a, b, hovered, recording ? "Stop recording" : "Record every notification and service call of this session");
  if (clicked) app.queue(action::ToggleRecording{});
  // The clock moves on at each whole second.
  if (recording) app.repaint_after(1.0 - (app.ui_time - std::floor(app.ui_time)));
}

// Lays out from right to left. A width of 994 puts settings at 966, the theme button 32 further
// left at 934 (28 plus a gap of 4), and the record button's right edge at 930.
void right_group(App& app, ImDrawList* dl, float width) {
  float x = width - 28;
  const bool settings_open = ImGui::IsPopupOpen("##settings-menu");
  const bool settings = icon_button(dl, "##settings", ImVec2(x, 6), 0xE154, "Settings", settings_open);
  // The menu opens 180 px left of the button, since the button sits at the window's right edge,
  // and 4 px below it.
  toggle_popup(settings, "##settings-menu", ImVec2(x - 180, 38));
  if (ImGui::BeginPopup("##settings-menu")) {
    ui_kit::Ui pu = ui_kit::Ui::window();
    pu.spacing = ImVec2(0, 0);
    if (ui_kit::menu_item(pu, paint::glyph_text(0xE0F9), "About OPC Lumvar", std::nullopt, false, true,
                          ui_kit::CheckMark::Plain)
            .clicked) {
      app.queue(action::ShowAbout{});
      ImGui::CloseCurrentPopup();
    }
    if (ui_kit::menu_item(pu, paint::glyph_text(0xE0CC), "Open source licences", std::nullopt, false, true,
                          ui_kit::CheckMark::Plain)
            .clicked) {
      app.queue(action::OpenLicenceNotices{});
      ImGui::CloseCurrentPopup();
    }
    pu.end();
    ImGui::EndPopup();
  }
  x -= 32;
  // The tooltip names the theme a click switches to, not the one in use.
  if (icon_button(dl, "##theme", ImVec2(x, 6), app.dark ? 0xE178 : 0xE11E,
                  app.dark ? "Switch to light theme" : "Switch to dark theme")) {
    app.queue(action::ToggleTheme{});
  }
  record_toggle(app, dl, x - 4);
}

}  // namespace

void top_bar(App& app, ImDrawList* dl, float width) {
  const ui_kit::Palette& pal = ui_kit::palette();
  paint::fill(dl, ImVec2(0, 0), ImVec2(width, kHeight), pal.panel);
  const SwitchLabel s = server_switch_label(app.nav.active_tab(), app.servers);
  if (s.row) {
    // Blends 26 % of the server's colour into the panel. The corner colours run clockwise from the
    // top left, so the tint is on the left and fades to the plain panel over at most 360 px.
    const Color32 tint = mix_rgb(s.row->colour, pal.panel, 0.26f);
    const Color32 end = Color32::rgb(pal.panel.r, pal.panel.g, pal.panel.b);
    dl->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(std::min(360.0f, width), kHeight), ui_kit::to_im_color(tint),
                                ui_kit::to_im_color(end), ui_kit::to_im_color(end), ui_kit::to_im_color(tint));
  }
  // A scale of zero or less would break the division below, so 1 is used instead.
  const float p = ImGui::GetIO().DisplayFramebufferScale.y > 0 ? ImGui::GetIO().DisplayFramebufferScale.y : 1.0f;
  // Puts the line on the centre of a physical pixel row so it stays sharp at fractional scales. At
  // scale 1, r is 39 and y is 39.5; at 1.5, 58.75 rounds to 59 and y is about 39.67.
  const float r = std::round((kHeight - 0.5f) * p - 0.5f);
  const float y = (r + 0.5f) / p;
  dl->AddLine(ImVec2(0, y), ImVec2(width, y), ui_kit::to_im_color(pal.border));
  const float search_left = search_field(app, dl, width, pal);
  const float left_limit = search_left - 12;
  // In a narrow window the search field can start left of the mark; the max keeps the clip from
  // turning inside out. The clip also cuts a long server name before it reaches the search field.
  dl->PushClipRect(ImVec2(10, 0), ImVec2(std::max(10.0f, left_limit), kHeight - 1), true);
  draw_app_mark(dl, ImVec2(10, 11), ImVec2(28, 29));
  float right = 32;
  server_switch(app, dl, 32, pal, right);
  breadcrumbs(app, dl, right + 4, left_limit, pal);
  dl->PopClipRect();
  // Passing the width less 6 gives the right group its margin.
  right_group(app, dl, width - 6);
}

}  // namespace lumvar::app::shell::chrome
