// New movies of each uncompressed layout written through movie storage, and
// segments of one movie copied into another (InsertMovieSegment), read back by
// our reader and by ffprobe.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/MovieLayout.h"
#include "media/MovieReading.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/Movies.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Every movie here is 4 by 2 pixels, so a frame holds 8 × bytesPerPixel bytes, e.g. 32 for 32-bit
// 'raw ' and 48 for 'b48r'.
constexpr SInt16 W = 4, H = 2;

// One uncompressed sample layout: the four-character codec, its depth and bytes per pixel, and the
// pixel format ffprobe must report, which also names the test's file.
struct Layout {
  const char* codec;
  SInt16 depth;
  UInt32 bytesPerPixel;
  bool grey;  // 256-entry grey colour table
  const char* pixFmt;
};
// The segment test uses index 3 ('b16g') and the time-step test uses index 0 (32-bit 'raw ').
const Layout kLayouts[] = {{"raw ", 32, 4, false, "argb"},
                           {"raw ", 8, 1, true, "pal8"},
                           {"b48r", 48, 6, false, "rgb48be"},
                           {"b16g", 16, 2, false, "gray16be"}};

// Each test gets its own temporary directory, made in SetUp and removed with everything in it in
// TearDown.
class NewMovies : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-segment-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Called with 0 and noErr after every test, so the failure armed by
    // SkyloomFailMovieSegmentInsertion(1, ioErr) in one test does not reach the next.
    SkyloomFailMovieSegmentInsertion(0, noErr);
    fs::remove_all(dir_);
  }
  // The data reference is the path's bytes with their terminating NUL, hence size + 1.
  Handle RefOf(const std::string& path) {
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(path.c_str(), &h, long(path.size() + 1)), noErr);
    return h;
  }
  // A movie of one video track whose frame i has every byte i + 1 (16-bit
  // samples big-endian, as the file holds them); the file's size after each
  // sample goes to sizes.
  void Make(const std::string& path, const Layout& l, const std::vector<TimeValue>& durations,
            std::vector<uintmax_t>* sizes = nullptr) {
    // Steps run in order: storage and movie, track and media at 600 units a second, a description,
    // one sample per duration, one edit over the whole media, then the movie atom written before
    // the storage closes.
    Handle ref = RefOf(path);
    DataHandler dh = nullptr;
    Movie m = nullptr;
    ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                                 createMovieFileDeleteCurFile, &dh, &m),
              noErr);
    Track t = NewMovieTrack(m, Long2Fix(W), Long2Fix(H), 0);
    Media media = NewTrackMedia(t, VideoMediaType, 600, nullptr, 0);
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    (*desc)->idSize = sizeof(ImageDescription);
    (*desc)->cType = OSType(UInt8(l.codec[0])) << 24 | OSType(UInt8(l.codec[1])) << 16 | OSType(UInt8(l.codec[2])) << 8 | UInt8(l.codec[3]);
    (*desc)->vendor = FOUR_CHAR_CODE("appl");
    (*desc)->spatialQuality = 1024;
    (*desc)->hRes = (*desc)->vRes = Long2Fix(72);
    (*desc)->width = W;
    (*desc)->height = H;
    (*desc)->frameCount = 1;
    (*desc)->depth = l.depth;
    (*desc)->clutID = -1;
    // Only the 8-bit grey layout gets a colour table attached to its description.
    if (l.grey) {
      ASSERT_EQ(myCreateClut(desc), noErr);
    }
    const UInt32 bytes = UInt32(W * H) * l.bytesPerPixel;
    Handle frame = NewHandle(bytes);
    for (size_t i = 0; i < durations.size(); ++i) {
      // Every byte of frame i is i + 1, so any single byte read back tells which frame it came
      // from.
      std::memset(*frame, int(i + 1), bytes);
      ASSERT_EQ(AddMediaSample(media, frame, 0, bytes, durations[i], reinterpret_cast<Handle>(desc), 1, 0, nullptr),
                noErr);
      // The file's size is taken right after each AddMediaSample, before any movie atom is
      // written.
      if (sizes) sizes->push_back(fs::file_size(path));
    }
    // Media time 0 over the media's whole duration goes in at track time 0, so with durations {40,
    // 20, 60} the movie lasts 120.
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(media), fixed1), noErr);
    ASSERT_EQ(AddMovieToStorage(m, dh), noErr);
    CloseMovieStorage(dh);
    DisposeMovie(m);
    DisposeHandle(frame);
    DisposeHandle(reinterpret_cast<Handle>(desc));
    DisposeHandle(ref);
  }
  Movie Open(const std::string& path) {
    Handle ref = RefOf(path);
    Movie m = nullptr;
    // On failure, the EXPECT records the path and the returned movie may be null, which callers
    // assert against.
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType), noErr) << path;
    DisposeHandle(ref);
    return m;
  }
  // -count_frames makes ffprobe decode the stream so nb_read_frames is filled; csv=p=0 drops the
  // section names from each line.
  std::string Probe(const std::string& path, const std::string& entries) {
    EXPECT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
    return skyloom::test::Run("ffprobe -v error -count_frames -select_streams v:0 " + entries +
                              " -of csv=p=0 '" + path + "'");
  }
  // Splits at each '\n'; text after the last newline is dropped, and empty lines are kept.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(text.substr(from, nl - from));
    return out;
  }
  std::string dir_;
};

TEST_F(NewMovies, EachLayoutReadsBackHereAndInFFprobe) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::string(l.codec) + " " + std::to_string(l.depth));
    const std::string path = dir_ + "/" + l.pixFmt + ".mov";
    std::vector<uintmax_t> sizes;
    Make(path, l, {40, 20, 60}, &sizes);
    const uintmax_t frame = uintmax_t(W * H) * l.bytesPerPixel;
    // A 16-byte header, then the samples back to back: for 32-bit 'raw ' (32 bytes a frame) the
    // sizes are 48, 80 and 112.
    EXPECT_EQ(sizes, (std::vector<uintmax_t>{16 + frame, 16 + 2 * frame, 16 + 3 * frame}))
        << "each sample is in the file once added";

    Movie m = Open(path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetMovieDuration(m), 120);
    for (int i = 0; i < 3; ++i) {
      // The start times of the three frames, whose durations are 40, 20 and 60.
      const TimeValue at[3] = {0, 40, 60};
      // The two 16-bit codecs go through the RGB48 reader; 8- and 32-bit 'raw ' go through the
      // ARGB reader.
      if (l.depth >= 16 && l.codec[0] == 'b') {
        Media media = myGetMovie16BitVideoMedia(m, 0);
        ASSERT_NE(media, nullptr);
        std::vector<UInt16> rgb(size_t(W * H) * 3);
        Handle sample = NewHandle(0), desc = NewHandle(0);
        GetMediaSampleDescription(media, 1, desc);
        ASSERT_EQ(myGet16BitMediaSampleInRGB48Buff(media, sample, rgb.data(), W, H, at[i], nullptr,
                                                   reinterpret_cast<ImageDescriptionHandle>(desc), 0, 0),
                  noErr);
        // A 16-bit sample whose two bytes are both i + 1 reads as (i + 1) × 257, e.g. 0x0303 = 771
        // for the third frame.
        const UInt16 v = UInt16((i + 1) * 257);
        EXPECT_EQ(rgb[1], v);
        EXPECT_EQ(rgb.back(), v);
        DisposeHandle(sample);
        DisposeHandle(desc);
      } else {
        std::vector<UInt8> argb(size_t(W * H) * 4 + 64);
        GWorldPtr g = nullptr;
        const Rect b{0, 0, H, W};
        ASSERT_EQ(NewGWorld(&g, 32, &b, nullptr, nullptr, 0), noErr);
        ASSERT_EQ(myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), W, H, at[i], g, 0), noErr);
        DisposeGWorld(g);
        // These are the second byte of the first pixel and the last byte of the last pixel.
        EXPECT_EQ(argb[1], UInt8(i + 1));
        EXPECT_EQ(argb[size_t(W * H) * 4 - 1], UInt8(i + 1));
      }
    }
    DisposeMovie(m);
    EXPECT_EQ(Probe(path, "-show_entries stream=pix_fmt,nb_read_frames"),
              std::string(l.pixFmt) + ",3\n");
    // A palette rides along with each 'pal8' packet as side data: only the
    // durations are compared.
    std::string durations;
    for (std::string line : Lines(Probe(path, "-show_entries packet=duration"))) {
      while (!line.empty() && line.back() == ',') line.pop_back();
      if (!line.empty()) durations += line + " ";
    }
    EXPECT_EQ(durations, "40 20 60 ");
  }
}

TEST_F(NewMovies, SegmentsCopyTheSamplesTheyCover) {
  const std::string src = dir_ + "/source.mov", dst = dir_ + "/copy.mov";
  // The source holds four 20-unit 'b16g' frames starting at 0, 20, 40 and 60.
  Make(src, kLayouts[3], {20, 20, 20, 20});
  Movie s = Open(src);
  ASSERT_NE(s, nullptr);
  Handle ref = RefOf(dst);
  DataHandler dh = nullptr;
  Movie d = nullptr;
  ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                               createMovieFileDeleteCurFile, &dh, &d),
            noErr);
  // Frame 2 (18 units), then a piece across frames 0 and 1 after a gap of 5.
  EXPECT_EQ(InsertMovieSegment(s, d, 41, 18, 0), noErr);
  // Source 10..30 covers the last half of frame 0 and the first half of frame 1, placed at 23,
  // five units after the first segment ends at 18. The movie then lasts 23 + 20 = 43.
  EXPECT_EQ(InsertMovieSegment(s, d, 10, 20, 23), noErr);
  EXPECT_EQ(GetMovieDuration(d), 43);
  // The insertion point 30 lies before the current end, 43.
  EXPECT_EQ(InsertMovieSegment(s, d, 0, 5, 30), paramErr) << "only appending";
  // Source time 500 lies past the source's end at 80.
  EXPECT_EQ(InsertMovieSegment(s, d, 500, 5, 43), invalidTime);
  SkyloomFailMovieSegmentInsertion(1, ioErr);
  // One insertion is armed to fail with ioErr, and its error is returned unchanged.
  EXPECT_EQ(InsertMovieSegment(s, d, 0, 5, 43), ioErr);
  EXPECT_EQ(GetMovieDuration(d), 43) << "a failed insertion changes nothing";
  ASSERT_EQ(AddMovieToStorage(d, dh), noErr);
  CloseMovieStorage(dh);
  DisposeMovie(d);
  DisposeMovie(s);
  DisposeHandle(ref);

  MovieModel model;
  ASSERT_EQ(SkyloomReadMovieFile(dst, &model), noErr);
  ASSERT_EQ(model.tracks.size(), 1u);
  const MovieTrackModel& t = model.tracks[0];
  // Three samples are copied: frame 2 once, and frames 0 and 1 once each.
  ASSERT_EQ(t.sampleSize.size(), 3u);
  const std::vector<UInt8> bytes = skyloom::test::ReadFile(dst);
  // Frames 2, 0 and 1, whose bytes are 3, 1 and 2, appear in the order the segments were inserted.
  const UInt8 frames[3] = {3, 1, 2};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes[t.sampleOffset[i]], frames[i]);
  EXPECT_EQ(model.duration, 43u);
  ASSERT_EQ(t.edits.size(), 3u) << "the segment, the gap, the second segment";
  EXPECT_EQ(t.edits[1].mediaTime, -1);
  EXPECT_EQ(t.edits[1].trackDuration, 5u);
  // FFmpeg splits packets at an empty edit inside a track; the samples
  // themselves are read without the edit list.
  EXPECT_EQ(Probe(dst, "-ignore_editlist 1 -show_entries packet=duration"), "18\n10\n10\n");
  EXPECT_EQ(Probe(dst, "-show_entries stream=pix_fmt,width,height"), "4,2,gray16be\n");
}

// Only samples that are whole pictures by themselves are copied: those of
// H.264 depend on the samples around them, and a file read through FFmpeg
// has no samples of ours to copy. A refused segment changes nothing.
TEST_F(NewMovies, SegmentsOfSamplesThatDoNotStandAloneAreRefused) {
  const struct {
    const char* file;
    bool standAlone;
  } kCases[] = {{"raw_rgb24_odd.mov", true},     {"raw_gray_odd.mov", true},  {"h264_no_bframes.mp4", false},
                {"h264_bframes.mp4", false},     {"h264_bframes.mov", false}, {"h264_bframes.avi", false},
                {"raw_gray.avi", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Movie s = Open(std::string(SKYLOOM_SOURCE_DIR) + "/tests/media/foreign/" + c.file);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SkyloomMovieSamplesStandAlone(s) != 0, c.standAlone);
    Handle ref = RefOf(dir_ + "/copy.mov");
    DataHandler dh = nullptr;
    Movie d = nullptr;
    ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, FOUR_CHAR_CODE("TVOD"), smSystemScript,
                                 createMovieFileDeleteCurFile, &dh, &d),
              noErr);
    // A refused segment returns cantOpenHandler and leaves the destination empty, which the
    // duration check below confirms.
    EXPECT_EQ(InsertMovieSegment(s, d, 1, 2, 0), c.standAlone ? OSErr(noErr) : OSErr(cantOpenHandler));
    EXPECT_EQ(GetMovieDuration(d) > 0, c.standAlone);
    CloseMovieStorage(dh);
    DisposeMovie(d);
    DisposeMovie(s);
    DisposeHandle(ref);
  }
}

TEST_F(NewMovies, VisualCharacteristicFindsTheNextFrame) {
  const std::string path = dir_ + "/steps.mov";
  Make(path, kLayouts[0], {20, 30, 20});
  Movie m = Open(path);
  ASSERT_NE(m, nullptr);
  const OSType visual = VisualMediaCharacteristic, sound = SoundMediaType;
  const struct {
    TimeValue from;
    TimeValue next;
  } cases[] = {{1, 20}, {20, 50}, {21, 50}, {51, -1}};
  for (const auto& c : cases) {
    TimeValue next = 0;
    GetMovieNextInterestingTime(m, nextTimeStep, 1, &visual, c.from, fixed1, &next, nullptr);
    EXPECT_EQ(next, c.next) << c.from;
  }
  TimeValue next = 0;
  // A sound media type, asked of a movie with only video, finds no step.
  GetMovieNextInterestingTime(m, nextTimeStep, 1, &sound, 1, fixed1, &next, nullptr);
  EXPECT_EQ(next, -1) << "no sound track";
  DisposeMovie(m);
}

}  // namespace
