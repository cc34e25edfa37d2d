#pragma once
// Notices: a kind icon with a headline and detail, and the responsive band that puts
// the line and its actions on one row or stacks them.

#include <cstdint>
#include <functional>
#include <string_view>

#include <ui_kit/theme.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit {

enum class NoticeKind : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

std::string_view notice_glyph(NoticeKind kind);

struct NoticeLine {
  NoticeKind kind = NoticeKind::Info;
  Color32 icon_color;
  std::string_view headline;
  const Palette* palette = &Palette::LIGHT;
  std::string_view detail;
};

void notice_line(const NoticeLine& line, Ui& ui);
std::function<void(Ui&)> notice_line_boxed(const NoticeLine& line);

inline constexpr float NOTICE_STACK_WIDTH = 480.0f;

Rect spaced_child_ui(Ui& ui, const Rect& r, const std::function<void(Ui&)>& contents);
void responsive_header(Ui& ui, float width, const NoticeLine& line, const std::function<void(Ui&)>& actions);

// The band's fill for a notice kind (Info has none).
std::optional<Color32> notice_band_fill(NoticeKind kind, Color32 icon_color, const Palette& p);

}  // namespace ui_kit
