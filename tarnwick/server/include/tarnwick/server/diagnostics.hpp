#pragma once
// The twelve counters of the server's diagnostics summary and the values the
// Server object computes when read (status, current time, shutdown).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <chrono>

#include "tarnwick/types/variant.hpp"
#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/status_code.hpp"

namespace tarnwick_server {

using tarnwick_types::DataValue;
using tarnwick_types::DateTime;
using tarnwick_types::StatusCode;

class DiagnosticCounter {
 public:
  void increment();
  void set(std::uint32_t value);
  std::uint32_t value() const;
  DateTime last_change() const;
  // UInt32 value, both timestamps the last change.
  DataValue data_value() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t value_ = 0;
  DateTime last_change_;
};

// In the order of the summary structure's fields.
enum class Counter : std::uint8_t {
  ServerViewCount,
  CurrentSessionCount,
  CumulatedSessionCount,
  SecurityRejectedSessionCount,
  RejectedSessionCount,
  SessionTimeoutCount,
  SessionAbortCount,
  CurrentSubscriptionCount,
  CumulatedSubscriptionCount,
  PublishingIntervalCount,
  SecurityRejectedRequestsCount,
  RejectedRequestsCount,
};
inline constexpr std::size_t kCounterCount = 12;

class ServerDiagnostics {
 public:
  explicit ServerDiagnostics(bool enabled = false) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  // Each counter has its own lock, so a shared (const) record can still count.
  DiagnosticCounter& counter(Counter c) const { return counters_[static_cast<std::size_t>(c)]; }
  // Changes a counter only while diagnostics are enabled.
  void increment(Counter c) const {
    if (enabled_) counter(c).increment();
  }
  void set(Counter c, std::uint32_t value) const {
    if (enabled_) counter(c).set(value);
  }

  tarnwick_types::ServerDiagnosticsSummaryDataType summary() const;
  // i=2275 gives the summary, the twelve member variables their counter; other ids nothing.
  std::optional<DataValue> summary_node_value(std::uint32_t node_id) const;

 private:
  bool enabled_;
  mutable std::array<DiagnosticCounter, kCounterCount> counters_;
};

// A Bad response counts as a rejected request; the three security statuses
// (BadSecurityChecksFailed, BadSessionIdInvalid, BadUserAccessDenied) count as
// security-rejected too.
void record_rejected_request(const ServerDiagnostics& diagnostics, StatusCode status);

// The Server object's status record and its shutdown announcement.
class ServerStatus {
 public:
  explicit ServerStatus(tarnwick_types::BuildInfo build_info);
  void set_state(tarnwick_types::ServerState state);
  void set_start_time(DateTime start);
  DateTime start_time() const;
  // Stamps the current time and returns a copy.
  tarnwick_types::ServerStatusDataType snapshot();
  // A copy as last stamped (start time, state and build info are what readers want of it).
  tarnwick_types::ServerStatusDataType record() const;
  DataValue status_value();
  static DataValue current_time_value();
  std::optional<DataValue> seconds_till_shutdown_value() const;
  std::optional<DataValue> shutdown_reason_value() const;
  void announce_shutdown(tarnwick_types::LocalizedText reason, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  tarnwick_types::ServerStatusDataType status_;
  bool shutdown_announced_ = false;
  tarnwick_types::LocalizedText shutdown_reason_;
  std::chrono::steady_clock::time_point shutdown_deadline_;
  DateTime shutdown_announced_at_;
};

}  // namespace tarnwick_server
