#include "lumvar/app/platform/file_dialog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace lumvar::app::platform {

namespace {

// A panel the user forgets is closed after this long, so its thread always ends.
constexpr std::chrono::minutes kPanelLimit{30};

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

std::expected<Spawned, std::string> spawn_with_output(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (rc == ENOENT) return std::unexpected(fmt::format("{} is not installed", args.front()));
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return Spawned{pid, fds[0]};
}

FileDialogOutcome run_zenity(const FileDialogRequest& request) {
  auto child = spawn_with_output(zenity_arguments(request));
  if (!child) return file_dialog::Failed{child.error()};
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kPanelLimit;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{child->out, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(child->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A path is short; anything far longer is not an answer worth keeping.
    if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  }
  close(child->out);
  if (timed_out) kill(child->pid, SIGTERM);
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return file_dialog::Failed{"the file dialog was left open too long"};
  if (!WIFEXITED(status)) return file_dialog::Failed{"zenity ended abnormally"};
  const int code = WEXITSTATUS(status);
  if (code == 1) return file_dialog::Cancelled{};
  if (code != 0) return file_dialog::Failed{fmt::format("zenity ended with code {}", code)};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return file_dialog::Cancelled{};
  return file_dialog::Chosen{out};
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::optional<FileDialogOutcome> PendingFileDialog::poll() {
  if (done_) return std::nullopt;
  if (auto v = reply_.try_take()) {
    done_ = true;
    return v;
  }
  if (reply_.closed_without_answer()) {
    done_ = true;
    return file_dialog::Failed{std::string(kFileDialogFailed)};
  }
  return std::nullopt;
}

FileDialogRequest prepare_file_dialog(FileDialogRequest request) {
  if (request.folder && !is_folder(*request.folder)) request.folder.reset();
  if (request.filter.extensions.empty()) request.filter = {};
  return request;
}

PendingFileDialog spawn_file_dialog(FileDialogRequest request, std::function<void()> repaint, FileDialogRunner runner) {
  store::Reply<FileDialogOutcome> reply;
  auto sender = reply.sender();
  if (!runner) runner = run_native_file_dialog;
  try {
    std::thread([prepared = prepare_file_dialog(std::move(request)), sender, repaint = std::move(repaint),
                 runner = std::move(runner)] {
      name_thread("opc-file-dialog");
      sender.send(runner(prepared));
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    store::Reply<FileDialogOutcome> failed;
    failed.sender().send(file_dialog::Failed{e.what()});
    return PendingFileDialog(std::move(failed));
  }
  return PendingFileDialog(std::move(reply));
}

std::vector<std::string> zenity_arguments(const FileDialogRequest& request) {
  std::vector<std::string> args{"zenity", "--file-selection", "--title=" + request.title};
  std::string start;
  if (request.folder) start = request.folder->ends_with('/') ? *request.folder : *request.folder + "/";
  if (request.file_name) {
    args.push_back("--save");
    start += *request.file_name;
  }
  if (!start.empty()) args.push_back("--filename=" + start);
  if (!request.filter.extensions.empty()) {
    std::string patterns;
    for (const auto& e : request.filter.extensions) patterns += fmt::format("{}*.{}", patterns.empty() ? "" : " ", e);
    args.push_back(fmt::format("--file-filter={} | {}", request.filter.name, patterns));
  }
  return args;
}

FileDialogOutcome run_native_file_dialog(const FileDialogRequest& request) {
  if (!has_display()) return file_dialog::Failed{"this session has no display to show a file dialog on"};
  return run_zenity(request);
}

std::string default_export_path(std::string_view file_name) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path(".");
  return (base / file_name).string();
}

}  // namespace lumvar::app::platform
