// Mono8 measuring and filtering on 640 x 480 frames: the coarse-to-fine star
// search (microseconds per call on a star field), the 3 x 3 blur and the
// thresholded sharpen (megapixels per second), the histogram, the noise
// figure and the RGB48 frame's Mono8 image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "pixel/Centroids.h"
#include "pixel/FrameNoise.h"
#include "pixel/MonoConversions.h"
#include "pixel/StarProfile.h"
#include "platform/kernels/CpuPaths.h"

namespace {

constexpr UInt32 kW = 640, kH = 480;

// Sky of 20 with a little noise and a few Gaussian stars, one bright.
std::vector<UInt8> starField() {
  std::vector<UInt8> f(size_t(kW) * kH);
  UInt32 s = 99;
  for (auto& p : f) {
    s = s * 1664525u + 1013904223u;
    p = UInt8(20 + (s >> 29));
  }
  const struct { double x, y, peak, sigma; } stars[] = {
      {412.3, 301.7, 220, 2.0}, {120.5, 80.2, 90, 1.5}, {560.1, 400.9, 120, 1.8}, {300.0, 240.0, 60, 1.2}};
  for (const auto& st : stars)
    for (int y = int(st.y) - 8; y <= int(st.y) + 8; ++y)
      for (int x = int(st.x) - 8; x <= int(st.x) + 8; ++x) {
        const double r2 = (x - st.x) * (x - st.x) + (y - st.y) * (y - st.y);
        const double v = f[size_t(y) * kW + x] + st.peak * std::exp(-r2 / (2 * st.sigma * st.sigma));
        f[size_t(y) * kW + x] = UInt8(v > 255 ? 255 : v);
      }
  return f;
}

void BM_CoarseToFineSubCentroids(benchmark::State& state) {
  const std::vector<UInt8> f = starField();
  for (auto _ : state) {
    float cx, cy;
    UInt32 bw, bh;
    myCalcMultipleImageSubCentroids(f.data(), kW, kH, kW, 40, 0, 0, &cx, &cy, &bw, &bh);
    benchmark::DoNotOptimize(cx);
  }
}
BENCHMARK(BM_CoarseToFineSubCentroids)->Unit(benchmark::kMicrosecond);

void BM_CoarseToFineDelta(benchmark::State& state) {
  const std::vector<UInt8> f = starField();
  for (auto _ : state) {
    float cx, cy;
    UInt32 bw, bh;
    myCalcDeltaMultipleCentroids(f.data(), kW, kH, kW, 20, 1, &cx, &cy, &bw, &bh);
    benchmark::DoNotOptimize(cx);
  }
}
BENCHMARK(BM_CoarseToFineDelta)->Unit(benchmark::kMicrosecond);

void setPixelRate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(double(state.iterations()) * kW * kH / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_GaussianBlur(benchmark::State& state) {
  const std::vector<UInt8> f = starField();
  std::vector<UInt8> out(f.size());
  for (auto _ : state) {
    my3by3GaussianBlurMono8(f.data(), out.data(), kW, kH, kW);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setPixelRate(state);
}
BENCHMARK(BM_GaussianBlur)->Unit(benchmark::kMicrosecond);

void BM_SharpenThreshold(benchmark::State& state) {
  const SInt32 threshold = SInt32(state.range(0));
  const std::vector<UInt8> f = starField();
  std::vector<UInt8> blurred(f.size()), out(f.size());
  my3by3GaussianBlurMono8(f.data(), blurred.data(), kW, kH, kW);
  for (auto _ : state) {
    my3x3SharpenFilterThresholdMono8(f.data(), blurred.data(), out.data(), kW, kH, kW, 8.0, threshold);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setPixelRate(state);
}
BENCHMARK(BM_SharpenThreshold)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

// A planet's disc on a sky of two values, as the alignment image of a
// lucky-imaging frame shows it.
std::vector<UInt8> planetFrame() {
  std::vector<UInt8> f(size_t(kW) * kH);
  UInt32 s = 7;
  for (UInt32 y = 0; y < kH; ++y)
    for (UInt32 x = 0; x < kW; ++x) {
      s = s * 1664525u + 1013904223u;
      const double dx = double(x) - 320, dy = double(y) - 240;
      f[size_t(y) * kW + x] = UInt8(dx * dx + dy * dy < 100 * 100 ? 90 + (s >> 26) : (s >> 30) == 0 ? 5 : 4);
    }
  return f;
}

// First argument: the star field (0) or the planet (1); second: the widest
// instruction-set path the histogram may take (`path`, the one taken).
void BM_HistogramAndMedian(benchmark::State& state) {
  const std::vector<UInt8> f = state.range(0) == 0 ? starField() : planetFrame();
  mySetCpuPathLimit(MyCpuPath(state.range(1)));
  UInt32 h[256];
  for (auto _ : state) {
    myGetFrequencyMono8(f.data(), h, kW, kH, kW);
    benchmark::DoNotOptimize(myCalcMono8MedianVal(h, 0.5));
  }
  state.counters["path"] = double(myCpuPath());
  mySetCpuPathLimit(kMyCpuPathAVX512);
  setPixelRate(state);
}
BENCHMARK(BM_HistogramAndMedian)
    ->ArgsProduct({{0, 1}, {kMyCpuPathPlain, kMyCpuPathSSE2, kMyCpuPathAVX2}})
    ->Unit(benchmark::kMicrosecond);

// A 640 x 480 RGB48 frame to the Mono8 image the alignment and the
// sharpness measure work on: first argument the channel (1 luma, 3 green,
// the channel of a grey movie), second the widest path it may take.
void BM_RGB48ToMono8(benchmark::State& state) {
  std::vector<UInt16> rgb(size_t(kW) * kH * 3);
  UInt32 s = 5;
  for (UInt16& v : rgb) v = UInt16((s = s * 1664525u + 1013904223u) >> 16);
  std::vector<UInt8> mono(size_t(kW) * kH);
  mySetCpuPathLimit(MyCpuPath(state.range(1)));
  for (auto _ : state) {
    myRGB48PtrToMonoRGB8(rgb.data(), mono.data(), kW, kH, kW, UInt32(state.range(0)));
    benchmark::DoNotOptimize(mono.data());
    benchmark::ClobberMemory();
  }
  state.counters["path"] = double(myCpuPath());
  mySetCpuPathLimit(kMyCpuPathAVX512);
  setPixelRate(state);
}
BENCHMARK(BM_RGB48ToMono8)
    ->ArgsProduct({{kMyChannelLuma, kMyChannelGreen}, {kMyCpuPathPlain, kMyCpuPathAVX2}})
    ->Unit(benchmark::kMicrosecond);

void BM_SparseFrameNoise(benchmark::State& state) {
  const std::vector<UInt8> f = starField();
  for (auto _ : state) {
    double figure;
    mySIMDNxNCalculateSparseFrameNoise(f.data(), nullptr, 0, 0, kW, kH, kW, 30, 8, 0, 0, &figure);
    benchmark::DoNotOptimize(figure);
  }
  setPixelRate(state);
}
BENCHMARK(BM_SparseFrameNoise)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
