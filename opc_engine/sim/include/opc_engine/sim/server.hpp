#pragma once
// The simulator's OPC UA server: its configuration for one Tuning, and one exchangeable server
// instance on a private loopback port with the generator and the alarm task that feed it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "lumvar/async/task.hpp"
#include "opc_engine/sim/alarms.hpp"
#include "opc_engine/sim/context.hpp"
#include "opc_engine/sim/nodes.hpp"
#include "tarnwick/server/server.hpp"

namespace opc_engine::sim {

struct BuiltServer {
  tarnwick_server::Server server;
  tarnwick_server::ServerHandle handle;
  std::shared_ptr<SimNodeManager> nodes;
};

// The server configuration of one instance; builds, never listens.
std::expected<BuiltServer, SimError> sim_build_server(const SimContext& context, Tuning tuning,
                                                      std::shared_ptr<FaultCell> faults);
// The configuration alone (what the build hands the server builder), for checks.
tarnwick_server::ServerConfig sim_server_config(const SimContext& context, Tuning tuning);

// An application certificate whose validity ended on 2020-01-02, and its key, as PEM; made once
// per process. The failure text when it cannot be made.
std::expected<std::pair<std::string, std::string>, std::string> expired_certificate_pem();

class ServerInstance {
 public:
  // Binds a private loopback port of the listen family, builds and runs the server, waits (at
  // most 30 s) until it listens, then starts the generator and the alarm task.
  static asio::awaitable<std::expected<std::shared_ptr<ServerInstance>, SimError>> start(
      std::shared_ptr<const SimContext> context, Tuning tuning, std::shared_ptr<FaultCell> faults);

  // Stops the three tasks: the server gets 5 s before it is aborted.
  asio::awaitable<void> stop();
  // Raises the stop and aborts the server task without waiting.
  void stop_now();

  const asio::ip::tcp::endpoint& server_addr() const { return server_addr_; }
  std::size_t nodes() const { return nodes_; }
  const Tuning& tuning() const { return tuning_; }
  const std::shared_ptr<SimNodeManager>& node_manager() const { return manager_; }
  const tarnwick_server::ServerHandle& handle() const { return *handle_; }

  ServerInstance() = default;

 private:
  asio::ip::tcp::endpoint server_addr_;
  std::size_t nodes_ = 0;
  Tuning tuning_;
  std::shared_ptr<SimNodeManager> manager_;
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::shared_ptr<StopSignal> stop_;
  lumvar::async::Task<std::expected<void, std::string>> server_task_;
  lumvar::async::Task<void> generator_task_;
  lumvar::async::Task<void> alarm_task_;
};

// Every 50 ms the due plant variables are sampled, stored and published, until `stop` is raised.
asio::awaitable<void> sim_generator_task(std::shared_ptr<SimNodeManager> manager, std::shared_ptr<StopSignal> stop);

}  // namespace opc_engine::sim
