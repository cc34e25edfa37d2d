// A closing connection's wait for its cancelled tasks: bounded, and it names
// the tasks that did not end.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "requests.hpp"

namespace opc_engine::detail {
namespace {

using namespace std::chrono_literals;

// Waits in steps of 1 ms until `stop`; cancellation is caught and ignored when `stubborn`.
asio::awaitable<void> worker(bool stubborn, std::shared_ptr<bool> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool stubborn_reset = false;
  while (!*stop) {
    timer.expires_after(1ms);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      if (!stubborn) throw;
      stubborn_reset = true;
    }
    // A task that ignores its cancellation, as one stuck in a wait of its own would.
    if (stubborn_reset) {
      co_await asio::this_coro::reset_cancellation_state();
      stubborn_reset = false;
    }
  }
}

TEST(ConnectionTasks, TheWaitForCancelledTasksIsBoundedAndNamesThoseStillRunning) {
  struct Case {
    const char* name;
    std::vector<bool> stubborn;
    std::vector<std::string> running;
  } cases[] = {
      {"all end", {false, false}, {}},
      {"one ignores the cancel", {false, true, false}, {"task-1"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto stop = std::make_shared<bool>(false);
    std::vector<NamedTask> tasks;
    for (std::size_t i = 0; i < c.stubborn.size(); ++i) {
      tasks.push_back({fmt::format("task-{}", i), lumvar::async::spawn_task(io.get_executor(), worker(c.stubborn[i], stop))});
    }
    std::optional<std::vector<std::string>> running;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { running = co_await cancel_and_wait(tasks, 200ms); },
                   asio::detached);
    while (!running && std::chrono::steady_clock::now() - started < 10s) io.run_one_for(10ms);
    ASSERT_TRUE(running) << "the wait did not end";
    EXPECT_EQ(*running, c.running);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The stubborn task still ends on its own terms afterwards.
    *stop = true;
    while (!std::all_of(tasks.begin(), tasks.end(), [](const NamedTask& t) { return t.done(); })) io.run_one_for(10ms);
  }
}

}  // namespace
}  // namespace opc_engine::detail
