// Automatic star photometry on a 4000 x 3000 plane.
// Floors: the threshold preview (redrawn on every arrow step) at least
// 500 MP/s; the star search's mask and run passes at least 200 MP/s with half
// the samples above the cut-off; the measuring pass of 2000 stars of FWHM 3
// at most 0.2 s on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "photometry/AutoPhotometry.h"

namespace {

constexpr UInt32 kW = 4000, kH = 3000;

std::vector<UInt16> Noise(UInt32 w, UInt32 h) {
  std::vector<UInt16> p(size_t(w) * h + 32);
  UInt32 s = 12345;
  for (auto& v : p) {
    s = s * 1664525u + 1013904223u;
    v = UInt16(s >> 16);
  }
  return p;
}

void BM_ThresholdPreview(benchmark::State& state) {
  const std::vector<UInt16> plane = Noise(kW, kH);
  std::vector<UInt8> out(size_t(kW) * kH * 4 + 64);
  const SInt32 mode = SInt32(state.range(0));
  for (auto _ : state) {
    myThresholdARGB32(plane.data(), out.data(), kW, kH, 128, mode);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_ThresholdPreview)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Half the samples above the cut-off, as vertical stripes two columns wide:
// 1000 runs a row, every one followed to the bottom and dropped there, so
// the object pass only walks runs and the time is the mask and run passes'.
void BM_StarSearchPasses(benchmark::State& state) {
  std::vector<UInt16> plane(size_t(kW) * kH + 32);
  for (UInt32 y = 0; y < kH; ++y)
    for (UInt32 x = 0; x < kW; ++x) plane[size_t(y) * kW + x] = (x & 2) ? 0xC000 : 0x1000;
  auto r = std::make_unique<MyAutoPhotomDataStruct>();
  r->mKind = kAutoPhotomTag;
  r->mWidth = kW;
  r->mHeight = kH;
  r->mMono16FramePtr = plane.data();
  r->mCutOff = 0x80;
  for (auto _ : state) {
    myAutoPhotomFindStars(r.get());
    benchmark::DoNotOptimize(r->mObjectCount);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_StarSearchPasses)->Unit(benchmark::kMillisecond);

// The same search on a noisy plane: runs of every length and a great many
// small objects, each centred and measured (no floor: a picture of stars is
// far from this).
void BM_StarSearchNoise(benchmark::State& state) {
  std::vector<UInt16> plane = Noise(kW, kH);
  auto r = std::make_unique<MyAutoPhotomDataStruct>();
  r->mKind = kAutoPhotomTag;
  r->mWidth = kW;
  r->mHeight = kH;
  r->mMono16FramePtr = plane.data();
  r->mCutOff = 0x7F;
  for (auto _ : state) {
    myAutoPhotomFindStars(r.get());
    benchmark::DoNotOptimize(r->mObjectCount);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_StarSearchNoise)->Unit(benchmark::kMillisecond);

// 2000 stars of FWHM 3 on a textured sky, found once, measured each time.
void BM_MeasuringPass(benchmark::State& state) {
  constexpr UInt32 W = 2000, H = 1200;
  std::vector<UInt16> plane(size_t(W) * H + 32);
  for (UInt32 y = 0; y < H; ++y)
    for (UInt32 x = 0; x < W; ++x) plane[size_t(y) * W + x] = UInt16(1000 + (x * 7 + y * 13) % 7);
  const double s = 3.0 / 2.3548;
  for (UInt32 k = 0; k < 2000; ++k) {
    const int cx = 20 + int(k % 50) * 39, cy = 20 + int(k / 50) * 29;
    for (int y = cy - 6; y <= cy + 6; ++y)
      for (int x = cx - 6; x <= cx + 6; ++x) {
        const double d2 = double((x - cx) * (x - cx) + (y - cy) * (y - cy));
        plane[size_t(y) * W + size_t(x)] += UInt16(8000 * std::exp(-d2 / (2 * s * s)));
      }
  }
  auto r = std::make_unique<MyAutoPhotomDataStruct>();
  r->mKind = kAutoPhotomTag;
  r->mWidth = W;
  r->mHeight = H;
  r->mMono16FramePtr = plane.data();
  r->mCutOff = 6;
  r->mFWHMMultiplier = 1.5f;
  myAutoPhotomFindStars(r.get());
  r->mConstantSet = 1;
  r->mConstX = r->mObjects[0].x;
  r->mConstY = r->mObjects[0].y;
  r->mConstFWHM = r->mObjects[0].fwhm;
  r->mConstMagnitude = 10.0f;
  const std::vector<MyAutoPhotomObject> found(r->mObjects, r->mObjects + r->mObjectCount);
  FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::copy(found.begin(), found.end(), r->mObjects);
    myFindAllStarObjects(r.get(), sink);
  }
  std::fclose(sink);
  state.counters["stars"] = double(found.size());
}
BENCHMARK(BM_MeasuringPass)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
