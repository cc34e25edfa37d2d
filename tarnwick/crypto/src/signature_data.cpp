/*
 * Produces and checks the signature that shows a party holds the private key of its certificate.
 * Both functions work over the same bytes, the contained certificate followed by the nonce, so
 * create_signature_data and verify_signature_data must change together.
 */
#include <tarnwick/crypto/signature_data.hpp>

#include <fmt/format.h>
#include <lumvar/log.hpp>

namespace tarnwick_crypto {

namespace {
constexpr std::string_view kSignatureTarget = "tarnwick_crypto";
}

// Policy Unknown is refused, and policy None returns a default SignatureData without looking at
// the key, certificate or nonce. With other policies an empty certificate or nonce is an error.
Result<SignatureData> create_signature_data(const PrivateKey& signing_key, SecurityPolicy policy,
                                            ByteView contained_cert, ByteView nonce) {
  if (policy == SecurityPolicy::Unknown) {
    return fail(status::BadSecurityPolicyRejected, "Cannot create signature for Unknown security policy");
  }
  SignatureData result;
  if (policy != SecurityPolicy::None) {
    if (contained_cert.empty()) {
      LUMVAR_ERROR(kSignatureTarget, "Null certificate passed to create_signature_data");
      return fail(status::BadCertificateInvalid, "Cannot create signature, missing signing certificate");
    }
    if (nonce.empty()) {
      LUMVAR_ERROR(kSignatureTarget, "Null nonce passed to create_signature_data");
      return fail(status::BadNonceInvalid, "Cannot create signature, missing nonce");
    }
    Bytes data(contained_cert.begin(), contained_cert.end());
    data.insert(data.end(), nonce.begin(), nonce.end());
    // The buffer starts at the key's size and is cut below to the count that signing reports, so
    // no unused zeros end up in the signature.
    Bytes signature(signing_key.size(), 0);
    auto written = policy.asymmetric_sign(signing_key, data, signature);
    if (!written) return std::unexpected(written.error());
    signature.resize(*written);
    result.algorithm = tarnwick_types::UAString(std::string(*policy.asymmetric_signature_algorithm()));
    result.signature = tarnwick_types::ByteString(std::move(signature));
  }
  LUMVAR_TRACE(kSignatureTarget, fmt::format("Creating signature contained_cert = {}", tarnwick_types::debug_text(result)));
  return result;
}

Status verify_signature_data(const SignatureData& signature, SecurityPolicy policy,
                             const X509Certificate& signing_cert, const X509Certificate& contained_cert,
                             ByteView nonce) {
  // The key comes from signing_cert, while contained_cert only supplies signed bytes; mixing them
  // up makes a genuine signature fail.
  auto key = signing_cert.public_key();
  if (!key) {
    return fail(status::BadUnexpectedError,
                "Signature verification failed, signing certificate has no public key to verify with");
  }
  // Same order as in create_signature_data: certificate first, nonce second.
  Bytes data = contained_cert.as_byte_string();
  data.insert(data.end(), nonce.begin(), nonce.end());
  return policy.asymmetric_verify_signature(*key, data, signature.signature.view());
}

}  // namespace tarnwick_crypto
