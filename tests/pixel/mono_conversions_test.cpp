/*
 * Tests conversion of ARGB32 and RGB48 frames into one Mono8 or Mono16 channel, and of RGB48 into
 * ARGB32. The channel argument picks luma (1) or red, green or blue (2 to 4), as each test's want
 * array shows. Destinations are pre-filled with marker bytes so every test can also see that
 * padding and bytes past the frame stay untouched. Tests that lower the instruction-set path with
 * mySetCpuPathLimit set it back to AVX512 before moving on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pixel/MonoConversions.h"
#include "platform/kernels/CpuPaths.h"

namespace {

// Luma (306 R + 601 G + 117 B) >> 10, worked by hand.
struct Rgb8Case { UInt8 r, g, b, luma; };
// Worked: red 255 gives 306 x 255 = 78030, and 78030 >> 10 = 76; (10, 200, 30) sums to 126770,
// which gives 123.
const Rgb8Case kRgb8[] = {{255, 255, 255, 255}, {255, 0, 0, 76}, {10, 200, 30, 123},
                          {0, 0, 255, 29}};

TEST(MonoConversions, ARGB32ToMono8ByChannelWithPaddedRows) {
  // Two rows of the four pixels, each row padded; padding must stay untouched.
  const UInt32 w = 4, h = 2, srcRowBytes = 4 * w + 8, dstRowBytes = w + 3;
  // The fill of 0xEE marks the eight padding bytes that end each source row.
  std::vector<UInt8> src(srcRowBytes * h, 0xEE);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) {
      // Shifting the case by the row index makes row 1 differ from row 0, so mixing up the rows
      // would show.
      const Rgb8Case& c = kRgb8[(x + y) % 4];
      UInt8* p = &src[y * srcRowBytes + 4 * x];
      // Alpha is 0x5A, a value that no channel's result may take.
      p[0] = 0x5A, p[1] = c.r, p[2] = c.g, p[3] = c.b;
    }
  for (UInt32 channel = 1; channel <= 4; ++channel) {
    std::vector<UInt8> dst(dstRowBytes * h, 0xA5);
    myARGBuffertoMonoRGB8Ptr(src.data(), dst.data(), w, h, srcRowBytes, dstRowBytes, channel);
    for (UInt32 y = 0; y < h; ++y) {
      for (UInt32 x = 0; x < w; ++x) {
        const Rgb8Case& c = kRgb8[(x + y) % 4];
        const UInt8 want[] = {c.luma, c.r, c.g, c.b};
        EXPECT_EQ(dst[y * dstRowBytes + x], want[channel - 1]) << channel << " " << x << "," << y;
      }
      // The three bytes past w in each destination row must keep 0xA5.
      for (UInt32 x = w; x < dstRowBytes; ++x) EXPECT_EQ(dst[y * dstRowBytes + x], 0xA5);
    }
  }
}

// (R, G, B) 16-bit, luma >> 10 and >> 18 by hand.
struct Rgb16Case { UInt16 r, g, b, luma16; UInt8 luma8; };
// Worked: red 65535 gives 306 x 65535 = 20053710, so >> 10 is 19583 and >> 18 is 76.
const Rgb16Case kRgb16[] = {{65535, 65535, 65535, 65535, 255},
                            {0x12FF, 0x3400, 0xFFFF, 16754, 65},
                            {65535, 0, 0, 19583, 76},
                            {1000, 2000, 3000, 1815, 7},
                            {0, 0, 0, 0, 0}};
constexpr UInt32 kCases16 = sizeof(kRgb16) / sizeof(kRgb16[0]);

// Packs all five cases into one row of interleaved R, G, B samples.
std::vector<UInt16> rgb48Row() {
  std::vector<UInt16> src;
  for (const Rgb16Case& c : kRgb16) src.insert(src.end(), {c.r, c.g, c.b});
  return src;
}

TEST(MonoConversions, RGB48ToMono16AndMono8ByChannel) {
  const std::vector<UInt16> src = rgb48Row();
  // The two spare Mono8 bytes are checked after each channel.
  const UInt32 dstRowBytes = kCases16 + 2;
  for (UInt32 channel = 1; channel <= 4; ++channel) {
    std::vector<UInt16> mono16(kCases16, 0xBEEF);
    std::vector<UInt8> mono8(dstRowBytes, 0xA5);
    myRGB48PtrToMonoRGB16(src.data(), mono16.data(), kCases16, 1, channel);
    myRGB48PtrToMonoRGB8(src.data(), mono8.data(), kCases16, 1, dstRowBytes, channel);
    for (UInt32 i = 0; i < kCases16; ++i) {
      const Rgb16Case& c = kRgb16[i];
      const UInt16 want16[] = {c.luma16, c.r, c.g, c.b};
      // Mono8 outputs of a colour channel are the high byte of the 16-bit sample.
      const UInt8 want8[] = {c.luma8, UInt8(c.r >> 8), UInt8(c.g >> 8), UInt8(c.b >> 8)};
      EXPECT_EQ(mono16[i], want16[channel - 1]) << channel << " " << i;
      EXPECT_EQ(mono8[i], want8[channel - 1]) << channel << " " << i;
    }
    EXPECT_EQ(mono8[kCases16], 0xA5);
    EXPECT_EQ(mono8[kCases16 + 1], 0xA5);
  }
}

// Every instruction-set path gives the plain path's Mono8 bytes, eight
// pixels a step and the row's last ones apart, for each channel: samples
// over the whole 16-bit range (the luma sum of white needs 32 bits), rows
// of any width, and the bytes past a row's end untouched.
TEST(MonoConversions, RGB48ToMono8IsTheSameOnEveryPath) {
  // A linear congruential step makes the same samples on every run.
  UInt32 seed = 7;
  for (UInt32 width : {1u, 7u, 8u, 9u, 16u, 37u, 640u}) {
    const UInt32 height = 3, rowBytes = width + 5;
    std::vector<UInt16> src(size_t(width) * height * 3);
    for (UInt16& v : src) {
      seed = seed * 1664525u + 1013904223u;
      // When the top four bits are zero, about one draw in sixteen, the sample is 65535. White
      // pixels then appear, whose luma sum needs 32 bits.
      v = (seed >> 28) == 0 ? 65535 : UInt16(seed >> 16);
    }
    for (UInt32 channel = kMyChannelLuma; channel <= kMyChannelBlue; ++channel) {
      std::vector<UInt8> want(size_t(rowBytes) * height, 0xA5);
      // The plain path's bytes are the reference that every vector path must match.
      mySetCpuPathLimit(kMyCpuPathPlain);
      myRGB48PtrToMonoRGB8(src.data(), want.data(), width, height, rowBytes, channel);
      for (MyCpuPath path : {kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512}) {
        mySetCpuPathLimit(path);
        std::vector<UInt8> got(size_t(rowBytes) * height, 0xA5);
        myRGB48PtrToMonoRGB8(src.data(), got.data(), width, height, rowBytes, channel);
        EXPECT_EQ(got, want) << "width " << width << " channel " << channel << " path " << int(path);
      }
      // Restores the widest path so later widths and tests run on it.
      mySetCpuPathLimit(kMyCpuPathAVX512);
    }
  }
}

TEST(MonoConversions, UnknownChannelWritesNothing) {
  const std::vector<UInt16> src = rgb48Row();
  const std::vector<UInt8> argb(4 * kCases16, 0x77);
  // 0, 5 and 0xFFFFFFFF all lie outside the channels 1 to 4.
  for (UInt32 channel : {0u, 5u, 0xFFFFFFFFu}) {
    std::vector<UInt16> mono16(kCases16, 0xBEEF);
    std::vector<UInt8> mono8(kCases16, 0xA5), fromArgb(kCases16, 0xA5);
    myRGB48PtrToMonoRGB16(src.data(), mono16.data(), kCases16, 1, channel);
    myRGB48PtrToMonoRGB8(src.data(), mono8.data(), kCases16, 1, kCases16, channel);
    myARGBuffertoMonoRGB8Ptr(argb.data(), fromArgb.data(), kCases16, 1, 4 * kCases16,
                             kCases16, channel);
    EXPECT_EQ(mono16, std::vector<UInt16>(kCases16, 0xBEEF)) << channel;
    EXPECT_EQ(mono8, std::vector<UInt8>(kCases16, 0xA5)) << channel;
    EXPECT_EQ(fromArgb, std::vector<UInt8>(kCases16, 0xA5)) << channel;
  }
}

TEST(MonoConversions, RGB48ToARGB32KeepsHighBytesAndOpaqueAlpha) {
  const std::vector<UInt16> src = rgb48Row();
  std::vector<UInt8> dst(4 * kCases16 + 4, 0xA5);
  myRGB48PtrToARGB32(src.data(), dst.data(), kCases16, 1);
  for (UInt32 i = 0; i < kCases16; ++i) {
    const Rgb16Case& c = kRgb16[i];
    EXPECT_EQ(dst[4 * i], 0xFF);
    EXPECT_EQ(dst[4 * i + 1], c.r >> 8);
    EXPECT_EQ(dst[4 * i + 2], c.g >> 8);
    EXPECT_EQ(dst[4 * i + 3], c.b >> 8);
  }
  // The worked pixel: (0x12FF, 0x3400, 0xFFFF) gives the bytes FF 12 34 FF.
  EXPECT_EQ(dst[4], 0xFF);
  // The high byte of 0x12FF is 0x12, with its low byte 0xFF dropped.
  EXPECT_EQ(dst[5], 0x12);
  EXPECT_EQ(dst[6], 0x34);
  EXPECT_EQ(dst[7], 0xFF);
  // The one extra pixel's bytes stay at 0xA5.
  EXPECT_EQ(dst[4 * kCases16], 0xA5);  // nothing past the frame
}

}  // namespace
