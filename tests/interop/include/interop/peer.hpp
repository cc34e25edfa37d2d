#pragma once
// Starts the independent OPC UA peer (tests/interop/peer/server.js) on a free
// loopback port, waits until it listens, and stops it with a bounded wait.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace interop {

class Peer {
 public:
  struct Options {
    std::string script = "server.js";
    std::chrono::milliseconds start_timeout{60000};
    std::chrono::milliseconds stop_timeout{5000};
  };

  // nullopt with `why` set when node or the peer's packages are missing, or the
  // peer did not come up in time.
  static std::optional<Peer> start(const Options& options, std::string* why);
  static std::optional<Peer> start(std::string* why) { return start(Options{}, why); }

  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&&) = delete;
  Peer(const Peer&) = delete;
  ~Peer();

  const std::string& endpoint_url() const { return url_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const;
  // SIGTERM, then SIGKILL after the stop timeout. Returns true when it exited in time.
  bool stop();

 private:
  Peer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path pki_;
  std::chrono::milliseconds stop_timeout_{5000};
};

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
std::filesystem::path peer_folder();

}  // namespace interop
