#pragma once
// The wire tap: every plain-text chunk, sent (before security is applied) and
// received (after it is removed, before the sequence check), is handed to it.

#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick/core/message_chunk.hpp"

namespace tarnwick_core {

inline constexpr std::uint8_t kTapSent = 0;
inline constexpr std::uint8_t kTapReceived = 1;

// One chunk as the tap sees it. `data` is borrowed for the duration of the call.
struct TapChunk {
  std::optional<std::uint32_t> token_id;  // absent for OPN (asymmetric header)
  std::span<const std::uint8_t> data;     // the whole plain chunk, type letters included
  std::size_t body_start = 0;
  std::size_t body_end = 0;  // equals data.size()
  std::uint32_t secure_channel_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::uint8_t direction = kTapSent;
  MessageChunkType message_type = MessageChunkType::Message;
  MessageIsFinalType chunk_type = MessageIsFinalType::Final;

  static TapChunk from(const ChunkInfo& info, std::span<const std::uint8_t> data, std::uint8_t direction) {
    TapChunk t;
    t.token_id = info.token_id();
    t.data = data;
    t.body_start = info.body_offset;
    t.body_end = data.size();
    t.secure_channel_id = info.secure_channel_id;
    t.sequence_number = info.sequence_number;
    t.request_id = info.request_id;
    t.direction = direction;
    t.message_type = info.message_type;
    t.chunk_type = info.is_final;
    return t;
  }
};

// Called synchronously from the sending and receiving code of a connection: it
// must return promptly, must not throw and must not call back into the transport.
class WireTap {
 public:
  virtual ~WireTap() = default;
  virtual void on_chunk(const TapChunk& chunk) noexcept = 0;
};

}  // namespace tarnwick_core
