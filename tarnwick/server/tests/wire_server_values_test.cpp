// Our own client reading the Server object's computed variables from our own server: values
// from the configuration with their own types, the item's index range and the request's
// timestamps applied, and diagnostics only while enabled and for users who may read them.

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "wire_link.hpp"

namespace wire_server_values_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using ua::StatusCode;

namespace {

// Starts a real server in a Rig and reads its variables one node at a time over a Link, checking
// value, type, index range, timestamps and access. Rig turns a test configuration into a running
// server, and its connect gives a channel with an activated session, or null. read_one folds a
// lost answer into a Bad status, so the assertions see a failure as data. Check started() before
// connecting.
constexpr std::uint32_t kNamespaceArray = 2255, kCurrentTime = 2258, kMinSampleRate = 2272,
                        kMaxBrowsePoints = 2735, kCurrentSessionCount = 2277;

// The members are declared so that the directory and password exist before the constructor body
// uses them, and the server is destroyed before its directory.
struct Rig {
  explicit Rig(bool diagnostics) {
    auto config = test_config(dir.path, password);
    // connect sends the password as plain bytes over a None channel, which this setting has to
    // admit.
    config.allow_clear_text_passwords = true;
    config.diagnostics_enabled = diagnostics;
    // The test expects 250 for this: the fraction is cut, since rounding would give 251.
    config.subscription_limits.min_sampling_interval_ms = 250.9;
    config.user_tokens["auditor"] = ts::ServerUserToken{"auditor", password, std::nullopt, std::nullopt, true};
    config.endpoints["none"].user_token_ids.insert("auditor");
    server.emplace(std::move(config), true);
  }
  // A None channel with a session of `user` (anonymous when empty).
  std::unique_ptr<Link> connect(const std::string& user = {}) {
    // A Link's running coroutine holds its address, so the object lives on the heap and just the
    // pointer changes hands.
    auto link = std::make_unique<Link>(client_config(dir.path), server->url());
    if (user.empty()) return link->create_and_activate(server->url()) ? std::move(link) : nullptr;
    ua::CreateSessionRequest create;
    create.endpoint_url = ua::UAString(server->url());
    create.session_name = "values";
    create.requested_session_timeout = 60000;
    auto created = link->call(std::move(create));
    auto* response = created ? created->get_if<ua::CreateSessionResponse>() : nullptr;
    if (!response) return nullptr;
    // Must precede activate, whose request names its session through this shared token.
    link->token()->store(response->authentication_token);
    ua::UserNameIdentityToken token;
    // The server library derives the policy id, so the test does not depend on its spelling.
    token.policy_id = ua::UAString(ts::user_name_policy_id(endpoint("None", "None", 0)));
    token.user_name = ua::UAString(user);
    token.password = ua::ByteString(std::vector<std::uint8_t>(password.begin(), password.end()));
    return link->activate(ua::ExtensionObject::from(std::move(token))) ? std::move(link) : nullptr;
  }
  TempDir dir;
  std::string password = random_text("pw-");
  std::optional<RunningServer> server;
};

ua::DataValue read_one(Link& link, std::uint32_t node, const char* range = nullptr,
                       ua::TimestampsToReturn ts = ua::TimestampsToReturn::Both) {
  ua::ReadRequest request;
  request.timestamps_to_return = ts;
  auto id = ua::ReadValueId::from_node_id(ua::NodeId(0, node));
  // The parsed range is dereferenced at once, so the text must be a valid range such as 1.
  if (range) id.index_range = *ua::NumericRange::parse(range);
  request.nodes_to_read = std::vector<ua::ReadValueId>{id};
  auto reply = link.call(std::move(request));
  auto* r = reply ? reply->get_if<ua::ReadResponse>() : nullptr;
  if (!r || !r->results || r->results->size() != 1) {
    ua::DataValue failed;
    failed.status = StatusCode::BadUnexpectedError;
    return failed;
  }
  return (*r->results)[0];
}

// An absent status means Good in OPC UA, so callers need not tell the two apart.
StatusCode status_of(const ua::DataValue& v) { return v.status.value_or(StatusCode::Good); }

TEST(WireServerValues, ConfiguredValuesRangesAndTimestamps) {
  Rig rig(false);
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);

  // The configured rate in whole milliseconds, as a UInt32; the continuation points as a UInt16.
  EXPECT_EQ(read_one(*link, kMinSampleRate).value, ua::Variant(std::uint32_t{250}));
  EXPECT_EQ(read_one(*link, kMaxBrowsePoints).value, ua::Variant(std::uint16_t{5000}));

  // An index range cuts the live array; one on a scalar is refused.
  const auto all = read_one(*link, kNamespaceArray);
  const auto* uris = all.value && all.value->array() ? all.value->array()->get_if<ua::UAString>() : nullptr;
  // The second entry is read by index below, so two are needed.
  ASSERT_TRUE(uris && uris->size() >= 2);
  const auto second = read_one(*link, kNamespaceArray, "1");
  EXPECT_EQ(status_of(second), StatusCode::Good);
  // Index 1 still gives an array, of one element: from [a, b] the answer is [b], not the scalar b.
  EXPECT_EQ(second.value, ua::Variant::array_from_values(ua::ScalarTypeId::String, {ua::Variant((*uris)[1])}));
  EXPECT_FALSE(status_of(read_one(*link, kMinSampleRate, "0")).is_good());

  struct Case {
    ua::TimestampsToReturn ts;
    bool source, server;
  } cases[] = {
      {ua::TimestampsToReturn::Both, true, true},
      {ua::TimestampsToReturn::Source, true, false},
      {ua::TimestampsToReturn::Server, false, true},
      {ua::TimestampsToReturn::Neither, false, false},
  };
  for (const auto& c : cases) {
    // A clock value and a configured one go through the four choices, eight reads in all.
    for (std::uint32_t node : {kCurrentTime, kMinSampleRate}) {
      const auto v = read_one(*link, node, nullptr, c.ts);
      EXPECT_EQ(v.source_timestamp.has_value(), c.source) << node << " " << static_cast<int>(c.ts);
      EXPECT_EQ(v.server_timestamp.has_value(), c.server) << node << " " << static_cast<int>(c.ts);
    }
  }
}

TEST(WireServerValues, DiagnosticsOnlyWhileEnabledAndForUsersWhoMayReadThem) {
  {
    // This scope ends the enabled server and its sessions before the disabled one starts.
    Rig rig(true);
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    auto anonymous = rig.connect();
    auto auditor = rig.connect("auditor");
    ASSERT_TRUE(anonymous && auditor);
    EXPECT_EQ(status_of(read_one(*anonymous, kCurrentSessionCount)), StatusCode::BadUserAccessDenied);
    const auto counted = read_one(*auditor, kCurrentSessionCount);
    EXPECT_EQ(status_of(counted), StatusCode::Good);
    const auto* sessions = counted.value ? counted.value->get_if<std::uint32_t>() : nullptr;
    ASSERT_TRUE(sessions);
    // The anonymous and the auditor session are both still open; being refused the read does not
    // take a session out of the count.
    EXPECT_EQ(*sessions, 2u);
  }
  // Disabled, the node reads as stored, for anybody.
  Rig rig(false);
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto anonymous = rig.connect();
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(status_of(read_one(*anonymous, kCurrentSessionCount)), StatusCode::Good);
}

}  // namespace

}  // namespace wire_server_values_test
