#pragma once
// Our own server on a thread of its own, as the simulator runs it, on a free port of 127.0.0.1,
// and a bounded run of a node-opcua script against it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/server_object_services.hpp"

extern char** environ;

namespace interop {

class OwnServer {
 public:
  // `node_services`: the server's own services over its node managers (namespace 0 included) in
  // place of the Server-object stand-in.
  explicit OwnServer(tarnwick_server::ServerConfig config, bool node_services = false) {
    tarnwick_server::ServerBuilder builder(std::move(config));
    if (!node_services) {
      builder.service_builder([](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
        return std::make_shared<tarnwick_server::ServerObjectServices>(
            info, std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:lumvar:interop:server"});
      });
    }
    auto built = std::move(builder).build();
    // A failed build leaves handle_ empty, port_ at 0 and no thread, which started() reports and
    // the destructor accepts.
    if (!built) return;
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    // Port 0 lets the system choose. The acceptor already listens when the constructor returns, so
    // a client that connects before the thread gets going waits in the backlog.
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // The handler fires whether run() returned or threw, and drops both outcomes: it exists to
    // tell the destructor that the server has ended.
    asio::co_spawn(io_, tarnwick_server::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    ended_ = done_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer() {
    if (!thread_.joinable()) return;
    // Posted, so that stop() runs on the thread that runs the server and not on the test's.
    asio::post(io_, [this] { handle_->stop(); });
    // If the server has not ended after 20 s, stopping the io_context makes run() return,
    // otherwise the join would hang.
    if (ended_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  bool started() const { return handle_.has_value(); }
  // Needs started() to be true, as the optional is dereferenced unchecked.
  tarnwick_server::ServerHandle& handle() { return *handle_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  asio::io_context io_;
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

// Runs `node <script> <args..>` in the peer folder and returns the JSON of its last line
// "RESULT {json}", or why there is none. A test checks the result with LUMVAR_REQUIRE_PEER.
inline std::expected<nlohmann::json, std::string> run_node_script(const std::string& script,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  namespace fs = std::filesystem;
  auto folder = peer_folder();
  if (!peer_installed()) return std::unexpected(std::string("node-opcua is not installed"));
  int out_pipe[2];
  // Both ends close on exec. The copy that dup2 makes as standard output loses that flag, so it is
  // the one end node keeps.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::string path = (folder / script).string();
  // argv wants mutable char pointers, so the arguments are copied into strings that outlive the
  // spawn call.
  std::vector<std::string> owned = args;
  std::vector<char*> argv = {const_cast<char*>("node"), path.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return std::unexpected(std::string("node could not be started"));
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    // Waking every 500 ms lets the loop recheck the deadline while node is silent.
    if (::poll(&p, 1, 500) < 0) break;
    if (p.revents == 0) continue;
    char buffer[4096];
    auto n = ::read(out_pipe[0], buffer, sizeof buffer);
    // End of file comes once no write end is open, which is why the parent closed its own copy
    // before this loop.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto at = output.rfind("RESULT ");
  if (at == std::string::npos) return std::unexpected("no result; output: " + output);
  auto end = output.find('\n', at);
  // Skips the 7 characters of the marker: with at = 10 and end = 30 it takes 13 characters from
  // 17. Without a newline the count is huge and substr stops at the end of the text.
  auto parsed = nlohmann::json::parse(output.substr(at + 7, end - at - 7), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("unreadable result: " + output.substr(at));
  return parsed;
}

}  // namespace interop
