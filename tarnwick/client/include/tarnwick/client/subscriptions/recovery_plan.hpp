#pragma once
// The bookkeeping of subscription recovery after a reconnect: which
// subscriptions still need re-creating after TransferSubscriptions, how the
// monitored items are cut into requests, and how the triggering links of the
// old items are carried over to the ids the server gives the re-created items.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick_client {

// The subscription ids that were not transferred: every id whose result is not
// Good (Uncertain and Bad alike) or that got no result at all. `results` is
// none when the transfer failed as a whole. The order of `ids` is kept.
//
// BadNothingToDo is a server's answer for a subscription that already belongs
// to the session (a reconnect that reactivated the same server session): it
// is there and counts as transferred. Re-creating it would leave the old one
// publishing, unacknowledged, beside its copy.
inline std::vector<std::uint32_t> untransferred_subscriptions(std::span<const std::uint32_t> ids,
                                                              std::optional<std::span<const std::uint32_t>> results) {
  constexpr std::uint32_t kBadNothingToDo = 0x800F0000U;
  std::vector<std::uint32_t> pending;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    bool here = results && i < results->size() &&
                (((*results)[i] & 0xC0000000U) == 0 || ((*results)[i] & 0xFFFF0000U) == kBadNothingToDo);
    if (!here) pending.push_back(ids[i]);
  }
  return pending;
}

// Consecutive [begin, end) ranges of at most `per_call` items covering `count`
// items; none when `per_call` is 0 (nothing can be sent).
inline std::vector<std::pair<std::size_t, std::size_t>> item_chunks(std::size_t count, std::size_t per_call) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (per_call == 0) return out;
  for (std::size_t begin = 0; begin < count; begin += per_call) {
    out.emplace_back(begin, std::min(count, begin + per_call));
  }
  return out;
}

// Old server item id -> the id the server gave the item when it was re-created.
class ItemIdMap {
 public:
  // Pairs the items of one CreateMonitoredItems request (old ids, in request
  // order) with the server's results (status, new id) by position; only items
  // the server created (Good) are mapped.
  void record_created(std::span<const std::uint32_t> old_ids,
                      std::span<const std::pair<std::uint32_t, std::uint32_t>> results) {
    std::size_t n = std::min(old_ids.size(), results.size());
    for (std::size_t i = 0; i < n; ++i) {
      if ((results[i].first & 0xC0000000U) != 0) continue;
      map_[old_ids[i]] = results[i].second;
    }
  }
  void insert(std::uint32_t old_id, std::uint32_t new_id) { map_[old_id] = new_id; }
  std::optional<std::uint32_t> find(std::uint32_t old_id) const {
    auto it = map_.find(old_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> map_;
};

struct TriggeringLinks {
  std::uint32_t triggering_item_id = 0;
  std::vector<std::uint32_t> links_to_add;  // ascending
  friend bool operator==(const TriggeringLinks&, const TriggeringLinks&) = default;
};

// The links to re-apply on the re-created subscription, in new ids. A link
// whose triggering item or triggered item was not re-created cannot be
// restored and is left out; a triggering item left with no link is skipped.
inline std::optional<TriggeringLinks> remap_triggering(std::uint32_t old_triggering_id,
                                                       const std::set<std::uint32_t>& old_triggered,
                                                       const ItemIdMap& ids) {
  if (old_triggered.empty()) return std::nullopt;
  auto triggering = ids.find(old_triggering_id);
  if (!triggering) return std::nullopt;
  TriggeringLinks out;
  out.triggering_item_id = *triggering;
  for (std::uint32_t old : old_triggered) {
    if (auto n = ids.find(old)) out.links_to_add.push_back(*n);
  }
  if (out.links_to_add.empty()) return std::nullopt;
  std::sort(out.links_to_add.begin(), out.links_to_add.end());
  out.links_to_add.erase(std::unique(out.links_to_add.begin(), out.links_to_add.end()), out.links_to_add.end());
  return out;
}

}  // namespace tarnwick_client
