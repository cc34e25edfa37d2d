// What history reads send and how the server's answer is judged; the
// publishing interval as it goes on the wire.
#include <gtest/gtest.h>

#include <cmath>

#include "history/history.hpp"
#include "subscriptions/glue.hpp"

namespace opc_engine::detail {
namespace {

namespace tt = tarnwick_types;

// Builds the details without a server and looks at the variant alternative chosen: raw reads must
// become ReadRawModifiedDetails, aggregate reads ReadProcessedDetails.
TEST(HistoryDetailsOnTheWire, RawAndProcessed) {
  auto raw = history_read_details(RawDetails{DateTime{100}, DateTime{200}, 50, true});
  const auto* r = std::get_if<tt::ReadRawModifiedDetails>(&raw.choice());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_read_modified);
  EXPECT_EQ(r->num_values_per_node, 50u);
  EXPECT_TRUE(r->return_bounds);
  struct Case {
    Aggregate a;
    std::uint32_t node;
  };
  // Each aggregate travels as the numeric id of its standard aggregate function node, so a swapped
  // pair would make the server compute the wrong statistic without any error.
  for (auto c : {Case{Aggregate::Average, 2342}, Case{Aggregate::Minimum, 2346}, Case{Aggregate::Maximum, 2347},
                 Case{Aggregate::Interpolative, 2341}, Case{Aggregate::Count, 2352},
                 Case{Aggregate::TimeAverage, 2343}}) {
    auto processed = history_read_details(ProcessedDetails{DateTime{1}, DateTime{2}, 500.0, c.a});
    const auto* p = std::get_if<tt::ReadProcessedDetails>(&processed.choice());
    ASSERT_TRUE(p);
    // One aggregate for the one node read; asserted, not expected, because front() on an empty
    // list is undefined.
    ASSERT_EQ(p->aggregate_type->size(), 1u);
    EXPECT_EQ(*p->aggregate_type->front().identifier.numeric(), c.node);
    EXPECT_TRUE(p->aggregate_configuration.use_server_capabilities_defaults);
    EXPECT_EQ(p->processing_interval, 500.0);
  }
}

TEST(HistoryAnswer, FirstResultDecides) {
  // An empty result list has no first element to judge, so it must come back as an error with a
  // status of its own.
  std::vector<tt::HistoryReadResult> none;
  auto empty = judge_history_results(none, tt::EncodingContext{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "HistoryRead returned no result");
  EXPECT_EQ(empty.error().status, status::BadUnknownResponse);

  tt::HistoryReadResult bad;
  // The top two bits of this code are 10, which is Bad severity, yet the call still has to succeed
  // and hand the code on in its status.
  bad.status_code = tt::StatusCode(0x80340000U);
  tt::HistoryData data;
  tt::DataValue dv;
  dv.value = tt::Variant(1.5);
  data.data_values = std::vector<tt::DataValue>{dv, dv};
  bad.history_data = tt::ExtensionObject::from(data);
  // Present but zero bytes long: there is nothing further to fetch.
  bad.continuation_point = tt::ByteString(std::vector<std::uint8_t>{});
  std::vector<tt::HistoryReadResult> results{bad};
  auto judged = judge_history_results(results, tt::EncodingContext{});
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->status.code, 0x80340000U) << "a Bad node status is an answer, with whatever samples came";
  EXPECT_EQ(judged->samples.size(), 2u);
  EXPECT_TRUE(judged->continuation_point.empty());
}

TEST(PublishingInterval, ConvertedForTheWire) {
  using namespace std::chrono;
  struct Case {
    double ms;
    tarnwick_client::Duration expected;
  };
  // Negative and non-finite requests become a zero duration; 100000000 ms is more than a day and
  // is cut to 86400 s.
  for (auto c : {Case{-5, {}}, Case{NAN, {}}, Case{INFINITY, {}}, Case{250, milliseconds(250)},
                 Case{100000000, seconds(86400)}}) {
    EXPECT_EQ(publishing_duration(c.ms), c.expected) << c.ms;
  }
}

TEST(PublishingInterval, ReadBackIsTheRevisedOrElseTheSentInterval) {
  struct Case {
    double requested, reported;
  };
  // Without the session's subscription: never NaN, negative or beyond what was sent.
  for (auto c : {Case{-5, 0}, Case{NAN, 0}, Case{-INFINITY, 0}, Case{INFINITY, 0}, Case{250, 250}, Case{0.5, 0.5},
                 Case{100000000, 86400000}}) {
    // With no granted subscription the counts passed in, 10 and 30, come back unchanged, and only
    // the interval is corrected.
    auto r = revised_subscription(7, c.requested, 10, 30, nullptr);
    EXPECT_EQ(r.publishing_ms, c.reported) << c.requested;
    EXPECT_EQ(r.server_id, 7u);
    EXPECT_EQ(r.keep_alive_count, 10u);
    EXPECT_EQ(r.lifetime_count, 30u);
  }
  tarnwick_client::Subscription granted;
  // 500250 microseconds is 500.25 ms, and reads back as 500.0.
  granted.publishing_interval = std::chrono::microseconds(500250);
  granted.max_keep_alive_count = 12;
  granted.lifetime_count = 36;
  // The NAN request must not matter here: the granted interval and counts win over all that was
  // asked.
  auto r = revised_subscription(7, NAN, 10, 30, &granted);
  EXPECT_EQ(r.publishing_ms, 500.0);
  EXPECT_EQ(r.keep_alive_count, 12u);
  EXPECT_EQ(r.lifetime_count, 36u);
}

}  // namespace
}  // namespace opc_engine::detail
