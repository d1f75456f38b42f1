/*
 * Turns ARGB32 and RGB48 frames into one-channel 8- or 16-bit frames holding luma or a single
 * colour, and RGB48 into ARGB32. convertFrame picks the convertRow instance for the channel once,
 * then runs it on every row; an unknown channel returns with dst untouched. On x86_64 with the
 * AVX2 path, RGB48 to 8 bits goes through rgb48RowToMono8: eight pixels a step by byte shuffles,
 * the row's rest by convertRow.
 */
#include "pixel/MonoConversions.h"

#include <cstddef>

#include "platform/kernels/CpuPaths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The channel is chosen once per call; each code runs its own loop so the
// compiler sees a fixed body it can vectorise.
template <UInt32 Channel, UInt32 Shift, UInt32 Stride, typename S, typename D>
inline void convertRow(const S* in, D* out, UInt32 width) {
  for (UInt32 x = 0; x < width; ++x) {
    const S* p = in + std::size_t(x) * Stride;
    // ARGB32 pixels are A R G B; RGB48 pixels R G B.
    constexpr UInt32 r = Stride == 4 ? 1 : 0;
    const UInt32 R = p[r], G = p[r + 1], B = p[r + 2];
    UInt32 v;
    if constexpr (Channel == kMyChannelLuma) {
      // 306 + 601 + 117 = 1024, so the shift by 10 divides the weights out and Shift narrows: R =
      // G = B = 65535 with Shift 8 gives 255. The sum stays below 2^27, inside UInt32.
      v = (306u * R + 601u * G + 117u * B) >> (10 + Shift);
    } else if constexpr (Channel == kMyChannelRed) {
      v = R >> Shift;
    } else if constexpr (Channel == kMyChannelGreen) {
      v = G >> Shift;
    } else {
      v = B >> Shift;
    }
    out[x] = D(v);
  }
}

// Strides count elements of S and D, so for ARGB32 the row-byte count is the stride.
template <UInt32 Shift, UInt32 Stride, typename S, typename D>
void convertFrame(const S* src, D* dst, UInt32 width, UInt32 height, std::size_t srcStride,
                  std::size_t dstStride, UInt32 channel) {
  void (*row)(const S*, D*, UInt32);
  switch (channel) {
    case kMyChannelLuma: row = convertRow<kMyChannelLuma, Shift, Stride, S, D>; break;
    case kMyChannelRed: row = convertRow<kMyChannelRed, Shift, Stride, S, D>; break;
    case kMyChannelGreen: row = convertRow<kMyChannelGreen, Shift, Stride, S, D>; break;
    case kMyChannelBlue: row = convertRow<kMyChannelBlue, Shift, Stride, S, D>; break;
    default: return;
  }
  for (UInt32 y = 0; y < height; ++y) row(src + y * srcStride, dst + y * dstStride, width);
}

#if defined(__x86_64__)
// Byte shuffles that gather one channel of eight RGB48 pixels, held in three
// 16-byte loads, into eight 16-bit lanes: a shuffle a load, -128 where a
// lane comes from another load.
struct ChannelGather {
  alignas(16) SInt8 mask[3][16];
};
// For channel k, pixel i's sample is 3i + k of the 24, in load sample / 8 at byte 2 x (sample %
// 8): k = 1, i = 3 gives load 1, bytes 4 and 5. Every other byte stays -128, whose top bit makes
// the shuffle write zero, so the three results can be ORed.
constexpr ChannelGather channelGather(UInt32 k) {
  ChannelGather g{};
  for (auto& load : g.mask)
    for (SInt8& b : load) b = -128;
  for (UInt32 i = 0; i < 8; ++i) {
    const UInt32 sample = 3 * i + k, load = sample / 8, at = 2 * (sample % 8);
    g.mask[load][2 * i] = SInt8(at);
    g.mask[load][2 * i + 1] = SInt8(at + 1);
  }
  return g;
}
// Built at compile time; alignas(16) lets gatherChannel use aligned loads.
constexpr ChannelGather kGather[3] = {channelGather(0), channelGather(1), channelGather(2)};

__attribute__((target("avx2"))) __m128i gatherChannel(UInt32 k, __m128i a, __m128i b, __m128i c) {
  const auto* m = reinterpret_cast<const __m128i*>(kGather[k].mask);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(m)), _mm_shuffle_epi8(b, _mm_load_si128(m + 1))),
                      _mm_shuffle_epi8(c, _mm_load_si128(m + 2)));
}

// The RGB48 row to Mono8 eight pixels a step, as convertRow<Channel, 8, 3>
// makes them; returns the pixels done.
template <UInt32 Channel>
__attribute__((target("avx2"))) UInt32 rgb48RowToMono8AVX2(const UInt16* in, UInt8* out, UInt32 width) {
  UInt32 x = 0;
  for (; x + 8 <= width; x += 8) {
    // Eight RGB48 pixels are 24 samples, 48 bytes: three 16-byte loads.
    const auto* p = reinterpret_cast<const __m128i*>(in + std::size_t(x) * 3);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    __m128i v;
    if constexpr (Channel == kMyChannelLuma) {
      const __m256i r = _mm256_cvtepu16_epi32(gatherChannel(0, a, b, c));
      const __m256i g = _mm256_cvtepu16_epi32(gatherChannel(1, a, b, c));
      const __m256i bl = _mm256_cvtepu16_epi32(gatherChannel(2, a, b, c));
      const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(306)),
                                                            _mm256_mullo_epi32(g, _mm256_set1_epi32(601))),
                                           _mm256_mullo_epi32(bl, _mm256_set1_epi32(117)));
      // 18 is the 10 of the weight sum plus the 8 that narrows to bytes, as convertRow<Channel, 8,
      // 3> computes. The low half holds pixels 0 to 3 and the high half 4 to 7, so the pack keeps
      // pixel order.
      const __m256i y = _mm256_srli_epi32(sum, 18);
      v = _mm_packus_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    } else {
      v = _mm_srli_epi16(gatherChannel(Channel - kMyChannelRed, a, b, c), 8);
    }
    // Values are at most 255, so neither pack changes them; only the eight result bytes are
    // stored.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
  }
  return x;
}

template <UInt32 Channel>
void rgb48RowToMono8(const UInt16* in, UInt8* out, UInt32 width) {
  const UInt32 x = rgb48RowToMono8AVX2<Channel>(in, out, width);
  // Width 21: 16 pixels in vectors, the last 5 here.
  convertRow<Channel, 8, 3>(in + std::size_t(x) * 3, out + x, width - x);
}
#endif

}  // namespace

void myARGBuffertoMonoRGB8Ptr(const UInt8* src, UInt8* dst, UInt32 width, UInt32 height,
                              UInt32 srcRowBytes, UInt32 dstRowBytes, UInt32 channel) {
  if (src == nullptr || dst == nullptr) return;
  convertFrame<0, 4>(src, dst, width, height, srcRowBytes, dstRowBytes, channel);
}

void myRGB48PtrToMonoRGB16(const UInt16* src, UInt16* dst, UInt32 width, UInt32 height,
                           UInt32 channel) {
  if (src == nullptr || dst == nullptr) return;
  convertFrame<0, 3>(src, dst, width, height, std::size_t(width) * 3, width, channel);
}

void myRGB48PtrToMonoRGB8(const UInt16* src, UInt8* dst, UInt32 width, UInt32 height,
                          UInt32 dstRowBytes, UInt32 channel) {
  if (src == nullptr || dst == nullptr) return;
#if defined(__x86_64__)
  if (myCpuPath() >= kMyCpuPathAVX2) {
    void (*row)(const UInt16*, UInt8*, UInt32);
    switch (channel) {
      case kMyChannelLuma: row = rgb48RowToMono8<kMyChannelLuma>; break;
      case kMyChannelRed: row = rgb48RowToMono8<kMyChannelRed>; break;
      case kMyChannelGreen: row = rgb48RowToMono8<kMyChannelGreen>; break;
      case kMyChannelBlue: row = rgb48RowToMono8<kMyChannelBlue>; break;
      default: return;
    }
    // Source rows are packed at width x 3 samples; destination rows are dstRowBytes apart.
    for (UInt32 y = 0; y < height; ++y) row(src + std::size_t(y) * width * 3, dst + std::size_t(y) * dstRowBytes, width);
    return;
  }
#endif
  convertFrame<8, 3>(src, dst, width, height, std::size_t(width) * 3, dstRowBytes, channel);
}

void myRGB48PtrToARGB32(const UInt16* src, UInt8* dst, UInt32 width, UInt32 height) {
  if (src == nullptr || dst == nullptr) return;
  // The frame is taken as width x height packed pixels with no row padding; alpha is 255 and each
  // colour keeps its top byte.
  const std::size_t n = std::size_t(width) * height;
  for (std::size_t i = 0; i < n; ++i) {
    dst[4 * i] = 255;
    dst[4 * i + 1] = UInt8(src[3 * i] >> 8);
    dst[4 * i + 2] = UInt8(src[3 * i + 1] >> 8);
    dst[4 * i + 3] = UInt8(src[3 * i + 2] >> 8);
  }
}
