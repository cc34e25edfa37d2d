#pragma once

// The standard address space of namespace 0, built node by node from the generated tables.
//
// The import pulls every item from core_namespace_nodes(), moves each node into its address space
// and inserts its references as stated; the address space makes each one browsable from both
// ends. No node is built before it is pulled, and nothing is read from a file.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "tarnwick/nodes/node.hpp"
#include "tarnwick/nodes/references.hpp"

namespace tarnwick_server {
// The import's namespace context. Every node of the set is in namespace 0, so the builder keeps
// the reference for the caller and never reads through it.
struct NodeSetNamespaces;
}  // namespace tarnwick_server

namespace tarnwick_core_namespace {

using tarnwick_types::DateTime;
using tarnwick_types::NodeId;

// The namespace URI, version and publication date of the node set.
inline constexpr std::string_view kNamespaceUri = "http://opcfoundation.org/UA/";
inline constexpr std::string_view kNamespaceVersion = "1.05.04";

// Nodes in the set, in the order of import: 284 DataTypes, 428 Methods, 840 Objects,
// 269 ObjectTypes, 72 ReferenceTypes, 3,163 Variables, 62 VariableTypes.
std::size_t core_node_count();

// One reference of a node as the node set states it.
struct ImportedReference {
  NodeId target_node_id;
  NodeId reference_type_id;
  // True: from the item's node to the target; false: from the target to the item's node.
  bool is_forward = true;

  tarnwick_nodes::ReferenceEntry entry() const {
    return {target_node_id, reference_type_id,
            is_forward ? tarnwick_nodes::ReferenceDirection::Forward : tarnwick_nodes::ReferenceDirection::Inverse};
  }
  friend bool operator==(const ImportedReference&, const ImportedReference&) = default;
};

// One node with its references in the node set's order.
struct ImportedItem {
  tarnwick_nodes::NodeType node;
  std::vector<ImportedReference> references;
};

// Where value timestamps come from, in 100-ns ticks since 1970 (a range of ±29,000 years, so a
// reading outside the DateTime's is still a reading); tests substitute their own clock.
using ClockTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using ClockReading = std::chrono::sys_time<ClockTicks> (*)();
// The system clock, rounded down to 100 ns.
std::chrono::sys_time<ClockTicks> system_clock_reading();

// Turns clock readings into value timestamps. A reading that a DateTime cannot represent (before
// 1601 or after 9999) is clamped to the nearest representable instant and logged once per clock,
// so a wrong system clock never stops an import.
class ValueClock {
 public:
  explicit ValueClock(ClockReading read = &system_clock_reading) : read_(read) {}
  DateTime now();
  bool clamped() const { return logged_; }

 private:
  ClockReading read_;
  bool logged_ = false;
};

// The node at import position `position` (0-based), built afresh; nullopt past the last one.
// Every value carries the clock's reading taken when the node is built.
std::optional<ImportedItem> build_core_node(std::size_t position, ValueClock& clock);

// The lazy sequence of the node set's items, in import order.
class CoreNodesIter {
 public:
  explicit CoreNodesIter(const tarnwick_server::NodeSetNamespaces* namespaces = nullptr,
                         ClockReading read = &system_clock_reading)
      : namespaces_(namespaces), clock_(read) {}

  // The next item, or nothing once all have been yielded (and from then on).
  std::optional<ImportedItem> next();
  // Items not yet yielded.
  std::size_t remaining() const;
  const tarnwick_server::NodeSetNamespaces* namespaces() const { return namespaces_; }
  const ValueClock& clock() const { return clock_; }

 private:
  const tarnwick_server::NodeSetNamespaces* namespaces_;
  ValueClock clock_;
  std::size_t position_ = 0;
};

// The entry point of the server's node-set import. `namespaces` must outlive the iterator.
CoreNodesIter core_namespace_nodes(const tarnwick_server::NodeSetNamespaces& namespaces);

}  // namespace tarnwick_core_namespace
