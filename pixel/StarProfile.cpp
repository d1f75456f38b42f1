#include "pixel/StarProfile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pixel/SaturatingMath.h"
#include "platform/kernels/CpuPaths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using skyloom_pixel::saturateRound;
using skyloom_pixel::saturateTrunc;

namespace {

// Four tables, one a lane: a frame of mostly equal pixels (the sky) would
// otherwise wait on the same counter's previous increment at every pixel.
using Lanes = UInt32[4][256];

inline void countInLanes(const UInt8* row, UInt32 from, UInt32 to, Lanes& lanes) {
  for (UInt32 i = from; i < to; i += 4) {
    ++lanes[0][row[i]];
    ++lanes[1][row[i + 1]];
    ++lanes[2][row[i + 2]];
    ++lanes[3][row[i + 3]];
  }
}

#if defined(__x86_64__)
// The sky of a frame takes a handful of values: the eight that hold most of
// the first row's first pixels are counted in byte counters, a whole vector
// of pixels at a time, wherever a vector holds only those. Vectors holding
// any other value, and each row's last pixels, go to the lanes. Any window
// gives the same counts.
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

// Counts the rows: the window's values into window[8], the others into the
// lanes. The window's byte counters live in registers and take at most 255
// vectors before their sums go to window[].
void countRowsSSE2(const UInt8* buffer, UInt32 height, UInt32 rowBytes, UInt32 counted, UInt8 base, Lanes& lanes,
                   UInt64 window[8]) {
  const __m128i from = _mm_set1_epi8(char(base)), top = _mm_set1_epi8(7), zero = _mm_setzero_si128();
  auto sum = [&](__m128i a) {
    const __m128i s = _mm_sad_epu8(a, zero);
    return UInt64(_mm_cvtsi128_si64(s)) + UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  };
  for (UInt32 r = 0; r < height; ++r) {
    const UInt8* row = buffer + size_t(r) * rowBytes;
    UInt32 i = 0;
    while (i + 16 <= counted) {
      __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
      for (UInt32 steps = 0; steps < 255 && i + 16 <= counted; i += 16) {
        const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), from);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, top), top)) != 0xFFFF) {
          countInLanes(row, i, i + 16, lanes);
          continue;
        }
        a0 = _mm_sub_epi8(a0, _mm_cmpeq_epi8(d, zero));
        a1 = _mm_sub_epi8(a1, _mm_cmpeq_epi8(d, _mm_set1_epi8(1)));
        a2 = _mm_sub_epi8(a2, _mm_cmpeq_epi8(d, _mm_set1_epi8(2)));
        a3 = _mm_sub_epi8(a3, _mm_cmpeq_epi8(d, _mm_set1_epi8(3)));
        a4 = _mm_sub_epi8(a4, _mm_cmpeq_epi8(d, _mm_set1_epi8(4)));
        a5 = _mm_sub_epi8(a5, _mm_cmpeq_epi8(d, _mm_set1_epi8(5)));
        a6 = _mm_sub_epi8(a6, _mm_cmpeq_epi8(d, _mm_set1_epi8(6)));
        a7 = _mm_sub_epi8(a7, _mm_cmpeq_epi8(d, top));
        ++steps;
      }
      window[0] += sum(a0);
      window[1] += sum(a1);
      window[2] += sum(a2);
      window[3] += sum(a3);
      window[4] += sum(a4);
      window[5] += sum(a5);
      window[6] += sum(a6);
      window[7] += sum(a7);
    }
    countInLanes(row, i, counted, lanes);
  }
}

__attribute__((target("avx2"))) UInt64 sumAVX2(__m256i a) {
  const __m256i s = _mm256_sad_epu8(a, _mm256_setzero_si256());
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return UInt64(_mm_cvtsi128_si64(h)) + UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h)));
}

__attribute__((target("avx2"))) void countRowsAVX2(const UInt8* buffer, UInt32 height, UInt32 rowBytes,
                                                   UInt32 counted, UInt8 base, Lanes& lanes, UInt64 window[8]) {
  const __m256i from = _mm256_set1_epi8(char(base)), top = _mm256_set1_epi8(7), zero = _mm256_setzero_si256();
  for (UInt32 r = 0; r < height; ++r) {
    const UInt8* row = buffer + size_t(r) * rowBytes;
    UInt32 i = 0;
    while (i + 32 <= counted) {
      __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
      for (UInt32 steps = 0; steps < 255 && i + 32 <= counted; i += 32) {
        const __m256i d = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)), from);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(d, top), top)) != -1) {
          countInLanes(row, i, i + 32, lanes);
          continue;
        }
        a0 = _mm256_sub_epi8(a0, _mm256_cmpeq_epi8(d, zero));
        a1 = _mm256_sub_epi8(a1, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(1)));
        a2 = _mm256_sub_epi8(a2, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(2)));
        a3 = _mm256_sub_epi8(a3, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(3)));
        a4 = _mm256_sub_epi8(a4, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(4)));
        a5 = _mm256_sub_epi8(a5, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(5)));
        a6 = _mm256_sub_epi8(a6, _mm256_cmpeq_epi8(d, _mm256_set1_epi8(6)));
        a7 = _mm256_sub_epi8(a7, _mm256_cmpeq_epi8(d, top));
        ++steps;
      }
      window[0] += sumAVX2(a0);
      window[1] += sumAVX2(a1);
      window[2] += sumAVX2(a2);
      window[3] += sumAVX2(a3);
      window[4] += sumAVX2(a4);
      window[5] += sumAVX2(a5);
      window[6] += sumAVX2(a6);
      window[7] += sumAVX2(a7);
    }
    countInLanes(row, i, counted, lanes);
  }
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
      countRowsAVX2(buffer, height, rowBytes, counted, UInt8(base), lanes, window);
    else
      countRowsSSE2(buffer, height, rowBytes, counted, UInt8(base), lanes, window);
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
