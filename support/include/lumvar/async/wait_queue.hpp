#pragma once
// The one waiting mechanism every async primitive here is built on: a FIFO list
// of suspended operations that a notifier completes. Everything runs on one
// single-threaded executor; nothing here is thread-safe and nothing needs a lock.
//
// A waiter completes with an empty error code when notified and with
// asio::error::operation_aborted when its operation is cancelled (per-operation
// cancellation, so `a || b` and abandoned tasks unwind cleanly). Completions are
// posted, never run inside notify(), so a notifier never re-enters its waiters.
// Waiting costs no system call: no timer, no eventfd.

#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace lumvar::async {

class WaitQueue;

namespace detail {

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitQueue* owner = nullptr;
  virtual void complete(std::error_code ec, bool inline_ok = false) = 0;  // deletes the node
  virtual void discard() = 0;                      // deletes the node without completing
 protected:
  virtual ~WaitNode() = default;
};

}  // namespace detail

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Remaining waiters are aborted: nobody can notify them any more.
  ~WaitQueue() { notify_all(asio::error::operation_aborted); }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  // Suspends until notified. Completion signature: void(std::error_code).
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this](auto handler) { this->enqueue(std::move(handler)); }, token);
  }

  // Completes the oldest waiter. Returns false when nobody waited.
  bool notify_one(std::error_code ec = {}) {
    detail::WaitNode* node = head_;
    if (!node) return false;
    unlink(node);
    node->complete(ec);
    return true;
  }

  std::size_t notify_all(std::error_code ec = {}) {
    std::size_t n = 0;
    while (notify_one(ec)) ++n;
    return n;
  }

  // As notify_one, but the waiter runs inside this call when its executor is
  // running on this thread (it may notify, wait or destroy objects before this
  // returns), and is posted otherwise.
  bool notify_one_inline() {
    detail::WaitNode* node = head_;
    if (!node) return false;
    unlink(node);
    node->complete({}, true);
    return true;
  }

 private:
  template <typename Handler>
  struct Node final : detail::WaitNode {
    explicit Node(Handler&& h) : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}

    void complete(std::error_code ec, bool inline_ok) override {
      if (slot.is_connected()) slot.clear();
      auto ex = asio::get_associated_executor(handler);
      Handler h = std::move(handler);
      delete this;
      if (inline_ok) {
        // On an io_context running on this thread the waiter resumes right
        // here, as dispatch would make it, without first wrapping the handler
        // in a type-erased function (a measurable share of a request's cost).
        if constexpr (requires { ex.template target<asio::io_context::executor_type>(); }) {
          const auto* io = ex.template target<asio::io_context::executor_type>();
          if (io && io->running_in_this_thread()) {
            std::move(h)(ec);
            return;
          }
        }
        asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      } else {
        asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      }
    }
    void discard() override {
      if (slot.is_connected()) slot.clear();
      delete this;
    }

    Handler handler;
    asio::cancellation_slot slot;
  };

  struct CancelHandler {
    detail::WaitNode* node;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      // complete() clears the slot, which frees this handler: use locals only.
      detail::WaitNode* n = node;
      n->owner->unlink(n);
      n->complete(asio::error::operation_aborted);
    }
  };

  template <typename Handler>
  void enqueue(Handler handler) {
    auto* node = new Node<Handler>(std::move(handler));
    link(node);
    if (node->slot.is_connected()) node->slot.template emplace<CancelHandler>(CancelHandler{node});
  }

  void link(detail::WaitNode* node) {
    node->owner = this;
    node->prev = tail_;
    node->next = nullptr;
    if (tail_) tail_->next = node; else head_ = node;
    tail_ = node;
    ++size_;
  }

  void unlink(detail::WaitNode* node) {
    if (node->prev) node->prev->next = node->next; else head_ = node->next;
    if (node->next) node->next->prev = node->prev; else tail_ = node->prev;
    node->prev = node->next = nullptr;
    node->owner = nullptr;
    --size_;
  }

  detail::WaitNode* head_ = nullptr;
  detail::WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lumvar::async
