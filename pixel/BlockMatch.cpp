/*
 * Aligns Mono8 frames by block matching: a reference block is copied out with a contrast check,
 * then slid over a square of origins in a later frame to find the lowest mean-corrected sum of
 * absolute differences. compareBlock turns a centre and block size into an origin range and calls
 * myScanBlockOrigins. That function folds the mean shift into a clamped copy of the block plus a
 * constant, then runs scanOrigins row by row. scanOrigins gets each row of SADs from rowSads,
 * which picks AVX2, SSE2 or scalar kernels from myCpuPath() and the block side. Scratch vectors
 * are thread_local, so each thread reuses its own across calls; findMaxMono8Gradient separately
 * picks a high-contrast spot for the block.
 */
#include "pixel/BlockMatch.h"

#include <cstdlib>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "pixel/SaturatingMath.h"
#include "platform/kernels/CpuPaths.h"

using skyloom_pixel::saturateRound;
using skyloom_pixel::saturateTrunc;

namespace {

// Bounds v to lo..hi inclusive; used to pin block bytes to 0..255 and gradient offsets to the
// 32-bit range.
inline SInt64 clampTo(SInt64 v, SInt64 lo, SInt64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Sum of |f - c| over an S x S window of the frame against the clamped block.
inline UInt64 windowSad(const UInt8* f, UInt32 rowBytes, const UInt8* clamped, UInt32 side, MyCpuPath path) {
#if defined(__SSE2__)
  // The SSE2 kernel needs side to be a multiple of 16 so each row splits into whole 16-byte loads;
  // other sides, or a path below kMyCpuPathSSE2, use the scalar loop below.
  if ((side & 15) == 0 && path >= kMyCpuPathSSE2) {
    __m128i acc = _mm_setzero_si128();
    for (UInt32 j = 0; j < side; ++j) {
      const UInt8* fr = f + size_t(j) * rowBytes;
      const UInt8* cr = clamped + size_t(j) * side;
      for (UInt32 i = 0; i < side; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fr + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i));
        // _mm_sad_epu8 leaves two 64-bit partial sums, one per 8-byte half, which are accumulated
        // in 64-bit lanes.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
      }
    }
    return UInt64(_mm_cvtsi128_si64(acc)) + UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
  }
#endif
  UInt64 total = 0;
  for (UInt32 j = 0; j < side; ++j) {
    const UInt8* fr = f + size_t(j) * rowBytes;
    const UInt8* cr = clamped + size_t(j) * side;
    UInt32 rowSum = 0;
    for (UInt32 i = 0; i < side; ++i) {
      // The difference is taken in int so unsigned bytes cannot wrap before the absolute value.
      const int diff = int(fr[i]) - int(cr[i]);
      rowSum += UInt32(diff < 0 ? -diff : diff);
    }
    total += rowSum;
  }
  return total;
}

#if defined(__x86_64__) || defined(__i386__)
// The windows at the first `count` origins of one row, count a multiple of 4
// and side of 32: four neighbouring origins at a time, so that each row of the
// block is loaded once for the four.
__attribute__((target("avx2"))) void rowSadsAVX2(const UInt8* f, UInt32 rowBytes, const UInt8* clamped,
                                                 UInt32 side, size_t count, UInt64* out) {
  for (size_t k = 0; k < count; k += 4) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (UInt32 j = 0; j < side; ++j) {
      // fr is already offset by k, so fr + i + n reads the window at origin k + n.
      const UInt8* fr = f + size_t(j) * rowBytes + k;
      const UInt8* cr = clamped + size_t(j) * side;
      for (UInt32 i = 0; i < side; i += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + i));
        a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fr + i)), c));
        a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fr + i + 1)), c));
        a2 = _mm256_add_epi64(a2, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fr + i + 2)), c));
        a3 = _mm256_add_epi64(a3, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fr + i + 3)), c));
      }
    }
    const __m256i sums[4] = {a0, a1, a2, a3};
    for (int n = 0; n < 4; ++n) {
      // Folds each 256-bit accumulator: the high and low 128-bit halves are added, then the two
      // 64-bit lanes, giving the SAD for origin k + n.
      const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(sums[n]), _mm256_extracti128_si256(sums[n], 1));
      out[k + n] = UInt64(_mm_cvtsi128_si64(h)) + UInt64(_mm_extract_epi64(h, 1));
    }
  }
}
#endif

// The windows at every origin of one row: out[k] for the origin k columns
// from f.
void rowSads(const UInt8* f, UInt32 rowBytes, const UInt8* clamped, UInt32 side, size_t count, MyCpuPath path,
             UInt64* out) {
  size_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
  // AVX2 runs when side is a multiple of 32 and covers count rounded down to a multiple of 4
  // (count 97 gives 96 origins); the last loop finishes the rest with windowSad, which may itself
  // use SSE2.
  if (path >= kMyCpuPathAVX2 && (side & 31) == 0) {
    k = count & ~size_t(3);
    rowSadsAVX2(f, rowBytes, clamped, side, k, out);
  }
#endif
  for (; k < count; ++k) out[k] = windowSad(f + k, rowBytes, clamped, side, path);
}

}  // namespace

namespace {

// The scan itself, the hot loop of every alignment; with kKeep every score
// is also written to kept, row by row.
template <bool kKeep>
void scanOrigins(const UInt8* frame, UInt32 rowBytes, const UInt8* target, UInt32 side, UInt64 constant,
                 SInt64 xFirst, SInt64 xLast, SInt64 yFirst, SInt64 yLast, UInt32* kept, BlockScan* scan) {
  bool found = false;
  const MyCpuPath path = myCpuPath();
  const size_t columns = size_t(xLast - xFirst);
  // thread_local, so each thread keeps its own buffer and reuses its storage while the width does
  // not grow.
  thread_local std::vector<UInt64> sads;
  sads.resize(columns);
  for (SInt64 y0 = yFirst; y0 < yLast; ++y0) {
    // The frame row is offset by xFirst, so sads[k] belongs to origin (xFirst + k, y0).
    rowSads(frame + size_t(y0) * rowBytes + xFirst, rowBytes, target, side, columns, path, sads.data());
    for (SInt64 x0 = xFirst; x0 < xLast; ++x0) {
      // Adds the clamp constant and truncates to 32 bits, the wrapping the declaration describes.
      const UInt32 score = UInt32(constant + sads[size_t(x0 - xFirst)]);
      if constexpr (kKeep) kept[size_t(y0 - yFirst) * columns + size_t(x0 - xFirst)] = score;
      // The first origin is taken unconditionally; any strictly lower score takes over and resets
      // ties to 0.
      if (!found || score < scan->best) {
        *scan = BlockScan{score, x0, y0, 0};
        found = true;
      } else if (score == scan->best) {
        if (std::llabs(x0 - scan->x) > 1 || std::llabs(y0 - scan->y) > 1) ++scan->ties;
        scan->x = x0;
        scan->y = y0;
      }
    }
  }
}

}  // namespace

// sum |(f - fm) - (b - rm)| = sum |f - b'|,  b' = b - rm + fm. With b'
// clamped to 0..255 into c, |f - b'| = |f - c| + |b' - c| for every byte f,
// so the score is a plain byte SAD against c plus a constant: exact, and the
// form the processor's SAD instruction computes.
bool myScanBlockOrigins(const UInt8* block, const UInt8* frame, UInt32 rowBytes, UInt32 side,
                        SInt32 refMean, SInt32 frameMean, SInt64 xFirst, SInt64 xLast,
                        SInt64 yFirst, SInt64 yLast, BlockScan* scan, UInt32 exclusion) {
  *scan = BlockScan{};
  // An empty range returns false with scan left at its defaults.
  if (xFirst >= xLast || yFirst >= yLast) return false;
  // Every score is kept only when the runner-up is wanted.
  thread_local std::vector<UInt32> scores;
  const SInt64 columns = xLast - xFirst;
  UInt32* kept = nullptr;
  if (exclusion != 0) {
    scores.resize(size_t(columns) * size_t(yLast - yFirst));
    kept = scores.data();
  }
  // The reference block is moved by the difference of means; refMean 100 and frameMean 110 give
  // +10.
  const SInt64 shift = SInt64(frameMean) - SInt64(refMean);
  thread_local std::vector<UInt8> clamped;
  clamped.resize(size_t(side) * side);
  UInt64 constant = 0;
  for (size_t k = 0; k < clamped.size(); ++k) {
    const SInt64 target = SInt64(block[k]) + shift;
    const SInt64 c = clampTo(target, 0, 255);
    clamped[k] = UInt8(c);
    // Worked example: block byte 250 with shift +10 gives target 260, clamped 255, and constant
    // gains 5; any frame byte f ≤ 255 then has |f − 260| = |f − 255| + 5.
    constant += UInt64(target > c ? target - c : c - target);
  }
  // Separate instantiations keep the kept-score store out of the hot loop when no runner-up is
  // wanted.
  if (kept != nullptr)
    scanOrigins<true>(frame, rowBytes, clamped.data(), side, constant, xFirst, xLast, yFirst, yLast, kept, scan);
  else
    scanOrigins<false>(frame, rowBytes, clamped.data(), side, constant, xFirst, xLast, yFirst, yLast, nullptr, scan);
  // A second pass over the kept scores skips origins within exclusion of the best in both x and y
  // (a square of side 2e + 1); the rest give runnerUp its minimum, which stays 0xFFFFFFFF if all
  // are skipped.
  if (exclusion != 0) {
    const SInt64 e = exclusion;
    for (SInt64 y0 = yFirst; y0 < yLast; ++y0) {
      const UInt32* row = kept + size_t(y0 - yFirst) * size_t(columns);
      const bool rowNear = std::llabs(y0 - scan->y) <= e;
      for (SInt64 x0 = xFirst; x0 < xLast; ++x0) {
        if (rowNear && std::llabs(x0 - scan->x) <= e) continue;
        const UInt32 score = row[x0 - xFirst];
        if (score < scan->runnerUp) scan->runnerUp = score;
      }
    }
  }
  return true;
}

namespace {

// The search of both compare entry points.
SInt32 compareBlock(const UInt8* block, const UInt8* frame, UInt32 width, UInt32 height,
                    UInt32 rowBytes, UInt32 blockSize, SInt32 refMean, SInt32 frameMean,
                    float maxMeanDifference, float cx, float cy, float* bestX, float* bestY,
                    UInt32 exclusion, UInt32* runnerUp) {
  *bestX = cx;
  *bestY = cy;
  // Preset so that each -1 return leaves no runner-up and (cx, cy) as the best position.
  if (runnerUp != nullptr) *runnerUp = 0xFFFFFFFFu;
  // The cap keeps R, S and S × S well inside 64 bits.
  if (blockSize == 0 || blockSize > 0x00FFFFFFu) return -1;
  const SInt64 xc = saturateRound<SInt32>(cx), yc = saturateRound<SInt32>(cy);
  // R is the search radius and S the block side; blockSize 1 gives R 64 and S 32.
  const SInt64 R = 64 * SInt64(blockSize), S = 32 * SInt64(blockSize);
  if (R > xc || xc + R > SInt64(width) || R > yc || yc + R > SInt64(height)) return -1;
  BlockScan scan;
  // Origins run from xc − R up to, but not including, xc + R − S; with blockSize 1 and xc 100 that
  // is origins 36..131, so 96 per row over 96 rows. A best score above S × S × maxMeanDifference,
  // a per-pixel limit, counts as no match.
  if (!myScanBlockOrigins(block, frame, rowBytes, UInt32(S), refMean, frameMean, xc - R,
                          xc + R - S, yc - R, yc + R - S, &scan,
                          runnerUp != nullptr ? exclusion : 0) ||
      float(scan.best) > float(S * S) * maxMeanDifference)
    return -1;
  if (runnerUp != nullptr) *runnerUp = scan.runnerUp;
  *bestX = float(scan.x + S / 2);
  *bestY = float(scan.y + S / 2);
  // A far tie returns -2 only after the position is set, so the caller still gets the last
  // equal-scoring origin's centre.
  if (scan.ties != 0) return -2;
  // Scores above INT32_MAX saturate, so they cannot be read as the negative codes.
  return scan.best > 0x7FFFFFFFu ? 0x7FFFFFFF : SInt32(scan.best);
}

}  // namespace

// A step is |p − q| between pixels d apart along a row or a column; only a strictly larger value
// replaces the best, and rows are scanned before columns, so on equal steps the earliest row wins.
void findMaxMono8Gradient(const UInt8* frame, UInt32 width, UInt32 height, UInt32 rowBytes,
                          SInt32 d, SInt32 mode, float x, float y, SInt32* dx, SInt32* dy) {
  *dx = 0;
  *dy = 0;
  // A nonpositive distance or an empty frame leaves (0, 0).
  if (d <= 0 || width == 0 || height == 0) return;
  const SInt64 W = width, H = height;
  const SInt64 xc = saturateRound<SInt32>(x), yc = saturateRound<SInt32>(y);
  SInt64 r0, r1, c0, c1;
  // Mode 1 uses ±64 pixels around the rounded point, clamped to the frame; yc 30 with H 480 gives
  // rows 0..94.
  if (mode == 1) {
    r0 = yc - 64 > 0 ? yc - 64 : 0;
    r1 = yc + 64 < H - 1 ? yc + 64 : H - 1;
    c0 = xc - 64 > 0 ? xc - 64 : 0;
    c1 = xc + 64 < W - 1 ? xc + 64 : W - 1;
  } else {
    // Other modes keep 32-pixel margins; H of 32 or less gives r1 32, an empty row span.
    r0 = 32;
    r1 = H > 32 ? H - 32 : 32;
    c0 = 32;
    c1 = W > 32 ? W - 32 : 32;
  }
  // When neither span is longer than d there is nothing to measure.
  if (r1 - r0 <= d && c1 - c0 <= d) return;

  // Selected rows and columns never reach outside the frame.
  const SInt64 rowFirst = r0 < 0 ? 0 : r0, rowLast = r1 > H - 1 ? H - 1 : r1;
  const SInt64 colFirst = c0 < 0 ? 0 : c0, colLast = c1 > W - 1 ? W - 1 : c1;
  int best = 0;
  SInt64 bestDx = 0, bestDy = 0;
  if (r1 - r0 > d) {
    for (SInt64 r = rowFirst; r <= rowLast; ++r) {
      const UInt8* row = frame + size_t(r) * rowBytes;
      int rowMax = 0;
      SInt64 at = 0;
      // Within a row the columns run from 32 to W − d − 33 whatever the window, so each pair (c, c
      // + d) stays at least 32 pixels from both edges.
      for (SInt64 c = 32; c <= W - d - 33; ++c) {
        const int v = std::abs(int(row[c]) - int(row[c + d]));
        if (v > rowMax) {
          rowMax = v;
          at = c;
        }
      }
      if (rowMax > best) {
        best = rowMax;
        // The offset points at the middle of the pair: d 4, at 100 and xc 90 give dx 12.
        bestDx = at + d / 2 - xc;
        bestDy = r - yc;
      }
    }
  }
  if (c1 - c0 > d) {
    for (SInt64 c = colFirst; c <= colLast; ++c) {
      int colMax = 0;
      SInt64 at = 0;
      for (SInt64 r = 32; r <= H - d - 33; ++r) {
        const int v = std::abs(int(frame[size_t(r) * rowBytes + c]) -
                               int(frame[size_t(r + d) * rowBytes + c]));
        if (v > colMax) {
          colMax = v;
          at = r;
        }
      }
      if (colMax > best) {
        best = colMax;
        bestDx = c - xc;
        bestDy = at + d / 2 - yc;
      }
    }
  }
  *dx = SInt32(clampTo(bestDx, INT32_MIN, INT32_MAX));
  *dy = SInt32(clampTo(bestDy, INT32_MIN, INT32_MAX));
}

SInt32 myExtract32BlockPixels(const UInt8* frame, UInt8* block, UInt32 width, UInt32 height,
                              UInt32 rowBytes, UInt32 blockSize, double minContrast, float cx,
                              float cy) {
  if (blockSize == 0 || blockSize > 0x00FFFFFFu) return -1;
  const UInt32 side = 32 * blockSize;
  const float h = float(side / 2);
  // Written as "inside" tests so a NaN position is refused too.
  if (!(h <= cx && cx + h <= float(width) && h <= cy && cy + h <= float(height))) return -1;
  // The top-left corner is the truncated cx − h: blockSize 1 and cx 100.7 give h 16, x0 84, and
  // columns 84..115.
  const UInt32 x0 = saturateTrunc<UInt32>(double(cx) - double(h));
  const UInt32 y0 = saturateTrunc<UInt32>(double(cy) - double(h));
  // Integer re-check after truncation, done in 64 bits so x0 + side cannot wrap.
  if (UInt64(x0) + side > width || UInt64(y0) + side > height) return -1;
  int lo = 255, hi = 0;
  for (UInt32 j = 0; j < side; ++j) {
    const UInt8* src = frame + size_t(y0 + j) * rowBytes + x0;
    UInt8* dst = block + size_t(j) * side;
    for (UInt32 i = 0; i < side; ++i) {
      const int p = src[i];
      dst[i] = UInt8(p);
      lo = p < lo ? p : lo;
      hi = p > hi ? p : hi;
    }
  }
  // The contrast test comes after the copy, so a -16 result still leaves the block filled.
  return double(hi - lo) < minContrast ? -16 : 0;
}

SInt32 myCompare32BlockPixels(const UInt8* block, const UInt8* frame, UInt32 width, UInt32 height,
                              UInt32 rowBytes, UInt32 blockSize, SInt32 refMean, SInt32 frameMean,
                              float maxMeanDifference, float cx, float cy, float* bestX,
                              float* bestY, UInt32 exclusion, UInt32* runnerUp) {
  return compareBlock(block, frame, width, height, rowBytes, blockSize, refMean, frameMean,
                      maxMeanDifference, cx, cy, bestX, bestY, exclusion, runnerUp);
}

SInt32 myAltivecCompare32BlockPixels(const UInt8* block, const UInt8* frame, UInt32 width,
                                     UInt32 height, UInt32 rowBytes, UInt32 blockSize,
                                     SInt32 refMean, SInt32 frameMean, float maxMeanDifference,
                                     float cx, float cy, UInt8 /*prefetchFlag*/, float* bestX,
                                     float* bestY, UInt32 exclusion, UInt32* runnerUp) {
  // prefetchFlag is dropped, and both entry points run the same compareBlock.
  return compareBlock(block, frame, width, height, rowBytes, blockSize, refMean, frameMean,
                      maxMeanDifference, cx, cy, bestX, bestY, exclusion, runnerUp);
}
