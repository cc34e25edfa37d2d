// dumpcap on the loopback interface: what really crossed the wire between a
// client and a server on 127.0.0.1, as a pcapng file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace interop {

inline bool installed(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// dumpcap on `lo`, limited to one TCP port, writing a pcapng file.
class LoopbackCapture {
 public:
  LoopbackCapture(std::uint16_t port, std::filesystem::path file) : file_(std::move(file)) {
    std::string filter = fmt::format("tcp port {}", port);
    std::string out = file_.string();
    std::vector<char*> argv = {const_cast<char*>("dumpcap"), const_cast<char*>("-q"), const_cast<char*>("-i"),
                               const_cast<char*>("lo"),      const_cast<char*>("-f"), filter.data(),
                               const_cast<char*>("-w"),      out.data(),              nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "dumpcap", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // The file's header is written once the interface is open: from then on
    // every packet is caught. Bounded: a dumpcap without rights exits at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(file_, ec) && std::filesystem::file_size(file_, ec) > 0) {
        capturing_ = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  ~LoopbackCapture() { stop(); }

  bool capturing() const { return capturing_; }

  // SIGINT lets dumpcap write what it holds; SIGKILL after 5 s.
  void stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frames reach the capture buffer
    ::kill(pid_, SIGINT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool capturing_ = false;
};

}  // namespace interop
