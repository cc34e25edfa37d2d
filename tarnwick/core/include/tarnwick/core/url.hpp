#pragma once
// Endpoint URLs ("opc.tcp://host:port/path") parsed as general URLs after the
// WHATWG URL Standard, with OPC UA's conventions on top: the default port 4840,
// the opc.tcp scheme test, the host of a URL, and the comparison that ignores the
// host (a server accepts a numeric loopback address where its endpoint names a host).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_core {

inline constexpr std::uint16_t kDefaultOpcUaPort = 4840;

// Why a text is not a URL. The names are those the log events print.
enum class UrlParseError : std::uint8_t {
  EmptyHost,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};

std::string_view url_parse_error_name(UrlParseError error);

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent for URLs such as URNs; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when not given (or the scheme's default)
  std::string path;                   // serialised path ("/a/b", "" or an opaque path)
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The serialised URL.
  std::string to_string() const;
  // True for URLs that cannot carry a port (no host, or the "file" scheme).
  bool cannot_have_port() const { return !host.has_value() || host->empty() || scheme == "file"; }

  friend bool operator==(const Url&, const Url&) = default;
};

// Plain URL parsing, no OPC UA rules applied.
std::expected<Url, UrlParseError> parse_url(std::string_view text);

// Parses and puts in port 4840 where a URL that can carry a port has none.
// A failure is logged at error level.
std::expected<Url, UrlParseError> opc_url_from_str(std::string_view text);

// True when the text parses and its scheme is "opc.tcp".
bool is_opc_tcp_url(std::string_view text);

// The host as the parser gives it (IPv6 in brackets); fails for texts that do
// not parse or have no host.
std::expected<std::string, UrlParseError> hostname_from_url(std::string_view text);

// Same scheme, same path (trailing '/' removed), same query and fragment; host,
// port and credentials are not compared.
bool url_matches_except_host(std::string_view first, std::string_view second);

}  // namespace tarnwick_core
