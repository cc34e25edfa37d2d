#pragma once
// The server overview: one Read of the standard Server nodes, its answer turned into the
// summary the server page draws, and the request that asks for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {

class App;
struct ConnectionView;

struct ServerOverview {
  struct Limit {
    std::string name;
    std::optional<std::uint32_t> value;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Counter {
    std::string label;
    std::string sub_label;
    std::uint32_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
  };
  std::optional<std::int64_t> current_time_ms;  // ms since 1970
  std::string state_text = "Unknown";
  bool running = false;
  std::optional<std::string> application_uri;
  std::optional<bool> diagnostics_enabled;
  std::optional<std::int64_t> start_time_ms;
  std::optional<std::uint8_t> service_level;
  std::optional<std::string> product_name, manufacturer_name, product_uri, software_version, build_number;
  std::vector<Limit> operation_limits;
  double min_sample_rate_ms = 1000;
  std::vector<Counter> diagnostics;
  double round_trip_ms = 0;
  std::optional<double> clock_offset_ms;
  std::chrono::steady_clock::time_point received_at{};
};

namespace summary {
struct NotAsked {};
struct Loading {};
struct Failed {
  std::string text;
};
}  // namespace summary
using ServerSummary = std::variant<summary::NotAsked, summary::Loading, summary::Failed, ServerOverview>;

struct ServerSummaryRequest {
  opc_engine::RequestId request;
  std::chrono::steady_clock::time_point sent;
};

// The Server nodes of namespace 0 whose Value the overview reads, in order.
const std::vector<std::uint32_t>& server_overview_nodes();

// The overview from the read's results; a result that is absent, Bad or of the wrong type
// counts as missing. `answered_wall_ms` is the wall-clock time the answer was stored.
ServerOverview server_overview_from_values(const std::vector<opc_engine::ValueItem>& items, double round_trip_ms,
                                           std::int64_t answered_wall_ms);

// Consumes the answer of the view's overview read; an answer that never comes ends in a
// failure after `kServerSummaryDeadline`. True when the summary changed.
inline constexpr std::chrono::seconds kServerSummaryDeadline{30};
bool merge_server_summary(ConnectionView& view, const opc_engine::EngineShared& shared,
                          std::chrono::steady_clock::time_point now);

}  // namespace lumvar::app::shell
