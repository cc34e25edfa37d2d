#pragma once
#include "fake_server.hpp"

// Server-side encoding of responses under policy None, for scripts that
// answer OpenSecureChannel and later requests.
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/tcp_types.hpp"

namespace fake {

// The body's type id of a MSG chunk under policy None (four-byte NodeId form); 0 for another form.
inline std::uint32_t service_type_id(const Bytes& m) {
  if (m.size() < 28 || m[24] != 0x01) return 0;
  return static_cast<std::uint32_t>(m[26]) | static_cast<std::uint32_t>(m[27]) << 8;
}

// The Acknowledge a script answers a Hello with: 64 KiB buffers, no other limit.
inline Bytes acknowledge() {
  tarnwick_core::AcknowledgeMessage ack;
  ack.receive_buffer_size = 65535;
  ack.send_buffer_size = 65535;
  Bytes out;
  ack.encode(out);
  return out;
}

class Responder {
 public:
  Responder()
      : channel_(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                 std::make_shared<tarnwick_core::SharedEncodingContext>()),
        buffer_(65535, 0, 0) {
    channel_.set_security_policy(tarnwick_crypto::SecurityPolicy::None);
    channel_.set_security_mode(tarnwick_core::MessageSecurityMode::None);
    channel_.set_secure_channel_id(7);
    channel_.set_token_id(1);
    channel_.set_token_lifetime(600000);
    channel_.set_token_created_at(tarnwick_types::DateTime::now());
  }

  // The request id and kind of a received chunk under policy None.
  struct Seen {
    std::uint32_t request_id = 0;
    tarnwick_core::MessageChunkType type = tarnwick_core::MessageChunkType::Message;
  };
  Seen inspect(const Bytes& chunk) const {
    auto info = tarnwick_core::chunk_info(std::span<const std::uint8_t>(chunk), tarnwick_types::DecodingOptions{});
    return info ? Seen{info->request_id, info->message_type} : Seen{};
  }

  // The wire bytes of `response` for `request_id`.
  Bytes encode(std::uint32_t request_id, const tarnwick_core::ResponseMessage& response) {
    Bytes out;
    if (!buffer_.write_message(request_id, response, channel_)) return out;
    while (buffer_.can_encode()) {
      if (!buffer_.encode_next_chunk(channel_)) return {};
      auto bytes = buffer_.pending_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
      buffer_.consume(bytes.size());
    }
    return out;
  }

  Bytes open_secure_channel_response(std::uint32_t request_id) {
    tarnwick_types::OpenSecureChannelResponse r;
    r.response_header.timestamp = tarnwick_types::DateTime::now();
    r.security_token.channel_id = 7;
    r.security_token.token_id = 1;
    r.security_token.created_at = tarnwick_types::DateTime::now();
    r.security_token.revised_lifetime = 600000;
    return encode(request_id, tarnwick_core::ResponseMessage(std::move(r)));
  }

  // An abort chunk ('A') for `request_id`: the server gives up on the response.
  Bytes abort(std::uint32_t request_id, tarnwick_types::StatusCode status, std::string_view reason) {
    Bytes out{'M', 'S', 'G', 'A', 0, 0, 0, 0};
    auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::uint32_t sequence = buffer_.next_sequence_number();
    buffer_.set_next_sequence_number(sequence + 1);
    put(channel_.secure_channel_id());
    put(channel_.token_id());
    put(sequence);
    put(request_id);
    put(status.bits());
    put(static_cast<std::uint32_t>(reason.size()));
    out.insert(out.end(), reason.begin(), reason.end());
    auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return out;
  }

  // The sequence number of the next chunk sent, for scripts that write chunks of their own.
  std::uint32_t next_sequence_number() const { return buffer_.next_sequence_number(); }
  void set_next_sequence_number(std::uint32_t n) { buffer_.set_next_sequence_number(n); }

  Bytes service_fault(std::uint32_t request_id, tarnwick_types::StatusCode status) {
    tarnwick_types::ServiceFault f;
    f.response_header.service_result = status;
    return encode(request_id, tarnwick_core::ResponseMessage(std::move(f)));
  }

 private:
  tarnwick_core::SecureChannel channel_;
  tarnwick_core::SendBuffer buffer_;
};

}  // namespace fake
