#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "pixel/FrameSums.h"
#include "platform/kernels/CpuPaths.h"

namespace {

// A frame whose sample at (x, y) is 1 + x + 10 y (so a sum names its source).
template <typename T>
std::vector<T> labelled(UInt32 w, UInt32 h, UInt32 channels) {
  std::vector<T> f(size_t(w) * h * channels);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x)
      for (UInt32 c = 0; c < channels; ++c) f[(size_t(y) * w + x) * channels + c] = T(1 + x + 10 * y + 100 * c);
  return f;
}

// All four shifted adds: the sum at (x, y) holds the frame sample at
// (x - dx, y - dy) when that lies inside the frame, else stays 0.
// Frames 6 and 45 pixels wide: rows shorter and longer than the vector steps.
TEST(ShiftedSums, OffsetsMapFramePixelsIntoTheSums) {
  for (const UInt32 w : {6u, 45u}) {
    const UInt32 h = 4;
    const SInt32 offsets[][2] = {{3, -2}, {-3, 2},      {0, 0},       {5, 3},   {-5, -3}, {6, 0},
                                 {0, -4}, {INT_MIN, 0}, {0, INT_MAX}, {-13, 1}, {11, -1}, {45, 0}};
    for (const auto &d : offsets) {
      const SInt32 dx = d[0], dy = d[1];
      const auto mono8 = labelled<UInt8>(w, h, 1);
      const auto mono16 = labelled<UInt16>(w, h, 1);
      const auto rgb48 = labelled<UInt16>(w, h, 3);
      std::vector<UInt8> argb(size_t(w) * h * 4);
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        argb[4 * i] = 0xEE;  // alpha, never added
        for (int c = 0; c < 3; ++c) argb[4 * i + 1 + c] = UInt8(rgb48[3 * i + c]);
      }
      std::vector<UInt32> s8(w * h), s16(w * h), sArgb(3 * w * h), sRgb48(3 * w * h);
      myAdd8Buffto32BuffMono(mono8.data(), s8.data(), w, h, dx, dy);
      myAdd16Buffto32BuffMono(mono16.data(), s16.data(), w, h, dx, dy);
      myAdd8Buffto32BuffRGB(argb.data(), sArgb.data(), w, h, dx, dy);
      myAdd16Buffto32BuffRGB(rgb48.data(), sRgb48.data(), w, h, dx, dy);
      for (SInt64 y = 0; y < h; ++y) {
        for (SInt64 x = 0; x < w; ++x) {
          const SInt64 fx = x - dx, fy = y - dy;
          const bool inside = fx >= 0 && fx < w && fy >= 0 && fy < h;
          const UInt32 want = inside ? UInt32(1 + fx + 10 * fy) : 0;
          const size_t i = size_t(y * w + x);
          ASSERT_EQ(s8[i], want) << dx << "," << dy << " at " << x << "," << y;
          ASSERT_EQ(s16[i], want) << dx << "," << dy;
          for (UInt32 c = 0; c < 3; ++c) {
            const UInt32 wantC = inside ? want + 100 * c : 0;
            ASSERT_EQ(sRgb48[3 * i + c], wantC) << dx << "," << dy;
            ASSERT_EQ(sArgb[3 * i + c], inside ? UInt8(wantC) : 0u) << dx << "," << dy;  // bytes wrap
          }
        }
      }
    }
  }
  // The worked case: offset (3, -2) adds frame pixel (0, 2) at sum (3, 0).
  const UInt32 w = 6, h = 4;
  const auto f = labelled<UInt8>(w, h, 1);
  std::vector<UInt32> s(w * h);
  myAdd8Buffto32BuffMono(f.data(), s.data(), w, h, 3, -2);
  EXPECT_EQ(s[3], 1u + 0 + 20);
}

// The ARGB32 add's vector path gives the plain path's sums, over every width
// from 1 to 67 (rows shorter than a step, and every remainder) and offsets
// either way, onto sums that already hold large values.
TEST(ShiftedSums, ArgbVectorPathAddsAsThePlainPath) {
  std::mt19937 rng(7);
  for (UInt32 w = 1; w <= 67; ++w) {
    const UInt32 h = 3;
    std::vector<UInt8> argb(size_t(w) * h * 4);
    for (UInt8& v : argb) v = UInt8(rng());
    std::vector<UInt32> start(size_t(w) * h * 3);
    for (UInt32& v : start) v = rng();
    for (const auto& d : {std::pair{0, 0}, std::pair{1, -1}, std::pair{-3, 2}, std::pair{5, 0}}) {
      std::vector<UInt32> plain = start, wide = start;
      mySetCpuPathLimit(kMyCpuPathPlain);
      myAdd8Buffto32BuffRGB(argb.data(), plain.data(), w, h, d.first, d.second);
      mySetCpuPathLimit(kMyCpuPathAVX512);
      myAdd8Buffto32BuffRGB(argb.data(), wide.data(), w, h, d.first, d.second);
      ASSERT_EQ(wide, plain) << "width " << w << ", offset " << d.first << "," << d.second;
    }
  }
}

// Eight threads adding shifted frames into one shared sum at once give the
// sums of the same adds made one after another, for RGB48 and ARGB32 frames,
// with fewer rows than bands and with many.
TEST(ShiftedSums, ThreadsAddingIntoASharedSumGiveTheSerialSums) {
  for (const bool argb32 : {false, true}) {
    for (const auto& size : {std::pair{37u, 5u}, std::pair{64u, 83u}}) {
      const UInt32 w = size.first, h = size.second, threads = 8, each = 12;
      const size_t samples = size_t(w) * h * (argb32 ? 4 : 3);
      std::mt19937 rng(w * 131 + h + (argb32 ? 1 : 0));
      std::vector<std::vector<UInt16>> frames16(threads * each);
      std::vector<std::vector<UInt8>> frames8(threads * each);
      std::vector<std::pair<SInt32, SInt32>> shifts(threads * each);
      for (size_t f = 0; f < frames16.size(); ++f) {
        frames16[f].resize(samples);
        frames8[f].resize(samples);
        for (size_t i = 0; i < samples; ++i) {
          frames16[f][i] = UInt16(rng());
          frames8[f][i] = UInt8(rng());
        }
        shifts[f] = {SInt32(rng() % 15) - 7, SInt32(rng() % (2 * h + 1)) - SInt32(h)};
      }
      auto frame = [&](size_t f) -> const void* {
        return argb32 ? static_cast<const void*>(frames8[f].data()) : frames16[f].data();
      };
      std::vector<UInt32> serial(size_t(w) * h * 3), shared(serial.size());
      for (size_t f = 0; f < frames16.size(); ++f) {
        if (argb32)
          myAdd8Buffto32BuffRGB(frames8[f].data(), serial.data(), w, h, shifts[f].first, shifts[f].second);
        else
          myAdd16Buffto32BuffRGB(frames16[f].data(), serial.data(), w, h, shifts[f].first, shifts[f].second);
      }
      MySharedFrameSum sum;
      sum.sums = shared.data();
      sum.width = w;
      sum.height = h;
      sum.argb32 = argb32;
      std::vector<std::thread> adders;
      for (UInt32 t = 0; t < threads; ++t)
        adders.emplace_back([&, t] {
          for (UInt32 k = 0; k < each; ++k) {
            const size_t f = size_t(t) * each + k;
            myAddToSharedFrameSum(&sum, frame(f), shifts[f].first, shifts[f].second);
          }
        });
      for (std::thread& a : adders) a.join();
      ASSERT_EQ(shared, serial) << (argb32 ? "ARGB32 " : "RGB48 ") << w << " x " << h;
    }
  }
}

TEST(ShiftedSums, ArgbChannelsAreBytesInMemoryOrder) {
  const UInt8 pixel[4] = {0x11, 0x22, 0x33, 0x44};  // A R G B
  UInt32 sums[3] = {1000, 2000, 3000};
  myAdd8Buffto32BuffRGB(pixel, sums, 1, 1, 0, 0);
  EXPECT_EQ(sums[0], 1000u + 0x22);
  EXPECT_EQ(sums[1], 2000u + 0x33);
  EXPECT_EQ(sums[2], 3000u + 0x44);
}

TEST(WholeFrameSums, TenFramesOf200AverageTo200AtEveryCount) {
  for (UInt32 count = 0; count <= 9; ++count) {
    std::vector<UInt8> frame8(count, 200), out8(count + 4, 0xEE);
    std::vector<UInt16> frame16(count, 50000), out16(count + 4, 0xEEEE);
    std::vector<UInt32> s8(count + 4), s16(count + 4);
    for (int i = 0; i < 10; ++i) {
      myAdd8to32Buff(frame8.data(), s8.data(), count);
      myAdd16to32Buff(frame16.data(), s16.data(), count * 2);
    }
    EXPECT_EQ(my32to8FrameBuff8Bit(s8.data(), out8.data(), count, 10, 1), 0);
    EXPECT_EQ(my32to16FrameBuff16Bit(s16.data(), out16.data(), count * 2, 10, 0), 0);
    for (UInt32 i = 0; i < count + 4; ++i) {
      EXPECT_EQ(s8[i], i < count ? 2000u : 0u) << count;
      EXPECT_EQ(s16[i], i < count ? 500000u : 0u) << count;
      // Every sample of the count, also the last one to three, and no more.
      EXPECT_EQ(out8[i], i < count ? 200 : 0xEE) << count << " " << i;
      EXPECT_EQ(out16[i], i < count ? 50000 : 0xEEEE) << count << " " << i;
    }
  }
}

TEST(WholeFrameSums, ZeroFrameCountWritesNothing) {
  const UInt32 sums[4] = {10, 20, 30, 40};
  UInt8 out8[4] = {1, 2, 3, 4};
  UInt16 out16[4] = {5, 6, 7, 8};
  EXPECT_EQ(my32to8FrameBuff8Bit(sums, out8, 4, 0, 1), -1);
  EXPECT_EQ(my32to16FrameBuff16Bit(sums, out16, 8, 0, 1), -1);
  EXPECT_EQ(out8[3], 4);
  EXPECT_EQ(out16[0], 5);
}

TEST(WholeFrameSums, ModeOneSaturatesOtherModesKeepLowBits) {
  struct Case {
    UInt32 sum, frames, mode;
    UInt8 want8;
    UInt16 want16;
  };
  const Case cases[] = {
      {2540, 10, 1, 254, 254},
      {2545, 10, 1, 255, 254},  // 254.5 > 254.0
      {2560, 10, 1, 255, 256},
      {2560, 10, 0, 0, 256},  // 256 keeps its low byte
      {2570, 10, 2, 1, 257},
      {196605, 3, 1, 255, 65535},
      {196608, 3, 1, 255, 65535},
      {196608, 3, 0, 0, 0},  // 65536 & 0xFFFF
      {196605, 3, 0, 255, 65535},
      {7, 2, 1, 3, 3},  // truncated
      {0xFFFFFFFF, 1, 0, 0xFF, 0xFFFF},
  };
  for (const Case &c : cases) {
    UInt8 o8 = 0;
    UInt16 o16 = 0;
    my32to8FrameBuff8Bit(&c.sum, &o8, 1, c.frames, c.mode);
    my32to16FrameBuff16Bit(&c.sum, &o16, 2, c.frames, c.mode);
    EXPECT_EQ(o8, c.want8) << c.sum << "/" << c.frames << " mode " << c.mode;
    EXPECT_EQ(o16, c.want16) << c.sum << "/" << c.frames << " mode " << c.mode;
  }
}

// Crops: scale = 65535 / (frames x maximum); RGB48 truncates, Mono16 rounds
// half to even; a sum at the limit gives 65535.
TEST(CropSums, ScaleTruncateAndRoundHalfToEven) {
  struct Case {
    UInt32 sum, frames, maximum;
    UInt16 rgb48, mono16;
  };
  const Case cases[] = {
      {1, 1, 255, 257, 257},
      {10 * 255, 10, 255, 65535, 65535},
      {10 * 255 + 7, 10, 255, 65535, 65535},
      {3, 1, 131070, 1, 2},
      {5, 1, 131070, 2, 2},  // 1.5 and 2.5
      {7, 1, 131070, 3, 4},
      {0, 4, 65535, 0, 0},
      {2, 3, 1, 43690, 43690},  // 43690.0 exactly
  };
  for (const Case &c : cases) {
    const UInt32 sums[3] = {c.sum, c.sum, c.sum};
    UInt16 rgb[3] = {}, mono = 0;
    myDownSizeRGB96BuffertoRGB48Buffer(sums, rgb, 0, 0, 1, 1, 1, c.frames, c.maximum);
    myDownSizeRGB96BuffertoMono16Buffer(sums, &mono, 0, 0, 1, 1, 1, c.frames, c.maximum);
    EXPECT_EQ(rgb[0], c.rgb48) << c.sum;
    EXPECT_EQ(rgb[2], c.rgb48) << c.sum;
    EXPECT_EQ(mono, c.mono16) << c.sum;
  }
}

// Every sum up to the limit scales as the library's own rounding and
// truncation of the same double product give.
TEST(CropSums, EverySumScalesAsTheLibraryRoundsIt) {
  for (const UInt32 frames : {1u, 3u, 80u, 1000u})
    for (const UInt32 maximum : {255u, 4095u, 65535u}) {
      const UInt32 limit = frames * maximum;
      const double scale = 65535.0 / (double(frames) * double(maximum));
      std::vector<UInt32> sums;
      for (UInt32 s = 0; s < limit; s += 1 + limit / 200000) sums.push_back(s);
      sums.push_back(limit - 1);
      sums.push_back(limit);
      std::vector<UInt32> rgb96;
      for (UInt32 s : sums) rgb96.insert(rgb96.end(), {s, s, s});
      const UInt32 w = UInt32(sums.size());
      std::vector<UInt16> rgb(size_t(w) * 3), mono(w);
      myDownSizeRGB96BuffertoRGB48Buffer(rgb96.data(), rgb.data(), 0, 0, w, 1, w, frames, maximum);
      myDownSizeRGB96BuffertoMono16Buffer(rgb96.data(), mono.data(), 0, 0, w, 1, w, frames, maximum);
      for (UInt32 i = 0; i < w; ++i) {
        const double q = scale * double(sums[i]);
        const double r = std::nearbyint(q), t = std::trunc(q);
        const UInt16 wantMono = sums[i] >= limit || r >= 65535.0 ? 65535 : UInt16(r);
        const UInt16 wantRGB = sums[i] >= limit || t >= 65535.0 ? 65535 : UInt16(t);
        ASSERT_EQ(mono[i], wantMono) << sums[i] << " of " << frames << " x " << maximum;
        ASSERT_EQ(rgb[3 * i + 1], wantRGB) << sums[i] << " of " << frames << " x " << maximum;
      }
    }
}

// Every path makes the plain path's samples: rows of both outputs long
// enough for the vector steps and their remainder, an x offset, channels
// that differ, sums at and past the limit and past 2^31, a maximum of 0 (the
// limit 0) and a limit that wraps in 32 bits.
TEST(CropSums, EveryPathScalesAsThePlainPath) {
  const UInt32 sw = 83, sh = 3, x = 5, w = 77;
  std::mt19937 random(17);
  std::vector<UInt32> sums(size_t(3) * sw * sh);
  struct Setting { UInt32 frames, maximum; };
  const Setting settings[] = {{1, 65535}, {80, 4095}, {1000, 65535}, {3, 0}, {70000, 65535}};
  for (const Setting& set : settings) {
    const UInt32 limit = set.frames * set.maximum;
    for (size_t i = 0; i < sums.size(); ++i) {
      switch (i % 7) {
        case 0: sums[i] = limit; break;
        case 1: sums[i] = limit - 1; break;
        case 2: sums[i] = 0x80000000u + UInt32(random() % 1000); break;
        case 3: sums[i] = 0xFFFFFFFFu; break;
        default: sums[i] = limit != 0 ? UInt32(random() % limit) : UInt32(random());
      }
    }
    std::vector<UInt16> rgbPlain(size_t(3) * w * sh), monoPlain(size_t(w) * sh);
    mySetCpuPathLimit(kMyCpuPathPlain);
    myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), rgbPlain.data(), x, 0, w, sh, sw, set.frames, set.maximum);
    myDownSizeRGB96BuffertoMono16Buffer(sums.data(), monoPlain.data(), x, 0, w, sh, sw, set.frames, set.maximum);
    for (MyCpuPath path : {kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512}) {
      mySetCpuPathLimit(path);
      std::vector<UInt16> rgb(rgbPlain.size()), mono(monoPlain.size());
      myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), rgb.data(), x, 0, w, sh, sw, set.frames, set.maximum);
      myDownSizeRGB96BuffertoMono16Buffer(sums.data(), mono.data(), x, 0, w, sh, sw, set.frames, set.maximum);
      EXPECT_EQ(rgb, rgbPlain) << "path " << path << ", " << set.frames << " x " << set.maximum;
      EXPECT_EQ(mono, monoPlain) << "path " << path << ", " << set.frames << " x " << set.maximum;
    }
    mySetCpuPathLimit(kMyCpuPathAVX512);
  }
}

TEST(CropSums, CropRectangleAndPackedRows) {
  // 4 x 3 RGB96 buffer; sums R = 10 x + y, G = R + 1000, B = R + 2000.
  const UInt32 sw = 4, sh = 3;
  std::vector<UInt32> sums(3 * sw * sh);
  for (UInt32 y = 0; y < sh; ++y)
    for (UInt32 x = 0; x < sw; ++x)
      for (UInt32 c = 0; c < 3; ++c) sums[3 * (y * sw + x) + c] = 10 * x + y + 1000 * c;
  // maximum 65535, one frame: scale 1.0, values come through unchanged.
  std::vector<UInt16> rgb(3 * 2 * 2 + 3, 0xEEEE), mono(2 * 2 + 1, 0xEEEE);
  myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), rgb.data(), 1, 1, 2, 2, sw, 1, 65535);
  myDownSizeRGB96BuffertoMono16Buffer(sums.data(), mono.data(), 1, 1, 2, 2, sw, 1, 65535);
  const UInt16 wantMono[4] = {11, 21, 12, 22};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mono[i], wantMono[i]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb[3 * i + c], wantMono[i] + 1000 * c);
  }
  EXPECT_EQ(mono[4], 0xEEEE);
  EXPECT_EQ(rgb[12], 0xEEEE);

  // No frames, or a rectangle past the buffer's width: nothing written.
  std::vector<UInt16> untouched(12, 0xEEEE);
  myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), untouched.data(), 0, 0, 2, 2, sw, 0, 255);
  myDownSizeRGB96BuffertoMono16Buffer(sums.data(), untouched.data(), 3, 0, 2, 1, sw, 1, 255);
  for (UInt16 v : untouched) EXPECT_EQ(v, 0xEEEE);
}

}  // namespace
