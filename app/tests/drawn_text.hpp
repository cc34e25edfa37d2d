#pragma once
// What the last frame drew as text, read back from its draw lists: every glyph quad is matched to
// its glyph in the font atlas by its texture coordinates, so a test checks the letters a user
// sees, with the clip rectangle each was drawn under.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace lumvar::app::shell::drawn {

struct Glyph {
  ImWchar code = 0;
  ImRect quad;  // where the glyph's bitmap lies, in screen points
  ImRect clip;  // the clip rectangle it was drawn under
  const ImDrawList* list = nullptr;
  // Drawn across the edge of its clip rectangle: the user sees part of the letter.
  bool cut() const {
    const bool visible = quad.Overlaps(clip);
    return visible && !clip.Contains(ImRect(quad.Min + ImVec2(0.5f, 0.5f), quad.Max - ImVec2(0.5f, 0.5f)));
  }
  // At least half of the letter is inside its clip rectangle.
  bool shown() const {
    ImRect seen = quad;
    seen.ClipWithFull(clip);
    return seen.GetWidth() * 2 >= quad.GetWidth() && seen.GetHeight() > 0;
  }
};

// Every glyph of the draw data ImGui::Render() made last, in drawing order.
inline std::vector<Glyph> glyphs() {
  std::map<std::array<float, 4>, ImWchar> atlas;
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) {
      if (g.Visible) atlas.emplace(std::array<float, 4>{g.U0, g.V0, g.U1, g.V1}, static_cast<ImWchar>(g.Codepoint));
    }
  }
  std::vector<Glyph> out;
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return out;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& dl = *data->CmdLists[l];
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
      if (cmd.UserCallback) continue;
      // A glyph is two triangles; the first runs from its top-left corner to its bottom-right one.
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        const ImDrawVert& a = dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e]];
        const ImDrawVert& c = dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + 2]];
        const auto it = atlas.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
        if (it == atlas.end()) continue;
        out.push_back({it->second, ImRect(a.pos, c.pos),
                       ImRect(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w), &dl});
      }
    }
  }
  return out;
}

// Glyphs as lines of text, top to bottom, each left to right. Lines go by the glyphs' bottoms
// (the baseline, for most letters): a glyph more than 6 px below a line's first starts the next.
inline std::vector<std::vector<Glyph>> lines(std::vector<Glyph> gs) {
  std::stable_sort(gs.begin(), gs.end(), [](const Glyph& a, const Glyph& b) { return a.quad.Max.y < b.quad.Max.y; });
  std::vector<std::vector<Glyph>> out;
  for (const Glyph& g : gs) {
    if (out.empty() || g.quad.Max.y - out.back().front().quad.Max.y > 6) out.emplace_back();
    out.back().push_back(g);
  }
  for (auto& line : out) {
    std::stable_sort(line.begin(), line.end(), [](const Glyph& a, const Glyph& b) { return a.quad.Min.x < b.quad.Min.x; });
  }
  return out;
}

// The glyphs whose centre lies in `area`, read line by line, left to right.
inline std::vector<Glyph> glyphs_in(const ImRect& area) {
  std::vector<Glyph> in;
  for (const Glyph& g : glyphs()) {
    if (area.Contains(g.quad.GetCenter())) in.push_back(g);
  }
  std::vector<Glyph> out;
  for (const auto& line : lines(std::move(in))) out.insert(out.end(), line.begin(), line.end());
  return out;
}

inline void append_utf8(std::string& s, ImWchar c) {
  char buf[5] = {};
  ImTextCharToUtf8(buf, c);
  s += buf;
}

// The letters shown in `area` (spaces are not drawn, so they are not read either).
inline std::string text_in(const ImRect& area) {
  std::string s;
  for (const Glyph& g : glyphs_in(area)) {
    if (g.shown()) append_utf8(s, g.code);
  }
  return s;
}

// The text without its spaces, as `text_in` reads it.
inline std::string unspaced(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Where `word` (no spaces; one glyph for an icon) is drawn in `area`: the box of its letters.
inline std::optional<ImRect> find_text(const ImRect& area, std::string_view word) {
  const std::vector<Glyph> gs = glyphs_in(area);
  for (std::size_t i = 0; i < gs.size(); ++i) {
    std::string s;
    ImRect box = gs[i].quad;
    for (std::size_t j = i; j < gs.size() && s.size() < word.size(); ++j) {
      append_utf8(s, gs[j].code);
      box.Add(gs[j].quad);
    }
    if (s == word) return box;
  }
  return std::nullopt;
}

}  // namespace lumvar::app::shell::drawn
