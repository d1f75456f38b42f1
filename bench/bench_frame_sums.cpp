// Frame sums run per live frame while averaging and per stacked frame:
// MB/s of frame data for the whole-frame add and divide and the shifted adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "pixel/FrameSums.h"
#include "platform/kernels/CpuPaths.h"

namespace {

constexpr UInt32 kW = 640, kH = 480, kN = kW * kH;

void BM_Add8to32Buff(benchmark::State& state) {
  std::vector<UInt8> frame(kN, 200);
  std::vector<UInt32> sums(kN);
  for (auto _ : state) {
    myAdd8to32Buff(frame.data(), sums.data(), kN);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kN);
}
BENCHMARK(BM_Add8to32Buff);

void BM_Add16to32Buff(benchmark::State& state) {
  std::vector<UInt16> frame(kN, 40000);
  std::vector<UInt32> sums(kN);
  for (auto _ : state) {
    myAdd16to32Buff(frame.data(), sums.data(), 2 * kN);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kN * 2);
}
BENCHMARK(BM_Add16to32Buff);

void BM_32to8FrameBuff8Bit(benchmark::State& state) {
  std::vector<UInt32> sums(kN, 2000);
  std::vector<UInt8> frame(kN);
  for (auto _ : state) {
    my32to8FrameBuff8Bit(sums.data(), frame.data(), kN, 10, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kN);
}
BENCHMARK(BM_32to8FrameBuff8Bit);

void BM_ShiftedAddMono8(benchmark::State& state) {
  std::vector<UInt8> frame(kN, 100);
  std::vector<UInt32> sums(kN);
  for (auto _ : state) {
    myAdd8Buffto32BuffMono(frame.data(), sums.data(), kW, kH, 3, -2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kN);
}
BENCHMARK(BM_ShiftedAddMono8);

void BM_ShiftedAddARGB32(benchmark::State& state) {
  std::vector<UInt8> frame(kN * 4, 100);
  std::vector<UInt32> sums(kN * 3);
  for (auto _ : state) {
    myAdd8Buffto32BuffRGB(frame.data(), sums.data(), kW, kH, -1, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kN * 4);
}
BENCHMARK(BM_ShiftedAddARGB32);

// A stack's last step: the sums of 80 16-bit frames scaled to 16 bits, per
// pixel of the stack, on the path of the argument (2 AVX2, 3 AVX-512, each
// narrowed to what the host has) and on the SSE2 path alternately:
// microseconds of each (medians), their ratio and the path taken; an error
// when an AVX2 or wider path is below `floor` times the SSE2 path (RGB48 2,
// Mono16 1.2: it reads every sum to use a third of them, so memory bounds it
// at about 145 us, while the scalar loop itself takes 245 or 415 us from one
// process to the next), or the two images differ.
void downSize(benchmark::State& state, bool mono, double floor) {
  constexpr UInt32 kFrames = 80;
  std::vector<UInt32> sums(size_t(kN) * 3);
  for (size_t i = 0; i < sums.size(); ++i) sums[i] = UInt32((i * 2654435761u) % (kFrames * 65536u));
  std::vector<UInt16> image(size_t(kN) * (mono ? 1 : 3)), narrowImage(image.size());
  auto run = [&](MyCpuPath limit, std::vector<UInt16>& out) {
    mySetCpuPathLimit(limit);
    const double a = benchThreadSeconds();
    if (mono)
      myDownSizeRGB96BuffertoMono16Buffer(sums.data(), out.data(), 0, 0, kW, kH, kW, kFrames, 65535);
    else
      myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), out.data(), 0, 0, kW, kH, kW, kFrames, 65535);
    benchmark::ClobberMemory();
    return (benchThreadSeconds() - a) * 1e6;
  };
  const MyCpuPath asked = MyCpuPath(state.range(0));
  mySetCpuPathLimit(asked);
  const MyCpuPath path = myCpuPath();
  std::vector<double> narrow, wide;
  for (auto _ : state) {
    narrow.push_back(run(kMyCpuPathSSE2, narrowImage));
    wide.push_back(run(asked, image));
    state.SetIterationTime(wide.back() * 1e-6);
  }
  mySetCpuPathLimit(kMyCpuPathAVX512);
  std::sort(narrow.begin(), narrow.end());
  std::sort(wide.begin(), wide.end());
  const double n = narrow[narrow.size() / 2], w = wide[wide.size() / 2];
  state.SetItemsProcessed(int64_t(state.iterations()) * kN);
  state.counters["us_sse2"] = n;
  state.counters["us_path"] = w;
  state.counters["vs_sse2"] = w > 0 ? n / w : 0;
  state.counters["path"] = double(path);
  if (image != narrowImage)
    state.SkipWithError("the SSE2 path and the path asked for give different images");
  else if (path >= kMyCpuPathAVX2 && w > 0 && n / w < floor)
    state.SkipWithError(("path " + std::to_string(int(path)) + " is only " + std::to_string(n / w) +
                         " times the SSE2 path").c_str());
}
void BM_DownSizeToMono16(benchmark::State& state) { downSize(state, true, 1.2); }
void BM_DownSizeToRGB48(benchmark::State& state) { downSize(state, false, 2.0); }
BENCHMARK(BM_DownSizeToMono16)->Arg(kMyCpuPathAVX2)->Arg(kMyCpuPathAVX512)->UseManualTime();
BENCHMARK(BM_DownSizeToRGB48)->Arg(kMyCpuPathAVX2)->Arg(kMyCpuPathAVX512)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
