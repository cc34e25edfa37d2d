#pragma once
// Per-user folders of the application, by the XDG base directory rules. Nothing else in the
// application reads HOME or XDG_* itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumvar::app::platform {

// "com.tolvenhart.opc-lumvar": qualifier, organisation and application with blanks turned
// into "-", the non-empty parts joined with ".".
std::string application_identity(std::string_view qualifier, std::string_view organisation,
                                  std::string_view application);

struct UserFolders {
  std::filesystem::path cache;   // $XDG_CACHE_HOME/<identity>
  std::filesystem::path config;  // $XDG_CONFIG_HOME/<identity>
  std::filesystem::path data;    // $XDG_DATA_HOME/<identity>
  std::filesystem::path state;   // $XDG_STATE_HOME/<identity>: logs and crash reports
};

// What the folders are computed from; tests pass their own instead of the process's.
struct Environment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> config_dir_override;  // OPC_LUMVAR_CONFIG_DIR, taken unchanged

  static Environment from_process();
};

// Nothing without a home folder.
std::optional<UserFolders> user_folders(const Environment& env);
std::optional<UserFolders> user_folders();

struct ConfigFolders {
  std::filesystem::path config;  // workspace.json, the secret file and its key
  std::filesystem::path data;    // the "pki" folder
  bool operator==(const ConfigFolders&) const = default;
};

// OPC_LUMVAR_CONFIG_DIR when set (both folders), otherwise the user folders. Creates nothing.
std::optional<ConfigFolders> config_dir(const Environment& env);
std::optional<ConfigFolders> config_dir();

// The value of an environment variable when it is set and valid UTF-8; anything else counts as
// not set.
std::optional<std::string> env_text(const char* name);

bool is_valid_utf8(std::string_view text);

}  // namespace lumvar::app::platform
