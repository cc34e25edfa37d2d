// The simulator page's variable grid: number and generator texts, and the rows made from the
// simulator's own variable table.

#include <gtest/gtest.h>

#include <algorithm>

#include "lumvar/app/shell/sim/plant_grid.hpp"

namespace lumvar::app::shell::sim {
namespace {

namespace model = opc_engine::sim;

TEST(PlantGrid, NumberAndGeneratorTexts) {
  // Numbers are rounded to at most two decimals and then lose their trailing zeros: 2.999 becomes
  // "3", and -0.001 becomes "0" without a minus sign.
  const std::pair<double, const char*> numbers[] = {{2.0, "2"},   {0.5, "0.5"}, {12.5, "12.5"}, {0.25, "0.25"},
                                                    {2.999, "3"}, {0.0, "0"},   {-0.001, "0"},  {-1.5, "-1.5"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(trim_number_text(v), text) << v;
  // The literals are split after \xB1 because a hex escape takes in every hex digit that follows,
  // so the "0" of "0.3" would otherwise join it. A noise of 0 adds no suffix, while 0.01 does.
  const std::pair<model::SignalModel, const char*> generators[] = {
      {model::Sine{7, 0.3, 60, 0}, "sine 7 \xC2\xB1" "0.3 / 60 s"},
      {model::Sine{1.2, 0.05, 90, 0.01}, "sine 1.2 \xC2\xB1" "0.05 / 90 s + noise 0.01"},
      {model::SineWhileRunning{0, 1460, 40, 30, 2}, "sine 1460 \xC2\xB1" "40 / 30 s while running"},
      {model::RunningFlag{0}, "Start and Stop"},
      {model::BackwashFlag{1}, "StartBackwash"},
      {model::HourCounter{1234.5}, "1234.5 h + hours since start"},
      {model::Fixed{3}, "static"},
      {model::Setpoint{1460}, "written value"},
  };
  for (const auto& [m, text] : generators) EXPECT_EQ(generator_text(m), text);
}

TEST(PlantGrid, RowsFromTheSimulatorsTable) {
  const auto table = model::plant_variables(model::kPlantNamespace);
  ASSERT_FALSE(table.empty());
  const auto level = std::find_if(table.begin(), table.end(), [](const auto& v) { return v.tag == "Storage.T301.Level"; });
  // This must stop the test, because the iterator is dereferenced below.
  ASSERT_NE(level, table.end());
  tarnwick_types::DataValue seven;
  seven.value = model::plant_value(model::PlantValueType::Double, 7);
  // A bad status does not hide the value: the row must carry both "7.00" and this code.
  seven.status = tarnwick_types::StatusCode(0x808C0000u);
  const BenchNodeRow r = bench_node_row(*level, &seven);
  // The tag is divided at its last dot: "Level" is the name and "Storage.T301" the detail.
  EXPECT_EQ(r.name, "Level");
  EXPECT_EQ(r.detail, "Storage.T301");
  EXPECT_EQ(r.node_id, "ns=2;s=Storage.T301.Level");
  EXPECT_EQ(r.type_name, "Double");
  EXPECT_EQ(r.value, "7.00");
  EXPECT_EQ(r.status, 0x808C0000u);
  // With no data value the row shows a dash and status 0.
  EXPECT_EQ(bench_node_row(*level, nullptr).value, "-");
  EXPECT_EQ(bench_node_row(*level, nullptr).status, 0u);
  // Every kind of value the plant holds has its text.
  struct Case {
    model::PlantValueType type;
    double v;
    // Float and double values keep two decimals, so 21.1 reads "21.10", unlike the trimmed numbers
    // in the generator texts.
    const char* text;
  } cases[] = {{model::PlantValueType::Boolean, 1, "true"},  {model::PlantValueType::Boolean, 0, "false"},
               {model::PlantValueType::UInt16, 3, "3"},      {model::PlantValueType::UInt32, 488120, "488120"},
               {model::PlantValueType::Float, 21.1, "21.10"}, {model::PlantValueType::Double, 0.126, "0.13"}};
  for (const auto& c : cases) EXPECT_EQ(plant_value_text(model::plant_value(c.type, c.v)), c.text);
  EXPECT_EQ(plant_value_text(std::nullopt), "-");
  const auto writable = std::count_if(table.begin(), table.end(), [](const auto& v) { return v.writable; });
  const auto rows_writable = std::count_if(table.begin(), table.end(), [](const auto& v) { return bench_node_row(v, nullptr).writable; });
  EXPECT_EQ(writable, rows_writable);
}

}  // namespace
}  // namespace lumvar::app::shell::sim
