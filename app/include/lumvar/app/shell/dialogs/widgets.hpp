#pragma once
// The dialogs' shared pieces over the UI kit: the modal card, text with light markup, note
// lines, fields with their issue line, callouts, notice boxes and the list of choices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui_kit/text.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::dialogs {

// Two asterisks toggle strong and a backquote toggles code (inside code asterisks are plain);
// markers are never shown and one left open runs to the end. Strong runs are in the medium
// family, code runs monospace half a point larger; both in the second colour.
ui_kit::LayoutJob markup_job(std::string_view text, float size, ui_kit::Color32 plain, ui_kit::Color32 strong,
                             float wrap_width);
// The text as shown: markers removed.
std::string markup_plain_text(std::string_view text);

// Mixes a into b by t per channel, rounded and clamped.
ui_kit::Color32 mix(ui_kit::Color32 a, ui_kit::Color32 b, float t);
// Every channel of c, alpha included, scaled by f and capped at 255.
ui_kit::Color32 scaled(ui_kit::Color32 c, float f);

// One dialog card over a dimmed window: where its parts lie for this frame.
struct Card {
  ui_kit::Rect rect;
  ui_kit::Rect header, body, footer;
  bool close_clicked = false;  // the header's close button
  bool dismissed = false;      // Escape or a click on the backdrop
};
// Cards stack (a trust review over the connection dialog, a confirmation over a page): only the
// one on top takes Escape and backdrop clicks, so one key never closes two cards and the form
// below survives. Which card is on top is known only once the frame has drawn them all (a card
// that first shows in this frame lies above one begun before it), so a card's close request is
// answered as it begins in the next frame, and only for the card that lay on top.
class CardStack {
 public:
  // Called as each card begins, with the frame's number and whether the toolkit asks this card to
  // close in this frame: whether the card closes now, on what was asked of it in the frame before.
  bool begin(int frame, std::string_view card_id, bool close_asked);

 private:
  int frame_ = -1;
  std::string drawing_;        // the last card begun in this frame
  bool drawing_asked_ = false;  // and whether it was asked to close
  std::string closing_;        // the card on top in the frame before, when it was asked to close
};
// Whether the toolkit asks a card to close in this frame: Escape without modifiers, taken from
// the widgets, or a click outside the card. With a popup open (a menu inside the card) Escape
// closes the popup instead and a click is the popup's.
bool card_close_asked(const ui_kit::Rect& card);
// The card's width on a screen: the wanted width, at most the screen less 32.
float card_width(float wanted, float screen_width);
// Opens a full-window layer and paints the backdrop, the card, its header (glyph, title, close
// button) and dividers. Height is the card's total; the footer is 56 high when `footer` is set.
// `title_runs`, when given, is drawn in place of the plain title (the confirmations' headings).
Card begin_card(const char* window_id, ImVec2 screen, float width, float height, std::string_view title,
                std::optional<std::string_view> glyph, ui_kit::Color32 glyph_colour, bool footer,
                std::optional<ui_kit::LayoutJob> title_runs = std::nullopt);
void end_card();

// A card sized to what its body drew in the previous frame: the body's content height kept per
// card id, `first_guess` until the first frame has drawn it. `fit` records this frame's height
// and answers whether it changed (the caller then asks for another frame).
float fitted_body_height(std::string_view card_id, float first_guess);
bool fit_body_height(std::string_view card_id, float drawn);

void markup_label(ui_kit::Ui& ui, std::string_view text, float size, ui_kit::Color32 plain, ui_kit::Color32 strong,
                  float wrap_width);
void note_line(ui_kit::Ui& ui, std::string_view glyph, std::string_view text, std::optional<ui_kit::Color32> colour);
ui_kit::Response issue_text_field(ui_kit::Ui& ui, std::string& text, std::string_view hint, bool monospace,
                                  std::optional<std::string_view> issue, bool password = false);
void callout(ui_kit::Ui& ui, std::string_view text, ui_kit::Color32 colour, std::string_view glyph, float fill);
// A field label: 12 points in the text colour.
void field_label(ui_kit::Ui& ui, std::string_view text);
// The text field drawn with this id takes the keyboard in the next frame, as if tabbed into; the
// dialog asks for that frame. A focus request made before the field was drawn did not reach the
// fields of a dialog card.
void take_keyboard(ImGuiID field);

struct ChoiceOption {
  std::string title;
  std::string description;
  std::optional<std::string> badge;
  bool badge_warning = false;
  bool mono_title = false;
  bool enabled = true;
};
// The index of an option the user picked other than the current one.
std::optional<std::size_t> choice_list(ui_kit::Ui& ui, std::string_view id, const std::vector<ChoiceOption>& options,
                                       std::optional<std::size_t> current);

// An amber box: the warning glyph, the text with markup, then what `controls` draws.
template <class Controls>
void section_notice(ui_kit::Ui& ui, std::string_view text, Controls&& controls);
void section_notice_text(ui_kit::Ui& ui, std::string_view text, const std::function<void(ui_kit::Ui&)>& controls);
template <class Controls>
void section_notice(ui_kit::Ui& ui, std::string_view text, Controls&& controls) {
  section_notice_text(ui, text, std::function<void(ui_kit::Ui&)>(std::forward<Controls>(controls)));
}

// A row of two columns: (w − 14) / 2 each, 14 apart; the row takes the taller one's height.
void two_columns(ui_kit::Ui& ui, const std::function<void(ui_kit::Ui&)>& left,
                 const std::function<void(ui_kit::Ui&)>& right);

std::string icon(char32_t code_point);

}  // namespace lumvar::app::shell::dialogs
