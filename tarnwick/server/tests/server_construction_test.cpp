// Building a server whose own certificate cannot be had, and the endpoint descriptions a built
// server offers for a request's URL and transport profiles. Nothing here listens on a socket.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumvar/log.hpp"
#include "server_fixture.hpp"

namespace server_construction_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

namespace {

// Base for both tests, changed per case. No sample pair is asked for here, which the "empty
// folder, no sample" case relies on, and the keys "none" and "sign" are the ids a default_endpoint
// can name.
ts::ServerConfig minimal_config(const fs::path& pki) {
  ts::ServerConfig c;
  c.application_name = "construction";
  c.application_uri = "urn:lumvar:test:construction";
  c.product_uri = "urn:lumvar";
  c.pki_dir = pki;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  c.endpoints["none"] = endpoint("None", "None", 0);
  c.endpoints["sign"] = endpoint("Basic256Sha256", "Sign", 3);
  c.user_tokens["operator"] = ts::ServerUserToken{"operator", std::string("pw"), std::nullopt, std::nullopt, false};
  return c;
}

// The information record of a built (not running) server.
std::shared_ptr<ts::ServerInfo> build(ts::ServerConfig config) {
  // The server and its handle are dropped on return, while the shared record lives on with the
  // caller. A failed build is reported here and gives nullptr, so callers assert on the result
  // before using it.
  auto built = ts::ServerBuilder(std::move(config)).build();
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  return built ? built->second.info() : nullptr;
}

constexpr std::string_view kMissingWarning = "Server is missing its application instance certificate";

TEST(ServerConstruction, CertificateTroubleIsLoggedAndNeverFailsTheBuild) {
  TempDir dir;
  // A PKI folder with a certificate and key made by a first build, to take pieces from.
  const fs::path made = dir.path / "made";
  {
    // This build is wanted for what it leaves on disk: the returned record is dropped at once, and
    // the pair written under "made" serves three of the cases below.
    auto c = minimal_config(made);
    c.create_sample_keypair = true;
    ASSERT_TRUE(build(std::move(c)));
  }
  const tarnwick_crypto::CertificateStore store(made);
  // Asserted here because a missing file would otherwise surface later as a failed copy in the
  // "half" case or as a wrong certificate result.
  ASSERT_TRUE(fs::exists(store.own_cert_file()));
  ASSERT_TRUE(fs::exists(store.own_key_file()));

  // `logged` is the start of an expected message, null where none is demanded. `has_certificate`
  // drives three checks: the certificate, the key and, inverted, the warning about a missing
  // certificate.
  const struct Case {
    const char* name;
    std::function<void(ts::ServerConfig&)> setup;
    const char* logged;
    bool has_certificate;
  } cases[] = {
      {"empty folder, sample wanted",
       [&](ts::ServerConfig& c) {
         c.pki_dir = dir.path / "fresh";
         c.create_sample_keypair = true;
       },
       "Creating sample application instance certificate and private key", true},
      {"empty folder, no sample", [&](ts::ServerConfig& c) { c.pki_dir = dir.path / "empty"; },
       "Failed to get cert and private key: ", false},
      {"certificate without its key",
       [&](ts::ServerConfig& c) {
         // copy_file makes no folders, so the parent is created first. Only the certificate is
         // copied; the expected text then says "cert or private key", where an empty folder gives
         // "cert and private key".
         c.pki_dir = dir.path / "half";
         const tarnwick_crypto::CertificateStore half(c.pki_dir);
         fs::create_directories(half.own_cert_file().parent_path());
         fs::copy_file(store.own_cert_file(), half.own_cert_file());
       },
       "Failed to get cert or private key: ", false},
      {"only a certificate path: the store's own pair is used",
       [&](ts::ServerConfig& c) {
         c.pki_dir = made;
         // Nothing exists at this path, yet a certificate is expected: without a key path beside
         // it the setting has no effect.
         c.certificate_path = dir.path / "nowhere.der";
       },
       nullptr, true},
      {"both paths: they replace the store's pair",
       [&](ts::ServerConfig& c) {
         // The store in "made" holds a usable pair, but no certificate is expected: once both
         // paths are given, failing to read them does not fall back to the store.
         c.pki_dir = made;
         c.certificate_path = dir.path / "nowhere.der";
         c.private_key_path = dir.path / "nowhere.pem";
       },
       "Failed to get cert and private key: ", false},
  };
  LoggedLines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the build, which does the logging; a line left from the previous case could
    // otherwise satisfy this one.
    log.clear();
    // The folder given here is a placeholder that every setup replaces.
    auto config = minimal_config(dir.path);
    c.setup(config);
    auto info = build(std::move(config));
    ASSERT_TRUE(info);
    if (c.logged) EXPECT_TRUE(log.has(c.logged));
    EXPECT_EQ(info->certificate.has_value(), c.has_certificate);
    // Certificate and key are used only as a pair.
    EXPECT_EQ(info->private_key.has_value(), c.has_certificate);
    // Checked in both directions: the warning has to appear without a certificate and has to be
    // absent with one.
    EXPECT_EQ(log.has(kMissingWarning), !c.has_certificate);
  }
  // The sample pair made in an empty folder is there for the next start.
  const tarnwick_crypto::CertificateStore fresh(dir.path / "fresh");
  EXPECT_TRUE(fs::exists(fresh.own_cert_file()));
  EXPECT_TRUE(fs::exists(fresh.own_key_file()));
}

TEST(ServerEndpoints, OfferedByRequestUrlAndTransportProfile) {
  TempDir dir;
  const ua::UAString kBinary{std::string(ts::kBinaryTransportProfile)};
  using Profiles = std::optional<std::vector<ua::UAString>>;
  // An empty `offered` differs from nullopt: an unreadable URL without a default gives a list with
  // no endpoints, while a request for only another transport gives no list.
  const struct Case {
    const char* name;
    const char* url;
    Profiles profiles;
    std::optional<std::string> default_endpoint;
    // Endpoint policies offered, in id order; nullopt: refused.
    std::optional<std::vector<std::string>> offered;
    const char* logged;
  } cases[] = {
      {"the configured host in other letters", "opc.tcp://PLANTHOST:4855/", std::nullopt, std::nullopt,
       std::vector<std::string>{"None", "Basic256Sha256"}, nullptr},
      {"another host", "opc.tcp://elsewhere:4855/x", std::nullopt, std::nullopt,
       std::vector<std::string>{"None", "Basic256Sha256"}, "Endpoint url \"opc.tcp://elsewhere:4855/x\" hostname"},
      {"an unreadable URL, no default", "not a url", std::nullopt, std::nullopt, std::vector<std::string>{},
       "Endpoint url \"not a url\" is unrecognized, using default"},
      {"an unreadable URL, the default", "not a url", std::nullopt, std::string("sign"),
       std::vector<std::string>{"Basic256Sha256"}, nullptr},
      {"only another transport", "opc.tcp://planthost:4855/", Profiles(std::vector<ua::UAString>{ua::UAString("http://x/https")}),
       std::nullopt, std::nullopt, "Client wants to connect with a non binary transport"},
      {"a null profile beside the binary one", "opc.tcp://planthost:4855/",
       Profiles(std::vector<ua::UAString>{ua::UAString(), kBinary}), std::nullopt,
       std::vector<std::string>{"None", "Basic256Sha256"}, nullptr},
  };
  LoggedLines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = minimal_config(dir.path / "pki");
    config.host = "planthost";
    config.default_endpoint = c.default_endpoint;
    auto info = build(std::move(config));
    ASSERT_TRUE(info);
    // Cleared after the build, unlike in the test above, so that only what endpoints() logs
    // counts.
    log.clear();
    auto offered = info->endpoints(ua::UAString(c.url), c.profiles);
    ASSERT_EQ(offered.has_value(), c.offered.has_value());
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
    // The assertion above made both sides agree on having a value, so past this point `c.offered`
    // can be dereferenced.
    if (!offered) continue;
    std::vector<std::string> policies;
    for (const auto& e : *offered) {
      policies.emplace_back(tarnwick_crypto::SecurityPolicy::from_uri(e.security_policy_uri.view()).name());
      // Whatever host the client named, the offered URLs carry the configured one.
      EXPECT_TRUE(e.endpoint_url.view().starts_with("opc.tcp://planthost:")) << e.endpoint_url.view();
      EXPECT_EQ(e.transport_profile_uri, kBinary);
    }
    // Compared as a sequence: "none" sorts before "sign", hence None first and Basic256Sha256
    // second.
    EXPECT_EQ(policies, *c.offered);
  }
}

}  // namespace

}  // namespace server_construction_test
