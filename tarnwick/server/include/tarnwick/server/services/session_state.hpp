#pragma once
// What the services keep in a session between requests: the continuation points of Browse,
// HistoryRead and QueryFirst. The session layer makes one per session and drops it with the
// session. Each map has its own maximum (0: no limit); the first request naming a point takes
// it out, whether it resumes or releases it.

#include <cstddef>
#include <cstdint>
#include <deque>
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

class SessionServiceState {
 public:
  struct Limits {
    std::size_t max_browse_continuation_points = 5000;
    std::size_t max_history_continuation_points = 500;
    std::size_t max_query_continuation_points = 500;
  };
  SessionServiceState() = default;
  explicit SessionServiceState(Limits limits) : limits_(limits) {}

  // Stores a point under a fresh six-byte id; nullopt when the session holds its maximum.
  std::optional<tarnwick_types::ByteString> store_browse(BrowseContinuationPoint point);
  std::optional<BrowseContinuationPoint> take_browse(const tarnwick_types::ByteString& id);
  std::optional<tarnwick_types::ByteString> store_history(ContinuationPoint state);
  ContinuationPoint take_history(const tarnwick_types::ByteString& id, bool* found = nullptr);
  std::optional<tarnwick_types::ByteString> store_query(ContinuationPoint state);
  ContinuationPoint take_query(const tarnwick_types::ByteString& id, bool* found = nullptr);

  std::size_t browse_count() const;
  // Every continuation point of the three kinds.
  std::size_t point_count() const;
  // Drops every point with the state behind it.
  void clear();
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<tarnwick_types::ByteString, BrowseContinuationPoint, ByteStringHash> browse_;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> history_;
  std::unordered_map<tarnwick_types::ByteString, ContinuationPoint, ByteStringHash> query_;
};

}  // namespace tarnwick_server
