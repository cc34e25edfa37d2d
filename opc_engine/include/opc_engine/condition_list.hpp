#pragma once
// The conditions a connection holds: one record per ConditionId, in the order they first came.
// A record is found, replaced or taken out in logarithmic time however many the list holds, so
// a refresh that streams thousands of conditions costs the connection's thread no more per condition
// than a live event does, and the counts the window shows cost nothing to read.
//
// Past its limit the list keeps what matters most to an operator: the condition that goes is
// the one of lowest severity, and among equals the one reported longest ago. A new condition
// below everything held is not taken in.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "opc_engine/feature_records.hpp"

namespace opc_engine {

class ConditionList {
  struct Entry {
    ConditionRecord record;
    std::uint64_t touched = 0;  // the list's own count of puts when it was last put in
  };
  using Entries = std::map<std::uint64_t, Entry>;  // by arrival

 public:
  static constexpr std::size_t kDefaultLimit = 10000;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = ConditionRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const ConditionRecord*;
    using reference = const ConditionRecord&;
    const_iterator() = default;
    explicit const_iterator(Entries::const_iterator it) : it_(it) {}
    reference operator*() const { return it_->second.record; }
    pointer operator->() const { return &it_->second.record; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++it_;
      return was;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) {
      auto was = *this;
      --it_;
      return was;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Entries::const_iterator it_;
  };

  explicit ConditionList(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t limit() const { return limit_; }
  // At least 1; a lower limit than the list holds drops the least conditions at once.
  void set_limit(std::size_t limit);
  // The held conditions whose ActiveState is True, and those whose AckedState is False.
  std::size_t active() const { return active_; }
  std::size_t unacked() const { return unacked_; }

  const ConditionRecord* find(const NodeId& id) const;
  // Held records of `sub`, and those of them that carry the refresh mark `refresh`: when the two
  // are equal a refresh that ends has nothing of the subscription's to take out, and the list
  // need not be walked.
  std::size_t held_of(SubId sub) const;
  std::size_t marked(SubId sub, std::uint64_t refresh) const;

  // What one put did: the record is held (it replaced the one of its ConditionId in its place,
  // or came new at the end), and the condition the limit pushed out, if any (this one when it
  // ranked below everything held).
  struct PutResult {
    bool held = true;
    std::optional<ConditionRecord> dropped;
  };
  PutResult put(ConditionRecord record);
  bool erase(const NodeId& id);
  // Takes out every record `drop` picks, keeping the order of the rest; one pass over the list.
  template <class Drop>
  std::size_t erase_if(Drop&& drop) {
    std::size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (drop(std::as_const(it->second.record))) {
        it = take_out(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  void clear();

 private:
  // The order in which the limit takes conditions out: the first goes first.
  struct Rank {
    std::uint16_t severity = 0;
    std::uint64_t touched = 0;
    std::uint64_t key = 0;
    friend auto operator<=>(const Rank&, const Rank&) = default;
  };
  static Rank rank_of(std::uint64_t key, const Entry& e) { return Rank{e.record.severity, e.touched, key}; }
  void count(const ConditionRecord& r, bool in);
  // Out of the indexes and counts; the entry itself stays for the caller to erase.
  void unindex(Entries::const_iterator it);
  Entries::iterator take_out(Entries::iterator it);

  Entries entries_;
  std::unordered_map<NodeId, std::uint64_t, opc_core::NodeIdHasher> keys_;
  std::set<Rank> ranks_;
  std::uint64_t next_key_ = 0;
  std::uint64_t next_touch_ = 0;
  std::size_t limit_;
  std::size_t active_ = 0;
  std::size_t unacked_ = 0;
  std::map<SubId, std::size_t> per_sub_;
  std::map<std::pair<SubId, std::uint64_t>, std::size_t> per_mark_;
};

}  // namespace opc_engine
