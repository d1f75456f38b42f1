// De-rotating frames: the measured turn between two star pairs, one frame's
// rotation with its clamps, and a whole generated star-field movie written
// back through the movie writer with the marks' step.
#include "stacking/FieldRotation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pixel/Centroids.h"
#include "platform/coreservices/Files.h"
#include "stacking/ProcessedMovie.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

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

// A star field turning about the frame centre by `perFrame` degrees a frame
// (counter-clockwise as displayed): Gaussian stars on a dark background.
struct Star {
  double x, y;
};
UInt16 StarField(const std::vector<Star>& stars, double cx, double cy, double degrees, UInt32 x, UInt32 y) {
  const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  double v = 500;
  for (const Star& st : stars) {
    // Counter-clockwise on screen with rows down: (X, Y) -> (X c + Y s, -X s + Y c).
    const double X = st.x - cx, Y = st.y - cy;
    const double sx = cx + X * c + Y * s, sy = cy - X * s + Y * c;
    const double r2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
    v += 40000 * std::exp(-r2 / (2 * 1.5 * 1.5));
  }
  return UInt16(std::min(65535.0, v));
}

void Centroid(const std::vector<UInt16>& grey, UInt32 w, UInt32 h, float x, float y, float* cx, float* cy) {
  UInt32 background = 0;
  myCalculateImageSubCentroidClipped16Bit(grey.data(), UInt32(std::rint(x - 16)), UInt32(std::rint(y - 16)), 32, 32,
                                          w * 2, cx, cy, &background, w, h);
}

TEST(FieldRotation, RoundTripHoldsTheMarkedStarsStill) {
  const UInt32 w = 128, h = 96, frames = 30;
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, turn = 0.2;
  const std::vector<Star> stars = {{30, 30}, {100, 70}, {60, 20}};
  const fs::path dir = fs::temp_directory_path() / ("fieldrot-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.mov").string(), out = (dir / "out.mov").string();
  WriteTest16BitMovie(in, Test16BitFormat::kGrey16, w, h, frames,
                      [&](UInt32 k, UInt32 x, UInt32 y) { return StarField(stars, cx, cy, turn * k, x, y); });

  // The marks: star #1 and #2 measured on the first and the last frame.
  auto frameOf = [&](UInt32 k) {
    std::vector<UInt16> g(w * h);
    for (UInt32 y = 0; y < h; ++y)
      for (UInt32 x = 0; x < w; ++x) g[y * w + x] = StarField(stars, cx, cy, turn * k, x, y);
    return g;
  };
  float mx[4], my[4];
  const std::vector<UInt16> first = frameOf(0), last = frameOf(frames - 1);
  Centroid(first, w, h, 30, 30, &mx[0], &my[0]);
  Centroid(first, w, h, 100, 70, &mx[1], &my[1]);
  Centroid(last, w, h, 30, 30, &mx[2], &my[2]);  // moved well under a pixel-box
  Centroid(last, w, h, 100, 70, &mx[3], &my[3]);
  const float theta = myFieldRotationAngle(mx, my);
  EXPECT_NEAR(theta, -turn * (frames - 1), 0.05);

  FSRef inRef{}, outRef{};
  skyloom::test::WriteFile(out, {});
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(in.c_str()), &inRef, nullptr), noErr);
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(out.c_str()), &outRef, nullptr), noErr);
  MyProcessedMovieSource src;
  ASSERT_EQ(myOpenProcessedMovieSource(inRef, &src), noErr);
  ASSERT_EQ(myPrepareProcessedMovieSource(&src), noErr);
  EXPECT_EQ(myCountProcessedMovieFrames(&src), frames);
  OSErr tc = noErr;
  UInt32 written = 0;
  EXPECT_EQ(myWriteFieldRotatedMovie(&src, outRef, theta / float(frames - 1), &tc, &written), noErr);
  myCloseProcessedMovieSource(&src);
  EXPECT_EQ(written, frames);

  const std::string raw = skyloom::test::RunStdout("ffmpeg -v error -i '" + out + "' -f rawvideo -pix_fmt gray16le -");
  ASSERT_EQ(raw.size(), size_t(frames) * w * h * 2);
  for (UInt32 k = 0; k < frames; ++k) {
    std::vector<UInt16> g(w * h);
    std::memcpy(g.data(), raw.data() + size_t(k) * w * h * 2, size_t(w) * h * 2);
    for (int i = 0; i < 2; ++i) {
      float sx = 0, sy = 0;
      Centroid(g, w, h, mx[i], my[i], &sx, &sy);
      EXPECT_NEAR(sx, mx[i], 0.3) << "frame " << k << " star " << i;
      EXPECT_NEAR(sy, my[i], 0.3) << "frame " << k << " star " << i;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
