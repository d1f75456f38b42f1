// Stacking on generated lucky-imaging movies, 16-bit 'b16g' and 8-bit grey,
// run as the user runs it: "STAK" on the movie with the settings window's
// preset 2. Every frame above the cut-off is registered, the workers' offsets
// follow the true shifts, and the stack is as good as the ideal stack of the
// same frames at their true whole-pixel shifts.
//
// The centroids of the noisy movies scatter by about 0.4 pixel along x: the
// planetary threshold is the mean of the 99.99 % and 80 % levels, which lands
// on the bright equatorial belt, where some 850 pixels pass, weighted 0 to
// about 28 grey levels against a noise of 4.4 levels a pixel (under 0.02
// pixel without noise).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pixel/Centroids.h"
#include "pixel/StarProfile.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/ReaderRecord.h"
#include "tav/AlignJob.h"
#include "tav/TAVTestPoints.h"
#include "tav/AlignThreadObject.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/LuckyImagingMovie.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace ui = skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;
using skyloom::test::LuckyImagingMovie;

// Movie lengths: a short run and a long one. The sanitizer builds make and
// stack movies too slowly for those; a short run of 80 frames stands in.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr UInt32 kShort = 80;
const std::vector<UInt32> kLengths = {kShort};
#else
constexpr UInt32 kShort = 200;
const std::vector<UInt32> kLengths = {kShort, 1000};
#endif

struct Collected {
  std::vector<std::array<double, 3>> frames;  // {frame, offsetX, offsetY}
};
Collected gCollected;
std::atomic<std::chrono::steady_clock::rep> gLastCollect{0};
void collect(SInt32 time, float ox, float oy, bool aligned) {
  if (aligned) gCollected.frames.push_back({double(time / 20), ox, oy});
  gLastCollect.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One movie, made when a test first needs it.
struct MovieKey {
  bool eightBit, noiseFree;
  UInt32 frames;
  bool operator<(const MovieKey& o) const {
    return std::tie(eightBit, noiseFree, frames) < std::tie(o.eightBit, o.noiseFree, o.frames);
  }
};
struct MadeMovie {
  std::unique_ptr<LuckyImagingMovie> movie;
  std::string path;
};

class LuckyStacking : public StackTest {
 protected:
  static void TearDownTestSuite() {
    for (auto& [key, made] : movies_) fs::remove(made.path);
    movies_.clear();
  }
  void SetUp() override {
    StackTest::SetUp();
    gCollected = {};
    mySetAreaCollectHook(collect);
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
      *response = 8;
      return noErr;
    });
  }
  void TearDown() override {
    mySetAreaCollectHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  // The movie the test runs on.
  void Use(bool eightBit, UInt32 frames, bool noiseFree = false) { key_ = {eightBit, noiseFree, frames}; }
  const MadeMovie& Made() {
    MadeMovie& made = movies_[key_];
    if (made.movie == nullptr) {
      made.movie = std::make_unique<LuckyImagingMovie>(
          skyloom::test::LuckyMovieSpec{640, 480, key_.frames, !key_.eightBit, 11, !key_.noiseFree});
      made.path = (fs::temp_directory_path() /
                   ("lucky-" + std::to_string(getpid()) + (key_.eightBit ? "-8-" : "-16-") +
                    std::to_string(key_.frames) + (key_.noiseFree ? "-clean" : "") + ".mov"))
                      .string();
      EXPECT_TRUE(made.movie->Write(made.path));
    }
    return made;
  }
  const LuckyImagingMovie& movie() { return *Made().movie; }

  // "STAK" on the movie: the user picks it and the output folder, chooses
  // preset 2 in the settings window, makes the changes `settings` adds, and
  // presses OK; the run ends before this returns.
  void Run(const std::function<void(ui::ScriptedUser&)>& settings = {}) {
    const MadeMovie& made = Made();
    output = MakeFolder("out");
    {
      ui::ScriptedUser user;
      nav::Choose(user, {made.path});
      nav::Choose(user, {output});
      user.ChooseItem(FOUR_CHAR_CODE("PSET"), 0, 2, "StackAlign");
      if (settings) settings(user);
      user.ClickOK("StackAlign");
      ASSERT_EQ(myAlignAndStackMovies(), noErr);
      EXPECT_TRUE(user.Errors().empty()) << user.Errors().front();
      EXPECT_EQ(user.Pending(), 0u);
    }
    ui::ScriptedUser idle;  // the loop ends once the run has ended
    RunApplicationEventLoop();
    EXPECT_FALSE(myMovieStackingRunIsAlive());
    EXPECT_TRUE(ui::Alerts().empty()) << ui::Alerts()[0].message;
  }
  // Centroids only: preset 2 with pixel alignment "None".
  void RunByCentroids() {
    Run([](ui::ScriptedUser& u) { u.ChooseItem(FOUR_CHAR_CODE("PIXL"), 0, 1, "StackAlign"); });
  }
  std::string OutputFile(bool log) {
    for (const auto& e : fs::directory_iterator(output))
      if ((e.path().filename().string().rfind("Movie Stack Log ", 0) == 0) == log) return e.path().string();
    return {};
  }
  std::string Log() {
    std::ifstream in(OutputFile(true));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The reference: the frame collected at offsets (0, 0) first of all.
  UInt32 Reference() const { return UInt32(gCollected.frames.at(0)[0]); }
  // The written stack against the ideal one.
  skyloom::test::LuckyStackMeasure Measure() {
    uint32_t w = 0, h = 0;
    uint16_t spp = 0;
    const std::vector<uint16_t> stack = skyloom::test::ReadTIFF16(OutputFile(false), &w, &h, &spp);
    EXPECT_EQ(spp, 1);
    EXPECT_GT(w, movie().shape().width / 2);
    return skyloom::test::MeasureLuckyStack(movie(), Made().path, gCollected.frames, stack, w);
  }

  std::string output;
  MovieKey key_{false, false, kShort};
  static std::map<MovieKey, MadeMovie> movies_;
};
std::map<MovieKey, MadeMovie> LuckyStacking::movies_;

// The registration tests run on the 16-bit movie and the 8-bit one, each of
// a short and a long run.
class LuckyRegistration : public LuckyStacking, public ::testing::WithParamInterface<std::tuple<bool, UInt32>> {
 protected:
  void SetUp() override {
    LuckyStacking::SetUp();
    Use(std::get<0>(GetParam()), std::get<1>(GetParam()));
  }
  UInt32 Frames() const { return std::get<1>(GetParam()); }
};

// Each block sits where it measures its own axis, so a whole-pixel match is
// the nearest whole pixel of the true shift but where the shift's fraction
// is near one half (0.71 pixel at most on these movies), and the stack is
// as good as the ideal one. Blocks placed on the limb where it runs at 45
// degrees made the stacks 0.08 to 0.11 dB worse than the ideal ones, the
// matches missing by up to 0.76 pixel.
TEST_P(LuckyRegistration, WholePixelMatchesRegisterEveryFrameAboveTheCutOff) {
  Run();
  const std::string log = Log();
  // Preset 2 measures sharpness at the medium distance.
  EXPECT_NE(log.find("Spatial Sharpness Distance: Medium"), std::string::npos) << log;
  const size_t line = log.find("Stacked ");
  int stacked = -1, selected = -2;
  ASSERT_TRUE(line != std::string::npos &&
              std::sscanf(log.c_str() + line, "Stacked %d out of %d sharpest selected frames", &stacked, &selected) == 2)
      << log;
  EXPECT_EQ(stacked, selected);
  // About a third of the frames pass the cut-off.
  EXPECT_GE(stacked, int(Frames() * 20 / 100));
  EXPECT_LE(stacked, int(Frames() * 45 / 100));
  ASSERT_EQ(gCollected.frames.size(), size_t(stacked));
  const skyloom::test::LuckyStackMeasure measure = Measure();
  EXPECT_LE(measure.maxError, 0.75);
  EXPECT_GE(measure.psnr, measure.idealPSNR - 0.05)
      << "stack " << measure.psnr << " dB, ideal " << measure.idealPSNR << " dB";
}

INSTANTIATE_TEST_SUITE_P(Movies, LuckyRegistration, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kLengths)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, UInt32>>& info) {
                           return std::string(std::get<0>(info.param) ? "EightBit" : "SixteenBit") +
                                  std::to_string(std::get<1>(info.param)) + "Frames";
                         });

// The tests on one short run of either depth.
class LuckyDepth : public LuckyStacking, public ::testing::WithParamInterface<bool> {};

// Without noise the same holds, and the centroids follow the true shifts: a
// slip of half a pixel in the offsets' convention, the reference's own offset
// or the placement shows here.
TEST_P(LuckyDepth, NoiseFreeMatchesAreTheNearestWholePixels) {
  Use(GetParam(), kShort, true);
  Run();
  ASSERT_GE(gCollected.frames.size(), size_t(kShort * 20 / 100));
  const skyloom::test::LuckyStackMeasure measure = Measure();
  EXPECT_LE(measure.maxError, 0.75);
  EXPECT_GE(measure.psnr, measure.idealPSNR - 0.05)
      << "stack " << measure.psnr << " dB, ideal " << measure.idealPSNR << " dB";
}

// 0.05 pixel RMS on the 16-bit movie, 0.09 on the 8-bit one (its samples
// are rounded to whole grey levels without noise to dither them).
TEST_P(LuckyDepth, NoiseFreeCentroidsFollowTheTrueShifts) {
  Use(GetParam(), kShort, true);
  RunByCentroids();
  ASSERT_GE(gCollected.frames.size(), size_t(kShort * 20 / 100));
  EXPECT_LT(Measure().rmsError, 0.15);
}

// The frame's own centroid as the worker measures it: the Mono8 image is the
// high byte of each 16-bit sample (an 8-bit sample as it is), thresholded by
// the histogram's levels.
void FrameCentroid(const LuckyImagingMovie& movie, const std::string& path, UInt32 k, float* cx, float* cy) {
  const std::vector<uint16_t> f = movie.ReadFrame(path, k);
  const UInt32 w = movie.shape().width, h = movie.shape().height;
  ASSERT_EQ(f.size(), size_t(w) * h);
  std::vector<UInt8> mono(f.size());
  for (size_t i = 0; i < f.size(); ++i) mono[i] = UInt8(movie.shape().sixteenBit ? f[i] >> 8 : f[i]);
  UInt32 histogram[256];
  myGetFrequencyMono8(mono.data(), histogram, w, h, w);
  auto level = [&](double q) { return myCalcMono8MedianVal(histogram, q); };
  const UInt32 threshold = myAlignThresholdT2(level(0.9999), level(0.95), level(0.8));
  myCalcImageSubCentroid(mono.data(), w, h, w, UInt8(threshold), 0, 0, cx, cy);
}

// With centroid alignment every collected offset is the reference's centroid
// less the frame's, measured on the frame as it is in the movie: decoding,
// the colour frame, the Mono8 image and the hand-back add nothing.
TEST_P(LuckyDepth, CentroidOffsetsAreTheFramesOwnCentroidDifferences) {
  Use(GetParam(), kShort);
  RunByCentroids();
  ASSERT_FALSE(gCollected.frames.empty());
  float rx = 0, ry = 0;
  FrameCentroid(movie(), Made().path, Reference(), &rx, &ry);
  for (const auto& f : gCollected.frames) {
    float cx = 0, cy = 0;
    FrameCentroid(movie(), Made().path, UInt32(f[0]), &cx, &cy);
    EXPECT_NEAR(f[1], rx - cx, 1e-4) << "frame " << f[0];
    EXPECT_NEAR(f[2], ry - cy, 1e-4) << "frame " << f[0];
  }
  // About 0.4 pixel RMS against the true shifts (see the top of this file).
  EXPECT_LT(Measure().rmsError, 0.6);
}

// The poster sleeps while every worker is busy. A worker the collector hands
// back while the poster is about to wait must still wake it: the poster holds
// its mutex from the test to the wait, and the hook below keeps it there
// until a worker has been handed back and the collector has gone quiet. A
// wake-up lost is one sent while the poster was asleep (counted from the
// moment it decided to sleep) that still left it to time out; a collector
// slow to send it (a loaded machine) is not a loss.
std::atomic<int> gHandBacksDuringSleep{0}, gWakeUpsLost{0}, gWakeUps{0};
std::atomic<int> gWakeUpsAtSleep{0};
std::atomic<bool> gSawHandBack{false};
std::atomic<bool> gPosterSlept{false};

bool AnyWorkerIdle(MAMF* r) {
  for (UInt32 j = 0; j < r->mWorkerCount && j < kMyMaxAlignWorkers; ++j)
    if (AlignThreadObject* w = r->mWorkers[j]; w != nullptr &&
        std::atomic_ref<UInt32>(w->mNeedsFrame).load() != 0 &&
        std::atomic_ref<UInt32>(w->mDoneFrame).load() == 0)
      return true;
  return false;
}

void HoldPosterUntilHandBack(MAMF* r, MyReaderPausePoint where, UInt32 arg) {
  if (where == kMyReaderPauseWaking) {
    ++gWakeUps;
    return;
  }
  if (r->mKind != 1) return;
  if (where == kMyReaderPauseSleeping) {
    // Until the collector has taken a frame it may still be on its way out
    // of the start, which needs this lock: holding it here would stop the
    // very hand-back waited for.
    if (gLastCollect.load() == 0) return;
    gPosterSlept.store(true);
    gWakeUpsAtSleep.store(gWakeUps.load());
    // A hand-back, and then no collecting for 50 ms: the collector's cycle
    // is over and it waits for the poster's lock with its wake-up.
    const auto quiet = [] {
      const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(gLastCollect.load()));
      return std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(50);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AnyWorkerIdle(r) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const bool handedBack = AnyWorkerIdle(r);
    while (handedBack && !quiet()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gSawHandBack.store(handedBack);
    if (handedBack) ++gHandBacksDuringSleep;
  } else if (where == kMyReaderPauseWoken && gSawHandBack.exchange(false) && arg == 1 &&
             gWakeUps.load() != gWakeUpsAtSleep.load()) {
    ++gWakeUpsLost;
  }
}

TEST_F(LuckyStacking, AHandBackWhileThePosterGoesToSleepWakesIt) {
  gHandBacksDuringSleep = 0;
  gWakeUpsLost = 0;
  gWakeUps = 0;
  gSawHandBack = false;
  gPosterSlept = false;
  myReaderSetPauseHook(HoldPosterUntilHandBack);
  gLastCollect = 0;
  // Jobs after the reference wait until the poster has found every worker
  // busy and gone to sleep, however slow decoding is (sanitizer builds, a
  // loaded machine); after that they run freely. The reference runs at once:
  // the poster waits for it before it posts anything else.
  myTAVSetPauseHook([](AlignThreadObject* w, MyTAVPausePoint where) {
    if (where != kMyTAVPauseJob || w->mIsReference != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gPosterSlept.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  RunByCentroids();
  myTAVSetPauseHook(nullptr);
  myReaderSetPauseHook(nullptr);
  ASSERT_GT(gHandBacksDuringSleep.load(), 0);
  EXPECT_EQ(gWakeUpsLost.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depth, LuckyDepth, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "EightBit" : "SixteenBit");
});

}  // namespace
