// Test program: the bench simulator alone on a loopback port, without the application, for the
// interop tests. Faults and endpoints come from the simulator's environment variables.
//
//   sim_server [--port N] [--pki DIR]
//
// Prints "listening <url>" once it serves, then runs until its standard input closes or it gets
// SIGTERM or SIGINT, and shuts the simulator down within a bounded time.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"

namespace {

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
  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  auto shutdown = [&] {
    signals.cancel();
    std::error_code ignored;
    input.close(ignored);
    if (!running) return;
    asio::co_spawn(io, running->shutdown(), [&](std::exception_ptr) {
      running.reset();
      io.stop();
    });
  };
  asio::co_spawn(io, opc_engine::sim::sim_start(options),
                 [&](std::exception_ptr e, std::expected<opc_engine::sim::SimRunning, opc_engine::sim::SimError> r) {
                   if (e || !r) {
                     std::fprintf(stderr, "%s\n", e ? "simulator start failed" : r.error().text().c_str());
                     exit_code = 1;
                     io.stop();
                     return;
                   }
                   running.emplace(std::move(*r));
                   std::printf("listening %s\n", running->url.c_str());
                   std::fflush(stdout);
                 });
  signals.async_wait([&](std::error_code ec, int) {
    if (!ec) shutdown();
  });
  static char sink[256];
  std::function<void(std::error_code, std::size_t)> drain = [&](std::error_code ec, std::size_t) {
    if (ec) {
      if (ec != asio::error::operation_aborted) shutdown();
      return;
    }
    input.async_read_some(asio::buffer(sink), drain);
  };
  input.async_read_some(asio::buffer(sink), drain);
  io.run();
  // A shutdown that did not finish in its own bounds is cut short here.
  if (running) {
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }
  return exit_code;
}
