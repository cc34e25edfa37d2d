#pragma once
// What one session's subscriptions hold in notifications, bytes: everything its items have
// queued, every message that waits for a Publish and every sent one kept for Republish. One
// account per session, so a client that makes many items or lets many cycles wait meets one
// bound, whatever path the memory took; and every account draws on one pool of the server's,
// through its peer address's part, so a peer that opens many sessions meets one bound too, and
// when the pool is full the address that holds the most gives way to one that holds less.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick_server {

// What holds notifications in the pool's accounts (a session's record): asked to shed its oldest
// for another address, it drops them, the client told, while `more` holds. One busy elsewhere
// is passed over rather than waited for: the asker holds a holder's lock of its own.
class NotificationHolder {
 public:
  virtual ~NotificationHolder() = default;
  virtual void give_way(const std::function<bool()>& more) = 0;
};

// What the notifications of every session hold together, and what the sessions of each peer
// address hold of it. Accounts of sessions on any thread draw on it.
class NotificationPool : public std::enable_shared_from_this<NotificationPool> {
 public:
  // The sessions of one peer address: what they hold together.
  class AddressPart {
   public:
    AddressPart(std::shared_ptr<NotificationPool> pool, std::string address)
        : pool_(std::move(pool)), address_(std::move(address)) {}
    AddressPart(const AddressPart&) = delete;
    AddressPart& operator=(const AddressPart&) = delete;

    void add(std::size_t bytes) {
      held_.fetch_add(bytes, std::memory_order_relaxed);
      pool_->held_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void remove(std::size_t bytes) {
      held_.fetch_sub(bytes, std::memory_order_relaxed);
      pool_->held_.fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    NotificationPool& pool() const { return *pool_; }
    const std::string& address() const { return address_; }
    // What holds this address's notifications, asked to shed when the pool makes room for
    // another; kept while it lives.
    void attach(std::weak_ptr<NotificationHolder> holder);
    std::vector<std::shared_ptr<NotificationHolder>> holders();

   private:
    std::shared_ptr<NotificationPool> pool_;
    std::string address_;
    std::atomic<std::size_t> held_{0};
    std::mutex holders_mutex_;
    std::vector<std::weak_ptr<NotificationHolder>> holders_;
  };

  // `limit`: the most bytes all sessions' notifications may hold (0: no bound). Any address may
  // fill it.
  static std::shared_ptr<NotificationPool> make(std::uint64_t limit);
  NotificationPool(const NotificationPool&) = delete;
  NotificationPool& operator=(const NotificationPool&) = delete;

  // The part of `address`, shared by its sessions' accounts while any holds it.
  std::shared_ptr<AddressPart> part_of(const std::string& address);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  bool over() const { return limit_ != 0 && held() > limit_; }
  // What is still free (the largest size there is when there is no bound).
  std::size_t free() const;
  // Past the limit, for `newcomer`'s notification: the address holding the most sheds while the
  // pool stays past it and that address holds more than the newcomer's. Called holding no more
  // than one holder's lock, the newcomer's own. Whether the pool is within its limit.
  bool make_room_for(const AddressPart& newcomer);

 private:
  explicit NotificationPool(std::uint64_t limit) : limit_(limit) {}
  // The part, other than `newcomer`, holding the most, when it holds more than `newcomer`.
  std::shared_ptr<AddressPart> biggest_above(const AddressPart& newcomer);

  std::uint64_t limit_;
  std::atomic<std::size_t> held_{0};
  std::mutex parts_mutex_;
  std::unordered_map<std::string, std::weak_ptr<AddressPart>> parts_;
};

// The bound an account is past.
enum class NotificationBound : std::uint8_t { None, Session, Server };

class NotificationAccount {
 public:
  // `limit`: the most bytes the session's notifications may hold (0: no bound); `part`: its
  // address's part of the server's pool (none: no bound beyond the session's).
  explicit NotificationAccount(std::uint64_t limit = 0, std::shared_ptr<NotificationPool::AddressPart> part = nullptr)
      : limit_(limit), part_(std::move(part)) {}
  NotificationAccount(const NotificationAccount&) = delete;
  NotificationAccount& operator=(const NotificationAccount&) = delete;
  ~NotificationAccount() {
    if (part_) part_->remove(held_);
  }

  std::size_t held() const { return held_; }
  std::uint64_t limit() const { return limit_; }
  bool over() const { return past() != NotificationBound::None; }
  // Past the bound it shares with other sessions: the server's pool.
  bool over_shared() const { return part_ && part_->pool().over(); }
  // Past the pool's bound only: addresses that hold more shed for it first. Whether the account
  // is then within its bounds.
  bool make_room_in_pool() { return !part_ || part_->pool().make_room_for(*part_); }
  // Which bound it is past: its own first, then the server's pool.
  NotificationBound past() const;
  // For log lines: what passing `bound` (one past() gave) means, with its figures.
  std::string describe(NotificationBound bound) const;
  void add(std::size_t bytes) {
    held_ += bytes;
    if (part_) part_->add(bytes);
  }
  void remove(std::size_t bytes) {
    held_ -= bytes;
    if (part_) part_->remove(bytes);
  }
  // Publishing cycles of the session's subscriptions in the order they were packed, so the
  // oldest waiting one is found across them.
  std::uint64_t next_cycle() { return ++cycles_; }

 private:
  std::uint64_t limit_;
  std::shared_ptr<NotificationPool::AddressPart> part_;
  std::size_t held_ = 0;
  std::uint64_t cycles_ = 0;
};

// One holder's part of an account (an item's queue, a subscription's waiting messages, the
// session's messages kept for Republish). What it took goes back when it is destroyed, and moves
// with it; a copy is a holder of its own, in no account until attached.
class AccountShare {
 public:
  AccountShare() = default;
  AccountShare(const AccountShare& other) : bytes_(other.bytes_) {}
  AccountShare(AccountShare&& other) noexcept : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}
  AccountShare& operator=(const AccountShare& other) {
    if (this != &other) {
      release();
      account_ = nullptr;
      bytes_ = other.bytes_;
    }
    return *this;
  }
  AccountShare& operator=(AccountShare&& other) noexcept {
    if (this != &other) {
      release();
      account_ = other.account_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~AccountShare() { release(); }

  void add(std::size_t n) {
    bytes_ += n;
    if (account_) account_->add(n);
  }
  void remove(std::size_t n) {
    bytes_ -= n;
    if (account_) account_->remove(n);
  }
  // Moves what this holder took to `account` (none: out of every account).
  void attach(NotificationAccount* account) {
    release();
    account_ = account;
    if (account_) account_->add(bytes_);
  }
  std::size_t bytes() const { return bytes_; }
  NotificationAccount* account() const { return account_; }

 private:
  void release() {
    if (account_) account_->remove(bytes_);
  }

  NotificationAccount* account_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tarnwick_server
