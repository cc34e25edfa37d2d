#pragma once
// The process's last words: an uncaught exception (std::terminate) or a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) on any thread calls one handler with what is known about
// it, then the previous handler runs (the default ends the process as before). The signal
// handler runs on an alternate stack so a stack overflow still gets reported.

#include <functional>
#include <string>

namespace lumvar::app::platform {

struct CrashEvent {
  std::string location;   // where it happened, as far as is known
  std::string message;    // the exception's text, or the signal's
  std::string thread;     // the thread's name; "main" for the main thread
  std::string backtrace;  // one frame per line, innermost first
};

// Installs once per process; a second call replaces the handler only.
void install_crash_hook(std::function<void(const CrashEvent&)> handler);

// Frames of the calling thread, symbols demangled, innermost first, skipping `skip` frames of
// the caller's own machinery.
std::string capture_backtrace(int skip = 0);

// The calling thread's name, "main" for the main thread, "(unnamed)" when it has none.
std::string current_thread_name();

}  // namespace lumvar::app::platform
