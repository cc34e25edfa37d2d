#pragma once
// Opening a client connection: TCP to the endpoint, the UA TCP Hello, and the
// server's Acknowledge checked against it. The whole of it is bounded by one
// time-out, so a server that accepts and never answers fails the attempt.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnwick/core/framed_reader.hpp"
#include "tarnwick/client/retry.hpp"
#include "tarnwick/core/tap.hpp"
#include "tarnwick/core/tcp_types.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_client {

using tarnwick_core::FramedReader;
using tarnwick_core::ReadFailure;

using tarnwick_types::Error;

// The wire tap and the four limits a channel hands to its connection.
struct TransportSettings {
  std::shared_ptr<tarnwick_core::WireTap> tap;
  std::uint64_t send_buffer_size = 65535;
  std::uint64_t receive_buffer_size = 65535;
  std::uint64_t max_message_size = 16777216;
  std::uint64_t max_chunk_count = 256;
};

tarnwick_core::HelloMessage make_hello(std::string endpoint_url, const TransportSettings& settings);

// Refuses an Acknowledge with a higher protocol version or buffers below the
// smallest chunk size; logs (and tolerates) limits above the client's own.
std::expected<void, Error> check_acknowledge(const tarnwick_core::HelloMessage& hello,
                                             const tarnwick_core::AcknowledgeMessage& ack);

// What the client may send after the Acknowledge: its chunks no larger than the
// server receives, and the server's message size and chunk count where they are
// smaller than the client's own (0 on either side: the other side's value).
struct SendLimits {
  std::size_t send_buffer_size = 0;
  std::size_t max_message_size = 0;
  std::size_t max_chunk_count = 0;
};
SendLimits revise_send_limits(const TransportSettings& settings, const tarnwick_core::AcknowledgeMessage& ack);

struct OpenedConnection {
  std::unique_ptr<FramedReader> reader;  // owns the socket
  tarnwick_core::AcknowledgeMessage ack;
  SendLimits limits;
};

// TCP (every resolved address in turn), Hello and Acknowledge, all within
// `timeout`: past it the attempt fails with BadTimeout.
asio::awaitable<std::expected<OpenedConnection, Error>> open_connection(std::string endpoint_url,
                                                                        TransportSettings settings,
                                                                        tarnwick_types::DecodingOptions options,
                                                                        Duration timeout);

}  // namespace tarnwick_client
