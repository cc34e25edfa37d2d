// The in-memory node manager: reads, browses, path translation and the checks in front of the
// implementation's hooks.

#include "tarnwick/server/node_manager/memory.hpp"

#include <deque>
#include <mutex>
#include <unordered_set>

#include <asio/this_coro.hpp>

#include "browse_names.hpp"
#include "lumvar/log.hpp"
#include "node_manager/reference_types.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;
using tarnwick_nodes::ReferenceTypeFilter;

namespace {

constexpr std::string_view kMemoryTarget = "tarnwick_server::node_manager::memory";

// Declared ahead of its definition, which sits beside the history checks, because call() and
// write() come before it and use it too.
template <class Item>
OpResult settle(OpResult hook, const std::vector<Item*>& accepted);

// Turns the description of the far node into a reference entry. `d` describes the node at the
// other end, not the one being browsed, and `forward` is seen from the browsed node: a child found
// through an inverse walk to its parent gives the parent's id with is_forward false.
ReferenceDescription describe_reference(const NodeDescription& d, const NodeId& reference_type, bool forward) {
  ReferenceDescription r;
  r.reference_type_id = reference_type;
  r.is_forward = forward;
  r.node_id = d.node_id;
  r.browse_name = d.browse_name;
  r.display_name = d.display_name;
  r.node_class = d.node_class;
  r.type_definition = d.type_definition;
  return r;
}

// Where a browse of a node goes on in this manager's store: just past the last reference the walk
// passed (nothing: from the node's first). What a point costs is this, whatever the node's width.
struct WalkResumes final : ContinuationState {
  explicit WalkResumes(std::optional<tarnwick_nodes::ReferencePosition> at) : after(at) {}
  std::optional<tarnwick_nodes::ReferencePosition> after;
};

// Both parts must match, so "Speed" in namespace 2 and "Speed" in namespace 3 are different names.
bool names_equal(const QualifiedName& a, const QualifiedName& b) {
  return a.namespace_index == b.namespace_index && a.name == b.name;
}

}  // namespace

// Reads the node and its references without locking, so the caller must hold the address space
// lock until it returns. The mask decides just one thing here: whether the type definition is
// looked up, which costs a walk over the node's forward references. The other fields are filled
// whatever the mask says.
NodeDescription describe_node(const AddressSpace& space, const NodeType& node, std::uint32_t result_mask) {
  const auto& n = node.as_node();
  NodeDescription d;
  d.node_id = ExpandedNodeId(n.node_id());
  d.browse_name = n.browse_name();
  d.display_name = n.display_name();
  d.node_class = n.node_class();
  if ((result_mask & browse_mask::kTypeDefinition) &&
      (d.node_class == NodeClass::Object || d.node_class == NodeClass::Variable)) {
    // Only objects and variables get this far. The first HasTypeDefinition reference found wins;
    // with none stored, type_definition keeps its default value.
    if (const auto forward = space.references().get_by_source(n.node_id())) {
      for (const auto& key : *forward) {
        if (key.reference_type == kHasTypeDefinition) {
          d.type_definition = ExpandedNodeId(key.node);
          break;
        }
      }
    }
  }
  return d;
}

// `namespaces_` is read through the member and not the parameter, which has been moved from by
// then. Members are initialised in the order the class declares them, so address_space_ has to
// stay declared before namespaces_. The address space must not be null, as it is dereferenced
// here.
InMemoryNodeManager::InMemoryNodeManager(std::shared_ptr<AddressSpaceLock> address_space,
                                         std::unique_ptr<InMemoryNodeManagerHooks> inner)
    : address_space_(std::move(address_space)), namespaces_(address_space_->space.namespaces()),
      inner_(std::move(inner)) {}

// The implementation fills the address space first and the type tree is loaded from it afterwards,
// so types the hook has just added reach the tree as well. Both steps run under the exclusive
// lock: the hook has to work on the space it is handed and must not lock it again.
asio::awaitable<void> InMemoryNodeManager::init(tarnwick_nodes::DefaultTypeTree& type_tree, ServerContext context) {
  {
    std::unique_lock lock(address_space_->mutex);
    LUMVAR_LOCK_TRACE("__self.address_space write");
    inner_->init(address_space_->space, context);
    address_space_->space.load_into_type_tree(type_tree);
  }
  // Runs once the exclusive lock has been released, so start() and whatever it launches on the
  // executor can take the address space lock themselves, and no lock is held across the co_await.
  inner_->start(co_await asio::this_coro::executor, context);
}

// The default read answers from the stored values and never suspends. The qualified name binds to
// this class's own read_values_now, so a version defined in a derived class would not be consulted
// here.
asio::awaitable<std::vector<DataValue>> InMemoryNodeManagerHooks::read_values(const RequestContext& ctx,
                                                                              const AddressSpaceLock& space,
                                                                              Items<ReadOperation> items, double max_age,
                                                                              TimestampsToReturn timestamps) {
  co_return InMemoryNodeManagerHooks::read_values_now(ctx, space, items, max_age, timestamps);
}

namespace {

// A failed validation becomes a DataValue that carries just the error status, so one bad item does
// not end the batch. The validated node is reached through a pointer into the space, hence the
// caller holds the lock for the whole call.
DataValue value_from_space(const AddressSpace& space, const RequestContext& ctx, const ParsedReadValueId& target,
                           double max_age, TimestampsToReturn timestamps) {
  auto node = validate_node_read(space, ctx, target);
  if (!node) {
    DataValue bad;
    bad.status = node.error();
    return bad;
  }
  return read_node_value(**node, ctx, target, max_age, timestamps);
}

// Pairs results with items by position, so the results must be in item order. The shorter side
// ends the loop: with three items and two results, the third item keeps the result it already had.
void take_values(Items<ReadOperation> values, std::vector<DataValue> results) {
  for (std::size_t i = 0; i < values.size() && i < results.size(); ++i) values[i]->result = std::move(results[i]);
}

}  // namespace

// Returns one value per item in item order, failed ones included, which is what take_values relies
// on. One shared lock covers the whole batch, so no writer that takes the exclusive lock can
// change the space between two of its items.
std::vector<DataValue> InMemoryNodeManagerHooks::read_values_now(const RequestContext& ctx,
                                                                 const AddressSpaceLock& space,
                                                                 Items<ReadOperation> items, double max_age,
                                                                 TimestampsToReturn timestamps) {
  std::vector<DataValue> out;
  out.reserve(items.size());
  std::shared_lock lock(space.mutex);
  for (auto* item : items) out.push_back(value_from_space(space.space, ctx, *item->target, max_age, timestamps));
  return out;
}

// Goes through read_values_now and its vector, then moves the values into the items;
// read_values_from_space stores each result in place instead.
void InMemoryNodeManagerHooks::read_values_now_into(const RequestContext& ctx, const AddressSpaceLock& space,
                                                    Items<ReadOperation> items, double max_age,
                                                    TimestampsToReturn timestamps) {
  take_values(items, read_values_now(ctx, space, items, max_age, timestamps));
}

// Takes the shared lock itself, so it must not be called by a thread that already holds the
// address space exclusively.
void read_values_from_space(const AddressSpaceLock& space, const RequestContext& ctx, Items<ReadOperation> items,
                            double max_age, TimestampsToReturn timestamps) {
  std::shared_lock lock(space.mutex);
  for (auto* item : items) item->result = value_from_space(space.space, ctx, *item->target, max_age, timestamps);
}

namespace {

// Reads every attribute but Value from the address space; the Value reads are left for the hooks:
// `items` itself when every item reads a Value, else the Value items gathered in `values`.
Items<ReadOperation> read_attributes(const AddressSpaceLock& address_space, const RequestContext& ctx,
                                     double max_age, TimestampsToReturn timestamps, Items<ReadOperation> items,
                                     std::vector<ReadOperation*>& values) {
  // Counts the leading run of Value reads. For [Value, BrowseName, Value] it stops at 1: item 0 is
  // copied to `values`, the BrowseName is answered below and item 2 is appended, so the Value
  // reads keep their order. A request of Value reads alone returns here without a copy or a lock.
  std::size_t first_other = 0;
  while (first_other < items.size() && items[first_other]->target->attribute_id == AttributeId::Value) ++first_other;
  if (first_other == items.size()) return items;
  values.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first_other));
  std::shared_lock lock(address_space.mutex);
  const AddressSpace& space = address_space.space;
  for (auto* item : items.subspan(first_other)) {
    if (item->target->attribute_id == AttributeId::Value) {
      values.push_back(item);
      continue;
    }
    item->result = value_from_space(space, ctx, *item->target, max_age, timestamps);
  }
  // Becomes a span over the caller's vector, made after the last push_back so that no reallocation
  // can leave it dangling. The caller has to keep that vector alive and unchanged while it uses
  // the span.
  return values;
}

}  // namespace

// Splits the work in two: read_attributes answers the other attributes and drops its lock on
// return, then the hook is awaited for the Values with no lock held. Failures are recorded in each
// item's result, so the operation as a whole reports success.
asio::awaitable<OpResult> InMemoryNodeManager::read(const RequestContext& ctx, double max_age,
                                                    TimestampsToReturn timestamps, Items<ReadOperation> items) {
  // `values` may point into this vector, so it lives in the coroutine frame, across the co_await.
  std::vector<ReadOperation*> gathered;
  auto values = read_attributes(*address_space_, ctx, max_age, timestamps, items, gathered);
  if (!values.empty()) {
    auto results = co_await inner_->read_values(ctx, *address_space_, values, max_age, timestamps);
    take_values(values, std::move(results));
  }
  co_return OpResult{};
}

// The counterpart of read() for callers that cannot suspend. It makes the same split, but the hook
// stores the results in the items itself and returns none.
OpResult InMemoryNodeManager::read_now(const RequestContext& ctx, double max_age, TimestampsToReturn timestamps,
                                       Items<ReadOperation> items) {
  std::vector<ReadOperation*> gathered;
  auto values = read_attributes(*address_space_, ctx, max_age, timestamps, items, gathered);
  if (!values.empty()) inner_->read_values_now_into(ctx, *address_space_, values, max_age, timestamps);
  return OpResult{};
}

// Each node is handled in turn: mark it known, check the request's room, take up its continuation,
// walk its references until the page is full and save where the walk stopped. The space and type
// tree are held for all the nodes. The body has no co_await, so it cannot suspend while it holds
// them.
asio::awaitable<OpResult> InMemoryNodeManager::browse(const RequestContext& ctx, Items<BrowseNode> nodes) {
  std::shared_lock space_lock(address_space_->mutex);
  const AddressSpace& space = address_space_->space;
  // The handle carries the read lock on the type tree; `tree` is a plain reference into it and is
  // valid just as long as `tree_view` lives.
  const auto tree_view = ctx.type_tree_for_user();
  const tarnwick_nodes::TypeTree& tree = *tree_view;

  for (BrowseNode* node : nodes) {
    if (node->node_id.is_null()) continue;
    // A manager vouches for a node it holds or keeps references of; one that knows nothing of
    // it leaves the status alone, so an unknown node ends BadNodeIdUnknown.
    const bool known = space.node_exists(node->node_id) || space.references().get_by_source(node->node_id) ||
                       space.references().get_by_target(node->node_id);
    if (known) node->status = StatusCode::Good;
    // With the request's room spent the node waits for the next call, its state kept.
    const bool resumes = continuation_as<WalkResumes>(node->input_continuation_point) != nullptr;
    if (known && node->postpone_if_spent(!resumes)) continue;

    // A point holds only where the walk stopped; a state of another kind is not ours, and the
    // node is browsed afresh.
    auto input = std::move(node->input_continuation_point);
    std::optional<tarnwick_nodes::ReferencePosition> after;
    if (const auto* resumed = continuation_as<WalkResumes>(input)) after = resumed->after;

    std::optional<ReferenceTypeFilter> filter;
    if (!node->reference_type_id.is_null()) {
      auto cls = tree.get_node_class(node->reference_type_id);
      if (cls && *cls == NodeClass::ReferenceType) filter = ReferenceTypeFilter{node->reference_type_id, node->include_subtypes};
    }
    auto range = space.find_references(node->node_id, filter, tree, node->browse_direction);
    if (after) range = range.after(*after);
    // The walk stops at the first reference that does not fit; the next page walks on from the
    // last one it passed. References into other managers' namespaces count towards the node's
    // limit as they are met, so what they leave over for the next page is never more than a page.
    bool more = false;
    // Counts local and external references together, since both take room on the same page.
    auto found = [&] { return node->references.size() + node->external_references.size(); };
    for (const auto& ref : range) {
      // Once an external reference is pending, the page is measured here before anything else is
      // looked at. With a limit of 3, two local references and one external one make 3, so the
      // next reference met ends the page. With no external reference pending, add_reference
      // reports the full page instead.
      if (!node->external_references.empty() && found() >= node->max_references) {
        more = true;
        break;
      }
      const NodeId& other = *ref.target;
      const bool forward = ref.direction == tarnwick_nodes::ReferenceDirection::Forward;
      // A null target is logged and passed over. It still moves `after` on, so it neither ends the
      // walk nor turns up again on the next page.
      if (other.is_null()) {
        LUMVAR_WARN(kMemoryTarget, fmt::format("Target node in reference from {} of type {} is null", node->node_id,
                                         *ref.reference_type));
      } else if (const NodeType* target = space.find_node(other)) {
        auto d = describe_reference(describe_node(space, *target, node->result_mask), *ref.reference_type, forward);
        if (node->add_reference(tree, d) == AddReferenceResult::Full) {
          more = true;
          break;
        }
      } else if (!owns_node(other)) {
        // The check at the top of the loop is skipped while no external reference is pending, so
        // the first one has to be measured here. With a limit of 2 and two local references found,
        // it is left for the next page.
        if (found() >= node->max_references) {
          more = true;
          break;
        }
        // Only the id, the type and the direction are known here. The rest of the description has
        // to come from a manager that holds the node, through resolve_external_references.
        node->push_external_reference(PendingExternalReference{ExpandedNodeId(other), *ref.reference_type, forward});
      } else {
        LUMVAR_WARN(kMemoryTarget, fmt::format("Target node {} in reference from {} of type {} does not exist", other,
                                         node->node_id, *ref.reference_type));
      }
      // Each break above jumps past this line, so `after` stays on the last reference that was
      // dealt with. If the page is full at the third of four references, `after` names the second
      // and the next page begins with the third.
      after = ref.position;
    }
    // `after` can still be empty when the very first reference did not fit; the saved state then
    // starts again from the node's first reference. No point is made when the walk reached the
    // end, which is how a finished node is told from an interrupted one.
    if (more) node->next_continuation_point = std::make_unique<WalkResumes>(after);
  }
  co_return OpResult{};
}

// Follows each path level by level: `current` holds the nodes reached so far, and each path
// element replaces it with the matching targets of their references. Targets in other managers'
// namespaces are reported but not followed. The space and type tree stay locked for all the items.
asio::awaitable<OpResult> InMemoryNodeManager::translate_browse_paths_to_node_ids(const RequestContext& ctx,
                                                                                  Items<BrowsePathItem> items) {
  std::shared_lock space_lock(address_space_->mutex);
  const AddressSpace& space = address_space_->space;
  const auto tree_view = ctx.type_tree_for_user();
  const tarnwick_nodes::TypeTree& tree = *tree_view;

  for (BrowsePathItem* item : items) {
    // The starting node came with a browse name nobody has checked yet. The manager holding the
    // node compares it; a null name matches any node. On a match the name is cleared and this
    // manager's index is recorded. Otherwise the item is left as it was, with the name still
    // pending for another manager.
    if (item->unmatched_browse_name) {
      const NodeType* node = space.find_node(item->node);
      if (!node) continue;
      const auto& wanted = *item->unmatched_browse_name;
      if (!is_null_name(wanted) && !names_equal(wanted, node->as_node().browse_name())) continue;
      item->unmatched_browse_name.reset();
      item->node_manager_index = ctx.node_manager_index;
    }
    std::vector<NodeId> current{item->node};
    // The set answers whether a target was already accepted at this depth, while the vector keeps
    // the order of discovery, which a hash set would lose.
    std::unordered_set<NodeId> next;
    std::vector<NodeId> next_order;
    // Counted from the item's own depth, not from zero: with item->depth 1, targets of the first
    // element walked here are reported at depth 2.
    std::size_t depth = item->depth;
    bool spent = false;
    for (const auto& element : item->path_elements()) {
      ++depth;
      std::optional<ReferenceTypeFilter> filter;
      if (!element.reference_type_id.is_null()) filter = ReferenceTypeFilter{element.reference_type_id, element.include_subtypes};
      const auto direction = element.is_inverse ? BrowseDirection::Inverse : BrowseDirection::Forward;
      // Targets outside this manager already reported at this depth, so each is reported once.
      std::unordered_set<NodeId> external;
      for (const NodeId& from : current) {
        // Every stored reference the walk passes over costs the request, whether the filter lets
        // it through or not.
        const auto stored = element.is_inverse ? space.references().get_by_target(from)
                                               : space.references().get_by_source(from);
        if (stored && !item->charge(stored->size())) {
          // The break leaves just the loop over `current`; the flag then ends the loop over the
          // path elements as well. Results added before the room ran out stay in the item.
          spent = true;
          break;
        }
        for (const auto& ref : space.find_references(from, filter, tree, direction)) {
          const NodeId& t = *ref.target;
          // Two nodes of the same level can lead to one target, which is then reported and
          // followed once.
          if (next.contains(t)) continue;
          if (const NodeType* target = space.find_node(t)) {
            if (!is_null_name(element.target_name) && !names_equal(element.target_name, target->as_node().browse_name()))
              continue;
            next.insert(t);
            next_order.push_back(t);
            // Hits on the way are reported too, not just those of the last element; the depth
            // tells them apart.
            item->add_result(t, depth);
          } else if (!owns_node(t) && external.insert(t).second) {
            // The browse name of a node held elsewhere cannot be compared here, so the wanted name
            // goes along with the result, to be checked by whoever holds the node. The target is
            // not put into `next`, so this walk does not go through it.
            item->add_result(t, depth, element.target_name);
          }
        }
      }
      // The set is emptied for each level, so a cycle may lead back to a node at a greater depth.
      // The walk still ends, because it takes at most one step per path element.
      current = std::move(next_order);
      next_order.clear();
      next.clear();
      if (current.empty() || spent) break;
    }
  }
  co_return OpResult{};
}

// Fills in the requests whose node is held here and leaves the others untouched, so a result
// another manager has given is not overwritten with nothing.
asio::awaitable<void> InMemoryNodeManager::resolve_external_references(const RequestContext& ctx,
                                                                       Items<ExternalReferenceRequest> items) {
  (void)ctx;
  std::shared_lock lock(address_space_->mutex);
  const AddressSpace& space = address_space_->space;
  for (auto* request : items) {
    if (const NodeType* node = space.find_node(request->node_id)) {
      request->result = describe_node(space, *node, request->result_mask);
    }
  }
  co_return;
}

namespace {

// Whether the call passes at most as many arguments as the method declares (a method without
// a readable declaration takes the call as it is).
bool arguments_fit(const AddressSpace& space, const NodeId& method, std::size_t passed) {
  const NodeType* declaration = nullptr;
  if (const auto forward = space.references().get_by_source(method)) {
    for (const auto& key : *forward) {
      if (key.reference_type != kHasProperty) continue;
      const NodeType* candidate = space.find_node(key.node);
      if (!candidate) continue;
      const auto& name = candidate->as_node().browse_name();
      // The name has to be in namespace 0; a property called InputArguments in another namespace
      // is not taken for the declaration.
      if (name.namespace_index == 0 && name.name == UAString("InputArguments")) {
        declaration = candidate;
        break;
      }
    }
  }
  // Without an InputArguments property the method declares no inputs, so a single argument is
  // already too many. The lenient `true` returned further down is for a property that exists but
  // cannot be read.
  if (!declaration) return passed == 0;
  const auto* variable = declaration->get_if<tarnwick_nodes::Variable>();
  if (!variable) {
    LUMVAR_WARN(kMemoryTarget, fmt::format("InputArguments for method with ID {} has incorrect node class", method));
    return true;
  }
  const Array* array = variable->value.value ? variable->value.value->get_if<Array>() : nullptr;
  if (!array) {
    LUMVAR_WARN(kMemoryTarget, fmt::format("InputArguments for method with ID {} has incorrect type", method));
    return true;
  }
  const auto* objects = array->get_if<ExtensionObject>();
  // An empty array need not hold extension objects to be valid: it falls through with `declared`
  // at 0. An array with elements of another type cannot be counted, so the call is let through
  // with a warning.
  if (!objects && !array->is_empty()) {
    LUMVAR_WARN(kMemoryTarget, fmt::format("InputArguments for method with ID {} has invalid arguments", method));
    return true;
  }
  std::size_t declared = 0;
  if (objects) {
    for (const auto& o : *objects) {
      if (!o.as<Argument>()) {
        LUMVAR_WARN(kMemoryTarget, fmt::format("InputArguments for method with ID {} has invalid arguments", method));
        return true;
      }
      ++declared;
    }
  }
  // Only an excess is refused. With two declared arguments, calls passing 0, 1 or 2 go on to the
  // hook and one passing 3 does not; too few arguments are not reported here.
  return passed <= declared;
}

}  // namespace

// Checks run in a fixed order and the first that fails sets the status: object known, method
// linked to it, execution allowed, argument count. Operations that pass are gathered and handed to
// the hook together, after the lock is released.
asio::awaitable<OpResult> InMemoryNodeManager::call(const RequestContext& ctx, Items<CallOperation> items) {
  std::vector<CallOperation*> accepted;
  {
    std::shared_lock lock(address_space_->mutex);
    const AddressSpace& space = address_space_->space;
    for (auto* op : items) {
      // An object of this manager's namespaces that it does not hold is unknown; an object of
      // another namespace is its owner's to know, and here only the method decides.
      if (owns_node(op->object_id) && !space.node_exists(op->object_id)) {
        op->status = StatusCode::BadNodeIdUnknown;
        continue;
      }
      // The method has to hang on this very object by a HasComponent reference and be held here as
      // a method node. One that exists but is linked to the object in some other way gets
      // BadMethodInvalid, as an unknown one does.
      bool linked = space.references().has_reference(op->object_id, op->method_id, kHasComponent);
      const NodeType* node = linked ? space.find_node(op->method_id) : nullptr;
      const auto* method = node ? node->get_if<tarnwick_nodes::Method>() : nullptr;
      if (!method) {
        op->status = StatusCode::BadMethodInvalid;
        continue;
      }
      // All three must agree: the method's general flag, its user flag and the access rules for
      // the user of this request.
      if (!method->executable || !method->user_executable || !ctx.access().user_can_execute(ctx.user(), op->method_id)) {
        op->status = StatusCode::BadUserAccessDenied;
        continue;
      }
      if (!arguments_fit(space, op->method_id, op->input_arguments.size())) {
        op->status = StatusCode::BadTooManyArguments;
        continue;
      }
      accepted.push_back(op);
    }
  }
  // The hook is awaited even when every operation was refused, with an empty list, unlike write(),
  // which returns early. `accepted` stays in the coroutine frame, so it outlives the wait.
  co_return settle(co_await inner_->call(ctx, accepted), accepted);
}

// Existence is the one thing checked here. The hook receives operations whose access rights,
// attribute and value this method has not looked at. The address space is passed along unlocked,
// so the hook takes the lock it needs.
asio::awaitable<OpResult> InMemoryNodeManager::write(const RequestContext& ctx, Items<WriteOperation> items) {
  std::vector<WriteOperation*> held;
  {
    std::shared_lock lock(address_space_->mutex);
    for (auto* op : items) {
      if (address_space_->space.node_exists(op->node_id)) {
        held.push_back(op);
      } else {
        op->status = StatusCode::BadNodeIdUnknown;
      }
    }
  }
  if (held.empty()) co_return OpResult{};
  co_return settle(co_await inner_->write(ctx, *address_space_, held), held);
}

namespace {

enum class HistoryKind { Data, Events };

// A hook's failure belongs to the items it was given; the ones the checks refused keep their
// own reason.
template <class Item>
OpResult settle(OpResult hook, const std::vector<Item*>& accepted) {
  // If five items came in, two were refused and the hook then fails, the other three get the
  // hook's error and the two keep theirs. On success the statuses the hook set are left alone.
  if (!hook) {
    for (auto* item : accepted) item->status = hook.error();
  }
  // The failure now sits on the items, so the operation as a whole reports success.
  return OpResult{};
}

// Returns the items the hook may see and sets a status on each of the others. The shared lock ends
// with this function, so the hooks that follow run without it. The node pointers are used only in
// here; what comes back are the callers' own items.
std::vector<HistoryReadOperation*> check_history_reads(const AddressSpaceLock& lock, const RequestContext& ctx,
                                                       Items<HistoryReadOperation> items, HistoryKind kind) {
  std::vector<HistoryReadOperation*> accepted;
  std::shared_lock guard(lock.mutex);
  for (auto* item : items) {
    const NodeType* node = lock.space.find_node(item->node_id);
    if (!node) {
      item->status = StatusCode::BadNodeIdUnknown;
      continue;
    }
    if (kind == HistoryKind::Events) {
      const auto* object = node->get_if<tarnwick_nodes::Object>();
      // Event history belongs to objects whose event notifier has the history-read bit. A
      // variable, or an object without that bit, gets the same "unsupported" status.
      if (!object || !(object->event_notifier & tarnwick_nodes::event_notifier::kHistoryRead)) {
        item->status = StatusCode::BadHistoryOperationUnsupported;
        continue;
      }
    } else {
      if (!node->get_if<tarnwick_nodes::Variable>()) {
        item->status = StatusCode::BadHistoryOperationUnsupported;
        continue;
      }
      // The level is worked out for the user of the request, so the same variable may be readable
      // for one user and denied to another. The node class is checked first: asking for data
      // history of an object is unsupported, not denied.
      if (!(user_access_level(ctx, *node) & tarnwick_nodes::access_level::kHistoryRead)) {
        item->status = StatusCode::BadUserAccessDenied;
        continue;
      }
    }
    accepted.push_back(item);
  }
  return accepted;
}

}  // namespace

// This and the other history reads share one pattern: filter the items, await the matching hook
// with those left, then let settle() place a failure. The hook is called even if none are left.
asio::awaitable<OpResult> InMemoryNodeManager::history_read_raw_modified(const RequestContext& ctx,
                                                                         const ReadRawModifiedDetails& d,
                                                                         Items<HistoryReadOperation> items,
                                                                         TimestampsToReturn ts) {
  auto accepted = check_history_reads(*address_space_, ctx, items, HistoryKind::Data);
  co_return settle(co_await inner_->history_read_raw_modified(ctx, d, accepted, ts), accepted);
}

asio::awaitable<OpResult> InMemoryNodeManager::history_read_processed(const RequestContext& ctx,
                                                                      const ReadProcessedDetails& d,
                                                                      Items<HistoryReadOperation> items,
                                                                      TimestampsToReturn ts) {
  auto accepted = check_history_reads(*address_space_, ctx, items, HistoryKind::Data);
  co_return settle(co_await inner_->history_read_processed(ctx, d, accepted, ts), accepted);
}

asio::awaitable<OpResult> InMemoryNodeManager::history_read_at_time(const RequestContext& ctx,
                                                                    const ReadAtTimeDetails& d,
                                                                    Items<HistoryReadOperation> items,
                                                                    TimestampsToReturn ts) {
  auto accepted = check_history_reads(*address_space_, ctx, items, HistoryKind::Data);
  co_return settle(co_await inner_->history_read_at_time(ctx, d, accepted, ts), accepted);
}

// The one history read that checks for Events, so its items must name objects and not variables.
asio::awaitable<OpResult> InMemoryNodeManager::history_read_events(const RequestContext& ctx, const ReadEventDetails& d,
                                                                   Items<HistoryReadOperation> items,
                                                                   TimestampsToReturn ts) {
  auto accepted = check_history_reads(*address_space_, ctx, items, HistoryKind::Events);
  co_return settle(co_await inner_->history_read_events(ctx, d, accepted, ts), accepted);
}

// Annotations are checked as data: the node must be a variable whose history this user may read.
asio::awaitable<OpResult> InMemoryNodeManager::history_read_annotations(const RequestContext& ctx,
                                                                        const ReadAnnotationDataDetails& d,
                                                                        Items<HistoryReadOperation> items,
                                                                        TimestampsToReturn ts) {
  auto accepted = check_history_reads(*address_space_, ctx, items, HistoryKind::Data);
  co_return settle(co_await inner_->history_read_annotations(ctx, d, accepted, ts), accepted);
}

// The same checks as for history reads, but against the write bits. Each item picks its branch by
// its own is_event, so one request can mix event updates on objects with data updates on
// variables.
asio::awaitable<OpResult> InMemoryNodeManager::history_update(const RequestContext& ctx,
                                                              Items<HistoryUpdateOperation> items) {
  std::vector<HistoryUpdateOperation*> accepted;
  {
    std::shared_lock guard(address_space_->mutex);
    for (auto* item : items) {
      const NodeType* node = address_space_->space.find_node(item->node_id);
      if (!node) {
        item->status = StatusCode::BadNodeIdUnknown;
        continue;
      }
      if (item->is_event) {
        const auto* object = node->get_if<tarnwick_nodes::Object>();
        if (!object || !(object->event_notifier & tarnwick_nodes::event_notifier::kHistoryWrite)) {
          item->status = StatusCode::BadHistoryOperationUnsupported;
          continue;
        }
      } else {
        if (!node->get_if<tarnwick_nodes::Variable>()) {
          item->status = StatusCode::BadHistoryOperationUnsupported;
          continue;
        }
        if (!(user_access_level(ctx, *node) & tarnwick_nodes::access_level::kHistoryWrite)) {
          item->status = StatusCode::BadUserAccessDenied;
          continue;
        }
      }
      accepted.push_back(item);
    }
  }
  co_return settle(co_await inner_->history_update(ctx, accepted), accepted);
}

// The default creation of Value items: one read of all the targets tells which items can exist and
// gives the others their first value. Items beyond the number of values returned are not touched.
asio::awaitable<void> InMemoryNodeManagerHooks::create_value_monitored_items(const RequestContext& ctx,
                                                                             const AddressSpaceLock& space,
                                                                             Items<CreateMonitoredItem> items) {
  // Sized once and not resized, because `refs` holds pointers to its elements.
  std::vector<ReadOperation> reads(items.size());
  std::vector<ReadOperation*> refs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    reads[i].target = items[i]->item_to_monitor;
    refs.push_back(&reads[i]);
  }
  // One read serves all the items, so it asks for both timestamps and not for each item's own
  // timestamps_to_return.
  auto values = co_await read_values(ctx, space, refs, 0.0, TimestampsToReturn::Both);
  for (std::size_t i = 0; i < items.size() && i < values.size(); ++i) {
    // A value without a status counts as Good. Just the three codes below refuse the item; with
    // any other bad status it is still created, and that status reaches it as part of the initial
    // value.
    const StatusCode status = values[i].status.value_or(StatusCode::Good);
    if (status == StatusCode::BadNodeIdUnknown || status == StatusCode::BadUserAccessDenied ||
        status == StatusCode::BadAttributeIdInvalid) {
      items[i]->status = status;
      continue;
    }
    items[i]->initial_value = std::move(values[i]);
    items[i]->status = StatusCode::Good;
  }
}

// Sorts the items three ways. Value items go to the value hook without a check here, event items
// go to the event hook once the node is known to emit events, and items on other attributes are
// finished on the spot. Both hooks run after the lock is released, and each only if it has items.
asio::awaitable<OpResult> InMemoryNodeManager::create_monitored_items(const RequestContext& ctx,
                                                                      Items<CreateMonitoredItem> items) {
  std::vector<CreateMonitoredItem*> values;
  std::vector<CreateMonitoredItem*> events;
  {
    std::shared_lock lock(address_space_->mutex);
    const AddressSpace& space = address_space_->space;
    for (auto* item : items) {
      const auto& target = item->item_to_monitor;
      if (target.attribute_id == AttributeId::Value) {
        values.push_back(item);
        continue;
      }
      auto node = validate_node_read(space, ctx, target);
      if (!node) {
        item->status = node.error();
        continue;
      }
      DataValue value = read_node_value(**node, ctx, target, 0.0, item->timestamps_to_return);
      if (target.attribute_id == AttributeId::EventNotifier) {
        const auto* bits = value.value ? value.value->get_if<std::uint8_t>() : nullptr;
        // The notifier has to be readable as a byte and have the subscribe bit set. A node without
        // the attribute yields no value and so ends in the same refusal as one with the bit clear.
        if (bits && (*bits & tarnwick_nodes::event_notifier::kSubscribeToEvents)) {
          item->status = StatusCode::Good;
          events.push_back(item);
        } else {
          item->status = StatusCode::BadAttributeIdInvalid;
        }
        continue;
      }
      // An attribute the node does not have yields nothing, ever: the item says so.
      if (value.status == StatusCode::BadAttributeIdInvalid) {
        item->status = StatusCode::BadAttributeIdInvalid;
        continue;
      }
      // A bad status other than the one tested above does not stop the creation; it travels in the
      // initial value.
      item->initial_value = std::move(value);
      item->status = StatusCode::Good;
    }
  }
  if (!values.empty()) co_await inner_->create_value_monitored_items(ctx, *address_space_, values);
  if (!events.empty()) co_await inner_->create_event_monitored_items(ctx, events);
  co_return OpResult{};
}

}  // namespace tarnwick_server
