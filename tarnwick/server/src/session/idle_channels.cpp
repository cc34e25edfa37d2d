/*
 * Keeps a ticketed table of counted channels and a tally per address, both changed under one
 * mutex. Entering yields a Place that holds the table alive and takes its entry out when
 * destroyed, while listing marks the entry against a per-address limit. When room is needed, the
 * busiest address's oldest eligible entry is taken out and its callback run.
 */
#include "tarnwick/server/idle_channels.hpp"

#include <vector>

#include "session/give_way.hpp"

namespace tarnwick_server {

// The move empties the source's owner_, so only the new Place leaves the table.
IdleChannels::Place::Place(Place&& other) noexcept
    : owner_(std::move(other.owner_)), ticket_(other.ticket_), listed_(other.listed_) {}

IdleChannels::Place& IdleChannels::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->leave(ticket_);
    owner_ = std::move(other.owner_);
    ticket_ = other.ticket_;
    listed_ = other.listed_;
  }
  return *this;
}

IdleChannels::Place::~Place() {
  if (owner_) owner_->leave(ticket_);
}

bool IdleChannels::Place::list(std::size_t limit) {
  if (!owner_) return false;
  // A Place already listed is not counted twice, and a refused one may ask again.
  if (!listed_) listed_ = owner_->list(ticket_, limit);
  return listed_;
}

IdleChannels::Place IdleChannels::enter(const std::string& address, std::optional<std::uint32_t> connection,
                                        Clock::time_point opened, std::function<void()> give_way) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  counted_.emplace(ticket, Counted{address, connection, opened, std::move(give_way), false});
  ++per_address_[address].counted;
  return Place(shared_from_this(), ticket);
}

void IdleChannels::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = counted_.find(ticket);
  if (it != counted_.end()) take(it);  // one that gave way has left already
}

bool IdleChannels::list(std::uint64_t ticket, std::size_t limit) {
  std::lock_guard lock(mutex_);
  auto it = counted_.find(ticket);
  if (it == counted_.end()) return false;
  auto& held = per_address_[it->second.address];
  // A limit of 0 means no cap. With 2, an address that has two listed is refused its third.
  if (limit != 0 && held.listed >= limit) return false;
  ++held.listed;
  it->second.listed = true;
  return true;
}

// Called with mutex_ held. The address's tally goes with its last entry, so per_address_ does not
// grow with addresses long gone.
std::function<void()> IdleChannels::take(Table::iterator chosen) {
  auto held = per_address_.find(chosen->second.address);
  if (held != per_address_.end()) {
    --held->second.counted;
    if (chosen->second.listed) --held->second.listed;
    if (held->second.counted == 0) per_address_.erase(held);
  }
  auto close = std::move(chosen->second.give_way);
  counted_.erase(chosen);
  return close;
}

std::optional<std::uint32_t> IdleChannels::give_way(std::size_t limit) {
  std::function<void()> close;
  std::uint32_t chosen = 0;
  {
    std::lock_guard lock(mutex_);
    // Dereferenced unchecked: enter makes the tally, and take keeps it while the address has an
    // entry.
    auto counted = [&](const Counted& c) { return per_address_.find(c.address)->second.counted; };
    std::vector<Table::iterator> candidates;
    for (auto it = counted_.begin(); it != counted_.end(); ++it) {
      const auto& c = it->second;
      // With a limit of 3, an unlisted channel qualifies once its address has 4; with 0, only
      // listed ones do.
      if (c.connection && (c.listed || (limit != 0 && counted(c) > limit))) candidates.push_back(it);
    }
    auto best = choose_to_give_way(
        candidates.begin(), candidates.end(), [&](Table::iterator c) { return counted(c->second); },
        [](Table::iterator c) { return c->second.opened; });
    if (best == candidates.end()) return std::nullopt;
    chosen = *(*best)->second.connection;
    close = take(*best);
  }
  // Run after the lock is released, since a callback that drops its Place comes back through
  // leave.
  if (close) close();
  return chosen;
}

}  // namespace tarnwick_server
