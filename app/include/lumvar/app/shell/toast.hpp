#pragma once
// The notice toast's timing: four seconds on screen (time under the pointer not counted),
// 0.4 s arrival and 0.2 s departure with the CSS "ease" curve.

#include <optional>
#include <string>

#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {

struct Notice {
  std::string title;
  std::string detail;
  std::string glyph;
};

struct ToastState {
  enum class Phase : std::uint8_t { None, Shown, Hovered };
  Phase phase = Phase::None;
  double hover_since = 0;
  std::string title;
  std::string detail;
  std::optional<ui_kit::Color32> colour;
  std::string glyph;
  double shown_at = 0;
};

// What one frame does with the toast.
struct ToastFrame {
  bool draw = false;
  float visibility = 0;  // 0..1: slide and opacity
  std::optional<double> repaint_after;  // seconds; 0 = next frame
};

// Cubic Bézier (0.25, 0.1), (0.25, 1.0), solved by 20 bisection steps.
double ease(double x);
// Advances the toast to `now` (UI clock, seconds) with the pointer inside it or not.
ToastFrame toast_step(ToastState& t, double now, bool pointer_inside);

inline constexpr double kToastSeconds = 4.0;
inline constexpr double kToastArrive = 0.4;
inline constexpr double kToastLeave = 0.2;

}  // namespace lumvar::app::shell
