#pragma once
// The engine thread "opc-engine": started once by the application, fed with
// Commands through EngineHandle, reporting everything through EngineShared.
// Each connection runs on a thread of its own ("opc-conn-N"), which the engine
// thread starts, passes commands to and ends. Dropping the handle stops it:
// connection tasks get 1200 ms together, the thread 2 s, after which it is
// detached.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"

namespace opc_engine {

struct EngineConfig {
  std::string application_name = "OPC Lumvar 0.1.1";
  std::string application_uri;
  std::filesystem::path pki_root;
  std::chrono::seconds publish_window{60};
  std::uint64_t trace_byte_budget = 67108864;
  std::size_t trace_limit = 5000;
  std::size_t publish_window_limit = 10000;
  std::uint32_t history_limit = 600;
  // The nodes a connection's tree holds at most (0: no bound).
  std::size_t tree_node_limit = kDefaultTreeNodeLimit;
  // Budgets of the two shutdown stages.
  std::chrono::milliseconds connection_budget{1200};
  std::chrono::milliseconds thread_budget{2000};
  // After it has handled something, the engine thread keeps looking for more work this
  // long before it sleeps: a command or answer that follows closely (a Read after a Read,
  // a response after its request) then costs no thread wake-up, which is most of the
  // hand-off's time. 0 sleeps at once.
  std::chrono::microseconds busy_poll{200};
  // Tests only: called on a connection's thread after each step of a folder's refill, with the
  // engine's lock let go, so that a test can run other work between the steps and look at each.
  // Taken by a connection when it is made.
  std::function<void()> after_refill_step;

  std::mutex run_trust_mutex;
  std::set<std::string> run_trust;
  struct TestTrusted {
    std::vector<std::uint8_t> der;
    std::optional<CertificateSummary> summary;
  };
  std::mutex test_trust_mutex;
  std::unordered_map<std::string, TestTrusted> test_trust;
};

// "urn:<host name>:opc-lumvar" ("localhost" when the host name cannot be read).
std::string default_application_uri();

struct StartOptions {
  std::filesystem::path pki_root;
  std::function<void()> repaint;
  // Test hooks: both budgets can be shortened; application identity overridable.
  std::optional<std::string> application_uri;
};

class EngineHandle {
 public:
  EngineHandle(EngineHandle&&) noexcept;
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle();

  // Hands a command to the engine thread; gives it back when the engine is gone.
  std::optional<Command> send(Command command);
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  const std::shared_ptr<EngineConfig>& config() const { return config_; }
  // Stops the engine now (what dropping the handle does); whether the thread stopped in time.
  bool stop();

  struct Channel;

 private:
  friend std::expected<EngineHandle, std::string> start_engine(StartOptions options);
  EngineHandle() = default;

  std::shared_ptr<Channel> commands_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineConfig> config_;
  std::shared_ptr<std::uint64_t> app_record_;
  std::thread thread_;
  struct Done;
  std::shared_ptr<Done> done_;
};

// "engine could not start: {}" on failure.
std::expected<EngineHandle, std::string> start_engine(StartOptions options);

}  // namespace opc_engine
