// Record Movie's click to the first frame the recording holds.
//
// The control window's start path (mySetUpRecordMovie) runs on this thread, a
// "click", while a delivery thread hands the recorder a 640 x 480 Mono8 frame
// every 1/240 s as the frame pipeline does while recording (it looks at
// mRecording and mMovie before each frame). Per run:
//   click_to_first_frame_ms  from the click to the delivery of the first
//                            frame the movie holds (the first frame taken is
//                            the movie's time origin, so about one frame
//                            period is the least it can be)
//   frames_after_click       frames delivered between the click and that one
//   main_thread_ms           how long the click held this thread
//   prepared_ms              from the click until the writer had the movie's
//                            reserve and note made (frames wait in the ring
//                            until then)
// Counters give the median and the largest of the runs; a median above
// 100 ms from the click to the first frame held ends the row with an error.
// Arg 1 runs twice as many busy processes as cores beside it. "cpu_path" is
// the vector path the host's kernels take (0 plain, 1 SSE2, 2 AVX2,
// 3 AVX-512).
// Movies go where RecordingBench.h says.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingBench.h"
#include "app/FrameGrabs.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieRecorder.h"
#include "platform/coreservices/Files.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/mach/Mach.h"
#include "records/CameraWindowData.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFps = 240.0;
constexpr UInt32 kWidth = 640, kHeight = 480;

struct Folder : BenchFolder {
  Folder() : BenchFolder("skyloom-bench-start") {}
};

using BusyLoad = BenchBusyLoad;

// The camera record as the start path reads it: the camera's mode, a save
// folder known, names by counter, no capture log, no window.
MyCameraWindowDataStruct* makeRecord(const Folder& folder) {
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  auto* r = static_cast<MyCameraWindowDataStruct*>(std::calloc(1, sizeof(MyCameraWindowDataStruct)));
  r->mCameraHandle = camera;
  r->mWidth = kWidth;
  r->mHeight = kHeight;
  r->mBitsPerPixel = 8;
  r->mPixelFormat = FOUR_CHAR_CODE("raw ");
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  r->mFrameRate = kFps;
  r->mExposureMS = 1000.0 / kFps;
  r->mFileNaming = 3;
  r->mDefaultFolderValid = 1;
  r->mDefaultFolderVRefNum = folder.volume;
  r->mDefaultFolderDirID = folder.dirID;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ClickToFirstFrame(benchmark::State& state) {
  static Folder folder;
  const unsigned busy = state.range(0) ? 2 * std::max(1u, std::thread::hardware_concurrency()) : 0;
  MyCameraWindowDataStruct* r = makeRecord(folder);
  std::vector<UInt8> frame(size_t(kWidth) * kHeight, 0x40);
  std::vector<double> firstFrame, framesAfter, mainThread, prepared;
  BusyLoad load(busy);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{-1}, firstHeld{-1};
    std::atomic<Clock::rep> firstHeldAt{0};
    std::thread delivery([&] {
      SkyloomRequestTimeConstraintMs(5.0, 2.0, 5.0);  // as the camera's delivery thread asks
      const Clock::time_point start = Clock::now();
      for (long i = 0; !stop.load(); ++i) {
        const Clock::time_point at = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(double(i) / kFps));
        std::this_thread::sleep_until(at);
        delivered.store(i);
        if (std::atomic_ref<UInt8>(r->mRecording).load() != 1) continue;
        MyMovieRecorderStruct* movie = std::atomic_ref<MyMovieRecorderStruct*>(r->mMovie).load();
        if (movie == nullptr) continue;
        ORXDCAMAddMovieFrame(movie, frame.data(), 1.0 + 1000.0 * double(i) / kFps);
        if (firstHeld.load() < 0) {
          MyMovieRecorderStats s;
          myMovieRecorderGetStats(movie, &s);
          if (s.framesQueued > 0) {
            firstHeldAt.store(Clock::now().time_since_epoch().count());
            firstHeld.store(i);
          }
        }
      }
    });
    while (delivered.load() < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long atClick = delivered.load();
    const Clock::time_point click = Clock::now();
    if (mySetUpRecordMovie(r) != noErr) {
      stop = true;
      delivery.join();
      state.SkipWithError("the recording did not start");
      break;
    }
    const Clock::time_point back = Clock::now();
    MyMovieRecorderStruct* movie = r->mMovie;
    OSErr prep = noErr;
    while (!myMovieRecorderPrepared(movie, &prep)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Clock::time_point ready = Clock::now();
    for (int i = 0; i < 20000 && firstHeld.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    delivery.join();
    if (firstHeld.load() < 0 || prep != noErr) {
      state.SkipWithError("no frame was recorded");
      break;
    }
    firstFrame.push_back(ms(Clock::time_point(Clock::duration(firstHeldAt.load())) - click));
    framesAfter.push_back(double(firstHeld.load() - atClick));
    mainThread.push_back(ms(back - click));
    prepared.push_back(ms(ready - click));
    myStopRecordMovie(r);
    for (const auto& e : std::filesystem::directory_iterator(folder.dir))
      if (e.path().extension() == ".mov") std::filesystem::remove(e.path());
  }
  state.counters["click_to_first_frame_ms"] = median(firstFrame);
  state.counters["click_to_first_frame_ms_max"] =
      firstFrame.empty() ? 0 : *std::max_element(firstFrame.begin(), firstFrame.end());
  state.counters["frames_after_click"] = median(framesAfter);
  state.counters["frames_after_click_max"] =
      framesAfter.empty() ? 0 : *std::max_element(framesAfter.begin(), framesAfter.end());
  state.counters["main_thread_ms"] = median(mainThread);
  state.counters["main_thread_ms_max"] =
      mainThread.empty() ? 0 : *std::max_element(mainThread.begin(), mainThread.end());
  state.counters["prepared_ms"] = median(prepared);
  state.counters["prepared_ms_max"] = prepared.empty() ? 0 : *std::max_element(prepared.begin(), prepared.end());
  state.counters["cpu_path"] = double(myHostCpuPath());
  // The goal: the recording holds the frame the camera delivered within
  // 100 ms of the click, judged on the median run.
  if (!firstFrame.empty() && median(firstFrame) > 100.0)
    state.SkipWithError(("above the ceiling of 100 ms from the click to the first frame held: median " +
                         std::to_string(median(firstFrame)) + " ms")
                            .c_str());
  std::free(r->mCameraHandle);
  std::free(r);
}

}  // namespace

// Arg: 0 idle, 1 beside twice as many busy processes as cores.
BENCHMARK(BM_ClickToFirstFrame)->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
