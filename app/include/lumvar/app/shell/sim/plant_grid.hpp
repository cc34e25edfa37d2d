#pragma once
// The simulator page's grid of the simulated plant's variables: each variable's name, NodeId,
// type, current value and the rule that generates it. The rows are window-free; the grid lays
// out only the rows in view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/sim.hpp"

namespace lumvar::app::shell::sim {

struct BenchNodeRow {
  std::string name;
  std::string detail;  // the tag without its last segment
  std::string node_id;
  std::string type_name;
  std::string unit;
  std::string value;
  std::string generator;
  std::uint32_t status = 0;
  bool writable = false;
  bool operator==(const BenchNodeRow&) const = default;
};

// Two decimals, then trailing zeros and a trailing point dropped: 2.0 gives "2", 2.999 "3".
std::string trim_number_text(double v);
std::string generator_text(const opc_engine::sim::SignalModel& model);
// "true"/"false", whole numbers in decimal, Float and Double with two decimals, "-" for none.
std::string plant_value_text(const std::optional<tarnwick_types::Variant>& value);
BenchNodeRow bench_node_row(const opc_engine::sim::PlantVariable& variable, const tarnwick_types::DataValue* value);

// Every variable of the running simulator's table with its value, read under the simulator's
// locks; empty while no server instance runs.
std::vector<BenchNodeRow> bench_node_rows(opc_engine::sim::SimControl& control);

// The grid over [min, max]; `key` keeps its scroll position apart per connection.
void plant_grid(ImVec2 min, ImVec2 max, const std::string& key, const std::vector<BenchNodeRow>& rows);

}  // namespace lumvar::app::shell::sim
