// "Import / export connections": the mode switch, the path with its chooser, the rows to write
// or to take over, and the one action button. Files are read and written on job threads; the
// import goes through the plan that checks profiles and guards.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/form.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/transfer.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/secrets.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

using ui_kit::ActionButton;
using ui_kit::ButtonKind;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// Calling an empty std::function throws, so without a live repaint the job gets one that does
// nothing.
Repaint job_repaint(const App& app) {
  return std::make_shared<const std::function<void()>>(app.live && app.live->repaint ? app.live->repaint
                                                                                     : std::function<void()>([] {}));
}

// Starts the chooser where the typed path points. For "/data/out/plant.json" with an existing
// "/data/out", the chooser opens in that folder and an export suggests "plant.json". If neither
// the path nor its parent is a folder, the folder is left unset.
platform::FileDialogRequest chooser_request(const TransferDialog& d) {
  platform::FileDialogRequest r;
  const std::filesystem::path typed(std::string(trim(d.path)));
  // The error code keeps an unreadable path from throwing while the frame is being drawn; it then
  // simply counts as no folder.
  std::error_code ec;
  if (!typed.empty() && std::filesystem::is_directory(typed, ec)) {
    r.folder = typed.string();
  } else if (!typed.parent_path().empty() && std::filesystem::is_directory(typed.parent_path(), ec)) {
    r.folder = typed.parent_path().string();
  }
  r.filter = {"JSON", {"json"}};
  if (d.mode == TransferMode::Import) {
    r.title = "Import connections";
  } else {
    r.title = "Export connections";
    const std::string name = typed.filename().string();
    // A path ending in a slash has an empty file name, so the default name is offered.
    r.file_name = name.empty() ? std::string(kExportFileName) : name;
  }
  return r;
}

// Two segments; answers the index chosen this frame.
std::optional<std::size_t> segments(Ui& ui, std::string_view id, const std::vector<std::pair<std::string, char32_t>>& items,
                                    std::size_t current) {
  // Pressing the segment that is already current is not reported, so callers can treat an answer
  // as a real change.
  std::optional<std::size_t> chosen;
  const Rect a = ui.available_rect();
  Ui row = ui.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 30)), ui_kit::Layout::left_to_right(), ui.make_id(id));
  row.spacing = ImVec2(4, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A code of 0 means the segment has no icon.
    const std::string g = items[i].second ? icon(items[i].second) : std::string();
    ActionButton b{items[i].first};
    if (!g.empty()) b.icon = g;
    b.small = true;
    b.selected = i == current;
    b.kind = i == current ? ButtonKind::Secondary : ButtonKind::Ghost;
    if (b.show(row).clicked && i != current) chosen = i;
  }
  ui.allocate_rect(row.min_rect());
  return chosen;
}

void export_rows(Ui& ui, TransferDialog& d) {
  if (d.export_rows.empty()) {
    note_line(ui, icon(0xE0F9), "There are no saved connections to export.", std::nullopt);
    return;
  }
  bool all = all_selected(d.export_rows);
  // The box is ticked only while every row is. Ticking it selects all rows and clearing it
  // deselects all; clearing a single row below unticks it on the next frame.
  if (ui_kit::checkbox(ui, all, "Select all", FontId::proportional(12), false, true, 20).changed) {
    select_all(d.export_rows, all);
  }
  for (auto& row : d.export_rows) {
    ui.add_space(-6);
    ui_kit::checkbox(ui, row.selected, row.name.empty() ? row.id : row.name, FontId::proportional(13), false, true, 20);
  }
}

void import_rows(Ui& ui, TransferDialog& d) {
  const auto& pal = ui.palette();
  std::size_t index = 0;
  for (auto& row : d.import_rows) {
    const Rect a = ui.available_rect();
    Ui line = ui.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 30)), ui_kit::Layout::left_to_right(),
                       ui.make_id(fmt::format("import-{}", index++)));
    line.spacing = ImVec2(10, 0);
    const auto& p = row.profile;
    ui_kit::checkbox(line, row.selected, p.name.empty() ? p.id : p.name, FontId::proportional(13), false, true, 20);
    if (row.conflict) {
      const auto g = ui_kit::layout_text("id is saved already:", FontId::proportional(11), pal.warning, 200);
      const auto r = line.allocate(ImVec2(g->size.x, 30), ui_kit::Sense::Hover);
      g->paint(line.painter(), ImVec2(r.rect.Min.x, r.rect.Min.y + (30 - g->size.y) / 2));
      // Index 0 is Rename and 1 is Replace; the order of the items here must match both the
      // current index and the mapping of the answer.
      const auto choice = segments(line, "resolution", {{"Rename", 0}, {"Replace", 0}},
                                   row.resolution == ConflictResolution::Replace ? 1 : 0);
      if (choice) {
        row.resolution = *choice == 1 ? ConflictResolution::Replace : ConflictResolution::Rename;
        // A different choice changes which guards would be lost, so the earlier confirmation no
        // longer applies and the next import asks again.
        d.weakening_armed = false;
      }
    }
    // Reserves the full 30 of height whether or not the row has a conflict, which keeps the rows
    // evenly spaced.
    ui.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 30)));
    ui.add_space(-4);
  }
}

// The chosen action, carried out after drawing.
void run_action(App& app, TransferDialog& d, TransferAction action, bool& close) {
  // Outside a live run there is no store: an export then does nothing, while an import is answered
  // with a message by decide_import.
  store::Store* store = app.live ? &app.store : nullptr;
  const std::string path(trim(d.path));
  switch (action) {
    case TransferAction::Export: {
      if (!store) return;
      std::set<std::string> ids;
      for (const auto& r : d.export_rows) {
        if (r.selected) ids.insert(r.id);
      }
      // The text is made here on the calling thread, so the job never reads the store while the
      // interface may be changing it.
      std::string text = export_text(*store, ids);
      const bool overwrite = d.replace_armed;
      // The job owns copies of the path, text and flag. Editing the path or closing the dialog
      // meanwhile does not alter what is written.
      d.writing = spawn_job<std::expected<ExportWrite, std::string>>(
          job_repaint(app), "opc-job", [path, text = std::move(text), overwrite] { return write_export(path, text, overwrite); });
      return;
    }
    case TransferAction::ReadFile:
      d.reading = spawn_job<store::ImportResult>(job_repaint(app), "opc-job",
                                                 [path] { return store::import_connections(path); });
      return;
    case TransferAction::Import: {
      const auto secrets = app.live ? app.live->secrets : nullptr;
      auto decision = decide_import(d, store, [&](const std::string& id) {
        // Without a credential store, or with an answer other than 1, the password counts as not
        // saved and the profile will be marked as missing one.
        return secrets && secrets->secret_state(id, store::SecretKind::Password) == 1;
      });
      if (!decision.plan) return;
      // A failed save leaves the dialog open with its rows, and returns before any secret is
      // removed.
      if (auto saved = apply_import_plan(*store, *decision.plan); !saved) {
        d.message = fmt::format("Could not save: {}", saved.error());
        d.message_ok = false;
        return;
      }
      // A password saved for another server or user is not kept for the replacing profile.
      for (const auto& item : decision.plan->profiles) {
        // Secrets are removed only after the new profiles are on disk; in the other order a failed
        // save would leave the old profile without its password. New and renamed profiles have no
        // replaced id and are skipped.
        if (!item.drop_saved_secrets || !secrets || !item.replaces) continue;
        secrets->post([id = *item.replaces](store::SecretStore& s) {
          (void)s.remove_secret(id, store::SecretKind::Password);
          (void)s.remove_secret(id, store::SecretKind::KeyPassphrase);
        });
      }
      // A plan exists only if there was a store, and there is a store only in a live run, so
      // app.live is not null here.
      ++app.live->changes;
      app.show_notice("Connections imported",
                      fmt::format("{} added \xC2\xB7 each asks for its password on first connect",
                                  decision.plan->profiles.size()),
                      glyph(0xE226));
      close = true;
      return;
    }
  }
}

}  // namespace

// Draws one frame of the dialog and returns false when it should close. Answers from the chooser
// and the jobs are taken in first, so this frame already shows them; the pressed action is held
// back until the card is finished.
bool connections_transfer_dialog(App& app, TransferDialog& d, ImVec2 screen) {
  const auto& pal = ui_kit::palette();
  bool read_now = false;
  if (d.pending_file_dialog) {
    if (auto outcome = d.pending_file_dialog->poll()) {
      d.pending_file_dialog.reset();
      // The read cannot start yet: the result is kept until after drawing, where it is treated
      // like a press of the button.
      read_now = take_transfer_choice(d, *outcome);
    }
  }
  if (auto closing = take_transfer_answers(d, app.live ? &app.store : nullptr)) {
    app.show_notice(closing->title, closing->detail, glyph(0xE226));
    return false;
  }

  constexpr const char* kId = "transfer";
  // Uses the body height measured earlier, or 260 before there is one. The measurement near the
  // end of this function feeds the next frame.
  const float content = fitted_body_height(kId, 260);
  // The two 18s match the inset of the body below. A body of 260 gives a card of 48 + 18 + 260 +
  // 18 = 344.
  Card card = begin_card("##transfer", screen, 560, 48 + 18 + content + 18, "Import / export connections", icon(0xE24A),
                         pal.text_muted, false);
  Ui ui = Ui::window();
  // The area reaches 600 past the card's bottom so that content which has just grown can be laid
  // out in full and measured.
  Ui body = ui.child(Rect(card.body.Min + ImVec2(22, 18), ImVec2(card.body.Max.x - 22, card.body.Max.y + 600)),
                     ui_kit::Layout::top_down(), ImGui::GetID("transfer-body"));
  body.spacing = ImVec2(8, 12);
  // The cast needs Export to be 0 and Import 1 in TransferMode, in the same order as the two
  // items.
  if (auto m = segments(body, "mode", {{"Export", 0xE19E}, {"Import", 0xE0B2}}, static_cast<std::size_t>(d.mode))) {
    switch_transfer_mode(d, *m == 1 ? TransferMode::Import : TransferMode::Export);
  }
  field_label(body, d.mode == TransferMode::Export ? "Where to write the file" : "The connections file to read");
  {
    const Rect a = body.available_rect();
    const std::string browse_glyph = icon(0xE247);
    ActionButton browse{"Browse\xE2\x80\xA6"};
    browse.icon = browse_glyph;
    const float bw = browse.width(body);
    Ui left = body.child(Rect(a.Min, ImVec2(a.Max.x - bw - 8, a.Min.y + 32)), ui_kit::Layout::top_down(),
                         body.make_id("path"));
    const auto field = ui_kit::text_field(left, d.path, "/path/to/connections.json", true, false, false, ui_kit::AVAILABLE);
    // The armed Replace was meant for the path that was found to exist; any edit makes it stale.
    if (field.changed) d.replace_armed = false;
    Ui right = body.child(Rect(ImVec2(a.Max.x - bw, a.Min.y), ImVec2(a.Max.x, a.Min.y + 32)), ui_kit::Layout::top_down(),
                          body.make_id("browse"));
    // Only one chooser runs at a time; further clicks are ignored until it answers.
    if (browse.show(right).clicked && !d.pending_file_dialog) {
      store::Repaint repaint = app.live && app.live->repaint ? app.live->repaint : store::Repaint([] {});
      // Remembers the mode the chooser was opened for, so that take_transfer_choice can drop an
      // answer arriving after a switch.
      d.pending_mode = d.mode;
      d.pending_file_dialog = platform::spawn_file_dialog(chooser_request(d), repaint, d.file_runner);
    }
    body.allocate_rect(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 32)));
  }
  if (d.mode == TransferMode::Export) export_rows(body, d);
  if (d.mode == TransferMode::Import && !d.import_rows.empty()) import_rows(body, d);
  if (d.writing) note_line(body, icon(0xE145), "Writing the file\xE2\x80\xA6", std::nullopt);
  if (d.reading) note_line(body, icon(0xE145), "Reading the file\xE2\x80\xA6", std::nullopt);
  if (d.message) {
    note_line(body, icon(d.message_ok ? 0xE226 : 0xE077), *d.message, d.message_ok ? pal.success : pal.danger);
  }
  note_line(body, icon(0xE10B),
            "The file holds sites and profiles only: passwords stay in the credential store, so an imported "
            "connection asks for its password.",
            std::nullopt);
  std::optional<TransferAction> action;
  {
    const TransferButton b = transfer_button(d);
    ActionButton main{b.label};
    main.kind = ButtonKind::Primary;
    main.enabled = b.enabled;
    const Rect a = body.available_rect();
    Ui row = body.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 34)), ui_kit::Layout::left_to_right(), body.make_id("go"));
    if (main.show(row).clicked && b.enabled) action = b.action;
    body.allocate_rect(row.min_rect());
  }
  // When the measured height has changed, another frame is requested at once so that the card does
  // not stay at the wrong size until the next input.
  if (fit_body_height(kId, body.min_rect().GetHeight())) app.repaint_after(0);
  end_card();
  // Closing comes before the action, so a file picked in this same frame is not read.
  if (card.close_clicked || card.dismissed) return false;
  // A button press wins over the automatic read when both fall in one frame.
  if (!action && read_now) action = TransferAction::ReadFile;
  bool close = false;
  // The button is disabled while a job runs, but a chooser answer can still arrive then. This
  // check keeps it from starting a second job over the first.
  if (action && !d.busy()) run_action(app, d, *action, close);
  if (close) return false;
  // Jobs and the chooser are polled only when a frame is drawn, so frames must keep coming even
  // without input.
  if (d.busy() || d.pending_file_dialog) app.repaint_after(0.25);
  return true;
}

void open_transfer(App& app) {
  app.overlay = overlay::Transfer{std::make_shared<TransferDialog>(new_transfer_dialog(app.live ? &app.store : nullptr))};
}

}  // namespace lumvar::app::shell::dialogs
