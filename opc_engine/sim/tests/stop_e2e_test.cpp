// The simulator's test program stops in a bounded time however it is asked to (a signal, or the
// end of its standard input, also one that comes while it starts) and whatever its connections
// do meanwhile: none open, peers that pipeline requests and read nothing, a session with its
// subscription as the application holds one. Its standard input is a pipe held by a child of its
// own (as a shell's process substitution leaves it) or by another process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "lumvar/log.hpp"
#include "raw_client.hpp"
#include "sim_fixture.hpp"
#include "subscription_probe.hpp"

namespace stop_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::Bytes;
using server_test::Chunks;
using server_test::hello_bytes;
using server_test::le32_at;
using server_test::letters;
using server_test::RawClient;
using sim_test::TempDir;
using Clock = std::chrono::steady_clock;

// Where the program's standard input comes from.
enum class Input {
  HeldByAChild,          // a pipe whose writing end only a child of the program holds
  HeldByAnotherProcess,  // a pipe whose writing end a process of its own holds
  DevNull,               // ends before the program has started
  EndedPipe,             // a pipe whose writing end is closed before the program starts
};

// A process that sleeps with `fd` as its standard output, so that it holds the pipe's writing
// end. Only calls that are safe between fork and exec.
void exec_holder(int fd) {
  ::dup2(fd, STDOUT_FILENO);
  const char* argv[] = {"/bin/sleep", "600", nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv));
  ::_exit(127);
}

// The children of `pid` as the system lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> out;
  for (pid_t child = 0; in >> child;) out.push_back(child);
  return out;
}

// sim_server in a process of its own on a free port.
class SimServer {
 public:
  SimServer(const std::filesystem::path& pki, Input input) : log_(pki.parent_path() / "sim-stderr.log") {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (input != Input::DevNull && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (input == Input::EndedPipe) {
      ::close(in[1]);
      in[1] = -1;
    }
    std::string program = LUMVAR_SIM_SERVER;
    std::string pki_text = pki.string();
    const char* argv[] = {program.c_str(), "--port", "0", "--pki", pki_text.c_str(), nullptr};
    if (input == Input::HeldByAnotherProcess) {
      holder_ = ::fork();
      if (holder_ == 0) exec_holder(in[1]);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int stdin_fd = in[0];
      if (input == Input::DevNull) stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // Forked before the exec, the holder is the program's own child.
      if (input == Input::HeldByAChild && ::fork() == 0) exec_holder(in[1]);
      ::dup2(stdin_fd, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); log >= 0)
        ::dup2(log, STDERR_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    for (int fd : {in[0], in[1], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    stdout_ = out[0];
    if (input == Input::HeldByAChild) {
      // The child is there once the program runs; it is the program's only one.
      const auto until = Clock::now() + 10s;
      while (children_of(pid_).empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      const auto children = children_of(pid_);
      if (!children.empty()) holder_ = children.front();
    }
  }
  ~SimServer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    end_input();
    if (stdout_ >= 0) ::close(stdout_);
  }
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Waits for "listening <url>"; the public port, 0 when it did not come.
  std::uint16_t listening(std::chrono::milliseconds limit) {
    struct Noted {
      SimServer& sim;
      ~Noted() { sim.started_in_ = Clock::now() - sim.spawned_; }
    } noted{*this};
    const auto until = Clock::now() + limit;
    while (output_.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const auto n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto colon = output_.rfind(':', output_.find("/opc-lumvar"));
    if (!output_.starts_with("listening ") || colon == std::string::npos) return 0;
    url_ = output_.substr(10, output_.find('\n') - 10);
    return static_cast<std::uint16_t>(std::stoi(output_.substr(colon + 1)));
  }
  const std::string& url() const { return url_; }
  // The lines of what the program logged that contain `text`.
  std::vector<std::string> logged(std::string_view text) const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }

  void signal() { ::kill(pid_, SIGTERM); }
  // Waits until the program handles SIGTERM itself, which it does before it starts the simulator.
  bool catches_signals(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::ifstream status(fmt::format("/proc/{}/status", pid_));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Ends the standard input: whoever holds the pipe's writing end goes.
  void end_input() {
    if (holder_ <= 0) return;
    ::kill(holder_, SIGKILL);
    // Reaped here when it is the test's own; the program's own is the program's to reap.
    ::waitpid(holder_, nullptr, 0);
    holder_ = -1;
  }

  // How long its stop may take by this run's pace: the program's own bounds (two seconds for the
  // shutdown, one for what that cancelled to unwind), then the end of a process that took as long
  // to start as it did, twice over for a busy machine; never less than 6 s. A sanitizer build
  // starts and ends several times slower, its leak check included.
  std::chrono::milliseconds stop_bound() const {
    const auto own = std::chrono::milliseconds(3000);
    const auto pace = std::chrono::duration_cast<std::chrono::milliseconds>(2 * started_in_);
    return std::max(std::chrono::milliseconds(6000), own + 1000ms + pace);
  }

  // Whether the program exited within `limit`; `taken` gets the time it took.
  bool exits_within(std::chrono::milliseconds limit, Clock::duration& taken) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        taken = Clock::now() - start;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    taken = Clock::now() - start;
    return false;
  }

 private:
  pid_t pid_ = -1;
  pid_t holder_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string output_;
  std::string url_;
  Clock::time_point spawned_ = Clock::now();
  Clock::duration started_in_{};  // from the spawn to the end of the wait for "listening"
  std::filesystem::path log_;  // where its standard error goes
};

// ---- what the connections do meanwhile ----

// Channels that pipeline GetEndpoints through the public port and read none of the answers: the
// relay waits on each to take what the server sends.
class UnreadChannels {
 public:
  UnreadChannels(std::uint16_t port, const std::string& url, int count, std::size_t requests) {
    for (int i = 0; i < count; ++i) {
      auto peer = std::make_unique<RawClient>(port, fmt::format("127.0.0.{}", 2 + i), 4096);
      if (!peer->send(hello_bytes(url)) || letters(peer->message(5s)) != "ACK") continue;
      Chunks chunks;
      peer->send(chunks.open(1, 600000));
      const auto opened = peer->message(5s);
      if (letters(opened) != "OPN") continue;
      chunks.client.set_secure_channel_id(le32_at(opened, 8));
      chunks.client.set_token_id(1);
      Bytes all;
      for (std::uint32_t id = 2; id < 2 + requests; ++id) {
        ua::GetEndpointsRequest request;
        request.request_header.request_handle = id;
        request.endpoint_url = ua::UAString(url);
        const auto bytes = chunks.encode(id, tarnwick_core::RequestMessage(std::move(request)));
        all.insert(all.end(), bytes.begin(), bytes.end());
      }
      peer->send_within(all, 5s);
      peers_.push_back(std::move(peer));
    }
  }
  std::size_t size() const { return peers_.size(); }

 private:
  std::vector<std::unique_ptr<RawClient>> peers_;
};

// A session as the application holds one: our own client, a subscription with monitored items and
// its Publish requests, on a thread of its own until the simulator ends it or the test does.
class HeldSession {
 public:
  HeldSession(const TempDir& dir, const std::string& url) {
    thread_ = std::thread([this, config = sim_test::client_config(dir.path), url] {
      using namespace tarnwick_client;
      auto endpoints = sim_test::discover(config, url);
      auto none = sim_test::find(endpoints, sim_test::kNone, ua::MessageSecurityMode::None);
      if (!none) {
        ready_ = true;
        return;
      }
      sim_test::run_session(config, *none, identity::Anonymous{}, [this](Session& s) -> asio::awaitable<void> {
        const auto subscription = co_await sim_test::create_subscription(s);
        std::vector<double> intervals(3, 100.0);
        co_await sim_test::monitor(s, subscription, std::move(intervals));
        subscribed_ = subscription != 0;
        ready_ = true;
        while (!done_) {
          ua::PublishRequest publish;
          if (!co_await sim_test::call_service<ua::PublishResponse>(s, std::move(publish))) break;
        }
      });
      ready_ = true;
    });
    const auto until = Clock::now() + 30s;
    while (!ready_ && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  ~HeldSession() {
    done_ = true;
    thread_.join();
  }
  bool subscribed() const { return subscribed_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---- the stop ----

enum class Ask { Signal, EndOfInput };
enum class Load { Idle, UnreadChannels, Session };

const char* name_of(Input input) {
  switch (input) {
    case Input::HeldByAChild:
      return "standard input held by a child of its own";
    case Input::HeldByAnotherProcess:
      return "standard input held by another process";
    case Input::DevNull:
      return "standard input from /dev/null";
    case Input::EndedPipe:
      return "standard input a pipe nobody writes to";
  }
  return "?";
}

TEST(SimulatorStopsInBoundedTime, HoweverAskedAndWhateverItsConnectionsDo) {
  struct Case {
    Input input;
    Ask ask;
    Load load;
  };
  std::vector<Case> cases;
  for (Input input : {Input::HeldByAChild, Input::HeldByAnotherProcess}) {
    for (Ask ask : {Ask::Signal, Ask::EndOfInput}) {
      for (Load load : {Load::Idle, Load::UnreadChannels, Load::Session}) cases.push_back({input, ask, load});
    }
  }
  // Each input's and ask's stop with no connection comes first, the floor of the others.
  constexpr auto kAboveIdle = std::chrono::milliseconds(1500);
  std::chrono::milliseconds idle{};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}, {}", name_of(c.input), c.ask == Ask::Signal ? "SIGTERM" : "end of input",
                             c.load == Load::Idle             ? "no connection"
                             : c.load == Load::UnreadChannels ? "peers that read nothing"
                                                              : "a session with its subscription"));
    TempDir dir;
    SimServer sim(dir.path / "sim-pki", c.input);
    const std::uint16_t port = sim.listening(60s);
    ASSERT_NE(port, 0) << "the simulator did not start";
    std::unique_ptr<UnreadChannels> unread;
    std::unique_ptr<HeldSession> session;
    if (c.load == Load::UnreadChannels) {
      unread = std::make_unique<UnreadChannels>(port, sim.url(), 8, 2000);
      ASSERT_EQ(unread->size(), 8U);
    } else if (c.load == Load::Session) {
      session = std::make_unique<HeldSession>(dir, sim.url());
      ASSERT_TRUE(session->subscribed());
    }
    c.ask == Ask::Signal ? sim.signal() : sim.end_input();
    Clock::duration taken{};
    EXPECT_TRUE(sim.exits_within(sim.stop_bound(), taken)) << "still running";
    // The bound above only catches a stop that hangs: one that waits out the program's own bounds
    // (one second for the relay, five for the server) and is cut short by them ends within it.
    // Nothing the connections do may hold the stop: it takes no longer than with no connection,
    // but for well under the shortest bound that would cut it short, and none of them does.
    EXPECT_EQ(sim.logged("did not stop in time"), std::vector<std::string>{});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken);
    if (c.load == Load::Idle) {
      idle = ms;
    } else {
      EXPECT_LT(ms, idle + kAboveIdle) << "with no connection it took " << idle.count() << " ms";
    }
    RecordProperty(fmt::format("stop_ms_{}_{}_{}", static_cast<int>(c.input), static_cast<int>(c.ask),
                               static_cast<int>(c.load)),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(taken).count()));
  }
}

// A stop asked before the simulator has started is kept: the program stops once it has started.
TEST(SimulatorStopsInBoundedTime, WhenAskedWhileItStarts) {
  TempDir dir;
  SimServer sim(dir.path / "sim-pki", Input::HeldByAnotherProcess);
  ASSERT_TRUE(sim.catches_signals(10s));
  sim.signal();
  // It may stop before it says where it listens.
  sim.listening(60s);
  Clock::duration taken{};
  EXPECT_TRUE(sim.exits_within(sim.stop_bound(), taken)) << "still running";
}

// A standard input that has already ended when the program starts serving drives nothing, as
// scripts start it in the background with /dev/null or a pipe nobody writes to: it serves until
// a signal, which it hears.
TEST(SimulatorStopsInBoundedTime, AnInputEndedBeforeItServesLeavesItToASignal) {
  for (Input input : {Input::DevNull, Input::EndedPipe}) {
    SCOPED_TRACE(name_of(input));
    TempDir dir;
    SimServer sim(dir.path / "sim-pki", input);
    const std::uint16_t port = sim.listening(60s);
    ASSERT_NE(port, 0) << "the simulator did not start";
    Clock::duration taken{};
    EXPECT_FALSE(sim.exits_within(1s, taken)) << "it stopped by itself";
    RawClient client(port);
    EXPECT_TRUE(client.connected()) << "it does not serve";
    sim.signal();
    EXPECT_TRUE(sim.exits_within(sim.stop_bound(), taken)) << "still running after SIGTERM";
  }
}

// A switch that needs a new server stops the old one while a session is connected through the
// relay, as the application's bench holds one: the server closes its connections at once and the
// relay passes the close on, so that the stop is over long before its bound cuts it short.
TEST(SimulatorStopsInBoundedTime, ARestartForASwitchWithASessionConnected) {
  const auto first_start = Clock::now();
  sim_test::DefaultSim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  // The first start makes the PKI as well: a restart's start takes no longer on this run.
  const auto start_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_start);
  HeldSession session(sim.dir, sim.url());
  ASSERT_TRUE(session.subscribed());
  std::mutex mutex;
  std::vector<std::string> cut_short;
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view line) {
    if (e.message.find("did not stop in time") == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    cut_short.emplace_back(line);
  });
  auto control = sim.harness.running().control;
  const auto before = control->status();
  const auto started = Clock::now();
  ASSERT_TRUE(control->switch_fault(opc_engine::sim::Fault::ReviseSampling, true));
  const auto until = started + 30s;
  while (control->status().applied <= before.applied && Clock::now() < until) control->wait_status(0, 50ms);
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  lumvar::log::remove_sink(sink);
  EXPECT_EQ(control->status().restarts, before.restarts + 1);
  // A stop that waited for its connections is cut short by the server's own bound of 5 s; one
  // that did not is over in a fraction of it, and the start after it takes what a start takes.
  constexpr auto kStopAtMost = std::chrono::milliseconds(2000);
  EXPECT_LT(taken, start_took + kStopAtMost) << "a start took " << start_took.count() << " ms";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(cut_short.empty()) << cut_short.front() << " (the restart took " << taken.count() << " ms)";
  RecordProperty("restart_ms", static_cast<int>(taken.count()));
}

}  // namespace
}  // namespace stop_e2e_test
