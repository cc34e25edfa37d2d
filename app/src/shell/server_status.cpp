/*
 * Turns the raw values of a server status read into a ServerOverview and moves the answer of such
 * a read into the connection view. The small helpers look a node up by id, drop values with a Bad
 * status and convert the rest to optionals, so one missing value does not spoil the whole
 * overview. merge_server_summary drives this: it waits for the answer, gives up after a deadline,
 * or decodes and stores the result, clearing the request once the outcome is known.
 */
#include "lumvar/app/shell/server_status.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell {

namespace {

using opc_core::EngineScalar;

// Takes the first item for the node in namespace 0. The top bit of the status marks Bad, so an
// Uncertain value still counts, as does one with no status. The pointer comes from the item's own
// value, so use it only while items is alive.
const EngineScalar* present(const std::vector<opc_engine::ValueItem>& items, std::uint32_t id) {
  const opc_core::NodeId node{0, id};
  for (const auto& item : items) {
    if (item.node != node) continue;
    if (item.value.status && (item.value.status->code & 0x8000'0000u) != 0) return nullptr;
    return item.value.value ? item.value.value->scalar() : nullptr;
  }
  return nullptr;
}

std::optional<double> number(const EngineScalar* s) {
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        // bool is an arithmetic type in C++, so it is shut out by hand; otherwise true would read
        // as 1.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return std::nullopt;
        }
      },
      s->base());
}

std::optional<std::string> text(const EngineScalar* s) {
  if (!s) return std::nullopt;
  // The string alternative is itself optional: a null string gives nothing, an empty one is
  // returned as it is.
  if (const auto* str = std::get_if<std::optional<std::string>>(&s->base()); str && *str) return **str;
  if (const auto* lt = std::get_if<opc_core::LocalizedText>(&s->base()); lt && lt->text) return *lt->text;
  return std::nullopt;
}

std::optional<std::int64_t> unix_ms(const EngineScalar* s) {
  const auto* dt = s ? std::get_if<opc_core::DateTime>(&s->base()) : nullptr;
  if (!dt) return std::nullopt;
  // Ticks are 100 ns steps since 1601. Dividing by 10000 gives milliseconds and the constant is
  // the gap to 1970, so 116444736000000000 ticks give 0.
  return dt->ticks / 10000 - 11644473600000LL;
}

std::optional<std::uint32_t> u32(const EngineScalar* s) {
  const auto n = number(s);
  // The range check must come before the cast, since casting an out-of-range double to an integer
  // is undefined. A fraction is cut off: 1.9 gives 1.
  if (!n || !std::isfinite(*n) || *n < 0 || *n > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> first_text_of_array(const std::vector<opc_engine::ValueItem>& items, std::uint32_t id) {
  const opc_core::NodeId node{0, id};
  for (const auto& item : items) {
    if (item.node != node || !item.value.value) continue;
    if (item.value.status && (item.value.status->code & 0x8000'0000u) != 0) return std::nullopt;
    const auto* a = item.value.value->array();
    if (!a || !a->values || a->values->empty()) return std::nullopt;
    return text(&a->values->front());
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::uint32_t>& server_overview_nodes() {
  static const std::vector<std::uint32_t> nodes = {2259,  2258,  2257,  2267,  2255,  2254,  2261,  2262,  2263,
                                                   2264,  2265,  2272,  2294,  11705, 11707, 11710, 11709, 11714,
                                                   12165, 2277,  2278,  2279,  2281,  2285,  2288};
  return nodes;
}

ServerOverview server_overview_from_values(const std::vector<opc_engine::ValueItem>& items, double round_trip_ms,
                                           std::int64_t answered_wall_ms) {
  static constexpr const char* kStates[] = {"Running",  "Failed", "NoConfiguration",   "Suspended",
                                            "Shutdown", "Test",   "CommunicationFault"};
  ServerOverview o;
  o.current_time_ms = unix_ms(present(items, 2258));
  // The text table has seven entries for codes 0 to 6, so these tests guard the index; a code of
  // 2.5 or 7 leaves both state fields untouched.
  if (const auto state = number(present(items, 2259)); state && *state >= 0 && *state <= 6 && std::floor(*state) == *state) {
    o.state_text = kStates[static_cast<int>(*state)];
    o.running = *state == 0;
  }
  o.application_uri = first_text_of_array(items, 2254);
  if (const auto* s = present(items, 2294)) {
    if (const auto* b = std::get_if<bool>(&s->base())) o.diagnostics_enabled = *b;
  }
  o.start_time_ms = unix_ms(present(items, 2257));
  // NaN passes through clamp unchanged and has no valid cast, so it is dropped first; 300 becomes
  // 255.
  if (const auto level = number(present(items, 2267)); level && !std::isnan(*level)) {
    o.service_level = static_cast<std::uint8_t>(std::clamp(*level, 0.0, 255.0));
  }
  o.product_name = text(present(items, 2261));
  o.manufacturer_name = text(present(items, 2263));
  o.product_uri = text(present(items, 2262));
  o.software_version = text(present(items, 2264));
  o.build_number = text(present(items, 2265));
  static constexpr std::pair<const char*, std::uint32_t> kLimits[] = {
      {"MaxNodesPerRead", 11705},       {"MaxNodesPerWrite", 11707},         {"MaxNodesPerBrowse", 11710},
      {"MaxNodesPerMethodCall", 11709}, {"MaxMonitoredItemsPerCall", 11714}, {"MaxNodesPerHistoryReadData", 12165}};
  // Each limit gets its row even when the server gave no value, so the list keeps its length and
  // order.
  for (const auto& [name, id] : kLimits) o.operation_limits.push_back({name, u32(present(items, id))});
  if (const auto rate = number(present(items, 2272)); rate && std::isfinite(*rate)) o.min_sample_rate_ms = *rate;
  struct CounterNode {
    const char* label;
    const char* sub_label;
    std::uint32_t id;
  };
  static constexpr CounterNode kCounters[] = {{"Sessions", "current", 2277},
                                              {"Cumulated sessions", "since start", 2278},
                                              {"Security rejected sessions", "bad certificate or token", 2279},
                                              {"Session timeouts", "", 2281},
                                              {"Subscriptions", "current", 2285},
                                              {"Rejected requests", "", 2288}};
  // Unlike a limit, a counter that is missing or unreadable is stored as 0.
  for (const auto& c : kCounters) o.diagnostics.push_back({c.label, c.sub_label, u32(present(items, c.id)).value_or(0)});
  o.round_trip_ms = std::max(0.0, round_trip_ms);
  if (o.current_time_ms) {
    // Assumes the server read its clock halfway through the round trip. With a server time of
    // 10000, a round trip of 40 and an answer at 10015, the offset is 10000 + 20 - 10015 = 5 ms,
    // so the server is ahead.
    o.clock_offset_ms = static_cast<double>(*o.current_time_ms) + o.round_trip_ms / 2 - static_cast<double>(answered_wall_ms);
  }
  return o;
}

// Returns true only when it changed the view. With no request open, or one still within its
// deadline, it leaves everything alone and can be called again.
bool merge_server_summary(ConnectionView& view, const opc_engine::EngineShared& shared,
                          std::chrono::steady_clock::time_point now) {
  if (!view.server_summary_request) return false;
  const auto sent = view.server_summary_request->sent;
  const auto it = shared.answers.find(view.server_summary_request->request);
  if (it == shared.answers.end()) {
    if (now - sent <= kServerSummaryDeadline) return false;
    view.server_summary_request.reset();
    view.server_summary = summary::Failed{fmt::format("The server did not answer the status read within {} s.",
                                                      kServerSummaryDeadline.count())};
    return true;
  }
  view.server_summary_request.reset();
  const auto& entry = it->second;
  if (const auto* f = opc_engine::failed(entry.answer)) {
    view.server_summary = summary::Failed{opc_core::fmt_status_error(f->error.message, f->error.status)};
  } else if (const auto* values = std::get_if<opc_engine::answer::Values>(&entry.answer)) {
    // The steady clock measures the trip, so a wall clock adjustment in between cannot distort it;
    // the wall time serves the offset.
    const double rtt = std::chrono::duration<double, std::milli>(entry.at - sent).count();
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.wall.time_since_epoch()).count();
    ServerOverview o = server_overview_from_values(values->items, rtt, wall_ms);
    o.received_at = entry.at;
    view.server_summary = std::move(o);
  } else {
    view.server_summary = summary::Failed{"unexpected answer"};
  }
  return true;
}

}  // namespace lumvar::app::shell
