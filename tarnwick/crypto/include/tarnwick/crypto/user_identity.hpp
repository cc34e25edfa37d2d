#pragma once
// User-name password secrets (both sides) and the X.509 user token check.

#include <cstdint>
#include <optional>
#include <string>

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>
#include <tarnwick/crypto/keys.hpp>
#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/crypto/signature_data.hpp>
#include <tarnwick/crypto/x509.hpp>
#include <tarnwick/types/generated/types.hpp>

namespace tarnwick_crypto {

using MessageSecurityMode = tarnwick_types::MessageSecurityMode;

// The three token fields the client fills besides the user name.
struct EncryptedPassword {
  tarnwick_types::UAString policy_id;
  tarnwick_types::ByteString password;
  tarnwick_types::UAString encryption_algorithm;
};

// Client: encrypts the password for the server, or passes it plainly where the channel protects it.
Result<EncryptedPassword> encrypt_user_name_token_password(SecurityPolicy channel_policy,
                                                           MessageSecurityMode channel_mode,
                                                           const tarnwick_types::UserTokenPolicy& token_policy,
                                                           ByteView server_nonce,
                                                           const X509Certificate* server_cert, ByteView password);

// Server: the password of a user-name token. Without an encryption algorithm the bytes
// are returned as they came (null stays null). server_key may be null.
Result<std::optional<SecureBytes>> decrypt_user_identity_token_password(
    const tarnwick_types::UserNameIdentityToken& token, ByteView server_nonce, const PrivateKey* server_key);

Result<SecureBytes> decrypt_password_secret_oaep_sha256(ByteView secret, ByteView server_nonce,
                                                        const PrivateKey& server_key);
Result<SecureBytes> decrypt_password_secret_oaep(ByteView secret, ByteView server_nonce, const PrivateKey& server_key);
Result<SecureBytes> decrypt_password_secret_pkcs1(ByteView secret, ByteView server_nonce,
                                                  const PrivateKey& server_key);

// Server: the token's signature must cover the server certificate followed by the server nonce.
Status verify_x509_identity_token(const tarnwick_types::X509IdentityToken& token, const SignatureData& signature,
                                  SecurityPolicy policy,
                                  const X509Certificate& server_cert, ByteView server_nonce);

Error identity_token_decrypt_error();
// The decrypted password as text; bytes that are not UTF-8 give BadIdentityTokenInvalid.
Result<SecureString> identity_token_string(const SecureBytes& password);

}  // namespace tarnwick_crypto
