// Dark subtraction and flat fielding run on every live frame on the delivery
// thread: each must handle well over 1 GB/s of frame data on one core.
// Reports MP/s and bytes/s at 640x480 8-bit and 1280x960 16-bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "pixel/DarkFrame.h"
#include "pixel/FlatField.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/CpuPaths.h"

namespace {

void report(benchmark::State& state, UInt32 pixels, UInt32 bytesPerSample) {
  state.SetBytesProcessed(int64_t(state.iterations()) * pixels * bytesPerSample);
  state.counters["MP/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SubtractDarkFrame8Bit(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1)), n = w * h;
  std::vector<UInt8> image(n), dark(n);
  for (UInt32 i = 0; i < n; ++i) {
    image[i] = UInt8(i * 7);
    dark[i] = UInt8(i % 13);
  }
  for (auto _ : state) {
    mySubtractDarkFrame8Bit(image.data(), dark.data(), n, 0, 1);
    benchmark::ClobberMemory();
  }
  report(state, n, 1);
}
BENCHMARK(BM_SubtractDarkFrame8Bit)->Args({640, 480})->Args({1280, 960});

void BM_SubtractDarkFrame16Bit(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1)), n = w * h;
  std::vector<UInt16> image(n), dark(n);
  for (UInt32 i = 0; i < n; ++i) {
    image[i] = UInt16(i * 7919);
    dark[i] = UInt16(i % 1301);
  }
  for (auto _ : state) {
    mySubtractDarkFrame16Bit(image.data(), dark.data(), n, 0, 1);
    benchmark::ClobberMemory();
  }
  report(state, n, 2);
}
BENCHMARK(BM_SubtractDarkFrame16Bit)->Args({640, 480})->Args({1280, 960});

void BM_FlattenFrame8Bit(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1)), n = w * h;
  std::vector<UInt8> flat(n), image(n);
  for (UInt32 i = 0; i < n; ++i) {
    flat[i] = UInt8(180 + i % 50);
    image[i] = UInt8(i * 7);
  }
  std::vector<FlattenedFrame8Bit> factors(n);
  myCreateFlattenedFrameMono8Bit(flat.data(), factors.data(), w, h, 0);
  for (auto _ : state) {
    myFlattenFrame8Bit(image.data(), factors.data(), n, 0, 1);
    benchmark::ClobberMemory();
  }
  report(state, n, 1);
}
BENCHMARK(BM_FlattenFrame8Bit)->Args({640, 480})->Args({1280, 960});

void BM_FlattenFrame16Bit(benchmark::State& state) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1)), n = w * h;
  std::vector<UInt16> flat(n), image(n);
  for (UInt32 i = 0; i < n; ++i) {
    flat[i] = UInt16(40000 + i % 5000);
    image[i] = UInt16(i * 7919);
  }
  std::vector<FlattenedFrame16Bit> factors(n);
  myCreateFlattenedFrameMono16Bit(flat.data(), factors.data(), w, h);
  for (auto _ : state) {
    myFlattenFrame16Bit(image.data(), factors.data(), n, 0, 1);
    benchmark::ClobberMemory();
  }
  report(state, n, 2);
}
BENCHMARK(BM_FlattenFrame16Bit)->Args({640, 480})->Args({1280, 960});

// Flat fielding beside memcpy, the two alternated step by step in one run.
// Streamed ("Cold"): each step takes the next frame of a ring far larger
// than the caches (the factors stay the same, as the live pipeline's do),
// and a plain memcpy of a cold frame of the same size runs beside it. Hot:
// the same frame every step, beside a memcpy of a frame's bytes between two
// buffers that stay in the caches. "vs_memcpy" is the memcpy's median time
// over the flat fielding's; "path" the instruction-set path taken. Args:
// width, height and the widest path allowed (0 plain, 1 SSE2, 2 AVX2, 3 the
// host's widest). Where the path taken is AVX2 or AVX-512, a row below its
// floor ends with an error: streamed 0.8 x memcpy (8-bit and 16-bit), hot
// 0.25 x (8-bit). A fixed number of steps, so that the row is one run,
// judged whole.
// `flatten(frame, factors, narrow, count)`; `narrow` is the 8-bit factors'
// narrow copy, built before the timed steps as the master-flat command builds
// it (null for 16-bit).
template <typename Sample, typename Factor, typename Flatten>
void FlattenBesideMemcpy(benchmark::State& state, Flatten flatten, bool streamed, double floor) {
  const UInt32 w = UInt32(state.range(0)), h = UInt32(state.range(1)), n = w * h;
  const size_t frameBytes = size_t(n) * sizeof(Sample);
  const size_t kFrames = streamed ? std::max<size_t>(8, (size_t(128) << 20) / frameBytes) : 2;
  std::unique_ptr<Sample[]> frames(new Sample[size_t(n) * kFrames]);
  std::unique_ptr<UInt8[]> copies(new UInt8[frameBytes * kFrames]);
  for (size_t i = 0; i < size_t(n) * kFrames; ++i) frames[i] = Sample(i * 2654435761u >> 13);
  std::memset(copies.get(), 1, frameBytes * kFrames);
  // The factors as the master-flat command allocates them: n x 4 + 16 bytes
  // (8-bit: their narrow copy after them in the same block), on huge pages
  // where the system gives them.
  constexpr bool k8 = sizeof(Sample) == 1;
  struct Free {
    void operator()(Factor* p) const { std::free(p); }
  };
  const size_t factorBytes = k8 ? myFlatFactorsBlockBytes8Bit(n) : size_t(n) * sizeof(Factor) + 16;
  std::unique_ptr<Factor[], Free> factors(static_cast<Factor*>(std::malloc(factorBytes)));
  SkyloomAdviseHugePages(factors.get(), factorBytes);
  for (UInt32 i = 0; i < n; ++i) factors[i] = Factor(k8 ? 65536 + (i % 97) * 300 : 1.0f + float(i % 97) / 400.0f);
  void* narrow = nullptr;
  if constexpr (k8) {
    narrow = myNarrowFlatFactorsInBlock8Bit(factors.get(), n);
    myCreateNarrowFlatFactors8Bit(factors.get(), n, narrow);
  }
  mySetCpuPathLimit(MyCpuPath(state.range(2)));
  const MyCpuPath path = myCpuPath();
  std::vector<double> ours, copy;
  size_t k = 0;
  for (auto _ : state) {
    // Hot: always the first frame, copied from the second.
    Sample* frame = frames.get() + (streamed ? k % kFrames : 0) * n;
    const UInt8* from = reinterpret_cast<const UInt8*>(frames.get() + (streamed ? (k + kFrames / 2) % kFrames : 1) * n);
    UInt8* to = copies.get() + (streamed ? k % kFrames : 0) * frameBytes;
    const auto a = benchThreadSeconds();
    flatten(frame, factors.get(), narrow, n);
    benchmark::ClobberMemory();
    const auto b = benchThreadSeconds();
    std::memcpy(to, from, frameBytes);
    benchmark::ClobberMemory();
    const auto c = benchThreadSeconds();
    ours.push_back((b - a));
    copy.push_back((c - b));
    state.SetIterationTime(ours.back());
    ++k;
  }
  mySetCpuPathLimit(kMyCpuPathAVX512);
  std::sort(ours.begin(), ours.end());
  std::sort(copy.begin(), copy.end());
  const double o = ours[ours.size() / 2], m = copy[copy.size() / 2];
  state.counters["vs_memcpy"] = o > 0 ? m / o : 0;
  state.counters["memcpy_us"] = m * 1e6;
  state.counters["path"] = double(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
  if (floor > 0 && path >= kMyCpuPathAVX2 && o > 0 && m / o < floor)
    state.SkipWithError(("below the floor of " + std::to_string(floor) + " x memcpy: vs_memcpy " +
                         std::to_string(m / o) + " (" + std::to_string(o * 1e6) + " us, memcpy " +
                         std::to_string(m * 1e6) + " us)").c_str());
}
// The form the pipeline runs on 8-bit frames: the narrow copy.
void flattenNarrow(UInt8* frame, const FlattenedFrame8Bit* factors, const void* narrow, UInt32 n) {
  myFlattenFrame8BitNarrow(frame, factors, narrow, n, 0, 1);
}
void flattenWide(UInt8* frame, const FlattenedFrame8Bit* factors, const void*, UInt32 n) {
  myFlattenFrame8Bit(frame, factors, n, 0, 1);
}
void flatten16(UInt16* frame, const FlattenedFrame16Bit* factors, const void*, UInt32 n) {
  myFlattenFrame16Bit(frame, factors, n, 0, 1);
}
void BM_FlattenFrame8BitCold(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, flattenNarrow, true, 0.8);
}
void BM_FlattenFrame8BitHot(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, flattenNarrow, false, 0.25);
}
// The 32-bit factors alone, streamed, for comparison: no floor.
void BM_FlattenFrame8BitWideCold(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, flattenWide, true, 0.0);
}
void BM_FlattenFrame16BitCold(benchmark::State& state) {
  FlattenBesideMemcpy<UInt16, FlattenedFrame16Bit>(state, flatten16, true, 0.8);
}
// What bounds the streamed 8-bit rows: the flat loop's memory traffic alone,
// its arithmetic taken out, beside the same memcpy and asked for ahead as
// the loop asks. "Factors" reads the 32-bit factors only, "Frame" reads and
// writes the frame only, "Traffic" does both (each 32 bytes of frame come
// back XORed with the OR of their 128 bytes of factors and 1): about the most
// that any form of the loop reading four bytes of factors a sample reaches on
// the machine. "NarrowTraffic" reads the narrow copy's two bytes a sample in
// place of the factors: the most the pipeline's form can reach. No floor here.
typedef UInt32 ProbeWords __attribute__((vector_size(32)));
typedef UInt8 ProbeBytes __attribute__((vector_size(32)));
enum { kProbeFactors = 1, kProbeFrame = 2, kProbeNarrow = 4 };
template <int kTouch>
__attribute__((target_clones("avx2", "default"))) void probeTraffic(
    UInt8* image, const FlattenedFrame8Bit* factors, const void* narrow, UInt32 count) {
  const auto* copy = static_cast<const UInt8*>(narrow);  // two bytes a sample
  ProbeWords seen{};
  for (UInt32 i = 0; i + 32 <= count; i += 32) {
    if (kTouch & kProbeFrame) __builtin_prefetch(image + i + 4096);
    if (kTouch & kProbeFactors) {
      __builtin_prefetch(factors + i + 2048);
      __builtin_prefetch(factors + i + 2048 + 16);
    }
    if (kTouch & kProbeNarrow) __builtin_prefetch(copy + 2 * i + 4096);
    ProbeWords f = ProbeWords{} + 1u;  // never 0, so the frame's bytes change
    if (kTouch & kProbeFactors) {
      ProbeWords a, b, c, d;
      std::memcpy(&a, factors + i, sizeof a);
      std::memcpy(&b, factors + i + 8, sizeof b);
      std::memcpy(&c, factors + i + 16, sizeof c);
      std::memcpy(&d, factors + i + 24, sizeof d);
      f |= (a | b) | (c | d);
    }
    if (kTouch & kProbeNarrow) {
      ProbeWords a, b;
      std::memcpy(&a, copy + 2 * i, sizeof a);
      std::memcpy(&b, copy + 2 * i + 32, sizeof b);
      f |= a | b;
    }
    if (kTouch & kProbeFrame) {
      ProbeBytes b;
      std::memcpy(&b, image + i, sizeof b);
      b ^= (ProbeBytes)f;
      std::memcpy(image + i, &b, sizeof b);
    } else {
      seen |= f;
    }
  }
  benchmark::DoNotOptimize(seen);
}
void BM_FlattenTraffic8BitFactors(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, probeTraffic<kProbeFactors>, true, 0.0);
}
void BM_FlattenTraffic8BitFrame(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, probeTraffic<kProbeFrame>, true, 0.0);
}
void BM_FlattenTraffic8Bit(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, probeTraffic<kProbeFactors | kProbeFrame>, true, 0.0);
}
void BM_FlattenNarrowTraffic8Bit(benchmark::State& state) {
  FlattenBesideMemcpy<UInt8, FlattenedFrame8Bit>(state, probeTraffic<kProbeNarrow | kProbeFrame>, true, 0.0);
}
BENCHMARK(BM_FlattenFrame8BitCold)
    ->ArgsProduct({{640}, {480}, {0, 1, 2, 3}})
    ->ArgsProduct({{1280}, {960}, {0, 1, 2, 3}})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenFrame8BitCold)
    ->ArgsProduct({{3000}, {2000}, {0, 1, 2, 3}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenFrame8BitWideCold)
    ->ArgsProduct({{640}, {480}, {2, 3}})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenFrame8BitWideCold)
    ->ArgsProduct({{3000}, {2000}, {2, 3}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenFrame8BitHot)
    ->ArgsProduct({{640}, {480}, {0, 1, 2, 3}})
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenTraffic8BitFactors)
    ->Args({640, 480, 3})
    ->Args({1280, 960, 3})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenTraffic8BitFrame)
    ->Args({640, 480, 3})
    ->Args({1280, 960, 3})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenTraffic8Bit)
    ->Args({640, 480, 3})
    ->Args({1280, 960, 3})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenTraffic8Bit)
    ->Args({3000, 2000, 3})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenNarrowTraffic8Bit)
    ->Args({640, 480, 3})
    ->Args({1280, 960, 3})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenNarrowTraffic8Bit)
    ->Args({3000, 2000, 3})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlattenFrame16BitCold)
    ->ArgsProduct({{640}, {480}, {0, 1, 2, 3}})
    ->ArgsProduct({{1280}, {960}, {0, 1, 2, 3}})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
