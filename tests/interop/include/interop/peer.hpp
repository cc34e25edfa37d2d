#pragma once
// Starts the independent OPC UA peer (tests/interop/peer/server.js) on a free
// loopback port, waits until it listens, and stops it with a bounded wait.
//
// Every interop test that needs the peer (a peer server, or a node client script) checks it
// with LUMVAR_REQUIRE_PEER: the test is skipped only where the peer is not installed at all;
// a peer that is installed but did not come up (a busy machine, a crash) fails the test, so a
// run that tested nothing never reads as a pass.

#include <gtest/gtest.h>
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
    // Generous: node loads node-opcua and makes its certificate before it listens, which takes
    // long on a loaded machine or under the sanitizers; past this the start has failed.
    std::chrono::milliseconds start_timeout{120000};
    // node-opcua's shutdown after SIGTERM takes 40 ms on a quiet machine and seconds on a loaded
    // one (2.8 s measured beside a dozen busy processes); past this the peer is killed and the
    // stop counts as unclean.
    std::chrono::milliseconds stop_timeout{20000};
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
  bool launch(std::string* why, bool* port_taken = nullptr);

  Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path pki_;
};

// Whether the peer can run here at all: node on the PATH and the peer's npm packages
// (scripts/setup) in place.
bool peer_installed();

// A port of 127.0.0.1 that was free a moment ago, below the range the kernel hands out to
// connections, so only a test that names a port can take it before the peer listens.
std::uint16_t free_loopback_port();

// A port of 127.0.0.1 that refuses connections while this lives: bound, never listening, so no
// test running beside this one can be handed it.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
std::filesystem::path peer_folder();

}  // namespace interop

// In a test body (or SetUp): when `started` is false, skips the test if the peer is not
// installed, and fails it otherwise, with `why` (evaluated only then) as the reason.
#define LUMVAR_REQUIRE_PEER(started, why)                                                   \
  do {                                                                                      \
    if (!(started)) {                                                                       \
      if (!::interop::peer_installed()) GTEST_SKIP() << "node-opcua is not installed (run scripts/setup)"; \
      FAIL() << "the node-opcua peer failed: " << (why);                                  \
    }                                                                                       \
  } while (false)
