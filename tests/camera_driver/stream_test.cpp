// Streams from a simulated camera of each transport, FireWire isochronous
// and USB bulk: frames arrive whole and in host order, and starting,
// stopping, releasing the receive path and closing leave nothing behind,
// also while frames come or the callback is held.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/camera_driver/stream_fixture.h"

namespace {

TEST_P(EachTransport, FramesArriveEqualToTheCamerasInHostOrder) {
  for (UInt32 bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    SetVGAMode(bits);
    ExpectFrames(100, bits == 16 && kDCAMHostIsLittleEndian);
    if (HasFatalFailure()) return;
  }
}

TEST_P(EachTransport, ClosingAStreamingCameraStopsEverything) {
  SetVGAMode(8);
  FrameCollector frames;
  Start(&frames);
  SendFrames(2);
  ASSERT_TRUE(frames.WaitFor(1));
  EXPECT_EQ(ORX_DCAM_CloseACamera(camera_), noErr);
  camera_ = nullptr;
  EXPECT_FALSE(sim_->Stream().IsoEnabled());
  EXPECT_FALSE(sim_->Stream().BulkReadOutstanding());
}

// Releasing the receive path while the camera sends, then building it and
// starting video again: the camera must be switched on again and frames
// come, never a 0 answer with the camera left off.
TEST_P(EachTransport, ReleasingTheReceivePathWhileSendingThenStartingAgain) {
  SetVGAMode(8);
  FrameCollector frames;
  frames.keepFrames = false;
  Start(&frames);
  StepFrame(frames, 1);
  ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
  EXPECT_FALSE(sim_->Stream().IsoEnabled());
  ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), noErr);
  ASSERT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), noErr);
  EXPECT_TRUE(sim_->Stream().IsoEnabled());
  const UInt32 next = sim_->Stream().NextFrameID();
  StepFrame(frames, 2);
  Stop();
  EXPECT_EQ(frames.startIDs[1], next);
  EXPECT_EQ(frames.endIDs[1], next);
}

// Closing while the frame callback is still inside: close waits for the
// callback to return and only then frees the handle and the ring (ASan sees
// any use after the free).
TEST_P(EachTransport, ClosingWhileTheCallbackIsBlockedWaitsForIt) {
  FrameCollector frames;
  HoldTheCallbackInAFrame(frames);
  if (HasFatalFailure()) return;
  std::atomic<OSStatus> closed{1};
  std::thread closer([&] { closed = ORX_DCAM_CloseACamera(camera_); });
  // The delivery thread was told to leave: close now waits for the callback.
  for (int i = 0; i < 10000 && myAtomicLoad(&camera_->mWFFSRun); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(myAtomicLoad(&camera_->mWFFSRun), 0);
  EXPECT_EQ(closed.load(), 1);
  frames.block = false;
  closer.join();
  camera_ = nullptr;
  EXPECT_EQ(closed.load(), noErr);
  EXPECT_EQ(frames.count, 1);
  EXPECT_FALSE(frames.inside);
}

TEST_P(EachTransport, TwoHundredStartStopCyclesInRealTime) {
  RunSmallModeInRealTime();
  FrameCollector frames;
  frames.keepFrames = false;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), noErr);
    ASSERT_EQ(ORX_DCAM_AssignCallback(camera_, FrameCollector::Callback, &frames), noErr);
    ASSERT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), noErr);
    if (i % 50 == 0) {
      ASSERT_TRUE(frames.WaitFor(frames.count + 1));
    }
    ASSERT_EQ(ORX_DCAM_StartStopVideo(camera_, 0), noErr);
    ASSERT_EQ(ORX_DCAM_AssignCallback(camera_, nullptr, nullptr), noErr);
    ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
  }
  StepAgain();
  for (int i = 0; i < frames.count; i++) EXPECT_EQ(frames.startIDs[size_t(i)], frames.endIDs[size_t(i)]);
}

// ---- delivery ----

// The frames after a start, and after a pause and resume, carry times that
// advance from the first on, so a recording begun at once keeps each of them.
TEST_P(EachTransport, FrameTimesAdvanceFromTheFirstFrameAfterAStartOrAResume) {
  SetVGAMode(8);
  FrameCollector frames;
  frames.keepFrames = false;
  Start(&frames);
  for (int i = 1; i <= 3; i++) StepFrame(frames, i);
  ASSERT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 0), noErr);
  ASSERT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 1), noErr);
  for (int i = 4; i <= 6; i++) StepFrame(frames, i);
  Stop();
  ASSERT_EQ(frames.count, 6);
  for (size_t i : {1, 2, 4, 5}) EXPECT_GT(frames.accumulated[i], frames.accumulated[i - 1]) << "frame " << i;
}

TEST_P(EachTransport, ReassigningTheCallbackWhileStreamingKeepsTheStream) {
  FrameCollector a, b;
  SetVGAMode(8);
  Start(&a);
  SendFrames(1);
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(WaitCallbackIdle(camera_));
  ASSERT_EQ(ORX_DCAM_AssignCallback(camera_, FrameCollector::Callback, &b), noErr);
  const UInt32 next = sim_->Stream().NextFrameID();
  SendFrames(1);
  ASSERT_TRUE(b.WaitFor(1));
  Stop();
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(b.startIDs[0], next);
}

TEST_P(EachTransport, ASlowCallbackGetsTheNewestWholeFrames) {
  FrameCollector frames;
  HoldTheCallbackInAFrame(frames);
  if (HasFatalFailure()) return;
  // While the callback holds the first frame, three more complete; only the
  // last of them is delivered next.
  SendFrames(3);
  const UInt32 newest = sim_->Stream().NextFrameID() - 1;
  frames.block = false;
  ASSERT_TRUE(frames.WaitFor(1));
  ASSERT_TRUE(WaitCallbackIdle(camera_));
  SendFrames(1);
  ASSERT_TRUE(frames.WaitFor(2));
  Stop();
  for (int i = 0; i < frames.count; i++) EXPECT_EQ(frames.startIDs[size_t(i)], frames.endIDs[size_t(i)]);
  EXPECT_EQ(frames.startIDs[1], newest + 1);
  EXPECT_LT(frames.startIDs[0], frames.startIDs[1]);
}

TEST_P(EachTransport, ACallbackThatDoesNotReturnMakesPauseAndStopAnswerBusy) {
  myAStore(&gDCAMCallbackWaitPolls, UInt32(50));
  FrameCollector frames;
  HoldTheCallbackInAFrame(frames);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 0), kDCAMBusyErr);
  EXPECT_EQ(myALoad(&camera_->mDeliveryEnabled), 0);  // stays paused
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 1), noErr);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 0), kDCAMBusyErr);
  EXPECT_EQ(myALoad(&camera_->mDeliveryEnabled), 1);  // restored
  EXPECT_EQ(ORX_DCAM_AssignCallback(camera_, nullptr, nullptr), kDCAMBusyErr);
  EXPECT_EQ(myALoad(&camera_->mDeliveryEnabled), 0);
  frames.block = false;
  ASSERT_TRUE(frames.WaitFor(1));
  myAStore(&gDCAMCallbackWaitPolls, UInt32(10000));
  Stop();
}

// ---- races through the delivery thread's pause points ----

struct PauseGate {
  static inline std::atomic<int> where{-1};
  static inline std::atomic<bool> reached{false}, release{false};
  static void Hook(MyDCAMCameraStruct*, int w) {
    if (w != where) return;
    where = -1;  // once
    reached = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static bool WaitReached() {
    for (int i = 0; i < 10000 && !reached; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reached;
  }
  static void Arm(int w) {
    reached = false;
    release = false;
    where = w;
    __atomic_store_n(&gDCAMTestWFFSPausePoint, &Hook, __ATOMIC_SEQ_CST);
  }
  static void Disarm() {
    release = true;
    __atomic_store_n(&gDCAMTestWFFSPausePoint, nullptr, __ATOMIC_SEQ_CST);
  }
};

TEST_P(EachTransport, AStopBetweenTheRunTestAndTheWaitIsNotLost) {
  SetVGAMode(8);
  FrameCollector frames;
  PauseGate::Arm(0);
  ASSERT_EQ(ORX_DCAM_AssignCallback(camera_, FrameCollector::Callback, &frames), noErr);
  ASSERT_TRUE(PauseGate::WaitReached());
  // The stop lands while the thread sits between its run test and its wait.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] { stopped = myDeallocateWFFSThread(camera_); });
  while (myAtomicLoad(&camera_->mWFFSRun)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PauseGate::Disarm();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(myAtomicLoad(&camera_->mWFFSAlive), 0);
}

TEST_P(EachTransport, AStopBetweenFrameReadyAndTheBusyCountNeverRunsTheCallback) {
  FrameCollector frames;
  frames.keepFrames = false;
  SetVGAMode(8);
  Start(&frames);
  PauseGate::Arm(1);
  SendFrames(1);
  ASSERT_TRUE(PauseGate::WaitReached());
  // The thread saw frame-ready and has not yet raised busy: the stop finds
  // busy clear, and the ring is gone before the thread goes on.
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 0), noErr);
  PauseGate::Disarm();
  EXPECT_EQ(ORX_DCAM_AssignCallback(camera_, nullptr, nullptr), noErr);  // waits for the thread
  EXPECT_EQ(frames.count, 0);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
}

INSTANTIATE_TEST_SUITE_P(Streams, EachTransport, ::testing::Values(Transport::kFireWire, Transport::kUSB),
                         TransportName);

}  // namespace
