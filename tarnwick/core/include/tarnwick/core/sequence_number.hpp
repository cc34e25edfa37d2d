#pragma once
// Chunk sequence numbers: the successor rule shared by both directions and the
// receive-side check. Legacy numbering wraps after 4294966271 (u32 max - 1024) to a
// number below 1024; otherwise 4294967295 is followed by 0.

#include <cstdint>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_core {

inline constexpr std::uint32_t kLegacySequenceNumberWrap = 4294966271U;  // 0xFFFFFFFF - 1024

constexpr std::uint32_t next_sequence_number(std::uint32_t n, bool legacy) {
  if (legacy && n == kLegacySequenceNumberWrap) return 1;
  return n + 1;  // u32 wrap: 4294967295 is followed by 0
}

class SequenceNumber {
 public:
  SequenceNumber() = default;
  SequenceNumber(std::uint32_t expected, bool legacy) : expected_(expected), legacy_(legacy) {}

  // Accepts the expected number, or, under legacy numbering while 1 is expected,
  // any number below 1024 (a peer's first chunk, or the first after a wrap). On
  // success the successor of the received number becomes expected; on failure
  // (BadSequenceNumberInvalid) nothing changes.
  tarnwick_types::EncodingResult<void> check_and_advance(std::uint32_t received);

  std::uint32_t expected() const { return expected_; }
  bool legacy() const { return legacy_; }
  void set_expected(std::uint32_t expected) { expected_ = expected; }

 private:
  std::uint32_t expected_ = 1;
  bool legacy_ = true;
};

}  // namespace tarnwick_core
