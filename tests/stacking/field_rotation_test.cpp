// De-rotating frames: the measured turn between two star pairs and one
// frame's rotation with its clamps. The whole command, marks and movie, is
// driven in field_rotate_command_test.cpp.
#include "stacking/FieldRotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(FieldRotation, AngleBetweenStarPairsIsWrappedToTheShortTurn) {
  struct Case {
    double firstDeg, lastDeg, want;
  };
  const Case cases[] = {{10, 12, 2}, {179, -179, 2}, {-179, 179, -2}, {45, 45, 0}, {0, 180, 180}, {170, -100, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstDeg) + " -> " + std::to_string(c.lastDeg));
    // Star #2 sits 50 px from star #1 in the given direction (rows down).
    const double a = c.firstDeg * M_PI / 180, b = c.lastDeg * M_PI / 180;
    const float x[4] = {100, float(100 - 50 * std::cos(a)), 200, float(200 - 50 * std::cos(b))};
    const float y[4] = {100, float(100 - 50 * std::sin(a)), 200, float(200 - 50 * std::sin(b))};
    EXPECT_NEAR(myFieldRotationAngle(x, y), c.want, 1e-3);
  }
}

TEST(FieldRotation, PlaneRowBytesAreNeverAPowerOfTwo) {
  EXPECT_EQ(myRotationPlaneRowBytes(64), 272u);   // 256 -> 272
  EXPECT_EQ(myRotationPlaneRowBytes(65), 272u);   // 260 -> 272
  EXPECT_EQ(myRotationPlaneRowBytes(100), 400u);
  EXPECT_EQ(myRotationPlaneRowBytes(4), 48u);  // 16 and 32 are both powers of two
}

TEST(FieldRotation, FrameRotationClampsAndBlanksTheCorners) {
  const UInt32 w = 64, h = 64;
  std::vector<UInt16> frame(w * h * 3, 65535);
  ASSERT_EQ(myRotateRGB48Frame(frame.data(), w, h, 45.0f), noErr);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(frame[c], 0);                              // top-left corner uncovered
    EXPECT_EQ(frame[(size_t(h - 1) * w + w - 1) * 3 + c], 0);
    EXPECT_EQ(frame[(size_t(32) * w + 32) * 3 + c], 65535);  // ringing above 65534 clamps
  }
  // Small values vanish below 1.0.
  std::vector<UInt16> dim(w * h * 3, 0);
  dim[(32 * w + 32) * 3] = 1;
  ASSERT_EQ(myRotateRGB48Frame(dim.data(), w, h, 10.0f), noErr);
  for (size_t i = 0; i < dim.size(); ++i) EXPECT_LE(dim[i], 1u);
}

}  // namespace
