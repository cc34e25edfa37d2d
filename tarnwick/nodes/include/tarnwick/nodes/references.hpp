#pragma once

// Every reference between the nodes of one address space, indexed by source and by target, so
// that a node's forward and inverse references are each one lookup away. Guarded by the lock of
// the address space that holds it; search results borrow from the store.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/types/types.hpp"

namespace tarnwick_nodes {

using tarnwick_types::BrowseDirection;
using tarnwick_types::StatusCode;

// Forward: the node at hand is the source; Inverse: the other node is.
enum class ReferenceDirection : std::uint8_t { Forward = 0, Inverse = 1 };

// (reference type, node at the other end).
struct ReferenceKey {
  NodeId reference_type;
  NodeId node;
  friend bool operator==(const ReferenceKey&, const ReferenceKey&) = default;
};

struct ReferenceKeyHash {
  std::size_t operator()(const ReferenceKey& k) const;
};

using ReferenceSet = std::unordered_set<ReferenceKey, ReferenceKeyHash>;

// One search result, borrowed from the store.
struct ReferenceRef {
  const NodeId* reference_type;
  const NodeId* target;  // the node at the other end: the source of an inverse reference
  ReferenceDirection direction;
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
    explicit iterator(const ReferenceRange* r) : range_(r) {
      if (range_->forward_ != nullptr) {
        it_ = range_->forward_->begin();
      } else if (range_->inverse_ != nullptr) {
        in_forward_ = false;
        it_ = range_->inverse_->begin();
      } else {
        range_ = nullptr;
        return;
      }
      settle();
    }
    void advance();
    void settle();
    const ReferenceRange* range_ = nullptr;
    ReferenceSet::const_iterator it_;
    bool in_forward_ = true;
    ReferenceRef current_{};
  };

  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }
  // Draws every result (for callers that want them all at once).
  std::vector<ReferenceRef> collect() const;

 private:
  friend class References;
  bool passes(const NodeId& type) const;
  const ReferenceSet* forward_ = nullptr;
  const ReferenceSet* inverse_ = nullptr;
  std::optional<ReferenceTypeFilter> filter_;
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

  const ReferenceSet* get_by_source(const NodeId& node) const;
  const ReferenceSet* get_by_target(const NodeId& node) const;
  bool has_reference(const NodeId& source, const NodeId& target, const NodeId& reference_type) const;
  std::size_t size() const { return count_; }

 private:
  std::unordered_map<NodeId, ReferenceSet> by_source_;
  std::unordered_map<NodeId, ReferenceSet> by_target_;
  std::size_t count_ = 0;
};

}  // namespace tarnwick_nodes
