#pragma once
// A saved connection (Profile) and its JSON form, shared by workspace.json and the connections
// export file. Secrets are never part of it: the password and the key passphrase live in the
// secret store under accounts made from the profile's id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumvar/app/store/json.hpp"

namespace lumvar::app::store {

enum class SecurityMode : std::uint8_t { None = 0, Sign = 1, SignAndEncrypt = 2 };

namespace login {
struct Anonymous {
  bool operator==(const Anonymous&) const = default;
};
struct UserName {
  std::string user;
  bool operator==(const UserName&) const = default;
};
struct Certificate {
  std::string cert_path;
  std::string key_path;
  bool operator==(const Certificate&) const = default;
};
}  // namespace login
using Login = std::variant<login::Anonymous, login::UserName, login::Certificate>;

struct Safety {
  bool live_plant = false;
  bool read_only = false;
  bool confirm_writes = true;
  bool read_back = true;
  bool operator==(const Safety&) const = default;
};

struct Advanced {
  std::uint32_t session_timeout_ms = 3600000;
  std::uint32_t request_timeout_ms = 10000;
  std::uint32_t publishing_ms = 500;
  std::uint32_t keep_alive_count = 10;
  std::uint32_t lifetime_count = 30;
  std::uint32_t max_message_mb = 16;
  std::uint32_t channel_lifetime_ms = 3600000;
  std::uint32_t reconnect_initial_ms = 1000;
  std::uint32_t reconnect_max_ms = 30000;
  bool operator==(const Advanced&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::string site = "Unsorted";
  std::string color = "#4FA25A";
  std::string url;
  bool keep_typed_host = true;
  std::optional<std::string> advertised_endpoint_url;
  std::string policy = "Basic256Sha256";
  SecurityMode mode = SecurityMode::SignAndEncrypt;
  Login login;
  Safety safety;
  Advanced advanced;
  std::vector<std::string> locale_ids{"en"};
  bool password_missing = false;
  std::optional<std::string> last_trusted_thumbprint;
  std::optional<std::string> last_trusted_on;
  bool operator==(const Profile&) const = default;
};

Profile default_profile();

// The document writer is an ordered JSON object; both append one key to it.
void serialize_profiles(nlohmann::ordered_json& document, const std::vector<Profile>& profiles);
void serialize_string_list(nlohmann::ordered_json& document, const char* key, const std::vector<std::string>& list);

// Two ways of reading, one behaviour: Text reads a document as written (a key met twice is an
// error, failures carry their place); Value reads a document already reduced to one member per
// key (json::collapse_duplicates), so the last duplicate wins and no place is given.
enum class ReadMode : std::uint8_t { Text, Value };

struct ReadFailure {
  std::string message;
  json::Position at;
};

// Reads a "profiles" array. The message of a failure in Text mode ends with its place.
std::expected<std::vector<Profile>, std::string> deserialize_profiles(const json::Value& array, ReadMode mode);
std::expected<Profile, std::string> deserialize_profile(const json::Value& value, ReadMode mode);

// workspace.json's document.
struct WorkspaceFile {
  std::uint32_t version = 1;
  std::vector<std::string> sites;
  std::vector<Profile> profiles;
};
// Parses and reads the whole text; the message carries " at line <l> column <c>".
std::expected<WorkspaceFile, std::string> read_workspace_file(std::string_view text);
// Pretty JSON with no final newline.
std::string write_workspace_file(const std::vector<std::string>& sites, const std::vector<Profile>& profiles);

// The connections export file.
inline constexpr std::string_view kExportFormat = "opc-lumvar-connections";
struct ExportFile {
  std::uint32_t version = 1;
  std::vector<std::string> sites;
  std::vector<Profile> profiles;
};
// The import's checks of the top level, then the lists: "not a connections file: …",
// "not an OPC Lumvar connections file", "the file is version …, this OPC Lumvar reads up to 1".
std::expected<ExportFile, std::string> read_export_file(std::string_view text);
std::string write_export_file(const std::vector<std::string>& sites, const std::vector<Profile>& profiles);

// Pretty layout of the document writer: two spaces per level, no final newline.
std::string pretty(const nlohmann::ordered_json& document);

}  // namespace lumvar::app::store
