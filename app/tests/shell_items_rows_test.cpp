// Subscription rows built from the engine's records: status, times, decimals, intervals and
// staleness of each row, the row cache and the publishing figures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/rows.hpp"

namespace lumvar::app::shell::items {
namespace {

using Clock = std::chrono::steady_clock;
// Turns hand-built engine records into a SubscriptionView, through subscription_rows (wrapped by
// rows) or through kept_subscription_rows, and checks what each row says. The wall time and the
// monotonic time are fixed constants, so ages and rates come out exact. A RowStore carries built
// rows from call to call, and its misses count goes up by one for each row built anew; the cache
// tests share one store and follow the running total. A changed item is noticed by its stamp, and
// a changed surrounding by the context's changes, the store's revision or the path table.
constexpr std::int64_t kNowMs = 1'765'000'000'000;
// The Unix epoch counted in 100 ns ticks since 1601, the time base of OPC UA; one millisecond is
// 10,000 ticks.
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
// Placed well after the clock's zero so that tests can subtract seconds from it, whatever the
// machine's uptime.
const Clock::time_point kMono = Clock::time_point{} + std::chrono::hours(100);

opc_core::DateTime at_ms(std::int64_t ms) { return opc_core::DateTime{kEpochTicks + ms * 10'000}; }

// Without a value the record is that of an item still waiting for its first sample. The node is
// derived from the handle, so item(h).node also serves as a lookup key in other tests.
opc_engine::ItemRecord item(std::uint32_t handle, std::optional<opc_core::EngineValue> value = std::nullopt) {
  opc_engine::ItemRecord r;
  r.handle = {handle};
  r.node = opc_core::NodeId{2, std::string("Tank.") + std::to_string(handle)};
  r.display_name = "Item " + std::to_string(handle);
  r.sampling_ms = 250;
  r.last_value.value = std::move(value);
  // A record that holds a value has had at least one notification, so the two fields are kept in
  // agreement.
  if (r.last_value.value) r.notifications = 1;
  r.stamp = 1;
  return r;
}

opc_core::EngineValue num(double v) { return opc_core::EngineValue(opc_core::EngineScalar(v)); }

opc_engine::SubscriptionRecord sub(std::vector<opc_engine::ItemRecord> items) {
  opc_engine::SubscriptionRecord s;
  s.sub = {3};
  s.requested_publishing_ms = 500;
  // It differs from the requested 500 so that a test can tell which of the two is shown; the
  // strip's "1 s" comes from this one.
  s.revised_publishing_ms = 1000;
  s.items = std::move(items);
  return s;
}

SubscriptionView rows(const opc_engine::SubscriptionRecord& s, RowStore& store, const RowContext& ctx = {}) {
  return subscription_rows(s, "Tanks", ctx, store, kNowMs, kMono);
}

TEST(SubscriptionRows, StatusAndTimesOfEachRow) {
  auto waiting = item(1);
  auto received = item(2, num(1.5));  // a value without a status
  auto failed = item(3);
  failed.state = opc_engine::LifecycleState::Failed;
  failed.failure_status = opc_core::StatusCode{0x80340000};
  auto server_only = item(4, num(2));
  server_only.last_value.server_timestamp = at_ms(kNowMs - 100);
  auto source_only = item(5, num(2));
  source_only.last_value.source_timestamp = at_ms(kNowMs - 100);
  source_only.last_value.status = opc_core::StatusCode{0x40000000};  // Uncertain, but no server time
  auto lost = item(6, num(3));  // a message after its value could not be read
  lost.last_value.status = opc_core::StatusCode{0};
  // The last status is still Good, but the loss status takes its place in the row.
  lost.loss_status = opc_core::StatusCode{0x809D0000};
  RowStore store;
  auto record = sub({waiting, received, failed, server_only, source_only, lost});
  record.lost_messages = 2;
  const auto v = rows(record, store);
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_EQ(v.items[5].status, 0x809D0000u) << "a value a lost message may have changed is not shown as current";
  EXPECT_EQ(v.lost, 2u);
  EXPECT_EQ(strip_text(v), "subscription 3 \xC2\xB7 1 s \xC2\xB7 seq 0 \xC2\xB7 2 messages lost");
  // No value, no status and no failure: the row gets this code of its own and a null value,
  // instead of looking Good.
  EXPECT_EQ(v.items[0].status, 0x80320000u);
  EXPECT_TRUE(v.items[0].value.is_null());
  // A value that came without a status counts as Good.
  EXPECT_EQ(v.items[1].status, 0u);
  EXPECT_EQ(v.items[2].status, 0x80340000u);
  EXPECT_EQ(v.items[3].source_ms, kNowMs - 100) << "the server time stands in for a missing source time";
  EXPECT_EQ(v.items[3].server_ms, kNowMs - 100);
  EXPECT_EQ(v.items[4].source_ms, kNowMs - 100);
  EXPECT_EQ(v.items[4].server_ms, 0);
  EXPECT_FALSE(v.items[4].stale_age_ms) << "no server time: never stale";
}

TEST(SubscriptionRows, StaleOnlyForOldUncertainValues) {
  struct Case {
    std::uint32_t status;
    std::int64_t age_ms;
    std::optional<std::uint64_t> stale;
  };
  // Staleness needs both an Uncertain status and enough age: 6000 ms is stale and 3000 ms is not.
  // Good and Bad values of the same 6000 ms are never marked.
  const Case cases[] = {{0x40000000, 6000, 6000}, {0x00000000, 6000, std::nullopt}, {0x80000000, 6000, std::nullopt},
                        {0x40000000, 3000, std::nullopt}};
  for (const auto& c : cases) {
    auto it = item(1, num(1));
    it.last_value.status = opc_core::StatusCode{c.status};
    it.last_value.server_timestamp = at_ms(kNowMs - c.age_ms);
    // Each case reuses handle 1 with stamp 1, so a shared store could return the row of the case
    // before.
    RowStore store;
    EXPECT_EQ(rows(sub({it}), store).items[0].stale_age_ms, c.stale) << std::hex << c.status << " " << c.age_ms;
  }
}

TEST(SubscriptionRows, DecimalsUnitsAndAccessFromTheNodesMetadata) {
  std::unordered_map<opc_core::NodeId, ItemMeta, opc_core::NodeIdHasher> meta;
  // The wider the range, the fewer decimals: a span of 5 gives two, 100 gives one and 5000 none.
  const auto with_range = [&](std::uint32_t h, double lo, double hi) {
    ItemMeta m;
    m.has_range = true;
    m.range_low = lo;
    m.range_high = hi;
    m.units = "m";
    m.writable = true;
    meta[item(h).node] = m;
  };
  with_range(1, 0, 5);     // an Int32: no decimals whatever the range
  with_range(2, 0, 100);   // one decimal
  with_range(3, 0, 5000);  // none
  with_range(4, 0, 5);     // two
  auto i32 = item(1, opc_core::EngineValue(opc_core::EngineScalar(std::int32_t{4})));
  RowStore store;
  RowContext ctx;
  // The context only points at the map, so the map has to live as long as rows are built with it.
  ctx.meta = &meta;
  const auto v = rows(sub({i32, item(2, num(1)), item(3, num(1)), item(4, num(1)), item(5, num(1))}), store, ctx);
  // The fifth item has no metadata and falls back to two decimals. The first has the narrow range
  // of the fourth, but its integer type keeps it at zero.
  const std::uint8_t expected[] = {0, 1, 0, 2, 2};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v.items[i].decimals, expected[i]) << i;
  EXPECT_EQ(v.items[1].unit, "m");
  EXPECT_TRUE(v.items[1].writable);
  EXPECT_EQ(v.items[4].unit, "") << "no metadata yet";
  EXPECT_FALSE(v.items[4].writable);
}

TEST(SubscriptionRows, SamplingIntervalsFallBackAndClamp) {
  struct Case {
    double asked;
    std::optional<double> revised;
    double publishing;
    std::uint32_t shown_revised, shown_requested;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A negative interval stands for the publishing interval, so -1 becomes 1000; if that is
  // negative too, the result is 0. NaN also gives 0, and 5,000,000,000 is cut to the largest
  // 32-bit value, since converting either one directly to an unsigned integer is undefined in C++.
  const Case cases[] = {{250, 500.4, 1000, 500, 250},
                        {250, -1, 1000, 1000, 250},  // negative revision: the publishing interval
                        {-1, std::nullopt, 1000, 1000, 1000},
                        {250, nan, 1000, 0, 250},
                        {250, -1, -5, 0, 250},
                        {250, 5000000000.0, 1000, 4294967295u, 250}};
  for (const auto& c : cases) {
    auto it = item(1, num(1));
    it.sampling_ms = c.asked;
    // Left unset when the case has no revision, which is different from a revision of -1: then the
    // requested interval is what gets resolved.
    if (c.revised) it.revised = opc_engine::RevisedItem{*c.revised, 1};
    auto s = sub({it});
    s.revised_publishing_ms = c.publishing;
    RowStore store;
    const auto row = rows(s, store).items[0];
    EXPECT_EQ(row.revised_sampling, c.shown_revised) << c.asked << " " << c.revised.value_or(0);
    EXPECT_EQ(row.requested_sampling, c.shown_requested);
  }
}

TEST(SubscriptionRows, CachedRowsAreReusedUntilValueViewOrChartChanges) {
  auto s = sub({item(1, num(1)), item(2, num(2))});
  s.items[0].chart = {{kNowMs - 1000, 0.5}, {kNowMs, 1.0}};
  RowStore store;
  RowContext ctx;
  rows(s, store, ctx);
  EXPECT_EQ(store.misses, 2u);
  rows(s, store, ctx);
  EXPECT_EQ(store.misses, 2u) << "nothing moved: both rows come from the cache";
  s.items[1].last_value.value = num(3);
  // The stamp has to move along with the value, as it is what tells the store that the cached row
  // is out of date.
  ++s.items[1].stamp;
  EXPECT_EQ(rows(s, store, ctx).items[1].value, num(3));
  EXPECT_EQ(store.misses, 3u);
  ctx.with_samples = true;  // the chart came on screen
  const auto charted = rows(s, store, ctx);
  // Both rows are built again, 3 + 2 = 5, although only the first has chart points: a row built
  // without samples cannot serve a view that wants them.
  EXPECT_EQ(store.misses, 5u);
  ASSERT_EQ(charted.items[0].samples->size(), 2u);
  EXPECT_EQ(charted.items[0].samples->back().value, 1.0);
  ctx.with_samples = false;
  rows(s, store, ctx);
  EXPECT_EQ(store.misses, 5u) << "a row built with samples serves a view without";
  ctx.changes = 1;
  rows(s, store, ctx);
  // A new changes value affects every row, so both are rebuilt; the raised store revision below
  // does the same and leads to 9.
  EXPECT_EQ(store.misses, 7u);
  ++store.revision;
  rows(s, store, ctx);
  EXPECT_EQ(store.misses, 9u);
}

// Two items of one display name are told apart by their parent, as a recording names them
// ("F201 Turbidity"), in the grid's rows, the chart and the kept rows alike; a name carried once
// gets no qualifier, and loses it when its twin goes.
TEST(SubscriptionRows, ItemsOfOneNameAreToldApartAsInARecording) {
  auto named = [](std::uint32_t handle, std::string tag, std::string name) {
    auto r = item(handle, num(handle));
    r.node = opc_core::NodeId{2, std::move(tag)};
    r.display_name = std::move(name);
    return r;
  };
  // The qualifier is the part before the last one in the dotted node name:
  // "Filtration.F201.Turbidity" gives "F201". "Level" occurs once, so it gets none although its
  // node has such a part too.
  auto s = sub({named(1, "Filtration.F201.Turbidity", "Turbidity"), named(2, "Filtration.F202.Turbidity", "Turbidity"),
                named(3, "Filtration.F201.Level", "Level")});
  RowStore store;
  RowContext ctx;
  ctx.conn = {4};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept rows" : "rows");
    // kept_subscription_rows returns a reference to a view the store holds; v is a copy and is not
    // touched by later calls.
    const SubscriptionView v = kept ? kept_subscription_rows(s, "Filters", ctx, store, kNowMs, kMono) : rows(s, store, ctx);
    ASSERT_EQ(v.items.size(), 3u);
    EXPECT_EQ(v.items[0].qualifier, std::optional<std::string>("F201"));
    EXPECT_EQ(v.items[1].qualifier, std::optional<std::string>("F202"));
    EXPECT_EQ(v.items[2].qualifier, std::nullopt);
    // These items have no label of their own, so the qualifier is shown in its place.
    EXPECT_EQ(shown_label(v.items[1]), std::optional<std::string>("F202"));
    const auto charted = chart_items(v.items);
    EXPECT_EQ(chart::chart_label(charted[0]), "F201 Turbidity");
    EXPECT_EQ(chart::chart_label(charted[1]), "F202 Turbidity");
    EXPECT_EQ(chart::chart_label(charted[2]), "Level");
  }
  s.items.erase(s.items.begin() + 1);
  // The remaining item's stamp did not move, yet its qualifier must go: it depends on the other
  // items in the list and not on the item alone.
  const auto& alone = kept_subscription_rows(s, "Filters", ctx, store, kNowMs, kMono);
  EXPECT_EQ(alone.items[0].qualifier, std::nullopt);
  // The recording's own rule, on the texts its manifest keeps.
  EXPECT_EQ(node_qualifier("nsu=urn:bench;s=Filtration.F202.Turbidity"), std::optional<std::string>("F202"));
  // A numeric node id has no dotted text to take a part from.
  EXPECT_EQ(node_qualifier("ns=2;i=17"), std::nullopt);
}

TEST(SubscriptionRows, KeptRowsAreBuiltAgainOnlyWhereTheirItemMoved) {
  auto s = sub({item(1, num(1)), item(2, num(2)), item(3, num(3))});
  RowStore store;
  RowContext ctx;
  ctx.conn = {4};
  // The return type is spelled out because a plain lambda would return a copy of the view. s and
  // ctx are captured by reference, so each call sees the changes made in between.
  auto kept = [&]() -> const SubscriptionView& { return kept_subscription_rows(s, "Tanks", ctx, store, kNowMs, kMono); };
  kept();
  EXPECT_EQ(store.misses, 3u);
  kept();
  EXPECT_EQ(store.misses, 3u) << "nothing moved";
  s.items[1].last_value.value = num(20);
  ++s.items[1].stamp;
  EXPECT_EQ(kept().items[1].value, num(20));
  EXPECT_EQ(store.misses, 4u);

  // An item removed from the middle: the rows after it follow their own items.
  s.items.erase(s.items.begin());
  const auto& v = kept();
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].handle, opc_engine::ItemHandle{2});
  EXPECT_EQ(v.items[0].value, num(20));
  EXPECT_EQ(v.items[1].display_name, "Item 3");
  // Both remaining rows moved up one place and now belong to other items than before, so both are
  // built again: 4 + 2 = 6. Appending an item below moves nobody and costs one build.
  EXPECT_EQ(store.misses, 6u);
  s.items.push_back(item(9, num(9)));
  EXPECT_EQ(kept().items[2].display_name, "Item 9");
  EXPECT_EQ(store.misses, 7u);

  // What every row is read against moved, or the rows were lent out: all are built again.
  ctx.changes = 5;
  kept();
  EXPECT_EQ(store.misses, 10u);
  // The kept view is found by connection and subscription together. Once it is marked as lent,
  // none of its three rows is reused, which takes the count from 10 to 13.
  store.kept[kept_key(ctx.conn, s.sub)].lent = true;
  kept();
  EXPECT_EQ(store.misses, 13u);
  // A row whose value became Uncertain long ago turns stale on later calls without a rebuild.
  s.items[0].last_value.status = opc_core::StatusCode{0x40000000};
  s.items[0].last_value.server_timestamp = at_ms(kNowMs - 6000);
  ++s.items[0].stamp;
  EXPECT_EQ(kept().items[0].stale_age_ms, std::optional<std::uint64_t>(6000));
  // Only the time given to the call differs, by 1000 ms, and the age grows from 6000 to 7000. The
  // count of 14 covers just the rebuild for the new stamp, so the age is worked out on each call
  // and not taken from the kept row.
  EXPECT_EQ(kept_subscription_rows(s, "Tanks", ctx, store, kNowMs + 1000, kMono).items[0].stale_age_ms,
            std::optional<std::uint64_t>(7000));
  EXPECT_EQ(store.misses, 14u);
}

// Objects > Plant > Tank.1, browsed under the given tree revision.
opc_engine::ConnectionRecord browsed(std::uint64_t revision) {
  opc_engine::ConnectionRecord r;
  // refresh_path_table goes by this number to decide whether the tree has to be read again.
  r.tree_revision = revision;
  const auto node = [&](opc_core::NodeId id, std::uint16_t ns, std::string name, std::vector<opc_core::NodeId> children) {
    opc_engine::TreeNode t;
    t.node_id = id;
    t.browse_name = opc_core::QualifiedName{ns, name};
    t.display_name.text = name;
    // Children are listed by id only; the nodes themselves lie side by side in the record's map,
    // so a path is found by following ids from one entry to the next.
    t.children = std::move(children);
    t.children_loaded = true;
    r.nodes.emplace(id, std::move(t));
  };
  const opc_core::NodeId objects{0, std::uint32_t{85}}, plant{2, std::string("Plant")};
  node(objects, 0, "Objects", {plant});
  node(plant, 2, "Plant", {item(1).node});
  node(item(1).node, 2, "Tank 1", {});
  return r;
}

TEST(SubscriptionRows, RowsCarryTheBrowsePathOfTheirNodeOnceBrowsed) {
  auto s = sub({item(1, num(1)), item(2, num(2))});
  RowStore store;
  RowContext ctx;
  auto first = rows(s, store, ctx);
  EXPECT_FALSE(first.items[0].browse_path);
  EXPECT_EQ(node_text({}, first.items[0], Notation::BrowsePath), "ns=2;s=Tank.1") << "no path: the index form";

  auto record = browsed(1);
  record.subscriptions.push_back(s);
  // The context keeps the address of a table that belongs to the store, so the pointer is set
  // again after each refresh.
  ctx.paths = &refresh_path_table(store, {4}, record);
  const auto misses = store.misses;
  auto with_paths = rows(s, store, ctx);
  EXPECT_EQ(store.misses, misses + 2) << "a new path table builds every row again";
  ASSERT_TRUE(with_paths.items[0].browse_path);
  // The two entries are Plant and Tank 1. The root is not part of the stored path; node_text puts
  // "/Objects" in front.
  EXPECT_EQ(with_paths.items[0].browse_path->size(), 2u);
  EXPECT_EQ(node_text({}, with_paths.items[0], Notation::BrowsePath), "/Objects/2:Plant/2:Tank 1");
  EXPECT_FALSE(with_paths.items[1].browse_path) << "a node not browsed has no path";

  // The same tree again changes nothing; a tree that moved on is read again.
  const auto revision = store.revision;
  ctx.paths = &refresh_path_table(store, {4}, record);
  EXPECT_EQ(store.revision, revision);
  record.nodes.clear();
  // The revision goes up with the emptied tree; the refresh then raises the store's revision, so
  // the row cached with the old path is not used again.
  record.tree_revision = 2;
  ctx.paths = &refresh_path_table(store, {4}, record);
  EXPECT_GT(store.revision, revision);
  EXPECT_FALSE(rows(s, store, ctx).items[0].browse_path);
}

TEST(SubscriptionRows, PublishingFigures) {
  using namespace std::chrono_literals;
  const auto entry = [](Clock::time_point at, std::uint32_t seq, std::uint32_t changes, bool republished) {
    opc_engine::PublishRecord p;
    p.received_at = at;
    p.sequence_number = seq;
    p.data_change_count = changes;
    p.republished = republished;
    return p;
  };
  auto s = sub({});
  // An empty timeline gives a rate of 0. The store is made on the heap because rows takes a
  // non-const reference, and it lives until the end of the full expression.
  EXPECT_EQ(rows(s, *std::make_unique<RowStore>()).values_per_second, 0.0f);
  // Within the last 5 s there are 20 + 30 + 7 = 57 changes. The 100 from 10 s ago are left out,
  // but they show that the log covers the whole window, so the divisor is 5.
  s.timeline = {entry(kMono - 10s, 1, 100, false), entry(kMono - 4s, 2, 20, false), entry(kMono - 1s, 3, 30, false),
                entry(kMono, 2, 7, true)};
  s.republished_count = 1;
  RowStore store;
  auto v = rows(s, store);
  EXPECT_FLOAT_EQ(v.values_per_second, 57.0f / 5.0f) << "the last 5 s over a log older than 5 s";
  // The last entry was republished with number 2. Its 7 changes count towards the rate, but it
  // does not set the sequence back from 3.
  EXPECT_EQ(v.sequence, 3u) << "the newest entry that Publish brought";
  EXPECT_EQ(v.republished, 1u);
  EXPECT_EQ(v.revised_publishing, 1000u);
  EXPECT_EQ(v.requested_publishing, 500u);
  // Three changes over half a second would be 6 per second; with a span of at least 1 s the rate
  // is 3.
  s.timeline = {entry(kMono - 500ms, 1, 3, false)};
  EXPECT_FLOAT_EQ(rows(s, store).values_per_second, 3.0f) << "a log younger than 1 s counts over 1 s";
}

// What a subscription lost shows on its strip, however it lost it.
TEST(SubscriptionRows, TheStripSaysWhatTheSubscriptionMissed) {
  struct Case {
    const char* what;
    std::uint32_t lost_messages;
    std::uint32_t recreated;
    bool failed;
    std::optional<std::string> failure_text;
    const char* tail;  // after "subscription 3 · 1 s · seq 0"
  };
  // The parts come in a fixed order: lost messages, then recreations, then the failure. The
  // wording follows the number: "1 message" but "2 messages" in an earlier test, "once" but "2
  // times".
  const Case cases[] = {
      {"nothing lost", 0, 0, false, std::nullopt, ""},
      {"made again once", 0, 1, false, std::nullopt, " \xC2\xB7 made again once, values missed"},
      {"messages lost, made again twice", 1, 2, false, std::nullopt,
       " \xC2\xB7 1 message lost \xC2\xB7 made again 2 times, values missed"},
      {"given up", 0, 3, true, "the server lost it",
       " \xC2\xB7 made again 3 times, values missed \xC2\xB7 failed: the server lost it"},
      {"refused, with its status only", 0, 0, true, std::nullopt, " \xC2\xB7 failed: Bad_TooManySubscriptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sub({item(1, num(2))});
    s.lost_messages = c.lost_messages;
    s.recreated_count = c.recreated;
    if (c.failed) {
      s.state = opc_engine::LifecycleState::Failed;
      // Both failing cases carry this status. The failure text is preferred when there is one;
      // otherwise the status is given by name.
      s.failure_status = opc_core::StatusCode{0x80770000};
      s.failure_text = c.failure_text;
    }
    RowStore store;
    EXPECT_EQ(strip_text(rows(s, store)), std::string("subscription 3 \xC2\xB7 1 s \xC2\xB7 seq 0") + c.tail);
  }
}

}  // namespace
}  // namespace lumvar::app::shell::items
