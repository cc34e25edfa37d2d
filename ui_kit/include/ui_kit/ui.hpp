#pragma once
// The kit's "UI region": a rectangle of the current ImGui window with its own layout
// direction, item spacing, id sequence and painter opacity. Widgets allocate their areas
// from it and get a Response describing the interaction with that area.

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <ui_kit/theme.hpp>

namespace ui_kit {

using Rect = ImRect;

enum class Sense : std::uint8_t {
  Hover,         // hover only
  Click,         // clicks and keyboard focus
  ClickAndDrag,  // clicks, drags and keyboard focus
  Press,         // a control that shows its focus: clicks, a stop of Tab, and Enter or Space press it
};

// What the user did with a widget's area this frame.
struct Response {
  ImGuiID id = 0;
  Rect rect;
  Sense sense = Sense::Hover;
  bool enabled = true;
  bool hovered = false;
  bool pressed = false;  // the primary button is held down on it
  bool clicked = false;  // primary click, also a keyboard activation
  bool secondary_clicked = false;
  bool double_clicked = false;
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  bool has_focus = false;
  bool gained_focus = false;
  bool lost_focus = false;
  bool changed = false;

  void mark_changed() { changed = true; }
  bool hot() const { return enabled && (hovered || pressed); }
};

enum class Direction : std::uint8_t { TopDown, LeftToRight, RightToLeft };

struct Layout {
  Direction dir = Direction::TopDown;
  bool center_cross = false;  // centre items across the main direction
  static Layout top_down() { return {Direction::TopDown, false}; }
  static Layout left_to_right(bool centred = true) { return {Direction::LeftToRight, centred}; }
  static Layout right_to_left(bool centred = true) { return {Direction::RightToLeft, centred}; }
};

// Painting with premultiplied palette colours, an opacity and pixel snapping.
struct Painter {
  ImDrawList* list = nullptr;
  float opacity = 1.0f;

  void rect_filled(const Rect& r, float radius, Color32 fill) const;
  // A stroke of width w entirely inside r (inside = true) or entirely outside it.
  void rect_stroke(const Rect& r, float radius, float w, Color32 color, bool inside = true) const;
  void line(ImVec2 a, ImVec2 b, float w, Color32 color) const;
  void circle_filled(ImVec2 c, float radius, Color32 color) const;
  // A soft drop shadow behind a rounded rectangle.
  void shadow(const Rect& r, float radius, const Shadow& s) const;
  // One glyph of a font centred on c.
  void glyph(std::string_view glyph, const FontId& font, ImVec2 c, Color32 color) const;
  Painter with_opacity(float o) const { return {list, opacity * o}; }
};

// Rounds like the kit's layout rules: halves away from zero.
inline float round_half_away(float v) { return std::round(v); }
// The y (or x) of the centre of the physical pixel row nearest to v - 0.5 points inward:
// with p pixels per point, n = round(v * p - 0.5) and the line lies at (n + 0.5) / p.
float snap_to_pixel_center(float v, float ppp);
float ppp();

class Ui {
 public:
  // A region over the current ImGui window's remaining content area, laid out top-down.
  static Ui window();
  // Commits the used rectangle to the ImGui window's layout (top-level regions only).
  void end();

  // Child region over max_rect; its id sequence starts from a salt of this region's id.
  Ui child(const Rect& max_rect, Layout layout, std::optional<ImGuiID> id_salt = std::nullopt);

  // Allocates the next area of the given size and senses interaction with it.
  Response allocate(ImVec2 size, Sense sense, bool enabled = true);
  Response allocate_with_id(ImVec2 size, Sense sense, ImGuiID id, bool enabled = true);
  // Allocates an exact rectangle (which need not follow the cursor) and senses on it.
  Response interact(const Rect& r, ImGuiID id, Sense sense, bool enabled = true);
  // Space without interaction.
  Rect allocate_space(ImVec2 size);
  void allocate_rect(const Rect& r);  // marks r as used, moves the cursor past it
  void add_space(float amount);

  ImGuiID next_auto_id();
  ImGuiID id() const { return id_; }
  ImGuiID make_id(std::string_view salt) const;

  Rect max_rect() const { return max_rect_; }
  Rect min_rect() const { return min_rect_; }  // what has been used
  Rect available_rect() const;
  ImVec2 available_size() const { return available_rect().GetSize(); }
  float available_width() const { return available_size().x; }
  ImVec2 cursor() const { return cursor_; }
  void set_cursor(ImVec2 c) { cursor_ = c; }
  void set_width(float w);
  void set_min_height(float h);
  void expand_to_include(const Rect& r);
  void set_max_rect(const Rect& r) { max_rect_ = r; }

  ImVec2 spacing{8.0f, 3.0f};  // item spacing
  bool wrap_text = false;      // the style's text wrap mode
  bool sizing_pass = false;    // the container measures its contents, nothing is shown
  // Areas this region senses take the pointer even where a child window lies over them (an
  // edge that straddles two scrolling regions).
  bool over_child_windows = false;

  Painter painter() const { return {ImGui::GetWindowDrawList(), opacity_}; }
  void multiply_opacity(float o) { opacity_ *= o; }
  bool is_visible(const Rect& r) const;
  bool is_dark() const { return ui_kit::is_dark(); }
  const Palette& palette() const { return ui_kit::palette(); }
  Layout layout() const { return layout_; }

 private:
  Ui() = default;
  Rect place(ImVec2 size);

  ImGuiID id_ = 0;
  int counter_ = 0;
  Rect max_rect_;
  Rect min_rect_;
  ImVec2 cursor_{};
  Layout layout_;
  float opacity_ = 1.0f;
  bool top_level_ = false;
  bool used_anything_ = false;
};

// The previous frame's response of a widget id, if it was allocated then.
std::optional<Response> previous_response(ImGuiID id);

// Keyboard focus (ImGui's navigation id) requests.
void request_focus(const Response& r);

// The pointer-shape request for this frame.
void set_cursor_hand();
void set_cursor_resize_horizontal();

}  // namespace ui_kit
