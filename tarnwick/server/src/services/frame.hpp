#pragma once
// What every service handler shares: the request context, the operation-list checks, the
// split of operation records among node managers and the per-operation diagnostics.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/server/services/services.hpp"

namespace tarnwick_server::services {

inline constexpr std::string_view kAttributeTarget = "tarnwick_server::session::services::attribute";
inline constexpr std::string_view kViewTarget = "tarnwick_server::session::services::view";
inline constexpr std::string_view kMethodTarget = "tarnwick_server::session::services::method";
inline constexpr std::string_view kServicesTarget = "tarnwick_server::session::services";

// The debug line that marks one service call into one manager: the service's name, with the
// manager's name in the `node_manager` field, so a trace shows which manager answered what.
inline void trace_manager_call(std::string_view target, std::string_view service, const NodeManager& manager) {
  LUMVAR_DEBUG(target, service, lumvar::log::field("node_manager", manager.name()));
}

std::shared_ptr<const RequestContextShared> make_context(const ServiceRequest& request);

// Absent or empty: BadNothingToDo; longer than `limit` (0: none): BadTooManyOperations.
template <class T>
std::optional<StatusCode> check_operations(const std::optional<std::vector<T>>& list, std::uint32_t limit) {
  if (!list || list->empty()) return StatusCode::BadNothingToDo;
  if (limit != 0 && list->size() > limit) return StatusCode::BadTooManyOperations;
  return std::nullopt;
}

ServiceResponse fault(const ServiceRequest& request, StatusCode status);

template <class Response>
ServiceResponse respond(const ServiceRequest& request, Response response) {
  response.response_header = response_header(request.request_handle);
  return ServiceResponse{tarnwick_core::ResponseMessage(std::move(response)), request.request_id};
}

// The per-operation diagnostics of a response: absent with a mask of 0, otherwise one entry per
// operation reduced to the operation-level bits of the mask.
std::optional<std::vector<DiagnosticInfo>> operation_diagnostics(
    std::uint32_t mask, std::span<std::optional<DiagnosticInfo>* const> infos);

// Offers each record to the managers in list order; the first manager whose claim accepts it
// takes it. One call per manager with its batch in request order; a failed call writes its
// status into its batch through `on_error`. Each call is traced under the name `service`.
template <class Record, class Claim, class Call, class OnError>
asio::awaitable<void> dispatch_to_node_managers(const NodeManagers& managers,
                                                const std::shared_ptr<const RequestContextShared>& ctx,
                                                std::string_view service, std::vector<Record>& records,
                                                Claim claim, Call call,
                                                OnError on_error) {
  std::vector<Record*> refs;
  refs.reserve(records.size());
  for (auto& r : records) refs.push_back(&r);
  std::size_t start = 0;
  for (std::size_t i = 0; i < managers.size() && start < refs.size(); ++i) {
    const NodeManager& manager = *managers[i];
    std::size_t j = start;
    for (std::size_t k = start; k < refs.size(); ++k) {
      if (claim(manager, *refs[k])) std::swap(refs[k], refs[j++]);
    }
    if (j == start) continue;
    std::span<Record* const> batch(refs.data() + start, j - start);
    start = j;
    trace_manager_call(kServicesTarget, service, *managers[i]);
    RequestContext context(ctx, i);
    OpResult result = co_await call(*managers[i], context, batch);
    if (!result) {
      for (Record* r : batch) on_error(*r, result.error());
    }
  }
}

// The same with calls that answer at once (NodeManager::read_now and its kind).
template <class Record, class Claim, class Call, class OnError>
void dispatch_to_node_managers_now(const NodeManagers& managers, const std::shared_ptr<const RequestContextShared>& ctx,
                                   std::string_view service, std::vector<Record>& records, Claim claim, Call call,
                                   OnError on_error) {
  std::vector<Record*> refs;
  refs.reserve(records.size());
  for (auto& r : records) refs.push_back(&r);
  std::size_t start = 0;
  for (std::size_t i = 0; i < managers.size() && start < refs.size(); ++i) {
    const NodeManager& manager = *managers[i];
    std::size_t j = start;
    for (std::size_t k = start; k < refs.size(); ++k) {
      if (claim(manager, *refs[k])) std::swap(refs[k], refs[j++]);
    }
    if (j == start) continue;
    std::span<Record* const> batch(refs.data() + start, j - start);
    start = j;
    trace_manager_call(kServicesTarget, service, *managers[i]);
    RequestContext context(ctx, i);
    OpResult result = call(*managers[i], context, batch);
    if (!result) {
      for (Record* r : batch) on_error(*r, result.error());
    }
  }
}

}  // namespace tarnwick_server::services
