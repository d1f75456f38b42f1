// The live sky: fresh noise in every frame, a slow drift and seeing, each
// measured on the frames; all of it seeded, so a frame is the same every
// time it is drawn, and switched off for a still sky. The camera's own sky is
// a window on a boundless sky pointed at a guide field, at a dark sky's
// levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "platform/simcamera/SimCamera.h"
#include "platform/simcamera/SimFeatures.h"
#include "platform/simcamera/SimScene.h"
#include "platform/simcamera/SimStream.h"
#include "tests/support/StarCount.h"
#include "tests/support/TestClock.h"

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
    for (size_t i = kSimFrameStampBytes; i + kSimFrameStampBytes < a.size(); i++) n += a[i] != b[i];
    return n;
  };
  TestClock clock;  // both cameras draw their frames at one moment of the sky's drift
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

// ---------------------------------------------------------------- the boundless sky

// The camera's still sky without anything that changes from pixel to pixel
// but the stars.
SimSceneSettings QuietSky(UInt32 width, UInt32 height) {
  SimSceneSettings s = SimStillSky();
  s.width = width, s.height = height;
  s.noiseSigma = 0;
  s.shotNoise = 0;
  s.hotPixelCount = 0;
  return s;
}

// Moving the window (the mount or the drift) brings each star in once, over
// the edge the motion comes from, and takes it out over the opposite one:
// nothing wraps, and every window is as full of stars as any other.
TEST(SimBoundlessSky, StarsComeInAtOneEdgeAndLeaveAtTheOtherNeverToReturn) {
  SimSceneSettings s = QuietSky(640, 480);
  constexpr int kSteps = 120;
  constexpr double kStepX = 20.0, kStepY = -7.0;  // the sky moves right and up
  std::map<std::pair<double, double>, std::vector<int>> seen;  // by the star's place in the sky
  size_t fewest = ~size_t(0), most = 0;
  for (int k = 0; k <= kSteps; k++) {
    s.offsetX = kStepX * k, s.offsetY = kStepY * k;
    const SimScene scene(s);
    // Star 0 is the guide star, kept whether in the frame or not.
    ASSERT_GT(scene.Stars().size(), 1u);
    EXPECT_EQ(scene.Stars()[0].flux, s.guideStarFlux);
    for (size_t i = 1; i < scene.Stars().size(); i++) seen[{scene.Stars()[i].x, scene.Stars()[i].y}].push_back(k);
    fewest = std::min(fewest, scene.Stars().size() - 1);
    most = std::max(most, scene.Stars().size() - 1);
  }
  EXPECT_GT(fewest, most / 2) << "windows of one sky hold like numbers of stars";
  size_t cameIn = 0, wentOut = 0;
  for (const auto& [place, steps] : seen) {
    const auto [x, y] = place;
    // Seen in one unbroken run of windows.
    ASSERT_EQ(steps.back() - steps.front() + 1, int(steps.size())) << "a star came back at " << x << ", " << y;
    if (steps.front() > 0) {
      // It came in over the left or the bottom edge.
      const double fx = x + kStepX * steps.front(), fy = y + kStepY * steps.front();
      EXPECT_TRUE(fx < kStepX || fy >= 480 + kStepY) << fx << ", " << fy;
      cameIn++;
    }
    if (steps.back() < kSteps) {
      // It went out over the right or the top edge.
      const double fx = x + kStepX * (steps.back() + 1), fy = y + kStepY * (steps.back() + 1);
      EXPECT_TRUE(fx >= 640 || fy < 0) << fx << ", " << fy;
      wentOut++;
    }
  }
  // The window moved some four frames' widths: several frames' worth of
  // stars came and went.
  EXPECT_GT(cameIn, 3 * most);
  EXPECT_GT(wentOut, 3 * most);
}

// The same point of the sky holds the same stars in every window: a frame
// moved by the mount, or a larger frame round the same centre, shows the
// pixels of the first where they overlap.
TEST(SimBoundlessSky, EveryWindowShowsTheSameSky) {
  const SimSceneSettings base = QuietSky(640, 480);
  std::vector<float> a(640 * 480), moved(640 * 480), large(1280 * 960);
  SimScene(base).RenderChannel(0, 1.0, 3, a.data());
  SimSceneSettings m = base;
  m.offsetX = 37.0, m.offsetY = -21.0;
  SimScene(m).RenderChannel(0, 1.0, 3, moved.data());
  SimSceneSettings l = QuietSky(1280, 960);
  SimScene(l).RenderChannel(0, 1.0, 3, large.data());
  double worstMoved = 0, worstLarge = 0, light = 0;
  for (UInt32 y = 30; y < 450; y++)
    for (UInt32 x = 30; x < 600; x++) {
      const float v = a[y * 640 + x];
      light = std::max(light, double(v));
      worstMoved = std::max(worstMoved, std::fabs(double(moved[(y - 21) * 640 + x + 37]) - v));
      worstLarge = std::max(worstLarge, std::fabs(double(large[(y + 240) * 1280 + x + 320]) - v));
    }
  EXPECT_GT(light, 0.5);
  EXPECT_LT(worstMoved, 1e-5);
  EXPECT_LT(worstLarge, 1e-5);
}

// Every star of a boundless sky that twinkles, the guide star and the field
// stars alike, is drawn where the scene says it is in that frame.
TEST(SimBoundlessSky, StarsAreDrawnWhereTheSceneSaysTheyTwinkle) {
  SimSceneSettings s = QuietSky(kW, kH);
  s.seeing = 0.3;
  const SimScene scene(s);
  const std::vector<SimStar>& stars = scene.Stars();
  size_t checked = 0;
  for (size_t i = 0; i < stars.size(); i++) {
    bool alone = stars[i].x > 10 && stars[i].y > 10 && stars[i].x < kW - 10 && stars[i].y < kH - 10;
    for (size_t j = 0; j < stars.size(); j++)
      if (j != i && std::hypot(stars[i].x - stars[j].x, stars[i].y - stars[j].y) < 14) alone = false;
    if (!alone) continue;
    checked++;
    for (UInt32 f : {0u, 5u, 17u}) {
      double x, y, cx, cy;
      scene.StarPosition(i, f, &x, &y);
      Centroid(Render(scene, f), s.background, x, y, &cx, &cy);
      EXPECT_NEAR(cx, x, 0.02) << "star " << i << " frame " << f;
      EXPECT_NEAR(cy, y, 0.02) << "star " << i << " frame " << f;
    }
  }
  EXPECT_GE(checked, 3u) << "too few stars stand alone to check";
}

// The default pointing is a guide field: one star near the centre, far
// brighter than any other, and at the first run's exposure (33.33 ms at 0 dB)
// a few tens of field stars plainly seen round it.
TEST(SimLiveSky, TheDefaultPointingIsAGuideField) {
  SimSceneSettings s = SimLiveSky();
  const SimScene scene(s);
  ASSERT_GT(scene.Stars().size(), 20u);
  const SimStar& guide = scene.Stars()[0];
  EXPECT_LT(std::hypot(guide.x - 320.0, guide.y - 240.0), 40.0);
  double brightestOther = 0;
  for (size_t i = 1; i < scene.Stars().size(); i++) brightestOther = std::max(brightestOther, scene.Stars()[i].flux);
  EXPECT_GT(guide.flux, 10 * brightestOther);

  SimCamera camera(SimDefaultColourPersonality());
  s.blackLevel = SimBlackLevel(camera);
  std::vector<UInt16> frame(640 * 480);
  const double balance[3] = {1.0, 1.0, 1.0};
  SimScene(s).RenderBayer(1, 3.333, balance, 1, 8, frame.data());
  const skyloom::test::SkyFrameFigures f = skyloom::test::MeasureSkyFrame(frame, 640, 480, 255);
  std::printf("33.33 ms: median %.1f, noise %.2f, %zu stars, %.3f %% saturated\n", f.median, f.sigma, f.stars,
              100 * f.saturatedShare);
  EXPECT_GE(f.stars, 20u);
  EXPECT_LT(f.median, 8.0) << "a dark sky";
}

// A dark sky's levels: the black level and a faint glow, so that a 5 s
// exposure at 0 dB stays well under half of full scale, with hardly a sample
// saturated but the brightest cores and hot pixels, and shows more stars than
// a video frame does, the faint ones come up; the noise grows with the light.
TEST(SimLiveSky, LongExposuresShowMoreStarsWithoutSaturating) {
  SimCamera camera(SimDefaultColourPersonality());
  SimSceneSettings s = SimLiveSky();
  s.blackLevel = SimBlackLevel(camera);
  EXPECT_GT(s.blackLevel, 0.0) << "the camera's brightness register sets a black level";
  const double balance[3] = {1.0, 1.0, 0x1E0 / 512.0};
  std::vector<UInt16> frame(640 * 480);
  struct Level {
    double seconds;
    skyloom::test::SkyFrameFigures f;
  } levels[] = {{0.03333, {}}, {2.0, {}}, {5.0, {}}};
  for (Level& l : levels) {
    SimScene(s).RenderBayer(1, l.seconds / 0.01, balance, 1, 8, frame.data());
    l.f = skyloom::test::MeasureSkyFrame(frame, 640, 480, 255);
    std::printf("%.2f s: median %.1f, noise %.2f, %zu stars, %.3f %% saturated\n", l.seconds, l.f.median, l.f.sigma,
                l.f.stars, 100 * l.f.saturatedShare);
    EXPECT_LT(l.f.median, 255 * 0.25) << l.seconds;
    EXPECT_LT(l.f.saturatedShare, 0.05) << l.seconds;
  }
  EXPECT_GT(levels[2].f.median, levels[0].f.median + 10) << "the glow gathers";
  EXPECT_GT(levels[1].f.stars, levels[0].f.stars * 2);
  EXPECT_GE(levels[2].f.stars, levels[1].f.stars * 9 / 10);
  EXPECT_GT(levels[2].f.sigma, levels[0].f.sigma) << "shot noise";
}

}  // namespace
