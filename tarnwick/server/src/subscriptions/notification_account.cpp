#include "tarnwick/server/subscriptions/notification_account.hpp"

#include <fmt/format.h>

#include "tarnwick/server/address_part.hpp"

namespace tarnwick_server {

std::shared_ptr<NotificationPool> NotificationPool::make(std::uint64_t limit, std::uint32_t percent_per_address) {
  return std::shared_ptr<NotificationPool>(new NotificationPool(limit, percent_per_address));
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

std::size_t NotificationPool::free() const {
  const std::size_t held_now = held();
  if (limit_ == 0) return static_cast<std::size_t>(-1);
  return held_now >= limit_ ? 0 : static_cast<std::size_t>(limit_ - held_now);
}

bool NotificationPool::AddressPart::over() const {
  const NotificationPool& p = *pool_;
  if (p.limit_ == 0 || p.percent_ == 0 || p.percent_ >= 100) return false;
  // One that holds much gives way as others grow.
  const std::uint64_t own = held();
  return own > address_part(own, p.free(), p.percent_);
}

NotificationBound NotificationAccount::past() const {
  if (limit_ != 0 && held_ > limit_) return NotificationBound::Session;
  if (!part_) return NotificationBound::None;
  if (part_->over()) return NotificationBound::Address;
  if (part_->pool().over()) return NotificationBound::Server;
  return NotificationBound::None;
}

std::string NotificationAccount::describe(NotificationBound bound) const {
  switch (bound) {
    case NotificationBound::Session:
      return fmt::format("its session's notifications weigh more than {} bytes", limit_);
    case NotificationBound::Address:
      return fmt::format("the sessions of {} hold {} bytes of notifications, more than their {}% of what is open "
                         "to them ({} bytes free of {})",
                         part_->address(), part_->held(), part_->pool().percent_per_address(), part_->pool().free(),
                         part_->pool().limit());
    case NotificationBound::Server:
      return fmt::format("all sessions' notifications weigh more than {} bytes", part_->pool().limit());
    case NotificationBound::None:
      break;
  }
  return "within every bound";
}

}  // namespace tarnwick_server
