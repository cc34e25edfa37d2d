// The charts' numbers: axis steps and labels, relative time labels, sample and hold, series
// choice and toggles, unit keys, statistics, and the per-column reduction of long lines.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../src/shell/chart/draw.hpp"
#include "lumvar/app/shell/chart/plot_model.hpp"

namespace lumvar::app::shell::chart {
namespace {

using opc_core::EngineScalar;
using opc_core::EngineValue;

std::vector<std::string> labels(const ValueAxis& a) {
  std::vector<std::string> out;
  for (int i = 0; i <= a.intervals; ++i) out.push_back(tick_label(a, i));
  return out;
}

TEST(ChartAxis, StepsTicksAndLabels) {
  struct Case {
    double lo, hi;
    double step, start, span;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {5, 5, 1, 4, 2, {"4", "5", "6"}},
      {0, 7, 2.5, 0, 7.5, {"0.0", "2.5", "5.0", "7.5"}},  // a fractional step keeps its decimal
      {0, 97, 50, 0, 100, {"0", "50", "100"}},
      {0, 30, 10, 0, 30, {"0", "10", "20", "30"}},
      {0, 0.3, 0.1, 0, 0.3, {"0.0", "0.1", "0.2", "0.3"}},
      {0, 0.7, 0.25, 0, 0.75, {"0.00", "0.25", "0.50", "0.75"}},
      {-1500, 2500, 2000, -2000, 6000, {"-2,000", "0", "2,000", "4,000"}},
  };
  for (const auto& c : cases) {
    const ValueAxis a = value_axis(c.lo, c.hi);
    EXPECT_DOUBLE_EQ(a.step, c.step) << c.hi;
    EXPECT_DOUBLE_EQ(a.start, c.start) << c.hi;
    EXPECT_NEAR(a.span, c.span, 1e-12) << c.hi;
    EXPECT_EQ(labels(a), c.labels) << c.hi;
  }
  const std::vector<float> only_bad = {NAN, INFINITY};
  const std::span<const float> one[] = {only_bad};
  const ValueAxis empty = value_axis_of(one);
  EXPECT_DOUBLE_EQ(empty.step, 0.5);
  EXPECT_DOUBLE_EQ(empty.start, 0);
  EXPECT_DOUBLE_EQ(empty.span, 1);
}

TEST(ChartAxis, RelativeTimeLabels) {
  EXPECT_EQ(relative_time_label(1000, 119), "-2m");
  EXPECT_EQ(relative_time_label(1000, 60), "-1m");
  EXPECT_EQ(relative_time_label(1000, 0), "now");
  EXPECT_EQ(relative_time_label(500, 119), "-1m");  // 59.5 s rounds to 60
  EXPECT_EQ(relative_time_label(500, 60), "-30s");
  EXPECT_EQ(relative_time_label(1000, 59), "-59s");
  EXPECT_EQ(relative_time_label(1000, 89), "-1m");
  EXPECT_EQ(relative_time_label(1000, 90), "-2m");
  EXPECT_EQ(readout_time_label(1000, 12), "12s ago");
  EXPECT_EQ(readout_time_label(1000, 0), "now");
}

// A recording made earlier ends in the past: its newest point is its end, never "now".
TEST(ChartAxis, ARecordingCountsBackFromItsEnd) {
  const auto end = TimeBase::RecordingEnd;
  EXPECT_EQ(relative_time_label(1000, 0, end), "end");
  EXPECT_EQ(relative_time_label(1000, 60, end), "-1m");
  EXPECT_EQ(readout_time_label(1000, 0, end), "end");
  EXPECT_EQ(readout_time_label(1000, 12, end), "12s before end");
}

TEST(ChartSeries, SampleAndHoldOnTheGrid) {
  const std::vector<Sample> a = {{1000, 1}, {2500, 2}, {4000, 3}};
  EXPECT_EQ(hold_points(a, 5000, 1000, 5), (std::vector<float>{1, 1, 2, 3, 3}));
  // A series that starts later has fewer points and ends at the same edge.
  const std::vector<Sample> b = {{3500, 9}};
  EXPECT_EQ(hold_points(b, 5000, 1000, 5), (std::vector<float>{9, 9}));
  EXPECT_TRUE(hold_points({}, 5000, 1000, 5).empty());
}

ChartItem item(std::string name, std::string unit, EngineValue v, std::uint32_t h, std::vector<Sample> samples = {}) {
  ChartItem i;
  i.display_name = std::move(name);
  i.unit = std::move(unit);
  i.value = std::move(v);
  i.handle = h;
  if (!samples.empty()) i.samples = std::make_shared<const std::vector<Sample>>(std::move(samples));
  return i;
}

TEST(ChartSeries, ChoiceTogglesAndUnits) {
  const std::vector<ChartItem> items = {
      item("A", "\xC2\xB0" "C", EngineValue(EngineScalar(1.0)), 1),
      item("B", "bar", EngineValue(EngineScalar(2.0)), 2),
      item("C", "\xC2\xB0" "C", EngineValue(EngineScalar(3.0)), 3),
      item("On", "", EngineValue(EngineScalar(true)), 4),
      item("Count", "", EngineValue(EngineScalar(std::int32_t{7})), 5),
      item("Text", "", EngineValue(EngineScalar(std::optional<std::string>("x"))), 6),
  };
  EXPECT_FALSE(chartable(items[3]));
  EXPECT_FALSE(chartable(items[5]));
  EXPECT_TRUE(chartable(item("Later", "", EngineValue(), 9, {{1, 1}})));

  ChartState by_default;
  resolve_selection(by_default, items);
  EXPECT_EQ(*by_default.selection, (std::vector<std::uint32_t>{1, 3}));
  ChartState named{{"B", "X", "A"}, std::nullopt};
  resolve_selection(named, items);
  EXPECT_EQ(*named.selection, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(named.pending_names.empty());
  named.pending_names = {"C"};
  resolve_selection(named, items);  // resolved once only
  EXPECT_EQ(*named.selection, (std::vector<std::uint32_t>{2, 1}));

  ChartState full{{}, std::vector<std::uint32_t>{1, 2, 3, 99}};  // a vanished handle counts
  apply_toggle(full, 5);
  EXPECT_EQ(full.selection->size(), 4u);
  apply_toggle(full, 99);
  apply_toggle(full, 5);
  EXPECT_EQ(*full.selection, (std::vector<std::uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(series_items(full, items).size(), 4u);

  auto keys = [&](std::vector<std::uint32_t> sel) {
    ChartState s{{}, std::move(sel)};
    const auto series = series_items(s, items);
    return unit_keys(series);
  };
  EXPECT_EQ(keys({1, 2}), (std::vector<std::string>{"\xC2\xB0" "C", "bar"}));
  EXPECT_EQ(keys({1, 3}).size(), 1u);
  const std::vector<ChartItem> unitless = {item("x", "", EngineValue(EngineScalar(1.0)), 1),
                                           item("y", "", EngineValue(EngineScalar(2.0)), 2),
                                           item("z", "", EngineValue(EngineScalar(std::int32_t{2})), 3)};
  ChartState two_doubles{{}, std::vector<std::uint32_t>{1, 2}};
  EXPECT_EQ(unit_keys(series_items(two_doubles, unitless)).size(), 1u);
  ChartState mixed{{}, std::vector<std::uint32_t>{1, 3}};
  const auto mixed_keys = unit_keys(series_items(mixed, unitless));
  EXPECT_EQ(mixed_units_message(mixed_keys),
            "(Double, Int32) share one axis. Pick items with one unit for a readable scale.");
}

TEST(ChartSeries, StatisticsOverTheWindow) {
  const ChartItem null_now = item("A", "", EngineValue(), 1, {{1000, 5}, {2000, NAN}, {3000, 1}, {4000, 3}});
  const SeriesStats s = series_stats(null_now, 4000, 1000, 3);  // window (1000, 4000]
  EXPECT_FALSE(s.latest);
  EXPECT_EQ(s.min, 1.0);
  EXPECT_EQ(s.max, 3.0);
  EXPECT_TRUE(std::isnan(*s.avg));  // the plain mean carries the NaN
  const ChartItem old = item("B", "", EngineValue(EngineScalar(std::int16_t{4})), 2, {{1000, 5}, {2000, 6}});
  const SeriesStats o = series_stats(old, 100'000, 1000, 3);
  EXPECT_EQ(o.latest, 4.0);
  EXPECT_EQ(o.min, 6.0);
  EXPECT_EQ(o.avg, 6.0);
  EXPECT_EQ(o.max, 6.0);
  EXPECT_FALSE(series_stats(item("C", "", EngineValue(), 3), 0, 1000, 3).min);
}

TEST(ChartReduction, AtMostFourPointsPerColumn) {
  std::vector<Point> pts;
  for (int i = 0; i < 10'000; ++i) pts.push_back({float(i) * 300.0f / 10'000.0f, float((i * 7919) % 1000)});
  const auto reduced = reduce_per_column(pts);
  std::map<int, int> per_column;
  for (const auto& p : reduced) ++per_column[int(std::floor(p.x))];
  EXPECT_EQ(per_column.size(), 300u);
  for (const auto& [col, n] : per_column) EXPECT_LE(n, 4) << col;

  // One column: first, the extremes in index order, last.
  const std::vector<Point> col = {{0, 5}, {0.1f, 9}, {0.2f, 1}, {0.3f, 9}, {0.4f, 1}, {0.5f, 4}};
  const auto one = reduce_per_column(col);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[1].y, 9);  // index 1: the largest y, kept before the smallest at index 2
  EXPECT_EQ(one[2].y, 1);
  EXPECT_EQ(one[3].y, 4);
  // Fewer than five in a column, or fewer than four in all, stay whole.
  EXPECT_EQ(reduce_per_column(std::vector<Point>(col.begin(), col.begin() + 4)).size(), 4u);
}

// The grids of the history and alarms pages: the growing column takes what is left over, and
// on a page narrower than the columns it gives up width, so the columns after it stay in view.
TEST(ChartModel, GridColumnsFitTheirWidth) {
  const std::vector<draw::GridColumn> cols = {{"severity", 70}, {"message", 330, false, true}, {"time", 90}};
  struct Case {
    float width;
    std::vector<float> edges;
  };
  const Case cases[] = {
      {590, {0, 70, 500, 590}},  // wide: the message grows
      {490, {0, 70, 400, 490}},  // exact
      {390, {0, 70, 300, 390}},  // narrow: the message shrinks
      {200, {0, 70, 180, 270}},  // too narrow even so: the message keeps a third, the rest is clipped
  };
  for (const auto& c : cases) {
    const auto xs = draw::grid_column_edges(cols, 0, c.width);
    ASSERT_EQ(xs.size(), c.edges.size());
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(xs[i], c.edges[i], 0.01) << c.width << " edge " << i;
  }
}

}  // namespace
}  // namespace lumvar::app::shell::chart
