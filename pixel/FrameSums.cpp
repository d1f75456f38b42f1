#include "pixel/FrameSums.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "platform/kernels/CpuPaths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The overlap of a frame and its shifted copy: where to read, where to add,
// and how much. False when the offset leaves nothing to add.
struct Overlap {
  UInt32 srcX, srcY, dstX, dstY, cols, rows;
};

bool overlapOf(UInt32 width, UInt32 height, SInt32 dx, SInt32 dy, Overlap* o) {
  const SInt64 ax = dx < 0 ? -SInt64(dx) : SInt64(dx);
  const SInt64 ay = dy < 0 ? -SInt64(dy) : SInt64(dy);
  if (ax >= SInt64(width) || ay >= SInt64(height)) return false;
  o->srcX = dx < 0 ? UInt32(ax) : 0;
  o->srcY = dy < 0 ? UInt32(ay) : 0;
  o->dstX = dx > 0 ? UInt32(ax) : 0;
  o->dstY = dy > 0 ? UInt32(ay) : 0;
  o->cols = width - UInt32(ax);
  o->rows = height - UInt32(ay);
  return true;
}

// Fixed-length blocks let the cheap vectoriser handle the body; the rest runs
// one sample at a time.
constexpr UInt32 kBlock = 32;

template <typename T>
void addWhole(const T* __restrict frame, UInt32* __restrict sums, UInt32 count) {
  UInt32 i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const T* in = frame + i;
    UInt32* out = sums + i;
    for (UInt32 k = 0; k < kBlock; ++k) out[k] += in[k];
  }
  for (; i < count; ++i) sums[i] += frame[i];
}

#if defined(__x86_64__)
// Four ARGB32 pixels a step: their R, G and B bytes widened to 32 bits and
// added to the sums; returns the pixels done.
__attribute__((target("avx2"))) size_t addArgbRowAVX2(const UInt8* argb, UInt32* sums, size_t pixels) {
  const __m128i first = _mm_setr_epi8(1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1, 5, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(6, -1, -1, -1, 7, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1);
  const __m128i third = _mm_setr_epi8(11, -1, -1, -1, 13, -1, -1, -1, 14, -1, -1, -1, 15, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(argb + 4 * i));
    auto* out = reinterpret_cast<__m128i*>(sums + 3 * i);
    _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_shuffle_epi8(p, first)));
    _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_shuffle_epi8(p, second)));
    _mm_storeu_si128(out + 2, _mm_add_epi32(_mm_loadu_si128(out + 2), _mm_shuffle_epi8(p, third)));
  }
  return i;
}
#endif

// Adds `channels` consecutive samples a pixel, taken at `first` within each
// frame pixel of `stride` samples, into sums of `channels` a pixel.
// Only the sums' rows [rowBegin, rowEnd) are added to.
template <typename T>
void shiftedAdd(const T* frame, UInt32* sums, UInt32 width, UInt32 height, SInt32 dx, SInt32 dy,
                UInt32 stride, UInt32 first, UInt32 channels, UInt32 rowBegin = 0, UInt32 rowEnd = ~0u) {
  Overlap o;
  if (!overlapOf(width, height, dx, dy, &o)) return;
#if defined(__x86_64__)
  const bool argbAVX2 =
      std::is_same_v<T, UInt8> && stride == 4 && first == 1 && channels == 3 && myCpuPath() >= kMyCpuPathAVX2;
#endif
  const UInt32 rBegin = rowBegin > o.dstY ? rowBegin - o.dstY : 0;
  const UInt32 rEnd = rowEnd > o.dstY ? std::min(o.rows, rowEnd - o.dstY) : 0;
  for (UInt32 r = rBegin; r < rEnd; ++r) {
    const T* pixels = frame + (size_t(o.srcY + r) * width + o.srcX) * stride;
    const T* in = pixels + first;
    UInt32* out = sums + (size_t(o.dstY + r) * width + o.dstX) * channels;
    const size_t n = size_t(o.cols);
    if (stride == channels) {
      // A row of the overlap is one run of samples.
      addWhole(in, out, UInt32(n * channels));
      continue;
    }
    size_t i = 0;
#if defined(__x86_64__)
    if constexpr (std::is_same_v<T, UInt8>)
      if (argbAVX2) i = addArgbRowAVX2(pixels, out, n);
#endif
    for (; i < n; ++i)
      for (UInt32 c = 0; c < channels; ++c) out[i * channels + c] += in[i * stride + c];
  }
}

template <typename T>
SInt32 divideWhole(const UInt32* __restrict sums, T* __restrict frame, UInt32 count,
                   UInt32 frameCount, UInt32 mode) {
  if (frameCount == 0) return -1;
  const double inv = 1.0 / double(frameCount);
  constexpr UInt32 top = sizeof(T) == 1 ? 255u : 65535u;
  const double limit = double(top) - 1.0;
  for (UInt32 i = 0; i < count; ++i) {
    const double q = inv * double(sums[i]);
    if (mode == 1) {
      frame[i] = q > limit ? T(top) : T(UInt32(q));
    } else {
      frame[i] = T(UInt32(q) & top);  // q < 2^32: the conversion is exact
    }
  }
  return 0;
}

// std::nearbyint for 0 <= q < 2^52 in the default rounding mode, inline
// rather than a library call for every pixel of a stack: 2^52 + q has no
// bits left for a fraction, so the addition rounds q to an integer as
// nearbyint does, and taking 2^52 off again is exact.
inline double nearestNonNegative(double q) {
  constexpr double k2To52 = 4503599627370496.0;
  return (q + k2To52) - k2To52;
}

#if defined(__x86_64__)
// Eight samples a step of one row of downSize (every third sum of the row
// when kStep is 3), as the scalar loop makes them: the same products in
// double precision, the same rounding, truncation and limits. Returns the
// samples done.
template <bool Round, UInt32 kStep>
__attribute__((target("avx2"))) size_t downSizeRowAVX2(const UInt32* in, UInt16* out, size_t count, UInt32 limit,
                                                       double scale) {
  const __m256d factor = _mm256_set1_pd(scale), top = _mm256_set1_pd(65535.0);
  const __m256d two31 = _mm256_set1_pd(2147483648.0), two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256i flip = _mm256_set1_epi32(int(0x80000000u)), limits = _mm256_set1_epi32(int(limit));
  const __m256i full = _mm256_set1_epi32(65535);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i s;
    if constexpr (kStep == 1) {
      s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    } else {
      // Sums 0, 3, ... 21 of the next 24.
      const UInt32* p = in + kStep * i;
      const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                                    _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0));
      const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)),
                                                    _mm256_setr_epi32(0, 0, 0, 1, 4, 7, 0, 0));
      const __m256i c = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)),
                                                    _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 5));
      s = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x38), c, 0xC0);
    }
    const __m256i over = _mm256_cmpeq_epi32(_mm256_max_epu32(s, limits), s);  // s >= limit, unsigned
    // Unsigned to double: the sum less 2^31 as a signed number, plus 2^31.
    const __m256i biased = _mm256_xor_si256(s, flip);
    __m256d lo = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(biased)), two31);
    __m256d hi = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(biased, 1)), two31);
    lo = _mm256_mul_pd(factor, lo);
    hi = _mm256_mul_pd(factor, hi);
    if constexpr (Round) {
      lo = _mm256_sub_pd(_mm256_add_pd(lo, two52), two52);
      hi = _mm256_sub_pd(_mm256_add_pd(hi, two52), two52);
    }
    // Held to 65535 before the truncation, which then matches q >= 65535.
    const __m256i v = _mm256_blendv_epi8(
        _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_min_pd(hi, top)), _mm256_cvttpd_epi32(_mm256_min_pd(lo, top))),
        full, over);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  return i;
}
#endif

template <bool Round>
void downSize(const UInt32* sums, UInt16* dst, UInt32 x, UInt32 y, UInt32 w, UInt32 h,
              UInt32 sumWidth, UInt32 frameCount, UInt32 maximum, UInt32 channelsOut) {
  if (frameCount == 0) return;
  if (UInt64(x) + w > sumWidth) return;
  const UInt32 limit = frameCount * maximum;  // 32-bit, as the sums are
  const double scale = 65535.0 / (double(frameCount) * double(maximum));
  // A row's output samples, each from the sum at `step` x its index: every
  // sum for RGB48, the first of each pixel's three for one channel.
  const size_t count = size_t(w) * channelsOut;
  const UInt32 step = channelsOut == 3 ? 1 : 3;
#if defined(__x86_64__)
  const bool avx2 = myCpuPath() >= kMyCpuPathAVX2;
#endif
  for (UInt32 r = 0; r < h; ++r) {
    const UInt32* in = sums + (size_t(y + r) * sumWidth + x) * 3;
    UInt16* out = dst + size_t(r) * count;
    size_t k = 0;
#if defined(__x86_64__)
    if (avx2)
      k = step == 1 ? downSizeRowAVX2<Round, 1>(in, out, count, limit, scale)
                    : downSizeRowAVX2<Round, 3>(in, out, count, limit, scale);
#endif
    for (; k < count; ++k) {
      const UInt32 s = in[k * step];
      UInt16 v;
      if (s >= limit) {
        v = 65535;
      } else {
        // Truncated, q's conversion to an integer is itself the truncation,
        // and q reaches 65535 exactly when its integer part does.
        const double q = Round ? nearestNonNegative(scale * double(s)) : scale * double(s);
        v = q >= 65535.0 ? 65535 : UInt16(UInt32(q));
      }
      out[k] = v;
    }
  }
}

}  // namespace

void myAdd8Buffto32BuffMono(const UInt8* frame, UInt32* sums, UInt32 width, UInt32 height,
                            SInt32 dx, SInt32 dy) {
  shiftedAdd(frame, sums, width, height, dx, dy, 1, 0, 1);
}

void myAdd16Buffto32BuffMono(const UInt16* frame, UInt32* sums, UInt32 width, UInt32 height,
                             SInt32 dx, SInt32 dy) {
  shiftedAdd(frame, sums, width, height, dx, dy, 1, 0, 1);
}

void myAdd8Buffto32BuffRGB(const UInt8* frame, UInt32* sums, UInt32 width, UInt32 height,
                           SInt32 dx, SInt32 dy) {
  // ARGB32 is a byte order: R, G and B are bytes 1 to 3 of each pixel.
  shiftedAdd(frame, sums, width, height, dx, dy, 4, 1, 3);
}

void myAdd16Buffto32BuffRGB(const UInt16* frame, UInt32* sums, UInt32 width, UInt32 height,
                            SInt32 dx, SInt32 dy) {
  shiftedAdd(frame, sums, width, height, dx, dy, 3, 0, 3);
}

void myAddToSharedFrameSum(MySharedFrameSum* sum, const void* frame, SInt32 dx, SInt32 dy) {
  const UInt32 bands = kMySharedSumBands;
  auto addBand = [&](UInt32 b) {
    const UInt32 begin = UInt32(UInt64(sum->height) * b / bands), end = UInt32(UInt64(sum->height) * (b + 1) / bands);
    if (sum->argb32)
      shiftedAdd(static_cast<const UInt8*>(frame), sum->sums, sum->width, sum->height, dx, dy, 4, 1, 3, begin, end);
    else
      shiftedAdd(static_cast<const UInt16*>(frame), sum->sums, sum->width, sum->height, dx, dy, 3, 0, 3, begin, end);
  };
  // Each add starts five bands on from the last one's start.
  const UInt32 start = sum->nextBand.fetch_add(5, std::memory_order_relaxed);
  bool left[kMySharedSumBands] = {};
  for (UInt32 k = 0; k < bands; ++k) {
    const UInt32 b = (start + k) % bands;
    std::unique_lock<std::mutex> lock(sum->bands[b], std::try_to_lock);
    if (lock.owns_lock()) addBand(b);
    else left[b] = true;
  }
  for (UInt32 b = 0; b < bands; ++b)
    if (left[b]) {
      std::lock_guard<std::mutex> lock(sum->bands[b]);
      addBand(b);
    }
}

void myDownSizeRGB96BuffertoRGB48Buffer(const UInt32* sums, UInt16* dst, UInt32 x, UInt32 y,
                                        UInt32 w, UInt32 h, UInt32 sumWidth, UInt32 frameCount,
                                        UInt32 maximum) {
  downSize<false>(sums, dst, x, y, w, h, sumWidth, frameCount, maximum, 3);
}

void myDownSizeRGB96BuffertoMono16Buffer(const UInt32* sums, UInt16* dst, UInt32 x, UInt32 y,
                                         UInt32 w, UInt32 h, UInt32 sumWidth,
                                         UInt32 frameCount, UInt32 maximum) {
  downSize<true>(sums, dst, x, y, w, h, sumWidth, frameCount, maximum, 1);
}

void myAdd8to32Buff(const UInt8* frame, UInt32* sums, UInt32 byteCount) {
  addWhole(frame, sums, byteCount);
}

void myAdd16to32Buff(const UInt16* frame, UInt32* sums, UInt32 byteCount) {
  addWhole(frame, sums, byteCount / 2);
}

SInt32 my32to8FrameBuff8Bit(const UInt32* sums, UInt8* frame, UInt32 byteCount, UInt32 frameCount,
                            UInt32 mode) {
  return divideWhole(sums, frame, byteCount, frameCount, mode);
}

SInt32 my32to16FrameBuff16Bit(const UInt32* sums, UInt16* frame, UInt32 byteCount,
                              UInt32 frameCount, UInt32 mode) {
  return divideWhole(sums, frame, byteCount / 2, frameCount, mode);
}
