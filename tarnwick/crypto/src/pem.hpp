#pragma once
// PEM blocks: one block per text, any label, LF, CRLF or CR line ends on input; LF on output.

#include <expected>
#include <string>
#include <string_view>

#include <tarnwick/crypto/bytes.hpp>

namespace tarnwick_crypto::detail {

struct PemBlock {
  std::string label;
  SecureBytes body;
};

std::expected<PemBlock, std::string> parse_pem(ByteView text);
// Base64 lines of 64 characters, each line ended by a line feed.
SecureBytes write_pem(std::string_view label, ByteView der);

}  // namespace tarnwick_crypto::detail
