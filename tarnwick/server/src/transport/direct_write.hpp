#pragma once
// Writing a connection's queued answers from where they were produced.

#include "tarnwick/server/transport.hpp"

namespace tarnwick_server {

enum class Written : std::uint8_t { Done, Blocked, Failed };

// Encodes and writes what the socket takes now, without waiting: an answer
// leaves in the same pass that produced it. Nothing is written while bytes of
// an earlier chunk wait to be written: those are the write loop's (`flush`),
// which a Blocked or Failed result must wake.
Written write_available(TcpTransport& transport, const tarnwick_core::SecureChannel& channel);

}  // namespace tarnwick_server
