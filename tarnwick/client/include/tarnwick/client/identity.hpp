#pragma once
// The user identity a session presents on activation.

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "tarnwick/crypto/keys.hpp"
#include "tarnwick/crypto/x509.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_client {

class IssuedTokenSource {
 public:
  virtual ~IssuedTokenSource() = default;
  virtual asio::awaitable<std::expected<tarnwick_types::ByteString, tarnwick_types::Error>> issued_token() = 0;
};

namespace identity {
struct Anonymous {};
struct UserName {
  std::string user;
  std::string password;
  // A password is only sent readable (no encryption by the token policy, and a
  // channel without SignAndEncrypt) when the caller allowed it for this connection.
  bool allow_plain_text = false;
};
struct X509 {
  tarnwick_crypto::X509Certificate certificate;
  tarnwick_crypto::PrivateKey private_key;
};
struct IssuedToken {
  std::shared_ptr<IssuedTokenSource> source;
};
}  // namespace identity

// In the order of the standard's UserTokenType: the index is the token type.
using IdentityToken = std::variant<identity::Anonymous, identity::UserName, identity::X509, identity::IssuedToken>;

}  // namespace tarnwick_client
