// The engine through its handle: commands in, answers, errors and records out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine_fixture.hpp"
#include "blocking.hpp"
#include "opc_engine/engine.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/pki.hpp"
#include "opc_engine/sim/sim.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;

// A TCP server on 127.0.0.1 that accepts and never says a word.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("opc.tcp://127.0.0.1:{}/silent", acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      sockets_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> sockets_;
  std::thread thread_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumvar-engine-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    StartOptions o;
    o.pki_root = dir_ / "pki";
    o.repaint = [this] { ++repaints_; };
    auto started = start_engine(o);
    ASSERT_TRUE(started) << started.error();
    engine_.emplace(std::move(*started));
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  EngineShared& shared() { return *engine_->shared(); }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
    return engine_fixture::wait_for(shared(), pred, limit);
  }
  // The bench simulator on a free port, its certificates in the test's folder.
  std::unique_ptr<sim_test::SimHarness> start_sim() { return engine_fixture::start_sim(dir_); }
  // Connects `conn` to `url` and waits until the session is up.
  bool connected(ConnId conn, const std::string& url) {
    engine_->send(cmd::Connect{conn, profile(url)});
    return wait_for([conn](const EngineShared& s) {
      const auto* r = s.find_record(conn);
      return r && r->state == ConnState::Connected;
    }, 30s);
  }
  std::optional<EngineAnswer> answer_of(std::uint64_t id) {
    return shared().read([&](const EngineShared& s) -> std::optional<EngineAnswer> {
      auto it = s.answers.find(RequestId{id});
      if (it == s.answers.end()) return std::nullopt;
      return it->second.answer;
    });
  }
  std::optional<ConnState> state_of(std::uint32_t conn) {
    return shared().read([&](const EngineShared& s) -> std::optional<ConnState> {
      const auto* r = s.find_record(ConnId{conn});
      return r ? std::optional(r->state) : std::nullopt;
    });
  }
  std::vector<std::string> error_texts() {
    return shared().read([](const EngineShared& s) {
      std::vector<std::string> out;
      for (const auto& e : s.errors) out.push_back(e.error.message);
      return out;
    });
  }
  ConnectionProfile profile(std::string url) {
    ConnectionProfile p;
    p.name = "test";
    p.endpoint_url = std::move(url);
    return p;
  }

  std::filesystem::path dir_;
  std::atomic<int> repaints_{0};
  std::optional<EngineHandle> engine_;
};

TEST_F(EngineTest, CommandsForUnknownConnectionsAreAnsweredAndRepaintsFollow) {
  engine_->send(cmd::Read{ConnId{3}, RequestId{1}, {NodeId{0, std::uint32_t{2255}}}, {AttributeId::Value}});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
  EXPECT_EQ(failed(*answer_of(1))->error.message, "unknown connection: conn-3");
  EXPECT_TRUE(wait_for([&](const EngineShared&) { return repaints_ > 0; }));
}

TEST_F(EngineTest, AMismatchedPolicyAndModeFailsBeforeAnyTraffic) {
  auto p = profile("opc.tcp://127.0.0.1:1/none");
  p.mode = SecurityModeChoice::Sign;
  engine_->send(cmd::Connect{ConnId{1}, p});
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Failed;
  }));
  auto record = shared().read([](const EngineShared& s) { return *s.find_record(ConnId{1}); });
  EXPECT_EQ(record.status, status::BadSecurityPolicyRejected);
  ASSERT_TRUE(record.explanation);
  EXPECT_EQ(record.explanation->kind, FailureKind::PolicyRejected);
  EXPECT_TRUE(record.trace.items().empty());
  // A Browse after the task ended is refused as closed.
  engine_->send(cmd::Browse{ConnId{1}, RequestId{2}, NodeId{}});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.answers.contains(RequestId{2}); }));
  EXPECT_EQ(failed(*answer_of(2))->error.message, "the connection is closed: conn-1");
}

TEST_F(EngineTest, RequestsOpenWhenAConnectionEndsAreAnswered) {
  SilentServer server;
  engine_->send(cmd::Connect{ConnId{2}, profile(server.url())});
  engine_->send(cmd::Connect{ConnId{2}, profile(server.url())});
  engine_->send(cmd::Read{ConnId{2}, RequestId{10}, {NodeId{}}, {AttributeId::Value}});
  engine_->send(cmd::Write{ConnId{2}, RequestId{11}, NodeId{}, EngineValue(EngineScalar(1.0)), std::nullopt, false});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return !s.errors.empty(); }));
  EXPECT_EQ(error_texts().front(), "conn-2 is already connected or connecting; Disconnect it first");
  engine_->send(cmd::Disconnect{ConnId{2}});
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{2});
    return r && r->state == ConnState::Closed;
  }));
  // Both were still waiting for a session: the readiness wait answers them.
  EXPECT_EQ(failed(*answer_of(10))->error.message, "the connection conn-2 ended before it was ready");
  EXPECT_EQ(failed(*answer_of(11))->error.message, "the connection conn-2 ended before it was ready");
  // The ended connection can be connected again; its record is replaced, not duplicated.
  engine_->send(cmd::Connect{ConnId{2}, profile(server.url())});
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{2});
    return r && r->state == ConnState::Connecting;
  }));
  EXPECT_EQ(shared().read([](const EngineShared& s) { return s.records.size(); }), 1u);
}

TEST_F(EngineTest, StopsWithinItsBudgetWhileAPeerNeverAnswers) {
  SilentServer server;
  engine_->send(cmd::Connect{ConnId{1}, profile(server.url())});
  engine_->send(cmd::GetEndpoints{RequestId{5}, server.url()});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.find_record(ConnId{1}) != nullptr; }));
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine_->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A command after the engine stopped comes back to the sender.
  EXPECT_TRUE(engine_->send(cmd::Disconnect{ConnId{1}}).has_value());
}

// Opening a connection reads the own certificate and key: an own certificate that does not
// answer (here a FIFO nobody writes, as a disk that hangs) fails that connection at the PKI
// bound and never holds up the engine's other commands.
TEST_F(EngineTest, AnOwnCertificateThatDoesNotAnswerHoldsUpOnlyItsConnection) {
  SilentServer server;
  const auto own = pki::own_certificate_file(dir_ / "pki");
  std::filesystem::remove(own);
  ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
  engine_->send(cmd::Connect{ConnId{1}, profile(server.url())});
  std::this_thread::sleep_for(200ms);
  engine_->send(cmd::SetSimFault{SimFault::SensorFailure, true});
  const bool engine_went_on = wait_for([](const EngineShared& s) { return !s.errors.empty(); }, 3s);
  const bool connection_failed = engine_went_on && wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Failed;
  }, 20s);
  // Readers stuck on the FIFO see a writer come and go, so every thread ends.
  for (int i = 0; i < 100; ++i) {
    const int writer = ::open(own.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(engine_went_on) << "the engine waited for the own certificate";
  EXPECT_EQ(error_texts().at(0), "no simulator is attached, so sensor-failure was not changed");
  ASSERT_TRUE(connection_failed);
  auto record = shared().read([](const EngineShared& s) { return *s.find_record(ConnId{1}); });
  ASSERT_TRUE(record.last_error);
  EXPECT_NE(record.last_error->message.find("did not answer within 10 s"), std::string::npos)
      << record.last_error->message;
}

TEST_F(EngineTest, TrustCommandsWithoutAPendingDecisionOnlyReport) {
  SilentServer server;
  engine_->send(cmd::Connect{ConnId{4}, profile(server.url())});
  engine_->send(cmd::TrustCertificate{ConnId{4}, true});
  engine_->send(cmd::GetEndpoints{RequestId{1}, "not a url"});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
  auto endpoints = answer_of(1);
  EXPECT_TRUE(std::holds_alternative<answer::EndpointsFailed>(*endpoints));
  // The connection task takes its command in its own time: the endpoint answer may come first.
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return !s.errors.empty(); }));
  EXPECT_EQ(error_texts().at(0), "the connection is not waiting for a trust decision");
  engine_->send(cmd::PersistTestTrust{"ab:cd"});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.errors.size() >= 2; }));
  EXPECT_EQ(error_texts().at(1), "no certificate with thumbprint ab:cd was trusted during a test");
}

// A FIFO among the rejected certificates (nobody ever writes to it) is passed over: forgetting
// a certificate neither waits for it nor holds up the engine's other commands.
TEST_F(EngineTest, ForgettingARejectedCertificatePassesOverAFifo) {
  auto made = pki::create_own_certificate(dir_ / "other", "urn:plc-9:server", "plc-9");
  ASSERT_TRUE(made) << made.error();
  const auto rejected = dir_ / "pki" / "rejected" / "certs";
  std::filesystem::create_directories(rejected);
  {
    std::ofstream out(rejected / "plc-9.der", std::ios::binary);
    out.write(reinterpret_cast<const char*>(made->der.data()), static_cast<std::streamsize>(made->der.size()));
  }
  // Sorted before the certificate, so the scan meets it first.
  const auto fifo = rejected / "a-stuck.der";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  engine_->send(cmd::ForgetRejected{sha1_thumbprint(made->der)});
  engine_->send(cmd::SetSimFault{SimFault::SensorFailure, true});
  const bool engine_went_on = wait_for([](const EngineShared& s) { return !s.errors.empty(); }, 3s);
  const bool forgotten = wait_for([&](const EngineShared&) { return !std::filesystem::exists(rejected / "plc-9.der"); }, 5s);
  if (!forgotten) {
    // Let a scan stuck on the FIFO see a writer come and go, so the worker ends.
    for (int i = 0; i < 200 && std::filesystem::exists(rejected / "plc-9.der"); ++i) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(engine_went_on) << "the engine waited for the rejected folder";
  EXPECT_EQ(error_texts().at(0), "no simulator is attached, so sensor-failure was not changed");
  ASSERT_TRUE(forgotten) << "the scan waited on the FIFO";
  EXPECT_TRUE(std::filesystem::exists(fifo));

  engine_->send(cmd::ForgetRejected{"00:11"});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.errors.size() >= 2; }));
  EXPECT_EQ(error_texts().at(1), "no rejected certificate with thumbprint 00:11");
}

// File work that hangs (a disk that does not answer) ends the wait at its bound, and the
// engine's thread runs its other work meanwhile.
TEST(BlockingWork, AHangingJobIsGivenUpAtItsBoundWhileTheThreadRunsOn) {
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::optional<std::optional<int>> outcome;
  bool other_work_ran = false;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, detail::run_blocking<int>([released] {
                   released.wait();
                   return 1;
                 }, 300ms),
                 [&](std::exception_ptr, std::optional<int> r) { outcome = r; });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    other_work_ran = true;
  }, asio::detached);
  io.run();
  const auto took = std::chrono::steady_clock::now() - started;
  release.set_value();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value()) << "the job had not finished";
  EXPECT_TRUE(other_work_ran);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(EngineTest, FaultSwitchesReachAnAttachedSimulatorAndAreRefusedWithoutOne) {
  engine_->send(cmd::SetSimFault{SimFault::SensorFailure, true});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return !s.errors.empty(); }));
  EXPECT_EQ(error_texts().at(0), "no simulator is attached, so sensor-failure was not changed");

  asio::io_context sim_io;
  auto faults = sim::FaultCell::make(sim::FaultSet{});
  auto control = std::make_shared<sim::SimControl>("opc.tcp://127.0.0.1:4841/opc-lumvar", faults,
                                                   sim_io.get_executor());
  engine_->send(cmd::AttachSimulator{SimControl{control->url(), control}});
  engine_->send(cmd::SetSimFault{SimFault::FrozenTimestamps, true});
  engine_->send(cmd::SetSimFault{SimFault::RejectClientCertificates, true});
  engine_->send(cmd::SetSimFault{SimFault::RejectClientCertificates, false});
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return control->status().changes == 3; }));
  EXPECT_EQ(faults->faults().bits, static_cast<std::uint16_t>(sim::Fault::FrozenTimestamps));
  EXPECT_NE(faults->frozen_at_ms.load(), 0u);
  // Switching a fault to the state it is already in changes nothing.
  engine_->send(cmd::SetSimFault{SimFault::FrozenTimestamps, true});
  engine_->send(cmd::Read{ConnId{9}, RequestId{77}, {NodeId{}}, {AttributeId::Value}});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.answers.contains(RequestId{77}); }));
  EXPECT_EQ(control->status().changes, 3u);
  // The only error since is the marker Read's own.
  ASSERT_EQ(error_texts().size(), 2u);
  EXPECT_EQ(error_texts().at(1), "unknown connection: conn-9");
  EXPECT_EQ(debug_text(Command{cmd::AttachSimulator{SimControl{control->url(), control}}}),
            "AttachSimulator(SimControl { url: \"opc.tcp://127.0.0.1:4841/opc-lumvar\", faults: FaultSet(2) })");

  // The shared state mirrors the simulator: a change no fault task has applied is pending.
  auto mirrored = [](const EngineShared& s) { return s.simulator; };
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.simulator && s.simulator->faults == 2; }));
  auto record = *shared().read(mirrored);
  EXPECT_EQ(record.url, "opc.tcp://127.0.0.1:4841/opc-lumvar");
  EXPECT_TRUE(record.pending);
  control->update_status([](sim::SimStatus& st) {
    st.applied = 3;
    st.restarts = 1;
    st.last_error = "port taken";
  });
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.simulator && !s.simulator->pending; }));
  record = *shared().read(mirrored);
  EXPECT_EQ(record.restarts, 1u);
  EXPECT_EQ(record.message, "port taken");
  // A stopped simulator has nothing pending, whatever it has applied.
  control->update_status([](sim::SimStatus& st) { st.applied = 0; st.stopped = true; });
  engine_->send(cmd::SetSimFault{SimFault::SensorFailure, true});
  ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.simulator && s.simulator->faults == 3; }));
  EXPECT_FALSE(shared().read(mirrored)->pending);
}

// A server that refuses the endpoint URL in its answer to Hello refuses every retry too: the
// endpoint query reports the refusal, not a time-out after fifteen seconds of retries.
TEST_F(EngineTest, AnEndpointUrlTheServerRefusesIsReportedAsSuch) {
  const auto sim_started = start_sim();
  sim_test::SimHarness& sim = *sim_started;
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto url = sim.url();
  url = url.substr(0, url.rfind('/')) + "/elsewhere";
  engine_->send(cmd::GetEndpoints{RequestId{3}, url});
  ASSERT_TRUE(shared().wait_for_answer(RequestId{3}, 30s));
  auto a = answer_of(3);
  ASSERT_TRUE(a && std::holds_alternative<answer::EndpointsFailed>(*a));
  const auto& failed = std::get<answer::EndpointsFailed>(*a);
  EXPECT_EQ(failed.status.code, status::BadTcpEndpointUrlInvalid);
  EXPECT_EQ(failed.failure.kind, FailureKind::EndpointUrlRejected);
}

// What the endpoint query says when nothing reached a server: each failure is told as what it
// is, and at once (a refusal or a name that does not resolve is known in milliseconds; retrying
// either only ended in a time-out after fifteen seconds that named neither).
TEST_F(EngineTest, EndpointQueryFailuresBeforeAnyServerSayWhatHappened) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }  // closed again: a connect to it is refused
  struct Row {
    const char* what;
    std::string url;
    std::uint32_t status;
    FailureKind kind;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"a port where nothing listens", fmt::format("opc.tcp://127.0.0.1:{}/x", closed_port),
       status::BadConnectionRejected, FailureKind::ConnectionRefused,
       fmt::format("127.0.0.1:{} refused the connection: no server listens on that port", closed_port)},
      {"a host name that does not resolve", "opc.tcp://no-such-plc.invalid:4840/x", status::BadNotFound,
       FailureKind::HostNotFound, "The host name no-such-plc.invalid was not found."},
  };
  std::uint64_t id = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto asked = std::chrono::steady_clock::now();
    engine_->send(cmd::GetEndpoints{RequestId{++id}, row.url});
    ASSERT_TRUE(shared().wait_for_answer(RequestId{id}, 30s));
    const auto took = std::chrono::steady_clock::now() - asked;
    auto a = answer_of(id);
    ASSERT_TRUE(a && std::holds_alternative<answer::EndpointsFailed>(*a));
    const auto& failed = std::get<answer::EndpointsFailed>(*a);
    const auto said = explain_connection_failure(failed.failure);
    EXPECT_TRUE(said.starts_with(row.says)) << said;
    EXPECT_EQ(failed.status.code, row.status) << fmt::format("0x{:08X}", failed.status.code);
    EXPECT_EQ(failed.failure.kind, row.kind);
    EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  }
}

// Requests sent back to back on a live session start their tasks at once (or behind the
// commands queued before them) and every caller waiting on its request is completed; a command
// sent after the engine thread has gone to sleep still wakes it.
TEST_F(EngineTest, BackToBackRequestsOnALiveSessionAreAllAnswered) {
  const auto sim_started = start_sim();
  sim_test::SimHarness& sim = *sim_started;
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(connected(ConnId{1}, sim.url()));

  const NodeId server_state{0, std::uint32_t{2259}};
  for (std::uint64_t id = 1; id <= 40; ++id) {
    engine_->send(cmd::Read{ConnId{1}, RequestId{id}, {server_state}, {AttributeId::Value}});
  }
  engine_->send(cmd::Browse{ConnId{1}, RequestId{41}, NodeId{0, std::uint32_t{85}}});
  for (std::uint64_t id = 1; id <= 41; ++id) {
    ASSERT_TRUE(shared().wait_for_answer(RequestId{id}, 10s)) << id;
  }
  for (std::uint64_t id = 1; id <= 40; ++id) {
    auto a = answer_of(id);
    ASSERT_TRUE(a && std::holds_alternative<answer::Values>(*a)) << id;
    const auto& items = std::get<answer::Values>(*a).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].value.value.has_value()) << id;
  }
  auto browsed = answer_of(41);
  ASSERT_TRUE(browsed && std::holds_alternative<answer::Browsed>(*browsed));
  EXPECT_GT(std::get<answer::Browsed>(*browsed).child_count, 0u);
  EXPECT_TRUE(shared().read([](const EngineShared& s) { return s.find_record(ConnId{1})->last_read_ms.has_value(); }));

  // Well past the engine's busy poll: its thread sleeps in the event loop.
  std::this_thread::sleep_for(300ms);
  engine_->send(cmd::Read{ConnId{1}, RequestId{50}, {server_state}, {AttributeId::Value}});
  ASSERT_TRUE(shared().wait_for_answer(RequestId{50}, 10s));
  EXPECT_FALSE(failed(*answer_of(50)));

  // A Read right behind a Disconnect is answered whichever of the two the connection sees first.
  engine_->send(cmd::Disconnect{ConnId{1}});
  engine_->send(cmd::Read{ConnId{1}, RequestId{51}, {server_state}, {AttributeId::Value}});
  EXPECT_TRUE(shared().wait_for_answer(RequestId{51}, 10s));
}

// How many threads of this process carry each name that starts with `prefix`.
std::map<std::string, std::size_t> threads_named(std::string_view prefix) {
  std::map<std::string, std::size_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++out[name];
  }
  return out;
}

// Each connection's work runs on threads of its own, named after it, so that what one connection
// has in hand (a node page of 100,000 references, a refresh of thousands of conditions) holds up
// no other connection's requests. They go with their connection: a connection made again,
// forgotten or stopped with the engine leaves none behind.
TEST_F(EngineTest, EachConnectionHasThreadsOfItsOwnThatGoWithIt) {
  const auto sim_started = start_sim();
  sim_test::SimHarness& sim = *sim_started;
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(threads_named("opc-conn").empty());
  ASSERT_TRUE(connected(ConnId{1}, sim.url()));
  ASSERT_TRUE(connected(ConnId{2}, sim.url()));
  const auto first = threads_named("opc-conn");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first.contains("opc-conn-1") && first.contains("opc-conn-2"));

  const NodeId server_state{0, std::uint32_t{2259}};
  std::uint64_t id = 1;
  auto read_answers = [&](std::uint32_t conn) {
    const RequestId request{id++};
    engine_->send(cmd::Read{ConnId{conn}, request, {server_state}, {AttributeId::Value}});
    if (!shared().wait_for_answer(request, 10s)) return false;
    const auto a = answer_of(request.value);
    return a && !failed(*a);
  };
  EXPECT_TRUE(read_answers(1));
  EXPECT_TRUE(read_answers(2));

  for (int round = 0; round < 3; ++round) {
    engine_->send(cmd::Disconnect{ConnId{1}});
    ASSERT_TRUE(wait_for([](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return r && r->state == ConnState::Closed;
    }));
    ASSERT_TRUE(connected(ConnId{1}, sim.url())) << round;
    EXPECT_TRUE(read_answers(1)) << round;
  }
  // The threads of the connections made before end once let go, with no command after.
  EXPECT_TRUE(wait_for([&](const EngineShared&) { return threads_named("opc-conn") == first; }))
      << threads_named("opc-conn-1")["opc-conn-1"] << " threads of conn-1";

  engine_->send(cmd::ForgetConnection{ConnId{2}});
  EXPECT_TRUE(wait_for([](const EngineShared&) { return !threads_named("opc-conn").contains("opc-conn-2"); }));
  EXPECT_TRUE(read_answers(1));
  engine_->stop();
  EXPECT_TRUE(threads_named("opc-conn").empty());
}

// A node's browse path is learnt by walking its parents up to the Objects folder: a plant variable
// gets its folders and equipment, the Objects folder itself an empty path, and a node under the
// Types folder none; a node the server does not have is a failure.
TEST_F(EngineTest, FindBrowsePathWalksUpToTheObjectsFolder) {
  const auto sim_started = start_sim();
  sim_test::SimHarness& sim = *sim_started;
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(connected(ConnId{1}, sim.url()));

  using Path = std::vector<opc_core::QualifiedName>;
  struct Case {
    NodeId node;
    std::optional<Path> path;
  };
  const Case cases[] = {
      {NodeId{2, std::string("Intake.P101.SpeedSetpoint")},
       Path{{2, "Plant"}, {2, "Intake"}, {2, "P101"}, {2, "SpeedSetpoint"}}},
      {NodeId{0, std::uint32_t{85}}, Path{}},
      {NodeId{0, std::uint32_t{2253}}, Path{{0, "Server"}}},
      {NodeId{0, std::uint32_t{58}}, std::nullopt},  // BaseObjectType, under Types
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(opc_core::fmt_node_id_text(c.node));
    engine_->send(cmd::FindBrowsePath{ConnId{1}, RequestId{++id}, c.node});
    ASSERT_TRUE(shared().wait_for_answer(RequestId{id}, 10s));
    const auto a = answer_of(id);
    ASSERT_TRUE(a && std::holds_alternative<answer::BrowsePathFound>(*a));
    const auto& found = std::get<answer::BrowsePathFound>(*a);
    EXPECT_EQ(found.node, c.node);
    EXPECT_EQ(found.path, c.path);
  }
  engine_->send(cmd::FindBrowsePath{ConnId{1}, RequestId{++id}, NodeId{2, std::string("No.Such.Node")}});
  ASSERT_TRUE(shared().wait_for_answer(RequestId{id}, 10s));
  const auto missing = answer_of(id);
  ASSERT_TRUE(missing && std::holds_alternative<answer::Failed>(*missing));
}

// A listener on the port a stopped server held: it counts the connection attempts that reach
// it, and closes each at once, as a server on its way down would. Attempts after the mark are
// kept apart from those before it.
class AttemptCounter {
 public:
  explicit AttemptCounter(std::uint16_t port)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AttemptCounter() {
    io_.stop();
    thread_.join();
  }
  int before_mark() const { return before_.load(); }
  int after_mark() const { return after_.load(); }
  void mark() { marked_ = true; }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++(marked_ ? after_ : before_);
      std::error_code ignored;
      s.close(ignored);
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> marked_{false};
  std::atomic<int> before_{0};
  std::atomic<int> after_{0};
};

// The program's own exit order: the bench simulator stops first, so its connections are already
// trying to reconnect when the engine stops. The stop ends those attempts rather than waiting on
// them: no attempt reaches the server's port once it began, and every connection ends closed
// instead of being abandoned mid-attempt.
TEST_F(EngineTest, ShutdownWithAStoppedServer) {
  const auto sim_started = start_sim();
  sim_test::SimHarness& sim = *sim_started;
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string url = sim.url();
  const auto port_at = url.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(port_at + 1, url.find('/', port_at) - port_at - 1)));
  const std::vector<ConnId> conns{ConnId{1}, ConnId{2}};
  for (auto conn : conns) engine_->send(cmd::Connect{conn, profile(url)});
  auto all_in = [&](ConnState state) {
    return [&, state](const EngineShared& s) {
      for (auto conn : conns) {
        const auto* r = s.find_record(conn);
        if (!r || r->state != state) return false;
      }
      return true;
    };
  };
  ASSERT_TRUE(wait_for(all_in(ConnState::Connected), 30s));

  sim.stop();
  ASSERT_TRUE(wait_for(all_in(ConnState::Reconnecting), 30s));
  AttemptCounter port_watch(port);
  // Attempts are under way and reach the port: the shutdown starts right after each connection
  // made one (both lost the server together, so they try together; the next try is a back-off
  // of a second or more away).
  const auto want = static_cast<int>(conns.size());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (port_watch.before_mark() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_GE(port_watch.before_mark(), want);
  port_watch.mark();
  EXPECT_TRUE(engine_->stop());

  EXPECT_EQ(port_watch.after_mark(), 0);
  for (auto conn : conns) EXPECT_EQ(state_of(conn.value), ConnState::Closed) << conn.value;
}

}  // namespace
}  // namespace opc_engine
