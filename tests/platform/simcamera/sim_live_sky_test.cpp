// The live sky: fresh noise in every frame, a slow drift and seeing, each
// measured on the frames; all of it seeded, so a frame is the same every
// time it is drawn, and switched off for a still sky.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/simcamera/SimCamera.h"
#include "platform/simcamera/SimScene.h"
#include "platform/simcamera/SimStream.h"

namespace {

constexpr UInt32 kW = 160, kH = 120;

// One star, its peak below full scale, and nothing else.
SimSceneSettings OneStar() {
  SimSceneSettings s;
  s.width = kW, s.height = kH;
  s.starCount = 1;
  s.minFlux = s.maxFlux = 8.0;
  s.hotPixelCount = 0;
  s.noiseSigma = 0;
  s.seed = 3;
  return s;
}

// The light-weighted centre of the pixels above the background within 8
// pixels of (x, y).
void Centroid(const std::vector<float>& f, double background, double x, double y, double* cx, double* cy) {
  double sx = 0, sy = 0, sw = 0;
  for (long py = std::lround(y) - 8; py <= std::lround(y) + 8; py++)
    for (long px = std::lround(x) - 8; px <= std::lround(x) + 8; px++) {
      if (px < 0 || py < 0 || px >= long(kW) || py >= long(kH)) continue;
      const double v = f[size_t(py) * kW + size_t(px)] - background;
      sx += v * double(px), sy += v * double(py), sw += v;
    }
  *cx = sx / sw;
  *cy = sy / sw;
}

std::vector<float> Render(const SimScene& scene, UInt32 frame) {
  std::vector<float> f(kW * kH);
  scene.RenderChannel(frame, 1.0, 3, f.data());
  return f;
}

TEST(SimLiveSky, DriftMovesTheStarAtItsRateAndWrapsRoundTheFrame) {
  SimSceneSettings s = OneStar();
  s.driftX = 0.05, s.driftY = -0.03;
  const SimScene scene(s);
  const SimStar star = scene.Stars()[0];
  double x0, y0, x1, y1;
  Centroid(Render(scene, 0), s.background, star.x, star.y, &x0, &y0);
  Centroid(Render(scene, 100), s.background, star.x + 5, star.y - 3, &x1, &y1);
  EXPECT_NEAR(x1 - x0, 5.0, 0.02);
  EXPECT_NEAR(y1 - y0, -3.0, 0.02);

  // Wrapping: a star that leaves over the right edge comes back over the
  // left one once wholly out of sight (a margin of 5 sigma and a pixel),
  // where the scene says it is, and drifts on at the same rate.
  s.driftX = 7.0, s.driftY = 0.0;
  s.wrap = true;
  const SimScene wrapping(s);
  const double period = kW + 2 * (std::ceil(5 * s.starSigma) + 1);
  UInt32 f = 1;
  double px = 0, py = 0;
  for (;; f++) {
    wrapping.StarPosition(0, f, &px, &py);
    if (px < star.x + 7.0 * f - 1) break;
    ASSERT_LT(f, 100u) << "never wrapped";
  }
  EXPECT_NEAR(px, star.x + 7.0 * f - period, 1e-9);
  EXPECT_LT(px, -1.0) << "came back out of sight";
  const UInt32 inside = f + UInt32(std::ceil((20.0 - px) / 7.0));
  wrapping.StarPosition(0, inside, &px, &py);
  double cx, cy;
  Centroid(Render(wrapping, inside), s.background, px, py, &cx, &cy);
  EXPECT_NEAR(cx, px, 0.02);
  EXPECT_NEAR(cy, py, 0.02);
  EXPECT_NEAR(px, star.x + 7.0 * inside - period, 1e-9);
}

TEST(SimLiveSky, SeeingDisplacesTheStarsBySmallAmountsFrameToFrame) {
  SimSceneSettings s = OneStar();
  s.seeing = 0.3;
  const SimScene scene(s);
  const SimStar star = scene.Stars()[0];
  double sumX = 0, sumY = 0, sumSq = 0, largest = 0;
  const int frames = 300;
  for (UInt32 f = 0; f < UInt32(frames); f++) {
    double x, y, cx, cy;
    scene.StarPosition(0, f, &x, &y);
    // The picture shows the star where the scene says it is this frame.
    Centroid(Render(scene, f), s.background, x, y, &cx, &cy);
    ASSERT_NEAR(cx, x, 0.02) << f;
    ASSERT_NEAR(cy, y, 0.02) << f;
    const double dx = cx - star.x, dy = cy - star.y;
    sumX += dx, sumY += dy, sumSq += dx * dx + dy * dy;
    largest = std::max(largest, std::hypot(dx, dy));
  }
  // Centred on the star's place, 0.3 pixels rms on each axis, never far.
  EXPECT_NEAR(sumX / frames, 0.0, 0.06);
  EXPECT_NEAR(sumY / frames, 0.0, 0.06);
  EXPECT_NEAR(std::sqrt(sumSq / (2 * frames)), 0.3, 0.03);
  EXPECT_LT(largest, 1.6);
  // The same seed twinkles the same.
  double a, b, c, d;
  SimScene(s).StarPosition(0, 9, &a, &b);
  scene.StarPosition(0, 9, &c, &d);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
}

// Noise is drawn anew each frame (both generators), Gaussian of the set
// sigma, and the same each frame when told.
TEST(SimLiveSky, NoiseIsFreshEachFrameAtItsSigma) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast noise" : "exact noise");
    SimSceneSettings s;
    s.width = kW, s.height = kH;
    s.starCount = 0;
    s.hotPixelCount = 0;
    s.background = 0.5;
    s.noiseSigma = 0.01;
    s.fastNoise = fast;
    const SimScene scene(s);
    const std::vector<float> a = Render(scene, 1), b = Render(scene, 2);
    double sum = 0, sumSq = 0, neighbours = 0, diffSq = 0;
    for (size_t i = 0; i < a.size(); i++) {
      const double n = (a[i] - 0.5) / 0.01;
      sum += n, sumSq += n * n, diffSq += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
      if ((i + 1) % kW) neighbours += n * (a[i + 1] - 0.5) / 0.01;
    }
    const double n = double(a.size());
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(sumSq / n), 1.0, 0.02);
    EXPECT_NEAR(neighbours / n, 0.0, 0.02);
    // Frame to frame the difference is the noise of two frames.
    EXPECT_NEAR(std::sqrt(diffSq / n), 0.01 * std::sqrt(2.0), 0.0005);
    EXPECT_EQ(Render(scene, 1), a);

    s.noisePerFrame = false;
    const SimScene still(s);
    EXPECT_EQ(Render(still, 1), Render(still, 2));
  }
}

// The camera's frames: its sky moves unless a test stills it, and the same
// seed gives the same frames in another camera.
TEST(SimLiveSky, TheCamerasFramesMoveAndRepeatWithTheSeed) {
  SimStreamGeometry g;
  g.width = 640, g.height = 480, g.bits = 8, g.code = FOUR_CHAR_CODE("raw "), g.bytesPerPacket = 2560;
  auto bytesDiffering = [](const std::vector<UInt8>& a, const std::vector<UInt8>& b) {
    size_t n = 0;
    for (size_t i = 4; i + 4 < a.size(); i++) n += a[i] != b[i];
    return n;
  };
  SimCamera cam(SimMonoFireWirePersonality()), twin(SimMonoFireWirePersonality());
  for (SimCamera* c : {&cam, &twin}) {
    c->Stream().SetClock(SimClock::Stepped);
    c->Stream().SetGeometryOverride(g);
  }
  const std::vector<UInt8> first = cam.Stream().ReferenceFrame(1), sixth = cam.Stream().ReferenceFrame(6);
  EXPECT_GT(bytesDiffering(first, sixth), size_t(640 * 480) / 4) << "the noise of a live picture";
  EXPECT_EQ(twin.Stream().ReferenceFrame(6), sixth);

  SimSceneSettings seeded = cam.Stream().Scene();
  seeded.seed = 99;
  twin.Stream().SetScene(seeded);
  EXPECT_GT(bytesDiffering(twin.Stream().ReferenceFrame(6), sixth), size_t(640 * 480) / 4);

  cam.Stream().SetScene(SimStillSky());
  EXPECT_EQ(bytesDiffering(cam.Stream().ReferenceFrame(1), cam.Stream().ReferenceFrame(6)), 0u);
}

}  // namespace
