#pragma once
// Keys, characters and mouse buttons that arrive between two frames, handed to the toolkit frame
// by frame in the order they came. The toolkit keeps no order between inputs inside one frame: a
// shortcut and the key typed after it would be read together, so Escape for a dialog could also
// close the palette that the next shortcut opened, Return could run before the text typed ahead
// of it reached the field, and a click could land before the keys typed ahead of it.
//
// A frame takes text keys (printable keys without Control, Alt or Super, and Shift) and their
// characters together, as many as came, so typing keeps up with a slow frame. Any other press — a
// shortcut, Return, Escape, an arrow, Control after text, a mouse button — ends the share: it goes
// with the releases that follow it, and never in a frame with text before it. A press released in
// its own frame is held down for that frame, so the same key or button pressed again next gets an
// empty frame first, and one released and pressed again in the same share is split at the press:
// the toolkit sees it up between the two (a double click, Down twice). A mouse button is pressed
// only in a frame after one without input: what the input before it opened is drawn by then, and
// the press lands on that.

#include <array>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

struct ImGuiIO;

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

// A mouse button with the pointer's place when it changed: delivered late, the click still lands
// where it was made.
struct MouseButtonEvent {
  int button = 0;
  int action = KeyEvent::Press;
  int mods = 0;
  double x = 0;
  double y = 0;
};

using InputEvent = std::variant<KeyEvent, CharEvent, MouseButtonEvent>;

class InputOrder {
 public:
  // is_modifier(key): Shift, Control, Alt, Super. is_text(key, mods): a key that only types (Shift
  // included); it is asked first.
  InputOrder(std::function<bool(int key)> is_modifier, std::function<bool(int key, int mods)> is_text)
      : is_modifier_(std::move(is_modifier)), is_text_(std::move(is_text)) {}

  void push(InputEvent e) { events_.push_back(e); }
  bool empty() const { return events_.empty(); }

  // The events of the next frame, in order; empty when the toolkit needs a frame with a key or
  // button up before it is pressed again.
  std::vector<InputEvent> next_frame();

 private:
  struct Held {
    bool mouse;
    int code;
    bool operator==(const Held&) const = default;
  };
  std::function<bool(int)> is_modifier_;
  std::function<bool(int, int)> is_text_;
  std::vector<InputEvent> events_;
  std::vector<Held> released_with_press_;  // in the share handed out last
  bool input_last_frame_ = false;          // the frame handed out last showed the toolkit input
};

// The mouse buttons as the replayed events leave them, for the toolkit's frame: the backend's own
// view (the buttons down now) would put a click before the keys still waiting. A press released in
// its own share is held down for that frame and seen up in the next, where it was released: a click
// delivered late is a click on what it was made on, wherever the pointer has gone since.
class MouseReplay {
 public:
  // Starts this frame's share of the input.
  void begin_share();
  // A mouse button event of this frame's share.
  void take(const MouseButtonEvent& e);
  // After the backend's new frame, which polled the buttons and the pointer as they are now.
  void apply(ImGuiIO& io) const;

 private:
  static constexpr std::size_t kButtons = 5;
  std::array<bool, kButtons> down_{};
  std::array<bool, kButtons> pressed_{};  // pressed in this frame's share, held down for it
  std::optional<std::array<float, 2>> at_;  // where the pointer is for this frame
};

// Takes this frame's press of `key` (a repeat too, with `repeat`) away from the widgets drawn
// after the caller; false when the key was not pressed.
bool take_key_press(int key, bool repeat);

// After the frame that held a press down: the key as its events have left it so far. A key still
// down is not pressed again in the next frame, also when take_key_press took its press.
void give_back_held_key(ImGuiIO& io, int key, bool still_down);

}  // namespace ui_kit
