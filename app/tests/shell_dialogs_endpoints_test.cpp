// Endpoint labels and choice, the clear-text password refusal and the mismatch explanation.
#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/endpoints.hpp"

namespace d = lumvar::app::shell::dialogs;

namespace {

// Mode 0 is None, 1 is Sign and 2 is Sign & Encrypt, as the expected labels show. A token is a
// login kind with an optional policy of its own. The arguments are in a different order from the
// fields they fill.
d::EndpointOption ep(std::string policy, std::uint8_t mode, std::vector<d::UserTokenOption> tokens = {},
                     std::uint8_t level = 0) {
  return {"opc.tcp://srv:4840", std::move(policy), std::move(tokens), mode, level};
}

// The list carries the same address as the form, so it counts as the list for that address. The
// selection is written directly, without select_endpoint, so policy, mode and login kind keep
// their defaults until a test sets them.
d::ConnectionForm form_with(std::vector<d::EndpointOption> list, std::optional<std::size_t> selected) {
  auto f = d::ConnectionForm::new_connection(std::nullopt);
  f.url = "opc.tcp://srv:4840";
  f.endpoints = d::EndpointsInfo{"opc.tcp://srv:4840", std::move(list), "urn:srv", "Server", std::nullopt};
  f.selected_endpoint = selected;
  return f;
}

}  // namespace

// The title gives policy and mode even for None, while the label shortens that to one word. A
// policy without a special verdict shows its level as the badge, and an unknown policy name still
// gets a text.
TEST(DialogsEndpoints, TitlesVerdictsAndBadges) {
  const auto none = ep("None", 0);
  EXPECT_EQ(d::endpoint_title(none), "None \xC2\xB7 None");
  EXPECT_EQ(d::endpoint_label(none), "None");
  EXPECT_EQ(d::policy_verdict(none).badge, "insecure");
  EXPECT_TRUE(d::policy_verdict(none).warning);
  EXPECT_TRUE(d::endpoint_description(none).starts_with("No signing, no encryption."));
  // An endpoint without tokens leaves the list empty but keeps the sentence.
  EXPECT_TRUE(d::endpoint_description(none).ends_with(" Tokens: ."));
  const auto b = ep("Basic256Sha256", 2, {{0, std::nullopt}, {1, "Basic256Sha256"}}, 3);
  EXPECT_EQ(d::policy_verdict(b).badge, "level 3");
  EXPECT_FALSE(d::policy_verdict(b).warning);
  EXPECT_EQ(d::endpoint_label(b), "Basic256Sha256 \xC2\xB7 Sign & Encrypt");
  EXPECT_TRUE(d::endpoint_description(b).ends_with("Tokens: Anonymous, UserName."));
  EXPECT_EQ(d::policy_verdict(ep("Basic256", 1)).badge, "deprecated");
  EXPECT_EQ(d::policy_verdict(ep("Future", 1, {}, 9)).text, "A policy this version of OPC Lumvar does not describe.");
}

TEST(DialogsEndpoints, PreferredEndpoint) {
  struct Case {
    std::vector<d::EndpointOption> list;
    std::optional<std::size_t> expected;
  };
  // Policy outranks mode: in the second case Aes256_Sha256_RsaPss with Sign beats
  // Aes128_Sha256_RsaOaep with Sign & Encrypt. Mode 0 loses even with a strong policy, as in the
  // last case, and equal endpoints go to the first one. An empty list gives no index.
  const Case cases[] = {
      {{}, std::nullopt},
      {{ep("Basic256Sha256", 1), ep("Aes128_Sha256_RsaOaep", 2), ep("Aes256_Sha256_RsaPss", 1)}, 2},
      {{ep("Basic256Sha256", 2), ep("Aes128_Sha256_RsaOaep", 2)}, 0},
      {{ep("Basic128Rsa15", 2), ep("None", 0)}, 0},
      {{ep("None", 0), ep("Aes256_Sha256_RsaPss", 2), ep("Aes256_Sha256_RsaPss", 2)}, 1},
      {{ep("Aes256_Sha256_RsaPss", 0), ep("Basic256Sha256", 1)}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(d::preferred_endpoint(c.list), c.expected);
}

TEST(DialogsEndpoints, SelectingFollowsTheEndpointAndItsTokens) {
  // The second endpoint lists the certificate (2) before the user name (1), so choosing 1 below
  // comes from preference and not from list order.
  auto f = form_with({ep("None", 0, {{0, std::nullopt}}), ep("Basic256Sha256", 1, {{2, std::nullopt}, {1, std::nullopt}})},
                     std::nullopt);
  // Endpoint 0 does not offer a certificate login, so selecting it must move the form to the
  // anonymous kind it does offer.
  f.login_kind = 2;
  d::select_endpoint(f, 0);  // only anonymous offered
  EXPECT_EQ(f.login_kind, 0);
  EXPECT_EQ(f.policy, "None");
  EXPECT_EQ(f.mode, 0);
  EXPECT_FALSE(f.advertised_endpoint_url);
  // The endpoint's own address is kept in the form once an advertised host is known; without one,
  // the first selection left it unset.
  f.endpoints->advertised_host = "plc-7";
  d::select_endpoint(f, 1);  // user name preferred over certificate
  EXPECT_EQ(f.login_kind, 1);
  EXPECT_EQ(f.advertised_endpoint_url, "opc.tcp://srv:4840");
  d::select_endpoint(f, 7);  // out of range: nothing
  EXPECT_EQ(f.selected_endpoint, 1u);
}

TEST(DialogsEndpoints, ClearTextPasswordRefusals) {
  struct Case {
    const char* what;
    d::EndpointOption endpoint;
    bool refused;
  };
  // The token's own policy decides first, and a token that names none takes the endpoint's. So
  // Sign with token policy None is refused, while the same token passes under SignAndEncrypt,
  // where the channel encrypts the password.
  const Case cases[] = {
      {"policy None, token names none", ep("None", 0, {{1, std::nullopt}}), true},
      {"Sign endpoint, token policy None", ep("Basic256Sha256", 1, {{1, "None"}}), true},
      {"Sign endpoint, token names no policy", ep("Basic256Sha256", 1, {{1, std::nullopt}}), false},
      {"SignAndEncrypt, token policy None", ep("Basic256Sha256", 2, {{1, "None"}}), false},
      {"no user-name token: the form's policy decides", ep("Basic256Sha256", 1, {{0, std::nullopt}}), false},
      {"no user-name token, form policy None", ep("None", 1, {{0, std::nullopt}}), true},
  };
  for (const auto& c : cases) {
    auto f = form_with({c.endpoint}, 0);
    // form_with does not copy these from the selected endpoint, and the cases without a user-name
    // token are decided by the form's policy.
    f.policy = c.endpoint.policy;
    f.mode = c.endpoint.mode;
    f.login_kind = 1;
    EXPECT_EQ(d::cleartext_password_refusal(f).has_value(), c.refused) << c.what;
    // An anonymous login sends no password, so the same endpoint must not be refused.
    f.login_kind = 0;
    EXPECT_FALSE(d::cleartext_password_refusal(f)) << c.what;
  }
}

TEST(DialogsEndpoints, MismatchExplanations) {
  struct Case {
    std::vector<d::EndpointOption> list;
    const char* message;
    const char* action;
  };
  // The form asks for Aes256_Sha256_RsaPss with mode 2, which no list contains. Two equal None
  // offers count as one and give the "only offers" wording; two different ones are listed in
  // order.
  const Case cases[] = {
      {{}, "The server does not offer Aes256_Sha256_RsaPss \xC2\xB7 Sign & Encrypt, and lists no endpoint.",
       "Use what the server offers"},
      {{ep("None", 0), ep("None", 0)}, "The server only offers None (no security).", "Use None"},
      {{ep("Basic256Sha256", 1)}, "The server only offers Basic256Sha256 \xC2\xB7 Sign.",
       "Use Basic256Sha256 \xC2\xB7 Sign"},
      {{ep("None", 0), ep("Basic256", 2)},
       "The server does not offer Aes256_Sha256_RsaPss \xC2\xB7 Sign & Encrypt. It offers None, Basic256 \xC2\xB7 Sign & "
       "Encrypt.",
       "Use None"},
  };
  for (const auto& c : cases) {
    auto f = form_with(c.list, std::nullopt);
    f.policy = "Aes256_Sha256_RsaPss";
    f.mode = 2;
    const auto e = d::explain_endpoint_mismatch(f);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action);
  }
  auto f = form_with({}, std::nullopt);
  // A list for another address says nothing about this one, so the message leaves out "and lists
  // no endpoint", unlike the first case above.
  f.url = "opc.tcp://other:4840";  // the list is for another address
  f.policy = "None";
  EXPECT_EQ(d::explain_endpoint_mismatch(f).message, "The server does not offer None.");
}
