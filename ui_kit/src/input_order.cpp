#include "ui_kit/input_order.hpp"

#include <algorithm>

#include <imgui.h>

namespace ui_kit {

namespace {

enum class Kind { Character, Release, Modifier, Text, Ordered };

}  // namespace

std::vector<InputEvent> InputOrder::next_frame() {
  auto kind = [this](const InputEvent& e) {
    if (const auto* k = std::get_if<KeyEvent>(&e)) {
      if (k->action == KeyEvent::Release) return Kind::Release;
      if (is_text_(k->key, k->mods)) return Kind::Text;
      return is_modifier_(k->key) ? Kind::Modifier : Kind::Ordered;
    }
    if (const auto* m = std::get_if<MouseButtonEvent>(&e)) {
      return m->action == KeyEvent::Release ? Kind::Release : Kind::Ordered;
    }
    return Kind::Character;
  };
  auto which = [](const InputEvent& e) {
    if (const auto* m = std::get_if<MouseButtonEvent>(&e)) return Held{true, m->button};
    if (const auto* k = std::get_if<KeyEvent>(&e)) return Held{false, k->key};
    return Held{false, -1};
  };
  auto among = [](const std::vector<Held>& list, const Held& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
  };
  auto mouse_press = [&](const InputEvent& e) {
    return std::holds_alternative<MouseButtonEvent>(e) && kind(e) == Kind::Ordered;
  };
  // The frame in which a press held last frame is seen released is a frame of input too.
  const bool release_shown = !released_with_press_.empty();
  std::size_t n = 0;
  bool text = false;
  std::optional<Held> ordered;  // this frame's press
  std::vector<Held> released;   // keys and buttons let go in this frame
  for (; n < events_.size(); ++n) {
    const Kind k = kind(events_[n]);
    if (ordered) {
      // After this frame's press only releases still belong to it: its own, and those of the
      // modifiers held with it.
      if (k != Kind::Release) break;
      released.push_back(which(events_[n]));
      continue;
    }
    // Text read in the same frame as a shortcut or a click would be taken as if it came after
    // it (or, with a modifier now down, as a shortcut of its own).
    if (text && (k == Kind::Modifier || k == Kind::Ordered)) break;
    if (k == Kind::Release) released.push_back(which(events_[n]));
    if (k == Kind::Text) text = true;
    if (k == Kind::Ordered) {
      const Held h = which(events_[n]);
      // Pressed again while the toolkit has not yet seen it up: the release needs a frame first.
      if (among(released, h)) break;
      // What the last frame's input asked for is applied after it and drawn in the next one;
      // the toolkit finds the window under the pointer from the frame before. A press in the
      // frame right after input would meet the layout from before that input: a page just
      // opened has its own place for the pointer only one frame later.
      if (mouse_press(events_[n]) && input_last_frame_) break;
      if (n == 0 && among(released_with_press_, h)) {
        released_with_press_.clear();
        input_last_frame_ = true;
        return {};
      }
      ordered = h;
    }
  }
  released_with_press_.clear();
  if (ordered && among(released, *ordered)) released_with_press_.push_back(*ordered);
  input_last_frame_ = n > 0 || release_shown;
  std::vector<InputEvent> out(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void MouseReplay::begin_share() {
  bool released_with_press = false;
  for (std::size_t b = 0; b < kButtons; ++b) released_with_press = released_with_press || (pressed_[b] && !down_[b]);
  pressed_.fill(false);
  // The release is seen in this frame: at the place it was made, as the press was.
  if (!released_with_press) at_.reset();
}

void MouseReplay::take(const MouseButtonEvent& e) {
  if (e.button < 0 || e.button >= static_cast<int>(kButtons)) return;
  const auto b = static_cast<std::size_t>(e.button);
  const bool press = e.action != KeyEvent::Release;
  down_[b] = press;
  if (press) pressed_[b] = true;
  at_ = std::array{static_cast<float>(e.x), static_cast<float>(e.y)};
}

void MouseReplay::apply(ImGuiIO& io) const {
  for (std::size_t b = 0; b < kButtons; ++b) io.MouseDown[b] = down_[b] || pressed_[b];
  if (at_) io.MousePos = ImVec2((*at_)[0], (*at_)[1]);
}

namespace {

bool valid_key(const ImGuiIO& io, int key) { return key >= 0 && key < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)); }

}  // namespace

bool take_key_press(int key, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  if (!valid_key(io, key) || !ImGui::IsKeyPressed(key, repeat)) return false;
  io.KeysDown[key] = false;
  io.KeysDownDuration[key] = -1.0f;
  return true;
}

void give_back_held_key(ImGuiIO& io, int key, bool still_down) {
  if (!valid_key(io, key)) return;
  io.KeysDown[key] = still_down;
  // A taken press cleared the key's down time; held on with that time, the next frame would take
  // the key for a fresh press (Ctrl+K would open the palette and close it again).
  if (still_down && io.KeysDownDuration[key] < 0.0f) io.KeysDownDuration[key] = 0.0f;
}

}  // namespace ui_kit
