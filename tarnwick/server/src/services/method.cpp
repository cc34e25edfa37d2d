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

asio::awaitable<ServiceResponse> handle_call(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<CallRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->methods_to_call, request.server->limits.max_nodes_per_method_call))
    co_return services::fault(request, *bad);

  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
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
  // A call no manager took whose object no manager serves names an object that does not exist:
  // that, not the method, is what the caller got wrong. A null object names no node at all.
  auto owned = [&](const NodeId& id) {
    for (const auto& m : managers) {
      if (m->owns_node(id)) return true;
    }
    return false;
  };
  for (auto& op : ops) {
    if (op.status == StatusCode::BadMethodInvalid && !op.object_id.is_null() && !owned(op.method_id) &&
        !owned(op.object_id))
      op.status = StatusCode::BadNodeIdUnknown;
  }

  CallResponse response;
  response.results.emplace();
  std::vector<std::optional<DiagnosticInfo>*> infos;
  for (auto& op : ops) infos.push_back(&op.diagnostic_info);
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  for (auto& op : ops) response.results->push_back(std::move(op).into_result());
  co_return services::respond(request, std::move(response));
}

}  // namespace tarnwick_server
