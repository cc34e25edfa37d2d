#pragma once
// What one session's subscriptions hold in notifications, bytes: everything its items have
// queued and every message that waits for a Publish request. One account per session, so a
// client that makes many items or lets many cycles wait meets one bound, whatever path the
// memory took.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarnwick_server {

class NotificationAccount {
 public:
  // `limit`: the most bytes the session's notifications may hold (0: no bound).
  explicit NotificationAccount(std::uint64_t limit = 0) : limit_(limit) {}
  NotificationAccount(const NotificationAccount&) = delete;
  NotificationAccount& operator=(const NotificationAccount&) = delete;

  std::size_t held() const { return held_; }
  std::uint64_t limit() const { return limit_; }
  bool over() const { return limit_ != 0 && held_ > limit_; }
  void add(std::size_t bytes) { held_ += bytes; }
  void remove(std::size_t bytes) { held_ -= bytes; }
  // Publishing cycles of the session's subscriptions in the order they were packed, so the
  // oldest waiting one is found across them.
  std::uint64_t next_cycle() { return ++cycles_; }

 private:
  std::uint64_t limit_;
  std::size_t held_ = 0;
  std::uint64_t cycles_ = 0;
};

// One holder's part of an account (an item's queue, a subscription's waiting messages). What it
// took goes back when it is destroyed, and moves with it; a copy is a holder of its own, in no
// account until attached.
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
