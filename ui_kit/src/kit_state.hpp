#pragma once
#include <imgui.h>
#include <imgui_internal.h>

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

struct KitState {
  int last_frame = -1;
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
};

// The state of the current ImGui context; reset when that context is new.
KitState& kit();
double now();

}  // namespace ui_kit::detail
