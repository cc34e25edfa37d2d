// Configuration validation: the builder refuses a configuration with every
// problem listed, in a fixed order, and makes nothing then.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tarnwick/server/config.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/server.hpp"

namespace config_test {

using namespace tarnwick_server;

namespace {

// Checks how a server configuration is validated, searched and turned into access rules. The
// validation tests start from a default or a small valid configuration, break chosen parts of it
// and compare the exact error texts, so wording and order are both fixed by them. The lookup test
// searches the configured endpoints by URL, policy and mode. The access test builds a server from
// the configuration, initialises its node services on a local io_context and questions the
// resulting rules; the services' context is read only after that run has ended.
ServerEndpoint endpoint(std::string policy, std::string mode) {
  ServerEndpoint e;
  e.path = "/";
  e.security_policy = std::move(policy);
  e.security_mode = std::move(mode);
  e.user_token_ids = {"ANONYMOUS"};
  return e;
}

// Holds just the two things the defaults lack, a discovery URL and an endpoint, so errors in a
// test that starts from here come from what the test changed.
ServerConfig valid_config() {
  ServerConfig c;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  c.endpoints["none"] = endpoint("None", "None");
  return c;
}

TEST(ServerConfigValidation, DefaultsListBothMissingPieces) {
  ServerBuilder builder;
  // build is called on an rvalue, so the builder is used up by it.
  auto built = std::move(builder).build();
  ASSERT_FALSE(built);
  // One string carries a prefix and then both errors, joined by a comma and a space, with the
  // endpoints before the discovery URLs.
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
  // Each bad row expects exactly one error, which fixes the order of the checks. Rot13 with Bogus
  // reports the policy alone, None with Bogus reports the mode alone, and disagreement is reported
  // only when both values are known. The third row shows that a full policy URI is accepted like a
  // short name.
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
    // Drops the valid "none" endpoint, so that "e" is the only one validated.
    config.endpoints.clear();
    config.endpoints["e"] = endpoint(c.policy, c.mode);
    auto errors = validate_server_config(config);
    // Compared as a string_view, because comparing the char pointers would compare addresses.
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
  // Added before "a" on purpose of order: the expected list still has "a" first, so errors follow
  // the ids and not the insertion.
  config.endpoints["b"] = endpoint("None", "None");
  config.endpoints["b"].user_token_ids = {"ANONYMOUS", "ghost"};
  config.endpoints["a"] = endpoint("Basic256Sha256", "None");
  config.default_endpoint = "missing";
  config.user_tokens["ANONYMOUS"] = ServerUserToken{"anon", "secret", std::nullopt, std::nullopt, false};
  // Two mistakes in one token, an empty name and both kinds of credential. They share one entry,
  // so the eight problems here give seven strings.
  config.user_tokens["both"] = ServerUserToken{"", "secret", std::filesystem::path("user.der"), std::nullopt, false};
  config.user_tokens["neither"] = ServerUserToken{"x", std::nullopt, std::nullopt, std::nullopt, false};
  config.max_array_length = 0;
  auto errors = validate_server_config(config);
  // The order is endpoints by id, the default endpoint, user tokens by id, then limits. ANONYMOUS
  // precedes both and neither because capitals sort before small letters.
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
  // The host differs from the base URL but port, path, policy and mode fit. The result is compared
  // by address, so it must be the configuration's own entry and not a copy.
  EXPECT_EQ(config.find_endpoint("opc.tcp://elsewhere:4855/", base, SecurityPolicy::Basic256Sha256,
                                 MessageSecurityMode::SignAndEncrypt),
            &config.endpoints["sae"]);
  // Policy and mode fit the "none" endpoint, so only the path /other can rule it out.
  EXPECT_EQ(config.find_endpoint("opc.tcp://127.0.0.1:4855/other", base, SecurityPolicy::None,
                                 MessageSecurityMode::None),
            nullptr);
  // Path and policy fit "sae"; only the mode differs, Sign instead of SignAndEncrypt.
  EXPECT_EQ(config.find_endpoint("opc.tcp://127.0.0.1:4855/", base, SecurityPolicy::Basic256Sha256,
                                 MessageSecurityMode::Sign),
            nullptr);
}

}  // namespace

// What the configuration sets in the access rules the node managers of a running server ask.
TEST(ServerAccessRules, FollowTheConfiguration) {
  struct Case {
    const char* name;
    bool anonymous_may_write, anonymous_may_call;
  } cases[] = {{"closed to anonymous users", false, false}, {"open to anonymous users", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = valid_config();
    config.pki_dir = std::filesystem::temp_directory_path() / "lumvar-server-access-rules-pki";
    config.application_uri = "urn:lumvar:test";
    config.anonymous_may_write = c.anonymous_may_write;
    config.anonymous_may_call = c.anonymous_may_call;
    config.user_tokens["operator"] = ServerUserToken{"operator", "pw", std::nullopt, std::nullopt, false};
    // Apart from the name, only the last field differs from the operator's entry; the diagnostics
    // checks below depend on it.
    config.user_tokens["auditor"] = ServerUserToken{"auditor", "pw", std::nullopt, std::nullopt, true};
    auto built = ServerBuilder(std::move(config)).build();
    ASSERT_TRUE(built);
    NodeServices services(built->second.info());
    asio::io_context io;
    // Stopped once initialised, as the server does when it ends: the managers' tasks end with it.
    asio::co_spawn(
        io,
        [&services]() -> asio::awaitable<void> {
          co_await services.init();
          services.stop();
        },
        asio::detached);
    // Returns when no work is left, so initialisation is over and the context can be read from
    // this thread.
    io.run();
    ASSERT_TRUE(services.context());
    ASSERT_TRUE(services.context()->access);
    const UserAccessRules& rules = *services.context()->access;

    // The empty name goes with the anonymous flag. The trailing underscore is there because
    // operator is a keyword.
    const UserIdentity anonymous{std::string(), true}, operator_{"operator", false}, auditor{"auditor", false};
    const tarnwick_types::NodeId node(2, 7U), method(2, 8U), get_monitored_items(0, 11492U);
    constexpr std::uint8_t kReadWrite = 0x03;
    // Bit 0 is read and bit 1 is write. Without the right to write, an anonymous user's 0x03 loses
    // bit 1 and becomes 0x01.
    EXPECT_EQ(rules.user_access_level(anonymous, kReadWrite, node), c.anonymous_may_write ? kReadWrite : 0x01);
    EXPECT_EQ(rules.user_access_level(operator_, kReadWrite, node), kReadWrite);
    EXPECT_EQ(rules.user_can_execute(anonymous, method), c.anonymous_may_call);
    // Expected in both passes: this method in namespace 0 stays callable even where
    // anonymous_may_call is false, unlike the one in namespace 2.
    EXPECT_TRUE(rules.user_can_execute(anonymous, get_monitored_items));
    EXPECT_TRUE(rules.user_can_execute(operator_, method));
    // Diagnostics follow the account's flag; anonymous users never see them.
    EXPECT_FALSE(rules.user_may_read_diagnostics(anonymous));
    EXPECT_FALSE(rules.user_may_read_diagnostics(operator_));
    EXPECT_TRUE(rules.user_may_read_diagnostics(auditor));
  }
}

}  // namespace config_test
