// A movie whose file was cut short (a copy that stopped half-way): the movie
// layer reads every frame the file still holds whole and nothing after it,
// counts the frames its index lists, writes nothing back into it, and the
// damage is told in words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/MovieReading.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/Movies.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using skyloom::test::TempDir;

constexpr UInt32 kFrames = 123;

void PutBE32(std::vector<UInt8>& b, size_t at, UInt32 v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = UInt8(v >> (24 - 8 * i));
}

// The same movie with its index first (a 'free' atom up to the frames),
// copied until the copy stopped half-way through the media data.
void WriteIndexFirstCopyCutInHalf(const fs::path& path, UInt32 w, UInt32 h) {
  const UInt32 frameBytes = w * h * 2;
  const std::vector<UInt8> movie = MakeTest16BitMovie(Test16BitFormat::kGrey16, w, h, kFrames);
  const size_t data = size_t(kFrames) * frameBytes;
  std::vector<UInt8> file(movie.begin() + long(kMovieFirstFrameOffset + data), movie.end());  // the movie atom
  ASSERT_LT(file.size() + 16, kMovieFirstFrameOffset);
  const size_t free = kMovieFirstFrameOffset - 8 - file.size();
  file.resize(kMovieFirstFrameOffset, 0);
  PutBE32(file, file.size() - 8 - free, UInt32(free));
  std::memcpy(&file[file.size() - 4 - free], "free", 4);
  PutBE32(file, kMovieFirstFrameOffset - 8, UInt32(8 + data));
  std::memcpy(&file[kMovieFirstFrameOffset - 4], "mdat", 4);
  file.insert(file.end(), movie.begin() + long(kMovieFirstFrameOffset), movie.begin() + long(kMovieFirstFrameOffset + data / 2));
  skyloom::test::WriteFile(path, file);
}

// The frames FFmpeg decodes whole: the count an outside reader agrees on.
long FramesFFprobeReads(const fs::path& path) {
  EXPECT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string out = skyloom::test::RunStdout("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                                   "stream=nb_read_frames -of default=nw=1:nk=1 '" +
                                                   path.string() + "'");
  return std::strtol(out.c_str(), nullptr, 10);
}

class DamagedMovie : public ::testing::Test {
 protected:
  void SetUp() override { SkyloomSetConfigurationDirectory((dir_.path / "config").c_str()); }
  void TearDown() override { SkyloomSetConfigurationDirectory(nullptr); }
  TempDir dir_{"skyloom-damaged"};
};

TEST_F(DamagedMovie, EveryWholeFrameIsReadAndNothingAfterIt) {
  struct Case {
    const char* name;
    UInt32 w, h;
    std::function<void(const fs::path&, UInt32 w, UInt32 h)> make;
    bool ffprobeAgrees;  // frames smaller than the index: FFmpeg reads the index's bytes as frames
  } cases[] = {
      {"the recorder's layout, header and index kept", 64, 48,
       [](const fs::path& p, UInt32 w, UInt32 h) {
         WriteTest16BitMovie(p, Test16BitFormat::kGrey16, w, h, kFrames);
         CutTestMovieMediaInHalf(p, kFrames, w * h * 2);
       },
       true},
      {"the index first, the file cut in half", 64, 48, WriteIndexFirstCopyCutInHalf, true},
      {"frames smaller than the index after them", 4, 2,
       [](const fs::path& p, UInt32 w, UInt32 h) {
         WriteTest16BitMovie(p, Test16BitFormat::kGrey16, w, h, kFrames);
         CutTestMovieMediaInHalf(p, kFrames, w * h * 2);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "cut.mov";
    c.make(path, c.w, c.h);
    const long whole = long(kFrames / 2);  // 61 and a half frames are left
    if (c.ffprobeAgrees) {
      EXPECT_EQ(FramesFFprobeReads(path), whole);
    }

    Movie movie = OpenTestMovie(path);
    ASSERT_NE(movie, nullptr);
    long readable = 0, listed = 0;
    ASSERT_EQ(SkyloomMovieFrameCounts(movie, &readable, &listed), noErr);
    EXPECT_EQ(readable, whole);
    EXPECT_EQ(listed, long(kFrames));
    // The movie ends with its last whole frame (20 units a frame at 600).
    EXPECT_EQ(GetMovieDuration(movie), TimeValue(20 * whole));
    Media media = myGetMovie16BitVideoMedia(movie, 0);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(GetMediaSampleCount(media), whole);

    // Walked as every command walks it: each frame whole, then the end.
    Handle sample = NewHandle(0);
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, desc);
    std::vector<UInt16> rgb48(size_t(c.w) * c.h * 3);
    const OSType eyes = VisualMediaCharacteristic;
    long frames = 0;
    for (TimeValue t = 0; t < GetMovieDuration(movie); ++frames) {
      ASSERT_EQ(myGet16BitMediaSampleInRGB48Buff(media, sample, rgb48.data(), c.w, c.h, t + 1, nullptr,
                                                 reinterpret_cast<ImageDescriptionHandle>(desc), 0x400, 0),
                noErr)
          << frames;
      EXPECT_EQ(rgb48.front(), Test16BitFrameValue(UInt32(frames)));
      EXPECT_EQ(rgb48.back(), Test16BitFrameValue(UInt32(frames)));
      TimeValue next = -1;
      GetMovieNextInterestingTime(movie, nextTimeStep, 1, &eyes, t + 1, fixed1, &next, nullptr);
      t = next > 0 ? next : GetMovieDuration(movie);
    }
    EXPECT_EQ(frames, whole);
    DisposeHandle(sample);
    DisposeHandle(desc);

    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(myMovieDamageText(movie, ref),
              "\xE2\x80\x9C" "cut.mov\xE2\x80\x9D is damaged: 61 of its 123 frames can be read, and only those are "
              "used.");
    // Nothing is written back into it: its damage stays as it is.
    const uintmax_t size = fs::file_size(path);
    EXPECT_EQ(UpdateMovieResource(movie, 0, 0, nullptr), wrPermErr);
    EXPECT_EQ(fs::file_size(path), size);
    DisposeMovie(movie);
  }
}

TEST_F(DamagedMovie, AWholeMovieHasNoDamageAndOneWithNoWholeFrameHasNothingToRead) {
  const fs::path path = dir_ / "whole.mov";
  WriteTest16BitMovie(path, Test16BitFormat::kGrey16, 64, 48, 12);
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
  Movie movie = OpenTestMovie(path);
  ASSERT_NE(movie, nullptr);
  long readable = 0, listed = 0;
  ASSERT_EQ(SkyloomMovieFrameCounts(movie, &readable, &listed), noErr);
  EXPECT_EQ(readable, 12);
  EXPECT_EQ(listed, 12);
  EXPECT_EQ(myMovieDamageText(movie, ref), "");
  EXPECT_TRUE(myTellMovieDamage(movie, ref));
  DisposeMovie(movie);

  // One frame cut through: none is left whole.
  const fs::path one = dir_ / "one.mov";
  WriteTest16BitMovie(one, Test16BitFormat::kGrey16, 64, 48, 1);
  EXPECT_EQ(CutTestMovieMediaInHalf(one, 1, 64 * 48 * 2), 0u);
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(one.c_str()), &ref, nullptr), noErr);
  movie = OpenTestMovie(one);
  ASSERT_NE(movie, nullptr);
  ASSERT_EQ(SkyloomMovieFrameCounts(movie, &readable, &listed), noErr);
  EXPECT_EQ(readable, 0);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(GetMovieDuration(movie), 0);
  EXPECT_EQ(myMovieDamageText(movie, ref), "\xE2\x80\x9C" "one.mov\xE2\x80\x9D is damaged: no frame of it can be read.");
  DisposeMovie(movie);
  EXPECT_EQ(SkyloomMovieFrameCounts(nullptr, &readable, &listed), invalidMovie);
}

}  // namespace
