/*
 * Draws whichever modal dialog app.overlay holds and clears the overlay when that dialog closes.
 * Requests to create or edit a connection are first turned into a lasting ConnectionDialog state,
 * which later frames reuse. That dialog is drawn before its step runs, and the step decides
 * whether it stays open. While background work is pending, the function asks for further frames so
 * that answers are noticed.
 */
#include "lumvar/app/shell/dialogs/modal.hpp"

#include <algorithm>

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/certificate_export.hpp"
#include "lumvar/app/shell/dialogs/connection_dialog.hpp"
#include "lumvar/app/shell/dialogs/transfer.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

// The opener's request becomes the dialog's state on its first frame.
std::shared_ptr<ConnectionDialog> connection_dialog_of(App& app) {
  if (auto* open = std::get_if<overlay::ConnectionDialog>(&app.overlay)) return open->state;
  if (auto* n = std::get_if<overlay::NewConnection>(&app.overlay)) {
    auto state = std::make_shared<ConnectionDialog>(new_connection_dialog_state(n->site));
    // Assigning the overlay destroys the request that n points to, so the state must be built from
    // it beforehand.
    app.overlay = overlay::ConnectionDialog{state};
    return state;
  }
  if (auto* e = std::get_if<overlay::EditConnection>(&app.overlay)) {
    const auto it = std::find_if(app.store.profiles.begin(), app.store.profiles.end(),
                                 [&](const store::Profile& p) { return p.id == e->server; });
    // The profile may be gone by the time the request is handled; the overlay is then dropped and
    // the caller gets a null state.
    if (it == app.store.profiles.end()) {
      app.overlay = std::monostate{};
      return nullptr;
    }
    auto state = std::make_shared<ConnectionDialog>(
        edit_connection_dialog_state(app, *it, static_cast<DialogTab>(std::min<std::uint8_t>(e->section, 4)), e->message));
    app.overlay = overlay::ConnectionDialog{state};
    return state;
  }
  return nullptr;
}

}  // namespace

bool draw_modal_dialogs(App& app, ImVec2 screen) {
  if (std::holds_alternative<overlay::About>(app.overlay)) {
    if (!draw_about(app, screen)) app.overlay = std::monostate{};
    return true;
  }
  if (auto* t = std::get_if<overlay::Transfer>(&app.overlay)) {
    // The handle is copied because the dialog may replace app.overlay while it runs, leaving t
    // dangling. The second get_if keeps such a replacement from being cleared; the certificate
    // export below follows the same pattern.
    const auto keep = t->state;
    if (!connections_transfer_dialog(app, *keep, screen) && std::get_if<overlay::Transfer>(&app.overlay)) {
      app.overlay = std::monostate{};
    }
    return true;
  }
  if (auto* e = std::get_if<overlay::CertificateExport>(&app.overlay)) {
    const auto keep = e->state;
    if (!export_certificate_dialog(app, *keep, screen) && std::get_if<overlay::CertificateExport>(&app.overlay)) {
      app.overlay = std::monostate{};
    }
    return true;
  }
  if (draw_overlay_dialogs(app, screen)) return true;
  const bool ours = std::holds_alternative<overlay::ConnectionDialog>(app.overlay) ||
                    std::holds_alternative<overlay::NewConnection>(app.overlay) ||
                    std::holds_alternative<overlay::EditConnection>(app.overlay);
  if (!ours) return false;
  auto state = connection_dialog_of(app);
  // The overlay was cleared just now, yet this frame still counts as handled.
  if (!state) return true;
  // The certificate export stands in for the connection dialog until it closes.
  if (state->certificate_export) {
    // The connection dialog is neither drawn nor stepped in these frames, but its state stays in
    // the overlay and resumes afterwards.
    if (!export_certificate_dialog(app, *state->certificate_export, screen)) state->certificate_export.reset();
    return true;
  }
  // A field takes the focus only in the frame after it asks: that frame must come.
  const bool focusing = state->focus_name;
  draw_connection_dialog(*state, dialog_context(app), screen, app.ui_time);
  if (focusing) app.repaint_after(0);
  bool open = connection_dialog_step(*state, app);
  // exchange resets the request as it reads it, so one click opens one export. The export appears
  // from the next frame on and shares this dialog's file runner.
  if (std::exchange(state->export_requested, false) && !state->certificate_export) {
    state->certificate_export = std::make_shared<CertificateExportDialog>();
    state->certificate_export->file_runner = state->file_runner;
  }
  if (!open) {
    app.overlay = std::monostate{};
  } else if (state->phase != TestPhase::Idle || state->endpoints_request || state->save_job || state->secret_read ||
             state->file_pick || state->secret_check) {
    // Answers are polled and the busy icon turns; the frame after the wait ends comes from the
    // frame's end.
    app.repaint_after(0.25);
  }
  return true;
}

}  // namespace lumvar::app::shell::dialogs
