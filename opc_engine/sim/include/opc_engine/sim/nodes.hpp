/*
 * Answers service calls for the nodes of the plant's namespaces by joining three things: the plant
 * state in SimNodes, an address space with its subscription cache, and an inner in-memory manager.
 * A manager starts as a shell that holds the fault switches, the alarms and the history pacing;
 * init has to run before the pointers it hands out can be used. From then on owns_node decides by
 * namespace index which ids belong here, and the service overrides answer per item. Values the
 * plant produces itself go in through store, beside the client calls.
 */
#pragma once
// The plant's node manager: the plant and DI namespaces with the equipment, variables, methods
// and condition nodes, served by the in-memory manager, with the plant's own writes, method
// calls and history reads.

#include <memory>
#include <set>

#include "opc_engine/sim/alarms.hpp"
#include "opc_engine/sim/model.hpp"
#include "tarnwick/server/node_manager/memory.hpp"

namespace opc_engine::sim {

// The indices are handed back because registration decides them. Zero is the OPC UA base
// namespace, so a zero here means not yet filled in.
struct PlantBuild {
  std::shared_ptr<SimNodes> nodes;
  std::uint16_t plant_ns = 0;
  std::uint16_t di_ns = 0;
};

// Registers the two namespaces in `namespaces` and fills `space` (which gets them too).
PlantBuild sim_build_address_space(tarnwick_types::NamespaceMap& namespaces, tarnwick_server::AddressSpace& space,
                                   std::shared_ptr<FaultCell> faults, const std::shared_ptr<SimAlarms>& alarms);

// The dashed form of a tag: "P101" gives "P-101".
std::string tag_display_form(std::string_view tag);

class SimNodeManager final : public tarnwick_server::NodeManager {
 public:
  // Leaves inner_, space_, cache_, type_tree_ and nodes_ null and owned_ empty, so before init
  // ready() is false and owns_node refuses every id.
  SimNodeManager(std::shared_ptr<FaultCell> faults, std::shared_ptr<SimAlarms> alarms,
                 std::uint32_t history_values_per_turn)
      : faults_(std::move(faults)), alarms_(std::move(alarms)), history_values_per_turn_(history_values_per_turn) {}

  // Set by `init`; null before.
  const std::shared_ptr<SimNodes>& nodes() const { return nodes_; }
  // This and the next two getters return a reference to the member itself; copy the pointer to
  // keep the object alive beyond the manager.
  const std::shared_ptr<tarnwick_server::AddressSpaceLock>& address_space() const { return space_; }
  const std::shared_ptr<tarnwick_server::SubscriptionCache>& subscriptions() const { return cache_; }
  const std::shared_ptr<tarnwick_server::TypeTreeLock>& type_tree() const { return type_tree_; }
  // Looks at inner_ alone and does not check the other pointers.
  bool ready() const { return inner_ != nullptr; }
  // Stores a batch of plant values (value faults applied) and notifies subscriptions.
  void store(ValueBatch batch) const;

  // Compares the namespace index only: with 2 and 3 in owned_, an id in namespace 2 that names no
  // node still counts as owned, and the service itself must report it unknown.
  bool owns_node(const NodeId& id) const override { return owned_.contains(id.namespace_index); }
  std::string_view name() const override { return "opc-lumvar-sim"; }
  std::vector<tarnwick_server::NamespaceRecord> namespaces_for_user(const tarnwick_server::RequestContext&) const override;
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, tarnwick_server::ServerContext context) override;

  using Ctx = tarnwick_server::RequestContext;
  template <class T>
  using Items = tarnwick_server::Items<T>;
  using OpResult = tarnwick_server::OpResult;
  using TTR = tarnwick_types::TimestampsToReturn;

  asio::awaitable<void> resolve_external_references(const Ctx& c, Items<tarnwick_server::ExternalReferenceRequest> i) override;
  // Being a coroutine, it keeps `c` as a reference across suspensions, so the caller must keep the
  // context alive until the awaited call ends; the same holds for the overrides below.
  asio::awaitable<OpResult> read(const Ctx& c, double max_age, TTR t, Items<tarnwick_server::ReadOperation> i) override;
  asio::awaitable<OpResult> history_read_raw_modified(const Ctx& c, const tarnwick_types::ReadRawModifiedDetails& d,
                                                      Items<tarnwick_server::HistoryReadOperation> i, TTR t) override;
  asio::awaitable<OpResult> history_read_processed(const Ctx& c, const tarnwick_types::ReadProcessedDetails& d,
                                                   Items<tarnwick_server::HistoryReadOperation> i, TTR t) override;
  // The plant keeps no history of these kinds; the inner manager still tells unknown nodes apart.
  asio::awaitable<OpResult> history_read_at_time(const Ctx& c, const tarnwick_types::ReadAtTimeDetails& d,
                                                 Items<tarnwick_server::HistoryReadOperation> i, TTR t) override;
  asio::awaitable<OpResult> history_read_events(const Ctx& c, const tarnwick_types::ReadEventDetails& d,
                                                Items<tarnwick_server::HistoryReadOperation> i, TTR t) override;
  asio::awaitable<OpResult> history_read_annotations(const Ctx& c, const tarnwick_types::ReadAnnotationDataDetails& d,
                                                     Items<tarnwick_server::HistoryReadOperation> i, TTR t) override;
  asio::awaitable<OpResult> history_update(const Ctx& c, Items<tarnwick_server::HistoryUpdateOperation> i) override;
  asio::awaitable<OpResult> write(const Ctx& c, Items<tarnwick_server::WriteOperation> i) override;
  asio::awaitable<OpResult> browse(const Ctx& c, Items<tarnwick_server::BrowseNode> i) override;
  asio::awaitable<OpResult> translate_browse_paths_to_node_ids(const Ctx& c, Items<tarnwick_server::BrowsePathItem> i) override;
  asio::awaitable<OpResult> register_nodes(const Ctx& c, Items<tarnwick_server::RegisterNodeItem> i) override;
  asio::awaitable<OpResult> create_monitored_items(const Ctx& c, Items<tarnwick_server::CreateMonitoredItem> i) override;
  // Returns no OpResult, so this call and the two after it cannot report a failure through their
  // result.
  asio::awaitable<void> modify_monitored_items(const Ctx& c,
                                               std::span<const tarnwick_server::MonitoredItemUpdate* const> i) override;
  asio::awaitable<void> set_monitoring_mode(const Ctx& c, tarnwick_types::MonitoringMode m,
                                            std::span<const tarnwick_server::MonitoredItemRef* const> i) override;
  asio::awaitable<void> delete_monitored_items(const Ctx& c,
                                               std::span<const tarnwick_server::MonitoredItemRef* const> i) override;
  asio::awaitable<OpResult> call(const Ctx& c, Items<tarnwick_server::CallOperation> i) override;

 private:
  std::shared_ptr<FaultCell> faults_;
  std::shared_ptr<SimAlarms> alarms_;
  // With 500, a node handing out 1200 values lets other requests run after value 500 and again
  // after value 1000.
  std::uint32_t history_values_per_turn_;
  std::set<std::uint16_t> owned_;
  // Starting values only; the indices that count are those registration gives in PlantBuild.
  std::uint16_t plant_ns_ = kPlantNamespace;
  std::uint16_t di_ns_ = 3;
  std::shared_ptr<SimNodes> nodes_;
  std::shared_ptr<tarnwick_server::AddressSpaceLock> space_;
  std::shared_ptr<tarnwick_server::SubscriptionCache> cache_;
  std::shared_ptr<tarnwick_server::TypeTreeLock> type_tree_;
  // Declared last, so it is destroyed first, while the space, cache and type tree pointers above
  // are still held.
  std::unique_ptr<tarnwick_server::InMemoryNodeManager> inner_;
};

}  // namespace opc_engine::sim
