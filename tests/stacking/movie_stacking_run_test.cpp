// The per-movie stacking run on small 16-bit movies: ranking by sharpness,
// the cut-off, the log, the worker count and the failures that stop the run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/MovieLayout.h"
#include "media/TimeCode.h"
#include "platform/corefoundation/CFDate.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/Movies.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "stacking/AlignAndStack.h"
#include "stacking/CutOffWindow.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/StackingProgress.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/ForeignMovies.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/Movie8Fixture.h"
#include "utilities/Alerts.h"
#include "utilities/LogFiles.h"

namespace {

namespace ui = skyloom::ui;
namespace fs = std::filesystem;

void AnswerCpus(SInt32 cpus, bool fail = false) {
  SkyloomSetGestaltResponder([cpus, fail](OSType selector, SInt32* response) -> OSErr {
    if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
    if (fail) return gestaltUndefSelectorErr;
    *response = cpus;
    return noErr;
  });
}

TEST(StackingWorkers, CountFollowsProcessorsAndFrames) {
  struct Case {
    SInt32 cpus;
    UInt32 frames;
    UInt32 workers;
  };
  for (const Case& c : {Case{1, 100, 1}, Case{2, 100, 1}, Case{8, 4, 1}, Case{8, 9, 4}, Case{4, 5, 2},
                        Case{8, 1000, 7}, Case{32, 100, 16}}) {
    AnswerCpus(c.cpus);
    EXPECT_EQ(myStackingWorkerCount(c.frames), c.workers) << c.cpus << " processors, " << c.frames << " frames";
  }
  AnswerCpus(0, true);
  EXPECT_EQ(myStackingWorkerCount(100), 1u);
  SkyloomSetGestaltResponder(nullptr);
}

TEST(StackingCutOff, PercentRules) {
  const double minimum = 1.0, maximum = 9.0, mean = 5.0, sd = 1.0;
  EXPECT_DOUBLE_EQ(myStackingCutOff(0, minimum, maximum, mean, sd), minimum - 0.0001);
  EXPECT_DOUBLE_EQ(myStackingCutOff(60, minimum, maximum, mean, sd), convertPercentToCI(60, mean, sd));
  // A level at or beyond the maximum falls back to the linear rule.
  ASSERT_GE(convertPercentToCI(100, mean, 3.0), 9.0);
  EXPECT_DOUBLE_EQ(myStackingCutOff(100, minimum, maximum, mean, 3.0), maximum);
}

// What the area stage was handed, and the list at that moment.
struct AreasSeen {
  int calls = 0;
  int timeCodeTracks = 0, timeCodeShown = 0;  // 'tmcd' tracks of the movies handed over, and those still shown
  UInt32 frames = 0, workers = 0, above = 0, width = 0, scaledWidth = 0, pixelAlign = 0, blockSize = 0;
  bool ringRead = false;  // the reader record ran a thread of its own: the ring measured the movie
  double cutOff = 0;
  std::vector<NoiseStruct> list;
};
AreasSeen gAreas;

OSStatus recordAreas(MyMovieStackContext* c) {
  ++gAreas.calls;
  gAreas.frames = c->reader->mFrameCount;
  gAreas.workers = c->reader->mWorkerCount;
  gAreas.above = c->above;
  gAreas.cutOff = c->cutOff;
  gAreas.width = c->width;
  gAreas.scaledWidth = c->scaledWidth;
  gAreas.pixelAlign = c->job->PIXELALIGN;
  gAreas.blockSize = c->job->PIXELBLOCKSIZE;
  gAreas.ringRead = c->reader->mUsesPthreads != 0;
  gAreas.list.resize(c->reader->mFrameCount);
  for (UInt32 i = 0; i < c->reader->mFrameCount; ++i) myGetNoiseStruct(c->reader->mSharpnessList, i, &gAreas.list[i]);
  for (UInt32 j = 0; j < c->reader->mWorkerCount; ++j) EXPECT_NE(c->reader->mWorkers[j], nullptr);
  for (long i = 1; i <= GetMovieTrackCount(c->movie); ++i) {
    Track track = GetMovieIndTrack(c->movie, i);
    Media media = GetTrackMedia(track);
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (type != FOUR_CHAR_CODE("tmcd")) continue;
    ++gAreas.timeCodeTracks;
    SInt32 flags = 0;
    TCGetTimeCodeFlags(GetMediaHandler(media), &flags);
    if (GetTrackEnabled(track) || (flags & tcdfShowTimeCode) != 0) ++gAreas.timeCodeShown;
  }
  return noErr;
}

// What each movie of a run ended with.
std::vector<OSStatus> gMovieResults;
void recordMovieResult(OSStatus result) { gMovieResults.push_back(result); }

// How a run that failed ended: its alert and the code its movie ended with.
struct RunFailure {
  std::string alert;  // empty: none
  OSStatus code;      // 1: no movie was opened
  bool operator==(const RunFailure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const RunFailure& f) {
  return out << "{\"" << f.alert << "\", " << f.code << "}";
}

int g8BitCalls = 0;
OSStatus record8Bit(StackAlignJob*, Movie, UInt8, UInt8) {
  ++g8BitCalls;
  return noErr;
}

// A checkerboard whose contrast is the frame's sharpness: frame 17 the
// sharpest, then the later frames before the earlier ones.
UInt16 Amplitude(UInt32 frame) { return frame == 17 ? 100 : UInt16(20 + frame); }
UInt16 Checker(UInt32 frame, UInt32 x, UInt32 y) {
  return UInt16((100 + (((x + y) & 1) != 0 ? Amplitude(frame) : 0)) << 8);
}

class MovieStackingRun : public StackTest {
 protected:
  StackAlignJob job{};
  std::string movies, output;

  void SetUp() override {
    StackTest::SetUp();
    gAreas = AreasSeen{};
    g8BitCalls = 0;
    mySetMovieStackingStages(recordAreas, record8Bit);
    AnswerCpus(8);
    movies = MakeFolder("movies");
    output = MakeFolder("out");
    myInitStackAlignJob(&job);
    job.PERCENTFRAME = 60;
    job.mRunning = 1;
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
  }
  void TearDown() override {
    mySetMovieStackingStages(nullptr, nullptr);
    mySetMovieResultHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  void AddMovie(const std::string& name, UInt32 w, UInt32 h, UInt32 frames, const Test16BitPixel& pixel = {}) {
    const std::string path = movies + "/" + name;
    WriteTest16BitMovie(path, Test16BitFormat::kGrey16, w, h, frames, pixel);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount], nullptr),
              noErr);
    ++job.mMovieCount;
  }
  // The run, raised as running as its pump raises it when it starts.
  void Run() {
    job.mRunning = 1;
    myProcessMovies(&job);
    EXPECT_EQ(job.mRunning, 0);
    EXPECT_EQ(job.mLogFile, nullptr);
    EXPECT_EQ(job.mProgressWindow, nullptr);
    EXPECT_TRUE(ui::Windows().empty());
  }
  // A run whose one alert the user answers.
  void RunAnsweringAnAlert() {
    ui::ScriptedUser user;
    user.AnswerAlert();
    Run();
    EXPECT_TRUE(user.Errors().empty());
  }
  std::string Log() {
    for (const auto& e : fs::directory_iterator(output)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Movie Stack Log ", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
    }
    return "<no log>";
  }
};

TEST_F(MovieStackingRun, RanksTheFramesAndLogsTheMovie) {
  AddMovie("sharp.mov", 256, 192, 32, Checker);
  Run();
  ASSERT_EQ(gAreas.calls, 1);
  ASSERT_EQ(gAreas.list.size(), 32u);
  EXPECT_EQ(gAreas.list[0].mFrameTime, 340u);
  EXPECT_FLOAT_EQ(gAreas.list[0].mValue, 100.0f);
  for (UInt32 i = 1; i < 32; ++i) {
    const UInt32 frame = i <= 14 ? 32 - i : 31 - i;  // 31 .. 18, then 16 .. 0
    EXPECT_EQ(gAreas.list[i].mFrameTime, 20 * frame) << i;
    EXPECT_FLOAT_EQ(gAreas.list[i].mValue, float(Amplitude(frame))) << i;
  }
  EXPECT_EQ(gAreas.frames, 32u);
  EXPECT_EQ(gAreas.workers, 7u);

  // The log, with its statistics recomputed from the list.
  SharpnessList list = nullptr;
  for (const NoiseStruct& e : gAreas.list) myAddNoiseStruct(&list, e.mFrameTime, e.mValue);
  NoiseStatistics s;
  ASSERT_EQ(myGetNoiseStatistics(list, &s), 1);
  const double cutOff = myStackingCutOff(60, s.mMinimum, s.mMaximum, s.mMean, s.mStandardDeviation);
  EXPECT_DOUBLE_EQ(gAreas.cutOff, cutOff);
  EXPECT_EQ(gAreas.above, myCountNoiseStructAboveCutoff(list, double(float(cutOff))));
  DisposeHandle(list);

  StackAlignJob settings = job;
  char* block = nullptr;
  size_t size = 0;
  settings.mLogFile = open_memstream(&block, &size);
  myPrintProcessingStats(&settings);
  std::fclose(settings.mLogFile);
  char stats[512];
  std::snprintf(stats, sizeof stats,
                "Sharpness Statistics: Min %f , Max %f , STD%f , Mean %f , Median %f , Mode %f, CutOff  Value %f\n",
                double(float(s.mMinimum)), double(float(s.mMaximum)), double(float(s.mStandardDeviation)),
                double(float(s.mMean)), double(float(s.mMedian)), double(float(s.mMode)), cutOff);
  CFStringRef what = myGetLocalizedCFString("PROCESSINGMOVKEY");
  char title[256] = "";
  if (what != nullptr) {
    CFStringGetCString(what, title, sizeof title, kCFStringEncodingUTF8);
    CFRelease(what);
  }
  const std::string expected = std::string("----") + title + "sharp.mov 1 of 1" + "\nStacking : 16 Bit Movie\n" +
                               std::string(block, size) + stats + "Pixel Matching Value:  4.00\n" +
                               "Total of 32 frames in movie\n\n";
  std::free(block);
  EXPECT_EQ(Log(), expected);
}

// The log is made while the run goes on. On a slow volume the lines the run
// wrote before the file was there still open it, in order, and the rest
// follows. A log the volume then refuses stops the run in its sharpness pass
// with the log's alert, and nothing is stacked.
TEST_F(MovieStackingRun, ALogMadeLateKeepsItsFirstLinesAndARefusedOneStopsTheRun) {
  LinkRealStrings();
  struct Faults {
    ~Faults() { SkyloomClearFileFaults(); }
  } clearFaults;
  AddMovie("sharp.mov", 256, 192, 32, Checker);
  mySetMovieResultHook(recordMovieResult);
  SkyloomFileFaults slow;
  slow.createDelayMicroseconds = 50000;
  SkyloomSetFileFaults(slow);
  Run();
  EXPECT_EQ(gAreas.calls, 1);
  CFStringRef what = myGetLocalizedCFString("PROCESSINGMOVKEY");
  char title[256] = "";
  if (what != nullptr) {
    CFStringGetCString(what, title, sizeof title, kCFStringEncodingUTF8);
    CFRelease(what);
  }
  const std::string head = std::string("----") + title + "sharp.mov 1 of 1\nStacking : 16 Bit Movie\n";
  const std::string tail = "Total of 32 frames in movie\n\n";
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, head.size()), head);
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  EXPECT_NE(log.find("Sharpness Statistics: "), std::string::npos);
  for (const auto& e : fs::directory_iterator(output))
    if (e.path().filename().string().rfind("Movie Stack Log ", 0) == 0) fs::remove(e.path());

  slow.refuseCreateStatus = wrPermErr;
  SkyloomSetFileFaults(slow);
  gAreas = AreasSeen{};
  gMovieResults.clear();
  const size_t before = ui::Alerts().size();
  RunAnsweringAnAlert();
  EXPECT_EQ(gAreas.calls, 0);
  EXPECT_EQ(gMovieResults, std::vector<OSStatus>{wrPermErr});
  ASSERT_EQ(ui::Alerts().size(), before + 1);
  // The log by its whole path, and why.
  const std::string& told = ui::Alerts()[before].message;
  EXPECT_EQ(told.rfind("\xE2\x80\x9C" + fs::canonical(output).string() + "/Movie Stack Log ", 0), 0u) << told;
  const std::string why = ".txt\xE2\x80\x9D could not be written: permission was refused.";
  EXPECT_EQ(told.size() > why.size() ? told.substr(told.size() - why.size()) : told, why) << told;
  EXPECT_EQ(Log(), "<no log>");
}

// Frames unlike from top to bottom and from one to the next: measured with
// one processor (the ring's reader and the run), or with several (whole
// frames spread over workers with a movie each), every frame has the same
// figure: at each sampling distance, without the level (the lunar method),
// over a region of the frame, blurred first, on a movie of fewer frames than
// workers, 16-bit and 8-bit.
TEST_F(MovieStackingRun, EveryFrameMeasuresTheSameOnOneProcessorAsOnSeveral) {
  auto level = [](UInt32 frame, UInt32 x, UInt32 y) {
    UInt32 h = (frame * 2654435761u) ^ (x * 40503u) ^ (y * 9973u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    const UInt32 base = y < 96 ? 20 + frame * 3 : 140 - frame;  // the halves differ
    return UInt8(base + (h >> 24) % (10 + frame));
  };
  const std::string sixteen = movies + "/mixed16.mov", eight = movies + "/mixed8.mov";
  const std::string short16 = movies + "/short16.mov", short8 = movies + "/short8.mov";
  for (const auto& [path, frames] : {std::pair{sixteen, 40u}, std::pair{short16, 3u}})
    WriteTest16BitMovie(path, Test16BitFormat::kGrey16, 256, 192, frames, [&](UInt32 f, UInt32 x, UInt32 y) {
      return UInt16((level(f, x, y) << 8) | ((x * 37) & 0xFF));
    });
  for (const auto& [path, frames] : {std::pair{eight, 40u}, std::pair{short8, 3u}})
    WriteTest8BitMovie(path, Test8BitFormat::kGrey8, 256, 192, frames, [&](UInt32 f, UInt32 x, UInt32 y) {
      const UInt8 v = level(f, x, y);
      return Test8BitRGB{v, v, v};
    });
  mySetMovieStackingStages(recordAreas, nullptr);  // the 8-bit run too
  struct Case {
    const char* name;
    const std::string& movie;
    UInt32 frames, sampling;
    UInt8 method;
    UInt32 quadrant;
    UInt8 blur;
  };
  const Case cases[] = {
      {"16-bit, small", sixteen, 40, 0, 0, 0, 0},
      {"16-bit, medium", sixteen, 40, 1, 0, 0, 0},
      {"16-bit, wide, lunar", sixteen, 40, 2, 1, 0, 0},
      {"16-bit, medium, a region", sixteen, 40, 1, 0, 5, 0},
      {"16-bit, blurred", sixteen, 40, 1, 0, 0, 1},
      {"16-bit, 3 frames", short16, 3, 1, 0, 0, 0},
      {"8-bit, medium", eight, 40, 1, 0, 0, 0},
      {"8-bit, wide, lunar, a region", eight, 40, 2, 1, 4, 0},
      {"8-bit, blurred", eight, 40, 1, 0, 0, 1},
      {"8-bit, 3 frames", short8, 3, 0, 0, 0, 0},
  };
  job.POST = 0;  // no log: runs within one second would name it alike
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(k.movie.c_str()), &job.mMovies[0], nullptr), noErr);
    job.mMovieCount = 1;
    job.SPATIALSHARPNESS = k.sampling;
    job.METHOD = k.method;
    job.WHICHQUADRANT = k.quadrant;
    job.GAUSBLUR = k.blur;
    std::vector<std::vector<NoiseStruct>> lists;
    for (SInt32 cpus : {1, 8, 8}) {
      AnswerCpus(cpus);
      gAreas = AreasSeen{};
      Run();
      ASSERT_EQ(gAreas.list.size(), k.frames) << cpus;
      lists.push_back(gAreas.list);
    }
    for (size_t n = 1; n < lists.size(); ++n)
      for (size_t i = 0; i < lists[0].size(); ++i) {
        EXPECT_EQ(lists[n][i].mFrameTime, lists[0][i].mFrameTime) << n << " " << i;
        EXPECT_EQ(lists[n][i].mValue, lists[0][i].mValue) << n << " " << i;
      }
  }
}

// The movie's file moved away once the run has opened the movie: the
// workers, each opening it again by its path on its own thread, cannot, and
// the run measures it through the ring, every frame as on one processor.
std::string gMovedFrom, gMovedTo;
OSStatus moveAwayThenProcess8Bit(StackAlignJob* job, Movie movie, UInt8 altivec, UInt8 prefetch) {
  fs::rename(gMovedFrom, gMovedTo);
  return myMultiThreadedProcessMovie8Bit(job, movie, altivec, prefetch);
}

TEST_F(MovieStackingRun, AMovieWhoseFileMovesAwayIsMeasuredByTheRing) {
  gMovedFrom = movies + "/moving.mov";
  gMovedTo = movies + "/moved.mov";
  WriteTest8BitMovie(gMovedFrom, Test8BitFormat::kGrey8, 256, 192, 40, [](UInt32 f, UInt32 x, UInt32 y) {
    const UInt8 v = UInt8(40 + ((x / 8 + y / 8 + f) % 4) * (10 + f));
    return Test8BitRGB{v, v, v};
  });
  job.POST = 0;
  std::vector<std::vector<NoiseStruct>> lists;
  for (SInt32 cpus : {1, 8}) {
    SCOPED_TRACE(cpus);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(gMovedFrom.c_str()), &job.mMovies[0], nullptr), noErr);
    job.mMovieCount = 1;
    mySetMovieStackingStages(recordAreas, cpus == 1 ? nullptr : moveAwayThenProcess8Bit);
    AnswerCpus(cpus);
    gAreas = AreasSeen{};
    Run();
    EXPECT_TRUE(gAreas.ringRead);
    ASSERT_EQ(gAreas.list.size(), 40u);
    lists.push_back(gAreas.list);
    if (cpus != 1) fs::rename(gMovedTo, gMovedFrom);
  }
  for (size_t i = 0; i < lists[0].size(); ++i) {
    EXPECT_EQ(lists[1][i].mFrameTime, lists[0][i].mFrameTime) << i;
    EXPECT_EQ(lists[1][i].mValue, lists[0][i].mValue) << i;
  }
}

// The movie file cut short once the first frame is read, as when the disc
// it lies on goes away under the run.
// Every reader waits at its first decoded frame until the cut is made, so
// no worker reads past the cut while another is still making it.
std::string gCutPath;
std::atomic<UInt64> gCutTo{0};
std::mutex gCutting;
void cutTheMovieShort(MAMF*, MyReaderPausePoint where, UInt32) {
  if (where != kMyReaderPauseSlotDecoded) return;
  std::lock_guard<std::mutex> lock(gCutting);
  if (const UInt64 size = gCutTo.load(); size != 0) {
    fs::resize_file(gCutPath, size);
    gCutTo.store(0);
  }
}

// A frame that can no longer be read ends the movie with the read's error,
// however many processors measure: the first such frame is the last or
// one in the middle (after the frames the workers may have taken before
// the file was cut). No statistics are taken of a movie read in part.
TEST_F(MovieStackingRun, AFrameThatCannotBeReadEndsTheMovieWithItsError) {
  const UInt32 frames = 40, w = 64, h = 48;
  mySetMovieResultHook(recordMovieResult);
  myReaderSetPauseHook(cutTheMovieShort);
  gCutPath = movies + "/cut.mov";
  for (UInt32 firstLost : {30u, frames - 1}) {
    SCOPED_TRACE(firstLost);
    for (SInt32 cpus : {1, 8}) {
      WriteTest16BitMovie(gCutPath, Test16BitFormat::kGrey16, w, h, frames, Checker);
      ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(gCutPath.c_str()), &job.mMovies[0], nullptr), noErr);
      job.mMovieCount = 1;
      gCutTo.store(kMovieFirstFrameOffset + UInt64(firstLost) * w * h * 2);
      AnswerCpus(cpus);
      gAreas = AreasSeen{};
      gMovieResults.clear();
      for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());
      Run();
      EXPECT_EQ(gCutTo.load(), 0u) << cpus;
      EXPECT_EQ(gMovieResults, std::vector<OSStatus>{ioErr}) << cpus;
      EXPECT_EQ(gAreas.calls, 0) << cpus;
      EXPECT_EQ(Log().find("Sharpness Statistics"), std::string::npos) << cpus;
    }
  }
  myReaderSetPauseHook(nullptr);
}

// A movie whose media data was cut in half (an interrupted copy, its header
// kept) is stacked from every frame it still holds, by one processor or by
// several: the alert names the movie and the frames that can be read, and
// the log counts the frames read and stacked.
TEST_F(MovieStackingRun, ACutMovieStacksEveryFrameItStillHoldsAndSaysSo) {
  const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
  ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
  mySetMovieStackingStages(nullptr, nullptr);  // the real stacking of the areas
  mySetMovieResultHook(recordMovieResult);
  job.PERCENTFRAME = 0;  // every frame read is stacked, by its centroid
  job.PIXELALIGN = 0;
  const UInt32 frames = 123, w = 64, h = 48;
  // A star on the sky, sharper from frame to frame.
  auto star = [](UInt32 frame, UInt32 x, UInt32 y) {
    const double dx = double(x) - 32.0, dy = double(y) - 24.0, sigma = 4.0 - 0.02 * double(frame);
    return UInt16(2000.0 + 30000.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma)));
  };
  for (SInt32 cpus : {1, 8}) {
    SCOPED_TRACE(cpus);
    AnswerCpus(cpus);
    for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());
    gMovieResults.clear();
    job.mMovieCount = 0;
    AddMovie("cut.mov", w, h, frames, star);
    const UInt32 whole = CutTestMovieMediaInHalf(movies + "/cut.mov", frames, w * h * 2);
    ASSERT_EQ(whole, 61u);
    const size_t before = ui::Alerts().size();
    RunAnsweringAnAlert();
    EXPECT_EQ(gMovieResults, std::vector<OSStatus>{noErr});
    ASSERT_EQ(ui::Alerts().size(), before + 1);
    EXPECT_EQ(ui::Alerts().back().title, "The movie is damaged");
    const std::string told =
        "\xE2\x80\x9C" "cut.mov\xE2\x80\x9D is damaged: 61 of its 123 frames can be read, and only those are used.";
    EXPECT_EQ(ui::Alerts().back().message, told);
    const std::string log = Log();
    EXPECT_NE(log.find("1 of 1\n" + told + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Total of 61 frames in movie\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Stacked 61 out of 61 sharpest selected frames\n"), std::string::npos) << log;
  }
}

// Other programs' movies (tests/media/foreign): an AVI of a codec no decoder
// here reads is refused in words naming it, and nothing is stacked or
// written for it; an AVI, MP4 or MOV cut half-way is told with the frames it
// holds, and exactly those frames are ranked and stacked.
TEST_F(MovieStackingRun, OtherProgramsMoviesAreRefusedOrStackedFromTheFramesTheyHold) {
  const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
  ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
  mySetMovieStackingStages(nullptr, nullptr);
  mySetMovieResultHook(recordMovieResult);
  job.PERCENTFRAME = 0;
  job.PIXELALIGN = 0;
  for (const skyloom::test::DamagedMovie& c : skyloom::test::DamagedMovies()) {
    SCOPED_TRACE(c.file);
    for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());
    gMovieResults.clear();
    const std::string path = movies + "/" + c.file;
    fs::copy_file(std::string(SKYLOOM_SOURCE_DIR) + "/tests/media/foreign/" + c.file, path,
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[0], nullptr), noErr);
    job.mMovieCount = 1;
    const size_t before = ui::Alerts().size();
    RunAnsweringAnAlert();
    ASSERT_EQ(ui::Alerts().size(), before + 1);
    EXPECT_EQ(ui::Alerts().back().title, c.title);
    EXPECT_EQ(ui::Alerts().back().message, c.told);
    const std::string log = Log();
    EXPECT_NE(log.find("1 of 1\n" + c.told), std::string::npos) << log;
    if (c.frames < 0) {
      EXPECT_EQ(gMovieResults, std::vector<OSStatus>{-1});
      EXPECT_EQ(log.find("Total of"), std::string::npos) << log;
      for (const auto& e : fs::directory_iterator(output))
        EXPECT_EQ(e.path().filename().string().rfind("Movie Stack Log ", 0), 0u) << e.path();
    } else {
      EXPECT_EQ(gMovieResults, std::vector<OSStatus>{noErr});
      const std::string n = std::to_string(c.frames);
      EXPECT_NE(log.find("Total of " + n + " frames in movie\n"), std::string::npos) << log;
      EXPECT_NE(log.find("Stacked " + n + " out of " + n + " sharpest selected frames\n"), std::string::npos) << log;
    }
  }
}

// The reference movie of the frames above the cut-off, and its line in the log.
TEST_F(MovieStackingRun, TheSharpestFramesMovieIsWrittenAndLogged) {
  AddMovie("sharp.mov", 64, 64, 12, Checker);
  job.SAVSHARPREFMOV = 1;
  Run();
  ASSERT_EQ(gAreas.calls, 1);
  ASSERT_GT(gAreas.above, 1u);
  ASSERT_LT(gAreas.above, 12u);
  EXPECT_GT(fs::file_size(output + "/REF_sharp.mov"), 0u);
  const std::string log = Log();
  const std::string line = "Exported " + std::to_string(gAreas.above) + " frames to Sharpest Reference Movie\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// The noise regions lie inside the frame, whatever its size, and are the
// windows their numbers name.
TEST(StackingNoiseRegion, RegionsLieInsideTheFrame) {
  struct Case {
    UInt32 which, width, height;
    UInt32 region[4];
  };
  const Case cases[] = {
      {0, 640, 480, {0, 0, 640, 480}},    {1, 640, 480, {0, 0, 320, 240}},     {2, 640, 480, {160, 0, 480, 240}},
      {3, 640, 480, {0, 120, 320, 360}},  {4, 640, 480, {160, 120, 480, 360}}, {5, 640, 480, {80, 60, 560, 420}},
      {6, 640, 480, {0, 0, 640, 480}},    {0, 101, 75, {0, 0, 101, 75}},       {1, 101, 75, {0, 0, 50, 37}},
      {2, 101, 75, {25, 0, 75, 37}},      {3, 101, 75, {0, 18, 50, 55}},       {4, 101, 75, {25, 18, 75, 55}},
      {5, 101, 75, {12, 9, 87, 65}},      {5, 75, 101, {9, 12, 65, 87}},       {2, 40, 1000, {10, 0, 30, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.which << " on " << c.width << " x " << c.height);
    UInt32 r[4];
    myStackingNoiseRegion(c.which, c.width, c.height, r);
    EXPECT_EQ(std::vector<UInt32>(r, r + 4), std::vector<UInt32>(c.region, c.region + 4));
  }
  // Every size from 2 x 2 up: a region of at least one pixel, inside the frame.
  for (UInt32 which = 0; which <= 5; ++which)
    for (UInt32 w = 2; w <= 70; ++w)
      for (UInt32 h = 2; h <= 70; h += 3) {
        UInt32 r[4];
        myStackingNoiseRegion(which, w, h, r);
        ASSERT_LT(r[0], r[2]) << which << " " << w << " x " << h;
        ASSERT_LT(r[1], r[3]) << which << " " << w << " x " << h;
        ASSERT_LE(r[2], w) << which << " " << w << " x " << h;
        ASSERT_LE(r[3], h) << which << " " << w << " x " << h;
      }
}

// The sharpness pass measures only the region chosen: frames whose contrast
// changes outside the top-left quarter all measure the same there.
TEST_F(MovieStackingRun, TheSharpnessPassMeasuresTheChosenRegion) {
  const Test16BitPixel outsideOnly = [](UInt32 frame, UInt32 x, UInt32 y) {
    const UInt16 amplitude = x < 40 && y < 40 ? 50 : UInt16(20 + 5 * frame);
    return UInt16((100 + (((x + y) & 1) != 0 ? amplitude : 0)) << 8);
  };
  AddMovie("region.mov", 64, 64, 8, outsideOnly);
  for (UInt32 which : {0u, 1u}) {
    SCOPED_TRACE(which);
    gAreas = AreasSeen{};
    job.WHICHQUADRANT = which;
    for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());  // the log of a second ago
    Run();
    ASSERT_EQ(gAreas.list.size(), 8u);
    const auto [least, most] = std::minmax_element(gAreas.list.begin(), gAreas.list.end(),
                                                   [](const NoiseStruct& a, const NoiseStruct& b) { return a.mValue < b.mValue; });
    if (which == 1)
      EXPECT_EQ(least->mValue, most->mValue);
    else
      EXPECT_GT(most->mValue, least->mValue * 1.5f);
  }
}

TEST_F(MovieStackingRun, OneFrameMovieTakesItsValueAsTheCutOff) {
  AddMovie("one.mov", 64, 64, 1, Checker);
  Run();
  ASSERT_EQ(gAreas.calls, 1);
  EXPECT_EQ(gAreas.frames, 1u);
  EXPECT_EQ(gAreas.workers, 1u);
  EXPECT_DOUBLE_EQ(gAreas.cutOff, 20.0);
  const std::string log = Log();
  EXPECT_NE(log.find("Only 1 frame in movie\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sharpness Statistics"), std::string::npos) << log;
}

TEST_F(MovieStackingRun, SmallFramesRunWithoutPixelAlignmentAndTheSettingsComeBack) {
  job.PIXELALIGN = 3;
  job.SCALE = 0;  // as a hand-edited preference may give it
  AddMovie("small.mov", 40, 40, 6, Checker);
  AddMovie("wide.mov", 90, 90, 6, Checker);
  job.PIXELBLOCKSIZE = 2;
  Run();
  EXPECT_EQ(gAreas.calls, 2);
  // The last movie seen: 90 x 90 caps the block at 60 / 32 = 1.
  EXPECT_EQ(gAreas.blockSize, 1u);
  EXPECT_EQ(gAreas.pixelAlign, 3u);
  EXPECT_EQ(gAreas.scaledWidth, 90u);
  EXPECT_EQ(job.PIXELALIGN, 3u);
  EXPECT_EQ(job.PIXELBLOCKSIZE, 2u);
  EXPECT_EQ(job.SCALE, 0u);
  const std::string log = Log();
  EXPECT_NE(log.find("Pixel Alignment: None\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Pixel Alignment Block Size: 32 x 32 pixels\n"), std::string::npos) << log;
}

TEST_F(MovieStackingRun, ManualSelectionOnASheetOverTheProgressWindowLeavesRejectedFramesOut) {
  job.MANUALFRAMES = 1;
  job.PERCENTFRAME = 0;  // every frame above the cut-off
  AddMovie("first.mov", 64, 48, 8, Checker);
  AddMovie("second.mov", 64, 48, 8, Checker);
  ui::ScriptedUser user;
  // Each movie has its sheet (so its classes were unregistered after the
  // first): rows 1 and 2 rejected.
  for (int movie = 0; movie < 2; ++movie) {
    user.Do([movie] {
      WindowRef sheet = ui::FindWindow("ManSelShrpstFrame");
      ASSERT_NE(sheet, nullptr);
      EXPECT_EQ(ui::SheetOf(ui::FindWindow("Progress")), sheet);
      EXPECT_EQ(ui::ControlText(ui::FindControl(sheet, FOUR_CHAR_CODE("SETX"), 0)), "8 of 8 Accepted");
      if (movie == 0) {
        DrawControls(sheet);  // the sheet as it comes to the screen
        const std::string dir = std::string(SKYLOOM_BINARY_DIR) + "/test_artifacts";
        fs::create_directories(dir);
        EXPECT_EQ(SkyloomWritePortPNG(GetWindowPort(sheet), (dir + "/manual_frames_sheet.png").c_str()), noErr);
      }
    });
    user.Key(31, 0).Command(FOUR_CHAR_CODE("RMAL")).Key(31, 0).Command(FOUR_CHAR_CODE("RMAL"));
    user.Do([] {
      WindowRef sheet = ui::FindWindow("ManSelShrpstFrame");
      EXPECT_EQ(ui::ControlText(ui::FindControl(sheet, FOUR_CHAR_CODE("SETX"), 0)), "6 of 8 Accepted");
    });
    user.ClickOK();
  }
  Run();
  EXPECT_TRUE(user.Errors().empty()) << (user.Errors().empty() ? "" : user.Errors()[0]);
  EXPECT_EQ(user.Pending(), 0u);
  ASSERT_EQ(gAreas.calls, 2);
  EXPECT_EQ(gAreas.frames, 8u);
  EXPECT_EQ(gAreas.above, 6u);  // the frames stacked
  ASSERT_EQ(gAreas.list.size(), 8u);
  EXPECT_LT(gAreas.list[6].mValue, 0.0f);
  EXPECT_LT(gAreas.list[7].mValue, 0.0f);
  EXPECT_EQ(SkyloomLiveGWorldCount(), 0);
}

// Each movie goes to the run of its depth; a movie's time code track is
// hidden before its frames are stacked.
TEST_F(MovieStackingRun, AnEightBitMovieBetweenTwoSixteenBitOnesGoesToTheEightBitRun) {
  // Both 16-bit movies carry a shown time code track.
  const auto addTimeCode = [&] {
    FSSpec location{};
    ASSERT_EQ(FSGetCatalogInfo(&job.mMovies[job.mMovieCount - 1], kFSCatInfoNone, nullptr, nullptr, &location, nullptr),
              noErr);
    ASSERT_EQ(myAddInATC(UTCDateTime{0, 3029529600u, 0}, location, "STARTED", 1, nullptr), noErr);
  };
  AddMovie("first.mov", 64, 64, 4, Checker);
  addTimeCode();
  const std::string path = movies + "/grey8.mov";
  WriteTest8BitMovie(path, Test8BitFormat::kGrey8, 64, 64, 4);
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount++], nullptr),
            noErr);
  AddMovie("last.mov", 64, 64, 4, Checker);
  addTimeCode();
  Run();
  EXPECT_EQ(gAreas.calls, 2);
  EXPECT_EQ(g8BitCalls, 1);
  EXPECT_EQ(gAreas.timeCodeTracks, 2);
  EXPECT_EQ(gAreas.timeCodeShown, 0);
}

// A movie without video, or a log file that cannot be made, stops the run
// with its alert before any frame is stacked.
TEST_F(MovieStackingRun, AMovieWithoutVideoOrARefusedLogStopsTheRun) {
  LinkRealStrings();
  {
    const std::string path = movies + "/empty.mov";
    std::ofstream(path).put('\0');
    FSRef file;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &file, nullptr), noErr);
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    ASSERT_EQ(QTNewDataReferenceFromFSRef(&file, 0, &dataRef, &dataRefType), noErr);
    DataHandler storage = nullptr;
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieStorage(dataRef, dataRefType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                                 createMovieFileDeleteCurFile, &storage, &movie),
              noErr);
    EXPECT_EQ(AddMovieToStorage(movie, storage), noErr);
    EXPECT_EQ(CloseMovieStorage(storage), noErr);
    DisposeMovie(movie);
    DisposeHandle(dataRef);
    job.mMovies[job.mMovieCount++] = file;
  }
  AddMovie("after.mov", 64, 64, 4, Checker);
  RunAnsweringAnAlert();
  EXPECT_EQ(gAreas.calls, 0);
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].message, "This movie has no Video Tracks to process");

  // The log's name at a fixed time is already a folder's.
  const CFAbsoluteTime at = 800000000.0;
  SkyloomSetAbsoluteTimeSource([at] { return at; });
  char stamp[64];
  myGetDateTimePaddedString(stamp, 0, 0, 1);
  fs::create_directory(output + "/Movie Stack Log " + stamp + ".txt");
  job.mMovieCount = 0;
  // Nor can the movie be read: the log, made while the movie is opened,
  // is what the run reports.
  AddMovie("again.mov", 64, 64, 4, Checker);
  fs::resize_file(movies + "/again.mov", 16);
  const size_t before = ui::Alerts().size();
  RunAnsweringAnAlert();
  SkyloomSetAbsoluteTimeSource(nullptr);
  EXPECT_EQ(gAreas.calls, 0);
  ASSERT_EQ(ui::Alerts().size(), before + 1);
  EXPECT_EQ(ui::Alerts()[before].message.rfind("\xE2\x80\x9C" + fs::canonical(output).string() + "/Movie Stack Log " +
                                                   stamp + ".txt\xE2\x80\x9D could not be written: ",
                                               0),
            0u)
      << ui::Alerts()[before].message;
}

// Memory running out at each allocation up to the reader record and its
// buffers: the run ends or gets by, and no handle is left behind. The
// failures that end the movie come in the order the run makes its buffers,
// each with its alert (or none) and its code; the reader record, its six
// slots and its frame buffer each end the movie with -6666 and no alert.
TEST_F(MovieStackingRun, EachFailedAllocationBeforeTheReaderStopsTheRunCleanly) {
  AddMovie("small.mov", 64, 64, 4, Checker);
  job.CTAVIMAGE = 1;
  std::vector<RunFailure> expected = {
      {"OpenMovieFile Err -108 / 0xffffff94", 1},     // the data reference
      {"", memFullErr},                               // the image description
      {"NewHandle RGB48 failed", memFullErr},         // the memory probe
      {"", memFullErr},                               // the sample data
      {"pFrequencyCountCIPtr allocate failed", -1},   // the statistics
      {"SumStackPixels malloc failed", memFullErr},
      {"malloc failed pMono8GausBlurPtr", memFullErr},
      {"NewGWorld failed", memFullErr},               // the drawing target's pixels
      {"NewGWorld failed", memFullErr},               // the drawing target
      {"", memFullErr},                               // the composite (CTAVIMAGE)
  };
  expected.insert(expected.end(), 8, RunFailure{"", -6666});  // record, 3 colour + 3 Mono8 slots, frame buffer
  std::vector<RunFailure> seen;
  mySetMovieResultHook(recordMovieResult);
  for (long n = 0; n < 400; ++n) {
    SCOPED_TRACE(n);
    const long handles = SkyloomLiveHandleCount();
    const size_t before = ui::Alerts().size();
    for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());  // the log of a second ago
    job.mRunning = 1;
    gMovieResults.clear();
    {
      ui::ScriptedUser user;
      user.AnswerAlert();
      SkyloomFailAllocationAfter(n);
      myProcessMovies(&job);
      SkyloomFailAllocationAfter(-1);
    }
    EXPECT_EQ(job.mRunning, 0);
    EXPECT_TRUE(ui::Windows().empty());
    EXPECT_EQ(SkyloomLiveHandleCount(), handles);
    ASSERT_LE(ui::Alerts().size(), before + 1);
    ASSERT_LE(gMovieResults.size(), 1u);
    // The status line of the alert (a movie that would not open is named above it).
    std::string alert = ui::Alerts().size() > before ? ui::Alerts()[before].message : std::string();
    alert = alert.substr(alert.rfind('\n') == std::string::npos ? 0 : alert.rfind('\n') + 1);
    const RunFailure f{alert,
                    gMovieResults.empty() ? 1 : gMovieResults[0]};
    const bool afterReader = !seen.empty() && seen.back().code == -6666;
    if (afterReader && f.code != -6666) break;  // the reader is made: later failures are the pass's
    if (!f.alert.empty() || (f.code != noErr && f.code != 1)) seen.push_back(f);
  }
  mySetMovieResultHook(nullptr);
  EXPECT_EQ(seen, expected);
}

// The alert names the movie and says what is wrong with it, over the status.
TEST_F(MovieStackingRun, UnreadableMovieStopsTheRunWithItsAlert) {
  const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
  ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
  const struct {
    const char* name;
    const char* content;
    const char* reason;
  } kCases[] = {{"empty.mov", "", "\xE2\x80\x9C" "empty.mov\xE2\x80\x9D is empty.\n"},
                {"bad.mov", "not a movie", "\xE2\x80\x9C" "bad.mov\xE2\x80\x9D is not a movie this program reads.\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    job.mMovieCount = 0;
    for (const auto& e : fs::directory_iterator(output)) fs::remove(e.path());  // the log of the run before
    const std::string path = movies + "/" + c.name;
    std::ofstream(path) << c.content;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount++], nullptr),
              noErr);
    AddMovie("after.mov", 64, 64, 4, Checker);
    const size_t before = ui::Alerts().size();
    const int areas = gAreas.calls;
    RunAnsweringAnAlert();
    EXPECT_EQ(gAreas.calls, areas);  // the movie after it is not processed
    ASSERT_EQ(ui::Alerts().size(), before + 1);
    EXPECT_EQ(ui::Alerts().back().title, "The file could not be opened");
    const std::string& message = ui::Alerts().back().message;
    EXPECT_EQ(message.rfind(c.reason, 0), 0u) << message;
    EXPECT_NE(message.find("\nNewMovieFromFile Err "), std::string::npos) << message;
  }
}

TEST_F(MovieStackingRun, CompositeThresholdIsLoggedAsItsPercent) {
  struct Case {
    UInt32 limit;
    const char* line;
  };
  AddMovie("areas.mov", 64, 64, 10, Checker);
  job.CTAVIMAGE = 1;
  job.PERCENTFRAME = 0;  // all 10 frames pass
  for (const Case& c : {Case{1, "TAV: 40 percent is 4 frames \n"}, Case{12, "TAV: 95 percent is 9 frames \n"}}) {
    SCOPED_TRACE(c.limit);
    job.CTAVLIMITPERCENT = c.limit;
    output = MakeFolder("out" + std::to_string(c.limit));
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
    Run();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("Minimum # frames for each Stack to be added to ") + c.line), std::string::npos)
        << log;
  }
}

// The run as the command starts it: a cooperative thread that yields to the
// main thread, where the user presses Cancel on the progress window.
TEST_F(MovieStackingRun, CancelDuringTheSharpnessPassEndsTheRunWithoutStatistics) {
  AddMovie("long.mov", 64, 64, 300, Checker);
  ThreadID thread = 0;
  ASSERT_EQ(NewThread(kCooperativeThread, myProcessMovies, &job, 0, kCreateIfNeeded, nullptr, &thread), noErr);
  bool pressed = false;
  for (int turns = 0; job.mRunning != 0 && turns < 1000000; ++turns) {
    YieldToAnyThread();
    if (!pressed && job.mProgressWindow != nullptr) {
      EXPECT_FALSE(StackCommandEnabled());
      ui::UserSendCommand(job.mProgressWindow, FOUR_CHAR_CODE("clos"));
      pressed = true;
    }
  }
  YieldToAnyThread();  // the ended thread is freed
  ASSERT_TRUE(pressed);
  EXPECT_EQ(job.mRunning, 0);
  EXPECT_EQ(job.mCancel, 1);
  EXPECT_EQ(gAreas.calls, 0);
  EXPECT_TRUE(ui::Windows().empty());
  EXPECT_TRUE(StackCommandEnabled());
  const std::string log = Log();
  EXPECT_EQ(log.find("Sharpness Statistics"), std::string::npos) << log;
  EXPECT_EQ(log.find("Only 1 frame"), std::string::npos) << log;
}

// Frames the workers have decoded, and frames from the fifth on held back on
// the pool's threads until the test lets them go. The run's own thread,
// which measures beside them and must see the cancel, is only slowed from
// its fifth frame on, so that it gives way between its frames and leaves
// frames for the pool's threads.
std::atomic<UInt32> gDecoded{0}, gHeld{0};
std::atomic<bool> gLetGo{false};
const pthread_t gTestThread = pthread_self();
void holdFromTheFifthFrame(MAMF*, MyReaderPausePoint where, UInt32 frame) {
  if (where != kMyReaderPauseSlotDecoded) return;
  gDecoded.fetch_add(1);
  if (frame < 4) return;
  if (pthread_equal(pthread_self(), gTestThread)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  gHeld.fetch_add(1);
  for (int i = 0; i < 20000 && !gLetGo.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// The user cancels while the workers are inside the pass: they stop at their
// next frame instead of measuring the rest of the movie.
TEST_F(MovieStackingRun, CancelWhileTheWorkersMeasureStopsThemEarly) {
  const UInt32 frames = 300;
  AddMovie("long.mov", 64, 64, frames, Checker);
  gDecoded.store(0);
  gHeld.store(0);
  gLetGo.store(false);
  myReaderSetPauseHook(holdFromTheFifthFrame);
  ThreadID thread = 0;
  ASSERT_EQ(NewThread(kCooperativeThread, myProcessMovies, &job, 0, kCreateIfNeeded, nullptr, &thread), noErr);
  int sincePressed = -1;
  for (int turns = 0; job.mRunning != 0 && turns < 1000000; ++turns) {
    YieldToAnyThread();
    if (sincePressed < 0 && job.mProgressWindow != nullptr && gHeld.load() != 0) {
      ui::UserSendCommand(job.mProgressWindow, FOUR_CHAR_CODE("clos"));
      sincePressed = 0;
    } else if (sincePressed >= 0 && ++sincePressed == 50) {
      gLetGo.store(true);  // the run has seen the cancel by now
    }
  }
  gLetGo.store(true);
  YieldToAnyThread();  // the ended thread is freed
  myReaderSetPauseHook(nullptr);
  ASSERT_GE(sincePressed, 0);
  EXPECT_EQ(job.mRunning, 0);
  EXPECT_EQ(job.mCancel, 1);
  EXPECT_EQ(gAreas.calls, 0);
  EXPECT_LT(gDecoded.load(), frames);
  EXPECT_TRUE(ui::Windows().empty());
  const std::string log = Log();
  EXPECT_EQ(log.find("Sharpness Statistics"), std::string::npos) << log;
}

// The threads that decoded a frame of the pass. The pool's wait at their
// first frames until the run's own thread has decoded one (five seconds at
// most), so that frames are left for it however long its movie takes to open.
std::mutex gDecodersLock;
std::vector<pthread_t> gDecoders;
std::atomic<bool> gRunDecoded{false};
void noteTheDecoder(MAMF*, MyReaderPausePoint where, UInt32) {
  if (where != kMyReaderPauseSlotDecoded) return;
  const bool run = pthread_equal(pthread_self(), gTestThread);
  {
    std::lock_guard<std::mutex> lock(gDecodersLock);
    if (std::none_of(gDecoders.begin(), gDecoders.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); }))
      gDecoders.push_back(pthread_self());
  }
  if (run) gRunDecoded.store(true);
  for (int i = 0; i < 5000 && !gRunDecoded.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// With eight processors the run's own thread measures beside seven threads
// of the pool: no thread waits for a processor while the others measure.
TEST_F(MovieStackingRun, TheRunMeasuresBesideSevenWorkers) {
  AddMovie("eight.mov", 64, 64, 120, Checker);
  AnswerCpus(8);
  gDecoders.clear();
  gRunDecoded.store(false);
  myReaderSetPauseHook(noteTheDecoder);
  Run();
  myReaderSetPauseHook(nullptr);
  EXPECT_EQ(gAreas.calls, 1);
  EXPECT_LE(gDecoders.size(), 8u);
  EXPECT_TRUE(std::any_of(gDecoders.begin(), gDecoders.end(),
                          [](pthread_t t) { return pthread_equal(t, gTestThread); }));
  EXPECT_NE(Log().find("Sharpness Statistics"), std::string::npos);
}

TEST_F(MovieStackingRun, RefusedDrawingTargetStopsTheRunAndFreesTheMovie) {
  AddMovie("first.mov", 64, 64, 4, Checker);
  AddMovie("second.mov", 64, 64, 4, Checker);
  const long handles = SkyloomLiveHandleCount();
  const long gworlds = SkyloomLiveGWorldCount();
  // The drawing target's pixels are this two-movie run's tenth allocation.
  SkyloomFailAllocationAfter(9);
  ui::ScriptedUser user;
  user.AnswerAlert();
  Run();
  SkyloomFailAllocationAfter(-1);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(gAreas.calls, 0);
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].message, "NewGWorld failed");
  EXPECT_EQ(SkyloomLiveHandleCount(), handles);
  EXPECT_EQ(SkyloomLiveGWorldCount(), gworlds);
  EXPECT_EQ(job.PIXELALIGN, 3u);
  EXPECT_EQ(job.SCALE, 1u);
}

}  // namespace
