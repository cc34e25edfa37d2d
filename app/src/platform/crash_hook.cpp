#include "lumvar/app/platform/crash_hook.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

namespace lumvar::app::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::function<void(const CrashEvent&)>* g_handler = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[NSIG];
// A crash inside the handler (or two threads crashing at once) must not recurse forever.
std::atomic<bool> g_reporting{false};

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
  if (g_reporting.exchange(true)) return;
  if (g_handler != nullptr && *g_handler) (*g_handler)(event);
}

void on_terminate() {
  CrashEvent event;
  event.location = exception_location();
  event.message = exception_text();
  event.thread = current_thread_name();
  event.backtrace = capture_backtrace(2);
  report(std::move(event));
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_signal(int signal, siginfo_t* info, void* context) {
  CrashEvent event;
  event.location = fmt::format("signal {} at address {}", sigabbrev_np(signal) ? sigabbrev_np(signal) : "?",
                               info != nullptr ? info->si_addr : nullptr);
  event.message = fmt::format("SIG{}: {}", sigabbrev_np(signal) ? sigabbrev_np(signal) : "?", strsignal(signal));
  event.thread = current_thread_name();
  event.backtrace = capture_backtrace(1);
  report(std::move(event));
  // Hand the signal on: the previous handler, or the default action once the signal is
  // raised again on return.
  const struct sigaction& previous = g_previous[signal];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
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

void install_crash_hook(std::function<void(const CrashEvent&)> handler) {
  static std::once_flag once;
  static std::function<void(const CrashEvent&)> stored;
  stored = std::move(handler);
  g_handler = &stored;
  std::call_once(once, [] {
    // Loads the unwinder now: the first backtrace() call allocates, which a crashing heap may
    // not survive.
    void* warm[1];
    (void)::backtrace(warm, 1);
    static std::unique_ptr<char[]> alternate(new char[1 << 16]);
    stack_t stack{};
    stack.ss_sp = alternate.get();
    stack.ss_size = 1 << 16;
    ::sigaltstack(&stack, nullptr);
    g_previous_terminate = std::set_terminate(on_terminate);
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
