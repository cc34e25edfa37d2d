/*
 * Checks the bench simulator's start, failure and end on a real thread with loopback sockets, and
 * the small helpers that turn bench settings into profiles, guards and texts. A start hands over
 * one report, either the running server or an error, and dropping the bench stops and joins its
 * thread. The tests see this from outside: they count threads by name under /proc, connect to the
 * port and collect log lines. Thread counts are compared with one taken before the start.
 */
#include "lumvar/app/store/bench.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"

namespace store_bench_test {

namespace store = lumvar::app::store;
namespace sim = opc_engine::sim;

namespace {

// Lists the names of this process's live threads from /proc, so it works on Linux only. If the
// directory cannot be opened the list is empty.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A joined thread's entry stays a moment, as a dead task, until the kernel has reaped it.
      std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The name stands in parentheses and may itself hold blanks or a ')', so the search is for
      // the last one. In "12 (opc-sim) S 1" the state is two places after it. A thread that ended
      // meanwhile gives an empty line and is skipped.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      const char state = line[close + 2];
      if (state == 'Z' || state == 'X' || state == 'x') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

int count_named(const std::string& name) {
  int n = 0;
  for (const auto& t : thread_names()) n += t == name ? 1 : 0;
  return n;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A refused connection comes back in ec and not as an exception, so a closed port simply gives
// false.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

store::BenchConfig loopback_config(std::uint16_t port, std::string host = "127.0.0.1") {
  store::BenchConfig c;
  c.port = port;
  // The host is captured by value because the function is called after this one has returned. The
  // port comes in as a parameter, since a fallback asks again with another one than c.port.
  c.options = [host](std::uint16_t p) {
    sim::SimOptions o;
    o.host = host;
    o.port = p;
    return o;
  };
  return c;
}

// Warnings logged while it lives.
struct WarningLog {
  WarningLog() {
    // Lines can be logged from the simulator's thread while a test reads them, hence the lock here
    // and in the readers. The callback holds this, so the sink must be removed before the object
    // goes.
    id = lumvar::log::add_sink([this](const lumvar::log::Event&, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~WarningLog() { lumvar::log::remove_sink(id); }
  int count(std::string_view text) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Whether one line holds both texts (a message and one of its fields).
  bool line_with(std::string_view a, std::string_view b) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  int id = 0;
};

// Takes the report out, so it works once for each bench. After 20 seconds without one it gives an
// error, and the test fails and does not hang.
store::BenchStartResult wait_report(const store::BenchThread& bench) {
  auto r = bench.start_report().take_within(std::chrono::seconds(20));
  if (!r) return std::unexpected(std::string("no report"));
  return std::move(*r);
}

}  // namespace

TEST(BenchThread, RunsTheSimulatorOnItsOwnNamedThreadAndStopsWhenDropped) {
  std::atomic<int> repaints{0};
  const int before = count_named("opc-sim");
  auto bench = store::BenchThread::start(loopback_config(0), [&] { ++repaints; });
  ASSERT_TRUE(bench.has_value()) << bench.error();
  auto up = wait_report(**bench);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_TRUE(up->url.starts_with("opc.tcp://127.0.0.1:")) << up->url;
  EXPECT_TRUE(up->control && up->context);
  EXPECT_EQ(count_named("opc-sim"), before + 1);
  const auto port = port_of(up->url);
  EXPECT_TRUE(accepts(port));
  // The report is taken once.
  EXPECT_FALSE((*bench)->start_report().try_take().has_value());

  bench->reset();  // fires the stop signal and returns only after the thread ended
  EXPECT_EQ(count_named("opc-sim"), before);
  EXPECT_FALSE(accepts(port));
  // The control taken from the report can still be asked after the bench itself is gone.
  EXPECT_TRUE(up->control->status().stopped);
  EXPECT_EQ(repaints.load(), 1);  // after the report, once
}

TEST(BenchThread, ATakenBenchPortFallsBackToAnyFreePortOnce) {
  asio::io_context io;
  // Binding to port 0 lets the system pick a free port, and the acceptor keeps it occupied for the
  // whole test.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy = taken.local_endpoint().port();
  WarningLog log;
  auto bench = store::BenchThread::start(loopback_config(busy), nullptr);
  ASSERT_TRUE(bench.has_value());
  auto up = wait_report(**bench);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_NE(port_of(up->url), busy);
  EXPECT_EQ(log.count("the bench port is taken; using any free port"), 1);
}

TEST(BenchThread, AFailedStartReportsOneFailureAndTheThreadEndsByItself) {
  // A failure other than a taken port is said as what it is, on any port, and
  // not tried again elsewhere.
  for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{4999}}) {
    WarningLog log;
    std::atomic<int> repaints{0};
    auto bench = store::BenchThread::start(loopback_config(port, "   "), [&] { ++repaints; });
    ASSERT_TRUE(bench.has_value());
    auto result = wait_report(**bench);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("host is empty"), std::string::npos) << result.error();
    (*bench)->join();  // without a stop: the supervisor ended after its report
    EXPECT_EQ(repaints.load(), 1);
    EXPECT_EQ(log.count("the bench port is taken"), 0) << port;
    EXPECT_EQ(log.count("the bench simulator did not start"), 1) << port;
    EXPECT_TRUE(log.line_with("the bench simulator did not start", "host is empty")) << port;
    EXPECT_EQ(store::bench_start_failure(result.error()), "The bench simulator did not start: simulator could not start: host is empty");
  }
}

// A simulator that does not end never holds the window's exit: the join gives up after its
// budget and the thread ends by itself later.
TEST(BenchThread, AHungSimulatorDoesNotHoldTheJoin) {
  const int before = count_named("opc-sim");
  // The flag is shared with the options function, because the thread can go on running after the
  // join has given up.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The blank host makes the start fail once the flag is set, so the thread then ends without a
  // server to shut down.
  auto config = loopback_config(0, "   ");
  const auto failing = config.options;
  config.options = [release, failing](std::uint16_t p) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return failing(p);
  };
  config.join_budget = std::chrono::milliseconds(100);
  auto bench = store::BenchThread::start(config, nullptr);
  ASSERT_TRUE(bench.has_value());
  (*bench)->stop();
  const auto t0 = std::chrono::steady_clock::now();
  // False means that the budget of 100 ms ran out with the thread still running. The 3 seconds
  // below leave room for a slow machine.
  EXPECT_FALSE((*bench)->join());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  release->store(true);
  bench->reset();
  // The thread ends in its own time, so its count is polled for about 4 seconds at most before the
  // final check.
  for (int i = 0; i < 400 && count_named("opc-sim") != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_named("opc-sim"), before);
}

TEST(BenchLink, GuardFromTheEnvironmentText) {
  // The text must match exactly: another case, a leading blank or a blank in place of the hyphen
  // gives 0, the same as when nothing is set.
  const std::pair<std::optional<std::string>, std::uint8_t> cases[] = {
      {std::nullopt, 0},  {"live", 1},      {"live-plant", 1}, {"readonly", 2}, {"read-only", 2},
      {"Live", 0},        {"read only", 0}, {"", 0},           {" live", 0},
  };
  for (const auto& [text, guard] : cases) EXPECT_EQ(store::bench_guard_from(text), guard) << text.value_or("<unset>");
}

TEST(BenchLink, TrimNumberText) {
  // Numbers are rounded to two decimals and then lose their trailing zeros: 2.999 becomes 3.00 and
  // then "3". -0.001 rounds to zero and must not keep its sign, and the zero of 1460 is no decimal
  // and stays.
  const std::pair<double, const char*> cases[] = {{2.0, "2"},  {0.5, "0.5"},  {12.5, "12.5"}, {0.25, "0.25"},
                                                  {2.999, "3"}, {0.0, "0"},   {-0.001, "0"},  {1460, "1460"},
                                                  {-3.10, "-3.1"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(store::trim_number_text(value), text) << value;
}

TEST(BenchLink, BenchProfileFollowsTheSecurityFlag) {
  // Without security the password is passed in but not used: the identity is anonymous.
  const auto open = store::bench_connection_profile("opc.tcp://127.0.0.1:4841/opc-lumvar", false, "pw");
  EXPECT_EQ(open.name, "Bench simulator");
  EXPECT_EQ(open.policy, opc_engine::SecurityPolicyChoice::None);
  EXPECT_EQ(open.mode, opc_engine::SecurityModeChoice::None);
  EXPECT_TRUE(std::holds_alternative<opc_engine::identity::Anonymous>(open.identity));
  EXPECT_TRUE(open.keep_typed_host);
  EXPECT_EQ(open.advanced.keep_alive_count, 10u);
  EXPECT_EQ(open.advanced.lifetime_count, 100u);
  EXPECT_EQ(open.advanced.reconnect_max_ms, 30000u);

  const auto secure = store::bench_connection_profile("opc.tcp://127.0.0.1:4841/opc-lumvar", true, "s3cret");
  EXPECT_EQ(secure.policy, opc_engine::SecurityPolicyChoice::Basic256Sha256);
  EXPECT_EQ(secure.mode, opc_engine::SecurityModeChoice::SignAndEncrypt);
  EXPECT_EQ(secure.identity, opc_engine::Identity(opc_engine::identity::UserName{"operator", "s3cret"}));
}

TEST(BenchLink, OverviewWatchLists) {
  const auto lists = store::bench_overview_watch_lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].name, "Intake overview");
  EXPECT_EQ(lists[0].publishing_ms, 500);
  ASSERT_EQ(lists[0].items.size(), 12u);
  for (const auto& i : lists[0].items) {
    // In OPC UA a sampling interval of -1 asks for the publishing interval, here 500 ms.
    EXPECT_EQ(i.sampling_ms, -1);
    EXPECT_EQ(i.queue_size, 2u);
  }
  EXPECT_EQ(lists[0].items.back().tag, "Devices.RTU7.OutletFlow");
  EXPECT_EQ(lists[1].name, "Fast trend");
  EXPECT_EQ(lists[1].publishing_ms, 100);
  ASSERT_EQ(lists[1].items.size(), 3u);
  // Sampling at 50 ms under a publishing interval of 100 ms gives two samples for each publish, so
  // a queue of 4 has room for two intervals.
  EXPECT_EQ(lists[1].items[0].sampling_ms, 50);
  EXPECT_EQ(lists[1].items[0].queue_size, 4u);
}

}  // namespace store_bench_test
