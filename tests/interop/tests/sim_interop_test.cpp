// node-opcua's client against the bench simulator's test program on a free loopback port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads from `fd` until `done(output)` or the deadline; false on end of stream or timeout.
template <class Done>
bool read_until(int fd, std::string& output, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done(output)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) return false;
    if (p.revents == 0) continue;
    char buffer[4096];
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return done(output);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The test program with its standard input and output as pipes; closing its input stops it.
class SimProcess {
 public:
  explicit SimProcess(const fs::path& pki) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    std::string program = LUMVAR_SIM_SERVER;
    std::string pki_text = pki.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>("--port"), const_cast<char*>("0"),
                               const_cast<char*>("--pki"), pki_text.data(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    std::string output;
    read_until(stdout_, output, std::chrono::steady_clock::now() + 60s,
               [](const std::string& o) { return o.find('\n') != std::string::npos; });
    const std::string_view prefix = "listening ";
    if (output.starts_with(prefix)) url_ = output.substr(prefix.size(), output.find('\n') - prefix.size());
  }
  ~SimProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // Closing its input asks it to stop; it gets five seconds before it is killed.
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  const std::optional<std::string>& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<std::string> url_;
};

std::expected<nlohmann::json, std::string> run_sim_client(const std::string& url, const nlohmann::json& options) {
  return interop::run_node_script("sim_client.js", {url, options.dump()});
}

bool contains(const nlohmann::json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == name) return true;
  }
  return false;
}

TEST(SimInterop, NodeClientBrowsesReadsAndReadsHistory) {
  interop::TempDir dir("sim-interop");
  SimProcess sim(dir.path / "sim-pki");
  ASSERT_TRUE(sim.url().has_value()) << "the simulator did not report its URL";
  nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}};
  auto r = run_sim_client(*sim.url(), options);
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_TRUE(j.value("connected", false)) << j.dump();
  EXPECT_EQ(j["steps"].value("session", ""), "Good") << j.dump();
  EXPECT_TRUE(contains(j["objects"]["names"], "Plant")) << j.dump();
  EXPECT_TRUE(contains(j["objects"]["names"], "DeviceSet")) << j.dump();
  for (const char* area : {"Intake", "Filtration", "Dosing", "Storage"}) {
    EXPECT_TRUE(contains(j["plant"]["names"], area)) << area << " " << j.dump();
  }
  EXPECT_TRUE(contains(j["pump"]["names"], "StartBackwash") == false);
  EXPECT_TRUE(contains(j["pump"]["names"], "Speed")) << j.dump();
  ASSERT_TRUE(j["speed"].is_number()) << j.dump();
  EXPECT_NEAR(j["speed"].get<double>(), 1462.0, 20.0);
  EXPECT_EQ(j.value("turbidity", ""), "BadSensorFailure") << j.dump();
  ASSERT_TRUE(j["namespaces"].is_array()) << j.dump();
  EXPECT_EQ(j["namespaces"][2], "urn:opc-lumvar:sim:water-plant");
  EXPECT_EQ(j["raw"].value("status", ""), "Good") << j.dump();
  EXPECT_GE(j["raw"].value("count", 0), 3590) << j.dump();
  EXPECT_EQ(j["processed"].value("status", ""), "Good") << j.dump();
  EXPECT_EQ(j["processed"].value("count", 0), 60) << j.dump();
  EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
}

}  // namespace

namespace {

TEST(SimInterop, NodeClientSubscribesToPlantVariablesAndAlarms) {
  interop::TempDir dir("sim-interop");
  SimProcess sim(dir.path / "sim-pki");
  ASSERT_TRUE(sim.url().has_value()) << "the simulator did not report its URL";
  nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}, {"subscribe", true}, {"items", 100}};
  auto r = run_sim_client(*sim.url(), options);
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_EQ(j["steps"].value("subscribe", ""), "Good") << j.dump();
  // Every one of the 100 items reported at least one value.
  EXPECT_EQ(j.value("itemsChanged", 0), 100) << j.dump();
  EXPECT_EQ(j["steps"].value("refresh", ""), "Good") << j.dump();
  bool comm_loss = false;
  for (const auto& e : j["events"]) {
    if (e.is_array() && e.size() == 5 && e[4] == "CommLoss") comm_loss = true;
  }
  // The communication-loss condition is retained for the whole run: the refresh replays it.
  EXPECT_TRUE(comm_loss) << j.dump();
}

}  // namespace
