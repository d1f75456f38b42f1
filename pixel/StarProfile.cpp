#include "pixel/StarProfile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pixel/HistogramRows.h"
#include "pixel/SaturatingMath.h"
#include "platform/kernels/CpuPaths.h"

using skyloom_pixel::saturateRound;
using skyloom_pixel::saturateTrunc;

namespace {

#if defined(__x86_64__)
// The sky of a frame takes a handful of values: the eight that hold most of
// the first row's first pixels are counted in byte counters, a whole vector
// of pixels at a time, wherever a vector holds only those. Any window gives
// the same counts.
UInt8 windowBase(const UInt8* row, UInt32 counted) {
  UInt32 seen[256] = {};
  const UInt32 n = std::min<UInt32>(counted, 256);
  for (UInt32 i = 0; i < n; ++i) ++seen[row[i]];
  UInt32 inWindow = 0;
  for (UInt32 v = 0; v < 8; ++v) inWindow += seen[v];
  UInt32 best = inWindow, base = 0;
  for (UInt32 b = 1; b <= 248; ++b) {
    inWindow += seen[b + 7] - seen[b - 1];
    if (inWindow > best) {
      best = inWindow;
      base = b;
    }
  }
  return UInt8(base);
}
#endif

}  // namespace

void myGetFrequencyMono8(const UInt8* buffer, UInt32* histogram, UInt32 width, UInt32 height,
                         UInt32 rowBytes) {
  // Pixels are counted four at a time; a row's last width mod 4 are left out.
  const UInt32 counted = width & ~3u;
  Lanes lanes = {};
  UInt64 window[8] = {};
  UInt32 base = 0;
#if defined(__x86_64__)
  const MyCpuPath path = myCpuPath();
  if (counted != 0 && height != 0 && path >= kMyCpuPathSSE2) {
    base = windowBase(buffer, counted);
    if (path >= kMyCpuPathAVX2)
      skyloomCountRowsAVX2(buffer, height, rowBytes, counted, UInt8(base), lanes, window);
    else
      countRows<Sse2>(buffer, height, rowBytes, counted, UInt8(base), lanes, window);
  } else
#endif
  {
    for (UInt32 r = 0; r < height; ++r) countInLanes(buffer + size_t(r) * rowBytes, 0, counted, lanes);
  }
  for (UInt32 v = 0; v < 256; ++v) histogram[v] = lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
  for (UInt32 k = 0; k < 8; ++k) histogram[base + k] += UInt32(window[k]);
}

UInt32 myCalcMono8MedianVal(const UInt32* histogram, double fraction) {
  if (!(fraction >= 0.0 && fraction <= 1.0)) return 0;
  // 64-bit totals: a large bright frame would wrap a 32-bit weight sum.
  UInt64 total = 0;
  for (UInt32 i = 0; i < 256; ++i) total += UInt64(i + 1) * histogram[i];
  const UInt64 target = saturateTrunc<UInt64>(fraction * double(total));
  if (target == 0) return 0;
  UInt64 running = 0;
  for (UInt32 i = 0; i < 256; ++i) {
    running += UInt64(i + 1) * histogram[i];
    if (running >= target) return i;
  }
  return 0;
}

namespace {

// One half-maximum walk from a centre pixel above `half`: `step` is +-1 along
// the line, `last` the last index examined. Returns true with the crossing
// position when the profile drops to half or below.
template <typename Pixel>
bool walk(Pixel pixel, SInt64 centre, SInt64 step, SInt64 last, SInt32 half, double* crossing) {
  SInt32 previous = pixel(centre);
  for (SInt64 i = centre + step; step < 0 ? i >= last : i <= last; i += step) {
    const SInt32 p = pixel(i);
    if (p <= half) {
      if (p == half) {
        *crossing = double(i);
      } else {
        // Between this pixel and the previous one, on the previous pixel's side.
        const double frac = double(half - p) / double(previous - p);
        *crossing = double(i) - double(step) * frac;
      }
      return true;
    }
    previous = p;
  }
  return false;
}

}  // namespace

SInt32 myCalcFWHM8BitMono(const UInt8* buffer, UInt32 rowBytes, UInt32 width, UInt32 height,
                          double x, double y, SInt32 background, double* fwhm, UInt32* halfLevel) {
  *fwhm = 0.0;
  *halfLevel = 0;
  const SInt64 xr = saturateRound<SInt32>(x), yr = saturateRound<SInt32>(y);
  if (xr < 1 || yr < 1 || xr + 1 >= SInt64(width) || yr + 1 >= SInt64(height)) return -1;
  auto at = [&](SInt64 col, SInt64 row) -> SInt32 { return buffer[size_t(row) * rowBytes + size_t(col)]; };

  SInt32 peak = 0;
  for (SInt64 r = yr - 1; r <= yr + 1; ++r)
    for (SInt64 c = xr - 1; c <= xr + 1; ++c) peak = at(c, r) > peak ? at(c, r) : peak;
  const SInt32 half = saturateTrunc<SInt32>((double(peak) + double(background)) * 0.5);
  *halfLevel = half > 0 ? UInt32(half) : 0;
  if (double(half) <= 1.05 * double(background)) return -1;

  double sum = 0.0;
  UInt32 crossings = 0;
  double crossing = 0.0;
  for (SInt64 k = -1; k <= 1; ++k) {
    const SInt64 row = yr + k;
    auto alongRow = [&](SInt64 c) { return at(c, row); };
    if (alongRow(xr) > half) {
      if (walk(alongRow, xr, -1, 1, half, &crossing)) {
        sum += std::fabs(x - crossing);
        ++crossings;
      }
      if (walk(alongRow, xr, +1, SInt64(width) - 1, half, &crossing)) {
        sum += std::fabs(x - crossing);
        ++crossings;
      }
    }
    const SInt64 col = xr + k;
    auto alongColumn = [&](SInt64 r) { return at(col, r); };
    if (alongColumn(yr) > half) {
      if (walk(alongColumn, yr, -1, 1, half, &crossing)) {
        sum += std::fabs(y - crossing);
        ++crossings;
      }
      if (walk(alongColumn, yr, +1, SInt64(height) - 1, half, &crossing)) {
        sum += std::fabs(y - crossing);
        ++crossings;
      }
    }
  }
  if (crossings == 0) return -1;
  *fwhm = 2.0 * (sum / double(crossings));
  return 0;
}
