/*
 * Keeps the references between nodes as sorted rows of integer pairs, with node ids turned into
 * dense indexes by a hash table. An insert writes a forward entry in the source's row and a
 * matching inverse entry in the target's row. Lookups return ranges and lists that point into this
 * storage rather than copying it, so a later insert may invalidate them. A range's iterator walks
 * the forward row, then the inverse row, skipping types the filter rejects.
 */
#include "tarnwick/nodes/references.hpp"

#include <algorithm>

#include "lumvar/log.hpp"

namespace tarnwick_nodes {

namespace {
constexpr std::string_view kReferencesLog = "tarnwick_nodes::references";

// Inserts `pair` into the sorted row; false when it is already there.
bool insert_sorted(std::vector<StoredReference>& row, StoredReference pair) {
  // Entries mostly arrive in order (a node's children are added after it), so try the end first.
  if (row.empty() || row.back() < pair) {
    row.push_back(pair);
    return true;
  }
  // Reached when the pair is not greater than the last entry, which includes being equal to it.
  // The order kept here is what the binary searches in contains and after depend on.
  auto at = std::lower_bound(row.begin(), row.end(), pair);
  if (at != row.end() && *at == pair) return false;
  row.insert(at, pair);
  return true;
}
}  // namespace

// Probes linearly from the hash's slot until it meets the id or an empty slot. The loop ends
// because intern keeps at least half of the slots empty.
std::optional<NodeIndex> NodeIdTable::find(const NodeId& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t h = hasher_(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index == kEmpty) return std::nullopt;
    // The stored hash bits are compared first, so most differing ids are ruled out without
    // comparing NodeIds.
    if (s.hash == static_cast<std::uint32_t>(h) && ids_[s.index] == id) return s.index;
  }
}

NodeIndex NodeIdTable::intern(const NodeId& id) {
  // Done before probing, since growing moves the slots. With 64 slots, 31 stored ids give 64,
  // which is not above 64; 32 give 66, and the table grows to 128.
  if ((ids_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t h = hasher_(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index == kEmpty) break;
    if (s.hash == static_cast<std::uint32_t>(h) && ids_[s.index] == id) return s.index;
  }
  const auto index = static_cast<NodeIndex>(ids_.size());
  ids_.push_back(id);
  slots_[i] = Slot{index, static_cast<std::uint32_t>(h)};
  return index;
}

void NodeIdTable::grow() {
  // Sizes start at 64 and double, so they stay powers of two and `size - 1` works as a mask.
  std::vector<Slot> next(slots_.empty() ? 64 : slots_.size() * 2);
  const std::size_t mask = next.size() - 1;
  for (const Slot& s : slots_) {
    if (s.index == kEmpty) continue;
    // Only the low 32 bits of the hash are kept; tables never outgrow them.
    std::size_t i = s.hash & mask;
    while (next[i].index != kEmpty) i = (i + 1) & mask;
    next[i] = s;
  }
  slots_ = std::move(next);
}

// If either id was not interned, no stored pair can contain it and the answer is false.
bool ReferenceList::contains(const NodeId& reference_type, const NodeId& node) const {
  const auto type = ids_->find(reference_type);
  const auto other = type ? ids_->find(node) : std::nullopt;
  return other && std::binary_search(pairs_.begin(), pairs_.end(), StoredReference{*type, *other});
}

bool ReferenceRange::passes(NodeIndex type) const {
  if (!filter_) return true;
  // An unset `exact_type_` means the wanted type is not in the id table, so nothing passes.
  if (!filter_->include_subtypes) return exact_type_ && type == *exact_type_;
  return type_tree_->is_subtype_of(ids_->at(type), filter_->reference_type);
}

// Stays put if the current entry passes, otherwise moves to the next that does. After the forward
// row it switches to the inverse row once; when that is used up too, a null `range_` marks the
// end.
void ReferenceRange::iterator::settle() {
  for (;;) {
    for (; at_ != end_; ++at_) {
      if (range_->passes(at_->reference_type)) {
        const auto direction = in_forward_ ? ReferenceDirection::Forward : ReferenceDirection::Inverse;
        current_ = ReferenceRef{&range_->ids_->at(at_->reference_type), &range_->ids_->at(at_->other), direction,
                                ReferencePosition{direction, *at_}};
        return;
      }
    }
    if (!in_forward_) {
      range_ = nullptr;
      return;
    }
    in_forward_ = false;
    at_ = range_->inverse_.data();
    end_ = at_ + range_->inverse_.size();
  }
}

void ReferenceRange::iterator::advance() {
  ++at_;
  settle();
}

std::vector<ReferenceRef> ReferenceRange::collect() const {
  std::vector<ReferenceRef> out;
  for (const auto& r : *this) out.push_back(r);
  return out;
}

// Gives what follows `position`. upper_bound searches by value, so the pair itself need not still
// be in the row. A forward position keeps the whole inverse row; an inverse one drops the forward
// row, which comes earlier in the walk.
ReferenceRange ReferenceRange::after(const ReferencePosition& position) const {
  ReferenceRange rest = *this;
  auto past = [&](std::span<const StoredReference> row) {
    return row.subspan(static_cast<std::size_t>(std::upper_bound(row.begin(), row.end(), position.pair) - row.begin()));
  };
  if (position.direction == ReferenceDirection::Forward) {
    rest.forward_ = past(forward_);
  } else {
    rest.forward_ = {};
    rest.inverse_ = past(inverse_);
  }
  return rest;
}

// Returns true for a new reference, false for one already present, and an error for a self
// reference.
std::expected<bool, StatusCode> References::insert_reference(const NodeId& source, const NodeId& target,
                                                             const NodeId& reference_type) {
  if (source == target) {
    LUMVAR_ERROR(kReferencesLog, fmt::format("Node id from == node id to {}, self reference is not allowed", source.fmt_text()));
    return std::unexpected(StatusCode::BadInvalidSelfReference);
  }
  const NodeIndex s = ids_.intern(source);
  const NodeIndex t = ids_.intern(target);
  const NodeIndex type = ids_.intern(reference_type);
  // Reference types are interned too and so get rows of their own. row_of indexes `rows_` without
  // a check, so there must be a row for every id.
  if (rows_.size() < ids_.size()) rows_.resize(ids_.size());
  // The forward row decides on duplicates; the inverse row mirrors it and needs no second test.
  if (!insert_sorted(rows_[s].forward, StoredReference{type, t})) return false;
  insert_sorted(rows_[t].inverse, StoredReference{type, s});
  ++count_;
  return true;
}

// Carries on after a failure and returns the first error, so valid entries are still stored.
// Duplicates are not errors.
std::expected<void, StatusCode> References::insert_references(const NodeId& node,
                                                              std::span<const ReferenceEntry> entries) {
  std::expected<void, StatusCode> first{};
  for (const auto& e : entries) {
    auto r = e.direction == ReferenceDirection::Forward ? insert_reference(node, e.other, e.reference_type)
                                                        : insert_reference(e.other, node, e.reference_type);
    if (!r && first) first = std::unexpected(r.error());
  }
  return first;
}

const References::Row* References::row_of(const NodeId& node) const {
  const auto i = ids_.find(node);
  return i ? &rows_[*i] : nullptr;
}

std::optional<ReferenceList> References::list(const std::vector<StoredReference>& pairs) const {
  // A known node with no references in this direction gives the same answer as an unknown node.
  if (pairs.empty()) return std::nullopt;
  return ReferenceList(ids_, pairs);
}

ReferenceRange References::find_references(const NodeId& node, std::optional<ReferenceTypeFilter> filter,
                                           const TypeTree& type_tree, BrowseDirection direction) const {
  ReferenceRange range;
  range.ids_ = &ids_;
  range.type_tree_ = &type_tree;
  // Must come before the filter is moved away on the following line. Looking the type up once here
  // lets passes compare plain indexes.
  if (filter && !filter->include_subtypes) range.exact_type_ = ids_.find(filter->reference_type);
  range.filter_ = std::move(filter);
  if (const Row* row = row_of(node)) {
    if (direction == BrowseDirection::Forward || direction == BrowseDirection::Both) range.forward_ = row->forward;
    if (direction == BrowseDirection::Inverse || direction == BrowseDirection::Both) range.inverse_ = row->inverse;
  }
  return range;
}

std::optional<ReferenceList> References::get_by_source(const NodeId& node) const {
  const Row* row = row_of(node);
  return row ? list(row->forward) : std::nullopt;
}

std::optional<ReferenceList> References::get_by_target(const NodeId& node) const {
  const Row* row = row_of(node);
  return row ? list(row->inverse) : std::nullopt;
}

bool References::has_reference(const NodeId& source, const NodeId& target, const NodeId& reference_type) const {
  const auto forward = get_by_source(source);
  return forward && forward->contains(reference_type, target);
}

}  // namespace tarnwick_nodes
