// The simulator with its defaults, as our client sees it through the front relay: a request
// within every operation limit it advertises is answered, one past a limit is refused with
// BadTooManyOperations, and the session goes on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "subscription_probe.hpp"
#include "tarnwick/server/config.hpp"

namespace sim_test {
namespace {

using opc_engine::sim::SimOptions;
using tarnwick_client::identity::Anonymous;

// A request's service result (a ServiceFault's included) and how many results it carried.
struct Answer {
  StatusCode status = StatusCode::BadUnexpectedError;
  std::size_t results = 0;
};

template <class Response, class Request>
asio::awaitable<Answer> answer_of(Session& s, Request request) {
  request.request_header = s.make_request_header();
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(request)));
  if (!reply) co_return Answer{};
  const auto* r = reply->template get_if<Response>();
  co_return Answer{reply->response_header().service_result, r && r->results ? r->results->size() : 0};
}

TEST(OperationLimitsAnswered, TheSimulatorAnswersUpToItsAdvertisedLimitsAndRefusesPastThem) {
  TempDir dir;
  SimOptions options;
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = client_config(dir.path);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  const NodeId level = plant("Storage.T301.Level");
  // Reads name a node of few bytes, so that ten thousand of them fit the largest message the
  // simulator takes (ten thousand of the plant's string ids would not, whatever the limits).
  const NodeId state(0, 2259U);
  struct Step {
    const char* what;
    std::size_t count;
    StatusCode status;
    std::size_t results;
    bool session_goes_on = false;
  };
  std::vector<Step> seen;
  auto out = run_session(config, *none, Anonymous{}, [&](Session& s) -> asio::awaitable<void> {
    std::vector<NodeId> limit_nodes{NodeId(0, 11705U), NodeId(0, 11714U)};
    auto limits = co_await read(s, std::move(limit_nodes));
    if (limits.size() != 2 || !limits[0].value || !limits[1].value) co_return;
    const std::uint32_t* per_read = limits[0].value->get_if<std::uint32_t>();
    const std::uint32_t* per_call = limits[1].value->get_if<std::uint32_t>();
    if (!per_read || !per_call) co_return;
    const auto subscription = co_await create_subscription(s);
    auto reads = [&](std::size_t n) {
      ua::ReadRequest r;
      r.timestamps_to_return = ua::TimestampsToReturn::Both;
      r.nodes_to_read = std::vector<ua::ReadValueId>(n, ua::ReadValueId::from_node_id(state));
      return answer_of<ua::ReadResponse>(s, std::move(r));
    };
    auto items = [&](std::size_t n) {
      return answer_of<ua::CreateMonitoredItemsResponse>(s, watch_request(subscription, level, n));
    };
    const std::pair<const char*, std::size_t> asked[] = {
        {"Read", 1001}, {"Read", *per_read}, {"Read", *per_read + 1U},
        {"CreateMonitoredItems", *per_call + 1U}, {"CreateMonitoredItems", *per_call},
    };
    for (const auto& [what, n] : asked) {
      const Answer a = std::string_view(what) == "Read" ? co_await reads(n) : co_await items(n);
      const Answer after = co_await reads(1);
      seen.push_back({what, n, a.status, a.results, after.status == StatusCode::Good && after.results == 1});
    }
  });
  ASSERT_TRUE(out.script_done) << out.failure;
  ASSERT_EQ(seen.size(), 5u) << "the advertised limits were not read";
  const tarnwick_server::OperationalLimits defaults;
  const std::size_t per_read = defaults.max_nodes_per_read;
  const std::size_t per_call = defaults.max_monitored_items_per_call;
  const struct {
    std::size_t count;
    StatusCode status;
    std::size_t results;
  } expected[] = {
      {1001, StatusCode::Good, 1001},
      {per_read, StatusCode::Good, per_read},
      {per_read + 1, StatusCode::BadTooManyOperations, 0},
      {per_call + 1, StatusCode::BadTooManyOperations, 0},
      {per_call, StatusCode::Good, per_call},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} of {}", seen[i].what, seen[i].count));
    EXPECT_EQ(seen[i].count, expected[i].count);
    EXPECT_EQ(seen[i].status.text(), expected[i].status.text());
    EXPECT_EQ(seen[i].results, expected[i].results);
    EXPECT_TRUE(seen[i].session_goes_on);
  }
}

}  // namespace
}  // namespace sim_test
