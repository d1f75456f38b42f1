// Names and creation of a stacking run's output files, and the sharpest-frames
// reference movie checked with our reader and with ffprobe.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/Movies.h"
#include "stacking/OutputFiles.h"
#include "stacking/SharpnessList.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UiFixture.h"

namespace fs = std::filesystem;

namespace {

// Tests how a stacking job names its stacked TIFFs and its reference movie, how it makes the
// output file in the chosen folder, and how failures reach the user as alerts. The OutputFiles
// fixture builds a job that points at a one-byte Saturn.mov and an empty out folder. Its teardown
// clears injected file faults and movie-insertion faults so that one test's faults cannot carry
// into the next. ReferenceMovie adds a ten-frame source movie and a sorted sharpness list, and
// asks for the reference movie's file before each test. Its tests then call
// myCreateSharpnessRefMovie with different cut-offs and read back what was stored.
FSRef refOf(const std::string& path) {
  FSRef ref{};
  // EXPECT rather than ASSERT: a path that does not resolve records a failure, names the path, and
  // hands back the zeroed ref, so the test goes on.
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
  return ref;
}

// The alert of a file not written: its whole path in quotation marks, and why.
std::string NotWritten(const std::string& path, const char* reason) {
  return "\xE2\x80\x9C" + path + "\xE2\x80\x9D could not be written: " + reason + ".";
}

// An empty string on failure makes any later comparison with a real path fail instead of reading
// an unset buffer; paths are limited to the 1024-byte buffer.
std::string pathOf(const FSRef& ref) {
  UInt8 path[1024];
  if (FSRefMakePath(&ref, path, sizeof path) != noErr) return "";
  return reinterpret_cast<char*>(path);
}

class OutputFiles : public UiTest {
 protected:
  // Each job field set here shows up in the names: METHOD 0 gives "P", PERCENTFRAME 60 gives "60",
  // and SHARPEN -1.0 gives "N", so Name(0) is "Saturn.mov_60PN.tif".
  void SetUp() override {
    UiTest::SetUp();
    out_ = dir_ + "/out";
    fs::create_directories(out_);
    movie_ = dir_ + "/Saturn.mov";
    // refOf can only resolve a file that exists, so the movie must be on disk; one zero byte is
    // enough for naming.
    skyloom::test::WriteFile(movie_, {0});
    // Zeroing the whole job first means fields not set here, such as mOutputFileMade, start at 0
    // in every test.
    std::memset(&job_, 0, sizeof job_);
    job_.METHOD = 0;
    job_.PERCENTFRAME = 60;
    job_.SHARPEN = -1.0;
    job_.mCurrentMovie = refOf(movie_);
    job_.mOutputFolder = refOf(out_);
  }
  void TearDown() override {
    // Faults set by one test would otherwise stay active for the next.
    SkyloomClearFileFaults();
    SkyloomFailMovieSegmentInsertion(0, noErr);
    UiTest::TearDown();
  }
  // The buffer comes back even when the call reports failure, so the string comparison still shows
  // whatever was written.
  std::string Name(UInt32 index) {
    char name[256] = "";
    EXPECT_TRUE(myStackedImageName(&job_, index, name, sizeof name));
    return name;
  }
  std::string out_, movie_;
  StackAlignJob job_;
};

TEST_F(OutputFiles, StackedImageNames) {
  // Index 0 has no suffix; any other index gets a dash and three zero-padded digits, e.g. 7 gives
  // "-007" and 250 gives "-250".
  EXPECT_EQ(Name(0), "Saturn.mov_60PN.tif");
  EXPECT_EQ(Name(7), "Saturn.mov_60PN-007.tif");
  EXPECT_EQ(Name(9), "Saturn.mov_60PN-009.tif");
  EXPECT_EQ(Name(10), "Saturn.mov_60PN-010.tif");
  EXPECT_EQ(Name(12), "Saturn.mov_60PN-012.tif");
  EXPECT_EQ(Name(99), "Saturn.mov_60PN-099.tif");
  EXPECT_EQ(Name(250), "Saturn.mov_60PN-250.tif");
  // METHOD 1 changes the method letter from "P" to "L".
  job_.METHOD = 1;
  EXPECT_EQ(Name(0), "Saturn.mov_60LN.tif");
  // Each row pairs a sharpen value at the edge of a band with the code it yields: 0.5 is still
  // "VL" but 0.51 is "L", 1.09 is "L" but 1.1 is "M", and any negative value is "N".
  const struct {
    double sharpen;
    const char* code;
  } codes[] = {{-0.01, "N"}, {0.0, "VL"}, {0.5, "VL"},  {0.51, "L"},  {1.09, "L"},  {1.1, "M"},
               {2.55, "M"},  {2.6, "MH"}, {5.1, "H"},   {7.6, "VH"},  {10.0, "VH"}, {10.1, "E"}};
  for (const auto& c : codes) {
    job_.SHARPEN = c.sharpen;
    // METHOD is still 1 here, so every name carries "L"; index 3 keeps the suffix "-003".
    EXPECT_EQ(Name(3), std::string("Saturn.mov_60L") + c.code + "-003.tif") << c.sharpen;
  }
}

// A new stack's name gets an empty file; an earlier stack of the name is kept
// as it is until the writer renames the new picture over it.
TEST_F(OutputFiles, StackedImageFileIsMadeOrTheEarlierStackKept) {
  const std::string earlier = out_ + "/Saturn.mov_60PN-012.tif";
  // An existing file under index 12's name stands for a stack written by an earlier run.
  skyloom::test::WriteFile(earlier, {1, 2, 3, 4});
  // fnfErr comes back both here and when a new file is made, so only mOutputFileMade tells the two
  // cases apart.
  EXPECT_EQ(myGenerateExportFileFSRef(&job_, 12), fnfErr) << "-43 says the name is held";
  // canonical resolves links in the temporary folder's path, the same way the path read from the
  // ref is resolved.
  EXPECT_EQ(pathOf(job_.mOutputFile), fs::canonical(earlier).string());
  EXPECT_EQ(job_.mOutputFileMade, 0);
  EXPECT_EQ(skyloom::test::ReadFile(earlier), (std::vector<uint8_t>{1, 2, 3, 4}));
  // No file has index 0's name yet, so the call creates an empty one and sets mOutputFileMade to
  // 1, yet it still returns fnfErr.
  EXPECT_EQ(myGenerateExportFileFSRef(&job_, 0), fnfErr);
  EXPECT_EQ(job_.mOutputFileMade, 1);
  EXPECT_EQ(fs::file_size(out_ + "/Saturn.mov_60PN.tif"), 0u);
  EXPECT_TRUE(skyloom::ui::Alerts().empty());
}

// A folder that can't be written is told at once, though the earlier stack
// could be held: the new one could never be renamed over it.
TEST_F(OutputFiles, AnEarlierStackInAFolderThatCannotBeWrittenIsRefusedAtOnce) {
  LinkRealStrings();
  std::string root;
  // When private volumes cannot be made here, the test returns early and checks nothing; the
  // volume holds 1 << 20 bytes.
  if (!skyloom::test::InPrivateVolumes({{"locked", 1 << 20}}, &root)) return;
  const std::string folder = root + "/locked";
  // The earlier stack is written before the remount, because the folder takes no writes
  // afterwards.
  skyloom::test::WriteFile(folder + "/Saturn.mov_60PN.tif", {5, 6});
  ASSERT_EQ(mount("none", folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  job_.mOutputFolder = refOf(folder);
  skyloom::ui::ScriptedUser user;
  // The queued answer dismisses the alert that the call is expected to raise.
  user.AnswerAlert();
  EXPECT_EQ(myGenerateExportFileFSRef(&job_, 0), vLckdErr);
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  EXPECT_EQ(skyloom::ui::Alerts()[0].message,
            NotWritten(pathOf(job_.mOutputFolder) + "/Saturn.mov_60PN.tif", "the folder cannot be written"));
  // The refusal leaves the earlier stack's two bytes as they were.
  EXPECT_EQ(skyloom::test::ReadFile(folder + "/Saturn.mov_60PN.tif"), (std::vector<uint8_t>{5, 6}));
}

TEST_F(OutputFiles, RefusedCreateIsReportedByAnAlert) {
  LinkRealStrings();
  SkyloomFileFaults faults;
  // Every create then fails with permErr, which covers both the stacked image and the reference
  // movie below.
  faults.refuseCreateStatus = permErr;
  SkyloomSetFileFaults(faults);
  skyloom::ui::ScriptedUser user;
  user.AnswerAlert();
  EXPECT_EQ(myGenerateExportFileFSRef(&job_, 0), permErr);
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  EXPECT_EQ(skyloom::ui::Alerts()[0].title, "OSX Err");
  EXPECT_EQ(skyloom::ui::Alerts()[0].message,
            NotWritten(pathOf(job_.mOutputFolder) + "/Saturn.mov_60PN.tif", "permission was refused"));

  // A second answer is queued because the movie-name call raises its own alert, whose message
  // gives the function name and the status in hex.
  user.AnswerAlert();
  FSRef out{};
  EXPECT_EQ(myGenerateNewFSRefMovieName(&job_.mCurrentMovie, &job_.mOutputFolder, &out), permErr);
  ASSERT_EQ(skyloom::ui::Alerts().size(), 2u);
  EXPECT_EQ(skyloom::ui::Alerts()[1].message, "myGenerateNewFSRefMovieName Failed 0xffffffca (permission was refused)");
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(OutputFiles, AMissingOutputFolderIsNotTakenForSuccess) {
  LinkRealStrings();
  // The folder goes away after it was chosen: the failing create must not
  // look like the "file made" result.
  fs::remove_all(out_);
  skyloom::ui::ScriptedUser user;
  user.AnswerAlert();
  // dirNFErr has to differ from fnfErr, which on its own would be read as "file made" or "name
  // held".
  const OSStatus err = myGenerateExportFileFSRef(&job_, 0);
  EXPECT_EQ(err, dirNFErr);
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  EXPECT_EQ(skyloom::ui::Alerts()[0].message,
            NotWritten(pathOf(job_.mOutputFolder) + "/Saturn.mov_60PN.tif", "the folder does not exist"));
}

TEST_F(OutputFiles, ReferenceMovieNameReplacesAnOldOne) {
  // An older reference movie under the "REF_" name, holding three bytes.
  const std::string old = out_ + "/REF_Saturn.mov";
  skyloom::test::WriteFile(old, {9, 9, 9});
  FSRef out{};
  EXPECT_EQ(myGenerateNewFSRefMovieName(&job_.mCurrentMovie, &job_.mOutputFolder, &out), noErr);
  // The older file is the one handed back, truncated to zero bytes instead of getting a new name.
  EXPECT_EQ(pathOf(out), fs::canonical(old).string());
  EXPECT_EQ(fs::file_size(old), 0u);
}

// A movie of ten 4 x 2 'raw ' 32-bit frames, 20 units each at 600, every
// byte of frame i holding i.
class ReferenceMovie : public OutputFiles {
 protected:
  void SetUp() override {
    OutputFiles::SetUp();
    source_ = dir_ + "/source.mov";
    Handle ref = nullptr;
    // The data reference is the path with its terminating NUL, which is why the length is size() +
    // 1.
    ASSERT_EQ(PtrToHand(source_.c_str(), &ref, long(source_.size() + 1)), noErr);
    DataHandler dh = nullptr;
    Movie m = nullptr;
    // createMovieFileDeleteCurFile replaces any source.mov left from an earlier run.
    ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                                 createMovieFileDeleteCurFile, &dh, &m),
              noErr);
    Track t = NewMovieTrack(m, Long2Fix(4), Long2Fix(2), 0);
    // Time scale 600, so the sample durations below are in 1/600 s.
    Media media = NewTrackMedia(t, VideoMediaType, 600, nullptr, 0);
    // NewHandleClear zeroes the description; only the fields set below differ from zero.
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    auto* d = reinterpret_cast<ImageDescription*>(*desc);
    d->idSize = sizeof(ImageDescription);
    d->cType = FOUR_CHAR_CODE("raw ");
    d->width = 4;
    d->height = 2;
    d->depth = 32;
    d->clutID = -1;
    // 32 bytes per frame: 4 x 2 pixels at 4 bytes each.
    Handle frame = NewHandle(32);
    for (int i = 0; i < 10; ++i) {
      std::memset(*frame, i, 32);
      // One 32-byte sample lasting 20 units per call; ten calls give 200 units.
      ASSERT_EQ(AddMediaSample(media, frame, 0, 32, 20, desc, 1, 0, nullptr), noErr);
    }
    // The whole media goes in at movie time 0 at normal rate.
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(media), fixed1), noErr);
    ASSERT_EQ(AddMovieToStorage(m, dh), noErr);
    CloseMovieStorage(dh);
    DisposeMovie(m);
    DisposeHandle(frame);
    DisposeHandle(desc);
    DisposeHandle(ref);

    FSSpec fileSpec;
    FSRef sourceRef = refOf(source_);
    ASSERT_EQ(FSGetCatalogInfo(&sourceRef, 0, nullptr, nullptr, &fileSpec, nullptr), noErr);
    short refNum = 0;
    ASSERT_EQ(OpenMovieFile(&fileSpec, &refNum, 1), noErr);
    // Here movie_ is ReferenceMovie's Movie member, which hides OutputFiles' path string of the
    // same name; the path is still used through job_.mCurrentMovie.
    ASSERT_EQ(NewMovieFromFile(&movie_, refNum, nullptr, nullptr, newMovieActive, nullptr), noErr);
    CloseMovieFile(refNum);
    // 10 frames x 20 units = 200.
    ASSERT_EQ(GetMovieDuration(movie_), 200);

    // Sharpness by frame: sorted, frames 7, 2, 9 and 4 lie above 5.
    const double values[10] = {1, 2, 8, 3, 6, 1.5, 2.5, 9, 0.5, 7};
    // Frame i is listed at its start time i * 20 with values[i]; after sorting, the order begins 9
    // (frame 7), 8 (frame 2), 7 (frame 9), 6 (frame 4), then 3.
    for (int i = 0; i < 10; ++i) myAddNoiseStruct(&list_, UInt32(i * 20), values[i]);
    mySortNoiseStruct(list_);
    ref_ = out_ + "/REF_Saturn.mov";
    FSRef out{};
    // The reference movie's file is made before each test, and ref_ holds the path it is expected
    // to have.
    ASSERT_EQ(myGenerateNewFSRefMovieName(&job_.mCurrentMovie, &job_.mOutputFolder, &out), noErr);
    refFile_ = out;
  }
  void TearDown() override {
    // The movie and list are disposed before the base teardown clears the faults.
    DisposeMovie(movie_);
    DisposeHandle(list_);
    OutputFiles::TearDown();
  }
  std::string source_, ref_;
  Movie movie_ = nullptr;
  SharpnessList list_ = nullptr;
  FSRef refFile_{};
};

TEST_F(ReferenceMovie, HoldsTheFramesAboveTheCutOffSharpestFirst) {
  // Cut-off 5 keeps the four values 9, 8, 7 and 6.
  EXPECT_EQ(myCreateSharpnessRefMovie(movie_, &refFile_, list_, 5.0f), 4u);
  MovieModel model;
  ASSERT_EQ(SkyloomReadMovieFile(ref_, &model), noErr);
  ASSERT_EQ(model.tracks.size(), 1u);
  const MovieTrackModel& t = model.tracks[0];
  ASSERT_EQ(t.sampleSize.size(), 4u);
  // 72 = 4 x 18, the duration per packet that ffprobe also reports below.
  EXPECT_EQ(model.duration, 72u);
  EXPECT_EQ(t.mediaDuration, 72u);
  const std::vector<UInt8> bytes = skyloom::test::ReadFile(ref_);
  const int order[4] = {7, 2, 9, 4};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(t.sampleSize[size_t(i)], 32u);
    // Every byte of frame i holds i, so any byte inside a sample tells which frame it is, here in
    // the order of falling sharpness.
    EXPECT_EQ(bytes[t.sampleOffset[size_t(i)] + 5], order[i]) << "sample " << i;
  }

  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  // The csv output has one line per packet with its duration, then a stream line with the codec
  // tag, width, height and counted frames.
  const std::string packets = skyloom::test::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_packets -show_entries "
      "packet=duration:stream=codec_tag_string,width,height,nb_read_frames -of csv=p=0 '" + ref_ + "'");
  // Four packets of 18 units, then the stream line.
  EXPECT_EQ(packets, "18\n18\n18\n18\nraw ,4,2,4\n") << packets;
}

TEST_F(ReferenceMovie, ACutOffAboveTheMaximumStoresAnEmptyMovie) {
  // 9.5 lies above the largest value, 9, so no frame passes; the file is still stored, with no
  // track and zero duration.
  EXPECT_EQ(myCreateSharpnessRefMovie(movie_, &refFile_, list_, 9.5f), 0u);
  MovieModel model;
  ASSERT_EQ(SkyloomReadMovieFile(ref_, &model), noErr);
  EXPECT_TRUE(model.tracks.empty());
  EXPECT_EQ(model.duration, 0u);
  // A value equal to the cut-off passes.
  EXPECT_EQ(myCreateSharpnessRefMovie(movie_, &refFile_, list_, 9.0f), 1u);
}

TEST_F(ReferenceMovie, AFailedInsertionStoresNoMovie) {
  // With the fault set at 3, two frames go in before the insertion fails with paramErr, and the
  // call reports 2.
  SkyloomFailMovieSegmentInsertion(3, paramErr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(myCreateSharpnessRefMovie(movie_, &refFile_, list_, 5.0f), 2u);
  const std::string err = testing::internal::GetCapturedStderr();
  // The error line gives the status both in decimal and in hex.
  EXPECT_NE(err.find("myCreateSharpnessRefMovie Failed Err -50 0xFFFFFFCE\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(ref_)) << "what was written of it is no movie";
}

}  // namespace
