#pragma once
// The records every part of one running simulator shares: its error value, the context the start
// makes, and the fault switches that only a new server can put into effect.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "lumvar/async/wait_queue.hpp"
#include "opc_engine/sim/options.hpp"
#include "tarnwick/server/forwarded_peers.hpp"

namespace opc_engine::sim {

class SimAlarms;

// The stop request of one server instance, watched by its server, generator and alarm task.
// Lives on the simulator's single thread.
class StopSignal {
 public:
  void raise() {
    raised_ = true;
    waiters_.notify_all();
  }
  bool raised() const { return raised_; }
  // Returns once raised.
  asio::awaitable<void> wait();

 private:
  bool raised_ = false;
  lumvar::async::WaitQueue waiters_;
};

struct SimError {
  struct Truncated {
    std::string what;
    std::size_t at = 0;
    std::size_t needs = 0;
  };
  struct Start {
    std::string message;
  };
  struct Io {
    std::string context;
    std::error_code error;
  };
  struct EngineStart {
    std::error_code error;
  };
  std::variant<Truncated, Start, Io, EngineStart> kind;

  static SimError start(std::string message) { return SimError{Start{std::move(message)}}; }
  static SimError io(std::string context, std::error_code error) { return SimError{Io{std::move(context), error}}; }
  bool is_start() const { return std::holds_alternative<Start>(kind); }
  bool is_io() const { return std::holds_alternative<Io>(kind); }
  std::string text() const;
};

// The fault switches a running server cannot take on: each needs a new server.
struct Tuning {
  bool revise_sampling = false;
  bool short_token = false;
  bool expired_certificate = false;
  bool reject_clients = false;

  static Tuning from(FaultSet faults);
  friend bool operator==(const Tuning&, const Tuning&) = default;
  // "Tuning { revise_sampling: false, ... }"
  std::string debug_text() const;
};

// The host text of the simulator's URL: IPv6 text gets its brackets.
std::string url_host_of(std::string_view trimmed_host);

// Made once per start; never changed afterwards except through `server_addr`.
struct SimContext {
  SimOptions options;
  std::string url_host;
  std::string url;
  std::filesystem::path pki_dir;
  std::shared_ptr<SimAlarms> alarms;
  FaultSet faults;
  std::uint16_t port = 0;
  asio::ip::address listen_ip;
  // The clients behind the relay's and the forwarder's connections, for every server instance.
  std::shared_ptr<tarnwick_server::ForwardedPeers> peers = std::make_shared<tarnwick_server::ForwardedPeers>();

  // The private address of the current server instance; absent between instances.
  std::optional<asio::ip::tcp::endpoint> server_addr() const {
    std::lock_guard lock(addr_mutex_);
    return server_addr_;
  }
  void set_server_addr(std::optional<asio::ip::tcp::endpoint> addr) {
    std::lock_guard lock(addr_mutex_);
    server_addr_ = addr;
  }

 private:
  mutable std::mutex addr_mutex_;
  std::optional<asio::ip::tcp::endpoint> server_addr_;
};

}  // namespace opc_engine::sim
