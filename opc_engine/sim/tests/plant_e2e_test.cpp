// The simulator through our own client on a free loopback port: the plant as a client sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sim_fixture.hpp"

namespace sim_test {
namespace {

using opc_engine::sim::SimOptions;
using tarnwick_client::identity::Anonymous;
using tarnwick_client::identity::UserName;

// Port 0 lets the system pick a free port, so tests learn the real one from the harness's url()
// and can run side by side. The PKI directory goes under the test's own temporary directory, so no
// certificates carry over from one run to the next.
SimOptions test_options(const fs::path& dir) {
  SimOptions o;
  o.port = 0;
  o.pki_dir = dir / "sim-pki";
  // The same literal as in operator_login(); if only one of the two changes, every test that logs
  // in as the operator fails to connect.
  o.operator_password = "test-operator-secret";
  // The alarm test acknowledges the level alarm without first waiting for the level to rise, and
  // expects it still retained at the end, so the alarm has to be up from the start.
  o.level_alarm_forced = true;
  return o;
}

// GoogleTest builds a new fixture object for each test, so each one starts its own simulator. A
// pump started, a setpoint written or an alarm acknowledged in one test is not seen by another,
// and tests may count on the plant's initial state.
class PlantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness is built here and not in a constructor because its start can fail: a fatal
    // assertion in SetUp makes GoogleTest skip the test body, so no test runs against a simulator
    // that is not up.
    sim_.emplace(test_options(dir_.path));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    config_ = client_config(dir_.path);
    // Endpoints are discovered over the wire as a client would do it, then picked by policy and
    // mode. Each optional is asserted before it is dereferenced.
    auto endpoints = discover(config_, sim_->url());
    auto none = find(endpoints, kNone, MessageSecurityMode::None);
    ASSERT_TRUE(none.has_value()) << "endpoints offered: " << endpoints.size();
    none_ = *none;
    auto encrypted = find(endpoints, kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
    ASSERT_TRUE(encrypted.has_value());
    encrypted_ = *encrypted;
  }

  // Anonymous sessions use the None endpoint; logins the encrypted one, so that the password
  // travels encrypted.
  void run(tarnwick_client::IdentityToken who, Script script) {
    const bool anonymous = std::holds_alternative<Anonymous>(who);
    // Results come back through the variables a script captures by reference, and they are filled
    // once this call returns. The checks below are not fatal, so after a failed session the test
    // body still goes on with empty results; that is why the tests assert a result's size before
    // they index into it.
    auto out = run_session(config_, anonymous ? none_ : encrypted_, std::move(who), std::move(script));
    EXPECT_TRUE(out.connected) << out.failure;
    EXPECT_TRUE(out.script_done) << out.failure;
  }
  UserName operator_login() const { return UserName{"operator", "test-operator-secret", false}; }

  // Declared before sim_ and therefore destroyed after it: members go in reverse order, so the
  // directory with the simulator's PKI files outlives the simulator that uses it.
  TempDir dir_;
  std::optional<SimHarness> sim_;
  tarnwick_client::ClientConfig config_;
  tarnwick_types::EndpointDescription none_;
  tarnwick_types::EndpointDescription encrypted_;
};

TEST_F(PlantTest, EndpointsCarryThePublicUrlAndPath) {
  auto endpoints = discover(config_, sim_->url());
  // An exact count: an endpoint added to or dropped from the simulator's defaults has to be
  // reflected here.
  ASSERT_EQ(endpoints.size(), 3U);
  for (const auto& e : endpoints) {
    EXPECT_EQ(e.endpoint_url.view(), sim_->url());
  }
  EXPECT_TRUE(sim_->url().ends_with("/opc-lumvar"));
  // The options ask for port 0, and the URL must carry the port really bound. Searching for the
  // colon and the slash together keeps a real port that ends in 0, such as 50000, from matching.
  EXPECT_EQ(sim_->url().find(":0/"), std::string::npos);
}

TEST_F(PlantTest, VariablesReadWithTheirStatuses) {
  std::vector<tarnwick_types::DataValue> values;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    std::vector<NodeId> ids{plant("Intake.P101.Speed"),      plant("Intake.P102.Speed"),
                            plant("Filtration.F202.Turbidity"), plant("Devices.RTU7.OutletFlow"),
                            plant("Intake.P101.Running"),     plant("Filtration.F201.RunHours"),
                            plant("Intake.P102.MotorCurrent")};
    values = co_await read(s, std::move(ids));
  });
  ASSERT_EQ(values.size(), 7U);
  const double speed = *values[0].value->get_if<double>();
  // The allowed deviation is 18.0 + 1.5, so any speed from 1442.5 to 1481.5 passes; the 1e-9 only
  // absorbs floating-point rounding at the very edge.
  EXPECT_NEAR(speed, 1462.0, 18.0 + 1.5 + 1e-9);
  // P102 stands still until someone starts it, so its speed here and its motor current below are
  // exactly zero and need no tolerance.
  EXPECT_EQ(*values[1].value->get_if<double>(), 0.0);
  // A DataValue leaves out its status when it is Good, so an absent one is read as Good here and
  // wherever a status is compared.
  EXPECT_EQ(values[2].status.value_or(StatusCode::Good), StatusCode::BadSensorFailure);
  EXPECT_EQ(values[3].status.value_or(StatusCode::Good), StatusCode::UncertainLastUsableValue);
  EXPECT_EQ(*values[3].value->get_if<double>(), 412.6);
  // The remote station's values are 372 s older than the start.
  ASSERT_TRUE(values[3].server_timestamp.has_value());
  // Ticks are 100 ns, so 372 s are 3,720,000,000 of them. The clock is read after the answer came
  // in, which can only make the value look older; hence a lower bound and no upper one.
  const auto age = tarnwick_types::DateTime::now().ticks() - values[3].server_timestamp->ticks();
  EXPECT_GE(age, 372LL * 10'000'000);
  EXPECT_EQ(*values[4].value->get_if<bool>(), true);
  EXPECT_EQ(*values[5].value->get_if<std::uint32_t>(), 18342U);
  EXPECT_EQ(*values[6].value->get_if<float>(), 0.0F);
}

TEST_F(PlantTest, EveryPlantVariableReadsWithTheStatusAndTypeOfItsRow) {
  const auto table = opc_engine::sim::plant_variables(opc_engine::sim::kPlantNamespace);
  // Guards against a pass that proves nothing: with an empty table the loop below would check no
  // variable at all.
  ASSERT_GE(table.size(), 20U);
  std::vector<tarnwick_types::DataValue> values;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    std::vector<NodeId> ids;
    for (const auto& row : table) ids.push_back(row.node_id);
    // The results come in the order of the requested ids, which is the order of the table; the
    // loop below relies on this when it pairs values[i] with table[i].
    values = co_await read(s, std::move(ids));
  });
  ASSERT_EQ(values.size(), table.size());
  using opc_engine::sim::PlantValueType;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const auto& value = values[i];
    SCOPED_TRACE(row.tag);
    EXPECT_EQ(value.status.value_or(StatusCode::Good), row.status);
    ASSERT_TRUE(value.value);
    // There is no default branch, so a new value type needs a case of its own here; without one
    // its rows would pass with their type unchecked.
    switch (row.value_type) {
      case PlantValueType::Double: {
        auto* v = value.value->get_if<double>();
        ASSERT_TRUE(v);
        EXPECT_TRUE(std::isfinite(*v));
        // Only rows with a unit have a range to hold the value against; a Double without one is
        // checked for being finite and nothing more.
        if (row.unit) {
          // The signals stay inside the range their unit advertises.
          EXPECT_GE(*v, row.unit->low);
          EXPECT_LE(*v, row.unit->high);
        }
        break;
      }
      case PlantValueType::Float: EXPECT_TRUE(value.value->get_if<float>()); break;
      case PlantValueType::Boolean: EXPECT_TRUE(value.value->get_if<bool>()); break;
      case PlantValueType::UInt16: EXPECT_TRUE(value.value->get_if<std::uint16_t>()); break;
      case PlantValueType::UInt32: EXPECT_TRUE(value.value->get_if<std::uint32_t>()); break;
    }
    EXPECT_TRUE(value.source_timestamp.has_value());
  }
}

TEST_F(PlantTest, BrowseShowsThePlantTree) {
  std::vector<std::string> objects, plant_folder, pump, dosing, device_set;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    objects = co_await browse_names(s, NodeId(0, 85U));
    plant_folder = co_await browse_names(s, plant("Plant"));
    pump = co_await browse_names(s, plant("Intake.P101"), 47);
    dosing = co_await browse_names(s, plant("Dosing"), 35);
    device_set = co_await browse_names(s, NodeId(3, 5001U));
  });
  using ::testing::Contains;
  using ::testing::ElementsAre;
  using ::testing::UnorderedElementsAre;
  // The Objects folder also holds nodes that are not the plant's, so only the presence of these
  // two is asked for. The lists below are exact in content but not in order: a node added under
  // one of those parents must be added here too.
  EXPECT_THAT(objects, Contains("Plant"));
  EXPECT_THAT(objects, Contains("DeviceSet"));
  EXPECT_THAT(plant_folder, UnorderedElementsAre("Intake", "Filtration", "Dosing", "Storage"));
  EXPECT_THAT(pump, UnorderedElementsAre("Speed", "SpeedSetpoint", "MotorCurrent", "Running", "FaultCode", "Start", "Stop"));
  EXPECT_THAT(dosing, UnorderedElementsAre("ChlorineResidual", "DosingSetpoint", "PumpStroke"));
  EXPECT_THAT(device_set, ElementsAre("RTU7"));
}

TEST_F(PlantTest, AttributesAndPropertiesOfThePlantVariables) {
  std::vector<tarnwick_types::DataValue> access, units, texts;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    std::vector<NodeId> ids{plant("Storage.T301.Level"), plant("Intake.P101.SpeedSetpoint"), plant("Dosing.DosingSetpoint"),
                            plant("Filtration.F201.Turbidity")};
    access = co_await read(s, std::move(ids), 17);
    std::vector<NodeId> props{plant("Intake.P101.Speed.EngineeringUnits"), plant("Intake.P101.Speed.EURange")};
    units = co_await read(s, std::move(props));
    std::vector<NodeId> text_ids{plant("Intake.P101.FaultCode.ValueAsText"), plant("Intake.P101.FaultCode.EnumValues")};
    texts = co_await read(s, std::move(text_ids));
  });
  ASSERT_EQ(access.size(), 4U);
  // In the order of the ids above. Level, whose history another test reads, answers 5; the two
  // setpoints answer 3; the measured turbidity answers 1.
  const std::uint8_t expected[] = {5, 3, 3, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(access[i].value) << i;
    EXPECT_EQ(*access[i].value->get_if<std::uint8_t>(), expected[i]) << i;
  }
  ASSERT_EQ(units.size(), 2U);
  // Structured values arrive wrapped in an ExtensionObject, and as<T>() gives null when the body
  // is of another type; the null checks therefore test the type of each property as well as its
  // presence.
  const auto* eu = units[0].value->get_if<tarnwick_types::ExtensionObject>()->as<tarnwick_types::EUInformation>();
  ASSERT_NE(eu, nullptr);
  EXPECT_EQ(eu->unit_id, 5394509);
  EXPECT_EQ(eu->display_name.text.view(), "r/min");
  const auto* range = units[1].value->get_if<tarnwick_types::ExtensionObject>()->as<tarnwick_types::Range>();
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->high, 1800.0);
  ASSERT_EQ(texts.size(), 2U);
  EXPECT_EQ(texts[0].value->get_if<tarnwick_types::LocalizedText>()->text.view(), "none");
  ASSERT_TRUE(texts[1].value->array());
  EXPECT_EQ(texts[1].value->array()->size(), 3U);
}

TEST_F(PlantTest, MethodCallsAnswerWithThePlantStatuses) {
  const NodeId f201 = plant("Filtration.F201"), f202 = plant("Filtration.F202");
  const NodeId backwash1 = plant("Filtration.F201.StartBackwash"), backwash2 = plant("Filtration.F202.StartBackwash");
  struct Case {
    const char* what;
    Call call;
    StatusCode status;
    std::vector<StatusCode> arg_results;
  };
  // The order matters, as all cases run in one session against one plant. The first backwash on
  // F201 is still running during the later F202 cases, yet a duration of 119 or 901 answers
  // BadInvalidArgument and not BadInvalidState: arguments are judged before the plant's state.
  // Starting a pump that already runs is Good, so the repeated start is no mistake in the table.
  const std::vector<Case> cases{
      {"first backwash", {f201, backwash1, {Variant(std::uint16_t{300}), Variant(false)}}, StatusCode::Good, {}},
      // Nothing is wrong with the arguments: the method cannot run now.
      {"other filter while one runs", {f202, backwash2, {Variant(std::uint16_t{300}), Variant(false)}},
       StatusCode::BadInvalidState, {}},
      {"same filter again while it runs", {f201, backwash1, {Variant(std::uint16_t{300}), Variant(false)}},
       StatusCode::BadInvalidState, {}},
      {"duration below the range", {f202, backwash2, {Variant(std::uint16_t{119}), Variant(false)}},
       StatusCode::BadInvalidArgument, {StatusCode::BadOutOfRange, StatusCode::Good}},
      {"duration above the range", {f202, backwash2, {Variant(std::uint16_t{901}), Variant(true)}},
       StatusCode::BadInvalidArgument, {StatusCode::BadOutOfRange, StatusCode::Good}},
      {"duration that does not convert", {f202, backwash2, {Variant("abc"), Variant(false)}},
       StatusCode::BadInvalidArgument, {StatusCode::BadTypeMismatch, StatusCode::Good}},
      {"one argument", {f202, backwash2, {Variant(std::uint16_t{300})}}, StatusCode::BadArgumentsMissing, {}},
      {"three arguments", {f202, backwash2, {Variant(std::uint16_t{300}), Variant(false), Variant(false)}},
       StatusCode::BadTooManyArguments, {}},
      {"pump start with an argument", {plant("Intake.P102"), plant("Intake.P102.Start"), {Variant(true)}},
       StatusCode::BadTooManyArguments, {}},
      {"pump start", {plant("Intake.P102"), plant("Intake.P102.Start"), {}}, StatusCode::Good, {}},
      {"pump start again", {plant("Intake.P102"), plant("Intake.P102.Start"), {}}, StatusCode::Good, {}},
      {"method of another object", {f201, plant("Intake.P102.Start"), {}}, StatusCode::BadMethodInvalid, {}},
  };
  std::vector<tarnwick_types::CallMethodResult> results;
  std::vector<tarnwick_types::DataValue> after;
  run(operator_login(), [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // One call per request, so each case sees the effect of the one before it and gets a result
      // of its own.
      std::vector<Call> one{c.call};
      auto r = co_await call(s, std::move(one));
      // An empty answer still adds an entry, which keeps results[i] in step with cases[i].
      results.push_back(r.empty() ? tarnwick_types::CallMethodResult{} : r.front());
    }
    std::vector<NodeId> ids{plant("Intake.P102.Running"), plant("Filtration.F201.BackwashActive")};
    after = co_await read(s, std::move(ids));
  });
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].status_code, cases[i].status) << cases[i].what;
    // A missing array counts as empty. When there is one, it has an entry per argument: for a
    // duration of 119 the first is BadOutOfRange while the flag after it is Good.
    EXPECT_EQ(results[i].input_argument_results.value_or(std::vector<StatusCode>{}), cases[i].arg_results) << cases[i].what;
  }
  ASSERT_TRUE(results[0].output_arguments && results[0].output_arguments->size() == 1);
  EXPECT_EQ(*results[0].output_arguments->front().get_if<std::uint32_t>(), 4182U);
  ASSERT_EQ(after.size(), 2U);
  EXPECT_TRUE(*after[0].value->get_if<bool>());
  // Running publishes with the pump's 74 s source lag.
  const auto lag = after[0].server_timestamp->ticks() - after[0].source_timestamp->ticks();
  EXPECT_GE(lag, 74LL * 10'000'000);
  // The lag must lie from 740,000,000 ticks to just under 800,000,000: the 74 s themselves plus
  // less than 6 s of slack for the time between an update and the read.
  EXPECT_LT(lag, 80LL * 10'000'000);
  EXPECT_TRUE(*after[1].value->get_if<bool>());
}

TEST_F(PlantTest, AnonymousUsersMayNotChangeThePlant) {
  std::vector<tarnwick_types::CallMethodResult> calls;
  std::vector<StatusCode> writes;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    // The same start, and the same setpoint value below, are accepted from the operator in other
    // tests, so the refusals here come from the anonymous session and not from the pump's state or
    // the value.
    std::vector<Call> start{{plant("Intake.P102"), plant("Intake.P102.Start"), {}}};
    calls = co_await call(s, std::move(start));
    writes = co_await write(s, plant("Dosing.DosingSetpoint"), Variant(1.0));
  });
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].status_code, StatusCode::BadUserAccessDenied);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0], StatusCode::BadUserAccessDenied);
}

TEST_F(PlantTest, SetpointWritesAreClampedAndTyped) {
  struct Case {
    const char* what;
    NodeId node;
    Variant value;
    std::uint32_t attribute;
    StatusCode status;
    std::optional<double> stored;
  };
  // DosingSetpoint is held between 0.2 and 2.0: 5.0 is stored as 2.0, 0.1 as 0.2, and 1.0
  // unchanged with a plain Good. NaN compares false with both limits and would slip through a
  // simple clamp, so it has to be refused outright. 1.0F would fit the range, but a Float is not
  // converted to the node's Double. Cases with no stored value check the status alone.
  const std::vector<Case> cases{
      {"above the limit", plant("Dosing.DosingSetpoint"), Variant(5.0), 13, StatusCode::GoodClamped, 2.0},
      {"below the limit", plant("Dosing.DosingSetpoint"), Variant(0.1), 13, StatusCode::GoodClamped, 0.2},
      {"inside the limits", plant("Dosing.DosingSetpoint"), Variant(1.0), 13, StatusCode::Good, 1.0},
      {"no limits", plant("Intake.P102.SpeedSetpoint"), Variant(1500.0), 13, StatusCode::Good, 1500.0},
      {"NaN", plant("Dosing.DosingSetpoint"), Variant(std::nan("")), 13, StatusCode::BadOutOfRange, std::nullopt},
      {"a Float", plant("Dosing.DosingSetpoint"), Variant(1.0F), 13, StatusCode::BadTypeMismatch, std::nullopt},
      {"a measured value", plant("Dosing.ChlorineResidual"), Variant(1.0), 13, StatusCode::BadNotWritable, std::nullopt},
      {"a property", plant("Dosing.DosingSetpoint.EURange"), Variant(1.0), 13, StatusCode::BadNotWritable, std::nullopt},
      {"the display name", plant("Dosing.DosingSetpoint"), Variant(tarnwick_types::LocalizedText("x")), 4,
       StatusCode::BadNotWritable, std::nullopt},
  };
  std::vector<StatusCode> statuses;
  std::vector<std::optional<double>> stored;
  run(operator_login(), [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await write(s, c.node, c.value, c.attribute);
      statuses.push_back(r.empty() ? StatusCode::BadUnexpectedError : r.front());
      std::vector<NodeId> id{c.node};
      // Read back straight after each write, because the cases share one setpoint and the next
      // write would cover up what this one stored.
      auto v = co_await read(s, std::move(id));
      // Null when the value is missing or is no Double, as for a property that holds a structure;
      // the entry is then nullopt, and the lists stay aligned with the cases.
      const double* d = !v.empty() && v[0].value ? v[0].value->get_if<double>() : nullptr;
      stored.push_back(d ? std::optional<double>(*d) : std::nullopt);
    }
  });
  ASSERT_EQ(statuses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(statuses[i], cases[i].status) << cases[i].what;
    // Exact comparison is fine here: the stored number is either the one written or a limit, with
    // no arithmetic in between.
    if (cases[i].stored) EXPECT_EQ(stored[i], cases[i].stored) << cases[i].what;
  }
}

// Works in ticks of 100 ns, 10,000,000 to the second: 3600 s go back 36,000,000,000 ticks.
tarnwick_types::DateTime seconds_ago(std::int64_t s) {
  return tarnwick_types::DateTime::from_ticks(tarnwick_types::DateTime::now().ticks() - s * 10'000'000);
}

TEST_F(PlantTest, AnHourOfHistoryRawAndProcessed) {
  tarnwick_types::ReadRawModifiedDetails raw;
  raw.start_time = seconds_ago(3600);
  raw.end_time = tarnwick_types::DateTime::now();
  // The same hour as the unlimited read, copied once both of its times are set; only the cap of 10
  // values differs, so the continuation point expected below can only come from that cap.
  tarnwick_types::ReadRawModifiedDetails paged = raw;
  paged.num_values_per_node = 10;
  const std::uint32_t aggregates[] = {2341, 2342, 2343, 2346, 2347, 2352};
  std::vector<HistoryOutcome> full, page, unsupported;
  std::vector<std::vector<HistoryOutcome>> processed;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    std::vector<NodeId> both{plant("Intake.P101.Speed"), plant("Storage.T301.Level")};
    full = co_await history_read(s, raw, std::move(both));
    std::vector<NodeId> one{plant("Storage.T301.Level")};
    page = co_await history_read(s, paged, std::move(one));
    for (std::uint32_t a : aggregates) {
      tarnwick_types::ReadProcessedDetails d;
      d.start_time = seconds_ago(3000);
      // The end is derived from the start and not from a second look at the clock, so the window
      // is exactly 600 s and splits into ten whole intervals of 60,000 ms. It runs from 3000 s to
      // 2400 s ago, well inside the recorded hour.
      d.end_time = tarnwick_types::DateTime::from_ticks(d.start_time.ticks() + 600LL * 10'000'000);
      d.processing_interval = 60000;
      d.aggregate_type = std::vector<NodeId>{NodeId(0, a)};
      std::vector<NodeId> level{plant("Storage.T301.Level")};
      processed.push_back(co_await history_read(s, d, std::move(level)));
    }
    std::vector<NodeId> no_history{plant("Storage.T301.Volume")};
    unsupported = co_await history_read(s, raw, std::move(no_history));
  });
  ASSERT_EQ(full.size(), 2U);
  // One sample a second; the pump's source timestamps lag 74 s behind.
  EXPECT_EQ(full[0].status, StatusCode::Good);
  // The hour must be there although the simulator has only just started. The newest sample is
  // stamped 74 s ago, which leaves 3600 - 74 = 3526 samples in the window, or 3527 if both ends
  // hit one; the lower bound leaves room for a slow start. The level has no such lag and may reach
  // 3601.
  EXPECT_GE(full[0].values.size(), 3520U);
  EXPECT_LE(full[0].values.size(), 3527U);
  EXPECT_EQ(full[1].status, StatusCode::Good);
  EXPECT_GE(full[1].values.size(), 3595U);
  EXPECT_LE(full[1].values.size(), 3601U);
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(page[0].values.size(), 10U);
  EXPECT_TRUE(page[0].continuation);
  ASSERT_EQ(processed.size(), 6U);
  for (std::size_t i = 0; i < processed.size(); ++i) {
    ASSERT_EQ(processed[i].size(), 1U) << aggregates[i];
    EXPECT_EQ(processed[i][0].status, StatusCode::Good) << aggregates[i];
    ASSERT_EQ(processed[i][0].values.size(), 10U) << aggregates[i];
    for (const auto& v : processed[i][0].values) {
      ASSERT_TRUE(v.value) << aggregates[i];
      if (aggregates[i] == 2352) {
        // One sample a second gives 60 in each interval of a minute, returned as an Int32 where
        // the other aggregates return a Double.
        EXPECT_EQ(*v.value->get_if<std::int32_t>(), 60);
      } else {
        // One band, 6.85 to 7.25, serves minimum, maximum and averages alike, because the level
        // moves little within the window.
        EXPECT_NEAR(*v.value->get_if<double>(), 7.05, 0.2) << aggregates[i];
      }
    }
  }
  // Volume is a plant variable without history: the request as a whole is answered, and the
  // refusal shows in the status of that one node.
  ASSERT_EQ(unsupported.size(), 1U);
  EXPECT_TRUE(unsupported[0].status.is_bad());
}

TEST_F(PlantTest, TheServerAdvertisesTheHistoryItAnswers) {
  // AccessHistoryDataCapability, AccessHistoryEventsCapability, InsertDataCapability,
  // MaxReturnDataValues.
  std::vector<NodeId> ids{NodeId(0, 11193U), NodeId(0, 11242U), NodeId(0, 11196U), NodeId(0, 11273U)};
  std::vector<tarnwick_types::DataValue> values;
  std::vector<std::string> aggregates;
  run(Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    values = co_await read(s, ids);
    aggregates = co_await browse_names(s, NodeId(0, 11201U), 35);
  });
  ASSERT_EQ(values.size(), 4U);
  EXPECT_EQ(values[0].value, Variant(true));
  EXPECT_EQ(values[1].value, Variant(false));
  EXPECT_EQ(values[2].value, Variant(false));
  // Compared with the simulator's own constant, so the advertised limit may change without an edit
  // here. The six names below must go along with the six aggregates that the history test reads.
  EXPECT_EQ(values[3].value, Variant(opc_engine::sim::kMaxHistoryValuesPerNode));
  EXPECT_THAT(aggregates, ::testing::UnorderedElementsAre("Interpolative", "Average", "TimeAverage", "Minimum",
                                                          "Maximum", "Count"));
}

TEST_F(PlantTest, AcknowledgeAndConfirmTheLevelAlarm) {
  // Looks the id up at the moment of the call, since acknowledging gives the condition a new
  // EventId. The snapshot is taken through on_sim because the simulator is running meanwhile.
  // Index 0 is the level alarm, index 1 the comm alarm.
  auto current_id = [&](std::size_t k) {
    return sim_->on_sim([&] { return sim_->running().alarms->snapshot()[k].event_id; });
  };
  const NodeId level = plant("Storage.T301.LevelHigh"), comm = plant("Devices.RTU7.CommLoss");
  const NodeId ack(0, 9111U), confirm(0, 9113U), comment(0, 9029U);
  const tarnwick_types::LocalizedText note("checked on site");
  std::vector<std::pair<const char*, StatusCode>> seen;
  std::vector<StatusCode> typed_results;
  // Each step names the condition and the EventId to send: the current one, or the one seen first.
  enum class Id { Current, BeforeAck };
  struct Step {
    const char* what;
    NodeId object;
    NodeId method;
    Id id;
    std::size_t alarm;
    Variant comment;
  };
  // Each step builds on the state the earlier ones left. After the acknowledge, the id from before
  // it is unknown, while the new id is known but already acknowledged, so the two repeats fail
  // with different statuses. The last step sends a valid EventId of the level alarm to an object
  // that is no condition, so only the object can be at fault.
  const std::vector<Step> steps{
      {"confirm before acknowledge", level, confirm, Id::Current, 0, Variant(note)},
      {"acknowledge", level, ack, Id::Current, 0, Variant(note)},
      {"acknowledge again with that id", level, ack, Id::BeforeAck, 0, Variant(note)},
      {"acknowledge again with the new id", level, ack, Id::Current, 0, Variant(note)},
      {"confirm", level, confirm, Id::Current, 0, Variant(note)},
      {"confirm again", level, confirm, Id::Current, 0, Variant(note)},
      {"comment on the comm alarm", comm, comment, Id::Current, 1, Variant(note)},
      {"comment as a String", comm, comment, Id::Current, 1, Variant("text")},
      {"unknown condition", plant("Storage.T301"), ack, Id::Current, 0, Variant(note)},
  };
  tarnwick_types::ByteString before_ack;
  run(operator_login(), [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    for (const auto& step : steps) {
      // The step is found by its text, so renaming it in the table would leave before_ack empty.
      // The id must be saved before the call below, which replaces it.
      if (std::string_view(step.what) == "acknowledge") before_ack = current_id(0);
      const auto id = step.id == Id::BeforeAck ? before_ack : current_id(step.alarm);
      std::vector<Variant> args{Variant(id), step.comment};
      std::vector<Call> c{Call{step.object, step.method, std::move(args)}};
      auto r = co_await call(s, std::move(c));
      seen.emplace_back(step.what, r.empty() ? StatusCode::BadUnexpectedError : r[0].status_code);
      if (std::string_view(step.what) == "comment as a String" && !r.empty() && r[0].input_argument_results) {
        typed_results = *r[0].input_argument_results;
      }
    }
  });
  // One entry per step, in the same order. The loop below compares by position and uses the text
  // only in its message, so a step added above needs its status at the same place here.
  const std::vector<std::pair<const char*, StatusCode>> expected{
      {"confirm before acknowledge", StatusCode::BadInvalidState},
      {"acknowledge", StatusCode::Good},
      {"acknowledge again with that id", StatusCode::BadEventIdUnknown},
      {"acknowledge again with the new id", StatusCode::BadConditionBranchAlreadyAcked},
      {"confirm", StatusCode::Good},
      {"confirm again", StatusCode::BadConditionBranchAlreadyConfirmed},
      {"comment on the comm alarm", StatusCode::Good},
      {"comment as a String", StatusCode::BadInvalidArgument},
      {"unknown condition", StatusCode::BadNodeIdUnknown},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].second, expected[i].second) << expected[i].first;
  // One result per argument: the EventId is accepted, while the comment is refused because a
  // String is not taken for a LocalizedText.
  EXPECT_EQ(typed_results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTypeMismatch}));
  auto alarms = sim_->on_sim([&] { return sim_->running().alarms->snapshot(); });
  EXPECT_TRUE(alarms[0].acked);
  EXPECT_TRUE(alarms[0].confirmed);
  // The refused steps left no trace: the note and the user are those of the accepted calls.
  EXPECT_EQ(alarms[0].comment, "checked on site");
  EXPECT_EQ(alarms[0].client_user_id, "operator");
  EXPECT_TRUE(alarms[0].retain);  // still active
  // A comment was accepted on the comm alarm, and commenting must not acknowledge it.
  EXPECT_FALSE(alarms[1].acked);
}

}  // namespace
}  // namespace sim_test
