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

std::size_t held_bytes(const BrowseContinuationPoint& point) {
  std::size_t bytes = sizeof(BrowseContinuationPoint) + held_bytes(point.ready) +
                      point.external_references.size() * sizeof(PendingExternalReference);
  if (point.state) bytes += point.state->held_bytes();
  return bytes;
}

// ---- BrowsePointBudget ----

std::size_t BrowsePointBudget::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool BrowsePointBudget::make_room(std::size_t bytes) {
  if (max_bytes_ == 0) return true;
  if (bytes > max_bytes_) return false;
  while (held_ + bytes > max_bytes_ && !holders_.empty()) {
    auto heaviest = holders_.begin();
    for (auto it = holders_.begin(); it != holders_.end(); ++it)
      if (it->second.bytes > heaviest->second.bytes) heaviest = it;
    SessionServiceState* owner = heaviest->first;
    Holder& holder = heaviest->second;
    auto oldest = holder.points.begin();
    const tarnwick_types::ByteString id = std::move(oldest->second.first);
    held_ -= oldest->second.second;
    holder.bytes -= oldest->second.second;
    holder.points.erase(oldest);
    if (holder.points.empty()) holders_.erase(heaviest);
    owner->release_browse(id);
  }
  return true;
}

void BrowsePointBudget::forget(SessionServiceState* owner, std::uint64_t order) {
  auto holder = holders_.find(owner);
  if (holder == holders_.end()) return;
  auto point = holder->second.points.find(order);
  if (point == holder->second.points.end()) return;
  held_ -= point->second.second;
  holder->second.bytes -= point->second.second;
  holder->second.points.erase(point);
  if (holder->second.points.empty()) holders_.erase(holder);
}

void BrowsePointBudget::forget_all(SessionServiceState* owner) {
  auto holder = holders_.find(owner);
  if (holder == holders_.end()) return;
  held_ -= holder->second.bytes;
  holders_.erase(holder);
}

// ---- SessionServiceState ----

SessionServiceState::~SessionServiceState() {
  auto budget_lock = lock_budget();
  if (budget_) budget_->forget_all(this);
}

std::unique_lock<std::mutex> SessionServiceState::lock_budget() const {
  return budget_ ? std::unique_lock(budget_->mutex_) : std::unique_lock<std::mutex>();
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_browse(BrowseContinuationPoint point) {
  const std::size_t bytes = budget_ ? held_bytes(point) : 0;
  auto budget_lock = lock_budget();
  {
    std::lock_guard lock(mutex_);
    if (limits_.max_browse_continuation_points != 0 && browse_.size() >= limits_.max_browse_continuation_points)
      return std::nullopt;
  }
  // Room is made before the point is kept: the oldest released may be one of this session's.
  if (budget_ && !budget_->make_room(bytes)) return std::nullopt;
  auto id = new_id();
  point.id = id;
  std::uint64_t order = 0;
  if (budget_) {
    order = ++budget_->next_order_;
    auto& holder = budget_->holders_[this];
    holder.points.emplace(order, std::pair{id, bytes});
    holder.bytes += bytes;
    budget_->held_ += bytes;
  }
  std::lock_guard lock(mutex_);
  auto [it, fresh] = browse_.try_emplace(id);
  if (!fresh && budget_) budget_->forget(this, it->second.order);
  it->second = KeptBrowse{std::move(point), order};
  return id;
}

void SessionServiceState::release_browse(const tarnwick_types::ByteString& id) {
  std::optional<KeptBrowse> gone;
  std::lock_guard lock(mutex_);
  auto it = browse_.find(id);
  if (it == browse_.end()) return;
  gone.emplace(std::move(it->second));
  browse_.erase(it);
}

std::optional<BrowseContinuationPoint> SessionServiceState::take_browse(const tarnwick_types::ByteString& id) {
  auto budget_lock = lock_budget();
  std::lock_guard lock(mutex_);
  auto it = browse_.find(id);
  if (it == browse_.end()) return std::nullopt;
  auto point = std::move(it->second.point);
  if (budget_) budget_->forget(this, it->second.order);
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

void SessionServiceState::put_back_history(const tarnwick_types::ByteString& id, ContinuationPoint state) {
  if (!state) return;
  std::lock_guard lock(mutex_);
  history_.insert_or_assign(id, std::move(state));
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_query(ContinuationPoint state) {
  std::lock_guard lock(mutex_);
  return store(query_, limits_.max_query_continuation_points, std::move(state));
}

ContinuationPoint SessionServiceState::take_query(const tarnwick_types::ByteString& id, bool* found) {
  std::lock_guard lock(mutex_);
  return take(query_, id, found);
}

void SessionServiceState::put_back_query(const tarnwick_types::ByteString& id, ContinuationPoint state) {
  if (!state) return;
  std::lock_guard lock(mutex_);
  query_.insert_or_assign(id, std::move(state));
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
  auto budget_lock = lock_budget();
  std::lock_guard lock(mutex_);
  browse_.clear();
  history_.clear();
  query_.clear();
  if (budget_) budget_->forget_all(this);
}

}  // namespace tarnwick_server
