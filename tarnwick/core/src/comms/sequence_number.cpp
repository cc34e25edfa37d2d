/*
 * Checks that chunks arrive in order: a match moves the expected number on, while a mismatch
 * leaves it unchanged and returns an error.
 */
#include "tarnwick/core/sequence_number.hpp"

#include <fmt/format.h>

#include "lumvar/log.hpp"

namespace tarnwick_core {

using tarnwick_types::Error;
using tarnwick_types::StatusCode;

tarnwick_types::EncodingResult<void> SequenceNumber::check_and_advance(std::uint32_t received) {
  // In legacy mode, while 1 is expected, a first number from 0 to 1023 also passes.
  const bool accepted = received == expected_ || (legacy_ && expected_ == 1 && received < 1024);
  if (!accepted) {
    LUMVAR_LOG(lumvar::log::Level::Trace, "tarnwick_core::comms::sequence_number",
               fmt::format("Expected sequence number {}, got {}", expected_, received));
    return tarnwick_types::fail(
        Error::make(StatusCode::BadSequenceNumberInvalid,
                    fmt::format("Chunk sequence number of {} is not the expected value of {}", received, expected_)));
  }
  // Counts on from the received number, which may differ from expected_ in legacy mode.
  expected_ = next_sequence_number(received, legacy_);
  return {};
}

}  // namespace tarnwick_core
