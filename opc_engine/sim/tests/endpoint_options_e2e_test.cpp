// The start options that change what the simulator's endpoints offer, as our client sees them:
// an advertised host name, and the readable password on the encrypted endpoint.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace sim_test {
namespace {

namespace ua = tarnwick_types;
using opc_engine::sim::SimOptions;
using tarnwick_client::Session;
using tarnwick_client::identity::Anonymous;
using tarnwick_client::identity::UserName;

// The operator password that every simulator here starts with; the first test also signs in with
// it as its accepted case.
constexpr const char* kPassword = "endpoint-test-secret";

// Port 0 names no fixed port, so tests take the address from sim.url() once the simulator is up.
SimOptions base_options(const fs::path& dir) {
  SimOptions o;
  o.port = 0;
  o.pki_dir = dir / "sim-pki";
  o.operator_password = kPassword;
  return o;
}

TEST(SimEndpointOptions, APlainPasswordIsAcceptedOnTheEncryptedEndpointOnlyWhenItIsRight) {
  TempDir dir;
  auto options = base_options(dir.path);
  options.plain_password = true;
  SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = client_config(dir.path);
  auto encrypted = find(discover(config, sim.url()), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(encrypted);
  // The user-name policy asks for no encryption of the password.
  bool plain_policy = false;
  // A missing token list counts as empty, leaving plain_policy false so that the check after the
  // loop fails.
  for (const auto& p : encrypted->user_identity_tokens.value_or(std::vector<ua::UserTokenPolicy>{})) {
    if (p.token_type == ua::UserTokenType::UserName) {
      // An empty policy URI would mean the endpoint's own policy in OPC UA, so None has to be
      // spelled out. With several user-name policies the last one decides.
      plain_policy = p.security_policy_uri.view() == kNone && p.policy_id.view() == "userpass_none";
    }
  }
  EXPECT_TRUE(plain_policy);

  struct Case {
    const char* password;
    bool activated;
  } cases[] = {{kPassword, true}, {"wrong", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // Filled by the script through a reference; a refused sign-in leaves it empty, so its size is
    // checked only for the right password.
    std::vector<StatusCode> written;
    auto out = run_session(config, *encrypted, UserName{"operator", c.password, true},
                           [&](Session& s) -> asio::awaitable<void> {
                             // Only a signed-in operator may change a setpoint.
                             written = co_await write(s, plant("Dosing.DosingSetpoint"), Variant(1.1));
                           });
    EXPECT_EQ(out.script_done, c.activated) << out.failure;
    if (c.activated) {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], StatusCode::Good);
    }
  }
}

TEST(SimEndpointOptions, AnAdvertisedHostReplacesTheListenHostInEveryEndpointAndDiscoveryUrl) {
  struct Case {
    const char* advertised;
    const char* host;  // none: the listen address stays
  } cases[] = {{"  plant-gw.example  ", "plant-gw.example"}, {"::1", "[::1]"}, {"[::1]", "[::1]"}, {" \t ", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advertised);
    TempDir dir;
    auto options = base_options(dir.path);
    options.advertised_host = c.advertised;
    SimHarness sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Searching from the right finds the port's colon even if the listen host contains colons.
    const auto port_and_path = sim.url().substr(sim.url().rfind(':') + 1);  // "4841/opc-lumvar"
    const auto expected = c.host ? fmt::format("opc.tcp://{}:{}", c.host, port_and_path) : sim.url();
    // Discovery goes to the listen address, as the advertised name need not resolve on the test
    // machine.
    auto endpoints = discover(client_config(dir.path), sim.url());
    ASSERT_EQ(endpoints.size(), 3u);
    for (const auto& e : endpoints) {
      EXPECT_EQ(e.endpoint_url.view(), expected);
      ASSERT_TRUE(e.server.discovery_urls);
      EXPECT_EQ(*e.server.discovery_urls, std::vector<ua::UAString>{ua::UAString(expected)});
    }
  }
}

}  // namespace
}  // namespace sim_test
