// Frame reception: the isochronous segment handler on a prepared segment
// (the bus needs 8000 packets/s: about 33 MB/s at S400), and USB frames per
// second through the simulated camera.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "camera_driver/DCAMInternal.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/CpuPaths.h"
#include "platform/simcamera/SimBus.h"

namespace {

void HandlerThroughput(benchmark::State& state, UInt32 bits, UInt32 bytesPerPacket, bool swapShift) {
  constexpr UInt32 kPackets = 270;
  const UInt32 frameBytes = 640 * 480 * bits / 8;
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  std::vector<UInt8> ring(3 * size_t(frameBytes) + 65536);
  for (int s = 0; s < 3; s++) camera->mSlot[s] = ring.data() + s * size_t(frameBytes);
  camera->mFrameByteCount = frameBytes;
  camera->mBitsPerPixel = bits;
  camera->mPixelFormat = FOUR_CHAR_CODE("raw ");
  camera->mRecvPacketSize = bytesPerPacket + 4;
  camera->mDeliveryEnabled = 1;
  camera->mWaitForFrameStart = 1;
  camera->mUpShift = swapShift ? 4 : 0;
  camera->mSwap16 = kDCAMHostIsLittleEndian ? 0 : 1;  // the effective swap is on either way
  std::vector<UInt8> segment(size_t(kPackets) * 16384);
  for (UInt32 p = 0; p < kPackets; p++) {
    UInt8* slot = &segment[size_t(p) * 16384];
    const UInt32 header = bytesPerPacket << 16 | 1u << 14 | 0xA << 4 | (p == 0 ? 1 : 0);
    slot[0] = UInt8(header >> 24), slot[1] = UInt8(header >> 16), slot[2] = UInt8(header >> 8), slot[3] = UInt8(header);
    for (UInt32 i = 0; i < bytesPerPacket; i++) slot[4 + i] = UInt8(p + i);
  }
  UInt32 cycle = 0;
  for (auto _ : state) {
    myProcessIsochSegment(camera, segment.data(), (cycle / 8000 & 7) << 25 | (cycle % 8000) << 12, kPackets);
    cycle += kPackets;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * bytesPerPacket);
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kPackets, benchmark::Counter::kIsRate);
  std::free(camera);
}

void BM_IsochHandler_Mono16SwapShift(benchmark::State& state) { HandlerThroughput(state, 16, 1280, true); }
void BM_IsochHandler_Mono8(benchmark::State& state) { HandlerThroughput(state, 8, 4096, false); }
BENCHMARK(BM_IsochHandler_Mono16SwapShift);
BENCHMARK(BM_IsochHandler_Mono8);

// The 16-bit path (swap and shift into the slot) on cold segments: each step
// takes the next of a ring of segments far larger than the caches; beside it
// run a memcpy of each payload of another cold segment into a slot, and the
// 8-bit path (the handler copying each payload) on a third. "vs_memcpy" is
// the memcpy's median time over the 16-bit path's, "vs_8bit" the 8-bit
// path's. Arg 0 limits the instruction-set path (0 plain, 1 SSE2, 2 AVX2, 3
// the host's widest); the host's widest path below 0.8 x memcpy ends its row
// with an error. A fixed number of steps: one run, judged whole.
// The C library's memcpy, not one the compiler writes out for a fixed size.
void* (*volatile gMemcpy)(void*, const void*, size_t) = std::memcpy;

void BM_IsochHandler_Mono16SwapShiftCold(benchmark::State& state) {
  constexpr UInt32 kPackets = 270, kPayload = 4096, kSegments = 96;
  const size_t segmentBytes = size_t(kPackets) * 16384;
  // Laid out as the driver lays them out: segments and frame slots on page
  // boundaries (where a buffer starts within its page decides which loads
  // wait on earlier stores to the same place in another page).
  // Uninitialised: only the packets' pages are ever touched.
  struct Free {
    void operator()(UInt8* p) const { std::free(p); }
  };
  std::unique_ptr<UInt8[], Free> ring(static_cast<UInt8*>(std::aligned_alloc(4096, segmentBytes * kSegments)));
  for (UInt32 s = 0; s < kSegments; s++) {
    for (UInt32 p = 0; p < kPackets; p++) {
      UInt8* slot = &ring[s * segmentBytes + size_t(p) * 16384];
      const UInt32 header = kPayload << 16 | 1u << 14 | 0xA << 4 | (p == 0 ? 1 : 0);
      slot[0] = UInt8(header >> 24), slot[1] = UInt8(header >> 16), slot[2] = UInt8(header >> 8), slot[3] = UInt8(header);
      for (UInt32 i = 0; i < kPayload; i++) slot[4 + i] = UInt8(p + i);
    }
  }
  const UInt32 frameBytes = kPackets * kPayload;  // one frame a segment
  auto make = [&](UInt32 bits) {
    auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
    camera->mFrameByteCount = frameBytes;
    camera->mBitsPerPixel = bits;
    camera->mPixelFormat = FOUR_CHAR_CODE("raw ");
    camera->mRecvPacketSize = kPayload + 4;
    camera->mDeliveryEnabled = 1;
    camera->mWaitForFrameStart = 1;
    camera->mUpShift = bits == 16 ? 4 : 0;
    camera->mSwap16 = kDCAMHostIsLittleEndian ? 0 : 1;
    return camera;
  };
  MyDCAMCameraStruct* wide = make(16);
  MyDCAMCameraStruct* narrow = make(8);
  const size_t slotsBytes = 3 * size_t(frameBytes) + 65536;  // frameBytes is whole pages
  std::unique_ptr<UInt8[], Free> slots16(static_cast<UInt8*>(std::aligned_alloc(4096, slotsBytes)));
  std::unique_ptr<UInt8[], Free> slots8(static_cast<UInt8*>(std::aligned_alloc(4096, slotsBytes)));
  std::memset(slots16.get(), 1, slotsBytes);
  std::memset(slots8.get(), 1, slotsBytes);
  for (int s = 0; s < 3; s++) {
    wide->mSlot[s] = slots16.get() + s * size_t(frameBytes);
    narrow->mSlot[s] = slots8.get() + s * size_t(frameBytes);
  }
  mySetCpuPathLimit(MyCpuPath(state.range(0)));
  std::unique_ptr<UInt8[], Free> copies(static_cast<UInt8*>(std::aligned_alloc(4096, slotsBytes)));
  std::memset(copies.get(), 1, slotsBytes);
  std::vector<double> ours, copy, narrowPath;
  UInt32 k = 0;
  for (auto _ : state) {
    const auto a = benchThreadSeconds();
    myProcessIsochSegment(wide, &ring[(k % kSegments) * segmentBytes], 0, kPackets);
    benchmark::ClobberMemory();
    const auto b = benchThreadSeconds();
    const UInt8* from = &ring[((k + kSegments / 3) % kSegments) * segmentBytes] + 4;
    UInt8* to = copies.get() + (k % 3) * size_t(frameBytes);
    for (UInt32 p = 0; p < kPackets; p++) gMemcpy(to + size_t(p) * kPayload, from + size_t(p) * 16384, kPayload);
    benchmark::ClobberMemory();
    const auto c = benchThreadSeconds();
    myProcessIsochSegment(narrow, &ring[((k + 2 * kSegments / 3) % kSegments) * segmentBytes], 0, kPackets);
    benchmark::ClobberMemory();
    const auto d = benchThreadSeconds();
    ours.push_back((b - a));
    copy.push_back((c - b));
    narrowPath.push_back((d - c));
    state.SetIterationTime(ours.back());
    ++k;
  }
  mySetCpuPathLimit(kMyCpuPathAVX512);
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o = median(ours), m = median(copy);
  state.counters["vs_memcpy"] = o > 0 ? m / o : 0;
  state.counters["vs_8bit"] = o > 0 ? median(narrowPath) / o : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * frameBytes);
  std::free(wide);
  std::free(narrow);
  if (state.range(0) == kMyCpuPathAVX512 && o > 0 && m / o < 0.8)
    state.SkipWithError(("below the floor of 0.8 x memcpy: vs_memcpy " + std::to_string(m / o)).c_str());
}
BENCHMARK(BM_IsochHandler_Mono16SwapShiftCold)
    ->DenseRange(0, 3)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Whole frames through the simulated USB camera, the bulk reads and the
// delivery thread, one frame at a time.
std::atomic<long> gDelivered{0};
void CountFrame(UInt32, UInt32, UInt32, void*, void*, double, double) { gDelivered++; }

void USBFrames(benchmark::State& state, UInt32 width, UInt32 height, UInt32 bits) {
  auto sim = SimInstallRig({SimUSBPersonality()})[0];
  sim->Stream().SetClock(SimClock::Stepped);
  SimStreamGeometry g;
  g.width = width, g.height = height, g.bits = bits, g.code = FOUR_CHAR_CODE("raw "), g.bytesPerPacket = 4096;
  sim->Stream().SetGeometryOverride(g);
  MyDCAMCameraStruct* camera = ORX_DCAM_OpenACamera(0x1A2B);
  if (!camera) {
    state.SkipWithError("no camera");
    return;
  }
  camera->mWidth = width, camera->mHeight = height, camera->mBitsPerPixel = bits;
  camera->mPixelFormat = FOUR_CHAR_CODE("raw ");
  camera->mFrameByteCount = width * height * bits / 8;
  const size_t slot = (size_t(camera->mFrameByteCount) + 511) / 512 * 512;
  camera->mRingBlock = std::calloc(3, slot);
  for (int s = 0; s < 3; s++) camera->mSlot[s] = static_cast<UInt8*>(camera->mRingBlock) + s * slot;
  camera->mFormatSet = 1;
  ORX_DCAM_StartStopISOCHTransfer(camera, 1);
  ORX_DCAM_AssignCallback(camera, CountFrame, nullptr);
  ORX_DCAM_StartStopVideo(camera, 1);
  for (auto _ : state) sim->Stream().StepBulkFrames(1);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * camera->mFrameByteCount);
  ORX_DCAM_AssignCallback(camera, nullptr, nullptr);
  ORX_DCAM_StartStopVideo(camera, 0);
  ORX_DCAM_StartStopISOCHTransfer(camera, 0);
  ORX_DCAM_CloseACamera(camera);
  SimRemoveRig();
}

void BM_USBFrames_640x480_8(benchmark::State& state) { USBFrames(state, 640, 480, 8); }
void BM_USBFrames_1280x960_16(benchmark::State& state) { USBFrames(state, 1280, 960, 16); }
BENCHMARK(BM_USBFrames_640x480_8)->UseRealTime();
BENCHMARK(BM_USBFrames_1280x960_16)->UseRealTime();

// From a frame's completion on the I/O side to the callback's entry on the
// delivery thread: mean, median and 99th percentile in microseconds.
std::atomic<UInt64> gEntered{0};
void StampEntry(UInt32, UInt32, UInt32, void*, void*, double, double) { gEntered = SkyloomMicroseconds(); }

void BM_DeliveryLatency(benchmark::State& state) {
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  std::vector<UInt8> ring(3 * 4096);
  for (int s = 0; s < 3; s++) camera->mSlot[s] = ring.data() + 4096 * s;
  camera->mWidth = 64, camera->mHeight = 64, camera->mFrameByteCount = 4096;
  camera->mDeliveredSlot = 0xFF;
  camera->mDeliveryEnabled = 1;
  ORX_DCAM_AssignCallback(camera, StampEntry, nullptr);
  std::vector<double> latencies;
  for (auto _ : state) {
    // The frame before has been taken completely.
    while (myAtomicLoad(&camera->mFrameReady) || myAtomicLoad(&camera->mCallbackBusy)) {
    }
    gEntered = 0;
    const UInt64 completed = SkyloomMicroseconds();
    myAdvanceRingAndSignal(camera, true);
    UInt64 entered;
    while ((entered = gEntered.load()) == 0) {
    }
    latencies.push_back(double(entered - completed));
  }
  ORX_DCAM_AssignCallback(camera, nullptr, nullptr);
  myDestroyWFFSObjects(camera);
  std::free(camera);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  state.counters["mean_us"] = sum / double(latencies.size());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_DeliveryLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
