// QueryFirst and QueryNext: the request is checked and parsed here, then handed to the node
// managers one after another; what is left over waits in the session behind a continuation point.

#include <shared_mutex>

#include "lumvar/log.hpp"
#include "services/frame.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/query.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {

// Target name under which both query handlers write their log lines.
constexpr std::string_view kQueryTarget = "tarnwick_server::session::services::query";

// What the session keeps between a query's calls.
struct QueryContinuation final : ContinuationState {
  // Only node types that parsed whole get here, since a refused one ends QueryFirst before any
  // manager is asked.
  std::vector<ParsedNodeTypeDescription> node_types;
  tarnwick_nodes::ParsedContentFilter filter;
  // Resume state for the manager at node_manager_index; an EmptyContinuationPoint when that
  // manager has not been asked yet.
  ContinuationPoint state;
  std::size_t node_manager_index = 0;
  // Both limits are already cut to the server's when stored, so QueryNext uses them as they are.
  std::size_t max_data_sets = 0;
  std::size_t max_references = 0;
};

// Outcome of one page. The continuation point is null when no manager is left to ask, when the
// status is bad, or when the point could not be stored.
struct Finished {
  StatusCode status;
  std::vector<QueryDataSet> data_sets;
  ByteString continuation_point;
};

// A request of 0 takes the server's limit. With a server limit of 1000, 0 gives 1000, 50 gives 50
// and 5000 gives 1000.
std::size_t limit_of(std::uint32_t requested, std::uint32_t server_limit) {
  return (requested != 0 && requested < server_limit) ? requested : server_limit;
}

// Turns the state left by run_managers into a page. `position` is the manager called last. The
// node types and filter move into the stored point, so `state` cannot be queried again afterwards.
Finished finish_query(QueryRequest& state, std::size_t position, std::size_t managers, SessionServiceState* session) {
  state.input_continuation_point.reset();
  if (state.status.is_bad()) return Finished{state.status, {}, ByteString()};
  ContinuationPoint keep;
  std::size_t resume = position;
  // A manager that left a point of its own is asked again at the same position. Otherwise the walk
  // goes on at the next one, if there is one: stopping at position 0 of 3 resumes at 1, while
  // stopping at 2 leaves nothing to keep.
  if (state.next_continuation_point) {
    keep = std::move(state.next_continuation_point);
  } else if (position + 1 < managers) {
    keep = std::make_unique<EmptyContinuationPoint>();
    resume = position + 1;
  }
  if (!keep) return Finished{state.status, std::move(state.data_sets), ByteString()};
  auto point = std::make_unique<QueryContinuation>();
  point->node_types = std::move(state.node_types);
  point->filter = std::move(state.filter);
  point->state = std::move(keep);
  point->node_manager_index = resume;
  point->max_data_sets = state.max_data_sets;
  point->max_references = state.max_references;
  auto id = session ? session->store_query(std::move(point)) : std::nullopt;
  // With no session, or with the session at its maximum, the client still gets the data sets found
  // so far, but the status tells it that the rest cannot be fetched.
  if (!id) return Finished{StatusCode::BadNoContinuationPoints, std::move(state.data_sets), ByteString()};
  return Finished{state.status, std::move(state.data_sets), std::move(*id)};
}

// Calls the managers from the state's start; the position of the last one called, or the
// failure of one.
asio::awaitable<std::expected<std::size_t, StatusCode>> run_managers(const NodeManagers& managers,
                                                                     const std::shared_ptr<const RequestContextShared>& ctx,
                                                                     QueryRequest& state, std::string_view span) {
  // Set before the loop so that an empty range of managers still yields a position.
  std::size_t last = state.start_node_manager;
  for (std::size_t i = state.start_node_manager; i < managers.size(); ++i) {
    last = i;
    LUMVAR_DEBUG(kQueryTarget, span, lumvar::log::field("node_manager", managers[i]->name()));
    RequestContext context(ctx, i);
    OpResult r = co_await managers[i]->query(context, state);
    if (!r) co_return std::unexpected(r.error());
    // Breaking leaves `last` at the manager that filled the page, from which finish_query works
    // out where to resume. The data sets are counted over all managers of this page, not per
    // manager.
    if (state.data_sets.size() >= state.max_data_sets || state.next_continuation_point) break;
    if (state.budget && state.budget->spent()) break;
  }
  co_return last;
}

// The room one page leaves the data sets of an answer whose other parts take `frame` bytes (its
// continuation point null), once a point's six bytes are in; unbounded (0) where the page is.
ResponseBudget page_room(const ServiceRequest& request, std::size_t frame) {
  const std::size_t bound = services::page_bound(request);
  frame += 6;
  // A page too small for its frame gets 1 rather than 0, because 0 would lift the bound. A bound
  // of 8192 with a frame of 200 leaves 8192 - 206 = 7986.
  return ResponseBudget(bound == 0 ? 0 : (bound > frame ? bound - frame : 1));
}

}  // namespace

// Parses every node type and the filter before judging any, so a refused request still reports all
// its parsing results. The request is taken by value and so lives in the coroutine's frame, which
// keeps `req` valid across the awaits.
asio::awaitable<ServiceResponse> handle_query_first(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<QueryFirstRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  const auto& limits = request.server->limits;
  // Must stay ahead of the loop below, which dereferences node_types without a test of its own.
  if (auto bad = services::check_operations(req->node_types, limits.max_node_types_per_query))
    co_return services::fault(request, *bad);
  if (!req->view.view_id.is_null() || req->view.timestamp != DateTime()) {
    LUMVAR_INFO(kQueryTarget, "Browse request ignored because view was specified (views not supported)");
    co_return services::fault(request, StatusCode::BadViewIdUnknown);
  }

  QueryRequest state;
  StatusCode overall = StatusCode::Good;
  std::vector<ParsingResult> parsing;
  // The node types are moved out of the request piece by piece, so it cannot be read for them
  // after this loop.
  for (auto& node_type : *req->node_types) {
    ParsedNodeTypeDescription parsed{std::move(node_type.type_definition_node), node_type.include_sub_types, {}};
    std::vector<StatusCode> statuses;
    bool refused = false;
    if (node_type.data_to_return) {
      for (auto& d : *node_type.data_to_return) {
        auto attribute = attribute_id_from_u32(d.attribute_id);
        // The loop goes on after a bad attribute, so the statuses stay in step with the requested
        // entries: a bad second of three gives Good, BadAttributeIdInvalid, Good.
        if (!attribute) {
          refused = true;
          statuses.push_back(StatusCode::BadAttributeIdInvalid);
          continue;
        }
        statuses.push_back(StatusCode::Good);
        parsed.data_to_return.push_back({std::move(d.relative_path), *attribute, std::move(d.index_range)});
      }
    }
    ParsingResult result;
    // One bad attribute refuses the whole node type. Per-attribute statuses are sent only in that
    // case.
    if (refused) {
      result.status_code = StatusCode::BadInvalidArgument;
      result.data_status_codes = std::move(statuses);
      overall = StatusCode::BadInvalidArgument;
    } else {
      result.status_code = StatusCode::Good;
      state.node_types.push_back(std::move(parsed));
    }
    parsing.push_back(std::move(result));
  }

  ContentFilterResult filter_result;
  {
    const auto& tree = request.server->type_tree;
    // The tree is read under a shared lock that this block releases before the managers are
    // awaited, so no lock is held while the coroutine is suspended.
    std::shared_lock lock(tree->mutex);
    auto parsed = tarnwick_nodes::ParsedContentFilter::parse(std::move(req->filter), *tree->tree);
    filter_result = std::move(parsed.result);
    if (parsed.filter) {
      state.filter = std::move(*parsed.filter);
    } else {
      overall = parsed.filter.error();
    }
  }
  // Moves `parsing` and `filter_result` out, so it may run once only; each call is therefore part
  // of a co_return.
  auto respond = [&](StatusCode status, std::vector<QueryDataSet> data_sets, ByteString point) {
    QueryFirstResponse response;
    // A failure without data sets leaves the list null, while a good answer without any carries an
    // empty list.
    if (!data_sets.empty() || status.is_good()) response.query_data_sets = std::move(data_sets);
    response.continuation_point = std::move(point);
    response.parsing_results = std::move(parsing);
    response.filter_result = std::move(filter_result);
    response.response_header = response_header(request.request_handle, status);
    return ServiceResponse{tarnwick_core::ResponseMessage(std::move(response)), request.request_id};
  };
  if (overall.is_bad()) co_return respond(overall, {}, ByteString());

  state.max_data_sets = limit_of(req->max_data_sets_to_return, limits.max_data_sets_per_query);
  state.max_references = limit_of(req->max_references_to_return, limits.max_references_per_query_data_set);
  // Measures the answer with an empty list of data sets. The parsing and filter results are copied
  // here because `respond` still needs the originals.
  auto budget = page_room(request, [&] {
    QueryFirstResponse frame;
    frame.query_data_sets.emplace();
    frame.parsing_results = parsing;
    frame.filter_result = filter_result;
    return services::answer_bytes(std::move(frame));
  }());
  // Points at a local, so the state must not outlive this call; finish_query keeps no budget in
  // the stored point.
  state.budget = &budget;
  auto last = co_await run_managers(managers, ctx, state, "Query");
  // A manager's failure drops the data sets that earlier managers gave for this page.
  if (!last) co_return respond(last.error(), {}, ByteString());
  // Not one data set fits a page: every page after it would be as empty.
  if (budget.nothing_fits()) co_return respond(StatusCode::BadResponseTooLarge, {}, ByteString());
  auto done = finish_query(state, *last, managers.size(), request.session.get());
  co_return respond(done.status, std::move(done.data_sets), std::move(done.continuation_point));
}

// Goes on with a stored query under the limits and filter of its QueryFirst. Whatever is still
// left goes into a new point under a new id.
asio::awaitable<ServiceResponse> handle_query_next(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<QueryNextRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  QueryNextResponse frame;
  frame.query_data_sets.emplace();
  auto budget = page_room(request, services::answer_bytes(std::move(frame)));
  bool found = false;
  // Taking removes the point from the session, so its id works once, and a failure further down
  // ends the query.
  ContinuationPoint taken = request.session ? request.session->take_query(req->continuation_point, &found) : nullptr;
  // A plain pointer into `taken`, which has to stay alive while the fields are moved out.
  auto* point = continuation_as<QueryContinuation>(taken);
  if (!found || !point) co_return services::fault(request, StatusCode::BadContinuationPointInvalid);
  // Nothing more is needed to release: the point has left the session already and dies with
  // `taken`.
  if (req->release_continuation_point) {
    co_return services::respond(request, QueryNextResponse{});
  }
  QueryRequest state;
  state.node_types = std::move(point->node_types);
  state.filter = std::move(point->filter);
  state.max_data_sets = point->max_data_sets;
  state.max_references = point->max_references;
  state.input_continuation_point = std::move(point->state);
  // Managers before this one were finished by earlier calls and are not asked again.
  state.start_node_manager = point->node_manager_index;
  state.budget = &budget;
  auto last = co_await run_managers(managers, ctx, state, "QueryNext");
  if (!last) co_return services::fault(request, last.error());
  if (budget.nothing_fits()) co_return services::fault(request, StatusCode::BadResponseTooLarge);
  auto done = finish_query(state, *last, managers.size(), request.session.get());
  QueryNextResponse response;
  response.query_data_sets = std::move(done.data_sets);
  response.revised_continuation_point = std::move(done.continuation_point);
  response.response_header = response_header(request.request_handle, done.status);
  co_return ServiceResponse{tarnwick_core::ResponseMessage(std::move(response)), request.request_id};
}

}  // namespace tarnwick_server
