// What one condition event costs the engine thread as the list of held conditions grows: a
// refresh that streams new conditions into a full list, a refresh of the conditions already held,
// and live events one a batch. Each shape runs against 500 and 20,000 held conditions (the list's
// limit being what it holds, so each new one pushes another out), and the cost per event is
// compared between the two: a step that searches the list grows with it some forty times, one that
// finds its place in logarithmic time grows by what a list beyond the processor's caches costs
// (three to four times, measured). The cost is the thread's own CPU time, the least of a few runs,
// so a busy machine slows both sides alike.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "alarms/alarms.hpp"
#include "alarms/events.hpp"

namespace opc_engine::detail::conditions_growth_test {
namespace {

using F = EventField;
constexpr ConnId kConn{3};
constexpr SubId kSub{4};
const std::vector<F> kFields = {F::EventType, F::ConditionId, F::Retain, F::ActiveState, F::AckedState,
                                F::Severity, F::SourceName, F::Message};

EventValues condition(std::uint32_t id) {
  return {EngineValue(EngineScalar(NodeId{0, std::uint32_t{2915}})), EngineValue(EngineScalar(NodeId{2, id})),
          EngineValue(EngineScalar(true)), EngineValue(EngineScalar(true)), EngineValue(EngineScalar(false)),
          EngineValue(EngineScalar(std::uint16_t{500})), EngineValue(EngineScalar(std::optional<std::string>("Pump"))),
          EngineValue(EngineScalar(std::optional<std::string>("Motor current high")))};
}
EventValues refresh_start() {
  EventValues v(kFields.size());
  v[0] = EngineValue(EngineScalar(NodeId{0, std::uint32_t{2787}}));
  return v;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A connection holding `held` conditions, ids 0 .. held-1, at its limit.
std::unique_ptr<EngineShared> holding(std::uint32_t held) {
  auto shared = std::make_unique<EngineShared>();
  ConnectionRecord rec;
  rec.conn = kConn;
  EventSubscriptionRecord e;
  e.sub = kSub;
  rec.event_subscriptions.push_back(e);
  rec.conditions.set_limit(held);
  shared->records.push_back(std::move(rec));
  for (std::uint32_t first = 0; first < held; first += 1000) {
    EventBatch b;
    for (std::uint32_t id = first; id < std::min(held, first + 1000); ++id) b.push_back(condition(id));
    handle_event_batch(*shared, kConn, kSub, kFields, kFields, b);
  }
  return shared;
}

constexpr std::uint32_t kEvents = 500;

struct Shape {
  const char* what;
  // The batches of kEvents events for a list of `held`.
  std::function<std::vector<EventBatch>(std::uint32_t held)> batches;
};

// CPU seconds per event of `shape` against `held` conditions: the least of five runs.
double per_event(const Shape& shape, std::uint32_t held) {
  double least = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto shared = holding(held);
    const auto batches = shape.batches(held);
    const double t0 = thread_cpu_seconds();
    for (const auto& b : batches) handle_event_batch(*shared, kConn, kSub, kFields, kFields, b);
    least = std::min(least, thread_cpu_seconds() - t0);
    EXPECT_EQ(shared->records[0].conditions.size(), held) << shape.what;
  }
  return least / kEvents;
}

TEST(EngineStepsGrowWithTheirInput, ConditionsRefreshCostsAboutTheSamePerEventAtFortyTimesTheList) {
  const std::vector<Shape> shapes = {
      {"a refresh streaming new conditions into a full list",
       [](std::uint32_t held) {
         EventBatch b{refresh_start()};
         for (std::uint32_t i = 0; i < kEvents; ++i) b.push_back(condition(held + i));
         return std::vector<EventBatch>{b};
       }},
      {"a refresh of the conditions held",
       [](std::uint32_t held) {
         EventBatch b{refresh_start()};
         for (std::uint32_t i = 0; i < kEvents; ++i) b.push_back(condition(i * (held / kEvents)));
         return std::vector<EventBatch>{b};
       }},
      {"live events of held conditions, one a batch",
       [](std::uint32_t held) {
         std::vector<EventBatch> out;
         for (std::uint32_t i = 0; i < kEvents; ++i) out.push_back(EventBatch{condition(held - 1 - i * (held / kEvents))});
         return out;
       }},
  };
  for (const auto& shape : shapes) {
    const double small = per_event(shape, 500), large = per_event(shape, 20000);
    EXPECT_LT(large / small, 8.0) << fmt::format("{}: {:.2f} us an event against 500 held, {:.2f} us against 20,000",
                                                 shape.what, small * 1e6, large * 1e6);
  }
}

namespace tt = tarnwick_types;

tt::EventFieldList stack_event(std::uint32_t type, std::optional<std::uint32_t> condition_id) {
  tt::EventFieldList e;
  std::vector<tt::Variant> v(kFields.size());
  v[0] = tt::Variant(tt::NodeId(0, type));
  if (condition_id) {
    v[1] = tt::Variant(tt::NodeId(2, *condition_id));
    v[2] = tt::Variant(true);
    v[3] = tt::Variant(true);
    v[4] = tt::Variant(false);
    v[5] = tt::Variant(std::uint16_t{500});
    v[6] = tt::Variant(tt::UAString("Pump"));
  }
  e.event_fields = std::move(v);
  return e;
}

// A refresh of thousands of conditions in one message is applied in parts with the engine's other
// work between them (one connection's message of megabytes must not hold every other connection
// still), and nothing of the order is lost: a later message waits behind the parts of an earlier one.
TEST(EngineStepsGrowWithTheirInput, AMessageOfThousandsOfConditionsLetsOtherWorkRunBetweenItsParts) {
  constexpr std::uint32_t kHeld = 5000;
  asio::io_context io;
  auto shared = std::make_shared<EngineShared>();
  ConnectionRecord rec;
  rec.conn = kConn;
  EventSubscriptionRecord es;
  es.sub = kSub;
  rec.event_subscriptions.push_back(es);
  shared->records.push_back(std::move(rec));
  auto notifier = std::make_shared<EventSubscriptionNotifier>(shared, kConn, kSub, std::weak_ptr<EventSubscriptions>{},
                                                              io.get_executor());
  ASSERT_TRUE(notifier->start(kFields, kFields).empty());

  std::vector<tt::EventFieldList> refresh{stack_event(2787, std::nullopt)};
  for (std::uint32_t id = 0; id < kHeld; ++id) refresh.push_back(stack_event(2915, id));
  std::optional<std::size_t> held_when_other_work_ran;
  asio::post(io, [&] {
    notifier->on_event_lists(1, std::move(refresh), tt::EncodingContext());
    // What another connection's answer, ready while the refresh arrived, sees when it runs.
    asio::post(io, [&] { held_when_other_work_ran = shared->records[0].conditions.size(); });
    notifier->on_event_lists(2, {stack_event(2788, std::nullopt)}, tt::EncodingContext());
  });
  io.run();

  ASSERT_TRUE(held_when_other_work_ran);
  // The first part is applied at once and the second is already queued when the other work is.
  EXPECT_LE(*held_when_other_work_ran, 2 * EventSubscriptionNotifier::kEventSlice)
      << "the other work waited until the message was applied whole";
  const auto& after = shared->records[0];
  EXPECT_EQ(after.event_subscriptions[0].refresh_state, RefreshState::Done)
      << "the RefreshEnd of the next message is applied after every part of the refresh";
  ASSERT_EQ(after.conditions.size(), kHeld);
  std::uint32_t expected = 0;
  for (const auto& c : after.conditions) {
    ASSERT_EQ(std::get<std::uint32_t>(c.condition_id.identifier), expected++) << "in the order they came";
  }
}

}  // namespace
}  // namespace opc_engine::detail::conditions_growth_test
