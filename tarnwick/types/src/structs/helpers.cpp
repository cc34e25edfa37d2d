// Small hand-written helpers on standard structures and enumerations.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/helpers.hpp"

namespace tarnwick_types {

ReadValueId ReadValueId::from_node_id(NodeId node) {
  ReadValueId r;
  r.node_id = std::move(node);
  r.attribute_id = 13;
  r.data_encoding = QualifiedName(0, UAString());
  return r;
}

EncodingResult<std::string> UserNameIdentityToken::plaintext_password() const {
  if (!encryption_algorithm.is_empty()) {
    return fail(Error::make(StatusCode::BadSecurityChecksFailed, "Password is encrypted"));
  }
  auto bytes = password.view();
  std::string text(bytes.begin(), bytes.end());
  if (auto bad = utf8_error(text)) return fail(Error::make(StatusCode::BadSecurityChecksFailed, *bad));
  return text;
}

MessageSecurityMode message_security_mode_from_text(std::string_view text) {
  if (text == "None") return MessageSecurityMode::None;
  if (text == "Sign") return MessageSecurityMode::Sign;
  if (text == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
  LUMVAR_ERROR("tarnwick_types::impls", fmt::format("Specified security mode \"{}\" is not recognized", text));
  return MessageSecurityMode::Invalid;
}

}  // namespace tarnwick_types
