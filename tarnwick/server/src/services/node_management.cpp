// AddNodes, AddReferences, DeleteNodes and DeleteReferences: work items handed to the managers
// that own the nodes concerned.

#include "services/frame.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {

template <class Item>
std::vector<std::optional<DiagnosticInfo>*> diagnostics_of(std::vector<Item>& items) {
  std::vector<std::optional<DiagnosticInfo>*> out;
  for (auto& i : items) out.push_back(&i.diagnostic_info);
  return out;
}

}  // namespace

asio::awaitable<ServiceResponse> handle_add_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<AddNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_add, request.server->limits.max_nodes_per_node_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  std::vector<AddNodeItem> items(req->nodes_to_add->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].request = std::move((*req->nodes_to_add)[i]);
    items[i].return_diagnostics = mask;
    const auto& r = items[i].request;
    if (r.requested_new_node_id.server_index != 0) {
      items[i].status = StatusCode::BadNodeIdRejected;
    } else if (r.parent_node_id.node_id.is_null()) {
      items[i].status = StatusCode::BadParentNodeIdInvalid;
    } else if (r.browse_name.name.is_null() || r.browse_name.name.size() == 0) {
      items[i].status = StatusCode::BadBrowseNameInvalid;
    } else if (r.node_class == NodeClass::Unspecified) {
      items[i].status = StatusCode::BadNodeClassInvalid;
    }
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, items,
      [](const NodeManager& m, const AddNodeItem& item) {
        if (item.status != StatusCode::BadNotSupported) return false;
        const auto& wanted = item.request.requested_new_node_id.node_id;
        return wanted.is_null() ? m.handle_new_node(item.request.parent_node_id) : m.owns_node(wanted);
      },
      [](NodeManager& m, const RequestContext& c, Items<AddNodeItem> batch) { return m.add_nodes(c, batch); },
      [](AddNodeItem& item, StatusCode e) { item.status = e; });
  AddNodesResponse response;
  response.results.emplace();
  for (auto& item : items) {
    AddNodesResult r;
    r.status_code = item.status;
    if (item.status.is_good()) r.added_node_id = item.result_node_id;
    response.results->push_back(std::move(r));
  }
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_add_references(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<AddReferencesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->references_to_add,
                                            request.server->limits.max_references_per_reference_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  std::vector<AddReferenceItem> items(req->references_to_add->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].request = std::move((*req->references_to_add)[i]);
    items[i].return_diagnostics = mask;
    if (items[i].request.source_node_id == items[i].request.target_node_id.node_id) {
      items[i].source_status = StatusCode::BadInvalidSelfReference;
    }
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, items,
      [](const NodeManager& m, const AddReferenceItem& item) {
        return item.source_status == StatusCode::BadNotSupported && m.owns_node(item.request.source_node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<AddReferenceItem> batch) { return m.add_references(c, batch); },
      [](AddReferenceItem& item, StatusCode e) { item.source_status = e; });
  AddReferencesResponse response;
  response.results.emplace();
  for (auto& item : items) {
    response.results->push_back(item.source_status.is_good() ? item.target_status : item.source_status);
  }
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_delete_nodes(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<DeleteNodesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_delete, request.server->limits.max_nodes_per_node_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  std::vector<DeleteNodeItem> items(req->nodes_to_delete->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].node_id = std::move((*req->nodes_to_delete)[i].node_id);
    items[i].delete_target_references = (*req->nodes_to_delete)[i].delete_target_references;
    items[i].return_diagnostics = mask;
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, items,
      [](const NodeManager& m, const DeleteNodeItem& item) {
        return item.status == StatusCode::BadNodeIdUnknown && m.owns_node(item.node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<DeleteNodeItem> batch) { return m.delete_nodes(c, batch); },
      [](DeleteNodeItem& item, StatusCode e) { item.status = e; });
  // The other managers drop their references to what was deleted.
  for (std::size_t i = 0; i < managers.size(); ++i) {
    std::vector<const DeleteNodeItem*> deleted;
    for (auto& item : items) {
      if (item.status.is_good() && !managers[i]->owns_node(item.node_id)) deleted.push_back(&item);
    }
    if (deleted.empty()) continue;
    RequestContext context(ctx, i);
    co_await managers[i]->delete_node_references(context, deleted);
  }
  DeleteNodesResponse response;
  response.results.emplace();
  for (auto& item : items) response.results->push_back(item.status);
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

asio::awaitable<ServiceResponse> handle_delete_references(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<DeleteReferencesRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->references_to_delete,
                                            request.server->limits.max_references_per_reference_management))
    co_return services::fault(request, *bad);
  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  std::vector<DeleteReferenceItem> items(req->references_to_delete->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].request = std::move((*req->references_to_delete)[i]);
    items[i].return_diagnostics = mask;
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, items,
      [](const NodeManager& m, const DeleteReferenceItem& item) {
        return item.source_status == StatusCode::BadNotSupported && m.owns_node(item.request.source_node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<DeleteReferenceItem> batch) {
        return m.delete_references(c, batch);
      },
      [](DeleteReferenceItem& item, StatusCode e) { item.source_status = e; });
  DeleteReferencesResponse response;
  response.results.emplace();
  for (auto& item : items) {
    response.results->push_back(item.source_status.is_good() ? item.target_status : item.source_status);
  }
  auto infos = diagnostics_of(items);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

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
    default: co_return services::fault(request, StatusCode::BadServiceUnsupported);
  }
}

}  // namespace tarnwick_server
