/*
 * Computes red, green and blue byte averages of a raw colour mosaic, over the whole frame or over
 * a square clipped to it. Each public routine picks a phase from the family and startRowFlag, plus
 * a scale for its sample width. frameAverages or spotAverages then checks and bounds the area.
 * averageArea sums each row's even and odd columns, hands each sum to a colour by the phase, and
 * scales the totals; toByte rounds and clamps them. An output is written only when its pointer is
 * non-null and the area passes the checks.
 */
#include "pixel/BayerWhiteBalance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/kernels/BayerPhase.h"

namespace {

using Phase = MyBayerPhase;
// The boolean selects the family: false for RGGB, true for BGGR, as in the binning and plane
// routines.
inline Phase phaseRGGB(UInt32 startRowFlag) { return myBayerPhase(false, startRowFlag); }
inline Phase phaseBGGR(UInt32 startRowFlag) { return myBayerPhase(true, startRowFlag); }

// Examples: 127.5 rounds to 128 and 126.5 to 126 under ties-to-even, and negative values give 0.
inline UInt8 toByte(float v) {
  const float r = std::nearbyint(v);  // default rounding: nearest, ties to even
  if (!(r > 0.0f)) return 0;          // also NaN
  if (r >= 255.0f) return 255;
  return UInt8(r);
}

// Averages over columns [x0, x1) of rows [y0, y1); the caller has clipped the
// area to the frame and made it non-empty.
template <typename T>
void averageArea(const T* buffer, UInt32 width, UInt32 x0, UInt32 y0, UInt32 x1, UInt32 y1,
                 Phase phase, float scale, UInt8* outRed, UInt8* outGreen, UInt8* outBlue) {
  float red = 0.0f, green = 0.0f, blue = 0.0f;
  for (UInt32 y = y0; y < y1; ++y) {
    const T* row = buffer + std::size_t(y) * width;
    // Columns are split by their absolute parity, not by offset from x0, so a sample's colour
    // stays tied to its frame column; an odd x0 puts its first sample in odd before the pair loop
    // starts.
    UInt64 even = 0, odd = 0;
    UInt32 x = x0;
    if ((x & 1u) != 0) odd += row[x++];
    for (; x + 1 < x1; x += 2) {
      even += row[x];
      odd += row[x + 1];
    }
    // After the pair loop x is even again, so a leftover final column belongs to the even sum.
    if (x < x1) even += row[x];
    // The green columns of this row are set by the phase; the other parity is red on red rows and
    // blue otherwise.
    const bool greensEven = phase.greenParity(y) == 0;
    const bool redRow = phase.redRow(y);
    green += float(greensEven ? even : odd);
    (redRow ? red : blue) += float(greensEven ? odd : even);
  }
  // N is formed as a 64-bit product so that large areas do not wrap in 32 bits; the callers
  // guarantee N > 0.
  const float inv = 1.0f / float(UInt64(x1 - x0) * (y1 - y0));
  // Greens are half the samples and red or blue a quarter each, hence the factors 2 and 4. A flat
  // 4x4 area of 100s at (0, 0) gives green 8 x 100 x 2 / 16 = 100 and red 4 x 100 x 4 / 16 = 100.
  const float four = 4.0f * scale, two = 2.0f * scale;
  if (outRed != nullptr) *outRed = toByte(red * four * inv);
  if (outGreen != nullptr) *outGreen = toByte(green * two * inv);
  if (outBlue != nullptr) *outBlue = toByte(blue * four * inv);
}

template <typename T>
void frameAverages(const T* buffer, UInt32 width, UInt32 height, Phase phase, float scale,
                   UInt8* outRed, UInt8* outGreen, UInt8* outBlue) {
  // An empty frame or null buffer returns before any output is written.
  if (buffer == nullptr || width == 0 || height == 0) return;
  averageArea(buffer, width, 0, 0, width, height, phase, scale, outRed, outGreen, outBlue);
}

template <typename T>
void spotAverages(const T* buffer, UInt32 width, UInt32 height, UInt32 x, UInt32 y, UInt32 size,
                  Phase phase, float scale, UInt8* outRed, UInt8* outGreen, UInt8* outBlue) {
  if (buffer == nullptr || size == 0 || x >= width || y >= height) return;
  // The sum is taken in 64 bits so that x + size cannot wrap. For example, x 630, size 20 and
  // width 640 clip x1 to 640, so the spot keeps 10 columns.
  const UInt32 x1 = UInt64(x) + size < width ? x + size : width;
  const UInt32 y1 = UInt64(y) + size < height ? y + size : height;
  averageArea(buffer, width, x, y, x1, y1, phase, scale, outRed, outGreen, outBlue);
}

constexpr float kScale8 = 1.0f;
// Brings the 16-bit range onto the 8-bit one: 65535 / 257 = 255.
constexpr float kScale16 = 1.0f / 257.0f;

}  // namespace

void myGetBayerRGGBAverages8Bit(const UInt8* buffer, UInt32 width, UInt32 height,
                                UInt32 startRowFlag, UInt8* outRed, UInt8* outGreen,
                                UInt8* outBlue) {
  frameAverages(buffer, width, height, phaseRGGB(startRowFlag), kScale8, outRed, outGreen,
                outBlue);
}

void myGetBayerBGGRBAverages8Bit(const UInt8* buffer, UInt32 width, UInt32 height,
                                 UInt32 startRowFlag, UInt8* outRed, UInt8* outGreen,
                                 UInt8* outBlue) {
  frameAverages(buffer, width, height, phaseBGGR(startRowFlag), kScale8, outRed, outGreen,
                outBlue);
}

void myGetBayerRGGBAverages16Bit(const UInt16* buffer, UInt32 width, UInt32 height,
                                 UInt32 startRowFlag, UInt8* outRed, UInt8* outGreen,
                                 UInt8* outBlue) {
  frameAverages(buffer, width, height, phaseRGGB(startRowFlag), kScale16, outRed, outGreen,
                outBlue);
}

void myGetBayerBGGRBAverages16Bit(const UInt16* buffer, UInt32 width, UInt32 height,
                                  UInt32 startRowFlag, UInt8* outRed, UInt8* outGreen,
                                  UInt8* outBlue) {
  frameAverages(buffer, width, height, phaseBGGR(startRowFlag), kScale16, outRed, outGreen,
                outBlue);
}

void myGetBayerRGGBSpotAverages8Bit(const UInt8* buffer, UInt32 width, UInt32 height, UInt32 x,
                                    UInt32 y, UInt32 size, UInt32 startRowFlag, UInt8* outRed,
                                    UInt8* outGreen, UInt8* outBlue) {
  spotAverages(buffer, width, height, x, y, size, phaseRGGB(startRowFlag), kScale8, outRed,
               outGreen, outBlue);
}

void myGetBayerBGGRSpotAverages8Bit(const UInt8* buffer, UInt32 width, UInt32 height, UInt32 x,
                                    UInt32 y, UInt32 size, UInt32 startRowFlag, UInt8* outRed,
                                    UInt8* outGreen, UInt8* outBlue) {
  spotAverages(buffer, width, height, x, y, size, phaseBGGR(startRowFlag), kScale8, outRed,
               outGreen, outBlue);
}

void myGetBayerRGGBSpotAverages16Bit(const UInt16* buffer, UInt32 width, UInt32 height,
                                     UInt32 x, UInt32 y, UInt32 size, UInt32 startRowFlag,
                                     UInt8* outRed, UInt8* outGreen, UInt8* outBlue) {
  spotAverages(buffer, width, height, x, y, size, phaseRGGB(startRowFlag), kScale16, outRed,
               outGreen, outBlue);
}

void myGetBayerBGGRSpotAverages16Bit(const UInt16* buffer, UInt32 width, UInt32 height,
                                     UInt32 x, UInt32 y, UInt32 size, UInt32 startRowFlag,
                                     UInt8* outRed, UInt8* outGreen, UInt8* outBlue) {
  spotAverages(buffer, width, height, x, y, size, phaseBGGR(startRowFlag), kScale16, outRed,
               outGreen, outBlue);
}
