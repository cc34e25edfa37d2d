#pragma once
// Reaching a server over TCP: the endpoint URL's host and port, name
// resolution, and a connect that tries every resolved address in turn.
// The caller bounds the whole connect (resolution, TCP, Hello/Acknowledge) with
// one deadline, so a server that accepts and never answers fails the attempt.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_client {

using tarnwick_types::Error;
using tarnwick_types::StatusCode;

struct TcpTarget {
  std::string host;  // as the URL gives it; an IPv6 literal keeps its brackets
  std::uint16_t port = 4840;
};

// Host and port of an "opc.tcp" URL (port 4840 when absent). Anything else:
// BadTcpEndpointUrlInvalid, "Failed to resolve URL to hostname and port".
std::expected<TcpTarget, Error> tcp_target_from_url(std::string_view endpoint_url);

// The engine's check before it connects or queries endpoints: an "opc.tcp" URL
// is returned unchanged; anything else is BadInvalidArgument, "Invalid OPC-UA URL: {}".
std::expected<std::string, Error> validate_endpoint_url(std::string_view endpoint_url);

// Resolves the target (a literal address without a lookup) and connects to each
// resolved address in turn until one accepts. Not bounded by itself: the caller
// wraps it together with the Hello exchange in one timeout.
asio::awaitable<std::expected<asio::ip::tcp::socket, Error>> connect_tcp(TcpTarget target,
                                                                         std::string endpoint_url);

// Connects to the first of `addresses` that accepts, in order; the failure of
// the last one when none does.
asio::awaitable<std::expected<asio::ip::tcp::socket, Error>> connect_any(
    std::vector<asio::ip::tcp::endpoint> addresses, std::string endpoint_url);

}  // namespace tarnwick_client
