// Browse, BrowseNext, TranslateBrowsePathsToNodeIds, RegisterNodes and UnregisterNodes. None of
// these knows a node: each offers its work to the node managers in list order.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "browse_names.hpp"
#include "lumvar/log.hpp"
#include "services/frame.hpp"
#include "tarnwick/crypto/symmetric.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/nodes/type_tree.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

BrowseNode BrowseNode::from_description(const BrowseDescription& d, std::size_t max_references,
                                        std::size_t input_index) {
  BrowseNode node;
  node.node_id = d.node_id;
  node.reference_type_id = d.reference_type_id;
  node.include_subtypes = d.include_subtypes;
  node.browse_direction = d.browse_direction;
  node.node_class_mask = d.node_class_mask & 0xFFU;
  node.result_mask = d.result_mask & 0x3FU;
  node.max_references = max_references;
  node.input_index = input_index;
  return node;
}

namespace {

constexpr std::size_t kNoManager = static_cast<std::size_t>(-1);

// One node of a Browse or BrowseNext request on its way through the managers.
struct BrowseWork {
  BrowseNode node;
  // Described references that did not fit yet; handed out before any manager is asked again.
  std::deque<ReferenceDescription> ready;
  // Where the browse resumes (kNoManager: nowhere) and the manager's state for it.
  std::size_t resume = kNoManager;
  ContinuationPoint resume_state;
  bool done = false;
  // Nothing of the node handed out before this call.
  bool fresh = true;
};

// What a Browse or BrowseNext answer of `nodes` results holds besides their references: the
// header, and each result's status, continuation point and list of references.
std::size_t browse_answer_frame(std::size_t nodes) {
  static const EncodingContext context;
  BrowseResult one;
  one.continuation_point = ByteString(std::vector<std::uint8_t>(6));
  one.references.emplace();
  BrowseResponse response;
  response.response_header = response_header(0);
  response.results = std::vector<BrowseResult>(nodes, one);
  return tarnwick_core::ResponseMessage(std::move(response)).byte_len(context);
}

// The least a reference takes in an answer, whatever the result mask leaves out of it.
std::size_t least_reference_bytes() {
  static const EncodingContext context;
  static const std::size_t bytes = ReferenceDescription{}.byte_len(context);
  return bytes;
}

BrowseContinuationPoint point_of(const BrowseNode& node);

// What the browse continuation points of all sessions may still hold together when a request
// begins (before a BrowseNext takes its points, whose bytes are as good as held again).
struct PointRoom {
  std::optional<std::size_t> free;
};

PointRoom point_room(const ServiceRequest& request) {
  if (!request.session) return {};
  return PointRoom{request.session->browse_room()};
}

// What the references the nodes of a request still owe may hold behind their points; 0: no
// bound. It is the room less a point for each node (each holds its node's description), so that
// every node that waits keeps its point.
std::size_t kept_room(const PointRoom& room, std::span<const BrowseWork> works) {
  if (!room.free) return 0;
  std::size_t points = 0;
  for (const auto& w : works) points += held_bytes(point_of(w.node));
  // Nothing more fits (0 would be no bound): the nodes are still begun, each point asking the
  // largest holder to give way as it is stored.
  return *room.free > points ? *room.free - points : 1;
}

// The room of a request of `nodes` nodes: the answer within one page, and the references its
// nodes still owe within `kept` (what points may still hold: more could not be stored).
BrowseBudget browse_budget(const ServiceRequest& request, std::size_t nodes, std::size_t kept) {
  const std::size_t bound = services::page_bound(request);
  std::size_t answer = 0;
  if (bound != 0) {
    const std::size_t frame = browse_answer_frame(nodes);
    answer = bound > frame ? bound - frame : 1;
  }
  return BrowseBudget(answer, kept);
}

BrowseContinuationPoint point_of(const BrowseNode& node) {
  BrowseContinuationPoint point;
  point.node_id = node.node_id;
  point.reference_type_id = node.reference_type_id;
  point.max_references = node.max_references;
  point.browse_direction = node.browse_direction;
  point.node_class_mask = node.node_class_mask;
  point.result_mask = node.result_mask;
  point.include_subtypes = node.include_subtypes;
  point.status = node.status;
  return point;
}

// Keeps where `w` goes on behind a point in its result. A point costs the same whether its node
// was begun or waits, so a point that finds no room, no session holding more giving way to it, is
// answered BadNoContinuationPoints: waiting would need the same room.
void keep_point(SessionServiceState* session, BrowseWork& w, std::size_t managers, BrowseResult& result) {
  BrowseNode& node = w.node;
  BrowseContinuationPoint point = point_of(node);
  point.ready = std::move(w.ready);
  point.state = std::move(w.resume_state);
  point.node_manager_index = w.resume == kNoManager ? managers : w.resume;
  point.untouched = w.fresh && node.references.empty();
  SessionServiceState::Refused refused = SessionServiceState::Refused::No;
  auto id = session ? session->store_browse(std::move(point), &refused) : std::nullopt;
  if (id) {
    result.continuation_point = std::move(*id);
  } else {
    result.status_code = StatusCode::BadNoContinuationPoints;
  }
}

// Offers the unfinished nodes to each manager in turn, resolves the references into other
// managers' namespaces, and answers every node in its slot. A node that stopped early keeps one
// continuation point holding where its walk goes on: the manager and that manager's place in the
// node, and what of the last page's references into other namespaces did not fit. False, storing no point, when the
// answer had no room for a single reference: every later page would be as empty.
asio::awaitable<bool> run_browse(const NodeManagers& managers, const std::shared_ptr<const RequestContextShared>& ctx,
                                 std::string_view span, std::vector<BrowseWork>& works,
                                 std::vector<BrowseResult>& results, const BrowseBudget& budget) {
  const std::size_t n = managers.size();
  for (auto& w : works) {
    w.node.take_from(w.ready);
    if ((w.node.is_full() || !w.ready.empty()) &&
        (!w.ready.empty() || w.node.input_continuation_point || w.node.start_node_manager < n)) {
      // Already full from what the last call owed: the managers are not asked this time.
      w.done = true;
      w.resume = w.node.start_node_manager < n ? w.node.start_node_manager : kNoManager;
      w.resume_state = std::move(w.node.input_continuation_point);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<BrowseNode*> active;
    bool waiting = false;
    for (auto& w : works) {
      if (w.done) continue;
      if (w.node.start_node_manager <= i) {
        active.push_back(&w.node);
      } else {
        waiting = true;
      }
    }
    if (active.empty()) {
      if (!waiting) break;
      continue;
    }
    NodeManager& manager = *managers[i];
    LUMVAR_DEBUG(services::kViewTarget, span, lumvar::log::field("node_manager", manager.name()));
    RequestContext context(ctx, i);
    OpResult r = co_await manager.browse(context, active);
    for (auto& w : works) {
      if (w.done || w.node.start_node_manager > i) continue;
      if (!r && manager.owns_node(w.node.node_id)) w.node.status = r.error();
      if (r && w.node.postponed) {
        // Not begun here for want of room: the next call starts at this manager.
        w.done = true;
        w.resume = i;
        w.resume_state = std::move(w.node.input_continuation_point);
        continue;
      }
      // A state is only ever meant for the manager that made it.
      w.node.input_continuation_point.reset();
      if (w.node.next_continuation_point) {
        w.done = true;
        w.resume = i;
        w.resume_state = std::move(w.node.next_continuation_point);
      } else if (w.node.at_limit()) {
        w.done = true;
        w.resume = i + 1 < n ? i + 1 : kNoManager;
      }
    }
  }

  // References into other managers' namespaces, described by their owners in one round.
  std::unordered_map<NodeId, std::uint32_t> wanted;
  for (auto& w : works) {
    for (auto& e : w.node.external_references) wanted[e.target.node_id] |= w.node.result_mask;
  }
  std::unordered_map<NodeId, NodeDescription> described;
  if (!wanted.empty()) {
    std::vector<ExternalReferenceRequest> requests;
    requests.reserve(wanted.size());
    for (auto& [id, mask] : wanted) requests.emplace_back(id, mask);
    co_await resolve_external_references(managers, ctx, requests);
    for (auto& req : requests) {
      if (req.result) described.emplace(req.node_id, std::move(*req.result));
    }
  }
  {
    // The same view of the types the managers browsed with.
    const auto tree = RequestContext(ctx).type_tree_for_user();
    for (auto& w : works) w.node.finish_external_references(*tree, described, w.ready);
  }
  if (budget.answer.nothing_fits()) co_return false;

  auto* session = ctx->session.get();
  // Nodes resumed keep their points first: the bytes they held were theirs before this call, and
  // a node begun now that finds no room can still wait.
  for (const bool fresh : {false, true}) {
    for (auto& w : works) {
      if (w.fresh != fresh) continue;
      BrowseNode& node = w.node;
      BrowseResult& result = results[node.input_index];
      result.status_code = node.status;
      if (!w.ready.empty() || w.resume != kNoManager) keep_point(session, w, n, result);
      result.references = std::move(node.references);
    }
  }
  co_return true;
}

std::size_t per_node_limit(std::uint32_t requested, std::uint32_t server_limit) {
  if (server_limit == 0) return requested == 0 ? std::numeric_limits<std::size_t>::max() : requested;
  return (requested != 0 && requested < server_limit) ? requested : server_limit;
}

}  // namespace

asio::awaitable<ServiceResponse> handle_browse(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<BrowseRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  const auto& limits = request.server->limits;
  if (auto bad = services::check_operations(req->nodes_to_browse, limits.max_nodes_per_browse))
    co_return services::fault(request, *bad);
  if (!req->view.view_id.is_null() || req->view.timestamp != DateTime()) {
    LUMVAR_INFO(services::kViewTarget, "Browse request ignored because view was specified (views not supported)");
    co_return services::fault(request, StatusCode::BadViewIdUnknown);
  }
  const std::size_t max_refs =
      per_node_limit(req->requested_max_references_per_node, limits.max_references_per_browse_node);
  std::vector<BrowseWork> works(req->nodes_to_browse->size());
  for (std::size_t i = 0; i < works.size(); ++i)
    works[i].node = BrowseNode::from_description((*req->nodes_to_browse)[i], max_refs, i);
  const PointRoom room = point_room(request);
  const std::size_t kept = kept_room(room, works);
  BrowseBudget budget = browse_budget(request, works.size(), kept);
  for (auto& w : works) w.node.budget = &budget;
  std::vector<BrowseResult> results(works.size());
  if (!co_await run_browse(managers, ctx, "Browse", works, results, budget))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  BrowseResponse response;
  response.results = std::move(results);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_browse_next(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<BrowseNextRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->continuation_points, request.server->limits.max_nodes_per_browse))
    co_return services::fault(request, *bad);

  const auto& ids = *req->continuation_points;
  // A point is gone once taken, so an answer refused for its size is refused before: room for
  // every result and, unless the points are only released, for one reference at least.
  const std::size_t bound = services::page_bound(request);
  const std::size_t least = req->release_continuation_points
                                ? services::status_answer_bytes<BrowseNextResponse>(ids.size())
                                : browse_answer_frame(ids.size()) + least_reference_bytes();
  if (bound != 0 && least > bound) co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<BrowseResult> results(ids.size());
  std::vector<BrowseWork> works;
  const PointRoom room = point_room(request);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto point = request.session ? request.session->take_browse(ids[i]) : std::nullopt;
    if (!point) {
      results[i].status_code = StatusCode::BadContinuationPointInvalid;
      continue;
    }
    if (req->release_continuation_points) {
      results[i].status_code = StatusCode::Good;
      continue;
    }
    BrowseWork& w = works.emplace_back();
    BrowseNode& node = w.node;
    node.node_id = std::move(point->node_id);
    node.reference_type_id = std::move(point->reference_type_id);
    node.input_continuation_point = std::move(point->state);
    node.max_references = point->max_references;
    node.input_index = i;
    node.start_node_manager = point->node_manager_index;
    node.browse_direction = point->browse_direction;
    node.node_class_mask = point->node_class_mask;
    node.result_mask = point->result_mask;
    node.include_subtypes = point->include_subtypes;
    // The node was found when the browse began; resuming at a manager that does not hold it
    // must not turn it unknown.
    node.status = point->status;
    node.external_references = std::move(point->external_references);
    w.ready = std::move(point->ready);
    w.fresh = point->untouched;
  }
  const std::size_t kept = kept_room(room, works);
  BrowseBudget budget = browse_budget(request, ids.size(), kept);
  for (auto& w : works) w.node.budget = &budget;
  if (!works.empty() && !co_await run_browse(managers, ctx, "BrowseNext", works, results, budget))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  BrowseNextResponse response;
  response.results = std::move(results);
  co_return services::respond(request, std::move(response));
}

// ---- TranslateBrowsePathsToNodeIds ----

namespace {

// One request path on its walk: the nodes it reached with the elements walked so far, each once
// however many branches and managers reached it.
struct PathWalk {
  std::span<const RelativePathElement> elements;
  StatusCode status;
  std::vector<NodeId> reached;
};

// What one element of a path reached: the nodes in the order first found, and apart those a
// manager found beyond its own nodes, which their owner has still to recognise by name.
struct StepFound {
  std::vector<NodeId> reached;
  std::unordered_set<NodeId> seen;
  std::vector<std::pair<NodeId, QualifiedName>> crossings;
  std::unordered_set<NodeId> crossed;

  void add(NodeId node) {
    if (seen.insert(node).second) reached.push_back(std::move(node));
  }
  void add_crossing(NodeId node, QualifiedName name) {
    if (!seen.contains(node) && crossed.insert(node).second) crossings.emplace_back(std::move(node), std::move(name));
  }
};

// Hands each manager in turn the items `wanted` picks for it, charging the request a step for
// each. A manager that fails answers with its status the paths that start at a node it owns; a
// node of its met on the way is still followed by the others. False, as soon as it is known, when
// the request has spent what it may cost.
template <class Wanted>
asio::awaitable<bool> offer_path_items(const NodeManagers& managers, const std::shared_ptr<const RequestContextShared>& ctx,
                                       std::vector<BrowsePathItem>& items, PathWalkBudget& budget, Wanted wanted) {
  for (std::size_t i = 0; i < managers.size(); ++i) {
    NodeManager& manager = *managers[i];
    std::vector<BrowsePathItem*> batch;
    for (auto& item : items) {
      if (item.status.is_good() && wanted(manager, item)) batch.push_back(&item);
    }
    if (batch.empty()) continue;
    if (!budget.take(batch.size())) co_return false;
    LUMVAR_DEBUG(services::kViewTarget, "TranslateBrowsePathsToNodeIds", lumvar::log::field("node_manager", manager.name()));
    RequestContext context(ctx, i);
    OpResult r = co_await manager.translate_browse_paths_to_node_ids(context, batch);
    if (!r) {
      for (auto* item : batch) {
        if (item->depth == 0 && manager.owns_node(item->node)) item->status = r.error();
      }
    }
    if (budget.spent()) co_return false;
  }
  co_return true;
}

}  // namespace

// The paths are walked side by side, one element at a time: every node a path reached is handed
// to every manager with the next element (a manager may keep references from nodes of any
// owner), and what they all reach, once each, is where the next element starts. Walked so, a path
// costs at most its elements times the nodes one element can reach, wherever the nodes live; a
// request that would cost the managers more steps than the server allows has its paths still
// walking answered BadQueryTooComplex.
asio::awaitable<ServiceResponse> handle_translate_browse_paths(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<TranslateBrowsePathsToNodeIdsRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->browse_paths,
                                            request.server->limits.max_nodes_per_translate_browse_paths))
    co_return services::fault(request, *bad);

  const auto& paths = *req->browse_paths;
  std::vector<PathWalk> walks(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PathWalk& walk = walks[i];
    const auto& elements = paths[i].relative_path.elements;
    if (!elements || elements->empty()) {
      walk.status = StatusCode::BadNothingToDo;
      continue;
    }
    walk.elements = *elements;
    walk.status = StatusCode::Good;
    for (const auto& e : *elements) {
      if (is_null_name(e.target_name)) walk.status = StatusCode::BadBrowseNameInvalid;
    }
    if (walk.status.is_good()) walk.reached.push_back(paths[i].starting_node);
  }

  PathWalkBudget budget(request.server->limits.max_translate_browse_path_steps);
  for (std::size_t step = 0;; ++step) {
    std::vector<BrowsePathItem> items;
    for (std::size_t i = 0; i < walks.size(); ++i) {
      PathWalk& walk = walks[i];
      if (!walk.status.is_good() || step >= walk.elements.size()) continue;
      for (auto& node : walk.reached) {
        BrowsePathItem& item = items.emplace_back();
        item.node = std::move(node);
        item.path = &walk.elements[step];
        item.path_len = 1;
        item.input_index = i;
        item.depth = step;
        item.status = StatusCode::Good;
        item.budget = &budget;
      }
      walk.reached.clear();
    }
    if (items.empty()) break;

    std::unordered_map<std::size_t, StepFound> found;
    bool within = co_await offer_path_items(managers, ctx, items, budget,
                                            [](const NodeManager&, const BrowsePathItem&) { return true; });
    for (auto& item : items) {
      if (!item.status.is_good()) walks[item.input_index].status = item.status;
      StepFound& f = found[item.input_index];
      for (auto& r : item.results) {
        if (r.unmatched_browse_name) {
          f.add_crossing(std::move(r.node), std::move(*r.unmatched_browse_name));
        } else {
          f.add(std::move(r.node));
        }
      }
    }
    // Nodes reached beyond a manager's own count once their owner knows them by the name.
    std::vector<BrowsePathItem> crossings;
    for (auto& [i, f] : found) {
      for (auto& [node, name] : f.crossings) {
        if (f.seen.contains(node)) continue;
        BrowsePathItem& item = crossings.emplace_back();
        item.node = std::move(node);
        item.unmatched_browse_name = std::move(name);
        item.input_index = i;
        item.depth = step + 1;
        item.status = StatusCode::Good;
        item.budget = &budget;
      }
    }
    if (within && !crossings.empty()) {
      within = co_await offer_path_items(managers, ctx, crossings, budget,
                                         [](const NodeManager& m, const BrowsePathItem& item) {
                                           return item.unmatched_browse_name && m.owns_node(item.node);
                                         });
    }
    for (auto& item : crossings) {
      if (!item.unmatched_browse_name) found[item.input_index].add(std::move(item.node));
    }
    for (auto& [i, f] : found) {
      PathWalk& walk = walks[i];
      if (!within && walk.status.is_good()) walk.status = StatusCode::BadQueryTooComplex;
      if (walk.status.is_good()) walk.reached = std::move(f.reached);
    }
  }

  TranslateBrowsePathsToNodeIdsResponse response;
  response.results.emplace(paths.size());
  for (std::size_t i = 0; i < walks.size(); ++i) {
    auto& r = (*response.results)[i];
    r.status_code = walks[i].status;
    if (!r.status_code.is_good()) continue;
    if (walks[i].reached.empty()) {
      r.status_code = StatusCode::BadNoMatch;
      continue;
    }
    r.targets.emplace();
    for (auto& node : walks[i].reached) {
      BrowsePathTarget t;
      t.target_id = ExpandedNodeId(std::move(node));
      t.remaining_path_index = 0xFFFFFFFFU;
      r.targets->push_back(std::move(t));
    }
  }
  co_return services::respond(request, std::move(response));
}

// ---- RegisterNodes / UnregisterNodes ----

asio::awaitable<ServiceResponse> handle_register_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<RegisterNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_register, request.server->limits.max_nodes_per_register_nodes))
    co_return services::fault(request, *bad);
  std::vector<RegisterNodeItem> items;
  items.reserve(req->nodes_to_register->size());
  for (auto& id : *req->nodes_to_register) items.push_back({std::move(id), false});
  for (std::size_t i = 0; i < managers.size(); ++i) {
    NodeManager& manager = *managers[i];
    std::vector<RegisterNodeItem*> batch;
    for (auto& item : items) {
      if (manager.owns_node(item.node_id)) batch.push_back(&item);
    }
    if (batch.empty()) continue;
    services::trace_manager_call(services::kViewTarget, "RegisterNodes", manager);
    RequestContext context(ctx, i);
    OpResult r = co_await manager.register_nodes(context, batch);
    if (!r) {
      LUMVAR_ERROR(services::kViewTarget,
                   fmt::format("Register nodes failed for node manager {}: {}", manager.name(), r.error().bits()));
      co_return services::fault(request, r.error());
    }
  }
  // One id per requested node, in order: a node nobody registered is used by its own id.
  RegisterNodesResponse response;
  response.registered_node_ids.emplace();
  for (auto& item : items) response.registered_node_ids->push_back(std::move(item.node_id));
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_unregister_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<UnregisterNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_unregister,
                                            request.server->limits.max_nodes_per_register_nodes))
    co_return services::fault(request, *bad);
  for (std::size_t i = 0; i < managers.size(); ++i) {
    NodeManager& manager = *managers[i];
    std::vector<const NodeId*> batch;
    for (auto& id : *req->nodes_to_unregister) {
      if (manager.owns_node(id)) batch.push_back(&id);
    }
    if (batch.empty()) continue;
    services::trace_manager_call(services::kViewTarget, "UnregisterNodes", manager);
    RequestContext context(ctx, i);
    OpResult r = co_await manager.unregister_nodes(context, batch);
    if (!r) {
      LUMVAR_ERROR(services::kViewTarget,
                   fmt::format("Unregister nodes failed for node manager {}: {}", manager.name(), r.error().bits()));
      co_return services::fault(request, r.error());
    }
  }
  co_return services::respond(request, UnregisterNodesResponse{});
}

}  // namespace tarnwick_server
