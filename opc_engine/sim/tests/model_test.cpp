// The plant's laws, sampling, history rings and the value faults applied when values are stored.

#include <gtest/gtest.h>

#include <cmath>

#include "opc_engine/sim/alarms.hpp"
#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/nodes.hpp"

namespace opc_engine::sim {
namespace {

// These tests check a simulated plant from its variable table up to the values a server would
// read. The lower tests evaluate signals, walk the sampler and fill history rings with instants
// given in milliseconds, so most results do not depend on the real clock. The StoredValues tests
// build a whole address space, push samples through set_value and read them back, because faults
// change the stored copy and not the signal. Building must come first, and a fault switch affects
// only values stored after it.
const PlantVariable& row(const std::vector<PlantVariable>& table, std::string_view tag) {
  for (const auto& r : table) {
    if (r.tag == tag) return r;
  }
  throw std::runtime_error("no such row");
}

TEST(PlantTable, RowsAndDerivedFields) {
  const auto t = plant_variables(2);
  // The size is asserted, not merely expected, because t[25] below would otherwise read past the
  // end of a shorter table.
  ASSERT_EQ(t.size(), 26U);
  EXPECT_EQ(t[0].node_id.fmt_text(), "ns=2;s=Intake.P101.Speed");
  EXPECT_EQ(t[25].tag, "Devices.RTU7.Online");
  EXPECT_EQ(row(t, "Intake.P101.Speed").refresh_ms, 100);
  EXPECT_EQ(row(t, "Intake.P101.MotorCurrent").refresh_ms, 50);
  EXPECT_EQ(row(t, "Filtration.F201.RunHours").refresh_ms, 1000);
  // A refresh of 0 marks a row that is not driven by the sampler; a setpoint keeps what was last
  // written to it.
  EXPECT_EQ(row(t, "Intake.P101.SpeedSetpoint").refresh_ms, 0);
  EXPECT_EQ(row(t, "Intake.P101.FaultCode").source_lag_ms, 74000);
  EXPECT_EQ(row(t, "Filtration.F201.Turbidity").source_lag_ms, 0);
  EXPECT_TRUE(row(t, "Dosing.DosingSetpoint").in_folder);
  // The parent comes from the tag without its last part, so this two-part tag hangs directly under
  // Dosing, while Storage.T301.Level hangs under Storage.T301.
  EXPECT_EQ(row(t, "Dosing.DosingSetpoint").parent_id.fmt_text(), "ns=2;s=Dosing");
  EXPECT_EQ(row(t, "Storage.T301.Level").parent_id.fmt_text(), "ns=2;s=Storage.T301");
  int historized = 0, writable = 0;
  for (const auto& r : t) {
    historized += r.historizing;
    writable += r.writable;
  }
  EXPECT_EQ(historized, 2);
  EXPECT_EQ(writable, 3);
}

TEST(PlantSignals, LawsAndNoise) {
  const auto t = plant_variables(2);
  PlantState p;
  p.start_ms = 1'700'000'000'000;
  const std::int64_t now = p.start_ms + 12'345;
  const auto& speed = row(t, "Intake.P101.Speed");
  // Same variable and millisecond: same value; another variable gets other noise.
  EXPECT_EQ(evaluate_signal(speed, now, p), evaluate_signal(speed, now, p));
  // The noise depends on both the node id and the instant, so two pumps sampled together do not
  // move in step.
  EXPECT_NE(signal_noise(speed.node_id, now), signal_noise(row(t, "Intake.P102.Speed").node_id, now));
  // The steps of 37 ms cover a little over seven seconds. The bound adds a swing of 18 to noise of
  // 1.5, so each speed must lie between 1442.5 and 1481.5.
  for (std::int64_t k = 0; k < 200; ++k) {
    const double u = signal_noise(speed.node_id, now + k * 37);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    EXPECT_LE(std::abs(evaluate_signal(speed, now + k * 37, p) - 1462.0), 18.0 + 1.5);
  }
  // The comparison is exact on purpose: a stopped pump reads 0.0 with no noise added.
  EXPECT_EQ(evaluate_signal(row(t, "Intake.P102.Speed"), now, p), 0.0);
  EXPECT_EQ(evaluate_signal(row(t, "Intake.P102.MotorCurrent"), now, p), 0.0);
  EXPECT_EQ(evaluate_signal(row(t, "Intake.P101.Running"), now, p), 1.0);
  const auto& hours = row(t, "Filtration.F201.RunHours");
  // Run hours count whole hours since the start: 3,599,999 ms still adds none and one more
  // millisecond adds the first. An instant before the start adds none either, where rounding down
  // would have given 18341.
  EXPECT_EQ(evaluate_signal(hours, p.start_ms + 3'599'999, p), 18342.0);
  EXPECT_EQ(evaluate_signal(hours, p.start_ms + 3'600'000, p), 18343.0);
  EXPECT_EQ(evaluate_signal(hours, p.start_ms - 5'000, p), 18342.0);

  // Level and volume share their period and phase: the volume follows the level.
  const auto& level = row(t, "Storage.T301.Level");
  const auto& volume = row(t, "Storage.T301.Volume");
  const double l = evaluate_signal(level, now, p), v = evaluate_signal(volume, now, p);
  // The tolerance leaves room for the noise of the two signals, which differs because their node
  // ids differ.
  EXPECT_NEAR(v / 300.0, l, 0.01);
}

TEST(PlantSignals, ValueTypeConversions) {
  EXPECT_EQ(*plant_value(PlantValueType::Float, 0.1).get_if<float>(), 0.1F);
  // NaN is not equal to zero, so it converts to true.
  EXPECT_EQ(*plant_value(PlantValueType::Boolean, std::nan("")).get_if<bool>(), true);
  EXPECT_EQ(*plant_value(PlantValueType::Boolean, 0.0).get_if<bool>(), false);
  // Out-of-range numbers are clamped before the cast, since converting them directly to an integer
  // is undefined in C++. Thus 70000.7 becomes 65535 and -3 becomes 0, while 12.9 in range just
  // loses its fraction.
  EXPECT_EQ(*plant_value(PlantValueType::UInt16, 70000.7).get_if<std::uint16_t>(), 65535);
  EXPECT_EQ(*plant_value(PlantValueType::UInt16, -3.0).get_if<std::uint16_t>(), 0);
  EXPECT_EQ(*plant_value(PlantValueType::UInt32, 12.9).get_if<std::uint32_t>(), 12U);
  EXPECT_EQ(*plant_value(PlantValueType::UInt32, 1e12).get_if<std::uint32_t>(), 4294967295U);
  EXPECT_EQ(*plant_value(PlantValueType::UInt32, std::nan("")).get_if<std::uint32_t>(), 0U);
  // Ticks are 100 ns steps counted from 1601, so Unix time 0 is already a large number. The
  // largest input must stop at the end of time, because multiplying it by 10,000 would overflow.
  EXPECT_EQ(sim_date_time(0).ticks(), 116444736000000000);
  EXPECT_EQ(sim_date_time(std::numeric_limits<std::int64_t>::max()).ticks(), DateTime::end_of_time().ticks());
}

TEST(PlantSampler, WalksTheDrivenRowsAtOneInstant) {
  const auto t = plant_variables(2);
  PlantState p;
  p.start_ms = 1'700'000'000'000;
  const std::int64_t instant = p.start_ms + 1'000;
  PlantSamplesIter walk(t, instant, p);
  std::vector<std::pair<NodeId, DataValue>> items;
  while (auto item = walk.next()) items.push_back(std::move(*item));
  // A finished walk stays finished: asking again gives nothing and does not start over.
  EXPECT_FALSE(walk.next().has_value());
  std::size_t driven = 0;
  for (const auto& r : t) driven += r.refresh_ms > 0;
  ASSERT_EQ(items.size(), driven);
  std::size_t k = 0;
  for (const auto& r : t) {
    // This skip mirrors the sampler's own, so k counts only driven rows and items[k] stays paired
    // with the right row.
    if (r.refresh_ms <= 0) continue;
    EXPECT_EQ(items[k].first, r.node_id);
    EXPECT_EQ(items[k].second.server_timestamp->ticks(), sim_date_time(instant).ticks());
    // The server time is the shared instant, and the source time is earlier by the row's lag. With
    // a lag of 74,000 ms and an instant 1,000 ms after the start, the source time falls 73,000 ms
    // before the start.
    EXPECT_EQ(items[k].second.source_timestamp->ticks(), sim_date_time(instant - r.source_lag_ms).ticks());
    ++k;
  }

  std::vector<PlantVariable> odd(2, t[0]);
  // Both copies come from a driven row, and only their ids differ. A null string and a non-null
  // string without characters are distinct identifiers, and the walk must not turn one into the
  // other.
  odd[0].node_id = NodeId(2, tarnwick_types::UAString());
  odd[1].node_id = NodeId(2, tarnwick_types::UAString(""));
  odd.insert(odd.begin() + 1, t[1]);  // a setpoint, never driven
  PlantSamplesIter odd_walk(odd, instant, p);
  auto a = odd_walk.next();
  auto b = odd_walk.next();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->first.identifier.string()->is_null());
  EXPECT_FALSE(b->first.identifier.string()->is_null());
  EXPECT_TRUE(b->first.identifier.string()->view().empty());
  EXPECT_FALSE(odd_walk.next());
  std::vector<PlantVariable> empty;
  EXPECT_FALSE(PlantSamplesIter(empty, instant, p).next());
}

TEST(PlantHistory, AnHourBeforeTheStartAndBoundedCatchUp) {
  PlantState p;
  p.start_ms = 1'700'000'000'123;
  auto faults = FaultCell::make({});
  SimNodes nodes(plant_variables(2), faults, p);
  nodes.fill_history(p.start_ms);
  // The start is not on a full second, so it is rounded down from ...000,123 to ...000,000.
  // History samples sit on whole seconds.
  const std::int64_t start_second = p.start_ms - p.start_ms % 1000;
  // The explicit return type matters: without it the lambda would return a copy, and level below
  // would not show the later appends.
  auto ring_of = [&](std::size_t row) -> const std::deque<DataValue>& { return nodes.history().rings.at(row); };
  ASSERT_EQ(nodes.history().rings.size(), 2U);
  const auto& level = ring_of(*nodes.row_of(NodeId(2, tarnwick_types::UAString("Storage.T301.Level"))));
  ASSERT_EQ(level.size(), kHistoryDepth);
  EXPECT_EQ(level.back().source_timestamp->ticks(), sim_date_time(start_second).ticks());
  // A ring of 3,600 samples one second apart spans 3,599 seconds, since both ends are included.
  EXPECT_EQ(level.front().source_timestamp->ticks(), sim_date_time(start_second - 3'599'000).ticks());

  // A jump of ten seconds appends ten samples and trims to the depth.
  nodes.append_history(start_second, start_second + 10'000, p);
  ASSERT_EQ(level.size(), kHistoryDepth);
  EXPECT_EQ(level.back().source_timestamp->ticks(), sim_date_time(start_second + 10'000).ticks());
  // The ten oldest samples made room for the ten new ones, so the front moved from 3,599 to 3,589
  // seconds before the start.
  EXPECT_EQ(level.front().source_timestamp->ticks(), sim_date_time(start_second - 3'589'000).ticks());

  // A wall clock that leaps years ahead appends at most one ring's worth, ending at the new second.
  const std::int64_t leap = start_second + 10'000 + 86'400'000LL * 365 * 50;
  // The first argument is the last second already recorded. Without a bound this call would create
  // about 1.58 billion samples, nearly all of them trimmed at once.
  nodes.append_history(start_second + 10'000, leap, p);
  ASSERT_EQ(level.size(), kHistoryDepth);
  EXPECT_EQ(level.back().source_timestamp->ticks(), sim_date_time(leap).ticks());
  EXPECT_EQ(level.front().source_timestamp->ticks(), sim_date_time(leap - 3'599'000).ticks());
}

// Gives each test a fresh address space, with helpers that follow one value from sampling through
// storing to reading back.
class StoredValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order decides the indexes: index 0 belongs to the OPC UA standard, this one takes 1, and
    // the plant and device namespaces then get 2 and 3. The helpers below rely on that 2.
    namespaces.add_namespace("urn:test:server");
    auto built = sim_build_address_space(namespaces, space.space, faults, SimAlarms::make(false));
    nodes = built.nodes;
    ASSERT_EQ(built.plant_ns, 2);
    ASSERT_EQ(built.di_ns, 3);
  }
  // Returns a copy, so a later store does not change a value the test already holds. The tag must
  // name an existing variable, since the lookup result is used directly.
  DataValue stored(std::string_view tag) {
    const auto* node = space.space.find_node(NodeId(2, tarnwick_types::UAString(tag)));
    return node->get_if<tarnwick_nodes::Variable>()->value;
  }
  // Computes the value for an instant without storing it. No fault switches are passed in, so it
  // serves as the reference for what a stored value would be without faults.
  DataValue sample(std::string_view tag, std::int64_t at) {
    return sim_sample_value(nodes->variables()[*nodes->row_of(NodeId(2, tarnwick_types::UAString(tag)))], at, at,
                            nodes->plant());
  }
  void store(std::string_view tag, std::int64_t at) {
    ValueBatch b;
    b.emplace_back(NodeId(2, tarnwick_types::UAString(tag)), sample(tag, at));
    nodes->set_value(space, nullptr, std::move(b));
  }

  tarnwick_types::NamespaceMap namespaces;
  tarnwick_server::AddressSpaceLock space;
  // Shared with the address space, so a test can switch a fault after building and see it on the
  // next store.
  std::shared_ptr<FaultCell> faults = FaultCell::make({});
  std::shared_ptr<SimNodes> nodes;
};

TEST_F(StoredValues, SensorFailureMarksOnlyTheFirstTurbidity) {
  const std::int64_t now = wall_clock_ms();
  // This second filter is bad from the moment of building, with no fault switched on.
  EXPECT_EQ(stored("Filtration.F202.Turbidity").status, StatusCode::BadSensorFailure);
  faults->set(Fault::SensorFailure, true);
  store("Filtration.F201.Turbidity", now);
  store("Filtration.F201.DifferentialPressure", now);
  EXPECT_EQ(stored("Filtration.F201.Turbidity").status, StatusCode::BadSensorFailure);
  // The fault changes the status but keeps the number. Sampling again at the same instant gives an
  // equal value because the noise is repeatable.
  EXPECT_EQ(*stored("Filtration.F201.Turbidity").value, *sample("Filtration.F201.Turbidity", now).value);
  EXPECT_EQ(stored("Filtration.F201.DifferentialPressure").status, StatusCode::Good);
  faults->set(Fault::SensorFailure, false);
  // Clearing the switch does not repair the stored value; the status turns good with the next
  // store.
  store("Filtration.F201.Turbidity", now + 100);
  EXPECT_EQ(stored("Filtration.F201.Turbidity").status, StatusCode::Good);
}

TEST_F(StoredValues, FrozenTimestampsHoldTheSourceTime) {
  faults->set(Fault::FrozenTimestamps, true);
  // Switching the fault on records the instant, so it can only be read afterwards.
  const auto frozen = static_cast<std::int64_t>(faults->frozen_at_ms.load());
  store("Intake.P101.Speed", frozen + 5'000);
  store("Filtration.F201.DifferentialPressure", frozen + 5'000);
  const auto speed = stored("Intake.P101.Speed");
  // Unfrozen, the source time would be 5,000 - 74,000, or 69 seconds before the frozen instant.
  // The lag is taken from the frozen instant instead, giving 74 seconds, while the server time
  // keeps moving.
  EXPECT_EQ(speed.source_timestamp->ticks(), sim_date_time(frozen - 74'000).ticks());
  EXPECT_EQ(speed.server_timestamp->ticks(), sim_date_time(frozen + 5'000).ticks());
  EXPECT_EQ(stored("Filtration.F201.DifferentialPressure").source_timestamp->ticks(), sim_date_time(frozen).ticks());
  // A source time already earlier than the frozen one stays.
  store("Filtration.F201.DifferentialPressure", frozen - 60'000);
  EXPECT_EQ(stored("Filtration.F201.DifferentialPressure").source_timestamp->ticks(), sim_date_time(frozen - 60'000).ticks());
}

TEST_F(StoredValues, BackwashEndsAtItsMonotonicDeadline) {
  const auto mono = std::chrono::steady_clock::now();
  // The flag and its deadline are set in one step, because the generator needs both to end the
  // backwash. Index 0 is filter F201.
  nodes->with_state([&](SimNodes::State& s) {
    s.plant.backwash[0] = true;
    s.backwash_deadlines[0] = mono + std::chrono::seconds(120);
  });
  const std::int64_t now = wall_clock_ms();
  nodes->generator_tick(now, mono + std::chrono::seconds(119), space, nullptr);
  EXPECT_TRUE(nodes->plant().backwash[0]);
  // Only the monotonic time differs from the tick before, so the wall clock has no say. The
  // deadline itself counts as reached: 119 seconds keeps the backwash running, 120 ends it.
  nodes->generator_tick(now, mono + std::chrono::seconds(120), space, nullptr);
  EXPECT_FALSE(nodes->plant().backwash[0]);
  // The tick also writes the change into the address space, stamped with its wall time, so readers
  // see the end without another store.
  EXPECT_FALSE(*stored("Filtration.F201.BackwashActive").value->get_if<bool>());
  EXPECT_EQ(stored("Filtration.F201.BackwashActive").server_timestamp->ticks(), sim_date_time(now).ticks());
}

TEST_F(StoredValues, AddressSpaceShape) {
  const auto& s = space.space;
  EXPECT_TRUE(s.node_exists(NodeId(2, tarnwick_types::UAString("Storage.T301.LevelHigh"))));
  EXPECT_TRUE(s.node_exists(NodeId(2, tarnwick_types::UAString("Filtration.F201.StartBackwash.InputArguments"))));
  // A method without arguments gets no InputArguments node, and below, a Boolean variable gets no
  // EURange.
  EXPECT_FALSE(s.node_exists(NodeId(2, tarnwick_types::UAString("Intake.P101.Start.InputArguments"))));
  EXPECT_FALSE(s.node_exists(NodeId(2, tarnwick_types::UAString("Filtration.F201.BackwashActive.EURange"))));
  EXPECT_TRUE(s.node_exists(NodeId(3, 1002U)));
  const auto* pump = s.find_node(NodeId(2, tarnwick_types::UAString("Intake.P101")));
  ASSERT_NE(pump, nullptr);
  EXPECT_EQ(pump->as_node().display_name().text.view(), "Pump P-101");
  // Running starts three hours old, its source 74 s older still.
  const auto running = stored("Intake.P101.Running");
  const auto age = DateTime::now().ticks() - running.server_timestamp->ticks();
  // Three hours are 108,000,000,000 ticks. The check allows more because time passes between
  // building and reading.
  EXPECT_GE(age, 3LL * 3600 * 10'000'000);
  EXPECT_EQ(running.server_timestamp->ticks() - running.source_timestamp->ticks(), 74LL * 10'000'000);
  EXPECT_GT(nodes->node_count, 26U * 2);
  EXPECT_EQ(tag_display_form("F201"), "F-201");
}

TEST(PlantNamespaces, ATakenIndexMovesThePlantButNotTheAlarms) {
  tarnwick_types::NamespaceMap namespaces;
  namespaces.add_namespace("urn:a");
  namespaces.add_namespace("urn:b");
  namespaces.add_namespace("urn:c");
  namespaces.add_namespace("urn:d");
  namespaces.add_namespace(kPlantNamespaceUri);
  tarnwick_server::AddressSpaceLock space;
  auto built = sim_build_address_space(namespaces, space.space, FaultCell::make({}), SimAlarms::make(false));
  // The four names before it take indexes 1 to 4, so the plant's name is already registered at 5
  // and the build must reuse that index.
  EXPECT_EQ(built.plant_ns, 5);
  EXPECT_TRUE(space.space.node_exists(NodeId(5, tarnwick_types::UAString("Intake.P101.Speed"))));
  // Index 2 now belongs to another namespace, so no level alarm node may appear there.
  EXPECT_FALSE(space.space.node_exists(NodeId(2, tarnwick_types::UAString("Storage.T301.LevelHigh"))));
}

}  // namespace
}  // namespace opc_engine::sim
