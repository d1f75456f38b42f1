// Frame sums run per live frame while averaging and per stacked frame:
// MB/s of frame data for the whole-frame add and divide and the shifted adds.
#include <benchmark/benchmark.h>

#include <vector>

#include "pixel/FrameSums.h"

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
// pixel of the stack.
void downSize(benchmark::State& state, bool mono) {
  constexpr UInt32 kFrames = 80;
  std::vector<UInt32> sums(size_t(kN) * 3);
  for (size_t i = 0; i < sums.size(); ++i) sums[i] = UInt32((i * 2654435761u) % (kFrames * 65536u));
  std::vector<UInt16> image(size_t(kN) * (mono ? 1 : 3));
  for (auto _ : state) {
    if (mono)
      myDownSizeRGB96BuffertoMono16Buffer(sums.data(), image.data(), 0, 0, kW, kH, kW, kFrames, 65535);
    else
      myDownSizeRGB96BuffertoRGB48Buffer(sums.data(), image.data(), 0, 0, kW, kH, kW, kFrames, 65535);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kN);
}
void BM_DownSizeToMono16(benchmark::State& state) { downSize(state, true); }
void BM_DownSizeToRGB48(benchmark::State& state) { downSize(state, false); }
BENCHMARK(BM_DownSizeToMono16);
BENCHMARK(BM_DownSizeToRGB48);

}  // namespace

BENCHMARK_MAIN();
