/*
 * Carries out history commands against a connected OPC UA session, one server page per command. A
 * command task waits for its connection, sends one HistoryRead request for one node, has the reply
 * judged into a HistoryStep, and answers under its request id. When the server returns a
 * continuation point, the answer carries a cursor with the node, the details and that point, which
 * is what a later read or release needs. A transport or decoding failure becomes a Failed answer,
 * while the node's own status travels inside the normal answer.
 */
#include "history/history.hpp"

#include <fmt/format.h>

#include "opc_engine/convert.hpp"
#include "subscriptions/glue.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;

namespace {

// Gives the numeric part of the aggregate's node id; history_read_details pairs it with namespace
// 0. A value outside the enumerators falls through to the Average id.
std::uint32_t aggregate_node(Aggregate a) {
  switch (a) {
    case Aggregate::Average: return 2342;
    case Aggregate::Minimum: return 2346;
    case Aggregate::Maximum: return 2347;
    case Aggregate::Interpolative: return 2341;
    case Aggregate::Count: return 2352;
    case Aggregate::TimeAverage: return 2343;
  }
  return 2342;
}

}  // namespace

// Raw details are tried first; otherwise the variant must hold ProcessedDetails, since std::get
// throws on a mismatch.
tt::HistoryReadDetails history_read_details(const HistoryDetails& d) {
  if (const auto* raw = std::get_if<RawDetails>(&d)) {
    tt::ReadRawModifiedDetails r;
    r.is_read_modified = false;
    r.start_time = tt::DateTime::from_ticks(raw->start.ticks);
    r.end_time = tt::DateTime::from_ticks(raw->end.ticks);
    r.num_values_per_node = raw->max_values;
    r.return_bounds = raw->return_bounds;
    return tt::HistoryReadDetails(std::move(r));
  }
  const auto& p = std::get<ProcessedDetails>(d);
  tt::ReadProcessedDetails r;
  r.start_time = tt::DateTime::from_ticks(p.start.ticks);
  r.end_time = tt::DateTime::from_ticks(p.end.ticks);
  r.processing_interval = p.interval_ms;
  // The protocol expects one aggregate per node read, and history_read_step sends a single node,
  // so the list has one entry.
  r.aggregate_type = std::vector<tt::NodeId>{tt::NodeId(0, aggregate_node(p.aggregate))};
  r.aggregate_configuration.use_server_capabilities_defaults = true;
  return tt::HistoryReadDetails(std::move(r));
}

// A Bad node status is not an error here: it is copied into the step, and the caller passes it on
// with whatever samples came.
std::expected<HistoryStep, StackError> judge_history_results(std::vector<tt::HistoryReadResult>& results,
                                                             const tt::EncodingContext& ctx) {
  if (results.empty()) return std::unexpected(StackError::of("HistoryRead returned no result", status::BadUnknownResponse));
  auto& first = results.front();
  HistoryStep step;
  step.status = StatusCode{first.status_code.bits()};
  if (first.continuation_point.value()) step.continuation_point = *first.continuation_point.value();
  const auto* data = first.history_data.as<tt::HistoryData>();
  // A null body means the server sent no data and yields an empty step; a body that is present but
  // not HistoryData is an error.
  if (!data && !first.history_data.is_null()) {
    // The page came but could not be read: saying "no values, Good" would be untrue.
    const auto& body = *first.history_data.body;
    return std::unexpected(StackError::of(
        fmt::format("the server's history page ({} bytes, encoding {}) could not be decoded; its values are not "
                    "shown. Try a shorter range or fewer values per page.",
                    body.byte_len(ctx), body.binary_encoding_id().fmt_text()),
        status::BadDecodingError));
  }
  if (data && data->data_values) {
    step.samples.reserve(data->data_values->size());
    for (const auto& dv : *data->data_values) step.samples.push_back(stack_data_value_to_model(dv, ctx));
  }
  return step;
}

// The references must outlive the suspension, which holds because both tasks await this call
// directly on their own parameters. The span over id stays valid as id lives in the coroutine
// frame.
asio::awaitable<std::expected<HistoryStep, StackError>> history_read_step(tarnwick_client::Session& session,
                                                                          const NodeId& node,
                                                                          const HistoryDetails& details,
                                                                          const opc_core::Bytes& point, bool release) {
  tt::HistoryReadValueId id;
  id.node_id = node_id_to_stack(node);
  // A null continuation point starts a new read, while a filled one resumes after the previous
  // page.
  id.continuation_point = point.empty() ? tt::ByteString::null() : tt::ByteString(point);
  auto read = co_await session.services().history_read(history_read_details(details), tt::TimestampsToReturn::Source,
                                                       release, std::span<const tt::HistoryReadValueId>(&id, 1));
  if (!read) co_return std::unexpected(glue_error(read.error()));
  co_return judge_history_results(*read, session.encoding_context());
}

// Parameters are taken by value because the coroutine can suspend and outlive the caller's
// arguments.
asio::awaitable<void> run_history_read(RequestContext ctx, RequestId request, NodeId node, HistoryDetails details,
                                       opc_core::Bytes continuation_point) {
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    ctx.outstanding->answer(request, answer::Failed{ready.error()});
    co_return;
  }
  auto handle = *ready;
  auto step = co_await history_read_step(*handle->session, node, details, continuation_point, false);
  handle.reset();
  if (!step) {
    ctx.outstanding->answer(request, answer::Failed{step.error()});
    co_return;
  }
  answer::History page;
  page.values = std::move(step->samples);
  page.node = node;
  page.details = details;
  page.status = step->status;
  // No cursor on the page means there is nothing left to fetch. The node and details were copied
  // into the page above, not moved, because the cursor needs them too.
  if (!step->continuation_point.empty()) {
    page.cursor = HistoryCursor{node, details, std::move(step->continuation_point)};
  }
  ctx.outstanding->answer(request, std::move(page));
}

// Repeats the cursor's read with the release flag set, so the server frees the continuation point;
// samples in the step are ignored.
asio::awaitable<void> run_history_release(RequestContext ctx, RequestId request, HistoryCursor cursor) {
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    ctx.outstanding->answer(request, answer::Failed{ready.error()});
    co_return;
  }
  auto handle = *ready;
  auto step = co_await history_read_step(*handle->session, cursor.node, cursor.details, cursor.continuation_point, true);
  handle.reset();
  if (!step) {
    ctx.outstanding->answer(request, answer::Failed{step.error()});
    co_return;
  }
  ctx.outstanding->answer(request, answer::HistoryReleased{step->status});
}

}  // namespace opc_engine::detail
