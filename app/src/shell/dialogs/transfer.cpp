#include "lumvar/app/shell/dialogs/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "lumvar/app/shell/dialogs/form.hpp"

namespace lumvar::app::shell::dialogs {

std::vector<ExportChoice> export_choices(const store::Store* store) {
  std::vector<ExportChoice> out;
  if (!store) return out;
  for (const auto& p : store->profiles) out.push_back({p.id, p.name, true});
  return out;
}

std::vector<ImportCandidate> import_candidates(std::vector<store::Profile> profiles, const store::Store* store) {
  std::vector<ImportCandidate> out;
  for (auto& p : profiles) {
    ImportCandidate c;
    c.conflict = store && std::any_of(store->profiles.begin(), store->profiles.end(),
                                      [&](const store::Profile& saved) { return saved.id == p.id; });
    c.profile = std::move(p);
    out.push_back(std::move(c));
  }
  return out;
}

std::string export_text(const store::Store& store, const std::set<std::string>& ids) {
  std::vector<store::Profile> kept;
  for (const auto& p : store.profiles) {
    if (!ids.contains(p.id)) continue;
    kept.push_back(p);
    kept.back().password_missing = false;
  }
  std::vector<std::string> sites;
  for (const auto& s : store.sites) {
    if (std::any_of(kept.begin(), kept.end(), [&](const store::Profile& p) { return p.site == s; })) sites.push_back(s);
  }
  return store::write_export_file(sites, kept);
}

std::expected<ExportWrite, std::string> write_export(const std::filesystem::path& path, const std::string& text,
                                                     bool overwrite) {
  std::error_code ec;
  if (!overwrite && std::filesystem::exists(path, ec)) return ExportWrite::Exists;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("That is a folder: add a file name."));
  auto written = store::atomic_write(path, text, false);
  if (!written) return std::unexpected(written.error());
  return ExportWrite::Written;
}

namespace {

const std::string* user_of(const store::Profile& p) {
  const auto* u = std::get_if<store::login::UserName>(&p.login);
  return u ? &u->user : nullptr;
}

void note_weakening(const store::Profile& saved, const store::Profile& incoming, std::vector<std::string>& out) {
  if (saved.safety.live_plant && !incoming.safety.live_plant) {
    out.push_back(fmt::format("{} would no longer be marked as a live plant", saved.name));
  }
  if (saved.safety.read_only && !incoming.safety.read_only) {
    out.push_back(fmt::format("{} would no longer be read-only", saved.name));
  }
}

}  // namespace

ImportPlan plan_import(const store::Store& store, const std::vector<store::Profile>& profiles,
                       const std::map<std::string, ConflictResolution>& choices,
                       const std::function<bool(const std::string&)>& password_saved) {
  ImportPlan plan;
  std::vector<store::Profile> taken = store.profiles;  // ids handed out so far count as taken
  for (const auto& incoming : profiles) {
    PlannedImport item;
    item.profile = incoming;
    auto& p = item.profile;
    p.last_trusted_thumbprint.reset();
    p.last_trusted_on.reset();
    if (trim(p.site).empty()) p.site = "Unsorted";
    const bool user_login = user_of(p) != nullptr;
    p.password_missing = user_login;
    const auto saved = std::find_if(store.profiles.begin(), store.profiles.end(),
                                    [&](const store::Profile& s) { return s.id == incoming.id; });
    if (saved != store.profiles.end()) {
      const auto choice = choices.find(incoming.id);
      if (choice != choices.end() && choice->second == ConflictResolution::Replace) {
        item.replaces = saved->id;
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
    if (!issues.empty()) {
      plan.problems.push_back(fmt::format("{}: {}", p.name.empty() ? p.id : p.name, issues.front().message));
    }
    taken.push_back(p);
    plan.profiles.push_back(std::move(item));
  }
  return plan;
}

std::expected<void, std::string> apply_import_plan(store::Store& store, const ImportPlan& plan) {
  for (const auto& item : plan.profiles) {
    store.add_site(item.profile.site);
    auto it = std::find_if(store.profiles.begin(), store.profiles.end(),
                           [&](const store::Profile& s) { return s.id == item.profile.id; });
    if (it != store.profiles.end()) *it = item.profile;
    else store.profiles.push_back(item.profile);
  }
  return store.save();
}

}  // namespace lumvar::app::shell::dialogs
