// "Export our certificate": the path field with its chooser, the check of the typed path, the
// write on a job thread, and the ask before replacing files that are there already.
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/certificate.hpp"
#include "lumvar/app/shell/dialogs/certificate_export.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

using ui_kit::ActionButton;
using ui_kit::ButtonKind;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// What the dialog shows and exports, held as its own copy so that later use needs no lock.
struct OwnCertificate {
  std::vector<std::uint8_t> der;
  std::string subject;
  std::string sha1;
};

// A copy of the engine's certificate of ours, taken under its read lock.
std::optional<OwnCertificate> own_certificate(const App& app) {
  if (!app.live || !app.live->shared) return std::nullopt;
  std::optional<opc_engine::CertificateSummary> c;
  {
    // The lock covers the copy alone; the summary is formatted after it is released, so the engine
    // is not held up by text work.
    std::shared_lock lock(app.live->shared->mutex);
    c = app.live->shared->own_certificate;
  }
  if (!c || c->der.empty()) return std::nullopt;
  std::string sha1 = certificate_summary(*c).sha1;
  return OwnCertificate{std::move(c->der), c->subject, std::move(sha1)};
}

// Polls the chooser without blocking. An outcome that is neither a failure nor a choice just ends
// the chooser and leaves the typed path and message alone.
void take_file_choice(CertificateExportDialog& d) {
  if (!d.pending_file_dialog) return;
  auto outcome = d.pending_file_dialog->poll();
  if (!outcome) return;
  d.pending_file_dialog.reset();
  if (const auto* f = std::get_if<platform::file_dialog::Failed>(&*outcome)) {
    d.message = ExportMessage{fmt::format("{}. Type the path instead.", f->text), false};
  } else if (const auto* c = std::get_if<platform::file_dialog::Chosen>(&*outcome)) {
    d.path = c->path;
    d.message.reset();
    // A new path needs its own question before files are replaced.
    d.replace_armed = false;
  }
}

// Opens the chooser where the typed path points: "/tmp/own.pem" suggests own.pem in /tmp. If
// neither the path nor its parent is an existing folder, no folder is set.
platform::FileDialogRequest save_request(const std::string& typed) {
  platform::FileDialogRequest r;
  r.title = "Export our certificate";
  const std::filesystem::path p(std::string(ui_kit::unicode_trim(typed)));
  const std::string name = p.filename().string();
  r.file_name = name.empty() ? std::string("opc-lumvar-client.pem") : name;
  std::error_code ec;
  if (!p.empty() && std::filesystem::is_directory(p, ec)) {
    r.folder = p.string();
  } else if (!p.parent_path().empty() && std::filesystem::is_directory(p.parent_path(), ec)) {
    r.folder = p.parent_path().string();
  }
  r.filter = {"Certificate", {"der", "pem", "crt", "cer"}};
  return r;
}

}  // namespace

// Runs once per frame and returns false when the dialog should close. Finished work is taken in
// before drawing, so the frame already shows a chosen path or a write result. The write starts at
// the end, after the close buttons have been looked at.
bool export_certificate_dialog(App& app, CertificateExportDialog& d, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  take_file_choice(d);
  if (d.write) take_export_result(d, d.write->poll());
  // The check asks the disk about folders, so its result is kept with the path it belongs to and
  // redone when the text changes. It follows take_file_choice so that a chosen path is checked in
  // the same frame.
  if (!d.last_check || d.last_check->first != d.path) d.last_check.emplace(d.path, export_file_paths(d.path));
  auto cert = own_certificate(app);

  constexpr const char* kId = "export-cert";
  // The card needs a height before its body is laid out. The body is measured further down under
  // the same kId, and another frame is requested when fit_body_height asks for one.
  const float content = fitted_body_height(kId, 200);
  Card card = begin_card("##export-cert", screen, 560, 48 + 18 + content + 18 + 56, "Export our certificate",
                         icon(0xE19E), pal.text_muted, true);
  Ui ui = Ui::window();
  // The rectangle reaches 400 units past the card's body, leaving room to lay out and measure
  // content that is taller than the present card.
  Ui body = ui.child(Rect(card.body.Min + ImVec2(22, 18), ImVec2(card.body.Max.x - 22, card.body.Max.y + 400)),
                     ui_kit::Layout::top_down(), ImGui::GetID("export-body"));
  body.spacing = ImVec2(8, 10);
  bool go = false;
  if (!cert) {
    note_line(body, icon(0xE077), "The engine has no certificate of ours to export (this run has no engine).", pal.danger);
  } else {
    ui_kit::paragraph(body, cert->subject, FontId::proportional(12), pal.text);
    body.add_space(-6);
    ui_kit::paragraph(body, fmt::format("SHA-1 {}", cert->sha1), FontId::monospace(11), pal.text_muted);
  }
  field_label(body, "Where to write the files");
  {
    const Rect a = body.available_rect();
    const std::string browse_glyph = icon(0xE247);
    ActionButton browse{"Browse\xE2\x80\xA6"};
    browse.icon = browse_glyph;
    const float bw = browse.width(body);
    Ui left = body.child(Rect(a.Min, ImVec2(a.Max.x - bw - 8, a.Min.y + 32)), ui_kit::Layout::top_down(),
                         body.make_id("path"));
    const auto field = ui_kit::text_field(left, d.path, "/path/to/opc-lumvar-client", true, false, false, ui_kit::AVAILABLE);
    // The request for focus is used up here; repeating it would pull the keyboard back to the
    // field on later frames.
    if (std::exchange(d.focus_path, false)) take_keyboard(field.id);
    Ui right = body.child(Rect(ImVec2(a.Max.x - bw, a.Min.y), ImVec2(a.Max.x, a.Min.y + 32)), ui_kit::Layout::top_down(),
                          body.make_id("browse"));
    const bool browse_clicked = browse.show(right).clicked;
    body.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 32)));
    // Consent to overwrite was given for the earlier path, so an edit takes it back and the button
    // reads Export again.
    if (field.changed) {
      d.message.reset();
      d.replace_armed = false;
    }
    // Losing focus alone could be a click elsewhere; together with a fresh press of Enter it
    // counts as submitting the field.
    if (field.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) && cert) go = true;
    if (browse_clicked && !d.pending_file_dialog) {
      // Without a live session the fallback refers to app itself, so app has to outlive the
      // chooser.
      store::Repaint repaint = [&app] { app.repaint_after(0); };
      if (app.live && app.live->repaint) repaint = app.live->repaint;
      d.pending_file_dialog = platform::spawn_file_dialog(save_request(d.path), repaint, d.file_runner);
    }
  }
  {
    // Shows the cached check while the user types, either both target names or the reason the path
    // is refused. A refused path does not disable the button; the job repeats the check and
    // reports the same kind of error.
    const auto& check = d.last_check->second;
    const std::string text = check ? fmt::format("Writes `{}` and `{}`.", check->first.string(), check->second.string())
                                   : check.error();
    note_line(body, icon(0xE0F9), text, pal.text_muted);
  }
  if (d.write) note_line(body, icon(0xE145), "Writing the files\xE2\x80\xA6", std::nullopt);
  if (d.message) {
    note_line(body, icon(d.message->ok ? 0xE226 : 0xE077), d.message->text, d.message->ok ? pal.success : pal.danger);
  }
  note_line(body, icon(0xE10B),
            "Only the public certificate is written, never the private key. Add it to the server's list of trusted "
            "client certificates.",
            std::nullopt);
  if (fit_body_height(kId, body.min_rect().GetHeight())) app.repaint_after(0);

  Ui foot = ui.child(Rect(ImVec2(card.footer.Min.x + 18, card.footer.Min.y + 12), card.footer.Max - ImVec2(14, 12)),
                     ui_kit::Layout::right_to_left(), ImGui::GetID("export-footer"));
  foot.spacing = ImVec2(8, 0);
  ActionButton main{d.replace_armed ? "Replace" : "Export"};
  main.kind = ButtonKind::Primary;
  // Disabled during a write, so a second job cannot start on the same files.
  main.enabled = cert.has_value() && !d.write;
  ActionButton second{d.message && d.message->ok ? "Close" : "Cancel"};
  if (main.show(foot).clicked) go = true;
  const bool close = second.show(foot).clicked;
  end_card();
  // Closing wins over a press of Enter or Export in the same frame, because it returns before a
  // job is started.
  if (card.close_clicked || card.dismissed || close) return false;
  // export_requested is a one-shot request that starts the write without a click, under the same
  // conditions as the button.
  if ((go || std::exchange(d.export_requested, false)) && !d.write && cert) {
    // The job gets its own path, bytes and overwrite choice, so it does not read dialog state from
    // another thread while the user goes on typing. The bytes can be moved because cert is a copy
    // made for this frame.
    const std::string path = d.path;
    const bool overwrite = d.replace_armed;
    auto der = std::move(cert->der);
    Repaint repaint = std::make_shared<const std::function<void()>>(
        app.live && app.live->repaint ? app.live->repaint : std::function<void()>([] {}));
    d.write = spawn_job<CertificateExportResult>(repaint, "opc-job", [path, der = std::move(der), overwrite] {
      return export_certificate_files(path, der, overwrite);
    });
  }
  // Asks for a frame four times a second while writing, so the job is polled even when the user
  // does nothing.
  if (d.write) app.repaint_after(0.25);
  return true;
}

}  // namespace lumvar::app::shell::dialogs
