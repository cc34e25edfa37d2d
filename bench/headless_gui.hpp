#pragma once
// A window-free ImGui context with the kit's fonts baked, for benchmarks that measure the CPU
// side of a frame: ImGui builds its draw data and nothing reaches a GPU.

#include <imgui.h>

#include <cfloat>

#include "ui_kit/fonts.hpp"

namespace lumvar::bench {

struct HeadlessGui {
  ImFontAtlas atlas;
  ImGuiContext* ctx = nullptr;

  explicit HeadlessGui(ImVec2 display = ImVec2(1440, 900), ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX)) {
    ctx = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(ctx);
    ui_kit::install_kit_fonts(atlas, 1.0f);
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    atlas.GetTexDataAsRGBA32(&px, &tw, &th);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = mouse;
    // As the OpenGL 3 renderer: large draw lists are split by vertex offset.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~HeadlessGui() { ImGui::DestroyContext(ctx); }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;
};

}  // namespace lumvar::bench
