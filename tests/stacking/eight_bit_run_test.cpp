// The 8-bit stacking run on small generated movies: grey 'raw ' movies, ARGB32
// colour movies and raw 8-bit Bayer movies, from the job to the 16-bit TIFF
// files, the log and the progress window, with the reader and poster threads
// in their POSIX and cooperative forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Threads.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AlignWorkerRecords.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/OutputFiles.h"
#include "stacking/PixelAreaSheet.h"
#include "tav/AlignThreadObject.h"
#include "tav/TAVTestPoints.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie8Fixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace ui = skyloom::ui;
namespace fs = std::filesystem;

TEST(EightBitSharpness, LevelAboveTwoHundredIsMeasuredAtTen) {
  struct Case {
    UInt32 level;
    UInt8 eightBit;
    UInt32 used;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{150, 1, 150}, Case{200, 1, 200}, Case{201, 1, 10}, Case{255, 1, 10},
                        Case{201, 0, 200}, Case{255, 0, 200}, Case{150, 0, 150}})
    EXPECT_EQ(mySharpnessNoiseLevel(c.level, c.eightBit), c.used) << c.level << (c.eightBit ? " 8-bit" : " 16-bit");
}

// A smooth blob of `peak` over a background of 20 at (cx, cy): something for
// the centroid to find.
UInt8 Blob(double x, double y, double cx, double cy, double sigma = 4.0, double peak = 200.0) {
  const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
  return UInt8(std::lround(std::min(255.0, 20.0 + peak * std::exp(-d2 / (2.0 * sigma * sigma)))));
}

class EightBitRun : public StackTest {
 protected:
  StackAlignJob job{};
  std::string movies, output;
  std::unique_ptr<ui::ScriptedUser> user_;
  int runs_ = 0;

  void SetUp() override {
    StackTest::SetUp();
    AnswerFourProcessors();
    movies = MakeFolder("movies");
    InitCentroidStackJob(&job);
    // An alert nobody expected is answered (and recorded) rather than waited on.
    user_ = std::make_unique<ui::ScriptedUser>();
  }
  void TearDown() override {
    user_.reset();
    mySetMovieStackingStages(nullptr, nullptr);
    myTAVSetPauseHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  void AddMovie(const std::string& name, Test8BitFormat format, UInt32 w, UInt32 h, UInt32 frames,
                const Test8BitPixel& pixel = {}) {
    const std::string path = movies + "/" + name;
    WriteTest8BitMovie(path, format, w, h, frames, pixel);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount], nullptr),
              noErr);
    ++job.mMovieCount;
  }
  // Each run writes into a folder of its own.
  void Run() {
    output = MakeFolder("out" + std::to_string(++runs_));
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
    job.mRunning = 1;
    myProcessMovies(&job);
    EXPECT_EQ(job.mRunning, 0);
    EXPECT_TRUE(ui::Windows().empty());
  }
  std::string ImagePath(UInt32 index) { return StackedImagePath(job, output, index); }
  using Image = StackedImage;
  Image Read(UInt32 index) { return ReadStackedImage(job, output, index); }
  std::string Log() { return MovieStackLog(output); }
  std::vector<std::string> Alerts() {
    std::vector<std::string> out;
    for (const auto& a : ui::Alerts()) out.push_back(a.message);
    return out;
  }
};

// Frames of one value everywhere: a stack of 255 is full scale, a single
// frame of 128 its share of it, in grey and in colour. (The frame of 128 has
// one pixel of 255 for the centroid: a frame of one value below the
// centroid's threshold has nothing to align on.)
TEST_F(EightBitRun, ConstantMoviesScaleTheirValueToSixteenBits) {
  struct Case {
    const char* what;
    Test8BitFormat format;
    UInt32 frames;
    UInt8 value;
    uint16_t spp;
    uint16_t want;
  };
  const UInt32 w = 48, h = 40, markX = 20, markY = 17;
  for (const Case& c : {Case{"grey 255", Test8BitFormat::kGrey8, 6, 255, 1, 65535},
                        Case{"grey 128", Test8BitFormat::kGrey8, 1, 128, 1, 32896},
                        Case{"colour 255", Test8BitFormat::kARGB32, 6, 255, 3, 65535},
                        Case{"colour 128", Test8BitFormat::kARGB32, 1, 128, 3, 32896}}) {
    SCOPED_TRACE(c.what);
    job.mMovieCount = 0;
    AddMovie(std::string(c.what) + ".mov", c.format, w, h, c.frames, [&](UInt32, UInt32 x, UInt32 y) {
      const UInt8 v = x == markX && y == markY ? 255 : c.value;
      return Test8BitRGB{v, v, v};
    });
    Run();
    EXPECT_TRUE(Alerts().empty()) << Alerts()[0];
    const Image im = Read(0);
    ASSERT_EQ(im.spp, c.spp);
    ASSERT_EQ(im.width, w);
    ASSERT_EQ(im.height, h);
    for (size_t i = 0; i < im.samples.size(); ++i) {
      const bool mark = i / c.spp == size_t(markY) * w + markX;
      ASSERT_EQ(im.samples[i], mark ? 65535 : c.want) << i;
    }
  }
}

// What the area stage saw when the 8-bit run handed a movie over.
struct StageSeen {
  int calls = 0;
  std::vector<std::string> frameTexts;  // the progress window's 'fram' text
  std::vector<int> eightBit;
};
StageSeen gStage;

OSStatus seeStage(MyMovieStackContext* c) {
  ++gStage.calls;
  gStage.frameTexts.push_back(ui::ControlText(ui::FindControl(c->job->mProgressWindow, FOUR_CHAR_CODE("fram"), 0)));
  gStage.eightBit.push_back(c->eightBit);
  return myStackMovieAreas(c);
}

// Three grey movies with the composite: each gives a Mono16 stack and a
// Mono16 composite; the log names the 8-bit road, and after the sharpness
// pass the progress window shows the frames measured. Every composite buffer
// is freed again (the leak check of the sanitizer build).
TEST_F(EightBitRun, GreyMoviesGiveMono16StacksAndComposites) {
  const int sx[] = {0, 2, -1, 1, -2, 0, 1};
  const int sy[] = {0, -1, 1, 2, 0, -2, 1};
  const UInt32 w = 64, h = 48, frames = 7;
  job.CTAVIMAGE = 1;
  job.CTAVLIMITPERCENT = 1;  // 40 % of 7: 2 frames
  gStage = StageSeen{};
  mySetMovieStackingStages(seeStage, nullptr);
  for (const char* name : {"a.mov", "b.mov", "c.mov"})
    AddMovie(name, Test8BitFormat::kGrey8, w, h, frames, [&](UInt32 k, UInt32 x, UInt32 y) {
      const UInt8 v = Blob(double(x) - sx[k], double(y) - sy[k], 30, 22);
      return Test8BitRGB{v, v, v};
    });
  Run();
  EXPECT_TRUE(Alerts().empty()) << Alerts()[0];
  ASSERT_EQ(gStage.calls, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gStage.frameTexts[i], "7");
    EXPECT_EQ(gStage.eightBit[i], 1);
  }
  std::vector<std::string> tiffs;
  for (const auto& e : fs::directory_iterator(output))
    if (e.path().extension() == ".tif") tiffs.push_back(e.path().string());
  ASSERT_EQ(tiffs.size(), 6u);  // a stack and a composite per movie
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  for (const std::string& path : tiffs) {
    const std::string info = skyloom::test::Run("tiffinfo '" + path + "'");
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 1"), std::string::npos) << info;
  }
  // The last movie's stack, read back: the blob's peak at about 200 of 255.
  const Image im = Read(0);
  ASSERT_EQ(im.spp, 1);
  EXPECT_EQ(im.width, w - 4);
  EXPECT_EQ(im.height, h - 4);
  EXPECT_GT(*std::max_element(im.samples.begin(), im.samples.end()), 200 * 257 * 9 / 10);

  const std::string log = Log();
  size_t at = 0;
  int headers = 0;
  while ((at = log.find("\nStacking : 8 Bit Movie\n", at)) != std::string::npos) ++headers, ++at;
  EXPECT_EQ(headers, 3) << log;
  EXPECT_EQ(log.find("16 Bit"), std::string::npos) << log;
  EXPECT_NE(log.find("Minimum # frames for each Stack to be added to TAV: 40 percent is 2 frames\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stacked 7 out of 7 sharpest selected frames\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Multiple Areas: Last one TAV Composite Image\n"), std::string::npos) << log;
}

// A pass whose 16-bit image can't be had: its alert, no file for the area,
// and the run stops before the next movie.
size_t gRefusedBytes = 0;
void* refuseImage(size_t bytes) { return bytes == gRefusedBytes ? nullptr : std::malloc(bytes); }

TEST_F(EightBitRun, ImageOfAPassThatCannotBeHadStopsTheRun) {
  const UInt32 w = 48, h = 40;
  for (const char* name : {"first.mov", "second.mov"})
    AddMovie(name, Test8BitFormat::kARGB32, w, h, 4, [](UInt32, UInt32 x, UInt32 y) {
      const UInt8 v = Blob(x, y, 20, 20);
      return Test8BitRGB{v, v, v};
    });
  gRefusedBytes = size_t(w) * h * 6 + 16;
  myStackingSetBufferAllocator(refuseImage);
  Run();
  myStackingSetBufferAllocator(nullptr);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0], "myRGB48ToFileFSRef Err -108 / 0xffffff94 (not enough memory)");
  // The first movie is the job's current one: its area's file is gone, and
  // nothing else was written.
  EXPECT_FALSE(fs::exists(ImagePath(0)));
  for (const auto& e : fs::directory_iterator(output)) EXPECT_NE(e.path().extension(), ".tif") << e.path();
}

// ---- Raw 8-bit Bayer movies ----

// Four flat colour patches with a bright blob in the middle for the centroid.
const Test8BitRGB kPatches[4] = {{200, 40, 90}, {30, 180, 60}, {90, 60, 220}, {150, 150, 20}};
constexpr UInt32 kBayerW = 64, kBayerH = 48;
bool InBlob(UInt32 x, UInt32 y) {
  const double dx = double(x) - 32, dy = double(y) - 24;
  return dx * dx + dy * dy < 64.0;
}
Test8BitRGB Scene(UInt32 x, UInt32 y) {
  if (InBlob(x, y)) return {255, 255, 255};
  return kPatches[(x < kBayerW / 2 ? 0 : 1) + (y < kBayerH / 2 ? 0 : 2)];
}
// Inside a patch, two pixels away from its edges, the frame's border and the blob.
bool Flat(UInt32 x, UInt32 y) {
  auto away = [](UInt32 v, UInt32 size) { return v >= 2 && v + 2 < size && (v + 2 < size / 2 || v >= size / 2 + 2); };
  if (!away(x, kBayerW) || !away(y, kBayerH)) return false;
  const double dx = double(x) - 32, dy = double(y) - 24;
  return dx * dx + dy * dy > 14.0 * 14.0;
}

std::atomic<int> gRawJobs{0}, gRawMismatches{0};
void spyRawFrames(AlignThreadObject* p, MyTAVPausePoint where) {
  if (where != kMyTAVPauseJob) return;
  ++gRawJobs;
  const UInt8* f = p->mColorFrame;
  bool same = std::memcmp(f + size_t(p->mWidth) * p->mHeight, "RGGB", 4) == 0;
  for (UInt32 y = 0; same && y < p->mHeight; ++y)
    for (UInt32 x = 0; same && x < p->mWidth; ++x) same = f[y * p->mWidth + x] == TestRGGBSample(Scene(x, y), x, y);
  if (!same) ++gRawMismatches;
}

// The workers get the raw samples with their trailer and demosaic them: the
// stack's flat patches are the scene's colours at 16 bits, at either quality.
TEST_F(EightBitRun, RawBayerSamplesGoToTheWorkersUndecoded) {
  AddMovie("bayer.mov", Test8BitFormat::kBayer8, kBayerW, kBayerH, 5,
           [](UInt32, UInt32 x, UInt32 y) { return Scene(x, y); });
  myTAVSetPauseHook(spyRawFrames);
  for (UInt8 quality : {0, 1}) {
    SCOPED_TRACE(int(quality));
    job.QUALITY = quality;
    gRawJobs = 0;
    gRawMismatches = 0;
    Run();
    EXPECT_TRUE(Alerts().empty()) << Alerts()[0];
    EXPECT_EQ(gRawJobs.load(), 5);
    EXPECT_EQ(gRawMismatches.load(), 0);
    const Image im = Read(0);
    ASSERT_EQ(im.spp, 3);
    ASSERT_EQ(im.width, kBayerW);
    ASSERT_EQ(im.height, kBayerH);
    int checked = 0;
    for (UInt32 y = 0; y < kBayerH; ++y)
      for (UInt32 x = 0; x < kBayerW; ++x) {
        if (!Flat(x, y)) continue;
        const Test8BitRGB c = Scene(x, y);
        const uint16_t* px = &im.samples[(size_t(y) * kBayerW + x) * 3];
        ASSERT_EQ(px[0], c.r * 257) << x << "," << y;
        ASSERT_EQ(px[1], c.g * 257) << x << "," << y;
        ASSERT_EQ(px[2], c.b * 257) << x << "," << y;
        ++checked;
      }
    EXPECT_GT(checked, 1000);
  }
}

// ---- The cooperative forms ----

// A movie toolbox of 6.3 can't hand a movie to another thread: the reader
// and the poster run as cooperative threads of the run, and the stack is the
// one the POSIX threads make.
TEST_F(EightBitRun, CooperativeThreadsGiveTheSameStack) {
  const int sx[] = {0, 2, -1, 1, -2, 0};
  const int sy[] = {0, -1, 1, 2, 0, -2};
  AddMovie("shifts.mov", Test8BitFormat::kARGB32, 64, 48, 6, [&](UInt32 k, UInt32 x, UInt32 y) {
    const UInt8 v = Blob(double(x) - sx[k], double(y) - sy[k], 30, 22);
    return Test8BitRGB{v, UInt8(v / 2), UInt8(255 - v)};
  });
  Run();
  const Image posix = Read(0);
  ASSERT_FALSE(posix.samples.empty());

  SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
    if (selector == FOUR_CHAR_CODE("cpus")) *response = 4;
    else if (selector == FOUR_CHAR_CODE("qtim")) *response = 0x06030000;
    else return kGestaltFallThrough;
    return noErr;
  });
  testing::internal::CaptureStderr();
  Run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Alerts().empty()) << Alerts()[0];
  const Image cooperative = Read(0);
  EXPECT_EQ(cooperative.width, posix.width);
  EXPECT_EQ(cooperative.height, posix.height);
  EXPECT_TRUE(cooperative.samples == posix.samples);
  EXPECT_NE(err.find("myMulitThread8BitGetMovieFrameProcessingNP-------------------------- START\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("myMulitThread8BitGetMovieFrameProcessingNP-------------------------- END\n"), std::string::npos)
      << err;
  EXPECT_EQ(SkyloomCooperativeThreadCount(), 0u);
}

// Pixel areas on an 8-bit movie: the sheet shows the sharpest frame drawn by
// the movie and enlarged to the run's scale, and the area placed on it is
// stacked.
TEST_F(EightBitRun, TheAreaSheetShowsTheDrawnSharpestFrameAtTheRunsScale) {
  const UInt32 w = 64, h = 64;
  AddMovie("blob.mov", Test8BitFormat::kGrey8, w, h, 4, [](UInt32 k, UInt32 x, UInt32 y) {
    const UInt8 v = Blob(x, y, 24.0 + k, 30.0, 3.0 + k);
    return Test8BitRGB{v, v, v};
  });
  job.PIXELALIGN = 5;
  job.PIXELBLOCKSIZE = 1;
  job.SCALE = 2;
  user_->Do([&] {
    WindowRef sheet = ui::FindWindow("SelectPixelArea");
    ASSERT_NE(sheet, nullptr);
    const TPSA* r = reinterpret_cast<const TPSA*>(GetWRefCon(sheet));
    EXPECT_EQ(r->mWidth, 2 * w);
    EXPECT_EQ(r->mHeight, 2 * h);
    // The brightest point is the sharpest frame's blob (frame 0, at (24, 30)) doubled.
    UInt32 bx = 0, by = 0;
    BrightestReferencePoint(r, &bx, &by);
    EXPECT_NEAR(double(bx), 48.0, 1.5);
    EXPECT_NEAR(double(by), 60.0, 1.5);
  });
  user_->ClickAt(kPixelAreaImageSignature, kPixelAreaImageID, Point{64, 64}).ClickOK();
  Run();
  EXPECT_TRUE(user_->Errors().empty()) << user_->Errors()[0];
  EXPECT_EQ(user_->Pending(), 0u);
  EXPECT_TRUE(Alerts().empty()) << Alerts()[0];
  EXPECT_TRUE(fs::exists(ImagePath(1))) << Log();
}

}  // namespace
