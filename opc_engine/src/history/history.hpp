#pragma once
// History reads page by page: every page's answer carries the cursor that
// continues it; the engine keeps no state between pages.

#include <asio/awaitable.hpp>

#include "subscriptions/task.hpp"

namespace opc_engine::detail {

// The HistoryRead step: samples, the returned continuation point and the node's status.
struct HistoryStep {
  std::vector<DataValue> samples;
  opc_core::Bytes continuation_point;
  StatusCode status;
};
tarnwick_types::HistoryReadDetails history_read_details(const HistoryDetails& d);
asio::awaitable<std::expected<HistoryStep, StackError>> history_read_step(tarnwick_client::Session& session,
                                                                          const NodeId& node,
                                                                          const HistoryDetails& details,
                                                                          const opc_core::Bytes& point, bool release);
// Judges the client's answer (first result only); values translate against `ctx`, the
// session's namespace table.
std::expected<HistoryStep, StackError> judge_history_results(std::vector<tarnwick_types::HistoryReadResult>& results,
                                                             const tarnwick_types::EncodingContext& ctx);

// One task per command; each ends with exactly one answer under its request id.
asio::awaitable<void> run_history_read(RequestContext ctx, RequestId request, NodeId node, HistoryDetails details,
                                       opc_core::Bytes continuation_point);
asio::awaitable<void> run_history_release(RequestContext ctx, RequestId request, HistoryCursor cursor);

}  // namespace opc_engine::detail
