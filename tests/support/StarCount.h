// What a user sees in a frame of the sky: its median level, its noise, how
// many samples are saturated and how many stars stand out. A colour mosaic is
// read as grey (the sky's stars are near white), so the figures hold for
// every camera the program streams.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/coreservices/MacTypes.h"

namespace skyloom::test {

struct SkyFrameFigures {
  double median = 0;
  double sigma = 0;  // the noise of the sky's samples, at least one unit
  double saturatedShare = 0;
  size_t stars = 0;
};

// Samples row by row, `full` the saturated level. A star is a sample that is
// the largest within 3 pixels (the first of equal ones), at least 5 sigma
// above the median, with a 4-neighbour at least 2.5 sigma above it: a lone
// hot pixel has none.
inline SkyFrameFigures MeasureSkyFrame(const std::vector<UInt16>& samples, UInt32 width, UInt32 height,
                                       UInt32 full) {
  SkyFrameFigures f;
  if (samples.empty() || size_t(width) * height != samples.size()) return f;
  std::vector<UInt16> sorted = samples;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  f.median = sorted[sorted.size() / 2];
  std::vector<double> deviations(samples.size());
  for (size_t i = 0; i < samples.size(); i++) deviations[i] = std::fabs(double(samples[i]) - f.median);
  std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2, deviations.end());
  // The spread of the samples near the median (stars and hot pixels left
  // out); a noise quantised to a unit or two still counts as one unit.
  const double rough = std::max(1.0, 1.4826 * deviations[deviations.size() / 2]);
  double sum = 0, sumSq = 0, n = 0;
  for (UInt16 v : samples) {
    const double d = double(v) - f.median;
    if (std::fabs(d) > 4 * rough) continue;
    sum += d, sumSq += d * d, n++;
  }
  f.sigma = std::max(1.0, std::sqrt(std::max(0.0, sumSq / n - (sum / n) * (sum / n))));
  size_t saturated = 0;
  for (UInt16 v : samples) saturated += v >= full;
  f.saturatedShare = double(saturated) / double(samples.size());
  const double peak = f.median + 5 * f.sigma, shoulder = f.median + 2.5 * f.sigma;
  auto at = [&](long x, long y) { return double(samples[size_t(y) * width + size_t(x)]); };
  for (long y = 3; y + 3 < long(height); y++) {
    for (long x = 3; x + 3 < long(width); x++) {
      const double v = at(x, y);
      if (v < peak) continue;
      bool top = true;
      for (long dy = -3; dy <= 3 && top; dy++)
        for (long dx = -3; dx <= 3 && top; dx++) {
          if (dx == 0 && dy == 0) continue;
          const double n = at(x + dx, y + dy);
          // Of equal samples (a saturated core) the first in reading order.
          top = n < v || (n == v && (dy > 0 || (dy == 0 && dx > 0)));
        }
      if (!top) continue;
      if (at(x - 1, y) >= shoulder || at(x + 1, y) >= shoulder || at(x, y - 1) >= shoulder ||
          at(x, y + 1) >= shoulder)
        f.stars++;
    }
  }
  return f;
}

}  // namespace skyloom::test
