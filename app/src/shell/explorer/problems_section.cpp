/*
 * Draws the Problems panel: a fixed 36 pixel header with the number of problems and, under it, a
 * scrolling list of 44 pixel rows, one for each entry of app.servers.problems. The panel is built
 * anew from that list on each call and keeps nothing itself. A row is hit-tested first and then
 * painted, and a click leaves as a queued action that opens a tab.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/server_panel.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;
using ui_kit::FontId;

void problems_section(App& app, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = max.x - min.x;
  paint::fill(dl, min, max, pal.panel);
  dl->AddLine(ImVec2(max.x - 0.5f, min.y), ImVec2(max.x - 0.5f, max.y), ui_kit::to_im_color(pal.border));
  dl->PushClipRect(min, max, true);
  const FontId title_font = ui_kit::font_semibold(13);
  paint::text(dl, title_font, ImVec2(min.x + 12, min.y + 17.5f - paint::measure(title_font, "A").y / 2), pal.text,
              "Problems");
  paint::text_right(dl, FontId::proportional(13), max.x - 6, min.y + 17.5f, pal.text_faint,
                    fmt::format("{}", app.servers.problems.size()));
  const float y = min.y + 36;
  ImGui::SetCursorScreenPos(ImVec2(min.x, y));
  // The hit areas move the cursor down by 44 each; zero spacing makes the rows meet without gaps.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // One pixel narrower than the panel, so the rows leave the border line uncovered.
  if (ImGui::BeginChild("##problems", ImVec2(std::max(1.0f, width - 1), std::max(1.0f, max.y - y)), false)) {
    ImDrawList* cl = ImGui::GetWindowDrawList();
    const float w = ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < app.servers.problems.size(); ++i) {
      const ProblemEntry& p = app.servers.problems[i];
      const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + 44);
      // The rows share the id "##problem", so the index keeps them apart.
      ImGui::PushID(static_cast<int>(i));
      bool hovered = false;
      const bool clicked = paint::hit("##problem", a, b, &hovered);
      ImGui::PopID();
      if (hovered) paint::fill(cl, a, b, pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250));
      const char32_t icon = p.severity == 0 ? 0xE084 : p.severity == 1 ? 0xE193 : 0xE0F9;
      const Color32 icon_colour = p.severity == 0 ? pal.danger : p.severity == 1 ? pal.warning : pal.text_faint;
      const std::string g = paint::glyph_text(icon);
      const ImVec2 gm = paint::measure(ui_kit::font_icons(14), g);
      paint::text(cl, ui_kit::font_icons(14), ImVec2(a.x + 20 - gm.x / 2, a.y + 14 - gm.y / 2), icon_colour, g);
      const FontId tf = FontId::proportional(13);
      // 48 is the text inset of 36 plus 12 at the right edge.
      paint::text(cl, tf, ImVec2(a.x + 36, a.y + 14 - paint::measure(tf, "A").y / 2), pal.text,
                  paint::elide(tf, p.title, w - 48));
      // When the server is not found, the row drops the colour chip and the name, and the subtitle
      // starts at 36 instead of 50.
      const ServerEntry* row = find_server(app.servers, p.server);
      float x = a.x + 36;
      std::string second = p.subtitle;
      if (row) {
        paint::fill(cl, ImVec2(x, a.y + 27), ImVec2(x + 8, a.y + 35), row->colour, 2);
        x += 14;
        second = row->name + " \xC2\xB7 " + p.subtitle;
      }
      const FontId df = ui_kit::font_mono(11);
      paint::text(cl, df, ImVec2(x, a.y + 31 - paint::measure(df, "A").y / 2), pal.text_faint,
                  paint::elide(df, second, a.x + w - 12 - x));
      // The row's id scope is already closed here; the rectangle mixed into the tooltip id tells
      // the rows apart.
      paint::tooltip(a, b, hovered, p.detail);
      if (clicked) app.queue(action::OpenTab{problem_target(p)});
    }
  }
  // EndChild is due even when BeginChild returned false.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  dl->PopClipRect();
}

}  // namespace lumvar::app::shell::explore
