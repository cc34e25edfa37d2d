/*
 * Exercises create_signature_data and verify_signature_data with two self-signed identities
 * standing for client and server. The client's key signs the server's certificate bytes and a
 * nonce; verification then needs the signer's certificate, the certificate that was signed over,
 * and the same nonce and policy. The main test changes one of these inputs at a time and expects a
 * refusal. The identities are made once and shared by the tests, while nonces are drawn fresh.
 * Failures come back as error results with a status and a context text.
 */
#include <gtest/gtest.h>

#include <tarnwick/crypto/certificate_create.hpp>
#include <tarnwick/crypto/signature_data.hpp>
#include <tarnwick/crypto/symmetric.hpp>

#include "test_support.hpp"

namespace signature_data_test {

using namespace tarnwick_crypto;

namespace {

// The key belongs to the certificate beside it; what one party signs verifies only against that
// same party's certificate.
struct Party {
  X509Certificate cert;
  PrivateKey key;
};

const Party& party(int index) {
  // Built on the first call and kept for the whole run, so the costly RSA key generation happens
  // once. The vector is not changed afterwards, which keeps returned references valid. Index 0 is
  // Client and 1 is Server, following the name list, and other values are out of range.
  static std::vector<Party> parties = [] {
    std::vector<Party> made;
    for (const char* name : {"Client", "Server"}) {
      X509Data data;
      data.common_name = name;
      data.alt_host_names = {GeneralName::uri(std::string("urn:") + name)};
      auto pair = create_self_signed_certificate(data).value();
      made.push_back({pair.certificate, pair.key});
    }
    return made;
  }();
  return parties[static_cast<std::size_t>(index)];
}

Bytes nonce32() {
  // Sized before the call because the buffer is filled in place.
  Bytes nonce(32);
  fill_random_bytes(nonce);
  return nonce;
}

TEST(SignatureData, NoneGivesNullFields) {
  // None needs neither certificate nor nonce: it succeeds with null fields, where the RSA policies
  // refuse empty input.
  auto data = create_signature_data(party(0).key, SecurityPolicy::None, {}, {});
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->algorithm.is_null());
  EXPECT_TRUE(data->signature.is_null());
  // Unknown is an error rather than a null signature, so an unrecognised policy cannot pass for
  // None.
  auto unknown = create_signature_data(party(0).key, SecurityPolicy::Unknown, {}, {});
  EXPECT_EQ(unknown.error().status, status::BadSecurityPolicyRejected);
  EXPECT_EQ(unknown.error().context, "Cannot create signature for Unknown security policy");
}

TEST(SignatureData, SignAndVerifyPerPolicy) {
  const Party& client = party(0);
  const Party& server = party(1);
  // Signing takes the certificate as bytes, while verification below takes the certificate object
  // for the same data.
  Bytes server_der = server.cert.as_byte_string();
  Bytes nonce = nonce32();
  for (SecurityPolicy policy : {SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256, SecurityPolicy::Basic256Sha256,
                                SecurityPolicy::Aes128Sha256RsaOaep, SecurityPolicy::Aes256Sha256RsaPss}) {
    SCOPED_TRACE(std::string(policy.name()));
    auto data = create_signature_data(client.key, policy, server_der, nonce);
    ASSERT_TRUE(data) << data.error().fmt_text();
    EXPECT_EQ(data->algorithm.view(), *policy.asymmetric_signature_algorithm());
    ASSERT_FALSE(data->signature.is_null());
    // An RSA signature is as long as the modulus, so 256 bytes means the default certificate
    // settings give a 2048-bit key.
    EXPECT_EQ(data->signature.view().size(), 256u);
    EXPECT_TRUE(verify_signature_data(*data, policy, client.cert, server.cert, nonce));

    Bytes other_nonce = nonce;
    // Flipping one bit guarantees a different nonce of the same length, so only the contents can
    // cause the mismatch.
    other_nonce[0] ^= 1;
    auto mismatch = verify_signature_data(*data, policy, client.cert, server.cert, other_nonce);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().status, status::BadSecurityChecksFailed);
    EXPECT_EQ(mismatch.error().context, "Signature mismatch");
    EXPECT_FALSE(verify_signature_data(*data, policy, server.cert, server.cert, nonce));  // wrong signer
    EXPECT_FALSE(verify_signature_data(*data, policy, client.cert, client.cert, nonce));  // other contents

    // The received algorithm URI is not what chooses the scheme.
    SignatureData relabelled = *data;
    relabelled.algorithm = tarnwick_types::UAString("http://example.com/other");
    EXPECT_TRUE(verify_signature_data(relabelled, policy, client.cert, server.cert, nonce));
  }
}

TEST(SignatureData, PssSignaturesDifferAndBothVerify) {
  Bytes server_der = party(1).cert.as_byte_string();
  Bytes nonce = nonce32();
  auto a = create_signature_data(party(0).key, SecurityPolicy::Aes256Sha256RsaPss, server_der, nonce).value();
  auto b = create_signature_data(party(0).key, SecurityPolicy::Aes256Sha256RsaPss, server_der, nonce).value();
  // PSS mixes a random salt into each signature, so equal inputs give different bytes. Signatures
  // therefore have to be verified, never compared with a freshly made one.
  EXPECT_NE(a.signature.value(), b.signature.value());
  EXPECT_TRUE(verify_signature_data(a, SecurityPolicy::Aes256Sha256RsaPss, party(0).cert, party(1).cert, nonce));
  EXPECT_TRUE(verify_signature_data(b, SecurityPolicy::Aes256Sha256RsaPss, party(0).cert, party(1).cert, nonce));
}

TEST(SignatureData, MissingInputsAreRefusedBeforeSigning) {
  test_support::LogCapture log;
  Bytes server_der = party(1).cert.as_byte_string();
  for (SecurityPolicy policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256Sha256RsaPss}) {
    // Each call leaves out one input only, so the status shows which check refused it.
    auto no_nonce = create_signature_data(party(0).key, policy, server_der, {});
    EXPECT_EQ(no_nonce.error().status, status::BadNonceInvalid);
    EXPECT_EQ(no_nonce.error().context, "Cannot create signature, missing nonce");
    auto no_cert = create_signature_data(party(0).key, policy, {}, nonce32());
    EXPECT_EQ(no_cert.error().status, status::BadCertificateInvalid);
    EXPECT_EQ(no_cert.error().context, "Cannot create signature, missing signing certificate");
  }
  // One line for each of the two policies; the calls without a certificate carry a nonce and add
  // none.
  EXPECT_EQ(log.count("Null nonce passed to create_signature_data"), 2);
  // A signature that was never filled in gives the same status as one that does not match.
  SignatureData null_signature;
  auto result = verify_signature_data(null_signature, SecurityPolicy::Basic256Sha256, party(0).cert, party(1).cert,
                                      nonce32());
  EXPECT_EQ(result.error().status, status::BadSecurityChecksFailed);
}

}  // namespace

}  // namespace signature_data_test
