// Counting the rows of a Mono8 frame into a 256-bin histogram. The plain
// build of the counting and its AVX2 build both include this, and each keeps
// a copy of its own (internal linkage), compiled for its own vector unit: no
// routine of the AVX2 build can stand in for one of the other.
#pragma once
#include "platform/coreservices/MacTypes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Counts the rows: the eight values from `base` on into window[8], the others
// into the lanes. Each vector of pixels that holds only window values is
// counted in byte counters that live in registers and take at most 255
// vectors before their sums go to window[]; any other vector, and each row's
// last pixels, go to the lanes.
template <class V>
void countRows(const UInt8* buffer, UInt32 height, UInt32 rowBytes, UInt32 counted, UInt8 base, Lanes& lanes,
               UInt64 window[8]) {
  using Vec = typename V::Vec;
  constexpr UInt32 kStep = sizeof(Vec);
  const Vec from = V::set1(char(base)), zero = V::set1(0);
  for (UInt32 r = 0; r < height; ++r) {
    const UInt8* row = buffer + size_t(r) * rowBytes;
    UInt32 i = 0;
    while (i + kStep <= counted) {
      // The counters by name, so that they stay in registers.
      Vec a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
      for (UInt32 steps = 0; steps < 255 && i + kStep <= counted; i += kStep) {
        const Vec d = V::sub(V::load(row + i), from);
        if (!V::allBelow8(d)) {
          countInLanes(row, i, i + kStep, lanes);
          continue;
        }
        // An equal lane is all ones: taking it away counts one.
        a0 = V::sub(a0, V::equal(d, zero));
        a1 = V::sub(a1, V::equal(d, V::set1(1)));
        a2 = V::sub(a2, V::equal(d, V::set1(2)));
        a3 = V::sub(a3, V::equal(d, V::set1(3)));
        a4 = V::sub(a4, V::equal(d, V::set1(4)));
        a5 = V::sub(a5, V::equal(d, V::set1(5)));
        a6 = V::sub(a6, V::equal(d, V::set1(6)));
        a7 = V::sub(a7, V::equal(d, V::set1(7)));
        ++steps;
      }
      const Vec sums[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
      for (int k = 0; k < 8; ++k) window[k] += V::sum(sums[k]);
    }
    countInLanes(row, i, counted, lanes);
  }
}

struct Sse2 {
  using Vec = __m128i;
  static Vec set1(char c) { return _mm_set1_epi8(c); }
  static Vec load(const UInt8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Vec sub(Vec a, Vec b) { return _mm_sub_epi8(a, b); }
  static Vec equal(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static bool allBelow8(Vec d) {
    const Vec top = _mm_set1_epi8(7);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, top), top)) == 0xFFFF;
  }
  static UInt64 sum(Vec a) {
    const __m128i s = _mm_sad_epu8(a, _mm_setzero_si128());
    return UInt64(_mm_cvtsi128_si64(s)) + UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  }
};

#if defined(__AVX2__)
struct Avx2 {
  using Vec = __m256i;
  static Vec set1(char c) { return _mm256_set1_epi8(c); }
  static Vec load(const UInt8* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
  static Vec equal(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static bool allBelow8(Vec d) {
    const Vec top = _mm256_set1_epi8(7);
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(d, top), top)) == -1;
  }
  static UInt64 sum(Vec a) {
    const __m256i s = _mm256_sad_epu8(a, _mm256_setzero_si256());
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return UInt64(_mm_cvtsi128_si64(h)) + UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h)));
  }
};
#endif
#endif

}  // namespace

#if defined(__x86_64__)
// countRows in the AVX2 build, 32 pixels a step: called only on processors
// that have AVX2.
void skyloomCountRowsAVX2(const UInt8* buffer, UInt32 height, UInt32 rowBytes, UInt32 counted, UInt8 base,
                          Lanes& lanes, UInt64 window[8]);
#endif
