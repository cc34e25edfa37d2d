// Commands, the shared state's bounds and error reporting, profile correction,
// failure classification and explanations.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conn.hpp"
#include "requests.hpp"
#include "opc_engine/errors.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"

namespace opc_engine {
namespace {

// A read inside a read (a helper that reads, called from a reader) while the engine waits to
// write: writers are preferred, so a second real read lock would wait for the writer, which
// waits for the first read.
TEST(SharedState, ANestedReadDoesNotWaitBehindAWaitingWriter) {
  EngineShared s;
  std::atomic<bool> writer_started{false};
  std::thread writer;
  const auto revision = s.read([&](const EngineShared&) {
    writer = std::thread([&] {
      writer_started = true;
      std::unique_lock lock(s.mutex);
      ++s.revision;
    });
    while (!writer_started) std::this_thread::yield();
    // Gives the writer time to queue on the lock; the nested read must not wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s.read([](const EngineShared& inner) { return inner.revision; });
  });
  writer.join();
  EXPECT_EQ(revision, 0u);
  EXPECT_EQ(s.read([](const EngineShared& after) { return after.revision; }), 1u);
  EXPECT_TRUE(s.mutex.try_lock());  // every read was let go
  s.mutex.unlock();
}

TEST(Commands, DebugTextNeverShowsSecrets) {
  ConnectionProfile p;
  p.name = "plant";
  p.endpoint_url = "opc.tcp://h:4840";
  p.identity = identity::UserName{"operator", "hunter2"};
  auto text = debug_text(Command(cmd::Connect{ConnId{3}, p}));
  EXPECT_NE(text.find("user: \"operator\""), std::string::npos) << text;
  EXPECT_NE(text.find("password: \"*****\""), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Connect { conn: ConnId(3), profile: ConnectionProfile { name: \"plant\"")) << text;

  p.identity = identity::Certificate{"/c.der", "/k.pem", std::string("s3cret")};
  text = debug_text(Command(cmd::TestConnect{ConnId{1}, p}));
  EXPECT_NE(text.find("passphrase: Some(\"*****\")"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  p.identity = identity::Certificate{"/c.der", "/k.pem", std::nullopt};
  EXPECT_NE(debug_text(Command(cmd::TestConnect{ConnId{1}, p})).find("passphrase: None"), std::string::npos);

  EXPECT_EQ(display(ConnId{0}), "conn-0");
  EXPECT_EQ(display(ConnId{4294967295u}), "conn-4294967295");
  EXPECT_EQ(debug_text(FaultSet{}), "FaultSet(0)");
  EXPECT_EQ(debug_text(Command(cmd::RenewOwnCertificate{})), "RenewOwnCertificate");
  EXPECT_EQ(debug_text(Command(cmd::GetEndpoints{RequestId{17}, "opc.tcp://x"})),
            "GetEndpoints { request: RequestId(17), url: \"opc.tcp://x\" }");
}

TEST(Commands, RequestIdsAndConnectionsOfCommands) {
  EXPECT_EQ(command_request(Command(cmd::Read{ConnId{1}, RequestId{5}, {}, {}}))->value, 5u);
  EXPECT_FALSE(command_request(Command(cmd::Disconnect{ConnId{1}})));
  EXPECT_FALSE(command_conn(Command(cmd::GetEndpoints{RequestId{1}, ""})));
  EXPECT_EQ(normalize_thumbprint("ab:cd:0f"), "ABCD0F");
}

TEST(SharedState, AnswersAndErrorsAreBoundedAndReplacedInPlace) {
  EngineShared s;
  for (std::uint64_t i = 0; i < 1001; ++i) s.store_answer(RequestId{i}, ConnId{1}, answer::HistoryReleased{});
  EXPECT_EQ(s.answers.size(), 1000u);
  EXPECT_FALSE(s.answers.contains(RequestId{0}));
  EXPECT_TRUE(s.answers.contains(RequestId{1000}));

  // A second answer under the same id replaces the first without taking a second place in the
  // order, so it is not evicted early as if it were the older one.
  s.store_answer(RequestId{500}, ConnId{1}, answer::Failed{StackError::of("newer")});
  EXPECT_EQ(s.answer_order.size(), 1000u);
  for (std::uint64_t i = 2000; i < 2400; ++i) s.store_answer(RequestId{i}, ConnId{1}, answer::HistoryReleased{});
  ASSERT_TRUE(s.answers.contains(RequestId{500}));
  EXPECT_EQ(failed(s.answers.at(RequestId{500}).answer)->error.message, "newer");

  auto before = s.revision;
  for (int i = 0; i < 201; ++i) s.push_error(std::nullopt, StackError::of(fmt::format("e{}", i)));
  EXPECT_EQ(s.errors.size(), 200u);
  EXPECT_EQ(s.errors.front().error.message, "e1");
  EXPECT_EQ(s.revision, before + 201);
}

std::size_t live_heap_bytes() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(ClientMemoryBoundedByWhatArrives, KeptAnswersHoldABoundedNumberOfBytesTheOldestGoingFirst) {
  // Ten Read answers of a 20 MiB ByteString each, far fewer than the count bound: what they
  // hold together stays within the byte bound, the oldest dropped and the newest kept.
  constexpr std::size_t kValue = std::size_t{20} << 20;
  EngineShared s;
  const std::size_t before = live_heap_bytes();
  for (std::uint64_t i = 0; i < 10; ++i) {
    DataValue value;
    value.value = EngineValue(EngineScalar(std::optional<opc_core::Bytes>(opc_core::Bytes(kValue, 0x5A))));
    s.store_answer(RequestId{i}, ConnId{1}, answer::Values{{ValueItem{NodeId{}, AttributeId::Value, std::move(value)}}});
  }
  const std::size_t held = live_heap_bytes() - std::min(before, live_heap_bytes());
  EXPECT_LE(held, (std::size_t{128} << 20) + kValue) << held / (1 << 20) << " MiB held";
  EXPECT_TRUE(s.answers.contains(RequestId{9}));
  EXPECT_FALSE(s.answers.contains(RequestId{0}));
}

TEST(SharedState, FailCommandAnswersOnlyCommandsThatCarryARequest) {
  EngineShared s;
  fail_command(s, ConnId{3}, Command(cmd::Disconnect{ConnId{3}}), "unknown connection");
  EXPECT_TRUE(s.answers.empty());
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].error.message, "unknown connection: conn-3");
  fail_command(s, ConnId{3}, Command(cmd::Read{ConnId{3}, RequestId{8}, {}, {}}), "the connection is closed");
  ASSERT_TRUE(s.answers.contains(RequestId{8}));
  EXPECT_EQ(failed(s.answers.at(RequestId{8}).answer)->error.message, "the connection is closed: conn-3");
  EXPECT_EQ(s.errors.size(), 2u);
}

// A caller waiting for one answer: completed by the store of its own request (found at once
// when already stored, woken when stored later from another thread, while spinning or asleep),
// never by another request's answer, and bounded by its budget.
TEST(SharedState, AWaitForAnAnswerEndsWithItsStoreOrItsBudget) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> store_after;  // absent: stored before the wait
    std::uint64_t stored_id;
    std::chrono::microseconds spin;
    bool expect;
  };
  const Case cases[] = {
      {"stored before the wait", std::nullopt, 7, 200us, true},
      {"stored while the caller spins", 0ms, 7, 2s, true},
      {"stored while the caller sleeps", 30ms, 7, 0us, true},
      {"another request's answer", 30ms, 8, 0us, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineShared s;
    std::thread storer;
    if (!c.store_after) {
      s.store_answer(RequestId{c.stored_id}, ConnId{1}, answer::HistoryReleased{});
    } else {
      storer = std::thread([&s, &c] {
        std::this_thread::sleep_for(*c.store_after);
        s.store_answer(RequestId{c.stored_id}, ConnId{1}, answer::HistoryReleased{});
      });
    }
    const auto budget = c.expect ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(300ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.wait_for_answer(RequestId{7}, budget, c.spin), c.expect);
    auto took = std::chrono::steady_clock::now() - started;
    if (storer.joinable()) storer.join();
    if (c.expect) {
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_GE(took, 300ms);
    }
  }
}

// A Read's answer and its round trip land in one write: whoever sees the answer sees the
// round trip, and the revision moves as for a store and a record update.
TEST(SharedState, AnAnswerWithARecordChangeIsOneWrite) {
  EngineShared s;
  ConnectionRecord r;
  r.conn = ConnId{2};
  s.records.push_back(std::move(r));
  s.store_answer(RequestId{1}, ConnId{2}, answer::Values{},
                 [](ConnectionRecord& rec) { rec.last_read_ms = 1.5; });
  ASSERT_TRUE(s.answers.contains(RequestId{1}));
  EXPECT_EQ(s.find_record(ConnId{2})->last_read_ms, 1.5);
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.find_record(ConnId{2})->revision, 2u);
  // Without a record the answer is still stored.
  s.store_answer(RequestId{2}, ConnId{9}, answer::Values{}, [](ConnectionRecord& rec) { rec.last_read_ms = 3.0; });
  EXPECT_TRUE(s.answers.contains(RequestId{2}));
  EXPECT_EQ(s.find_record(ConnId{2})->last_read_ms, 1.5);
}

TEST(ProfileCorrection, SettingsAreBroughtIntoRangeWithOneTextPerChange) {
  struct Case {
    const char* name;
    std::function<void(AdvancedSettings&)> set;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"defaults", [](AdvancedSettings&) {}, {}},
      {"keep-alive and lifetime 0",
       [](AdvancedSettings& a) { a.keep_alive_count = 0; a.lifetime_count = 0; },
       {"keep-alive count 0 is outside 1 to 1000000; 1 is used",
        "lifetime count 0 is below 3 x the keep-alive count, the least the protocol allows; 3 is used"}},
      {"lifetime 30 with keep-alive 10", [](AdvancedSettings& a) { a.lifetime_count = 30; }, {}},
      {"session timeout", [](AdvancedSettings& a) { a.session_timeout_ms = 1000; },
       {"session timeout 1000 ms is outside 30000 to 86400000 ms; 30000 ms is used"}},
      {"longest pause below the first",
       [](AdvancedSettings& a) { a.reconnect_initial_ms = 5000; a.reconnect_max_ms = 1000; },
       {"the longest reconnect pause, 1000 ms, is below the first, 5000 ms; 5000 ms is used"}},
      {"both pauses too short",
       [](AdvancedSettings& a) { a.reconnect_initial_ms = 50; a.reconnect_max_ms = 80; },
       {"first reconnect pause 50 ms is outside 100 to 60000 ms; 100 ms is used",
        "longest reconnect pause 80 ms is outside 100 to 600000 ms; 100 ms is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdvancedSettings a;
    c.set(a);
    EXPECT_EQ(detail::correct_profile(a), c.texts);
  }
  AdvancedSettings a;
  a.locale_ids = {"  en-US ", "", "de"};
  EXPECT_TRUE(detail::correct_profile(a).empty());
  EXPECT_EQ(a.locale_ids, (std::vector<std::string>{"en-US", "de"}));
}

TEST(FailureKinds, StatusesAreClassifiedByRowAndContext) {
  FailureContext plain;
  FailureContext opened_secured{"ABC", true, true, false, false};
  FailureContext rejects{"ABC", true, true, true, true};
  struct Case {
    std::uint32_t status;
    FailureContext ctx;
    FailureKind kind;
  };
  std::vector<Case> cases = {
      {0x800A0000, plain, FailureKind::Unreachable},
      {0x800A0123, plain, FailureKind::Unreachable},  // info bits ignored
      {0x80860000, opened_secured, FailureKind::NotTrustedByServer},
      {0x80860000, plain, FailureKind::Unreachable},
      {0x801A0000, rejects, FailureKind::ServerCertificateChanged},
      {0x801A0000, opened_secured, FailureKind::NotTrustedByServer},
      {0x80120000, opened_secured, FailureKind::OwnCertificateRefused},
      {0x801F0000, plain, FailureKind::LoginRefused},
      {0x80550000, plain, FailureKind::PolicyRejected},
      {0x80230000, plain, FailureKind::ClockSkew},
      {0x80AC0000, plain, FailureKind::ConnectionRefused},
      {0x803E0000, plain, FailureKind::HostNotFound},
      {0x80830000, plain, FailureKind::EndpointUrlRejected},
      {0, plain, FailureKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:08X}", c.status));
    EXPECT_EQ(classify_stack_failure(c.status, "m", c.ctx).kind, c.kind);
  }
  EXPECT_EQ(classify_stack_failure(0x80860000, "", opened_secured).text, "ABC");
  // A failure before any server answered names the host the connect tried, which may be the one
  // a server's endpoint names rather than the one typed.
  FailureContext tried;
  tried.endpoint_url = "opc.tcp://plc-7.plant.example:4841/ua";
  EXPECT_EQ(explain_connection_failure(classify_stack_failure(0x803E0000, "m", tried)),
            "The host name plc-7.plant.example was not found. Check its spelling, or use the server's IP address.");
  EXPECT_TRUE(explain_connection_failure(classify_stack_failure(0x80AC0000, "m", tried))
                  .starts_with("plc-7.plant.example:4841 refused the connection"));
  tried.endpoint_url = "opc.tcp://plc-7.plant.example/ua";
  EXPECT_TRUE(explain_connection_failure(classify_stack_failure(0x80AC0000, "m", tried))
                  .starts_with("plc-7.plant.example:4840 refused the connection"));
  EXPECT_EQ(status_text(0x800A0000, ""), "BadTimeout");
  EXPECT_EQ(status_text(0x800A0000, "no answer"), "BadTimeout: no answer");
  auto other = explain_connection_failure(ConnectFailure{FailureKind::Other, {}, 0x800A0000});
  EXPECT_TRUE(other.starts_with("The connection failed with BadTimeout (0x800A0000): ")) << other;
  EXPECT_EQ(explain_connection_failure(ConnectFailure{FailureKind::Unreachable, "BadTimeout: x", 0}),
            "Could not reach the server (BadTimeout: x). Check the address and port, that the server is running, and "
            "the network between you and it.");
}

}  // namespace
}  // namespace opc_engine

namespace opc_engine::detail {
namespace {

TEST(OutstandingRequests, EveryOpenRequestIsAnsweredWhenItsConnectionEnds) {
  auto shared = std::make_shared<EngineShared>();
  {
    Outstanding open(shared, ConnId{7});
    open.open(RequestId{1}, false);
    open.open(RequestId{2}, true);
    open.open(RequestId{3}, false);
    open.answer(RequestId{3}, answer::HistoryReleased{});
  }  // a connection task aborted at shutdown drops its registry like this
  ASSERT_EQ(shared->answers.size(), 3u);
  EXPECT_EQ(failed(shared->answers.at(RequestId{1}).answer)->error.message, "the connection is closed: conn-7");
  EXPECT_EQ(failed(shared->answers.at(RequestId{2}).answer)->error.message,
            "the connection is closed: conn-7; the outcome of the request is unknown");
  EXPECT_TRUE(std::holds_alternative<answer::HistoryReleased>(shared->answers.at(RequestId{3}).answer));
}

}  // namespace
}  // namespace opc_engine::detail
