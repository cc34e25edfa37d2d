/*
 * Holds the saved sites and connection profiles in memory and mirrors them to one workspace file.
 * Store::load fills a Store from that file; a file it cannot use is moved aside, leaving an empty
 * workspace and a notice. Later changes go through upsert_profile, which updates memory and then
 * has save rewrite the whole file. A Store without a path works the same way but never touches the
 * disk. The free functions derive slugs and ids and do the file writing.
 */
#include "lumvar/app/store/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/platform/folders.hpp"
#include "lumvar/atomic_file.hpp"
#include "lumvar/log.hpp"

namespace lumvar::app::store {

namespace {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number when cast.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Empty text counts as blank too, since the search then finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

// Lowercases ASCII letters, turns everything else but digits into separators, then joins the
// non-empty pieces with single dashes. "Pump  #3!" becomes "pump-3", and text without ASCII
// letters or digits gives an empty string, which callers must handle.
std::string slugify(std::string_view text) {
  std::string mapped;
  // Walk by scalar value: a multi-byte character is one separator, not one per byte.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (c >= 0xF0) width = 4;
    else if (c >= 0xE0) width = 3;
    else if (c >= 0xC0) width = 2;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) mapped += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
    else mapped += '-';
    i += width;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!out.empty()) out += '-';
      out.append(mapped, start, end - start);
    }
    // Once the last piece is taken, start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::string site_slug(std::string_view name) {
  auto slug = slugify(name);
  return slug.empty() ? std::string("site") : slug;
}

// Numbers a taken slug from 2 upwards: with "pump-1" in use, another "Pump 1" gets "pump-1-2". The
// id "sim" is reserved, so a profile named "Sim" becomes "sim-2" even in an empty list.
std::string unique_profile_id(const std::vector<Profile>& profiles, std::string_view name) {
  std::string base = slugify(name);
  if (base.empty()) base = "connection";
  const auto taken = [&](const std::string& candidate) {
    if (candidate == "sim") return true;
    for (const auto& p : profiles)
      if (p.id == candidate) return true;
    return false;
  };
  std::string candidate = base;
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

// Only A to Z are folded; other bytes, including those of accented letters, must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                              bool private_file) {
  // The folder must exist before the file can be written in it, and a failure here returns before
  // the target is touched.
  if (auto made = make_private_folders(path.parent_path()); !made) return made;
  auto written = lumvar::replace_file(path, bytes, private_file ? lumvar::FileAccess::Private : lumvar::FileAccess::Shared);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  auto made = lumvar::make_private_folders(folder);
  if (!made) return std::unexpected(made.error().message());
  return {};
}

// The first spelling wins: adding "plant a" after "Plant A" changes nothing.
void Store::add_site(std::string_view name) {
  for (const auto& site : sites)
    if (equal_ignoring_ascii_case(site, name)) return;
  sites.emplace_back(name);
}

// Replaces the profile with the same id in place, keeping its position, or appends it. Memory is
// changed before saving, so an error returned here means the change is held in memory but did not
// reach the file.
std::expected<void, std::string> Store::upsert_profile(Profile profile, const std::vector<SecretChange>& changes) {
  // Only a change that carries a password text clears the flag; one without text leaves it as it
  // was.
  for (const auto& change : changes)
    if (change.kind == SecretKind::Password && change.text) profile.password_missing = false;
  // Has to run before the profile is moved into the list below.
  add_site(profile.site);
  bool replaced = false;
  for (auto& existing : profiles) {
    if (existing.id == profile.id) {
      existing = profile;
      replaced = true;
      break;
    }
  }
  if (!replaced) profiles.push_back(std::move(profile));
  return save();
}

std::expected<void, std::string> Store::save() {
  // Counts every call, including those that fail or have no path to write to.
  ++saves;
  if (!path) return {};
  return atomic_write(*path, write_workspace_file(sites, profiles), false);
}

// Needs path to be set. The path itself is kept, so the next save writes a new file under the
// original name.
void Store::move_aside_unreadable(std::string_view reason) {
  const std::filesystem::path aside = path->string() + fmt::format(".broken-{}", unix_seconds_now());
  std::error_code ec;
  std::filesystem::rename(*path, aside, ec);
  if (!ec) {
    notice = fmt::format("The saved connections could not be read ({}). The file was kept as {} and the "
                         "workspace is empty.",
                         reason, aside.string());
  } else {
    notice = fmt::format("The saved connections could not be read ({}), and the file could not be moved aside "
                         "({}). The workspace is empty and will not overwrite it until you save.",
                         reason, ec.message());
  }
  LUMVAR_LOG(lumvar::log::Level::Warn, "opc_lumvar::store", "the saved connections could not be read",
             lumvar::log::field("reason", reason));
}

Store Store::in_memory() {
  Store store;
  store.notice = std::string(kNoConfigFolderNotice);
  return store;
}

Store Store::load(std::filesystem::path file_path) {
  Store store;
  // Set before reading, because move_aside_unreadable works on this path.
  store.path = std::move(file_path);
  auto read = platform::read_file(*store.path);
  if (!read) {
    // Only a missing file is a first start; anything else is a file in the way.
    if (!platform::is_not_found(read.error())) store.move_aside_unreadable(read.error().message());
    return store;
  }
  const std::string text = std::move(*read);
  if (!platform::is_valid_utf8(text)) {
    store.move_aside_unreadable("stream did not contain valid UTF-8");
    return store;
  }
  auto file = read_workspace_file(text);
  if (!file) {
    store.move_aside_unreadable(file.error());
    return store;
  }
  // Checked before anything is taken from the file, so a newer format is never loaded in part and
  // then saved back in the older one.
  if (file->version > 1) {
    store.move_aside_unreadable(fmt::format("it was written by a newer version ({} > {})", file->version, 1));
    return store;
  }
  store.sites = std::move(file->sites);
  std::set<std::string> seen;
  for (auto& profile : file->profiles) {
    // Ids must be present and unique, as upsert_profile finds profiles by them. The first profile
    // with an id is kept and later ones are dropped.
    if (profile.id.empty() || !seen.insert(profile.id).second) continue;
    if (blank(profile.site)) profile.site = "Unsorted";
    // Ensures a profile's site is listed even if the file's own site list lacks it. Such repairs
    // stay in memory until the next save.
    store.add_site(profile.site);
    store.profiles.push_back(std::move(profile));
  }
  return store;
}

}  // namespace lumvar::app::store
