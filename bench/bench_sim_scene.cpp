// The simulated camera's live sky: one frame as the camera sends it (drift,
// seeing and fresh noise drawn, then laid out in wire order), which the
// stream does on the delivery thread for every frame at 30 frames a second
// and more. The default camera (a colour mosaic) at 640 x 480 and 1280 x 960
// 8-bit, and 1280 x 960 16-bit. Ceilings: 3 ms a frame at 640 x 480, 10 ms at
// 1280 x 960 (a third of a 30 fps frame period), on one core: each frame is
// timed in the drawing thread's processor time, so a busy machine putting the
// thread aside does not count against it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "platform/simcamera/SimCamera.h"
#include "platform/simcamera/SimStream.h"

namespace {

void LiveSkyFrame(benchmark::State& state, UInt32 width, UInt32 height, UInt32 bits, double ceilingMs) {
  SimCamera camera(SimDefaultColourPersonality());
  SimStream& stream = camera.Stream();
  stream.SetClock(SimClock::Stepped);
  SimStreamGeometry g;
  g.width = width, g.height = height, g.bits = bits, g.code = FOUR_CHAR_CODE("raw ");
  g.bytesPerPacket = 4096;
  stream.SetGeometryOverride(g);
  UInt32 id = 1;
  std::vector<double> times;
  for (auto _ : state) {
    const double start = benchThreadSeconds();
    benchmark::DoNotOptimize(stream.ReferenceFrame(id++).data());
    times.push_back((benchThreadSeconds() - start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  const double ms = times[times.size() / 2];
  state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
  state.counters["median_ms"] = ms;
  // A single-iteration first run measures start-up, not a frame.
  if (times.size() > 1 && ms > ceilingMs)
    state.SkipWithError(("above the ceiling of " + std::to_string(ceilingMs) + " ms a frame: median " +
                         std::to_string(ms) + " ms")
                            .c_str());
}

void BM_LiveSky_640x480_8bit(benchmark::State& state) { LiveSkyFrame(state, 640, 480, 8, 3); }
void BM_LiveSky_1280x960_8bit(benchmark::State& state) { LiveSkyFrame(state, 1280, 960, 8, 10); }
void BM_LiveSky_1280x960_16bit(benchmark::State& state) { LiveSkyFrame(state, 1280, 960, 16, 10); }
BENCHMARK(BM_LiveSky_640x480_8bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveSky_1280x960_8bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveSky_1280x960_16bit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
