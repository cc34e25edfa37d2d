#pragma once
// What the services keep in a session between requests: the continuation points of Browse,
// HistoryRead and QueryFirst. The session layer makes one per session and drops it with the
// session. Each map has its own maximum (0: no limit); the first request naming a point takes
// it out, whether it resumes or releases it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tarnwick/server/node_manager/items.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_server {

// What the session keeps behind one browse continuation point: the node's description, the
// manager at which its walk goes on and that manager's place in it. It keeps no reference the node
// still owes, so it costs the same whatever the node's width.
struct BrowseContinuationPoint {
  std::vector<PendingExternalReference> external_references;
  // References of other managers' namespaces met in the last page's walk, described but past the
  // answer's room: never more than one page's; handed out before anything else.
  std::deque<tarnwick_types::ReferenceDescription> ready;
  tarnwick_types::ByteString id;
  NodeId node_id;
  NodeId reference_type_id;
  ContinuationPoint state;
  std::size_t node_manager_index = 0;
  std::size_t max_references = 0;
  tarnwick_types::BrowseDirection browse_direction = tarnwick_types::BrowseDirection::Forward;
  std::uint32_t node_class_mask = 0;
  std::uint32_t result_mask = 0;
  bool include_subtypes = false;
  // The node's status when the point was made.
  StatusCode status = StatusCode::Good;
  // Nothing of the node handed out yet: the point browses it afresh at its manager.
  bool untouched = false;
};

struct ByteStringHash {
  std::size_t operator()(const tarnwick_types::ByteString& b) const;
};

// About what one browse continuation point keeps in memory: a small constant beside its node's
// identifiers and what `ready` holds.
std::size_t held_bytes(const BrowseContinuationPoint& point);

class SessionServiceState;

// The bytes the browse continuation points of all sessions hold together, and who gives way when
// they are full. A point that does not fit is made only if the session holding the most gives
// way: its oldest points are released (its next BrowseNext of them gets
// BadContinuationPointInvalid) while it holds more than its fair part (the budget shared by the
// sessions holding points, the one asking counted) and, once it has given way, still no less
// than the one asking would. Else the point is not made and nobody loses one. So one session
// cannot hold every point, and a session within its fair part, or holding no more than the one
// asking, keeps each point it was handed: a client paging a node or a few is never cut short.
//
// Lock order: the budget's mutex, then one session's. A session's points, and what they count
// for, change only under both, so under the budget's mutex any session's may be read; only the
// one making room locks a second session, and the budget's mutex lets one do so at a time.
class BrowsePointBudget {
 public:
  // 0: no budget.
  explicit BrowsePointBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t held_bytes() const;
  // What points may still hold together; 0 without a budget, as the constructor's 0 means.
  std::size_t free_bytes() const;

 private:
  friend class SessionServiceState;
  // Under the mutex: whether `bytes` more fit.
  bool fits(std::size_t bytes) const { return max_bytes_ == 0 || (bytes <= max_bytes_ && held_ <= max_bytes_ - bytes); }

  mutable std::mutex mutex_;
  const std::size_t max_bytes_;
  std::size_t held_ = 0;
  // Every session state made with this budget, holding points or not.
  std::vector<SessionServiceState*> sessions_;
};

class SessionServiceState {
 public:
  struct Limits {
    std::size_t max_browse_continuation_points = 5000;
    std::size_t max_history_continuation_points = 500;
    std::size_t max_query_continuation_points = 500;
  };
  SessionServiceState() = default;
  explicit SessionServiceState(Limits limits, std::shared_ptr<BrowsePointBudget> budget = nullptr);
  ~SessionServiceState();
  SessionServiceState(const SessionServiceState&) = delete;
  SessionServiceState& operator=(const SessionServiceState&) = delete;

  enum class Refused : std::uint8_t { No, SessionMaximum, NoRoom };
  // Stores a point under a fresh six-byte id; nullopt, saying why in `refused`, when the session
  // holds its maximum or the point does not fit what the budget has left once the largest
  // holder has given way as far as it must (see BrowsePointBudget).
  std::optional<tarnwick_types::ByteString> store_browse(BrowseContinuationPoint point, Refused* refused = nullptr);
  std::optional<BrowseContinuationPoint> take_browse(const tarnwick_types::ByteString& id);
  std::optional<tarnwick_types::ByteString> store_history(ContinuationPoint state);
  ContinuationPoint take_history(const tarnwick_types::ByteString& id, bool* found = nullptr);
  std::optional<tarnwick_types::ByteString> store_query(ContinuationPoint state);
  ContinuationPoint take_query(const tarnwick_types::ByteString& id, bool* found = nullptr);
  // Puts a point taken by a request that was then refused back under the id the client holds, so
  // a refused answer costs the client nothing. It was the session's a moment ago: the session's
  // maximum is not asked again.
  void put_back_history(const tarnwick_types::ByteString& id, ContinuationPoint state);
  void put_back_query(const tarnwick_types::ByteString& id, ContinuationPoint state);

  std::size_t browse_count() const;
  // What browse points may still hold together, the budget's free bytes; nullopt: no bound.
  std::optional<std::size_t> browse_room() const;
  // Every continuation point of the three kinds.
  std::size_t point_count() const;
  // Drops every point with the state behind it.
  void clear();
  const Limits& limits() const { return limits_; }

 private:
  struct KeptBrowse {
    BrowseContinuationPoint point;
    // What it counts for in the budget.
    std::size_t bytes = 0;
    // Its place in by_age_.
    std::uint64_t age = 0;
  };
  using BrowseMap = std::unordered_map<tarnwick_types::ByteString, KeptBrowse, ByteStringHash>;
  // The budget's mutex, taken before this session's own; empty without a budget.
  std::unique_lock<std::mutex> lock_budget() const;
  // Under the budget's mutex and this session's: has other sessions give way until `bytes` more
  // fit, or, where the rule lets them not, releases nothing and says false.
  bool make_room(std::size_t bytes);
  // Under the budget's mutex: releases this session's `count` oldest browse points.
  void give_way(std::size_t count);
  // Under both mutexes: forgets the point at `it`, its bytes given back.
  void drop_browse(BrowseMap::iterator it);

  Limits limits_;
  std::shared_ptr<BrowsePointBudget> budget_;
  mutable std::mutex mutex_;
  // What this session's points count for in the budget.
  std::size_t browse_bytes_ = 0;
  BrowseMap browse_;
  // The ids of browse_, oldest first: which of them gives way first.
  std::map<std::uint64_t, tarnwick_types::ByteString> by_age_;
  std::uint64_t next_age_ = 0;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> history_;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> query_;
};

}  // namespace tarnwick_server
