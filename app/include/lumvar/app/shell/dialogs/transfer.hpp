#pragma once
// Moving saved connections between computers: what an export file holds, which profiles of a
// file clash with saved ones, and applying an import to the workspace. Window-free.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumvar/app/platform/file_dialog.hpp"
#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/store/import.hpp"
#include "lumvar/app/store/workspace.hpp"

namespace lumvar::app::shell::dialogs {

enum class ConflictResolution : std::uint8_t { Rename = 0, Replace = 1 };

struct ImportCandidate {
  store::Profile profile;
  bool selected = true;
  bool conflict = false;  // a saved profile has the same id
  ConflictResolution resolution = ConflictResolution::Rename;
};

struct ExportChoice {
  std::string id;
  std::string name;
  bool selected = true;
};

std::vector<ExportChoice> export_choices(const store::Store* store);
// One candidate per profile read; without a store (fixture) nothing clashes.
std::vector<ImportCandidate> import_candidates(std::vector<store::Profile> profiles, const store::Store* store);

// The export file's text: the ticked profiles in workspace order with password_missing cleared,
// and the workspace sites they use.
std::string export_text(const store::Store& store, const std::set<std::string>& ids);

// Writes the export through a temporary file; an existing file is replaced only when asked.
enum class ExportWrite : std::uint8_t { Written, Exists };
std::expected<ExportWrite, std::string> write_export(const std::filesystem::path& path, const std::string& text,
                                                     bool overwrite);

// One profile of an import as it will be stored.
struct PlannedImport {
  store::Profile profile;
  std::optional<std::string> replaces;  // the saved profile it overwrites
  bool drop_saved_secrets = false;      // the saved password no longer belongs to it
};

struct ImportPlan {
  std::vector<PlannedImport> profiles;
  std::vector<std::string> problems;   // "{name}: {issue}" for a profile that does not check
  std::vector<std::string> weakened;   // guards a replacement would turn off, as sentences
};

// Decides every selected profile: its id (kept, or a new one on a clash without Replace), its
// site, whether its password is missing, and what a replacement would loosen. Imported trust
// records are cleared: a trust decision belongs to the computer that made it. A replacing
// profile keeps the saved password only when its URL and user name are those of the profile it
// replaces and a password is saved (`password_saved`).
ImportPlan plan_import(const store::Store& store, const std::vector<store::Profile>& profiles,
                       const std::map<std::string, ConflictResolution>& choices,
                       const std::function<bool(const std::string&)>& password_saved);

// Stores the plan's profiles and saves the workspace.
std::expected<void, std::string> apply_import_plan(store::Store& store, const ImportPlan& plan);

// ---- the import and export window ------------------------------------------------------------

enum class TransferMode : std::uint8_t { Export = 0, Import = 1 };
enum class TransferAction : std::uint8_t { Export = 0, ReadFile = 1, Import = 2 };

inline constexpr std::string_view kExportFileName = "opc-lumvar-connections.json";

struct TransferDialog {
  TransferMode mode = TransferMode::Export;
  std::string path;
  std::optional<platform::PendingFileDialog> pending_file_dialog;
  TransferMode pending_mode = TransferMode::Export;
  std::optional<Job<std::expected<ExportWrite, std::string>>> writing;
  std::optional<Job<store::ImportResult>> reading;
  std::vector<ExportChoice> export_rows;
  std::vector<ImportCandidate> import_rows;
  std::optional<std::string> message;
  bool message_ok = false;
  // An export that met an existing file, or an import that would loosen a guard: the next
  // press goes ahead.
  bool replace_armed = false;
  bool weakening_armed = false;
  platform::FileDialogRunner file_runner;  // empty: the platform's panel

  bool busy() const { return writing.has_value() || reading.has_value(); }
};

// A new window: Export mode at the default path, every saved profile listed and ticked.
TransferDialog new_transfer_dialog(const store::Store* store);
// Switching modes clears the message and replaces the path (empty for Import).
void switch_transfer_mode(TransferDialog& d, TransferMode mode);
// The primary button: its label and whether it may be pressed.
struct TransferButton {
  std::string label;
  TransferAction action;
  bool enabled = false;
};
TransferButton transfer_button(const TransferDialog& d);
// "Select all" ticked exactly when every row is; toggling it sets every row.
bool all_selected(const std::vector<ExportChoice>& rows);
void select_all(std::vector<ExportChoice>& rows, bool value);

// The answers of the window's jobs, taken without waiting; true when the window closes (a
// successful export), with the notice it shows.
struct TransferClose {
  std::string title;
  std::string detail;
};
std::optional<TransferClose> take_transfer_answers(TransferDialog& d, const store::Store* store);
// A chooser's answer: taken only in the mode it was opened in; true when it asks for a read.
bool take_transfer_choice(TransferDialog& d, const platform::FileDialogOutcome& outcome);

// Plans the import of the ticked rows with their choices. Problems refuse it; a weakened guard
// is named first and goes ahead on the next press.
struct ImportDecision {
  std::optional<ImportPlan> plan;  // none: not now (the message says why)
};
ImportDecision decide_import(TransferDialog& d, const store::Store* store,
                             const std::function<bool(const std::string&)>& password_saved);

}  // namespace lumvar::app::shell::dialogs
