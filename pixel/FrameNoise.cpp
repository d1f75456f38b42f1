#include "pixel/FrameNoise.h"

#include <cstdint>
#include <cstring>

#include "pixel/SaturatingMath.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/CpuPaths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using skyloom_pixel::saturateTrunc;

namespace {

void lineNoisePlain(const UInt8* line, const UInt8* right, const UInt8* below, UInt32 byteCount,
                    UInt32 threshold, UInt32* sum, UInt32* count) {
  // Every pixel above the threshold counts on its own, with the neighbour
  // mean (r + b) >> 1: the figure of the plain frame routine.
  UInt32 s = 0, n = 0;
  for (UInt32 i = 0; i < byteCount; ++i) {
    const SInt32 p = line[i];
    if (UInt32(p) > threshold) {
      const SInt32 diff = ((SInt32(right[i]) + SInt32(below[i])) >> 1) - p;
      s += UInt32(diff < 0 ? -diff : diff);
      ++n;
    }
  }
  *sum = s;
  *count = n;
}

#if defined(__x86_64__)
// 32 pixels a step; returns the pixels done. The floor of the mean is the
// rounded-up byte average less the odd bit, |m - p| the larger saturating
// difference, and the pixels at or below the threshold are masked out.
__attribute__((target("avx2,popcnt"))) UInt32 lineNoiseAVX2(const UInt8* line, const UInt8* right,
                                                            const UInt8* below, UInt32 byteCount,
                                                            UInt32 threshold, UInt64* sum, UInt64* count) {
  const __m256i above = _mm256_set1_epi8(char(UInt8(threshold + 1)));  // threshold < 255
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  UInt64 n = 0;
  UInt32 i = 0;
  for (; i + 32 <= byteCount; i += 32) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + i));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + i));
    const __m256i mean = _mm256_sub_epi8(_mm256_avg_epu8(r, b), _mm256_and_si256(_mm256_xor_si256(r, b), one));
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(mean, p), _mm256_subs_epu8(p, mean));
    const __m256i counted = _mm256_cmpeq_epi8(_mm256_max_epu8(p, above), p);
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_and_si256(diff, counted), zero));
    n += UInt64(__builtin_popcount(UInt32(_mm256_movemask_epi8(counted))));
  }
  alignas(32) UInt64 lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  *sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  *count = n;
  return i;
}
#endif

}  // namespace

void myAltivecNxNCalculateSparseLineNoise(const UInt8* line, const UInt8* right, const UInt8* below,
                                          UInt32 byteCount, UInt32 threshold,
                                          UInt8 /*prefetchControl*/, UInt32* sum, UInt32* count) {
  UInt32 i = 0;
  UInt64 s = 0, n = 0;
#if defined(__x86_64__)
  // No byte is above a threshold of 255 or more.
  if (threshold < 255 && myCpuPath() >= kMyCpuPathAVX2)
    i = lineNoiseAVX2(line, right, below, byteCount, threshold, &s, &n);
#endif
  UInt32 tailSum = 0, tailCount = 0;
  lineNoisePlain(line + i, right + i, below + i, byteCount - i, threshold, &tailSum, &tailCount);
  // A line's sum stays far below 2^32 (255 a pixel): the 32-bit total of
  // the plain form, exactly.
  *sum = UInt32(s + tailSum);
  *count = UInt32(n + tailCount);
}

UInt32 mySparseFrameNoiseRowCount(UInt32 x0, UInt32 y0, UInt32 x1, UInt32 y1, UInt32 N) {
  const SInt64 rows = (SInt64(y1) - SInt64(y0)) - SInt64(N);
  const SInt64 cols = (SInt64(x1) - SInt64(x0)) - SInt64(N);
  if (N == 0 || rows <= 15 || cols <= 15) return 0;
  return UInt32(rows);
}

bool mySparseFrameNoiseRows(const UInt8* frame, UInt32 x0, UInt32 y0, UInt32 x1, UInt32 y1, UInt32 rowBytes,
                            UInt32 threshold, UInt32 N, UInt32 firstRow, UInt32 endRow, UInt8 prefetchControl,
                            UInt64* sum, UInt64* count) {
  *sum = *count = 0;
  const UInt32 rows = mySparseFrameNoiseRowCount(x0, y0, x1, y1, N);
  if (rows == 0) return false;
  const UInt32 cols = UInt32((SInt64(x1) - SInt64(x0)) - SInt64(N));
  if (endRow > rows) endRow = rows;
  for (UInt32 r = firstRow; r < endRow; ++r) {
    const UInt8* line = frame + size_t(y0 + r) * rowBytes + x0;
    UInt32 lineSum = 0, lineCount = 0;
    myAltivecNxNCalculateSparseLineNoise(line, line + N, line + size_t(N) * rowBytes, cols, threshold,
                                         prefetchControl, &lineSum, &lineCount);
    *sum += lineSum;
    *count += lineCount;
  }
  return true;
}

void mySIMDNxNCalculateSparseFrameNoise(const UInt8* frame, UInt8* /*scratch*/, UInt32 x0,
                                        UInt32 y0, UInt32 x1, UInt32 y1, UInt32 rowBytes,
                                        UInt32 threshold, UInt32 N, UInt8 prefetchControl,
                                        UInt8 /*altivecFlag*/, double* figure) {
  *figure = 0.0;
  UInt64 total = 0, counted = 0;
  if (!mySparseFrameNoiseRows(frame, x0, y0, x1, y1, rowBytes, threshold, N, 0, UINT32_MAX, prefetchControl, &total,
                              &counted))
    return;
  // Whole numbers far below 2^53: the double of the sum is exact.
  if (counted) *figure = double(total) / double(counted);
}

void myExpandMono8InPlace(UInt8* buffer, UInt32 width, UInt32 height, UInt32 rowBytes, SInt32 low,
                          SInt32 high) {
  const SInt64 range = SInt64(high) - SInt64(low);
  if (range <= 0) return;
  // Levels go into 16.16 as unsigned 32-bit words. A range of 32768 or more
  // (no 8-bit picture has one, only bad levels from a caller) has no 16.16
  // form: it wraps as a 32-bit register does, so the stretch stays defined and
  // gives the same bytes in every build, where a signed shift would overflow.
  // Whatever the factor, the checks below keep every pixel within 0..255.
  const Fixed factor = FixDiv(Fixed(255u << 16), Fixed(UInt32(range) << 16));
  for (UInt32 r = 0; r < height; ++r) {
    UInt8* row = buffer + size_t(r) * rowBytes;
    for (UInt32 i = 0; i < width; ++i) {
      const SInt32 p = row[i];
      if (p <= low) {
        row[i] = 0;
      } else if (p >= high) {
        row[i] = 255;
      } else {
        const Fixed v = FixMul(factor, Fixed(UInt32(SInt64(p) - low) << 16));
        // 254 and one 65536th or more is written as 255.
        if (v >= 0x00FE0001)
          row[i] = 255;
        else
          row[i] = v < 0 ? 0 : UInt8(v >> 16);
      }
    }
  }
}

void my3by3GaussianBlurMono8(const UInt8* src, UInt8* dst, UInt32 width, UInt32 height,
                             UInt32 rowBytes) {
  if (width == 0 || height == 0) return;
  // Border rows are copied pixel for pixel; row padding is not image data.
  std::memcpy(dst, src, width);
  if (height > 1) std::memcpy(dst + size_t(height - 1) * rowBytes, src + size_t(height - 1) * rowBytes, width);
  for (UInt32 r = 1; r + 1 < height; ++r) {
    const UInt8* a = src + size_t(r - 1) * rowBytes;
    const UInt8* b = a + rowBytes;
    const UInt8* c = b + rowBytes;
    UInt8* out = dst + size_t(r) * rowBytes;
    out[0] = b[0];
    if (width > 1) out[width - 1] = b[width - 1];
    for (UInt32 i = 1; i + 1 < width; ++i) {
      const UInt32 sum = UInt32(a[i - 1]) + 2u * a[i] + a[i + 1] +
                         2u * (UInt32(b[i - 1]) + 2u * b[i] + b[i + 1]) +
                         UInt32(c[i - 1]) + 2u * c[i] + c[i + 1];
      // The largest sum, 4080, is exactly 255 after the shift.
      out[i] = UInt8(sum >= 4080 ? 255 : sum >> 4);
    }
  }
}

void my3x3SharpenFilterThresholdMono8(const UInt8* src, const UInt8* blurred, UInt8* dst,
                                      UInt32 width, UInt32 height, UInt32 rowBytes, double amount,
                                      SInt32 threshold) {
  const float a = float(amount);
  auto clampByte = [](SInt64 v) -> UInt8 { return v < 0 ? 0 : (v > 254 ? 255 : UInt8(v)); };
  for (UInt32 r = 0; r < height; ++r) {
    const UInt8* s = src + size_t(r) * rowBytes;
    const UInt8* g = blurred + size_t(r) * rowBytes;
    UInt8* out = dst + size_t(r) * rowBytes;
    if (threshold != 0) {
      // |d| > threshold, with the threshold as a 64-bit value so that a
      // negative threshold cannot overflow.
      for (UInt32 i = 0; i < width; ++i) {
        const SInt32 d = SInt32(s[i]) - SInt32(g[i]);
        const SInt64 magnitude = d < 0 ? -d : d;
        if (magnitude > SInt64(threshold))
          out[i] = clampByte(SInt64(s[i]) + saturateTrunc<SInt32>(a * float(d)));
        else
          out[i] = g[i];
      }
    } else {
      for (UInt32 i = 0; i < width; ++i) {
        if (s[i] > g[i]) {
          const float v = a * float(SInt32(s[i]) - SInt32(g[i])) + float(s[i]);
          out[i] = clampByte(saturateTrunc<SInt32>(v));
        } else {
          out[i] = s[i];
        }
      }
    }
  }
}
