// Call: one record per method call, handed to the manager that owns the method.

#include "services/frame.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

CallMethodResult CallOperation::into_result() && {
  CallMethodResult r;
  r.status_code = status;
  if (!input_argument_results.empty()) r.input_argument_results = std::move(input_argument_results);
  if (!output_arguments.empty()) r.output_arguments = std::move(output_arguments);
  return r;
}

namespace {

// A call refused for its method whose object the server does not hold names an object that does
// not exist: that, not the method, is what the caller got wrong. The method's manager knows only
// its own namespaces, so the objects are read as any client would read them, from their owners.
// A null object names no node at all.
asio::awaitable<void> mark_unknown_objects(const NodeManagers& managers, const ServiceRequest& request,
                                           std::vector<CallOperation>& ops) {
  std::vector<CallOperation*> refused;
  std::vector<ReadValueId> objects;
  for (auto& op : ops) {
    if (op.status != StatusCode::BadMethodInvalid || op.object_id.is_null()) continue;
    refused.push_back(&op);
    ReadValueId id = ReadValueId::from_node_id(op.object_id);
    id.attribute_id = static_cast<std::uint32_t>(AttributeId::NodeClass);
    objects.push_back(std::move(id));
  }
  if (refused.empty()) co_return;
  ReadRequest read;
  read.request_header.timestamp = DateTime::now();
  read.timestamps_to_return = TimestampsToReturn::Neither;
  read.nodes_to_read = std::move(objects);
  ServiceRequest inner{tarnwick_core::RequestMessage(std::move(read)), request.request_id, request.request_handle,
                       request.server, request.session, request.user, request.session_id};
  auto answer = co_await handle_read(managers, std::move(inner));
  const auto* values = answer.response.get_if<ReadResponse>();
  if (!values || !values->results || values->results->size() != refused.size()) co_return;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const auto& status = (*values->results)[i].status;
    if (status && *status == StatusCode::BadNodeIdUnknown) refused[i]->status = StatusCode::BadNodeIdUnknown;
  }
}

}  // namespace

asio::awaitable<ServiceResponse> handle_call(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<CallRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->methods_to_call, request.server->limits.max_nodes_per_method_call))
    co_return services::fault(request, *bad);

  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  // The least each call answers, a status and no arguments: an answer the client would refuse
  // even so is refused before any method runs.
  if (!services::status_answer_fits<CallResponse>(request, req->methods_to_call->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<CallOperation> ops(req->methods_to_call->size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto& in = (*req->methods_to_call)[i];
    auto& op = ops[i];
    op.object_id = std::move(in.object_id);
    op.method_id = std::move(in.method_id);
    if (in.input_arguments) op.input_arguments = std::move(*in.input_arguments);
    op.return_diagnostics = mask;
  }
  co_await services::dispatch_to_node_managers(
      managers, ctx, "Call", ops,
      [](const NodeManager& m, const CallOperation& op) {
        return op.status == StatusCode::BadMethodInvalid && m.owns_node(op.method_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<CallOperation> batch) { return m.call(c, batch); },
      [](CallOperation& op, StatusCode e) { op.status = e; });
  co_await mark_unknown_objects(managers, request, ops);

  CallResponse response;
  response.results.emplace();
  std::vector<std::optional<DiagnosticInfo>*> infos;
  for (auto& op : ops) infos.push_back(&op.diagnostic_info);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  for (auto& op : ops) response.results->push_back(std::move(op).into_result());
  co_return services::respond(request, std::move(response));
}

}  // namespace tarnwick_server
