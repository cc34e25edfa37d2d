/*
 * Encodes and decodes the headers at the front of a message chunk and renders them as debug text.
 * The message type picks the security header's shape: OpenSecureChannel chunks carry the
 * asymmetric one, other chunks just a token id. decode_received_headers stops after the security
 * header, because what follows may still be encrypted, while chunk_info reads on through the
 * sequence header and so needs a plain chunk. Both go through decode_security_header, which also
 * applies the size and policy checks. Nothing is kept between calls, and decoding failures come
 * back as errors.
 */
#include "tarnwick/core/message_chunk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarnwick/crypto/security_policy.hpp"
#include "comms/put_le.hpp"

namespace tarnwick_core {
namespace {

using comms_detail::put_u32;

// Writes a 32-bit length, then the bytes. Null and empty stay distinct on the wire: null is the
// length 0xFFFFFFFF with nothing after it, empty is the length 0.
template <class S>
void put_bytes(std::vector<std::uint8_t>& out, const S& s) {
  if (s.is_null()) {
    put_u32(out, 0xFFFFFFFFU);
    return;
  }
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  auto v = s.view();
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(v.data()),
             reinterpret_cast<const std::uint8_t*>(v.data()) + v.size());
}

std::string byte_string_debug(const ByteString& b) {
  if (b.is_null()) return "ByteString { value: None }";
  return fmt::format("ByteString {{ value: Some([{}]) }}", fmt::join(b.view(), ", "));
}

}  // namespace

// The field order is the wire order and must match the order in which decode_security_header reads
// them.
void AsymmetricSecurityHeader::encode(std::vector<std::uint8_t>& out) const {
  put_bytes(out, security_policy_uri);
  put_bytes(out, sender_certificate);
  put_bytes(out, receiver_certificate_thumbprint);
}

std::string AsymmetricSecurityHeader::debug_text() const {
  return fmt::format(
      "AsymmetricSecurityHeader {{ security_policy_uri: {}, sender_certificate: {}, "
      "receiver_certificate_thumbprint: {} }}",
      security_policy_uri.is_null() ? std::string("None") : fmt::format("\"{}\"", security_policy_uri.view()),
      byte_string_debug(sender_certificate), byte_string_debug(receiver_certificate_thumbprint));
}

std::string SymmetricSecurityHeader::debug_text() const {
  return fmt::format("SymmetricSecurityHeader {{ token_id: {} }}", token_id);
}

std::string security_header_debug_text(const SecurityHeader& header) {
  if (auto* s = std::get_if<SymmetricSecurityHeader>(&header)) return fmt::format("Symmetric({})", s->debug_text());
  return fmt::format("Asymmetric({})", std::get<AsymmetricSecurityHeader>(header).debug_text());
}

// Has to agree with what encode_security_header appends, which for the symmetric case is a single
// 32-bit token id.
std::size_t security_header_byte_len(const SecurityHeader& header) {
  if (std::holds_alternative<SymmetricSecurityHeader>(header)) return kSymmetricSecurityHeaderSize;
  return std::get<AsymmetricSecurityHeader>(header).byte_len();
}

// Nothing in the output says which of the two forms was written; a reader has to know it from the
// chunk's message type.
void encode_security_header(const SecurityHeader& header, std::vector<std::uint8_t>& out) {
  if (auto* s = std::get_if<SymmetricSecurityHeader>(&header)) {
    put_u32(out, s->token_id);
  } else {
    std::get<AsymmetricSecurityHeader>(header).encode(out);
  }
}

// The caller says which form to expect, since the bytes don't. On success the reader stands on the
// first byte after the security header, and both callers take that position as the start of the
// sequence header or encrypted range.
EncodingResult<SecurityHeader> decode_security_header(BinaryReader& r, bool is_open_secure_channel,
                                                     const DecodingOptions& options) {
  if (!is_open_secure_channel) {
    auto token = r.read<std::uint32_t>();
    if (!token) return tarnwick_types::fail(std::move(token.error()));
    return SecurityHeader(SymmetricSecurityHeader{*token});
  }
  AsymmetricSecurityHeader h;
  auto uri = UAString::decode_with_limit(r, options.max_string_length);
  if (!uri) return tarnwick_types::fail(std::move(uri.error()));
  h.security_policy_uri = std::move(*uri);
  auto cert = ByteString::decode_with_limit(r, options.max_byte_string_length);
  if (!cert) return tarnwick_types::fail(std::move(cert.error()));
  h.sender_certificate = std::move(*cert);
  auto thumb = ByteString::decode_with_limit(r, options.max_byte_string_length);
  if (!thumb) return tarnwick_types::fail(std::move(thumb.error()));
  h.receiver_certificate_thumbprint = std::move(*thumb);

  // A second, fixed limit on top of the caller's byte string limit: a certificate can pass
  // options.max_byte_string_length and still be refused here.
  if (!h.sender_certificate.is_null() && h.sender_certificate.size() > kMaxCertificateSize) {
    return tarnwick_types::fail(
        Error::make(StatusCode::BadEncodingLimitsExceeded,
                    fmt::format("Sender certificate has length {}, which exceeds max certificate size {}",
                                h.sender_certificate.size(), kMaxCertificateSize)));
  }
  // A length of zero is allowed because a chunk without security names no receiver certificate;
  // otherwise the length must be exact.
  const std::size_t thumb_len = h.receiver_certificate_thumbprint.size();
  if (thumb_len != 0 && thumb_len != kThumbprintSize) {
    return tarnwick_types::fail(Error::decoding(
        fmt::format("Receiver certificate thumbprint is not 20 bytes long, {} bytes", thumb_len)));
  }
  // An empty URI passes here. SecureChannel::remove_asymmetric treats it as an unknown policy and
  // refuses it there.
  if (!h.security_policy_uri.is_empty() &&
      tarnwick_crypto::SecurityPolicy::from_uri(h.security_policy_uri.view()) ==
          tarnwick_crypto::SecurityPolicy::Unknown) {
    return tarnwick_types::fail(
        Error::make(StatusCode::BadSecurityPolicyRejected,
                    fmt::format("Security policy of chunk is unknown, policy = {}", h.security_policy_uri.view())));
  }
  return SecurityHeader(std::move(h));
}

// Works on a chunk whose sequence header is readable, so before security is applied or after it
// was removed. It records the offset of each part as it reads, and the secure channel uses those
// offsets to know where encryption starts.
EncodingResult<ChunkInfo> chunk_info(std::span<const std::uint8_t> data, const DecodingOptions& options) {
  BinaryReader r(data);
  auto prefix = ChunkHeaderPrefix::decode(r);
  if (!prefix) return tarnwick_types::fail(std::move(prefix.error()));
  ChunkInfo info;
  info.message_type = prefix->message_type;
  info.is_final = prefix->is_final;
  info.message_size = prefix->message_size;
  info.secure_channel_id = prefix->secure_channel_id;
  info.security_header_offset = r.position();
  auto header = decode_security_header(r, prefix->message_type == MessageChunkType::OpenSecureChannel, options);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  info.security_header = std::move(*header);
  info.sequence_header_offset = r.position();
  auto sequence = r.read<std::uint32_t>();
  if (!sequence) return tarnwick_types::fail(std::move(sequence.error()));
  auto request = r.read<std::uint32_t>();
  if (!request) return tarnwick_types::fail(std::move(request.error()));
  info.sequence_number = *sequence;
  info.request_id = *request;
  info.body_offset = r.position();
  // The body is whatever remains after the sequence header, so any padding or signature still in
  // data would be counted too. The subtraction can't wrap, because the reads above succeeded
  // within data.
  info.body_length = data.size() - info.body_offset;
  return info;
}

EncodingResult<ReceivedChunkHeaders> decode_received_headers(std::span<const std::uint8_t> data,
                                                            const DecodingOptions& options) {
  BinaryReader r(data);
  auto prefix = ChunkHeaderPrefix::decode(r);
  if (!prefix) return tarnwick_types::fail(std::move(prefix.error()));
  auto header = decode_security_header(r, prefix->message_type == MessageChunkType::OpenSecureChannel, options);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  // The size in the header must cover exactly the bytes supplied. Checking it here lets later
  // steps take data.size() as the chunk's end when they look for the signature.
  if (prefix->message_size != data.size()) {
    return tarnwick_types::fail(Error::make(
        StatusCode::BadUnexpectedError,
        fmt::format("The message size {} is not the same as the supplied buffer {}", prefix->message_size,
                    data.size())));
  }
  return ReceivedChunkHeaders{*prefix, std::move(*header), r.position()};
}

}  // namespace tarnwick_core
