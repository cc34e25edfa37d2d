#pragma once
#include <string>

#include <ui_kit/text.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit::detail {

// One unwrapped, unshortened row of text.
inline Galley one_line(std::string_view s, const FontId& font, Color32 color) {
  LayoutJob job;
  job.append(s, 0.0f, TextFormat{font, color});
  job.break_on_newline = false;
  job.max_rows = 1;
  job.elide = false;
  return layout(job);
}

// One row cut anywhere with "…" at max_width.
inline Galley one_line_cut(std::string_view s, const FontId& font, Color32 color, float max_width) {
  return layout(LayoutJob::single_line(s, TextFormat{font, color}, std::max(0.0f, max_width)));
}

// The text fields keep their text in a std::string: ImGui asks it to grow to the typed length
// and then writes into its buffer.
inline int string_resize_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

}  // namespace ui_kit::detail
