#pragma once
// Reverse connect: the server dials out to configured clients, announces itself with a
// ReverseHello and then serves the socket like an accepted one. A table of targets, each with
// its dialling state, and the upkeep that hands out the next target due.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/server/controller.hpp"

namespace tarnwick_server {

struct ReverseConnectState {
  enum class Kind : std::uint8_t { Connected, Connecting, Reconnect, Waiting };
  Kind kind = Kind::Reconnect;
  // Waiting: when the last attempt or connection ended.
  Clock::time_point since{};
  friend bool operator==(const ReverseConnectState&, const ReverseConnectState&) = default;
};

// A target's state, shared by the table and the connection task dialling it.
struct ReverseConnectCell {
  std::mutex mutex;
  ReverseConnectState state;
};

struct ReverseConnectTarget {
  std::string server_uri;
  std::string endpoint_url;
  asio::ip::tcp::endpoint client_address;
  std::shared_ptr<ReverseConnectCell> state;
};

// Held by the connection task of one reverse connection. Its end (also when the task is dropped)
// puts the target back to Waiting: the next dial comes one retry interval later, so a client that
// takes the connection and drops it at once is not redialled in a tight loop.
class ReverseConnectGuard {
 public:
  ReverseConnectGuard(std::shared_ptr<ReverseConnectCell> cell, std::shared_ptr<lumvar::async::WaitQueue> notifier)
      : cell_(std::move(cell)), notifier_(std::move(notifier)) {}
  ~ReverseConnectGuard() { release(); }
  ReverseConnectGuard(const ReverseConnectGuard&) = delete;
  ReverseConnectGuard& operator=(const ReverseConnectGuard&) = delete;

  // The channel on the connection is open.
  void connected() { set(ReverseConnectState{ReverseConnectState::Kind::Connected, {}}); }
  void release();

 private:
  void set(ReverseConnectState state);

  std::shared_ptr<ReverseConnectCell> cell_;
  std::shared_ptr<lumvar::async::WaitQueue> notifier_;
  bool released_ = false;
};

// A target the upkeep handed out, now Connecting.
struct PickedReverseTarget {
  std::string server_uri;
  std::string endpoint_url;
  asio::ip::tcp::endpoint client_address;
  std::unique_ptr<ReverseConnectGuard> guard;
};

// One per server. Lives on the server's io_context: call every operation there.
class ReverseConnectManager {
 public:
  explicit ReverseConnectManager(std::chrono::milliseconds retry_interval) : retry_(retry_interval) {}

  // A new target is dialled at the next pass; an existing id is replaced.
  void add_target(std::string id, std::string server_uri, std::string endpoint_url, asio::ip::tcp::endpoint address);
  bool remove_target(const std::string& id);
  std::optional<ReverseConnectState> state_of(const std::string& id) const;
  std::chrono::milliseconds retry_interval() const { return retry_; }

  struct Pass {
    std::optional<PickedReverseTarget> picked;
    // Without a pick: the earliest instant a waiting target is due.
    std::optional<Clock::time_point> next_due;
  };
  // One pass over the table in id order: the first target due is marked Connecting and handed out.
  Pass pick(Clock::time_point now);
  // Passes until a target is due, sleeping until the next one is due or the table changes.
  asio::awaitable<PickedReverseTarget> next_target();

  const std::shared_ptr<lumvar::async::WaitQueue>& notifier() const { return notifier_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ReverseConnectTarget> targets_;
  std::shared_ptr<lumvar::async::WaitQueue> notifier_ = std::make_shared<lumvar::async::WaitQueue>();
  std::chrono::milliseconds retry_;
};

// Opens TCP to `address` and writes the ReverseHello, all before `deadline`; the error's text on
// failure.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_reverse(
    asio::ip::tcp::endpoint address, std::string_view server_uri, std::string_view endpoint_url,
    Clock::time_point deadline);

// Dials the picked target and serves the connection as an accepted one.
asio::awaitable<void> reverse_connection_task(PickedReverseTarget target, ServerShared shared,
                                              std::shared_ptr<CloseCommand> close, TransportConfig config);

// Branch of the server's main loop: dials targets as they come due until `stop` is raised, then
// closes the reverse connections and returns once they have ended.
asio::awaitable<void> reverse_connect_loop(ServerShared shared, std::shared_ptr<CloseCommand> stop);

}  // namespace tarnwick_server
