// The whole per-frame road on the delivery thread, with every step switched
// on: dark, flat, gamma, invert, both flips, FWHM/HFD, sharpness, histogram
// and stretch, the brightness monitor, the recorder call (a no-op recorder:
// the recorder's own cost is bench_movie_recorder's), the grab copy and the
// ARGB32 preview, on frames that arrive cold (a ring larger than the caches).
// Ceilings, on one core: 640 x 480 8-bit at most 4 ms a frame (240 fps in
// one core, 60 fps in a quarter of one: the Time column is ms a frame);
// 1280 x 960 16-bit Bayer at most 10 ms a frame on a star field, a dark frame
// and an over-exposed one (a 30 fps camera leaves 33 ms); "ms/frame" is the
// median, and a row above its ceiling ends with an error, giving it. The 12-bit widening
// at least 1 GB/s of packed input. "allocs/frame" counts malloc calls inside
// the timed loop and must stay 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/FramePipeline.h"
#include "bench/ThreadClock.h"
#include "pixel/FlatField.h"

// Every malloc of the process is counted (operator new goes through it);
// glibc's own allocator does the work.
namespace {
std::atomic<long> gNews{0};
}
extern "C" void* __libc_malloc(size_t n);
extern "C" void* malloc(size_t n) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

OSErr NoRecorder(MyMovieRecorderStruct*, const void*, double) { return 0; }

// The ring of arriving frames: several times the last-level cache of a
// desktop processor.
constexpr size_t kRingBytes = size_t(256) << 20;

// What the frames show: a star field, a dark frame (a few counts of noise,
// nothing to measure) and an over-exposed disc (a planet, a bright star)
// whose saturated core is 160 pixels across on a dim sky: the FWHM/HFD
// measurement's largest disc and longest half-flux search.
enum FrameKind { kSky = 0, kDark = 1, kSaturated = 2 };

template <typename T>
std::vector<T> skyFrame(UInt32 w, UInt32 h, UInt32 scale, FrameKind kind = kSky) {
  std::vector<T> f(size_t(w) * h);
  UInt32 seed = 12345;
  for (UInt32 y = 0; y < h; ++y)
    for (UInt32 x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      UInt32 v = 30 + (x + y) / 16 % 40 + ((seed >> 16) & 7);
      if (x > w / 2 - 3 && x < w / 2 + 3 && y > h / 2 - 3 && y < h / 2 + 3) v = 200;  // a star
      if (kind == kDark) v = (seed >> 16) & 7;
      UInt64 s = UInt64(v) * scale;
      if (kind == kSaturated) {
        const double dx = double(x) - 0.55 * w, dy = double(y) - 0.5 * h;
        if (dx * dx + dy * dy < 80.0 * 80.0) s = ~UInt64(0);
      }
      f[size_t(y) * w + x] = T(s > T(~T(0)) ? T(~T(0)) : s);
    }
  return f;
}

// A record with every step on, and the buffers it points at.
template <typename T>
struct Rig {
  explicit Rig(UInt32 w, UInt32 h, bool bayer) : n(w * h) {
    r = static_cast<MyCameraWindowDataStruct*>(calloc(1, sizeof(MyCameraWindowDataStruct)));
    r->mKind = kMyCameraWindowDataKind;
    r->mWidth = w;
    r->mHeight = h;
    r->mBitsPerPixel = sizeof(T) == 1 ? 8 : 16;
    r->mPixelFormat = FOUR_CHAR_CODE("raw ");
    r->mIsPointGrey = 1;
    r->mRunning = 1;
    r->mFrameRate = 7.5;  // every frame converted
    r->mColourSensor = bayer;
    r->mBayerFormat = bayer ? 1 : 0;
    r->mDisplayFormatItem = bayer ? 2 : 1;
    r->mDisplayFormat = bayer ? FOUR_CHAR_CODE("bmRG") : FOUR_CHAR_CODE("ARGB");
    dark.assign(n, T(2));
    flat.assign(std::max<size_t>(size_t(n) * 4, (myFlatFactorsBlockBytes8Bit(n) + 3) / 4), 0);
    auto* factors = reinterpret_cast<UInt8*>(flat.data());
    for (UInt32 i = 0; i < n; i++) {
      if (sizeof(T) == 1) {
        const FlattenedFrame8Bit k = 65536 + 300;
        memcpy(factors + 4 * i, &k, 4);
      } else {
        const FlattenedFrame16Bit k = 1.005f;
        memcpy(factors + 4 * i, &k, 4);
      }
    }
    lut.resize(sizeof(T) == 1 ? 256 : 65536);
    for (size_t i = 0; i < lut.size(); i++) lut[i] = T(lut.size() - 1 - i);
    stretch.assign(lut.size(), 0);
    hist.assign(3 * 256, 0);
    preview.assign(size_t(n) * 4 + 16, 0);
    row.assign(w * 2 + 32, 0);
    grab.assign(size_t(n) * sizeof(T) + 16, 0);
    values.assign(16, 0.0f);
    times.assign(16, 0.0f);
    r->mUseDarkFrame = 1;
    r->mDarkFrame = dark.data();
    r->mUseFlatFrame = 1;
    r->mFlatFrame = flat.data();
    if (sizeof(T) == 1) {  // the narrow copy after the factors, as the master-flat command builds it
      r->mFlatFrameNarrow = myNarrowFlatFactorsInBlock8Bit(flat.data(), n);
      myCreateNarrowFlatFactors8Bit(reinterpret_cast<const FlattenedFrame8Bit*>(flat.data()), n, r->mFlatFrameNarrow);
    }
    r->mGammaOn = 1;
    r->mGammaLUT = lut.data();
    r->mInvert = 1;
    r->mFlipHorizontal = 1;
    r->mFlipVertical = 1;
    r->mFlipVerticalLinePtr = row.data();
    r->mShowSharpness = 1;
    r->mHistogramOption = 1;
    r->mHistogramR = hist.data();
    r->mHistogramG = hist.data() + 256;
    r->mHistogramB = hist.data() + 512;
    r->mHistogramExpand = 1;
    r->mStretchLUT = stretch.data();
    r->mPleezWaitActive = 1;
    r->mPleezWaitMode = 11;
    r->mBrightnessMonitorOn = 1;
    r->mPleezWaitSum = values.data();
    r->mTrackSamples = times.data();
    r->mTrackSampleCapacity = 16;
    r->mTrackingArea[0] = float(w / 4);
    r->mTrackingArea[1] = float(h / 4);
    r->mTrackingArea[2] = 64;
    r->mTrackingArea[3] = 64;
    r->mRecording = 1;
    r->mMovie = reinterpret_cast<MyMovieRecorderStruct*>(&fakeMovie);
    r->mGrabBuffer = grab.data();
    myStartStopFWHMHFD(r, 1);
    gMyAddMovieFrame = NoRecorder;
  }
  ~Rig() {
    myStartStopFWHMHFD(r, 0);
    gMyAddMovieFrame = nullptr;
    free(r);
  }
  // What the main thread would do between frames, without allocating.
  void Rearm() {
    r->mPleezWaitFramesLeft = 1000000;
    r->mPleezWaitDone = 0;
    r->mTrackSampleCount = 0;
    r->mGrabWanted = 1;
    r->mPreviewReady = 0;
  }
  UInt32 n;
  MyCameraWindowDataStruct* r;
  std::vector<T> dark, lut, stretch;
  std::vector<UInt32> flat, hist;
  std::vector<UInt8> preview, row, grab;
  std::vector<float> values, times;
  int fakeMovie = 0;
};

template <typename T>
void runPipeline(benchmark::State& state, bool bayer, double ceilingMs) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1));
  Rig<T> rig(w, h, bayer);
  rig.r->mPreviewBuffer = rig.preview.data();
  const FrameKind kind = state.range(2) == 1 ? kDark : state.range(2) == 2 ? kSaturated : kSky;
  const std::vector<T> source = skyFrame<T>(w, h, sizeof(T) == 1 ? 1 : 256, kind);
  // Frames arrive as a camera delivers them: each step takes the next frame
  // of a ring far larger than the caches, so it comes from memory as a fresh
  // frame does. The pipeline works in place; a frame is given its samples
  // back once processed, long before the ring comes round to it again.
  const size_t frameSamples = size_t(w) * h;
  const size_t ringFrames = std::max<size_t>(8, kRingBytes / (frameSamples * sizeof(T)));
  std::vector<T> ring(frameSamples * ringFrames);
  for (size_t f = 0; f < ringFrames; ++f)
    std::memcpy(ring.data() + f * frameSamples, source.data(), frameSamples * sizeof(T));
  size_t next = 0;
  long news = 0;
  std::vector<double> times;
  for (auto _ : state) {
    T* frame = ring.data() + next * frameSamples;
    rig.Rearm();
    const long before = gNews.load();
    const auto a = benchThreadSeconds();
    if constexpr (sizeof(T) == 1)
      myProcessFrame8Bit(rig.r, frame, 1.0, 1.0);
    else
      myProcessFrame16Bit(rig.r, frame, 1.0, 1.0);
    benchmark::ClobberMemory();
    const auto b = benchThreadSeconds();
    news += gNews.load() - before;
    times.push_back((b - a));
    state.SetIterationTime(times.back());
    std::memcpy(frame, source.data(), frameSamples * sizeof(T));
    next = (next + 1) % ringFrames;
  }
  std::sort(times.begin(), times.end());
  const double ms = times.empty() ? 0.0 : times[times.size() / 2] * 1e3;
  state.counters["MP/s"] = benchmark::Counter(w * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms/frame"] = ms;
  state.counters["allocs/frame"] = double(news) / double(state.iterations());
  // 0: the measurement gave up on the frame.
  state.counters["FWHM"] = rig.r->mFWHMFound;
  state.counters["HFD"] = rig.r->mHFDFound;
  if (ms > ceilingMs)
    state.SkipWithError(("above the ceiling of " + std::to_string(ceilingMs) + " ms a frame: median " +
                         std::to_string(ms) + " ms")
                            .c_str());
}

void BM_Pipeline8BitMono(benchmark::State& state) { runPipeline<UInt8>(state, false, 4.0); }
BENCHMARK(BM_Pipeline8BitMono)->Args({640, 480, kSky})->Unit(benchmark::kMillisecond)->UseManualTime();

// Args: width, height, frame kind (0 star field, 1 dark, 2 over-exposed).
void BM_Pipeline16BitBayer(benchmark::State& state) { runPipeline<UInt16>(state, true, 10.0); }
BENCHMARK(BM_Pipeline16BitBayer)
    ->Args({1280, 960, kSky})
    ->Args({1280, 960, kDark})
    ->Args({1280, 960, kSaturated})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The 12-bit road: callback widening into the work buffer, then the 16-bit
// pipeline, through myDisplayCallback.
void BM_Callback12Bit(benchmark::State& state) {
  const UInt32 w = 1280, h = 960;
  Rig<UInt16> rig(w, h, true);
  rig.r->mBitsPerPixel = 12;
  rig.r->mPreviewBuffer = rig.preview.data();
  std::vector<UInt16> work(size_t(w) * h + 32);
  rig.r->mWorkBuffer = work.data();
  // Packed frames arrive cold, from a ring larger than the caches; the
  // callback only reads them.
  const size_t packedBytes = size_t(w) * h * 3 / 2;
  const size_t ringFrames = std::max<size_t>(8, kRingBytes / packedBytes);
  std::vector<UInt8> packed(packedBytes * ringFrames);
  for (size_t i = 0; i < packed.size(); i++) packed[i] = UInt8(i % packedBytes * 7);
  size_t next = 0;
  for (auto _ : state) {
    rig.Rearm();
    myDisplayCallback(w, h, UInt32(packedBytes), packed.data() + next * packedBytes, rig.r, 1.0, 1.0);
    benchmark::ClobberMemory();
    next = (next + 1) % ringFrames;
  }
}
BENCHMARK(BM_Callback12Bit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Widening alone; bytes are the packed input.
void BM_Widen12Bit(benchmark::State& state) {
  const UInt32 n = UInt32(state.range(0)) * UInt32(state.range(1));
  std::vector<UInt8> packed(size_t(n) * 3 / 2);
  for (size_t i = 0; i < packed.size(); i++) packed[i] = UInt8(i * 13);
  std::vector<UInt16> out(n);
  for (auto _ : state) {
    myWiden12BitFrame(packed.data(), out.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
}
BENCHMARK(BM_Widen12Bit)->Args({1280, 960})->Args({641, 480});

}  // namespace

BENCHMARK_MAIN();
