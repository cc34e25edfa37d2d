/*
 * Turns item samples and values into what a chart shows: a value axis with round tick steps, time
 * labels, evenly spaced points, statistics and a thinned point list. ChartState keeps the
 * selection as item handles: resolve_selection fills it once, apply_toggle edits it, and
 * series_items maps it back to items in the form end_time and unit_keys take. Samples must be in
 * time order, oldest first, because the code walks them forward or reads the last one as the
 * newest.
 */
#include "lumvar/app/shell/chart/plot_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "ui_kit/format.hpp"

namespace lumvar::app::shell::chart {

namespace {

double round_half_away(double v) { return std::round(v); }

// The decimals a tick step needs to be written exactly: 2.5 keeps its .5, 0.25 its .25.
std::uint16_t tick_decimals_for(double step) {
  // Below 1 the search starts near the answer: for 0.25, -log10 is 0.6, so d starts at 1; 2.5 is
  // not whole, 25 is, and the result is 2. The result stops at 4 even if the step would need more.
  std::uint16_t d = step < 1 ? static_cast<std::uint16_t>(std::min(3.0, std::ceil(-std::log10(step)))) : 0;
  while (d < 4) {
    const double scaled = step * std::pow(10.0, d);
    if (std::abs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, std::abs(scaled))) break;
    ++d;
  }
  return d;
}

}  // namespace

// Picks a step of 1, 2, 2.5, 5 or 10 times a power of ten, aiming at about three intervals, and
// widens the range outwards to whole steps. For 0 to 1, raw is 0.333, p is 0.1 and f is 3.33, so
// the step is 0.5, with start 0, span 1 and two intervals.
ValueAxis value_axis(double lo, double hi) {
  ValueAxis a;
  // The negated test also catches a NaN range. A flat series at 5 becomes 4 to 6, so the step is
  // never derived from a zero width.
  if (!(hi - lo >= 1e-9)) {
    lo -= 1;
    hi += 1;
  }
  a.lo = lo;
  a.hi = hi;
  const double raw = (hi - lo) / 3;
  a.step = 1;
  if (raw > 0 && std::isfinite(raw)) {
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / p;
    const double m = f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10;
    a.step = m * p;
  }
  a.start = a.step * std::floor(lo / a.step);
  const double end = a.step * std::ceil(hi / a.step);
  a.span = end - a.start;
  if (!(a.span > 0)) a.span = a.step;
  a.intervals = static_cast<int>(std::clamp(std::round(a.span / a.step), 1.0, 1000.0));
  a.tick_decimals = tick_decimals_for(a.step);
  return a;
}

ValueAxis value_axis_of(std::span<const std::span<const float>> series) {
  // Starting from an inverted range makes lo > hi the sign that no finite value was found; the
  // axis then falls back to 0 to 1.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& s : series) {
    for (float v : s) {
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, double(v));
      hi = std::max(hi, double(v));
    }
  }
  if (lo > hi) return value_axis(0, 1);
  return value_axis(lo, hi);
}

std::string tick_label(const ValueAxis& axis, int tick) {
  std::string out;
  ui_kit::format_axis_value(out, axis.tick_decimals, axis.value(tick));
  return out;
}

std::string relative_time_label(std::int64_t step_ms, std::int64_t k, TimeBase base) {
  const double s = static_cast<double>(step_ms) / 1000.0;
  // Rounds to whole seconds first, and to minutes from those: 500 ms times 3 gives "-2s", and 90 s
  // gives "-2m".
  const auto r = static_cast<std::int64_t>(round_half_away(s * static_cast<double>(k)));
  if (r == 0) return base == TimeBase::Now ? "now" : "end";
  if (r <= 59) return fmt::format("-{}s", r);
  return fmt::format("-{}m", static_cast<std::int64_t>(round_half_away(static_cast<double>(r) / 60.0)));
}

std::string readout_time_label(std::int64_t step_ms, std::int64_t k, TimeBase base) {
  const double r = static_cast<double>(step_ms) / 1000.0 * static_cast<double>(k);
  if (r <= 0) return base == TimeBase::Now ? "now" : "end";
  const auto seconds = static_cast<std::int64_t>(round_half_away(r));
  return base == TimeBase::Now ? fmt::format("{}s ago", seconds) : fmt::format("{}s before end", seconds);
}

// Samples the series on a grid of n times that ends exactly at end, each point holding the latest
// value at or before it. With end 10000, step 1000 and n 4 the times are 7000, 8000, 9000 and
// 10000. Grid times before the first sample give no point, so the result can be shorter than n and
// its last element still belongs to end.
std::vector<float> hold_points(std::span<const Sample> samples, std::int64_t end, std::int64_t step, std::size_t n) {
  std::vector<float> out;
  if (samples.empty() || n == 0) return out;
  out.reserve(n);
  std::size_t next = 0;  // first sample after the current grid time
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t t = end - step * static_cast<std::int64_t>(n - 1 - k);
    while (next < samples.size() && samples[next].time_ms <= t) ++next;
    if (next == 0) continue;
    out.push_back(static_cast<float>(samples[next - 1].value));
  }
  return out;
}

bool numeric_scalar(const opc_core::EngineValue& v) { return numeric_value(v).has_value(); }

std::optional<double> numeric_value(const opc_core::EngineValue& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        // A bool counts as arithmetic in C++, so it has to be excluded by name to keep it off the
        // value axis.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      s->base());
}

bool chartable(const ChartItem& item) {
  return (item.samples && !item.samples->empty()) || numeric_scalar(item.value);
}

std::string chart_label(const ChartItem& item) {
  if (item.label && !item.label->empty()) return *item.label + " " + item.display_name;
  return item.display_name;
}

void resolve_selection(ChartState& state, std::span<const ChartItem> items) {
  // A selection that is set but empty is kept, so a user who has switched every series off does
  // not get the defaults back.
  if (state.selection) return;
  std::vector<std::string> names;
  names.swap(state.pending_names);
  std::vector<std::uint32_t> chosen;
  for (const auto& name : names) {
    if (chosen.size() == 4) break;
    for (const auto& item : items) {
      if (chartable(item) && item.display_name == name) {
        chosen.push_back(item.handle);
        break;
      }
    }
  }
  // With no usable name, takes the first chartable item and the next one with the same unit, so
  // the default series share one scale.
  if (chosen.empty()) {
    const ChartItem* first = nullptr;
    for (const auto& item : items) {
      if (!chartable(item)) continue;
      if (!first) {
        first = &item;
        chosen.push_back(item.handle);
      } else if (item.unit == first->unit) {
        chosen.push_back(item.handle);
        break;
      }
    }
  }
  state.selection = std::move(chosen);
}

void apply_toggle(ChartState& state, std::uint32_t handle) {
  if (!state.selection) state.selection.emplace();
  auto& sel = *state.selection;
  // With four series already selected, a new handle is ignored; removing one still works.
  if (auto it = std::find(sel.begin(), sel.end(), handle); it != sel.end()) {
    sel.erase(it);
  } else if (sel.size() < 4) {
    sel.push_back(handle);
  }
}

// Returns pointers into items, in selection order, so they last only as long as that storage.
// Handles that match no chartable item are dropped from the result but stay selected.
std::vector<const ChartItem*> series_items(const ChartState& state, std::span<const ChartItem> items) {
  std::vector<const ChartItem*> out;
  if (!state.selection) return out;
  for (std::uint32_t h : *state.selection) {
    for (const auto& item : items) {
      if (item.handle == h && chartable(item)) {
        out.push_back(&item);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> unit_keys(std::span<const ChartItem* const> series) {
  std::vector<std::string> keys;
  for (const ChartItem* s : series) {
    std::string key = s->unit.empty() ? value_cell_text(s->value) : s->unit;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string mixed_units_message(std::span<const std::string> keys) {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += ", ";
    joined += keys[i];
  }
  return "(" + joined + ") share one axis. Pick items with one unit for a readable scale.";
}

SeriesStats series_stats(const ChartItem& item, std::int64_t end, std::int64_t step, std::size_t n) {
  SeriesStats st;
  st.latest = numeric_value(item.value);
  if (!item.samples || item.samples->empty()) return st;
  // The window excludes from and includes end: with end 100000, step 1000 and n 60 it covers 40001
  // to 100000.
  const std::int64_t from = end - static_cast<std::int64_t>(n) * step;
  double sum = 0;
  std::size_t count = 0;
  auto take = [&](double v) {
    sum += v;
    ++count;
    if (std::isnan(v)) return;
    st.min = st.min ? std::min(*st.min, v) : v;
    st.max = st.max ? std::max(*st.max, v) : v;
  };
  for (const auto& s : *item.samples) {
    if (s.time_ms > from && s.time_ms <= end) take(s.value);
  }
  // An empty window falls back to the newest sample, which also keeps count above zero for the
  // division.
  if (count == 0) take(item.samples->back().value);
  st.avg = sum / static_cast<double>(count);
  return st;
}

std::optional<std::int64_t> end_time(std::span<const ChartItem* const> series) {
  std::optional<std::int64_t> e;
  for (const ChartItem* s : series) {
    if (!s->samples || s->samples->empty()) continue;
    e = e ? std::max(*e, s->samples->back().time_ms) : s->samples->back().time_ms;
  }
  return e;
}

bool point_y_less(const Point& a, const Point& b) { return a.y < b.y; }
bool point_y_greater(const Point& a, const Point& b) { return a.y > b.y; }

std::size_t extreme_point_index(std::size_t count, bool (*cmp)(const Point&, const Point&), std::span<const Point> run) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < std::min(count, run.size()); ++i) {
    if (cmp(run[i], run[best])) best = i;  // a tie keeps the earlier point
  }
  return best;
}

// Keeps at most four points for each run of neighbours with the same whole x: first, lowest,
// highest and last. Spikes survive and the line still joins the next column correctly.
std::vector<Point> reduce_per_column(std::span<const Point> points) {
  std::vector<Point> out;
  out.reserve(std::min<std::size_t>(points.size(), 4096));
  if (points.size() < 4) {
    out.assign(points.begin(), points.end());
    return out;
  }
  std::size_t i = 0;
  while (i < points.size()) {
    const float column = std::floor(points[i].x);
    std::size_t j = i + 1;
    while (j < points.size() && std::floor(points[j].x) == column) ++j;
    const std::span<const Point> group = points.subspan(i, j - i);
    if (group.size() < 5) {
      out.insert(out.end(), group.begin(), group.end());
    } else {
      const std::size_t lo = extreme_point_index(group.size(), point_y_less, group);
      const std::size_t hi = extreme_point_index(group.size(), point_y_greater, group);
      // The indices are in ascending order, so repeats are adjacent and comparing with last is
      // enough. In a group of six with the minimum at 0 and the maximum at 3, keep is 0, 0, 3, 5
      // and three points are written.
      std::size_t keep[4] = {0, std::min(lo, hi), std::max(lo, hi), group.size() - 1};
      std::size_t last = static_cast<std::size_t>(-1);
      for (std::size_t k : keep) {
        if (k == last) continue;
        out.push_back(group[k]);
        last = k;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace lumvar::app::shell::chart
