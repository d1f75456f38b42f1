// Starting and stopping live video: the order of the driver calls, the
// buffers, the controls, the error report, what a failed start leaves for the
// stop, the long-exposure sensor's registers, the exposure-base pop-up, the
// software region, and stops racing frame delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ControlWindowCommands.h"
#include "app/FramePipeline.h"
#include "app/VideoStartStop.h"
#include "camera_driver/ORXDCAM.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "tests/app/ExposureFixture.h"

namespace ui = skyloom::ui;

namespace {

// What the hooks saw, written from the main thread and (for the frame
// count) the delivery thread.
struct Seen {
  // Guards calls, which the logging hook can be handed from more than one thread while the main
  // thread copies it out.
  std::mutex lock;
  // Each driver call the log hook reports, with its single argument, in the order the calls were
  // made.
  std::vector<std::pair<std::string, UInt32>> calls;
  // Byte counts requested through the start's allocation hook, in order. A request's position in
  // this vector is what failAllocation is compared against.
  std::vector<size_t> allocations;
  // Microsecond waits requested through the settle-sleep hook. They are recorded instead of taken.
  std::vector<UInt64> sleeps;
  // Both start at -2, so a timer that was never installed differs from one installed with a zero
  // delay.
  double timerDelay = -2, timerInterval = -2;
  // The number of calls logged when the timer went in, so calls[callsBeforeTimer - 1] is the last
  // call made before it.
  size_t callsBeforeTimer = 0;
  // When not noErr, InstallTimer returns this instead of installing a timer. failCallback works
  // the same way for the callback assignment.
  OSStatus failTimer = noErr;
  OSStatus failCallback = noErr;
  // The default -1 never matches, because positions start at 0.
  int failAllocation = -1;  // the index of the allocation that fails
};
// The hooks are plain function pointers with no context argument, so they reach the fixture's
// record through this global. SetUp points it at seen_ and TearDown clears it last.
Seen* gSeen = nullptr;
// Atomic because CountFrame runs on the delivery thread while the main thread reads the count.
std::atomic<int> gFrames{0};

void LogCall(const char* call, UInt32 argument) {
  std::lock_guard<std::mutex> g(gSeen->lock);
  gSeen->calls.push_back({call, argument});
}
// Records every request, then fails only the one whose zero-based position equals failAllocation.
// For example, 2 lets the flip line and work buffer through and returns nullptr for the third
// request.
void* Allocate(size_t bytes) {
  gSeen->allocations.push_back(bytes);
  return int(gSeen->allocations.size()) - 1 == gSeen->failAllocation ? nullptr : malloc(bytes);
}
// The arguments and the call count are recorded before the failure check, so a failed install is
// still seen.
OSStatus InstallTimer(EventLoopRef loop, EventTimerInterval delay, EventTimerInterval interval, EventLoopTimerUPP proc,
                      void* data, EventLoopTimerRef* timer) {
  {
    std::lock_guard<std::mutex> g(gSeen->lock);
    gSeen->timerDelay = delay;
    gSeen->timerInterval = interval;
    gSeen->callsBeforeTimer = gSeen->calls.size();
  }
  if (gSeen->failTimer != noErr) return gSeen->failTimer;
  return InstallEventLoopTimer(loop, delay, interval, proc, data, timer);
}
// The real assignment, then the injected failure: the callback is in place.
OSStatus AssignCallback(MyDCAMCameraStruct* camera, MyDCAMFrameCallback callback, void* refCon) {
  OSStatus err = ORXDCAMAssignCallback(camera, callback, refCon);
  return gSeen->failCallback != noErr ? gSeen->failCallback : err;
}
// A frame-processor spy that counts each frame reaching the pipeline.
void CountFrame(MyCameraWindowDataStruct*, void*, UInt32, double, double) { gFrames++; }

class VideoStartStop : public ExposureTest {
 protected:
  void SetUp() override {
    // The base set-up runs first. The hooks installed after it then apply to every camera the test
    // opens.
    ExposureTest::SetUp();
    gSeen = &seen_;
    gFrames = 0;
    gORXDCAMTestCallLog = LogCall;
    gMyVideoStartAllocate = Allocate;
    gMyVideoStartInstallTimer = InstallTimer;
    gMyVideoStartAssignCallback = AssignCallback;
    // Waits are recorded and not slept, so settle waits cost no time and can be compared by value.
    gMyCameraSettleSleep = [](UInt64 micros) { gSeen->sleeps.push_back(micros); };
    // In charge throughout, so an alert nobody expected cannot hang a test.
    user_ = std::make_unique<ui::ScriptedUser>();
  }
  void TearDown() override {
    // A camera still open through record_ is stopped while the hooks are installed, so that stop
    // still logs and frees through them.
    if (record_) myStopCamera(record_);
    // The text after << is built only when the expectation fails, so Errors()[0] is read only when
    // there is at least one error.
    EXPECT_TRUE(user_->Errors().empty()) << user_->Errors()[0];
    user_.reset();
    gORXDCAMTestCallLog = nullptr;
    gMyFrameProcessorSpy = nullptr;
    gMyPipelineTestPausePoint = nullptr;
    SkyloomFireWireBusSetStepped(false);
    ExposureTest::TearDown();  // closes the camera, puts the settle sleep back
    gMyVideoStartAllocate = nullptr;
    gMyVideoStartInstallTimer = nullptr;
    gMyVideoStartAssignCallback = nullptr;
    // gSeen is cleared last, because the allocation, timer and callback hooks dereference it and
    // stay installed through the base teardown's close.
    gSeen = nullptr;
  }

  // Opens the camera and chooses its first video size, as the control
  // window's set-up does.
  MyCameraWindowDataStruct* OpenCamera(const SimCameraPersonality& p) {
    // Open may return null; the caller's ASSERT_NE then ends the test.
    MyCameraWindowDataStruct* r = Open(p);
    if (!r) return r;
    if (r->mIsLongExposureCamera) {
      // Its grey 640 x 480 mode.
      r->mFormat = 0;
      r->mMode = 5;
    } else {
      EXPECT_EQ(mySetCameraFMRByIndexItem(r, -1), noErr);
    }
    return r;
  }
  // The same with the camera's clock stepped (no frame runs by itself).
  MyCameraWindowDataStruct* OpenStepped(const SimCameraPersonality& p) {
    MyCameraWindowDataStruct* r = OpenCamera(p);
    // Only the camera's stream is switched when the open succeeded. The bus is stepped either way,
    // and TearDown switches it back.
    if (r) Camera().Stream().SetClock(SimClock::Stepped);
    SkyloomFireWireBusSetStepped(true);
    return r;
  }
  // Starts with whatever format, mode and frame rate the record holds at the time, so tests set
  // those fields directly before calling it.
  OSStatus Start() { return myStartCamera(record_, record_->mFormat, record_->mMode, record_->mFrameRate); }
  // A start that is expected to fail: its alert is answered.
  OSStatus StartAnsweringAlert() {
    // The answer is queued before the start, so the error alert the start raises is answered
    // instead of waiting for a user.
    user_->AnswerAlert();
    return Start();
  }
  // Clears the call, allocation and sleep logs and the simulated camera's log, so later checks see
  // only what happens after this point.
  void Forget() {
    std::lock_guard<std::mutex> g(seen_.lock);
    seen_.calls.clear();
    seen_.allocations.clear();
    seen_.sleeps.clear();
    Camera().ClearLog();
  }
  std::vector<std::pair<std::string, UInt32>> Calls() {
    std::lock_guard<std::mutex> g(seen_.lock);
    return seen_.calls;
  }
  // The streaming calls only (format programming left out).
  std::vector<std::pair<std::string, UInt32>> StreamCalls() {
    std::vector<std::pair<std::string, UInt32>> out;
    // Dropping both format-programming names keeps the expected lists the same whichever of the
    // two a format uses.
    for (auto& c : Calls())
      if (c.first != "ORXDCAMSetFMR" && c.first != "ORXDCAMSet7MR") out.push_back(c);
    return out;
  }
  std::string Title(OSType signature) { return ui::ControlTitle(Control(signature)); }
  // A filter for Writes that keeps only these four register offsets, so comparisons ignore every
  // other register the camera writes.
  static bool Keep610(UInt32 offset) { return offset == 0x610 || offset == 0xF08 || offset == 0xF0C || offset == 0xF20; }

  Seen seen_;
  std::unique_ptr<ui::ScriptedUser> user_;
};

using CallList = std::vector<std::pair<std::string, UInt32>>;

TEST_F(VideoStartStop, StartRunsItsStepsInOrderAndStopReversesThem) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Non-default sample options, so their values 1 and 3 show up as the arguments of the first two
  // logged calls.
  r->mPixel16EndianSwap = 1;
  r->mPixel16Shift = 3;
  // Zero zoom, so the start's reset of the zoom centre can be seen.
  r->mZoomX = r->mZoomY = 0;
  Forget();
  ASSERT_EQ(Start(), noErr);

  // The start order is the sample options, the geometry read-back, the channel, the transmission,
  // and the callback assignment last.
  const CallList expected = {{"ORXDCAMSixteenBitEndianSwap", 1},
                          {"ORXDCAMSixteenBitUpShiftAmount", 3},
                          {"ORXDCAMGetFMRLTWHCB", 0},
                          {"ORXDCAMAllocateReleaseIsochChannel", 1},
                          {"ORXDCAMStartStopVideo", 1},
                          {"ORXDCAMAssignCallback", 1}};
  EXPECT_EQ(StreamCalls(), expected);
  // The format is programmed between the sample options and the read-back.
  const CallList all = Calls();
  ASSERT_GE(all.size(), 3u);
  // Index 2 is the first call after the two sample options.
  EXPECT_TRUE(all[2].first == "ORXDCAMSetFMR" || all[2].first == "ORXDCAMSet7MR") << all[2].first;
  // The display timer goes in after video starts and before the callback.
  EXPECT_EQ(seen_.timerDelay, 0.0);
  // The first tick comes at once, then one every 0.02 s, which is 50 a second.
  EXPECT_EQ(seen_.timerInterval, 0.02);
  // The call logged just before the install must be the transmission start.
  EXPECT_EQ(all[seen_.callsBeforeTimer - 1].first, "ORXDCAMStartStopVideo");
  EXPECT_NE(r->mDisplayTimer, nullptr);
  EXPECT_EQ(r->mRunning, 1);

  ASSERT_EQ(r->mWidth, 640u);
  ASSERT_EQ(r->mHeight, 480u);
  // Flip line, work buffer, preview buffer.
  EXPECT_EQ(seen_.allocations, (std::vector<size_t>{656, 614464, 1228816}));
  // The zeroed zoom comes back as the frame centre: 640 / 2 = 320 and 480 / 2 = 240.
  EXPECT_EQ(r->mZoomX, 320);
  EXPECT_EQ(r->mZoomY, 240);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("STRT")), "Stop Video");
  // The video-size control is locked while running, and the grab, movie and exposure controls
  // below are enabled.
  EXPECT_FALSE(Enabled(FOUR_CHAR_CODE("VISZ")));
  for (OSType c : {FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("GRAV"), FOUR_CHAR_CODE("GMOV"), FOUR_CHAR_CODE("FORT"), FOUR_CHAR_CODE("EXPO")}) EXPECT_TRUE(Enabled(c)) << c;
  EXPECT_TRUE(IsWindowVisible(r->mVideoWindow));

  Forget();
  // Core Graphics calls are recorded only around the stop, so the scan below sees only the stop's
  // drawing.
  SkyloomCGSetRecording(true);
  EXPECT_EQ(myStopCamera(r), noErr);
  // The histogram area is painted white.
  bool white = false, erased = false;
  // white tracks the latest fill colour, so a FillRect counts only when the colour set most
  // recently before it is (1, 1, 1, 1).
  for (const SkyloomCGCall& c : SkyloomCGRecordedCalls()) {
    if (c.name == "CGContextSetRGBFillColor") white = c.args == std::vector<double>{1, 1, 1, 1};
    if (c.name == "CGContextFillRect" && white) erased = true;
  }
  SkyloomCGSetRecording(false);
  EXPECT_TRUE(erased);
  // The stop undoes the start in reverse: first the callback, then a video resume, then the
  // transmission, then the channel.
  const CallList stop = {{"ORXDCAMAssignCallback", 0},
                      {"ORXDCAMResumePauseVideo", 1},
                      {"ORXDCAMStartStopVideo", 0},
                      {"ORXDCAMAllocateReleaseIsochChannel", 0}};
  EXPECT_EQ(StreamCalls(), stop);
  EXPECT_EQ(r->mDisplayTimer, nullptr);
  EXPECT_EQ(r->mPreviewBuffer, nullptr);
  EXPECT_EQ(r->mWorkBuffer, nullptr);
  EXPECT_EQ(r->mFlipVerticalLinePtr, nullptr);
  EXPECT_EQ(r->mRunning, 0);
  EXPECT_FALSE(IsWindowVisible(r->mVideoWindow));
  // The controls return to their idle state.
  EXPECT_EQ(Title(FOUR_CHAR_CODE("STRT")), "Start Video");
  EXPECT_TRUE(Enabled(FOUR_CHAR_CODE("VISZ")));
  EXPECT_FALSE(Enabled(FOUR_CHAR_CODE("GRFR")));
  // The last write, on every camera: 0x610 := 0, then the settle wait.
  auto writes = Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), std::make_pair(0x610u, 0u));
  // One wait of 100,000 µs, which is 100 ms.
  EXPECT_EQ(seen_.sleeps, std::vector<UInt64>{100000});
}

TEST_F(VideoStartStop, SixteenBitFramesGetAWiderFlipLine) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  SInt32 sixteen = -1;
  for (UInt32 i = 0; i < r->mVideoSizeCount; i++) {
    const MyVideoSizeStruct& v = r->mVideoSizes[i];
    // Keeps the last listed size that is 640 wide with coding 5 or 10. sixteen stays -1 when there
    // is none.
    if (v.mWidth == 640 && (v.mColorCoding == 5 || v.mColorCoding == 10)) sixteen = SInt32(i);
  }
  ASSERT_GE(sixteen, 0) << "the camera offers no 16-bit 640 x 480 mode";
  ASSERT_EQ(mySetCameraFMRByIndexItem(r, sixteen), noErr);
  Forget();
  ASSERT_EQ(Start(), noErr);
  ASSERT_EQ(r->mBitsPerPixel, 16u);
  ASSERT_FALSE(seen_.allocations.empty());
  // 1312 is exactly twice the 656 bytes expected for the flip line in the first test.
  EXPECT_EQ(seen_.allocations[0], 1312u);
}

TEST_F(VideoStartStop, WhiteBalanceButtonsNeedAColourDisplayThatIsNotInverted) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  const struct {
    UInt8 colour, invert;
    bool enabled;
  } kCases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "colour " << int(c.colour) << " invert " << int(c.invert));
    r->mColourDisplay = c.colour;
    r->mInvert = c.invert;
    // Each case is a fresh start and stop of the same open camera.
    ASSERT_EQ(Start(), noErr);
    for (OSType s : {FOUR_CHAR_CODE("AWHB"), FOUR_CHAR_CODE("SWHB"), FOUR_CHAR_CODE("PBCR")}) EXPECT_EQ(Enabled(s), c.enabled) << s;
    myStopCamera(r);
    // Whatever the case, the stop disables them again.
    for (OSType s : {FOUR_CHAR_CODE("AWHB"), FOUR_CHAR_CODE("SWHB"), FOUR_CHAR_CODE("PBCR")}) EXPECT_FALSE(Enabled(s)) << s;
  }
}

TEST_F(VideoStartStop, AFullBusShowsTheBandwidthAlertAndOtherErrorsTheNumber) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // The simulated isochronous allocation fails with no bandwidth. The start returns its own code
  // for this and raises a user-error alert.
  Camera().Stream().FailIsochAllocation(kIOReturnNoBandwidth);
  EXPECT_EQ(StartAnsweringAlert(), kMyNoBandwidthErr);
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].title, "User Error");
  EXPECT_NE(ui::Alerts()[0].message.find("no bandwidth"), std::string::npos) << ui::Alerts()[0].message;
  EXPECT_EQ(r->mRunning, 0);
  // A failed start still needs its stop. The injected failure is removed afterwards so the next
  // start gets as far as the timer.
  myStopCamera(r);
  Camera().Stream().FailIsochAllocation(kIOReturnSuccess);

  seen_.failTimer = paramErr;
  EXPECT_EQ(StartAnsweringAlert(), paramErr);
  ASSERT_EQ(ui::Alerts().size(), 2u);
  EXPECT_EQ(ui::Alerts()[1].title, "OSX Err");
  // paramErr is -50. As an unsigned 32-bit value that is 2^32 - 50 = 4294967246, which prints in
  // hex as 0xFFFFFFCE.
  EXPECT_EQ(ui::Alerts()[1].message, "myStartCamera Err = -50 0xFFFFFFCE");
}

// A start failing after the channel and transmission are on leaves them
// for the stop, which gives back each of them; the next start succeeds.
class FailedStart : public VideoStartStop, public testing::WithParamInterface<int> {};

TEST_P(FailedStart, StopReleasesWhatTheStartAcquired) {
  // The clock is not stepped, so frames arrive on their own while the event loop runs below.
  MyCameraWindowDataStruct* r = OpenCamera(SimUSBPersonality());  // real-time frames
  ASSERT_NE(r, nullptr);
  gMyFrameProcessorSpy = CountFrame;
  switch (GetParam()) {
    case 0: seen_.failAllocation = 2; break;  // flip line, work buffer, then the preview buffer
    case 1: seen_.failTimer = paramErr; break;
    case 2: seen_.failCallback = paramErr; break;
  }
  // Each injected failure comes after the channel and transmission are on, so both are still held
  // while running stays 0.
  EXPECT_NE(StartAnsweringAlert(), noErr);
  EXPECT_EQ(r->mRunning, 0);
  EXPECT_EQ(r->mIsochChannelHeld, 1);
  EXPECT_EQ(r->mVideoStreaming, 1);
  // The callback hook assigns before it fails, so only case 2 leaves a callback in place.
  EXPECT_EQ(r->mCallbackAssigned, GetParam() == 2 ? 1 : 0);

  myStopCamera(r);
  EXPECT_EQ(r->mIsochChannelHeld, 0);
  EXPECT_EQ(r->mVideoStreaming, 0);
  EXPECT_EQ(r->mCallbackAssigned, 0);
  EXPECT_FALSE(Camera().Stream().IsoEnabled());
  EXPECT_EQ(r->mPreviewBuffer, nullptr);
  EXPECT_EQ(r->mWorkBuffer, nullptr);
  // Nothing reaches the pipeline once the stop has returned.
  const int framesAtStop = gFrames.load();
  // Spins the event loop for 0.1 s with frames free to arrive; the count must not move.
  RunCurrentEventLoop(0.1);
  EXPECT_EQ(gFrames.load(), framesAtStop);

  // With every injection off, the same record starts again cleanly after the stop.
  seen_.failAllocation = -1;
  seen_.failTimer = seen_.failCallback = noErr;
  ASSERT_EQ(Start(), noErr);
  EXPECT_EQ(r->mRunning, 1);
  EXPECT_TRUE(Camera().Stream().IsoEnabled());
}

std::string FailedStepName(const testing::TestParamInfo<int>& info) {
  // The names follow the order of Values(0, 1, 2) below.
  static const char* const kNames[] = {"PreviewBuffer", "DisplayTimer", "Callback"};
  return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(AtEachLateStep, FailedStart, testing::Values(0, 1, 2), FailedStepName);

TEST_F(VideoStartStop, RepeatedStartsAndStopsLeaveNothingBehind) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Removing these hooks keeps 200 rounds from growing the logs or passing through the allocation
  // check. The timer hook stays for the one failed start.
  gMyVideoStartAllocate = nullptr;
  gORXDCAMTestCallLog = nullptr;
  // A failed start in between: its buffers are freed before new ones are made.
  seen_.failTimer = paramErr;
  EXPECT_EQ(StartAnsweringAlert(), paramErr);
  seen_.failTimer = noErr;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(Start(), noErr) << i;
    ASSERT_EQ(myStopCamera(r), noErr);
  }
  EXPECT_EQ(r->mSecondLongFrameBuffer, nullptr);
  EXPECT_EQ(r->mDisplayTimer, nullptr);
}

// ---- the long-exposure sensor ----

TEST_F(VideoStartStop, LongExposureSensorRegistersAreSetAndWrittenBack) {
  const struct {
    const char* name;
    UInt8 colour;
    std::vector<std::pair<UInt32, UInt32>> start;
  } kCases[] = {
      {"API-201", 0, {{0x610, 1}, {0xF0C, 0x1E001515}, {0xF08, 0x1212}}},
      {"API-201", 1, {{0x610, 1}, {0xF20, 0x00010100}, {0xF0C, 0x1E001515}, {0xF08, 0x1212}}},
      {"Fire-i 1.2", 0, {{0x610, 1}, {0xF0C, 0x1F001617}, {0xF08, 0x1507}}},
  };
  // Each case opens a fresh camera of that model and closes it at the end, so no register state
  // carries into the next case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " colour " << int(c.colour));
    SimCameraPersonality p = SimLongExposurePersonality();
    p.modelName = c.name;
    MyCameraWindowDataStruct* r = OpenStepped(p);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->mIsLongExposureCamera, 1);
    r->mColourSensor = c.colour;
    Forget();
    ASSERT_EQ(Start(), noErr);
    // Only the four kept offsets appear, in write order. The colour case adds one write before the
    // other two.
    EXPECT_EQ(Writes(Keep610), c.start);
    // The saved values are the same in every case, including the model whose start writes differ,
    // so they hold what was read before writing.
    EXPECT_EQ(r->mSavedTSLRegisters[0], 0x00010000u);  // AFE, CDS, CCD as read
    EXPECT_EQ(r->mSavedTSLRegisters[1], 0x1E001515u);
    EXPECT_EQ(r->mSavedTSLRegisters[2], 0x1212u);
    ASSERT_NE(r->mSecondLongFrameBuffer, nullptr);
    Forget();
    myStopCamera(r);
    // The stop writes the saved values back, and the write of 0 to 0x610 comes last.
    const std::vector<std::pair<UInt32, UInt32>> stop = {
        {0xF20, 0x00010000}, {0xF0C, 0x1E001515}, {0xF08, 0x1212}, {0x610, 0}};
    EXPECT_EQ(Writes(Keep610), stop);
    EXPECT_EQ(r->mSecondLongFrameBuffer, nullptr);
    CloseCamera();
  }
}

TEST_F(VideoStartStop, AFailingSensorReadIsRetriedOnceThenGivenUp) {
  MyCameraWindowDataStruct* r = OpenStepped(SimLongExposurePersonality());
  ASSERT_NE(r, nullptr);
  // Once: the second try reads it, 100 ms later.
  Forget();
  // The last argument is how many reads of that register time out: once here, twice in the second
  // half.
  Camera().FailRegister(0xF0C, SimAccessKind::Read, kIOReturnTimeout, 1);
  ASSERT_EQ(Start(), noErr);
  EXPECT_EQ(seen_.sleeps, (std::vector<UInt64>{100000, 100000}));
  EXPECT_EQ(r->mSavedTSLRegisters[1], 0x1E001515u);
  myStopCamera(r);

  // Twice: the line, no more set-up writes, and video starts all the same;
  // the stop writes back only what was read.
  Forget();
  Camera().FailRegister(0xF0C, SimAccessKind::Read, kIOReturnTimeout, 2);
  // The give-up line goes to stderr, so only the start's output is captured.
  testing::internal::CaptureStderr();
  const OSStatus err = Start();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, noErr);
  EXPECT_EQ(r->mRunning, 1);
  char line[128];
  // The expected line prints the error code in decimal and then in hex.
  snprintf(line, sizeof line, "Reading CDS_PULSE_CNFG Failed! Err %d 0x%X (the device did not answer in time)\n",
           int(kIOReturnTimeout), unsigned(kIOReturnTimeout));
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  // After the start gives up, the only kept write is the first one.
  EXPECT_EQ(Writes(Keep610), (std::vector<std::pair<UInt32, UInt32>>{{0x610, 1}}));
  Forget();
  myStopCamera(r);
  // Only the register read before the failure is restored, followed by the final write.
  EXPECT_EQ(Writes(Keep610), (std::vector<std::pair<UInt32, UInt32>>{{0xF08, 0x1212}, {0x610, 0}}));
}

// ---- the exposure-base pop-up ----

TEST_F(VideoStartStop, StopResetsTheExposureBaseByFamily) {
  const struct {
    const char* label;
    SimCameraPersonality personality;
    SInt32 after;
  } kCases[] = {
      {"long-exposure kind", SimLongExposurePersonality(), 7},  // L < v is false: kept
      {"Point Grey", SimPointGreyBoardType3Personality(), 6},   // L <= v: back to L - 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    MyCameraWindowDataStruct* r = OpenStepped(c.personality);
    ASSERT_NE(r, nullptr);
    ControlRef popup = Control(FOUR_CHAR_CODE("CCDB"));
    ASSERT_NE(popup, nullptr);
    MenuRef menu = GetControlPopupMenuHandle(popup);
    while (CountMenuItems(menu) < 10) AppendMenuItemTextWithCFString(menu, CFSTR("item"), 0, 0, nullptr);
    SetControl32BitMaximum(popup, CountMenuItems(menu));
    r->mExposureItemLimit = 7;
    SetControl32BitValue(popup, 7);
    myStopCamera(r);  // an idle camera's stop resets the pop-up too
    EXPECT_EQ(GetControl32BitValue(popup), c.after);
    // In both families, item 9 ends up disabled after the stop.
    EXPECT_FALSE(IsMenuItemEnabled(menu, 9));
    CloseCamera();
  }
}

TEST_F(VideoStartStop, AMissingExposureBasePopUpStillLeavesVideoRunning) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Removes the exposure-base pop-up, so the start's lookup of it fails.
  DisposeControl(Control(FOUR_CHAR_CODE("CCDB")));
  testing::internal::CaptureStderr();
  const OSStatus err = Start();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, noErr);
  EXPECT_EQ(r->mRunning, 1);
  // The failure is printed to stderr and raises no alert, and the start still returns noErr.
  EXPECT_NE(errors.find("GetControlByID CC_SET_CCD_BASE_RATE_ Err = "), std::string::npos) << errors;
  EXPECT_TRUE(ui::Alerts().empty());
}

// ---- the software region ----

TEST_F(VideoStartStop, TheSoftRegionCountsOnlyInsideTheNewFrame) {
  MyCameraWindowDataStruct* r = OpenStepped(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  const struct {
    UInt32 left, top, width, height;
    UInt8 active;
  } kCases[] = {{0, 0, 320, 240, 1}, {0, 0, 1000, 400, 0}, {0, 0, 640, 480, 0}, {400, 0, 320, 240, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " " << c.width << "x" << c.height);
    r->mSoftROIEnabled = 1;
    // The flag is set to the opposite of the expected result, so the start must write it in either
    // direction.
    r->mSoftROIActive = 1 - c.active;
    r->mSoftROILeft = c.left;
    r->mSoftROITop = c.top;
    r->mSoftROIWidth = c.width;
    r->mSoftROIHeight = c.height;
    ASSERT_EQ(Start(), noErr);
    ASSERT_EQ(r->mWidth, 640u);
    EXPECT_EQ(r->mSoftROIActive, c.active);
    myStopCamera(r);
  }
}

// ---- stops racing frame delivery ----

TEST_F(VideoStartStop, StartsAndStopsRaceDeliveryWithoutLeavingWorkBehind) {
  MyCameraWindowDataStruct* r = OpenCamera(SimUSBPersonality());
  ASSERT_NE(r, nullptr);
  // Stepped, so frames come only when the bus thread below steps them.
  Camera().Stream().SetClock(SimClock::Stepped);
  gMyVideoStartAllocate = nullptr;
  gORXDCAMTestCallLog = nullptr;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // Steps once about every millisecond until done, counting the steps that returned 1.
  std::thread bus([&] {
    while (!done) {
      if (Camera().Stream().StepBulkFrames(1, 2) == 1) sent++;
      SkyloomSleepMicroseconds(1000);  // about 1,000 frames a second
    }
  });
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(Start(), noErr) << i;
    mySetLiveMeasurement(r, 4);  // the live sharpness, which the stop turns off
    if (i % 50 == 0) {
      // Every 50th round also starts the FWHM/HFD measurement, so the stop has that measurement to
      // end as well.
      ASSERT_EQ(myStartStopFWHMHFD(r, 1), noErr);
    }
    if (i % 7 == 0) RunCurrentEventLoop(0.0);  // the display timer takes frames
    myStopCamera(r);
  }
  done = true;
  bus.join();
  EXPECT_GT(sent.load(), 0);
  // Every busy flag and counter must be back to 0. atomic_ref reads each one atomically in case
  // another thread wrote it.
  for (SInt32* c : {&r->mDisplayBusy, &r->mPreviewConverting, &r->mGrabBufferBusy, &r->mFWHMBusy,
                    &r->mCalibrationBusy, &r->mPleezWaitBusy, &r->mMovieBusy, &r->mGrabPending, &r->mGrabsInFlight})
    EXPECT_EQ(std::atomic_ref<SInt32>(*c).load(), 0);
  // The stops have released the FWHM plane.
  EXPECT_EQ(r->mFWHMPlane, nullptr);
}

// A frame held inside the callback: the stop's AssignCallback(null) returns
// only after the callback has left.
std::mutex gPauseLock;
// These are shared by the held callback, the driver-call watcher, the releaser thread and the main
// thread. The bools are read and written only under gPauseLock.
std::condition_variable gPauseCond;
bool gInCallback = false, gRelease = false, gStopReachedUnassign = false;
// gSequence orders two events: the callback leaving and the stop returning each take the next
// number.
std::atomic<int> gSequence{0}, gCallbackLeft{0};

void HoldFrame(MyCameraWindowDataStruct*, void*, UInt32, double, double) {
  std::unique_lock<std::mutex> g(gPauseLock);
  if (gInCallback || gRelease) return;  // only the first frame is held
  gInCallback = true;
  gPauseCond.notify_all();
  // Blocks the delivery thread inside the callback until the releaser sets gRelease.
  gPauseCond.wait(g, [] { return gRelease; });
  // The callback takes its number only after it leaves the wait.
  gCallbackLeft = ++gSequence;
}
void WatchUnassign(const char* call, UInt32 argument) {
  // Only the stop's unassignment, AssignCallback with argument 0, counts.
  if (std::string(call) != "ORXDCAMAssignCallback" || argument != 0) return;
  std::lock_guard<std::mutex> g(gPauseLock);
  gStopReachedUnassign = true;
  gPauseCond.notify_all();
}

TEST_F(VideoStartStop, StopReturnsOnlyAfterTheCallbackHasLeft) {
  MyCameraWindowDataStruct* r = OpenCamera(SimUSBPersonality());
  ASSERT_NE(r, nullptr);
  Camera().Stream().SetClock(SimClock::Stepped);
  gInCallback = gRelease = gStopReachedUnassign = false;
  gSequence = 0;
  gCallbackLeft = 0;
  gMyFrameProcessorSpy = HoldFrame;
  gORXDCAMTestCallLog = WatchUnassign;
  ASSERT_EQ(Start(), noErr);
  // Frames are stepped on a separate thread, so the first one can block inside HoldFrame without
  // blocking the test.
  std::thread bus([&] { Camera().Stream().StepBulkFrames(1, 5000); });
  {
    std::unique_lock<std::mutex> g(gPauseLock);
    // Waits up to 30 s for a frame to be held. If none is, the ASSERT returns from the test.
    ASSERT_TRUE(gPauseCond.wait_for(g, std::chrono::seconds(30), [] { return gInCallback; }));
  }
  // Released once the stop is inside the driver's unassignment.
  std::thread releaser([] {
    // Waits until the stop reaches the driver's unassignment, then lets the held frame go.
    std::unique_lock<std::mutex> g(gPauseLock);
    gPauseCond.wait(g, [] { return gStopReachedUnassign; });
    gRelease = true;
    gPauseCond.notify_all();
  });
  // The stop blocks while the frame is held, so it cannot return before the releaser acts.
  myStopCamera(r);
  // This number is taken only after the stop has returned.
  const int stopReturned = ++gSequence;
  releaser.join();
  bus.join();
  EXPECT_NE(gCallbackLeft.load(), 0);
  // A callback number below the stop's shows that the callback left before the stop returned.
  EXPECT_LT(gCallbackLeft.load(), stopReturned);
}

}  // namespace
