#pragma once
// The water-treatment plant: its 26 variables with the laws their values follow, the sampling of
// one variable at one instant, and the plant state the generator, the methods and the alarm task
// share.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "opc_engine/sim/options.hpp"
#include "tarnwick/types/types.hpp"

namespace tarnwick_server {
struct AddressSpaceLock;
class SubscriptionCache;
}  // namespace tarnwick_server

namespace opc_engine::sim {

using tarnwick_types::DataValue;
using tarnwick_types::DateTime;
using tarnwick_types::NodeId;
using tarnwick_types::StatusCode;
using tarnwick_types::Variant;

enum class PlantValueType : std::uint8_t { Double = 0, Float = 1, Boolean = 2, UInt16 = 3, UInt32 = 4 };

struct Sine {
  double mean, amplitude, period_s, noise;
};
struct SineWhileRunning {
  std::uint8_t pump;
  double mean, amplitude, period_s, noise;
};
struct RunningFlag {
  std::uint8_t pump;
};
struct BackwashFlag {
  std::uint8_t filter;
};
struct HourCounter {
  double base_hours;
};
struct Fixed {
  double value;
};
struct Setpoint {
  double value;
};
using SignalModel = std::variant<Sine, SineWhileRunning, RunningFlag, BackwashFlag, HourCounter, Fixed, Setpoint>;

struct PlantState {
  std::int64_t start_ms = 0;
  std::array<bool, 2> running{true, false};
  std::array<bool, 2> backwash{false, false};
};

struct EngineeringUnit {
  std::string_view display;
  std::string_view code;  // UNECE common code
  double low, high;
};

struct EnumValue {
  std::int64_t value;
  std::string_view name;
};

struct PlantVariable {
  std::optional<std::pair<double, double>> write_limits;
  SignalModel model;
  std::string tag;
  NodeId node_id;
  NodeId parent_id;
  std::string_view name;
  std::string_view description;
  std::span<const EnumValue> enum_values;
  std::optional<EngineeringUnit> unit;
  double minimum_sampling_interval = 0;
  std::int64_t source_lag_ms = 0;
  std::int64_t initial_age_ms = 0;
  std::int64_t refresh_ms = 0;
  StatusCode status;
  bool in_folder = false;
  bool historizing = false;
  bool writable = false;
  PlantValueType value_type = PlantValueType::Double;
};

inline constexpr std::string_view kPlantNamespaceUri = "urn:opc-lumvar:sim:water-plant";
inline constexpr std::string_view kDiNamespaceUri = "http://opcfoundation.org/UA/DI/";
inline constexpr std::uint16_t kPlantNamespace = 2;

// The variable table in the given namespace, in row order.
std::vector<PlantVariable> plant_variables(std::uint16_t ns);

// Deterministic noise in [0, 1) of one variable (by its NodeId text) at one millisecond.
double signal_noise(const NodeId& id, std::int64_t t_ms);
double evaluate_signal(const PlantVariable& row, std::int64_t t_ms, const PlantState& plant);
Variant plant_value(PlantValueType type, double v);
// Milliseconds since 1970 as a DateTime, saturating.
DateTime sim_date_time(std::int64_t ms);
DataValue sim_sample_value(const PlantVariable& row, std::int64_t value_ms, std::int64_t server_ms,
                           const PlantState& plant);

// The samples of every periodically refreshed variable at one instant, in table order.
class PlantSamplesIter {
 public:
  PlantSamplesIter(std::span<const PlantVariable> table, const std::int64_t& instant, const PlantState& plant)
      : pos_(table.data()), end_(table.data() + table.size()), instant_(&instant), plant_(&plant) {}
  std::optional<std::pair<NodeId, DataValue>> next();

 private:
  const PlantVariable* pos_;
  const PlantVariable* end_;
  const std::int64_t* instant_;
  const PlantState* plant_;
};

// One batch of values to store.
using ValueBatch = std::vector<std::pair<NodeId, DataValue>>;

inline constexpr std::size_t kHistoryDepth = 3600;
// Most values one node hands out in one raw history read; the server advertises it as
// MaxReturnDataValues.
inline constexpr std::uint32_t kMaxHistoryValuesPerNode = 10000;
// The aggregate functions (namespace 0) processed history reads compute, advertised under
// HistoryServerCapabilities: Interpolative, Average, TimeAverage, Minimum, Maximum, Count.
inline constexpr std::array<std::uint32_t, 6> kSimAggregateFunctions = {2341, 2342, 2343, 2346, 2347, 2352};

// The plant's own state beside its address space.
class SimNodes {
 public:
  SimNodes(std::vector<PlantVariable> variables, std::shared_ptr<FaultCell> faults, PlantState plant);

  enum class MethodAction : std::uint8_t { Start = 0, Stop = 1, StartBackwash = 2 };

  const std::vector<PlantVariable>& variables() const { return variables_; }
  std::optional<std::size_t> row_of(const NodeId& id) const;
  const std::shared_ptr<FaultCell>& faults() const { return faults_; }
  void register_method(const NodeId& id, MethodAction action, std::uint8_t index) { methods_[id] = {action, index}; }
  std::optional<std::pair<MethodAction, std::uint8_t>> method(const NodeId& id) const;
  std::optional<std::size_t> running_row(std::size_t pump) const { return running_rows_[pump]; }
  std::optional<std::size_t> backwash_row(std::size_t filter) const { return backwash_rows_[filter]; }

  // The plant state under the state lock.
  PlantState plant() const;
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

  // Applies the value faults, stores each value in its Variable node and hands it to the
  // subscriptions; the two locks are never held together.
  void set_value(tarnwick_server::AddressSpaceLock& space, const tarnwick_server::SubscriptionCache* cache,
                 ValueBatch batch) const;
  // One generator tick at wall-clock `now_ms`: backwash deadlines, due rows, history.
  void generator_tick(std::int64_t now_ms, std::chrono::steady_clock::time_point mono,
                      tarnwick_server::AddressSpaceLock& space, const tarnwick_server::SubscriptionCache* cache);
  // The hour before `start_ms`, one sample a second, for every historized row.
  void fill_history(std::int64_t start_ms);
  // Appends the seconds after the last one stored up to `second` (at most a ring's worth).
  void append_history(std::int64_t old_second, std::int64_t second, const PlantState& plant);

  // The history store, read-locked for the whole of one history read.
  struct History {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::size_t, std::deque<DataValue>> rings;
  };
  const History& history() const { return history_; }
  std::size_t node_count = 0;

  struct State {
    std::array<std::optional<std::chrono::steady_clock::time_point>, 2> backwash_deadlines;
    PlantState plant;
    std::int64_t last_history_ms = 0;
    std::uint32_t next_backwash_id = 4182;
  };

  void set_running_row(std::size_t pump, std::size_t row) { running_rows_[pump] = row; }
  void set_backwash_row(std::size_t filter, std::size_t row) { backwash_rows_[filter] = row; }

 private:
  std::vector<PlantVariable> variables_;
  std::unordered_map<NodeId, std::size_t> index_;
  std::unordered_map<NodeId, std::pair<MethodAction, std::uint8_t>> methods_;
  std::shared_ptr<FaultCell> faults_;
  std::array<std::optional<std::size_t>, 2> running_rows_;
  std::array<std::optional<std::size_t>, 2> backwash_rows_;
  mutable std::mutex mutex_;
  State state_;
  History history_;
};

}  // namespace opc_engine::sim
