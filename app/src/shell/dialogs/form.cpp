/*
 * Converts a connection profile into editable text and back, and checks that text in between.
 * from_profile fills the form, validate_form lists what must be corrected, and form_to_profile
 * parses the same fields into a profile again. Both directions of checking and parsing share trim
 * and read_whole_number, so they agree on what counts as a number. form_to_profile reports no
 * errors and replaces unreadable numbers with defaults, so validation belongs before it.
 */
#include "lumvar/app/shell/dialogs/form.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace lumvar::app::shell::dialogs {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The length of a white-space character starting at s[i], 0 when there is none. Covers ASCII
// white space, NBSP and the Unicode spaces U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The bytes C2 A0 are NBSP and C2 85 is the next-line control U+0085, which is treated as white
  // space too.
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                         static_cast<unsigned char>(s[i + 1]) == 0x85)) {
    return 2;
  }
  // The length test keeps a sequence cut off at the end of the text from being read past its last
  // byte.
  if (i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    // UTF-8 spells U+2000 to U+200A as E2 80 80 to E2 80 8A, so one upper bound on the third byte
    // covers the whole range.
    if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  }
  return 0;
}

// UTF-8 cannot be decoded backwards from its last byte alone, so each start one to three bytes
// back is tried. A start counts only if its space is exactly long enough to finish at end.
std::size_t space_ending_at(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// The product is formed in 64 bits, where two 32-bit factors cannot overflow, and then held at the
// 32-bit maximum instead of wrapping. For example, 71583 minutes times 60000 is 4294980000 and
// becomes 4294967295.
std::uint32_t capped_product(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > kMax ? kMax : static_cast<std::uint32_t>(p);
}

bool at_least_one(std::string_view text) {
  const auto v = read_whole_number(text);
  return v && *v >= 1;
}

// A port: digits with an optional single "+", 1 to 65535.
bool valid_port(std::string_view port) {
  const auto v = read_whole_number(port);
  // read_whole_number trims its input, so the comparison with trim is what refuses a port with
  // white space, as in "host: 4840".
  return v && *v >= 1 && *v <= 65535 && port == trim(port);
}

}  // namespace

// validate_form sorts by the tab given here. A new field lands on Advanced unless it gets a case
// of its own.
DialogTab issue_tab(FormField field) {
  switch (field) {
    case FormField::Name: return DialogTab::General;
    case FormField::Url: return DialogTab::Endpoint;
    case FormField::User:
    case FormField::CertPath:
    case FormField::KeyPath: return DialogTab::Identity;
    default: return DialogTab::Advanced;
  }
}

// Removes whole characters from both ends, so a multi-byte space is never split. The result is a
// view into text and must not outlive it; text made only of spaces gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = space_ending_at(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// One leading plus is accepted, so " +5 " gives 5, while "+", "+ 5", "-5" and "1.5" give nothing.
std::optional<std::uint32_t> read_whole_number(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far below the 64-bit limit however long the text is.
    // 4294967295 is accepted and 4294967296 is refused.
    if (v > kMax) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Empty pieces are dropped and order and duplicates are kept: "en, ,de," gives en and de. The
// pieces are copied, so the result does not depend on text.
std::vector<std::string> parse_locales(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size after a trailing comma; the last piece is then empty, and the missing
  // comma ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string endpoint_host(std::string_view url) {
  std::string_view t = trim(url);
  if (t.starts_with("opc.tcp://")) t.remove_prefix(10);
  return std::string(t.substr(0, t.find('/')));
}

// Returns the first problem found, or nothing for an accepted URL. The messages are literals, so
// the view stays valid after url is gone.
std::optional<std::string_view> url_issue(std::string_view url) {
  std::string_view t = trim(url);
  if (!t.starts_with("opc.tcp://")) return "Start with opc.tcp://, as in opc.tcp://host:4840/path.";
  t.remove_prefix(10);
  const std::string_view authority = t.substr(0, t.find('/'));
  if (authority.empty()) return "The address has no host.";
  // Brackets are handled before colons are counted, because the colons inside them belong to the
  // address and not to a port.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "An IPv6 address needs its closing bracket.";
    if (close == 1) return "The address has no host.";
    if (close + 1 < authority.size() && authority[close + 1] == ':' &&
        !valid_port(authority.substr(close + 2))) {
      return "The port is a number from 1 to 65535.";
    }
    return std::nullopt;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Two colons outside brackets can only be an IPv6 literal, whose last group would otherwise
  // be read as the port.
  if (authority.find(':') != colon) return "Put an IPv6 address in brackets, as in opc.tcp://[fe80::1]:4840.";
  if (colon == 0) return "The address has no host.";
  // The port may be left out together with its colon, but a colon with nothing after it is
  // refused, since empty text is not a number.
  if (!valid_port(authority.substr(colon + 1))) return "The port is a number from 1 to 65535.";
  return std::nullopt;
}

// The bounds test covers an index kept from a longer list. The pointer refers into the form's own
// list and is valid only until that list changes.
const EndpointOption* ConnectionForm::chosen_endpoint() const {
  if (!endpoints || !selected_endpoint || *selected_endpoint >= endpoints->endpoints.size()) return nullptr;
  return &endpoints->endpoints[*selected_endpoint];
}

// Only the flags for saved secrets reach the form, not the secrets themselves. An anonymous login
// matches neither branch and leaves login_kind at the form's default.
ConnectionForm ConnectionForm::from_profile(const store::Profile& p, bool password_saved, bool passphrase_saved) {
  ConnectionForm f;
  f.name = p.name;
  f.site = p.site;
  f.url = p.url;
  f.policy = p.policy;
  f.mode = static_cast<std::uint8_t>(p.mode);
  f.advertised_endpoint_url = p.advertised_endpoint_url;
  f.keep_typed_host = p.keep_typed_host;
  f.safety = p.safety;
  f.color = p.color;
  if (const auto* u = std::get_if<store::login::UserName>(&p.login)) {
    f.login_kind = 1;
    f.user = u->user;
  } else if (const auto* c = std::get_if<store::login::Certificate>(&p.login)) {
    f.login_kind = 2;
    f.cert_path = c->cert_path;
    f.key_path = c->key_path;
  }
  const auto& a = p.advanced;
  // Durations are stored in milliseconds and edited in larger units: 3600000 ms shows as 60
  // minutes. form_to_profile multiplies by the same factors, so both places must change together.
  f.session_timeout_min = std::to_string(a.session_timeout_ms / 60000);
  f.channel_lifetime_min = std::to_string(a.channel_lifetime_ms / 60000);
  f.request_timeout_s = std::to_string(a.request_timeout_ms / 1000);
  f.reconnect_first_s = std::to_string(a.reconnect_initial_ms / 1000);
  f.reconnect_max_s = std::to_string(a.reconnect_max_ms / 1000);
  f.publishing_ms = std::to_string(a.publishing_ms);
  f.keep_alive_count = std::to_string(a.keep_alive_count);
  f.lifetime_count = std::to_string(a.lifetime_count);
  f.max_message_mb = std::to_string(a.max_message_mb);
  f.locales = fmt::format("{}", fmt::join(p.locale_ids, ", "));
  f.password_saved = password_saved;
  f.passphrase_saved = passphrase_saved;
  // The whole profile is kept so that form_to_profile can start from it and carry over values that
  // the form does not edit.
  f.editing = p;
  return f;
}

ConnectionForm ConnectionForm::new_connection(std::optional<std::string> site) {
  ConnectionForm f = from_profile(store::default_profile(), false, false);
  f.name.clear();
  f.site = site.value_or("Unsorted");
  // from_profile has just recorded the default profile as the one being edited; clearing it marks
  // the form as a new connection.
  f.editing.reset();
  return f;
}

std::vector<FormIssue> validate_form(const ConnectionForm& f) {
  std::vector<FormIssue> issues;
  auto add = [&](FormField field, std::string_view message) { issues.push_back({field, message}); };
  if (trim(f.name).empty()) add(FormField::Name, "Give the connection a name.");
  if (auto u = url_issue(f.url)) add(FormField::Url, *u);
  if (f.login_kind == 1 && trim(f.user).empty()) add(FormField::User, "Enter the user name.");
  if (f.login_kind == 2) {
    if (trim(f.cert_path).empty()) add(FormField::CertPath, "Enter the path of the certificate file.");
    if (trim(f.key_path).empty()) add(FormField::KeyPath, "Enter the path of the private key file.");
  }
  constexpr std::string_view minutes = "A whole number of minutes, 1 or more.";
  constexpr std::string_view seconds = "A whole number of seconds, 1 or more.";
  constexpr std::string_view count = "A whole number, 1 or more.";
  if (!at_least_one(f.session_timeout_min)) add(FormField::SessionTimeout, minutes);
  if (!at_least_one(f.request_timeout_s)) add(FormField::RequestTimeout, seconds);
  if (!at_least_one(f.publishing_ms)) add(FormField::PublishingInterval, "A whole number of milliseconds, 1 or more.");
  const bool keep_alive_ok = at_least_one(f.keep_alive_count);
  if (!keep_alive_ok) add(FormField::KeepAliveCount, count);
  if (!at_least_one(f.lifetime_count)) {
    // The two counts are compared only when both are readable, which also makes the dereferences
    // valid. A keep-alive count of 10 needs a lifetime of at least 30, and the capped product
    // keeps a huge count from wrapping to a small limit.
    add(FormField::LifetimeCount, count);
  } else if (keep_alive_ok &&
             *read_whole_number(f.lifetime_count) < capped_product(*read_whole_number(f.keep_alive_count), 3)) {
    add(FormField::LifetimeCount, "At least 3 \xC3\x97 the keep-alive count.");
  }
  if (const auto mb = read_whole_number(f.max_message_mb); !mb || *mb < 1 || *mb > 256) {
    add(FormField::MaxMessageSize, "A whole number of megabytes, 1 to 256.");
  }
  const bool first_ok = at_least_one(f.reconnect_first_s);
  if (!first_ok) add(FormField::ReconnectFirst, seconds);
  if (!at_least_one(f.reconnect_max_s)) {
    // An unreadable first pause already has its own issue, so the comparison is skipped then.
    // Equal pauses are accepted.
    add(FormField::ReconnectMax, seconds);
  } else if (first_ok && *read_whole_number(f.reconnect_max_s) < *read_whole_number(f.reconnect_first_s)) {
    add(FormField::ReconnectMax, "At least the first pause.");
  }
  if (!at_least_one(f.channel_lifetime_min)) add(FormField::ChannelLifetime, minutes);
  if (parse_locales(f.locales).empty()) add(FormField::Locales, "At least one locale, such as `en`.");
  // Issues are grouped in tab order, and the stable sort keeps the order of the checks above
  // within each tab.
  std::stable_sort(issues.begin(), issues.end(), [](const FormIssue& a, const FormIssue& b) {
    return issue_tab(a.field) < issue_tab(b.field);
  });
  return issues;
}

store::Profile form_to_profile(const ConnectionForm& f, std::string_view id) {
  // An edited profile is the base, so fields not assigned below survive; a new connection starts
  // from the defaults.
  store::Profile p = f.editing.value_or(store::default_profile());
  const bool base_missing = p.password_missing;
  p.id = std::string(id);
  p.name = std::string(trim(f.name));
  p.site = std::string(trim(f.site));
  if (p.site.empty()) p.site = "Unsorted";
  p.color = f.color;
  p.url = std::string(trim(f.url));
  p.policy = f.policy;
  p.mode = static_cast<store::SecurityMode>(std::min<std::uint8_t>(f.mode, 2));
  p.keep_typed_host = f.keep_typed_host;
  p.advertised_endpoint_url = f.advertised_endpoint_url;
  p.safety = f.safety;
  switch (f.login_kind) {
    case 0: p.login = store::login::Anonymous{}; break;
    case 1: p.login = store::login::UserName{std::string(trim(f.user))}; break;
    default:
      p.login = store::login::Certificate{std::string(trim(f.cert_path)), std::string(trim(f.key_path))};
      break;
  }
  // The fallbacks apply only to text that is not a number. A readable 0 passes through, so the
  // lower limits rest on validate_form.
  auto num = [](std::string_view text, std::uint32_t fallback) { return read_whole_number(text).value_or(fallback); };
  auto scaled = [&](std::string_view text, std::uint32_t unit, std::uint32_t fallback) {
    const auto v = read_whole_number(text);
    return v ? capped_product(*v, unit) : fallback;
  };
  auto& a = p.advanced;
  a.session_timeout_ms = scaled(f.session_timeout_min, 60000, 3600000);
  a.request_timeout_ms = scaled(f.request_timeout_s, 1000, 10000);
  a.publishing_ms = num(f.publishing_ms, 500);
  a.keep_alive_count = num(f.keep_alive_count, 10);
  a.lifetime_count = num(f.lifetime_count, 30);
  a.max_message_mb = num(f.max_message_mb, 16);
  a.channel_lifetime_ms = scaled(f.channel_lifetime_min, 60000, 3600000);
  a.reconnect_initial_ms = scaled(f.reconnect_first_s, 1000, 1000);
  a.reconnect_max_ms = scaled(f.reconnect_max_s, 1000, 30000);
  p.locale_ids = parse_locales(f.locales);
  // The mark for a missing password is cleared once a password has been typed, and is never newly
  // set here.
  p.password_missing = base_missing && f.password.empty();
  return p;
}

// With several issues for one field, the first in the list is the one returned.
std::optional<std::string_view> issue_of(const std::vector<FormIssue>& issues, FormField field) {
  for (const auto& i : issues) {
    if (i.field == field) return i.message;
  }
  return std::nullopt;
}

void remove_issues(std::vector<FormIssue>& issues, FormField field) {
  std::erase_if(issues, [&](const FormIssue& i) { return i.field == field; });
}

}  // namespace lumvar::app::shell::dialogs
