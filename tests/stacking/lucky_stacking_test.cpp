// Stacking on a generated lucky-imaging movie, 16-bit 'b16g' and 8-bit grey:
// every frame above the cut-off is registered, and the workers' whole-pixel
// offsets follow the true shifts.
// The stack's quality against the ideal stack is measured by bench_stacking.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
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
  // Each movie is made when a test first needs it.
  static void Make(int eight) {
    if (movies_[eight] != nullptr) return;
    movies_[eight] =
        std::make_unique<LuckyImagingMovie>(skyloom::test::LuckyMovieSpec{640, 480, kFrames, eight == 0, 11});
    paths_[eight] =
        (fs::temp_directory_path() / ("lucky-" + std::to_string(getpid()) + (eight != 0 ? "-8" : "-16") + ".mov"))
            .string();
    ASSERT_TRUE(movies_[eight]->Write(paths_[eight]));
  }
  static void TearDownTestSuite() {
    for (int eight = 0; eight < 2; ++eight) {
      if (!paths_[eight].empty()) fs::remove(paths_[eight]);
      movies_[eight].reset();
    }
  }
  // Chooses the movie of the test's parameter.
  void UseParamMovie() { eightBit_ = GetParam(); }
  void SetUpMovie() { Make(eightBit_ ? 1 : 0); }
  const LuckyImagingMovie* movie() const { return movies_[eightBit_ ? 1 : 0].get(); }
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
    const std::string& path = paths_[eightBit_ ? 1 : 0];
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
  bool eightBit_ = false;
  static std::unique_ptr<LuckyImagingMovie> movies_[2];
  static std::string paths_[2];
};
std::unique_ptr<LuckyImagingMovie> LuckyStacking::movies_[2];
std::string LuckyStacking::paths_[2];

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
  // A whole-pixel match never misses the true shift by a pixel or more.
  for (double e : OffsetErrors()) EXPECT_LT(std::abs(e), 1.0);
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
// the colour frame, the Mono8 image and the hand-back add nothing. (Against
// the true shifts these offsets scatter by about 0.4 pixel along x: the
// threshold lands near the top of the disc, where noise moves the few pixels
// of the bright equatorial belt that remain above it.)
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
    gWakeUpsAtSleep.store(gWakeUps.load());
    // A hand-back, and then no collecting for 50 ms: the collector's cycle
    // is over and it waits for the poster's lock with its wake-up.
    const auto quiet = [] {
      const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(gLastCollect.load()));
      return std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(50);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
  myReaderSetPauseHook(HoldPosterUntilHandBack);
  // Jobs outlast a decode, so the poster finds every worker busy and sleeps
  // however slow decoding is (sanitizer builds).
  myTAVSetPauseHook([](AlignThreadObject*, MyTAVPausePoint where) {
    if (where == kMyTAVPauseJob) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
