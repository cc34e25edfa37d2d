// Server CPU per data-change notification: 1,000 monitored items of one subscription, every item
// changing once per cycle, the batch delivered through a DataNotifier and the cycle published on
// one Publish request. Beside it, a floor that only copies the same values into the notification
// records a Publish response carries. `limit:1` publishes as a connection does, with the client's
// bound on a response (the server's default message size), so every notification is sized to fit
// its message; `limit:0` without one.

#include <benchmark/benchmark.h>

#include "tarnwick/server/node_manager/sync_sampler.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace server_subscriptions_bench {

namespace {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

constexpr std::uint32_t kItems = 1000;

struct Setup {
  ts::SubscriptionCache cache;
  std::uint32_t subscription = 0;
  std::vector<ua::NodeId> nodes;
  ts::MonotonicClock::time_point instant = ts::MonotonicClock::time_point{} + std::chrono::hours(1);
  std::size_t received = 0;
  std::size_t response_limit = 0;

  explicit Setup(std::size_t limit = 0) : cache(limits()), response_limit(limit) {
    ua::CreateSubscriptionRequest c;
    c.requested_publishing_interval = 100;
    c.requested_max_keep_alive_count = 10;
    c.requested_lifetime_count = 1000;
    c.publishing_enabled = true;
    subscription = cache.create_subscription(1, ts::SessionKey{"bench", {}, 3}, c, instant).value().subscription_id;
    std::vector<ts::CreateMonitoredItem> records;
    for (std::uint32_t i = 0; i < kItems; ++i) {
      nodes.emplace_back(2, 5000 + i);
      ts::CreateMonitoredItem r;
      r.id = cache.next_monitored_item_id();
      r.subscription_id = subscription;
      r.item_to_monitor.node_id = nodes.back();
      r.client_handle = i;
      r.sampling_interval = 100;
      r.queue_size = 1;
      r.status = ua::StatusCode::Good;
      r.initial_value = ua::DataValue(ua::Variant(0.0));
      records.push_back(std::move(r));
    }
    (void)cache.add_monitored_items(1, subscription, records, ua::DateTime::now());
    cycle(0);
  }

  static ts::SubscriptionServiceLimits limits() {
    ts::SubscriptionServiceLimits l;
    l.min_publishing_interval_ms = 100;
    l.min_sampling_interval_ms = 100;
    return l;
  }

  static ua::DateTime source_of(std::int64_t n) {
    return ua::DateTime::from_ticks(133'000'000'000'000'000 + n * 1'000'000);
  }
  static ua::DataValue value_of(std::int64_t n, std::uint32_t i) {
    ua::DataValue v(ua::Variant(static_cast<double>(n * kItems + i)));
    v.source_timestamp = source_of(n);
    v.server_timestamp = v.source_timestamp;
    return v;
  }

  // One 100 ms cycle: every item changes once, then one Publish takes the message.
  void cycle(std::int64_t n) {
    {
      auto notifier = cache.data_notifier();
      for (std::uint32_t i = 0; i < kItems; ++i) notifier.notify_value(nodes[i], value_of(n, i));
    }
    publish(n);
  }

  // One Publish request and the publishing tick of cycle n.
  void publish(std::int64_t n) {
    instant += std::chrono::milliseconds(100);
    const ua::DateTime source = source_of(n);
    ua::PublishRequest p;
    p.request_header.timeout_hint = 60000;
    cache.enqueue_publish_request(
        1, source, instant, std::move(p),
        [this](ts::PublishAnswer a) {
          if (auto* r = std::get_if<ua::PublishResponse>(&a)) {
            if (r->notification_message.notification_data) received += 1;
          }
        },
        response_limit);
    cache.periodic_tick(source, instant);
  }
};

// The server's default bound on a message, as a connection's Publish carries it.
constexpr std::size_t kResponseLimit = 327675;

void BM_SubscriptionDataChangeThousandItems(benchmark::State& state) {
  Setup setup(state.range(0) != 0 ? kResponseLimit : 0);
  std::int64_t n = 1;
  for (auto _ : state) setup.cycle(n++);
  state.counters["notifications/cycle"] = kItems;
  state.counters["per_notification_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(setup.received);
}
BENCHMARK(BM_SubscriptionDataChangeThousandItems)->ArgName("limit")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same values as a sampler's batch through the sampler's sink. hint:1 as the sampler hands
// them (each value with the place its entry keeps for the sink, so the lookup by node is made once);
// hint:0 without that place, every value looked up by its node.
void BM_SubscriptionSampledThousandItems(benchmark::State& state) {
  Setup setup(kResponseLimit);
  auto cache = std::shared_ptr<const ts::SubscriptionCache>(&setup.cache, [](const ts::SubscriptionCache*) {});
  ts::CacheSampleSink sink(cache);
  const bool hints = state.range(0) != 0;
  std::vector<std::uint32_t> kept(kItems, ts::SamplerEntry::kNoHint);
  std::vector<ts::SampledValue> batch(kItems);
  std::int64_t n = 1;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kItems; ++i) {
      auto& v = batch[i];
      v.node = setup.nodes[i];
      v.value = Setup::value_of(n, i);
      v.sink_hint = hints ? &kept[i] : nullptr;
    }
    sink.deliver(batch);
    setup.publish(n++);
  }
  state.counters["per_notification_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(setup.received);
}
BENCHMARK(BM_SubscriptionSampledThousandItems)->ArgName("hint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor: each value copied once into a notification record and the records packed into a
// message, as the response needs them.
void BM_SubscriptionDataChangeThousandItemsFloor(benchmark::State& state) {
  std::int64_t n = 1;
  for (auto _ : state) {
    const ua::DateTime source = ua::DateTime::from_ticks(133'000'000'000'000'000 + n * 1'000'000);
    std::vector<ua::MonitoredItemNotification> items;
    items.reserve(kItems);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      ua::DataValue v(ua::Variant(static_cast<double>(n * kItems + i)));
      v.source_timestamp = source;
      v.server_timestamp = source;
      ua::MonitoredItemNotification m;
      m.client_handle = i;
      m.value = v;
      items.push_back(std::move(m));
    }
    ua::DataChangeNotification dc;
    dc.monitored_items = std::move(items);
    ua::NotificationMessage msg;
    msg.notification_data = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(std::move(dc))};
    benchmark::DoNotOptimize(msg);
    ++n;
  }
  state.counters["per_notification_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SubscriptionDataChangeThousandItemsFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace server_subscriptions_bench
