// Stacking on a generated lucky-imaging movie, 16-bit 'b16g' and 8-bit grey:
// every frame above the cut-off is registered, the workers' offsets follow
// the true shifts, and the stack is as good as the ideal stack of the same
// frames at their true shifts.
//
// On the noisy movie two measurements are held by how the workers measure,
// not by a fault, so their bounds there are wider than on the noise-free one:
// - The planetary centroid's threshold is the mean of the 99.99 % and 80 %
//   weighted levels, which lands on the bright equatorial belt: some 850
//   pixels pass, weighted 0 to about 28 grey levels against a noise of 4.4
//   levels a pixel, so the centroid scatters by about 0.4 pixel along x
//   (under 0.02 pixel without noise).
// - The vertical block goes where the vertical step is strongest within 64
//   pixels of the centroid; on this planet that is a stretch of the limb at
//   about 45 degrees, where the block's match slides along the limb under
//   noise (its x and y errors correlate at -0.9). Its y is the offset, so a
//   few frames land on the second-nearest whole pixel (up to 0.85 pixel off),
//   which costs the stack about 0.25 dB against the ideal one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pixel/Centroids.h"
#include "pixel/StarProfile.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/OutputFiles.h"
#include "stacking/ReaderRecord.h"
#include "tav/AlignJob.h"
#include "tav/TAVTestPoints.h"
#include "tav/AlignThreadObject.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/LuckyImagingMovie.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace ui = skyloom::ui;
namespace fs = std::filesystem;
using skyloom::test::LuckyImagingMovie;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr UInt32 kFrames = 80;
#else
constexpr UInt32 kFrames = 200;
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

// The tests with a parameter run on the 16-bit movie (false) and on the 8-bit
// one (true).
class LuckyStacking : public StackTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Each movie is made when a test first needs it: index 1 for 8-bit, 2 for
  // noise-free.
  static void Make(int index) {
    if (movies_[index] != nullptr) return;
    const bool eight = (index & 1) != 0, noiseFree = (index & 2) != 0;
    movies_[index] = std::make_unique<LuckyImagingMovie>(
        skyloom::test::LuckyMovieSpec{640, 480, kFrames, !eight, 11, !noiseFree});
    paths_[index] = (fs::temp_directory_path() / ("lucky-" + std::to_string(getpid()) + (eight ? "-8" : "-16") +
                                                  (noiseFree ? "-clean" : "") + ".mov"))
                        .string();
    ASSERT_TRUE(movies_[index]->Write(paths_[index]));
  }
  static void TearDownTestSuite() {
    for (int index = 0; index < 4; ++index) {
      if (!paths_[index].empty()) fs::remove(paths_[index]);
      movies_[index].reset();
    }
  }
  // Chooses the movie of the test's parameter.
  void UseParamMovie(bool noiseFree = false) {
    eightBit_ = GetParam();
    noiseFree_ = noiseFree;
  }
  int Index() const { return (eightBit_ ? 1 : 0) + (noiseFree_ ? 2 : 0); }
  void SetUpMovie() { Make(Index()); }
  const LuckyImagingMovie* movie() const { return movies_[Index()].get(); }
  void SetUp() override {
    StackTest::SetUp();
    gCollected = {};
    mySetAreaCollectHook(collect);
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
      *response = 8;
      return noErr;
    });
    myInitStackAlignJob(&job);
    // The settings window's preset 2.
    job.PIXELALIGN = 3;
    job.PIXELTOLERANCE = 17;
    job.PERCENTFRAME = 60;
    job.REMOVEHOTPIXEL = 0;
    job.AUTOCLIP = 1;
    job.POST = 1;
    user_ = std::make_unique<ui::ScriptedUser>();
  }
  void TearDown() override {
    user_.reset();
    mySetAreaCollectHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  void Run() {
    SetUpMovie();
    output = MakeFolder("out");
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
    const std::string& path = paths_[Index()];
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[0], nullptr), noErr);
    job.mMovieCount = 1;
    job.mRunning = 1;
    myProcessMovies(&job);
    EXPECT_TRUE(ui::Alerts().empty()) << ui::Alerts()[0].message;
  }
  std::string Log() {
    for (const auto& e : fs::directory_iterator(output))
      if (e.path().filename().string().rfind("Movie Stack Log ", 0) == 0) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
    return "<no log>";
  }
  // The reference: the frame collected at offsets (0, 0) first of all.
  UInt32 Reference() const { return UInt32(gCollected.frames.at(0)[0]); }
  // Errors of the offsets against the true shifts from the reference, their
  // common constant removed: x then y of each frame.
  std::vector<double> OffsetErrors() const {
    const auto& t = movie()->truth();
    const UInt32 ref = Reference();
    std::vector<std::array<double, 2>> e;
    double mx = 0, my = 0;
    for (const auto& f : gCollected.frames) {
      const UInt32 k = UInt32(f[0]);
      e.push_back({f[1] - (t.shiftX[ref] - t.shiftX[k]), f[2] - (t.shiftY[ref] - t.shiftY[k])});
      mx += e.back()[0];
      my += e.back()[1];
    }
    mx /= double(e.size());
    my /= double(e.size());
    std::vector<double> out;
    for (const auto& v : e) {
      out.push_back(v[0] - mx);
      out.push_back(v[1] - my);
    }
    return out;
  }

  StackAlignJob job{};
  std::string output;
  std::unique_ptr<ui::ScriptedUser> user_;
  // The written stack's PSNR is at most `dB` below the ideal stack's.
  void ExpectStackWithinOfIdeal(double dB) {
    double got = 0, best = 0;
    StackAndIdealPSNR(&got, &best);
    EXPECT_GE(got, best - dB) << "stack " << got << " dB, ideal " << best << " dB";
  }
  // PSNR inside 97 % of the disc of the written stack and of the ideal stack:
  // the same frames at their true shifts from the reference, placed by the
  // same rounding.
  void StackAndIdealPSNR(double* got, double* best) {
    const UInt32 w = 640, h = 480, ref = Reference();
    const auto& t = movie()->truth();
    SInt32 minX = 8000, minY = 8000;
    std::vector<double> ideal(size_t(w) * h, 0.0);
    for (const auto& f : gCollected.frames) {
      minX = std::min<SInt32>(minX, -SInt32(std::lrint(f[1])));
      minY = std::min<SInt32>(minY, -SInt32(std::lrint(f[2])));
      const UInt32 k = UInt32(f[0]);
      const int dx = int(std::lrint(t.shiftX[ref] - t.shiftX[k])), dy = int(std::lrint(t.shiftY[ref] - t.shiftY[k]));
      const std::vector<uint16_t> frame = movie()->Frame(k);
      for (UInt32 y = 0; y < h; ++y)
        for (UInt32 x = 0; x < w; ++x) {
          const int X = int(x) + dx, Y = int(y) + dy;
          if (X >= 0 && Y >= 0 && X < int(w) && Y < int(h)) ideal[size_t(Y) * w + X] += frame[size_t(y) * w + x];
        }
    }
    uint32_t iw = 0, ih = 0;
    uint16_t spp = 0;
    char name[512];
    ASSERT_TRUE(myStackedImageName(&job, 0, name, sizeof name));
    const std::vector<uint16_t> stack = skyloom::test::ReadTIFF16(output + "/" + name, &iw, &ih, &spp);
    ASSERT_EQ(spp, 1);
    ASSERT_GT(iw, w / 2);
    const UInt32 left = UInt32(std::abs(minX)), top = UInt32(std::abs(minY));
    const std::vector<float> truth = movie()->Render(t.shiftX[ref], t.shiftY[ref], 0.0);
    *got = LuckyDiscPSNR(*movie(), truth, t.shiftX[ref], t.shiftY[ref],
                    [&](UInt32 x, UInt32 y) { return double(stack[size_t(y - top) * iw + (x - left)]); });
    *best = LuckyDiscPSNR(*movie(), truth, t.shiftX[ref], t.shiftY[ref],
                          [&](UInt32 x, UInt32 y) { return ideal[size_t(y) * w + x]; });
  }
  // RMS of the offset errors against the true shifts.
  double OffsetRMS() const {
    double sum2 = 0;
    for (double e : OffsetErrors()) sum2 += e * e;
    return std::sqrt(sum2 / double(gCollected.frames.size()));
  }

  bool eightBit_ = false, noiseFree_ = false;
  static std::unique_ptr<LuckyImagingMovie> movies_[4];
  static std::string paths_[4];
};
std::unique_ptr<LuckyImagingMovie> LuckyStacking::movies_[4];
std::string LuckyStacking::paths_[4];

TEST_P(LuckyStacking, WholePixelMatchesRegisterEveryFrameAboveTheCutOff) {
  UseParamMovie();
  Run();
  const std::string log = Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Stacked (\\d+) out of (\\d+) sharpest selected frames"))) << log;
  EXPECT_EQ(m[1], m[2]);
  const int stacked = std::stoi(m[1]);
  // About a quarter of the frames pass the cut-off.
  EXPECT_GE(stacked, int(kFrames * 15 / 100));
  EXPECT_LE(stacked, int(kFrames * 40 / 100));
  ASSERT_EQ(gCollected.frames.size(), size_t(stacked));
  // A whole-pixel match never misses the true shift by a pixel or more (0.8
  // pixel at most on this movie: the vertical block slides along the limb).
  for (double e : OffsetErrors()) EXPECT_LT(std::abs(e), 1.0);
  // About 0.25 dB below the ideal stack with 200 frames.
  ExpectStackWithinOfIdeal(0.5);
}

// Without noise every whole-pixel match is the nearest whole pixel of the
// true shift (where the shift's fraction is near one half the seeing may tip
// it: 0.61 pixel at most), the stack is as good as the ideal one, and the
// centroids follow the true shifts: a slip of half a pixel in the offsets'
// convention, the reference's own offset or the placement shows here.
//
// The PSNR follows the stack's mean place against the truth: with few frames
// one match tipped the other way moves it by a few hundredths of a pixel,
// which moves the PSNR by up to 0.5 dB either way (80 frames); with 200
// frames the stack is within 0.04 dB of the ideal one.
TEST_P(LuckyStacking, NoiseFreeMatchesAreTheNearestWholePixels) {
  UseParamMovie(true);
  Run();
  ASSERT_GE(gCollected.frames.size(), size_t(kFrames * 15 / 100));
  for (double e : OffsetErrors()) EXPECT_LE(std::abs(e), 0.75);
  ExpectStackWithinOfIdeal(0.5);
}

// 0.05 pixel RMS on the 16-bit movie, 0.09 on the 8-bit one (its samples
// are rounded to whole grey levels without noise to dither them).
TEST_P(LuckyStacking, NoiseFreeCentroidsFollowTheTrueShifts) {
  UseParamMovie(true);
  job.PIXELALIGN = 0;
  Run();
  ASSERT_GE(gCollected.frames.size(), size_t(kFrames * 15 / 100));
  EXPECT_LT(OffsetRMS(), 0.15);
}


}  // namespace

namespace {

// The frame's own centroid as the worker measures it: the Mono8 image is the
// high byte of each 16-bit sample (an 8-bit sample as it is), thresholded by
// the histogram's levels.
void FrameCentroid(const LuckyImagingMovie& movie, UInt32 k, float* cx, float* cy) {
  const std::vector<uint16_t> f = movie.Frame(k);
  const UInt32 w = movie.shape().width, h = movie.shape().height;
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
TEST_P(LuckyStacking, CentroidOffsetsAreTheFramesOwnCentroidDifferences) {
  UseParamMovie();
  job.PIXELALIGN = 0;
  Run();
  ASSERT_FALSE(gCollected.frames.empty());
  float rx, ry;
  FrameCentroid(*movie(), Reference(), &rx, &ry);
  for (const auto& f : gCollected.frames) {
    float cx, cy;
    FrameCentroid(*movie(), UInt32(f[0]), &cx, &cy);
    EXPECT_NEAR(f[1], rx - cx, 1e-4) << "frame " << f[0];
    EXPECT_NEAR(f[2], ry - cy, 1e-4) << "frame " << f[0];
  }
  // About 0.4 pixel RMS against the true shifts (see the top of this file).
  EXPECT_LT(OffsetRMS(), 0.6);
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
  job.PIXELALIGN = 0;
  gHandBacksDuringSleep = 0;
  gWakeUpsLost = 0;
  gWakeUps = 0;
  gSawHandBack = false;
  gPosterSlept = false;
  myReaderSetPauseHook(HoldPosterUntilHandBack);
  // Jobs wait until the poster has found every worker busy and gone to
  // sleep, however slow decoding is (sanitizer builds, a loaded machine);
  // after that they run freely.
  myTAVSetPauseHook([](AlignThreadObject*, MyTAVPausePoint where) {
    if (where != kMyTAVPauseJob) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gPosterSlept.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Run();
  myTAVSetPauseHook(nullptr);
  myReaderSetPauseHook(nullptr);
  ASSERT_GT(gHandBacksDuringSleep.load(), 0);
  EXPECT_EQ(gWakeUpsLost.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depth, LuckyStacking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "EightBit" : "SixteenBit");
                         });

}  // namespace
