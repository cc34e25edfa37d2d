/*
 * Keeps a session's browse, history and query continuation points between requests, each under a
 * random id. Storing a point yields the id and taking it removes the point, so an id works once
 * unless a history or query point is put back. Browse points are also charged by size to a budget
 * shared between sessions, and a session short of room can make larger holders drop their oldest
 * points. Where both are needed, the budget's mutex is locked before the session's own.
 */
#include "tarnwick/server/services/session_state.hpp"

#include <algorithm>

#include "tarnwick/crypto/symmetric.hpp"

namespace tarnwick_server {

std::size_t ByteStringHash::operator()(const tarnwick_types::ByteString& b) const {
  // A null id has a hash of its own, while an empty one gets the loop's starting value.
  if (b.is_null()) return 0x9e3779b97f4a7c15ULL;
  std::size_t h = 1469598103934665603ULL;
  for (auto byte : b.view()) h = (h ^ byte) * 1099511628211ULL;
  return h;
}

namespace {

// The length of six is also counted on where the query and browse services work out the room in an
// answer, so it must change there too.
tarnwick_types::ByteString new_id() {
  std::vector<std::uint8_t> bytes(6);
  tarnwick_crypto::fill_random_bytes(bytes);
  return tarnwick_types::ByteString(std::move(bytes));
}

// The caller holds the session's mutex. A limit of 0 means no limit; with a limit of 10 and 10
// points held, the value is dropped and nullopt returned.
template <class Map, class Value>
std::optional<tarnwick_types::ByteString> store(Map& map, std::size_t limit, Value value) {
  if (limit != 0 && map.size() >= limit) return std::nullopt;
  auto id = new_id();
  map.insert_or_assign(id, std::move(value));
  return id;
}

// `found` tells an unknown id from one kept with a null state, as both return null. The caller
// holds the session's mutex.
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

// The price of a point in the shared budget. store_browse records it with the point, so exactly
// the same amount is given back later.
std::size_t held_bytes(const BrowseContinuationPoint& point) {
  // A manager's place to resume, counted whether the point holds one yet or not: a point kept for
  // a node that waits to be begun costs what it will once the node's first page has gone.
  constexpr std::size_t kResumeState = 64;
  // The encoded lengths stand for what the identifiers own beside the record.
  static const tarnwick_types::EncodingContext context;
  std::size_t bytes = sizeof(BrowseContinuationPoint) + kResumeState + point.node_id.byte_len(context) +
                      point.reference_type_id.byte_len(context) + held_bytes(point.ready) +
                      point.external_references.size() * sizeof(PendingExternalReference);
  if (point.state) bytes += point.state->held_bytes();
  return bytes;
}

// ---- BrowsePointBudget ----

std::size_t BrowsePointBudget::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BrowsePointBudget::free_bytes() const {
  std::lock_guard lock(mutex_);
  // Compared first because the unsigned difference would wrap if more were held than the maximum.
  return max_bytes_ > held_ ? max_bytes_ - held_ : 0;
}

// ---- SessionServiceState ----

SessionServiceState::SessionServiceState(Limits limits, std::shared_ptr<BrowsePointBudget> budget)
    : limits_(limits), budget_(std::move(budget)) {
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex_);
  // The budget keeps a plain pointer to this session, which the destructor has to take out again.
  budget_->sessions_.push_back(this);
}

SessionServiceState::~SessionServiceState() {
  // Runs before the lock below because clear() locks the same mutex, which is not recursive.
  clear();
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex_);
  std::erase(budget_->sessions_, this);
}

std::unique_lock<std::mutex> SessionServiceState::lock_budget() const {
  // Without a budget the lock owns nothing, so callers need no separate path.
  return budget_ ? std::unique_lock(budget_->mutex_) : std::unique_lock<std::mutex>();
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_browse(BrowseContinuationPoint point,
                                                                           Refused* refused) {
  const std::size_t bytes = budget_ ? held_bytes(point) : 0;
  auto budget_lock = lock_budget();
  std::lock_guard lock(mutex_);
  auto refuse = [&](Refused why) {
    if (refused) *refused = why;
    return std::nullopt;
  };
  // Checked before the bytes, so a session at its own maximum never makes another give way.
  if (limits_.max_browse_continuation_points != 0 && browse_.size() >= limits_.max_browse_continuation_points)
    return refuse(Refused::SessionMaximum);
  if (budget_ && !budget_->fits(bytes) && !make_room(bytes)) return refuse(Refused::NoRoom);
  if (refused) *refused = Refused::No;
  auto id = new_id();
  point.id = id;
  // Six random bytes meeting an id already held: the older point gives its bytes back.
  if (auto held = browse_.find(id); held != browse_.end()) drop_browse(held);
  // Ages only grow, so the first entry of by_age_ is the session's oldest point.
  const std::uint64_t age = next_age_++;
  browse_.emplace(id, KeptBrowse{std::move(point), bytes, age});
  by_age_.emplace(age, id);
  browse_bytes_ += bytes;
  if (budget_) budget_->held_ += bytes;
  return id;
}

std::optional<BrowseContinuationPoint> SessionServiceState::take_browse(const tarnwick_types::ByteString& id) {
  auto budget_lock = lock_budget();
  std::lock_guard lock(mutex_);
  auto it = browse_.find(id);
  if (it == browse_.end()) return std::nullopt;
  auto point = std::move(it->second.point);
  // Works from the recorded bytes and age, so it does not matter that the point itself has been
  // moved out.
  drop_browse(it);
  return point;
}

// Keeps both byte counts and both maps in step. The caller holds the locks, and `it` is invalid
// afterwards.
void SessionServiceState::drop_browse(BrowseMap::iterator it) {
  if (budget_) budget_->held_ -= it->second.bytes;
  browse_bytes_ -= it->second.bytes;
  by_age_.erase(it->second.age);
  browse_.erase(it);
}

// Called with the budget's mutex and this session's held. Say the maximum is 1000, A holds 700 in
// points of 100, and B holds 200 and asks for 150. The fair share is 500; A drops one point to
// 600, still above B's 350, and the 800 then held leaves room.
bool SessionServiceState::make_room(std::size_t bytes) {
  const std::size_t max = budget_->max_bytes_;
  // Also keeps `max - bytes` below from wrapping.
  if (bytes > max) return false;
  // What each other session holding points would hold as it gives way, and its next point to go.
  struct Holder {
    SessionServiceState* state;
    std::size_t held;
    std::map<std::uint64_t, tarnwick_types::ByteString>::const_iterator next;
    std::size_t giving = 0;
  };
  std::vector<Holder> holders;
  // Counts this session even when it holds nothing yet, so the divisor is at least 1.
  std::size_t holding = browse_bytes_ > 0 ? 0 : 1;
  for (auto* s : budget_->sessions_) {
    // Other sessions' counts and ages are read without their mutexes: they change only under the
    // budget's mutex, held here.
    if (s->browse_bytes_ == 0) continue;
    ++holding;
    if (s != this) holders.push_back(Holder{s, s->browse_bytes_, s->by_age_.cbegin()});
  }
  const std::size_t fair = max / holding;
  const std::size_t asking = browse_bytes_ + bytes;
  // Planned first: where the rule stops the holders before the point fits, nobody loses one.
  std::size_t held = budget_->held_;
  while (held > max - bytes) {
    auto largest = std::max_element(holders.begin(), holders.end(),
                                    [](const Holder& a, const Holder& b) { return a.held < b.held; });
    if (largest == holders.end() || largest->held <= fair || largest->next == largest->state->by_age_.cend())
      return false;
    const std::size_t oldest = largest->state->browse_.find(largest->next->second)->second.bytes;
    // A holder is not pushed below what the asking session would then hold. One with 400 whose
    // oldest point is 100 would fall to 300, so a session asking for 350 in total is refused.
    if (largest->held - oldest < asking) return false;
    largest->held -= oldest;
    held -= oldest;
    ++largest->next;
    ++largest->giving;
  }
  // Reached only when the plan frees enough. This session is not among the holders, so its mutex
  // is not locked twice.
  for (const auto& h : holders)
    if (h.giving != 0) h.state->give_way(h.giving);
  return true;
}

// Locks a second session's mutex, which is allowed only under the budget's, so that two sessions
// cannot wait for each other.
void SessionServiceState::give_way(std::size_t count) {
  std::lock_guard lock(mutex_);
  for (; count != 0 && !by_age_.empty(); --count) drop_browse(browse_.find(by_age_.begin()->second));
}

std::optional<tarnwick_types::ByteString> SessionServiceState::store_history(ContinuationPoint state) {
  std::lock_guard lock(mutex_);
  return store(history_, limits_.max_history_continuation_points, std::move(state));
}

ContinuationPoint SessionServiceState::take_history(const tarnwick_types::ByteString& id, bool* found) {
  std::lock_guard lock(mutex_);
  return take(history_, id, found);
}

// Restores a taken point under the id the client already has, without asking the limit again. A
// null state is ignored.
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

std::optional<std::size_t> SessionServiceState::browse_room() const {
  // nullopt means no bound, which callers must keep apart from 0, a full budget.
  if (!budget_ || budget_->max_bytes() == 0) return std::nullopt;
  return budget_->free_bytes();
}

std::size_t SessionServiceState::point_count() const {
  std::lock_guard lock(mutex_);
  return browse_.size() + history_.size() + query_.size();
}

void SessionServiceState::clear() {
  auto budget_lock = lock_budget();
  std::lock_guard lock(mutex_);
  browse_.clear();
  by_age_.clear();
  history_.clear();
  query_.clear();
  // Gives all browse bytes back in one sum, so it has to come before the count is zeroed.
  if (budget_) budget_->held_ -= browse_bytes_;
  browse_bytes_ = 0;
}

}  // namespace tarnwick_server
