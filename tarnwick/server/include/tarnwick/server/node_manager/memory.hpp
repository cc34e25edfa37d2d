#pragma once
// The generic node manager for namespaces held in memory: it finds nodes in its address space,
// checks each item against the node and the user's rights, answers what the address space alone
// can answer, and hands the rest to its implementation's hooks.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tarnwick/server/address_space/address_space.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace tarnwick_server {

// An address space behind the blocking reader-writer lock its managers share. Only `init`
// holds it across a suspension point, and only for writing before the server serves requests.
struct AddressSpaceLock {
  mutable std::shared_mutex mutex;
  AddressSpace space;
};

// What an implementation of the in-memory manager decides: names, value sources, method calls,
// history and the writes it accepts. Every hook but `name` and `namespaces` has a default.
class InMemoryNodeManagerHooks {
 public:
  virtual ~InMemoryNodeManagerHooks() = default;

  virtual std::string_view name() const = 0;
  virtual std::vector<NamespaceRecord> namespaces(const RequestContext& ctx) const = 0;

  // Runs with the address space write-locked, before its types are loaded into the type tree.
  // Synchronous: no lock is ever held across a suspension.
  virtual void init(AddressSpace&, const ServerContext&) {}
  // Right after `init`, unlocked, on the server's executor: where the implementation's own tasks
  // start.
  virtual void start(asio::any_io_executor, const ServerContext&) {}
  // When the server stops: what `start` started ends.
  virtual void stop() {}
  // One DataValue per Value read, in order. The default answers from the address space.
  virtual asio::awaitable<std::vector<DataValue>> read_values(const RequestContext& ctx, const AddressSpaceLock& space,
                                                              Items<ReadOperation> items, double max_age,
                                                              tarnwick_types::TimestampsToReturn timestamps);
  // Whether read_values_now gives what read_values would, without waiting. Hooks whose
  // read_values answers from memory say so, and their Reads are served with no task.
  virtual bool reads_values_now() const { return false; }
  // The values at once; the default answers from the address space, as read_values does.
  virtual std::vector<DataValue> read_values_now(const RequestContext& ctx, const AddressSpaceLock& space,
                                                 Items<ReadOperation> items, double max_age,
                                                 tarnwick_types::TimestampsToReturn timestamps);
  // What read_values_now answers, written into each item's result. The default takes
  // read_values_now's values; hooks that answer from memory may write the records straight
  // (`read_values_from_space` does the address space's part) and spare the copy.
  virtual void read_values_now_into(const RequestContext& ctx, const AddressSpaceLock& space,
                                    Items<ReadOperation> items, double max_age,
                                    tarnwick_types::TimestampsToReturn timestamps);

  // Sets each Value item's first value and status. The default reads them through
  // `read_values`; an item the read refuses (missing node, no right to read) keeps that Bad
  // status and is fed nothing.
  virtual asio::awaitable<void> create_value_monitored_items(const RequestContext& ctx, const AddressSpaceLock& space,
                                                             Items<CreateMonitoredItem> items);
  virtual asio::awaitable<void> create_event_monitored_items(const RequestContext&, Items<CreateMonitoredItem>) {
    co_return;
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
  virtual asio::awaitable<OpResult> history_read_events(const RequestContext&, const tarnwick_types::ReadEventDetails&,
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
  virtual asio::awaitable<OpResult> history_update(const RequestContext&, Items<HistoryUpdateOperation>) {
    co_return std::unexpected(StatusCode::BadHistoryOperationUnsupported);
  }
  // A hook that changes nodes runs `check_node_write` on each record first.
  virtual asio::awaitable<OpResult> write(const RequestContext&, AddressSpaceLock&, Items<WriteOperation>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
  virtual asio::awaitable<OpResult> register_nodes(const RequestContext&, Items<RegisterNodeItem> items) {
    for (auto* item : items) item->registered = true;
    co_return OpResult{};
  }
  virtual asio::awaitable<OpResult> unregister_nodes(const RequestContext&, std::span<const NodeId* const>) {
    co_return OpResult{};
  }
  // Receives the calls that passed the manager's checks (possibly none).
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
  virtual asio::awaitable<void> delete_node_references(const RequestContext&, std::span<const DeleteNodeItem* const>) {
    co_return;
  }
  virtual asio::awaitable<OpResult> delete_references(const RequestContext&, Items<DeleteReferenceItem>) {
    co_return std::unexpected(StatusCode::BadServiceUnsupported);
  }
};

class InMemoryNodeManager : public NodeManager {
 public:
  // The address space comes filled (by import or builders); the manager keeps a copy of its
  // namespace table.
  InMemoryNodeManager(std::shared_ptr<AddressSpaceLock> address_space, std::unique_ptr<InMemoryNodeManagerHooks> inner);

  const std::shared_ptr<AddressSpaceLock>& address_space() const { return address_space_; }
  InMemoryNodeManagerHooks& inner() { return *inner_; }

  bool owns_node(const NodeId& id) const override { return namespaces_.contains(id.namespace_index); }
  std::optional<bool> owns_namespace(std::uint16_t ns) const override { return namespaces_.contains(ns); }
  std::string_view name() const override { return inner_->name(); }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext& ctx) const override {
    return inner_->namespaces(ctx);
  }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, ServerContext context) override;
  void stop() override { inner_->stop(); }
  asio::awaitable<void> resolve_external_references(const RequestContext& ctx,
                                                    Items<ExternalReferenceRequest> items) override;
  asio::awaitable<OpResult> read(const RequestContext& ctx, double max_age, tarnwick_types::TimestampsToReturn ts,
                                 Items<ReadOperation> items) override;
  bool reads_now() const override { return inner_->reads_values_now(); }
  OpResult read_now(const RequestContext& ctx, double max_age, tarnwick_types::TimestampsToReturn ts,
                    Items<ReadOperation> items) override;
  asio::awaitable<OpResult> browse(const RequestContext& ctx, Items<BrowseNode> nodes) override;
  asio::awaitable<OpResult> translate_browse_paths_to_node_ids(const RequestContext& ctx,
                                                              Items<BrowsePathItem> items) override;
  asio::awaitable<OpResult> call(const RequestContext& ctx, Items<CallOperation> items) override;
  asio::awaitable<OpResult> create_monitored_items(const RequestContext& ctx, Items<CreateMonitoredItem> items) override;
  // A node the address space does not hold is unknown here, whatever the hooks would make of it.
  asio::awaitable<OpResult> write(const RequestContext& ctx, Items<WriteOperation> items) override;
  asio::awaitable<OpResult> history_read_raw_modified(const RequestContext& ctx,
                                                      const tarnwick_types::ReadRawModifiedDetails& d,
                                                      Items<HistoryReadOperation> items,
                                                      tarnwick_types::TimestampsToReturn ts) override;
  asio::awaitable<OpResult> history_read_processed(const RequestContext& ctx, const tarnwick_types::ReadProcessedDetails& d,
                                                   Items<HistoryReadOperation> items,
                                                   tarnwick_types::TimestampsToReturn ts) override;
  asio::awaitable<OpResult> history_read_at_time(const RequestContext& ctx, const tarnwick_types::ReadAtTimeDetails& d,
                                                 Items<HistoryReadOperation> items,
                                                 tarnwick_types::TimestampsToReturn ts) override;
  asio::awaitable<OpResult> history_read_events(const RequestContext& ctx, const tarnwick_types::ReadEventDetails& d,
                                                Items<HistoryReadOperation> items,
                                                tarnwick_types::TimestampsToReturn ts) override;
  asio::awaitable<OpResult> history_read_annotations(const RequestContext& ctx,
                                                     const tarnwick_types::ReadAnnotationDataDetails& d,
                                                     Items<HistoryReadOperation> items,
                                                     tarnwick_types::TimestampsToReturn ts) override;
  asio::awaitable<OpResult> history_update(const RequestContext& ctx, Items<HistoryUpdateOperation> items) override;
  asio::awaitable<OpResult> register_nodes(const RequestContext& ctx, Items<RegisterNodeItem> items) override {
    co_return co_await inner_->register_nodes(ctx, items);
  }
  asio::awaitable<OpResult> unregister_nodes(const RequestContext& ctx, std::span<const NodeId* const> ids) override {
    co_return co_await inner_->unregister_nodes(ctx, ids);
  }
  asio::awaitable<void> modify_monitored_items(const RequestContext& ctx,
                                               std::span<const MonitoredItemUpdate* const> items) override {
    co_await inner_->modify_monitored_items(ctx, items);
  }
  asio::awaitable<void> set_monitoring_mode(const RequestContext& ctx, tarnwick_types::MonitoringMode mode,
                                            std::span<const MonitoredItemRef* const> items) override {
    co_await inner_->set_monitoring_mode(ctx, mode, items);
  }
  asio::awaitable<void> delete_monitored_items(const RequestContext& ctx,
                                               std::span<const MonitoredItemRef* const> items) override {
    co_await inner_->delete_monitored_items(ctx, items);
  }
  asio::awaitable<OpResult> add_nodes(const RequestContext& ctx, Items<AddNodeItem> items) override {
    co_return co_await inner_->add_nodes(ctx, items);
  }
  asio::awaitable<OpResult> add_references(const RequestContext& ctx, Items<AddReferenceItem> items) override {
    co_return co_await inner_->add_references(ctx, items);
  }
  asio::awaitable<OpResult> delete_nodes(const RequestContext& ctx, Items<DeleteNodeItem> items) override {
    co_return co_await inner_->delete_nodes(ctx, items);
  }
  asio::awaitable<void> delete_node_references(const RequestContext& ctx,
                                               std::span<const DeleteNodeItem* const> items) override {
    co_await inner_->delete_node_references(ctx, items);
  }
  asio::awaitable<OpResult> delete_references(const RequestContext& ctx, Items<DeleteReferenceItem> items) override {
    co_return co_await inner_->delete_references(ctx, items);
  }

 private:
  std::shared_ptr<AddressSpaceLock> address_space_;
  std::unordered_map<std::uint16_t, std::string> namespaces_;
  std::unique_ptr<InMemoryNodeManagerHooks> inner_;
};

// The default answer of each Value item from the address space (its Bad status when the node is
// missing or the user may not read it), written into the item's result.
void read_values_from_space(const AddressSpaceLock& space, const RequestContext& ctx, Items<ReadOperation> items,
                            double max_age, tarnwick_types::TimestampsToReturn timestamps);

// How `node` is described in a reference to it (the type definition only with the mask's bit,
// for Objects and Variables).
NodeDescription describe_node(const AddressSpace& space, const NodeType& node, std::uint32_t result_mask);

// The checks before a write: the node exists; the user may write a Variable's value and the
// value's type fits its DataType; other attributes need their WriteMask bit. Changes nothing.
std::expected<NodeType*, StatusCode> check_node_write(AddressSpace& space, const RequestContext& ctx,
                                                      const WriteOperation& op, const tarnwick_nodes::TypeTree& tree);

}  // namespace tarnwick_server
