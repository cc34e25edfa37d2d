// AddNodes, AddReferences, DeleteNodes and DeleteReferences: work items handed to the managers
// that own the nodes concerned.

#include "services/frame.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {

// Collects pointers into the items, in item order, so the vector must not be resized while they
// are in use. operation_diagnostics later moves the details out through them.
template <class Item>
std::vector<std::optional<DiagnosticInfo>*> diagnostics_of(std::vector<Item>& items) {
  std::vector<std::optional<DiagnosticInfo>*> out;
  for (auto& i : items) out.push_back(&i.diagnostic_info);
  return out;
}

// The attribute set in `body`, and whether the body was one (an absent body is no set, but
// not a wrong one either).
template <std::size_t I = 1>
bool decode_attributes(ExtensionObject& body, AddNodeAttributes& out) {
  if constexpr (I < std::variant_size_v<AddNodeAttributes>) {
    using T = std::variant_alternative_t<I, AddNodeAttributes>;
    if (auto* set = body.as<T>()) {
      out.template emplace<I>(std::move(*set));
      return true;
    }
    return decode_attributes<I + 1>(body, out);
  } else {
    return false;
  }
}

// The item's status before any manager saw it: the first failing check, in this order.
StatusCode check_add_node(const AddNodesItem& r, const AddNodeAttributes& attributes, StatusCode provisional) {
  const bool typed = r.node_class == NodeClass::Object || r.node_class == NodeClass::Variable;
  // Objects and variables need a type definition, and the other classes must not have one. An
  // Object with a null type compares true with true and is refused; a Method with a null type
  // compares false with true and passes; a Method with a type compares false with false and is
  // refused.
  if (typed == r.type_definition.node_id.is_null()) return StatusCode::BadTypeDefinitionInvalid;
  if (r.parent_node_id.node_id.is_null()) return StatusCode::BadParentNodeIdInvalid;
  if (r.reference_type_id.is_null()) return StatusCode::BadReferenceTypeIdInvalid;
  if (r.node_class == NodeClass::Unspecified) return StatusCode::BadNodeClassInvalid;
  // Attributes that are absent or were not decoded have no class and pass this test. A body of the
  // wrong type is reported through `provisional` instead.
  if (auto cls = node_class_of(attributes); cls && *cls != r.node_class) return StatusCode::BadNodeAttributesInvalid;
  if (r.requested_new_node_id.server_index != 0) return StatusCode::BadNodeIdRejected;
  // Reached only when every check passed. BadNotSupported leaves the item open for a manager,
  // while BadNodeAttributesInvalid keeps it from being offered to one.
  return provisional;
}

// Both sides of a reference item start from the first failing check; `local_only` is the
// check of the target's server.
template <class Request>
StatusCode check_reference(const Request& r, bool local_only) {
  if (local_only) return StatusCode::BadReferenceLocalOnly;
  if (r.reference_type_id.is_null()) return StatusCode::BadReferenceTypeIdInvalid;
  if (r.target_node_id.node_id.is_null()) return StatusCode::BadTargetNodeIdInvalid;
  if (r.source_node_id.is_null()) return StatusCode::BadSourceNodeIdInvalid;
  // This is the passing result: BadNotSupported marks a side as still unanswered, and it is also
  // what the client gets if no manager takes the item.
  return StatusCode::BadNotSupported;
}

// A node that references itself is refused before any manager sees it.
StatusCode check_add_reference(const AddReferencesItem& r) {
  // Either a server URI or a non-zero server index places the target on another server, so both
  // have to be absent for the item to go on.
  StatusCode status = check_reference(r, !r.target_server_uri.is_null() || r.target_node_id.server_index != 0);
  // The comparison runs only for items that passed the other checks, so an earlier error keeps its
  // own status. By then the target's server index is known to be 0, and comparing the node ids
  // alone is enough.
  if (status == StatusCode::BadNotSupported && r.source_node_id == r.target_node_id.node_id)
    return StatusCode::BadInvalidSelfReference;
  return status;
}

// Reference items go, one manager at a time in list order, to the owner of their source and
// to the owner of their target while either side is still unanswered; a failed call answers
// the sides the manager owns.
template <class Item, class Call>
asio::awaitable<void> dispatch_references(const NodeManagers& managers,
                                          const std::shared_ptr<const RequestContextShared>& ctx,
                                          std::string_view service, std::vector<Item>& items, Call call) {
  // The shared dispatcher gives a record to one manager only, but a reference may need two. With
  // the source owned by manager 0 and the target by manager 1, manager 0 can answer the source
  // side, the target side stays BadNotSupported, and manager 1 then receives the same item.
  for (std::size_t i = 0; i < managers.size(); ++i) {
    NodeManager& manager = *managers[i];
    std::vector<Item*> batch;
    for (auto& item : items) {
      // Read afresh for each manager, after the previous call has finished, so an item whose two
      // sides were both answered is not offered again. One open side is enough, so a manager can
      // receive an item whose other side already has its answer.
      const bool open = item.source_status == StatusCode::BadNotSupported ||
                        item.target_status == StatusCode::BadNotSupported;
      // Owning either end qualifies, and an item whose two ends belong to the same manager still
      // enters the batch once.
      if (open && (manager.owns_node(item.request.source_node_id) ||
                   manager.owns_node(item.request.target_node_id.node_id)))
        batch.push_back(&item);
    }
    if (batch.empty()) continue;
    services::trace_manager_call(services::kServicesTarget, service, manager);
    RequestContext context(ctx, i);
    OpResult result = co_await call(manager, context, Items<Item>(batch));
    if (result) continue;
    // The error replaces the status of each side this manager owns, even one answered earlier. A
    // side it does not own keeps its status and, if still open, can go to a later manager.
    for (Item* item : batch) {
      if (manager.owns_node(item->request.source_node_id)) item->source_status = result.error();
      if (manager.owns_node(item->request.target_node_id.node_id)) item->target_status = result.error();
    }
  }
}

// A reference counts as added or removed when either side succeeded.
template <class Item>
StatusCode reference_result(const Item& item) {
  // A source status of BadNodeIdUnknown with a good target status yields the target's status. When
  // both sides failed, the client sees the source's error.
  if (item.source_status.is_good()) return item.source_status;
  if (item.target_status.is_good()) return item.target_status;
  return item.source_status;
}

}  // namespace

// The case numbers are positions in the AddNodeAttributes variant, the same ones decode_attributes
// emplaces by. Reordering the variant without changing this table would make check_add_node
// compare against the wrong class.
std::optional<NodeClass> node_class_of(const AddNodeAttributes& attributes) {
  switch (attributes.index()) {
    case 1: return NodeClass::Object;
    case 2: return NodeClass::Variable;
    case 3: return NodeClass::Method;
    case 4: return NodeClass::ObjectType;
    case 5: return NodeClass::VariableType;
    case 6: return NodeClass::ReferenceType;
    case 7: return NodeClass::DataType;
    case 8: return NodeClass::View;
    default: return std::nullopt;
  }
}

// Works in stages whose order matters: the operation count and the answer size are checked first,
// then each request entry becomes a work item at the same index, then the managers fill in the
// items. Results and diagnostics are both read back in item order, so entry i answers operation i.
asio::awaitable<ServiceResponse> handle_add_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<AddNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_add, request.server->limits.max_nodes_per_node_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  // An answer the client would refuse is refused before anything changes.
  if (!services::status_answer_fits<AddNodesResponse>(request, req->nodes_to_add->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<AddNodeItem> items(req->nodes_to_add->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    item.request = std::move((*req->nodes_to_add)[i]);
    item.return_diagnostics = mask;
    auto& body = item.request.node_attributes;
    // Decoding has to come before check_add_node, which compares the decoded set's class with the
    // requested node class.
    const bool listed = decode_attributes(body, item.attributes);
    // A decoded set or no body at all leaves the item open; a body of any other type marks the
    // attributes as invalid. check_add_node returns this value only if none of its own checks
    // fails first.
    const StatusCode provisional =
        listed || body.is_null() ? StatusCode::BadNotSupported : StatusCode::BadNodeAttributesInvalid;
    // Cleared only after is_null has been read above. From here on the attributes are found in
    // item.attributes alone.
    body = ExtensionObject();
    item.status = check_add_node(item.request, item.attributes, provisional);
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, "AddNodes", items,
      [](const NodeManager& m, const AddNodeItem& item) {
        // Items refused by check_add_node are never claimed, so their first status reaches the
        // client unchanged.
        if (item.status != StatusCode::BadNotSupported) return false;
        const auto& wanted = item.request.requested_new_node_id.node_id;
        // Without a requested id the manager is chosen by the parent node; with one, by who owns
        // that id. An item no manager accepts keeps BadNotSupported.
        return wanted.is_null() ? m.handle_new_node(item.request.parent_node_id) : m.owns_node(wanted);
      },
      [](NodeManager& m, const RequestContext& c, Items<AddNodeItem> batch) { return m.add_nodes(c, batch); },
      [](AddNodeItem& item, StatusCode e) { item.status = e; });
  AddNodesResponse response;
  response.results.emplace();
  for (auto& item : items) {
    AddNodesResult r;
    r.status_code = item.status;
    // The new id is reported only for a good status, so a failed item answers with the default id
    // even if a manager set one.
    if (item.status.is_good()) r.added_node_id = item.result_node_id;
    response.results->push_back(std::move(r));
  }
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

// Follows the stages of handle_add_nodes, but each item carries a source and a target status,
// which dispatch_references fills separately and reference_result folds into one.
asio::awaitable<ServiceResponse> handle_add_references(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<AddReferencesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->references_to_add,
                                            request.server->limits.max_references_per_reference_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  // Comes before the entries are moved into items and before any manager is called, so a refusal
  // here changes nothing.
  if (!services::status_answer_fits<AddReferencesResponse>(request, req->references_to_add->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<AddReferenceItem> items(req->references_to_add->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    item.request = std::move((*req->references_to_add)[i]);
    item.return_diagnostics = mask;
    item.source_status = check_add_reference(item.request);
    // Both sides start equal: a refused item has no open side and reaches no manager, while an
    // accepted one has both open.
    item.target_status = item.source_status;
  }
  co_await dispatch_references(managers, ctx, "AddReferences", items,
                               [](NodeManager& m, const RequestContext& c, Items<AddReferenceItem> batch) {
                                 return m.add_references(c, batch);
                               });
  AddReferencesResponse response;
  response.results.emplace();
  for (auto& item : items) response.results->push_back(reference_result(item));
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

// Goes through the managers three times: the first owner of each node is asked to delete it, nodes
// still unknown are offered to all their owners, and then the deletions are announced to the
// managers that do not own the nodes. Each pass relies on the statuses the one before left in the
// items.
asio::awaitable<ServiceResponse> handle_delete_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<DeleteNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_delete, request.server->limits.max_nodes_per_node_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  if (!services::status_answer_fits<DeleteNodesResponse>(request, req->nodes_to_delete->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<DeleteNodeItem> items(req->nodes_to_delete->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].node_id = std::move((*req->nodes_to_delete)[i].node_id);
    items[i].delete_target_references = (*req->nodes_to_delete)[i].delete_target_references;
    items[i].return_diagnostics = mask;
    // BadNodeIdUnknown serves both as the mark of an open item and as the final answer when no
    // manager owns the node. A null id gets a different status, so every pass skips it.
    items[i].status = items[i].node_id.is_null() ? StatusCode::BadNodeIdInvalid : StatusCode::BadNodeIdUnknown;
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, "DeleteNodes", items,
      [](const NodeManager& m, const DeleteNodeItem& item) {
        return item.status == StatusCode::BadNodeIdUnknown && m.owns_node(item.node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<DeleteNodeItem> batch) { return m.delete_nodes(c, batch); },
      [](DeleteNodeItem& item, StatusCode e) { item.status = e; });
  // What is still unanswered goes to every manager that owns it, in list order, until one of
  // them answers.
  for (std::size_t i = 0; i < managers.size(); ++i) {
    std::vector<DeleteNodeItem*> open;
    for (auto& item : items) {
      // If managers A and B both own a node, the first pass asked only A. When A left the status
      // at BadNodeIdUnknown, this pass asks A again and then B, unless A has answered by then.
      if (item.status == StatusCode::BadNodeIdUnknown && managers[i]->owns_node(item.node_id)) open.push_back(&item);
    }
    if (open.empty()) continue;
    services::trace_manager_call(services::kServicesTarget, "DeleteNodes", *managers[i]);
    RequestContext context(ctx, i);
    OpResult result = co_await managers[i]->delete_nodes(context, Items<DeleteNodeItem>(open));
    if (!result) {
      // An error other than BadNodeIdUnknown closes these items, so later managers are not asked
      // about them.
      for (auto* item : open) item->status = result.error();
    }
  }
  // The other managers drop their references to what was deleted; every manager is told, even
  // of nothing.
  for (std::size_t i = 0; i < managers.size(); ++i) {
    std::vector<const DeleteNodeItem*> deleted;
    for (auto& item : items) {
      // Only successful deletions are announced, and ownership decides who is left out, not which
      // manager did the deleting. With managers A and B and a node owned by A alone, B receives
      // the node and A an empty list.
      if (item.status.is_good() && !managers[i]->owns_node(item.node_id)) deleted.push_back(&item);
    }
    services::trace_manager_call(services::kServicesTarget, "delete node references", *managers[i]);
    RequestContext context(ctx, i);
    // Each manager is awaited in turn and the response is built afterwards, so the client gets its
    // answer only once these calls have finished. The pointers lead into `items`, which must stay
    // in place until then.
    co_await managers[i]->delete_node_references(context, deleted);
  }
  DeleteNodesResponse response;
  response.results.emplace();
  for (auto& item : items) response.results->push_back(item.status);
  // Collected after the last manager call, because operation_diagnostics moves the details out of
  // the items.
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

// Mirrors handle_add_references with a lighter check: a reference from a node to itself is
// accepted here, so one that already exists can be removed.
asio::awaitable<ServiceResponse> handle_delete_references(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<DeleteReferencesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->references_to_delete,
                                            request.server->limits.max_references_per_reference_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  if (!services::status_answer_fits<DeleteReferencesResponse>(request, req->references_to_delete->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<DeleteReferenceItem> items(req->references_to_delete->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    item.request = std::move((*req->references_to_delete)[i]);
    item.return_diagnostics = mask;
    // Only the server index tells whether the target is remote. A non-zero one gives
    // BadReferenceLocalOnly on both sides, and no manager is asked.
    item.source_status = check_reference(item.request, item.request.target_node_id.server_index != 0);
    item.target_status = item.source_status;
  }
  co_await dispatch_references(managers, ctx, "DeleteReferences", items,
                               [](NodeManager& m, const RequestContext& c, Items<DeleteReferenceItem> batch) {
                                 return m.delete_references(c, batch);
                               });
  DeleteReferencesResponse response;
  response.results.emplace();
  // One side removed is enough for a good result, even if the manager of the other side reported
  // an error.
  for (auto& item : items) response.results->push_back(reference_result(item));
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

// Lists the same kinds handle_service has a case for, so the two must change together: a kind
// added only here would be answered there with BadServiceUnsupported.
bool is_node_service(tarnwick_core::RequestMessage::Kind kind) {
  using K = tarnwick_core::RequestMessage::Kind;
  switch (kind) {
    case K::Read: case K::Write: case K::HistoryRead: case K::HistoryUpdate: case K::Call:
    case K::Browse: case K::BrowseNext: case K::TranslateBrowsePathsToNodeIds: case K::RegisterNodes:
    case K::UnregisterNodes: case K::QueryFirst: case K::QueryNext: case K::AddNodes: case K::AddReferences:
    case K::DeleteNodes: case K::DeleteReferences:
      return true;
    default:
      return false;
  }
}

// Picks the handler by message kind and moves the request into it, so the handler's coroutine owns
// the request while it is suspended. The managers are passed by reference and must outlive the
// whole call.
asio::awaitable<ServiceResponse> handle_service(const NodeManagers& managers, ServiceRequest request) {
  using K = tarnwick_core::RequestMessage::Kind;
  switch (request.request.kind()) {
    case K::Read: co_return co_await handle_read(managers, std::move(request));
    case K::Write: co_return co_await handle_write(managers, std::move(request));
    case K::HistoryRead: co_return co_await handle_history_read(managers, std::move(request));
    case K::HistoryUpdate: co_return co_await handle_history_update(managers, std::move(request));
    case K::Call: co_return co_await handle_call(managers, std::move(request));
    case K::Browse: co_return co_await handle_browse(managers, std::move(request));
    case K::BrowseNext: co_return co_await handle_browse_next(managers, std::move(request));
    case K::TranslateBrowsePathsToNodeIds: co_return co_await handle_translate_browse_paths(managers, std::move(request));
    case K::RegisterNodes: co_return co_await handle_register_nodes(managers, std::move(request));
    case K::UnregisterNodes: co_return co_await handle_unregister_nodes(managers, std::move(request));
    case K::QueryFirst: co_return co_await handle_query_first(managers, std::move(request));
    case K::QueryNext: co_return co_await handle_query_next(managers, std::move(request));
    case K::AddNodes: co_return co_await handle_add_nodes(managers, std::move(request));
    case K::AddReferences: co_return co_await handle_add_references(managers, std::move(request));
    case K::DeleteNodes: co_return co_await handle_delete_nodes(managers, std::move(request));
    case K::DeleteReferences: co_return co_await handle_delete_references(managers, std::move(request));
    // No case has moved the request on this path, so the fault can still take its handle and id
    // from it.
    default: co_return services::fault(request, StatusCode::BadServiceUnsupported);
  }
}

}  // namespace tarnwick_server
