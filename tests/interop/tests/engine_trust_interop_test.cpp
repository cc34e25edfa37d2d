// The trust review against the independent peer when the server that answers
// the session is not the one whose certificate was reviewed: a relay sends the
// endpoint query to one peer and every later connection to another with its
// own certificate. The client encrypts only to the reviewed certificate, so the
// other server cannot even open the channel: the connection fails and no
// ActivateSession (with whatever identity it would carry) ever goes out.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_fixture.hpp"
#include "framed_relay.hpp"
#include "interop/peer.hpp"
#include "opc_engine/engine.hpp"

namespace {

using namespace opc_engine;
using namespace std::chrono_literals;

constexpr std::uint16_t kActivateSessionRequest = 467;

class EngineTrustInterop : public interop::EngineFixture {
 protected:
  ConnectionRecord record(std::uint32_t conn) {
    return shared().read([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r ? *r : ConnectionRecord();
    });
  }
  bool wait_state(std::uint32_t conn, std::initializer_list<ConnState> states) {
    return wait_for([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r && std::find(states.begin(), states.end(), r->state) != states.end();
    });
  }
};

bool is_activate_session_request(const TraceEntry& e) {
  const auto& b = e.record.bytes;
  if (e.record.received || b.size() < 28 || b[0] != 'M' || b[1] != 'S' || b[2] != 'G') return false;
  return b[24] == 0x01 && b[25] == 0 && (b[26] | (b[27] << 8)) == kActivateSessionRequest;
}

TEST_F(EngineTrustInterop, AServerCertificateOtherThanTheReviewedOneIsRefusedBeforeActivateSession) {
  if (!start_peer("server.js")) return;
  std::string why;
  auto other = interop::Peer::start(interop::Peer::Options{}, &why);
  ASSERT_TRUE(other) << why;
  const auto reviewed_port = peer_->port();
  const auto other_port = other->port();
  std::atomic<std::uint16_t> relay_port{0};
  interop::FramedRelay relay([&](int n) { return n == 0 ? reviewed_port : other_port; },
                             [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                               if (!from_server) return;
                               // The endpoints name the relay, so the session comes through it too.
                               auto to = fmt::format(":{}/", relay_port.load());
                               interop::replace_in_chunk(chunk, fmt::format(":{}/", reviewed_port), to);
                               interop::replace_in_chunk(chunk, fmt::format(":{}/", other_port), to);
                             });
  relay_port = relay.port();
  auto digits = [](std::uint16_t p) { return std::to_string(p).size(); };
  if (digits(relay.port()) != digits(reviewed_port) || digits(relay.port()) != digits(other_port)) {
    GTEST_SKIP() << "port texts of different length";
  }

  ConnectionProfile p;
  p.name = "relay";
  p.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}/lumvar-peer", relay.port());
  p.policy = SecurityPolicyChoice::Basic256Sha256;
  p.mode = SecurityModeChoice::SignAndEncrypt;
  p.advanced.request_timeout_ms = 10000;
  p.advanced.reconnect_initial_ms = 200;
  p.advanced.reconnect_max_ms = 1000;
  engine_->send(cmd::Connect{ConnId{1}, p});
  ASSERT_TRUE(wait_state(1, {ConnState::AwaitingTrust, ConnState::Failed}));
  ASSERT_EQ(record(1).state, ConnState::AwaitingTrust) << record(1).last_error->text();
  engine_->send(cmd::TrustCertificate{ConnId{1}, false});
  ASSERT_TRUE(wait_state(1, {ConnState::Failed, ConnState::Connected}));
  auto r = record(1);
  ASSERT_EQ(r.state, ConnState::Failed);
  ASSERT_TRUE(r.last_error);
  EXPECT_FALSE(r.session_id) << "no session was created";
  EXPECT_GE(relay.connections(), 2) << "the session went to the other peer";
  EXPECT_TRUE(std::none_of(r.trace.items().begin(), r.trace.items().end(), is_activate_session_request));
}

}  // namespace
