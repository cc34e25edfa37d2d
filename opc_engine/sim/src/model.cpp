/*
 * Models a small water plant: a table of signal rows is turned into timestamped samples that go to
 * the address space, to subscribers and into per-second history. A sample's number depends on the
 * row, an instant and a PlantState, so one instant gives one number whether it is computed live or
 * for history. SimNodes owns the table and refers to rows by position, so their order must not
 * change after construction. Its mutex_ guards the changing plant state and history_.mutex guards
 * the rings. fill_history clears the rings, so it belongs before the first generator_tick, which
 * appends to them.
 */
#include "opc_engine/sim/model.hpp"

#include <cmath>
#include <limits>

#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace opc_engine::sim {

namespace {

// Distance from 1601-01-01 to 1970-01-01 in 100 ns ticks; OPC UA times count from 1601.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

// These texts have to agree with kFaultText in plant_variables, which spells out the same codes.
constexpr EnumValue kFaultCodes[] = {{0, "none"}, {12, "overcurrent"}, {31, "dry run"}};

// A unit holds its display text, the code that unece_id packs into a number, and the low and high
// ends of the EURange property.
constexpr EngineeringUnit kRpm{"r/min", "RPM", 0, 1800};
constexpr EngineeringUnit kAmp{"A", "AMP", 0, 40};
constexpr EngineeringUnit kKpa{"kPa", "KPA", 0, 120};
constexpr EngineeringUnit kNtu{"NTU", "NTU", 0, 5};
constexpr EngineeringUnit kMgl{"mg/L", "M1", 0, 5};
constexpr EngineeringUnit kPercent{"%", "P1", 0, 100};
constexpr EngineeringUnit kMetre{"m", "MTR", 0, 8};
constexpr EngineeringUnit kCubicMetre{"m\u00b3", "MTQ", 0, 2400};
constexpr EngineeringUnit kFlow{"m\u00b3/h", "MQH", 0, 900};
constexpr EngineeringUnit kBar{"bar", "BAR", 0, 10};

// Milliseconds. The lag (74 s) is taken off source timestamps alone, while the two ages (3 hours,
// and 6 min 12 s) push back the whole initial sample.
constexpr std::int64_t kPumpLag = 74000;
constexpr std::int64_t kRunningAge = 10800000;
constexpr std::int64_t kRtuAge = 372000;

// Appends one row and returns a reference into the vector, which a later reallocation would
// invalidate. The tag "prefix.name" doubles as the string NodeId, and the prefix alone becomes
// parent_id, so an object with that id has to exist in the address space.
PlantVariable& push_plant_variable(std::vector<PlantVariable>& table, std::uint16_t ns, std::string_view prefix,
                                   bool in_folder, std::string_view name, std::string_view description,
                                   PlantValueType type, SignalModel model, std::optional<EngineeringUnit> unit,
                                   double msi) {
  PlantVariable row;
  row.tag = fmt::format("{}.{}", prefix, name);
  row.node_id = NodeId(ns, tarnwick_types::UAString(row.tag));
  row.parent_id = NodeId(ns, tarnwick_types::UAString(std::string(prefix)));
  row.name = name;
  row.description = description;
  row.value_type = type;
  row.unit = unit;
  row.minimum_sampling_interval = msi;
  row.in_folder = in_folder;
  // Sines refresh at the whole part of msi but not below 50 ms, the grid of generator_tick: an msi
  // of 100 gives 100, an msi of 0 would give 50. Models not named here keep the default
  // refresh_ms.
  if (std::holds_alternative<Sine>(model) || std::holds_alternative<SineWhileRunning>(model)) {
    row.refresh_ms = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(msi)), 50);
  } else if (std::holds_alternative<HourCounter>(model)) {
    row.refresh_ms = 1000;
  }
  row.model = model;
  table.push_back(std::move(row));
  return table.back();
}

// The finishing step of SplitMix64. It spreads a change in one input bit over the whole word, so
// neighbouring timestamps give unrelated noise.
std::uint64_t splitmix_finish(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// With u in [0, 1) the noise stays within half of its parameter on either side. Mean 38.2,
// amplitude 0.7, period 40 s and noise 0.3 at t_ms = 10000, a quarter period, give 38.9 plus or
// minus 0.15. period_s must not be zero.
double sine(double mean, double amplitude, double period_s, double noise, double u, std::int64_t t_ms) {
  const double x = (static_cast<double>(t_ms) / 1000.0) / period_s * 6.283185307179586;
  return (mean + amplitude * std::sin(x)) + ((u - 0.5) * noise);
}

// Clamps instead of wrapping. Overflow needs two operands of the same sign, so the sign of b alone
// tells which end was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::vector<PlantVariable> plant_variables(std::uint16_t ns) {
  using T = PlantValueType;
  std::vector<PlantVariable> t;
  // Exactly the rows pushed below: 5 for each of 2 pumps, 4 for each of 2 filters, then 3 for
  // dosing, 2 for the tank and 3 for the RTU. It keeps the vector from reallocating while row
  // references are in use, so raise it when adding rows.
  t.reserve(26);
  constexpr std::string_view kSpeed = "Shaft speed from the drive.";
  constexpr std::string_view kSetpoint = "Speed setpoint sent to the drive.";
  constexpr std::string_view kFaultText = "0 none, 12 overcurrent, 31 dry run";
  const std::string_view pumps[] = {"Intake.P101", "Intake.P102"};
  // p is also the slot in PlantState::running, so the order of pumps[] ties P101 to slot 0 and
  // P102 to slot 1.
  for (std::uint8_t p = 0; p < 2; ++p) {
    const auto prefix = pumps[p];
    auto& speed = push_plant_variable(t, ns, prefix, false, "Speed", kSpeed, T::Double,
                                      SineWhileRunning{p, 1462, 18, 23, 3}, kRpm, 100);
    speed.historizing = p == 0;
    auto& setpoint = push_plant_variable(t, ns, prefix, false, "SpeedSetpoint", kSetpoint, T::Double,
                                         Setpoint{p == 0 ? 1460.0 : 0.0}, kRpm, 0);
    setpoint.writable = true;
    push_plant_variable(t, ns, prefix, false, "MotorCurrent", "", T::Float, SineWhileRunning{p, 21.4, 0.9, 7, 0.6},
                        kAmp, 50);
    auto& running = push_plant_variable(t, ns, prefix, false, "Running", "", T::Boolean, RunningFlag{p}, std::nullopt, 100);
    running.initial_age_ms = kRunningAge;
    auto& fault = push_plant_variable(t, ns, prefix, false, "FaultCode", kFaultText, T::UInt16, Fixed{0}, std::nullopt, 100);
    fault.enum_values = kFaultCodes;
    // Marks the five rows just pushed for this pump. A sixth pump row would need another entry, or
    // the pump's first row would miss its lag.
    for (auto* r : {&t[t.size() - 5], &t[t.size() - 4], &t[t.size() - 3], &t[t.size() - 2], &t[t.size() - 1]}) {
      r->source_lag_ms = kPumpLag;
    }
  }
  const std::string_view filters[] = {"Filtration.F201", "Filtration.F202"};
  for (std::uint8_t f = 0; f < 2; ++f) {
    const auto prefix = filters[f];
    push_plant_variable(t, ns, prefix, false, "DifferentialPressure", "", T::Double,
                        Sine{f == 0 ? 38.2 : 44.6, 0.7, 40, 0.3}, kKpa, 100);
    if (f == 0) {
      push_plant_variable(t, ns, prefix, false, "Turbidity", "", T::Double, Sine{0.12, 0.02, 30, 0.01}, kNtu, 100);
    } else {
      // A constant 0 with a bad status, which sim_sample_value copies into the sample; the first
      // filter has a live sine instead.
      auto& broken = push_plant_variable(t, ns, prefix, false, "Turbidity", "", T::Double, Fixed{0}, kNtu, 100);
      broken.status = StatusCode::BadSensorFailure;
    }
    push_plant_variable(t, ns, prefix, false, "BackwashActive", "", T::Boolean, BackwashFlag{f}, std::nullopt, 100);
    push_plant_variable(t, ns, prefix, false, "RunHours", "", T::UInt32, HourCounter{f == 0 ? 18342.0 : 17990.0},
                        std::nullopt, 1000);
  }
  push_plant_variable(t, ns, "Dosing", true, "ChlorineResidual", "Free chlorine after the contact tank.", T::Double,
                      Sine{0.84, 0.05, 60, 0.01}, kMgl, 100);
  auto& dosing = push_plant_variable(t, ns, "Dosing", true, "DosingSetpoint",
                                     "Chlorine dosing setpoint. The controller limits it to 0.2-2.0 mg/L.", T::Double,
                                     Setpoint{1.2}, kMgl, 0);
  dosing.writable = true;
  // Must match the limits quoted in the description text above.
  dosing.write_limits = std::pair{0.2, 2.0};
  push_plant_variable(t, ns, "Dosing", true, "PumpStroke", "", T::Double, Sine{42, 3, 25, 0.5}, kPercent, 100);
  auto& level = push_plant_variable(t, ns, "Storage.T301", false, "Level", "Treated water level, radar.", T::Double,
                                    Sine{7.05, 0.17, 900, 0.004}, kMetre, 100);
  level.historizing = true;
  push_plant_variable(t, ns, "Storage.T301", false, "Volume", "", T::Double, Sine{2115, 51, 900, 1.0}, kCubicMetre, 100);
  auto& flow = push_plant_variable(t, ns, "Devices.RTU7", false, "OutletFlow", "Read through the radio gateway.",
                                   T::Double, Fixed{412.6}, kFlow, 100);
  flow.status = StatusCode::UncertainLastUsableValue;
  flow.initial_age_ms = kRtuAge;
  auto& pressure = push_plant_variable(t, ns, "Devices.RTU7", false, "OutletPressure", "", T::Double, Fixed{3.42}, kBar, 100);
  pressure.status = StatusCode::UncertainLastUsableValue;
  pressure.initial_age_ms = kRtuAge;
  push_plant_variable(t, ns, "Devices.RTU7", false, "Online", "", T::Boolean, Fixed{0}, std::nullopt, 1000);
  return t;
}

// Returns a repeatable number in [0, 1) for a node and an instant, with no stored generator state,
// so a past second can be recomputed at will. The id's text is hashed with FNV-1a; changing that
// text changes the noise sequence.
double signal_noise(const NodeId& id, std::int64_t t_ms) {
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  for (unsigned char c : id.fmt_text()) {
    seed ^= c;
    seed *= 0x100000001b3ULL;
  }
  seed *= 0xA24BAED4963EE407ULL;
  std::uint64_t z = (seed ^ static_cast<std::uint64_t>(t_ms)) + 0x9E3779B97F4A7C15ULL;
  z = splitmix_finish(z);
  // Dropping 11 bits leaves 53, the precision of a double, and scaling by 2^-53 keeps the result
  // below 1.0.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double evaluate_signal(const PlantVariable& row, std::int64_t t_ms, const PlantState& plant) {
  return std::visit(
      [&](const auto& m) -> double {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Sine>) {
          return sine(m.mean, m.amplitude, m.period_s, m.noise, signal_noise(row.node_id, t_ms), t_ms);
        } else if constexpr (std::is_same_v<M, SineWhileRunning>) {
          // The index test comes first because it guards the array access; an index above 1 reads
          // as a stopped pump.
          if (m.pump > 1 || !plant.running[m.pump]) return 0.0;
          return sine(m.mean, m.amplitude, m.period_s, m.noise, signal_noise(row.node_id, t_ms), t_ms);
        } else if constexpr (std::is_same_v<M, RunningFlag>) {
          return m.pump <= 1 && plant.running[m.pump] ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<M, BackwashFlag>) {
          return m.filter <= 1 && plant.backwash[m.filter] ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<M, HourCounter>) {
          // Times before the start count as zero, and integer division yields whole hours: 5400000
          // ms after the start adds 1, so 18342 becomes 18343.
          const std::int64_t since = t_ms > plant.start_ms ? t_ms - plant.start_ms : 0;
          return m.base_hours + static_cast<double>(since / 3600000);
        } else {
          return m.value;
        }
      },
      row.model);
}

Variant plant_value(PlantValueType type, double v) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so the value is
  // clamped first. UInt16 clamps again below: 70000 becomes 65535 rather than wrapping to 4464.
  auto as_u32 = [](double x) -> std::uint32_t {
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(x);
  };
  switch (type) {
    case PlantValueType::Double: return Variant(v);
    case PlantValueType::Float: return Variant(static_cast<float>(v));
    case PlantValueType::Boolean: return Variant(v != 0.0);
    case PlantValueType::UInt16: return Variant(static_cast<std::uint16_t>(std::min<std::uint32_t>(as_u32(v), 65535)));
    case PlantValueType::UInt32: return Variant(as_u32(v));
  }
  return Variant(v);
}

// One millisecond is 10000 ticks. Both the multiplication and the epoch shift saturate, so an
// extreme input does not wrap to an unrelated date.
DateTime sim_date_time(std::int64_t ms) {
  std::int64_t ticks;
  if (__builtin_mul_overflow(ms, std::int64_t{10000}, &ticks)) {
    ticks = ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return DateTime::from_ticks(saturating_add(ticks, kUnixEpochTicks));
}

// The lag moves the source timestamp but not the signal: a pump row with value_ms = 100000 is
// evaluated at 100000 and stamped 26000.
DataValue sim_sample_value(const PlantVariable& row, std::int64_t value_ms, std::int64_t server_ms,
                           const PlantState& plant) {
  DataValue dv(plant_value(row.value_type, evaluate_signal(row, value_ms, plant)));
  dv.status = row.status;
  dv.source_timestamp = sim_date_time(saturating_add(value_ms, -row.source_lag_ms));
  dv.server_timestamp = sim_date_time(server_ms);
  return dv;
}

std::optional<std::pair<NodeId, DataValue>> PlantSamplesIter::next() {
  while (pos_ != end_) {
    const PlantVariable& row = *pos_++;
    if (row.refresh_ms <= 0) continue;
    return std::pair{row.node_id, sim_sample_value(row, *instant_, *instant_, *plant_)};
  }
  return std::nullopt;
}

// ---- SimNodes ----

SimNodes::SimNodes(std::vector<PlantVariable> variables, std::shared_ptr<FaultCell> faults, PlantState plant)
    : variables_(std::move(variables)), faults_(std::move(faults)) {
  // Positions in variables_ are what the index, the flag slots and the history map store. Naming
  // rings[i] creates an empty ring, and that alone marks a row as recorded, since the history
  // loops walk the rings.
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    index_.emplace(variables_[i].node_id, i);
    const auto& m = variables_[i].model;
    if (auto* r = std::get_if<RunningFlag>(&m); r && r->pump <= 1) running_rows_[r->pump] = i;
    if (auto* b = std::get_if<BackwashFlag>(&m); b && b->filter <= 1) backwash_rows_[b->filter] = i;
    if (variables_[i].historizing) history_.rings[i];
  }
  state_.plant = plant;
  // Rounded down to the second on which fill_history ends: a start at 5678 ms gives 5000, so the
  // first appended sample is 6000.
  state_.last_history_ms = plant.start_ms - plant.start_ms % 1000;
}

std::optional<std::size_t> SimNodes::row_of(const NodeId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<SimNodes::MethodAction, std::uint8_t>> SimNodes::method(const NodeId& id) const {
  auto it = methods_.find(id);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

PlantState SimNodes::plant() const {
  std::lock_guard lock(mutex_);
  return state_.plant;
}

// Publishes a batch. Active faults alter the samples in place first, so the stored values and the
// notifications carry the same data. Ids outside the plant table skip the fault changes but still
// take part in the later steps.
void SimNodes::set_value(tarnwick_server::AddressSpaceLock& space, const tarnwick_server::SubscriptionCache* cache,
                         ValueBatch batch) const {
  if (batch.empty()) return;
  const FaultSet faults = faults_->faults();
  if (faults.contains(Fault::SensorFailure) || faults.contains(Fault::FrozenTimestamps)) {
    const auto frozen_at = static_cast<std::int64_t>(faults_->frozen_at_ms.load(std::memory_order_acquire));
    for (auto& [id, value] : batch) {
      auto row = row_of(id);
      if (!row) continue;
      const PlantVariable& v = variables_[*row];
      if (faults.contains(Fault::SensorFailure) && v.tag == "Filtration.F201.Turbidity") {
        value.status = StatusCode::BadSensorFailure;
      }
      if (faults.contains(Fault::FrozenTimestamps)) {
        // Missing or later stamps are pulled back to the freeze, while older ones keep their own
        // time. The row's lag applies here too, so pump rows stay 74 s behind.
        const DateTime frozen = sim_date_time(saturating_add(frozen_at, -v.source_lag_ms));
        if (!value.source_timestamp || value.source_timestamp->ticks() > frozen.ticks()) value.source_timestamp = frozen;
      }
    }
  }
  {
    // The lock ends with this block, ahead of the notifications. Ids without a Variable node are
    // passed over.
    std::unique_lock lock(space.mutex);
    for (auto& [id, value] : batch) {
      auto* node = space.space.find_node(id);
      if (auto* var = node ? node->get_if<tarnwick_nodes::Variable>() : nullptr) var->value = value;
    }
  }
  if (!cache) return;
  auto notifier = cache->data_notifier();
  for (auto& [id, value] : batch) notifier.notify_value(id, value);
  notifier.close();
}

// Runs one simulation step, to be called about once per 50 ms: a window with no call loses the
// samples due in it, and two calls in one window repeat them. Backwash deadlines use the steady
// clock, so a wall clock adjustment does not shorten a backwash.
void SimNodes::generator_tick(std::int64_t now_ms, std::chrono::steady_clock::time_point mono,
                              tarnwick_server::AddressSpaceLock& space,
                              const tarnwick_server::SubscriptionCache* cache) {
  const std::int64_t t50 = now_ms - now_ms % 50;
  ValueBatch batch;
  PlantState plant;
  std::int64_t old_history = 0;
  const std::int64_t second = t50 - t50 % 1000;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < 2; ++k) {
      auto& deadline = state_.backwash_deadlines[k];
      if (!deadline || mono < *deadline) continue;
      deadline.reset();
      state_.plant.backwash[k] = false;
      if (backwash_rows_[k]) {
        const auto& row = variables_[*backwash_rows_[k]];
        batch.emplace_back(row.node_id, sim_sample_value(row, now_ms, now_ms, state_.plant));
      }
    }
    // Claims the seconds to record under the lock, so overlapping calls do not append the same
    // second. After the wall clock steps back, nothing is recorded until it passes old_history
    // again.
    old_history = state_.last_history_ms;
    if (second > old_history) state_.last_history_ms = second;
    plant = state_.plant;
  }
  // A row is due when the window number divides by its period in windows. now_ms = 1000120 is
  // window 20002: due for a 100 ms row (20002 % 2 is 0), not for a 1000 ms row (20002 % 20 is 2).
  // The sample is stamped 1000100.
  const std::int64_t tick = now_ms / 50;
  for (const auto& row : variables_) {
    if (row.refresh_ms < 50) continue;
    const std::int64_t every = row.refresh_ms / 50;
    if (tick % every != 0) continue;
    batch.emplace_back(row.node_id, sim_sample_value(row, t50, t50, plant));
  }
  set_value(space, cache, std::move(batch));
  if (second > old_history) append_history(old_history, second, plant);
}

// Fills the rings with one sample per second, ending on the start second. Were the depth 3, a
// start at 10400 ms would give 8000, 9000 and 10000. The present plant state stands in for the
// past seconds too.
void SimNodes::fill_history(std::int64_t start_ms) {
  const std::int64_t start_second = start_ms - start_ms % 1000;
  const std::int64_t t0 = start_second - static_cast<std::int64_t>(kHistoryDepth - 1) * 1000;
  const PlantState plant = this->plant();
  std::unique_lock lock(history_.mutex);
  for (auto& [row, ring] : history_.rings) {
    ring.clear();
    for (std::size_t i = 0; i < kHistoryDepth; ++i) {
      const std::int64_t t = t0 + static_cast<std::int64_t>(i) * 1000;
      ring.push_back(sim_sample_value(variables_[row], t, t, plant));
    }
  }
}

void SimNodes::append_history(std::int64_t old_second, std::int64_t second, const PlantState& plant) {
  // A wall clock that jumps far ahead must not make the loop append millions of samples: only
  // the last ring's worth of seconds can survive the trim anyway.
  const std::int64_t depth_ms = static_cast<std::int64_t>(kHistoryDepth) * 1000;
  std::int64_t from = saturating_add(old_second, 1000);
  // Both ends are sampled, so a span of depth_ms is already one sample too many. With a depth of
  // 3, from = 10000 and second = 60000 move from to 58000, leaving 58000, 59000 and 60000.
  if (second - from >= depth_ms) from = second - (depth_ms - 1000);
  std::unique_lock lock(history_.mutex);
  for (auto& [row, ring] : history_.rings) {
    for (std::int64_t s = from; s <= second; s += 1000) ring.push_back(sim_sample_value(variables_[row], s, s, plant));
    while (ring.size() > kHistoryDepth) ring.pop_front();
  }
}

}  // namespace opc_engine::sim
