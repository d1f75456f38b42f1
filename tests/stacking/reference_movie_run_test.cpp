// The sharpest-frames movie ("Save a movie of the sharpest frames") of
// movies other programs write, made by a whole stacking run: an AVI read
// through FFmpeg, H.264 with and without B-frames, raw AVI, and QuickTime
// movies whose edit lists show other frames than they store. Its frames
// are the source's selected frames as the movie reader reads them, sharpest
// first, as our reader and ffmpeg read them back; a movie that cannot be
// written is told in words naming it, and nothing of it is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/MovieReading.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Movies.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/SharpnessList.h"
#include "tests/stacking/StackFixture.h"
#include "tests/support/ForeignMovies.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"

namespace {

namespace ui = skyloom::ui;
namespace fs = std::filesystem;

// The frames the run kept (at or above its cut-off), sharpest first, as the
// area stage gets them; the stage then stacks them as usual.
std::vector<NoiseStruct> gSelected;
UInt32 gAbove = 0;

OSStatus seeSelection(MyMovieStackContext* c) {
  gSelected.clear();
  const UInt32 n = myCountNoiseStruct(c->reader->mSharpnessList);
  for (UInt32 i = 0; i < n; ++i) {
    NoiseStruct e{};
    myGetNoiseStruct(c->reader->mSharpnessList, i, &e);
    if (double(e.mValue) >= double(float(c->cutOff))) gSelected.push_back(e);
  }
  gAbove = c->above;
  return myStackMovieAreas(c);
}

// The source's frames at those times as the movie reader reads them: drawn
// one unit past the frame's start, as the run reads it.
std::vector<std::vector<UInt8>> ReaderFramesAt(const std::string& path, const std::vector<NoiseStruct>& frames) {
  std::vector<std::vector<UInt8>> out;
  Movie m = OpenTestMovie(path);
  if (m == nullptr) return out;
  Rect box{};
  GetMovieBox(m, &box);
  const UInt32 w = UInt32(box.right - box.left), h = UInt32(box.bottom - box.top);
  GWorldPtr picture = nullptr;
  EXPECT_EQ(NewGWorld(&picture, 32, &box, nullptr, nullptr, 0), noErr);
  for (const NoiseStruct& e : frames) {
    std::vector<UInt8> argb(size_t(w) * h * 4);
    EXPECT_EQ(myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), w, h,
                                                 TimeValue(e.mFrameTime) + 1, picture, 0),
              noErr)
        << path << " at " << e.mFrameTime;
    out.push_back(std::move(argb));
  }
  if (picture) DisposeGWorld(picture);
  DisposeMovie(m);
  return out;
}

class SharpestFramesMovie : public StackTest {
 protected:
  StackAlignJob job{};
  std::string movies, output;

  void SetUp() override {
    StackTest::SetUp();
    // The program's own words in its alerts.
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    AnswerFourProcessors();
    mySetMovieStackingStages(seeSelection, nullptr);
    movies = MakeFolder("movies");
    InitCentroidStackJob(&job);
    job.PERCENTFRAME = 60;
    job.SAVSHARPREFMOV = 1;
    gSelected.clear();
    gAbove = 0;
  }
  void TearDown() override {
    mySetMovieStackingStages(nullptr, nullptr);
    SkyloomSetGestaltResponder(nullptr);
    StackTest::TearDown();
  }
  // The fixture copied among the movies to stack, as the user picks it.
  std::string Pick(const std::string& name) {
    const std::string path = movies + "/" + name;
    fs::copy_file(skyloom::test::ForeignFile(name), path, fs::copy_options::overwrite_existing);
    job.mMovieCount = 0;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &job.mMovies[job.mMovieCount++], nullptr),
              noErr);
    return path;
  }
  void Into(const std::string& folder) {
    output = folder;
    FSRef file;
    const std::string probe = MakeFile(output, "probe");
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &file, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr), noErr);
    fs::remove(probe);
  }
  void Run() {
    job.mRunning = 1;
    myProcessMovies(&job);
    EXPECT_EQ(job.mRunning, 0);
    EXPECT_TRUE(ui::Windows().empty());
  }
};

TEST_F(SharpestFramesMovie, HoldsTheSelectedFramesAsTheReaderReadsThem) {
  const struct {
    const char* file;
    int width, height;
    int frames;  // as ffmpeg reads them: those an edit list shows
  } kCases[] = {{"h264_bframes.avi", 48, 32, 24},      {"h264_bframes.mp4", 48, 32, 24},
                {"h264_no_bframes.mp4", 48, 32, 12},   {"raw_bgr24.avi", 16, 12, 5},
                {"edits_skipped_h264.mov", 48, 32, 25}, {"edits_cut_h264.mov", 48, 32, 20},
                {"edits_delayed_raw.mov", 24, 16, 25}};
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string source = Pick(c.file);
    Into(MakeFolder(std::string("out_") + c.file));
    {
      ui::ScriptedUser user;  // an alert nobody expected is answered and seen below
      testing::internal::CaptureStderr();
      Run();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("myCreateSharpnessRefMovie"), std::string::npos) << err;
    }
    EXPECT_TRUE(ui::Alerts().empty()) << ui::Alerts().back().message;
    ASSERT_FALSE(gSelected.empty());
    ASSERT_EQ(gSelected.size(), size_t(gAbove));
    const std::string ref = output + "/REF_" + c.file;
    ASSERT_TRUE(fs::exists(ref));

    // The selected frames, in the order of the ranking, are the movie's:
    // read back by our reader and by ffmpeg.
    const auto want = ReaderFramesAt(source, gSelected);
    ASSERT_EQ(want.size(), gSelected.size());
    const skyloom::test::ReadFrames ours = skyloom::test::ReaderFrames(ref);
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    ASSERT_EQ(ours.argb.size(), want.size());
    const auto theirs = skyloom::test::FFmpegFrames(ref, "argb", size_t(c.width) * c.height * 4);
    ASSERT_EQ(theirs.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_TRUE(ours.argb[k] == want[k]) << "frame " << k << " read here, mean difference "
                                           << skyloom::test::MeanDifference(ours.argb[k], want[k]);
      EXPECT_TRUE(theirs[k] == want[k]) << "frame " << k << " read by ffmpeg, mean difference "
                                        << skyloom::test::MeanDifference(theirs[k], want[k]);
    }
    // The frames differ from one another: the comparison above tells them apart.
    for (size_t k = 1; k < want.size(); ++k) EXPECT_FALSE(want[k] == want[k - 1]) << k;

    const std::string stream = skyloom::test::Run(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_tag_string,width,height,nb_read_frames -of csv=p=0 '" + ref + "'");
    EXPECT_EQ(stream, "raw ," + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                          std::to_string(gSelected.size()) + "\n");
    const std::string log = MovieStackLog(output);
    // Every frame the movie shows was ranked, once.
    EXPECT_NE(log.find("Total of " + std::to_string(c.frames) + " frames in movie\n"), std::string::npos) << log;
    EXPECT_EQ(skyloom::test::FFmpegFrames(source, "argb", size_t(c.width) * c.height * 4).size(), size_t(c.frames));
    EXPECT_NE(log.find("Exported " + std::to_string(gSelected.size()) + " frames to Sharpest Reference Movie\n"),
              std::string::npos)
        << log;
  }
}

// A volume with no room for the movie: the user is told which file could not
// be written and why, the log says so instead of a count, and neither the
// movie nor anything written of it is left. The stack is written all the same.
TEST_F(SharpestFramesMovie, AMovieThatCannotBeWrittenIsToldAndLeavesNoFile) {
  std::string root;
  if (!skyloom::test::InPrivateVolumes({{"small", 1 << 20}}, &root)) return;
  const std::string folder = root + "/small";
  Pick("h264_bframes.mp4");
  Into(folder);
  // Room for the log and the stack, not for the movie's frames (6 KB each).
  skyloom::test::FillVolume(folder, 40 << 10);
  std::string err;
  {
    ui::ScriptedUser user;
    user.AnswerAlert();
    testing::internal::CaptureStderr();
    Run();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_NE(err.find("myCreateSharpnessRefMovie Failed Err -34 0xFFFFFFDE (the disk is full)\n"), std::string::npos)
      << err;
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].title, "The movie of the sharpest frames was not saved");
  const std::string told = "\xE2\x80\x9CREF_h264_bframes.mp4\xE2\x80\x9D could not be written: the disk is full.";
  EXPECT_EQ(ui::Alerts()[0].message, told + "\nmyCreateSharpnessRefMovie Failed Err -34 0xFFFFFFDE");
  for (const std::string& name : skyloom::test::FolderNames(folder))
    EXPECT_EQ(name.find("REF_"), std::string::npos) << name;
  const std::string log = MovieStackLog(folder);
  EXPECT_EQ(log.find("Exported "), std::string::npos) << log;
  EXPECT_NE(log.find(told + "\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(StackedImagePath(job, folder, 0)));
}

}  // namespace
