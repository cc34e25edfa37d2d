#pragma once
// Starts the independent OPC UA peer (tests/interop/peer/server.js) on a free
// loopback port, waits until it listens, and stops it with a bounded wait.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace interop {

class Peer {
 public:
  struct Options {
    std::string script = "server.js";
    std::chrono::milliseconds start_timeout{60000};
    std::chrono::milliseconds stop_timeout{5000};
    // Extra environment of the peer process (name, value), over the test's own.
    std::vector<std::pair<std::string, std::string>> env;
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
  // The peer's PKI folder (server/ and user/ certificate managers below it).
  const std::filesystem::path& pki_folder() const { return pki_; }
  bool running() const;
  // SIGTERM, then SIGKILL after the stop timeout. Returns true when it exited in time.
  bool stop();
  // Starts the peer again (after stop(), or stopping it first) on the same
  // port with the same PKI folder, so it keeps its certificate but none of
  // its sessions.
  bool restart(std::string* why);
  // Drops every client connection at once; the peer's sessions stay (server.js only).
  void drop_connections();
  // Freezes the process (SIGSTOP): its sockets stay open but nothing answers.
  void pause();
  void resume();

 private:
  Peer() = default;
  bool launch(std::string* why);

  Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path pki_;
};

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
std::filesystem::path peer_folder();

}  // namespace interop
