/*
 * Parses URL text into a normalised Url and builds the OPC UA checks on top of it. parse_url cuts
 * off the scheme, then the fragment and query, then the authority with credentials, port and host;
 * the remainder is the path. The scheme steers the rules: special ones get decoded, lowercased
 * hosts, resolved IPv4 forms and backslashes read as slashes, while opc.tcp is not special and
 * keeps its host nearly as written. Failures come back as a UrlParseError, which opc_url_from_str
 * also logs. No state is shared between calls.
 */
#include "tarnwick/core/url.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "lumvar/log.hpp"

namespace tarnwick_core {
namespace {

constexpr std::string_view kUrlTarget = "tarnwick_core::comms::url";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex; others give a meaningless number. 'F' becomes 'f' - 'a'
// + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Compares exact lowercase names, so the scheme must be lowercased first, as parse_url does.
// opc.tcp is not in the list.
bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// A port equal to this value is left out of the Url by parse_url, because the scheme already
// implies it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets of the URL Standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// The range from '[' to '^' covers the two square brackets, the backslash and the caret.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// The percent sign is in none of the sets above, so an escape already in the text passes through
// and is not encoded twice.
template <typename Pred>
std::string percent_encode(std::string_view in, Pred in_set) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      // Printed from the unsigned value, so byte 0xE9 becomes %E9 even where plain char is signed.
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A percent sign without two hex digits after it stays as plain text: "%41" becomes "A", while
// "%4" and "%zz" are unchanged. Decoding is done once, so "%2541" gives "%41".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a percent sign still present comes from a broken or a doubly
// encoded escape, and both are refused.
bool forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Takes the text between the brackets and returns the address in its short form, brackets
// included. piece counts the 16-bit groups filled so far. "::" uses up one group itself, and
// compress holds the index just after that group, or -1 if there was none.
std::expected<std::string, UrlParseError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Positions past the end read as a zero character, so the tests for ':' and '.' need no bounds
  // check of their own.
  auto at = [&](std::size_t i) -> char { return i < n ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(UrlParseError::InvalidIpv6Address);
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::unexpected(UrlParseError::InvalidIpv6Address);
    if (at(p) == ':') {
      // A second "::" is refused, since it would leave open how many zero groups each one stands
      // for.
      if (compress != -1) return std::unexpected(UrlParseError::InvalidIpv6Address);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (length == 0) return std::unexpected(UrlParseError::InvalidIpv6Address);
      // The digits were read as hex but belong to a decimal number, so step back and read them
      // again.
      p -= static_cast<std::size_t>(length);
      // An IPv4 tail fills two groups, so at most six may be taken before it.
      if (piece > 6) return std::unexpected(UrlParseError::InvalidIpv6Address);
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(UrlParseError::InvalidIpv6Address);
          }
        }
        if (!is_digit(at(p))) return std::unexpected(UrlParseError::InvalidIpv6Address);
        while (p < n && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a zero is refused: 0 is accepted and 01 is not.
            return std::unexpected(UrlParseError::InvalidIpv6Address);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::unexpected(UrlParseError::InvalidIpv6Address);
          ++p;
        }
        // Two decimal numbers share one group: 1.2 gives 1 * 0x100 + 2 = 0x0102. piece moves on
        // only after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(UrlParseError::InvalidIpv6Address);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon needs another group behind it, so "1:" fails here, while in "1::" the
      // second colon is still to come.
      if (p >= n) return std::unexpected(UrlParseError::InvalidIpv6Address);
    } else if (p < n) {
      return std::unexpected(UrlParseError::InvalidIpv6Address);
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after "::" to the end, and the zeros swapped out fill the gap. For
  // "1::2", piece is 3 and compress is 2, so one swap takes the 2 from index 2 to index 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight groups must be written out, so empty brackets also end here.
    return std::unexpected(UrlParseError::InvalidIpv6Address);
  }

  // Serialise with the longest run (length > 1) of zero pieces compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly greater, so the first of two equally long runs wins. As best_len starts at 1, a
    // lone zero group is written out.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The group before has already written its colon, so one more makes "::"; at index 0 both
      // are needed. 1:0:0:2:0:0:0:3 comes out as 1:0:0:2::3.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 number part: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only the prefix was there, as in "0x", which counts as zero. A plain "0" is too short to lose
  // a prefix and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      // "08" ends here: its leading zero makes it octal, where 8 is not a digit.
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFFFULL) value = 0xFFFFFFFFFFULL;  // saturate; rejected below anyway
  }
  return value;
}

// Decides whether parse_host hands the name to parse_ipv4. Only the last label counts, after one
// trailing dot is dropped, so "a.0x1f" and "1.2." qualify and "1.example" does not.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    // Digits count even when they form no valid number: "a.09" goes on to parse_ipv4 and fails
    // there, where it would otherwise pass as a name.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last one filling all bytes that are left. "127.1" has the parts
// 127 and 1, which give 127 * 2^24 + 1, written as 127.0.0.1.
std::expected<std::string, UrlParseError> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(UrlParseError::InvalidIpv4Address);
    numbers.push_back(*number);
  }
  // Each part before the last stands for a single byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlParseError::InvalidIpv4Address);
  }
  // With two parts the last one may fill three bytes, so the limit is 2^24; with four parts it is
  // 256. There are one to four numbers at this point, which keeps the shift between 8 and 32 bits.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlParseError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

std::expected<std::string, UrlParseError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" is its own last character and fails here, so the substr below always has two
    // brackets to strip.
    if (input.back() != ']') return std::unexpected(UrlParseError::InvalidIpv6Address);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(c)) return std::unexpected(UrlParseError::InvalidDomainCharacter);
    }
    // Case, escapes and number forms stay as written: a host MyServer under opc.tcp keeps its
    // capitals, and "127.1" is not expanded.
    return percent_encode(input, in_c0_control_set);
  }
  std::string domain = percent_decode(input);
  for (auto& c : domain) c = lower(c);
  if (domain.empty()) return std::unexpected(UrlParseError::EmptyHost);
  for (char c : domain) {
    if (forbidden_domain_code_point(c)) return std::unexpected(UrlParseError::InvalidDomainCharacter);
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Either dot or both may be escaped, so ".%2e" and "%2E%2e" mean the parent segment as well.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) return true;
  if (s.size() == 4 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.') return true;
  return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
         (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}

// Hierarchical path: input starts after the authority (or after "scheme:" for
// "scheme:/path"); splits on '/' ('\' too for special schemes) and resolves dot segments.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  // A special URL has at least the root path, while other schemes may have none at all.
  if (input.empty()) return special ? "/" : "";
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::size_t p = 0;
  if (is_sep(input[0])) p = 1;
  while (true) {
    std::size_t end = p;
    while (end < input.size() && !is_sep(input[end])) ++end;
    std::string_view segment = input.substr(p, end - p);
    const bool last = end >= input.size();
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment behind, which writes the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, in_path_set));
    }
    if (last) break;
    p = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::string_view url_parse_error_name(UrlParseError error) {
  switch (error) {
    case UrlParseError::EmptyHost: return "empty host";
    case UrlParseError::InvalidPort: return "invalid port number";
    case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
    case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
  }
  return "invalid URL";
}

// Joins the parts without encoding them, as parse_url has already done that. Text put into a field
// by hand must be encoded beforehand. An empty host still writes "//", and only an absent one
// leaves it out.
std::string Url::to_string() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The "/." in
    // front prevents that, and parse_path drops the segment again.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<Url, UrlParseError> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view in = text;

  Url url;
  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
  std::size_t colon = 1;
  while (colon < in.size() &&
         (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
          in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(in[i]);
  in.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // Split off fragment and query first: neither can hold the other's delimiter
  // in a way that matters before the path.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(in.substr(hash + 1), in_fragment_set);
    in = in.substr(0, hash);
  }
  // The fragment must be gone before this search, because in "x:/a#b?c" the '?' belongs to the
  // fragment.
  if (auto q = in.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(in.substr(q + 1), [&](unsigned char c) {
      return in_query_set(c) || (special && c == '\'');
    });
    in = in.substr(0, q);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Special schemes ignore any number of slashes before the authority.
    while (!in.empty() && is_sep(in.front())) in.remove_prefix(1);
    has_authority = true;
  } else if (in.size() >= 2 && is_sep(in[0]) && is_sep(in[1])) {
    in.remove_prefix(2);
    has_authority = true;
  }

  if (!has_authority) {
    if (!in.empty() && is_sep(in[0])) {
      url.path = parse_path(in, special);
    } else if (special) {
      // "file:foo" and similar: a relative path against no base.
      url.path = parse_path(in, special);
      if (url.scheme == "file") url.host = "";
    } else {
      // Dot segments are not resolved in an opaque path, so "x:a/../b" keeps "a/../b".
      url.path = percent_encode(in, in_c0_control_set);  // opaque path
    }
    return url;
  }

  std::size_t auth_end = 0;
  while (auth_end < in.size() && !is_sep(in[auth_end])) ++auth_end;
  std::string_view authority = in.substr(0, auth_end);
  std::string_view rest = in.substr(auth_end);

  bool has_credentials = false;
  // The last '@' ends the credentials, so "a@b@host" has the user name "a@b", stored as "a%40b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon separates the password, and later ones become part of it: "u:p:q" gives the
    // password "p%3Aq". Without a colon the whole text is the user name.
    auto c = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, c), in_userinfo_set);
    if (c != std::string_view::npos) url.password = percent_encode(userinfo.substr(c + 1), in_userinfo_set);
    has_credentials = true;
  }

  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  {
    // Colons inside brackets belong to an IPv6 address, so "[::1]:4840" splits into the host
    // "[::1]" and the port "4840".
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
  }

  if (url.scheme == "file") {
    if (host_text.empty()) {
      url.host = "";
    } else {
      auto host = parse_host(host_text, true);
      if (!host) return std::unexpected(host.error());
      // "localhost" means the same as no host in a file URL, so both are stored as an empty
      // string.
      url.host = (*host == "localhost") ? std::string() : std::move(*host);
    }
    url.path = parse_path(rest.empty() ? std::string_view("/") : rest, true);
    return url;
  }

  if (host_text.empty()) {
    if (special || has_credentials || (port_text && !port_text->empty())) {
      return std::unexpected(UrlParseError::EmptyHost);
    }
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected(UrlParseError::InvalidPort);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value is at most 655359 before the test and cannot overflow,
      // however many digits follow.
      if (value > 65535) return std::unexpected(UrlParseError::InvalidPort);
    }
    auto def = default_port(url.scheme);
    if (!def || *def != value) url.port = static_cast<std::uint16_t>(value);
  }

  url.path = parse_path(rest, special);
  return url;
}

// Parses as parse_url does, then fills in the OPC UA port where none is stored and the URL can
// have one. Code that needs to know whether a port was stored must call parse_url itself.
std::expected<Url, UrlParseError> opc_url_from_str(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    LUMVAR_LOG(lumvar::log::Level::Error, kUrlTarget,
               fmt::format("Cannot parse url \"{}\", error = {}", text, url_parse_error_name(url.error())));
    return url;
  }
  if (!url->port && !url->cannot_have_port()) url->port = kDefaultOpcUaPort;
  return url;
}

bool is_opc_tcp_url(std::string_view text) {
  auto url = opc_url_from_str(text);
  return url && url->scheme == "opc.tcp";
}

std::expected<std::string, UrlParseError> hostname_from_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(url.error());
  if (!url->host) return std::unexpected(UrlParseError::EmptyHost);
  return *url->host;
}

// Ports and credentials are left out of the comparison just as hosts are. If either text does not
// parse the answer is false, even when both are the same.
bool url_matches_except_host(std::string_view first, std::string_view second) {
  auto a = opc_url_from_str(first);
  if (!a) {
    LUMVAR_LOG(lumvar::log::Level::Error, kUrlTarget, fmt::format("Cannot parse url \"{}\"", first));
    return false;
  }
  auto b = opc_url_from_str(second);
  if (!b) {
    LUMVAR_LOG(lumvar::log::Level::Error, kUrlTarget, fmt::format("Cannot parse url \"{}\"", second));
    return false;
  }
  // Trailing slashes make no difference, so "/a/" equals "/a" and "/" equals an empty path. Query
  // and fragment must match exactly, and a bare '?' differs from no query.
  auto trim = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  return a->scheme == b->scheme && trim(a->path) == trim(b->path) && a->query == b->query &&
         a->fragment == b->fragment;
}

}  // namespace tarnwick_core
