/*
 * Decides when a tooltip opens and where it goes, and draws the focus ring, the icon and action
 * buttons and the clickable areas that callers paint themselves. A button allocates its area,
 * picks its colours from the response's flags and hands the response to show_tooltip, which has to
 * run every frame because the delay is counted across calls. The kit's state holds a single
 * tooltip id and start time for all widgets, so only one tooltip can be waiting or open. Focus
 * rings depend on a flag in the kit's memory that begin_frame sets on Tab or an arrow key and
 * clears on a mouse press.
 */
#include <ui_kit/widgets.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/palette.hpp>

#include "kit_state.hpp"
#include "widget_util.hpp"

namespace ui_kit {

// ---- Tooltip ----------------------------------------------------------------------------

const TooltipPlacement TooltipPlacement::BELOW = {{Align::Center, Align::End}, {Align::Center, Align::Start}, 14.0f,
                                                  std::numeric_limits<float>::infinity()};
// Opens to the right of the widget and falls back to its left.
const TooltipPlacement TooltipPlacement::BESIDE = {{Align::End, Align::Center}, {Align::Start, Align::Center}, 16.0f,
                                                   std::numeric_limits<float>::infinity()};
// Opens above the widget, falls back to below it, and wraps at 430 px even on a wide screen.
const TooltipPlacement TooltipPlacement::ABOVE_NARROW = {{Align::Center, Align::Start}, {Align::Center, Align::End},
                                                         10.0f, 430.0f};

// A 400 px screen gives 382. On a wide screen the placement's own limit applies, and an infinite
// one leaves only the screen's.
float tooltip_max_width(const TooltipPlacement& placement, float screen_width) {
  return std::min(screen_width - 18.0f, placement.max_width);
}

namespace {
// Start puts the tooltip before the widget and End after it, each at the gap's distance; Center
// lines up the middles and ignores the gap. Under BELOW, a widget ending at y = 128 gets a tooltip
// starting at 128 + 14 = 142.
Rect place_tooltip(const Rect& w, ImVec2 size, Align2 a, float gap) {
  float x = 0, y = 0;
  switch (a.x) {
    case Align::Start: x = w.Min.x - gap - size.x; break;
    case Align::Center: x = w.GetCenter().x - size.x * 0.5f; break;
    case Align::End: x = w.Max.x + gap; break;
  }
  switch (a.y) {
    case Align::Start: y = w.Min.y - gap - size.y; break;
    case Align::Center: y = w.GetCenter().y - size.y * 0.5f; break;
    case Align::End: y = w.Max.y + gap; break;
  }
  return Rect(ImVec2(x, y), ImVec2(x + size.x, y + size.y));
}

bool fits_on_side(const Rect& r, Align2 a, const Rect& screen) {
  // The side of attachment must fit; the cross axis is clamped later.
  if (a.y != Align::Center && (r.Min.y < screen.Min.y || r.Max.y > screen.Max.y)) return false;
  if (a.x != Align::Center && (r.Min.x < screen.Min.x || r.Max.x > screen.Max.x)) return false;
  return true;
}
}  // namespace

// The fallback side is taken without a test of its own. If it doesn't fit either, the shift at the
// end pulls the tooltip back on screen, where it may cover the widget.
Rect tooltip_rect(const Rect& widget, ImVec2 size, const TooltipPlacement& placement, const Rect& screen) {
  Rect r = place_tooltip(widget, size, placement.align, placement.gap);
  if (!fits_on_side(r, placement.align, screen)) r = place_tooltip(widget, size, placement.fallback, placement.gap);
  // Keep it on screen across the attachment axis.
  const float dx = std::max(screen.Min.x - r.Min.x, std::min(0.0f, screen.Max.x - r.Max.x));
  const float dy = std::max(screen.Min.y - r.Min.y, std::min(0.0f, screen.Max.y - r.Max.y));
  // On a screen from 0 to 800, a tooltip from 760 to 840 moves by -40 and one starting at -20
  // moves by +20. For a tooltip larger than the screen the outer max wins, so its top-left corner
  // stays visible.
  r.Translate(ImVec2(dx, dy));
  return r;
}

// Returns the very response it was given, so the reference lasts only as long as the caller's
// object.
const Response& show_tooltip(const Response& r, std::string_view text, const TooltipPlacement& placement,
                             std::optional<std::string_view> shortcut) {
  if (text.empty()) return r;
  auto& k = detail::kit();
  if (!r.enabled || !r.hovered) {
    // Only the widget that owns the timer may reset it. Every other widget also passes through
    // here unhovered in the same frame and would otherwise keep restarting the delay.
    if (k.tooltip_id == r.id) k.tooltip_id = 0;
    return r;
  }
  const double t = detail::now();
  if (k.tooltip_id != r.id) {
    k.tooltip_id = r.id;
    k.tooltip_since = t;
  }
  if (t - k.tooltip_since < TOOLTIP_DELAY) {
    // A host that sleeps between input events would not draw the frame in which the delay runs
    // out, so frames are requested while waiting.
    request_repaint();
    return r;
  }
  const Palette& pal = palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const Rect screen(vp->Pos, vp->Pos + vp->Size);
  const float max_w = tooltip_max_width(placement, screen.GetWidth());

  LayoutJob job;
  job.append(text, 0.0f, TextFormat{FontId::proportional(12), pal.text});
  if (shortcut) job.append(*shortcut, 8.0f, TextFormat{FontId::proportional(12), pal.text_faint});
  // A screen narrower than 18 px would make the limit negative.
  job.wrap_width = std::max(0.0f, max_w);
  auto lh = layout_with_line_height(std::move(job), 17.4f);

  // The padding is 8 px at each side and 4 px above and below, matching the offsets the text is
  // painted at.
  const ImVec2 size(lh.galley.size.x + 16.0f, lh.galley.size.y + 8.0f);
  const Rect box = tooltip_rect(r.rect, size, placement, screen);
  // The foreground list is drawn over all windows, so the widget's own window doesn't clip the
  // tooltip.
  Painter p{ImGui::GetForegroundDrawList(), 1.0f};
  p.shadow(box, 6.0f, Shadow{pal.shadow.color, 0, 6, 14, 0});
  p.rect_filled(box, 6.0f, pal.surface);
  p.rect_stroke(box, 6.0f, 1.0f, pal.border);
  lh.galley.paint(p, ImVec2(box.Min.x + 8.0f, box.Min.y + 4.0f + lh.offset));
  return r;
}

// ---- Focus ring and icon button ----------------------------------------------------------

std::optional<bool> focus_visible() { return memory().get<bool>(id_of("lumvar-ui-focus-visible")); }

void focus_ring(const Painter& p, const Rect& r, std::uint8_t radius, Color32 color) {
  const auto fv = focus_visible();
  // A flag that was never set counts as hidden, so there is no ring until the keyboard has moved
  // the focus.
  if (!fv || !*fv) return;
  Rect grown = r;
  grown.Expand(1.0f);
  // The corner radius grows by the same 1 px as the rectangle, which keeps the ring's corners
  // concentric with the widget's.
  p.rect_stroke(grown, static_cast<float>(radius) + 1.0f, 2.0f, color, /*inside=*/false);
}

bool area_button(const char* id, ImVec2 min, ImVec2 max, bool* hovered, std::uint8_t radius) {
  ImGuiContext& g = *GImGui;
  ImGui::SetCursorScreenPos(min);
  // This flag makes Tab stop at the invisible button as it does at an input field; it has to be in
  // place when the item is submitted.
  ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
  // ImGui asserts on an invisible button of zero size, so an empty area is widened to 1 px.
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)));
  ImGui::PopItemFlag();
  // Refers to the last submitted item, so no other item may come between.
  if (hovered) *hovered = ImGui::IsItemHovered();
  if (g.NavId == ImGui::GetItemID() && g.NavWindow == g.CurrentWindow) {
    // Yields a press only while the focus is shown, no item is active and Ctrl, Alt and Super are
    // up. Enter therefore does nothing to an area that got its focus from a click.
    if (detail::take_activation_key()) clicked = true;
    focus_ring(Painter{ImGui::GetWindowDrawList(), 1.0f}, Rect(min, max), radius, palette().accent);
  }
  return clicked;
}

float icon_button_glyph_size(float edge) {
  if (edge <= 20.0f) return 12.0f;
  if (edge <= 24.0f) return 14.0f;
  return 16.0f;
}

Response icon_button(Ui& ui, std::string_view glyph, std::string_view tooltip, float edge) {
  Response r = ui.allocate(ImVec2(edge, edge), Sense::Press);
  const Palette& pal = ui.palette();
  if (ui.is_visible(r.rect)) {
    const bool hot = r.hovered || r.pressed;
    Painter p = ui.painter();
    if (hot) p.rect_filled(r.rect, edge > 20.0f ? 6.0f : 4.0f, pal.hover);
    p.glyph(glyph, font_icons(icon_button_glyph_size(edge)), r.rect.GetCenter(), hot ? pal.text : pal.text_muted);
    if (r.has_focus) focus_ring(p, r.rect, 6, pal.accent);
  }
  // Called outside the visibility test, so a button that is out of view can still release the
  // tooltip timer.
  show_tooltip(r, tooltip, TooltipPlacement::BELOW);
  return r;
}

// ---- Action button -------------------------------------------------------------------------

namespace {
struct Sizes {
  float font, height, margin, gap;
};
Sizes sizes_for(bool small) { return small ? Sizes{12, 24, 8, 4} : Sizes{13, 28, 10, 6}; }
}  // namespace

ButtonLayout ActionButton::measure(const Ui&) const {
  const Sizes s = sizes_for(small);
  ButtonLayout out;
  out.margin = s.margin;
  const std::string_view lbl = icon_only ? std::string_view() : label;
  const FontId label_font = (kind == ButtonKind::Primary || kind == ButtonKind::Danger)
                                ? font_medium(s.font)
                                : FontId::proportional(s.font);
  // The colour isn't known while measuring, so the galley is transparent and show passes the real
  // one when painting.
  if (!lbl.empty()) out.label = detail::one_line(lbl, label_font, Color32::transparent());
  if (!icon_only && secondary) out.secondary = detail::one_line(*secondary, font_medium(10.5f), Color32::transparent());
  const bool has_icon = icon.has_value();
  const int parts = (has_icon ? 1 : 0) + (out.label ? 1 : 0) + (out.secondary ? 1 : 0);
  // A regular button with an icon and a 50 px label is 2 * 10 + 14 + 50 + one gap of 6 = 90 px
  // wide. The keycap adds 12 px for its own padding.
  float w = 2.0f * s.margin;
  if (has_icon) w += icon_width;
  if (out.label) w += out.label->size.x;
  if (out.secondary) w += out.secondary->size.x + 12.0f;
  if (parts > 0) w += s.gap * static_cast<float>(parts - 1);
  // An icon alone drops the margins and makes the button as wide as it is high.
  if (has_icon && !out.label && !out.secondary) w = s.height;
  out.size = ImVec2(w, s.height);
  return out;
}

// Uses the same measurement as show, so callers can reserve exactly the width that will be
// allocated.
float ActionButton::width(const Ui& ui) const { return measure(ui).size.x; }

Response ActionButton::show(Ui& ui) const {
  const Palette& pal = ui.palette();
  const Sizes s = sizes_for(small);
  Color32 fill, outline, text;
  switch (kind) {
    case ButtonKind::Secondary: fill = Color32::transparent(); outline = pal.border_strong; text = pal.text; break;
    case ButtonKind::Primary: fill = pal.accent; outline = pal.accent; text = pal.on_accent; break;
    case ButtonKind::Ghost: fill = outline = Color32::transparent(); text = pal.text_muted; break;
    case ButtonKind::Danger: fill = pal.danger; outline = pal.danger; text = pal.on_accent; break;
  }
  const ButtonLayout lay = measure(ui);
  Response r = ui.allocate(lay.size, enabled ? Sense::Press : Sense::Hover, enabled);
  // With the label left out of the button, the tooltip is where its text appears.
  if (icon_only) show_tooltip(r, label, TooltipPlacement::BELOW);
  if (!ui.is_visible(r.rect)) return r;

  const bool pointer_hot = enabled && (r.hovered || r.pressed);
  // A selected button keeps the hover look without the pointer, but the hand cursor is left to
  // real hovering.
  if (pointer_hot || selected) {
    switch (kind) {
      case ButtonKind::Secondary: fill = pal.hover; break;
      case ButtonKind::Primary: fill = outline = pal.accent_hover; break;
      case ButtonKind::Ghost: fill = pal.hover; text = pal.text; break;
      case ButtonKind::Danger: fill = outline = mix_color(pal.danger, pal.bg, 0.9f); break;
    }
  }
  if (pointer_hot) set_cursor_hand();

  const Painter p = ui.painter().with_opacity(enabled ? 1.0f : 0.45f);
  p.rect_filled(r.rect, 6.0f, fill);
  p.rect_stroke(r.rect, 6.0f, 1.0f, outline);

  const float cy = r.rect.GetCenter().y;
  const bool square = r.rect.GetWidth() == r.rect.GetHeight() && !lay.label;
  // In a square button the icon is centred instead of starting at the margin: at 28 px wide, a 14
  // px icon begins 7 px in, not 10.
  float x = square ? r.rect.GetCenter().x - icon_width * 0.5f : r.rect.Min.x + lay.margin;
  if (icon) {
    p.glyph(*icon, font_icons(icon_width), ImVec2(x + icon_width * 0.5f, cy), text);
    x += icon_width + s.gap;
  }
  if (lay.label) {
    lay.label->paint(p, ImVec2(x, cy - lay.label->size.y * 0.5f), text);
    x += lay.label->size.x + s.gap;
  }
  if (lay.secondary) {
    // Centres the 18 px keycap on the row; rounding puts its edges on whole points.
    const float top = std::round(cy - 9.0f);
    const Rect cap(ImVec2(x, top), ImVec2(x + lay.secondary->size.x + 12.0f, top + 18.0f));
    if (kind == ButtonKind::Primary || kind == ButtonKind::Danger) {
      // Equal premultiplied channels are white at partial opacity, 89 / 255 being about 35% and
      // 217 / 255 about 85%, so the keycap takes on the button's fill colour.
      paint_keycap(p, cap, *lay.secondary, Color32::transparent(), Color32::premultiplied(89, 89, 89, 89),
                   Color32::premultiplied(217, 217, 217, 217));
    } else {
      paint_keycap(p, cap, *lay.secondary, pal.bg, pal.border, pal.text_muted);
    }
  }
  if (r.has_focus) focus_ring(p, r.rect, 6, pal.accent);
  return r;
}

}  // namespace ui_kit
