#pragma once
// What the kit keeps between frames on top of ImGui: typed memory by widget id, boolean
// animations, the previous frame's responses, and the frame discard the inspector uses
// when a measured size changed.

#include <imgui.h>

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace ui_kit {

// Typed values by widget id: a value is found only under its id and with its exact type.
class Memory {
 public:
  template <class T>
  std::optional<T> get(ImGuiID id) const {
    auto it = values_.find(Key{id, std::type_index(typeid(T))});
    if (it == values_.end()) return std::nullopt;
    return *std::any_cast<T>(&it->second);
  }
  template <class T>
  void set(ImGuiID id, T value) {
    values_[Key{id, std::type_index(typeid(T))}] = std::move(value);
  }
  template <class T>
  void remove(ImGuiID id) {
    values_.erase(Key{id, std::type_index(typeid(T))});
  }
  void clear() { values_.clear(); }

 private:
  struct Key {
    ImGuiID id;
    std::type_index type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.id ^ (k.type.hash_code() << 1); }
  };
  std::unordered_map<Key, std::any, KeyHash> values_;
};

// The kit's memory of the current ImGui context.
Memory& memory();

// A string key hashed with ImGui's id hashing (seed 0), as the kit names its memory.
ImGuiID id_of(std::string_view key);
// An id derived from a parent id and a salt.
ImGuiID id_with(ImGuiID parent, std::string_view salt);
ImGuiID id_with(ImGuiID parent, int salt);

// Frame hooks: begin_frame right after ImGui::NewFrame, end_frame before ImGui::Render.
// end_frame returns true when a widget asked to discard this frame's output; the host then
// ends the frame without rendering and runs it again (at most once per displayed frame).
// begin_frame also gives Escape (without modifiers) to the open popup on top: it closes, and
// nothing drawn in the frame sees the key.
void begin_frame();
bool end_frame();
void request_discard(std::string_view reason);
bool discard_requested();
std::string_view discard_reason();
bool is_rerun();  // this frame is the re-run of a discarded one

// Brings the current window to the front of the display, with the popups opened from it (and
// from its child windows) kept above it: a layer raised every frame would otherwise cover its
// own menus, which then could neither be seen nor clicked.
void raise_window();

// Repaint requests for hosts that sleep between input events.
void request_repaint();
bool take_repaint_request();

// Physical pixels per point (HiDPI), from the host's framebuffer scale.
float pixels_per_point();
// The pointer moved since the previous frame.
bool pointer_moved();

// Linear progress towards value over duration seconds, eased by ease (or linear when
// null). A first call starts at value without motion.
float animate_bool(ImGuiID id, bool value, float duration, float (*ease)(float) = nullptr);

// Drives a context entirely from code: used by tests and the benchmark.
void set_time_for_tests(double seconds);

}  // namespace ui_kit
