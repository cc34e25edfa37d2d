/*
 * Moves connection profiles between the store and a JSON file, and holds the dialog's state
 * changes apart from any drawing. An export narrows the store to the ticked ids, turns them into
 * text and writes that to a path. An import goes through candidates, then a plan, then the store:
 * the plan settles ids, passwords and lost guards without touching the store, and applying it is a
 * separate step. The dialog state carries two armed flags, so overwriting a file or weakening a
 * saved guard takes a second press. Job results are picked up by polling, which has to be repeated
 * until an answer arrives.
 */
#include "lumvar/app/shell/dialogs/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumvar/app/shell/dialogs/form.hpp"

namespace lumvar::app::shell::dialogs {

// A null store gives no rows. Rows follow the store's order and start out ticked.
std::vector<ExportChoice> export_choices(const store::Store* store) {
  std::vector<ExportChoice> out;
  if (!store) return out;
  for (const auto& p : store->profiles) out.push_back({p.id, p.name, true});
  return out;
}

// Takes the profiles by value so that each can be moved into its row. Only clashes with the store
// count as a conflict; an id repeated inside the file is left to plan_import. Without a store
// nothing conflicts.
std::vector<ImportCandidate> import_candidates(std::vector<store::Profile> profiles, const store::Store* store) {
  std::vector<ImportCandidate> out;
  for (auto& p : profiles) {
    ImportCandidate c;
    // The id has to be compared before the profile is moved out of p below.
    c.conflict = store && std::any_of(store->profiles.begin(), store->profiles.end(),
                                      [&](const store::Profile& saved) { return saved.id == p.id; });
    c.profile = std::move(p);
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the chosen profiles in store order, with only the sites they use: given sites A, B and C
// and one chosen profile in B, the site list is just B. Ids that match no profile are ignored.
std::string export_text(const store::Store& store, const std::set<std::string>& ids) {
  std::vector<store::Profile> kept;
  for (const auto& p : store.profiles) {
    if (!ids.contains(p.id)) continue;
    kept.push_back(p);
    // Whether a password is missing describes this computer's credential store, so the flag is
    // cleared, on the copy only.
    kept.back().password_missing = false;
  }
  std::vector<std::string> sites;
  for (const auto& s : store.sites) {
    if (std::any_of(kept.begin(), kept.end(), [&](const store::Profile& p) { return p.site == s; })) sites.push_back(s);
  }
  return store::write_export_file(sites, kept);
}

// An existing file is reported as a normal result, not as an error, so that the dialog can offer
// to replace it. Errors are left for a path that is a folder and for a write that fails.
std::expected<ExportWrite, std::string> write_export(const std::filesystem::path& path, const std::string& text,
                                                     bool overwrite) {
  // With an error code these checks do not throw; a path that cannot be examined counts as false
  // and the write itself then reports the trouble.
  std::error_code ec;
  if (!overwrite && std::filesystem::exists(path, ec)) return ExportWrite::Exists;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("That is a folder: add a file name."));
  auto written = store::atomic_write(path, text, false);
  if (!written) return std::unexpected(written.error());
  return ExportWrite::Written;
}

namespace {

// The pointer leads into p and is valid only while that profile lives unchanged. Null means the
// login is of another kind.
const std::string* user_of(const store::Profile& p) {
  const auto* u = std::get_if<store::login::UserName>(&p.login);
  return u ? &u->user : nullptr;
}

// Reports guards that a replacement would take away, not ones it adds. If the saved profile has
// both guards and the incoming one only read_only, a single line about the live plant comes out.
void note_weakening(const store::Profile& saved, const store::Profile& incoming, std::vector<std::string>& out) {
  if (saved.safety.live_plant && !incoming.safety.live_plant) {
    out.push_back(fmt::format("{} would no longer be marked as a live plant", saved.name));
  }
  if (saved.safety.read_only && !incoming.safety.read_only) {
    out.push_back(fmt::format("{} would no longer be read-only", saved.name));
  }
}

}  // namespace

// Works out what an import would do and leaves the store as it is. Problems and weakened guards
// are collected rather than stopping the loop, so the caller must look at both before applying the
// plan.
ImportPlan plan_import(const store::Store& store, const std::vector<store::Profile>& profiles,
                       const std::map<std::string, ConflictResolution>& choices,
                       const std::function<bool(const std::string&)>& password_saved) {
  ImportPlan plan;
  std::vector<store::Profile> taken = store.profiles;  // ids handed out so far count as taken
  for (const auto& incoming : profiles) {
    PlannedImport item;
    item.profile = incoming;
    auto& p = item.profile;
    // Trust in a certificate is not taken over from a file: the imported profile starts without
    // any, even when it replaces one that had it.
    p.last_trusted_thumbprint.reset();
    p.last_trusted_on.reset();
    if (trim(p.site).empty()) p.site = "Unsorted";
    const bool user_login = user_of(p) != nullptr;
    // A user login starts as lacking its password. Only a replacement with the same server and
    // user can clear this further down.
    p.password_missing = user_login;
    const auto saved = std::find_if(store.profiles.begin(), store.profiles.end(),
                                    [&](const store::Profile& s) { return s.id == incoming.id; });
    // A file may name one id twice: the later one is a connection of its own, not a replacement
    // of the first.
    const bool named_before = std::any_of(plan.profiles.begin(), plan.profiles.end(),
                                          [&](const PlannedImport& q) { return q.profile.id == incoming.id; });
    // Ids already in the plan are compared, including freshly made ones. With Replace chosen for a
    // saved id that the file names twice, the first profile replaces the saved one and the second
    // gets a new id.
    if (named_before) {
      p.id = store::unique_profile_id(taken, p.name);
    } else if (saved != store.profiles.end()) {
      const auto choice = choices.find(incoming.id);
      // Without a recorded choice a conflict is treated as Rename, so nothing is overwritten
      // unasked.
      if (choice != choices.end() && choice->second == ConflictResolution::Replace) {
        item.replaces = saved->id;
        // Same means equal url and equal user name, with both logins of the user name kind. Same
        // server but another user gives false: the password is marked missing and the saved
        // secrets are set to be dropped.
        const bool same_login = saved->url == p.url && user_of(*saved) && user_login && *user_of(*saved) == *user_of(p);
        p.password_missing = user_login && !(same_login && password_saved && password_saved(saved->id));
        // A password saved for another server or user must not be sent to this one.
        item.drop_saved_secrets = !same_login;
        note_weakening(*saved, p, plan.weakened);
      } else {
        p.id = store::unique_profile_id(taken, p.name);
      }
    }
    const auto issues = validate_form(ConnectionForm::from_profile(p, false, false));
    // Just the first issue of each profile is reported. The profile still joins the plan, so a
    // plan with problems must not be applied.
    if (!issues.empty()) {
      plan.problems.push_back(fmt::format("{}: {}", p.name.empty() ? p.id : p.name, issues.front().message));
    }
    // Added only once its id is final, so that the next generated id avoids this one as well.
    taken.push_back(p);
    plan.profiles.push_back(std::move(item));
  }
  return plan;
}

// Matching ids are overwritten and others appended, so the plan must have been made against this
// same store state. Either the whole plan is saved, or the store's profiles and sites go back to
// what they were.
std::expected<void, std::string> apply_import_plan(store::Store& store, const ImportPlan& plan) {
  auto profiles_before = store.profiles;
  auto sites_before = store.sites;
  for (const auto& item : plan.profiles) {
    store.add_site(item.profile.site);
    auto it = std::find_if(store.profiles.begin(), store.profiles.end(),
                           [&](const store::Profile& s) { return s.id == item.profile.id; });
    if (it != store.profiles.end()) *it = item.profile;
    else store.profiles.push_back(item.profile);
  }
  auto saved = store.save();
  if (!saved) {
    // What is not on disk must not stay in memory either: a later save would write it unasked.
    store.profiles = std::move(profiles_before);
    store.sites = std::move(sites_before);
  }
  return saved;
}

TransferDialog new_transfer_dialog(const store::Store* store) {
  TransferDialog d;
  d.path = platform::default_export_path(kExportFileName);
  d.export_rows = export_choices(store);
  return d;
}

// Choosing the current mode again changes nothing and keeps the typed path. A real switch drops
// the message and both armed flags, since a confirmation given in one mode must not carry over to
// the other.
void switch_transfer_mode(TransferDialog& d, TransferMode mode) {
  if (d.mode == mode) return;
  d.mode = mode;
  d.message.reset();
  d.replace_armed = false;
  d.weakening_armed = false;
  d.path = mode == TransferMode::Import ? std::string() : platform::default_export_path(kExportFileName);
}

// True for an empty list too; the view handles that case before asking.
bool all_selected(const std::vector<ExportChoice>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const ExportChoice& r) { return r.selected; });
}

void select_all(std::vector<ExportChoice>& rows, bool value) {
  for (auto& r : rows) r.selected = value;
}

// Import needs two presses of the same button: it reads the file while there are no rows, then
// imports the ticked ones. With 3 of 5 rows ticked it says "Import 3"; with none ticked it is
// disabled.
TransferButton transfer_button(const TransferDialog& d) {
  if (d.mode == TransferMode::Export) {
    const auto n = std::count_if(d.export_rows.begin(), d.export_rows.end(), [](const ExportChoice& r) { return r.selected; });
    return {d.replace_armed ? std::string("Replace") : fmt::format("Export {}", n), TransferAction::Export,
            n > 0 && !d.busy()};
  }
  if (d.import_rows.empty()) return {"Read file", TransferAction::ReadFile, !d.busy()};
  const auto n = std::count_if(d.import_rows.begin(), d.import_rows.end(), [](const ImportCandidate& r) { return r.selected; });
  return {fmt::format("Import {}", n), TransferAction::Import, n > 0 && !d.busy()};
}

// Meant to be called every frame. A job without an answer yet is left in place; a finished one is
// removed, and its result becomes a message, new rows or, for a completed export, the notice to
// close with.
std::optional<TransferClose> take_transfer_answers(TransferDialog& d, const store::Store* store) {
  if (d.writing) {
    auto answer = d.writing->poll();
    // There are two layers of failure: JobFailed when the job itself broke down, and an error
    // inside the result when the file work failed. The answer is a local value, so done outlives
    // the reset of the job.
    if (auto* done = std::get_if<1>(&answer)) {
      d.writing.reset();
      if (!*done) {
        d.message = fmt::format("Could not export: {}", done->error());
        d.message_ok = false;
      } else if (**done == ExportWrite::Exists) {
        d.message = fmt::format("{} exists already. Press Replace to overwrite it, or type another name.", trim(d.path));
        d.message_ok = false;
        // The next press of the button now passes overwrite as true to write_export.
        d.replace_armed = true;
      } else {
        return TransferClose{"Connections exported", fmt::format("{} \xC2\xB7 no secrets", trim(d.path))};
      }
    } else if (auto* failed = std::get_if<JobFailed>(&answer)) {
      d.writing.reset();
      d.message = fmt::format("Could not export: {}", failed->text);
      d.message_ok = false;
    }
  }
  if (d.reading) {
    auto answer = d.reading->poll();
    if (auto* done = std::get_if<1>(&answer)) {
      d.reading.reset();
      if (!*done) {
        d.message = fmt::format("Could not read the file: {}", done->error());
        d.message_ok = false;
      } else {
        d.import_rows = import_candidates(std::move(**done), store);
        // A confirmation given for the previous rows does not count for the newly read ones.
        d.weakening_armed = false;
        if (d.import_rows.empty()) {
          d.message = "The file holds no connections.";
          d.message_ok = false;
        } else {
          d.message.reset();
        }
      }
    } else if (auto* failed = std::get_if<JobFailed>(&answer)) {
      d.reading.reset();
      d.message = fmt::format("Could not read the file: {}", failed->text);
      d.message_ok = false;
    }
  }
  return std::nullopt;
}

// Returns true only when a file was chosen for import, which tells the caller to start reading it
// at once.
bool take_transfer_choice(TransferDialog& d, const platform::FileDialogOutcome& outcome) {
  if (const auto* f = std::get_if<platform::file_dialog::Failed>(&outcome)) {
    d.message = fmt::format("{}. Type the path instead.", f->text);
    d.message_ok = false;
    return false;
  }
  const auto* c = std::get_if<platform::file_dialog::Chosen>(&outcome);
  // A cancelled chooser changes nothing. The same goes for a path picked for one mode after the
  // user switched to the other.
  if (!c || d.mode != d.pending_mode) return false;
  d.path = c->path;
  d.message.reset();
  d.replace_armed = false;
  return d.mode == TransferMode::Import;
}

// Returns a plan only when it may be applied; every other outcome leaves a message and an empty
// decision.
ImportDecision decide_import(TransferDialog& d, const store::Store* store,
                             const std::function<bool(const std::string&)>& password_saved) {
  if (!store) {
    d.message = "This run shows the fixture: nothing is saved.";
    d.message_ok = false;
    return {};
  }
  std::vector<store::Profile> profiles;
  std::map<std::string, ConflictResolution> choices;
  for (const auto& row : d.import_rows) {
    if (row.selected) profiles.push_back(row.profile);
    choices[row.profile.id] = row.resolution;  // a later row with the same id wins
  }
  ImportPlan plan = plan_import(*store, profiles, choices, password_saved);
  // One faulty profile holds back the whole import, so there is no partly imported file.
  if (!plan.problems.empty()) {
    d.message = fmt::format("Not imported: {}", fmt::join(plan.problems, "; "));
    d.message_ok = false;
    return {};
  }
  // The first press lists the lost guards and arms the flag; the second press gets past this check
  // and returns the plan.
  if (!plan.weakened.empty() && !d.weakening_armed) {
    d.message = fmt::format("{}. Press Import again to replace them anyway.", fmt::join(plan.weakened, "; "));
    d.message_ok = false;
    d.weakening_armed = true;
    return {};
  }
  return {std::move(plan)};
}

}  // namespace lumvar::app::shell::dialogs
