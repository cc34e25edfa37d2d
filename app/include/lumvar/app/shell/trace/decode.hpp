#pragma once
// The one-line summary of a traced message and the facts the Trace view filters and colours
// by: the subscriptions it is about, its request handle, its status, and whether it is a
// problem or a keep-alive. Pure functions of the message bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc_core/value.hpp"

namespace lumvar::app::shell::trace {

struct TracedSummary {
  std::string summary;
  std::vector<std::uint32_t> subscription_ids;  // may hold one id twice
  std::optional<std::string> detail;            // only for a message that does not decode
  std::optional<std::uint32_t> request_handle;
  std::optional<std::uint32_t> status;  // responses only
  std::optional<std::uint32_t> sequence_number;
  bool problem = false;
  bool keep_alive = false;
};

// The worst status met in a body: the first Bad code, else the first Uncertain one.
struct StatusTally {
  bool found = false;
  std::uint32_t worst = 0;
  std::uint32_t overflows = 0;
};
void collect_worst_status(const opc_core::EngineScalar& value, StatusTally& tally);

// `is_request`: the client sent it.
TracedSummary decode_traced_message(std::span<const std::uint8_t> bytes, bool is_request);

// 0 Publish, 1 Read / Write, 2 Browse / Call, 3 anything else.
std::uint8_t service_group(std::optional<std::string_view> service);

// The limits every traced message is decoded under.
inline constexpr std::uint64_t kTraceMaxString = 1'000'000;
inline constexpr std::uint64_t kTraceMaxArray = 16'777'216;
inline constexpr std::uint64_t kTraceMaxDepth = 32;

}  // namespace lumvar::app::shell::trace
