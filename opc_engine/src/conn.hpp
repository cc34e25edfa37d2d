#pragma once
// On the engine's threads: the connection task, the endpoint query and the
// pieces the dispatcher hands work to.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "opc_engine/engine.hpp"

namespace opc_engine::detail {

// A connection task's command channel. The dispatcher posts each command to the connection's
// own loop, and the inbox is touched on that loop's thread alone, so a deque and a wait queue
// suffice.
struct ConnInbox {
  std::deque<Command> commands;
  bool closed = false;        // the dispatcher's sending end is gone
  bool stop = false;          // the engine is shutting down
  bool receiver_alive = true; // the task still takes commands
  // Set by the task as it reports its end (the record's last state), before its last steps: the
  // one member the dispatcher reads, from its own thread. A Connect that comes once the window
  // shows the end finds the connection ended.
  std::atomic<bool> ended{false};
  lumvar::async::WaitQueue wake;
  // Set by the connection task while it takes commands: starts the request task of a
  // command at once, as the task would when it took the command itself. The dispatcher
  // uses it only while nothing is queued, so commands still start in the order sent.
  std::function<void(Command&)> start_request;
  void push(Command c) {
    commands.push_back(std::move(c));
    wake.notify_all();
  }
  void close() {
    closed = true;
    wake.notify_all();
  }
  void signal_stop() {
    stop = true;
    wake.notify_all();
  }
};

// The commands the connection task answers through one request task each.
inline bool starts_request_task(const Command& c) {
  return std::holds_alternative<cmd::Read>(c) || std::holds_alternative<cmd::Browse>(c) ||
         std::holds_alternative<cmd::BrowseReferences>(c) || std::holds_alternative<cmd::Write>(c) ||
         std::holds_alternative<cmd::Call>(c) || std::holds_alternative<cmd::ReadMethodArguments>(c) ||
         std::holds_alternative<cmd::FindBrowsePath>(c);
}

asio::awaitable<void> connection_task(ConnectionProfile profile, std::shared_ptr<EngineShared> shared,
                                      std::shared_ptr<EngineConfig> config, std::shared_ptr<ConnInbox> inbox,
                                      ConnId conn, bool persistent);

asio::awaitable<void> get_endpoints_task(std::shared_ptr<EngineShared> shared, std::shared_ptr<EngineConfig> config,
                                         RequestId request, std::string url, std::string own_thumbprint);

// Brings the advanced settings into the engine's ranges; one text per change.
std::vector<std::string> correct_profile(AdvancedSettings& settings);
void clamp_setting(std::vector<std::string>& adjustments, std::string_view name, std::string_view unit,
                   std::uint32_t& value, std::uint32_t min, std::uint32_t max);

}  // namespace opc_engine::detail
