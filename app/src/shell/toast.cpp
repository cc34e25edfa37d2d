/*
 * Works out, frame by frame, how visible a toast is and when to repaint. The caller passes the
 * same state each frame with a clock in seconds; hovering stops the toast's ageing, and an expired
 * toast resets its state.
 */
#include "lumvar/app/shell/toast.hpp"

#include <algorithm>

namespace lumvar::app::shell {

// Bisects for the curve parameter whose x matches, then returns its y: an x of 0.3125 meets t =
// 0.5 and gives about 0.5375.
double ease(double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  constexpr double x1 = 0.25, y1 = 0.1, x2 = 0.25, y2 = 1.0;
  auto bez = [](double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1, t = 0.5;
  for (int i = 0; i < 20; ++i) {
    t = (lo + hi) / 2;
    if (bez(t, x1, x2) < x) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return bez(t, y1, y2);
}

ToastFrame toast_step(ToastState& t, double now, bool pointer_inside) {
  ToastFrame f;
  if (t.phase == ToastState::Phase::None) return f;
  if (pointer_inside) {
    if (t.phase == ToastState::Phase::Shown) {
      t.phase = ToastState::Phase::Hovered;
      t.hover_since = now;
    }
  } else if (t.phase == ToastState::Phase::Hovered) {
    // Moves the start by the time spent hovered. Shown at 10, hovered from 12 to 15, it restarts
    // at 13, so its age is still 2.
    t.shown_at += now - t.hover_since;
    t.phase = ToastState::Phase::Shown;
  }
  const bool hovered = t.phase == ToastState::Phase::Hovered;
  const double clock = hovered ? t.hover_since : now;
  const double age = clock - t.shown_at;
  const double remaining = kToastSeconds - age;
  if (remaining <= -kToastLeave) {
    t = ToastState{};
    f.repaint_after = 0;
    return f;
  }
  f.draw = true;
  if (age < kToastArrive) {
    f.visibility = static_cast<float>(ease(age / kToastArrive));
    f.repaint_after = 0;
  } else if (remaining < 0) {
    const double leaving = remaining / -kToastLeave;
    f.visibility = static_cast<float>(1 - ease(leaving / 2));
    f.repaint_after = 0;
  } else {
    f.visibility = 1;
    if (!hovered) f.repaint_after = std::max(0.0, remaining);
  }
  f.visibility = std::clamp(f.visibility, 0.0f, 1.0f);
  return f;
}

}  // namespace lumvar::app::shell
