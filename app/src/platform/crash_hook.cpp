/*
 * Turns a dying process into a crash report along two paths. An uncaught exception runs
 * on_terminate, which builds a CrashEvent in memory and passes it to the installed handler. A
 * fatal signal runs on_signal, which leaves a plain text file that read_signal_report can later
 * parse into the same kind of CrashEvent. Both paths share g_reporting, so only the first to set
 * it reports. install_crash_hook must run first, because it prepares the texts, the folder and the
 * saved handlers that the signal path reads.
 */
#include "lumvar/app/platform/crash_hook.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "lumvar/atomic_file.hpp"

namespace lumvar::app::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::function<void(const CrashEvent&)>* g_handler = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// Indexed by signal number, not by position in kSignals.
struct sigaction g_previous[NSIG];
// A crash inside the handler (or two threads crashing at once) must not recurse forever.
std::atomic<bool> g_reporting{false};

// Everything the signal handler writes that is not known only at the crash, prepared at
// installation: it must neither allocate nor format.
struct SignalTexts {
  int signal = 0;
  std::string abbrev;   // "SEGV"
  std::string message;  // "SIGSEGV: Segmentation fault"
};
SignalTexts g_signal_texts[std::size(kSignals)];
char g_signal_folder[4096] = {};
// False while the folder is unset, being rewritten or too long to fit; write_signal_report then
// writes nothing.
std::atomic<bool> g_signal_folder_set{false};
constexpr std::string_view kPendingPrefix = "pending-", kPendingSuffix = ".crash";

// A frame that cannot be demangled comes back unchanged. For example "app(_Z3foov+0x12) [0x55]"
// becomes "app(foo()+0x12) [0x55]", while "app(+0x12) [0x55]" has no symbol and stays as it is.
std::string demangle(const char* frame) {
  // "binary(symbol+0x12) [0xaddr]": demangle the symbol part when there is one.
  const char* open = std::strchr(frame, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (open == nullptr || plus == nullptr || plus == open + 1) return frame;
  const std::string mangled(open + 1, plus);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return frame;
  return std::string(frame, open + 1) + name.get() + plus;
}

// Rethrows the active exception just to catch it by type, because an exception_ptr gives no direct
// access to the object.
std::string exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "(not a text)";
  }
}

std::string exception_location() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "std::terminate";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return fmt::format("uncaught exception {}", status == 0 && name ? name.get() : type->name());
}

void report(CrashEvent event) {
  // The flag is never cleared, so the abort() that ends on_terminate reaches on_signal with it set
  // and no second report is written.
  if (g_reporting.exchange(true)) return;
  if (g_handler != nullptr && *g_handler) (*g_handler)(event);
}

void on_terminate() {
  CrashEvent event;
  event.location = exception_location();
  event.message = exception_text();
  event.thread = current_thread_name();
  // Skips this handler and the runtime frame that called it, besides capture_backtrace's own
  // frame.
  event.backtrace = capture_backtrace(2);
  report(std::move(event));
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Appends to a fixed buffer and writes it out with write(2): no allocation, no locale, no lock.
class RawOut {
 public:
  explicit RawOut(int fd) : fd_(fd) {}
  ~RawOut() { flush(); }
  RawOut& text(std::string_view t) {
    for (char c : t) {
      if (used_ == sizeof buffer_) flush();
      buffer_[used_++] = c;
    }
    return *this;
  }
  // Digits come out lowest first and are then emitted backwards; the do loop makes 0 print as "0".
  // A 64-bit value needs at most 20 decimal or 16 hex digits, so 24 is enough. A base above 16
  // would run past the digit string.
  RawOut& number(std::uint64_t v, unsigned base = 10) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n > 0) text(std::string_view(&digits[--n], 1));
    return *this;
  }
  // Retries interrupted and partial writes. On any other failure the rest is dropped, and used_ is
  // reset anyway so that text() has room to go on.
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[512];
  std::size_t used_ = 0;
};

// Only async-signal-safe calls from here on.
void write_signal_report(int signal, const siginfo_t* info) {
  if (!g_signal_folder_set.load()) return;
  // The 64 spare bytes hold the slash, prefix, pid digits, suffix and NUL, so a folder that fits
  // g_signal_folder is not cut. Process 1234 gets the file name "pending-1234.crash".
  char path[sizeof g_signal_folder + 64];
  std::size_t at = 0;
  auto put = [&](std::string_view t) {
    for (char c : t) {
      if (at + 1 < sizeof path) path[at++] = c;
    }
  };
  put(std::string_view(g_signal_folder));
  put("/");
  put(kPendingPrefix);
  {
    char digits[24];
    std::size_t n = 0;
    auto pid = static_cast<std::uint64_t>(::getpid());
    do {
      digits[n++] = static_cast<char>('0' + pid % 10);
      pid /= 10;
    } while (pid != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  put(kPendingSuffix);
  path[at] = '\0';
  // O_TRUNC replaces a leftover file of an earlier process with the same pid, O_NOFOLLOW refuses a
  // symbolic link at that name, and 0600 keeps the report to its owner.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string_view abbrev = "?", message = "unknown signal";
  for (const auto& t : g_signal_texts) {
    if (t.signal == signal) abbrev = t.abbrev, message = t.message;
  }
  char thread[17] = {};
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) {
    std::memcpy(thread, "main", 4);
  } else if (::prctl(PR_GET_NAME, thread) != 0 || thread[0] == '\0') {
    std::memcpy(thread, "(unnamed)", 9);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  {
    // This block ends before the backtrace so that RawOut's destructor flushes the header first;
    // backtrace_symbols_fd writes straight to fd and would otherwise land above it.
    RawOut out(fd);
    out.text("location: signal ").text(abbrev).text(" at address 0x");
    out.number(reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr), 16).text("\n");
    out.text("message: ").text(message).text("\n");
    out.text("thread: ").text(thread).text("\n");
    out.text("time: ").number(now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0).text("\n");
    out.text("backtrace:\n");
  }
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // The first frame is this function's own.
  if (count > 1) ::backtrace_symbols_fd(frames + 1, count - 1, fd);
  ::fsync(fd);
  ::close(fd);
}

void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!g_reporting.exchange(true)) write_signal_report(signal, info);
  errno = saved_errno;
  // Hand the signal on: the previous handler, or the default action once the signal is
  // raised again on return.
  const struct sigaction& previous = g_previous[signal];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  // With no handler to call, the signal is raised again. It is blocked while this handler runs, so
  // it arrives on return and then ends the process by the default action.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::string current_thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "(unnamed)";
  return name;
}

// Frame 0 is this function, so the list starts at frame skip + 1, while the printed numbers start
// at 0. If the symbols cannot be allocated, raw addresses are printed.
std::string capture_backtrace(int skip) {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  if (count <= 0) return "unsupported backtrace";
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string out;
  for (int i = skip + 1, n = 0; i < count; ++i, ++n) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}", n, symbols ? demangle(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  return out;
}

bool is_signal_report_name(std::string_view name) {
  // At least one digit must stand between prefix and suffix: "pending-42.crash" passes and
  // "pending-.crash" does not.
  if (name.size() <= kPendingPrefix.size() + kPendingSuffix.size() || !name.starts_with(kPendingPrefix) ||
      !name.ends_with(kPendingSuffix)) {
    return false;
  }
  auto digits = name.substr(kPendingPrefix.size(), name.size() - kPendingPrefix.size() - kPendingSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the text of write_signal_report. A report cut short is still returned if it has a
// location line; without one the result is nullopt. Unknown header lines are skipped.
std::optional<CrashEvent> read_signal_report(std::string_view text, std::uint64_t* unix_seconds) {
  CrashEvent event;
  bool located = false;
  std::size_t start = 0;
  bool frames = false;
  int n = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    // After the "backtrace:" line everything is a frame, even if it looks like a field. Numbering
    // and demangling happen here, in capture_backtrace's format, because the signal handler could
    // not allocate for them.
    if (frames) {
      if (line.empty()) continue;
      if (!event.backtrace.empty()) event.backtrace += '\n';
      event.backtrace += fmt::format("{:>4}: {}", n++, demangle(std::string(line).c_str()));
      continue;
    }
    auto field = [&](std::string_view key, std::string& into) {
      if (!line.starts_with(key)) return false;
      into = std::string(line.substr(key.size()));
      return true;
    };
    std::string seconds;
    if (field("location: ", event.location)) located = true;
    else if (field("message: ", event.message) || field("thread: ", event.thread)) {
    } else if (field("time: ", seconds)) {
      std::uint64_t v = 0;
      // A null unix_seconds skips the time, and text that is not a number leaves the caller's
      // value as it was.
      if (unix_seconds && std::from_chars(seconds.data(), seconds.data() + seconds.size(), v).ec == std::errc{}) {
        *unix_seconds = v;
      }
    } else if (line == "backtrace:") {
      frames = true;
    }
  }
  if (!located) return std::nullopt;
  return event;
}

// A later call replaces the handler and the folder, but the hooks are set once. A second pass
// would save on_signal and on_terminate as their own predecessors, and they would call themselves.
void install_crash_hook(std::function<void(const CrashEvent&)> handler, const std::filesystem::path& signal_folder) {
  static std::once_flag once;
  static std::function<void(const CrashEvent&)> stored;
  stored = std::move(handler);
  g_handler = &stored;
  (void)lumvar::make_private_folders(signal_folder);
  const auto folder = signal_folder.string();
  g_signal_folder_set = false;
  // An equal size is refused too, since the NUL needs a byte.
  if (folder.size() < sizeof g_signal_folder) {
    std::memcpy(g_signal_folder, folder.c_str(), folder.size() + 1);
    g_signal_folder_set = true;
  }
  std::call_once(once, [] {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      const char* abbrev = sigabbrev_np(kSignals[i]);
      g_signal_texts[i].signal = kSignals[i];
      g_signal_texts[i].abbrev = abbrev ? abbrev : "?";
      g_signal_texts[i].message = fmt::format("SIG{}: {}", g_signal_texts[i].abbrev, strsignal(kSignals[i]));
    }
    // Loads the unwinder now: the first backtrace() call allocates, which a crashing heap may
    // not survive.
    void* warm[1];
    (void)::backtrace(warm, 1);
    // A stack overflow leaves no room for a handler on the thread's own stack, so SA_ONSTACK moves
    // it here. The setting applies to the thread that runs this code.
    static std::unique_ptr<char[]> alternate(new char[1 << 16]);
    stack_t stack{};
    stack.ss_sp = alternate.get();
    stack.ss_size = 1 << 16;
    ::sigaltstack(&stack, nullptr);
    g_previous_terminate = std::set_terminate(on_terminate);
    // The handlers go in last, when the texts and the unwinder they use are ready.
    for (int signal : kSignals) {
      struct sigaction action {};
      action.sa_sigaction = on_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, &g_previous[signal]);
    }
  });
}

}  // namespace lumvar::app::platform
