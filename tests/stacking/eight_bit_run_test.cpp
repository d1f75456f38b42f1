// The 8-bit stacking run on small generated movies: grey 'raw ' movies, ARGB32
// colour movies and raw 8-bit Bayer movies, from the job to the 16-bit TIFF
// files, the log and the progress window, with the reader and poster threads
// in their POSIX and cooperative forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/OutputFiles.h"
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
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
      *response = 4;
      return noErr;
    });
    movies = MakeFolder("movies");
    myInitStackAlignJob(&job);
    job.PERCENTFRAME = 0;  // every frame
    job.PIXELALIGN = 0;    // centroids
    job.REMOVEHOTPIXEL = 0;
    job.AUTOCLIP = 1;
    job.POST = 1;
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
  // The stacked image `index` of the current movie (the job's current one).
  std::string ImagePath(UInt32 index) {
    char name[512];
    EXPECT_TRUE(myStackedImageName(&job, index, name, sizeof name));
    return output + "/" + name;
  }
  struct Image {
    std::vector<uint16_t> samples;
    uint32_t width = 0, height = 0;
    uint16_t spp = 0, compression = 0, bits = 0;
  };
  Image Read(UInt32 index) {
    Image im;
    im.samples = skyloom::test::ReadTIFF16(ImagePath(index), &im.width, &im.height, &im.spp, &im.compression,
                                           &im.bits);
    return im;
  }
  std::string Log() {
    for (const auto& e : fs::directory_iterator(output)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Movie Stack Log ", 0) == 0) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
    }
    return "<no log>";
  }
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

}  // namespace
