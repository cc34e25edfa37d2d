#pragma once
// A headless ImGui context with the kit's fonts baked (no GL): frames are driven through
// ImGui 1.86's input fields and the draw lists are inspected afterwards.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>
#include <ui_kit/ui.hpp>

namespace kit_test {

inline ImFontAtlas& shared_atlas(float ppp = 1.0f) {
  static ImFontAtlas* atlas1 = nullptr;
  static ImFontAtlas* atlas2 = nullptr;
  ImFontAtlas*& a = ppp > 1.5f ? atlas2 : atlas1;
  if (!a) {
    a = new ImFontAtlas();
    ImGuiContext* tmp = ImGui::CreateContext(a);
    ImGui::SetCurrentContext(tmp);
    ui_kit::install_kit_fonts(*a, ppp);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    a->GetTexDataAsRGBA32(&px, &w, &h);
    ImGui::DestroyContext(tmp);
  }
  return *a;
}

// Key indices the tests map ImGui's named keys to.
enum TestKey : int { kTab = 300, kLeft, kRight, kUp, kDown, kPageUp, kPageDown, kHome, kEnd, kInsert, kDelete,
                     kBackspace, kSpace, kEnter, kEscape, kKeypadEnter };

class Kit {
 public:
  explicit Kit(float ppp = 1.0f, ImVec2 size = ImVec2(1200, 800)) {
    ImFontAtlas& atlas = shared_atlas(ppp);
    ctx_ = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(ctx_);
    ui_kit::install_kit_fonts_shared(atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.DisplayFramebufferScale = ImVec2(ppp, ppp);
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    const int map[][2] = {{ImGuiKey_Tab, kTab},         {ImGuiKey_LeftArrow, kLeft},   {ImGuiKey_RightArrow, kRight},
                          {ImGuiKey_UpArrow, kUp},      {ImGuiKey_DownArrow, kDown},   {ImGuiKey_PageUp, kPageUp},
                          {ImGuiKey_PageDown, kPageDown}, {ImGuiKey_Home, kHome},      {ImGuiKey_End, kEnd},
                          {ImGuiKey_Insert, kInsert},   {ImGuiKey_Delete, kDelete},    {ImGuiKey_Backspace, kBackspace},
                          {ImGuiKey_Space, kSpace},     {ImGuiKey_Enter, kEnter},      {ImGuiKey_Escape, kEscape},
                          {ImGuiKey_KeyPadEnter, kKeypadEnter}, {ImGuiKey_A, 'A'},     {ImGuiKey_C, 'C'},
                          {ImGuiKey_V, 'V'},            {ImGuiKey_X, 'X'},             {ImGuiKey_Y, 'Y'},
                          {ImGuiKey_Z, 'Z'}};
    for (auto& m : map) io.KeyMap[m[0]] = m[1];
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }
  ~Kit() { ImGui::DestroyContext(ctx_); }
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  ImGuiIO& io() { return ImGui::GetIO(); }

  // One frame: a full-screen window whose content region is the Ui given to fn. Returns
  // whether the kit asked to discard the frame.
  bool frame(const std::function<void(ui_kit::Ui&)>& fn) {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("page", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    ui_kit::Ui ui = ui_kit::Ui::window();
    fn(ui);
    ui.end();
    ImGui::End();
    const bool again = ui_kit::end_frame();
    ImGui::Render();
    // Input that lasts one frame.
    for (auto& c : pending_release_) io().KeysDown[c] = false;
    pending_release_.clear();
    return again;
  }

  void mouse(ImVec2 p, bool down = false) {
    io().MousePos = p;
    io().MouseDown[0] = down;
  }
  // Press now, release after the next frame.
  void tap_key(int key) {
    io().KeysDown[key] = true;
    pending_release_.push_back(key);
  }
  // Moves, presses and releases the primary button over two frames around fn.
  void click(ImVec2 p, const std::function<void(ui_kit::Ui&)>& fn) {
    mouse(p, false);
    frame(fn);
    mouse(p, true);
    frame(fn);
    mouse(p, false);
    frame(fn);
  }

  // Every vertex colour of the page window's draw list (straight RGBA as ImGui packs).
  static std::vector<ImU32> colours(const char* window = "page") {
    std::vector<ImU32> out;
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return out;
    for (const auto& v : w->DrawList->VtxBuffer) out.push_back(v.col);
    return out;
  }
  static bool has_colour(ImU32 col, const char* window = "page") {
    for (ImU32 c : colours(window)) {
      if (c == col) return true;
    }
    return false;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
  std::vector<int> pending_release_;
};

}  // namespace kit_test
