#include <ui_kit/ui.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>

#include "kit_state.hpp"

namespace ui_kit {

float ppp() { return pixels_per_point(); }

float snap_to_pixel_center(float v, float p) {
  const float n = std::round(v * p - 0.5f);
  return (n + 0.5f) / p;
}

// ---- Painter ---------------------------------------------------------------------------

void Painter::rect_filled(const Rect& r, float radius, Color32 fill) const {
  const auto col = to_im_color(fill, opacity);
  if (col == 0) return;
  list->AddRectFilled(r.Min, r.Max, col, radius);
}

void Painter::rect_stroke(const Rect& r, float radius, float w, Color32 color, bool inside) const {
  const auto col = to_im_color(color, opacity);
  if (col == 0 || w <= 0.0f) return;
  const float h = w * 0.5f;
  const Rect path = inside ? Rect(r.Min + ImVec2(h, h), r.Max - ImVec2(h, h))
                           : Rect(r.Min - ImVec2(h, h), r.Max + ImVec2(h, h));
  const float rad = std::max(0.0f, inside ? radius - h : radius + h);
  list->PathRect(path.Min, path.Max, rad);
  list->PathStroke(col, ImDrawFlags_Closed, w);
}

void Painter::line(ImVec2 a, ImVec2 b, float w, Color32 color) const {
  const auto col = to_im_color(color, opacity);
  if (col == 0) return;
  // Straight to the path: ImGui's AddLine shifts by half a unit, and callers already give
  // pixel centres.
  list->PathLineTo(a);
  list->PathLineTo(b);
  list->PathStroke(col, 0, w);
}

void Painter::circle_filled(ImVec2 c, float radius, Color32 color) const {
  const auto col = to_im_color(color, opacity);
  if (col == 0) return;
  list->AddCircleFilled(c, radius, col, 0);
}

void Painter::shadow(const Rect& r, float radius, const Shadow& s) const {
  if (s.color.a == 0) return;
  // ImGui has no blurred shapes: approximate the blur with nested rounded rectangles whose
  // summed coverage falls off from the shape's edge out to the blur radius. Each band between two
  // of them is painted once, in what the layers over it sum to, and only around the shape, which
  // is painted over its shadow: filled whole one over another, a dozen layers the size of a dialog
  // cost a software renderer more than the page beneath them.
  const Rect base(r.Min + ImVec2(s.offset_x - s.spread, s.offset_y - s.spread),
                  r.Max + ImVec2(s.offset_x + s.spread, s.offset_y + s.spread));
  const int steps = std::clamp(static_cast<int>(s.blur / 3.0f), 1, 12);
  const float reach = s.blur * 0.5f;
  const float alpha = static_cast<float>(s.color.a) / 255.0f;
  for (int k = 1; k <= steps; ++k) {
    const float grow = reach * static_cast<float>(k) / static_cast<float>(steps) - reach * 0.5f;
    const Rect rr(base.Min - ImVec2(grow, grow), base.Max + ImVec2(grow, grow));
    const float rounding = std::max(0.0f, radius + grow);
    // Layers k to steps lie over this band; each adds 1/steps of the colour over what is beneath.
    const float layers = static_cast<float>(steps - k + 1);
    const float fade = (1.0f - std::pow(1.0f - alpha / static_cast<float>(steps), layers)) / alpha;
    const ImU32 col = to_im_color(fade_color(s.color, fade), opacity);
    if (col == 0) continue;
    // The band reaches in to the layer inside it; the innermost one in to the shape, on its
    // farthest side, and a point past it so it meets the shape without a seam.
    float depth = reach / static_cast<float>(steps);
    if (k == 1) {
      depth = std::max({r.Min.x - rr.Min.x, r.Min.y - rr.Min.y, rr.Max.x - r.Max.x, rr.Max.y - r.Max.y}) + 1.0f;
      if (depth <= 1.0f) continue;  // the layer lies within the shape
    }
    if (depth >= 0.5f * std::min(rr.GetWidth(), rr.GetHeight())) {
      list->AddRectFilled(rr.Min, rr.Max, col, rounding);
      continue;
    }
    const ImVec2 in(depth * 0.5f, depth * 0.5f);
    list->PathRect(rr.Min + in, rr.Max - in, std::max(0.0f, rounding - depth * 0.5f));
    list->PathStroke(col, ImDrawFlags_Closed, depth);
  }
}

void Painter::glyph(std::string_view g, const FontId& font, ImVec2 c, Color32 color) const {
  const auto col = to_im_color(color, opacity);
  if (col == 0 || g.empty()) return;
  ImFont* f = font_for(font);
  const ImVec2 size = f->CalcTextSizeA(font.size, FLT_MAX, 0.0f, g.data(), g.data() + g.size());
  list->AddText(f, font.size, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f), col, g.data(), g.data() + g.size());
}

// ---- Ui ---------------------------------------------------------------------------------

Ui Ui::window() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  Ui ui;
  const ImVec2 start = w->DC.CursorPos;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ui.max_rect_ = Rect(start, start + ImVec2(std::max(0.0f, avail.x), std::max(0.0f, avail.y)));
  ui.min_rect_ = Rect(start, start);
  ui.cursor_ = start;
  // Stable per window position in content coordinates, whatever the scroll offset.
  const ImVec2 local = start - w->Pos + w->Scroll;
  ui.id_ = ImHashData(&local, sizeof(local), w->IDStack.back());
  ui.top_level_ = true;
  ui.layout_ = Layout::top_down();
  ui.spacing = ImGui::GetStyle().ItemSpacing;
  return ui;
}

void Ui::end() {
  if (!top_level_) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorPos = max_rect_.Min;
  ImGui::ItemSize(Rect(max_rect_.Min, ImMax(min_rect_.Max, max_rect_.Min)));
  top_level_ = false;
}

Ui Ui::child(const Rect& r, Layout layout, std::optional<ImGuiID> salt) {
  Ui c;
  c.max_rect_ = r;
  c.layout_ = layout;
  c.cursor_ = layout.dir == Direction::RightToLeft ? ImVec2(r.Max.x, r.Min.y) : r.Min;
  c.min_rect_ = Rect(c.cursor_, c.cursor_);
  c.id_ = salt ? id_with(id_, static_cast<int>(*salt)) : next_auto_id();
  c.spacing = spacing;
  c.wrap_text = wrap_text;
  c.sizing_pass = sizing_pass;
  c.opacity_ = opacity_;
  return c;
}

ImGuiID Ui::next_auto_id() { return id_with(id_, counter_++); }
ImGuiID Ui::make_id(std::string_view salt) const { return id_with(id_, salt); }

Rect Ui::available_rect() const {
  const float gap_x = used_anything_ ? spacing.x : 0.0f;
  const float gap_y = used_anything_ ? spacing.y : 0.0f;
  switch (layout_.dir) {
    case Direction::TopDown:
      return Rect(ImVec2(max_rect_.Min.x, cursor_.y + gap_y), ImMax(max_rect_.Max, ImVec2(max_rect_.Min.x, cursor_.y + gap_y)));
    case Direction::LeftToRight:
      return Rect(ImVec2(cursor_.x + gap_x, max_rect_.Min.y), ImMax(max_rect_.Max, ImVec2(cursor_.x + gap_x, max_rect_.Min.y)));
    case Direction::RightToLeft:
      return Rect(max_rect_.Min, ImMax(ImVec2(cursor_.x - gap_x, max_rect_.Max.y), max_rect_.Min));
  }
  return max_rect_;
}

void Ui::set_width(float w) { max_rect_.Max.x = max_rect_.Min.x + std::max(0.0f, w); }
void Ui::set_min_height(float h) {
  min_rect_.Max.y = std::max(min_rect_.Max.y, min_rect_.Min.y + h);
  max_rect_.Max.y = std::max(max_rect_.Max.y, max_rect_.Min.y + h);
}

void Ui::expand_to_include(const Rect& r) {
  if (!used_anything_ && min_rect_.GetWidth() == 0 && min_rect_.GetHeight() == 0) {
    min_rect_ = r;
  } else {
    min_rect_.Add(r);
  }
}

Rect Ui::place(ImVec2 size) {
  const Rect avail = available_rect();
  Rect r;
  switch (layout_.dir) {
    case Direction::TopDown: {
      const float x = layout_.center_cross ? avail.GetCenter().x - size.x * 0.5f : avail.Min.x;
      r = Rect(ImVec2(x, avail.Min.y), ImVec2(x + size.x, avail.Min.y + size.y));
      cursor_.y = r.Max.y;
      break;
    }
    case Direction::LeftToRight: {
      const float y = layout_.center_cross ? std::max(max_rect_.Min.y, max_rect_.GetCenter().y - size.y * 0.5f) : max_rect_.Min.y;
      r = Rect(ImVec2(avail.Min.x, y), ImVec2(avail.Min.x + size.x, y + size.y));
      cursor_.x = r.Max.x;
      break;
    }
    case Direction::RightToLeft: {
      const float y = layout_.center_cross ? std::max(max_rect_.Min.y, max_rect_.GetCenter().y - size.y * 0.5f) : max_rect_.Min.y;
      r = Rect(ImVec2(avail.Max.x - size.x, y), ImVec2(avail.Max.x, y + size.y));
      cursor_.x = r.Min.x;
      break;
    }
  }
  expand_to_include(r);
  used_anything_ = true;
  return r;
}

Rect Ui::allocate_space(ImVec2 size) { return place(size); }

void Ui::allocate_rect(const Rect& r) {
  expand_to_include(r);
  used_anything_ = true;
  switch (layout_.dir) {
    case Direction::TopDown: cursor_.y = std::max(cursor_.y, r.Max.y); break;
    case Direction::LeftToRight: cursor_.x = std::max(cursor_.x, r.Max.x); break;
    case Direction::RightToLeft: cursor_.x = std::min(cursor_.x, r.Min.x); break;
  }
}

void Ui::add_space(float amount) {
  switch (layout_.dir) {
    case Direction::TopDown: cursor_.y += amount; break;
    case Direction::LeftToRight: cursor_.x += amount; break;
    case Direction::RightToLeft: cursor_.x -= amount; break;
  }
}

bool Ui::is_visible(const Rect& r) const {
  if (sizing_pass) return false;
  const ImVec4 clip = ImGui::GetWindowDrawList()->_ClipRectStack.Size
                          ? ImGui::GetWindowDrawList()->_ClipRectStack.back()
                          : ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX);
  return r.Max.x >= clip.x && r.Min.x <= clip.z && r.Max.y >= clip.y && r.Min.y <= clip.w;
}

Response Ui::allocate(ImVec2 size, Sense sense, bool enabled) {
  return allocate_with_id(size, sense, next_auto_id(), enabled);
}

Response Ui::allocate_with_id(ImVec2 size, Sense sense, ImGuiID id, bool enabled) {
  const Rect r = place(size);
  return interact(r, id, sense, enabled);
}

Response Ui::interact(const Rect& r, ImGuiID id, Sense sense, bool enabled) {
  auto& k = detail::kit();
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.CurrentWindow;
  Response resp;
  resp.id = id;
  resp.rect = r;
  resp.sense = sense;
  resp.enabled = enabled;
  if (sizing_pass) return resp;

  const bool interactive = enabled && sense != Sense::Hover;
  ImGuiItemFlags extra = interactive ? ImGuiItemFlags_None : (ImGuiItemFlags_NoNav | ImGuiItemFlags_Disabled);
  // ImGui's Tab stops only at items marked inputable; tabbing to one that is not a text field
  // only gives it the keyboard focus, and Enter or Space presses it then.
  if (interactive && sense == Sense::Press) extra |= ImGuiItemFlags_Inputable;
  ImGui::ItemAdd(r, id, nullptr, extra);
  if (g.ActiveId == id) ImGui::KeepAliveID(id);  // a drag may leave the area

  const auto prev_it = k.prev_responses.find(id);
  const Response* prev = prev_it == k.prev_responses.end() ? nullptr : &prev_it->second;

  if (interactive) {
    bool hovered = false, held = false;
    ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
    if (sense == Sense::ClickAndDrag) flags |= ImGuiButtonFlags_PressedOnClickRelease;
    if (over_child_windows) flags |= ImGuiButtonFlags_FlattenChildren;
    resp.clicked = ImGui::ButtonBehavior(r, id, &hovered, &held, flags);
    resp.hovered = hovered || (g.HoveredId == id);
    resp.pressed = held;
    resp.secondary_clicked = resp.hovered && g.IO.MouseClicked[1];
    if (sense == Sense::ClickAndDrag) {
      // A drag begins once the pointer has moved past ImGui's drag threshold while held;
      // the release that ends it is not a click.
      const bool was_dragged = prev && prev->dragged;
      resp.dragged = held && (was_dragged || ImGui::IsMouseDragging(ImGuiMouseButton_Left));
      resp.drag_started = resp.dragged && !was_dragged;
      resp.drag_stopped = !resp.dragged && was_dragged;
      if (was_dragged) resp.clicked = false;
    }
    // Reported with the click (on release) of a press that was a double-click.
    if (resp.hovered && g.IO.MouseClicked[0]) k.double_press_id = g.IO.MouseDoubleClicked[0] ? id : 0;
    resp.double_clicked = resp.clicked && k.double_press_id == id;
    resp.has_focus = g.NavId == id && g.NavWindow == window;
    if (resp.has_focus && sense == Sense::Press && detail::take_activation_key()) resp.clicked = true;
  } else {
    // Hover sensing ignores the disabled flag we gave ImGui for navigation.
    const bool mouse_in = ImGui::IsMouseHoveringRect(r.Min, r.Max) && g.HoveredWindow == window &&
                          (g.ActiveId == 0 || g.ActiveId == id);
    resp.hovered = mouse_in;
  }
  if (prev) {
    resp.gained_focus = resp.has_focus && !prev->has_focus;
    resp.lost_focus = !resp.has_focus && prev->has_focus;
  } else {
    resp.gained_focus = resp.has_focus;
  }
  k.cur_responses[id] = resp;
  return resp;
}

std::optional<Response> previous_response(ImGuiID id) {
  auto& k = detail::kit();
  auto it = k.prev_responses.find(id);
  if (it == k.prev_responses.end()) return std::nullopt;
  return it->second;
}

void request_focus(const Response& r) {
  ImGuiContext& g = *GImGui;
  ImGui::SetFocusID(r.id, g.CurrentWindow);
  g.NavDisableHighlight = true;  // a pointer-driven focus move is not keyboard navigation
}

void set_cursor_hand() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }
void set_cursor_resize_horizontal() { ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); }

}  // namespace ui_kit
