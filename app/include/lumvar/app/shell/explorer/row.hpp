#pragma once
// The one 24 px row of the explorer side panel. Callers describe a row as a value; the
// painter draws it and reports clicks, and the caller turns them into UiActions.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::explore {

struct IconLead {
  char32_t glyph = 0;
  friend bool operator==(const IconLead&, const IconLead&) = default;
};
struct ChipLead {
  ui_kit::Color32 colour;
  std::string text;
  friend bool operator==(const ChipLead& a, const ChipLead& b) { return a.text == b.text; }
};

// Kinds: 0 faint text, 1 monospace text, 2 danger glyph and text, 3 warning glyph and text,
// 4 warning text, 5 glyph in `colour`, 6 status dot, 7 and above swatch and text.
struct TrailingItem {
  std::uint32_t kind = 0;
  ui_kit::Color32 colour;
  std::string a;
  std::string b;
  friend bool operator==(const TrailingItem& x, const TrailingItem& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b;
  }
};

struct ExplorerRow {
  std::variant<IconLead, ChipLead> lead = IconLead{};
  std::string label;
  std::vector<TrailingItem> trailing;  // the first one rightmost
  std::string query;                   // lower-cased; empty: no highlight
  std::uint64_t indent = 0;
  std::optional<std::string> badge;
  bool has_number = false;
  std::uint8_t number = 0;
  std::uint8_t label_style = 0;  // 1: medium weight
  bool monospace = false;
  bool selected = false;
  bool more_button = false;
  std::uint8_t expander = 2;  // 0 collapsed, 1 expanded, 2 none
};

struct RowResponse {
  bool clicked = false;
  bool secondary = false;
  bool hovered = false;
  bool more_clicked = false;
  bool badge_clicked = false;
  ImVec2 min, max;  // the row's rectangle, for what stands beside it
};

// The byte range of the first occurrence of `query` in `label` once its ASCII letters are
// lower-cased; none when absent or when either end splits a multi-byte character.
std::optional<std::pair<std::size_t, std::size_t>> highlight_range(std::string_view label, std::string_view query);

// Draws the row at the window's cursor across the available width (ImGui); `id` keeps the
// row's identity across frames.
RowResponse explorer_row(const char* id, const ExplorerRow& row);

}  // namespace lumvar::app::shell::explore
