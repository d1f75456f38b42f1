// USB bulk reception on a simulated USB camera: read sizes, the start's
// transmission pulse, stalls, short and overrun transfers, the stop, and the
// accumulated time across a pause (the tests both transports share are in
// stream_test.cpp).
#include <string>

#include "platform/coreservices/CoreServices.h"
#include "tests/camera_driver/stream_fixture.h"

namespace {

// A fixture that runs the shared StreamTest on the USB transport. It adds a Start that sets the
// mode first and a filter that turns the simulator's log into short words for the order checks.
class USBStreamTest : public StreamTest {
 protected:
  USBStreamTest() : StreamTest(Transport::kUSB) {}
  using StreamTest::Start;
  // The mode, then receive path, callback and video on.
  void Start(const StreamMode& mode, FrameCollector* collector) {
    // The mode must come first: StartStopISOCHTransfer refuses with paramErr while no format is
    // set, as CallsOutOfOrderAreRefused shows.
    SetStreamMode(camera_, *sim_, mode);
    Start(collector);
  }
  // Register writes of 0x614, stall clears and bulk reads, in order.
  std::vector<std::string> StreamLog() {
    // Only control writes of request type 0x40 to register 0x614 count, and any nonzero value
    // reads "on". Every other log entry is dropped, so the expected lists hold just this sequence.
    std::vector<std::string> out;
    for (const SimLogEntry& e : sim_->Log()) {
      if (e.kind == SimLogKind::USBControl && e.offset == 0x614 && e.setup.bmRequestType == 0x40)
        out.push_back(e.value ? "on" : "off");
      else if (e.kind == SimLogKind::USBClearStall)
        out.push_back("clear");
      else if (e.kind == SimLogKind::USBBulkRead)
        out.push_back(e.status == kIOReturnSuccess ? "read" : "read-failed");
      else if (e.kind == SimLogKind::USBAbort)
        out.push_back("abort");
    }
    return out;
  }
};

// The read size is the frame rounded up to whole packets: 100000 / 512 is 195.3, so 196 × 512 =
// 100352. 307200 is exactly 600 packets and gets no padding. A frame is good only when no bytes
// are missing (padding up to the read size is allowed) and the status is success. A stall or
// overrun fails even a full transfer.
TEST(USBBulkSizes, ReadSizeAndGoodFrames) {
  struct Case {
    UInt32 frame, mps, readSize, bytes;
    IOReturn status;
    bool good;
  };
  const Case cases[] = {
      {307200, 512, 307200, 307200, 0, true},  {307200, 512, 307200, 307199, 0, false},
      {100000, 512, 100352, 100000, 0, true},  {100000, 512, 100352, 100352, 0, true},
      {100000, 512, 100352, 99999, 0, false},  {307200, 512, 307200, 307200, kIOUSBPipeStalled, false},
      {100000, 512, 100352, 100352, kIOReturnOverrun, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(myUSBBulkReadSize(c.frame, c.mps), c.readSize) << c.frame;
    EXPECT_EQ(myUSBIsGoodFrame(c.frame, c.readSize, c.status, c.bytes), c.good) << c.frame << " " << c.bytes;
  }
}

// Each call checks its order: transfer start needs a format, video needs the receive path, and the
// up-shift takes 7 but not 8. A null camera is refused with kIOReturnNoDevice before anything
// else.
TEST_F(USBStreamTest, CallsOutOfOrderAreRefused) {
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), paramErr);  // no format yet
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 0), paramErr);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), paramErr);
  SetStreamMode(camera_, *sim_, kMono8VGA);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), paramErr);  // before the receive path
  EXPECT_EQ(ORX_DCAM_SixteenBitUpShiftAmount(camera_, 8), paramErr);
  EXPECT_EQ(ORX_DCAM_SixteenBitUpShiftAmount(camera_, 7), noErr);
  EXPECT_EQ(ORX_DCAM_AssignCallback(nullptr, FrameCollector::Callback, nullptr), kIOReturnNoDevice);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(nullptr, 1), kIOReturnNoDevice);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(nullptr, 1), kIOReturnNoDevice);
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(nullptr, 1), kIOReturnNoDevice);
  EXPECT_EQ(ORX_DCAM_SixteenBitEndianSwap(nullptr, 1), kIOReturnNoDevice);
}

TEST_F(USBStreamTest, StartPulsesTransmissionBeforeTheFirstRead) {
  SetStreamMode(camera_, *sim_, kMono8VGA);
  // Clearing after the mode leaves only the start in the log: transmission is switched on and off
  // before the first bulk read is queued.
  sim_->ClearLog();
  ASSERT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), noErr);
  ASSERT_TRUE(sim_->Stream().WaitForBulkRead());
  EXPECT_EQ(StreamLog(), (std::vector<std::string>{"on", "off", "read"}));
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), noErr);
  EXPECT_TRUE(sim_->Stream().IsoEnabled());
}

TEST_F(USBStreamTest, StallsAreClearedWithTransmissionOffAndOn) {
  FrameCollector frames;
  Start(kMono8VGA, &frames);
  // A stalled transfer (a bad frame), then a stall met when queueing again
  // after a good frame.
  for (SimBulkFault fault : {SimBulkFault::Stall, SimBulkFault::StallAfter}) {
    sim_->ClearLog();
    sim_->Stream().InjectBulkFault(fault);
    ASSERT_EQ(sim_->Stream().StepBulkFrames(1), 1);
    const std::vector<std::string> expected =
        fault == SimBulkFault::Stall ? std::vector<std::string>{"off", "clear", "on", "read"}
                                     : std::vector<std::string>{"read-failed", "off", "clear", "on", "read"};
    EXPECT_EQ(StreamLog(), expected);
  }
  // Only StallAfter's frame is whole, so exactly one frame has arrived so far.
  EXPECT_EQ(frames.WaitFor(1), true);  // the good frame
  ASSERT_TRUE(WaitCallbackIdle(camera_));
  // After both recoveries a further frame still arrives, so the re-queued read works.
  ASSERT_EQ(sim_->Stream().StepBulkFrames(1), 1);
  EXPECT_TRUE(frames.WaitFor(2));
  Stop();
}

TEST_F(USBStreamTest, ShortAndOverrunTransfersAreDroppedAndTheSlotReused) {
  FrameCollector frames;
  Start(kMono8VGA, &frames);
  const UInt32 first = sim_->Stream().NextFrameID();
  // The faults apply to successive frames: the short and the overrun transfers are dropped, the
  // third is delivered as first + 2, and mFrameCounter counts only it.
  sim_->Stream().InjectBulkFault(SimBulkFault::Short);
  sim_->Stream().InjectBulkFault(SimBulkFault::Overrun);
  ASSERT_EQ(sim_->Stream().StepBulkFrames(3), 3);
  ASSERT_TRUE(frames.WaitFor(1));
  EXPECT_EQ(myALoad(&camera_->mFrameCounter), 1u);
  ASSERT_TRUE(WaitCallbackIdle(camera_));
  // A late but complete transfer is still delivered, as first + 3, in the slot the dropped ones
  // left.
  sim_->Stream().InjectBulkFault(SimBulkFault::Slow);  // late, but whole
  ASSERT_EQ(sim_->Stream().StepBulkFrames(1), 1);
  ASSERT_TRUE(frames.WaitFor(2));
  Stop();
  ASSERT_EQ(frames.count, 2);
  EXPECT_EQ(frames.startIDs[0], first + 2);
  EXPECT_EQ(frames.endIDs[0], first + 2);
  EXPECT_EQ(frames.startIDs[1], first + 3);
}

TEST_F(USBStreamTest, StopAbortsTheOutstandingReadAndQueuesNoMore) {
  Start(kMono8VGA, nullptr);
  ASSERT_TRUE(sim_->Stream().WaitForBulkRead());
  sim_->ClearLog();
  // Each stop call writes "off" to 0x614, and then the outstanding read is aborted. Afterwards no
  // I/O is alive, no channel is held, and video can't start again.
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 0), noErr);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
  EXPECT_FALSE(sim_->Stream().BulkReadOutstanding());
  EXPECT_EQ(StreamLog(), (std::vector<std::string>{"off", "off", "abort"}));
  EXPECT_EQ(myAtomicLoad(&camera_->mIOAlive), 0);
  EXPECT_EQ(camera_->mChannelAllocated, 0);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), paramErr);
}

TEST_F(USBStreamTest, AFailingEventSourceLeavesNoChannelAndAStopIsSafe) {
  SetStreamMode(camera_, *sim_, kMono8VGA);
  // Making the event source fail with kIOReturnNoMemory leaves no channel. A stop with nothing
  // started still returns noErr, and once the fault is cleared a new start succeeds.
  sim_->FailStep(IOKitStep::USBAsyncEventSource, kIOReturnNoMemory);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), kIOReturnNoMemory);
  EXPECT_EQ(camera_->mChannelAllocated, 0);
  EXPECT_EQ(ORX_DCAM_StartStopVideo(camera_, 1), paramErr);
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 0), noErr);
  sim_->ClearFaults();
  EXPECT_EQ(ORX_DCAM_StartStopISOCHTransfer(camera_, 1), noErr);
}

// ---- delivery ----

TEST_F(USBStreamTest, PauseRestartsTheAccumulatedTime) {
  FrameCollector frames;
  frames.keepFrames = false;
  // This is taken before Start so that sinceStart bounds every frame's accumulated time.
  const UInt64 started = SkyloomMicroseconds();
  Start(kMono8VGA, &frames);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(sim_->Stream().StepBulkFrames(1), 1);
    ASSERT_TRUE(frames.WaitFor(i + 1));
    ASSERT_TRUE(WaitCallbackIdle(camera_));
  }
  const UInt64 beforePause = SkyloomMicroseconds();
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 0), noErr);
  EXPECT_EQ(myALoad(&camera_->mAccumulatedTime), 0.0);
  // These two frames are received but not counted, so the total stays 4.
  ASSERT_EQ(sim_->Stream().StepBulkFrames(2), 2);  // not delivered while paused
  EXPECT_EQ(ORX_DCAM_ResumePauseVideo(camera_, 1), noErr);
  ASSERT_EQ(sim_->Stream().StepBulkFrames(1), 1);
  ASSERT_TRUE(frames.WaitFor(4));
  // Microseconds times 0.001 gives milliseconds (2500 µs gives 2.5), the unit the accumulated
  // times are compared in.
  const double sincePause = double(SkyloomMicroseconds() - beforePause) * 0.001;
  const double sinceStart = double(SkyloomMicroseconds() - started) * 0.001;
  Stop();
  EXPECT_EQ(frames.count, 4);
  // The time restarts at the pause: the frame after it carries no more than
  // the time since, while before it the time only grew.
  EXPECT_GE(frames.accumulated[2], frames.accumulated[1]);
  EXPECT_LE(frames.accumulated[3], sincePause);
  EXPECT_LE(frames.accumulated[2], sinceStart);
}

}  // namespace
