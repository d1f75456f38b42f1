// The planar-float rotation about the plane's centre.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/vimage/vImage.h"

namespace {

// A row-major plane of floats with no row padding. buffer() gives rowBytes = w * sizeof(float),
// e.g. 36 bytes for a width of 9.
struct Plane {
  vImagePixelCount w, h;
  std::vector<float> px;
  Plane(vImagePixelCount width, vImagePixelCount height, float fill = 0.0f)
      : w(width), h(height), px(width * height, fill) {}
  float& at(vImagePixelCount x, vImagePixelCount y) { return px[y * w + x]; }
  vImage_Buffer buffer() { return vImage_Buffer{px.data(), h, w, w * sizeof(float)}; }
};

// With background fill, pixels not covered by the rotated source take the backColor argument; the
// corner test relies on that.
constexpr vImage_Flags kFlags = kvImageBackgroundColorFill | kvImageHighQualityResampling;

TEST(Rotate, NoTurnCopiesAndAQuarterTurnIsCounterClockwiseAsDisplayed) {
  Plane src(9, 9);
  for (vImagePixelCount y = 0; y < 9; ++y)
    for (vImagePixelCount x = 0; x < 9; ++x) src.at(x, y) = float(10 * y + x);
  // Filled with -1 so that any pixel the rotation leaves unwritten fails the comparison.
  Plane dst(9, 9, -1.0f);
  vImage_Buffer s = src.buffer(), d = dst.buffer();
  ASSERT_EQ(vImageRotate_PlanarF(&s, &d, nullptr, 0.0f, 0.0f, kFlags), kvImageNoError);
  EXPECT_EQ(dst.px, src.px);

  // Counter-clockwise with row 0 on top: the right edge goes to the top,
  // so destination (x, y) holds source (8 - y, x).
  ASSERT_EQ(vImageRotate_PlanarF(&s, &d, nullptr, float(M_PI / 2), 0.0f, kFlags), kvImageNoError);
  for (vImagePixelCount y = 0; y < 9; ++y)
    for (vImagePixelCount x = 0; x < 9; ++x) EXPECT_NEAR(dst.at(x, y), src.at(8 - y, x), 1e-3) << x << "," << y;
}

TEST(Rotate, UncoveredCornersTakeTheBackground) {
  Plane src(32, 32, 100.0f);
  Plane dst(32, 32);
  vImage_Buffer s = src.buffer(), d = dst.buffer();
  // A 45° turn leaves the corners of the destination outside the source, so they take 7. The
  // centre still lies in the source and keeps 100.
  ASSERT_EQ(vImageRotate_PlanarF(&s, &d, nullptr, float(M_PI / 4), 7.0f, kFlags), kvImageNoError);
  EXPECT_EQ(dst.at(0, 0), 7.0f);
  EXPECT_EQ(dst.at(31, 31), 7.0f);
  EXPECT_EQ(dst.at(0, 31), 7.0f);
  EXPECT_NEAR(dst.at(16, 16), 100.0f, 1e-3);
}

TEST(Rotate, RefusesBadArguments) {
  Plane src(4, 4), dst(4, 4);
  vImage_Buffer s = src.buffer(), d = dst.buffer();
  EXPECT_EQ(vImageRotate_PlanarF(nullptr, &d, nullptr, 0.1f, 0.0f, kFlags), kvImageNullPointerArgument);
  // Bit 8 is not among the accepted flags.
  EXPECT_EQ(vImageRotate_PlanarF(&s, &d, nullptr, 0.1f, 0.0f, 1u << 8), kvImageUnknownFlagsBit);
  // 8 bytes per row is less than four floats need (16 bytes).
  s.rowBytes = 8;
  EXPECT_EQ(vImageRotate_PlanarF(&s, &d, nullptr, 0.1f, 0.0f, kFlags), kvImageInvalidParameter);
}

}  // namespace
