// The small overlays in the modal slot: the site prompt, the live-plant prompt before an
// Acknowledge or Confirm, the add-items prompt, the confirmation prompt and the crash notice.
// Each draws its state for one frame; what it asked for is carried out after the card is drawn.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/alarms/actions.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/prompts.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/live.hpp"
#include "lumvar/app/shell/node/node_actions.hpp"
#include "ui_kit/fonts.hpp"
#include "tarnwick/types/utf8.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

using ui_kit::ActionButton;
using ui_kit::ButtonKind;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// A prompt's footer: its main button, then a ghost button that dismisses the prompt.
struct FootClicks {
  // Both flags hold for one frame only; a click is reported once and must be acted on in that
  // frame.
  bool main = false;
  bool dismiss = false;
};
// The footer lays out from right to left, so the main button, shown first, takes the right edge
// and the dismiss button stands to its left. Clicks are only reported here: the caller copies them
// into its own flags and acts once the card has ended.
FootClicks prompt_foot(Ui& foot, const ActionButton& main, std::string_view dismiss = "Cancel") {
  ActionButton no{dismiss};
  no.kind = ButtonKind::Ghost;
  FootClicks out;
  out.main = main.show(foot).clicked;
  out.dismiss = no.show(foot).clicked;
  return out;
}

// The false turns key repeat off, so an Enter that is held down counts once.
bool enter_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false); }

// One overlay card for this frame: header, body fitted to last frame's content, footer with
// buttons laid out from the right. Answers whether the frame closed it (header Close, Escape,
// a click on the backdrop).
template <class Body, class Footer>
bool overlay_card(App& app, const char* id, ImVec2 screen, float width, std::string_view title, char32_t glyph_code,
                  Color32 glyph_colour, Body&& body, Footer&& footer) {
  // The card needs its size before its body is drawn, so this frame uses the height stored under
  // the same id by the frame before. Each overlay therefore needs an id of its own.
  const float content = fitted_body_height(id, 120);
  // The two 18s are the padding above and below the body; the first matches the inset given to the
  // inner area. A content height of 120 makes a card 48 + 18 + 120 + 18 + 56 = 260 high.
  Card card = begin_card(id, screen, width, 48 + 18 + content + 18 + 56, title, icon(glyph_code), glyph_colour, true);
  Ui ui = Ui::window();
  // The area reaches 400 below the visible body, so content that has just grown, say by a wrapped
  // error line, can still be laid out and measured at its full height.
  Ui inner = ui.child(Rect(card.body.Min + ImVec2(22, 18), ImVec2(card.body.Max.x - 22, card.body.Max.y + 400)),
                      ui_kit::Layout::top_down(), ImGui::GetID("overlay-body"));
  inner.spacing = ImVec2(8, 12);
  body(inner);
  // When the measured height differs from the stored one, a new frame is asked for at once;
  // otherwise the card would keep the old size until something else caused a repaint.
  if (fit_body_height(id, inner.min_rect().GetHeight())) app.repaint_after(0);
  Ui foot = ui.child(Rect(ImVec2(card.footer.Min.x + 18, card.footer.Min.y + 12), card.footer.Max - ImVec2(14, 12)),
                     ui_kit::Layout::right_to_left(), ImGui::GetID("overlay-footer"));
  foot.spacing = ImVec2(8, 0);
  // The footer runs after the body, so its buttons can depend on what the body worked out in this
  // same frame.
  footer(foot);
  end_card();
  return card.close_clicked || card.dismissed;
}

// A row of the prompts' two-column shape: the label in an 84 × 20 cell, then the value.
template <class Value>
void labelled_row(Ui& ui, std::string_view label, Value&& value) {
  const auto& pal = ui.palette();
  const Rect a = ui.available_rect();
  const auto lg = ui_kit::layout_text(label, FontId::proportional(12), pal.text_muted, 84);
  // Centres the label in the 20 high row, rounded to a whole pixel so the text stays sharp: a
  // label 14 high starts 3 below the top.
  lg->paint(ui.painter(), ImVec2(a.Min.x, std::round(a.Min.y + (20 - lg->size.y) / 2)));
  // The value starts at 90, which is the 84 wide label cell and a gap of 6.
  const Rect value_rect(ImVec2(a.Min.x + 90, a.Min.y), ImVec2(a.Max.x, a.Min.y + 20));
  value(value_rect);
  // The value is painted at fixed positions and does not move the layout, so the row takes exactly
  // 20 here whatever the value drew.
  ui.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 20)));
  // Takes back the layout's own spacing and leaves 6 between rows. With the card's default of 12
  // this adds -12 + 6 = -6.
  ui.add_space(-ui.spacing.y + 6);
}

// A single line cut with an ellipsis; the whole text in a tooltip when it was cut.
void one_line(Ui& ui, const Rect& r, std::string_view text, const FontId& font, Color32 colour, std::string_view id) {
  const auto g = ui_kit::layout_text(text, font, colour, r.GetWidth());
  g->paint(ui.painter(), ImVec2(r.Min.x, std::round(r.Min.y + (r.GetHeight() - g->size.y) / 2)));
  if (g->elided) {
    // Only a cut line registers for hover. Its id is made within this Ui, so lines drawn in the
    // same body need different id texts.
    auto resp = ui.interact(r, ui.make_id(id), ui_kit::Sense::Hover);
    ui_kit::show_tooltip(resp, text, ui_kit::TooltipPlacement::BELOW);
  }
}

// The typed guard of a live plant: who it is, the word to type, and the field for it.
bool live_plant_guard(Ui& ui, Color32 glyph_colour, std::string_view glyph_text, std::string_view subject,
                      std::string_view word, std::string& typed, bool focus) {
  const auto& pal = ui.palette();
  const Rect a = ui.available_rect();
  const float w = a.GetWidth();
  // The warning stands in a column of its own: the sentence, and every line it wraps onto, starts
  // right of it.
  constexpr float kIconColumn = 20;
  // The sentence is one job with four runs, so it wraps as a single paragraph although the fonts
  // and colours change.
  ui_kit::LayoutJob job;
  job.append(subject, 0, ui_kit::TextFormat{ui_kit::font_medium(12), pal.text});
  job.append(" is a live plant. Type ", 0, ui_kit::TextFormat{FontId::proportional(12), pal.text_muted});
  job.append(word, 0, ui_kit::TextFormat{ui_kit::FontId{12.5f, ui_kit::FONT_MONO_MEDIUM()}, pal.text});
  job.append(" to confirm.", 0, ui_kit::TextFormat{FontId::proportional(12), pal.text_muted});
  // The frame's side margins of 10 and the icon column come off the width: 436 leaves 396 for the
  // text. The floor of 20 keeps the wrap width positive in a very narrow body.
  job.wrap_width = std::max(20.0f, w - 20 - kIconColumn);
  const auto g = ui_kit::layout(job);
  const float field_h = 32;
  // The frame's height follows from the wrapped text, which is why the layout comes before any
  // painting. Text 30 high gives 10 + 30 + 8 + 32 + 10 = 90.
  const Rect frame(a.Min, ImVec2(a.Max.x, a.Min.y + 10 + g.size.y + 8 + field_h + 10));
  // Painted first so that the tint lies behind the glyph, the sentence and the field.
  ui.painter().rect_filled(frame, 6, scaled(pal.danger, 0.08f));
  ui.painter().glyph(glyph_text, ui_kit::font_icons(12), ImVec2(a.Min.x + 10 + 7, a.Min.y + 10 + 8), glyph_colour);
  g.paint(ui.painter(), ImVec2(a.Min.x + 10 + kIconColumn, a.Min.y + 10));
  Ui field = ui.child(Rect(ImVec2(a.Min.x + 10, a.Min.y + 10 + g.size.y + 8), ImVec2(a.Max.x - 10, frame.Max.y - 10)),
                      ui_kit::Layout::top_down(), ui.make_id("guard-field"));
  // The response is kept outside this function because the caller needs its lost_focus after the
  // guard has returned, to tell whether Enter ended the typing.
  last_guard_response() = ui_kit::text_field(field, typed, "", true, false, false, ui_kit::AVAILABLE);
  // The field's id is known only from its response, so the keyboard is asked for after the field
  // is drawn and arrives a frame later.
  if (focus) take_keyboard(last_guard_response().id);
  // Claims the whole frame in the parent layout; the card's measured height depends on it.
  ui.allocate_rect(frame);
  return guard_matches(typed, word);
}

}  // namespace

// One slot shared by every guard field: it holds the response of the guard drawn last and keeps it
// when no guard is drawn. Read it only right after drawing a guard in the same frame.
ui_kit::Response& last_guard_response() {
  static ui_kit::Response r;  // GUI thread only
  return r;
}

// ---- site prompt -----------------------------------------------------------------------------


namespace {

// Answers whether the prompt stays open: true keeps it for the next frame, false lets
// draw_overlay_dialogs empty the slot. The other draw functions here answer in the same way.
bool draw_site_prompt(App& app, SitePrompt& p, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  const SiteWording words = site_wording(p);
  bool submit = false;
  bool cancel = false;
  const bool closed = overlay_card(
      app, "site-prompt", screen, 460, words.title, 0xE0D9, pal.text_muted,
      [&](Ui& body) {
        const auto r = ui_kit::text_field(body, p.name, "Packaging line 2", false, false, false, ui_kit::AVAILABLE);
        // The exchange spends the focus request, so the field takes the keyboard once and the user
        // can move away from it afterwards.
        if (std::exchange(p.focus, false)) take_keyboard(r.id);
        // Any edit drops the old error, and as this runs before the note is chosen, the hint is
        // back in the same frame.
        if (r.changed) p.error.reset();
        // Enter makes the field give up the keyboard, so both signs together mean Enter was
        // pressed in this field. Clicking elsewhere loses focus without submitting.
        if (r.lost_focus && enter_pressed()) submit = true;
        if (p.error) {
          note_line(body, icon(0xE077), *p.error, pal.danger);
        } else {
          note_line(body, icon(0xE0F9), "A site groups connections in the explorer, like a plant or a line.", std::nullopt);
        }
      },
      [&](Ui& foot) {
        ActionButton main{words.button};
        main.kind = ButtonKind::Primary;
        const auto clicks = prompt_foot(foot, main);
        if (clicks.main) submit = true;
        if (clicks.dismiss) cancel = true;
      });
  // Closing is tested before submitting, so a frame that reports both saves nothing.
  if (closed || cancel) return false;
  if (!submit) return true;
  // Without a live run there is no store to write to; the null pointer makes the submit refuse
  // with an error text in the prompt.
  auto notice = submit_site_prompt(p, app.live ? &app.store : nullptr);
  // No notice means the name was refused or the save failed. The reason is now in p.error, and the
  // prompt stays open to show it.
  if (!notice) return true;
  // Counted only after a successful save, never for a refused name.
  if (app.live) ++app.live->changes;
  app.show_notice(notice->title, notice->detail, glyph(notice->glyph));
  return false;
}

// ---- condition prompt ------------------------------------------------------------------------

bool draw_condition_prompt(App& app, ConditionPrompt& p, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  // A reference into the prompt's state, used until the end of this function; the caller's shared
  // pointer keeps that state alive.
  const auto& r = p.request;
  const Color32 colour = p.colour;
  // Set by the body and read by the footer, which runs later in the same frame, so the button
  // follows the guard text without a frame's delay.
  bool matched = false;
  bool go = false;
  bool cancel = false;
  const bool closed = overlay_card(
      app, "acknowledge", screen, 480, condition_prompt_title(p), 0xE193, pal.danger,
      [&](Ui& body) {
        labelled_row(body, "Server", [&](const Rect& v) {
          // A 14 by 14 tile, centred in the 20 high row by the 3 above and below it.
          const Rect tile(ImVec2(v.Min.x, v.Min.y + 3), ImVec2(v.Min.x + 14, v.Min.y + 17));
          body.painter().rect_filled(tile, 3, colour);
          const auto b = ui_kit::layout_text(p.badge, FontId::proportional(7.5f), Color32::rgb(21, 22, 26), 14);
          b->paint(body.painter(), tile.GetCenter() - b->size * 0.5f);
          // The name starts at 20, past the 14 wide tile and a gap of 6, and is cut to what is
          // left of the row.
          one_line(body, Rect(ImVec2(v.Min.x + 20, v.Min.y), v.Max), p.connection_name, FontId::proportional(12),
                   pal.text, "server");
        });
        labelled_row(body, "Condition", [&](const Rect& v) {
          ui_kit::LayoutJob job;
          job.append(r.source_name, 0, ui_kit::TextFormat{FontId::proportional(12), pal.text});
          job.append(r.display_name, 8, ui_kit::TextFormat{FontId::monospace(12), pal.text_faint});
          const auto g = ui_kit::layout(job);
          g.paint(body.painter(), ImVec2(v.Min.x, std::round(v.Min.y + (20 - g.size.y) / 2)));
        });
        labelled_row(body, "Message", [&](const Rect& v) {
          one_line(body, v, r.message, FontId::proportional(12), pal.text_muted, "message");
        });
        labelled_row(body, "Sends", [&](const Rect& v) {
          // Shows the method and the event id that belong to this request, so the user can check
          // them before sending.
          one_line(body, v, condition_sends_text(r), FontId::monospace(11), pal.text_muted, "sends");
        });
        labelled_row(body, "Comment", [&](const Rect& v) {
          one_line(body, v, condition_comment_text(r.comment), FontId::proportional(12), pal.text_muted, "comment");
        });
        // Only the live plant's guard field takes the keyboard; without it the request is spent
        // at once, or the prompt would ask for a frame after every frame.
        if (!p.live_plant) p.focus = false;
        if (p.live_plant) {
          body.add_space(6);
          live_plant_guard(body, colour, icon(0xE193), p.connection_name, condition_guard_word(r), p.typed,
                           std::exchange(p.focus, false));
        }
        // Worked out after the guard field so that it sees this frame's typing. Without a live
        // plant it is true at once.
        matched = condition_prompt_ready(p);
        // Enter sends only from the guard field. The live_plant test comes first because without a
        // guard the shared response would belong to some earlier prompt.
        if (p.live_plant && matched && last_guard_response().lost_focus && enter_pressed()) go = true;
      },
      [&](Ui& foot) {
        const std::string g = icon(r.confirm ? 0xE38E : 0xE06C);
        ActionButton main{condition_method_name(r.confirm)};
        main.kind = ButtonKind::Danger;
        main.icon = g;
        // The button stays disabled until the guard word matches; the click is checked against the
        // same flag below, so the two cannot disagree.
        main.enabled = matched;
        const auto clicks = prompt_foot(foot, main);
        if (clicks.main && matched) go = true;
        if (clicks.dismiss) cancel = true;
      });
  if (closed || cancel) return false;
  if (!go) return true;
  // Sent as already confirmed: the alarms page does not ask again.
  app.alarms_pages.actions.push_back(alarms::MethodAction{r, true});
  return false;
}

// ---- add items -------------------------------------------------------------------------------

int grow_string(ImGuiInputTextCallbackData* data) {
  // ImGui reports the new text length here. Resizing the string may move its storage, so Buf has
  // to be pointed at the new data or ImGui would write into freed memory.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

// The NodeIds editor: several lines, a sample NodeId while it is empty.
bool node_id_editor(Ui& ui, std::string& text, bool focus) {
  // Answers whether the text changed in this frame, which the caller uses to drop a stale error.
  const auto& pal = ui.palette();
  const Rect a = ui.available_rect();
  const Rect box(a.Min, ImVec2(a.Max.x, a.Min.y + 132));
  ui.painter().rect_filled(box, 6, pal.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255));
  ui.painter().rect_stroke(box, 6, 1, pal.dark ? Color32::rgb(78, 81, 87) : Color32::rgb(201, 204, 214));
  const ImVec2 inner_min(box.Min.x + 10, box.Min.y + 6);
  // The hint is painted by hand at the point where the first typed character will appear, so
  // typing replaces it in place.
  if (text.empty()) {
    const auto hint = ui_kit::layout_text("ns=2;s=Storage.T301.Level", FontId::monospace(12.5f), pal.text_faint,
                                          box.GetWidth() - 20);
    hint->paint(ui.painter(), inner_min);
  }
  // The editor is a plain ImGui widget placed by ImGui's own cursor and not by this Ui, so the
  // position is set here and the space claimed with allocate_rect afterwards.
  ImGui::SetCursorScreenPos(inner_min);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ui_kit::to_im_color(pal.text));
  // Without padding the editor's text begins exactly at inner_min, in line with the hint.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  // The box above is the field's one border: the editor's own frame draws none.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  ImFont* font = ui_kit::font_for(FontId::monospace(12.5f));
  if (font) ImGui::PushFont(font);
  // Applies to the next widget submitted, so no other widget may come between this call and the
  // editor.
  if (focus) ImGui::SetKeyboardFocusHere();
  if (text.capacity() < 16) text.reserve(16);
  // The buffer size counts the terminating zero, hence capacity plus one. The resize callback gets
  // the string itself as user data and keeps its length in step with the edited text.
  const bool changed = ImGui::InputTextMultiline("##node-ids", text.data(), text.capacity() + 1,
                                                 ImVec2(box.GetWidth() - 20, box.GetHeight() - 12),
                                                 ImGuiInputTextFlags_CallbackResize, grow_string, &text);
  if (font) ImGui::PopFont();
  // The counts must match the pushes above: three style variables and two colours. A push added
  // there needs its count raised here.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ui.allocate_rect(box);
  return changed;
}

bool draw_add_items(App& app, AddItemsPrompt& p, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  bool submit = false;
  bool cancel = false;
  const bool closed = overlay_card(
      app, "add-items", screen, 520, fmt::format("Add items to {}", p.subscription_name), 0xE13D, pal.text_muted,
      [&](Ui& body) {
        // Tighter than the card's default of 12, so that each label sits close to its field.
        body.spacing = ImVec2(8, 6);
        field_label(body, "NodeIds");
        // The focus request is spent here, and an edit in any of the three fields clears the
        // error, since it may no longer apply.
        if (node_id_editor(body, p.node_ids_text, std::exchange(p.focus, false))) p.error.reset();
        two_columns(
            body,
            [&](Ui& col) {
              field_label(col, "Sampling interval (ms)");
              if (ui_kit::text_field(col, p.sampling_text, "-1", true, false, false, ui_kit::AVAILABLE).changed) {
                p.error.reset();
              }
            },
            [&](Ui& col) {
              field_label(col, "Queue size");
              if (ui_kit::text_field(col, p.queue_text, "1", true, false, false, ui_kit::AVAILABLE).changed) {
                p.error.reset();
              }
            });
        if (p.error) {
          note_line(body, icon(0xE077), *p.error, pal.danger);
        } else {
          note_line(body, icon(0xE0F9),
                    "One NodeId per line: `ns=2;s=Tag`, `i=2258` or `nsu=urn:example:plant;s=Tag`. A sampling "
                    "interval of `-1` follows the publishing interval.",
                    std::nullopt);
        }
      },
      [&](Ui& foot) {
        ActionButton main{"Add items"};
        main.kind = ButtonKind::Primary;
        const auto clicks = prompt_foot(foot, main);
        if (clicks.main) submit = true;
        if (clicks.dismiss) cancel = true;
      });
  if (closed || cancel) return false;
  if (!submit) return true;
  // The three texts are parsed only on submit. A refusal puts its reason in the prompt and keeps
  // it open with the typed text intact.
  auto request = check_add_items(p);
  if (!request) {
    p.error = request.error();
    return true;
  }
  // Nodes that were left out are reported even though the rest goes ahead; a request with nothing
  // left to add has been refused already.
  if (auto n = already_monitored_notice(*request, p.subscription_name)) app.show_notice(n->title, n->detail, glyph(n->glyph));
  // The prompt closes whatever comes of this: a failure is reported as a notification and not in
  // the card.
  send_add_items(app, *request);
  return false;
}

// ---- confirmation prompt and crash notice ----------------------------------------------------

bool draw_confirm(App& app, const overlay::ConfirmPrompt& c, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  bool confirmed = false;
  bool cancel = false;
  const bool closed = overlay_card(
      app, "confirm", screen, 448, c.title, 0xE193, pal.danger,
      [&](Ui& body) { ui_kit::paragraph(body, c.body, FontId::proportional(13), pal.text_muted); },
      [&](Ui& foot) {
        ActionButton main{c.button};
        main.kind = ButtonKind::Danger;
        const auto clicks = prompt_foot(foot, main);
        if (clicks.main) confirmed = true;
        if (clicks.dismiss) cancel = true;
      });
  if (closed || cancel) return false;
  if (!confirmed) return true;
  // The stored action is queued for the app and not carried out in the middle of drawing.
  app.queue(c.on_confirm);
  return false;
}

bool draw_crash_notice(App& app, const overlay::CrashNotice& c, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  bool show = false;
  bool close = false;
  const bool closed = overlay_card(
      app, "crashed", screen, 448, "OPC Lumvar closed unexpectedly", 0xE193, pal.warning,
      [&](Ui& body) {
        ui_kit::paragraph(body,
                          "The last session ended with an internal error. A report was saved: it names the error, "
                          "where it happened, the version and the system. It holds no passwords, settings or values "
                          "read from servers. If you report the problem, attach it.",
                          FontId::proportional(13), pal.text_muted);
        // one_line paints without moving the layout, so the line's 16 is reserved by hand below;
        // otherwise the measured body height would leave out the file name.
        const Rect a = body.available_rect();
        const Rect line(a.Min, ImVec2(a.Max.x, a.Min.y + 16));
        one_line(body, line, crash_report_name(c.report), FontId::monospace(12), pal.text_faint, "report");
        body.allocate_rect(line);
      },
      [&](Ui& foot) {
        ActionButton main{"Show file"};
        main.kind = ButtonKind::Primary;
        const auto clicks = prompt_foot(foot, main, "Close");
        if (clicks.main) show = true;
        if (clicks.dismiss) close = true;
      });
  if (closed || close) return false;
  if (!show) return true;
  // The card shows only the file name, but the action gets the full path. Showing the file also
  // closes the notice.
  app.queue(action::RevealPath{c.report.string()});
  return false;
}

std::string badge_of(const ServerEntry* s, std::string_view name) {
  if (s && s->badge) return *s->badge;
  std::string b;
  for (char ch : name) {
    if (b.size() == 2) break;
    // The casts matter: isalnum and toupper are undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    if (std::isalnum(static_cast<unsigned char>(ch))) b += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return b;
}

}  // namespace

// Makes a file name fit to draw as text. It is for display only; the path itself is used to open
// the file's location.
std::string crash_report_name(const std::filesystem::path& report) {
  const std::string name = report.filename().string();
  std::string out;
  // Bytes that are not UTF-8 become the replacement character.
  for (std::size_t i = 0; i < name.size();) {
    const auto step = tarnwick_types::utf8_step(name, i);
    if (step.ok()) out.append(name, i, step.length);
    else out += "\xEF\xBF\xBD";
    // A failed step is skipped by its own length too, so each one leaves a single replacement
    // character.
    i += step.length;
  }
  return out;
}

// Without a name the prompt creates a site; with one it renames that site and starts from its
// present name.
void open_site_prompt(App& app, std::optional<std::string> renaming) {
  auto p = std::make_shared<SitePrompt>();
  // Copied before the move below. The name is edited by the user, while renaming keeps the old
  // name to find the site by.
  if (renaming) p->name = *renaming;
  p->renaming = std::move(renaming);
  app.overlay = overlay::SitePrompt{std::move(p)};
}

// Fills the prompt once, when it opens. A server that is not found still gets a prompt, with its
// connection id standing in for the name.
void open_condition_prompt(App& app, alarms::ConditionMethodRequest request) {
  auto p = std::make_shared<ConditionPrompt>();
  const ServerEntry* s = find_server(app.servers, request.connection_id);
  p->connection_name = s ? s->name : request.connection_id;
  p->badge = badge_of(s, p->connection_name);
  if (s) p->colour = s->colour;
  p->live_plant = s && s->guard == 1;
  // A saved profile with this id has the last word on the guard: it can turn it on or off whatever
  // the server entry said.
  for (const auto& profile : app.store.profiles) {
    if (profile.id == request.connection_id) p->live_plant = profile.safety.live_plant;
  }
  // Moved last, since the lines above still read the request's connection id.
  p->request = std::move(request);
  app.overlay = overlay::ConditionPrompt{std::move(p)};
}

// Opens nothing when the server or the subscription is not found.
void open_add_items(App& app, const std::string& key, std::uint32_t sub) {
  const ServerEntry* s = find_server(app.servers, key);
  if (!s) return;
  const auto entry = std::find_if(s->subscriptions.begin(), s->subscriptions.end(),
                                  [&](const SubscriptionEntry& e) { return e.sub.value == sub; });
  if (entry == s->subscriptions.end()) return;
  auto p = std::make_shared<AddItemsPrompt>();
  p->connection_key = key;
  p->subscription_name = entry->name;
  p->subscription_id = sub;
  // Namespaces and monitored nodes are copied as they stand when the prompt opens. What changes
  // later is not seen by the check for nodes already monitored, and without a live record nothing
  // is copied.
  if (app.live && app.live->shared) {
    if (const ConnectionView* v = app.live->view(key)) {
      const opc_engine::ConnId conn = v->conn;
      app.live->shared->read([&](const opc_engine::EngineShared& shared) {
        const auto* r = shared.find_record(conn);
        if (!r) return 0;
        p->namespaces = r->namespaces;
        for (const auto& rec : r->subscriptions) {
          if (rec.sub.value != sub) continue;
          for (const auto& item : rec.items) p->monitored.push_back(item.node);
        }
        return 0;
      });
    }
  }
  app.overlay = overlay::AddItems{std::move(p)};
}

void send_add_items(App& app, const AddItemsRequest& request) {
  // The shared answer when there is no running engine, no connection, no item handle, or when the
  // command is not taken.
  const auto fail = [&] {
    app.notify_failure("Cannot add items", "This run shows the fixture, or the subscription is gone.");
  };
  if (!app.live || !app.live->shared || !app.engine_running()) return fail();
  const ConnectionView* v = app.live->view(request.connection_key);
  if (!v) return fail();
  const opc_engine::ConnId conn = v->conn;
  const auto first_handle = node::next_item_handle(app, conn, opc_engine::SubId{request.subscription_id});
  if (!first_handle) return fail();
  // A failed subscription is told apart from a missing one, so that the user sees the actual
  // reason.
  if (const auto failed = node::subscription_failure(app, conn, opc_engine::SubId{request.subscription_id})) {
    return app.notify_failure("Cannot add items",
                              fmt::format("The subscription failed ({}); it takes no items.", *failed));
  }
  opc_engine::cmd::AddItems c;
  c.conn = conn;
  c.sub = opc_engine::SubId{request.subscription_id};
  // Handles run on from the first free one in the order of the nodes: three nodes from 7 get 7, 8
  // and 9.
  std::uint32_t handle = first_handle->value;
  for (const auto& node : request.nodes) {
    opc_engine::ItemRequest item;
    item.handle = opc_engine::ItemHandle{handle++};
    item.node = node;
    item.sampling_ms = request.sampling_ms;
    item.queue_size = request.queue_size;
    c.items.push_back(std::move(item));
  }
  // Counted from the request, because the command is moved away in the call below.
  const auto n = request.nodes.size();
  // A negative interval asks the server to sample at the subscription's publishing interval.
  const std::string sampling = request.sampling_ms < 0 ? std::string("sampling at the publishing interval")
                                                       : fmt::format("sampling {} ms", request.sampling_ms);
  if (!node::add_items_and_follow(app, request.connection_key, std::move(c), count_noun(n, "item", "items"),
                                  fmt::format("CreateMonitoredItems \xC2\xB7 {} \xC2\xB7 queue {}", sampling,
                                              request.queue_size))) {
    return fail();
  }
}

// Draws the overlay in the slot, at most one per frame, and answers whether there was one. A draw
// function that returns false has its slot emptied here.
bool draw_overlay_dialogs(App& app, ImVec2 screen) {
  // A field takes the keyboard only in the frame after it asks: that frame must come.
  const auto focusing = [&](bool focus) {
    if (focus) app.repaint_after(0);
  };
  if (auto* s = std::get_if<overlay::SitePrompt>(&app.overlay)) {
    // A second owner of the state: the prompt stays valid until its draw returns, even if the slot
    // is given another overlay meanwhile.
    const auto keep = s->state;
    // Read before drawing, because the draw function spends the flag.
    focusing(keep->focus);
    // The slot is emptied only while it still holds a site prompt, so a different overlay put
    // there during the draw is kept.
    if (!draw_site_prompt(app, *keep, screen) && std::get_if<overlay::SitePrompt>(&app.overlay)) {
      app.overlay = std::monostate{};
    }
    return true;
  }
  if (auto* c = std::get_if<overlay::ConditionPrompt>(&app.overlay)) {
    const auto keep = c->state;
    focusing(keep->focus);
    if (!draw_condition_prompt(app, *keep, screen)) app.overlay = std::monostate{};
    return true;
  }
  if (auto* a = std::get_if<overlay::AddItems>(&app.overlay)) {
    const auto keep = a->state;
    focusing(keep->focus);
    if (!draw_add_items(app, *keep, screen)) app.overlay = std::monostate{};
    return true;
  }
  if (auto* c = std::get_if<overlay::ConfirmPrompt>(&app.overlay)) {
    // This overlay is held by value, so it is copied: a reference into the slot would dangle if
    // the slot changed during the draw.
    const overlay::ConfirmPrompt keep = *c;
    if (!draw_confirm(app, keep, screen)) app.overlay = std::monostate{};
    return true;
  }
  if (auto* c = std::get_if<overlay::CrashNotice>(&app.overlay)) {
    const overlay::CrashNotice keep = *c;
    if (!draw_crash_notice(app, keep, screen)) app.overlay = std::monostate{};
    return true;
  }
  return false;
}

}  // namespace lumvar::app::shell::dialogs
