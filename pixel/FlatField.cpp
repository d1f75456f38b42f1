#include "pixel/FlatField.h"

#include "pixel/BayerPlanes.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/BayerPhase.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/kernels/LowLevel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define SKYLOOM_FLAT_AVX2 1
#endif

namespace {

// ---- factors

inline FlattenedFrame8Bit fixedFactor(double mean, UInt32 sample) {
  return (mean > 0.0 && sample > 0) ? X2Fix(mean / double(sample)) : fixed1;
}

inline FlattenedFrame16Bit floatFactor(double mean, UInt32 sample) {
  return (mean > 0.0 && sample > 0) ? float(mean / double(sample)) : 1.0f;
}

inline double meanOf(UInt64 sum, UInt64 count) {
  return count == 0 ? 0.0 : double(sum) / double(count);
}

template <typename S, typename F, typename Make>
void buildMono(const S* flat, F* factors, UInt32 width, UInt32 height, Make make) {
  const size_t count = size_t(width) * height;
  UInt64 sum = 0;  // 64 bits: exact for any frame size
  for (size_t i = 0; i < count; ++i) sum += flat[i];
  const double mean = meanOf(sum, count);
  for (size_t i = 0; i < count; ++i) factors[i] = make(mean, flat[i]);
}

enum { kRed = 0, kGreen = 1, kBlue = 2 };

inline int mosaicColour(MyBayerFamily family, UInt32 startRowFlag, UInt32 row, UInt32 col) {
  const MyBayerPhase phase = myBayerPhase(family != kMyBayerFamilyRGGB, startRowFlag);
  if (phase.green(col, row)) return kGreen;
  return phase.redRow(row) ? kRed : kBlue;
}

template <typename S, typename F, typename Make>
void buildMosaic(const S* flat, F* factors, UInt32 width, UInt32 height, MyBayerFamily family,
                 UInt32 startRowFlag, Make make) {
  UInt64 sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
  for (UInt32 r = 0; r < height; ++r) {
    const S* row = flat + size_t(r) * width;
    for (UInt32 c = 0; c < width; ++c) {
      const int k = mosaicColour(family, startRowFlag, r, c);
      sum[k] += row[c];
      ++count[k];
    }
  }
  const double mean[3] = {meanOf(sum[0], count[0]), meanOf(sum[1], count[1]),
                          meanOf(sum[2], count[2])};
  for (UInt32 r = 0; r < height; ++r) {
    const S* row = flat + size_t(r) * width;
    F* out = factors + size_t(r) * width;
    for (UInt32 c = 0; c < width; ++c) out[c] = make(mean[mosaicColour(family, startRowFlag, r, c)], row[c]);
  }
}

// ---- application

// Fixed-length blocks let the cheap vectoriser handle the body.
constexpr UInt32 kBlock = 32;

// The 16.16 product of p (as p x 65536) and f is exactly p x f; the sample
// becomes 255 when that exceeds 254 x 65536, else its integer part. Factors
// above 254.0 + 1/65536 saturate any non-zero sample, so clamping them there
// keeps the product in 32 bits; a negative factor gives 0.
constexpr UInt32 kLimit8 = 254u * 65536u;
constexpr SInt32 kFactorCap8 = SInt32(kLimit8 + 1);

inline UInt8 flatten8(UInt8 p, FlattenedFrame8Bit f) {
  const UInt32 fc = UInt32(f < 0 ? 0 : (f > kFactorCap8 ? kFactorCap8 : f));
  const UInt32 r = UInt32(p) * fc;
  return r > kLimit8 ? UInt8(255) : UInt8(r >> 16);
}

#if defined(__SSE2__)
// Eight samples in 16-bit lanes with the factors of `a` (samples 0-3) and `b`
// (4-7). With f = fi x 65536 + ff and 0 <= fi <= 254, p x f has the integer
// part p x fi + (p x ff) >> 16 and the fraction (p x ff) & 0xFFFF, all within
// 16 bits; the same result as flatten8.
inline __m128i flatten8Lanes(__m128i p, __m128i a, __m128i b) {
  const __m128i fi = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
  const __m128i ff = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                     _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i v255 = _mm_set1_epi16(255);
  const __m128i v254 = _mm_set1_epi16(254);
  const __m128i whole = _mm_add_epi16(_mm_mullo_epi16(p, fi), _mm_mulhi_epu16(p, ff));
  const __m128i fraction = _mm_mullo_epi16(p, ff);
  // whole + (fraction != 0) > 254 says p x f > 254.0
  const __m128i roundedUp = _mm_add_epi16(_mm_add_epi16(whole, ones), _mm_cmpeq_epi16(fraction, zero));
  const __m128i fits = _mm_cmpeq_epi16(_mm_subs_epu16(roundedUp, v254), zero);
  __m128i out = _mm_or_si128(_mm_and_si128(fits, whole), _mm_andnot_si128(fits, v255));
  const __m128i big = _mm_cmpgt_epi16(fi, v254);
  const __m128i bigOut = _mm_andnot_si128(_mm_cmpeq_epi16(p, zero), v255);
  out = _mm_or_si128(_mm_and_si128(big, bigOut), _mm_andnot_si128(big, out));
  return _mm_andnot_si128(_mm_cmplt_epi16(fi, zero), out);
}
#endif

inline UInt16 flatten16(UInt16 p, FlattenedFrame16Bit f) {
  float v = f * float(p);
  v = v > 0.0f ? v : 0.0f;           // negative and NaN products give 0
  v = v > 65534.0f ? 65535.0f : v;
  return UInt16(SInt32(v));
}

#if defined(SKYLOOM_FLAT_AVX2)
// The vector forms of flatten8 on 32-bit lanes: with f clamped to
// [0, kFactorCap8] the product p x f fits 32 bits unsigned and its upper 16
// bits are the integer part. A product above kLimit8 has an integer part of
// 254 or more; adding 1 there makes it 255 or more, which the unsigned
// saturating narrowing to bytes turns into 255.

__attribute__((target("avx2"))) inline __m256i flatten8x8(const UInt8* image, const FlattenedFrame8Bit* factors) {
  const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(image)));
  __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(factors));
  f = _mm256_min_epi32(_mm256_max_epi32(f, _mm256_setzero_si256()), _mm256_set1_epi32(kFactorCap8));
  // Products above kLimit8 + 1 all give 255: below that they compare as
  // signed numbers, which is all AVX2 compares.
  const __m256i prod = _mm256_min_epu32(_mm256_mullo_epi32(p, f), _mm256_set1_epi32(kFactorCap8));
  return _mm256_sub_epi32(_mm256_srli_epi32(prod, 16), _mm256_cmpgt_epi32(prod, _mm256_set1_epi32(SInt32(kLimit8))));
}

// flatten8x8 for factors known to lie in [0, 128.0): p x f is then below
// 2^31, so the clamps go and the signed compare is exact on the product
// itself. Typical flats give factors near 1.0, so nearly every step of a
// frame takes this form; it does about two thirds of the work of the other.
__attribute__((target("avx2"))) inline __m256i flatten8x8InRange(const UInt8* image, __m256i f) {
  const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(image)));
  const __m256i prod = _mm256_mullo_epi32(p, f);
  return _mm256_sub_epi32(_mm256_srli_epi32(prod, 16), _mm256_cmpgt_epi32(prod, _mm256_set1_epi32(SInt32(kLimit8))));
}

// A frame arrives cold and its factors (four bytes a sample) have left the
// nearer caches since the frame before: both are asked for well ahead, the
// frame 4 KB on, the factors 8 KB on (`lines` cache lines of them).
inline void prefetchAhead(const UInt8* image, const FlattenedFrame8Bit* factors, int lines) {
  _mm_prefetch(reinterpret_cast<const char*>(image + 4096), _MM_HINT_T0);
  for (int k = 0; k < lines; ++k) _mm_prefetch(reinterpret_cast<const char*>(factors + 2048 + 16 * k), _MM_HINT_T0);
}

// AVX2: 32 samples a step, four lanes of eight packed to bytes at once. A
// step whose 32 factors all lie in [0, 128.0) (no bit above bit 22 set in
// any) takes the short form.
__attribute__((target("avx2"))) UInt32 applyRun8AVX2(UInt8* __restrict image,
                                                      const FlattenedFrame8Bit* __restrict factors,
                                                      UInt32 count) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i outOfRange = _mm256_set1_epi32(SInt32(0xFF800000u));
  UInt32 i = 0;
  for (; i + 32 <= count; i += 32) {
    prefetchAhead(image + i, factors + i, 2);
    const __m256i* f = reinterpret_cast<const __m256i*>(factors + i);
    const __m256i f0 = _mm256_loadu_si256(f), f1 = _mm256_loadu_si256(f + 1);
    const __m256i f2 = _mm256_loadu_si256(f + 2), f3 = _mm256_loadu_si256(f + 3);
    __m256i a, b, c, d;
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(f0, f1), _mm256_or_si256(f2, f3)), outOfRange)) {
      a = flatten8x8InRange(image + i, f0);
      b = flatten8x8InRange(image + i + 8, f1);
      c = flatten8x8InRange(image + i + 16, f2);
      d = flatten8x8InRange(image + i + 24, f3);
    } else {
      a = flatten8x8(image + i, factors + i);
      b = flatten8x8(image + i + 8, factors + i + 8);
      c = flatten8x8(image + i + 16, factors + i + 16);
      d = flatten8x8(image + i + 24, factors + i + 24);
    }
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d)), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + i), bytes);
  }
  return i;
}

// GCC 12 takes the undefined source operand inside these AVX-512 intrinsics
// for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) inline __m128i flatten8x16(const UInt8* image,
                                                                       const FlattenedFrame8Bit* factors) {
  const __m512i p = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(image)));
  __m512i f = _mm512_loadu_si512(factors);
  f = _mm512_min_epi32(_mm512_max_epi32(f, _mm512_setzero_si512()), _mm512_set1_epi32(kFactorCap8));
  const __m512i prod = _mm512_mullo_epi32(p, f);
  const __mmask16 over = _mm512_cmpgt_epu32_mask(prod, _mm512_set1_epi32(SInt32(kLimit8)));
  const __m512i whole = _mm512_srli_epi32(prod, 16);
  return _mm512_cvtusepi32_epi8(_mm512_mask_add_epi32(whole, over, whole, _mm512_set1_epi32(1)));
}

// AVX-512: 64 samples a step, sixteen to a register, each narrowed to bytes
// with unsigned saturation.
__attribute__((target("avx512f,avx512bw"))) UInt32 applyRun8AVX512(UInt8* __restrict image,
                                                                     const FlattenedFrame8Bit* __restrict factors,
                                                                     UInt32 count) {
  UInt32 i = 0;
  for (; i + 64 <= count; i += 64) {
    prefetchAhead(image + i, factors + i, 4);
    for (UInt32 k = i; k < i + 64; k += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(image + k), flatten8x16(image + k, factors + k));
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// AVX2: flatten16 on eight samples at a time, in single precision as the plain
// form: max(v, 0) turns NaN and negative products into 0.
__attribute__((target("avx2"))) UInt32 applyRun16AVX2(UInt16* __restrict image,
                                                       const FlattenedFrame16Bit* __restrict factors,
                                                       UInt32 count) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 limit = _mm256_set1_ps(65534.0f);
  const __m256 top = _mm256_set1_ps(65535.0f);
  UInt32 i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i out[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i p =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i + 8 * k)));
      __m256 v = _mm256_mul_ps(_mm256_loadu_ps(factors + i + 8 * k), _mm256_cvtepi32_ps(p));
      v = _mm256_max_ps(v, zero);
      v = _mm256_blendv_ps(v, top, _mm256_cmp_ps(v, limit, _CMP_GT_OQ));
      out[k] = _mm256_cvttps_epi32(v);
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + i), packed);
  }
  return i;
}
#endif

void applyRun8(UInt8* __restrict image, const FlattenedFrame8Bit* __restrict factors,
               UInt32 count) {
  UInt32 i = 0;
  [[maybe_unused]] const MyCpuPath path = myCpuPath();
#if defined(SKYLOOM_FLAT_AVX2)
  if (path >= kMyCpuPathAVX512) i = applyRun8AVX512(image, factors, count);
  if (path >= kMyCpuPathAVX2) i += applyRun8AVX2(image + i, factors + i, count - i);
#endif
#if defined(__SSE2__)
  if (path >= kMyCpuPathSSE2) {
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i));
    const __m128i* f = reinterpret_cast<const __m128i*>(factors + i);
    const __m128i lo = flatten8Lanes(_mm_unpacklo_epi8(p, zero), _mm_loadu_si128(f),
                                     _mm_loadu_si128(f + 1));
    const __m128i hi = flatten8Lanes(_mm_unpackhi_epi8(p, zero), _mm_loadu_si128(f + 2),
                                     _mm_loadu_si128(f + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i), _mm_packus_epi16(lo, hi));
  }
  }
#endif
  for (; i < count; ++i) image[i] = flatten8(image[i], factors[i]);
}

void applyRun16(UInt16* __restrict image, const FlattenedFrame16Bit* __restrict factors,
                UInt32 count) {
  UInt32 i = 0;
#if defined(SKYLOOM_FLAT_AVX2)
  if (myCpuPath() >= kMyCpuPathAVX2) i = applyRun16AVX2(image, factors, count);
#endif
  for (; i + kBlock <= count; i += kBlock) {
    UInt16* im = image + i;
    const FlattenedFrame16Bit* f = factors + i;
    for (UInt32 k = 0; k < kBlock; ++k) im[k] = flatten16(im[k], f[k]);
  }
  for (; i < count; ++i) image[i] = flatten16(image[i], factors[i]);
}

}  // namespace

void myCreateFlattenedFrameMono8Bit(const UInt8* flat, FlattenedFrame8Bit* factors, UInt32 width,
                                    UInt32 height, UInt8) {
  buildMono(flat, factors, width, height, fixedFactor);
}

void myCreateBayerFlattenedFrameRGGB8Bit(const UInt8* flat, FlattenedFrame8Bit* factors,
                                         UInt32 width, UInt32 height, UInt32 startRowFlag,
                                         UInt8) {
  buildMosaic(flat, factors, width, height, kMyBayerFamilyRGGB, startRowFlag, fixedFactor);
}

void myCreateBayerFlattenedFrameBGGR8Bit(const UInt8* flat, FlattenedFrame8Bit* factors,
                                         UInt32 width, UInt32 height, UInt32 startRowFlag,
                                         UInt8) {
  buildMosaic(flat, factors, width, height, kMyBayerFamilyBGGR, startRowFlag, fixedFactor);
}

void myCreateFlattenedFrameMono16Bit(const UInt16* flat, FlattenedFrame16Bit* factors,
                                     UInt32 width, UInt32 height) {
  buildMono(flat, factors, width, height, floatFactor);
}

void myCreateBayerFlattenedFrameRGGB16Bit(const UInt16* flat, FlattenedFrame16Bit* factors,
                                          UInt32 width, UInt32 height, UInt32 startRowFlag) {
  buildMosaic(flat, factors, width, height, kMyBayerFamilyRGGB, startRowFlag, floatFactor);
}

void myCreateBayerFlattenedFrameBGGR16Bit(const UInt16* flat, FlattenedFrame16Bit* factors,
                                          UInt32 width, UInt32 height, UInt32 startRowFlag) {
  buildMosaic(flat, factors, width, height, kMyBayerFamilyBGGR, startRowFlag, floatFactor);
}

void myAltivecFlattenFrame8Bit(UInt8* image, const FlattenedFrame8Bit* factors, UInt32 count,
                               UInt8) {
  applyRun8(image, factors, count);
}

void myAltivecFlattenFrame16Bit(UInt16* image, const FlattenedFrame16Bit* factors, UInt32 count,
                                UInt8) {
  applyRun16(image, factors, count);
}

void myFlattenFrame8Bit(UInt8* image, const FlattenedFrame8Bit* factors, UInt32 count,
                        UInt8 altivecFlag, UInt8 prefetchFlag) {
  if (altivecFlag == 1 && myIsBuffer16ByteAligned(image) == 1 &&
      myIsBuffer16ByteAligned(factors) == 1) {
    myAltivecFlattenFrame8Bit(image, factors, count, prefetchFlag);
    return;
  }
  applyRun8(image, factors, count);
}

void myFlattenFrame16Bit(UInt16* image, const FlattenedFrame16Bit* factors, UInt32 count,
                         UInt8 altivecFlag, UInt8 prefetchFlag) {
  if (altivecFlag == 1 && myIsBuffer16ByteAligned(image) == 1 &&
      myIsBuffer16ByteAligned(factors) == 1) {
    myAltivecFlattenFrame16Bit(image, factors, count, prefetchFlag);
    return;
  }
  applyRun16(image, factors, count);
}
