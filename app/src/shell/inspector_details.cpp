#include "lumvar/app/shell/inspector_details.hpp"

#include <algorithm>
#include <cmath>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::details {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

constexpr float kValueLine = 16;

// The top at which a line of face `f` sits centred in a band from `top`, `height` tall.
float centred(const FontId& f, float top, float height) { return top + height / 2 - paint::measure(f, "A").y / 2; }

// Runs flowing word by word from `at` to `right`, `line` apart; a word wider than a whole line is
// broken where it must be. Draws only when `dl` is given; answers the lines used.
int flow(ImDrawList* dl, ImVec2 at, float right, float line, std::span<const Run> runs) {
  float x = at.x;
  int lines = 1;
  const float width = std::max(right - at.x, 1.0f);
  for (const Run& run : runs) {
    std::string_view rest = run.text;
    while (!rest.empty()) {
      std::size_t j = rest.find(' ');
      j = j == std::string_view::npos ? rest.size() : j + 1;
      std::string_view word = rest.substr(0, j);
      float w = paint::measure(run.font, word).x;
      if (x + w > right && x > at.x) {
        x = at.x;
        ++lines;
      }
      if (w > width) {
        // Longer than a line: as many whole characters as fit, the rest on the next lines.
        ImFont* ft = ui_kit::font_for(run.font);
        const char* end = ft ? ft->CalcWordWrapPositionA(run.font.size / ft->FontSize, word.data(),
                                                          word.data() + word.size(), width)
                             : word.data() + word.size();
        if (end == word.data()) ++end;
        word = word.substr(0, static_cast<std::size_t>(end - word.data()));
        w = paint::measure(run.font, word).x;
      }
      if (dl) paint::text(dl, run.font, ImVec2(x, at.y + static_cast<float>(lines - 1) * line), run.colour, word);
      x += w;
      rest.remove_prefix(word.size());
    }
  }
  return lines;
}

// The value on one line from `x`, the run that reaches `right` cut with "…".
void cut(ImDrawList* dl, float x, float y, float right, std::span<const Run> runs) {
  for (const Run& r : runs) {
    const std::string shown = paint::elide(r.font, r.text, std::max(right - x, 0.0f));
    paint::text(dl, r.font, ImVec2(x, centred(r.font, y, kRowHeight)), r.colour, shown);
    x += paint::measure(r.font, shown).x;
    if (shown.size() != r.text.size()) break;
  }
}

std::vector<Run> note_runs(const Note& n, const ui_kit::Palette& pal) {
  const Color32 plain = n.alerting ? pal.danger : pal.text_faint;
  const Color32 name = n.alerting ? pal.danger : pal.text_muted;
  std::vector<Run> runs;
  runs.reserve(n.segments.size());
  for (const auto& s : n.segments) {
    runs.push_back({s.text, s.mono ? ui_kit::font_mono(11) : FontId::proportional(11), s.mono ? name : plain});
  }
  return runs;
}

}  // namespace

Color32 row_line(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(57, 59, 64) : Color32::rgb(228, 230, 235); }

std::string Note::text() const {
  std::string out;
  for (const auto& s : segments) out += s.text;
  return out;
}

float section(ImDrawList* dl, float left, float right, float y, std::string_view title, std::string_view hint,
              bool first, const ui_kit::Palette& pal) {
  y += first ? 4 : 6;
  if (!first) paint::hline(dl, left, right, y, row_line(pal));
  const FontId tf = ui_kit::font_semibold(11);
  paint::text(dl, tf, ImVec2(left + kLabelInset, centred(tf, y, kSectionHeight)), pal.text_muted, title);
  if (!hint.empty()) {
    // The hint gives way to the title when the panel is narrow.
    const FontId hf = FontId::proportional(11);
    const float room = right - kLabelInset - (left + kLabelInset + paint::measure(tf, title).x + 12);
    const std::string shown = paint::elide(hf, hint, std::max(room, 0.0f));
    if (!shown.empty() && room > 24) {
      paint::text_right(dl, hf, right - kLabelInset, y + kSectionHeight / 2, pal.text_faint, shown);
    }
  }
  return y + kSectionHeight;
}

namespace {
// The value's left edge: the column, or past a label too long for it ("MaxNotificationsPerPublish").
float value_left(float left, std::string_view label) {
  if (label.empty()) return left + kValueColumn;
  const float label_end = left + kLabelInset + paint::measure(FontId::proportional(11), label).x;
  return std::max(left + kValueColumn, label_end + 8);
}
}  // namespace

float row_height(float left, float right, std::span<const Run> value, Fit fit, std::string_view label) {
  if (fit == Fit::Cut || value.empty()) return kRowHeight;
  const int lines = flow(nullptr, ImVec2(value_left(left, label), 0), right - kValueEnd, kValueLine, value);
  return std::max(kRowHeight, static_cast<float>(lines) * kValueLine + 7);
}

float row(ImDrawList* dl, float left, float right, float y, std::string_view label, std::span<const Run> value,
          const ui_kit::Palette& pal, Fit fit) {
  paint::hline(dl, left, right, y, row_line(pal));
  const FontId lf = FontId::proportional(11);
  paint::text(dl, lf, ImVec2(left + kLabelInset, centred(lf, y, kRowHeight)), pal.text_muted, label);
  const float x = value_left(left, label);
  if (fit == Fit::Cut || value.empty()) {
    cut(dl, x, y, right - kValueEnd, value);
    return y + kRowHeight;
  }
  // The first line sits where a one-line value would; the next ones follow it.
  const float top = centred(value.front().font, y, kRowHeight);
  const int lines = flow(dl, ImVec2(x, top), right - kValueEnd, kValueLine, value);
  return y + std::max(kRowHeight, static_cast<float>(lines) * kValueLine + 7);
}

float note(ImDrawList* dl, float left, float right, float y, const Note& n, const ui_kit::Palette& pal) {
  y += 6;
  const Color32 icon = n.alerting ? pal.danger : pal.text_faint;
  paint::text(dl, ui_kit::font_icons(12), ImVec2(left + kNoteInset, y + 1), icon, paint::glyph_text(n.glyph));
  const auto runs = note_runs(n, pal);
  const int lines = flow(dl, ImVec2(left + kNoteText, y), std::max(right - kNoteInset, left + kNoteText + 40), kNoteLine, runs);
  return y + static_cast<float>(lines) * kNoteLine + 4;
}

float note(ImDrawList* dl, float left, float right, float y, char32_t glyph, std::string_view text, bool alerting,
           const ui_kit::Palette& pal) {
  return note(dl, left, right, y, Note{glyph, alerting, {{std::string(text), false}}}, pal);
}

float text_block(ImDrawList* dl, float left, float right, float y, std::string_view text, Color32 colour) {
  const FontId f = FontId::proportional(13);
  const float wrap = std::max(right - left - 2 * kNoteInset, 40.0f);
  paint::text(dl, f, ImVec2(left + kNoteInset, y), colour, text, wrap);
  return y + paint::measure(f, text, wrap).y;
}

}  // namespace lumvar::app::shell::details
