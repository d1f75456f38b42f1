// Area stacking of 16-bit movies: the blend of a copy area, the distance and
// minimum-count rules, and whole runs on small generated movies that check
// the written TIFF files, the crop, the composite of two areas and the files
// left after a cancel or an area that aligns nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <array>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/quicktime/GraphicsExport.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/PixelAreaSheet.h"
#include "stacking/SharpnessSheet.h"
#include "stacking/OutputFiles.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace ui = skyloom::ui;
namespace fs = std::filesystem;

// ---- The blend ----

// Ring of (x, y) in the rectangle: 1 on its border, 2 one pixel in, ...
UInt32 RingOf(UInt32 x, UInt32 y, UInt32 l, UInt32 t, UInt32 r, UInt32 b) {
  return std::min({x - l, y - t, r - x, b - y}) + 1;
}

TEST(AreaBlend, EveryRingPixelIsBlendedOnceAndNothingOutsideIsTouched) {
  struct Case {
    UInt8 mono;
    UInt32 width, height, l, t, r, b;
  };
  // Whole image, an inner rectangle, a mono image, and rectangles narrower
  // or lower than their 16 rings (one of them with a one-pixel centre row).
  for (const Case& c : {Case{0, 40, 40, 0, 0, 39, 39}, Case{0, 70, 60, 5, 7, 60, 50}, Case{1, 50, 45, 3, 4, 44, 40},
                        Case{0, 30, 20, 4, 3, 14, 9}, Case{1, 30, 20, 2, 2, 27, 17}}) {
    SCOPED_TRACE(testing::Message() << "mono " << int(c.mono) << " " << c.width << "x" << c.height);
    const UInt32 spp = c.mono ? 1 : 3;
    const size_t n = size_t(c.width) * c.height * spp;
    std::vector<UInt16> src(n + 8, 65535), dst(n + 8, 0);
    for (size_t i = n; i < n + 8; ++i) dst[i] = 777;  // past the image
    myBlend16BitChunkInto16BitChunk(src.data(), dst.data(), c.mono, c.width, c.height, c.l, c.t, c.r, c.b);
    for (UInt32 y = 0; y < c.height; ++y)
      for (UInt32 x = 0; x < c.width; ++x)
        for (UInt32 s = 0; s < spp; ++s) {
          const UInt16 got = dst[(size_t(y) * c.width + x) * spp + s];
          if (x < c.l || x > c.r || y < c.t || y > c.b) {
            ASSERT_EQ(got, 0) << x << "," << y;
            continue;
          }
          const UInt32 ring = RingOf(x, y, c.l, c.t, c.r, c.b);
          const UInt16 want = ring >= 16 ? 65535 : UInt16(std::trunc(double(ring) * 4095.9375));
          ASSERT_EQ(got, want) << x << "," << y << " ring " << ring;
        }
    for (size_t i = n; i < n + 8; ++i) EXPECT_EQ(dst[i], 777);
  }
}

TEST(AreaBlend, EdgeKeepsFifteenSixteenthsOfTheOldValue) {
  const UInt32 w = 40, h = 40;
  std::vector<UInt16> src(w * h * 3, 0), dst(w * h * 3, 1600);
  myBlend16BitChunkInto16BitChunk(src.data(), dst.data(), 0, w, h, 0, 0, 39, 39);
  EXPECT_EQ(dst[0], 1500);                   // ring 1
  EXPECT_EQ(dst[(1 * w + 5) * 3 + 2], 1400); // ring 2, blue
  EXPECT_EQ(dst[(20 * w + 15) * 3], 0);      // ring 16
  EXPECT_EQ(dst[(20 * w + 20) * 3], 0);      // inside
}

TEST(AreaBlend, RectangleOutsideTheImageIsLeftAlone) {
  std::vector<UInt16> src(40 * 40, 9), dst(40 * 40, 1);
  myBlend16BitChunkInto16BitChunk(src.data(), dst.data(), 1, 40, 40, 0, 0, 40, 39);  // right == width
  myBlend16BitChunkInto16BitChunk(src.data(), dst.data(), 1, 40, 40, 10, 0, 5, 39);  // left > right
  for (UInt16 v : dst) ASSERT_EQ(v, 1);
}

TEST(AreaGeometry, NearestOtherArea) {
  const PixelAreaEntry points[] = {{100, 100}, {200, 100}, {130, 140}, {400, 300}};
  EXPECT_EQ(myCalculateMinimumDistanceToPoints(points, 1, 0), 100000.0f);
  EXPECT_EQ(myCalculateMinimumDistanceToPoints(points, 0, 0), 100000.0f);
  EXPECT_EQ(myCalculateMinimumDistanceToPoints(points, 2, 1), 100.0f);
  EXPECT_EQ(myCalculateMinimumDistanceToPoints(points, 3, 0), 50.0f);   // 30-40-50
  EXPECT_EQ(myCalculateMinimumDistanceToPoints(points, 4, 3), std::sqrt(float(200 * 200 + 200 * 200)));
}

TEST(AreaGeometry, MinimumFramesInSinglePrecision) {
  struct Case {
    UInt32 above, percent, minimum;
  };
  // 180 x 0.65 is 117 exactly, but 0.65 in single precision is just under.
  for (const Case& c : {Case{180, 6, 116}, Case{10, 1, 4}, Case{10, 12, 9}, Case{100, 13, 100}, Case{0, 6, 0},
                        Case{7, 2, 3}})
    EXPECT_EQ(myMinimumFramesPerArea(c.above, c.percent), c.minimum) << c.above << " frames, " << c.percent;
}

// ---- Whole runs ----

// A smooth blob of `peak` over a background of 2000 at (cx, cy).
double Blob(double x, double y, double cx, double cy, double sigma, double peak = 30000.0) {
  const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
  return 2000.0 + peak * std::exp(-d2 / (2.0 * sigma * sigma));
}
UInt16 Clamp16(double v) { return UInt16(std::lround(std::clamp(v, 0.0, 65535.0))); }

// What each run handed to the areas, and the stage that can add areas.
struct Seen {
  SInt32 referenceTime = -1;
  std::vector<PixelAreaEntry> areas;  // handed to the loop when not empty
  std::vector<std::array<float, 3>> collected;  // {frame, offsetX, offsetY} of each aligned frame
  StackAlignJob* cancelAfterFirst = nullptr;
  float lastRefX = 0, lastRefY = 0;  // the last pass's reference position
  bool framesKeepHotPixels = false;  // the workers' frame filter leaves hot pixels alone
};
Seen gSeen;

OSStatus areasWithList(MyMovieStackContext* c) {
  NoiseStruct first;
  myGetNoiseStruct(c->reader->mSharpnessList, 0, &first);
  gSeen.referenceTime = SInt32(first.mFrameTime);
  PixelAreaList list{};
  if (!gSeen.areas.empty()) {
    for (size_t i = 0; i < gSeen.areas.size(); ++i) list[i] = gSeen.areas[i];
    c->areaCount = myCountPixelAreas(list);
    c->pixelAreas = list;
  }
  if (gSeen.framesKeepHotPixels)
    for (UInt32 j = 0; j < c->reader->mWorkerCount; ++j) c->reader->mWorkers[j]->mHotPixel = 0;
  const OSStatus err = myStackMovieAreas(c);
  gSeen.lastRefX = c->reader->mRefPosX;
  gSeen.lastRefY = c->reader->mRefPosY;
  return err;
}

void collectHook(SInt32 time, float ox, float oy, bool aligned) {
  if (aligned) gSeen.collected.push_back({float(time / 20), ox, oy});
  if (gSeen.cancelAfterFirst != nullptr) gSeen.cancelAfterFirst->mCancel = 1;
}

class AreaRun : public StackTest {
 protected:
  StackAlignJob job{};
  std::string movies, output;

  void SetUp() override {
    StackTest::SetUp();
    gSeen = Seen{};
    mySetMovieStackingStages(areasWithList, nullptr);
    mySetAreaCollectHook(collectHook);
    AnswerFourProcessors();
    movies = MakeFolder("movies");
    InitCentroidStackJob(&job);
    // An alert nobody expected is answered (and recorded) rather than waited on.
    user_ = std::make_unique<ui::ScriptedUser>();
  }
  void TearDown() override {
    user_.reset();
    mySetMovieStackingStages(nullptr, nullptr);
    mySetAreaCollectHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  void AddMovie(const std::string& name, Test16BitFormat format, UInt32 w, UInt32 h, UInt32 frames,
                const Test16BitPixel& pixel) {
    const std::string path = movies + "/" + name;
    WriteTest16BitMovie(path, format, w, h, frames, pixel);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount], nullptr),
              noErr);
    ++job.mMovieCount;
  }
  // Each run writes into a folder of its own, or into the one given.
  void Run(const std::string& into = {}) {
    output = into.empty() ? MakeFolder("out" + std::to_string(++runs_)) : into;
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
    job.mRunning = 1;
    myProcessMovies(&job);
    EXPECT_EQ(job.mRunning, 0);
  }
  int runs_ = 0;
  std::unique_ptr<ui::ScriptedUser> user_;
  UInt32 ReferenceFrame() const { return UInt32(gSeen.referenceTime / 20); }
  std::string ImagePath(UInt32 index) { return StackedImagePath(job, output, index); }
  using Image = StackedImage;
  Image Read(UInt32 index) { return ReadStackedImage(job, output, index); }
  std::string Log() { return MovieStackLog(output); }
  std::vector<std::string> AlertTexts(size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < ui::Alerts().size(); ++i) out.push_back(ui::Alerts()[i].message);
    return out;
  }
};

// Whole-pixel shifts of a noise-free scene: the crop is what every frame
// covers, and inside it the average is the reference frame itself.
TEST_F(AreaRun, WholePixelShiftsCropToTheCommonAreaAndGiveTheReferenceFrame) {
  const int sx[] = {0, 3, -2, 1, -1, 2};
  const int sy[] = {0, -1, 2, 1, -2, 0};
  const UInt32 w = 64, h = 48;
  for (Test16BitFormat format : {Test16BitFormat::kGrey16, Test16BitFormat::kRGB48}) {
    SCOPED_TRACE(format == Test16BitFormat::kGrey16 ? "grey" : "colour");
    auto scene = [&](UInt32 k, double x, double y) { return Clamp16(Blob(x - sx[k], y - sy[k], 30, 22, 4.0)); };
    job.mMovieCount = 0;
    const size_t before = ui::Alerts().size();
    AddMovie(format == Test16BitFormat::kGrey16 ? "grey.mov" : "colour.mov", format, w, h, 6,
             [&](UInt32 k, UInt32 x, UInt32 y) { return scene(k, x, y); });
    Run();
    EXPECT_TRUE(AlertTexts(before).empty()) << AlertTexts(before)[0];
    const UInt32 ref = ReferenceFrame();
    ASSERT_LT(ref, 6u);
    const Image im = Read(0);
    const uint16_t spp = format == Test16BitFormat::kGrey16 ? 1 : 3;
    ASSERT_EQ(im.width, w - (3 - -2));
    ASSERT_EQ(im.height, h - (2 - -2));
    EXPECT_EQ(im.spp, spp);
    EXPECT_EQ(im.bits, 16);
    EXPECT_EQ(im.compression, 32773);  // PackBits
    // The crop starts where the frame shifted furthest right begins.
    const UInt32 left = UInt32(sx[ref] - -2), top = UInt32(sy[ref] - -2);
    for (UInt32 y = 0; y < im.height; ++y)
      for (UInt32 x = 0; x < im.width; ++x)
        for (UInt32 s = 0; s < spp; ++s)
          ASSERT_EQ(im.samples[(size_t(y) * im.width + x) * spp + s], scene(ref, left + x, top + y))
              << x << "," << y;
    ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
    const std::string info = skyloom::test::Run("tiffinfo '" + ImagePath(0) + "'");
    EXPECT_NE(info.find("Image Width: " + std::to_string(im.width) + " Image Length: " + std::to_string(im.height)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: " + std::to_string(spp)), std::string::npos) << info;
    EXPECT_NE(info.find("PackBits"), std::string::npos) << info;
    const std::string log = Log();
    EXPECT_NE(log.find("Stacked 6 out of 6 sharpest selected frames\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Main Image Centroid   X:"), std::string::npos) << log;
  }
}

TEST_F(AreaRun, NoiseOfTheAverageFallsWithTheRootOfTheFrameCount) {
  const UInt32 w = 96, h = 64, frames = 16;
  const double sigma = 400.0;
  std::vector<std::vector<UInt16>> pixels(frames, std::vector<UInt16>(w * h));
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, sigma);
  for (UInt32 k = 0; k < frames; ++k)
    for (UInt32 i = 0; i < w * h; ++i)
      pixels[k][i] = Clamp16(Blob(double(i % w) - double(k % 3), double(i / w), 30, 32, 4.0) + noise(rng));
  AddMovie("noisy.mov", Test16BitFormat::kGrey16, w, h, frames,
           [&](UInt32 k, UInt32 x, UInt32 y) { return pixels[k][y * w + x]; });
  Run();
  const Image im = Read(0);
  ASSERT_GT(im.width, 80u);
  ASSERT_EQ(gSeen.collected.size(), frames);
  // Background well away from the blob.
  double sum = 0, sum2 = 0;
  size_t n = 0;
  for (UInt32 y = 5; y < im.height - 5; ++y)
    for (UInt32 x = 55; x < im.width - 3; ++x) {
      const double v = im.samples[size_t(y) * im.width + x];
      sum += v;
      sum2 += v * v;
      ++n;
    }
  const double mean = sum / double(n);
  const double rms = std::sqrt(sum2 / double(n) - mean * mean);
  EXPECT_NEAR(mean, 2000.0, 15.0);
  EXPECT_NEAR(rms, sigma / std::sqrt(double(frames)), 0.1 * sigma / std::sqrt(double(frames)));
}

TEST_F(AreaRun, SumOfFramesIsCappedAtFullScale) {
  const UInt32 w = 48, h = 48;
  AddMovie("sum.mov", Test16BitFormat::kGrey16, w, h, 3,
           [](UInt32, UInt32 x, UInt32 y) { return Clamp16(Blob(x, y, 24, 24, 3.0, 20000.0)); });
  job.SUMIMG = 1;
  Run();
  const Image im = Read(0);
  ASSERT_EQ(im.width, w);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x)
      ASSERT_EQ(im.samples[y * w + x], std::min<UInt32>(65535, 3 * Clamp16(Blob(x, y, 24, 24, 3.0, 20000.0))));
}

// Hot pixels of the stack: each frame carries a bright pair of pixels fixed
// on the sensor (no frame's own hot pixel, so the workers leave it), placed so
// that the pairs of the two frames overlap in one pixel of the stack, which
// stands out there. The stack replaces it, unless its crop is too narrow: then
// it is written whole, as it is, and joins no composite.
TEST_F(AreaRun, StackHotPixelsAreReplacedOnlyInAStackThatIsCropped) {
  const UInt32 w = 64, h = 48, y = 40;
  job.CTAVIMAGE = 1;
  job.CTAVLIMITPERCENT = 1;
  struct Case {
    UInt32 hotPixel;
    int shift;  // frame 1 lies this far right
    UInt32 px;  // the overlapping pixel
    bool kept;
  };
  for (const Case& c : {Case{4, 1, 30, false}, Case{0, 1, 30, true}, Case{4, 50, 10, true}}) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.hotPixel << ", shift " << c.shift);
    job.REMOVEHOTPIXEL = c.hotPixel;
    job.mMovieCount = 0;
    gSeen.collected.clear();
    AddMovie("hot" + std::to_string(c.shift) + ".mov", Test16BitFormat::kGrey16, w, h, 2,
             [&](UInt32 k, UInt32 x, UInt32 yy) {
               // Frame 1's pair lands one pixel left of frame 0's.
               const UInt32 first = k == 0 ? c.px : c.px - 1 + UInt32(c.shift);
               if (yy == y && (x == first || x == first + 1)) return UInt16(12000);
               return Clamp16(Blob(x, yy, 8 + (k == 1 ? c.shift : 0), 20, k == 0 ? 3.0 : 4.5, 40000.0));
             });
    Run();
    ASSERT_EQ(ReferenceFrame(), 0u);
    ASSERT_EQ(gSeen.collected.size(), 2u);
    for (const auto& f : gSeen.collected) EXPECT_EQ(std::lrint(f[1]), f[0] == 0 ? 0 : -c.shift);
    const Image im = Read(0);
    const bool narrow = c.shift > int(w) * 3 / 4;
    ASSERT_EQ(im.width, narrow ? w : w - UInt32(c.shift));
    ASSERT_EQ(im.height, h);
    const UInt16 v = UInt16(im.samples[y * im.width + c.px]);
    if (c.kept)
      EXPECT_EQ(v, 12000);
    else
      EXPECT_LT(v, 6000);
    EXPECT_EQ(fs::exists(ImagePath(2)), !narrow) << "the composite";
  }
}

// A single frame is written whole as it came: a hot pixel planted in it
// stays, though the stack's hot pixels are to be replaced, and it joins no
// composite. (The workers' own frame filter, which would take the pixel out
// first, is left off.)
TEST_F(AreaRun, SingleFrameIsWrittenWhole) {
  const UInt32 w = 64, h = 48, hotX = 50, hotY = 10;
  job.CTAVIMAGE = 1;
  job.CTAVLIMITPERCENT = 1;
  job.REMOVEHOTPIXEL = 4;
  gSeen.framesKeepHotPixels = true;
  auto frame = [&](UInt32 x, UInt32 y) {
    return x == hotX && y == hotY ? UInt16(40000) : Clamp16(Blob(x, y, 20, 24, 3.0));
  };
  AddMovie("one.mov", Test16BitFormat::kGrey16, w, h, 1, [&](UInt32, UInt32 x, UInt32 y) { return frame(x, y); });
  Run();
  const Image im = Read(0);
  ASSERT_EQ(im.width, w);
  ASSERT_EQ(im.height, h);
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) ASSERT_EQ(im.samples[size_t(y) * w + x], frame(x, y)) << x << "," << y;
  EXPECT_NE(Log().find("Only 1 frame in movie\n"), std::string::npos);
  EXPECT_NE(Log().find("Stacked 1 out of 1 sharpest"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(ImagePath(2))) << "no composite";
}

// A stack whose file can't be written: the alert with the writer's code, and
// what the writer left of the area's file is deleted.
TEST_F(AreaRun, AFailedWriteDeletesTheAreasPartialFile) {
  AddMovie("fail.mov", Test16BitFormat::kGrey16, 64, 48, 4,
           [](UInt32 k, UInt32 x, UInt32 y) { return Clamp16(Blob(x - double(k % 2), y, 30, 24, 3.0)); });
  std::string written;
  SkyloomSetGraphicsExportRecorder([&](const GraphicsExportRecord& rec) -> OSErr {
    written = rec.path;
    std::ofstream(rec.path, std::ios::binary) << "II*";  // a few bytes, then the disk fails
    return ioErr;
  });
  user_->AnswerAlert();
  Run();
  SkyloomSetGraphicsExportRecorder(nullptr);
  EXPECT_EQ(written, ImagePath(0));
  EXPECT_EQ(AlertTexts(), std::vector<std::string>(1, "myRGB48ToFileFSRef Err -36 / 0xffffffdc (the disk could not be read or written)"));
  EXPECT_FALSE(fs::exists(ImagePath(0)));
  for (const auto& e : fs::directory_iterator(output))
    EXPECT_EQ(e.path().extension(), ".txt") << e.path();  // only the log
}

// Stacking a movie again into the folder that holds its stack: a run that
// stops before its stack is written, cancelled or on a full disk, leaves the
// earlier stack as it was; the run that completes puts its own in its place.
TEST_F(AreaRun, AnEarlierStackStaysUntilTheNewOneIsWritten) {
  std::string root;
  if (!skyloom::test::InPrivateVolumes({{"small", 1 << 20}}, &root)) return;
  const std::string folder = root + "/small";
  auto blobAt = [](double cx) {
    return [cx](UInt32 k, UInt32 x, UInt32 y) { return Clamp16(Blob(x - double(k % 3), y, cx, 24, 3.0)); };
  };
  AddMovie("night.mov", Test16BitFormat::kGrey16, 64, 48, 12, blobAt(30));
  job.POST = 0;  // no log: each would want the same name, runs a second apart
  Run(folder);
  const std::string stack = ImagePath(0);
  const std::vector<uint8_t> earlier = skyloom::test::ReadFile(stack);
  ASSERT_GT(earlier.size(), 64u * 48u);
  // The same movie, recorded again: a run that completes writes another stack.
  WriteTest16BitMovie(movies + "/night.mov", Test16BitFormat::kGrey16, 64, 48, 12, blobAt(34));

  gSeen.cancelAfterFirst = &job;
  Run(folder);
  gSeen.cancelAfterFirst = nullptr;
  EXPECT_EQ(job.mCancel, 1);
  EXPECT_TRUE(AlertTexts().empty()) << AlertTexts()[0];
  EXPECT_EQ(skyloom::test::ReadFile(stack), earlier) << "after the cancel";

  skyloom::test::FillVolume(folder, 0);
  user_->AnswerAlert().AnswerAlert().AnswerAlert();
  Run(folder);
  const std::vector<std::string> alerts = AlertTexts();
  EXPECT_NE(std::find(alerts.begin(), alerts.end(),
                      "myRGB48ToFileFSRef Err -34 / 0xffffffde (the disk is full)"),
            alerts.end())
      << ::testing::PrintToString(alerts);
  EXPECT_EQ(skyloom::test::ReadFile(stack), earlier) << "after the full disk";
  fs::remove(folder + "/filler");

  Run(folder);
  EXPECT_EQ(AlertTexts().size(), alerts.size());
  EXPECT_EQ(Read(0).height, 48u);
  EXPECT_NE(skyloom::test::ReadFile(stack), earlier);
  EXPECT_EQ(skyloom::test::FolderNames(folder), std::vector<std::string>{fs::path(stack).filename().string()});
}

// The area's file is made while the pass reads the reference. Where it
// cannot be made (a folder of the stack's name, with something in it, is in
// the way), the alert says why, the pass that started stops before a frame
// is stacked, and the folder is left as it was.
TEST_F(AreaRun, AnAreaFileThatCannotBeMadeStopsThePass) {
  LinkRealStrings();
  AddMovie("taken.mov", Test16BitFormat::kGrey16, 64, 48, 12,
           [](UInt32 k, UInt32 x, UInt32 y) { return Clamp16(Blob(x - double(k % 3), y, 30, 24, 3.0)); });
  output = MakeFolder("out" + std::to_string(runs_ + 1));
  StackAlignJob named = job;  // the name the run will give the movie's stack
  named.mCurrentMovie = job.mMovies[0];
  const std::string inTheWay = StackedImagePath(named, output, 0);
  ASSERT_EQ(mkdir(inTheWay.c_str(), 0700), 0);
  MakeFile(inTheWay, "kept");
  const long handles = SkyloomLiveHandleCount();
  user_->AnswerAlert();
  Run();
  const std::vector<std::string> alerts = AlertTexts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].rfind("\xE2\x80\x9C" + fs::canonical(inTheWay).string() + "\xE2\x80\x9D could not be written: ", 0), 0u)
      << alerts[0];
  EXPECT_TRUE(gSeen.collected.empty());
  EXPECT_EQ(Log().find("Stacked "), std::string::npos);
  EXPECT_TRUE(fs::exists(inTheWay + "/kept"));
  EXPECT_EQ(SkyloomLiveHandleCount(), handles);
  EXPECT_TRUE(ui::Windows().empty());
}

// Offsets +2.6 and -1.4 are placed at +3 and -1; the crop keeps only what
// every placed frame covers.
TEST_F(AreaRun, CropFollowsTheRoundedPlacement) {
  const UInt32 w = 64, h = 48;
  const double shift[] = {0.0, -2.6, 1.4};
  AddMovie("fraction.mov", Test16BitFormat::kGrey16, w, h, 3, [&](UInt32 k, UInt32 x, UInt32 y) {
    return Clamp16(Blob(x - shift[k], y, 30, 24, k == 0 ? 3.0 : 3.5));
  });
  Run();
  ASSERT_EQ(ReferenceFrame(), 0u);
  ASSERT_EQ(gSeen.collected.size(), 3u);
  for (const auto& c : gSeen.collected) {
    EXPECT_NEAR(c[1], -shift[UInt32(c[0])], 0.08) << "frame " << c[0];
    EXPECT_NEAR(c[2], 0.0, 0.08);
  }
  const Image im = Read(0);
  EXPECT_EQ(im.width, w - 4);  // columns [3, w - 1)
  EXPECT_EQ(im.height, h);
}

// Cancel while the frames are collected: the area's file goes, no alert.
TEST_F(AreaRun, CancelWhileStackingDeletesTheAreasFile) {
  AddMovie("cancel.mov", Test16BitFormat::kGrey16, 64, 48, 20,
           [](UInt32 k, UInt32 x, UInt32 y) { return Clamp16(Blob(x - double(k % 3), y, 30, 24, 3.0)); });
  gSeen.cancelAfterFirst = &job;
  Run();
  EXPECT_EQ(job.mCancel, 1);
  EXPECT_TRUE(AlertTexts().empty()) << AlertTexts()[0];
  EXPECT_FALSE(fs::exists(ImagePath(0)));
  EXPECT_EQ(Log().find("Stacked "), std::string::npos);
}

// A movie without anything to align on: every area says so, deletes its own
// file and the next one runs; in composite-only mode the area made no file,
// so the REF_ movie of the sharpest frames stays.
TEST_F(AreaRun, AreasThatAlignNothingDeleteOnlyTheirOwnFiles) {
  auto blank = [](UInt32, UInt32, UInt32) { return UInt16(3000); };
  AddMovie("blank.mov", Test16BitFormat::kGrey16, 64, 48, 4, blank);
  gSeen.areas = {{20, 20}, {40, 30}};
  user_->AnswerAlert().AnswerAlert().AnswerAlert();
  Run();
  EXPECT_EQ(AlertTexts(), std::vector<std::string>(2, "Could not align any frames in this movie"));
  EXPECT_FALSE(fs::exists(ImagePath(1)));
  EXPECT_FALSE(fs::exists(ImagePath(2)));
  for (const auto& e : fs::directory_iterator(output))
    EXPECT_EQ(e.path().extension(), ".txt") << e.path();  // only the log

  const size_t before = ui::Alerts().size();
  job.CTAVIMAGE = 1;
  job.CTAVONLYSAVE = 1;
  job.SAVSHARPREFMOV = 1;
  gSeen.areas.clear();
  Run();
  EXPECT_EQ(AlertTexts(before), std::vector<std::string>(1, "Could not align any frames in this movie"));
  EXPECT_TRUE(fs::exists(output + "/REF_blank.mov"));
  EXPECT_GT(fs::file_size(output + "/REF_blank.mov"), 0u);
}

// Two areas whose halves of the frame move apart: each stack is sharp on its
// own area, and the composite takes the second stack inside its copy square.
// The sheet shows the sharpest frame as the workers will see it, at the
// run's scale, with the saved wish to keep its image; a cancel ends the run
// and the wish is written back.
TEST_F(AreaRun, TheAreaSheetShowsTheReferenceAtTheRunsScaleAndCancelStopsTheRun) {
  const UInt32 w = 128, h = 96;
  AddMovie("blob.mov", Test16BitFormat::kGrey16, w, h, 4, [&](UInt32 k, UInt32 x, UInt32 y) {
    return Clamp16(Blob(x, y, 40.0 + k, 50.0, 3.0 + k));
  });
  job.PIXELALIGN = 5;
  job.PIXELBLOCKSIZE = 2;
  job.SCALE = 2;
  CFStringRef domain = CFSTR("com.brindlemoor.SKYLOOM_App.wantsAreaImagePref");
  CFPreferencesSetAppValue(CFSTR("VERS"), CFSTR("67108864.000000"), domain);
  CFPreferencesSetAppValue(CFSTR("UWAIM"), CFSTR("1.000000"), domain);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  user_->Do([&] {
    WindowRef sheet = ui::FindWindow("SelectPixelArea");
    ASSERT_NE(sheet, nullptr);
    const TPSA* r = reinterpret_cast<const TPSA*>(GetWRefCon(sheet));
    EXPECT_EQ(r->mWidth, 2 * w);
    EXPECT_EQ(r->mHeight, 2 * h);
    EXPECT_EQ(r->mAreaSize, 64u);
    EXPECT_EQ(r->mSaveImage, 1);
    // The brightest point is the sharpest frame's blob (frame 0, at (40, 50)) doubled.
    UInt32 bx = 0, by = 0;
    BrightestReferencePoint(r, &bx, &by);
    EXPECT_NEAR(double(bx), 80.0, 1.0);
    EXPECT_NEAR(double(by), 100.0, 1.0);
    EXPECT_EQ(GetControl32BitValue(ui::FindControl(sheet, FOUR_CHAR_CODE("SVLO"), 0)), 1);
  });
  user_->Click(FOUR_CHAR_CODE("SVLO"), 0).ClickCancel();
  Run();
  EXPECT_TRUE(user_->Errors().empty()) << user_->Errors()[0];
  EXPECT_TRUE(gSeen.collected.empty());  // nothing stacked
  EXPECT_FALSE(fs::exists(ImagePath(1)));
  // Written back unchanged: the toggle counts only on OK.
  CFPropertyListRef v = CFPreferencesCopyAppValue(CFSTR("UWAIM"), domain);
  ASSERT_NE(v, nullptr);
  char text[32] = "";
  CFStringGetCString(static_cast<CFStringRef>(v), text, sizeof text, kCFStringEncodingUTF8);
  CFRelease(v);
  EXPECT_STREQ(text, "1.000000");
}

// Two areas from the sheet: each stack and the composite are 16-bit grey
// TIFFs (tiffinfo), and the composite takes the second stack inside its copy
// square, r = 0.7 d around the second area's reference position. The square
// of an area 100 pixels from the first is 140 pixels wide; that of one
// near the right edge stops at the last column.
TEST_F(AreaRun, TwoAreasWriteTheirStacksAndTheComposite) {
  const UInt32 w = 256, h = 192;
  const int left[] = {0, 2, -2, 1, -1};
  const int right[] = {0, -1, 2, -2, 1};
  auto texture = [](double x, double y) {
    return 3000.0 + 1500.0 * std::sin(x * 0.37) * std::cos(y * 0.29) + 900.0 * std::sin((x + 2 * y) * 0.11);
  };
  AddMovie("pair.mov", Test16BitFormat::kGrey16, w, h, 5, [&](UInt32 k, UInt32 x, UInt32 y) {
    const double dx = x < w / 2 ? left[k] : right[k];
    return Clamp16(texture(x - dx, y) + (k == 0 ? 30000.0 : 25000.0) *
                                            std::exp(-((x - 128.0) * (x - 128.0) + (y - 96.0) * (y - 96.0)) / 50.0));
  });
  job.PIXELALIGN = 5;
  job.PIXELBLOCKSIZE = 1;
  job.AUTOCLIP = 0;
  job.CTAVIMAGE = 1;
  job.CTAVLIMITPERCENT = 1;
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  for (const SInt16 secondX : {SInt16(170), SInt16(200)}) {
    SCOPED_TRACE(testing::Message() << "second area at x " << secondX);
    const size_t alertsBefore = ui::Alerts().size();
    // The user places two areas on the sheet over "Progress".
    user_->Do([] {
      WindowRef sheet = ui::FindWindow("SelectPixelArea");
      ASSERT_NE(sheet, nullptr);
      EXPECT_TRUE(IsWindowVisible(sheet));
      WindowRef parent = nullptr;
      EXPECT_EQ(GetSheetWindowParent(sheet, &parent), noErr);
      EXPECT_EQ(parent, ui::FindWindow("Progress"));
    });
    user_->ClickAt(kPixelAreaImageSignature, kPixelAreaImageID, Point{96, 70})
        .ClickAt(kPixelAreaImageSignature, kPixelAreaImageID, Point{96, secondX})
        .ClickOK();
    Run();
    EXPECT_TRUE(AlertTexts(alertsBefore).empty()) << AlertTexts(alertsBefore)[0];
    EXPECT_EQ(user_->Pending(), 0u);
    EXPECT_TRUE(user_->Errors().empty()) << user_->Errors()[0];
    // The sheet and its magnifier's class went with it.
    EXPECT_EQ(ui::FindWindow("SelectPixelArea"), nullptr);
    EXPECT_TRUE(ViewClassIsFree("com.skyloom.selectTAV.enlargedView"));
    const Image one = Read(1), two = Read(2), comp = Read(3);
    ASSERT_EQ(one.width, w);
    ASSERT_EQ(two.width, w);
    ASSERT_EQ(comp.width, w);
    ASSERT_EQ(comp.height, h);
    EXPECT_NE(one.samples, two.samples);
    for (UInt32 index : {1u, 2u, 3u}) {
      const std::string info = skyloom::test::Run("tiffinfo '" + ImagePath(index) + "'");
      EXPECT_NE(info.find("Image Width: " + std::to_string(w) + " Image Length: " + std::to_string(h)),
                std::string::npos)
          << index << ": " << info;
      EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << index << ": " << info;
      EXPECT_NE(info.find("Samples/Pixel: 1"), std::string::npos) << index << ": " << info;
      EXPECT_NE(info.find("PackBits"), std::string::npos) << index << ": " << info;
    }
    // The copy square of area 2 around its reference position (its point to
    // within a pixel), clamped to the last column and row.
    const float cx = gSeen.lastRefX, cy = gSeen.lastRefY;
    EXPECT_NEAR(cx, float(secondX), 1.0f);
    EXPECT_NEAR(cy, 96.0f, 1.0f);
    const float radius = 0.7f * float(secondX - 70);
    const UInt32 x0 = radius < cx ? UInt32(cx - radius) : 0, y0 = radius < cy ? UInt32(cy - radius) : 0;
    const UInt32 x1 = std::min(UInt32(cx + radius), w - 1), y1 = std::min(UInt32(cy + radius), h - 1);
    if (secondX == 200) {
      EXPECT_EQ(x1, w - 1);  // not 200 + 91
    }
    const std::string log = Log();
    const std::string copyArea = "TAV Copy Area: " + std::to_string(x1 - x0) + " x " + std::to_string(y1 - y0) +
                                 " pixels\n";
    EXPECT_NE(log.find(copyArea), std::string::npos) << log;
    if (secondX == 170) {
      EXPECT_EQ(copyArea, "TAV Copy Area: 140 x 140 pixels\n");
    }
    EXPECT_NE(log.find("Multiple Areas: # 2 of 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Multiple Areas: Last one TAV Composite Image\n"), std::string::npos) << log;
    size_t differ = 0;
    for (UInt32 y = 0; y < h; ++y)
      for (UInt32 x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        differ += one.samples[i] != two.samples[i];
        if (x < x0 || x > x1 || y < y0 || y > y1) {
          ASSERT_EQ(comp.samples[i], one.samples[i]) << x << "," << y;
        } else {
          const UInt32 ring = RingOf(x, y, x0, y0, x1, y1);
          if (ring >= 16) {
            ASSERT_EQ(comp.samples[i], two.samples[i]) << x << "," << y;
          } else {
            const float wgt = float(ring) * 0.0625f;
            ASSERT_EQ(comp.samples[i], UInt16(wgt * float(two.samples[i]) + (1.0f - wgt) * float(one.samples[i])))
                << x << "," << y;
          }
        }
      }
    EXPECT_GT(differ, 1000u);
  }
}

// Frames picked by hand: the two the user rejects on the sheet are neither
// aligned nor counted in the log's line.
TEST_F(AreaRun, FramesRejectedOnTheManualSheetAreLeftOutOfTheStack) {
  const int sx[] = {0, 3, -2, 1, -1, 2};
  AddMovie("manual.mov", Test16BitFormat::kGrey16, 64, 48, 6, [&](UInt32 k, UInt32 x, UInt32 y) {
    return Clamp16(Blob(double(x) - sx[k], y, 30, 22, 3.0 + 0.2 * k));
  });
  job.MANUALFRAMES = 1;
  std::vector<UInt32> rejected;
  user_->Key(31, 0).Command(FOUR_CHAR_CODE("RMAL")).Key(31, 0).Command(FOUR_CHAR_CODE("RMAL"));
  user_->Do([&] {
    WindowRef sheet = ui::FindWindow("ManSelShrpstFrame");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(ui::ControlText(ui::FindControl(sheet, FOUR_CHAR_CODE("SETX"), 0)), "4 of 6 Accepted");
    const TMSFS* r = reinterpret_cast<const TMSFS*>(GetWRefCon(sheet));
    for (UInt32 i = 0; i < myCountNoiseStruct(*r->mList); ++i) {
      NoiseStruct e;
      myGetNoiseStruct(*r->mList, i, &e);
      if (e.mValue < 0.0f) rejected.push_back(e.mFrameTime / 20);
    }
  });
  user_->ClickOK();
  Run();
  EXPECT_TRUE(user_->Errors().empty()) << user_->Errors()[0];
  EXPECT_EQ(user_->Pending(), 0u);
  EXPECT_TRUE(AlertTexts().empty()) << AlertTexts()[0];
  ASSERT_EQ(rejected.size(), 2u);
  ASSERT_EQ(gSeen.collected.size(), 4u);
  for (const auto& f : gSeen.collected)
    for (UInt32 k : rejected) EXPECT_NE(UInt32(f[0]), k);
  const std::string log = Log();
  EXPECT_NE(log.find("Stacked 4 out of 4 sharpest selected frames\n"), std::string::npos) << log;
}

}  // namespace
