#include "interop/peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace interop {

namespace {

using Clock = std::chrono::steady_clock;

// The exit status of a peer script whose port was taken before it could listen.
constexpr int kExitPortTaken = 3;

// Whether `pid` exited (and was reaped) within `timeout`; `status` gets its wait status.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int got = 0;
    pid_t r = waitpid(pid, &got, WNOHANG);
    if (r == pid && status) *status = got;
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A socket bound to 127.0.0.1:`port` (0: one the kernel picks), or -1 where the port is taken.
// `reuse_address` binds as a listener's own SO_REUSEADDR bind would, past connections that closed.
int bind_loopback(std::uint16_t port, bool reuse_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lowest port the kernel hands out to every connect and every bind to port 0. A port at or
// above it that was free a moment ago may already belong to another test's connection when the
// peer listens; ports below it go only to those who name them.
unsigned lowest_connection_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return low;
}

}  // namespace

std::filesystem::path peer_folder() { return std::filesystem::path(LUMVAR_SOURCE_DIR) / "tests/interop/peer"; }

ClosedLoopbackPort::ClosedLoopbackPort() : fd_(bind_loopback(0, false)) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t free_loopback_port() {
  constexpr unsigned kLowest = 20000;
  const unsigned low = lowest_connection_port();
  if (low > kLowest + 1000) {
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> in(kLowest, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      auto port = static_cast<std::uint16_t>(in(pick));
      int fd = bind_loopback(port, true);
      if (fd >= 0) {
        ::close(fd);
        return port;
      }
    }
  }
  return ClosedLoopbackPort().port();
}

bool peer_installed() {
  std::error_code ec;
  if (!std::filesystem::exists(peer_folder() / "node_modules/node-opcua", ec)) return false;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::filesystem::path dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir / "node").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<Peer> Peer::start(const Options& options, std::string* why) {
  if (!peer_installed()) {
    if (why) *why = "node-opcua is not installed (run scripts/setup)";
    return std::nullopt;
  }
  Peer peer;
  peer.options_ = options;
  peer.port_ = free_loopback_port();
  char tmpl[] = "/tmp/lumvar-peer-XXXXXX";
  if (!mkdtemp(tmpl)) {
    if (why) *why = "cannot create the peer's PKI folder";
    return std::nullopt;
  }
  peer.pki_ = tmpl;
  // Another test may still name the same port between the check and the peer's listen.
  for (int attempt = 0;; ++attempt) {
    std::string failure;
    bool port_taken = false;
    if (peer.launch(&failure, &port_taken)) return std::optional<Peer>(std::move(peer));
    peer.stop();
    if (attempt == 4 || !port_taken) {
      if (why) *why = failure;
      return std::nullopt;  // the destructor removes the PKI folder
    }
    peer.port_ = free_loopback_port();
  }
}

bool Peer::launch(std::string* why, bool* port_taken) {
  auto folder = peer_folder();
  int out_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (why) *why = "pipe failed";
    return false;
  }
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    if (why) *why = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  std::string script = (folder / options_.script).string();
  std::string port = std::to_string(port_);
  std::string pki = pki_.string();
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(port.c_str()), const_cast<char*>(pki.c_str()), nullptr};
  // The test's environment with the options' entries put over it.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const auto& [name, value] : options_.env) {
      if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') overridden = true;
    }
    if (!overridden) env_entries.emplace_back(entry);
  }
  for (const auto& [name, value] : options_.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    if (why) *why = "node could not be started";
    return false;
  }
  pid_ = pid;
  stdin_fd_ = in_pipe[1];

  // Read stdout until the LISTENING line, bounded by the start timeout.
  std::string buffer;
  auto deadline = Clock::now() + options_.start_timeout;
  bool listening = false;
  bool ended = false;  // the peer closed its output: it exited (or crashed) before listening
  while (!listening) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    char chunk[512];
    ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    auto pos = buffer.find("LISTENING ");
    if (pos != std::string::npos) {
      auto end = buffer.find('\n', pos);
      if (end != std::string::npos) {
        url_ = buffer.substr(pos + 10, end - pos - 10);
        listening = true;
      }
    }
  }
  ::close(out_pipe[0]);
  if (ended) {
    // It closed its output on the way out; its exit status tells a taken port from other faults.
    int status = 0;
    if (wait_exit(pid_, std::chrono::seconds(5), &status)) {
      pid_ = -1;
      if (port_taken && WIFEXITED(status) && WEXITSTATUS(status) == kExitPortTaken) *port_taken = true;
    }
  }
  if (!listening && why) {
    *why = ended ? "the peer exited before it listened"
                 : "the peer did not listen within " + std::to_string(options_.start_timeout.count()) + " ms";
    // The end of what it printed, which usually says why.
    constexpr std::size_t kShown = 2000;
    if (!buffer.empty()) *why += "; its output: " + buffer.substr(buffer.size() > kShown ? buffer.size() - kShown : 0);
  }
  return listening;
}

bool Peer::restart(std::string* why) {
  stop();
  return launch(why);
}

void Peer::drop_connections() {
  if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

void Peer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Peer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Peer::Peer(Peer&& other) noexcept
    : options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      port_(other.port_),
      url_(std::move(other.url_)),
      pki_(std::move(other.pki_)) {
  other.pki_.clear();
}

Peer::~Peer() {
  stop();
  if (!pki_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(pki_, ec);
  }
}

bool Peer::running() const {
  if (pid_ <= 0) return false;
  return ::kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool Peer::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused peer must be able to act on the SIGTERM
  bool clean = wait_exit(pid_, options_.stop_timeout);
  if (!clean) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::milliseconds(2000));
  }
  pid_ = -1;
  return clean;
}

}  // namespace interop
