// A running simulator handed from one owner to another: the one it leaves releases nothing, and
// one that is replaced while it runs is released first.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using namespace sim_test;
using opc_engine::sim::SimRunning;

// Starts simulators on one thread of their own; the moves run on that thread too.
class SimThread {
 public:
  SimThread() : thread_([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  }) {}
  ~SimThread() {
    io_.stop();
    thread_.join();
  }
  // A simulator with a temporary PKI folder of its own (removed when it is released).
  std::optional<SimRunning> start() {
    opc_engine::sim::SimOptions options;
    options.port = 0;
    std::promise<std::optional<SimRunning>> started;
    auto result = started.get_future();
    asio::co_spawn(io_, opc_engine::sim::sim_start(options),
                   [&started](std::exception_ptr e, std::expected<SimRunning, opc_engine::sim::SimError> r) {
                     if (e || !r) {
                       started.set_value(std::nullopt);
                     } else {
                       started.set_value(std::move(*r));
                     }
                   });
    if (result.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
  template <class F>
  void on_thread(F f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    done.get();
  }

 private:
  asio::io_context io_;
  std::thread thread_;
};

TEST(SimRunningMoves, TheSourceIsLeftReleasedAndALiveTargetIsReleasedFirst) {
  SimThread sims;
  auto first = sims.start();
  auto second = sims.start();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->temp_pki && second->temp_pki);
  const fs::path first_pki = first->pki_dir;
  const fs::path second_pki = second->pki_dir;
  ASSERT_TRUE(fs::exists(first_pki));

  sims.on_thread([&] {
    // Moved out, then the source dies: the simulator it held keeps running.
    std::optional<SimRunning> owner(std::move(*first));
    first.reset();
    EXPECT_TRUE(fs::exists(first_pki));
    // A live simulator replaced by another one is released, not dropped.
    *owner = std::move(*second);
    second.reset();
    EXPECT_FALSE(fs::exists(first_pki));
    EXPECT_TRUE(fs::exists(second_pki));
    owner.reset();
    EXPECT_FALSE(fs::exists(second_pki));
  });
}

}  // namespace
