#pragma once
// Proof of possession: a signature over a certificate followed by a nonce.

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>
#include <tarnwick/crypto/keys.hpp>
#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/crypto/x509.hpp>
#include <tarnwick/types/generated/types.hpp>

namespace tarnwick_crypto {

// The standard structure: algorithm URI and signature; both null means no signature.
using SignatureData = tarnwick_types::SignatureData;

// Null and empty certificates or nonces are treated alike.
Result<SignatureData> create_signature_data(const PrivateKey& signing_key, SecurityPolicy policy,
                                            ByteView contained_cert, ByteView nonce);

// The policy alone chooses the scheme; the received algorithm URI is not consulted.
Status verify_signature_data(const SignatureData& signature, SecurityPolicy policy,
                             const X509Certificate& signing_cert, const X509Certificate& contained_cert,
                             ByteView nonce);

}  // namespace tarnwick_crypto
