// QuickTime movies whose edit lists show other frames than they store
// (tests/media/foreign/edits_*.mov, made by make_foreign_files.sh there): a
// delayed start, a start skipped between sync frames, parts cut out. Walked
// as the movie commands walk a movie (from the first frame, the next one by
// the next time step of the visual media, each drawn one unit past its
// start) and exported, they give the frames ffmpeg reads from them, each
// once, in its order and at its time; what the edits hide is no frame. The
// edits are applied once: by our parser, which has FFmpeg hand over every
// stored sample, or, for a file only FFmpeg reads, by FFmpeg's index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/MovieAtoms.h"
#include "platform/quicktime/MovieExport.h"
#include "platform/quicktime/Movies.h"
#include "tests/support/ForeignMovies.h"
#include "tests/support/TestFiles.h"

namespace {

namespace test = skyloom::test;

Handle RefOf(const std::string& path) {
  Handle h = nullptr;
  PtrToHand(path.c_str(), &h, long(path.size() + 1));
  return h;
}

// ffmpeg's frames of the file as ARGB, and when it shows each (ms).
std::vector<std::vector<UInt8>> TheirFrames(const std::string& path, size_t frameBytes) {
  const std::string bytes = test::RunStdout("ffmpeg -v error -i '" + path +
                                            "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt argb -");
  std::vector<std::vector<UInt8>> frames;
  for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
    frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frameBytes));
  return frames;
}
std::vector<TimeValue> TheirTimes(const std::string& path) {
  const std::string text = test::RunStdout("ffprobe -v error -select_streams v:0 -show_entries "
                                           "frame=best_effort_timestamp_time -of csv=p=0 '" + path + "'");
  std::vector<TimeValue> ms;
  for (const std::string& line : test::Split(text, '\n'))
    if (!line.empty()) ms.push_back(TimeValue(std::lround(std::atof(line.c_str()) * 1000)));
  return ms;
}

double MeanDifference(const std::vector<UInt8>& a, const std::vector<UInt8>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// The frames as the movie commands walk them: their starts and, drawn one
// unit past each, their pictures.
struct Walk {
  std::vector<TimeValue> starts;
  std::vector<std::vector<UInt8>> argb;
};
Walk WalkFrames(Movie m) {
  Walk w;
  const OSType visual = VisualMediaCharacteristic;
  TimeValue t = -1;
  GetMovieNextInterestingTime(m, nextTimeStep | nextTimeEdgeOK, 1, &visual, 0, fixed1, &t, nullptr);
  while (t >= 0 && t < GetMovieDuration(m) && w.starts.size() < 100) {
    w.starts.push_back(t);
    TimeValue next = -1;
    GetMovieNextInterestingTime(m, nextTimeStep, 1, &visual, t + 1, fixed1, &next, nullptr);
    t = next;
  }
  Rect box{};
  GetMovieBox(m, &box);
  GWorldPtr picture = nullptr;
  EXPECT_EQ(NewGWorld(&picture, 32, &box, nullptr, nullptr, 0), noErr);
  SetMovieGWorld(m, picture, nullptr);
  PixMapHandle pm = GetGWorldPixMap(picture);
  const size_t rowBytes = size_t(box.right) * 4;
  for (TimeValue start : w.starts) {
    SetMovieTimeValue(m, start + 1);
    MoviesTask(m, 0);
    EXPECT_EQ(GetMoviesError(), noErr) << "at " << start;
    std::vector<UInt8> frame;
    for (SInt16 y = 0; y < box.bottom; ++y) {
      const UInt8* row = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm)) + size_t(GetPixRowBytes(pm)) * size_t(y);
      frame.insert(frame.end(), row, row + rowBytes);
    }
    w.argb.push_back(std::move(frame));
  }
  DisposeGWorld(picture);
  return w;
}

const struct EditedMovie {
  const char* file;
  int width, height;
  size_t stored;      // samples the movie lists
  double tolerance;   // of a frame against ffmpeg's (its YUV or 16-bit rounding), mean of a byte
  bool sixteenBit;    // exported as 16-bit samples, which ffmpeg rounds to 8 bits where we cut
} kEdited[] = {
    {"edits_delayed_raw.mov", 24, 16, 25, 0.0, false},   // an empty edit of 0.2 s first
    {"edits_skipped_h264.mov", 48, 32, 30, 1.5, false},  // 5 frames skipped, decoded from the sync frame before
    {"edits_cut_h264.mov", 48, 32, 30, 1.5, false},      // frames 0-9 and 15-24, the second part between sync frames
    {"edits_cut_b48r.mov", 16, 12, 30, 0.5, true},       // 16-bit: 0.2 s empty, then frames 0-9 and 15-24
    // The skipped start again, its movie atom compressed: read through FFmpeg's index, which applies the
    // edits and lists only the frames shown
    {"edits_skipped_h264_cmov.mov", 48, 32, 25, 1.5, false},
};

TEST(MovieEdits, TheWalkGivesTheFramesTheEditsShowAsFFmpegReadsThem) {
  ASSERT_TRUE(test::ToolInstalled("ffmpeg"));
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  for (const EditedMovie& c : kEdited) {
    SCOPED_TRACE(c.file);
    const std::string path = test::ForeignFile(c.file);
    Movie m = OpenTestMovie(path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(GetMovieIndTrackType(m, 1, VideoMediaType, 0))), long(c.stored));
    const Walk ours = WalkFrames(m);
    const auto theirs = TheirFrames(path, size_t(c.width) * c.height * 4);
    ASSERT_LE(theirs.size(), c.stored);
    // Each frame once, where ffmpeg shows it.
    std::vector<TimeValue> ms;
    for (TimeValue t : ours.starts) ms.push_back(TimeValue(std::lround(t * 1000.0 / GetMovieTimeScale(m))));
    EXPECT_EQ(ms, TheirTimes(path));
    ASSERT_EQ(ours.argb.size(), theirs.size());
    for (size_t k = 0; k < theirs.size(); ++k) {
      const double same = MeanDifference(ours.argb[k], theirs[k]);
      EXPECT_LE(same, c.tolerance) << "frame " << k;
      // Neighbours differ far more than the rounding: a shifted frame shows.
      for (size_t j = k >= 2 ? k - 2 : 0; j <= k + 2 && j < theirs.size(); ++j) {
        if (j == k) continue;
        EXPECT_GT(MeanDifference(ours.argb[k], theirs[j]), same + 1.5) << "frame " << k << " as " << j;
      }
    }
    // Backward from the end the same frames come, last first.
    std::vector<TimeValue> back;
    const OSType visual = VisualMediaCharacteristic;
    for (TimeValue t = GetMovieDuration(m); back.size() < 100;) {
      TimeValue previous = -1;
      GetMovieNextInterestingTime(m, nextTimeStep, 1, &visual, t, -fixed1, &previous, nullptr);
      if (previous < 0) break;
      back.insert(back.begin(), previous);
      t = previous;
    }
    EXPECT_EQ(back, ours.starts);
    DisposeMovie(m);
  }
}

// Exported, an edited movie holds the frames its edits show, as the walk
// reads them, each as long as the movie shows it, from time 0.
TEST(MovieEdits, ExportHoldsTheFramesTheEditsShow) {
  ASSERT_TRUE(test::ToolInstalled("ffmpeg"));
  char tmpl[] = "/tmp/skyloom-edits-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const EditedMovie& c : kEdited) {
    SCOPED_TRACE(c.file);
    Movie m = OpenTestMovie(test::ForeignFile(c.file));
    ASSERT_NE(m, nullptr);
    const Walk ours = WalkFrames(m);
    const std::string out = dir + "/exported.mov";
    Handle ref = RefOf(out);
    EXPECT_EQ(ConvertMovieToDataRef(m, nullptr, ref, AliasDataHandlerSubType, 0, 0, 0, nullptr), noErr);
    DisposeHandle(ref);
    DisposeMovie(m);
    const auto exported = TheirFrames(out, size_t(c.width) * c.height * 4);
    ASSERT_EQ(exported.size(), ours.argb.size());
    // Byte for byte, but for ffmpeg's rounding of 16-bit samples to 8 bits.
    for (size_t k = 0; k < exported.size(); ++k)
      EXPECT_LE(MeanDifference(exported[k], ours.argb[k]), c.sixteenBit ? c.tolerance : 0.0) << "frame " << k;
    // 40 ms a frame, one after the other from the start.
    std::vector<TimeValue> want;
    for (size_t k = 0; k < exported.size(); ++k) want.push_back(TimeValue(k * 40));
    EXPECT_EQ(TheirTimes(out), want);
    std::filesystem::remove(out);
  }
  std::filesystem::remove_all(dir);
}

// The frames a track's edits show, on a track of ten 0.1 s frames (media
// 1000 a second) in a movie of 600 a second: a frame shown from part-way
// through starts its edit, a frame that starts in the last unit of an edit
// followed by another is the next edit's, and the last edit's rounding to
// movie units does not cut its last frame short.
TEST(MovieEdits, FramesThroughEdits) {
  MovieModel m;
  m.timeScale = 600;
  MovieTrackModel t;
  t.mediaTimeScale = 1000;
  t.timeToSample = {{10, 100}};
  for (UInt32 k = 0; k < 10; ++k) {
    t.sampleTime.push_back(k * 100);
    t.sampleOffset.push_back(k);
    t.sampleSize.push_back(1);
    t.sampleDescription.push_back(1);
  }
  const struct {
    const char* what;
    std::vector<MovieEdit> edits;
    std::vector<size_t> ranks;
    std::vector<UInt64> times;
    UInt64 lastEnd;  // media time the last frame shown ends
  } kCases[] = {
      {"no edits", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}, 1000},
      {"the whole media", {{600, 0, fixed1}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}, 1000},
      {"a delayed start", {{120, -1, fixed1}, {600, 0, fixed1}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {120, 180, 240, 300, 360, 420, 480, 540, 600, 660}, 1000},
      {"from half-way through a frame", {{450, 250, fixed1}}, {2, 3, 4, 5, 6, 7, 8, 9},
       {0, 30, 90, 150, 210, 270, 330, 390}, 1000},
      {"a part cut out", {{120, 0, fixed1}, {120, 500, fixed1}}, {0, 1, 5, 6}, {0, 60, 120, 180}, 700},
      {"a frame in an edit's last unit", {{61, 0, fixed1}, {120, 500, fixed1}}, {0, 5, 6}, {0, 61, 121}, 700},
      {"the last edit a unit short", {{599, 0, fixed1}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}, 1000},
      {"the last frame cut short", {{570, 0, fixed1}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}, 950},
      {"only empty edits", {{600, -1, fixed1}}, {}, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    t.edits = c.edits;
    std::vector<size_t> ranks;
    std::vector<UInt64> times;
    const std::vector<SkyloomEditedFrame> frames = SkyloomFramesThroughEdits(m, t);
    for (const SkyloomEditedFrame& f : frames) {
      ranks.push_back(f.rank);
      times.push_back(f.movieTime);
    }
    EXPECT_EQ(ranks, c.ranks);
    EXPECT_EQ(times, c.times);
    if (!frames.empty()) {
      EXPECT_EQ(frames.back().mediaEnd, c.lastEnd);
    }
  }
  // Sync samples only: frames 0 and 5 are.
  t.edits = {{120, 0, fixed1}, {300, 350, fixed1}};
  t.syncSamples = {1, 6};
  SkyloomEditedFrame f{};
  ASSERT_TRUE(SkyloomFrameThroughEditsNear(m, t, 0, false, false, true, &f));
  EXPECT_EQ(f.rank, 5u);
  EXPECT_EQ(f.movieTime, 210u);
  ASSERT_TRUE(SkyloomFrameThroughEditsNear(m, t, 200, true, false, true, &f));
  EXPECT_EQ(f.rank, 0u);
}

}  // namespace
