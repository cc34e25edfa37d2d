#pragma once
// Keys and characters that arrive between two frames, handed to the toolkit frame by frame in
// the order they came. The toolkit keeps no order between keys inside one frame: a shortcut
// and the key typed after it would be read together, so Escape for a dialog could also close
// the palette that the next shortcut opened, or Return could run before the text typed ahead
// of it reached the field. Each frame takes the events up to and including the first press of
// a key that is not a modifier, with the releases that follow it; the rest wait for the next
// frame.

#include <functional>
#include <variant>
#include <vector>

namespace ui_kit {

struct KeyEvent {
  enum Action : int { Release = 0, Press = 1, Repeat = 2 };
  int key = 0;
  int scancode = 0;
  int action = Press;
  int mods = 0;
};

struct CharEvent {
  unsigned codepoint = 0;
};

using InputEvent = std::variant<KeyEvent, CharEvent>;

class InputOrder {
 public:
  explicit InputOrder(std::function<bool(int key)> is_modifier) : is_modifier_(std::move(is_modifier)) {}

  void push(InputEvent e) { events_.push_back(e); }
  bool empty() const { return events_.empty(); }

  // The events of the next frame, in order.
  std::vector<InputEvent> next_frame();

 private:
  std::function<bool(int)> is_modifier_;
  std::vector<InputEvent> events_;
};

}  // namespace ui_kit
