// What the engine's tests against the bench simulator share: a wait on the engine's shared state
// and a simulator of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../sim/tests/sim_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"
#include "opc_engine/sim/sim.hpp"

namespace opc_engine::engine_fixture {

// Polls the shared state under its read lock until `pred` holds or `limit` passes.
template <class Pred>
bool wait_for(EngineShared& shared, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shared.read([&](const EngineShared& s) { return pred(s); })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The bench simulator on `port` (0: a free one), its certificates in `dir`.
inline std::unique_ptr<sim_test::SimHarness> start_sim(const std::filesystem::path& dir, std::uint16_t port = 0) {
  sim::SimOptions options;
  options.port = port;
  options.pki_dir = dir / "sim-pki";
  return std::make_unique<sim_test::SimHarness>(std::move(options));
}

// An engine whose PKI folder lies in `dir`.
inline std::expected<EngineHandle, std::string> start_engine_in(const std::filesystem::path& dir) {
  StartOptions o;
  o.pki_root = dir / "pki";
  return start_engine(std::move(o));
}

// The port a simulator's URL names: where a restarted one is started again.
inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// What the alarms page asks of an event subscription: every field, the alarms and the refresh
// events.
inline EventFilter alarms_filter() {
  EventFilter f;
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(EventField::HighLimit); ++i) {
    f.fields.push_back(static_cast<EventField>(i));
  }
  f.of_types = {NodeId{0, std::uint32_t{2915}}, NodeId{0, std::uint32_t{2787}}, NodeId{0, std::uint32_t{2788}}};
  return f;
}

// A connection to `url` that tries again soon after its server goes away, for the restart tests.
// Its ten tries spread over some 13 s, as long as a slow run's restart may take (the old server's
// stop, the new one's start): at most 500 ms apart they were over in 4.5 s.
inline ConnectionProfile quick_reconnect_profile(std::string name, const std::string& url) {
  ConnectionProfile p;
  p.name = std::move(name);
  p.endpoint_url = url;
  p.advanced.request_timeout_ms = 10000;
  p.advanced.reconnect_initial_ms = 100;
  p.advanced.reconnect_max_ms = 2000;
  return p;
}

// Connection `conn` to `url` ("plant", no security, the typed host kept) connected within 20 s.
inline bool connect_plant(EngineHandle& engine, ConnId conn, const std::string& url) {
  ConnectionProfile profile;
  profile.name = "plant";
  profile.endpoint_url = url;
  profile.keep_typed_host = true;
  engine.send(cmd::Connect{conn, profile});
  return wait_for(*engine.shared(), [&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    return r && r->state == ConnState::Connected;
  }, std::chrono::seconds(20));
}

// Connection `conn` to `url` connected, with subscription 1 on the simulator's Intake.P101.Speed
// made on the server: false when either is not reached.
inline bool connect_subscribed(EngineHandle& engine, ConnId conn, const std::string& url) {
  auto& shared = *engine.shared();
  engine.send(cmd::Connect{conn, quick_reconnect_profile("bench", url)});
  if (!wait_for(shared, [&](const EngineShared& s) {
        const auto* r = s.find_record(conn);
        return r && r->state == ConnState::Connected && r->session_id;
      }))
    return false;
  engine.send(cmd::CreateSubscription{conn, SubId{1}, 200.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{2, std::string("Intake.P101.Speed")},
                                                   std::nullopt, 100.0, 10}},
                                      std::nullopt, std::nullopt});
  return wait_for(shared, [&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    return r && !r->subscriptions.empty() && r->subscriptions.front().server_subscription_id;
  });
}

// The first subscription of connection `conn`; null when it has none.
inline const SubscriptionRecord* first_subscription(const EngineShared& s, ConnId conn) {
  const auto* r = s.find_record(conn);
  return r && !r->subscriptions.empty() ? &r->subscriptions.front() : nullptr;
}

// What the recording of connection `conn` has done; null when it is not recorded.
inline std::shared_ptr<recording::RecordingStatus> recording_status(EngineShared& shared, ConnId conn) {
  std::lock_guard lock(shared.recordings_mutex);
  for (auto& [id, r] : shared.recordings) {
    if (id == conn) return r.status;
  }
  return nullptr;
}

// Stops the recording of connection `conn` and waits, 20 s at most, for it to end: how it ended
// (still Recording or Stopping when it did not).
inline recording::RecordingState stop_recording(EngineHandle& engine, ConnId conn,
                                                const recording::RecordingStatus& status) {
  engine.send(cmd::StopRecording{conn});
  wait_for(*engine.shared(), [&](const EngineShared&) {
    auto st = status.state.load();
    return st == recording::RecordingState::Saved || st == recording::RecordingState::Failed;
  }, std::chrono::seconds(20));
  return status.state.load();
}

// A file's bytes; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace opc_engine::engine_fixture
