// Frame conversion speed in MP/s: the pixel-layout kernels to ARGB32 and
// every demosaic kernel and quality, at 640x480, 1280x960 and an odd width
// (641x480), 8 and 16 bits.
//
// Target: the bilinear (MQ) demosaic of a 1280x960 8-bit frame to ARGB32 is
// at least as fast as OpenCV's bilinear Bayer-to-BGRA conversion of the same
// frame, both on one thread (BM_OpenCV_BayerToBGRA; the "/threads:default"
// row lets OpenCV use its own thread pool).
//
// BM_HQVersusVNG rows run the high-quality (gradient) kernel of a 1280x960
// frame and OpenCV's VNG demosaic of the same 8-bit frame alternately, both on
// one thread, for each instruction-set path the kernels may take (path 1
// SSE2, 2 AVX2, 3 the host's widest; "path" is the one the kernel took).
// "vs_vng" is VNG's median time over the kernel's. Floors, checked on the
// AVX2 and widest paths: 8-bit samples to ARGB32 at least 1.4 x VNG, 16-bit
// samples to RGB48 at least 0.75 x VNG (VNG itself runs the same code on every
// path). On a machine with AVX2 and no AVX-512 where VNG gives 99 MP/s these
// are 139 and 74 MP/s, above the goals of 110 and 60 MP/s there, and well
// above the kernel's earlier speed on any machine measured (0.74 and 0.46 x
// VNG there, 1.07 and 0.61 x on an AVX-512 machine's AVX2 path), so a return
// to it fails. A row below its floor ends with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/ThreadClock.h"
#include "platform/kernels/BayerDemosaic.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/kernels/PixelFormatKernels.h"

namespace {

std::vector<unsigned char> noise(size_t n) {
  std::mt19937 rng(42);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = (unsigned char)rng();
  return v;
}

void setRate(benchmark::State& state, double pixels) {
  // Printed as pixels=<rate>/s with SI prefixes: 1.25G/s is 1250 MP/s.
  state.counters["pixels"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
}

void applySizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1280, 960})->Args({641, 480})->Unit(benchmark::kMicrosecond);
}

template <BayerDemosaicKernel K, int InBytes, int OutBytes>
void BM_Demosaic(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1));
  const std::vector<unsigned char> src = noise(size_t(w) * h * InBytes);
  std::vector<unsigned char> dst(size_t(w) * h * OutBytes);
  for (auto _ : state) {
    K(src.data(), dst.data(), w * OutBytes, w, h, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setRate(state, double(w) * h);
}

#define DEMOSAIC(K, in, out) BENCHMARK_TEMPLATE(BM_Demosaic, K, in, out)->Name("BM_" #K)->Apply(applySizes)
DEMOSAIC(BayerRGGB8_LQ_ARGB32, 1, 4);
DEMOSAIC(BayerRGGB8_MQ_ARGB32, 1, 4);
DEMOSAIC(BayerGRBG8_MQ_ARGB32, 1, 4);
DEMOSAIC(BayerRGGB8_MONO_ARGB32, 1, 4);
DEMOSAIC(BayerRGGB8_HQ_ARGB32, 1, 4);
DEMOSAIC(BayerRGGB16_LQ_RGB48, 2, 6);
DEMOSAIC(BayerRGGB16_MQ_RGB48, 2, 6);
DEMOSAIC(BayerRGGB16_HQ_RGB48, 2, 6);
DEMOSAIC(BayerRGGB16_MONO_ARGB32, 2, 4);
DEMOSAIC(BayerRGGB16_MONO16, 2, 2);
DEMOSAIC(BayerRGGB16_LQ_ARGB32, 2, 4);
DEMOSAIC(BayerRGGB16_MQ_ARGB32, 2, 4);

void BM_OpenCV_BayerToBGRA(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const bool ownThreads = state.range(2) != 0;
  const int saved = cv::getNumThreads();
  cv::setNumThreads(ownThreads ? -1 : 1);
  const std::vector<unsigned char> src = noise(size_t(w) * h);
  cv::Mat in(h, w, CV_8UC1, const_cast<unsigned char*>(src.data()));
  cv::Mat out(h, w, CV_8UC4);
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_BayerRG2BGRA);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(saved);
  setRate(state, double(w) * h);
}
BENCHMARK(BM_OpenCV_BayerToBGRA)
    ->ArgNames({"w", "h", "threads:default"})
    ->Args({640, 480, 0})
    ->Args({1280, 960, 0})
    ->Args({641, 480, 0})
    ->Args({1280, 960, 1})
    ->Unit(benchmark::kMicrosecond);

// Args: sample bits (8 or 16) and the widest path the kernels may take.
void BM_HQVersusVNG(benchmark::State& state) {
  const int w = 1280, h = 960;
  const int bits = int(state.range(0));
  const MyCpuPath limit = MyCpuPath(state.range(1));
  const int saved = cv::getNumThreads();
  cv::setNumThreads(1);
  const std::vector<unsigned char> src = noise(size_t(w) * h * 2);
  // VNG reads the high bytes of the 16-bit frame as its 8-bit frame.
  std::vector<unsigned char> src8(size_t(w) * h);
  for (size_t i = 0; i < src8.size(); ++i) src8[i] = bits == 8 ? src[i] : src[2 * i + 1];
  cv::Mat in(h, w, CV_8UC1, src8.data());
  cv::Mat out(h, w, CV_8UC3);
  const int outBytes = bits == 8 ? 4 : 6;
  std::vector<unsigned char> dst(size_t(w) * h * outBytes);
  const BayerDemosaicKernel kernel = bits == 8 ? BayerRGGB8_HQ_ARGB32 : BayerRGGB16_HQ_RGB48;
  mySetCpuPathLimit(limit);
  std::vector<double> ours, vng;
  for (auto _ : state) {
    const double a = benchThreadSeconds();
    kernel(bits == 8 ? src8.data() : src.data(), dst.data(), UInt32(w * outBytes), w, h, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    const double b = benchThreadSeconds();
    cv::cvtColor(in, out, cv::COLOR_BayerRG2BGR_VNG);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
    const double c = benchThreadSeconds();
    ours.push_back(b - a);
    vng.push_back(c - b);
    state.SetIterationTime(ours.back());
  }
  state.counters["path"] = double(myBayerHQCpuPath());
  mySetCpuPathLimit(kMyCpuPathAVX512);
  cv::setNumThreads(saved);
  std::sort(ours.begin(), ours.end());
  std::sort(vng.begin(), vng.end());
  const double o = ours[ours.size() / 2], v = vng[vng.size() / 2];
  const double ratio = o > 0 ? v / o : 0;
  state.counters["vs_vng"] = ratio;
  state.counters["MP/s"] = o > 0 ? double(w) * h / o / 1e6 : 0;
  state.counters["vng_MP/s"] = v > 0 ? double(w) * h / v / 1e6 : 0;
  const double floor = bits == 8 ? 1.4 : 0.75;
  if (limit >= kMyCpuPathAVX2 && myHostCpuPath() >= kMyCpuPathAVX2 && ratio < floor)
    state.SkipWithError(("below the floor of " + std::to_string(floor) + " x VNG: vs_vng " + std::to_string(ratio) +
                         " on path " + std::to_string(int(myBayerHQCpuPath()))).c_str());
}
BENCHMARK(BM_HQVersusVNG)
    ->ArgNames({"bits", "path"})
    ->ArgsProduct({{8, 16}, {kMyCpuPathSSE2, kMyCpuPathAVX2, kMyCpuPathAVX512}})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

typedef void (*PlainKernel)(const void*, void*, UInt32, UInt32, UInt32, UInt8, UInt8);

template <PlainKernel K, int NumBytesPer2Px>
void BM_Layout(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1));
  const UInt32 n = UInt32(size_t(w) * h * NumBytesPer2Px / 2);
  const std::vector<unsigned char> src = noise(n);
  std::vector<unsigned char> dst(size_t(w) * h * 4);
  for (auto _ : state) {
    K(src.data(), dst.data(), n, w, 4 * w, 0, 0);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setRate(state, double(w) * h);
}

#define LAYOUT(K, b2) BENCHMARK_TEMPLATE(BM_Layout, K, b2)->Name("BM_" #K)->Apply(applySizes)
LAYOUT(Mono8ToARGB32, 2);
LAYOUT(Mono16ToARGB32, 4);
LAYOUT(RGB24ToARGB32, 6);
LAYOUT(RGB48ToARGB32, 12);
LAYOUT(YUV444ToARGB32, 6);
LAYOUT(YUV422ToARGB32, 4);
LAYOUT(YUV411ToARGB32, 3);

}  // namespace

BENCHMARK_MAIN();
