// A request a client may send is answered, and the answer names what the caller got wrong: within
// every limit the server advertises a request decodes and is served, past an operation limit it
// is refused with BadTooManyOperations on a connection that goes on; a call on an object that does
// not exist says so whatever namespace its method lies in; a user-name secret that does not
// decrypt is an invalid token, and one whose body length is broken is refused. Driven over loopback
// with our client, as a peer would, or with requests encoded by hand.

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "tarnwick/crypto/user_identity.hpp"
#include "wire_link.hpp"
#include "workshop_space.hpp"

namespace answered_requests_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

namespace {

const ua::NodeId kState(0, 2259U);
const ua::NodeId kServerObject(0, 2253U);
const ua::NodeId kGetMonitoredItems(0, 11492U);

// What the server advertises on its Server object, as an unsigned number.
std::uint32_t advertised(Link& link, std::uint32_t node) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, node))};
  auto answer = link.call(std::move(read));
  const auto* r = answer ? answer->get_if<ua::ReadResponse>() : nullptr;
  if (!r || !r->results || r->results->size() != 1 || !r->results->front().value) return 0;
  const auto* n = r->results->front().value->get_if<std::uint32_t>();
  return n ? *n : 0;
}

// What a request of many operations got: its service result and how many results came back.
struct Answer {
  StatusCode status = StatusCode::BadUnexpectedError;
  std::size_t results = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.status.text() << " with " << a.results << " results";
}

template <class Response, class Request>
Answer answer_of(Link& link, Request request) {
  auto response = link.call(std::move(request));
  if (!response) return Answer{StatusCode::BadUnexpectedError, 0};
  const auto* r = response->template get_if<Response>();
  return Answer{response->response_header().service_result, r && r->results ? r->results->size() : 0};
}

Answer read_nodes(Link& link, std::size_t count) {
  ua::ReadRequest read;
  read.timestamps_to_return = ua::TimestampsToReturn::Neither;
  read.nodes_to_read = std::vector<ua::ReadValueId>(count, ua::ReadValueId::from_node_id(kState));
  return answer_of<ua::ReadResponse>(link, std::move(read));
}

Answer write_nodes(Link& link, std::size_t count) {
  ua::WriteValue value;
  value.node_id = kState;
  value.attribute_id = 13;
  value.value = ua::DataValue(ua::Variant(std::int32_t{0}));
  ua::WriteRequest write;
  write.nodes_to_write = std::vector<ua::WriteValue>(count, value);
  return answer_of<ua::WriteResponse>(link, std::move(write));
}

Answer watch_state(Link& link, std::uint32_t subscription, std::size_t count) {
  ua::MonitoredItemCreateRequest item;
  item.item_to_monitor = ua::ReadValueId::from_node_id(kState);
  item.monitoring_mode = ua::MonitoringMode::Reporting;
  item.requested_parameters.sampling_interval = 1000;
  item.requested_parameters.queue_size = 1;
  ua::CreateMonitoredItemsRequest create;
  create.subscription_id = subscription;
  create.timestamps_to_return = ua::TimestampsToReturn::Both;
  create.items_to_create = std::vector<ua::MonitoredItemCreateRequest>(count, item);
  return answer_of<ua::CreateMonitoredItemsResponse>(link, std::move(create));
}

TEST(OperationLimitsAnswered, WithinTheAdvertisedLimitsAnsweredPastThemRefusedOnTheSameConnection) {
  // The library's defaults, read back as a client sees them.
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.create_and_activate(server.url()));
  const std::uint32_t per_read = advertised(link, 11705);
  const std::uint32_t per_write = advertised(link, 11707);
  const std::uint32_t items_per_call = advertised(link, 11714);
  const ts::OperationalLimits defaults;
  ASSERT_EQ(per_read, defaults.max_nodes_per_read);
  ASSERT_EQ(per_write, defaults.max_nodes_per_write);
  ASSERT_EQ(items_per_call, defaults.max_monitored_items_per_call);
  const auto subscription = create_subscription(link, 10, 3000);
  ASSERT_NE(subscription, 0u);

  const auto read = [&](std::size_t n) { return read_nodes(link, n); };
  const auto write = [&](std::size_t n) { return write_nodes(link, n); };
  const auto watch = [&](std::size_t n) { return watch_state(link, subscription, n); };
  const struct {
    const char* what;
    std::function<Answer(std::size_t)> send;
    std::size_t count;
    bool past_the_limit;
  } cases[] = {
      {"Read", read, 1001, false},
      {"Read", read, per_read, false},
      {"Read", read, per_read + 1U, true},
      {"Write", write, 1001, false},
      {"Write", write, per_write, false},
      {"Write", write, per_write + 1U, true},
      {"CreateMonitoredItems", watch, items_per_call + 1U, true},
      {"CreateMonitoredItems", watch, items_per_call, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.what, c.count));
    const Answer expected = c.past_the_limit ? Answer{StatusCode::BadTooManyOperations, 0}
                                             : Answer{StatusCode::Good, c.count};
    EXPECT_EQ(c.send(c.count), expected);
    // The connection goes on.
    EXPECT_EQ(link.read_state().text(), "Good");
  }
}

TEST(OperationLimitsAnswered, AnEventFiltersSelectClausesStayBoundedWhereTheyAreAnswered) {
  // Requests decode up to the message size; an event filter's clauses, each a field of every
  // event the item passes on, keep their own bound and are refused by it, not by the decoder. A
  // filter too long to be decoded at all (5,000 clauses, past the byte bound of a structure's
  // body) is refused the same way, alone: the other items are served and the connection goes on.
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.create_and_activate(server.url()));
  const auto subscription = create_subscription(link, 10, 3000);
  ASSERT_NE(subscription, 0u);
  const std::size_t bound = ts::SubscriptionLimits{}.max_event_filter_select_clauses;
  ua::SimpleAttributeOperand severity;
  severity.type_definition_id = ua::NodeId(0, 2041U);
  severity.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName(0, "Severity")};
  severity.attribute_id = 13;
  ua::CreateMonitoredItemsRequest create;
  create.subscription_id = subscription;
  create.timestamps_to_return = ua::TimestampsToReturn::Both;
  create.items_to_create.emplace();
  const std::size_t clause_counts[] = {bound, bound + 1, 5000};
  for (std::size_t clauses : clause_counts) {
    ua::EventFilter filter;
    filter.select_clauses = std::vector<ua::SimpleAttributeOperand>(clauses, severity);
    ua::MonitoredItemCreateRequest item;
    item.item_to_monitor = ua::ReadValueId::from_node_id(kServerObject);
    item.item_to_monitor.attribute_id = 12;
    item.monitoring_mode = ua::MonitoringMode::Reporting;
    item.requested_parameters.queue_size = 1;
    item.requested_parameters.filter = ua::ExtensionObject::from(std::move(filter));
    create.items_to_create->push_back(std::move(item));
  }
  auto answer = link.call(std::move(create));
  ASSERT_TRUE(answer) << answer.error();
  const auto* created = answer->get_if<ua::CreateMonitoredItemsResponse>();
  ASSERT_TRUE(created && created->results && created->results->size() == std::size(clause_counts));
  EXPECT_EQ((*created->results)[0].status_code.text(), "Good");
  EXPECT_EQ((*created->results)[1].status_code.text(), "BadEventFilterInvalid");
  EXPECT_EQ((*created->results)[2].status_code.text(), "BadEventFilterInvalid");
  EXPECT_EQ(link.read_state().text(), "Good");
}

// ---- smaller wrong answers ----

TEST(SmallerWrongAnswers, ACallOnAnUnknownObjectNamesTheObjectWhateverTheMethodsNamespace) {
  // Namespace 1 is the server's own, 2 the workshop's, 9 nobody's.
  TempDir dir;
  workshop::WorkshopServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.create_and_activate(server.url()));
  const struct {
    const char* what;
    ua::NodeId object;
    ua::NodeId method;
    StatusCode expected;
  } cases[] = {
      {"unknown object of namespace 0, standard method", ua::NodeId(0, 987654U), kGetMonitoredItems,
       StatusCode::BadNodeIdUnknown},
      {"unknown object of namespace 1, standard method", ua::NodeId(1, "NoSuchNode"), kGetMonitoredItems,
       StatusCode::BadNodeIdUnknown},
      {"unknown object of namespace 2, standard method", workshop::id(987654U), kGetMonitoredItems,
       StatusCode::BadNodeIdUnknown},
      {"unknown object of an unknown namespace, standard method", ua::NodeId(9, "NoSuchNode"), kGetMonitoredItems,
       StatusCode::BadNodeIdUnknown},
      {"unknown object of namespace 2, unknown standard method", workshop::id(987654U), ua::NodeId(0, 987655U),
       StatusCode::BadNodeIdUnknown},
      {"unknown object of namespace 1, method of namespace 2", ua::NodeId(1, "NoSuchNode"), workshop::id(workshop::kAdd),
       StatusCode::BadNodeIdUnknown},
      {"known object, standard method it lacks", workshop::id(workshop::kWorkshop), kGetMonitoredItems,
       StatusCode::BadMethodInvalid},
      {"the Server object, method of namespace 2 it lacks", kServerObject, workshop::id(workshop::kAdd),
       StatusCode::BadMethodInvalid},
  };
  ua::CallRequest call;
  call.methods_to_call.emplace();
  for (const auto& c : cases) {
    ua::CallMethodRequest m;
    m.object_id = c.object;
    m.method_id = c.method;
    call.methods_to_call->push_back(std::move(m));
  }
  auto answer = link.call(std::move(call));
  ASSERT_TRUE(answer) << answer.error();
  const auto* called = answer->get_if<ua::CallResponse>();
  ASSERT_TRUE(called && called->results && called->results->size() == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*called->results)[i].status_code.text(), cases[i].expected.text()) << cases[i].what;
}

TEST(SmallerWrongAnswers, AWriteToTheStandardNamespaceSaysWhyEachNodeRefuses) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.create_and_activate(server.url()));
  const struct {
    const char* what;
    ua::NodeId node;
    std::uint32_t attribute;
    ua::Variant value;
    const char* expected;
  } cases[] = {
      {"the server's clock", ua::NodeId(0, 2258U), 13, ua::Variant(ua::DateTime::now()), "BadNotWritable"},
      {"the server's state", kState, 13, ua::Variant(std::int32_t{0}), "BadNotWritable"},
      {"the namespace table", ua::NodeId(0, 2255U), 13, ua::Variant(ua::UAString("urn:x")), "BadNotWritable"},
      {"the Server object's display name", kServerObject, 4, ua::Variant(ua::LocalizedText("x")), "BadNotWritable"},
      {"a node namespace 0 does not have", ua::NodeId(0, 987654U), 13, ua::Variant(1.0), "BadNodeIdUnknown"},
  };
  ua::WriteRequest write;
  write.nodes_to_write.emplace();
  for (const auto& c : cases) {
    ua::WriteValue value;
    value.node_id = c.node;
    value.attribute_id = c.attribute;
    value.value = ua::DataValue(c.value);
    write.nodes_to_write->push_back(std::move(value));
  }
  auto answer = link.call(std::move(write));
  ASSERT_TRUE(answer) << answer.error();
  const auto* written = answer->get_if<ua::WriteResponse>();
  ASSERT_TRUE(written && written->results && written->results->size() == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*written->results)[i].text(), cases[i].expected) << cases[i].what;
}

TEST(SmallerWrongAnswers, AnIdentityTokenWithANegativeBodyLengthIsRefusedNotTakenForAnonymous) {
  // Only -1 (no body) and 0 (an empty one) are lengths; a token announced as a user name whose
  // length is any other negative number is broken, and no activation takes it for the empty token.
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel channel(server.port(), server.url());
  ASSERT_EQ(letters(channel.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(channel.create_session().text(), "Good");
  // A UserNameIdentityToken object with an empty body, whose length the row then overwrites.
  const Bytes empty_token{0x01, 0x00, 0x44, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
  const auto activate_with_length = [&](std::int32_t length) {
    ua::ActivateSessionRequest request;
    request.request_header.authentication_token = channel.authentication_token;
    request.request_header.request_handle = channel.next_id;
    request.user_identity_token =
        ua::ExtensionObject::from(ua::ByteStringBody({}, ua::NodeId(0, 324U)));  // UserNameIdentityToken
    channel.c.client.set_token_id(channel.tokens);
    Bytes wire = channel.c.encode(channel.next_id++, tarnwick_core::RequestMessage(std::move(request)));
    const auto at = std::search(wire.begin(), wire.end(), empty_token.begin(), empty_token.end());
    EXPECT_NE(at, wire.end());
    if (at != wire.end()) tarnwick_types::detail::store_le<std::int32_t>(&*(at + 5), length);
    EXPECT_TRUE(channel.peer.send(wire));
    return channel.status_of(channel.peer.message(5s));
  };
  const std::int32_t lengths[] = {-5, -2, std::numeric_limits<std::int32_t>::min()};
  for (const std::int32_t length : lengths) {
    SCOPED_TRACE(fmt::format("body length {}", length));
    EXPECT_EQ(activate_with_length(length).text(), "BadDecodingError");
    // Not activated, and the connection goes on.
    ua::ReadRequest read;
    read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(kState)};
    EXPECT_EQ(channel.status_of(channel.call(std::move(read))).text(), "BadSessionNotActivated");
  }
  EXPECT_EQ(channel.activate_session().text(), "Good");
}

TEST(SmallerWrongAnswers, AUserNameSecretThatDoesNotDecryptIsAnInvalidToken) {
  // The None endpoint takes passwords encrypted under Basic256Sha256 (no clear-text opt-in).
  TempDir dir;
  const std::string password = random_text("pw-");
  RunningServer server(test_config(dir.path, password));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.create(server.url()));
  ua::UserTokenPolicy policy;
  policy.policy_id = ua::UAString("userpass_rsa_oaep");
  policy.token_type = ua::UserTokenType::UserName;
  policy.security_policy_uri = ua::UAString(kBasic256Sha256);
  auto token = [&](ua::ByteString secret) {
    ua::UserNameIdentityToken t;
    t.policy_id = policy.policy_id;
    t.user_name = ua::UAString("operator");
    t.password = std::move(secret);
    t.encryption_algorithm = ua::UAString("http://www.w3.org/2001/04/xmlenc#rsa-oaep");
    return ua::ExtensionObject::from(std::move(t));
  };
  std::mt19937 random(51);
  auto noise = [&](std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return ua::ByteString(std::move(bytes));
  };
  const struct {
    const char* what;
    ua::ByteString secret;
  } cases[] = {
      {"random, one key's length", noise(256)},
      {"empty", ua::ByteString(std::vector<std::uint8_t>{})},
      {"65,000 random bytes", noise(65000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link.activate_status(token(c.secret)).text(), "BadIdentityTokenInvalid") << c.what;

  // The same session takes the password encrypted as it should be.
  auto certificate = tarnwick_crypto::X509Certificate::from_der(link.server_certificate.view());
  ASSERT_TRUE(certificate);
  const std::vector<std::uint8_t> plain(password.begin(), password.end());
  auto encrypted = tarnwick_crypto::encrypt_user_name_token_password(
      tarnwick_crypto::SecurityPolicy::None, ua::MessageSecurityMode::None, policy, link.server_nonce.view(),
      &*certificate, plain);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(link.activate_status(token(encrypted->password)).text(), "Good");
}

}  // namespace

}  // namespace answered_requests_test
