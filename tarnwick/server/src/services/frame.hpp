#pragma once
// What every service handler shares: the request context, the operation-list checks, the
// split of operation records among node managers and the per-operation diagnostics.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>
#include <utility>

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

// The bytes an answer may take: the server's largest message, or the client's own bound when
// that is smaller; 0 when neither bounds it.
std::size_t response_bound(const ServiceRequest& request);

// The bytes one page of a service that hands out continuation points may take: the response
// bound, and within it the server's page size (max_page_bytes); 0 when nothing bounds it.
std::size_t page_bound(const ServiceRequest& request);

// The encoded length of `response` with the header a reply carries.
template <class Response>
std::size_t answer_bytes(Response response) {
  // An answer's encoded length does not depend on the channel's namespace table.
  static const tarnwick_types::EncodingContext context;
  response.response_header = response_header(0);
  return tarnwick_core::ResponseMessage(std::move(response)).byte_len(context);
}

// Whether an answer of `bytes` reaches the client, within its own bound. A service that changes
// state asks with the least its answer will be before it changes anything, so that an answer
// refused for its size leaves nothing done.
inline bool answer_fits(const ServiceRequest& request, std::size_t bytes) {
  return request.max_response_size == 0 || bytes <= request.max_response_size;
}

// The same for an answer of one result per operation at its least, a status code or a result
// record with only its status (and, asked for, a diagnostic each).
template <class Response>
std::size_t status_answer_bytes(std::size_t operations, bool diagnostics = false) {
  using Result = typename std::remove_reference_t<decltype(*std::declval<Response&>().results)>::value_type;
  Response least;
  least.results = std::vector<Result>(operations);
  if (diagnostics) least.diagnostic_infos = std::vector<DiagnosticInfo>(operations);
  return answer_bytes(std::move(least));
}
template <class Response>
bool status_answer_fits(const ServiceRequest& request, std::size_t operations, bool diagnostics = false) {
  return request.max_response_size == 0 || answer_fits(request, status_answer_bytes<Response>(operations, diagnostics));
}

template <class Response>
ServiceResponse respond(const ServiceRequest& request, Response response) {
  response.response_header = response_header(request.request_handle);
  return ServiceResponse{tarnwick_core::ResponseMessage(std::move(response)), request.request_id};
}

// The per-operation diagnostics of a response: absent with a mask of 0, otherwise one entry per
// operation reduced to the operation-level bits of the mask.
std::optional<std::vector<DiagnosticInfo>> operation_diagnostics(
    std::uint32_t mask, std::span<std::optional<DiagnosticInfo>* const> infos);

// The records' batches manager by manager: each `next` hands out the records the next manager
// in list order claims among those no earlier manager took.
template <class Record>
class ManagerBatches {
 public:
  ManagerBatches(const NodeManagers& managers, std::vector<Record>& records) : managers_(managers) {
    refs_.reserve(records.size());
    for (auto& r : records) refs_.push_back(&r);
  }

  template <class Claim>
  std::optional<std::pair<std::size_t, std::span<Record* const>>> next(Claim& claim) {
    for (; manager_ < managers_.size() && start_ < refs_.size(); ++manager_) {
      const NodeManager& manager = *managers_[manager_];
      std::size_t j = start_;
      for (std::size_t k = start_; k < refs_.size(); ++k) {
        if (claim(manager, *refs_[k])) std::swap(refs_[k], refs_[j++]);
      }
      if (j == start_) continue;
      std::span<Record* const> batch(refs_.data() + start_, j - start_);
      start_ = j;
      return std::pair{manager_++, batch};
    }
    return std::nullopt;
  }

 private:
  const NodeManagers& managers_;
  std::vector<Record*> refs_;
  std::size_t manager_ = 0;
  std::size_t start_ = 0;
};

// Offers each record to the managers in list order; the first manager whose claim accepts it
// takes it. One call per manager with its batch in request order; a failed call writes its
// status into its batch through `on_error`. Each call is traced under the name `service`.
template <class Record, class Claim, class Call, class OnError>
asio::awaitable<void> dispatch_to_node_managers(const NodeManagers& managers,
                                                const std::shared_ptr<const RequestContextShared>& ctx,
                                                std::string_view service, std::vector<Record>& records,
                                                Claim claim, Call call,
                                                OnError on_error) {
  ManagerBatches<Record> batches(managers, records);
  for (auto b = batches.next(claim); b; b = batches.next(claim)) {
    const std::size_t i = b->first;
    trace_manager_call(kServicesTarget, service, *managers[i]);
    RequestContext context(ctx, i);
    OpResult result = co_await call(*managers[i], context, b->second);
    if (!result) {
      for (Record* r : b->second) on_error(*r, result.error());
    }
  }
}

}  // namespace tarnwick_server::services
