// The pictures and movies other programs write (tests/media/foreign/, made by
// make_foreign_files.sh there), and the frames of a movie as the movie
// commands read them and as ffmpeg reads them, for the tests that compare
// the two.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/MovieReading.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Movies.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

namespace skyloom::test {

inline std::string ForeignFile(const std::string& name) {
  return std::string(SKYLOOM_SOURCE_DIR) + "/tests/media/foreign/" + name;
}

// The foreign movies a desk command refuses or reads only in part, with the
// words it tells them in and the frames it reads of each.
struct DamagedMovie {
  const char* file;
  int frames;  // told as readable; -1 refused
  const char* title;
  std::string told;
};

inline std::vector<DamagedMovie> DamagedMovies() {
  const std::string q = "\xE2\x80\x9C", p = "\xE2\x80\x9D";
  return {
      {"y16_tag.avi", -1, "The file could not be opened",
       q + "y16_tag.avi" + p + " cannot be read: its frames are stored as " + q + "Y16 " + p +
           ", which this program does not decode."},
      {"cut_gray.avi", 9, "The movie is damaged",
       q + "cut_gray.avi" + p + " is damaged: 9 of its 20 frames can be read, and only those are used."},
      {"cut_h264.mp4", 10, "The movie is damaged",
       q + "cut_h264.mp4" + p + " is damaged: 10 of its 30 frames can be read, and only those are used."},
      {"cut_h264.mov", 10, "The movie is damaged",
       q + "cut_h264.mov" + p + " is damaged: 10 of its 30 frames can be read, and only those are used."},
  };
}

struct ReadFrames {
  int width = 0, height = 0;
  std::vector<std::vector<UInt8>> argb;  // frame by frame, 4 bytes a pixel
};

// The frames as the movie commands read them: from the first frame the
// movie's edits show, drawn one unit past each frame's start into a 32-bit
// picture of the movie box, the next start the next time step of the visual
// media. `order`, when given, lists the frames
// to draw (by number) out of turn; frames past the last are left out.
inline ReadFrames ReaderFrames(const std::string& path, const std::vector<int>& order = {}) {
  ReadFrames out;
  Movie m = OpenTestMovie(path);
  if (m == nullptr) return out;
  Rect box{};
  GetMovieBox(m, &box);
  out.width = box.right - box.left;
  out.height = box.bottom - box.top;
  GWorldPtr picture = nullptr;
  EXPECT_EQ(NewGWorld(&picture, 32, &box, nullptr, nullptr, 0), noErr);
  std::vector<TimeValue> starts;
  for (TimeValue t = myGetMovieFirstFrameTime(m); t < GetMovieDuration(m);) {
    starts.push_back(t);
    const OSType visual = FOUR_CHAR_CODE("eyes");
    TimeValue next = -1;
    GetMovieNextInterestingTime(m, nextTimeStep, 1, &visual, t + 1, fixed1, &next, nullptr);
    t = next > 0 ? next : GetMovieDuration(m);
  }
  std::vector<int> frames = order;
  if (frames.empty())
    for (int k = 0; k < int(starts.size()); ++k) frames.push_back(k);
  for (int k : frames) {
    if (k >= int(starts.size())) continue;
    std::vector<UInt8> argb(size_t(out.width) * out.height * 4);
    EXPECT_EQ(myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), UInt32(out.width),
                                                 UInt32(out.height), starts[size_t(k)] + 1, picture, 0),
              noErr)
        << path << " frame " << k;
    out.argb.push_back(std::move(argb));
  }
  if (picture) DisposeGWorld(picture);
  DisposeMovie(m);
  return out;
}

// ffmpeg's frames of the file in its pixel format `fmt`, frameBytes each.
inline std::vector<std::vector<UInt8>> FFmpegFrames(const std::string& path, const std::string& fmt,
                                                    size_t frameBytes) {
  EXPECT_TRUE(ToolInstalled("ffmpeg"));
  const std::string bytes = RunStdout("ffmpeg -v error -i '" + path + "' -map 0:v:0 -fps_mode passthrough " +
                                      "-f rawvideo -pix_fmt " + fmt + " - 2>/dev/null");
  std::vector<std::vector<UInt8>> frames;
  for (size_t at = 0; frameBytes && at + frameBytes <= bytes.size(); at += frameBytes)
    frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frameBytes));
  return frames;
}

// The mean difference of two frames' bytes (a large number when their sizes differ).
inline double MeanDifference(const std::vector<UInt8>& a, const std::vector<UInt8>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum / double(a.size());
}

}  // namespace skyloom::test
