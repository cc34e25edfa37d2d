#pragma once
// The life of a client session as one event loop: connect with a growing pause
// between failed attempts, run the connected session (transport, keep-alive,
// publish loop, close requests, stop requests), and start over when the
// transport is lost. The loop runs inside its owner's task; the owner receives
// every SessionEvent through a callback, in order, and the loop's end as its
// result.
//
// What a connect attempt, a keep-alive check or a close does is the session's
// business (SessionDriver); the order of events, the retry schedule, the
// keep-alive counting and the reactions to stop and loss are this loop's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumvar/async/watch.hpp"
#include "tarnwick/client/retry.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/node_id.hpp"

namespace tarnwick_client {

using tarnwick_types::Error;
using tarnwick_types::NodeId;
using tarnwick_types::StatusCode;

enum class SessionLinkState : std::uint8_t { Disconnected = 0, Connected = 1, Connecting = 2 };

// How a successful attempt got its server session.
struct ConnectMode {
  enum Kind : std::uint8_t { Created, Reactivated };
  Kind kind = Created;
  NodeId session_id;
};

struct KeepAliveOutcome {
  bool succeeded = true;
  StatusCode status;  // the failure's status
  static KeepAliveOutcome ok() { return {}; }
  static KeepAliveOutcome failed(StatusCode s) { return {false, s}; }
};

// What the publish loop reports. A fatal failure makes the loop close the session.
struct PublishActivity {
  enum Kind : std::uint8_t { Published, KeepAlive, Failure, FatalFailure };
  Kind kind = Published;
  StatusCode status;
};

namespace events {
struct ConnectStarted {};
struct Connected {
  ConnectMode mode;
};
struct ConnectFailed {
  StatusCode status;
};
struct TransportLost {
  StatusCode status;
};
struct KeepAlive {
  KeepAliveOutcome outcome;
};
struct Publish {
  PublishActivity activity;
};
struct Idle {};
}  // namespace events

using SessionEvent = std::variant<events::ConnectStarted, events::Connected, events::ConnectFailed,
                                  events::TransportLost, events::KeepAlive, events::Publish, events::Idle>;
using SessionEventSink = std::function<void(const SessionEvent&)>;

// A live connection made by a successful attempt.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Keeps the connection working (requests out, responses in) until it closes;
  // the status it closed with.
  virtual asio::awaitable<StatusCode> run() = 0;
};

struct ConnectSuccess {
  std::unique_ptr<SessionLink> link;
  ConnectMode mode;
};

// The result of one keep-alive check: the outcome, and whether the server
// answered at all (only an answer gives a round trip worth recording).
struct KeepAliveCheck {
  KeepAliveOutcome outcome;
  bool answered = false;
};

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;
  // One attempt: secure channel, then create and/or activate the server session.
  virtual asio::awaitable<std::expected<ConnectSuccess, Error>> connect_attempt() = 0;
  // Reads the server state once.
  virtual asio::awaitable<KeepAliveCheck> keep_alive_check() = 0;
  // The measured round trip of an answered keep-alive check.
  virtual void record_round_trip(Duration round_trip) = 0;
  // Closes the server session and the channel; returns once the link is down
  // (or the wait was abandoned). The loop's own closes never disable reconnects.
  virtual asio::awaitable<void> close_session(bool delete_subscriptions) = 0;
  // Runs the publish loop of one connected state, reporting its activity. It
  // returns only when it ended unexpectedly.
  virtual asio::awaitable<void> publish_loop(std::function<void(const PublishActivity&)> report) = 0;
  virtual bool reconnect_allowed() const = 0;
  virtual std::uint32_t log_id() const = 0;
};

struct SessionLoopSettings {
  std::string endpoint_url;
  RetrySettings retry;
  Duration keep_alive_interval = std::chrono::seconds(10);
  std::uint64_t max_failed_keep_alives = 3;  // 0: never close for failed keep-alives
};

class SessionEventLoop {
 public:
  SessionEventLoop(SessionLoopSettings settings, SessionDriver& driver,
                   lumvar::async::watch::Sender<SessionLinkState>& state,
                   lumvar::async::watch::Receiver<bool> stop);

  // Runs until the loop ends: normally (a stop request, or a lost transport
  // while reconnecting is not allowed) or with the status that made it give up.
  asio::awaitable<std::expected<void, StatusCode>> run(SessionEventSink sink);

 private:
  enum class ConnectedEnd : std::uint8_t { Lost, Finished };

  bool stop_requested();
  asio::awaitable<bool> wait_for_stop();
  asio::awaitable<std::expected<ConnectedEnd, StatusCode>> run_connected(SessionLink& link);

  SessionLoopSettings settings_;
  SessionDriver& driver_;
  lumvar::async::watch::Sender<SessionLinkState>& state_;
  lumvar::async::watch::Receiver<bool> stop_;
  SessionEventSink sink_;
};

}  // namespace tarnwick_client
