#pragma once
// The node manager of namespace 0: the in-memory manager over the imported standard address
// space, named "core".

#include <memory>

#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/node_manager/sync_sampler.hpp"

namespace tarnwick_server {

// The Server object's values that exist only when asked for (its status, clock, shutdown
// notice and, while diagnostics are on, the summary counters) reach their monitored items
// through a sampler that polls them; every other Value item keeps the manager's default.
// It also answers the Server object's two subscription methods.
class CoreNodeManagerImpl final : public InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "core"; }
  // The standard namespace at index 0, with numeric identifiers only.
  std::vector<NamespaceRecord> namespaces(const RequestContext& ctx) const override;
  // Lists the configured aggregate functions under HistoryServerCapabilities' AggregateFunctions
  // folder; an entry that is not a standard aggregate function is left out with a warning.
  void init(AddressSpace& space, const ServerContext& context) override;
  // Starts the sampler, at the configured minimum sampling interval, into the server's
  // subscriptions.
  void start(asio::any_io_executor executor, const ServerContext& context) override;
  void stop() override { sampler_->stop(); }

  // The Server object's variables that describe the running server are computed at the read,
  // with the item's index range and the request's timestamps applied; diagnostics only while
  // they are enabled and for users who may read them. Every other value is read as stored.
  asio::awaitable<std::vector<DataValue>> read_values(const RequestContext& ctx, const AddressSpaceLock& space,
                                                      Items<ReadOperation> items, double max_age,
                                                      tarnwick_types::TimestampsToReturn timestamps) override;
  bool reads_values_now() const override { return true; }
  std::vector<DataValue> read_values_now(const RequestContext& ctx, const AddressSpaceLock& space,
                                         Items<ReadOperation> items, double max_age,
                                         tarnwick_types::TimestampsToReturn timestamps) override;
  asio::awaitable<void> create_value_monitored_items(const RequestContext& ctx, const AddressSpaceLock& space,
                                                     Items<CreateMonitoredItem> items) override;
  asio::awaitable<void> modify_monitored_items(const RequestContext& ctx,
                                               std::span<const MonitoredItemUpdate* const> items) override;
  asio::awaitable<void> set_monitoring_mode(const RequestContext& ctx, tarnwick_types::MonitoringMode mode,
                                            std::span<const MonitoredItemRef* const> items) override;
  asio::awaitable<void> delete_monitored_items(const RequestContext& ctx,
                                               std::span<const MonitoredItemRef* const> items) override;
  // The Server object's GetMonitoredItems and ResendData, over the calling session's own
  // subscriptions; any other standard method is not supported.
  asio::awaitable<OpResult> call(const RequestContext& ctx, Items<CallOperation> items) override;
  // Nothing of the standard namespace is written through Write: its values describe the server
  // or are fixed. Each record says why its node refuses (not writable, or not for this user).
  asio::awaitable<OpResult> write(const RequestContext& ctx, AddressSpaceLock& space,
                                  Items<WriteOperation> items) override;

 private:
  // Its task runs from `start` until the manager goes.
  std::shared_ptr<SyncSampler> sampler_ = std::make_shared<SyncSampler>();
};

// Imports the standard address space into a new address space and builds the manager over it.
// `namespaces` is the server's namespace table; the standard namespace is added to it when
// missing.
std::shared_ptr<InMemoryNodeManager> make_core_node_manager(tarnwick_types::NamespaceMap& namespaces);

}  // namespace tarnwick_server
