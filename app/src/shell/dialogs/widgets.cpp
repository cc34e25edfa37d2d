/*
 * Draws the pieces dialogs are made of with ImGui: cards over a dimmed screen, text with inline
 * marks, notes, field labels, choice lists and column pairs. A dialog calls begin_card, fills the
 * header, body and footer rectangles it returns, and finishes with end_card. A request to dismiss
 * a card is recorded in one frame and answered in the next, through a CardStack kept in the
 * toolkit's memory, so that only the topmost card reacts. The text helpers lay out first, allocate
 * the measured size, then paint if visible. Body heights measured in one frame are kept in a
 * static map for later ones.
 */
#include "lumvar/app/shell/dialogs/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "lumvar/app/shell/glyph.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/input_order.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::dialogs {

using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::LayoutJob;
using ui_kit::Rect;
using ui_kit::TextFormat;
using ui_kit::Ui;

std::string icon(char32_t code_point) { return glyph(code_point); }

// Splits the text into runs at its marks: a backtick toggles code, a double asterisk toggles bold,
// and the marks themselves are dropped. "a **b** `c**d`" gives the runs "a ", "b", " " and "c**d".
// A mark left open holds to the end of the text, and a single asterisk stays as text. Scanning
// bytes is enough for UTF-8, since no byte of a multi-byte character equals either mark.
LayoutJob markup_job(std::string_view text, float size, Color32 plain, Color32 strong, float wrap_width) {
  LayoutJob job;
  job.wrap_width = wrap_width;
  bool bold = false, code = false;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    TextFormat f{FontId::proportional(size), plain};
    // Code wins over bold when both are on; bold comes back once the code ends, as its flag is
    // kept.
    if (code) f = TextFormat{FontId::monospace(size + 0.5f), strong};
    else if (bold) f = TextFormat{ui_kit::font_medium(size), strong};
    job.append(run, 0.0f, f);
    run.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      flush();
      code = !code;
    } else if (!code && text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      // The run is flushed before the flag flips, so it takes the style it was collected under.
      flush();
      bold = !bold;
      // Steps over the second asterisk, which would otherwise start the next run as text.
      ++i;
    } else {
      run.push_back(text[i]);
    }
  }
  flush();
  return job;
}

// Goes through the same parser as the drawn text, so both drop exactly the same marks. Size,
// colours and wrap width do not affect the characters.
std::string markup_plain_text(std::string_view text) { return markup_job(text, 12, {}, {}, 0).text; }

// t is the share of a, not of b: with a channel of 200 in a, 100 in b and t = 0.09 the result is
// 18 + 91 = 109. Alpha is blended in the same way.
Color32 mix(Color32 a, Color32 b, float t) {
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::clamp(std::round(t * x + (1 - t) * y), 0.0f, 255.0f));
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a)};
}

// Scales alpha along with the colour channels, which turns an opaque colour into a faint tint in
// premultiplied form: at f = 0.12 a channel of 200 becomes 24 and an alpha of 255 becomes 31.
Color32 scaled(Color32 c, float f) {
  auto ch = [f](std::uint8_t x) { return static_cast<std::uint8_t>(std::min(255.0f, std::round(x * f))); };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// Leaves 32 px of the screen free: on 800 px a card wanting 900 gets 768. Rounding the screen to
// 1/32 px first keeps tiny float differences out of the width, and a screen narrower than 32 px
// gives 0 instead of a negative width.
float card_width(float wanted, float screen_width) {
  const float screen = std::round(screen_width * 32.0f) / 32.0f;
  return std::max(0.0f, std::min(wanted, screen - 32.0f));
}

// ImGui picks this request up at the start of its next frame, so the field gets the keyboard then
// and not at once. The flag asks for text input where a widget could also be activated in another
// way.
void take_keyboard(ImGuiID field) {
  ImGuiContext& g = *GImGui;
  g.NavNextActivateId = field;
  g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
}

// Call once per card per frame, from the bottom card up, as each call overwrites the one before
// and the last stands for the top. If frame 7 draws A then B and B was asked to close, the first
// call in frame 8 moves B into closing_; A gets false and B gets true. A request made of A alone
// is dropped, because B lay above it.
bool CardStack::begin(int frame, std::string_view card_id, bool close_asked) {
  if (frame != frame_) {
    // The frame before has drawn all its cards: the last one lay on top. A frame that drew no
    // card leaves nothing to close.
    closing_ = frame == frame_ + 1 && drawing_asked_ ? std::move(drawing_) : std::string();
    drawing_.clear();
    frame_ = frame;
  }
  drawing_ = std::string(card_id);
  drawing_asked_ = close_asked;
  const bool closes = !closing_.empty() && closing_ == card_id;
  // Cleared so that one request closes one card, even if the same id is drawn again in this frame.
  if (closes) closing_.clear();
  return closes;
}

bool card_close_asked(const Rect& card) {
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup);
  const ImGuiID escape_frame = ui_kit::id_of("lumvar-card-escape-frame");
  // Taken by the first card of the frame, before any card's fields see it (a text field would
  // take Escape to undo its edit); the cards after it know from the frame it was taken in. With
  // a menu open the kit's frame has already given the key to the menu.
  if (!io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper &&
      ui_kit::take_key_press(io.KeyMap[ImGuiKey_Escape], false)) {
    ui_kit::memory().set<int>(escape_frame, g.FrameCount);
  }
  const bool escape = ui_kit::memory().get<int>(escape_frame) == g.FrameCount;
  // With a menu or other popup open, a click outside the card is meant for that popup and must not
  // count against the card as well.
  const bool click = ImGui::IsMouseClicked(0) && !card.Contains(io.MousePos) && !popup;
  return escape || click;
}

// Opens a full-screen window without a background, so its dimming covers everything and the card
// is painted inside it. On a 1000 by 800 screen a 600 by 500 card with a footer spans (200, 150)
// to (800, 650): header down to 198, body to 594, footer below. Each call needs a matching
// end_card. title_runs, when given, replaces title.
Card begin_card(const char* window_id, ImVec2 screen, float width, float height, std::string_view title,
                std::optional<std::string_view> glyph_text, Color32 glyph_colour, bool footer,
                std::optional<ui_kit::LayoutJob> title_runs) {
  const auto& pal = ui_kit::palette();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(screen);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(window_id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse);
  ui_kit::raise_window();
  const ui_kit::Painter p{ImGui::GetWindowDrawList(), 1.0f};
  p.rect_filled(Rect(ImVec2(0, 0), screen), 0,
                pal.dark ? Color32::premultiplied(0, 0, 0, 102) : Color32::premultiplied(9, 9, 10, 77));
  const float w = card_width(width, screen.x);
  // The minimum of 120 px wins over the screen's limit, so on a very low screen the card runs off
  // the bottom while its top stays 16 px down.
  const float h = std::max(120.0f, std::min(height, screen.y - 32.0f));
  const ImVec2 a(std::round((screen.x - w) / 2), std::round(std::max(16.0f, (screen.y - h) / 2))), b(a.x + w, a.y + h);
  Card c;
  c.rect = Rect(a, b);
  p.shadow(c.rect, 10, pal.shadow);
  p.rect_filled(c.rect, 10, pal.panel);
  p.rect_stroke(c.rect, 10, 1, pal.border);
  c.header = Rect(a, ImVec2(b.x, a.y + 48));
  // Without a footer this is an empty rectangle at the bottom right corner, which lets the body's
  // lower edge come from footer.Min.y in both cases.
  c.footer = footer ? Rect(ImVec2(a.x, b.y - 56), b) : Rect(b, b);
  c.body = Rect(ImVec2(a.x, c.header.Max.y), ImVec2(b.x, c.footer.Min.y));
  p.line(ImVec2(a.x, c.header.Max.y - 0.5f), ImVec2(b.x, c.header.Max.y - 0.5f), 1, pal.border);
  if (footer) p.line(ImVec2(a.x, c.footer.Min.y + 0.5f), ImVec2(b.x, c.footer.Min.y + 0.5f), 1, pal.border);
  float x = a.x + 18;
  const float mid = a.y + 24;
  if (glyph_text) {
    p.glyph(*glyph_text, ui_kit::font_icons(16), ImVec2(x + 8, mid), glyph_colour);
    x += 24;
  }
  if (title_runs) {
    // The 56 px keep the title clear of the close button, which starts 38 px from the card's right
    // edge.
    title_runs->wrap_width = std::max(20.0f, b.x - 56 - x);
    title_runs->max_rows = 1;
    const ui_kit::Galley t = ui_kit::layout(*title_runs);
    t.paint(p, ImVec2(x, std::round(mid - t.size.y / 2)));
  } else {
    const auto t = ui_kit::layout_text(title, ui_kit::font_semibold(15), pal.text, b.x - 56 - x);
    t->paint(p, ImVec2(x, std::round(mid - t->size.y / 2)));
  }
  Ui ui = Ui::window();
  Ui close = ui.child(Rect(ImVec2(b.x - 38, a.y + 10), ImVec2(b.x - 10, a.y + 38)), ui_kit::Layout::top_down(),
                      ImGui::GetID("card-close"));
  // The button answers in this frame, unlike dismissed, which comes a frame later. It lies inside
  // the card, so pressing it does not count as a click outside.
  c.close_clicked = ui_kit::icon_button(close, icon(0xE1B2), "Close", 28).clicked;
  const bool asked = card_close_asked(c.rect);
  // The card stack lives with the toolkit context, so a second context (a test's) starts afresh.
  const ImGuiID stack_key = ui_kit::id_of("lumvar-card-stack");
  CardStack stack = ui_kit::memory().get<CardStack>(stack_key).value_or(CardStack{});
  c.dismissed = stack.begin(ImGui::GetFrameCount(), window_id, asked);
  ui_kit::memory().set<CardStack>(stack_key, std::move(stack));
  // The request is answered in the next frame, which must come without further input.
  if (asked) ui_kit::request_repaint();
  return c;
}

namespace {
// The transparent comparator lets a string_view be looked up without building a string.
std::map<std::string, float, std::less<>>& body_heights() {
  static std::map<std::string, float, std::less<>> heights;  // GUI thread only
  return heights;
}
}  // namespace

float fitted_body_height(std::string_view card_id, float first_guess) {
  const auto& h = body_heights();
  const auto it = h.find(card_id);
  return it == h.end() ? first_guess : it->second;
}

// Returns true when the height kept was missing or off by more than half a pixel, meaning this
// frame was laid out with another height than the body needed. With 200 kept, 200.4 changes
// nothing and 201 is stored. Comparing with the stored value, not the last drawn one, means slow
// drift still gets noticed.
bool fit_body_height(std::string_view card_id, float drawn) {
  auto& h = body_heights();
  const auto it = h.find(card_id);
  if (it != h.end() && std::fabs(it->second - drawn) <= 0.5f) return false;
  h.insert_or_assign(std::string(card_id), drawn);
  return true;
}

void end_card() {
  // The padding was pushed before Begin, so it is popped after End. Until then, other windows
  // begun inside the card also get zero padding.
  ImGui::End();
  ImGui::PopStyleVar();
}

void markup_label(Ui& ui, std::string_view text, float size, Color32 plain, Color32 strong, float wrap_width) {
  const auto g = ui_kit::layout(markup_job(text, size, plain, strong, wrap_width));
  // The space is taken even when the label is scrolled out of view, so the layout does not shift
  // with scrolling.
  const auto r = ui.allocate(ImVec2(std::min(wrap_width, std::max(g.size.x, 1.0f)), g.size.y), ui_kit::Sense::Hover);
  if (ui.is_visible(r.rect)) g.paint(ui.painter(), r.rect.Min);
}

void note_line(Ui& ui, std::string_view glyph_text, std::string_view text, std::optional<Color32> colour) {
  const auto& pal = ui.palette();
  const Color32 plain = colour.value_or(pal.text_faint);
  const float w = ui.available_width();
  // The glyph column takes 17 px on the left and the text wraps in the rest. Marked runs use the
  // muted colour, whatever colour is passed for the plain text.
  const auto g = ui_kit::layout(markup_job(text, 11, plain, pal.text_muted, std::max(20.0f, w - 17)));
  const auto r = ui.allocate(ImVec2(w, std::max(15.0f, g.size.y)), ui_kit::Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  ui.painter().glyph(glyph_text, ui_kit::font_icons(12), ImVec2(r.rect.Min.x + 6, r.rect.Min.y + 7.5f), plain);
  g.paint(ui.painter(), ImVec2(r.rect.Min.x + 17, r.rect.Min.y));
}

// An issue both marks the field as faulty and adds a note below it, so the form grows while one is
// present. The response is the field's own, not the note's.
ui_kit::Response issue_text_field(Ui& ui, std::string& text, std::string_view hint, bool monospace,
                                  std::optional<std::string_view> issue, bool password) {
  auto r = ui_kit::text_field(ui, text, hint, monospace, password, issue.has_value(), ui_kit::AVAILABLE);
  if (issue) note_line(ui, icon(0xE077), *issue, ui.palette().danger);
  return r;
}

void callout(Ui& ui, std::string_view text, Color32 colour, std::string_view glyph_text, float fill) {
  const float w = ui.available_width();
  LayoutJob job;
  job.append(text, 0, TextFormat{FontId::proportional(12), colour});
  // 12 px of padding on each side and 22 px for the glyph: a width of 300 leaves 254 for the text.
  // Marks are not parsed here and would show as typed.
  job.wrap_width = std::max(20.0f, w - 24 - 22);
  const auto g = ui_kit::layout(job);
  const auto r = ui.allocate(ImVec2(w, g.size.y + 16), ui_kit::Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  const auto p = ui.painter();
  p.rect_filled(r.rect, 6, scaled(colour, fill));
  p.glyph(glyph_text, ui_kit::font_icons(14), ImVec2(r.rect.Min.x + 19, r.rect.Min.y + 8 + 8), colour);
  g.paint(p, ImVec2(r.rect.Min.x + 12 + 22, r.rect.Min.y + 8));
}

void field_label(Ui& ui, std::string_view text) {
  const auto g = ui_kit::layout_text(text, FontId::proportional(12), ui.palette().text, ui.available_width());
  const auto r = ui.allocate(ImVec2(std::max(1.0f, g->size.x), g->size.y), ui_kit::Sense::Hover);
  if (ui.is_visible(r.rect)) g->paint(ui.painter(), r.rect.Min);
  // Takes back one vertical spacing and puts 6 px in its place, tying the label to the field below
  // it.
  ui.add_space(-ui.spacing.y + 6);
}

// Returns the index clicked in this frame, or nothing; the caller must store it and pass it back
// as current. Rows are placed by hand from y, and the whole list is allocated once at the end.
std::optional<std::size_t> choice_list(Ui& ui, std::string_view id, const std::vector<ChoiceOption>& options,
                                       std::optional<std::size_t> current) {
  const auto& pal = ui.palette();
  const float W = ui.available_width();
  std::optional<std::size_t> picked;
  const Rect top = ui.available_rect();
  float y = top.Min.y;
  const auto p = ui.painter();
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    float badge_w = 0;
    std::shared_ptr<const ui_kit::Galley> badge;
    if (o.badge) {
      badge = ui_kit::layout_text(*o.badge, FontId::proportional(11), o.badge_warning ? pal.danger : pal.text_muted, W);
      badge_w = badge->size.x + 12;
    }
    // The title starts at 33 px and must stop before the badge. With W = 400 and badge text 40 px
    // wide, badge_w is 52 and the wrap is 303, so the title ends by 336 and the badge starts at
    // 338.
    const float title_wrap = W - 35 - (badge ? badge_w + 10 : 0);
    LayoutJob tj;
    tj.append(o.title, 0, TextFormat{o.mono_title ? FontId::monospace(12) : FontId::proportional(13), pal.text});
    tj.wrap_width = std::max(20.0f, title_wrap);
    const auto title = ui_kit::layout(tj);
    LayoutJob dj;
    dj.append(o.description, 0, TextFormat{FontId::proportional(11), pal.text_muted});
    dj.wrap_width = std::max(20.0f, W - 47);
    const auto detail = ui_kit::layout(dj);
    // The 21 px are 10 above the title, 2 between title and description and 9 below; the painting
    // offsets further down must agree with them.
    const float h = detail.size.y + std::max(title.size.y, 16.0f) + 21;
    const Rect row(ImVec2(top.Min.x, y), ImVec2(top.Min.x + W, y + h));
    // The id is built from the list's id and the row index, so two lists under the same Ui need
    // different ids.
    const auto r = ui.interact(row, ui.make_id(fmt::format("{}:{}", id, i)), ui_kit::Sense::Click, o.enabled);
    const bool selected = current && *current == i;
    if (selected) p.rect_filled(row, 0, pal.accent_tint);
    else if (o.enabled && r.hovered) p.rect_filled(row, 0, pal.hover);
    if (i > 0) p.line(ImVec2(row.Min.x, row.Min.y + 0.5f), ImVec2(row.Max.x, row.Min.y + 0.5f), 1, pal.border_subtle);
    const float op = o.enabled ? 1.0f : 0.5f;
    const ImVec2 mark(row.Min.x + 17, row.Min.y + 17);
    if (selected) {
      p.with_opacity(op).circle_filled(mark, 7, pal.accent);
      p.circle_filled(mark, 3, Color32::rgb(255, 255, 255));
    } else {
      p.circle_filled(mark, 7, pal.panel);
      ImGui::GetWindowDrawList()->AddCircle(mark, 6.5f, ui_kit::to_im_color(pal.border_strong, op), 0, 1.0f);
    }
    title.paint(p.with_opacity(op), ImVec2(row.Min.x + 33, row.Min.y + 10));
    detail.paint(p.with_opacity(op), ImVec2(row.Min.x + 33, row.Min.y + 10 + std::max(title.size.y, 16.0f) + 2));
    if (badge) {
      const Rect pill(ImVec2(row.Max.x - 10 - badge_w, row.Min.y + 8), ImVec2(row.Max.x - 10, row.Min.y + 26));
      p.rect_filled(pill, 4, o.badge_warning ? scaled(pal.danger, 0.12f) : pal.fill_faint);
      badge->paint(p, ImVec2(pill.Min.x + 6, std::round(pill.Min.y + (18 - badge->size.y) / 2)));
    }
    // Clicking the option already chosen reports nothing, so a result always means a change.
    if (r.clicked && o.enabled && !selected) picked = i;
    y += h;
  }
  // With no options the list still takes a height of 1 px.
  const Rect all(top.Min, ImVec2(top.Min.x + W, std::max(y, top.Min.y + 1)));
  p.rect_stroke(all, 6, 1, pal.border);
  ui.allocate_rect(all);
  return picked;
}

void section_notice_text(Ui& ui, std::string_view text, const std::function<void(Ui&)>& controls) {
  const auto& pal = ui.palette();
  const float w = ui.available_width();
  const Rect avail = ui.available_rect();
  // A splitter of its own, not the window draw list's: a notice drawn inside a card or form that is already
  // on a split would otherwise split that one twice, which ImGui refuses with an abort.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  // The box's height is known only after the text and controls are laid out, yet its fill must lie
  // beneath them. The content goes to channel 1 first, the box to channel 0 afterwards, and Merge
  // puts channel 0 underneath.
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  Ui inner = ui.child(Rect(ImVec2(avail.Min.x + 12 + 25, avail.Min.y + 9), ImVec2(avail.Min.x + w - 12, avail.Max.y)),
                      ui_kit::Layout::top_down());
  inner.spacing = ImVec2(8, 6);
  markup_label(inner, text, 12, pal.text_muted, pal.text_muted, std::max(20.0f, w - 24 - 25));
  if (controls) controls(inner);
  const Rect box(avail.Min, ImVec2(avail.Min.x + w, inner.min_rect().Max.y + 9));
  layers.SetCurrentChannel(dl, 0);
  const auto p = ui.painter();
  p.rect_filled(box, 6, mix(pal.warning, pal.panel, 0.09f));
  p.rect_stroke(box, 6, 1, mix(pal.warning, pal.border, 0.35f));
  p.glyph(icon(0xE193), ui_kit::font_icons(16), ImVec2(box.Min.x + 12 + 8, box.Min.y + 9 + 9), pal.warning);
  layers.Merge(dl);
  ui.allocate_rect(box);
}

void two_columns(Ui& ui, const std::function<void(Ui&)>& left, const std::function<void(Ui&)>& right) {
  const Rect a = ui.available_rect();
  // Rounding down keeps the column edges whole relative to the left edge: 301 px gives two columns
  // of 143 and a gap of 14, leaving 1 px unused.
  const float w = std::floor((a.GetWidth() - 14) * 0.5f);
  Ui l = ui.child(Rect(a.Min, ImVec2(a.Min.x + w, a.Max.y)), ui_kit::Layout::top_down());
  l.spacing = ImVec2(8, 6);
  left(l);
  Ui r = ui.child(Rect(ImVec2(a.Min.x + w + 14, a.Min.y), ImVec2(a.Min.x + 2 * w + 14, a.Max.y)),
                  ui_kit::Layout::top_down());
  r.spacing = ImVec2(8, 6);
  // Runs after the left column is complete, so it sees whatever left changed in this frame. The
  // pair then takes the height of the taller column.
  right(r);
  ui.allocate_rect(Rect(a.Min, ImVec2(a.Min.x + 2 * w + 14, std::max(l.min_rect().Max.y, r.min_rect().Max.y))));
}

}  // namespace lumvar::app::shell::dialogs
