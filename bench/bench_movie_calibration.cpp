// The dark-subtracted movie loop (read, subtract, store, add) over a
// 640 x 480 'b48r' movie, floor 300 frames a second on one core, and one
// 640 x 480 RGB48 frame turned by the field rotation, ceiling 40 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/MovieLayout.h"
#include "pixel/DarkFrame.h"
#include "platform/coreservices/Files.h"
#include "stacking/FieldRotation.h"
#include "stacking/ProcessedMovie.h"

namespace {

// Sixty frames give each iteration enough work for a stable frames-per-second figure.
constexpr UInt32 kW = 640, kH = 480, kFrames = 60;

std::string MakeMovie(const std::string& path) {
  // Three 16-bit channels give 6 bytes a pixel, so one frame takes 640 * 480 * 6 = 1,843,200
  // bytes.
  const UInt32 frameBytes = kW * kH * 6;
  OSErr err = noErr;
  ImageDescriptionHandle desc = myCreateMovieImageDescription(FOUR_CHAR_CODE("raw "), 48, 1024, kW, kH, &err);
  std::vector<float> times;
  // The frame times step by 100/3, so the third frame falls at 100.
  for (UInt32 k = 0; k < kFrames; ++k) times.push_back(float(k) * 100.0f / 3.0f);
  MovieAtomParams p{kW, kH, 600, times.data(), kFrames, frameBytes, 33.34, desc, 3029529600u};
  std::vector<UInt8> moov;
  myBuildMovieAtom(p, &moov);
  // The description is used only while the atom is built and is released right after.
  DisposeHandle(reinterpret_cast<Handle>(desc));
  // The first kMovieFirstFrameOffset bytes are reserved; the header is written into them, the
  // frames follow, and the moov atom goes last.
  std::vector<UInt8> file(kMovieFirstFrameOffset, 0);
  myBuildMovieFileHeader(kFrames, frameBytes, file.data());
  for (UInt32 k = 0; k < kFrames; ++k)
    for (UInt32 i = 0; i < kW * kH * 3; ++i) {
      // Samples are stored high byte first, and i * 7 + k wraps at 16 bits.
      const UInt16 v = UInt16(i * 7 + k);
      file.push_back(UInt8(v >> 8));
      file.push_back(UInt8(v));
    }
  file.insert(file.end(), moov.begin(), moov.end());
  // The temporary stream writes the whole file and closes it at the end of the statement.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return path;
}

FSRef RefOf(const std::string& path) {
  FSRef ref{};
  FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
  return ref;
}

void BM_DarkMovieLoop(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("calbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const FSRef in = RefOf(MakeMovie((dir / "in.mov").string()));
  // The output file is created empty first because an FSRef can only refer to an existing file.
  std::ofstream((dir / "out.mov").string());
  const FSRef out = RefOf((dir / "out.mov").string());
  // The dark frame holds 300 in every sample.
  std::vector<UInt16> dark(size_t(kW) * kH * 3, 300);
  double frames = 0, seconds = 0;
  for (auto _ : state) {
    // Each iteration opens, prepares and closes a fresh source, so every pass reads the movie from
    // the start.
    MyProcessedMovieSource src;
    if (myOpenProcessedMovieSource(in, &src) != noErr || myPrepareProcessedMovieSource(&src) != noErr) {
      state.SkipWithError("source cannot be read");
      break;
    }
    OSErr tc = noErr;
    UInt32 written = 0;
    // Only the write loop is timed, leaving the open and the prepare out of the frame rate.
    const auto start = std::chrono::steady_clock::now();
    const OSStatus err = myWriteProcessedMovie(
        &src, out,
        [&](UInt16* rgb48, UInt32) -> OSStatus {
          // The dark frame is subtracted in place from each frame before it is stored, across all
          // 640 * 480 * 3 samples.
          mySubtractDarkFrame16Bit(rgb48, dark.data(), kW * kH * 3, 0, 0);
          return noErr;
        },
        &tc, &written);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    myCloseProcessedMovieSource(&src);
    if (err != noErr) {
      state.SkipWithError("the loop failed");
      break;
    }
    // Frames and seconds add up over all iterations; for example, 60 frames in 0.15 s gives 400
    // frames a second, which passes.
    frames += written;
  }
  std::filesystem::remove_all(dir);
  const double fps = seconds > 0 ? frames / seconds : 0;
  state.counters["frames/s"] = fps;
  // The floor is checked only when frames were written, so a run that failed earlier reports its
  // own error instead.
  if (frames > 0 && fps < 300) state.SkipWithError(("below 300 frames a second: " + std::to_string(fps)).c_str());
}
BENCHMARK(BM_DarkMovieLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RotateRGB48Frame(benchmark::State& state) {
  std::vector<UInt16> frame(size_t(kW) * kH * 3);
  // The frame is turned in place, so each pass rotates the result of the one before it.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = UInt16(i * 13);
  double total = 0;
  double turns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (myRotateRGB48Frame(frame.data(), kW, kH, 0.7f) != noErr) {
      state.SkipWithError("rotation failed");
      break;
    }
    // Each call is timed on its own to get the mean for the 40 ms ceiling, apart from the
    // benchmark's own timing.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += ms;
    ++turns;
    benchmark::DoNotOptimize(frame.data());
  }
  const double mean = turns > 0 ? total / turns : 0;
  state.counters["mean_ms"] = mean;
  // A mean above 40 ms marks the run as failed; for example, 35 ms passes.
  if (mean > 40.0) state.SkipWithError(("above the ceiling of 40 ms a frame: mean " + std::to_string(mean) + " ms").c_str());
}
BENCHMARK(BM_RotateRGB48Frame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
