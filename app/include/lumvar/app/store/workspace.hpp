#pragma once
// The workspace: the user's sites and saved connections, in memory and in workspace.json.
// Every edit is saved at once; a file that cannot be read is moved aside, never overwritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/profile.hpp"

namespace lumvar::app::store {

class SecretStore;

enum class SecretKind : std::uint8_t { Password, KeyPassphrase };

// One requested change of a profile's secret: set (kind and text) or remove (kind).
struct SecretChange {
  SecretKind kind;
  std::optional<std::string> text;  // none: remove

  static SecretChange set(SecretKind kind, std::string text) { return {kind, std::move(text)}; }
  static SecretChange remove(SecretKind kind) { return {kind, std::nullopt}; }
};

// "Lab  PLC #1" -> "lab-plc-1": ASCII letters and digits kept (letters lower-cased), every
// other character a separator, runs of separators collapsed, none at either end.
std::string slugify(std::string_view text);
// slugify, or "site" when that is empty.
std::string site_slug(std::string_view name);
// The name's slug (or "connection"), numbered from 2 while taken. "sim" is always taken: it is
// the bench simulator's connection.
std::string unique_profile_id(const std::vector<Profile>& profiles, std::string_view name);

// Writes through "<path>.tmp", flushes the file and its folder to stable storage, then renames
// over the path, so a crash or a full disk never leaves a half-written file (lumvar::replace_file).
// Private files are created 0600 (an existing one is narrowed too). On failure the temporary file
// is removed. Missing folders on the way are created 0700.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                              bool private_file);
// Creates the folder and its missing parents, each new one 0700: the config folder holds the
// secret key, and nobody else needs to list it.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// ASCII-only case folding, as the explorer groups sites.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

inline constexpr std::string_view kNoConfigFolderNotice =
    "This system has no config folder: connections are not saved.";

class Store {
 public:
  std::vector<std::string> sites;
  std::vector<Profile> profiles;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> notice;
  std::shared_ptr<SecretStore> secrets;
  std::uint64_t saves = 0;

  // Appends the name unless a site equal to it ignoring ASCII case is already there.
  void add_site(std::string_view name);
  // Replaces the profile with the same id in place, or appends it; then saves. A change that
  // sets the password clears password_missing. The secrets themselves go through the secret
  // worker; the caller posts them.
  std::expected<void, std::string> upsert_profile(Profile profile, const std::vector<SecretChange>& changes);
  // Counts every call; writes only when there is a path. The failure is the system's text.
  std::expected<void, std::string> save();

  // Moves an unusable workspace file to "<path>.broken-<unix seconds>" and records the notice.
  void move_aside_unreadable(std::string_view reason);

  // An empty store with the path, then the file's contents when it exists and reads.
  static Store load(std::filesystem::path path);
  // For a run without a config folder: nothing is ever written.
  static Store in_memory();
};

}  // namespace lumvar::app::store
