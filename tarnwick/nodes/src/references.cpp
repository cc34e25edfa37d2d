#include "tarnwick/nodes/references.hpp"

#include "lumvar/log.hpp"

namespace tarnwick_nodes {

namespace {
constexpr std::string_view kLog = "tarnwick_nodes::references";
}

std::size_t ReferenceKeyHash::operator()(const ReferenceKey& k) const {
  std::size_t a = k.reference_type.hash();
  std::size_t b = k.node.hash();
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool ReferenceRange::passes(const NodeId& type) const {
  if (!filter_) return true;
  if (!filter_->include_subtypes) return type == filter_->reference_type;
  return type_tree_->is_subtype_of(type, filter_->reference_type);
}

void ReferenceRange::iterator::settle() {
  for (;;) {
    const ReferenceSet* set = in_forward_ ? range_->forward_ : range_->inverse_;
    if (set != nullptr) {
      for (; it_ != set->end(); ++it_) {
        if (range_->passes(it_->reference_type)) {
          current_ = ReferenceRef{&it_->reference_type, &it_->node,
                                  in_forward_ ? ReferenceDirection::Forward : ReferenceDirection::Inverse};
          return;
        }
      }
    }
    if (!in_forward_ || range_->inverse_ == nullptr) {
      range_ = nullptr;
      return;
    }
    in_forward_ = false;
    it_ = range_->inverse_->begin();
  }
}

void ReferenceRange::iterator::advance() {
  ++it_;
  settle();
}

std::vector<ReferenceRef> ReferenceRange::collect() const {
  std::vector<ReferenceRef> out;
  for (const auto& r : *this) out.push_back(r);
  return out;
}

std::expected<bool, StatusCode> References::insert_reference(const NodeId& source, const NodeId& target,
                                                             const NodeId& reference_type) {
  if (source == target) {
    LUMVAR_ERROR(kLog, fmt::format("Node id from == node id to {}, self reference is not allowed", source.fmt_text()));
    return std::unexpected(StatusCode::BadInvalidSelfReference);
  }
  auto& forward = by_source_[source];
  if (!forward.insert(ReferenceKey{reference_type, target}).second) return false;
  by_target_[target].insert(ReferenceKey{reference_type, source});
  ++count_;
  return true;
}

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

ReferenceRange References::find_references(const NodeId& node, std::optional<ReferenceTypeFilter> filter,
                                           const TypeTree& type_tree, BrowseDirection direction) const {
  ReferenceRange range;
  range.filter_ = std::move(filter);
  range.type_tree_ = &type_tree;
  if (direction == BrowseDirection::Forward || direction == BrowseDirection::Both) range.forward_ = get_by_source(node);
  if (direction == BrowseDirection::Inverse || direction == BrowseDirection::Both) range.inverse_ = get_by_target(node);
  return range;
}

const ReferenceSet* References::get_by_source(const NodeId& node) const {
  auto it = by_source_.find(node);
  return it == by_source_.end() ? nullptr : &it->second;
}

const ReferenceSet* References::get_by_target(const NodeId& node) const {
  auto it = by_target_.find(node);
  return it == by_target_.end() ? nullptr : &it->second;
}

bool References::has_reference(const NodeId& source, const NodeId& target, const NodeId& reference_type) const {
  const ReferenceSet* set = get_by_source(source);
  return set != nullptr && set->contains(ReferenceKey{reference_type, target});
}

}  // namespace tarnwick_nodes
