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

}  // namespace lumvar::app::shell::dialogs
