/*
 * Keeps a bounded set of conditions, one record per condition id, and pushes out the lowest-ranked
 * when the set outgrows its limit. Each record sits in entries_ under a key; keys_ leads from id
 * to key, ranks_ gives the order of removal, and the tallies answer counts without a walk. These
 * must stay in step, so a record leaves the indexes while its old values can still be read.
 */
#include "opc_engine/condition_list.hpp"

namespace opc_engine {

void ConditionList::count(const ConditionRecord& r, bool in) {
  auto step = [in](std::size_t& n) { n = in ? n + 1 : n - 1; };
  if (r.active == TriState::True) step(active_);
  if (r.acked == TriState::False) step(unacked_);
  // A tally that falls to zero is erased, so per_mark_ does not gather an entry for each past
  // refresh number.
  auto tally = [in](auto& counts, const auto& key) {
    if (in) {
      ++counts[key];
    } else if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
      counts.erase(it);
    }
  };
  tally(per_sub_, r.sub);
  tally(per_mark_, std::pair{r.sub, r.refresh});
}

std::size_t ConditionList::held_of(SubId sub) const {
  auto it = per_sub_.find(sub);
  return it == per_sub_.end() ? 0 : it->second;
}

std::size_t ConditionList::marked(SubId sub, std::uint64_t refresh) const {
  auto it = per_mark_.find(std::pair{sub, refresh});
  return it == per_mark_.end() ? 0 : it->second;
}

void ConditionList::unindex(Entries::const_iterator it) {
  count(it->second.record, false);
  ranks_.erase(rank_of(it->first, it->second));
  keys_.erase(it->second.record.condition_id);
}

ConditionList::Entries::iterator ConditionList::take_out(Entries::iterator it) {
  unindex(it);
  return entries_.erase(it);
}

const ConditionRecord* ConditionList::find(const NodeId& id) const {
  auto key = keys_.find(id);
  if (key == keys_.end()) return nullptr;
  return &entries_.find(key->second)->second.record;
}

ConditionList::PutResult ConditionList::put(ConditionRecord record) {
  PutResult result;
  const auto touched = ++next_touch_;
  if (auto key = keys_.find(record.condition_id); key != keys_.end()) {
    auto& entry = entries_.find(key->second)->second;
    // Rank and counts derive from the record, so the old ones go before it is overwritten: an
    // active condition replaced by an inactive one takes 1 off active_ and adds nothing back.
    ranks_.erase(rank_of(key->second, entry));
    count(entry.record, false);
    entry.record = std::move(record);
    entry.touched = touched;
    count(entry.record, true);
    ranks_.insert(rank_of(key->second, entry));
    return result;
  }
  const auto key = next_key_++;
  keys_.emplace(record.condition_id, key);
  auto at = entries_.emplace_hint(entries_.end(), key, Entry{std::move(record), touched});
  count(at->second.record, true);
  ranks_.insert(rank_of(key, at->second));
  if (entries_.size() > limit_) {
    auto least = entries_.find(ranks_.begin()->key);
    // The new record may itself rank lowest: with a limit of 3, a fourth can come straight back in
    // dropped, and held is then false.
    result.held = least != at;
    unindex(least);
    result.dropped = std::move(least->second.record);
    entries_.erase(least);
  }
  return result;
}

bool ConditionList::erase(const NodeId& id) {
  auto key = keys_.find(id);
  if (key == keys_.end()) return false;
  take_out(entries_.find(key->second));
  return true;
}

void ConditionList::set_limit(std::size_t limit) {
  // A limit of 0 becomes 1.
  limit_ = limit == 0 ? 1 : limit;
  while (entries_.size() > limit_) take_out(entries_.find(ranks_.begin()->key));
}

void ConditionList::clear() {
  entries_.clear();
  keys_.clear();
  ranks_.clear();
  per_sub_.clear();
  per_mark_.clear();
  active_ = unacked_ = 0;
}

}  // namespace opc_engine
