// The engine, driven as the window drives it, against a server of our own behind a relay that spoils
// the answer to one node's Read on its way: the client cannot decode it, so the connection ends and
// is made again. Each Read the user sends once the connection shows Connected is sent, and the user
// is told what became of that Read: its answer could not be decoded, never that it was not sent.

#include <gtest/gtest.h>

#include <atomic>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "../../tests/interop/tests/framed_relay.hpp"
#include "engine_fixture.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace opc_engine::undecodable_answer_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

constexpr std::uint16_t kNs = 2;
const std::string kMarker = "an answer spoiled on its way";

// Owns namespace 2: every Value read of it is the marker text, which the relay looks for.
class MarkedValues final : public ts::NodeManager {
 public:
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == kNs; }
  std::string_view name() const override { return "marked values"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  bool reads_now() const override { return true; }
  ts::OpResult read_now(const ts::RequestContext&, double, ua::TimestampsToReturn, ts::Items<ts::ReadOperation> items) override {
    for (auto* op : items) {
      op->result = ua::DataValue(ua::Variant(ua::UAString(kMarker)));
      op->result.status = ua::StatusCode::Good;
    }
    return ts::OpResult{};
  }
};

void put_le32(std::vector<std::uint8_t>& chunk, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) chunk[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A one-chunk answer under policy None: its message header, security header and sequence header
// take 24 bytes, the body's four-byte type id 4, then the ResponseHeader: timestamp (8), request
// handle (4), service result (4), an empty diagnostic (1) and the string table's length at 45.
constexpr std::size_t kStringTableLength = 45;

TEST(AnUndecodableAnswerIsSaidOfItsRequest, EveryReadSentOnceConnectedIsToldItsAnswerCouldNotBeDecoded) {
  struct Case {
    const char* name;
    // Spoils the answer in place; `marker` is where the marker text starts.
    void (*spoil)(std::vector<std::uint8_t>& chunk, std::size_t marker);
    const char* text;
  };
  const Case cases[] = {
      {"the header's string table has a negative length",
       [](std::vector<std::uint8_t>& chunk, std::size_t) { put_le32(chunk, kStringTableLength, 0xFFFFFFFEu); },
       "BadDecodingError (0x80070000): Array length is negative value and invalid"},
      {"the value after the header is longer than the answer",
       [](std::vector<std::uint8_t>& chunk, std::size_t marker) { put_le32(chunk, marker - 4, 60000); },
       "BadDecodingError (0x80070000): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_test::TempDir dir;
    server_test::RunningServer server(server_test::test_config(dir.path, "unused-password"), true,
                                      ts::NodeManagers{std::make_shared<MarkedValues>()});
    ASSERT_TRUE(server.started()) << server.why();
    // The server's endpoints name its own port: the relay names itself instead, so that the
    // session comes through it too.
    const std::string server_port = fmt::format(":{}/", server.port());
    std::string relay_port;
    std::atomic<int> spoiled{0};
    interop::FramedRelay relay([&](int) { return server.port(); },
                               [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                                 if (!from_server) return;
                                 interop::replace_in_chunk(chunk, server_port, relay_port);
                                 auto at = std::search(chunk.begin(), chunk.end(), kMarker.begin(), kMarker.end());
                                 if (at == chunk.end() || chunk[3] != 'F' || chunk[24] != 0x01) return;
                                 c.spoil(chunk, static_cast<std::size_t>(at - chunk.begin()));
                                 ++spoiled;
                               });
    relay_port = fmt::format(":{}/", relay.port());
    if (relay_port.size() != server_port.size()) GTEST_SKIP() << "port texts of different length";

    auto started = engine_fixture::start_engine_in(dir.path);
    ASSERT_TRUE(started) << started.error();
    EngineHandle engine = std::move(*started);
    EngineShared& shared = *engine.shared();
    ConnectionProfile profile;
    profile.name = "plant";
    profile.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}/", relay.port());
    profile.keep_typed_host = true;
    profile.advanced.reconnect_initial_ms = 20;
    profile.advanced.reconnect_max_ms = 100;
    const ConnId conn{1};
    engine.send(cmd::Connect{conn, profile});

    // Each round reads as soon as the connection shows Connected: once its answer is told, the
    // connection it ended must not still show Connected.
    constexpr int kRounds = 20;
    std::vector<std::string> told;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) {
        const auto* r = s.find_record(conn);
        return r && r->state == ConnState::Connected;
      })) << "round " << round;
      const RequestId id{static_cast<std::uint64_t>(round + 1)};
      engine.send(cmd::Read{conn, id, {NodeId{kNs, std::uint32_t{1}}}, {AttributeId::Value}});
      ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return s.answers.contains(id); })) << "round " << round;
      told.push_back(shared.read([&](const EngineShared& s) -> std::string {
        const auto* f = failed(s.answers.at(id).answer);
        return f ? f->error.text() : std::string("answered");
      }));
    }
    int as_decoding_error = 0;
    for (std::size_t i = 0; i < told.size(); ++i) {
      if (told[i].starts_with(c.text)) {
        ++as_decoding_error;
      } else {
        ADD_FAILURE() << "round " << i << " was told: " << told[i];
      }
    }
    EXPECT_EQ(as_decoding_error, kRounds);
    // Every Read reached the server, and every answer was spoiled.
    EXPECT_EQ(spoiled.load(), kRounds);
    engine.stop();
  }
}

}  // namespace
}  // namespace opc_engine::undecodable_answer_e2e_test
