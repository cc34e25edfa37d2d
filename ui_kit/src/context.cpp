#include <ui_kit/context.hpp>
#include <ui_kit/input_order.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <memory>

#include <lumvar/log.hpp>

#include <imgui_internal.h>

#include "kit_state.hpp"

namespace ui_kit {
namespace detail {

namespace {

// Marks the hook that carries the kit's state in ImGuiContext::Hooks.
constexpr ImGuiID kStateHookOwner = 0x4C756D4B;  // "LumK"

void free_state(ImGuiContext*, ImGuiContextHook* hook) {
  delete static_cast<KitState*>(std::exchange(hook->UserData, nullptr));
}

}  // namespace

KitState& kit() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) {
    // Calls made before any context exists share one state that no context owns.
    static KitState none;
    return none;
  }
  // The state hangs off the context itself, as the user data of a shutdown hook that frees
  // it, so it lives and dies with that context.
  for (const ImGuiContextHook& hook : ctx->Hooks) {
    if (hook.Owner == kStateHookOwner && hook.Type == ImGuiContextHookType_Shutdown && hook.UserData) {
      return *static_cast<KitState*>(hook.UserData);
    }
  }
  static std::atomic<std::uint64_t> serials{0};
  auto state = std::make_unique<KitState>();
  state->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Owner = kStateHookOwner;
  hook.Callback = &free_state;
  hook.UserData = state.get();
  ImGui::AddContextHook(ctx, &hook);
  return *state.release();
}

double now() {
  auto& k = kit();
  if (k.time_override >= 0.0) return k.time_override;
  return ImGui::GetTime();
}

bool take_activation_key() {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.KeyCtrl || io.KeyAlt || io.KeySuper || GImGui->ActiveId != 0) return false;
  if (!kit().memory.get<bool>(id_of("lumvar-ui-focus-visible")).value_or(false)) return false;
  return take_key_press(io.KeyMap[ImGuiKey_Enter], false) || take_key_press(io.KeyMap[ImGuiKey_KeyPadEnter], false) ||
         take_key_press(io.KeyMap[ImGuiKey_Space], false);
}

}  // namespace detail

Memory& memory() { return detail::kit().memory; }

ImGuiID id_of(std::string_view key) { return ImHashStr(key.data(), key.size(), 0); }
ImGuiID id_with(ImGuiID parent, std::string_view salt) { return ImHashStr(salt.data(), salt.size(), parent); }
ImGuiID id_with(ImGuiID parent, int salt) { return ImHashData(&salt, sizeof(salt), parent); }

void begin_frame() {
  auto& k = detail::kit();
  k.prev_responses.swap(k.cur_responses);
  k.cur_responses.clear();
  k.discard = false;
  k.discard_reason.clear();
  // Keyboard focus is outlined once the user moves it with the keyboard (Tab or the
  // arrows) and hidden again when a mouse button is pressed.
  const ImGuiIO& io = ImGui::GetIO();
  bool keyboard = false;
  for (ImGuiKey key : {ImGuiKey_Tab, ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow}) {
    const int idx = io.KeyMap[key];
    if (idx >= 0 && idx < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[idx] && io.KeysDownDuration[idx] == 0.0f) {
      keyboard = true;
    }
  }
  // Before any widget: a field or a card drawn under the popup would take the key for itself.
  ImGuiContext& g = *GImGui;
  if (!g.OpenPopupStack.empty() && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper &&
      take_key_press(io.KeyMap[ImGuiKey_Escape], false)) {
    ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
  }
  // ImGui tabs on from the active item (a field being typed in) only: from a button that holds
  // the focus, Tab would start again at the window's first stop.
  if ((g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) && g.NavTabbingDir == 0 && g.NavId != 0) g.NavTabbingDir = +1;
  bool mouse = false;
  for (bool clicked : io.MouseClicked) mouse = mouse || clicked;
  const ImGuiID key = id_of("lumvar-ui-focus-visible");
  if (mouse) {
    if (k.memory.get<bool>(key).value_or(false)) k.memory.set<bool>(key, false);
  } else if (keyboard) {
    k.memory.set<bool>(key, true);
  }
}

bool end_frame() {
  auto& k = detail::kit();
  // A window that appears this frame (a menu, a combo's list) is measured unseen and shown only
  // in the next, which a host sleeping between input events must be asked for.
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && w->Appearing && w->Hidden) {
      k.repaint = true;
      break;
    }
  }
  const bool again = k.discard && !k.rerun;
  if (k.discard && k.rerun) {
    LUMVAR_DEBUG("ui_kit::context", "second discard request ignored",
                 lumvar::log::field("reason", k.discard_reason));
  }
  k.rerun = again;
  if (again) {
    // The re-run sees the same previous-frame responses as the discarded pass.
    k.cur_responses.swap(k.prev_responses);
  }
  return again;
}

void request_discard(std::string_view reason) {
  auto& k = detail::kit();
  k.discard = true;
  k.discard_reason = std::string(reason);
}
bool discard_requested() { return detail::kit().discard; }
std::string_view discard_reason() { return detail::kit().discard_reason; }
bool is_rerun() { return detail::kit().rerun; }

void raise_window() {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.CurrentWindow;
  ImGui::BringWindowToDisplayFront(window);
  // In the order they were opened, so a submenu stays above the menu it came from.
  for (const ImGuiPopupData& popup : g.OpenPopupStack) {
    for (ImGuiWindow* w = popup.Window ? popup.Window->ParentWindow : nullptr; w; w = w->ParentWindow) {
      if (w == window) {
        ImGui::BringWindowToDisplayFront(popup.Window);
        break;
      }
    }
  }
}

void request_repaint() { detail::kit().repaint = true; }
bool take_repaint_request() { return std::exchange(detail::kit().repaint, false); }

float pixels_per_point() {
  const float s = ImGui::GetIO().DisplayFramebufferScale.x;
  return s > 0.0f ? s : 1.0f;
}

bool pointer_moved() {
  const ImGuiIO& io = ImGui::GetIO();
  return io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
}

float animate_bool(ImGuiID id, bool value, float duration, float (*ease)(float)) {
  auto& k = detail::kit();
  const double t = detail::now();
  auto [it, inserted] = k.anims.try_emplace(id);
  auto& a = it->second;
  if (inserted) {
    a.linear = value ? 1.0f : 0.0f;
  } else {
    const float dt = static_cast<float>(std::max(0.0, t - a.last_time));
    const float step = duration > 0.0f ? dt / duration : 1.0f;
    a.linear = value ? std::min(1.0f, a.linear + step) : std::max(0.0f, a.linear - step);
  }
  a.target = value;
  a.last_time = t;
  if (a.linear > 0.0f && a.linear < 1.0f) request_repaint();
  return ease ? ease(a.linear) : a.linear;
}

void set_time_for_tests(double seconds) { detail::kit().time_override = seconds; }

}  // namespace ui_kit
