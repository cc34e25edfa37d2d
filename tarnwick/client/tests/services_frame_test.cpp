// The rules every service call shares, checked through a scripted channel.

#include <gtest/gtest.h>

#include "services_fake_channel.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace services_frame_test {

using namespace services_test;
using tarnwick_client::ServiceSettings;
using tarnwick_client::SessionServices;
using ua::StatusCode;

namespace {

// The services call out through the channel, so it is declared first: built before them and
// destroyed after them. The handle counter, script and sent list live in the channel and carry
// over from one call to the next within a test.
struct Fixture {
  FakeChannel channel;
  SessionServices services{channel, ServiceSettings{}, [] { return 3u; }};
};

ua::ReadValueId node(std::uint32_t id) {
  ua::ReadValueId r;
  r.node_id = ua::NodeId::ns0(id);
  r.attribute_id = 13;
  return r;
}

ua::ReadResponse read_response(std::size_t n, StatusCode service_result = StatusCode::Good) {
  ua::ReadResponse r;
  r.response_header.service_result = service_result;
  r.results = std::vector<ua::DataValue>(n);
  return r;
}

}  // namespace

// All rows share one fixture, so the handle count carries over: seven refused calls draw handles 1
// to 7, and the read that is finally sent must carry 8.
TEST(ServiceFrame, EmptyInputIsRefusedWithoutSendingButUsesAHandle) {
  Fixture fx;
  struct Case {
    const char* name;
    // The call has to fail for its row to work, since error() may be read only on an expected that
    // holds no value.
    std::function<ua::Error(SessionServices&)> call;
    const char* context;
  };
  const Case cases[] = {
      {"read", [](SessionServices& s) { return run(s.read({}, ua::TimestampsToReturn::Both, 0)).error(); },
       "read was not supplied with any nodes to read"},
      {"write", [](SessionServices& s) { return run(s.write({})).error(); },
       "write was not supplied with any nodes to write"},
      {"call", [](SessionServices& s) { return run(s.call({})).error(); },
       "call was not supplied with any methods to call"},
      {"browse", [](SessionServices& s) { return run(s.browse({}, 1000, std::nullopt)).error(); },
       "browse was not supplied with any nodes to browse"},
      {"browse_next", [](SessionServices& s) { return run(s.browse_next({}, false)).error(); },
       "browse_next was not supplied with any continuation points"},
      {"set_publishing_mode", [](SessionServices& s) { return run(s.set_publishing_mode({}, true)).error(); },
       "set_publishing_mode, no subscription ids were provided"},
      {"transfer", [](SessionServices& s) { return run(s.transfer_subscriptions({}, true)).error(); },
       "transfer_subscriptions, no subscription ids were provided"},
  };
  std::size_t expected_headers = 0;
  for (const Case& c : cases) {
    ua::Error e = c.call(fx.services);
    ++expected_headers;
    EXPECT_EQ(e.status, StatusCode::BadNothingToDo) << c.name;
    EXPECT_EQ(e.context, c.context) << c.name;
    EXPECT_EQ(fx.channel.headers_made, expected_headers) << c.name;
  }
  EXPECT_TRUE(fx.channel.sent.empty());
  // The next request carries the next handle: the refused calls consumed theirs.
  fx.channel.answer(read_response(1));
  std::vector<ua::ReadValueId> nodes{node(2258)};
  ASSERT_TRUE(run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0)));
  EXPECT_EQ(fx.channel.request<ua::ReadRequest>(0).request_header.request_handle, expected_headers + 1);
}

// Each step queues one reply and makes one read that takes it. The same three nodes are asked for
// each time, so only the reply or the state of the channel decides the outcome.
TEST(ServiceFrame, ResponseTypeAndServiceResultChecks) {
  Fixture fx;
  std::vector<ua::ReadValueId> nodes{node(1), node(2), node(3)};

  // A fault yields its own status.
  fx.channel.fault(StatusCode::BadSessionIdInvalid);
  auto r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadSessionIdInvalid);
  EXPECT_EQ(r.error().context, "Request returned ServiceFault");

  // Another service's response is BadUnknownResponse naming that service.
  fx.channel.answer(ua::BrowseResponse{});
  // The name in the message is the response's type without its Response ending: BrowseResponse
  // gives Browse.
  r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadUnknownResponse);
  EXPECT_EQ(r.error().context, "Received an unexpected response to the request: Browse");

  // Bad service result fails; Uncertain passes.
  fx.channel.answer(read_response(3, StatusCode::BadTooManyOperations));
  r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadTooManyOperations);
  EXPECT_EQ(r.error().context, "Received a bad service result from the server");
  // Two rules in one reply: Uncertain counts as success, and two results for three nodes are
  // handed over as they are.
  fx.channel.answer(read_response(2, StatusCode::Uncertain));
  r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);  // Read does not insist on one result per node

  // A null results array is an empty list.
  ua::ReadResponse none;
  fx.channel.answer(none);
  r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // Transport failures pass through unchanged.
  fx.channel.connected = false;
  // The channel turns the request away before touching its script or sent list, so no reply has to
  // be queued here.
  r = run(fx.services.read(nodes, ua::TimestampsToReturn::Both, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadNotConnected);
  EXPECT_EQ(r.error().context, "Unable to send request, transport is not connected");

  // The request carries the caller's fields and the request timeout as its hint.
  const auto& sent = fx.channel.request<ua::ReadRequest>(0);
  // 60000 ms comes from the default ServiceSettings of the fixture; the read itself names no
  // timeout.
  EXPECT_EQ(sent.request_header.timeout_hint, 60000u);
  EXPECT_EQ(sent.timestamps_to_return, ua::TimestampsToReturn::Both);
  ASSERT_TRUE(sent.nodes_to_read);
  EXPECT_EQ(sent.nodes_to_read->size(), 3u);
}

TEST(ServiceFrame, TimeoutHintIsWholeMillisecondsCapped) {
  using namespace std::chrono_literals;
  EXPECT_EQ(tarnwick_client::timeout_hint_ms(1500ms), 1500u);
  // 60 days are 5,184,000,000 ms, more than 32 bits hold, so the hint stops at the largest value
  // instead of wrapping.
  EXPECT_EQ(tarnwick_client::timeout_hint_ms(std::chrono::hours(24 * 60)), 4294967295u);
  // Fractions are cut off, not rounded: with nanosecond ticks this is 0.999999 ms, which gives 0.
  EXPECT_EQ(tarnwick_client::timeout_hint_ms(Duration(999999)), 0u);
}

// Unlike read, call insists on as many results as methods asked for, and the service result is
// looked at before the count.
TEST(CallService, ResultCountAndServiceResultDecide) {
  Fixture fx;
  ua::CallMethodRequest m;
  m.object_id = ua::NodeId::ns0(85);
  m.method_id = ua::NodeId(1, 1000u);
  std::vector<ua::CallMethodRequest> methods{m};

  // A Bad service result is the call's error, with or without results.
  ua::CallResponse bad;
  // The results stay null here as well, yet the service's status wins over the complaint about no
  // results.
  bad.response_header.service_result = StatusCode::BadTooManyOperations;
  fx.channel.answer(bad);
  auto r = run(fx.services.call(methods));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadTooManyOperations);

  ua::CallResponse none;
  fx.channel.answer(none);
  r = run(fx.services.call(methods));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadUnexpectedError);
  EXPECT_EQ(r.error().context, "call(), expecting a result from the call to the server, got nothing");

  ua::CallResponse empty;
  // An empty array is told apart from a null one: the count check reports 0 of 1, where null is
  // reported as nothing.
  empty.results = std::vector<ua::CallMethodResult>{};
  fx.channel.answer(empty);
  r = run(fx.services.call(methods));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "call(), expecting 1 results from the call to the server, got 0 results");

  // A Bad method status is a result, not an error.
  ua::CallResponse denied;
  // One result for one method satisfies the count check, so the Bad status inside it reaches the
  // caller of call_single() untouched.
  denied.results = std::vector<ua::CallMethodResult>(1);
  (*denied.results)[0].status_code = StatusCode::BadUserAccessDenied;
  fx.channel.answer(denied);
  auto single = run(fx.services.call_single(m));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status_code, StatusCode::BadUserAccessDenied);
}

}  // namespace services_frame_test
