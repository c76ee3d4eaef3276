// Ring gauges: the geometry of a 40x40 drawing with a ring of radius 16, computed here so the
// template only places texts.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/frontend/shell.h"

namespace varnel::frontend {
namespace {

// About 100.531; a dash of this length covers the whole ring.
constexpr double kCircumference = 2 * M_PI * 16;

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// An offset of the full circumference draws no arc, and "unknown" tells a missing figure from a
// real 0 percent. The list fills gaugeView by position, so it relies on that type's field order.
gaugeView noData(std::string label, std::string detail) {
  return {std::move(label), 0, fixed3(kCircumference) + " " + fixed3(kCircumference), fixed3(kCircumference),
          "unknown", std::move(detail)};
}

}  // namespace

gaugeView gaugeFromPercent(std::string label, std::string detail, double percent) {
  // clamp would pass NaN through, and casting NaN to int below is undefined.
  double p = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
  gaugeView g;
  g.Label = std::move(label);
  g.Detail = std::move(detail);
  g.Dash = fixed3(kCircumference) + " " + fixed3(kCircumference);
  // At 75 percent the offset is 100.531 * 0.25 = 25.133, leaving three quarters drawn.
  g.DashOffset = fixed3(kCircumference * (1 - p / 100));
  // Judged before rounding: 89.6 displays as 90 but is still "warn".
  g.State = p >= 90 ? "critical" : p >= 75 ? "warn" : "ok";
  g.Percent = static_cast<int>(p + 0.5);
  return g;
}

gaugeView gaugeFromUsedTotal(std::string label, uint64_t used, uint64_t total, std::string detail) {
  if (total == 0) return noData(std::move(label), std::move(detail));
  return gaugeFromPercent(std::move(label), std::move(detail),
                          static_cast<double>(used) / static_cast<double>(total) * 100);
}

gaugeView gaugeFromLoadAverage(std::string label, double load, int cores, std::string detail) {
  if (cores <= 0) return noData(std::move(label), std::move(detail));
  return gaugeFromPercent(std::move(label), std::move(detail), load / cores * 100);
}

}  // namespace varnel::frontend
