#include "pixel/FlatField.h"

#include <algorithm>
#include <cstring>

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
// The result from the product's integer part `whole` (below 2^15) and its
// fraction: whole, or 255 where whole + (fraction != 0) > 254.
inline __m128i settle8(__m128i whole, __m128i fraction) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i roundedUp = _mm_add_epi16(_mm_add_epi16(whole, _mm_set1_epi16(1)), _mm_cmpeq_epi16(fraction, zero));
  const __m128i fits = _mm_cmpeq_epi16(_mm_subs_epu16(roundedUp, _mm_set1_epi16(254)), zero);
  return _mm_or_si128(_mm_and_si128(fits, whole), _mm_andnot_si128(fits, _mm_set1_epi16(255)));
}

// Eight samples in 16-bit lanes with the factors' integer parts `fi` and
// fractions `ff` (flatten8Lanes takes them from 32-bit factors, `a` for
// samples 0-3 and `b` for 4-7). With f = fi x 65536 + ff and 0 <= fi <= 254,
// p x f has the integer part p x fi + (p x ff) >> 16 and the fraction
// (p x ff) & 0xFFFF, all within 16 bits; the same result as flatten8.
inline __m128i flatten8Parts(__m128i p, __m128i fi, __m128i ff) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i v255 = _mm_set1_epi16(255);
  const __m128i v254 = _mm_set1_epi16(254);
  const __m128i whole = _mm_add_epi16(_mm_mullo_epi16(p, fi), _mm_mulhi_epu16(p, ff));
  __m128i out = settle8(whole, _mm_mullo_epi16(p, ff));
  const __m128i big = _mm_cmpgt_epi16(fi, v254);
  const __m128i bigOut = _mm_andnot_si128(_mm_cmpeq_epi16(p, zero), v255);
  out = _mm_or_si128(_mm_and_si128(big, bigOut), _mm_andnot_si128(big, out));
  return _mm_andnot_si128(_mm_cmplt_epi16(fi, zero), out);
}

inline __m128i flatten8Lanes(__m128i p, __m128i a, __m128i b) {
  const __m128i fi = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
  const __m128i ff = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                     _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  return flatten8Parts(p, fi, ff);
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

// ---- the narrow copy

// Layout: one SInt32 a block, the block's base or kWideBlock, padded to 64
// bytes; then one UInt16 a sample, the low half of its factor (its fraction
// in 16.16). A block's factors lie within 65535 at or above its base, so the
// integer part is the base's, or one more where the fraction is below the
// base's (the sum wrapped). The builder takes the base that leaves the least
// work: most flats' blocks fit one of two forms in which no sample needs the
// wrap test, marked by the base's low half.
//   0x0000, `kOneWhole`: every factor has the base's integer part.
//   0x8000, `kCentred`: the factors lie in [i - 0.5, i + 0.5) for the integer
//   i one above the base's: each is i + its low half taken as signed.
// Any other base: the wrap test on each sample (`kCarry`).
constexpr SInt32 kWideBlock = -1;
// A narrow block's factors lie in [0, 128.0): p x f stays below 2^31 and the
// integer part below 128, so p x that integer part fits 15 bits.
constexpr SInt32 kNarrowFactorEnd = 128 << 16;

// Where the one integer part is 1, as in most blocks of a flat, the forms
// take the sample itself for p x 1 (kOneWholeOfOne, kCentredOnOne).
enum NarrowForm { kCarry, kOneWhole, kOneWholeOfOne, kCentred, kCentredOnOne };
constexpr bool isCentred(NarrowForm form) { return form == kCentred || form == kCentredOnOne; }
constexpr bool isOfOne(NarrowForm form) { return form == kOneWholeOfOne || form == kCentredOnOne; }
inline NarrowForm narrowForm(UInt32 base) {
  const UInt32 low = base & 0xFFFF, high = base >> 16;
  if (low == 0) return high == 1 ? kOneWholeOfOne : kOneWhole;
  if (low == 0x8000) return high == 0 ? kCentredOnOne : kCentred;
  return kCarry;
}
// The integer part the one-whole forms multiply by.
inline UInt32 narrowWhole(UInt32 base) { return (base >> 16) + (isCentred(narrowForm(base)) ? 1 : 0); }

// The base for a block of factors in [least, most], both in [0, 128.0) and
// at most 65535 apart.
inline SInt32 narrowBase(SInt32 least, SInt32 most) {
  const SInt32 whole = least & ~0xFFFF;
  if (most - whole <= 0xFFFF) return whole;
  const SInt32 centred = ((least - 0x8000) & ~0xFFFF) + 0x8000;
  if (least >= 0x8000 && most - centred <= 0xFFFF) return centred;
  return least;
}

inline UInt32 narrowBlocks(UInt32 count) { return (count + kMyNarrowFlatBlock - 1) / kMyNarrowFlatBlock; }
inline size_t narrowBasesBytes(UInt32 count) { return (size_t(narrowBlocks(count)) * 4 + 63) & ~size_t(63); }
inline size_t narrowOffsetInBlock(UInt32 count) { return (size_t(count) * 4 + 16 + 63) & ~size_t(63); }

inline UInt8 flatten8Narrow(UInt8 p, UInt32 base, UInt16 fraction) {
  const UInt32 f = (base & 0xFFFF0000u) + (fraction < (base & 0xFFFF) ? 65536u : 0u) + fraction;
  const UInt32 r = UInt32(p) * f;
  return r > kLimit8 ? UInt8(255) : UInt8(r >> 16);
}

#if defined(__SSE2__)
// 16 samples a step in 16-bit lanes, as flatten8Parts works. The one-whole
// forms take p x f = p x i x 65536 + p x the low half (signed where centred):
// the integer part p x i + its high half, the fraction its low half. Only at
// an integer part of 254 does the fraction change the result, so a step whose
// packed integer parts hold no 254 is done without it.
template <NarrowForm kForm>
UInt32 applyNarrowSSE2(UInt8* __restrict image, const UInt16* __restrict fractions, UInt32 base, UInt32 count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(SInt16(base & 0xFFFF));
  const __m128i highPlus1 = _mm_set1_epi16(SInt16((base >> 16) + 1));
  const __m128i whole = _mm_set1_epi16(SInt16(narrowWhole(base)));
  // The integer part of p x f.
  auto wholeLanes = [&](__m128i p, __m128i ff) {
    if constexpr (kForm == kCarry) {
      // low - ff saturates to 0 where ff >= low: no wrap, the base's integer part
      const __m128i fi = _mm_add_epi16(highPlus1, _mm_cmpeq_epi16(_mm_subs_epu16(low, ff), zero));
      return _mm_add_epi16(_mm_mullo_epi16(p, fi), _mm_mulhi_epu16(p, ff));
    } else {
      const __m128i high = isCentred(kForm) ? _mm_mulhi_epi16(p, ff) : _mm_mulhi_epu16(p, ff);
      return _mm_add_epi16(isOfOne(kForm) ? p : _mm_mullo_epi16(p, whole), high);
    }
  };
  UInt32 i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i));
    const __m128i p0 = _mm_unpacklo_epi8(p, zero), p1 = _mm_unpackhi_epi8(p, zero);
    const __m128i ff0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fractions + i));
    const __m128i ff1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fractions + i + 8));
    const __m128i w0 = wholeLanes(p0, ff0), w1 = wholeLanes(p1, ff1);
    __m128i bytes = _mm_packus_epi16(w0, w1);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(SInt8(254)))) != 0)
      bytes = _mm_packus_epi16(settle8(w0, _mm_mullo_epi16(p0, ff0)), settle8(w1, _mm_mullo_epi16(p1, ff1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i), bytes);
  }
  return i;
}
#endif

#if defined(SKYLOOM_FLAT_AVX2)
// The frame and the copy (two bytes a sample) are asked for 4 KB ahead.
inline void prefetchNarrowAhead(const UInt8* image, const UInt16* fractions) {
  _mm_prefetch(reinterpret_cast<const char*>(image + 4096), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(fractions + 2048), _MM_HINT_T0);
}

// The wide forms spend most of their time on the 32-bit lanes (widening each
// sample twice, a two-part multiply, packing back): the narrow forms work
// sixteen samples to 16-bit lanes. With f = fi x 65536 + ff, p x f has the
// integer part w = p x fi + (p x ff) >> 16 (below 2^15; in the one-whole
// forms fi is the block's and ff signed where centred) and the fraction
// (p x ff) & 0xFFFF. The result is w, but 255 where w is 255 or more, or 254
// with a fraction: w + min(w - 253 saturated at 0, fraction), added with
// signed saturation and packed to bytes with unsigned saturation.
struct NarrowConstantsAVX2 {
  __m256i low, highPlus1, whole;
};

template <NarrowForm kForm>
__attribute__((target("avx2"))) inline __m256i wholeNarrow(__m256i p, __m256i ff, const NarrowConstantsAVX2& k) {
  if constexpr (kForm == kCarry) {
    const __m256i fi =
        _mm256_add_epi16(k.highPlus1, _mm256_cmpeq_epi16(_mm256_subs_epu16(k.low, ff), _mm256_setzero_si256()));
    return _mm256_add_epi16(_mm256_mullo_epi16(p, fi), _mm256_mulhi_epu16(p, ff));
  } else {
    const __m256i high = isCentred(kForm) ? _mm256_mulhi_epi16(p, ff) : _mm256_mulhi_epu16(p, ff);
    return _mm256_add_epi16(isOfOne(kForm) ? p : _mm256_mullo_epi16(p, k.whole), high);
  }
}

__attribute__((target("avx2"))) inline __m256i settleNarrow(__m256i w, __m256i p, __m256i ff) {
  const __m256i fraction = _mm256_mullo_epi16(p, ff);
  return _mm256_adds_epi16(w, _mm256_min_epu16(_mm256_subs_epu16(w, _mm256_set1_epi16(253)), fraction));
}

// A step whose integer parts, packed, hold no 254 is done without the
// fractions: only at 254 does the fraction change the result.
template <NarrowForm kForm>
__attribute__((target("avx2"))) inline void flatten8x32Narrow(UInt8* image, const UInt16* fractions,
                                                                const NarrowConstantsAVX2& k) {
  const __m256i p0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(image)));
  const __m256i p1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(image + 16)));
  const __m256i ff0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fractions));
  const __m256i ff1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fractions + 16));
  const __m256i w0 = wholeNarrow<kForm>(p0, ff0, k), w1 = wholeNarrow<kForm>(p1, ff1, k);
  __m256i bytes = _mm256_packus_epi16(w0, w1);
  if (!_mm256_testz_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(SInt8(254))), _mm256_set1_epi8(-1)))
    bytes = _mm256_packus_epi16(settleNarrow(w0, p0, ff0), settleNarrow(w1, p1, ff1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(image), _mm256_permute4x64_epi64(bytes, 0xD8));
}

// 64 samples a step (a cache line of frame, two of the copy), then 32.
template <NarrowForm kForm>
__attribute__((target("avx2"))) size_t applyNarrowAVX2(UInt8* __restrict image, const UInt16* __restrict fractions,
                                                        UInt32 base, size_t count) {
  const NarrowConstantsAVX2 k{_mm256_set1_epi16(SInt16(base & 0xFFFF)), _mm256_set1_epi16(SInt16((base >> 16) + 1)),
                              _mm256_set1_epi16(SInt16(narrowWhole(base)))};
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    prefetchNarrowAhead(image + i, fractions + i);
    _mm_prefetch(reinterpret_cast<const char*>(fractions + i + 2048 + 32), _MM_HINT_T0);
    flatten8x32Narrow<kForm>(image + i, fractions + i, k);
    flatten8x32Narrow<kForm>(image + i + 32, fractions + i + 32, k);
  }
  if (i + 32 <= count) {
    flatten8x32Narrow<kForm>(image + i, fractions + i, k);
    i += 32;
  }
  return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The AVX2 step on 32 samples to a register, the wrap as a mask. Every step
// takes its fractions: at 32 lanes an instruction, leaving them out where no
// integer part is 254 saved nothing measurable.
template <NarrowForm kForm>
__attribute__((target("avx512f,avx512bw"))) inline __m256i flatten8x32Narrow(const UInt8* image, const UInt16* at,
                                                                              __m512i low, __m512i high,
                                                                              __m512i whole) {
  const __m512i p = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(image)));
  const __m512i ff = _mm512_loadu_si512(at);
  __m512i w;
  if constexpr (kForm == kCarry) {
    const __m512i fi = _mm512_mask_add_epi16(high, _mm512_cmplt_epu16_mask(ff, low), high, _mm512_set1_epi16(1));
    w = _mm512_add_epi16(_mm512_mullo_epi16(p, fi), _mm512_mulhi_epu16(p, ff));
  } else {
    const __m512i fh = isCentred(kForm) ? _mm512_mulhi_epi16(p, ff) : _mm512_mulhi_epu16(p, ff);
    w = _mm512_add_epi16(isOfOne(kForm) ? p : _mm512_mullo_epi16(p, whole), fh);
  }
  const __m512i fraction = _mm512_mullo_epi16(p, ff);
  const __m512i r = _mm512_adds_epi16(w, _mm512_min_epu16(_mm512_subs_epu16(w, _mm512_set1_epi16(253)), fraction));
  return _mm512_cvtusepi16_epi8(r);
}

// 64 samples a step.
template <NarrowForm kForm>
__attribute__((target("avx512f,avx512bw"))) UInt32 applyNarrowAVX512(UInt8* __restrict image,
                                                                       const UInt16* __restrict fractions,
                                                                       UInt32 base, UInt32 count) {
  const __m512i low = _mm512_set1_epi16(SInt16(base & 0xFFFF));
  const __m512i high = _mm512_set1_epi16(SInt16(base >> 16));
  const __m512i whole = _mm512_set1_epi16(SInt16(narrowWhole(base)));
  UInt32 i = 0;
  for (; i + 64 <= count; i += 64) {
    prefetchNarrowAhead(image + i, fractions + i);
    _mm_prefetch(reinterpret_cast<const char*>(fractions + i + 2048 + 32), _MM_HINT_T0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + i),
                        flatten8x32Narrow<kForm>(image + i, fractions + i, low, high, whole));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(image + i + 32),
                        flatten8x32Narrow<kForm>(image + i + 32, fractions + i + 32, low, high, whole));
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

template <NarrowForm kForm>
void applyNarrowBlockAs(UInt8* __restrict image, const UInt16* __restrict fractions, UInt32 base, UInt32 count,
                        [[maybe_unused]] MyCpuPath path) {
  UInt32 i = 0;
#if defined(SKYLOOM_FLAT_AVX2)
  if (path >= kMyCpuPathAVX512) i = applyNarrowAVX512<kForm>(image, fractions, base, count);
  if (path >= kMyCpuPathAVX2) i += UInt32(applyNarrowAVX2<kForm>(image + i, fractions + i, base, count - i));
#endif
#if defined(__SSE2__)
  if (path >= kMyCpuPathSSE2) i += applyNarrowSSE2<kForm>(image + i, fractions + i, base, count - i);
#endif
  for (; i < count; ++i) image[i] = flatten8Narrow(image[i], base, fractions[i]);
}

void applyNarrowBlock(UInt8* __restrict image, const UInt16* __restrict fractions, UInt32 base, UInt32 count,
                      MyCpuPath path) {
  switch (narrowForm(base)) {
    case kOneWhole: return applyNarrowBlockAs<kOneWhole>(image, fractions, base, count, path);
    case kOneWholeOfOne: return applyNarrowBlockAs<kOneWholeOfOne>(image, fractions, base, count, path);
    case kCentred: return applyNarrowBlockAs<kCentred>(image, fractions, base, count, path);
    case kCentredOnOne: return applyNarrowBlockAs<kCentredOnOne>(image, fractions, base, count, path);
    case kCarry: return applyNarrowBlockAs<kCarry>(image, fractions, base, count, path);
  }
}

void applyNarrow8(UInt8* image, const FlattenedFrame8Bit* factors, const void* narrow, UInt32 count) {
  const auto* bytes = static_cast<const UInt8*>(narrow);
  const auto* bases = reinterpret_cast<const SInt32*>(bytes);
  const auto* fractions = reinterpret_cast<const UInt16*>(bytes + narrowBasesBytes(count));
  const MyCpuPath path = myCpuPath();
  for (UInt32 start = 0, b = 0; start < count; start += kMyNarrowFlatBlock, ++b) {
    const UInt32 len = std::min(kMyNarrowFlatBlock, count - start);
    if (bases[b] == kWideBlock)
      applyRun8(image + start, factors + start, len);
    else
      applyNarrowBlock(image + start, fractions + start, UInt32(bases[b]), len, path);
  }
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

size_t myNarrowFlatFactorsBytes8Bit(UInt32 count) { return narrowBasesBytes(count) + size_t(count) * 2; }

void myCreateNarrowFlatFactors8Bit(const FlattenedFrame8Bit* factors, UInt32 count, void* narrow) {
  auto* bytes = static_cast<UInt8*>(narrow);
  auto* bases = reinterpret_cast<SInt32*>(bytes);
  auto* fractions = reinterpret_cast<UInt16*>(bytes + narrowBasesBytes(count));
  const UInt32 blocks = narrowBlocks(count);
  std::memset(bytes + size_t(blocks) * 4, 0, narrowBasesBytes(count) - size_t(blocks) * 4);
  for (UInt32 start = 0, b = 0; b < blocks; start += kMyNarrowFlatBlock, ++b) {
    const UInt32 len = std::min(kMyNarrowFlatBlock, count - start);
    const FlattenedFrame8Bit* f = factors + start;
    const auto [least, most] = std::minmax_element(f, f + len);
    const bool narrowed = *least >= 0 && *most < kNarrowFactorEnd && *most - *least <= 0xFFFF;
    bases[b] = narrowed ? narrowBase(*least, *most) : kWideBlock;
    for (UInt32 i = 0; i < len; ++i) fractions[start + i] = narrowed ? UInt16(f[i] & 0xFFFF) : 0;
  }
}

void myFlattenFrame8BitNarrow(UInt8* image, const FlattenedFrame8Bit* factors, const void* narrow,
                              UInt32 count, UInt8 altivecFlag, UInt8 prefetchFlag) {
  if (!narrow) {
    myFlattenFrame8Bit(image, factors, count, altivecFlag, prefetchFlag);
    return;
  }
  // Both forms give the same result: the flags choose nothing here.
  applyNarrow8(image, factors, narrow, count);
}

size_t myFlatFactorsBlockBytes8Bit(UInt32 count) {
  return narrowOffsetInBlock(count) + myNarrowFlatFactorsBytes8Bit(count);
}

void* myNarrowFlatFactorsInBlock8Bit(void* block, UInt32 count) {
  return static_cast<UInt8*>(block) + narrowOffsetInBlock(count);
}
