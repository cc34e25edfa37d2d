// The engine, driven as the window drives it, against a server of our own that answers a Read of
// one node with a value of nested arrays of null Variants (a byte each on the wire, a Variant each
// in memory): the answer is refused with a status that says why, and neither that connection nor
// another one stops.

#include <gtest/gtest.h>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "engine_fixture.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace opc_engine::wide_answer_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

constexpr std::uint16_t kNs = 2;
constexpr std::uint32_t kOuter = 20, kInner = 100'000;  // about 2 MB on the wire

// Owns namespace 2: every Value read of it is the wide value, made for each Read.
class WideValues final : public ts::NodeManager {
 public:
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == kNs; }
  std::string_view name() const override { return "wide values"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  bool reads_now() const override { return true; }
  ts::OpResult read_now(const ts::RequestContext&, double, ua::TimestampsToReturn, ts::Items<ts::ReadOperation> items) override {
    for (auto* op : items) {
      std::vector<ua::Variant> outer(kOuter, ua::Variant(ua::Array(std::vector<ua::Variant>(kInner))));
      op->result = ua::DataValue(ua::Variant(ua::Array(std::move(outer))));
      op->result.status = ua::StatusCode::Good;
    }
    return ts::OpResult{};
  }
};

const answer::Values* values_of(const EngineShared& s, RequestId id) {
  auto it = s.answers.find(id);
  return it == s.answers.end() ? nullptr : std::get_if<answer::Values>(&it->second.answer);
}

TEST(ClientMemoryBoundedByWhatArrives, TheEnginesReadOfAWideAnswerIsRefusedAndTheConnectionsGoOn) {
  server_test::TempDir dir;
  auto config = server_test::test_config(dir.path, "unused-password");
  server_test::RunningServer server(std::move(config), true, ts::NodeManagers{std::make_shared<WideValues>()});
  ASSERT_TRUE(server.started()) << server.why();
  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  EngineHandle engine = std::move(*started);
  EngineShared& shared = *engine.shared();
  for (ConnId conn : {ConnId{1}, ConnId{2}}) {
    ConnectionProfile profile;
    profile.name = fmt::format("plant {}", conn.value);
    profile.endpoint_url = server.url();
    profile.keep_typed_host = true;
    engine.send(cmd::Connect{conn, profile});
  }
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    for (ConnId conn : {ConnId{1}, ConnId{2}}) {
      const auto* r = s.find_record(conn);
      if (!r || r->state != ConnState::Connected) return false;
    }
    return true;
  }));

  const NodeId wide{kNs, std::uint32_t{1}}, state{0, std::uint32_t{2259}};
  engine.send(cmd::Read{ConnId{1}, RequestId{1}, {wide}, {AttributeId::Value}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
  auto refused = shared.read([](const EngineShared& s) -> std::optional<StackError> {
    const auto* f = failed(s.answers.at(RequestId{1}).answer);
    return f ? std::optional<StackError>(f->error) : std::nullopt;
  });
  ASSERT_TRUE(refused) << "the wide answer was taken whole";
  EXPECT_EQ(refused->status, std::optional<std::uint32_t>(status::BadEncodingLimitsExceeded));
  EXPECT_NE(refused->message.find("The answer was refused: decoded, its "), std::string::npos) << refused->message;
  EXPECT_TRUE(refused->refused_by_client);
  // The status is named once, in the text's lead, and the message says what the client did.
  const std::string text = refused->text();
  EXPECT_TRUE(text.starts_with("BadEncodingLimitsExceeded (0x80080000): The answer was refused")) << text;
  EXPECT_EQ(text.find("BadEncodingLimitsExceeded", 1), std::string::npos) << text;

  // Both connections go on: each reads the server's state.
  engine.send(cmd::Read{ConnId{1}, RequestId{2}, {state}, {AttributeId::Value}});
  engine.send(cmd::Read{ConnId{2}, RequestId{3}, {state}, {AttributeId::Value}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    return s.answers.contains(RequestId{2}) && s.answers.contains(RequestId{3});
  }));
  auto answered = shared.read([](const EngineShared& s) {
    std::vector<bool> out;
    for (RequestId id : {RequestId{2}, RequestId{3}}) {
      const auto* v = values_of(s, id);
      out.push_back(v && v->items.size() == 1 && v->items[0].value.value.has_value());
    }
    out.push_back(s.find_record(ConnId{1})->state == ConnState::Connected);
    return out;
  });
  EXPECT_EQ(answered, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace opc_engine::wide_answer_e2e_test
