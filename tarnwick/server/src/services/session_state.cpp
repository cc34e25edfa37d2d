#include "tarnwick/server/services/session_state.hpp"

#include "tarnwick/crypto/symmetric.hpp"

namespace tarnwick_server {

std::size_t ByteStringHash::operator()(const tarnwick_types::ByteString& b) const {
  if (b.is_null()) return 0x9e3779b97f4a7c15ULL;
  std::size_t h = 1469598103934665603ULL;
  for (auto byte : b.view()) h = (h ^ byte) * 1099511628211ULL;
  return h;
}

namespace {

tarnwick_types::ByteString new_id() {
  std::vector<std::uint8_t> bytes(6);
  tarnwick_crypto::fill_random_bytes(bytes);
  return tarnwick_types::ByteString(std::move(bytes));
}

template <class Map, class Value>
std::optional<tarnwick_types::ByteString> store(Map& map, std::size_t limit, Value value) {
  if (limit != 0 && map.size() >= limit) return std::nullopt;
  auto id = new_id();
  map.insert_or_assign(id, std::move(value));
  return id;
}

template <class Map>
ContinuationPoint take(Map& map, const tarnwick_types::ByteString& id, bool* found) {
  auto it = map.find(id);
  if (found) *found = it != map.end();
  if (it == map.end()) return nullptr;
  auto state = std::move(it->second);
  map.erase(it);
  return state;
}

}  // namespace

std::optional<tarnwick_types::ByteString> SessionServiceState::store_browse(BrowseContinuationPoint point) {
  std::lock_guard lock(mutex_);
  if (limits_.max_browse_continuation_points != 0 && browse_.size() >= limits_.max_browse_continuation_points)
    return std::nullopt;
  auto id = new_id();
  point.id = id;
  browse_.insert_or_assign(id, std::move(point));
  return id;
}

std::optional<BrowseContinuationPoint> SessionServiceState::take_browse(const tarnwick_types::ByteString& id) {
  std::lock_guard lock(mutex_);
  auto it = browse_.find(id);
  if (it == browse_.end()) return std::nullopt;
  auto point = std::move(it->second);
  browse_.erase(it);
  return point;
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_history(ContinuationPoint state) {
  std::lock_guard lock(mutex_);
  return store(history_, limits_.max_history_continuation_points, std::move(state));
}

ContinuationPoint SessionServiceState::take_history(const tarnwick_types::ByteString& id, bool* found) {
  std::lock_guard lock(mutex_);
  return take(history_, id, found);
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_query(ContinuationPoint state) {
  std::lock_guard lock(mutex_);
  return store(query_, limits_.max_query_continuation_points, std::move(state));
}

ContinuationPoint SessionServiceState::take_query(const tarnwick_types::ByteString& id, bool* found) {
  std::lock_guard lock(mutex_);
  return take(query_, id, found);
}

std::size_t SessionServiceState::browse_count() const {
  std::lock_guard lock(mutex_);
  return browse_.size();
}

std::size_t SessionServiceState::point_count() const {
  std::lock_guard lock(mutex_);
  return browse_.size() + history_.size() + query_.size();
}

void SessionServiceState::clear() {
  std::lock_guard lock(mutex_);
  browse_.clear();
  history_.clear();
  query_.clear();
}

}  // namespace tarnwick_server
