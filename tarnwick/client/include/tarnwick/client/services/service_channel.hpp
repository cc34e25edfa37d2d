#pragma once
// What the client services need of a session's channel: a request header and
// one request/response exchange. The session implements it over its secure
// channel and transport; tests implement it with a scripted fake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/retry.hpp"
#include "tarnwick/types/dyn_encodable.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/structs/request_header.hpp"

namespace tarnwick_client {

// A boxed request or response structure (ServiceFault included).
using ServiceMessage = std::unique_ptr<tarnwick_types::DynEncodable>;

class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;

  // The authentication token, now plus the client clock offset, the next
  // request handle (never 0), no diagnostics, and the timeout as the hint in
  // whole milliseconds (capped at 4294967295).
  virtual tarnwick_types::RequestHeader make_request_header(Duration timeout) = 0;

  // Sends one request and waits for its response: BadNotConnected when no
  // transport is connected, the token renewed first when it is due, the
  // transport's and the queue's failures unchanged.
  virtual asio::awaitable<std::expected<ServiceMessage, tarnwick_types::Error>> send(ServiceMessage request,
                                                                                     Duration timeout) = 0;

  // True once CloseSession is on its way: send() refuses every request from
  // then on, and the publish loop starts no more Publish requests.
  virtual bool closing() const { return false; }

  // While the connection is behind what the server sent (it waits for a large answer to be
  // decoded before it reads on), the instant it fell behind; none while it takes answers in as
  // they come. A server's silence is measured up to that instant: what waits unread is no silence.
  virtual std::optional<std::chrono::steady_clock::time_point> behind_since() const { return std::nullopt; }
};

struct ServiceSettings {
  Duration request_timeout = std::chrono::seconds(60);
  Duration publish_timeout = std::chrono::seconds(60);
  Duration min_publishing_interval = std::chrono::milliseconds(100);
  std::uint64_t monitored_items_per_call = 1000;
  bool subscription_recovery_enabled = true;
};

}  // namespace tarnwick_client
