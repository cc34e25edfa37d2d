// Configuration validation: the builder refuses a configuration with every
// problem listed, in a fixed order, and makes nothing then.

#include <gtest/gtest.h>

#include "tarnwick/server/config.hpp"
#include "tarnwick/server/server.hpp"

using namespace tarnwick_server;

namespace {

ServerEndpoint endpoint(std::string policy, std::string mode) {
  ServerEndpoint e;
  e.path = "/";
  e.security_policy = std::move(policy);
  e.security_mode = std::move(mode);
  e.user_token_ids = {"ANONYMOUS"};
  return e;
}

ServerConfig valid_config() {
  ServerConfig c;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  c.endpoints["none"] = endpoint("None", "None");
  return c;
}

TEST(ServerConfigValidation, DefaultsListBothMissingPieces) {
  ServerBuilder builder;
  auto built = std::move(builder).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            "Builder configuration is invalid: Server configuration is invalid. It defines no endpoints, "
            "Server configuration is invalid. Discovery urls not set");
}

TEST(ServerConfigValidation, PolicyAndModeMustAgree) {
  struct Case {
    const char* policy;
    const char* mode;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"None", "None", ""},
      {"Basic256Sha256", "SignAndEncrypt", ""},
      {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Sign", ""},
      {"None", "Sign", "Endpoint e failed to validate: Endpoint e is invalid. Security policy and security mode must "
                       "both contain None or neither of them should (1)."},
      {"Basic256Sha256", "None", "Endpoint e failed to validate: Endpoint e is invalid. Security policy and security "
                                 "mode must both contain None or neither of them should (1)."},
      {"Rot13", "Bogus", "Endpoint e failed to validate: Endpoint e is invalid. Security policy \"Rot13\" is invalid. "
                         "Valid values are None, Basic128Rsa15, Basic256, Basic256Sha256, Aes128Sha256RsaOaep, "
                         "Aes256Sha256RsaPss,"},
      {"None", "Bogus", "Endpoint e failed to validate: Endpoint e is invalid. Security mode \"Bogus\" is invalid. "
                        "Valid values are None, Sign, SignAndEncrypt"},
  };
  for (const auto& c : cases) {
    auto config = valid_config();
    config.endpoints.clear();
    config.endpoints["e"] = endpoint(c.policy, c.mode);
    auto errors = validate_server_config(config);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(errors.empty()) << c.policy << "/" << c.mode << ": " << (errors.empty() ? "" : errors[0]);
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.policy << "/" << c.mode;
      EXPECT_EQ(errors[0], c.error);
    }
  }
}

TEST(ServerConfigValidation, UserTokensAndEndpointReferences) {
  auto config = valid_config();
  config.endpoints["b"] = endpoint("None", "None");
  config.endpoints["b"].user_token_ids = {"ANONYMOUS", "ghost"};
  config.endpoints["a"] = endpoint("Basic256Sha256", "None");
  config.default_endpoint = "missing";
  config.user_tokens["ANONYMOUS"] = ServerUserToken{"anon", "secret", std::nullopt, std::nullopt, false};
  config.user_tokens["both"] = ServerUserToken{"", "secret", std::filesystem::path("user.der"), std::nullopt, false};
  config.user_tokens["neither"] = ServerUserToken{"x", std::nullopt, std::nullopt, std::nullopt, false};
  config.max_array_length = 0;
  auto errors = validate_server_config(config);
  const std::vector<std::string> expected = {
      "Endpoint a failed to validate: Endpoint a is invalid. Security policy and security mode must both contain "
      "None or neither of them should (1).",
      "Endpoint b failed to validate: Cannot find user token with id ghost",
      "Endpoints does not contain default endpoint missing",
      "User token ANONYMOUS failed to validate: User token ANONYMOUS is invalid because id is a reserved value, use "
      "another value.",
      "User token both failed to validate: User token both has an empty user name., User token both holds a password "
      "and certificate info - it cannot be both.",
      "User token neither failed to validate: User token neither fails to provide a password or certificate info.",
      "Server configuration is invalid. Max array length is invalid",
  };
  EXPECT_EQ(errors, expected);
}

TEST(ServerConfigLookup, FindEndpointIgnoresHostButNotPathPolicyOrMode) {
  auto config = valid_config();
  config.endpoints["sae"] = endpoint("Basic256Sha256", "SignAndEncrypt");
  const std::string base = "opc.tcp://127.0.0.1:4855";
  EXPECT_EQ(config.find_endpoint("opc.tcp://elsewhere:4855/", base, SecurityPolicy::Basic256Sha256,
                                 MessageSecurityMode::SignAndEncrypt),
            &config.endpoints["sae"]);
  EXPECT_EQ(config.find_endpoint("opc.tcp://127.0.0.1:4855/other", base, SecurityPolicy::None,
                                 MessageSecurityMode::None),
            nullptr);
  EXPECT_EQ(config.find_endpoint("opc.tcp://127.0.0.1:4855/", base, SecurityPolicy::Basic256Sha256,
                                 MessageSecurityMode::Sign),
            nullptr);
}

}  // namespace
