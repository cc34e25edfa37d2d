// The engine's own costs: a Read through the engine against the stack's own
// Read on the same peer in the same run, trace records through the wire tap
// with redaction, and the GUI's read-lock hold per frame.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "interop/peer.hpp"
#include "temp_dir.hpp"
#include "ua_loopback.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/tap.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace engine_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tt = tarnwick_types;

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

using bench_tmp::TempDir;

// Read of the server's state through the engine (command in, the caller waiting on the
// request's completion), alternating with the same Read through a stack session of its own.
// peer:0 is the fast loopback server (one per client, so neither waits for the other's
// connection), where the engine's own share shows; peer:1 is node-opcua, where the
// server's time dominates both.
void BM_EngineReadVsStackRead(benchmark::State& state) {
  const bool node_peer = state.range(0) != 0;
  std::string why;
  std::optional<interop::Peer> peer;
  std::optional<bench_loopback::FastUaServer> engine_server, stack_server;
  std::string engine_url, stack_url;
  if (node_peer) {
    auto started = interop::Peer::start(&why);
    if (!started) {
      state.SkipWithError(why.c_str());
      return;
    }
    peer.emplace(std::move(*started));
    engine_url = stack_url = peer->endpoint_url();
  } else {
    engine_server.emplace();
    stack_server.emplace();
    engine_url = engine_server->url();
    stack_url = stack_server->url();
  }
  TempDir dir{"engine"};
  opc_engine::StartOptions options;
  options.pki_root = dir.path / "pki";
  auto engine = opc_engine::start_engine(options);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  opc_engine::ConnectionProfile profile;
  profile.endpoint_url = engine_url;
  profile.keep_typed_host = true;
  engine->send(opc_engine::cmd::Connect{opc_engine::ConnId{1}, profile});
  auto& shared = *engine->shared();
  auto connected = [&] {
    return shared.read([](const opc_engine::EngineShared& s) {
      const auto* r = s.find_record(opc_engine::ConnId{1});
      return r && r->state == opc_engine::ConnState::Connected;
    });
  };
  for (int i = 0; i < 2000 && !connected(); ++i) std::this_thread::sleep_for(10ms);
  if (!connected()) {
    state.SkipWithError("the engine did not connect");
    return;
  }

  // The stack's own session on this thread, driven by a blocking call per Read.
  tarnwick_client::ClientConfig config;
  config.application_name = "bench";
  config.application_uri = "urn:lumvar:bench";
  config.product_uri = "urn:lumvar";
  config.pki_dir = dir.path / "stack";
  auto client = tarnwick_client::Client::create(config);
  auto endpoint = bench_loopback::anonymous_none_endpoint(stack_url);
  auto session = tarnwick_client::Session::create(*client, endpoint, tarnwick_client::identity::Anonymous{});
  asio::io_context io(1);
  asio::co_spawn(io, session->event_loop().run([](const tarnwick_client::SessionEvent&) {}), asio::detached);
  for (int i = 0; i < 2000 && session->link_state() != tarnwick_client::SessionLinkState::Connected; ++i) io.run_for(10ms);
  std::size_t stack_failures = 0, engine_failures = 0;
  auto stack_read = [&] {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = tt::ReadValueId::from_node_id(tt::NodeId(0, 2259u));
      auto result = co_await session->services().read(std::span<const tt::ReadValueId>(&r, 1), tt::TimestampsToReturn::Both, 0);
      if (!result) ++stack_failures;
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  };

  std::uint64_t next = 1;
  // Where the engine's time goes: command sent to answer stored (`to_answer`), and answer
  // stored to this thread running again (`handoff`).
  std::vector<double> to_answer_us, handoff_us;
  auto engine_read = [&](std::chrono::steady_clock::time_point sent) {
    auto id = opc_engine::RequestId{next++};
    engine->send(opc_engine::cmd::Read{opc_engine::ConnId{1}, id, {opc_engine::NodeId{0, std::uint32_t{2259}}},
                                       {opc_engine::AttributeId::Value}});
    // The caller waits on the request's own completion, as a tool that needs the answer
    // before it goes on would; the GUI instead finds it on its next frame.
    const bool stored = shared.wait_for_answer(id, 5s);
    auto woke = std::chrono::steady_clock::now();
    auto entry = shared.read([&](const opc_engine::EngineShared& s) -> std::optional<opc_engine::AnswerEntry> {
      auto it = s.answers.find(id);
      if (it == s.answers.end()) return std::nullopt;
      return it->second;
    });
    if (!stored || !entry || opc_engine::failed(entry->answer)) {
      ++engine_failures;
      return woke;
    }
    to_answer_us.push_back(std::chrono::duration<double, std::micro>(entry->at - sent).count());
    handoff_us.push_back(std::chrono::duration<double, std::micro>(woke - entry->at).count());
    return woke;
  };
  std::vector<double> engine_us, stack_us;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto t1 = engine_read(t0);
      auto t1s = std::chrono::steady_clock::now();
      stack_read();
      auto t2 = std::chrono::steady_clock::now();
      engine_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      stack_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1s).count());
    }
  }
  auto e = median(engine_us), s = median(stack_us);
  state.counters["engine_us"] = e;
  state.counters["stack_us"] = s;
  state.counters["ratio"] = s > 0 ? e / s : 0;
  state.counters["to_answer_us"] = median(to_answer_us);
  state.counters["handoff_us"] = median(handoff_us);
  // A failed Read on either side makes the figures meaningless; they must stay 0.
  state.counters["stack_failures"] = static_cast<double>(stack_failures);
  state.counters["engine_failures"] = static_cast<double>(engine_failures);
  session->stop();
  io.run_for(500ms);
}
BENCHMARK(BM_EngineReadVsStackRead)->ArgName("peer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One chunk of each kind a session sends most, tapped in turn; every 64th is a
// user-name ActivateSession request that must be redacted. The floor copies the
// same chunk bytes into a vector, which the tap must do at the least.
std::vector<std::vector<std::uint8_t>> tap_chunks() {
  auto chunk = [](std::uint32_t id, const tt::DynEncodable& m) {
    std::vector<std::uint8_t> b(24, 0);
    b[0] = 'M', b[1] = 'S', b[2] = 'G', b[3] = 'F';
    tt::EncodingContext ctx;
    {
      tt::BinaryWriter w(b);
      (void)tt::NodeId(0, id).encode_binary(w, ctx);
      (void)m.encode_binary(w, ctx);
    }
    return b;
  };
  std::vector<std::vector<std::uint8_t>> out;
  tt::ReadRequest read;
  read.nodes_to_read = std::vector<tt::ReadValueId>{tt::ReadValueId::from_node_id(tt::NodeId(2, "Tank.Level"))};
  tt::ReadResponse response;
  response.results = std::vector<tt::DataValue>{tt::DataValue(tt::Variant(42.5))};
  for (int i = 0; i < 63; ++i) out.push_back(chunk(i % 2 ? 634 : 631, i % 2 ? static_cast<const tt::DynEncodable&>(response) : read));
  tt::UserNameIdentityToken token;
  token.policy_id = tt::UAString("username");
  token.user_name = tt::UAString("operator");
  token.password = tt::ByteString::from_text("secret-password");
  tt::ActivateSessionRequest activate;
  activate.user_identity_token = tt::ExtensionObject::from(std::move(token));
  out.push_back(chunk(467, activate));
  return out;
}

void BM_TapRecords(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  auto chunks = tap_chunks();
  std::size_t emitted = 0;
  opc_engine::EngineTap tap(std::make_shared<opc_engine::PublishTracker>(),
                            [&](opc_engine::TraceRecord r) { emitted += r.redacted ? 2 : 1; });
  auto now = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& c = chunks[i++ % chunks.size()];
    if (floor) {
      std::vector<std::uint8_t> copy(c.begin(), c.end());
      benchmark::DoNotOptimize(copy.data());
    } else {
      tap.tap(c, 24, 1, 1, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), false, now, wall);
    }
  }
  benchmark::DoNotOptimize(emitted);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TapRecords)->ArgName("floor")->Arg(0)->Arg(1);

// The GUI's frame: take the read lock, find the record, walk 10,000 items of its
// latest Values answer and its tree, release. The floor walks the same items unlocked.
void BM_SharedFrameReadLock(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  opc_engine::EngineShared shared;
  opc_engine::ConnectionRecord record;
  record.conn = opc_engine::ConnId{1};
  opc_engine::answer::Values values;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    opc_engine::NodeId id{2, i};
    opc_engine::DataValue dv;
    dv.value = opc_engine::EngineValue(opc_engine::EngineScalar(static_cast<double>(i)));
    values.items.push_back(opc_engine::ValueItem{id, opc_engine::AttributeId::Value, dv});
  }
  shared.records.push_back(std::move(record));
  shared.store_answer(opc_engine::RequestId{1}, opc_engine::ConnId{1}, values);
  auto walk = [](const opc_engine::EngineShared& s) {
    double sum = 0;
    if (s.find_record(opc_engine::ConnId{1}) == nullptr) return sum;
    const auto& a = std::get<opc_engine::answer::Values>(s.answers.at(opc_engine::RequestId{1}).answer);
    for (const auto& item : a.items) {
      if (const auto* sc = item.value.value->scalar()) sum += std::get<double>(*sc);
    }
    return sum;
  };
  for (auto _ : state) {
    if (floor) {
      benchmark::DoNotOptimize(walk(shared));
    } else {
      benchmark::DoNotOptimize(shared.read(walk));
    }
  }
}
BENCHMARK(BM_SharedFrameReadLock)->ArgName("floor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace engine_bench
