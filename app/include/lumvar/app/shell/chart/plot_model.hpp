#pragma once
// The numbers behind the charts, window-free: the value axis with its 1-2-2.5-5 steps, the
// relative time labels of the live chart, sample-and-hold onto a fixed grid, the series
// choice and statistics of the live chart, and the per-pixel-column reduction of long lines.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opc_core/value.hpp"

namespace lumvar::app::shell::chart {

struct ValueAxis {
  double lo = 0, hi = 1;  // the data range the axis was made for (after widening)
  double step = 1;
  double start = 0;  // step × floor(lo / step)
  double span = 1;   // end − start
  int intervals = 1;
  std::uint16_t tick_decimals = 0;
  double value(int tick) const { return start + step * tick; }
  // 0 at the axis start, 1 at its end.
  double fraction(double v) const { return (v - start) / span; }
};

// The axis over [lo, hi]; equal (or nearly equal) ends widen by 1 each way.
ValueAxis value_axis(double lo, double hi);
// The axis over the finite values of the series (0..1 when there are none).
ValueAxis value_axis_of(std::span<const std::span<const float>> series);

// The tick label: its value with the tick decimals, digits grouped.
std::string tick_label(const ValueAxis& axis, int tick);

// What the newest point is: the present (a live chart) or the end of a recording made earlier,
// which is no "now".
enum class TimeBase : std::uint8_t { Now, RecordingEnd };
// "now" ("end" for a recording), "-12s", "-2m": the label of the point k steps back from the newest.
std::string relative_time_label(std::int64_t step_ms, std::int64_t k, TimeBase base = TimeBase::Now);
// The read-out header: "now" or "12s ago"; for a recording "end" or "12s before end".
std::string readout_time_label(std::int64_t step_ms, std::int64_t k, TimeBase base = TimeBase::Now);

// One sample of an item's history.
struct Sample {
  std::int64_t time_ms = 0;
  double value = 0;
};

// Sample and hold: the value at each of the n grid times ending at `end`, one `step` apart,
// is the newest sample at or before it; grid times before the first sample give no point.
std::vector<float> hold_points(std::span<const Sample> samples, std::int64_t end, std::int64_t step, std::size_t n);

// What the live chart reads of an item.
struct ChartItem {
  std::string display_name;
  std::optional<std::string> label;
  std::string unit;
  opc_core::EngineValue value;
  std::shared_ptr<const std::vector<Sample>> samples;
  std::uint32_t handle = 0;
  std::uint8_t decimals = 2;
};

bool numeric_scalar(const opc_core::EngineValue& v);
std::optional<double> numeric_value(const opc_core::EngineValue& v);
bool chartable(const ChartItem& item);
// "<label> <display name>" or the display name alone.
std::string chart_label(const ChartItem& item);

struct ChartState {
  std::vector<std::string> pending_names;
  std::optional<std::vector<std::uint32_t>> selection;
};

// Resolves the selection once: the pending names in order (up to four), else the first
// chartable item and the next one with the same unit.
void resolve_selection(ChartState& state, std::span<const ChartItem> items);
// Ticks or clears one item; a fifth series is refused.
void apply_toggle(ChartState& state, std::uint32_t handle);
// The series items in selection order (gone or no longer chartable items are skipped).
std::vector<const ChartItem*> series_items(const ChartState& state, std::span<const ChartItem> items);

// The unit keys of the series ("°C", or the type name when the unit is empty), first
// appearance first; two or more make the mixed-units notice.
std::vector<std::string> unit_keys(std::span<const ChartItem* const> series);
std::string mixed_units_message(std::span<const std::string> keys);

struct SeriesStats {
  std::optional<double> latest, min, avg, max;
};
SeriesStats series_stats(const ChartItem& item, std::int64_t end, std::int64_t step, std::size_t n);
// The largest newest-sample time over the series with samples.
std::optional<std::int64_t> end_time(std::span<const ChartItem* const> series);

// A point of a line on screen.
struct Point {
  float x = 0, y = 0;
};
bool point_y_less(const Point& a, const Point& b);
bool point_y_greater(const Point& a, const Point& b);
std::size_t extreme_point_index(std::size_t count, bool (*cmp)(const Point&, const Point&), std::span<const Point> run);
// At most four points per pixel column: first, the two extremes in index order, last.
std::vector<Point> reduce_per_column(std::span<const Point> points);

}  // namespace lumvar::app::shell::chart
