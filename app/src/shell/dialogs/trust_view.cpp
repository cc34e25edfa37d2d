// The trust review: who the server claims to be, its thumbprint in groups, a warning when the
// profile trusted another certificate before, the engine's checks, and after a decision the
// steps of the retried connection. It only reports the button pressed; the App applies it.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/certificate.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/store/conversion.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

using ui_kit::ActionButton;
using ui_kit::ButtonKind;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// Label and value sit in two columns: the label wraps at 108 and the value starts at 116, which
// leaves a gap of 8. The taller column sets the row height: a label of 14 beside a value of 30
// gives 37, plus 1 for the dividing line.
void detail_row(Ui& ui, std::string_view label, std::string_view value, std::string_view note = {}) {
  const auto& pal = ui.palette();
  const Rect a = ui.available_rect();
  const float w = a.GetWidth();
  const auto lg = ui_kit::layout_text(label, FontId::proportional(11), pal.text_muted, 108);
  ui_kit::LayoutJob job;
  job.append(value, 0, ui_kit::TextFormat{FontId::proportional(12), pal.text});
  if (!note.empty()) job.append(note, 8, ui_kit::TextFormat{FontId::proportional(11), pal.text_faint});
  // The lower bound keeps the wrap width positive when the card is very narrow.
  job.wrap_width = std::max(20.0f, w - 116);
  const auto vg = ui_kit::layout(job);
  const float h = std::max(lg->size.y, vg.size.y) + 7;
  const auto p = ui.painter();
  lg->paint(p, ImVec2(a.Min.x, a.Min.y + 3));
  vg.paint(p, ImVec2(a.Min.x + 116, a.Min.y + 3));
  p.line(ImVec2(a.Min.x, a.Min.y + h + 0.5f), ImVec2(a.Min.x + w, a.Min.y + h + 0.5f), 1, pal.border);
  ui.allocate_rect(Rect(a.Min, ImVec2(a.Min.x + w, a.Min.y + h + 1)));
}

// "Reject" as a text button in the danger colour: always there, quieter than the two trust
// buttons beside it, and tinted only under the pointer.
bool reject_button(Ui& row) {
  const auto& pal = row.palette();
  const auto label = ui_kit::layout_text("Reject", FontId::proportional(13), pal.danger, 400);
  // The extra 24 is 12 on each side of the text, matching the offset at which the label is
  // painted, so the whole tinted area takes the click.
  const ImVec2 size(label->size.x + 24, std::max(30.0f, label->size.y + 12));
  const auto r = row.allocate(size, ui_kit::Sense::Click);
  if (r.hot()) {
    row.painter().rect_filled(r.rect, 6, ui_kit::fade_color(pal.danger, 0.1f));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  label->paint(row.painter(), ImVec2(r.rect.Min.x + 12, r.rect.GetCenter().y - label->size.y / 2));
  return r.clicked;
}

// Draws the review from top to bottom and returns the button pressed in this frame, or nothing.
// The order matters beyond looks: the loop over the checks decides whether any failed, and the
// trust buttons at the end depend on that.
std::optional<TrustChoice> review_body(Ui& ui, App& app, const TrustPrompt& t) {
  const auto& pal = ui.palette();
  const float w = ui.available_width();
  const CertificateSummary s = certificate_summary(t.review.certificate);
  markup_label(ui,
               fmt::format("The server at `{}` sent a certificate this computer has not seen. **Compare the "
                           "thumbprint with the one the server shows itself** (its web page or display) before you "
                           "trust it.",
                           t.url),
               13, pal.text, pal.text_muted, w);
  // The warning needs a stored profile that trusted some certificate before. A first contact, or a
  // server without a profile, shows only the general advice above.
  if (t.profile_id) {
    for (const auto& p : app.store.profiles) {
      if (p.id != *t.profile_id || !p.last_trusted_thumbprint) continue;
      if (!thumbprints_differ(*p.last_trusted_thumbprint, s.sha1)) continue;
      // The date may be absent even when a thumbprint is saved, and the sentence then says
      // "earlier".
      const std::string when =
          p.last_trusted_on && !p.last_trusted_on->empty() ? "on " + *p.last_trusted_on : std::string("earlier");
      callout(ui,
              fmt::format("This certificate differs from the one trusted {} (SHA-1 {}). Unless the server was "
                          "reinstalled or its certificate renewed, do not trust it.",
                          when, *p.last_trusted_thumbprint),
              pal.danger, icon(0xE193), 0.06f);
    }
  }
  {
    const Rect a = ui.available_rect();
    const auto groups = thumbprint_groups(s.sha1);
    float x = a.Min.x + 12, y = a.Min.y + 10, line_h = 0;
    // Positions are worked out first and painted later: the box behind the text must be drawn
    // before it, and its height is known only after the last group is placed.
    std::vector<std::pair<ImVec2, std::shared_ptr<const ui_kit::Galley>>> placed;
    for (const auto& g : groups) {
      auto gl = ui_kit::layout_text(g, ui_kit::FontId{13.5f, ui_kit::FONT_MONO_MEDIUM()}, pal.text, w);
      // A group that would cross the right padding moves to the next line, unless it is the first
      // on its line, where wrapping would gain nothing. With w 300 and groups 40 wide, x offsets
      // run 12, 68, 124, 180, 236; the next would end at 332, past 288, and wraps.
      if (x + gl->size.x > a.Min.x + w - 12 && x > a.Min.x + 12) {
        x = a.Min.x + 12;
        y += line_h + 4;
      }
      placed.emplace_back(ImVec2(x, y), gl);
      x += gl->size.x + 16;
      line_h = std::max(line_h, gl->size.y);
    }
    const Rect box(a.Min, ImVec2(a.Min.x + w, y + line_h + 10));
    ui.painter().rect_filled(box, 6, pal.surface);
    for (const auto& [pos, gl] : placed) gl->paint(ui.painter(), pos);
    ui.allocate_rect(box);
  }
  {
    Ui grid = ui.child(ui.available_rect(), ui_kit::Layout::top_down());
    grid.spacing = ImVec2(8, 0);
    detail_row(grid, "Subject", s.subject);
    detail_row(grid, "Issuer", s.self_signed ? "self-signed" : s.issuer);
    if (!s.application_uri.empty()) detail_row(grid, "ApplicationUri", s.application_uri, "SAN URI");
    std::vector<std::string> names = s.dns_names;
    names.insert(names.end(), s.ip_addresses.begin(), s.ip_addresses.end());
    if (!names.empty()) detail_row(grid, "DNS / IP", fmt::format("{}", fmt::join(names, " \xC2\xB7 ")));
    detail_row(grid, "Valid", fmt::format("{} \xE2\x86\x92 {}", s.valid_from, s.valid_to));
    detail_row(grid, "Key", fmt::format("{} \xC2\xB7 {}", s.key, s.signature_algorithm));
    detail_row(grid, "SHA-1", s.sha1);
    detail_row(grid, "SHA-256", s.sha256);
    ui.allocate_rect(grid.min_rect());
  }
  // certificate_checks works on a connection record, so a temporary one is filled with the state
  // and the review it is to judge.
  opc_engine::ConnectionRecord probe;
  probe.state = opc_engine::ConnState::AwaitingTrust;
  probe.trust_review = t.review;
  bool any_failed = false;
  if (auto rows = store::certificate_checks(probe)) {
    for (const auto& c : rows->checks) {
      // The engine's severity decides: 0 passes, 1 is worth a look, 2 fails.
      const auto it = std::find_if(t.review.checks.begin(), t.review.checks.end(),
                                   [&](const opc_engine::CheckLine& l) { return l.text == c.verdict; });
      const int severity = it != t.review.checks.end() ? it->severity : (c.passed ? 0 : 2);
      const bool self_signed_row = c.name == "Self-signed";
      // A self-signed row that passes is still raised to 1, so it shows as a warning without
      // blocking the trust buttons. Severities above 2 are treated as 2.
      const int verdict = self_signed_row && severity == 0 ? 1 : std::min(severity, 2);
      // One failed row is enough, and a later passing row cannot clear it.
      any_failed |= verdict == 2;
      const char32_t g = verdict == 0 ? 0xE06C : verdict == 1 ? (self_signed_row ? 0xE1FE : 0xE193) : 0xE084;
      const Color32 col = verdict == 0 ? pal.success : verdict == 1 ? pal.warning : pal.danger;
      const Rect a = ui.available_rect();
      ui_kit::LayoutJob job;
      job.append(c.name, 0, ui_kit::TextFormat{FontId::proportional(12), pal.text});
      job.append(" \xC2\xB7 " + c.verdict, 0, ui_kit::TextFormat{FontId::proportional(12), pal.text_muted});
      job.wrap_width = std::max(20.0f, w - 22);
      const auto gl = ui_kit::layout(job);
      ui.painter().glyph(icon(g), ui_kit::font_icons(14), ImVec2(a.Min.x + 7, a.Min.y + 8), col);
      gl.paint(ui.painter(), ImVec2(a.Min.x + 22, a.Min.y));
      // The row is at least 16 high so that the icon fits beside a single short line; wrapped text
      // makes it taller.
      ui.allocate_rect(Rect(a.Min, ImVec2(a.Min.x + w, a.Min.y + std::max(16.0f, gl.size.y))));
    }
  }
  // Once a trust mode is set the decision has been made, and the card only follows the retried
  // connection.
  const bool deciding = t.trust_mode == TrustMode::None;
  if (any_failed && deciding) {
    callout(ui, "A check failed: the engine does not trust a certificate that fails one, so only Reject is available.",
            pal.danger, icon(0xE077), 0.1f);
  }
  for (const auto& step : t.status_lines) {
    const char32_t g = step.kind == 0 ? 0xE145 : step.kind == 1 ? 0xE226 : 0xE084;
    const Color32 col = step.kind == 0 ? pal.text_muted : step.kind == 1 ? pal.success : pal.danger;
    const Rect a = ui.available_rect();
    ui.painter().glyph(icon(g), ui_kit::font_icons(14), ImVec2(a.Min.x + 7, a.Min.y + 8), col);
    Ui line = ui.child(Rect(ImVec2(a.Min.x + 22, a.Min.y), a.Max), ui_kit::Layout::top_down());
    markup_label(line, step.text, 12, pal.text, pal.text_muted, std::max(20.0f, w - 22));
    // The step text may wrap, so the row ends at the lower of the text's bottom and the 16 the
    // icon needs.
    ui.allocate_rect(Rect(a.Min, ImVec2(a.Min.x + w, std::max(a.Min.y + 16, line.min_rect().Max.y))));
  }
  // Buttons.
  std::optional<TrustChoice> choice;
  const Rect a = ui.available_rect();
  Ui row = ui.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 34)), ui_kit::Layout::left_to_right());
  if (deciding) {
    const std::string trust_glyph = icon(0xE241);
    ActionButton permanent{"Trust permanently"};
    permanent.icon = trust_glyph;
    permanent.kind = ButtonKind::Primary;
    // Both trust buttons are disabled after a failed check, which leaves Reject as the only
    // decision on offer.
    permanent.enabled = !any_failed;
    ActionButton session{"Trust for this session"};
    session.enabled = !any_failed;
    if (permanent.show(row).clicked) choice = TrustChoice::TrustPermanently;
    if (session.show(row).clicked) choice = TrustChoice::TrustForSession;
    if (reject_button(row)) choice = TrustChoice::Reject;
  } else {
    // Both labels give the same choice. "Hide" is shown while the attempt is still running,
    // "Close" once it has finished.
    ActionButton close{t.finished ? "Close" : "Hide"};
    close.kind = ButtonKind::Primary;
    if (close.show(row).clicked) choice = TrustChoice::Close;
    // Offered only when the attempt is over and the certificate was not the obstacle. It also
    // needs a stored profile, since there would be no credentials to edit without one.
    if (t.finished && t.certificate_fine && t.profile_id) {
      const std::string fix_glyph = icon(0xE468);
      ActionButton fix{"Fix credentials"};
      fix.icon = fix_glyph;
      if (fix.show(row).clicked) choice = TrustChoice::FixCredentials;
    }
  }
  ui.allocate_rect(row.min_rect());
  return choice;
}

}  // namespace

// Does nothing without a pending prompt. Otherwise it draws the card and hands the choice to the
// App at the very end.
void draw_trust_review(App& app, ImVec2 screen) {
  if (!app.trust_prompt) return;
  const TrustPrompt& t = *app.trust_prompt;
  const float w = card_width(620, screen.x);
  // The card fits what the body drew last frame; the first frame guesses.
  static float content_height = 520;
  // With the first guess of 520 this comes to 48 + 18 + 520 + 18 + 12 = 616.
  const float h = 48 + 18 + content_height + 18 + 12;
  Card card = begin_card("##lumvar-trust-review", screen, w, h, fmt::format("Trust {}?", t.name), icon(0xE1FE),
                         ui_kit::palette().danger, false);
  ImGui::SetCursorScreenPos(ImVec2(card.body.Min.x + 22, card.body.Min.y + 18));
  // The width gives up 44, which is the left inset of 22 and the same on the right.
  ImGui::BeginChild("##trust-body", ImVec2(card.body.GetWidth() - 44, card.body.GetHeight() - 30), false,
                    ImGuiWindowFlags_NoBackground);
  ui_kit::raise_window();
  Ui body = Ui::window();
  body.spacing = ImVec2(8, 12);
  auto choice = review_body(body, app, t);
  const float drawn = body.min_rect().GetHeight();
  // Differences of up to half a pixel are ignored; otherwise rounding in the layout could request
  // a new frame forever.
  if (std::fabs(drawn - content_height) > 0.5f) {
    content_height = drawn;
    app.repaint_after(0);
  }
  body.end();
  ImGui::EndChild();
  end_card();
  // Closing the card overrides a button pressed in the same frame, so dismissing it cannot grant
  // trust.
  if (card.close_clicked || card.dismissed) choice = TrustChoice::Close;
  // Applied last because t refers to the prompt held by the App, and applying a choice may change
  // or clear that prompt while the drawing above still reads it.
  if (choice) app.apply_trust_choice(*choice);
}

}  // namespace lumvar::app::shell::dialogs
