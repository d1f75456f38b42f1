// Reading a 1000-frame 640 x 480 recorded movie frame by frame: 'b16g' into
// RGB48 by media time, 8-bit 'raw ' into ARGB32 by movie time, and raw Bayer
// at each demosaic quality.
//
// BM_Read8BitBesideFFmpeg reads a 640 x 480 8-bit grey movie written by the
// movie recorder into ARGB32 and, in the same run, decodes the same file with
// libavformat and libavcodec, alternating batches of frames. "vs_ffmpeg" is
// FFmpeg's time over ours for its decode alone, "vs_ffmpeg_argb" for its
// decode plus the conversion to ARGB32 (libswscale); the floor is 4.
//
// BM_LongMoviesBesideFFmpeg reads whole movies front to back as the movie
// commands do (each frame drawn into a 32-bit picture one unit past its
// start, the next found by the next time step of the visual media), from
// opening the file to the last frame: 640 x 480 grey frames as a raw AVI of
// 1,000 and of 10,000 frames, the same 10,000 frames as H.264 in MP4 and as
// the movie recorder's own movie. Beside each, in the same run, the time of
// `ffmpeg -i <movie> -f null -`. It writes its movies (some 6 GB) into a
// folder of its own and fails when ffmpeg is missing. "avi_vs_ffmpeg" is our
// time over ffmpeg's for the 10,000-frame AVI (floor: at most 2);
// "avi_growth" our time for 10,000 frames over that for 1,000 (at most 12:
// the time grows in step with the frames).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieLayout.h"
#include "media/MovieReading.h"
#include "media/MovieRecorder.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/quicktime/DataReferences.h"
#include "GreyMovieBench.h"
#include "RecordingBench.h"

namespace {
constexpr UInt32 W = 640, H = 480, N = 1000;

std::string makeMovie(UInt32 code, UInt32 bits, UInt32 quality, UInt32 frameBytes) {
  std::string path = "/tmp/skyloom-bench-movie-" + std::to_string(getpid()) + "-" + std::to_string(code) + "-" +
                     std::to_string(bits) + "-" + std::to_string(quality) + ".mov";
  OSErr err;
  ImageDescriptionHandle d = myCreateMovieImageDescription(code, bits, quality, W, H, &err);
  std::vector<float> times(N);
  for (UInt32 k = 0; k < N; ++k) times[k] = float(1000 + 40 * k);
  MovieAtomParams p{W, H, 1000, times.data(), N, frameBytes, 40.0, d, 0};
  std::vector<UInt8> moov;
  myBuildMovieAtom(p, &moov);
  DisposeHandle(reinterpret_cast<Handle>(d));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<UInt8> header(kMovieFirstFrameOffset, 0);
  myBuildMovieFileHeader(N, frameBytes, header.data());
  std::fwrite(header.data(), 1, header.size(), f);
  std::vector<UInt8> frame(frameBytes);
  for (UInt32 k = 0; k < N; ++k) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = UInt8(i * 7 + k);
    if (code == FOUR_CHAR_CODE("RGGB")) std::memcpy(&frame[frameBytes - 4], "RGGB", 4);
    std::fwrite(frame.data(), 1, frame.size(), f);
  }
  std::fwrite(moov.data(), 1, moov.size(), f);
  std::fclose(f);
  return path;
}

Movie openMovie(const std::string& path) {
  Handle ref = nullptr;
  PtrToHand(path.c_str(), &ref, long(path.size() + 1));
  Movie m = nullptr;
  NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType);
  DisposeHandle(ref);
  return m;
}
}  // namespace

static void BM_Read16BitGrey(benchmark::State& state) {
  std::string path = makeMovie(FOUR_CHAR_CODE("raw "), 16, 1024, W * H * 2);
  Movie m = openMovie(path);
  Media media = myGetMovie16BitVideoMedia(m, 0);
  Handle sample = NewHandle(0), desc = NewHandle(0);
  GetMediaSampleDescription(media, 1, desc);
  std::vector<UInt16> rgb(W * H * 3);
  UInt32 k = 0;
  for (auto _ : state) {
    myGet16BitMediaSampleInRGB48Buff(media, sample, rgb.data(), W, H, TimeValue(40 * (k++ % N)), nullptr,
                                     reinterpret_cast<ImageDescriptionHandle>(desc), 0, 0);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  DisposeHandle(sample);
  DisposeHandle(desc);
  DisposeMovie(m);
  unlink(path.c_str());
}
BENCHMARK(BM_Read16BitGrey)->Unit(benchmark::kMicrosecond);

// Draws every frame in turn into a 32-bit picture, as the 8-bit readers do.
static void drawFramesARGB32(benchmark::State& state, const std::string& path) {
  Movie m = openMovie(path);
  GWorldPtr g = nullptr;
  Rect b{0, 0, SInt16(H), SInt16(W)};
  NewGWorld(&g, 32, &b, nullptr, nullptr, 0);
  std::vector<UInt8> argb(W * H * 4);
  UInt32 k = 0;
  for (auto _ : state) {
    myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), W, H, TimeValue(24 * (k++ % N)), g, 0);
    benchmark::DoNotOptimize(argb.data());
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  DisposeGWorld(g);
  DisposeMovie(m);
  unlink(path.c_str());
}

static void BM_Read8BitRaw(benchmark::State& state) {
  drawFramesARGB32(state, makeMovie(FOUR_CHAR_CODE("raw "), 8, 1024, W * H));
}
BENCHMARK(BM_Read8BitRaw)->Unit(benchmark::kMicrosecond);

static void BM_ReadBayer8(benchmark::State& state) {
  drawFramesARGB32(state, makeMovie(FOUR_CHAR_CODE("RGGB"), 8, UInt32(state.range(0)), W * H + 4));
}
BENCHMARK(BM_ReadBayer8)->Arg(256)->Arg(768)->Arg(1024)->Unit(benchmark::kMicrosecond);

namespace {

// A movie of `frames` 640 x 480 8-bit grey frames at 25 frames/s, written by
// the movie recorder into `folder`; "" on failure.
std::string recordGreyMovie(UInt32 frames, const BenchFolder& folder) {
  return recordGreyFrames(folder, "grey.mov", W, H, frames, [](UInt32 k, UInt8* frame) {
    for (size_t i = 0; i < size_t(W) * H; ++i) frame[i] = UInt8((i * 7 + i / W + k) & 0xFF);
    return true;
  });
}

// libavformat and libavcodec reading one file's video stream frame after
// frame, back to the start at its end.
struct FFmpegReader {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  explicit FFmpegReader(const std::string& path) {
    av_log_set_level(AV_LOG_ERROR);
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    if (!codec) return;
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return;
    }
    frame = av_frame_alloc();
    packet = av_packet_alloc();
  }
  ~FFmpegReader() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  bool ok() const { return ctx != nullptr; }
  // The next frame decoded; converted into `argb` (rows of width x 4 bytes)
  // when it is given.
  bool next(UInt8* argb) {
    for (int rewinds = 0; rewinds < 2;) {
      int r = av_read_frame(fmt, packet);
      if (r == AVERROR_EOF) {
        av_seek_frame(fmt, stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        ++rewinds;
        continue;
      }
      if (r < 0) return false;
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      r = avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      if (r < 0) return false;
      r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN)) continue;
      if (r < 0) return false;
      if (argb) {
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_ARGB, SWS_POINT, nullptr, nullptr, nullptr);
        if (!sws) return false;
        UInt8* dst[4] = {argb, nullptr, nullptr, nullptr};
        int stride[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
      }
      benchmark::DoNotOptimize(frame->data[0]);
      return true;
    }
    return false;
  }
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double secondsSince(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

static void BM_Read8BitBesideFFmpeg(benchmark::State& state) {
  constexpr UInt32 kFrames = 200, kBatch = 50;
  const BenchFolder folder("skyloom-bench-read");
  const std::string path = recordGreyMovie(kFrames, folder);
  if (path.empty()) {
    state.SkipWithError("recording failed");
    return;
  }
  Movie m = openMovie(path);
  FFmpegReader ff(path);
  if (!m || !ff.ok()) {
    state.SkipWithError("open failed");
    if (m) DisposeMovie(m);
    return;
  }
  GWorldPtr g = nullptr;
  Rect b{0, 0, SInt16(H), SInt16(W)};
  NewGWorld(&g, 32, &b, nullptr, nullptr, 0);
  std::vector<UInt8> argb(size_t(W) * H * 4);
  // The recorder's frames are 40 ms apart: 24 units of its 600 a second.
  const UInt32 frames = UInt32(GetMovieDuration(m) / 24);
  std::vector<double> ours, decode, decodeArgb;
  UInt32 k = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    for (UInt32 i = 0; i < kBatch; ++i, ++k) {
      myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), W, H, TimeValue(24 * (k % frames)), g, 0);
      benchmark::DoNotOptimize(argb.data());
    }
    const double o = secondsSince(a);
    a = std::chrono::steady_clock::now();
    for (UInt32 i = 0; i < kBatch; ++i)
      if (!ff.next(nullptr)) state.SkipWithError("FFmpeg decode failed");
    const double d = secondsSince(a);
    a = std::chrono::steady_clock::now();
    for (UInt32 i = 0; i < kBatch; ++i)
      if (!ff.next(argb.data())) state.SkipWithError("FFmpeg decode failed");
    const double da = secondsSince(a);
    ours.push_back(o);
    decode.push_back(d);
    decodeArgb.push_back(da);
    state.SetIterationTime(o);
  }
  const double o = medianOf(ours), d = medianOf(decode), da = medianOf(decodeArgb);
  state.counters["frames/s"] = o > 0 ? kBatch / o : 0;
  state.counters["ffmpeg_frames/s"] = d > 0 ? kBatch / d : 0;
  state.counters["ffmpeg_argb_frames/s"] = da > 0 ? kBatch / da : 0;
  state.counters["vs_ffmpeg"] = o > 0 ? d / o : 0;
  state.counters["vs_ffmpeg_argb"] = o > 0 ? da / o : 0;
  DisposeGWorld(g);
  DisposeMovie(m);
}
BENCHMARK(BM_Read8BitBesideFFmpeg)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);

namespace {

// Runs a shell command; true when it exits with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// `ffmpeg -i <path> -f null -`: its wall time in seconds, or -1 when it fails.
double ffmpegNullSeconds(const std::string& path) {
  const auto a = std::chrono::steady_clock::now();
  if (!run("ffmpeg -nostdin -v error -i '" + path + "' -f null -")) return -1;
  return secondsSince(a);
}

// Reads the movie front to back as the movie commands do, from opening it;
// its wall time in seconds and the frames read, or -1 when it fails.
double readWholeMovie(const std::string& path, long* frames) {
  *frames = 0;
  const auto a = std::chrono::steady_clock::now();
  Movie m = openMovie(path);
  if (!m) return -1;
  Rect box{};
  GetMovieBox(m, &box);
  const UInt32 w = UInt32(box.right - box.left), h = UInt32(box.bottom - box.top);
  GWorldPtr g = nullptr;
  NewGWorld(&g, 32, &box, nullptr, nullptr, 0);
  std::vector<UInt8> argb(size_t(w) * h * 4);
  const TimeValue duration = GetMovieDuration(m);
  const OSType visual = FOUR_CHAR_CODE("eyes");
  bool ok = g != nullptr;
  for (TimeValue t = 0; ok && t < duration;) {
    ok = myGet8BitMediaSampleInARGB32Buffer(m, nullptr, nullptr, argb.data(), w, h, t + 1, g, 0) == noErr;
    benchmark::DoNotOptimize(argb.data());
    ++*frames;
    TimeValue next = -1;
    GetMovieNextInterestingTime(m, nextTimeStep, 1, &visual, t + 1, fixed1, &next, nullptr);
    t = next > 0 ? next : duration;
  }
  if (g) DisposeGWorld(g);
  DisposeMovie(m);
  return ok ? secondsSince(a) : -1;
}

}  // namespace

static void BM_LongMoviesBesideFFmpeg(benchmark::State& state) {
  constexpr UInt32 kShort = 1000, kLong = 10000;
  if (!run("command -v ffmpeg >/dev/null 2>&1")) {
    state.SkipWithError("ffmpeg is not installed (scripts/deps installs it)");
    return;
  }
  const BenchFolder folder("skyloom-bench-long");
  const std::string dir = folder.dir.string();
  // A test picture with a moving part, in grey.
  auto greyAvi = [&](UInt32 frames) {
    const std::string path = dir + "/grey" + std::to_string(frames) + ".avi";
    return run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v " +
               std::to_string(frames) + " -c:v rawvideo -pix_fmt gray '" + path + "'")
               ? path
               : std::string();
  };
  const std::string aviShort = greyAvi(kShort), aviLong = greyAvi(kLong);
  const std::string mp4 = dir + "/grey.mp4";
  const bool mp4Made = !aviLong.empty() && run("ffmpeg -nostdin -v error -y -i '" + aviLong +
                                               "' -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + mp4 + "'");
  // The same H.264 stream in QuickTime's and Matroska's containers, whose
  // indexes a seek goes by in their own ways.
  const std::string mov = dir + "/grey_h264.mov", mkv = dir + "/grey.mkv";
  const bool remuxed = mp4Made && run("ffmpeg -nostdin -v error -y -i '" + mp4 + "' -c copy '" + mov + "'") &&
                       run("ffmpeg -nostdin -v error -y -i '" + mp4 + "' -c copy '" + mkv + "'");
  const std::string own = aviLong.empty() ? "" : recordFramesOf(aviLong, W, H, kLong, folder, "grey.mov");
  if (aviShort.empty() || aviLong.empty() || !mp4Made || !remuxed || own.empty()) {
    state.SkipWithError("the movies could not be made");
    return;
  }
  struct Timed {
    const char* name;
    const std::string* path;
    long expected;
    std::vector<double> ours, theirs;
  } timed[] = {{"avi1k", &aviShort, kShort, {}, {}},
               {"avi", &aviLong, kLong, {}, {}},
               {"mp4", &mp4, kLong, {}, {}},
               {"mov", &mov, kLong, {}, {}},
               {"mkv", &mkv, kLong, {}, {}},
               {"own", &own, kLong, {}, {}}};
  for (auto _ : state) {
    double total = 0;
    for (Timed& t : timed) {
      long frames = 0;
      const double o = readWholeMovie(*t.path, &frames);
      const double f = ffmpegNullSeconds(*t.path);
      if (o < 0 || f < 0 || frames != t.expected) {
        state.SkipWithError((std::string(t.name) + ": read " + std::to_string(frames) + " frames of " +
                             std::to_string(t.expected) + (o < 0 ? ", reading failed" : "") +
                             (f < 0 ? ", ffmpeg failed" : ""))
                                .c_str());
        return;
      }
      t.ours.push_back(o);
      t.theirs.push_back(f);
      total += o;
    }
    state.SetIterationTime(total);
  }
  for (const Timed& t : timed) {
    state.counters[std::string(t.name) + "_s"] = medianOf(t.ours);
    state.counters[std::string(t.name) + "_ffmpeg_s"] = medianOf(t.theirs);
    state.counters[std::string(t.name) + "_vs_ffmpeg"] = medianOf(t.ours) / medianOf(t.theirs);
  }
  const double vs = medianOf(timed[1].ours) / medianOf(timed[1].theirs);
  const double growth = medianOf(timed[1].ours) / medianOf(timed[0].ours);
  state.counters["avi_growth"] = growth;
  // A GOP decoded again for each frame (a seek or a reopen per frame) would
  // take tens of times ffmpeg's time: the H.264 movies stay near it.
  for (const Timed& t : timed) {
    const double ratio = medianOf(t.ours) / medianOf(t.theirs);
    if (t.path != &own && t.path != &aviShort && t.path != &aviLong && ratio > 3.0) {
      state.SkipWithError((std::string(t.name) + " takes " + std::to_string(ratio) + " x ffmpeg's time (at most 3)")
                              .c_str());
      return;
    }
  }
  if (vs > 2.0 || growth > 12.0)
    state.SkipWithError(("the 10,000-frame AVI takes " + std::to_string(medianOf(timed[1].ours)) + " s, " +
                         std::to_string(vs) + " x ffmpeg's " + std::to_string(medianOf(timed[1].theirs)) +
                         " s (at most 2), and " + std::to_string(growth) + " x the 1,000-frame one's " +
                         std::to_string(medianOf(timed[0].ours)) + " s (at most 12)")
                            .c_str());
}
BENCHMARK(BM_LongMoviesBesideFFmpeg)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
