/*
 * Answers Read requests from the server's own state instead of an address space. call() checks the
 * request as a whole, then asks value_of() for each item and collects one result per item in
 * request order. A bad item fails only its own result, while a missing, empty or oversized list
 * faults the whole call.
 */
#include "tarnwick/server/server_object_services.hpp"

#include "tarnwick/types/extension_object.hpp"

namespace tarnwick_server {

namespace {
constexpr std::uint32_t kValueAttribute = 13;
}

ServerObjectServices::ServerObjectServices(std::shared_ptr<ServerInfo> info, std::vector<std::string> namespace_uris)
    : info_(std::move(info)), namespace_uris_(std::move(namespace_uris)) {}

std::optional<DataValue> ServerObjectServices::value_of(const tarnwick_types::NodeId& node) const {
  // Only numeric ids in namespace 0 are matched: 2258 in namespace 2 is a different node and
  // yields nullopt.
  const auto* id = node.namespace_index == 0 ? node.identifier.numeric() : nullptr;
  if (!id) return std::nullopt;
  // One clock reading fills both timestamps, so they are equal.
  auto stamped = [](tarnwick_types::Variant v) {
    DataValue d;
    d.value = std::move(v);
    d.source_timestamp = DateTime::now();
    d.server_timestamp = d.source_timestamp;
    return d;
  };
  switch (*id) {
    case 2255: {
      std::vector<tarnwick_types::Variant> uris;
      for (const auto& u : namespace_uris_) uris.emplace_back(tarnwick_types::UAString(u));
      // The element type is passed explicitly, so an empty list still has a type.
      return stamped(tarnwick_types::Variant::array_from_values(tarnwick_types::ScalarTypeId::String, std::move(uris)));
    }
    case 2256:
      return info_->status.status_value();
    case 2258:
      return ServerStatus::current_time_value();
    case 2259:
      // Enumerations travel as Int32 in OPC UA, hence the cast.
      return stamped(tarnwick_types::Variant(static_cast<std::int32_t>(info_->status.snapshot().state)));
    case 2992:
      return info_->status.seconds_till_shutdown_value();
    case 2993:
      return info_->status.shutdown_reason_value();
    default:
      return info_->diagnostics.summary_node_value(*id);
  }
}

asio::awaitable<ResponseMessage> ServerObjectServices::call(ServiceCall call) {
  const auto* request = call.request.get_if<tarnwick_types::ReadRequest>();
  if (!request || !request->nodes_to_read || request->nodes_to_read->empty()) {
    co_return fault_response(call.request_handle, StatusCode::BadNothingToDo);
  }
  // A count equal to the limit passes: with 100, 101 items are refused.
  if (request->nodes_to_read->size() > info_->config->operational_limits.max_nodes_per_read) {
    co_return fault_response(call.request_handle, StatusCode::BadTooManyOperations);
  }
  tarnwick_types::ReadResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  std::vector<DataValue> results;
  results.reserve(request->nodes_to_read->size());
  for (const auto& item : *request->nodes_to_read) {
    std::optional<DataValue> value;
    if (item.attribute_id == kValueAttribute) value = value_of(item.node_id);
    // Filling the gap here keeps results aligned with the request and makes the dereference below
    // valid.
    if (!value) {
      DataValue missing;
      missing.status = StatusCode::BadNodeIdUnknown;
      value = std::move(missing);
    }
    results.push_back(std::move(*value));
  }
  response.results = std::move(results);
  co_return ResponseMessage(std::move(response));
}

}  // namespace tarnwick_server
