/*
 * Compares the error strings that check_client_config returns for a ClientConfig, mostly as whole
 * vectors, so wording, order and number of errors all count. The tests with a passing baseline
 * take it from valid() and alter one part of it, so an error that appears comes from that part.
 * The endpoint test builds on one config step by step, so its later checks depend on what the
 * earlier lines left in it.
 */
#include <gtest/gtest.h>

#include "tarnwick/client/config.hpp"

namespace config_test {

using tarnwick_client::check_client_config;
using tarnwick_client::ClientConfig;
using tarnwick_client::EndpointConfig;
using tarnwick_client::UserTokenConfig;
using Errors = std::vector<std::string>;

namespace {

// Fills just the two fields the check refuses when empty; the rest keep their defaults.
ClientConfig valid() {
  ClientConfig c;
  c.application_name = "OPC Lumvar";
  c.application_uri = "urn:lumvar:client";
  return c;
}

TEST(ClientConfigCheck, DefaultsAndNamesAndRetryLimit) {
  ClientConfig c;
  // Both errors arrive in one result, so the check goes on after the first.
  EXPECT_EQ(check_client_config(c), (Errors{"Application name is empty", "Application uri is empty"}));
  EXPECT_EQ(c.max_message_size, 16777216u);
  EXPECT_EQ(c.max_chunk_count, 256u);
  EXPECT_EQ(ClientConfig::chunk_count_for_message_size(16777216), 256u);
  // 16777216 / 256 gives 65536 bytes a chunk, and one byte more rounds up to 257.
  EXPECT_EQ(ClientConfig::chunk_count_for_message_size(16777217), 257u);
  EXPECT_EQ(c.pki_dir.filename(), "pki");

  auto ok = valid();
  EXPECT_TRUE(check_client_config(ok).empty());
  EXPECT_EQ(ok.effective_session_name(), "OPC Lumvar");
  for (int limit : {-1, 0, 5}) {
    ok.session_retry_limit = limit;
    EXPECT_TRUE(check_client_config(ok).empty()) << limit;
  }
  ok.session_retry_limit = -2;
  EXPECT_EQ(check_client_config(ok),
            (Errors{"Session retry limit of -2 is invalid - must be -1 (infinite), 0 (never) or a positive value"}));
}

TEST(ClientConfigCheck, UserTokens) {
  struct Case {
    const char* id;
    UserTokenConfig token;
    Errors expected;
  };
  // The faults of one token are joined into a single string, as t1 shows; its double space is
  // where the empty name goes. In t2 a key path without a certificate already counts as
  // certificate info.
  const Case cases[] = {
      {"t1", {"", std::nullopt, std::nullopt, std::nullopt},
       {"Token t1 failed to validate: User token has an empty name., User token  fails to provide a password or "
        "certificate info."}},
      {"t2", {"op", "pw", std::nullopt, "key.pem"},
       {"Token t2 failed to validate: User token op holds a password and certificate info - it cannot be both."}},
      {"t3", {"op", std::nullopt, "cert.der", std::nullopt},
       {"Token t3 failed to validate: User token op fails to provide both a certificate path and a private key "
        "path."}},
      {"t4", {"op", "pw", std::nullopt, std::nullopt}, {}},
      {"t5", {"op", std::nullopt, "cert.der", "key.pem"}, {}},
      {"ANONYMOUS", {"op", "pw", std::nullopt, std::nullopt}, {"User tokens contains the reserved \"ANONYMOUS\" id"}},
  };
  for (const auto& c : cases) {
    auto config = valid();
    config.user_tokens[c.id] = c.token;
    EXPECT_EQ(check_client_config(config), c.expected) << c.id;
  }
}

TEST(ClientConfigCheck, Endpoints) {
  auto config = valid();
  config.default_endpoint = "nowhere";  // not checked while there are no endpoints
  EXPECT_TRUE(check_client_config(config).empty());

  config.endpoints["e1"] = EndpointConfig{"opc.tcp://h:4840", "Basic256Sha256", "sign", ""};
  config.endpoints["e2"] = EndpointConfig{"opc.tcp://h:4840", "Bogus", "also-bogus", ""};
  config.endpoints["e3"] = EndpointConfig{"opc.tcp://h:4840", "http://opcfoundation.org/UA/SecurityPolicy#None",
                                          "None", ""};
  // The default endpoint error comes before those of the endpoints. In e2 the bad policy hides the
  // bad mode, while e3 passes with a full policy URI.
  EXPECT_EQ(check_client_config(config), (Errors{"Default endpoint id nowhere does not exist in list of endpoints",
                                                 "Endpoint e1 security mode sign is invalid",
                                                 "Endpoint e2 security policy Bogus is invalid"}));
  config.endpoints[""] = EndpointConfig{};
  config.default_endpoint = "e3";
  auto errors = check_client_config(config);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "Endpoints contains an endpoint with an empty id");
}

}  // namespace

}  // namespace config_test
