#pragma once
// What the benchmarks that drive an engine beside another connection's Reads share: the engine's
// state waited for, and the figures of the Reads' times.

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "opc_engine/engine.hpp"

namespace bench_engine {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class Pred>
bool wait_until(opc_engine::EngineShared& shared, Pred pred, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shared.read(pred)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

inline bool connected(const opc_engine::EngineShared& s, opc_engine::ConnId conn) {
  const auto* r = s.find_record(conn);
  return r && r->state == opc_engine::ConnState::Connected;
}

// Connects each (connection, URL) without security and waits until all are connected.
template <class Engine>
bool connect_all(Engine& engine, std::initializer_list<std::pair<opc_engine::ConnId, std::string>> conns) {
  using namespace std::chrono_literals;
  for (const auto& [conn, url] : conns) {
    opc_engine::ConnectionProfile profile;
    profile.endpoint_url = url;
    profile.keep_typed_host = true;
    engine.send(opc_engine::cmd::Connect{conn, profile});
  }
  return wait_until(*engine.shared(), [&](const opc_engine::EngineShared& s) {
    return std::all_of(conns.begin(), conns.end(), [&](const auto& c) { return connected(s, c.first); });
  }, 60s);
}

// An engine started with its PKI folder at `pki_root` and connected as connect_all connects; why
// not, when it did not start or connect.
inline std::expected<opc_engine::EngineHandle, std::string> connected_engine(
    std::filesystem::path pki_root, std::initializer_list<std::pair<opc_engine::ConnId, std::string>> conns) {
  opc_engine::StartOptions options;
  options.pki_root = std::move(pki_root);
  auto engine = opc_engine::start_engine(std::move(options));
  if (!engine) return std::unexpected(engine.error());
  if (!connect_all(*engine, conns)) return std::unexpected(std::string("the engine did not connect"));
  return engine;
}

// Reads CurrentTime on `conn`, one Read at a time with `gap` after each, as a client polling a
// value does: each call's time from command to stored answer, in ms. Request ids come from
// next_id(), which the benchmark's own commands share.
template <class Engine>
class TimedReads {
 public:
  TimedReads(Engine& engine, opc_engine::ConnId conn, std::chrono::milliseconds gap)
      : engine_(engine), conn_(conn), gap_(gap) {}
  opc_engine::RequestId next_id() { return opc_engine::RequestId{next_++}; }
  double operator()() {
    using namespace std::chrono_literals;
    const auto id = next_id();
    const auto sent = std::chrono::steady_clock::now();
    engine_.send(opc_engine::cmd::Read{conn_, id, {opc_engine::NodeId{0, std::uint32_t{2259}}},
                                       {opc_engine::AttributeId::Value}});
    if (!engine_.shared()->wait_for_answer(id, 10s)) ++failures_;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    std::this_thread::sleep_for(gap_);
    return ms;
  }
  // A failed Read makes the figures meaningless; it must stay 0.
  std::size_t failures() const { return failures_; }

 private:
  Engine& engine_;
  opc_engine::ConnId conn_;
  std::chrono::milliseconds gap_;
  std::uint64_t next_ = 1;
  std::size_t failures_ = 0;
};

}  // namespace bench_engine
