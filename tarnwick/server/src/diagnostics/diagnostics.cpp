#include "tarnwick/server/diagnostics.hpp"

#include "tarnwick/types/extension_object.hpp"

namespace tarnwick_server {

void DiagnosticCounter::increment() {
  std::lock_guard lock(mutex_);
  ++value_;  // wraps at 2^32
  last_change_ = DateTime::now();
}

void DiagnosticCounter::set(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  value_ = value;
  last_change_ = DateTime::now();
}

std::uint32_t DiagnosticCounter::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

DateTime DiagnosticCounter::last_change() const {
  std::lock_guard lock(mutex_);
  return last_change_;
}

DataValue DiagnosticCounter::data_value() const {
  std::lock_guard lock(mutex_);
  DataValue v;
  v.value = tarnwick_types::Variant(value_);
  v.source_timestamp = last_change_;
  v.server_timestamp = last_change_;
  return v;
}

tarnwick_types::ServerDiagnosticsSummaryDataType ServerDiagnostics::summary() const {
  tarnwick_types::ServerDiagnosticsSummaryDataType s;
  auto v = [&](Counter c) { return counter(c).value(); };
  s.server_view_count = v(Counter::ServerViewCount);
  s.current_session_count = v(Counter::CurrentSessionCount);
  s.cumulated_session_count = v(Counter::CumulatedSessionCount);
  s.security_rejected_session_count = v(Counter::SecurityRejectedSessionCount);
  s.rejected_session_count = v(Counter::RejectedSessionCount);
  s.session_timeout_count = v(Counter::SessionTimeoutCount);
  s.session_abort_count = v(Counter::SessionAbortCount);
  s.current_subscription_count = v(Counter::CurrentSubscriptionCount);
  s.cumulated_subscription_count = v(Counter::CumulatedSubscriptionCount);
  s.publishing_interval_count = v(Counter::PublishingIntervalCount);
  s.security_rejected_requests_count = v(Counter::SecurityRejectedRequestsCount);
  s.rejected_requests_count = v(Counter::RejectedRequestsCount);
  return s;
}

std::optional<DataValue> ServerDiagnostics::summary_node_value(std::uint32_t node_id) const {
  // Node ids of the twelve member variables, in counter order.
  static constexpr std::array<std::uint32_t, kCounterCount> kNodes = {2276, 2277, 2278, 2279, 3705, 2281,
                                                                     2282, 2285, 2286, 2284, 2287, 2288};
  if (node_id == 2275) {
    DateTime latest = counters_[0].last_change();
    for (std::size_t i = 1; i < kCounterCount; ++i) {
      DateTime t = counters_[i].last_change();
      if (!(t < latest)) latest = t;
    }
    DataValue v;
    v.value = tarnwick_types::Variant(tarnwick_types::ExtensionObject::from(summary()));
    v.source_timestamp = latest;
    v.server_timestamp = latest;
    return v;
  }
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    if (kNodes[i] == node_id) return counters_[i].data_value();
  }
  return std::nullopt;
}

void record_rejected_request(const ServerDiagnostics& diagnostics, StatusCode status) {
  if (!diagnostics.enabled() || !status.is_bad()) return;
  diagnostics.increment(Counter::RejectedRequestsCount);
  auto code = status.bits() & 0xFFFF0000u;
  if (code == StatusCode::BadSecurityChecksFailed.bits() || code == StatusCode::BadSessionIdInvalid.bits() ||
      code == StatusCode::BadUserAccessDenied.bits()) {
    diagnostics.increment(Counter::SecurityRejectedRequestsCount);
  }
}

ServerStatus::ServerStatus(tarnwick_types::BuildInfo build_info) {
  status_.build_info = std::move(build_info);
  status_.state = tarnwick_types::ServerState::Shutdown;
}

void ServerStatus::set_state(tarnwick_types::ServerState state) {
  std::lock_guard lock(mutex_);
  status_.state = state;
}

void ServerStatus::set_start_time(DateTime start) {
  std::lock_guard lock(mutex_);
  status_.start_time = start;
}

DateTime ServerStatus::start_time() const {
  std::lock_guard lock(mutex_);
  return status_.start_time;
}

tarnwick_types::ServerStatusDataType ServerStatus::snapshot() {
  std::lock_guard lock(mutex_);
  status_.current_time = DateTime::now();
  return status_;
}

tarnwick_types::ServerStatusDataType ServerStatus::record() const {
  std::lock_guard lock(mutex_);
  return status_;
}

DataValue ServerStatus::status_value() {
  DataValue v;
  v.value = tarnwick_types::Variant(tarnwick_types::ExtensionObject::from(snapshot()));
  v.source_timestamp = DateTime::now();
  v.server_timestamp = v.source_timestamp;
  return v;
}

DataValue ServerStatus::current_time_value() {
  DataValue v;
  DateTime now = DateTime::now();
  v.value = tarnwick_types::Variant(now);
  v.source_timestamp = now;
  v.server_timestamp = now;
  return v;
}

std::optional<DataValue> ServerStatus::seconds_till_shutdown_value() const {
  std::lock_guard lock(mutex_);
  if (!shutdown_announced_) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  std::uint32_t seconds = 0;
  if (now < shutdown_deadline_) {
    seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(shutdown_deadline_ - now).count());
  }
  DataValue v;
  v.value = tarnwick_types::Variant(seconds);
  v.source_timestamp = DateTime::now();
  v.server_timestamp = v.source_timestamp;
  return v;
}

std::optional<DataValue> ServerStatus::shutdown_reason_value() const {
  std::lock_guard lock(mutex_);
  if (!shutdown_announced_) return std::nullopt;
  DataValue v;
  v.value = tarnwick_types::Variant(shutdown_reason_);
  v.source_timestamp = shutdown_announced_at_;
  v.server_timestamp = shutdown_announced_at_;
  return v;
}

void ServerStatus::announce_shutdown(tarnwick_types::LocalizedText reason,
                                     std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  shutdown_announced_ = true;
  shutdown_reason_ = std::move(reason);
  shutdown_deadline_ = deadline;
  shutdown_announced_at_ = DateTime::now();
}

}  // namespace tarnwick_server
