/*
 * Works out the per-user cache, config, data and state folders by the XDG base directory rules.
 * The process environment is first copied into an Environment value, and the folders are then
 * derived from that value alone, so the overloads that take one can be run with made-up settings.
 * Paths are only computed here; no folder is created.
 */
#include "lumvar/app/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tarnwick/types/string.hpp"

namespace lumvar::app::platform {

namespace {

constexpr std::string_view kQualifier = "com";
constexpr std::string_view kOrganisation = "tolvenhart";
constexpr std::string_view kApplication = "opc-lumvar";

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A base directory variable that is empty or relative is to be ignored, so a stray
// "XDG_CONFIG_HOME=config" never scatters files into the working folder.
std::filesystem::path base_or(const std::optional<std::string>& var, const std::filesystem::path& home,
                              std::string_view fallback) {
  if (var && !var->empty() && (*var)[0] == '/') return std::filesystem::path(*var);
  return home / fallback;
}

// An empty HOME counts as unset and falls through to the password entry.
std::optional<std::string> home_folder() {
  if (auto home = raw_env("HOME"); home && !home->empty()) return home;
  // A session started without HOME (a service, sudo -i) still has a password entry.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null found when the user has no entry, so both are tested. pw_dir
  // points into buffer, hence the copy.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// Joins the non-empty parts with dots and turns spaces into hyphens: "com", "" and "my app" give
// "com.my-app".
std::string application_identity(std::string_view qualifier, std::string_view organisation,
                                  std::string_view application) {
  std::string out;
  for (std::string_view part : {qualifier, organisation, application}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '.';
    for (char c : part) out += c == ' ' ? '-' : c;
  }
  return out;
}

Environment Environment::from_process() {
  Environment env;
  env.home = home_folder();
  env.xdg_cache_home = raw_env("XDG_CACHE_HOME");
  env.xdg_config_home = raw_env("XDG_CONFIG_HOME");
  env.xdg_data_home = raw_env("XDG_DATA_HOME");
  env.xdg_state_home = raw_env("XDG_STATE_HOME");
  env.config_dir_override = raw_env("OPC_LUMVAR_CONFIG_DIR");
  return env;
}

std::optional<UserFolders> user_folders(const Environment& env) {
  // Home is required even when all four XDG variables hold absolute paths.
  if (!env.home || env.home->empty()) return std::nullopt;
  const std::filesystem::path home(*env.home);
  const std::string identity = application_identity(kQualifier, kOrganisation, kApplication);
  UserFolders folders;
  folders.cache = base_or(env.xdg_cache_home, home, ".cache") / identity;
  folders.config = base_or(env.xdg_config_home, home, ".config") / identity;
  folders.data = base_or(env.xdg_data_home, home, ".local/share") / identity;
  folders.state = base_or(env.xdg_state_home, home, ".local/state") / identity;
  return folders;
}

std::optional<UserFolders> user_folders() { return user_folders(Environment::from_process()); }

std::optional<ConfigFolders> config_dir(const Environment& env) {
  // A set override is taken as it stands, without base_or's absolute path test, serves as both
  // folders and needs no home.
  if (env.config_dir_override) {
    const std::filesystem::path dir(*env.config_dir_override);
    return ConfigFolders{dir, dir};
  }
  auto folders = user_folders(env);
  if (!folders) return std::nullopt;
  return ConfigFolders{folders->config, folders->data};
}

std::optional<ConfigFolders> config_dir() { return config_dir(Environment::from_process()); }

bool is_valid_utf8(std::string_view text) { return !tarnwick_types::utf8_error(text); }

// Gives nothing both for an unset variable and for one that is not UTF-8, so a caller cannot tell
// them apart.
std::optional<std::string> env_text(const char* name) {
  auto value = raw_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace lumvar::app::platform
