// About OPC Lumvar: the mark, the version with its revision, what the product is for, where it
// keeps its files, and the licence notices. Both actions are queued for the App.
#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/store/crash_report.hpp"

namespace lumvar::app::shell::dialogs {

std::string about_version_line() {
  return fmt::format("Version {} ({})", store::app_version(), store::build_revision());
}

// Draws the dialog for one frame and returns whether it should stay open, so the caller has to
// keep the result. A closing frame is still drawn to the end, because end_card has to match
// begin_card.
bool draw_about(App& app, ImVec2 screen) {
  using ui_kit::ActionButton;
  using ui_kit::FontId;
  using ui_kit::Rect;
  using ui_kit::Ui;
  const auto& pal = ui_kit::palette();
  Card card = begin_card("##lumvar-about", screen, 460, 330, "About OPC Lumvar", icon(0xE0F9), pal.text_muted, true);
  // Starts from the card's own ways of closing; the Close button in the footer can also turn it
  // false.
  bool open = !(card.close_clicked || card.dismissed);
  Ui ui = Ui::window();
  Ui body = ui.child(Rect(card.body.Min + ImVec2(22, 18), card.body.Max - ImVec2(22, 18)), ui_kit::Layout::top_down(),
                     ImGui::GetID("about-body"));
  body.spacing = ImVec2(8, 12);
  {
    // Painting does not move the layout on, so the mark and the two lines are placed by hand and
    // allocate_rect then reserves their 48 of height. Without that the paragraph would be drawn
    // over them. The text starts at 62: the mark's 48 plus a gap of 14.
    const Rect a = body.available_rect();
    draw_app_mark(ImGui::GetWindowDrawList(), a.Min, a.Min + ImVec2(48, 48));
    const auto name = ui_kit::layout_text("OPC Lumvar", ui_kit::font_semibold(18), pal.text, a.GetWidth() - 62);
    name->paint(body.painter(), ImVec2(a.Min.x + 62, a.Min.y + 4));
    const auto version = ui_kit::layout_text(about_version_line(), FontId::monospace(12), pal.text_muted, a.GetWidth() - 62);
    version->paint(body.painter(), ImVec2(a.Min.x + 62, a.Min.y + 6 + name->size.y));
    body.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 48)));
  }
  ui_kit::paragraph(body,
                    "A desktop OPC UA client that shows what the session negotiated and what each service call carried.",
                    FontId::proportional(13), pal.text_muted);
  // Lays out one row 20 high: the label on the left, and the rest from 90 onwards handed to the
  // callback. Space is reserved after both are painted, so a callback should stay inside the
  // rectangle it gets.
  auto info_row = [&](std::string_view label, const std::function<void(const Rect&)>& value) {
    const Rect a = body.available_rect();
    const auto lg = ui_kit::layout_text(label, FontId::proportional(12), pal.text_muted, 84);
    // Centres the label in the row, and rounding keeps the text on whole pixels: a height of 15
    // gives an offset of 2.5 before rounding.
    lg->paint(body.painter(), ImVec2(a.Min.x, std::round(a.Min.y + (20 - lg->size.y) / 2)));
    value(Rect(ImVec2(a.Min.x + 90, a.Min.y), ImVec2(a.Max.x, a.Min.y + 20)));
    body.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 20)));
  };
  info_row("Website", [&](const Rect& r) {
    std::string_view shown = kWebsiteUrl;
    // Shows the address without its scheme. This counts on kWebsiteUrl containing "//".
    shown.remove_prefix(shown.find("//") + 2);
    const auto g = ui_kit::layout_text(shown, FontId::proportional(13), pal.accent_text, r.GetWidth());
    const ImVec2 at(r.Min.x, std::round(r.Min.y + (20 - g->size.y) / 2));
    g->paint(body.painter(), at);
    // Only the width of the text reacts to the mouse, not the whole row.
    const Rect hit(r.Min, ImVec2(r.Min.x + g->size.x, r.Max.y));
    auto resp = body.interact(hit, body.make_id("about-website"), ui_kit::Sense::Click);
    if (resp.hovered) {
      ui_kit::set_cursor_hand();
      const float y = at.y + g->size.y;
      ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + g->size.x, y), ui_kit::to_im_color(pal.accent_text));
    }
    if (resp.clicked) app.queue(action::OpenWebsite{});
  });
  // Without a data directory the row is left out, and the callback relies on this check when it
  // dereferences data_dir.
  if (app.data_dir) {
    info_row("Files", [&](const Rect& r) {
      const auto g = ui_kit::layout_text(home_relative_path(*app.data_dir), FontId::proportional(12), pal.text, r.GetWidth());
      const Rect hit(r.Min, ImVec2(r.Min.x + g->size.x, r.Max.y));
      g->paint(body.painter(), ImVec2(r.Min.x, std::round(r.Min.y + (20 - g->size.y) / 2)));
      auto resp = body.interact(hit, body.make_id("about-files"), ui_kit::Sense::Click);
      if (resp.hovered) ui_kit::set_cursor_hand();
      ui_kit::show_tooltip(resp, "Show the settings, logs and crash reports in the file manager",
                           ui_kit::TooltipPlacement::BELOW);
      // The row shows the shortened path, but the action gets the full one.
      if (resp.clicked) app.queue(action::RevealPath{app.data_dir->string()});
    });
  }
  Ui footer = ui.child(Rect(card.footer.Min + ImVec2(18, 0), card.footer.Max - ImVec2(14, 0)),
                       ui_kit::Layout::right_to_left(), ImGui::GetID("about-footer"));
  const std::string doc = icon(0xE0CC);
  ActionButton notices{"Open source licences"};
  notices.icon = doc;
  ActionButton close{"Close"};
  close.kind = ui_kit::ButtonKind::Ghost;
  // The layout runs from right to left, so the button shown first sits at the right edge and Close
  // to its left. Opening the notices leaves open as it was.
  if (notices.show(footer).clicked) app.queue(action::OpenLicenceNotices{});
  if (close.show(footer).clicked) open = false;
  end_card();
  return open;
}

}  // namespace lumvar::app::shell::dialogs
