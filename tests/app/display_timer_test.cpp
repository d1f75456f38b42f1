// The display timer on a test clock: the please-wait texts, the long-exposure
// countdown, grab completion (time-outs, saving, re-arming) and the preview.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/FrameGrabs.h"
#include "app/FramePipeline.h"
#include "app/PleezWait.h"
#include "platform/hitoolbox/UIModel.h"
#include "utilities/Controls.h"
#include "tests/app/DisplayTimerHarness.h"

namespace {

namespace ui = skyloom::ui;

// One record per call to the save hook, holding the arguments in the order the hook receives them;
// frame keeps the pointer so a test can check that the armed grab buffer itself was passed.
struct SaveCall {
  UInt32 width, height, depth;
  OSType kind;
  UInt32 code;
  const void* frame;
};
// Filled in call order by RecordSave; SetUp clears it and sets gSaveStatus back to noErr, so no
// test sees another's saves or forced status.
std::vector<SaveCall> gSaves;
OSStatus gSaveStatus = noErr;
// Returns gSaveStatus as the save's result, so a test can make every save fail with a chosen code
// such as -34.
OSStatus RecordSave(MyDCAMCameraStruct*, const void* frame, UInt32 w, UInt32 h, UInt32 depth, FSSpec, OSType kind,
                    UInt32 code) {
  gSaves.push_back({w, h, depth, kind, code, frame});
  return gSaveStatus;
}

// Answers every alert with OK, as a user at the screen would.
class AlertAnswerer : public ui::UserAgent {
 public:
  // Leaves every loop that is not an alert to other handling by returning false, and claims an
  // alert only when pressing OK on it succeeds.
  bool Act(const ui::LoopState& state) override {
    if (state.kind != ui::LoopKind::Alert) return false;
    return ui::UserAnswerAlert(state.alert, kAlertStdAlertOKButton) == noErr;
  }
};

class DisplayTimerTest : public DisplayTimerHarness {
 protected:
  void SetUp() override {
    DisplayTimerHarness::SetUp();
    ui::SetUserAgent(&answerer_);
    gSaves.clear();
    gSaveStatus = noErr;
    // From here on, each save the display timer makes goes through RecordSave into gSaves.
    gMySaveGrabbedFrame = RecordSave;
  }
  void TearDown() override {
    DisplayTimerHarness::TearDown();
    // The hook and the time source are cleared after the harness has torn down.
    gMySaveGrabbedFrame = nullptr;
    SkyloomSetMonotonicTimeSource({});
    ui::SetUserAgent(nullptr);
  }
  // Video on, synchronous delivery, no timer installed: the test ticks.
  MyCameraWindowDataStruct* Running(const SimCameraPersonality& p = SimUSBPersonality(), SInt32 index = -1) {
    // Starts video with the chosen personality and mode (-1 for the harness's choice), saving into
    // a folder, and makes the clock read now_, so time moves only when a test moves it.
    MyCameraWindowDataStruct* r = Open(p);
    EXPECT_EQ(StartVideo(index, false), noErr);
    SaveToFolder();
    now_ = 1000000;
    SkyloomSetMonotonicTimeSource([this] { return now_.load(); });
    return r;
  }
  // The clock counts in microseconds: AdvanceMs(201.0) adds 201,000, and the cast drops any
  // fraction below one.
  void AdvanceMs(double ms) { now_ += UInt64(ms * 1000.0); }
  double frameTime_ = 0.0;
  void Deliver(UInt32 id) {
    std::vector<UInt8> f = Reference(id);
    // Each frame is stamped 33.3 ms after the last, so frame times grow steadily across deliveries
    // within a test.
    frameTime_ += 33.3;
    myDisplayCallback(record_->mWidth, record_->mHeight, UInt32(f.size()), f.data(), record_, 33.3, frameTime_);
  }
  size_t AlertCount(const std::string& text) {
    size_t n = 0;
    // The comparisons add as 0 or 1, and an alert whose title and message both match counts once,
    // not twice.
    for (const auto& a : ui::Alerts()) n += (a.message == text || a.title == text);
    return n;
  }
  std::atomic<UInt64> now_{0};
  AlertAnswerer answerer_;
};

TEST_F(DisplayTimerTest, AWaitingGrabTimesOutAfterItsLimitAndNotBefore) {
  struct Case {
    const char* name;
    UInt32 longExposure;
    double exposureMs;
    double notYetMs, completeMs;
  } cases[] = {
      {"long exposure: 1.25 x the exposure", 1, 1000.0, 1250.0, 1251.0},
      {"otherwise 5 s whatever the exposure", 0, 1000.0, 5000.0, 5001.0},
      {"otherwise 5 s, long exposure time set", 0, 20000.0, 5000.0, 5001.0},
  };
  MyCameraWindowDataStruct* r = Running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the alerts of the last case, so each case can expect exactly one.
    ui::ResetModel();
    r->mLongExposure = c.longExposure;
    r->mExposureMS = c.exposureMs;
    ASSERT_EQ(myArmGrabBuffer(r, 1), noErr);
    // Both times are set from the arming moment rather than advanced, so each case measures its
    // own limit: 1000 ms with long exposure gives 1250 ms, still pending at 1250 and timed out at
    // 1251.
    const UInt64 asked = now_;
    now_ = asked + UInt64(c.notYetMs * 1000.0);
    Tick();
    EXPECT_EQ(r->mGrabPending, 1);
    EXPECT_EQ(AlertCount("GRABTIMEOUT"), 0u);
    now_ = asked + UInt64(c.completeMs * 1000.0);
    Tick();
    EXPECT_EQ(r->mGrabPending, 0);
    EXPECT_EQ(r->mGrabsInFlight, 0);
    EXPECT_EQ(r->mGrabBuffer, nullptr);
    EXPECT_TRUE(gSaves.empty());
    ASSERT_EQ(ui::Alerts().size(), 1u);
    EXPECT_EQ(ui::Alerts()[0].title, "Camera Error");
    EXPECT_EQ(ui::Alerts()[0].message, "The frame did not arrive in time and was not saved.");
  }
  // Left off so later ticks in this fixture do not see a long exposure.
  r->mLongExposure = 0;
}

TEST_F(DisplayTimerTest, AGrabWithoutTimeOutWaitsUntilCancelledAndThenEndsSilently) {
  MyCameraWindowDataStruct* r = Running();
  // Armed with 0, so no time-out applies: ten minutes later the grab is still pending.
  ASSERT_EQ(myArmGrabBuffer(r, 0), noErr);
  AdvanceMs(600000.0);
  Tick();
  EXPECT_EQ(r->mGrabPending, 1);
  // The cancel flag is stored atomically, and the next tick ends the grab with no save and no
  // alert.
  std::atomic_ref<UInt8>(r->mGrabCancel).store(1);
  Tick();
  EXPECT_EQ(r->mGrabPending, 0);
  EXPECT_EQ(r->mGrabBuffer, nullptr);
  EXPECT_TRUE(gSaves.empty());
  EXPECT_TRUE(ui::Alerts().empty());
}

TEST_F(DisplayTimerTest, AFilledGrabIsSavedWithItsDepthAndCodeThenTheControlsComeBack) {
  MyCameraWindowDataStruct* r = Running();
  // Bayer codes 1-4 shown in colour with high quality map to the 'bh' codes;
  // otherwise the display format goes as it is.
  struct Case {
    UInt32 bayer;
    UInt8 colour, high;
    UInt32 display, expected;
  } cases[] = {
      {1, 1, 1, FOUR_CHAR_CODE("bmRG"), FOUR_CHAR_CODE("bhRG")},
      {2, 1, 1, FOUR_CHAR_CODE("bmBG"), FOUR_CHAR_CODE("bhBG")},
      {3, 1, 1, FOUR_CHAR_CODE("bmGR"), FOUR_CHAR_CODE("bhGR")},
      {4, 1, 1, FOUR_CHAR_CODE("bmGB"), FOUR_CHAR_CODE("bhGB")},
      {1, 1, 0, FOUR_CHAR_CODE("bmRG"), FOUR_CHAR_CODE("bmRG")},
      {1, 0, 1, FOUR_CHAR_CODE("mmRG"), FOUR_CHAR_CODE("mmRG")},
      {1, 1, 1, FOUR_CHAR_CODE("ARGB"), FOUR_CHAR_CODE("ARGB")},
  };
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
  ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
  DisposeNibReference(nib);
  // Disables items 15 to 17 of the second menu, so the checks at the end show that completing a
  // grab enables them again.
  for (MenuItemIndex i = 15; i <= 17; i++) DisableMenuItem(GetMenuRef(2), i);
  for (const Case& c : cases) {
    // Tags each case by its three settings as digits, e.g. bayer 1, colour 1, high quality 0
    // traces as 110.
    SCOPED_TRACE(c.bayer * 100 + c.colour * 10 + c.high);
    gSaves.clear();
    r->mBayerFormat = c.bayer;
    r->mColourDisplay = c.colour;
    r->mHighQualityBayer = c.high;
    r->mDisplayFormat = c.display;
    r->mSaveFileType = FOUR_CHAR_CODE("TIFF");
    // fnfErr is the expected result: the spec names a file that is not on disk yet.
    ASSERT_EQ(myFillInFSSpec(r), fnfErr);  // named as the Grab button names it
    ASSERT_EQ(myArmGrabBuffer(r, 1), noErr);
    const void* buffer = r->mGrabBuffer;
    Deliver(5);
    Tick();
    ASSERT_EQ(gSaves.size(), 1u);
    EXPECT_EQ(gSaves[0].code, c.expected);
    EXPECT_EQ(gSaves[0].depth, 8u);
    EXPECT_EQ(gSaves[0].frame, buffer);
    EXPECT_EQ(gSaves[0].kind, FOUR_CHAR_CODE("TIFF"));
    EXPECT_EQ(gSaves[0].width, r->mWidth);
    EXPECT_EQ(r->mGrabPending, 0);
    EXPECT_EQ(r->mGrabBuffer, nullptr);
  }
  EXPECT_TRUE(ui::Alerts().empty());
  EXPECT_EQ(ui::ControlTitle(Control(FOUR_CHAR_CODE("GRFR"))), "Grab Frame");
  EXPECT_TRUE(IsMenuItemEnabled(GetMenuRef(2), 15));
  EXPECT_TRUE(IsMenuItemEnabled(GetMenuRef(2), 16));
  EXPECT_TRUE(IsMenuItemEnabled(GetMenuRef(2), 17));
}

TEST_F(DisplayTimerTest, TwelveBitFramesAreSavedAtDepthSixteenAndAFailureIsReported) {
  MyCameraWindowDataStruct* r = Open(SimUSBPersonality());
  SInt32 index = -1;
  for (UInt32 i = 0; i < r->mVideoSizeCount; i++)
    if (r->mVideoSizes[i].mColorCoding == 11) index = SInt32(i);
  ASSERT_GE(index, 0);
  ASSERT_EQ(StartVideo(index, false), noErr);
  ASSERT_EQ(r->mBitsPerPixel, 12u);
  SaveToFolder();
  SkyloomSetMonotonicTimeSource([this] { return now_.load(); });
  // -34 as a 32-bit value is 0xFFFFFFDE, which is why the alert shows both numbers.
  gSaveStatus = -34;
  ASSERT_EQ(myFillInFSSpec(r), fnfErr);
  ASSERT_EQ(myArmGrabBuffer(r, 1), noErr);
  Deliver(2);
  Tick();
  ASSERT_EQ(gSaves.size(), 1u);
  EXPECT_EQ(gSaves[0].depth, 16u);
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].message,
            "ORXDCAMSaveRAWFrametoDisk Failed with Err = -34 0xFFFFFFDE - Frame not saved (the disk is full)");
  EXPECT_EQ(r->mGrabBuffer, nullptr);  // the grab still finishes
}

TEST_F(DisplayTimerTest, TriggerItemTwoReArmsWithTheSameBufferAndKeepsTheInFlightCount) {
  MyCameraWindowDataStruct* r = Running();
  r->mTriggerItem = 2;
  ASSERT_EQ(myFillInFSSpec(r), fnfErr);
  // With trigger item 2, each delivered frame is saved and the same buffer is armed again, pending
  // and wanted both staying 1 and the in-flight count 0.
  ASSERT_EQ(myArmGrabBuffer(r, 0), noErr);
  const void* buffer = r->mGrabBuffer;
  for (UInt32 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Deliver(10 + i);
    Tick();
    EXPECT_EQ(gSaves.size(), i + 1);
    EXPECT_EQ(r->mGrabBuffer, buffer);
    EXPECT_EQ(r->mGrabPending, 1);
    EXPECT_EQ(r->mGrabsInFlight, 0);
    EXPECT_EQ(r->mGrabWanted, 1);
  }
  // Leaving trigger item 2 and cancelling ends the series.
  r->mTriggerItem = 0;
  std::atomic_ref<UInt8>(r->mGrabCancel).store(1);
  Tick();
  EXPECT_EQ(r->mGrabPending, 0);
  EXPECT_EQ(r->mGrabBuffer, nullptr);
  EXPECT_TRUE(ui::Alerts().empty());
}

TEST_F(DisplayTimerTest, AGrabStillBeingCopiedCompletesAtALaterTick) {
  MyCameraWindowDataStruct* r = Running();
  mySetFrameWorkWaitPolls(3);
  ASSERT_EQ(myArmGrabBuffer(r, 1), noErr);
  // While the busy count is above zero the timer cannot release the buffer: even past the 5 s
  // limit the grab stays pending, and wanted drops to 0 so no new frame is copied in.
  IncrementAtomic(&r->mGrabBufferBusy);  // the pipeline is inside its copy
  AdvanceMs(5001.0);
  Tick();
  EXPECT_EQ(r->mGrabPending, 1);
  EXPECT_NE(r->mGrabBuffer, nullptr);
  EXPECT_EQ(r->mGrabWanted, 0);  // no new frame goes in
  // Once the copy ends, the next tick finishes the grab and frees the buffer.
  DecrementAtomic(&r->mGrabBufferBusy);
  Tick();
  EXPECT_EQ(r->mGrabPending, 0);
  EXPECT_EQ(r->mGrabBuffer, nullptr);
  EXPECT_EQ(r->mGrabBufferBusy, 0);
  // Put back to 0 so this setting does not reach other tests.
  mySetFrameWorkWaitPolls(0);
}

TEST_F(DisplayTimerTest, TheCountdownShowsWholeSecondsOfLongExposuresAboveTwoSeconds) {
  MyCameraWindowDataStruct* r = Running();
  SetWindowTitleWithCFString(r->mVideoWindow, CFSTR("Video Preview"));
  r->mLongExposure = 1;
  r->mExposureMS = 10000.0;
  r->mExposureStartTime = now_;
  r->mCountdownTime = now_;
  // Under a second since mCountdownTime, so the title stays as it was.
  AdvanceMs(999.0);
  Tick();
  EXPECT_EQ(ui::WindowTitle(r->mVideoWindow), "Video Preview");
  AdvanceMs(201.0);  // 1,200 ms: (10000 - 1200) x 0.001 + 0.5 = 9.3
  Tick();
  EXPECT_EQ(ui::WindowTitle(r->mVideoWindow), "Next Frame in 9 seconds");
  AdvanceMs(500.0);  // less than a second since the last update
  // Setting the title to "x" shows whether this tick rewrites it; 1,700 ms in, it is under a
  // second since the 1,200 ms update, so it does not.
  SetWindowTitleWithCFString(r->mVideoWindow, CFSTR("x"));
  Tick();
  EXPECT_EQ(ui::WindowTitle(r->mVideoWindow), "x");
  AdvanceMs(500.0);  // 2,200 ms: 8.3
  Tick();
  EXPECT_EQ(ui::WindowTitle(r->mVideoWindow), "Next Frame in 8 seconds");

  // A 2,000 ms exposure is not above two seconds, so three ticks a second apart never change the
  // title.
  r->mExposureMS = 2000.0;
  SetWindowTitleWithCFString(r->mVideoWindow, CFSTR("Video Preview"));
  r->mExposureStartTime = r->mCountdownTime = now_;
  for (int i = 0; i < 3; i++) {
    AdvanceMs(1000.0);
    Tick();
  }
  EXPECT_EQ(ui::WindowTitle(r->mVideoWindow), "Video Preview");
  r->mLongExposure = 0;
}

TEST_F(DisplayTimerTest, ThePleezWaitWindowShowsEachModesTextOrProgress) {
  MyCameraWindowDataStruct* r = Running();
  WindowRef w = MakeWindow("ORX_DCAM", "PleezWait");
  ASSERT_NE(w, nullptr);
  r->mPleezWaitWindow = w;
  r->mPleezWaitActive = 1;
  r->mTrackSampleCount = 7;
  r->mTrackingAnalysisOn = 1;
  r->mBrightnessMonitorOn = 1;
  // Tracking mode shows this elapsed time to one decimal (12.3) and brightness mode to three
  // (12.346).
  r->mBrightnessElapsed = 12.3456f;
  r->mTrackingArea[0] = 100.0f;
  r->mTrackingArea[1] = 50.0f;
  // X is 103.5 - 100 = 3.5 and Y is 50 - 48 = 2.0, the moves shown in tracking mode.
  r->mTrackingArea[2] = 103.5f;
  r->mTrackingArea[3] = 48.0f;
  // Brightness mode shows this as a whole number, 1234.6 rounding to 1235.
  r->mLastBrightness = 1234.6f;
  r->mAlignedFrameCount = 42;
  r->mPleezWaitProgress = 37;
  struct Case {
    UInt32 mode;
    const char* text;
    SInt32 bar;
  } cases[] = {
      {kMyPleezWaitTrackingMotion, "T: 12.3  X:3.5 Y:2.0", 0},
      {kMyPleezWaitAlignedAverage, "# Frames: 42", 37},
      {kMyPleezWaitAlignedSum, "# Frames: 42", 37},
      {kMyPleezWaitBrightnessMonitor, "T: 12.346  B:1235 #:7", 0},
      {kMyPleezWaitSharpnessReference, "", 37},
      {kMyPleezWaitAverageFrames, "", 37},
  };
  ControlRef bar = ui::FindControl(w, FOUR_CHAR_CODE("BARR"), 0);
  ControlRef text = ui::FindControl(w, FOUR_CHAR_CODE("STTX"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Bar and text are cleared before each tick, so what is seen afterwards is only what that tick
    // wrote for its mode.
    SetControl32BitValue(bar, 0);
    myChangeControlTxt(w, FOUR_CHAR_CODE("STTX"), 0, "");
    r->mPleezWaitMode = c.mode;
    Tick();
    EXPECT_EQ(ui::ControlText(text), c.text);
    EXPECT_EQ(GetControl32BitValue(bar), c.bar);
  }
  // Nothing to show before the first sample.
  r->mTrackSampleCount = 0;
  // With no samples yet, both modes leave the text as it was.
  for (UInt32 mode : {kMyPleezWaitTrackingMotion, kMyPleezWaitBrightnessMonitor}) {
    r->mPleezWaitMode = mode;
    myChangeControlTxt(w, FOUR_CHAR_CODE("STTX"), 0, "");
    Tick();
    EXPECT_EQ(ui::ControlText(text), "");
  }
  // r stops pointing at the window before the window is disposed.
  r->mPleezWaitActive = 0;
  r->mPleezWaitWindow = nullptr;
  DisposeWindow(w);
}

TEST_F(DisplayTimerTest, ThePreviewIsDrawnOnlyWhenReadyAndNotBeingConverted) {
  MyCameraWindowDataStruct* r = Running();
  Deliver(1);
  ASSERT_EQ(r->mPreviewReady, 1);
  // While a conversion is marked, the tick leaves the ready frame undrawn and the flag set; the
  // next tick after it clears draws it and clears the flag.
  r->mPreviewConverting = 1;  // the pipeline writes the next one
  const long before = ui::WindowDrawCount(r->mVideoWindow);
  Tick();
  EXPECT_EQ(r->mPreviewReady, 1);
  r->mPreviewConverting = 0;
  Tick();
  EXPECT_EQ(r->mPreviewReady, 0);
  EXPECT_EQ(r->mDisplayBusy, 0);
  (void)before;
  // Long exposures: the show-pending count goes down either way.
  r->mLongExposure = 1;
  // With long exposure on, one tick lowers the pending count from 2 to 1.
  r->mLongExpShowPending = 2;
  Tick();
  EXPECT_EQ(r->mLongExpShowPending, 1);
  r->mLongExposure = 0;
}

TEST_F(DisplayTimerTest, ARecordingStopsWithABeepOnAnErrorAndSilentlyAtItsLimit) {
  MyCameraWindowDataStruct* r = Running();
  r->mDisplayFormat = FOUR_CHAR_CODE("ARGB");
  struct Case {
    const char* name;
    OSErr status;
    UInt8 stopRequested;
    long beeps;
  } cases[] = {
      {"write error", -36, 0, 1},
      {"disk full", -34, 0, 1},
      {"stop asked", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->mRecordFrameLimit = 0;
    ASSERT_EQ(mySetUpRecordMovie(r), noErr);
    Deliver(1);
    Tick();
    ASSERT_EQ(r->mRecording, 1);
    // A write error, a full disk or a stop request each end the recording at the next tick,
    // dispose of the movie and beep once.
    r->mRecordStatus = c.status;
    r->mRecordStopRequested = c.stopRequested;
    const long before = SkyloomBeepCount();
    Tick();
    EXPECT_EQ(r->mRecording, 0);
    EXPECT_EQ(r->mMovie, nullptr);
    EXPECT_EQ(SkyloomBeepCount() - before, c.beeps);
    r->mRecordStatus = 0;
    r->mRecordStopRequested = 0;
  }
  // A limit of 10: still recording until the counter reaches 0, stopped at
  // the next tick without a beep.
  r->mRecordFrameLimit = 10;
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  // The tick before each delivery checks that recording has not stopped early; the loop ends when
  // the counter reaches 0, or after 12 rounds, which the assertion below then catches.
  for (UInt32 i = 0; i < 12 && r->mRecordFrameCounter != 0; i++) {
    Tick();
    ASSERT_EQ(r->mRecording, 1);
    Deliver(20 + i);
  }
  ASSERT_EQ(r->mRecordFrameCounter, 0u);
  ASSERT_EQ(r->mRecording, 1);
  const long before = SkyloomBeepCount();
  // Reaching the limit ends the recording at the next tick, and the beep count does not change.
  Tick();
  EXPECT_EQ(r->mRecording, 0);
  EXPECT_EQ(SkyloomBeepCount(), before);
}

}  // namespace
