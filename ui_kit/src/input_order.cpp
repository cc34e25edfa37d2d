#include "ui_kit/input_order.hpp"

namespace ui_kit {

std::vector<InputEvent> InputOrder::next_frame() {
  std::size_t n = 0;
  bool pressed = false;
  for (; n < events_.size(); ++n) {
    const auto* k = std::get_if<KeyEvent>(&events_[n]);
    if (pressed) {
      // After this frame's key only releases still belong to it: its own, and those of the
      // modifiers held with it.
      if (!k || k->action != KeyEvent::Release) break;
      continue;
    }
    if (k && k->action != KeyEvent::Release && !is_modifier_(k->key)) pressed = true;
  }
  std::vector<InputEvent> out(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace ui_kit
