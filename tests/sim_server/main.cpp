// Test program: the bench simulator alone on a loopback port, without the application, for the
// interop tests. Faults and endpoints come from the simulator's environment variables.
//
//   sim_server [--port N] [--pki DIR]
//
// Prints "listening <url>" once it serves, then runs until its standard input ends or it gets
// SIGTERM or SIGINT, whether that comes while it starts or later, and shuts the simulator down
// within a bounded time. A standard input that has already ended when it starts serving (/dev/null,
// or a pipe nobody writes to, as a shell's `< <(cmd >/dev/null)` leaves it) drives nothing: the
// program then runs until a signal.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"

namespace {

// What the application gives its simulator's shutdown before it releases it.
constexpr auto kShutdownLimit = std::chrono::seconds(2);
// What the tasks the release cancelled get to unwind before the program ends.
constexpr auto kUnwindLimit = std::chrono::seconds(1);

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether `fd` is at its end without waiting: a pipe whose writers have all gone, or a file or
// device read to its end. What it holds before its end is dropped.
bool input_has_ended(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & POLLIN) == 0) return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    char dropped[256];
    const auto n = ::read(fd, dropped, sizeof dropped);
    if (n <= 0) return true;
  }
}

int usage() {
  std::fputs("usage: sim_server [--port N] [--pki DIR]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumvar::log::init_from_env();
  std::uint16_t port = 0;
  std::optional<std::string> pki;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      auto p = parse_port(argv[++i]);
      if (!p) return usage();
      port = *p;
    } else if (arg == "--pki" && i + 1 < argc) {
      pki = argv[++i];
    } else {
      return usage();
    }
  }
  auto options = opc_engine::sim::SimOptions::from_env(port);
  if (pki) options.pki_dir = *pki;

  asio::io_context io;
  std::optional<opc_engine::sim::SimRunning> running;
  int exit_code = 0;
  bool stop_asked = false;  // kept while the start runs, which then stops at once
  bool stopping = false;
  bool hurried = false;  // a second signal: no more waiting
  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  // As the application stops its simulator: the shutdown within a limit, past which the simulator
  // is released without waiting for the rest of it.
  auto stop = [&] {
    stop_asked = true;
    if (!running || stopping) return;
    stopping = true;
    std::error_code ignored;
    input.close(ignored);
    asio::co_spawn(io, lumvar::async::with_timeout(running->shutdown(), kShutdownLimit), [&](std::exception_ptr, auto) {
      running.reset();
      io.stop();
    });
  };
  // Whatever comes in is dropped; its end asks for the stop.
  static char sink[256];
  std::function<void(std::error_code, std::size_t)> drain = [&](std::error_code ec, std::size_t) {
    if (ec) {
      if (ec != asio::error::operation_aborted) stop();
      return;
    }
    input.async_read_some(asio::buffer(sink), drain);
  };
  auto watch_input = [&] { input.async_read_some(asio::buffer(sink), drain); };
  asio::co_spawn(io, opc_engine::sim::sim_start(options),
                 [&](std::exception_ptr e, std::expected<opc_engine::sim::SimRunning, opc_engine::sim::SimError> r) {
                   if (e || !r) {
                     std::fprintf(stderr, "%s\n", e ? "simulator start failed" : r.error().text().c_str());
                     exit_code = 1;
                     io.stop();
                     return;
                   }
                   running.emplace(std::move(*r));
                   // Whether the input drives it is settled before anyone learns where it listens,
                   // so an end that answers "listening" is always a stop.
                   const bool input_ended = !stop_asked && input_has_ended(STDIN_FILENO);
                   std::printf("listening %s\n", running->url.c_str());
                   std::fflush(stdout);
                   if (stop_asked) {
                     stop();
                   } else if (input_ended) {
                     std::error_code ignored;
                     input.close(ignored);
                   } else {
                     watch_input();
                   }
                 });
  // A signal asks for the stop; one more once it was asked ends the program at once.
  std::function<void(std::error_code, int)> on_signal = [&](std::error_code ec, int) {
    if (ec) return;
    if (stop_asked) {
      hurried = true;
      io.stop();
      return;
    }
    stop();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  io.run();
  // The released simulator's tasks were cancelled, not ended: destroyed with the io_context, their
  // frames would go in an order of their own while a task's end still reaches into another's.
  // They unwind here first; what does not within the bound is left to the end of the process.
  if (!hurried) {
    std::error_code ignored;
    signals.cancel(ignored);
    input.close(ignored);
    io.restart();
    io.run_for(kUnwindLimit);
  }
  if (hurried || !io.stopped()) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}
