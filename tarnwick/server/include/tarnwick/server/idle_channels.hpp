#pragma once
// The table of connections that carry no activated session, shared by every connection of a
// server and its accept loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnwick/server/session.hpp"

namespace tarnwick_server {

// Connections without an activated session, counted per peer address from the moment they are
// accepted, young ones too: one host cannot keep every connection slot with connections that do
// nothing, however soon it replaces each. A newcomer who finds every slot taken has one of them
// give way: one that has been without an activated session for the bound (listed), or any of a
// host that counts more of them than its limit.
class IdleChannels : public std::enable_shared_from_this<IdleChannels> {
 public:
  // One counted connection; it leaves the count when its place is destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // The connection has been without an activated session for the bound: from now on it gives
    // way before any other of a host within its limit. False (nothing listed) when its address
    // already has `limit` listed (0: no limit).
    bool list(std::size_t limit);
    bool listed() const { return listed_; }

   private:
    friend class IdleChannels;
    Place(std::shared_ptr<IdleChannels> owner, std::uint64_t ticket) : owner_(std::move(owner)), ticket_(ticket) {}
    std::shared_ptr<IdleChannels> owner_;
    std::uint64_t ticket_ = 0;
    bool listed_ = false;
  };

  // Counts a connection of `address`, open since `opened` (`connection`: the accept loop's id,
  // when it has one); `give_way` closes it and may be called from any thread. The owner is made
  // with make_shared.
  Place enter(const std::string& address, std::optional<std::uint32_t> connection, Clock::time_point opened,
              std::function<void()> give_way);
  // Has an accepted connection give way for a newcomer: a listed one, or any of an address that
  // counts more than `limit` (0: no limit); of those, the one open longest of the address counting
  // the most, so that the host holding the most slots pays for the newcomer's. Its connection;
  // nullopt when there is none.
  std::optional<std::uint32_t> give_way(std::size_t limit);

 private:
  struct Counted {
    std::string address;
    std::optional<std::uint32_t> connection;
    Clock::time_point opened;
    std::function<void()> give_way;
    bool listed = false;
  };
  struct Held {
    std::size_t counted = 0;
    std::size_t listed = 0;
  };
  using Table = std::map<std::uint64_t, Counted>;
  void leave(std::uint64_t ticket);
  bool list(std::uint64_t ticket, std::size_t limit);
  // Under the mutex: takes `chosen` out of the count; its give-way, to be called once the mutex is
  // released.
  std::function<void()> take(Table::iterator chosen);

  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 1;
  Table counted_;
  std::map<std::string, Held, std::less<>> per_address_;
};

}  // namespace tarnwick_server
