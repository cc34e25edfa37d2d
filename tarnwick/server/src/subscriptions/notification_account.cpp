/*
 * Keeps the bytes held for notifications within one limit per session and one for the whole
 * server, the latter counted by address. The pool knows the parts of its addresses, and a part
 * knows its holders, through weak references, so neither keeps the other end alive. While the pool
 * is over its limit, make_room_for picks the biggest other part and asks its holders to give way.
 * An account names the bound it has passed through past and describe.
 */
#include "tarnwick/server/subscriptions/notification_account.hpp"

#include <fmt/format.h>

#include "session/give_way.hpp"

namespace tarnwick_server {

// part_of calls shared_from_this, so a pool has to be owned by a shared_ptr before its first use.
std::shared_ptr<NotificationPool> NotificationPool::make(std::uint64_t limit) {
  return std::shared_ptr<NotificationPool>(new NotificationPool(limit));
}

std::shared_ptr<NotificationPool::AddressPart> NotificationPool::part_of(const std::string& address) {
  std::lock_guard guard(parts_mutex_);
  auto& slot = parts_[address];
  auto part = slot.lock();
  if (!part) {
    // Parts of addresses whose sessions have all gone leave the map as it is visited.
    std::erase_if(parts_, [&](const auto& entry) { return entry.first != address && entry.second.expired(); });
    part = std::make_shared<AddressPart>(shared_from_this(), address);
    parts_[address] = part;
  }
  return part;
}

// A limit of 0 means no bound and gives the largest size_t. With a limit of 1000, 400 held leave
// 600, while 1200 held give 0 where the subtraction would wrap.
std::size_t NotificationPool::free() const {
  const std::size_t held_now = held();
  if (limit_ == 0) return static_cast<std::size_t>(-1);
  return held_now >= limit_ ? 0 : static_cast<std::size_t>(limit_ - held_now);
}

void NotificationPool::AddressPart::attach(std::weak_ptr<NotificationHolder> holder) {
  std::lock_guard guard(holders_mutex_);
  std::erase_if(holders_, [](const auto& h) { return h.expired(); });
  holders_.push_back(std::move(holder));
}

std::vector<std::shared_ptr<NotificationHolder>> NotificationPool::AddressPart::holders() {
  std::lock_guard guard(holders_mutex_);
  std::vector<std::shared_ptr<NotificationHolder>> out;
  out.reserve(holders_.size());
  for (const auto& h : holders_)
    if (auto held = h.lock()) out.push_back(std::move(held));
  return out;
}

// Null when no other address has a living part or when may_give_way refuses the biggest one. On a
// tie the part visited first stays.
std::shared_ptr<NotificationPool::AddressPart> NotificationPool::biggest_above(const AddressPart& newcomer) {
  std::lock_guard guard(parts_mutex_);
  std::shared_ptr<AddressPart> biggest;
  for (const auto& [address, weak] : parts_) {
    auto part = weak.lock();
    if (!part || part.get() == &newcomer) continue;
    if (!biggest || part->held() > biggest->held()) biggest = std::move(part);
  }
  if (biggest && !may_give_way(biggest->held(), 1, newcomer.held(), 0)) biggest.reset();
  return biggest;
}

bool NotificationPool::make_room_for(const AddressPart& newcomer) {
  while (over()) {
    auto holder = biggest_above(newcomer);
    if (!holder) return false;
    // A round that frees nothing has to end the loop, which could otherwise pick the same part
    // again and again.
    const std::size_t before = holder->held();
    // Evaluated afresh before each holder and also handed to give_way, because every release
    // changes both sides of the comparison.
    const auto more = [&] { return over() && may_give_way(holder->held(), 1, newcomer.held(), 0); };
    // The holders are released outside the parts' locks: the last reference to a record may go
    // here, and its account leaves its part.
    for (const auto& h : holder->holders()) {
      if (!more()) break;
      h->give_way(more);
    }
    // Every holder of that address busy or empty: the newcomer's own item sheds instead.
    if (holder->held() >= before) return !over();
  }
  return true;
}

// The session's own bound is tested first, so it is the one named when both are passed. A limit_
// of 0 turns it off.
NotificationBound NotificationAccount::past() const {
  if (limit_ != 0 && held_ > limit_) return NotificationBound::Session;
  if (part_ && part_->pool().over()) return NotificationBound::Server;
  return NotificationBound::None;
}

std::string NotificationAccount::describe(NotificationBound bound) const {
  switch (bound) {
    case NotificationBound::Session:
      return fmt::format("its session's notifications weigh more than {} bytes", limit_);
    case NotificationBound::Server:
      // This reads part_, so Server may only be passed for an account that has a part, as past
      // makes sure.
      return fmt::format("all sessions' notifications weigh more than {} bytes, and no address holds more of "
                         "them than the {} bytes of {}",
                         part_->pool().limit(), part_->held(), part_->address());
    case NotificationBound::None:
      break;
  }
  return "within every bound";
}

}  // namespace tarnwick_server
