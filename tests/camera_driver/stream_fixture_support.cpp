/*
 * Programs a stream mode into both the driver handle and the simulator, reads the frame ids the
 * simulator stamps into each frame, records what the driver's frame callback receives, and drives
 * a camera of either transport on a stepped clock. StreamTest::SetUp opens the camera with the
 * clock stepped, so frames arrive only through SendFrames. Start and Stop bring up and take down
 * the receive path, callback and video in a fixed order. StepFrame and ExpectFrames wait on the
 * collector's condition variable and then on the driver's busy and ready flags before sending
 * more.
 */
#include "tests/camera_driver/stream_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/iokit/IOFireWireLib.h"

// Writes the handle's fields directly rather than through a driver call. For Mono16 VGA:
// 640*480*16/8 = 614400 bytes, /5120 = 120 packets, one segment of 120. If there were 600 packets:
// (600+269)/270 = 3 segments, so (600+2)/3 = 200 per segment.
void SetStreamMode(MyDCAMCameraStruct* camera, SimCamera& sim, const StreamMode& mode) {
  camera->mWidth = mode.width;
  camera->mHeight = mode.height;
  camera->mBitsPerPixel = mode.bits;
  camera->mPixelFormat = mode.code;
  camera->mBytesPerPacket = mode.bytesPerPacket;
  camera->mRecvPacketSize = mode.bytesPerPacket + 4;
  camera->mFrameByteCount = mode.width * mode.height * mode.bits / 8;
  const UInt32 packets = (camera->mFrameByteCount + mode.bytesPerPacket - 1) / mode.bytesPerPacket;
  UInt32 perSegment = packets;
  if (perSegment > 270) {
    UInt32 segments = (packets + 269) / 270;
    perSegment = (packets + segments - 1) / segments;
  }
  camera->mPacketsPerSegment = perSegment;
  // Slots hold a whole USB read (frame bytes rounded up to 512).
  const size_t slot = (size_t(camera->mFrameByteCount) + 511) / 512 * 512 + 4096;
  // Any earlier ring is freed first, so the mode can be set again on the same handle. The new
  // block is zeroed and holds three slots plus 4096 spare bytes.
  std::free(camera->mRingBlock);
  auto* block = static_cast<UInt8*>(std::calloc(1, 3 * slot + 4096));
  camera->mRingBlock = block;
  for (int s = 0; s < 3; s++) camera->mSlot[s] = block + s * slot;
  // The same format, mode and rate numbers are written whatever mode is passed.
  camera->mFormat = 0;
  camera->mMode = 5;
  camera->mRate = 4;
  camera->mFormatSet = 1;
  SimStreamGeometry g;
  g.width = mode.width;
  g.height = mode.height;
  g.bits = mode.bits;
  g.code = mode.code;
  g.bytesPerPacket = mode.bytesPerPacket;
  g.fps = mode.fps;
  // The simulator gets the same geometry, so the frames it sends match the handle's frame byte
  // count.
  sim.Stream().SetGeometryOverride(g);
}

UInt32 FrameIDAtStart(const UInt8* frame, bool swapped16) { return SimFrameStampAt(frame, swapped16); }
UInt32 FrameIDAtEnd(const UInt8* frame, UInt32 bytes, bool swapped16) {
  // Reads the stamp in the last kSimFrameStampBytes. When the start and end ids are equal, the
  // frame was not spliced from two camera frames.
  return SimFrameStampAt(frame + bytes - kSimFrameStampBytes, swapped16);
}

std::vector<UInt8> HostOrderReference(SimCamera& sim, UInt32 id, bool swap16) {
  std::vector<UInt8> f = sim.Stream().ReferenceFrame(id);
  // Swaps each adjacent byte pair; an odd trailing byte stays where it is.
  if (swap16)
    for (size_t i = 0; i + 1 < f.size(); i += 2) std::swap(f[i], f[i + 1]);
  return f;
}

// Sets inside and notifies under the mutex before blocking, so WaitInside wakes while the frame is
// still held. All records are appended in one locked block with count raised last, so WaitFor
// never sees a count ahead of the vectors.
void FrameCollector::Callback(UInt32, UInt32, UInt32 bytes, void* frame, void* refCon, double interval,
                              double accumulated) {
  auto* c = static_cast<FrameCollector*>(refCon);
  c->inside = true;
  const auto* f = static_cast<const UInt8*>(frame);
  const UInt32 start = FrameIDAtStart(f, c->swapped16);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->cond.notify_all();
  }
  while (c->block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (int ms = c->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->keepFrames) c->frames.emplace_back(f, f + bytes);
    c->startIDs.push_back(start);
    c->endIDs.push_back(FrameIDAtEnd(f, bytes, c->swapped16));
    c->intervals.push_back(interval);
    c->accumulated.push_back(accumulated);
    c->count++;
    c->cond.notify_all();
  }
  c->inside = false;
}

bool FrameCollector::WaitFor(int n) {
  std::unique_lock<std::mutex> lock(mutex);
  // Returns false once the 10 s pass without n frames; callers assert on it.
  return cond.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
}

bool FrameCollector::WaitInside() {
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, std::chrono::seconds(10), [&] { return inside.load(); });
}

bool WaitCallbackIdle(MyDCAMCameraStruct* camera) {
  for (int i = 0; i < 10000; i++) {
    // Up to 10000 polls 1 ms apart. Both the busy count and frame-ready must read zero.
    if (myAtomicLoad(&camera->mCallbackBusy) == 0 && myAtomicLoad(&camera->mFrameReady) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kFireWire ? "FireWire" : "USB";
}

void StreamTest::SetUp() {
  DCAMTest::SetUp();
  const bool fireWire = transport_ == Transport::kFireWire;
  if (fireWire) {
    // The bus is stepped and its cycle time reset before the rig and camera exist, so no cycles
    // run before the test sends them.
    SkyloomFireWireBusSetStepped(true);
    SkyloomFireWireBusSetStartCycleTime(0, 0);
  }
  sim_ = Rig({fireWire ? SimMonoFireWirePersonality() : SimUSBPersonality()})[0];
  sim_->Stream().SetClock(SimClock::Stepped);
  camera_ = ORX_DCAM_OpenACamera(fireWire ? 0x1001 : 0x1A2B);
  // A fatal failure here keeps the test body from running.
  ASSERT_NE(camera_, nullptr);
}

void StreamTest::TearDown() {
  // Tests that close the camera themselves set camera_ to null, so it is not closed twice.
  if (camera_) {
    EXPECT_EQ(ORX_DCAM_CloseACamera(camera_), noErr);
  }
  camera_ = nullptr;
  // Resets the hook and the wait-poll count that some tests change, so the next test starts from
  // the defaults.
  __atomic_store_n(&gDCAMTestIsochHandlerPausePoint, nullptr, __ATOMIC_SEQ_CST);
  myAStore(&gDCAMCallbackWaitPolls, UInt32(10000));
  if (transport_ == Transport::kFireWire) {
    SkyloomFireWireBusSetStepped(false);
    SkyloomFireWireBusSetStartCycleTime(0, 0);
  }
  ExpectNothingLeft();
  DCAMTest::TearDown();
}

void StreamTest::Start(FrameCollector* collector) {
  ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), noErr);
  if (collector) {
    ASSERT_EQ(ORX_DCAM_AssignCallback(camera_, FrameCollector::Callback, collector), noErr);
  }
  ASSERT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), noErr);
}

void StreamTest::Stop() {
  // The callback is cleared before video stops and the receive path is released.
  EXPECT_EQ(ORX_DCAM_AssignCallback(camera_, nullptr, nullptr), noErr);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 0), noErr);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
}

void StreamTest::SetVGAMode(UInt32 bits) {
  if (transport_ == Transport::kFireWire) {
    // FireWire goes through the driver's mode call; USB has its fields written by SetStreamMode.
    ASSERT_EQ(ORX_DCAM_SetFMR(camera_, 0, bits == 8 ? 5 : 6, bits == 8 ? 30 : 15), noErr);
  } else {
    SetStreamMode(camera_, *sim_, bits == 8 ? kMono8VGA : kMono16VGA);
  }
}

void StreamTest::RunSmallModeInRealTime() {
  if (transport_ == Transport::kFireWire) {
    // Both transports free-run from here: FireWire by unstepping the bus, USB by a real-time
    // simulator clock.
    SkyloomFireWireBusSetStepped(false);
    ASSERT_EQ(ORX_DCAM_SetModeSeven(camera_, 0, 0, 0, 64, 48, 0, 512), noErr);
  } else {
    sim_->Stream().SetClock(SimClock::RealTime);
    SetStreamMode(camera_, *sim_, {64, 48, 8, kRawCode, 512, 240});
  }
}

void StreamTest::StepAgain() {
  if (transport_ == Transport::kFireWire)
    SkyloomFireWireBusSetStepped(true);
  else
    sim_->Stream().SetClock(SimClock::Stepped);
}

void StreamTest::SendFrames(int count) {
  if (transport_ == Transport::kFireWire) {
    ASSERT_TRUE(SkyloomFireWireBusStepCycles(UInt32(count) * sim_->Stream().CyclesPerFrame()));
  } else {
    // StepBulkFrames returns how many frames it sent.
    ASSERT_EQ(sim_->Stream().StepBulkFrames(count), count);
  }
}

void StreamTest::StepFrame(FrameCollector& frames, int expected) {
  // A failed ASSERT in SendFrames leaves only SendFrames, so the result is checked again before
  // waiting.
  if (::testing::Test::HasFatalFailure()) return;
  SendFrames(1);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(frames.WaitFor(expected)) << expected;
  ASSERT_TRUE(WaitCallbackIdle(camera_));
}

void StreamTest::HoldTheCallbackInAFrame(FrameCollector& frames) {
  frames.keepFrames = false;
  // Raised before Start, so the first frame delivered is held inside the callback.
  frames.block = true;
  SetVGAMode(8);
  Start(&frames);
  SendFrames(1);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(frames.WaitInside());
}

void StreamTest::ExpectFrames(int count, bool swap16) {
  FrameCollector frames;
  frames.swapped16 = swap16;
  Start(&frames);
  // Read after Start and before any send, so it is the id of the first frame delivered.
  const UInt32 first = sim_->Stream().NextFrameID();
  if (transport_ == Transport::kFireWire) {
    // A segment at a time: each completes at most one frame, and its
    // callback returns before the next one.
    for (int guard = 0; frames.count < count && guard < 100000; guard++) {
      ASSERT_TRUE(SkyloomFireWireBusStepCycles(camera_->mPacketsPerSegment));
      ASSERT_TRUE(WaitCallbackIdle(camera_));
    }
  } else {
    for (int i = 0; i < count; i++) {
      StepFrame(frames, i + 1);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  Stop();
  // frames[i] is filled only because keepFrames keeps its default of true here.
  ASSERT_EQ(frames.count, count);
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(frames.startIDs[size_t(i)], first + UInt32(i));
    ASSERT_EQ(frames.frames[size_t(i)], HostOrderReference(*sim_, first + UInt32(i), swap16)) << i;
  }
}
