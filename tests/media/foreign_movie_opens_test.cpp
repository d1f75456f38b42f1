// Long movies of other programs read as the movie commands read them: front
// to back the file is opened a few times, however many frames it holds, in
// every container (AVI, QuickTime, MP4, Matroska), of every frame only sync
// frames or groups with reordered frames (B-frames); and frames asked for out
// of turn are still the ones asked for. The movies are written by ffmpeg at
// test time, each frame carrying its own number in a row of black and white
// blocks, so that a frame read in place of another shows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ForeignMovies.h"
#include "tests/support/TestFiles.h"

namespace {

namespace test = skyloom::test;

constexpr int kWidth = 64, kHeight = 48;

// The opens of one file by anyone in the process while it is watched, as the
// kernel reports them (inotify). Two opens with nothing read between may
// come as one (the kernel merges like events), so the count may fall short
// of the true one by an open that follows another at once, never above it.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) drain();
      }
      drain();
    });
  }
  ~OpenCounter() {
    if (reader_.joinable()) stop();
    if (fd_ >= 0) close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  // Stops watching; the opens seen.
  int stop() {
    stop_ = true;
    reader_.join();
    return opens_;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_OPEN) ++opens_;
        if (e->mask & IN_Q_OVERFLOW) opens_ += 1000000;  // more than any bound
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  int opens_ = 0;  // written by the reader thread alone until it is joined
  std::thread reader_;
};

// The movies: raw grey and Motion JPEG AVI (every frame a sync frame), Motion
// JPEG and H.264 QuickTime, H.264 in MP4 and Matroska as x264 writes it by
// default (a sync frame every 12, B-frames between).
struct Kind {
  const char* name;
  const char* ext;
  const char* codec;  // ffmpeg's output options
};
const Kind kKinds[] = {
    {"raw grey AVI", "avi", "-c:v rawvideo -pix_fmt gray"},
    {"Motion JPEG AVI", "avi", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p"},
    {"Motion JPEG MOV", "mov", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p"},
    {"H.264 MOV", "mov", "-c:v libx264 -g 12 -qp 4 -pix_fmt yuv420p"},
    {"H.264 MP4", "mp4", "-c:v libx264 -g 12 -qp 4 -pix_fmt yuv420p"},
    {"H.264 MKV", "mkv", "-c:v libx264 -g 12 -qp 4 -pix_fmt yuv420p"},
};

// A movie of `frames` frames of 64 x 48 at 25 a second; "" when ffmpeg failed.
// Its top row of 8 x 8 blocks is frame number n in binary (block b white
// where bit b is set); below, a pattern that moves from frame to frame.
std::string MakeMovie(const test::TempDir& dir, const Kind& kind, int frames) {
  const std::string path = (dir.path / (std::to_string(frames) + "." + kind.ext)).string();
  const std::string scene = "nullsrc=size=64x48:rate=25,format=gray,geq=lum='if(lt(Y,8),255*mod(floor(N/pow(2,floor(X/8))),2)," +
                            std::string("128+90*sin(X/5+N/7)*cos(Y/6-N/11))'");
  int status = -1;
  const std::string out = test::Run("ffmpeg -v error -y -f lavfi -i \"" + scene + "\" -frames:v " +
                                        std::to_string(frames) + " " + kind.codec + " '" + path + "'",
                                    &status);
  EXPECT_EQ(status, 0) << kind.name << ": " << out;
  return status == 0 ? path : "";
}

// The frame number a frame carries in its top row.
int NumberOf(const std::vector<UInt8>& argb) {
  int n = 0;
  for (int b = 0; b < kWidth / 8; ++b)
    if (argb[(size_t(4) * kWidth + size_t(8 * b + 4)) * 4 + 1] > 128) n |= 1 << b;
  return n;
}

// Each frame read is the one asked for (by its number), and ffmpeg's frame of
// that number to within the rounding of the codec's colour conversion.
void ExpectFrames(const Kind& kind, const test::ReadFrames& ours, const std::vector<int>& asked,
                  const std::vector<std::vector<UInt8>>& theirs) {
  ASSERT_EQ(ours.argb.size(), asked.size()) << kind.name;
  for (size_t i = 0; i < asked.size(); ++i) {
    const int k = asked[i];
    EXPECT_EQ(NumberOf(ours.argb[i]), k) << kind.name << " read #" << i;
    EXPECT_LT(test::MeanDifference(ours.argb[i], theirs[size_t(k)]), 1.5) << kind.name << " frame " << k;
  }
}

TEST(ForeignMovieReading, FrontToBackOpensTheFileAFewTimesWhateverItsLength) {
  ASSERT_TRUE(test::ToolInstalled("ffmpeg"));
  test::TempDir dir("skyloom-opens");
  // Our parser's look at it, FFmpeg's index where our parser does not read
  // the file, the file for its samples and the decoder: each opens it once.
  constexpr int kMostOpens = 4;
  for (const Kind& kind : kKinds) {
    for (int frames : {50, 200}) {
      const std::string path = MakeMovie(dir, kind, frames);
      ASSERT_FALSE(path.empty());
      const auto theirs = test::FFmpegFrames(path, "argb", size_t(kWidth) * kHeight * 4);
      ASSERT_EQ(theirs.size(), size_t(frames)) << kind.name;
      OpenCounter opens(path);
      const test::ReadFrames ours = test::ReaderFrames(path);
      const int opened = opens.stop();
      EXPECT_GE(opened, 1) << kind.name;
      EXPECT_LE(opened, kMostOpens) << kind.name << ", " << frames << " frames";
      std::vector<int> all;
      for (int k = 0; k < frames; ++k) all.push_back(k);
      ExpectFrames(kind, ours, all, theirs);
    }
  }
}

// Forward and back over the whole movie, across sync frames and onto the
// frames just before and after them: the frames asked for, and the file is
// not opened again for a jump.
TEST(ForeignMovieReading, FramesReadOutOfTurnAreTheOnesAsked) {
  ASSERT_TRUE(test::ToolInstalled("ffmpeg"));
  test::TempDir dir("skyloom-jumps");
  const std::vector<int> order = {199, 0, 150, 149, 37, 36, 120, 5,  198, 60, 61, 59, 100, 11,
                                  12,  13, 190, 180, 170, 24, 23, 25, 1,  2,  197, 96, 95, 48};
  for (const Kind& kind : kKinds) {
    const std::string path = MakeMovie(dir, kind, 200);
    ASSERT_FALSE(path.empty());
    const auto theirs = test::FFmpegFrames(path, "argb", size_t(kWidth) * kHeight * 4);
    ASSERT_EQ(theirs.size(), 200u) << kind.name;
    OpenCounter opens(path);
    const test::ReadFrames ours = test::ReaderFrames(path, order);
    EXPECT_LE(opens.stop(), 4) << kind.name;
    ExpectFrames(kind, ours, order, theirs);
  }
}

}  // namespace
