// Camera frames to the ARGB32 preview through the display converter, in MP/s
// (the "pixels" counter: 1.25G/s is 1250 MP/s): Mono8, raw Bayer 8-bit in
// each quality and as grey, 12-bit grey and Bayer frames (unpacked first),
// 16-bit grey and Bayer, RGB24 and RGB48, and the YUV layouts, at 640x480
// and 1280x960.
//
// BM_Raw16VersusRaw8HQ rows convert a 16-bit and an 8-bit raw Bayer frame of
// the same size in high quality alternately, on one core, for each
// instruction-set path the kernels may take (path 1 SSE2, 2 AVX2, 3 the
// host's widest; "path" is the one the demosaic took). "vs_8bit" is the
// 8-bit frame's median time over the 16-bit frame's, "ms_16bit" the 16-bit
// frame's median time. Ceiling, on the AVX2 and widest paths: a 1280x960 16-bit
// frame in under 20 ms, so that a 16-bit camera previewed in high quality
// keeps its frame rate; a row above it ends with an error. (The 16-bit rule
// runs in 32-bit lanes, the 8-bit one in 16-bit lanes, so a 16-bit frame
// takes about twice the time of an 8-bit one on any path.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "media/RawFrameConversion.h"
#include "platform/kernels/BayerDemosaic.h"
#include "platform/kernels/CpuPaths.h"

namespace {

MyDCAMCameraStruct* benchCamera() {
  static MyDCAMCameraStruct camera{};
  return &camera;
}

void BM_RawFrameToARGB32(benchmark::State& state, const char* code, UInt32 bits) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1));
  std::vector<unsigned char> src(size_t(w) * h * 6);
  std::mt19937 rng(42);
  for (auto& b : src) b = (unsigned char)rng();
  std::vector<unsigned char> dst(size_t(w) * h * 4);
  const UInt32 fourcc = (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
                        (UInt32(UInt8(code[2])) << 8) | UInt8(code[3]);
  for (auto _ : state) {
    if (ORXDCAMConvertRawFrameToARGB32(benchCamera(), src.data(), w, h, fourcc, bits, dst.data(), w * 4) != 0)
      state.SkipWithError("conversion refused");
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["pixels"] =
      benchmark::Counter(double(w) * h * double(state.iterations()), benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1280, 960})->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Mono8, "raw ", 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Mono12, "raw ", 12)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Mono16, "raw ", 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, RGB24, "raw ", 24)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, RGB48, "raw ", 48)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw8_LQ, "blRG", 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw8_MQ, "bmRG", 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw8_HQ, "bhRG", 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw8_Grey, "mmRG", 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw12_MQ, "bmRG", 12)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw16_MQ, "bmRG", 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, Raw16_HQ, "bhRG", 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, YUV444, "v308", 24)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, YUV422, "2vuy", 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RawFrameToARGB32, YUV411, "Y411", 12)->Apply(sizes);

// Args: width, height and the widest path the kernels may take.
void BM_Raw16VersusRaw8HQ(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1));
  const MyCpuPath limit = MyCpuPath(state.range(2));
  std::vector<unsigned char> src16(size_t(w) * h * 2), src8(size_t(w) * h);
  std::mt19937 rng(42);
  for (auto& b : src16) b = (unsigned char)rng();
  for (auto& b : src8) b = (unsigned char)rng();
  std::vector<unsigned char> dst(size_t(w) * h * 4);
  const UInt32 code = FOUR_CHAR_CODE("bhRG");
  mySetCpuPathLimit(limit);
  std::vector<double> t16, t8;
  for (auto _ : state) {
    const double a = benchThreadSeconds();
    if (ORXDCAMConvertRawFrameToARGB32(benchCamera(), src16.data(), w, h, code, 16, dst.data(), w * 4) != 0)
      state.SkipWithError("conversion refused");
    benchmark::ClobberMemory();
    const double b = benchThreadSeconds();
    if (ORXDCAMConvertRawFrameToARGB32(benchCamera(), src8.data(), w, h, code, 8, dst.data(), w * 4) != 0)
      state.SkipWithError("conversion refused");
    benchmark::ClobberMemory();
    const double c = benchThreadSeconds();
    t16.push_back(b - a);
    t8.push_back(c - b);
    state.SetIterationTime(t16.back());
  }
  state.counters["path"] = double(myBayerHQCpuPath());
  mySetCpuPathLimit(kMyCpuPathAVX512);
  std::sort(t16.begin(), t16.end());
  std::sort(t8.begin(), t8.end());
  const double m16 = t16[t16.size() / 2], m8 = t8[t8.size() / 2];
  const double ratio = m16 > 0 ? m8 / m16 : 0;
  state.counters["vs_8bit"] = ratio;
  state.counters["ms_16bit"] = m16 * 1e3;
  state.counters["MP/s_16bit"] = m16 > 0 ? double(w) * h / m16 / 1e6 : 0;
  state.counters["MP/s_8bit"] = m8 > 0 ? double(w) * h / m8 / 1e6 : 0;
  const double ceilingMs = 20.0 * double(w) * h / (1280.0 * 960.0);
  if (limit >= kMyCpuPathAVX2 && myHostCpuPath() >= kMyCpuPathAVX2 && m16 * 1e3 > ceilingMs)
    state.SkipWithError(("above the ceiling of " + std::to_string(ceilingMs) + " ms a 16-bit frame: " +
                         std::to_string(m16 * 1e3) + " ms on path " + std::to_string(int(myBayerHQCpuPath())))
                            .c_str());
}
BENCHMARK(BM_Raw16VersusRaw8HQ)
    ->ArgNames({"w", "h", "path"})
    ->ArgsProduct({{640}, {480}, {kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512}})
    ->ArgsProduct({{1280}, {960}, {kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512}})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
