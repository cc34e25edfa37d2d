/*
 * Places and draws a resizable panel beside the page, or under it when the window is narrow.
 * show_inspector first applies what the edge strip reported earlier, works out the panel's
 * rectangle, draws the contents through Inspector::show, shrinks the caller's Ui to what is left,
 * and registers the strip again for the next frame. Sizes, the drag in progress and the last
 * placement are kept in memory() between frames. The foot's height and the page's need are known
 * only after layout, so they are stored when measured and a changed value can request a discard.
 */
#include <ui_kit/inspector.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/widgets.hpp>

#include "widget_util.hpp"

namespace ui_kit {

namespace {
// These four ids include no inspector id, so inspectors share one width, one height and one drag
// record for each direction. Values belonging to a single inspector are keyed with id_with
// instead.
ImGuiID width_key() { return id_of("lumvar-ui-inspector-width"); }
ImGuiID drag_key() { return id_of("lumvar-ui-inspector-drag"); }
ImGuiID height_key() { return id_of("lumvar-ui-inspector-height"); }
ImGuiID height_drag_key() { return id_of("lumvar-ui-inspector-height-drag"); }
// ImGui marks an absent pointer with a hugely negative but finite position, so the finite checks
// alone would not catch it.
bool pointer_known() {
  const ImVec2 m = ImGui::GetIO().MousePos;
  return std::isfinite(m.x) && std::isfinite(m.y) && ImGui::IsMousePosValid(&m);
}
}  // namespace

// NaN would slip through the comparisons in clamp, so non-finite widths are turned into the
// default first.
float inspector_clamp_width(float width) {
  if (!std::isfinite(width)) return INSPECTOR_DEFAULT_WIDTH;
  return std::round(std::clamp(width, INSPECTOR_MIN_WIDTH, INSPECTOR_MAX_WIDTH));
}

std::optional<float> inspector_stored_width() { return memory().get<float>(width_key()); }

// Gives the width to draw now. The panel's right edge is fixed, so moving the pointer left widens
// it: a start width of 300 at x = 900 with the pointer at 880 gives 320 before clamping. The drag
// record counts only while its handle was last reported as dragged or just released; otherwise the
// committed width holds.
float inspector_live_width() {
  const float committed = inspector_stored_width().value_or(INSPECTOR_DEFAULT_WIDTH);
  const auto drag = memory().get<InspectorDrag>(drag_key());
  if (!drag) return committed;
  const auto prev = previous_response(drag->handle);
  if (!prev || !(prev->dragged || prev->drag_stopped) || !pointer_known()) return committed;
  return inspector_clamp_width(drag->start_width - (ImGui::GetIO().MousePos.x - drag->start_x));
}

void set_inspector_width(float width) {
  const float w = inspector_clamp_width(width);
  // Compared after clamping and against the default when nothing is stored, so choosing the
  // default on a fresh state neither writes nor repaints.
  if (w == inspector_stored_width().value_or(INSPECTOR_DEFAULT_WIDTH)) return;
  memory().set<float>(width_key(), w);
  request_repaint();
}

// Gives the height of a panel under the page. Without a finite chosen height it takes 45 percent,
// so 600 available gives 270, raised to fit header and foot if needed. A chosen height is clamped
// so that the page keeps its minimum where there is room. In both cases the result stays within
// the available height.
float inspector_stacked_size(float available_height, float foot_height, std::optional<float> chosen_height,
                             float page_need) {
  const float h = std::max(0.0f, available_height);
  const float least = foot_height + INSPECTOR_HEADER_HEIGHT;
  const float lowest = least + INSPECTOR_MIN_BODY_HEIGHT;
  float size = 0;
  if (!chosen_height || !std::isfinite(*chosen_height)) {
    size = std::min(std::max(std::round(0.45f * h), least), h);
  } else {
    // In a short window the page's minimum would push the upper bound below the lower one, which
    // std::clamp does not allow; the max keeps them in order.
    const float highest = std::max(h - INSPECTOR_PAGE_MIN_HEIGHT, lowest);
    size = std::min(std::round(std::clamp(*chosen_height, lowest, highest)), h);
  }
  // A need that is non-finite, zero or negative leaves the size alone. Otherwise 600 available and
  // a need of 400 cut 270 down to 200, provided the panel's own minimum is no higher. The min with
  // lowest keeps this step from enlarging a panel that was already smaller.
  if (!std::isfinite(page_need) || page_need <= 0) return size;
  // The page's main content first: the panel gives way to it, but never below its own least.
  return std::max(std::min(size, std::floor(h - page_need)), std::min(size, lowest));
}

void set_inspector_page_need(ImGuiID inspector_id, float height) {
  const ImGuiID key = id_with(inspector_id, "page-need");
  const float kept = memory().get<float>(key).value_or(0.0f);
  // The half-unit tolerance keeps small measuring differences from requesting a new layout again
  // and again.
  if (std::fabs(height - kept) <= 0.5f) return;
  memory().set<float>(key, height);
  // Beside the page the need changes nothing; under it the panel is placed again.
  const auto placed = inspector_placement(inspector_id);
  if (placed && placed->stacked) request_discard("inspector page need measured");
}

std::optional<float> inspector_stored_height() { return memory().get<float>(height_key()); }

// The drag record is shared in shape with the width drag: here start_width holds the starting
// height and start_x the pointer's y. The result is not clamped, because the limits depend on the
// space that only the caller of inspector_stacked_size knows. Empty means that no height has been
// chosen.
std::optional<float> inspector_live_height() {
  const auto stored = inspector_stored_height();
  const auto drag = memory().get<InspectorDrag>(height_drag_key());
  if (!drag) return stored;
  const auto prev = previous_response(drag->handle);
  if (!prev || !(prev->dragged || prev->drag_stopped) || !pointer_known()) return stored;
  return std::round(drag->start_width - (ImGui::GetIO().MousePos.y - drag->start_x));
}

// An empty or non-finite height removes the stored one, which returns the panel to its default
// share. Negative heights become 0.
void set_inspector_height(std::optional<float> height) {
  if (height && !std::isfinite(*height)) height.reset();
  if (height) height = std::round(std::max(*height, 0.0f));
  if (height == inspector_stored_height()) return;
  if (height) {
    memory().set<float>(height_key(), *height);
  } else {
    memory().remove<float>(height_key());
  }
  request_repaint();
}

// Anchors the foot to the panel's bottom using the height measured earlier, which is 0 the first
// time. The column is 4096 high so that the content takes its natural height and can be measured.
// foot_top is handed back as the place where the body must end.
void show_inspector_foot(Ui& ui, Inspector& insp, const Rect& r, float body_top, float& foot_top) {
  const Palette& pal = *insp.palette;
  foot_top = std::max(r.Max.y - insp.foot_height, body_top);
  Ui column = ui.child(Rect(ImVec2(r.Min.x + 12.0f, foot_top + 7.0f),
                            ImVec2(r.Min.x + 12.0f + std::max(r.GetWidth() - 24.0f, 0.0f), foot_top + 7.0f + 4096.0f)),
                       Layout::top_down(), id_with(insp.id, "foot"));
  Ui row = column.child(column.max_rect(), Layout::left_to_right(false));
  row.spacing.x = 12.0f;
  insp.foot(row);
  column.allocate_rect(row.min_rect());
  // The 14 is the 7 of padding above the content plus 7 below it.
  const float measured = column.min_rect().GetHeight() + 14.0f;
  const float y = snap_to_pixel_center(foot_top + 0.5f, ppp());
  ui.painter().line(ImVec2(r.Min.x, y), ImVec2(r.Max.x, y), 1.0f / ppp(), pal.border_subtle);
  if (std::fabs(measured - insp.foot_height) > 0.5f) {
    memory().set<float>(insp.foot_height_id, measured);
    request_discard("inspector foot measured");
  }
}

// Draws header, foot and body in that order, because the body's height is what the other two leave
// over. The stacked flag, the foot height and its id must be set beforehand, as show_inspector
// does.
void Inspector::show(Ui& ui) {
  const Palette& pal = *palette;
  const Rect r = ui.max_rect();
  const Painter p = ui.painter();
  const float px = ppp();
  if (stacked) {
    const float y = snap_to_pixel_center(r.Min.y + 0.5f, px);
    p.line(ImVec2(r.Min.x, y), ImVec2(r.Max.x, y), 1.0f / px, pal.border);
  } else {
    const float x = snap_to_pixel_center(r.Min.x + 0.5f, px);
    p.line(ImVec2(x, r.Min.y), ImVec2(x, r.Max.y), 1.0f / px, pal.border);
  }
  // Header.
  const Rect header = ui.allocate_space(ImVec2(ui.available_width(), INSPECTOR_HEADER_HEIGHT));
  const float hy = snap_to_pixel_center(header.Max.y - 0.5f, px);
  p.line(ImVec2(header.Min.x, hy), ImVec2(header.Max.x, hy), 1.0f / px, pal.border_subtle);
  Ui row = ui.child(Rect(header.Min + ImVec2(12, 0), header.Max - ImVec2(6, 1)), Layout::left_to_right(true),
                    id_with(id, "header"));
  row.spacing.x = 6.0f;
  const Galley tg = detail::one_line(title, font_semibold(13), pal.text);
  const Rect tr = row.allocate_space(tg.size);
  tg.paint(row.painter(), tr.Min);
  if (subtitle) {
    LayoutJob job;
    job.append(*subtitle, 0.0f, TextFormat{FontId::monospace(11), pal.text_faint});
    // The subtitle wraps 32 short of the row's end to leave room for the 24-wide copy button.
    job.wrap_width = std::max(row.available_width() - 32.0f, 0.0f);
    const Galley sg = layout(job);
    const Rect sr = row.allocate_space(sg.size);
    sg.paint(row.painter(), sr.Min);
  }
  if (copy_text) {
    Ui rtl = row.child(row.available_rect(), Layout::right_to_left(true));
    const Response c = icon_button(rtl, "\xEE\x82\x9E", "Copy", 24.0f);
    if (c.clicked) {
      ImGui::SetClipboardText(std::string(*copy_text).c_str());
      // The flag is only ever raised here, so resetting it is up to its owner.
      if (copied) *copied = true;
    }
  }
  const float body_top = std::min(ui.cursor().y, r.Max.y);
  float foot_top = r.Max.y;
  if (foot) show_inspector_foot(ui, *this, r, body_top, foot_top);
  const float bottom = foot ? foot_top : r.Max.y;
  const ImGuiID placement_key = id_with(id, "placement");
  // The stored placement already holds this frame's panel rectangle and stacked flag from
  // show_inspector, so it is updated rather than replaced. The body fields are cleared first, so a
  // body that is not drawn does not leave its old rectangle behind.
  InspectorPlacement placed = memory().get<InspectorPlacement>(placement_key).value_or(InspectorPlacement{});
  placed.body = Rect();
  placed.body_window = 0;
  placed.last_control.reset();
  if (bottom - body_top < 16.0f || ui.sizing_pass) {
    memory().set<InspectorPlacement>(placement_key, placed);
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(r.Min.x, body_top));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild(id_with(id, "body-scroll"), ImVec2(r.GetWidth(), bottom - body_top), false);
  ImGuiContext& g = *GImGui;
  // Comparing the last item's id before and after the body tells whether the body submitted an
  // item with an id of its own. The check has to come before EndChild, which submits the child
  // window itself as an item.
  const ImGuiID item_before = g.LastItemData.ID;
  Ui body_ui = Ui::window();
  if (body) body(body_ui);
  if (g.LastItemData.ID != item_before && g.LastItemData.ID != 0) placed.last_control = g.LastItemData.Rect;
  body_ui.end();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Position, scroll and content size are read while the child is still the current window, so
  // this must stay ahead of EndChild.
  placed.body = Rect(w->Pos, w->Pos + w->Size);
  placed.body_window = w->ID;
  placed.scroll_y = w->Scroll.y;
  placed.scroll_max_y = w->ScrollMax.y;
  placed.content_height = w->ContentSize.y;
  ImGui::EndChild();
  ImGui::PopStyleColor();
  memory().set<InspectorPlacement>(placement_key, placed);
}

std::optional<InspectorPlacement> inspector_placement(ImGuiID inspector_id) {
  return memory().get<InspectorPlacement>(id_with(inspector_id, "placement"));
}

void show_inspector(Ui& ui, Inspector& insp) {
  const Palette& pal = *insp.palette;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The choice rests on the content width of the whole window, not on the space left in ui.
  insp.stacked = window->ContentRegionRect.GetWidth() <= INSPECTOR_STACK_WIDTH;
  insp.foot_height_id = id_with(insp.id, "foot-height");
  insp.foot_height = memory().get<float>(insp.foot_height_id).value_or(0.0f);
  insp.page_need = memory().get<float>(id_with(insp.id, "page-need")).value_or(0.0f);
  const ImGuiID handle = id_with(insp.id, "resize-handle");

  if (!insp.stacked) {
    // The handle is registered at the end of this function, so what is read here comes from an
    // earlier frame. Acting on it before the panel is measured lets a finished drag or a reset
    // take effect in this frame's layout.
    if (const auto prev = previous_response(handle)) {
      if (prev->drag_started && pointer_known()) {
        memory().set<InspectorDrag>(drag_key(), InspectorDrag{handle, inspector_stored_width().value_or(
                                                                          INSPECTOR_DEFAULT_WIDTH),
                                                             // where the press began, so the edge
                                                             // follows the pointer exactly
                                                             ImGui::GetIO().MouseClickedPos[0].x});
      }
      if (prev->drag_stopped) {
        // The live width is computed from the drag record, so it must be committed before the
        // record is removed; the other way round, the panel would jump back to its old width.
        set_inspector_width(inspector_live_width());
        memory().remove<InspectorDrag>(drag_key());
      } else if (prev->clicked && prev->double_clicked) {
        set_inspector_width(INSPECTOR_DEFAULT_WIDTH);
      }
    }
  }

  const Rect avail = ui.available_rect();
  const ImGuiID edge = id_with(insp.id, "resize-edge");
  if (insp.stacked) {
    if (const auto prev = previous_response(edge)) {
      if (prev->drag_started && pointer_known()) {
        // The drag starts from the height shown, which is the default share until one is kept.
        const auto last = inspector_placement(insp.id);
        const float shown = last ? last->panel.GetHeight()
                                 : inspector_stacked_size(avail.GetHeight(), insp.foot_height, inspector_stored_height(),
                                                          insp.page_need);
        memory().set<InspectorDrag>(height_drag_key(), InspectorDrag{edge, shown, ImGui::GetIO().MouseClickedPos[0].y});
      }
      if (prev->drag_stopped) {
        // Kept as shown: clamped to what this window could give it.
        set_inspector_height(
            inspector_stacked_size(avail.GetHeight(), insp.foot_height, inspector_live_height(), insp.page_need));
        memory().remove<InspectorDrag>(height_drag_key());
      } else if (prev->clicked && prev->double_clicked) {
        set_inspector_height(std::nullopt);
      }
    }
  }
  Rect panel;
  if (insp.stacked) {
    const float size =
        inspector_stacked_size(avail.GetHeight(), insp.foot_height, inspector_live_height(), insp.page_need);
    panel = Rect(ImVec2(avail.Min.x, avail.Max.y - size), avail.Max);
  } else {
    const float size = std::max(0.0f, std::min(inspector_live_width(), avail.GetWidth()));
    panel = Rect(ImVec2(avail.Max.x - size, avail.Min.y), avail.Max);
  }
  const Painter p = ui.painter();
  p.rect_filled(panel, 0.0f, pal.bg);
  {
    const ImGuiID key = id_with(insp.id, "placement");
    InspectorPlacement placed = memory().get<InspectorPlacement>(key).value_or(InspectorPlacement{});
    placed.panel = panel;
    placed.stacked = insp.stacked;
    memory().set<InspectorPlacement>(key, placed);
  }

  // ImGui's pop takes the window's item clip from the draw list's stack, which holds clips a
  // caller pushed on the draw list alone; the item clip it had before is put back, or the
  // caller's later widgets outside that clip would be skipped.
  const ImRect item_clip = window->ClipRect;
  ImGui::PushClipRect(panel.Min, panel.Max, true);
  if (insp.stacked) {
    Ui pu = ui.child(panel, Layout::top_down(), id_with(insp.id, "panel"));
    pu.spacing = ImVec2(0, 0);
    insp.show(pu);
  } else {
    // The contents keep the full live width even when the panel had to be narrower. The clip cuts
    // off the overhang, so the layout inside is not squeezed.
    const Rect contents(panel.Min, ImVec2(panel.Min.x + inspector_live_width(), panel.Max.y));
    Ui pu = ui.child(contents, Layout::top_down(), id_with(insp.id, "panel"));
    pu.spacing = ImVec2(0, 0);
    insp.show(pu);
  }
  ImGui::PopClipRect();
  window->ClipRect = item_clip;

  // What is left of the region is the page's.
  Rect rest = ui.max_rect();
  if (insp.stacked) {
    rest.Max.y = panel.Min.y;
  } else {
    rest.Max.x = panel.Min.x;
  }
  ui.set_max_rect(rest);

  if (insp.stacked) {
    // The strip is 7 thick, 4 on the page's side and 3 on the panel's, so the edge can be grabbed
    // from either.
    const Rect strip(ImVec2(panel.Min.x, panel.Min.y - 4.0f), ImVec2(panel.Max.x, panel.Min.y + 3.0f));
    const bool over = ui.over_child_windows;
    ui.over_child_windows = true;
    const Response h = ui.interact(strip, edge, Sense::ClickAndDrag);
    ui.over_child_windows = over;
    show_tooltip(h, "Drag to resize - double-click to reset", TooltipPlacement::BELOW);
    if (h.hovered || h.dragged) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    const float anim = animate_bool(id_with(edge, "hover"), h.hovered || h.dragged, 0.15f);
    // Hovering fades the strip in to at most 0.6, while dragging shows it at full strength at
    // once.
    const float intensity = h.dragged ? 1.0f : 0.6f * anim;
    if (intensity > 0.0f) p.rect_filled(strip, 0.0f, fade_color(pal.accent, intensity));
  } else {
    const Rect strip(ImVec2(panel.Min.x - 4.0f, panel.Min.y), ImVec2(panel.Min.x + 3.0f, panel.Max.y));
    // The strip straddles the page's edge and the panel's body, both child windows of their own.
    const bool over = ui.over_child_windows;
    ui.over_child_windows = true;
    // Must use the same id that is looked up at the top of the function, or drags would never be
    // noticed.
    const Response h = ui.interact(strip, handle, Sense::ClickAndDrag);
    ui.over_child_windows = over;
    show_tooltip(h, "Drag to resize - double-click to reset", TooltipPlacement::BELOW);
    if (h.hovered || h.dragged) set_cursor_resize_horizontal();
    const float anim = animate_bool(id_with(handle, "hover"), h.hovered || h.dragged, 0.15f);
    const float intensity = h.dragged ? 1.0f : 0.6f * anim;
    if (intensity > 0.0f) p.rect_filled(strip, 0.0f, fade_color(pal.accent, intensity));
  }
}

}  // namespace ui_kit
