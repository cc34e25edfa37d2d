#pragma once

// Every reference between the nodes of one address space, indexed by source and by target, so
// that a node's forward and inverse references are each one lookup away. Guarded by the lock of
// the address space that holds it; search results borrow from the store.
//
// The store keeps each NodeId it meets once, in a table of its own, and a reference as two
// 32-bit positions into that table: namespace 0 alone brings some sixteen thousand references
// between five thousand nodes, and keeping two NodeIds per entry in hash sets of their own cost
// several times the nodes themselves. Each node has one row per direction, sorted by
// (reference type, other node), so a duplicate is found by a binary search and a node's entries
// sit together for a browse.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/types/types.hpp"

namespace tarnwick_nodes {

using tarnwick_types::BrowseDirection;
using tarnwick_types::StatusCode;

// Forward: the node at hand is the source; Inverse: the other node is.
enum class ReferenceDirection : std::uint8_t { Forward = 0, Inverse = 1 };

// Position of a NodeId in a store's id table.
using NodeIndex = std::uint32_t;

// One entry of a node's row: (reference type, node at the other end), as positions.
struct StoredReference {
  NodeIndex reference_type;
  NodeIndex other;
  friend auto operator<=>(const StoredReference&, const StoredReference&) = default;
};

// Every NodeId a store holds, once each, at a stable position and a stable address. An
// open-addressed table of positions under the store's own keyed hasher finds them, so
// identifiers crafted to collide elsewhere do not collide here.
class NodeIdTable {
 public:
  std::optional<NodeIndex> find(const NodeId& id) const;
  // The position of `id`, adding a copy of it when it is new.
  NodeIndex intern(const NodeId& id);
  const NodeId& at(NodeIndex i) const { return ids_[i]; }
  std::size_t size() const { return ids_.size(); }

 private:
  static constexpr NodeIndex kEmpty = 0xFFFFFFFFu;
  struct Slot {
    NodeIndex index = kEmpty;
    std::uint32_t hash = 0;  // low bits of the id's hash: most misses end without a compare
  };
  void grow();

  std::deque<NodeId> ids_;  // a deque keeps addresses stable as it grows
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  tarnwick_types::NodeIdHasher hasher_;
};

// (reference type, node at the other end), borrowed from the store.
struct ReferenceKeyView {
  const NodeId& reference_type;
  const NodeId& node;
};

// One row of a node: its forward pairs (reference type, target) or its inverse pairs
// (reference type, source), borrowed from the store.
class ReferenceList {
 public:
  class iterator {
   public:
    using value_type = ReferenceKeyView;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    ReferenceKeyView operator*() const { return {ids_->at(it_->reference_type), ids_->at(it_->other)}; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    void operator++(int) { ++it_; }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class ReferenceList;
    iterator(const NodeIdTable* ids, const StoredReference* it) : ids_(ids), it_(it) {}
    const NodeIdTable* ids_ = nullptr;
    const StoredReference* it_ = nullptr;
  };

  ReferenceList(const NodeIdTable& ids, std::span<const StoredReference> pairs) : ids_(&ids), pairs_(pairs) {}
  iterator begin() const { return {ids_, pairs_.data()}; }
  iterator end() const { return {ids_, pairs_.data() + pairs_.size()}; }
  std::size_t size() const { return pairs_.size(); }
  bool contains(const NodeId& reference_type, const NodeId& node) const;

 private:
  const NodeIdTable* ids_;
  std::span<const StoredReference> pairs_;
};

// Where one reference stands in its node's rows: forward pairs before inverse ones, each row in
// its sorted order. Rows only grow, so a position stays meaningful however the node changes: a
// walk that goes on after it passes every reference it had not passed yet, none twice.
struct ReferencePosition {
  ReferenceDirection direction = ReferenceDirection::Forward;
  StoredReference pair{};
  friend bool operator==(const ReferencePosition&, const ReferencePosition&) = default;
};

// One search result, borrowed from the store.
struct ReferenceRef {
  const NodeId* reference_type;
  const NodeId* target;  // the node at the other end: the source of an inverse reference
  ReferenceDirection direction;
  ReferencePosition position;
};

struct ReferenceTypeFilter {
  NodeId reference_type;
  bool include_subtypes = true;
};

// One reference of a node being inserted: (other node, reference type, direction).
struct ReferenceEntry {
  NodeId other;
  NodeId reference_type;
  ReferenceDirection direction = ReferenceDirection::Forward;
};

class References;

// The lazy result of References::find_references: forward pairs first, then inverse ones.
class ReferenceRange {
 public:
  class iterator {
   public:
    using value_type = ReferenceRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const ReferenceRef& operator*() const { return current_; }
    const ReferenceRef* operator->() const { return &current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, std::default_sentinel_t) { return a.range_ == nullptr; }

   private:
    friend class ReferenceRange;
    explicit iterator(const ReferenceRange* r) : range_(r), at_(r->forward_.data()), end_(at_ + r->forward_.size()) {
      settle();
    }
    void advance();
    void settle();
    const ReferenceRange* range_ = nullptr;
    const StoredReference* at_ = nullptr;
    const StoredReference* end_ = nullptr;
    bool in_forward_ = true;
    ReferenceRef current_{};
  };

  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }
  // Draws every result (for callers that want them all at once).
  std::vector<ReferenceRef> collect() const;
  // The same search, from just past `position` on: a binary search in the row it names, so a
  // walk resumed page after page costs each page, not every page before it.
  ReferenceRange after(const ReferencePosition& position) const;

 private:
  friend class References;
  bool passes(NodeIndex type) const;
  const NodeIdTable* ids_ = nullptr;
  std::span<const StoredReference> forward_;
  std::span<const StoredReference> inverse_;
  std::optional<ReferenceTypeFilter> filter_;
  std::optional<NodeIndex> exact_type_;  // the filter's type when it is exact and known to the store
  const TypeTree* type_tree_ = nullptr;
};

class References {
 public:
  // True when the reference is new. A reference from a node to itself is refused with
  // BadInvalidSelfReference (and logged); the store never holds one.
  std::expected<bool, StatusCode> insert_reference(const NodeId& source, const NodeId& target,
                                                   const NodeId& reference_type);
  // Inserts each entry in order (Forward: node -> other; Inverse: other -> node). Every entry is
  // tried; the first refusal is returned.
  std::expected<void, StatusCode> insert_references(const NodeId& node, std::span<const ReferenceEntry> entries);

  // The type tree is consulted only for a filter that includes subtypes. Directions other than
  // Forward, Inverse and Both yield nothing.
  ReferenceRange find_references(const NodeId& node, std::optional<ReferenceTypeFilter> filter,
                                 const TypeTree& type_tree, BrowseDirection direction) const;

  // The node's forward pairs (reference type, target), or nothing when it is the source of none.
  std::optional<ReferenceList> get_by_source(const NodeId& node) const;
  // The node's inverse pairs (reference type, source), or nothing when it is the target of none.
  std::optional<ReferenceList> get_by_target(const NodeId& node) const;
  bool has_reference(const NodeId& source, const NodeId& target, const NodeId& reference_type) const;
  std::size_t size() const { return count_; }

 private:
  struct Row {
    std::vector<StoredReference> forward;
    std::vector<StoredReference> inverse;
  };
  const Row* row_of(const NodeId& node) const;
  std::optional<ReferenceList> list(const std::vector<StoredReference>& pairs) const;

  NodeIdTable ids_;
  std::vector<Row> rows_;  // by NodeIndex
  std::size_t count_ = 0;
};

}  // namespace tarnwick_nodes
