#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <ui_kit/context.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit::detail {

struct AnimState {
  float linear = 0.0f;
  bool target = false;
  double last_time = 0.0;
};

struct FontRegistry;

struct KitState {
  // Unique per context for the life of the process, unlike the context's address.
  std::uint64_t serial = 0;
  bool dark = false;
  Memory memory;
  std::unordered_map<ImGuiID, Response> prev_responses;
  std::unordered_map<ImGuiID, Response> cur_responses;
  std::unordered_map<ImGuiID, AnimState> anims;
  bool discard = false;
  std::string discard_reason;
  bool rerun = false;
  bool repaint = false;
  ImGuiID tooltip_id = 0;
  double tooltip_since = 0.0;
  ImVec2 tooltip_pointer{-1e30f, -1e30f};
  double time_override = -1.0;
  ImGuiID double_press_id = 0;
  // The kit's fonts found in this context's atlas, and the bake they were read after.
  std::shared_ptr<const FontRegistry> fonts;
  unsigned fonts_generation = 0;
};

// The state of the current ImGui context: made on first use and freed when ImGui destroys
// the context, so a context created later at the same address starts afresh.
KitState& kit();
double now();
// Enter or Space for the widget that holds the keyboard focus while it is shown (the user moved
// it with the keyboard), taken so the form around it does not answer the same key; false while a
// field is being typed in.
bool take_activation_key();

}  // namespace ui_kit::detail
