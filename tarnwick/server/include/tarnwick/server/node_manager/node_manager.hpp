#pragma once
// The interface every node manager implements. The server keeps an ordered list of managers
// and hands each the operations on the nodes it owns; an operation a manager does not
// override answers with the default below.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnwick/server/node_manager/context.hpp"
#include "tarnwick/server/node_manager/items.hpp"

namespace tarnwick_server {

// Success, or one status for the whole call; per-item outcomes are in the items.
using OpResult = std::expected<void, StatusCode>;

// One namespace as a manager serves it (the values of a NamespaceMetadata object).
struct NamespaceRecord {
  std::string namespace_uri;
  std::optional<std::string> namespace_version;
  std::optional<tarnwick_types::DateTime> namespace_publication_date;
  std::optional<bool> is_namespace_subset;
  // IdType values: 0 Numeric, 1 String, 2 Guid, 3 Opaque.
  std::optional<std::vector<std::uint32_t>> static_node_id_types;
  std::optional<std::vector<tarnwick_types::NumericRange>> static_numeric_node_id_range;
  std::optional<std::string> static_string_node_id_pattern;
  std::optional<std::vector<tarnwick_types::RolePermissionType>> default_role_permissions;
  std::optional<std::vector<tarnwick_types::RolePermissionType>> default_user_role_permissions;
  std::uint16_t default_access_restrictions = 0;
  std::uint16_t namespace_index = 0;
};

template <class T>
using Items = std::span<T* const>;

class NodeManager {
 public:
  virtual ~NodeManager() = default;

  virtual bool owns_node(const NodeId& id) const = 0;
  // Whether the manager owns every node of namespace `ns` (true) or none (false), when the
  // namespace alone decides; nullopt, the default, has owns_node asked node by node.
  virtual std::optional<bool> owns_namespace(std::uint16_t /*ns*/) const { return std::nullopt; }
  virtual std::string_view name() const = 0;
  virtual bool owns_server_events() const { return false; }
  virtual bool handle_new_node(const ExpandedNodeId& /*parent*/) const { return false; }
  virtual std::vector<NamespaceRecord> namespaces_for_user(const RequestContext& ctx) const = 0;

  // Called once before any service reaches the manager, with the type tree open for writing.
  virtual asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, ServerContext context) = 0;
  // Called once when the server stops: tasks the manager started end.
  virtual void stop() {}

  virtual asio::awaitable<void> resolve_external_references(const RequestContext&,
                                                            Items<ExternalReferenceRequest>) {
    co_return;
  }
  virtual asio::awaitable<OpResult> read(const RequestContext&, double /*max_age*/,
                                         tarnwick_types::TimestampsToReturn, Items<ReadOperation>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  // Whether read_now answers every read of this manager without waiting. Then a Read
  // whose managers all do is served where the request was read, with no task.
  virtual bool reads_now() const { return false; }
  // The same work as read, done at once; only called when reads_now() holds.
  virtual OpResult read_now(const RequestContext&, double /*max_age*/, tarnwick_types::TimestampsToReturn,
                            Items<ReadOperation>) {
    return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> history_read_raw_modified(const RequestContext&,
                                                              const tarnwick_types::ReadRawModifiedDetails&,
                                                              Items<HistoryReadOperation>,
                                                              tarnwick_types::TimestampsToReturn) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> history_read_processed(const RequestContext&,
                                                           const tarnwick_types::ReadProcessedDetails&,
                                                           Items<HistoryReadOperation>,
                                                           tarnwick_types::TimestampsToReturn) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> history_read_at_time(const RequestContext&,
                                                         const tarnwick_types::ReadAtTimeDetails&,
                                                         Items<HistoryReadOperation>,
                                                         tarnwick_types::TimestampsToReturn) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> history_read_events(const RequestContext&,
                                                        const tarnwick_types::ReadEventDetails&,
                                                        Items<HistoryReadOperation>,
                                                        tarnwick_types::TimestampsToReturn) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> history_read_annotations(const RequestContext&,
                                                             const tarnwick_types::ReadAnnotationDataDetails&,
                                                             Items<HistoryReadOperation>,
                                                             tarnwick_types::TimestampsToReturn) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> write(const RequestContext&, Items<WriteOperation>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> history_update(const RequestContext&, Items<HistoryUpdateOperation>) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  virtual asio::awaitable<OpResult> browse(const RequestContext&, Items<BrowseNode>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> translate_browse_paths_to_node_ids(const RequestContext&,
                                                                      Items<BrowsePathItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> register_nodes(const RequestContext&, Items<RegisterNodeItem> items) {
    for (auto* item : items) item->registered = true;
    co_return OpResult{};
  }
  virtual asio::awaitable<OpResult> unregister_nodes(const RequestContext&, std::span<const NodeId* const>) {
    co_return OpResult{};
  }
  virtual asio::awaitable<OpResult> create_monitored_items(const RequestContext&, Items<CreateMonitoredItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<void> modify_monitored_items(const RequestContext&,
                                                       std::span<const MonitoredItemUpdate* const>) {
    co_return;
  }
  virtual asio::awaitable<void> set_monitoring_mode(const RequestContext&, tarnwick_types::MonitoringMode,
                                                    std::span<const MonitoredItemRef* const>) {
    co_return;
  }
  virtual asio::awaitable<void> delete_monitored_items(const RequestContext&,
                                                       std::span<const MonitoredItemRef* const>) {
    co_return;
  }
  virtual asio::awaitable<OpResult> query(const RequestContext&, QueryRequest&) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> call(const RequestContext&, Items<CallOperation>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> add_nodes(const RequestContext&, Items<AddNodeItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> add_references(const RequestContext&, Items<AddReferenceItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> delete_nodes(const RequestContext&, Items<DeleteNodeItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  // Nodes another manager deleted: drop references to them.
  virtual asio::awaitable<void> delete_node_references(const RequestContext&,
                                                       std::span<const DeleteNodeItem* const>) {
    co_return;
  }
  virtual asio::awaitable<OpResult> delete_references(const RequestContext&, Items<DeleteReferenceItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
};

// The server's managers in the order every service consults them.
using NodeManagers = std::vector<std::shared_ptr<NodeManager>>;

// Recovers the concrete manager behind a handle; null when it is of another type.
template <class T>
std::shared_ptr<T> node_manager_as(const std::shared_ptr<NodeManager>& manager) {
  return std::dynamic_pointer_cast<T>(manager);
}

// The namespace records of every manager, in list order.
std::vector<NamespaceRecord> node_managers_namespaces(const NodeManagers& managers, const RequestContext& ctx);

// Asks the owning managers to describe `requests`' targets, one manager after another.
asio::awaitable<void> resolve_external_references(const NodeManagers& managers,
                                                  const std::shared_ptr<const RequestContextShared>& ctx,
                                                  std::span<ExternalReferenceRequest> requests);

}  // namespace tarnwick_server
