// The bench simulator's test program in a process of its own, on a free
// loopback port, for the interop tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace interop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads from `fd` until `done(output)` or the deadline; false on end of stream or timeout.
template <class Done>
inline bool read_until(int fd, std::string& output, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done(output)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) return false;
    if (p.revents == 0) continue;
    char buffer[4096];
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return done(output);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The test program with its standard input and output as pipes; closing its input stops it.
class SimProcess {
 public:
  // `environment`: "NAME=value" entries added to the test's own (the simulator's
  // faults, endpoints and operator password come from there).
  explicit SimProcess(const fs::path& pki, const std::vector<std::string>& environment = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    std::string program = LUMVAR_SIM_SERVER;
    std::string pki_text = pki.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>("--port"), const_cast<char*>("0"),
                               const_cast<char*>("--pki"), pki_text.data(), nullptr};
    std::vector<std::string> entries(environment);
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    std::string output;
    read_until(stdout_, output, std::chrono::steady_clock::now() + 60s,
               [](const std::string& o) { return o.find('\n') != std::string::npos; });
    const std::string_view prefix = "listening ";
    if (output.starts_with(prefix)) url_ = output.substr(prefix.size(), output.find('\n') - prefix.size());
  }
  ~SimProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // Closing its input asks it to stop; it gets five seconds before it is killed.
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  const std::optional<std::string>& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<std::string> url_;
};

}  // namespace interop
