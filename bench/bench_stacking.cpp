// The whole 'STAK' command, headless, on a generated 1,000-frame 640 x 480
// 'b16g' lucky-imaging movie (BM_StackLuckyMovie) and on the same movie as
// 8-bit grey 'raw ' (BM_StackLuckyMovie8Bit, the 8-bit run): the scripted
// user picks the movie and the output folder, chooses the settings window's
// preset 2 and presses OK, and the run goes from the sharpness pass through
// the cut-off, the workers and collecting to the written TIFF. Items per
// second are movie frames per second.
//
// Each iteration stacks the movie twice, one run right after the other:
// with 8 processors (Gestalt('cpus') 8, every core the process may use) and
// pinned to one core (Gestalt('cpus') 1, the first core the process may
// use). Counters: frames/s of each, their ratio (speedup), and the 1-minute
// load average before and after the iteration (load_before, load_after),
// since the machine may be shared. Floors, each an error below it: 510
// frames/s with 8 processors, and 3.0 times the one-core run.
// pass_share_8 and pass_share_1: the part of each run before its first
// frame is collected (the sharpness pass and the reference frame).
// Counters of the last 8-processor run: stacked frames, the stack's PSNR
// inside the disc and that of the ideal stack of the same frames at their
// true shifts (each at its fitted place), and the registration errors.
//
// BM_StackShortMovie: a run's fixed cost, which weighs on the short movies
// of a planetary night. The first 200 frames of the same 16-bit movie as a
// movie of their own, stacked with 8 processors alternately with the 1,000
// frames, 61 times; frames/s_200 and frames/s_1000 from the median run of
// each (a short run varies by a tenth from one run to the next on a shared
// machine: the median of nine moved the ratio by several hundredths, that of
// 21 still by three), and their ratio (short_vs_long), which is an error
// below 0.9. The movies are on disk before the first run. The argument
// is the widest instruction-set path the kernels may take (2 AVX2, 3
// AVX-512), narrowed to what the host has; `path` is the one taken.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/navigation/NavScript.h"
#include "platform/navigation/Navigation.h"
#include "stacking/AlignAndStack.h"
#include "stacking/AreaStacking.h"
#include "tests/support/LuckyImagingMovie.h"
#include "tests/support/TestTIFF.h"

namespace {

namespace fs = std::filesystem;
namespace nav = skyloom::nav;
using skyloom::test::LuckyImagingMovie;

constexpr UInt32 kWidth = 640, kHeight = 480, kFrames = 1000;
constexpr double kFloor8 = 510.0;  // frames/s with 8 processors
constexpr double kSpeedup = 3.0;   // the 8-processor run over the one-core run
constexpr UInt32 kShortFrames = 200;
constexpr double kShortFloor = 0.9;  // frames/s of the short movie over the long one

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
// When the run collected its first frame: the sharpness pass and the
// reference are behind it.
std::chrono::steady_clock::time_point gFirstCollect;
void collect(SInt32 time, float ox, float oy, bool aligned) {
  if (gCollected.empty() && gFirstCollect == std::chrono::steady_clock::time_point{})
    gFirstCollect = std::chrono::steady_clock::now();
  if (aligned) gCollected.push_back({double(time / 20), ox, oy});
}

SInt32 gProcessors = 8;

// The movie and the run's folders, in a folder of their own that goes when
// the program ends (a 16-bit movie is some 600 MB).
struct Scene {
  std::string dir, moviePath;
  std::unique_ptr<LuckyImagingMovie> movie;
  bool ready = false;

  Scene(bool eightBit, UInt32 frames) {
    char tmpl[] = "/tmp/skyloom-bench-stack-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    movie = std::make_unique<LuckyImagingMovie>(
        skyloom::test::LuckyMovieSpec{kWidth, kHeight, frames, !eightBit, 5});
    moviePath = dir + "/lucky.mov";
    ready = movie->Write(moviePath) && onDisk(moviePath);
  }
  // The movie's pages written back now: left dirty, the kernel would write
  // them out half a minute later, in the middle of the timed runs.
  static bool onDisk(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return synced;
  }
  ~Scene() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
};
Scene& TheScene(bool eightBit) {
  if (eightBit) {
    static Scene eight(true, kFrames);
    return eight;
  }
  static Scene sixteen(false, kFrames);
  return sixteen;
}
// The first kShortFrames frames of the 16-bit movie (a frame is made from
// the seed and its number alone).
Scene& TheShortScene() {
  static Scene short16(false, kShortFrames);
  return short16;
}

std::string gConfigDir;  // the rig's configuration folder

// "STAK" on the movie with preset 2 into a new folder, from preferences
// that remember none; the run's seconds, or -2 when the command did not
// start. `pass`: the seconds until the first frame was collected.
double stackOnce(const Scene& scene, const std::string& output, double* pass) {
  mkdir(output.c_str(), 0700);
  SkyloomPreferencesForgetAll();
  SkyloomNavForgetLocations();
  fs::remove(gConfigDir + "/" kMyAlignPrefDomain ".plist");
  gCollected.clear();
  gFirstCollect = {};
  {
    skyloom::ui::ScriptedUser user;
    nav::Choose(user, {scene.moviePath});
    nav::Choose(user, {output});
    user.ChooseItem(FOUR_CHAR_CODE("PSET"), 0, 2, "StackAlign");
    user.ClickOK("StackAlign");
    if (myAlignAndStackMovies() != noErr || !user.Errors().empty() || user.Pending() != 0) return -2;
  }
  skyloom::ui::ScriptedUser idle;  // answers nothing: the loop ends with the run
  const auto start = std::chrono::steady_clock::now();
  RunApplicationEventLoop();
  *pass = std::chrono::duration<double>(gFirstCollect - start).count();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double loadAverage() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The application's resources, menu bar, configuration folder and
// processor count for the runs, in `dir`, for the life of the object; empty
// `failure` when all went well.
struct Rig {
  std::string failure;
  explicit Rig(const std::string& dir) {
    skyloom::ui::SetResourceDirectory(dir);
    skyloom::ui::ResetModel();
    const std::string src = SKYLOOM_SOURCE_DIR;
    fs::remove(dir + "/ORX_DCAM.nib");
    fs::remove(dir + "/Localizable.strings");
    if (symlink((src + "/resources/ORX_DCAM.nib").c_str(), (dir + "/ORX_DCAM.nib").c_str()) != 0 ||
        symlink((src + "/resources/Localizable.strings").c_str(), (dir + "/Localizable.strings").c_str()) != 0) {
      failure = "no resources";
      return;
    }
    gConfigDir = dir + "/config";
    mkdir(gConfigDir.c_str(), 0700);
    SkyloomSetConfigurationDirectory(gConfigDir.c_str());
    IBNibRef nib = nullptr;
    if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr || SetMenuBarFromNib(nib, CFSTR("MainMenu")) != noErr) {
      failure = "no menu bar";
      return;
    }
    DisposeNibReference(nib);
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
      *response = gProcessors;
      return noErr;
    });
    mySetAreaCollectHook(collect);
  }
  ~Rig() {
    mySetAreaCollectHook(nullptr);
    SkyloomSetGestaltResponder(nullptr);
    skyloom::ui::ResetModel();
    SkyloomPreferencesForgetAll();
    SkyloomSetConfigurationDirectory(nullptr);
    skyloom::ui::SetResourceDirectory("");
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

void stackLuckyMovie(benchmark::State& state, bool eightBit) {
  Scene& scene = TheScene(eightBit);
  if (!scene.ready) {
    state.SkipWithError("the movie could not be made");
    return;
  }
  std::unique_ptr<Rig> rig = std::make_unique<Rig>(scene.dir);
  if (!rig->failure.empty()) {
    state.SkipWithError(rig->failure.c_str());
    return;
  }

  double seconds8 = 0, seconds1 = 0, pass8 = 0, pass1 = 0, loadBefore = 0, loadAfter = 0;
  std::string output8;
  std::vector<std::array<double, 3>> collected8;
  int run = 0;
  for (auto _ : state) {
    loadBefore += loadAverage();
    ++run;
    gProcessors = 8;
    output8 = scene.dir + "/out8-" + std::to_string(run);
    double p8 = 0, p1 = 0;
    const double s8 = stackOnce(scene, output8, &p8);
    collected8 = gCollected;
    double s1 = -1;
    {
      OneCore pin;
      gProcessors = 1;
      if (pin.pinned) s1 = stackOnce(scene, scene.dir + "/out1-" + std::to_string(run), &p1);
    }
    loadAfter += loadAverage();
    if (s8 <= 0 || s1 <= 0) {
      state.SkipWithError(s1 == -1 ? "could not pin the run to one core" : "the command did not start");
      break;
    }
    seconds8 += s8;
    seconds1 += s1;
    pass8 += p8;
    pass1 += p1;
    state.SetIterationTime(s8 + s1);
  }
  rig.reset();
  if (state.error_occurred() || run == 0) return;

  const double frames = double(run) * kFrames;
  const double fps8 = frames / seconds8, fps1 = frames / seconds1;
  state.SetItemsProcessed(int64_t(2 * run) * kFrames);
  state.counters["frames/s_8"] = fps8;
  state.counters["frames/s_1"] = fps1;
  state.counters["speedup"] = fps8 / fps1;
  state.counters["load_before"] = loadBefore / run;
  state.counters["load_after"] = loadAfter / run;
  state.counters["pass_share_8"] = pass8 / seconds8;  // of the run before the first frame is collected
  state.counters["pass_share_1"] = pass1 / seconds1;

  // What the last 8-processor run made of the movie.
  if (collected8.empty()) {
    state.SkipWithError("nothing was stacked");
    return;
  }
  std::string stackPath;
  for (const auto& e : fs::directory_iterator(output8))
    if (e.path().filename().string().rfind("Movie Stack Log ", 0) != 0) stackPath = e.path().string();
  uint32_t iw = 0, ih = 0;
  uint16_t spp = 0;
  const std::vector<uint16_t> stack = skyloom::test::ReadTIFF16(stackPath, &iw, &ih, &spp);
  if (stack.empty() || spp != 1) {
    state.SkipWithError("no stack was written");
    return;
  }
  const skyloom::test::LuckyStackMeasure m =
      skyloom::test::MeasureLuckyStack(*scene.movie, scene.moviePath, collected8, stack, iw);
  state.counters["stacked"] = double(collected8.size());
  state.counters["registration_max_px"] = m.maxError;
  state.counters["registration_rms_px"] = m.rmsError;
  state.counters["psnr_dB"] = m.psnr;
  state.counters["psnr_ideal_dB"] = m.idealPSNR;

  // The figures stay in view when a floor fails the run.
  std::fprintf(stderr,
               "%s: %.1f frames/s with 8 processors, %.1f pinned to one core: %.2f x; load %.2f before, %.2f "
               "after; sharpness pass %.0f %% of the run with 8, %.0f %% on one; %zu stacked, registration %.3f "
               "px at most, PSNR %.3f dB (ideal %.3f)\n",
               eightBit ? "8-bit" : "16-bit", fps8, fps1, fps8 / fps1, loadBefore / run, loadAfter / run,
               100 * pass8 / seconds8, 100 * pass1 / seconds1,
               collected8.size(), m.maxError, m.psnr, m.idealPSNR);
  if (fps8 < kFloor8)
    state.SkipWithError(("below 510 frames a second with 8 processors: " + std::to_string(fps8)).c_str());
  else if (fps8 / fps1 < kSpeedup)
    state.SkipWithError(("8 processors are only " + std::to_string(fps8 / fps1) + " times one core").c_str());
}
void BM_StackLuckyMovie(benchmark::State& state) { stackLuckyMovie(state, false); }
void BM_StackLuckyMovie8Bit(benchmark::State& state) { stackLuckyMovie(state, true); }
BENCHMARK(BM_StackLuckyMovie)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_StackLuckyMovie8Bit)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StackShortMovie(benchmark::State& state) {
  Scene& full = TheScene(false);
  Scene& part = TheShortScene();
  if (!full.ready || !part.ready) {
    state.SkipWithError("the movies could not be made");
    return;
  }
  std::unique_ptr<Rig> rig = std::make_unique<Rig>(full.dir);
  if (!rig->failure.empty()) {
    state.SkipWithError(rig->failure.c_str());
    return;
  }
  gProcessors = 8;
  mySetCpuPathLimit(MyCpuPath(state.range(0)));
  const MyCpuPath path = myCpuPath();
  std::vector<double> longRuns, shortRuns;
  double loadBefore = 0, loadAfter = 0;
  int run = 0;
  for (auto _ : state) {
    loadBefore += loadAverage();
    ++run;
    double pass = 0;
    const double l = stackOnce(full, full.dir + "/long-" + std::to_string(run), &pass);
    const double s = stackOnce(part, part.dir + "/short-" + std::to_string(run), &pass);
    loadAfter += loadAverage();
    if (l <= 0 || s <= 0) {
      state.SkipWithError("the command did not start");
      break;
    }
    longRuns.push_back(l);
    shortRuns.push_back(s);
    state.SetIterationTime(l + s);
  }
  rig.reset();
  mySetCpuPathLimit(kMyCpuPathAVX512);
  if (state.error_occurred() || run == 0) return;
  const double fpsLong = kFrames / median(longRuns), fpsShort = kShortFrames / median(shortRuns);
  state.SetItemsProcessed(int64_t(run) * (kFrames + kShortFrames));
  state.counters["frames/s_1000"] = fpsLong;
  state.counters["frames/s_200"] = fpsShort;
  state.counters["short_vs_long"] = fpsShort / fpsLong;
  state.counters["load_before"] = loadBefore / run;
  state.counters["load_after"] = loadAfter / run;
  state.counters["path"] = double(path);
  std::fprintf(stderr,
               "path %d: 200 frames: %.1f frames/s (%.3f s), 1,000 frames: %.1f frames/s (%.3f s): %.3f; load %.2f "
               "before, %.2f after\n",
               int(path), fpsShort, median(shortRuns), fpsLong, median(longRuns), fpsShort / fpsLong,
               loadBefore / run, loadAfter / run);
  if (fpsShort / fpsLong < kShortFloor)
    state.SkipWithError(("200 frames reach only " + std::to_string(fpsShort / fpsLong) +
                         " of the frames a second of 1,000").c_str());
}
BENCHMARK(BM_StackShortMovie)
    ->Arg(kMyCpuPathAVX2)
    ->Arg(kMyCpuPathAVX512)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(61);

}  // namespace
BENCHMARK_MAIN();
