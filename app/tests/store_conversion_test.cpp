/*
 * Checks both directions of the translation between a stored profile and the connection engine.
 * Going out, to_connection_profile turns a Profile plus two secrets into an engine request or
 * refuses it with a text; coming back, connection_failure and certificate_checks turn a
 * ConnectionRecord into what the app can show. Inside a test one profile or record is changed step
 * by step, so later checks inherit the fields set earlier, and moving a block changes what it
 * checks.
 */
#include <gtest/gtest.h>

#include "lumvar/app/store/conversion.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/errors.hpp"

namespace lumvar::app::store::store_conversion_test {
namespace {

TEST(StoreConversion, ProfileToEngineRequest) {
  Profile p = default_profile();
  p.name = "Lab";
  p.url = "opc.tcp://typed:4840";
  p.advertised_endpoint_url = "opc.tcp://advertised:4840";
  p.mode = SecurityMode::Sign;
  // The default profile has this set to true, so false shows that the field is carried over and
  // not left at its default.
  p.keep_typed_host = false;
  p.locale_ids = {"de"};
  p.login = login::UserName{"ada"};
  // The third argument reaches the identity only for a certificate login. With a user name login
  // the expected identity below shows no trace of "ignored".
  auto out = to_connection_profile(p, "", "ignored");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->endpoint_url, "opc.tcp://typed:4840");
  // The policy was not set above, so this is the default profile's "Basic256Sha256" going through
  // the name lookup. That is why the name is absent from the table further down.
  EXPECT_EQ(out->policy, opc_engine::SecurityPolicyChoice::Basic256Sha256);
  EXPECT_EQ(out->mode, opc_engine::SecurityModeChoice::Sign);
  EXPECT_FALSE(out->keep_typed_host);
  EXPECT_EQ(out->advanced.locale_ids, std::vector<std::string>{"de"});
  EXPECT_EQ(out->identity, opc_engine::Identity(opc_engine::identity::UserName{"ada", ""}));

  p.login = login::Certificate{"/c.der", "/k.pem"};
  // An empty passphrase becomes nullopt, so the engine sees "no passphrase given" instead of a
  // passphrase of length zero.
  EXPECT_EQ(to_connection_profile(p, "", "")->identity,
            opc_engine::Identity(opc_engine::identity::Certificate{"/c.der", "/k.pem", std::nullopt}));
  EXPECT_EQ(to_connection_profile(p, "", "kp")->identity,
            opc_engine::Identity(opc_engine::identity::Certificate{"/c.der", "/k.pem", "kp"}));

  // Megabytes are multiplied by 1048576: 16 gives 16777216 and 4095 gives 4293918720, the last
  // whole megabyte that fits 32 bits. 4096 would be exactly 2^32 and wrap to 0, so it is held at
  // 4294967295. A stored 0 stays 0.
  struct Case {
    std::uint32_t mb;
    std::uint32_t bytes;
  } sizes[] = {{16, 16777216}, {4095, 4293918720u}, {4096, 4294967295u}, {0, 0}};
  for (const auto& c : sizes) {
    p.advanced.max_message_mb = c.mb;
    EXPECT_EQ(to_connection_profile(p, "", "")->advanced.max_message_size, c.bytes) << c.mb;
  }

  // The stored names keep their underscores, while the engine's enumerators have none. The match
  // is therefore made on the stored spelling.
  const std::pair<const char*, opc_engine::SecurityPolicyChoice> known[] = {
      {"None", opc_engine::SecurityPolicyChoice::None},
      {"Basic128Rsa15", opc_engine::SecurityPolicyChoice::Basic128Rsa15},
      {"Basic256", opc_engine::SecurityPolicyChoice::Basic256},
      {"Aes128_Sha256_RsaOaep", opc_engine::SecurityPolicyChoice::Aes128Sha256RsaOaep},
      {"Aes256_Sha256_RsaPss", opc_engine::SecurityPolicyChoice::Aes256Sha256RsaPss},
  };
  for (const auto& [name, choice] : known) {
    p.policy = name;
    EXPECT_EQ(to_connection_profile(p, "", "")->policy, choice) << name;
  }
  // Names match exactly: a different case, a trailing space and an empty name are each refused.
  // The refusal repeats the name as it was stored.
  for (const char* unknown : {"basic256sha256", "Basic256Sha256 ", ""}) {
    p.policy = unknown;
    auto refused = to_connection_profile(p, "", "");
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("OPC Lumvar does not know the security policy {}.", unknown));
  }
}

TEST(StoreConversion, FailureClassification) {
  using E = opc_engine::FailureKind;
  // Several engine kinds fold into one app kind. For example UserSignatureInvalid and LoginRefused
  // both become LoginRefused, and both passphrase kinds become KeyPassphrase. Kinds without a
  // counterpart of their own, such as ClockSkew, end as Other.
  const std::pair<E, FailureKind> kinds[] = {
      {E::Unreachable, FailureKind::Unreachable},         {E::RejectedEarlier, FailureKind::Rejected},
      {E::NotTrustedByServer, FailureKind::NotTrustedByServer}, {E::LoginRefused, FailureKind::LoginRefused},
      {E::UserSignatureInvalid, FailureKind::LoginRefused}, {E::PasswordUnencrypted, FailureKind::PasswordUnencrypted},
      {E::PolicyRejected, FailureKind::PolicyRefused},    {E::KeyPassphraseMissing, FailureKind::KeyPassphrase},
      {E::KeyPassphraseWrong, FailureKind::KeyPassphrase}, {E::ServerCertificateChanged, FailureKind::Other},
      {E::ClockSkew, FailureKind::Other},                 {E::TooManySessions, FailureKind::Other},
      {E::ConnectionRefused, FailureKind::Unreachable},   {E::HostNotFound, FailureKind::Unreachable},
      {E::Other, FailureKind::Other},
  };
  for (const auto& [engine, kind] : kinds) {
    opc_engine::ConnectionRecord record;
    record.state = opc_engine::ConnState::Failed;
    // The status is the same for each row, so the kind can only come from the explanation. The
    // status is still passed on unchanged.
    record.status = opc_engine::status::BadIdentityTokenInvalid;
    record.explanation = opc_engine::ConnectFailure{engine, "text", 0};
    auto failure = connection_failure(record);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, kind) << static_cast<int>(engine);
    EXPECT_EQ(failure->message, opc_engine::explain_connection_failure(*record.explanation));
    EXPECT_EQ(failure->status, opc_engine::status::BadIdentityTokenInvalid);
  }

  // Without an explanation the kind is Other and the message is built from the status label. Once
  // last_error is set, its text takes the place of that label.
  opc_engine::ConnectionRecord bare;
  bare.state = opc_engine::ConnState::Failed;
  bare.status = opc_engine::status::BadTimeout;
  auto failure = connection_failure(bare);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::Other);
  EXPECT_EQ(failure->message, fmt::format("The connection failed with {}.", opc_core::status_code_label(opc_engine::status::BadTimeout)));
  bare.last_error = opc_engine::StackError::of("socket closed");
  EXPECT_EQ(connection_failure(bare)->message, "socket closed");

  // The record keeps its bad status and its last error here. Only the state changes, so the state
  // alone decides whether there is a failure to report.
  for (auto state : {opc_engine::ConnState::Connected, opc_engine::ConnState::Connecting,
                     opc_engine::ConnState::AwaitingTrust}) {
    bare.state = state;
    EXPECT_FALSE(connection_failure(bare));
    EXPECT_FALSE(certificate_checks(bare));  // no certificate under review
  }
}

TEST(StoreConversion, CertificateCheckRows) {
  opc_engine::ConnectionRecord record;
  record.state = opc_engine::ConnState::AwaitingTrust;
  opc_engine::TrustReview review;
  // Given in a different order from the rows expected below, which start with the issuer. A
  // verdict of 0 passes, while 1 and 2 do not, with the issuer as the exception.
  review.checks = {{"valid", 0}, {"host", 1}, {"uri", 0}, {"key", 2}, {"issuer", 1}, {"usage", 0}};
  review.certificate.self_signed_name = true;
  record.trust_review = review;
  auto rows = certificate_checks(record);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->checks.size(), 6u);
  const std::tuple<std::string_view, std::string, bool> expected[] = {
      {"Self-signed", "issuer", true}, {"Valid now", "valid", true}, {"Host matches", "host", false},
      {"ApplicationUri matches", "uri", true}, {"Key fits the policy", "key", false}, {"Key usage", "usage", true}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows->checks[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(rows->checks[i].verdict, std::get<1>(expected[i]));
    EXPECT_EQ(rows->checks[i].passed, std::get<2>(expected[i])) << i;
  }
  // The issuer verdict is still 1. For a self-signed certificate that counted as passed; now the
  // row is renamed and the same verdict fails.
  record.trust_review->certificate.self_signed_name = false;
  rows = certificate_checks(record);
  EXPECT_EQ(rows->checks.front().name, "Issued by a CA");
  EXPECT_FALSE(rows->checks.front().passed);
}

}  // namespace
}  // namespace lumvar::app::store::store_conversion_test
