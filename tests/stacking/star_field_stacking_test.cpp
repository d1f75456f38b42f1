// A star field recorded and stacked as a new user does it: the application
// started as `main` opens the simulated colour camera on its own live sky
// (slow drift, seeing, fresh noise in every frame), the user starts video,
// lengthens the exposure until the stars show, records about six seconds
// with Record Movie, and stacks that movie through "Align and Stack
// Movies..." with the settings window's defaults (pixel alignment on both
// axes). Every star of the stack must be a star of the sky: a block match
// that lands on another star, or on noise like its own, must not put a share
// of the frames tens of pixels off, nor crop the stack by that much.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraOpening.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "platform/appleevents/AppleEvents.h"
#include "media/MovieLayout.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "platform/simcamera/SimScene.h"
#include "stacking/AlignAndStack.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/PrefsFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"
#include "tests/support/AppJourney.h"

namespace ui = skyloom::ui;

namespace {

// A grey picture, one float a pixel.
struct Picture {
  UInt32 width = 0, height = 0;
  std::vector<double> v;
  double at(UInt32 x, UInt32 y) const { return v[size_t(y) * width + x]; }
};

struct Star {
  double x, y, flux, hfd;
  double contrast;  // the peak's height above the background in noise sigmas
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  return values[mid];
}

// The stars of a picture: local maxima (7 x 7) standing `sigmas` noise
// sigmas above the background (its median; the sigma from the median absolute
// deviation), with their flux-weighted centres, fluxes and half-flux
// diameters over a radius of 5 pixels. Maxima near the edges are left out.
std::vector<Star> FindStars(const Picture& p, double sigmas = 8) {
  const double background = Median(p.v);
  std::vector<double> deviation(p.v.size());
  for (size_t i = 0; i < p.v.size(); ++i) deviation[i] = std::fabs(p.v[i] - background);
  const double sigma = 1.4826 * Median(deviation);
  const double threshold = background + sigmas * sigma;
  std::vector<Star> stars;
  const int edge = 7;
  for (int y = edge; y < int(p.height) - edge; ++y)
    for (int x = edge; x < int(p.width) - edge; ++x) {
      const double v = p.at(x, y);
      if (v <= threshold) continue;
      bool peak = true;
      for (int dy = -3; dy <= 3 && peak; ++dy)
        for (int dx = -3; dx <= 3 && peak; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const double o = p.at(x + dx, y + dy);
          // Of two equal neighbours the first in reading order is the peak.
          if (o > v || (o == v && (dy < 0 || (dy == 0 && dx < 0)))) peak = false;
        }
      if (!peak) continue;
      double sum = 0, sx = 0, sy = 0;
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          if (dx * dx + dy * dy > 25) continue;
          const double w = std::max(0.0, p.at(x + dx, y + dy) - background);
          sum += w;
          sx += w * (x + dx);
          sy += w * (y + dy);
        }
      if (sum <= 0) continue;
      const double cx = sx / sum, cy = sy / sum;
      double radial = 0;
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          if (dx * dx + dy * dy > 25) continue;
          const double w = std::max(0.0, p.at(x + dx, y + dy) - background);
          radial += w * std::hypot(x + dx - cx, y + dy - cy);
        }
      stars.push_back({cx, cy, sum, 2 * radial / sum, (v - background) / sigma});
    }
  return stars;
}

// The movie's raw mosaic frames as the recorder stored them: 8-bit samples
// from offset 4096, each frame followed by its 4-byte pattern code.
struct RawMovie {
  UInt32 width = 0, height = 0, frames = 0;
  std::vector<UInt8> bytes;
  const UInt8* Frame(UInt32 k) const { return bytes.data() + kMovieFirstFrameOffset + size_t(k) * (width * height + 4); }
};

RawMovie ReadRawMovie(const std::string& path, UInt32 width, UInt32 height) {
  RawMovie m;
  m.width = width;
  m.height = height;
  m.bytes = skyloom::test::ReadFile(path);
  if (m.bytes.size() < kMovieFirstFrameOffset) return m;
  // The 'mdat' atom after the 8-byte 'wide' one ends where the frames end.
  const UInt64 dataEnd = 8 + myGetBE32(m.bytes.data() + 8);
  m.frames = UInt32((dataEnd - kMovieFirstFrameOffset) / (UInt64(width) * height + 4));
  return m;
}

// The grey light of a mosaic: each pixel the sum of the 2 x 2 square of
// samples from it (so one of each colour), which puts the picture half a
// pixel up and left of the samples.
Picture MosaicLight(const RawMovie& m, const std::function<double(size_t)>& sample) {
  Picture p;
  p.width = m.width - 1;
  p.height = m.height - 1;
  p.v.resize(size_t(p.width) * p.height);
  for (UInt32 y = 0; y < p.height; ++y)
    for (UInt32 x = 0; x < p.width; ++x) {
      const size_t i = size_t(y) * m.width + x;
      p.v[size_t(y) * p.width + x] = sample(i) + sample(i + 1) + sample(i + m.width) + sample(i + m.width + 1);
    }
  return p;
}

// The mean of every frame of the movie.
Picture FramesMean(const RawMovie& m) {
  std::vector<double> sum(size_t(m.width) * m.height, 0.0);
  for (UInt32 k = 0; k < m.frames; ++k) {
    const UInt8* f = m.Frame(k);
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += f[i];
  }
  return MosaicLight(m, [&](size_t i) { return sum[i] / m.frames; });
}

Picture OneFrame(const RawMovie& m, UInt32 k) {
  const UInt8* f = m.Frame(k);
  return MosaicLight(m, [&](size_t i) { return double(f[i]); });
}

// The stacked RGB48 picture as grey light, R + G + B.
Picture StackLight(const std::vector<uint16_t>& rgb, UInt32 width, UInt32 height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.v.resize(size_t(width) * height);
  for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = double(rgb[3 * i]) + rgb[3 * i + 1] + rgb[3 * i + 2];
  return p;
}

// How the stack's stars lie against the stars of the frames' mean: the whole
// shift (in whole pixels) that brings most of them within 3 pixels of one,
// and the stars that no shift brings there.
struct Placement {
  int dx = 0, dy = 0;
  std::vector<Star> strays;
};
Placement PlaceOn(const std::vector<Star>& stack, const std::vector<Star>& mean) {
  auto near = [&](const Star& s, int dx, int dy) {
    for (const Star& m : mean)
      if (std::hypot(s.x + dx - m.x, s.y + dy - m.y) <= 3.0) return true;
    return false;
  };
  Placement best;
  size_t most = 0;
  for (int dy = -24; dy <= 24; ++dy)
    for (int dx = -24; dx <= 24; ++dx) {
      size_t n = 0;
      for (const Star& s : stack) n += near(s, dx, dy) ? 1 : 0;
      if (n > most) {
        most = n;
        best.dx = dx;
        best.dy = dy;
      }
    }
  for (const Star& s : stack)
    if (!near(s, best.dx, best.dy)) best.strays.push_back(s);
  return best;
}

// Faint copies of the stars, as frames put off by a few pixels leave them:
// the light round the picture's brightest stars (the upper half by height)
// that stand alone on the sky, summed over those stars, and the most of it
// in a 3 x 3 box between 8 and 15 pixels from the centre, as a share of the
// box at the centre. A copy is the star again, smaller, so its share is the
// same in any box; summing light rather than shares, and boxes rather than
// pixels, keeps the noise round the faint stars of a dark field from
// counting for more than their light. `sky`: every light of the sky (in the
// picture's place); a star with a neighbour of its own within reach of the
// ring is left out, as that neighbour is no copy.
double FaintCopyShare(const Picture& p, std::vector<Star> stars, const std::vector<Star>& sky) {
  const double background = Median(p.v);
  std::sort(stars.begin(), stars.end(), [](const Star& a, const Star& b) { return a.contrast > b.contrast; });
  constexpr int kR = 15, kSide = 2 * kR + 1;
  auto alone = [&](const Star& s) {
    for (const Star& o : sky) {
      const double d = std::hypot(o.x - s.x, o.y - s.y);
      if (d > 3.0 && d < kR * std::sqrt(2.0) + 5.0) return false;
    }
    return true;
  };
  std::vector<double> light(size_t(kSide) * kSide, 0.0);
  size_t used = 0;
  for (size_t i = 0; i < stars.size() / 2; ++i) {
    if (!alone(stars[i])) continue;
    const int x = int(std::lround(stars[i].x)), y = int(std::lround(stars[i].y));
    if (x < kR || y < kR || x + kR >= int(p.width) || y + kR >= int(p.height)) continue;
    for (int dy = -kR; dy <= kR; ++dy)
      for (int dx = -kR; dx <= kR; ++dx)
        light[size_t(dy + kR) * kSide + size_t(dx + kR)] += p.at(x + dx, y + dy) - background;
    ++used;
  }
  auto box = [&](int dx, int dy) {
    double sum = 0;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) sum += light[size_t(dy + j + kR) * kSide + size_t(dx + i + kR)];
    return sum;
  };
  const double centre = box(0, 0);
  if (!used || centre <= 0) return 1.0;
  double highest = 0;
  for (int dy = 1 - kR; dy < kR; ++dy)
    for (int dx = 1 - kR; dx < kR; ++dx)
      if (dx * dx + dy * dy >= 64) highest = std::max(highest, box(dx, dy));
  return highest / centre;
}

double Mean(const std::vector<Star>& stars, double Star::*figure) {
  double sum = 0;
  for (const Star& s : stars) sum += s.*figure;
  return stars.empty() ? 0 : sum / stars.size();
}

}  // namespace

class StarFieldStacking : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomRemoveAllAEHandlers();
    // The movie is not opened in another program after it is saved.
    SkyloomSetFileOpener([](const std::string&) { return OSStatus(noErr); });
  }
  void TearDown() override {
    SkyloomSetFileOpener(nullptr);
    skyloom::test::CloseCameraWindowsLeftOpen();
    SkyloomFireWireBusSetStepped(false);
    PrefsTest::TearDown();
    // The application leaves its Apple-event handlers installed when it
    // quits; the next test's event loop must not open a camera through them.
    SkyloomRemoveAllAEHandlers();
  }

  // Inside a step of the script: sends n frames one at a time on the
  // camera's stepped clock, letting the application's timers run after each.
  void Frames(int n) {
    for (int i = 0; i < n; i++) {
      SkyloomFireWireBusStepCycles(Camera().Stream().CyclesPerFrame());
      WaitForDelivery();
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    }
  }
  static void WaitForDelivery() { skyloom::test::WaitForDelivery(); }

  std::string Log(const std::string& folder) const {
    for (const std::string& name : SavedFiles(folder, ".txt")) {
      std::ifstream in(folder + "/" + name);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    return {};
  }

  ui::ScriptedUser user_;
};

// The exposures a movie is recorded at: the first run's own, and 12.5 ms
// (the exposure slider at 150), whose movie the block matches used to ghost.
class StarFieldExposures : public StarFieldStacking, public testing::WithParamInterface<SInt32> {};

TEST_P(StarFieldExposures, ARecordedStarFieldStacksWithTheWindowsDefaultsWithoutGhostStars) {
  const SInt32 exposureSlider = GetParam();
  Rig({SimDefaultColourPersonality()});
  Camera().Stream().SetClock(SimClock::Stepped);
  SkyloomFireWireBusSetStepped(true);
  const std::string output = dir_ + "/Stacks";
  std::filesystem::create_directory(output);
  std::string movie;
  bool ended = false;
  double driftX = 0, driftY = 0;  // the sky's own drift over the recording, pixels

  // Six seconds at 30 frames a second.
  constexpr int kFrames = 190;
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow");
  if (exposureSlider >= 0) user_.SetValue(FOUR_CHAR_CODE("EXPO"), 0, exposureSlider, "ControlWindow");
  user_.Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});  // the first capture asks where captures go
  user_.Do([&] {
         if (exposureSlider == 150) {
           EXPECT_NEAR(AbsoluteValue(0x51C), 0.0125, 0.001);
         }
         double x0, y0, x1, y1;
         Camera().Stream().SkyOffsetAt(SkyloomMicroseconds(), &x0, &y0);
         Frames(kFrames);
         Camera().Stream().SkyOffsetAt(SkyloomMicroseconds(), &x1, &y1);
         driftX = std::fabs(x1 - x0), driftY = std::fabs(y1 - y0);
       })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] {
        // The movie is known only now: the rest of the script follows it.
        const std::vector<std::string> movies = SavedFiles(saveFolder_, ".mov");
        ASSERT_EQ(movies.size(), 1u);
        movie = saveFolder_ + "/" + movies[0];
        user_.ChooseMenuCommand(FOUR_CHAR_CODE("STAK"));
        skyloom::nav::Choose(user_, {movie});
        skyloom::nav::Choose(user_, {output});
        user_.ClickOK("StackAlign").Do([&] {
          const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
          while (myMovieStackingRunIsAlive() && std::chrono::steady_clock::now() < guard)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
          ended = !myMovieStackingRunIsAlive();
        });
        user_.PressMenuKey('Q');
      });
  testing::internal::CaptureStderr();
  const int result = myApplicationMain();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(user_.Errors().empty()) << user_.Errors()[0] << "\n" << ui::DescribeModel();
  EXPECT_EQ(user_.Pending(), 0u);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::Alerts()[0].message;

  const RawMovie raw = ReadRawMovie(movie, 640, 480);
  ASSERT_GE(raw.frames, UInt32(kFrames - 5));
  const std::vector<std::string> stacks = SavedFiles(output, ".tif");
  ASSERT_EQ(stacks.size(), 1u);
  uint32_t w = 0, h = 0;
  uint16_t spp = 0;
  const std::vector<uint16_t> stack = skyloom::test::ReadTIFF16(output + "/" + stacks[0], &w, &h, &spp);
  ASSERT_EQ(spp, 3);
  const std::string log = Log(output);
  unsigned stackedFrames = 0;
  const size_t stacked = log.find("Stacked ");
  ASSERT_NE(stacked, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + stacked, "Stacked %u out of", &stackedFrames), 1) << log;
  ASSERT_GT(stackedFrames, 0u);

  const Picture mean = FramesMean(raw);
  const std::vector<Star> meanStars = FindStars(mean);
  const std::vector<Star> stackStars = FindStars(StackLight(stack, w, h));
  const std::vector<Star> frameStars = FindStars(OneFrame(raw, raw.frames / 2));
  const Placement placed = PlaceOn(stackStars, meanStars);
  // The stars of the frames' mean that the stack, a sum of fewer frames,
  // holds as far above its noise as the mean holds its faintest: the mean of
  // n frames stands a star sqrt(n) times its noise in one frame.
  const double deep = 8 * std::sqrt(double(raw.frames) / stackedFrames);
  const size_t showable = size_t(std::count_if(meanStars.begin(), meanStars.end(),
                                               [&](const Star& s) { return s.contrast >= deep; }));
  // Every light the frames' mean shows, put where the stack has it.
  std::vector<Star> sky = FindStars(mean, 5);
  for (Star& s : sky) s.x -= placed.dx, s.y -= placed.dy;
  const double faintCopies = FaintCopyShare(StackLight(stack, w, h), stackStars, sky);
  std::printf("%u frames; stack %u x %u; stars: %zu in the frames' mean (%zu deep enough for %u stacked frames), "
              "%zu in the stack, %zu of them astray; "
              "half-flux diameter %.2f px (one frame %.2f); peak over noise %.0f (one frame %.0f); "
              "faint copies %.2f %% of a star's peak\n",
              raw.frames, w, h, meanStars.size(), showable, stackedFrames, stackStars.size(), placed.strays.size(),
              Mean(stackStars, &Star::hfd),
              Mean(frameStars, &Star::hfd), Mean(stackStars, &Star::contrast), Mean(frameStars, &Star::contrast),
              100 * faintCopies);

  // Every star of the stack is a star of the sky, and the stack shows the
  // stars its depth can.
  EXPECT_GE(stackStars.size(), showable * 9 / 10);
  for (const Star& s : placed.strays)
    ADD_FAILURE() << "a star at (" << s.x << ", " << s.y << ") of flux " << s.flux << " that the sky does not hold";

  // The crop takes no more than the sky's drift over the movie, and a pixel
  // each side for the frames' seeing and the whole-pixel placement.
  EXPECT_LE(640 - int(w), int(std::ceil(driftX)) + 2);
  EXPECT_LE(480 - int(h), int(std::ceil(driftY)) + 2);

  // No frame was put a few pixels off: the stars have no faint copies beside
  // them (a frame in a hundred put 10 px off leaves one at 1 %).
  EXPECT_LT(faintCopies, 0.005);

  // The stack's stars stand far higher above its noise than one frame's.
  EXPECT_GT(Mean(stackStars, &Star::contrast), 3 * Mean(frameStars, &Star::contrast));

  // The log says how many block matches could not be trusted and how many
  // frames stayed at their centroid position.
  const size_t setAside = log.find("Block matches set aside: "), kept = log.find("Frames kept at their centroid position: ");
  ASSERT_NE(setAside, std::string::npos) << log;
  ASSERT_NE(kept, std::string::npos) << log;
  std::printf("%s", log.substr(stacked).c_str());
}

INSTANTIATE_TEST_SUITE_P(FirstRunAnd12ms, StarFieldExposures, testing::Values(-1, 150),
                         [](const testing::TestParamInfo<SInt32>& i) {
                           return i.param < 0 ? std::string("FirstRunExposure") : "Slider" + std::to_string(i.param);
                         });
