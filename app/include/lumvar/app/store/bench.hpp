#pragma once
// The built-in bench simulator as the application sees it: the thread "opc-sim" with its own
// single-threaded io_context, the supervisor that starts the simulator there (falling back to
// any free port), reports the start once and stops it on request, and the bench connection's
// profile and overview watch lists.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/reply.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine::sim {
class SimControl;
struct SimContext;
struct SimOptions;
}  // namespace opc_engine::sim

namespace lumvar::app::store {

// A running simulator: its endpoint and the handles the engine and the simulator page use.
struct BenchUp {
  std::string url;
  std::shared_ptr<opc_engine::sim::SimControl> control;
  std::shared_ptr<opc_engine::sim::SimContext> context;
};
// The one start report; a failure carries the simulator's error text.
using BenchStartResult = std::expected<BenchUp, std::string>;

// "The bench simulator did not start: {}".
std::string bench_start_failure(std::string_view inner);

// What the supervisor is given beyond the port; tests replace the options.
struct BenchConfig {
  std::uint16_t port = 4841;
  // The options for one start on `port`; by default the simulator's own settings.
  std::function<opc_engine::sim::SimOptions(std::uint16_t port)> options;
  std::chrono::milliseconds stop_budget{2000};
  // How long the window waits for the thread at the end; past it the thread is left to end alone.
  std::chrono::milliseconds join_budget{4000};
};

// The thread "opc-sim" and the window's two links to it. Dropping it fires the stop signal and
// joins the thread; the supervisor's bounded stop keeps that short.
class BenchThread {
 public:
  // Starts the thread; the error is the whole sentence for the user.
  static std::expected<std::unique_ptr<BenchThread>, std::string> start(BenchConfig config, Repaint repaint);

  BenchThread(const BenchThread&) = delete;
  BenchThread& operator=(const BenchThread&) = delete;
  ~BenchThread();

  // The start report; polled by the frame, never waited on.
  const Reply<BenchStartResult>& start_report() const { return report_; }
  // Fires the stop signal; the simulator stops and the thread ends by itself.
  void stop();
  // Joins the thread (after stop()) within the join budget; false when the thread did not end in
  // time and was left running.
  bool join();

  struct Shared;

 private:
  BenchThread() = default;
  Reply<BenchStartResult> report_;
  std::shared_ptr<Shared> shared_;
};

// "live"/"live-plant" 1, "readonly"/"read-only" 2, anything else 0 (OPC_LUMVAR_BENCH_GUARD).
std::uint8_t bench_guard_from(const std::optional<std::string>& text);
std::uint8_t bench_guard_from_env();

// The bench connection's profile: None/anonymous, or Basic256Sha256 with the operator login when
// the bench security flag is on.
opc_engine::ConnectionProfile bench_connection_profile(const std::string& url, bool secure,
                                                       const std::string& operator_password);

// A subscription the window creates on a connection once its session is up.
struct PlannedItem {
  std::string tag;
  std::string display_name;
  double sampling_ms = -1;  // -1: the subscription's publishing interval
  std::uint32_t queue_size = 2;
};
struct PlannedWatchList {
  std::string name;
  double publishing_ms = 0;
  std::vector<PlannedItem> items;
};
// "Intake overview" and "Fast trend", in that order.
std::vector<PlannedWatchList> bench_overview_watch_lists();

// Two decimals, then trailing zeros and a trailing point dropped.
std::string trim_number_text(double value);

}  // namespace lumvar::app::store
