/*
 * Shows an inspector panel by filling a ui_kit::Inspector with the caller's texts and callbacks
 * and handing it to show_inspector. The body and foot callbacks and the copied flag refer to
 * locals of page_inspector, so they are valid only until it returns.
 */
#include "lumvar/app/shell/page_inspector.hpp"

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/text.hpp>
#include <ui_kit/theme.hpp>

namespace lumvar::app::shell {

ui_kit::Galley foot_galley(std::string_view text, ui_kit::Color32 colour) {
  ui_kit::LayoutJob job;
  job.append(text, 0.0f, ui_kit::TextFormat{ui_kit::FontId::proportional(11), colour});
  return ui_kit::layout(job);
}

void inspector_foot_texts(ui_kit::Ui& row, const std::string& left, const std::string& right) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const ui_kit::Galley lg = foot_galley(left, pal.text_faint);
  const ui_kit::Galley rg = foot_galley(right, pal.text_faint);
  const ui_kit::Rect lr = row.allocate_space(lg.size);
  lg.paint(row.painter(), lr.Min);
  if (right.empty()) return;
  // Pushes the right text to the far edge, less 25 points, in steps of 1/32. With 200 available, a
  // spacing of 8 and a text 50 wide the gap is 133, and the next line adds 125 of it after taking
  // off the spacing.
  const float gap = std::round(std::max(row.available_width() + row.spacing.x - rg.size.x - 24.0f - 1.0f, 0.0f) * 32) / 32;
  row.add_space(std::max(gap - row.spacing.x, 0.0f));
  const ui_kit::Rect rr = row.allocate_space(rg.size);
  rg.paint(row.painter(), rr.Min);
}

PageInspectorResult page_inspector(ImVec2 min, ImVec2 max, const PageInspector& in) {
  PageInspectorResult out;
  ui_kit::Ui root = ui_kit::Ui::window();
  const ImGuiID id = ui_kit::id_of(in.id);
  ui_kit::Ui page = root.child(ui_kit::Rect(min, max), ui_kit::Layout::top_down(), ui_kit::id_with(id, "page"));
  page.spacing = ImVec2(0, 0);
  ui_kit::Inspector insp;
  insp.palette = &ui_kit::palette();
  insp.id = id;
  insp.title = in.title;
  if (in.subtitle) insp.subtitle = *in.subtitle;
  if (in.copy_text) insp.copy_text = *in.copy_text;
  insp.copied = &out.copied;
  insp.body = [&](ui_kit::Ui& ui) {
    if (!in.body) return;
    const ImVec2 at = ui.cursor();
    const float width = ui.available_width();
    const float h = in.body(ImGui::GetWindowDrawList(), at, width);
    // The body may have moved the cursor while drawing. Both cursors go back to the start, so that
    // the space claimed below covers the body from its top.
    ImGui::SetCursorScreenPos(at);
    ui.set_cursor(at);
    // Whole points: the scroll range is measured in them, and a fraction cut off the end would
    // leave the last control short of the bottom.
    ui.allocate_space(ImVec2(width, std::max(std::ceil(h), 1.0f)));
  };
  // Custom contents win over the pair of texts when both are given.
  if (in.foot_contents) {
    insp.foot = in.foot_contents;
  } else if (in.foot) {
    insp.foot = [&](ui_kit::Ui& row) { inspector_foot_texts(row, in.foot->first, in.foot->second); };
  }
  ui_kit::show_inspector(page, insp);
  out.rest = page.max_rect();
  return out;
}

void keep_page_content(const std::string& inspector_id, float region_top, float bottom) {
  // A bottom above the region's top counts as a need of 0, not as a negative height.
  ui_kit::set_inspector_page_need(ui_kit::id_of(inspector_id), std::max(bottom - region_top, 0.0f));
}

}  // namespace lumvar::app::shell
