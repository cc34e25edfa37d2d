#pragma once
// The whole bench simulator: its public listener with the front relay, the control record through
// which the engine flips fault switches, the fault task that applies them, and start and stop.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "lumvar/async/task.hpp"
#include "opc_engine/sim/context.hpp"
#include "opc_engine/sim/server.hpp"

namespace opc_engine::sim {

struct SimStatus {
  std::optional<std::string> last_error;
  std::uint64_t changes = 0;
  std::uint64_t applied = 0;
  std::uint64_t restarts = 0;
  bool stopped = false;
};

struct ControlMsg {
  enum class Kind : std::uint8_t { Changed, Stop };
  Kind kind = Kind::Changed;
  std::uint64_t seq = 0;
};

// The engine's handle on a running simulator; thread-safe, valid after the simulator is gone.
class SimControl {
 public:
  SimControl(std::string url, std::shared_ptr<FaultCell> faults, asio::any_io_executor executor);

  const std::string& url() const { return url_; }
  const std::shared_ptr<FaultCell>& faults() const { return faults_; }

  // Switches one fault from any thread; when the bits really change the status counts a change
  // and the fault task is told. True when it changed.
  bool switch_fault(Fault fault, bool on);
  void send(ControlMsg msg);

  SimStatus status() const;
  // Waits (bounded) until the status differs from version `seen`; gives the current version.
  std::uint64_t wait_status(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  template <class F>
  void update_status(F&& f) {
    {
      std::lock_guard lock(status_mutex_);
      f(status_);
      ++status_version_;
    }
    status_changed_.notify_all();
  }

  // Takes the current instance's clone out of its slot, stops it at once, and marks the
  // simulator stopped. Call on the simulator's thread.
  void stop_instance();

  // ---- the fault task's side ----
  asio::awaitable<std::optional<ControlMsg>> receive();
  std::optional<ControlMsg> try_receive();
  void close_receiver();
  void put_instance(std::shared_ptr<ServerInstance> instance);
  std::shared_ptr<ServerInstance> take_instance();
  template <class F>
  void with_instance(F&& f) {
    std::lock_guard lock(slot_mutex_);
    f(instance_.get());
  }

 private:
  std::string url_;
  std::shared_ptr<FaultCell> faults_;
  asio::any_io_executor executor_;
  std::atomic<std::uint64_t> change_counter_{0};

  struct Channel;
  std::shared_ptr<Channel> channel_;

  mutable std::mutex status_mutex_;
  mutable std::condition_variable status_changed_;
  SimStatus status_;
  std::uint64_t status_version_ = 0;

  std::mutex slot_mutex_;
  std::shared_ptr<ServerInstance> instance_;
};

// The fault task: applies each switch change at once or by restarting the server instance.
asio::awaitable<void> sim_fault_task(std::shared_ptr<ServerInstance> instance, std::shared_ptr<SimContext> context,
                                     std::shared_ptr<SimControl> control);

// ---- front relay ----

// The PublishResponse chunk with its notifications removed; nothing when it cannot be re-encoded.
std::optional<std::vector<std::uint8_t>> sim_strip_notifications(std::span<const std::uint8_t> chunk);
// Whether a final MSG chunk is a PublishResponse that carries notifications.
bool publish_carries_notifications(std::span<const std::uint8_t> chunk);

// The server-to-client side of one relayed connection, without the sockets.
class RelayFilter {
 public:
  enum class Mode : std::uint8_t { Undecided = 0, PlainChannel = 1, Passthrough = 2 };
  explicit RelayFilter(std::shared_ptr<FaultCell> faults) : faults_(std::move(faults)) {}
  // Appends what the server sent; gives back the bytes to write to the client. Only a chunk the
  // filter may change waits here whole (the channel's opening, and a Publish answer while its
  // fault is on); the bytes of any other go on as they come, so that a reader takes them at its
  // own pace and the server sees it do so.
  std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes);
  Mode mode() const { return mode_; }
  // Bytes that wait here for the rest of their chunk.
  std::size_t waiting() const { return pending_.size(); }

 private:
  std::shared_ptr<FaultCell> faults_;
  Mode mode_ = Mode::Undecided;
  std::vector<std::uint8_t> pending_;
  // What is left of a chunk passed on as it comes.
  std::size_t passing_ = 0;
};

asio::awaitable<void> sim_front_accept(asio::ip::tcp::acceptor listener, std::shared_ptr<SimContext> context,
                                       std::shared_ptr<FaultCell> faults);
// Both hand each client's address on to the server through the context's `peers`, and hold at
// most so many connections at once (each its options' max_relayed_connections; 0: no bound): past
// it, the next client waits in the listener's queue until one ends.
asio::awaitable<void> sim_loopback_forwarder(asio::ip::tcp::acceptor listener, asio::ip::tcp::endpoint target,
                                             std::shared_ptr<SimContext> context);

// ---- start and stop ----

// A new, unused path for a temporary PKI folder: "opc-sim-pki-{pid}-{seq}-{nanos}".
std::filesystem::path sim_pki_dir_name();

class SimRunning {
 public:
  SimRunning() = default;
  // The moved-from object is left released; a live target is released before it takes over.
  SimRunning(SimRunning&& other) noexcept;
  SimRunning& operator=(SimRunning&& other) noexcept;
  ~SimRunning() { release(); }

  // Stops the relay, the fault task (at most 7 s) and the instance, then releases everything.
  asio::awaitable<void> shutdown();

  std::string url;
  std::filesystem::path pki_dir;
  bool temp_pki = false;
  std::uint16_t port = 0;
  std::size_t nodes = 0;
  std::shared_ptr<SimControl> control;
  std::shared_ptr<SimAlarms> alarms;
  std::shared_ptr<SimContext> context;

 private:
  friend asio::awaitable<std::expected<SimRunning, SimError>> sim_start(SimOptions options);
  void release();

  lumvar::async::Task<void> front_task_;
  lumvar::async::Task<void> fault_task_;
  std::vector<lumvar::async::Task<void>> forwarder_tasks_;
  bool released_ = true;
};

// Binds the public listener, makes the PKI folder, starts the first server instance, the front
// relay, the fault task and the other loopback family's forwarder. Runs on the simulator's
// single-threaded io_context.
asio::awaitable<std::expected<SimRunning, SimError>> sim_start(SimOptions options);

// Removes a folder and everything in it without following symbolic links.
void remove_tree_nofollow(const std::filesystem::path& dir);
// Deletes the regular files directly inside `dir`.
void remove_regular_files(const std::filesystem::path& dir);

}  // namespace opc_engine::sim
