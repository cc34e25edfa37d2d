/*
 * Draws one 24 pixel explorer row and reports what was clicked on it. The row fills up from both
 * ends: expander, lead and number push label_x to the right, while the more button, trailing items
 * and badge pull right to the left, and the label gets the space between. Hit areas are registered
 * even for rows scrolled out of view, but painting is skipped for them. The row's own hit area has
 * to come first, because the parts lying on it are registered over it.
 */
#include "lumvar/app/shell/explorer/row.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

// Both ends of the text count as boundaries. Elsewhere a byte of the form 10xxxxxx lies inside a
// UTF-8 character.
bool char_boundary(std::string_view s, std::size_t at) {
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Fades all four channels together because the result is premultiplied; lowering alpha alone would
// leave the colour too bright. A channel of 255 at 0.25 gives 63.75, rounded to 64. The cap stops
// factors above 1 from overflowing eight bits.
Color32 scaled(Color32 c, float f) {
  auto ch = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255.0f, std::round(v * f))); };
  return Color32::premultiplied(ch(c.r), ch(c.g), ch(c.b), ch(c.a));
}

}  // namespace

// Returns the byte range of the first match: "Pump Flow" with the query "flow" gives 5 and 9. The
// query must already be lower case, since only the label is folded and a capital A to Z in the
// query can never match.
std::optional<std::pair<std::size_t, std::size_t>> highlight_range(std::string_view label, std::string_view query) {
  if (query.empty()) return std::nullopt;
  std::string lower(label);
  // Folding ASCII letters alone keeps the byte count, so offsets found in lower also hold in
  // label.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const auto at = lower.find(query);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = at + query.size();
  // The caller paints the text before, in and after the match separately, so a range that splits a
  // character is refused.
  if (!char_boundary(label, at) || !char_boundary(label, end)) return std::nullopt;
  return std::pair{at, end};
}

RowResponse explorer_row(const char* id, const ExplorerRow& row) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 max(min.x + width, min.y + 24);
  const float mid = min.y + 12;
  RowResponse r;
  r.min = min;
  r.max = max;
  // Scopes the fixed ids of the row, the more button and the badge to this row.
  ImGui::PushID(id);
  bool secondary = false;
  r.clicked = paint::hit("##row", min, max, &r.hovered, &secondary);
  r.secondary = secondary;
  // The more button and the badge lie over the row and take their clicks before it.
  ImGui::SetItemAllowOverlap();
  ImVec2 more_min(max.x - 28, mid - 10), more_max(max.x - 8, mid + 10);
  bool more_hovered = false;
  if (row.more_button) {
    r.more_clicked = paint::hit("##more", more_min, more_max, &more_hovered);
    // A click on the button must not open the row as well.
    if (r.more_clicked) r.clicked = false;
  }
  // Only painting depends on this. The hit areas and the widths that place them are worked out
  // either way.
  const bool visible = ImGui::IsRectVisible(min, max);
  if (visible) {
    if (row.selected) {
      paint::fill(dl, min, max, pal.selection);
    } else if (r.hovered || more_hovered) {
      paint::fill(dl, min, max, pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250));
    }
  }
  // At indent 2 the expander starts 38 pixels in, the lead 60 and the label 80.
  float x = min.x + 6 + 16.0f * static_cast<float>(row.indent);
  // A value of 2 or more shows no arrow, yet x still moves on by 22, so such labels line up with
  // those of expandable rows.
  if (visible && row.expander < 2) {
    const std::string g = paint::glyph_text(row.expander == 1 ? 0xE06D : 0xE06F);
    const ImVec2 m = paint::measure(ui_kit::font_icons(12), g);
    paint::text(dl, ui_kit::font_icons(12), ImVec2(x + 8 - m.x / 2, mid - m.y / 2), pal.text_faint, g);
  }
  x += 22;
  if (visible) {
    if (const auto* chip = std::get_if<ChipLead>(&row.lead)) {
      paint::fill(dl, ImVec2(x, mid - 7), ImVec2(x + 14, mid + 7), chip->colour, 3);
      const ImVec2 m = paint::measure(ui_kit::font_semibold(7.5f), chip->text);
      paint::text(dl, ui_kit::font_semibold(7.5f), ImVec2(x + 7 - m.x / 2, mid - m.y / 2), Color32::rgb(21, 22, 26),
                  chip->text);
    } else if (const auto* icon = std::get_if<IconLead>(&row.lead); icon && icon->glyph) {
      const std::string g = paint::glyph_text(icon->glyph);
      const ImVec2 m = paint::measure(ui_kit::font_icons(14), g);
      paint::text(dl, ui_kit::font_icons(14), ImVec2(x + 7 - m.x / 2, mid - m.y / 2), pal.text_muted, g);
    }
  }
  float label_x = x + 20;
  // Room for the more button is kept while it is hidden, so the trailing items do not jump when
  // the pointer enters the row.
  float right = row.more_button ? more_min.x - 6 : max.x - 8;
  if (visible && row.more_button && (r.hovered || more_hovered)) {
    if (more_hovered) paint::fill(dl, more_min, more_max, pal.hover, 4);
    const std::string g = paint::glyph_text(0xE0B6);
    const ImVec2 m = paint::measure(ui_kit::font_icons(12), g);
    paint::text(dl, ui_kit::font_icons(12), ImVec2((more_min.x + more_max.x - m.x) / 2, mid - m.y / 2),
                more_hovered ? pal.text : pal.text_muted, g);
  }
  // Items run from right to left, so the first in the list sits outermost. Each case must set w to
  // the width it takes, also for a row out of view, since the badge's hit area is placed from the
  // sum.
  for (const auto& t : row.trailing) {
    float w = 0;
    switch (t.kind) {
      case 0:
        // text_right returns the left edge, so the difference is the text width. A row out of view
        // gets 0 here and is measured on the next line.
        w = right - (visible ? paint::text_right(dl, FontId::proportional(11), right, mid, pal.text_faint, t.a) : right);
        if (!visible) w = paint::measure(FontId::proportional(11), t.a).x;
        break;
      case 1:
        w = paint::measure(ui_kit::font_mono(12), t.a).x;
        if (visible) paint::text_right(dl, ui_kit::font_mono(12), right, mid, pal.text_faint, t.a);
        break;
      case 2:
      // Here a holds the icon and b the text. The icon is centred 10 pixels left of the text and
      // 16 are added for it, so a text of 20 takes 36.
      case 3: {
        const Color32 c = t.kind == 2 ? pal.danger : pal.warning;
        const float tw = paint::measure(ui_kit::font_medium(11), t.b).x;
        if (visible) {
          const float left = paint::text_right(dl, ui_kit::font_medium(11), right, mid, c, t.b);
          const ImVec2 gm = paint::measure(ui_kit::font_icons(12), t.a);
          paint::text(dl, ui_kit::font_icons(12), ImVec2(left - 10 - gm.x / 2, mid - gm.y / 2), c, t.a);
        }
        w = tw + 16;
        break;
      }
      case 4:
        w = paint::measure(ui_kit::font_medium(11), t.a).x;
        if (visible) paint::text_right(dl, ui_kit::font_medium(11), right, mid, pal.warning, t.a);
        break;
      case 5: {
        if (visible) {
          const ImVec2 gm = paint::measure(ui_kit::font_icons(12), t.a);
          paint::text(dl, ui_kit::font_icons(12), ImVec2(right - 6 - gm.x / 2, mid - gm.y / 2), t.colour, t.a);
        }
        w = 12;
        break;
      }
      case 6:
        if (visible) {
          // The halo of radius 5 reaches one pixel past either side of the 8 pixel slot.
          dl->AddCircleFilled(ImVec2(right - 4, mid), 5, ui_kit::to_im_color(scaled(t.colour, 0.25f)));
          dl->AddCircleFilled(ImVec2(right - 4, mid), 3, ui_kit::to_im_color(t.colour));
        }
        w = 8;
        break;
      default: {
        // An 8 pixel swatch and a gap of 4 go before the text, which makes the 12 added to its
        // width.
        const float tw = paint::measure(FontId::proportional(11), t.a).x;
        if (visible) {
          const float left = paint::text_right(dl, FontId::proportional(11), right, mid, pal.text_faint, t.a);
          paint::fill(dl, ImVec2(left - 12, mid - 4), ImVec2(left - 4, mid + 4), t.colour, 2);
        }
        w = tw + 12;
        break;
      }
    }
    right -= w + 6;
  }
  if (row.badge) {
    const float tw = paint::measure(ui_kit::font_medium(11), *row.badge).x;
    // The badge has 6 pixels of padding on either side of its text.
    const ImVec2 a(right - (tw + 12), mid - 9), b(right, mid + 9);
    bool badge_hovered = false;
    r.badge_clicked = paint::hit("##badge", a, b, &badge_hovered);
    if (r.badge_clicked) r.clicked = false;
    if (visible) {
      paint::fill(dl, a, b, badge_hovered ? Color32::premultiplied(10, 21, 43, 46) : Color32::premultiplied(5, 12, 24, 26), 3);
      paint::text(dl, ui_kit::font_medium(11), ImVec2(a.x + 6, mid - paint::measure(ui_kit::font_medium(11), "A").y / 2),
                  pal.accent_text, *row.badge);
    }
    right = a.x - 6;
  }
  if (visible && row.has_number) {
    const std::string n = fmt::format("{}", row.number);
    const ImVec2 m = paint::measure(ui_kit::font_mono(10.5f), n);
    // Short numbers share one width: a text of 9 pixels would need 17 and gets 20, while one of 20
    // gets 28.
    const float bw = std::max(m.x + 8, 20.0f);
    paint::fill(dl, ImVec2(label_x, mid - 8), ImVec2(label_x + bw, mid + 8),
                scaled(pal.text, row.selected ? 0.12f : 0.07f), 3);
    paint::text(dl, ui_kit::font_mono(10.5f), ImVec2(label_x + (bw - m.x) / 2, mid - m.y / 2),
                row.selected ? pal.text : pal.text_muted, n);
    label_x += bw + 6;
  }
  if (visible) {
    const FontId f = row.monospace ? ui_kit::font_mono(12.5f)
                                   : row.label_style == 1 ? ui_kit::font_medium(13) : FontId::proportional(13);
    // On a crowded row the remainder can be negative; it becomes 0, for which elide returns an
    // empty string.
    const std::string shown = paint::elide(f, row.label, std::max(right - label_x - 4, 0.0f));
    const float y = mid - paint::measure(f, "A").y / 2;
    // A shortened label gets no highlight, because the match may lie in the part that was cut.
    const auto hl = shown == row.label ? highlight_range(shown, row.query) : std::nullopt;
    if (hl) {
      // The three pieces are views into shown, so shown must outlive them.
      const std::string_view s = shown;
      const auto before = s.substr(0, hl->first), match = s.substr(hl->first, hl->second - hl->first),
                 after = s.substr(hl->second);
      float lx = label_x;
      paint::text(dl, f, ImVec2(lx, y), pal.text, before);
      lx += paint::measure(f, before).x;
      paint::text(dl, ui_kit::font_semibold(13), ImVec2(lx, y), pal.accent_text, match);
      // The match is drawn in semibold, so it is measured in that font to find where the rest
      // begins.
      lx += paint::measure(ui_kit::font_semibold(13), match).x;
      paint::text(dl, f, ImVec2(lx, y), pal.text, after);
    } else {
      paint::text(dl, f, ImVec2(label_x, y), pal.text, shown);
    }
  }
  ImGui::PopID();
  // The hit areas moved the cursor, so it is put back under the row. The empty item makes ImGui
  // count that position in the content height.
  ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
  return r;
}

}  // namespace lumvar::app::shell::explore
