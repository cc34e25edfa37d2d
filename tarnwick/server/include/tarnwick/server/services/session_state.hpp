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

#include "tarnwick/server/node_manager/items.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_server {

// What the session keeps behind one browse continuation point.
struct BrowseContinuationPoint {
  std::vector<PendingExternalReference> external_references;
  // References already described but not yet returned; handed out before anything else.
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
};

struct ByteStringHash {
  std::size_t operator()(const tarnwick_types::ByteString& b) const;
};

// About what one browse continuation point keeps in memory, the references it owes included.
std::size_t held_bytes(const BrowseContinuationPoint& point);

class SessionServiceState;

// The bytes the browse continuation points of all sessions hold together, and the points in the
// order they were made. A point that would take the total past the budget first releases the
// oldest point of the session holding the most, so one session piling up points loses its own
// and a client that browses on promptly keeps its few.
//
// Lock order: the budget's mutex, then one session's.
class BrowsePointBudget {
 public:
  // 0: no budget.
  explicit BrowsePointBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t held_bytes() const;

 private:
  friend class SessionServiceState;
  struct Holder {
    std::size_t bytes = 0;
    // Order made -> (id, bytes).
    std::map<std::uint64_t, std::pair<tarnwick_types::ByteString, std::size_t>> points;
  };
  // Under the mutex: releases points until `bytes` more fit; false when they never can.
  bool make_room(std::size_t bytes);
  void forget(SessionServiceState* owner, std::uint64_t order);
  void forget_all(SessionServiceState* owner);

  mutable std::mutex mutex_;
  const std::size_t max_bytes_;
  std::size_t held_ = 0;
  std::uint64_t next_order_ = 0;
  std::unordered_map<SessionServiceState*, Holder> holders_;
};

class SessionServiceState {
 public:
  struct Limits {
    std::size_t max_browse_continuation_points = 5000;
    std::size_t max_history_continuation_points = 500;
    std::size_t max_query_continuation_points = 500;
  };
  SessionServiceState() = default;
  explicit SessionServiceState(Limits limits, std::shared_ptr<BrowsePointBudget> budget = nullptr)
      : limits_(limits), budget_(std::move(budget)) {}
  ~SessionServiceState();
  SessionServiceState(const SessionServiceState&) = delete;
  SessionServiceState& operator=(const SessionServiceState&) = delete;

  // Stores a point under a fresh six-byte id; nullopt when the session holds its maximum or the
  // point alone is larger than the budget. A point released for the budget is unknown after.
  std::optional<tarnwick_types::ByteString> store_browse(BrowseContinuationPoint point);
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
  // Every continuation point of the three kinds.
  std::size_t point_count() const;
  // Drops every point with the state behind it.
  void clear();
  const Limits& limits() const { return limits_; }

 private:
  friend class BrowsePointBudget;
  struct KeptBrowse {
    BrowseContinuationPoint point;
    // Its place in the budget's order.
    std::uint64_t order = 0;
  };
  // The budget let the point go: the session drops it. Under the budget's mutex.
  void release_browse(const tarnwick_types::ByteString& id);
  // The budget's mutex, taken before this session's own; empty without a budget.
  std::unique_lock<std::mutex> lock_budget() const;

  Limits limits_;
  std::shared_ptr<BrowsePointBudget> budget_;
  mutable std::mutex mutex_;
  std::unordered_map<tarnwick_types::ByteString, KeptBrowse, ByteStringHash> browse_;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> history_;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> query_;
};

}  // namespace tarnwick_server
