// The whole 'STAK' run, headless, on a generated 1,000-frame 640 x 480 'b16g'
// lucky-imaging movie (BM_StackLuckyMovie) and on the same movie as 8-bit
// grey 'raw ' (BM_StackLuckyMovie8Bit, the 8-bit run), from the job to the
// written TIFF: sharpness pass,
// cut-off, workers, collecting and writing, with the settings window's
// preset 2 (PIXELALIGN 3, PIXELTOLERANCE 17) and a PERCENTFRAME keeping about
// a quarter of the frames. Items per second are movie frames per second.
// Arg: the processors Gestalt('cpus') reports, 8 or 1; the run with 1 is
// pinned to one core (the first the process may use) while it runs.
// Floors: 510 frames/s with 8 processors on 8 cores; at least 2.0 x the run
// pinned to one core with 1 processor. Each run reports its rate as the
// counter frames/s and fails (an error) below its floor: the 8-processor
// run below 510, the one-core run when the 8-processor run of the same
// movie (run just before it) was not 2.0 times as fast (counter speedup).
// Counters: stacked frames, the stack's PSNR inside the disc and that of the
// ideal stack of the same frames at their true shifts, and the registration
// RMS in pixels.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/OutputFiles.h"
#include "tests/support/LuckyImagingMovie.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace fs = std::filesystem;
using skyloom::test::LuckyImagingMovie;

constexpr UInt32 kWidth = 640, kHeight = 480, kFrames = 1000;
constexpr UInt32 kPercent = 64;  // keeps about a quarter of this movie's frames
constexpr double kFloor8 = 510.0;   // frames/s with 8 processors
constexpr double kSpeedup = 2.0;    // the 8-processor run over the one-core run

// The last 8-processor rate of each movie (16-bit, 8-bit), for the one-core
// run's ratio; 0 until measured.
double gRate8[2] = {0.0, 0.0};

// Pins the calling thread (and the threads it starts) to the first core it
// may use, for the life of the object; the old mask comes back after.
struct OneCore {
  cpu_set_t saved;
  bool pinned = false;
  OneCore() {
    if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        break;
      }
  }
  ~OneCore() {
    if (pinned) sched_setaffinity(0, sizeof saved, &saved);
  }
};

std::vector<std::array<double, 3>> gCollected;  // {frame, offsetX, offsetY}
void collect(SInt32 time, float ox, float oy, bool aligned) {
  if (aligned) gCollected.push_back({double(time / 20), ox, oy});
}

struct Scene {
  std::string dir, moviePath;
  std::unique_ptr<LuckyImagingMovie> movie;
  bool ready = false;
};
Scene makeScene(bool eightBit) {
  Scene sc;
  char tmpl[] = "/tmp/skyloom-bench-stack-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return sc;
  sc.dir = tmpl;
  sc.movie =
      std::make_unique<LuckyImagingMovie>(skyloom::test::LuckyMovieSpec{kWidth, kHeight, kFrames, !eightBit, 5});
  sc.moviePath = sc.dir + "/lucky.mov";
  sc.ready = sc.movie->Write(sc.moviePath);
  return sc;
}
Scene& TheScene(bool eightBit) {
  static Scene sixteen = makeScene(false);
  if (!eightBit) return sixteen;
  static Scene eight = makeScene(true);
  return eight;
}

void stackLuckyMovie(benchmark::State& state, bool eightBit) {
  Scene& scene = TheScene(eightBit);
  if (!scene.ready) {
    state.SkipWithError("the movie could not be made");
    return;
  }
  const SInt32 cpus = SInt32(state.range(0));
  skyloom::ui::SetResourceDirectory(scene.dir);
  skyloom::ui::ResetModel();
  const std::string src = SKYLOOM_SOURCE_DIR;
  fs::remove(scene.dir + "/ORX_DCAM.nib");
  fs::remove(scene.dir + "/Localizable.strings");
  if (symlink((src + "/resources/ORX_DCAM.nib").c_str(), (scene.dir + "/ORX_DCAM.nib").c_str()) != 0 ||
      symlink((src + "/resources/Localizable.strings").c_str(), (scene.dir + "/Localizable.strings").c_str()) != 0) {
    state.SkipWithError("no resources");
    return;
  }
  mkdir((scene.dir + "/config").c_str(), 0700);
  SkyloomSetConfigurationDirectory((scene.dir + "/config").c_str());
  SkyloomSetGestaltResponder([cpus](OSType selector, SInt32* response) -> OSErr {
    if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
    *response = cpus;
    return noErr;
  });
  mySetAreaCollectHook(collect);
  std::string output;
  int run = 0;
  StackAlignJob job{};
  std::unique_ptr<OneCore> pin;
  if (cpus == 1) {
    pin = std::make_unique<OneCore>();
    if (!pin->pinned) state.SkipWithError("could not pin the run to one core");
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    output = scene.dir + "/out" + std::to_string(cpus) + "-" + std::to_string(++run);
    mkdir(output.c_str(), 0700);
    const std::string probe = output + "/probe";
    std::ofstream(probe) << "x";
    FSRef probeRef;
    FSPathMakeRef(reinterpret_cast<const UInt8*>(probe.c_str()), &probeRef, nullptr);
    myInitStackAlignJob(&job);
    job.PIXELALIGN = 3;
    job.PIXELTOLERANCE = 17;
    job.PERCENTFRAME = kPercent;
    job.REMOVEHOTPIXEL = 0;
    job.AUTOCLIP = 1;
    job.POST = 1;
    FSGetCatalogInfo(&probeRef, kFSCatInfoNone, nullptr, nullptr, &job.mOutputFolderSpec, nullptr);
    fs::remove(probe);
    FSPathMakeRef(reinterpret_cast<const UInt8*>(scene.moviePath.c_str()), &job.mMovies[0], nullptr);
    job.mMovieCount = 1;
    job.mRunning = 1;
    gCollected.clear();
    skyloom::ui::ScriptedUser user;  // answers any alert
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    myProcessMovies(&job);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  pin.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);

  // The floors.
  const double frames = double(state.iterations()) * kFrames;
  const double fps = seconds > 0 ? frames / seconds : 0;
  state.counters["frames/s"] = fps;
  if (cpus == 8) {
    gRate8[eightBit ? 1 : 0] = fps;
    if (!state.error_occurred() && fps < kFloor8)
      state.SkipWithError(("below 510 frames a second with 8 processors: " + std::to_string(fps)).c_str());
  } else if (cpus == 1) {
    const double rate8 = gRate8[eightBit ? 1 : 0];
    if (rate8 <= 0) {
      if (!state.error_occurred()) state.SkipWithError("no 8-processor run of this movie to compare with");
    } else if (fps > 0) {
      const double speedup = rate8 / fps;
      state.counters["speedup"] = speedup;
      if (!state.error_occurred() && speedup < kSpeedup)
        state.SkipWithError(("8 processors are only " + std::to_string(speedup) + " times one core").c_str());
    }
  }

  // What the last run made of the movie.
  const auto& t = scene.movie->truth();
  if (gCollected.empty()) {
    state.SkipWithError("nothing was stacked");
  } else {
    const UInt32 ref = UInt32(gCollected[0][0]);
    double mx = 0, my = 0;
    for (const auto& f : gCollected) {
      mx += f[1] - (t.shiftX[ref] - t.shiftX[UInt32(f[0])]);
      my += f[2] - (t.shiftY[ref] - t.shiftY[UInt32(f[0])]);
    }
    mx /= double(gCollected.size());
    my /= double(gCollected.size());
    double sum2 = 0;
    SInt32 minX = 8000, minY = 8000;
    std::vector<double> ideal(size_t(kWidth) * kHeight, 0.0);
    for (const auto& f : gCollected) {
      const UInt32 k = UInt32(f[0]);
      const double ex = f[1] - (t.shiftX[ref] - t.shiftX[k]) - mx, ey = f[2] - (t.shiftY[ref] - t.shiftY[k]) - my;
      sum2 += ex * ex + ey * ey;
      minX = std::min<SInt32>(minX, -SInt32(std::lrint(f[1])));
      minY = std::min<SInt32>(minY, -SInt32(std::lrint(f[2])));
      const int dx = int(std::lrint(t.shiftX[ref] - t.shiftX[k])), dy = int(std::lrint(t.shiftY[ref] - t.shiftY[k]));
      const std::vector<uint16_t> frame = scene.movie->Frame(k);
      for (UInt32 y = 0; y < kHeight; ++y)
        for (UInt32 x = 0; x < kWidth; ++x) {
          const int X = int(x) + dx, Y = int(y) + dy;
          if (X >= 0 && Y >= 0 && X < int(kWidth) && Y < int(kHeight))
            ideal[size_t(Y) * kWidth + X] += frame[size_t(y) * kWidth + x];
        }
    }
    char name[512];
    uint32_t iw = 0, ih = 0;
    uint16_t spp = 0;
    std::vector<uint16_t> stack;
    if (myStackedImageName(&job, 0, name, sizeof name))
      stack = skyloom::test::ReadTIFF16(output + "/" + name, &iw, &ih, &spp);
    const std::vector<float> truth = scene.movie->Render(t.shiftX[ref], t.shiftY[ref], 0.0);
    const UInt32 left = UInt32(std::abs(minX)), top = UInt32(std::abs(minY));
    state.counters["stacked"] = double(gCollected.size());
    state.counters["registration_rms_px"] = std::sqrt(sum2 / double(gCollected.size()));
    state.counters["psnr_ideal_dB"] = LuckyDiscPSNR(*scene.movie, truth, t.shiftX[ref], t.shiftY[ref],
                                           [&](UInt32 x, UInt32 y) { return ideal[size_t(y) * kWidth + x]; });
    if (!stack.empty() && spp == 1)
      state.counters["psnr_dB"] = LuckyDiscPSNR(*scene.movie, truth, t.shiftX[ref], t.shiftY[ref], [&](UInt32 x, UInt32 y) {
        return double(stack[size_t(y - top) * iw + (x - left)]);
      });
  }
  mySetAreaCollectHook(nullptr);
  SkyloomSetGestaltResponder(nullptr);
  skyloom::ui::ResetModel();
  SkyloomPreferencesForgetAll();
  SkyloomSetConfigurationDirectory(nullptr);
  skyloom::ui::SetResourceDirectory("");
}
void BM_StackLuckyMovie(benchmark::State& state) { stackLuckyMovie(state, false); }
void BM_StackLuckyMovie8Bit(benchmark::State& state) { stackLuckyMovie(state, true); }
BENCHMARK(BM_StackLuckyMovie)->Arg(8)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StackLuckyMovie8Bit)->Arg(8)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
