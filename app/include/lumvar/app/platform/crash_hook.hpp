#pragma once
// The process's last words: an uncaught exception (std::terminate) or a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) on any thread, then the previous handler runs (the default
// ends the process as before).
//
// An uncaught exception calls the handler with what is known about it. A signal may arrive
// with the allocator's or the log's lock held, so its handler only takes async-signal-safe
// steps: it writes a report prepared at installation ("pending-<pid>.crash" in the signal
// folder) with write(2) and backtrace_symbols_fd; the next start reads it back
// (read_signal_report) and finishes it. The signal handler runs on an alternate stack so a
// stack overflow still gets reported.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

namespace lumvar::app::platform {

struct CrashEvent {
  std::string location;   // where it happened, as far as is known
  std::string message;    // the exception's text, or the signal's
  std::string thread;     // the thread's name; "main" for the main thread
  std::string backtrace;  // one frame per line, innermost first
};

// Installs once per process; a second call replaces the handler and the folder only. The
// folder is created (0700) when missing.
void install_crash_hook(std::function<void(const CrashEvent&)> handler, const std::filesystem::path& signal_folder);

// "pending-<digits>.crash": a signal handler's report.
bool is_signal_report_name(std::string_view file_name);
// A signal handler's report as an event: its frames numbered and demangled like
// capture_backtrace's. Nothing when the text holds no location (cut off before it).
std::optional<CrashEvent> read_signal_report(std::string_view text, std::uint64_t* unix_seconds);

// Frames of the calling thread, symbols demangled, innermost first, skipping `skip` frames of
// the caller's own machinery.
std::string capture_backtrace(int skip = 0);

// The calling thread's name, "main" for the main thread, "(unnamed)" when it has none.
std::string current_thread_name();

}  // namespace lumvar::app::platform
