#pragma once
// The connection dialog's form: every value of a saved connection as the user types it, what
// the server said about its endpoints, and which secrets are saved already. Texts hold exactly
// what was typed; they are trimmed only when checked or converted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/profile.hpp"

namespace lumvar::app::shell::dialogs {

// One user token kind an endpoint accepts: 0 anonymous, 1 user name, 2 certificate, 3 issued.
struct UserTokenOption {
  std::uint8_t kind = 0;
  std::optional<std::string> policy;  // the token's own policy short name, if it names one
  bool operator==(const UserTokenOption&) const = default;
};

struct EndpointOption {
  std::string url;
  std::string policy;  // short name, "None" … "Aes256_Sha256_RsaPss"
  std::vector<UserTokenOption> tokens;
  std::uint8_t mode = 0;  // 0 None, 1 Sign, 2 SignAndEncrypt
  std::uint8_t security_level = 0;
  bool operator==(const EndpointOption&) const = default;
};

// The last GetEndpoints answer the form keeps.
struct EndpointsInfo {
  std::string asked_url;
  std::vector<EndpointOption> endpoints;
  std::string application_uri;
  std::string application_name;
  std::optional<std::string> advertised_host;  // the server names another host than the typed one
};

enum class FormField : std::uint8_t {
  Name = 0, Url, User, CertPath, KeyPath, SessionTimeout, RequestTimeout, PublishingInterval, KeepAliveCount,
  LifetimeCount, MaxMessageSize, ReconnectFirst, ReconnectMax, ChannelLifetime, Locales
};

struct FormIssue {
  FormField field;
  std::string_view message;
  bool operator==(const FormIssue&) const = default;
};

enum class DialogTab : std::uint8_t { General = 0, Endpoint = 1, Identity = 2, Safety = 3, Advanced = 4 };
DialogTab issue_tab(FormField field);

struct ConnectionForm {
  std::string name;
  std::string site;
  std::string url;
  std::string policy;
  std::uint8_t mode = 2;
  std::uint8_t login_kind = 0;
  std::string user;
  std::string password;
  std::string cert_path;
  std::string key_path;
  std::string key_passphrase;
  bool password_saved = false;
  bool passphrase_saved = false;
  std::string session_timeout_min;
  std::string request_timeout_s;
  std::string publishing_ms;
  std::string keep_alive_count;
  std::string lifetime_count;
  std::string max_message_mb;
  std::string channel_lifetime_min;
  std::string reconnect_first_s;
  std::string reconnect_max_s;
  std::string locales;
  store::Safety safety;
  // Held as the saved text ("#" and six hex digits): a colour that is not one of the swatches,
  // or that was written in lower case, is kept as it was unless the user picks a swatch.
  std::string color;
  bool keep_typed_host = true;
  std::optional<std::string> advertised_endpoint_url;
  std::optional<store::Profile> editing;
  std::optional<EndpointsInfo> endpoints;
  std::optional<std::size_t> selected_endpoint;

  static ConnectionForm from_profile(const store::Profile& profile, bool password_saved, bool passphrase_saved);
  // A new connection's form: the default profile with the name emptied, on the given site.
  static ConnectionForm new_connection(std::optional<std::string> site);

  // The selected endpoint when the selection is valid.
  const EndpointOption* chosen_endpoint() const;
};

// The eight swatches, in the General tab's order; the first is a new connection's colour.
inline constexpr std::string_view kSwatches[8] = {"#4FA25A", "#3574F0", "#C9912C", "#D6453D",
                                                  "#B4448F", "#1E9AA6", "#7B61D1", "#6E7380"};

// Leading and trailing white space (ASCII and the Unicode spaces met in typed text) removed.
std::string_view trim(std::string_view text);
// An unsigned 32-bit decimal with an optional single leading "+", read from the trimmed text.
std::optional<std::uint32_t> read_whole_number(std::string_view text);
// Splits at ",", trims each piece and drops empty ones; order and duplicates kept.
std::vector<std::string> parse_locales(std::string_view text);
// The URL trimmed, without "opc.tcp://", cut before the first "/".
std::string endpoint_host(std::string_view url);
// The URL's problem, if any, as the form reports it.
std::optional<std::string_view> url_issue(std::string_view url);

std::vector<FormIssue> validate_form(const ConnectionForm& form);
store::Profile form_to_profile(const ConnectionForm& form, std::string_view id);

// The first issue of a field, if any.
std::optional<std::string_view> issue_of(const std::vector<FormIssue>& issues, FormField field);
void remove_issues(std::vector<FormIssue>& issues, FormField field);

}  // namespace lumvar::app::shell::dialogs
