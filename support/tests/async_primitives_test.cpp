#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "lumvar/async/async_mutex.hpp"
#include "lumvar/async/bounded_queue.hpp"
#include "lumvar/async/oneshot.hpp"
#include "lumvar/async/task.hpp"
#include "lumvar/async/watch.hpp"

namespace async_primitives_test {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
namespace la = lumvar::async;

namespace {

// Runs one coroutine to its end on a fresh single-threaded io_context; fails the
// test if the context runs dry before it finished (a lost wake-up) or it throws.
template <typename F>
void run(F&& body) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run_for(10s);
  ASSERT_TRUE(finished) << "coroutine did not finish";
  if (error) std::rethrow_exception(error);
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_awaitable);
}

struct Flag {
  bool* set;
  ~Flag() { *set = true; }
};

TEST(AsyncOneShot, DeliversOnceAndReportsEitherEndGoing) {
  run([](asio::io_context& io) -> awaitable<void> {
    {  // value sent after the receiver started waiting
      auto [tx, rx] = la::oneshot::channel<std::string>();
      asio::co_spawn(io, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(5ms);
        EXPECT_TRUE(tx.send("reply"));
      }, asio::detached);
      auto v = co_await rx.receive();
      EXPECT_EQ(v, std::optional<std::string>("reply"));
    }
    {  // sender dropped unanswered: the receiver sees the close, not a hang
      auto [tx, rx] = la::oneshot::channel<int>();
      asio::co_spawn(io, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(5ms);
        auto dropped = std::move(tx);
      }, asio::detached);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {  // receiver gone: the sender learns it and the value is dropped
      auto [tx, rx] = la::oneshot::channel<int>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  });
}

TEST(AsyncOneShot, AbandonedWaitLeavesTheSenderClosed) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto [tx, rx] = la::oneshot::channel<int>();
    bool unwound = false;
    {
      auto task = la::spawn_task(io.get_executor(), [](la::oneshot::Receiver<int> rx, bool* unwound) -> awaitable<int> {
        Flag f{unwound};
        auto v = co_await rx.receive();
        co_return v.value_or(-1);
      }(std::move(rx), &unwound));
      co_await sleep(5ms);
      EXPECT_FALSE(task.done());
    }  // the handle is dropped: the waiting coroutine must unwind
    co_await sleep(5ms);
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(tx.is_closed());
  });
}

TEST(AsyncBoundedQueue, TimedSendWaitsForRoomThenTimesOut) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto [tx, rx] = la::bounded_queue<int>(2);
    EXPECT_EQ(co_await tx.send(1, 1s), std::nullopt);
    EXPECT_EQ(co_await tx.send(2, 1s), std::nullopt);
    // Full: no room within the timeout.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await tx.send(3, 30ms), la::SendError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // Room made while a sender waits lets it in.
    asio::co_spawn(io, [](la::QueueReceiver<int>& rx) -> awaitable<void> {
      co_await sleep(10ms);
      EXPECT_EQ(co_await rx.receive(), 1);
    }(rx), asio::detached);
    EXPECT_EQ(co_await tx.send(4, 5s), std::nullopt);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 4);
  });
}

TEST(AsyncBoundedQueue, CloseFailsSendersAndKeepsQueuedEntriesForDraining) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto [tx, rx] = la::bounded_queue<int>(1);
    EXPECT_EQ(co_await tx.send(1, 1s), std::nullopt);
    std::optional<la::SendError> waiting_result;
    bool waiting_done = false;
    asio::co_spawn(io, [&, tx = tx]() mutable -> awaitable<void> {
      waiting_result = co_await tx.send(2, 10s);
      waiting_done = true;
    }, asio::detached);
    co_await sleep(5ms);
    rx.close();
    co_await sleep(1ms);
    EXPECT_TRUE(waiting_done);
    EXPECT_EQ(waiting_result, la::SendError::Closed);
    EXPECT_EQ(co_await tx.send(3, 1s), la::SendError::Closed);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(AsyncBoundedQueue, LastSenderGoneEndsTheQueueAfterItDrains) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto [tx, rx] = la::bounded_queue<std::string>(8);
    auto tx2 = tx;
    asio::co_spawn(io, [tx = std::move(tx), tx2 = std::move(tx2)]() mutable -> awaitable<void> {
      co_await tx.send("a", 1s);
      co_await sleep(5ms);
      co_await tx2.send("b", 1s);
    }, asio::detached);
    std::vector<std::string> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  });
}

TEST(AsyncBoundedQueue, DirectConsumerTakesOnlyWhatWouldOtherwiseWaitFirst) {
  run([](asio::io_context&) -> awaitable<void> {
    auto queue = la::bounded_queue<int>(8);
    auto tx = std::move(queue.first);
    auto rx = std::move(queue.second);
    std::vector<int> direct;
    bool accept = true;
    rx.set_direct_consumer([&](int& v) {
      if (!accept) return false;
      direct.push_back(v);
      return true;
    });
    auto sent = co_await tx.send(1, 1s);  // taken inside the send, never queued
    EXPECT_FALSE(sent);
    EXPECT_EQ(rx.size(), 0u);
    accept = false;
    sent = co_await tx.send(2, 1s);  // declined: queued
    EXPECT_FALSE(sent);
    accept = true;
    sent = co_await tx.send(3, 1s);  // behind a queued entry: queued, order kept
    EXPECT_FALSE(sent);
    EXPECT_EQ(direct, std::vector<int>{1});
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
    rx.close();  // removes the consumer
    int late = 4;
    EXPECT_EQ(tx.try_send(late), la::SendError::Closed);
    EXPECT_EQ(direct, std::vector<int>{1});
  });
}

TEST(AsyncOneShot, SendInlineResumesTheReceiverBeforeReturning) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto first = la::oneshot::channel<int>();
    auto tx = std::move(first.first);
    auto rx = std::move(first.second);
    std::vector<std::string> order;
    bool received = false;
    asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> awaitable<void> {
      auto v = co_await rx.receive();
      order.push_back("receiver got " + std::to_string(v.value_or(-1)));
      received = true;
    }, asio::detached);
    co_await sleep(2ms);  // the receiver waits
    EXPECT_TRUE(tx.send_inline(7));
    order.push_back("sender returned");
    EXPECT_EQ(order, (std::vector<std::string>{"receiver got 7", "sender returned"}));
    // A plain send posts: the receiver runs only after the sender yields.
    auto second_pair = la::oneshot::channel<int>();
    auto tx2 = std::move(second_pair.first);
    auto rx2 = std::move(second_pair.second);
    bool second = false;
    asio::co_spawn(io, [&, rx2 = std::move(rx2)]() mutable -> awaitable<void> {
      co_await rx2.receive();
      second = true;
    }, asio::detached);
    co_await sleep(2ms);
    EXPECT_TRUE(tx2.send(8));
    EXPECT_FALSE(second);
    co_await sleep(2ms);
    EXPECT_TRUE(second);
    EXPECT_TRUE(received);
  });
}

TEST(AsyncMutex, ExcludesAcrossWaitsInArrivalOrderAndSkipsCancelledWaiters) {
  run([](asio::io_context& io) -> awaitable<void> {
    la::AsyncMutex mutex;
    int inside = 0;
    std::vector<int> order;
    std::vector<la::Task<void>> tasks;
    // Coroutine lambdas take their state as parameters: a capture would dangle
    // once the temporary closure is gone.
    auto worker = [](la::AsyncMutex& mutex, int& inside, std::vector<int>& order, int i) -> awaitable<void> {
      auto guard = co_await mutex.lock();
      EXPECT_EQ(++inside, 1);
      order.push_back(i);
      co_await sleep(3ms);  // the lock is held across this wait
      --inside;
    };
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(la::spawn_task(io.get_executor(), worker(mutex, inside, order, i)));
      co_await sleep(0ms);  // fixes the arrival order
    }
    tasks[2].cancel();  // waiting for the lock: must never get it
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().owns_lock());
  });
}

TEST(AsyncWatch, WakesEveryReceiverAndEndsWithTheSender) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto [tx, rx] = la::watch::channel<int>(0);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    int woke = 0;
    auto waiter = [&](la::watch::Receiver<int> r) -> awaitable<void> {
      EXPECT_TRUE(co_await r.changed());
      EXPECT_EQ(r.borrow(), 7);
      ++woke;
    };
    asio::co_spawn(io, waiter(rx), asio::detached);
    asio::co_spawn(io, waiter(rx2), asio::detached);
    co_await sleep(2ms);
    tx.send(7);
    co_await sleep(2ms);
    EXPECT_EQ(woke, 2);
    // A receiver that was not waiting sees the change on its next check.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(rx.has_changed());
    // wait_for: a predicate over the value, ended early by the sender going.
    asio::co_spawn(io, [&tx]() -> awaitable<void> {
      co_await sleep(2ms);
      tx.send_modify([](int& v) { v = 2; });
      co_await sleep(2ms);
      tx.send(0);
    }, asio::detached);
    EXPECT_TRUE(co_await rx.wait_for([](int v) { return v == 0; }));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.wait_for([](int v) { return v == 5; }));
  });
}

TEST(AsyncTask, WithTimeoutCancelsTheSlowSideAndJoinGivesResults) {
  run([](asio::io_context& io) -> awaitable<void> {
    bool unwound = false;
    auto slow = [](bool* unwound) -> awaitable<int> {
      Flag f{unwound};
      co_await sleep(10s);
      co_return 1;
    };
    auto r = co_await la::with_timeout(slow(&unwound), 10ms);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(unwound);
    auto fast = co_await la::with_timeout([]() -> awaitable<int> { co_return 5; }(), 1s);
    EXPECT_EQ(fast, 5);

    auto t = la::spawn_task(io.get_executor(), []() -> awaitable<std::string> {
      co_await sleep(1ms);
      co_return "done";
    }());
    EXPECT_EQ(co_await t.join(), std::optional<std::string>("done"));
    EXPECT_TRUE(t.done());
    // A cancelled task joins as nullopt.
    auto c = la::spawn_task(io.get_executor(), sleep(10s));
    c.cancel();
    EXPECT_FALSE((co_await c.join()).has_value());
  });
}

// A connection's loop stopped with its tasks suspended destroys their frames in the order its
// timers come out, and a task's handle may sit in another frame destroyed after them: dropping
// that handle must not cancel operations of frames already gone. Each side of an `||` runs as a
// coroutine of its own, so one side's frames can go before the other's. The context is destroyed
// as a connection's loop destroys its own.
TEST(StopsWhileAnswersAreDecoded, ATaskWhoseFramesItsLoopDestroyedIsDoneAndLeftAlone) {
  using namespace asio::experimental::awaitable_operators;
  auto yield = []() -> awaitable<void> { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); };
  auto wait_after = [yield](int turns) -> awaitable<void> {
    for (int i = 0; i < turns; ++i) co_await yield();
    co_await sleep(std::chrono::hours(1));
  };
  auto owned_body = [wait_after](bool* gone) -> awaitable<void> {
    Flag f{gone};
    co_await (wait_after(0) || wait_after(6));
  };
  // The handle outside the loop, looked at once the loop is gone.
  {
    bool gone = false;
    la::Task<void> task;
    {
      std::optional<asio::io_context> io(std::in_place);
      task = la::spawn_task(io->get_executor(), owned_body(&gone));
      for (int i = 0; i < 30; ++i) io->poll();
      EXPECT_FALSE(task.done());
      la::ContextTeardown going;
      io.reset();
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(task.done()) << "a task whose frames were destroyed still counts as running";
  }
  // The handle in another task's frame, whose wait comes before, between and after the owned
  // task's two: the timer enqueued last is abandoned first when the loop goes.
  for (int owner_turns : {0, 3, 12}) {
    SCOPED_TRACE(fmt::format("the owner waits after {} turns", owner_turns));
    bool owned_gone = false;
    bool owner_gone = false;
    {
      std::optional<asio::io_context> io(std::in_place);
      asio::co_spawn(
          *io,
          [](auto body, auto wait_after, bool* owned_gone, bool* owner_gone, int turns) -> awaitable<void> {
            Flag f{owner_gone};
            auto owned = la::spawn_task(co_await asio::this_coro::executor, body(owned_gone));
            co_await wait_after(turns);
          }(owned_body, wait_after, &owned_gone, &owner_gone, owner_turns),
          asio::detached);
      for (int i = 0; i < 40; ++i) io->poll();
      EXPECT_FALSE(owned_gone);
      la::ContextTeardown going;
      io.reset();
    }
    EXPECT_TRUE(owned_gone);
    EXPECT_TRUE(owner_gone);
  }
}

// Waits that only the loop's end takes: it destroys them in the order the test gives, as a loop
// that goes destroys its timers' waits in the order they come out, and leaves each wait's
// cancellation handler installed behind it, as a timer's is. A handler reached by a cancellation
// after its wait was destroyed notes it: with a timer it would run on the freed wait.
class Parking final : public asio::execution_context::service {
 public:
  using key_type = Parking;
  inline static asio::execution_context::id id;
  struct Reached {
    int live = 0;
    int gone = 0;
  };

  explicit Parking(asio::execution_context& context) : service(context) {}

  void destroy_in(std::vector<char> order) { order_ = std::move(order); }
  const std::shared_ptr<Reached>& reached() const { return reached_; }
  awaitable<void> wait(char label);

 private:
  template <typename Token>
  auto async_wait(char label, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, label](auto handler) {
          auto alive = std::make_shared<bool>(true);
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{alive, reached_});
          parked_[label] = std::make_unique<Held<decltype(handler)>>(std::move(handler), std::move(alive));
        },
        token);
  }

  struct Parked {
    virtual ~Parked() = default;
  };
  template <typename Handler>
  struct Held final : Parked {
    Held(Handler h, std::shared_ptr<bool> a) : handler(std::move(h)), alive(std::move(a)) {}
    ~Held() override { *alive = false; }
    Handler handler;
    std::shared_ptr<bool> alive;
  };
  struct Canceller {
    std::shared_ptr<bool> alive;
    std::shared_ptr<Reached> reached;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      ++(*alive ? reached->live : reached->gone);
    }
  };

  void shutdown() override {
    for (char label : order_) {
      auto it = parked_.find(label);
      if (it == parked_.end()) continue;
      auto held = std::move(it->second);
      parked_.erase(it);
      held.reset();
    }
    while (!parked_.empty()) {
      auto held = std::move(parked_.begin()->second);
      parked_.erase(parked_.begin());
    }
  }

  std::vector<char> order_;
  std::map<char, std::unique_ptr<Parked>> parked_;
  std::shared_ptr<Reached> reached_ = std::make_shared<Reached>();
};

awaitable<void> Parking::wait(char label) { co_await async_wait(label, use_awaitable); }

// As above, with the order in which the loop's end destroys the waits set outright: the two sides
// of the owned task's `||` (a and b) and the wait of the frame that holds its handle (o), in
// every order. A destroyed wait's frames are unwound after it, through the loop's queue. Unless
// both sides go before the frame that holds the handle, the owned task is not done when its
// handle is dropped: a cancellation emitted then reaches the handlers the destroyed waits left
// behind.
TEST(StopsWhileAnswersAreDecoded, ADroppedHandleCancelsNoWaitItsLoopDestroyed) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 3> order{'a', 'b', 'o'};
  do {
    const std::vector<char> destroy(order.begin(), order.end());
    SCOPED_TRACE(fmt::format("the loop destroys the waits in the order {}", fmt::join(destroy, ", ")));
    bool owned_gone = false;
    bool owner_gone = false;
    std::shared_ptr<Parking::Reached> reached;
    {
      std::optional<asio::io_context> io(std::in_place);
      auto& parking = asio::use_service<Parking>(*io);
      parking.destroy_in(destroy);
      reached = parking.reached();
      auto owned_body = [](Parking& parking, bool* gone) -> awaitable<void> {
        Flag f{gone};
        co_await (parking.wait('a') || parking.wait('b'));
      };
      asio::co_spawn(
          *io,
          [](auto body, Parking& parking, bool* owned_gone, bool* owner_gone) -> awaitable<void> {
            Flag f{owner_gone};
            auto owned = la::spawn_task(co_await asio::this_coro::executor, body(parking, owned_gone));
            co_await parking.wait('o');
          }(owned_body, parking, &owned_gone, &owner_gone),
          asio::detached);
      for (int i = 0; i < 40; ++i) io->poll();
      ASSERT_FALSE(owned_gone);
      la::ContextTeardown going;
      io.reset();
    }
    EXPECT_TRUE(owned_gone);
    EXPECT_TRUE(owner_gone);
    EXPECT_EQ(reached->gone, 0) << "a cancellation reached a wait whose frames the loop had destroyed";
    EXPECT_EQ(reached->live, 0) << "a cancellation was emitted while the loop was being destroyed";
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace

}  // namespace async_primitives_test
