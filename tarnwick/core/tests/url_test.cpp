/*
 * Checks URL parsing, the default port rule, the scheme test, host extraction and a comparison
 * that ignores hosts, using literal URLs and their expected results. The parse table compares
 * single parts as well as the serialised text, since parsing can normalise what was typed. The
 * functions built on parsing also get text that does not parse, which they must answer with false
 * or no value.
 */
#include <gtest/gtest.h>

#include "tarnwick/core/url.hpp"

namespace tarnwick_core {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;  // nullptr: no host
  int port;          // -1: no port
  const char* path;
  const char* serialised;
};

TEST(OpcUrlFromStr, AppliesDefaultPortAndKeepsExplicitOnes) {
  const ParseCase cases[] = {
      {"opc.tcp://localhost", "opc.tcp", "localhost", 4840, "", "opc.tcp://localhost:4840"},
      {"opc.tcp://localhost/", "opc.tcp", "localhost", 4840, "/", "opc.tcp://localhost:4840/"},
      {"opc.tcp://Plant-A:4855/UA/Server", "opc.tcp", "Plant-A", 4855, "/UA/Server",
       "opc.tcp://Plant-A:4855/UA/Server"},
      {"OPC.TCP://host:0", "opc.tcp", "host", 0, "", "opc.tcp://host:0"},
      {"opc.tcp://[::1]:4841/x", "opc.tcp", "[::1]", 4841, "/x", "opc.tcp://[::1]:4841/x"},
      {"opc.tcp://[::1]", "opc.tcp", "[::1]", 4840, "", "opc.tcp://[::1]:4840"},
      {"opc.tcp://[FE80:0:0:0:0:0:0:1]/", "opc.tcp", "[fe80::1]", 4840, "/", "opc.tcp://[fe80::1]:4840/"},
      {"opc.tcp://[2001:db8::ffff:192.168.0.1]:4840", "opc.tcp", "[2001:db8::ffff:c0a8:1]", 4840, "",
       "opc.tcp://[2001:db8::ffff:c0a8:1]:4840"},
      {"opc.tcp://127.0.0.1:48010/a/./b/../c", "opc.tcp", "127.0.0.1", 48010, "/a/c",
       "opc.tcp://127.0.0.1:48010/a/c"},
      {"  opc.tcp://host:1/p?q=1#f ", "opc.tcp", "host", 1, "/p", "opc.tcp://host:1/p?q=1#f"},
      {"http://Example.COM/", "http", "example.com", 4840, "/", "http://example.com:4840/"},
      {"https://example.com:443/", "https", "example.com", 4840, "/", "https://example.com:4840/"},
      {"http://0x7f.1/", "http", "127.0.0.1", 4840, "/", "http://127.0.0.1:4840/"},
      {"urn:opcfoundation:ua", "urn", nullptr, -1, "opcfoundation:ua", "urn:opcfoundation:ua"},
      {"file:///tmp/x", "file", "", -1, "/tmp/x", "file:///tmp/x"},
      {"opc.tcp:///only/path", "opc.tcp", "", -1, "/only/path", "opc.tcp:///only/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = opc_url_from_str(c.text);
    ASSERT_TRUE(url.has_value()) << url_parse_error_name(url.error());
    EXPECT_EQ(url->scheme, c.scheme);
    if (c.host) {
      ASSERT_TRUE(url->host.has_value());
      EXPECT_EQ(*url->host, c.host);
    } else {
      EXPECT_FALSE(url->host.has_value());
    }
    if (c.port < 0) {
      EXPECT_FALSE(url->port.has_value());
    } else {
      // The cast is reached only for 0 and above; -1 would turn into 65535.
      EXPECT_EQ(url->port, std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.port)));
    }
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->to_string(), c.serialised);
  }
}

TEST(OpcUrlFromStr, RefusesWhatIsNotAUrl) {
  // 65536 is one above the largest 16-bit port. An opc.tcp URL may have an empty host, as the
  // parse table shows, but not when a port follows it.
  const std::pair<const char*, UrlParseError> cases[] = {
      {"", UrlParseError::RelativeUrlWithoutBase},
      {"//host/path", UrlParseError::RelativeUrlWithoutBase},
      {"opc.tcp://host:65536", UrlParseError::InvalidPort},
      {"opc.tcp://host:48a0", UrlParseError::InvalidPort},
      {"opc.tcp://[::1", UrlParseError::InvalidIpv6Address},
      {"opc.tcp://[1:2:3:4:5:6:7:8:9]/", UrlParseError::InvalidIpv6Address},
      {"opc.tcp://[::g]/", UrlParseError::InvalidIpv6Address},
      {"opc.tcp://ho st/", UrlParseError::InvalidDomainCharacter},
      {"opc.tcp://:4840/", UrlParseError::EmptyHost},
      {"http://", UrlParseError::EmptyHost},
      {"http://256.0.0.1/", UrlParseError::InvalidIpv4Address},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto url = opc_url_from_str(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), error);
  }
}

TEST(IsOpcTcpUrl, SchemeMustBeOpcTcp) {
  EXPECT_TRUE(is_opc_tcp_url("opc.tcp://localhost:4840/"));
  EXPECT_TRUE(is_opc_tcp_url("OPC.TCP://localhost"));
  EXPECT_FALSE(is_opc_tcp_url("http://localhost:4840/"));
  EXPECT_FALSE(is_opc_tcp_url("opc.https://localhost/"));
  // Port 99999 does not fit in 16 bits, so parsing fails and the matching scheme does not help.
  EXPECT_FALSE(is_opc_tcp_url("opc.tcp://host:99999/"));
  EXPECT_FALSE(is_opc_tcp_url("not a url"));
  EXPECT_FALSE(is_opc_tcp_url("localhost:4840"));  // scheme "localhost", opaque path "4840"
}

TEST(HostnameFromUrl, GivesHostOrFails) {
  EXPECT_EQ(hostname_from_url("opc.tcp://plant.example:4840/UA"), "plant.example");
  EXPECT_EQ(hostname_from_url("opc.tcp://user:pw@plant:4840"), "plant");
  EXPECT_EQ(hostname_from_url("opc.tcp://[0::1]:4840"), "[::1]");
  EXPECT_EQ(hostname_from_url("opc.tcp://Mixed.Case"), "Mixed.Case");  // opaque hosts keep case
  // The urn parses but has no host, whereas garbage has no scheme and does not parse; both give no
  // value.
  EXPECT_FALSE(hostname_from_url("urn:some:thing").has_value());
  EXPECT_FALSE(hostname_from_url("garbage").has_value());
}

TEST(UrlMatchesExceptHost, ComparesEverythingButHostPortAndCredentials) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // Trailing slashes are ignored, even two of them, and an empty path equals a single slash. Path
  // case, query and fragment must match. Differing ports are ignored, but a port that does not
  // parse makes the result false.
  const Case cases[] = {
      {"opc.tcp://localhost:4840/UA/Server", "opc.tcp://127.0.0.1:4840/UA/Server", true},
      {"opc.tcp://localhost:4840/UA/Server/", "opc.tcp://127.0.0.1:4840/UA/Server", true},
      {"opc.tcp://localhost:4840/UA/Server//", "opc.tcp://[::1]:4840/UA/Server", true},
      {"opc.tcp://localhost:4840", "opc.tcp://other/", true},
      {"opc.tcp://host:4840/x", "opc.tcp://host:4841/x", true},
      {"opc.tcp://u:p@host/x", "opc.tcp://host/x", true},
      {"opc.tcp://host/UA/server", "opc.tcp://host/UA/Server", false},
      {"opc.tcp://host/x?a=1", "opc.tcp://host/x", false},
      {"opc.tcp://host/x?a=1", "opc.tcp://host/x?a=1", true},
      {"opc.tcp://host/x#f", "opc.tcp://host/x#g", false},
      {"opc.tcp://host/x", "http://host/x", false},
      {"opc.tcp://host:bad/x", "opc.tcp://host/x", false},
      {"opc.tcp://host/x", "::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(url_matches_except_host(c.a, c.b), c.match);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(url_matches_except_host(c.b, c.a), c.match);
  }
}

}  // namespace
}  // namespace tarnwick_core
