// The control window's events and commands on an open simulated camera:
// size limits and zoom, redraws, close, the command table over the camera's
// states, the rate and interval tables, automatic exposure, video size and
// the display format's change around the frame callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include "app/FramePipeline.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "camera_driver/ORXDCAM.h"
#include "pixel/BayerPlanes.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "utilities/Controls.h"
#include "tests/app/CameraWindowsFixture.h"

// Drives the control window's event handler and its command dispatch for an open simulated camera,
// using the CameraWindowsTest fixture. Each test opens the windows with OpenWindows and then sends
// window events, commands by four-char code (Command) or pop-up choices (Choose). It checks the
// results against the MyCameraWindowDataStruct fields, the controls' enabled and checked states,
// captured stderr and the simulated camera's register log. Two global hooks are shared state:
// gMyDisplayFormatChangePoint runs in the middle of a display format change, and
// gMyPipelineTestPausePoint reports where a frame is in the pipeline. Some tests run video while
// the test thread polls, so frame counts go through atomics.
extern void (*volatile gMyDisplayFormatChangePoint)(MyCameraWindowDataStruct* record);

namespace {

namespace ui = skyloom::ui;

// Adds hook clearing and a check-box reader to the shared camera-windows fixture.
class ControlWindowTest : public CameraWindowsTest {
 protected:
  // Both hooks are cleared before the base teardown. Any frame or format change during the
  // fixture's own teardown, or in a later test, then no longer runs this test's lambdas.
  void TearDown() override {
    gMyDisplayFormatChangePoint = nullptr;
    gMyPipelineTestPausePoint = nullptr;
    CameraWindowsTest::TearDown();
  }
  // Counts as checked only when the control's value is exactly 1, so any other value (0, or a
  // mixed 2) reads as unchecked.
  bool Checked(OSType signature) { return GetControl32BitValue(Control(signature)) == 1; }
};

TEST_F(ControlWindowTest, SizeLimitsAndTheZoomBetweenHistogramAndFullHeight) {
  MyCameraWindowDataStruct* r = OpenWindows();
  WindowRef w = r->mControlWindow;
  Point dims{};
  // Both size events write the limit into dims with h as the width and v as the height. The
  // minimum and maximum widths are both 414, so the window can only change height.
  EXPECT_EQ(WindowEvent(myControlWindowEventHandler, kEventWindowGetMinimumSize, 0, nullptr, &dims), noErr);
  EXPECT_EQ(dims.h, 414);
  EXPECT_EQ(dims.v, 108);
  EXPECT_EQ(WindowEvent(myControlWindowEventHandler, kEventWindowGetMaximumSize, 0, nullptr, &dims), noErr);
  EXPECT_EQ(dims.h, 414);
  EXPECT_EQ(dims.v, 566);

  // The zoom box, as the user clicks it: 566 high folds to 108 and back;
  // any other height opens to 566. The top and width stay.
  SizeWindow(w, 414, 566, false);
  // The starting content bounds are kept so each zoom can be checked against the original top edge
  // and width.
  const Rect start = ContentBounds(w);
  ASSERT_EQ(ui::UserZoomWindow(w), noErr);
  Rect b = ContentBounds(w);
  EXPECT_EQ(b.bottom - b.top, 108);
  EXPECT_EQ(b.top, start.top);
  EXPECT_EQ(b.right - b.left, 414);
  ASSERT_EQ(ui::UserZoomWindow(w), noErr);
  EXPECT_EQ(ContentBounds(w).bottom - ContentBounds(w).top, 566);
  // A height of 300 is neither 108 nor 566, so the zoom takes the opening branch to 566 rather
  // than folding.
  SizeWindow(w, 414, 300, false);
  ASSERT_EQ(ui::UserZoomWindow(w), noErr);
  EXPECT_EQ(ContentBounds(w).bottom - ContentBounds(w).top, 566);

  // A resize without the zoom bit is left to the standard handling.
  Rect proposal{100, 10, 400, 424};
  // The proposal is top 100, left 10, bottom 400, right 424, a 300-high user resize. Left
  // unhandled, the bottom must come back as the 400 it was sent with.
  EXPECT_EQ(WindowEvent(myControlWindowEventHandler, kEventWindowBoundsChanging, kWindowBoundsChangeUserResize,
                        &proposal),
            eventNotHandledErr);
  EXPECT_EQ(proposal.bottom, 400);
}

TEST_F(ControlWindowTest, UpdateAndDrawRedrawTheHistogramAndSayWhichEventCame) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_NE(r->mHistogramView, nullptr);
  const long draws = ui::ControlDrawCount(r->mHistogramView);
  // The handler writes one line to stderr naming each event, and both lines are captured in order.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::SendWindowUpdate(r->mControlWindow), noErr);
  // A depth of 0 after the update shows that the handler's begin and end of the update were
  // paired.
  EXPECT_EQ(ui::WindowUpdateDepth(r->mControlWindow), 0);
  EXPECT_EQ(ui::SendWindowDrawContent(r->mControlWindow), noErr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Control Window kEventWindowUpdate\nControl Window kEventWindowDrawContent\n");
  // Each of the two events redraws the histogram exactly once.
  EXPECT_EQ(ui::ControlDrawCount(r->mHistogramView), draws + 2);
}

TEST_F(ControlWindowTest, WhatItDoesNotHandle) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // A copy of the live record whose kind byte marks it as some other window's record. The handler
  // must reject it by kind alone.
  MyCameraWindowDataStruct other = *r;
  other.mKind = 0xAD;
  // No record, another window's record, other events and unknown commands.
  EXPECT_EQ(myControlWindowEventHandler(nullptr, nullptr, nullptr), eventNotHandledErr);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("UDKF"), &other), eventNotHandledErr);
  EXPECT_EQ(WindowEvent(myControlWindowEventHandler, kEventWindowBoundsChanged), eventNotHandledErr);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("ZZZZ")), eventNotHandledErr);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("STAK")), eventNotHandledErr);
  // None of the calls above may have changed the dark-frame toggle on the real record.
  EXPECT_EQ(r->mUseDarkFrame, 0);
}

TEST_F(ControlWindowTest, CloseTearsTheCameraDownAndTheStandardHandlingFindsNothingLeft) {
  MyCameraWindowDataStruct* r = OpenWindows();
  WindowRef control = r->mControlWindow;
  // The close disposes of both windows and frees the record, as closing a
  // camera does; the standard handling then runs on a window that is gone.
  gCameraLifecycleCalls.close = [this](MyCameraWindowDataStruct*) { CloseCamera(); };
  EXPECT_EQ(ui::UserCloseWindow(control), noErr);
  // One "close" in the log means the lifecycle close ran exactly once.
  EXPECT_EQ(gCameraLifecycleCalls.log, std::vector<std::string>{"close"});
  EXPECT_EQ(record_, nullptr);
  // Lookups by title find neither window afterwards.
  EXPECT_EQ(ui::FindWindow("ControlWindow"), nullptr);
  EXPECT_EQ(ui::FindWindow("VideoWindow"), nullptr);
}

TEST_F(ControlWindowTest, StartStopFollowsTheRunningByteAndReturnsItsStatus) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // A first start and stop pick the video size.
  ASSERT_EQ(StartCamera(-1, false), noErr);
  StopCamera();
  ASSERT_EQ(r->mRunning, 0);
  // A start that fails reports its status (after the alert) and leaves the
  // camera stopped.
  gMyVideoStartInstallTimer = [](EventLoopRef, EventTimerInterval, EventTimerInterval, EventLoopTimerUPP, void*,
                                 EventLoopTimerRef*) -> OSStatus { return -50; };
  // The scripted user answers the alert that the failed start raises.
  skyloom::ui::ScriptedUser user;
  user.AnswerAlert();
  // The command's status is the timer's own -50, passed through unchanged.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("STRT")), -50);
  gMyVideoStartInstallTimer = nullptr;
  EXPECT_EQ(r->mRunning, 0);
  // STRT toggles on mRunning. From 0 it starts and assigns the frame callback; from 1 it stops and
  // removes it. Both return noErr.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("STRT")), noErr);
  EXPECT_EQ(r->mRunning, 1);
  EXPECT_EQ(r->mCallbackAssigned, 1);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("STRT")), noErr);
  EXPECT_EQ(r->mRunning, 0);
  EXPECT_EQ(r->mCallbackAssigned, 0);
}

TEST_F(ControlWindowTest, GrabFrameCancelsABusyGrabOrRequestsOneWithTheTimeOutOnlyWithoutTrigger) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_EQ(StartVideo(-1, false), noErr);
  // Gives the fixture's camera a save folder before any grab is requested.
  SaveToFolder();
  // Only trigger item 0 turns the grab time-out on; items 1 and 2 leave it off.
  for (UInt32 trigger : {0u, 1u, 2u}) {
    SCOPED_TRACE(trigger);
    r->mTriggerItem = trigger;
    // Pending, in-flight and cancel are all reset so each pass starts with no grab outstanding.
    r->mGrabPending = r->mGrabsInFlight = 0;
    r->mGrabCancel = 0;
    EXPECT_EQ(Command(FOUR_CHAR_CODE("GRFR")), noErr);
    EXPECT_EQ(r->mGrabPending, 1);
    EXPECT_EQ(r->mGrabWanted, 1);
    EXPECT_EQ(r->mGrabTimeoutOn, trigger == 0 ? 1 : 0);
    // Pressed again while the grab is pending: only the cancel is asked for.
    const void* buffer = r->mGrabBuffer;
    EXPECT_EQ(Command(FOUR_CHAR_CODE("GRFR")), noErr);
    EXPECT_EQ(r->mGrabCancel, 1);
    EXPECT_EQ(r->mGrabPending, 1);
    // Still one grab in flight with the same buffer, so the second press started no new grab.
    EXPECT_EQ(r->mGrabsInFlight, 1);
    EXPECT_EQ(r->mGrabBuffer, buffer);
  }
}

TEST_F(ControlWindowTest, TogglesFlipOneByteEachWay) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // Pairs each toggle command with a member pointer to the UInt8 field it flips.
  const struct {
    UInt32 id;
    UInt8 MyCameraWindowDataStruct::*field;
  } cases[] = {
      {FOUR_CHAR_CODE("UDKF"), &MyCameraWindowDataStruct::mUseDarkFrame},
      {FOUR_CHAR_CODE("UBRF"), &MyCameraWindowDataStruct::mUseFlatFrame},
      {FOUR_CHAR_CODE("USHR"), &MyCameraWindowDataStruct::mRejectBySharpness},
      {FOUR_CHAR_CODE("FLIH"), &MyCameraWindowDataStruct::mFlipHorizontal},
      {FOUR_CHAR_CODE("FLIV"), &MyCameraWindowDataStruct::mFlipVertical},
      {FOUR_CHAR_CODE("SHSA"), &MyCameraWindowDataStruct::mShowSaturated},
      {FOUR_CHAR_CODE("RESH"), &MyCameraWindowDataStruct::mShowReticle},
  };
  for (const auto& c : cases) {
    // The trace label rebuilds the four characters from the code's bytes, highest first.
    SCOPED_TRACE(std::string(1, char(c.id >> 24)) + char(c.id >> 16) + char(c.id >> 8) + char(c.id));
    std::vector<unsigned char> before(sizeof *r), after(sizeof *r);
    // Snapshot of every byte of the record before the toggle.
    memcpy(before.data(), r, sizeof *r);
    EXPECT_EQ(Command(c.id), noErr);
    EXPECT_EQ(r->*c.field, 1);
    // Nothing else in the record moved.
    r->*c.field = 0;
    memcpy(after.data(), r, sizeof *r);
    r->*c.field = 1;
    EXPECT_TRUE(after == before);
    EXPECT_EQ(Command(c.id), noErr);
    EXPECT_EQ(r->*c.field, 0);
  }
}

TEST_F(ControlWindowTest, SumsAndAveragesRunTheAlignedModesWhenAligning) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_EQ(StartCamera(-1, false), noErr);
  SaveToFolder();
  ui::ScriptedUser user;
  // Prepares the scripted user for four please-wait runs, one for each command in the loop.
  StopPleezWaitRuns(user, 4);
  // With align 0 the sum and average take the plain modes; with 1 they take the aligned ones. The
  // expected list follows the command order.
  for (UInt32 align : {0u, 1u}) {
    r->mImageAlignMode = align;
    EXPECT_EQ(Command(FOUR_CHAR_CODE("GRSM")), noErr);
    EXPECT_EQ(Command(FOUR_CHAR_CODE("GRAV")), noErr);
  }
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(pleezWaitModes_, (std::vector<UInt32>{kMyPleezWaitSumFrames, kMyPleezWaitAverageFrames,
                                                kMyPleezWaitAlignedSum, kMyPleezWaitAlignedAverage}));
}

TEST_F(ControlWindowTest, ADarkFrameWhoseExposureCannotBeSetIsNotTaken) {
  // A camera whose rate register refuses every write: the long 'CCDB' item
  // cannot be entered, so no please-wait run starts.
  MyCameraWindowDataStruct* r = OpenWindows(SimDefaultColourPersonality());
  ASSERT_EQ(mySetCameraFMRByIndexItem(r, -1), noErr);
  // The CCDB pop-up is padded with "1 s" items until it holds 12, so item 12 exists and can be
  // selected.
  while (CountMenuItems(GetControlPopupMenuHandle(Control(FOUR_CHAR_CODE("CCDB")))) < 12)
    myAppendMenuCString(GetControlPopupMenuHandle(Control(FOUR_CHAR_CODE("CCDB"))), "1 s");
  SetControl32BitValue(Control(FOUR_CHAR_CODE("CCDB")), 12);
  // Every write at that offset now fails with -36.
  Camera().FailRegister(0x600, SimAccessKind::Write, -36);
  ui::ScriptedUser user;  // nothing to do: a run would be an error
  testing::internal::CaptureStderr();
  const OSStatus err = Command(FOUR_CHAR_CODE("GDKF"));
  // The failure's log output is captured and discarded.
  testing::internal::GetCapturedStderr();
  // The command returns an error, the scripted user saw no run, and the dark frame stays off.
  EXPECT_NE(err, noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(r->mUseDarkFrame, 0);
}

TEST_F(ControlWindowTest, SpotBalanceModeSetsTheCrossAndBringsThePreviewForward) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // The control window is put in front first, so the check after SWHB shows the command itself
  // brought the video window forward.
  SelectWindow(r->mControlWindow);
  ASSERT_EQ(FrontWindow(), r->mControlWindow);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("SWHB")), noErr);
  EXPECT_EQ(r->mSpotWhiteBalance, 1);
  // The cursor is a cross while spot mode is on and an arrow after it is turned off.
  EXPECT_EQ(ui::CurrentCursor(), kThemeCrossCursor);
  EXPECT_EQ(FrontWindow(), r->mVideoWindow);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("SWHB")), noErr);
  EXPECT_EQ(r->mSpotWhiteBalance, 0);
  EXPECT_EQ(ui::CurrentCursor(), kThemeArrowCursor);
  // Leaving spot mode keeps its own control enabled.
  EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("SWHB"))));
}

TEST_F(ControlWindowTest, BalanceColourTakesTheChosenColourAndKeepsItsOwnOnCancel) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // The starting colour's green of 200 is what the picker must be given as its start.
  r->mBalanceColour = RGBColor{100, 200, 300};
  ui::ScriptedUser user;
  // Scripted steps in order. The first run checks the picker's prompt, position and start, then
  // chooses a colour. The second run cancels.
  user.Do([] {
        EXPECT_EQ(ui::ColorPicker().prompt, "Select a Balance Color:");
        EXPECT_EQ(ui::ColorPicker().where.h, -1);
        EXPECT_EQ(ui::ColorPicker().where.v, -1);
        EXPECT_EQ(ui::ColorPicker().start.green, 200);
      })
      .ChooseColor(RGBColor{65535, 0, 32768})
      .CancelColor();
  EXPECT_EQ(Command(FOUR_CHAR_CODE("PBCR")), noErr);
  EXPECT_EQ(r->mBalanceColour.red, 65535);
  EXPECT_EQ(r->mBalanceColour.green, 0);
  EXPECT_EQ(r->mBalanceColour.blue, 32768);
  // The cancelled run leaves the colour chosen in the first run.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("PBCR")), noErr);
  EXPECT_EQ(r->mBalanceColour.red, 65535);
  EXPECT_EQ(r->mBalanceColour.blue, 32768);
  // The picker ran once for each PBCR command.
  EXPECT_EQ(ui::ColorPicker().runs, 2);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

TEST_F(ControlWindowTest, InvertOnlyFlipsWhileIdleAndGuardsTheWhiteBalanceWhileRunning) {
  MyCameraWindowDataStruct* r = OpenWindows();
  const OSType awhb = FOUR_CHAR_CODE("AWHB"), swhb = FOUR_CHAR_CODE("SWHB"), pbcr = FOUR_CHAR_CODE("PBCR");
  // Idle: the flag alone.
  const long cursorChanges = ui::CursorChangeCount();
  EXPECT_EQ(Command(FOUR_CHAR_CODE("IVFR")), noErr);
  EXPECT_EQ(r->mInvert, 1);
  EXPECT_TRUE(IsControlEnabled(Control(awhb)));
  EXPECT_EQ(ui::CursorChangeCount(), cursorChanges);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("IVFR")), noErr);
  EXPECT_EQ(r->mInvert, 0);

  // Running in colour: inverting turns the balance controls and spot mode off.
  r->mRunning = 1;
  r->mColourDisplay = 1;
  // SWHB turns spot mode on so the invert has a mode to turn off.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("SWHB")), noErr);
  EXPECT_EQ(Command(FOUR_CHAR_CODE("IVFR")), noErr);
  EXPECT_EQ(r->mInvert, 1);
  EXPECT_FALSE(IsControlEnabled(Control(awhb)));
  EXPECT_FALSE(IsControlEnabled(Control(swhb)));
  EXPECT_FALSE(Checked(swhb));
  EXPECT_FALSE(IsControlEnabled(Control(pbcr)));
  EXPECT_EQ(r->mSpotWhiteBalance, 0);
  EXPECT_EQ(ui::CurrentCursor(), kThemeArrowCursor);
  // Inverting back re-enables all three controls; spot mode stays off.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("IVFR")), noErr);
  EXPECT_TRUE(IsControlEnabled(Control(awhb)));
  EXPECT_TRUE(IsControlEnabled(Control(swhb)));
  EXPECT_TRUE(IsControlEnabled(Control(pbcr)));

  // A long exposure keeps its controls as they are.
  r->mLongExposure = 1;
  EXPECT_EQ(Command(FOUR_CHAR_CODE("IVFR")), noErr);
  EXPECT_EQ(r->mInvert, 1);
  EXPECT_TRUE(IsControlEnabled(Control(awhb)));
  // Both bytes go back to 0 so the record is stopped as it was opened.
  r->mLongExposure = 0;
  r->mRunning = 0;
}

TEST_F(ControlWindowTest, MeasurementChoicesSetTheFWHMStateAndThePeak) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_EQ(StartVideo(-1, false), noErr);
  // Item 3 turns FWHM on and the peak off, item 2 the reverse, and item 1 both off.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FHRP"), 3), noErr);
  EXPECT_EQ(r->mFWHMOn, 1);
  EXPECT_EQ(r->mShowPeak, 0);
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FHRP"), 2), noErr);
  EXPECT_EQ(r->mFWHMOn, 0);
  EXPECT_EQ(r->mShowPeak, 1);
  // Item 3 is chosen again so item 1 is seen clearing an FWHM that was on.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FHRP"), 3), noErr);
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FHRP"), 1), noErr);
  EXPECT_EQ(r->mFWHMOn, 0);
  EXPECT_EQ(r->mShowPeak, 0);
}

TEST_F(ControlWindowTest, StretchAndHistogramChoicesAndAMissingStretchControlBeeps) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // EXPD item 3 stores 2 as mHistogramExpand (the item minus one) and the item itself, 3, as the
  // stretch request.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("EXPD"), 3), noErr);
  EXPECT_EQ(r->mHistogramExpand, 2);
  EXPECT_EQ(r->mStretchRequest, 3);
  const long draws = ui::ControlDrawCount(r->mHistogramView);
  // HIOF item 1 stores option 0 and redraws the histogram once.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("HIOF"), 1), noErr);
  EXPECT_EQ(r->mHistogramOption, 0u);
  EXPECT_EQ(ui::ControlDrawCount(r->mHistogramView), draws + 1);

  // With the pop-up disposed, the EXPD command finds no control. It beeps once and leaves both the
  // expansion and the cleared request as they were.
  DisposeControl(Control(FOUR_CHAR_CODE("EXPD")));
  const long beeps = SkyloomBeepCount();
  r->mStretchRequest = 0;
  EXPECT_EQ(Command(FOUR_CHAR_CODE("EXPD")), noErr);
  EXPECT_EQ(SkyloomBeepCount(), beeps + 1);
  EXPECT_EQ(r->mHistogramExpand, 2);
  EXPECT_EQ(r->mStretchRequest, 0);
}

TEST_F(ControlWindowTest, RecordingIntervalsAndFrameRatesByItem) {
  const struct {
    UInt32 item;
    double ms;
  } intervals[] = {{1, 60000.0}, {10, 1000.0}, {12, 266.66667}, {17, 8.3333335}, {18, 4.16666675}, {19, 0.0}, {0, 0.0}};
  MyCameraWindowDataStruct* r = OpenWindows();
  for (const auto& c : intervals) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(myMovieFrameIntervalForItem(c.item), c.ms);
  }
  // Choosing item 12 stores both the item and its 266.66667 ms interval.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("MOFR"), 12), noErr);
  EXPECT_EQ(r->mMovieFrameItem, 12u);
  EXPECT_EQ(r->mMovieFrameInterval, 266.66667);

  const struct {
    UInt32 item;
    double fps;
  } rates[] = {{1, 1.875}, {2, 3.75}, {3, 7.5}, {4, 15.0}, {5, 30.0}, {6, 60.0}, {7, 120.0}, {8, 240.0}, {99, 30.0}};
  for (const auto& c : rates) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(myRateItemFramesPerSecond(c.item), c.fps);
  }
  ASSERT_EQ(mySetCameraFMRByIndexItem(r, -1), noErr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FRAM"), 4), noErr);
  testing::internal::GetCapturedStderr();
  // FRAM item 4 stores 15 frames per second, as in the table.
  EXPECT_EQ(r->mFrameRate, 15.0);
}

TEST_F(ControlWindowTest, FrameRateOnALongExposureCameraShowsTheSliderExposure) {
  MyCameraWindowDataStruct* r = OpenWindows(SimLongExposurePersonality());
  ASSERT_EQ(r->mIsLongExposureCamera, 1);
  // Format 0 and mode 4 are written straight into the record rather than chosen through the
  // pop-ups.
  r->mFormat = 0;
  r->mMode = 4;  // the mode with rates
  // Shutter value 100 and rate item 3 are the inputs to the slider-to-time conversion below.
  r->mShutterValue = 100;
  r->mExposureRateItem = 3;
  // The EXPO text is emptied so the check can only pass if the FRAM choice wrote it.
  myChangeControlTxt(r->mControlWindow, FOUR_CHAR_CODE("EXPO"), 1, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FRAM"), 5), noErr);
  testing::internal::GetCapturedStderr();
  char want[64];
  // The expected text converts the time to float and prints it with %5.2f and " ms". The control
  // must hold exactly that string.
  snprintf(want, sizeof want, "%5.2f ms", double(float(myCalcTSLV1501SliderValToExposTimeMS(100, 3))));
  EXPECT_EQ(ui::ControlText(Control(FOUR_CHAR_CODE("EXPO"), 1)), want);
}

TEST_F(ControlWindowTest, AutoExposureSwitchesTheCameraOrKeepsItOnWhenRefused) {
  MyCameraWindowDataStruct* r = OpenWindows(SimMonoPersonality());
  ASSERT_EQ(r->mAbsoluteShutter, 0);
  const OSType expo = FOUR_CHAR_CODE("EXPO"), ccdb = FOUR_CHAR_CODE("CCDB");
  // On: the camera's auto mode, the manual exposure controls off.
  Camera().ClearLog();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Command(FOUR_CHAR_CODE("AUEX")), noErr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->mAutoExposureOn, 1);
  // The stderr line ends in a carriage return, not a newline.
  EXPECT_NE(out.find("Auto Exposure Integer is 1\r"), std::string::npos);
  UInt32 auto_ = 0;
  // Reads the property back through the driver, to show that the auto mode reached the camera and
  // not only the record.
  ASSERT_EQ(ORXDCAMGetPropertyValue(r->mCameraHandle, 0x51C, 1, &auto_), noErr);
  EXPECT_EQ(auto_, 1u);
  // EXPO parts 0 and 2 and the CCDB pop-up are all disabled while auto exposure is on.
  EXPECT_FALSE(IsControlEnabled(Control(expo, 0)));
  EXPECT_FALSE(IsControlEnabled(Control(expo, 2)));
  EXPECT_FALSE(IsControlEnabled(Control(ccdb)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Command(FOUR_CHAR_CODE("AUEX")), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->mAutoExposureOn, 0);
  EXPECT_TRUE(IsControlEnabled(Control(expo, 0)));
  EXPECT_TRUE(IsControlEnabled(Control(ccdb)));

  // The camera refuses: auto exposure stays as the camera left it, the
  // check box goes grey, and the command still succeeds.
  Camera().FailRegister(0x81C, SimAccessKind::Write, -36);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Command(FOUR_CHAR_CODE("AUEX")), noErr);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->mAutoExposureOn, 1);
  EXPECT_FALSE(IsControlEnabled(Control(FOUR_CHAR_CODE("AUEX"))));
  EXPECT_NE(out.find("----- Skyloom ------ Auto Exposure Integer failed Err# "), std::string::npos);
  // The manual controls were not switched to their auto state, so EXPO part 0 stays enabled.
  EXPECT_TRUE(IsControlEnabled(Control(expo, 0)));  // no toggle
}

TEST_F(ControlWindowTest, ANewVideoSizeDropsTheCalibrationFrames) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_GE(r->mVideoSizeCount, 1u);
  // Both calibration frames are available and in use, and the UDKF box is checked to match.
  r->mDarkFrameAvailable = r->mUseDarkFrame = 1;
  r->mFlatFrameAvailable = r->mUseFlatFrame = 1;
  myCheckUncheckControl(r->mControlWindow, FOUR_CHAR_CODE("UDKF"), 0, 1, 1);
  // The expansion is 1 while the EXPD pop-up shows item 3, so the pop-up does not match the
  // record.
  r->mHistogramExpand = 1;
  SetControl32BitValue(Control(FOUR_CHAR_CODE("EXPD")), 3);
  testing::internal::CaptureStderr();
  // Item 1 of VISZ stores video size index 0.
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("VISZ"), 1), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->mVideoSizeIndex, 0u);
  EXPECT_EQ(r->mUseDarkFrame, 0);
  EXPECT_EQ(r->mDarkFrameAvailable, 0);
  EXPECT_EQ(r->mUseFlatFrame, 0);
  EXPECT_EQ(r->mFlatFrameAvailable, 0);
  EXPECT_FALSE(IsControlEnabled(Control(FOUR_CHAR_CODE("UDKF"))));
  EXPECT_FALSE(Checked(FOUR_CHAR_CODE("UDKF")));
  EXPECT_FALSE(IsControlEnabled(Control(FOUR_CHAR_CODE("UBRF"))));
  EXPECT_EQ(r->mStretchRequest, 3);
  // Afterwards the pop-up marks only item 2 and holds value 2, which is mHistogramExpand 1 plus
  // one, not the 3 set above.
  MenuRef expd = GetControlPopupMenuHandle(Control(FOUR_CHAR_CODE("EXPD")));
  for (MenuItemIndex i = 1; i <= CountMenuItems(expd); i++) {
    CharParameter mark = 0;
    GetItemMark(expd, i, &mark);
    EXPECT_EQ(mark != noMark, i == 2) << i;
  }
  EXPECT_EQ(GetControl32BitValue(Control(FOUR_CHAR_CODE("EXPD"))), 2);
}

TEST_F(ControlWindowTest, DisplayFormatItemsGiveTheirCodes) {
  // Bayer format 1 gives 'bmRG' with colour on and 'mmRG' with it off. The asserts below pin these
  // codes.
  const OSType colour = myDisplayFormatFromBayerFormat(1, 1), grey = myDisplayFormatFromBayerFormat(0, 1);
  const OSType argb = FOUR_CHAR_CODE("ARGB");
  const struct {
    UInt32 item;
    UInt8 colourSensor;
    OSType code;
    UInt8 colourDisplay;
  } cases[] = {{2, 1, colour, 1}, {4, 1, colour, 1}, {1, 1, grey, 0}, {1, 0, argb, 0}, {3, 1, argb, 0},
               {5, 1, argb, 0},   {6, 1, argb, 0},   {7, 1, argb, 0}, {8, 1, argb, 0}};
  MyCameraWindowDataStruct* r = OpenWindows();
  r->mBayerFormat = 1;
  ASSERT_EQ(colour, FOUR_CHAR_CODE("bmRG"));
  ASSERT_EQ(grey, FOUR_CHAR_CODE("mmRG"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    r->mColourSensor = c.colourSensor;
    // Format 0 and colour display 9 match no case's result, so each pass proves the handler writes
    // both fields.
    r->mDisplayFormat = 0;
    r->mColourDisplay = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Choose(FOUR_CHAR_CODE("FORT"), SInt32(c.item)), noErr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->mDisplayFormatItem, c.item);
    EXPECT_EQ(r->mDisplayFormat, c.code);
    EXPECT_EQ(r->mColourDisplay, c.colourDisplay);
  }
}

TEST_F(ControlWindowTest, ADisplayFormatOutsideThePopUpChangesNothing) {
  MyCameraWindowDataStruct* r = OpenWindows();
  r->mDisplayFormatItem = 2;
  r->mDisplayFormat = FOUR_CHAR_CODE("bmRG");
  r->mColourDisplay = 1;
  // The pop-up keeps its values within its items; a command can still carry
  // another through a control whose range is wider.
  SetControl32BitMaximum(Control(FOUR_CHAR_CODE("FORT")), 20);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FORT"), 9), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->mDisplayFormatItem, 2u);
  EXPECT_EQ(r->mDisplayFormat, FOUR_CHAR_CODE("bmRG"));
  EXPECT_EQ(r->mColourDisplay, 1);
}

// Incremented from the pipeline's frames while the test thread polls it, hence atomic.
std::atomic<int> gFramesProcessed{0};

TEST_F(ControlWindowTest, NoFrameIsProcessedWhileTheDisplayFormatChanges) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // Counts each frame that reaches the calibration pause point.
  gMyPipelineTestPausePoint = [](MyCameraWindowDataStruct*, int where) {
    if (where == kPipelinePauseInCalibration) ++gFramesProcessed;
  };
  ASSERT_EQ(StartVideo(-1, true), noErr);
  // Polls up to 3000 times at 5 ms, about 15 s, until the count passes above. It returns whether
  // it did.
  auto waitForFrames = [](int above) {
    for (int i = 0; i < 3000 && gFramesProcessed.load() <= above; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gFramesProcessed.load() > above;
  };
  ASSERT_TRUE(waitForFrames(0));
  // Static so the capture-free hook lambda can write it.
  static int seenDuringChange;
  seenDuringChange = -1;
  // Runs in the middle of the change and must see the camera stopped. It then waits up to 10000 ×
  // 1 ms for the driver's frame counter to advance by 3. The unsigned subtraction stays right even
  // if the counter wraps.
  gMyDisplayFormatChangePoint = [](MyCameraWindowDataStruct* rec) {
    EXPECT_EQ(rec->mRunning, 0);
    const int before = gFramesProcessed.load();
    // The camera goes on sending: three more frames reach the driver with
    // the callback away, and none of them may reach the pipeline.
    std::atomic_ref<UInt32> received(rec->mCameraHandle->mFrameCounter);
    const UInt32 from = received.load();
    for (int i = 0; i < 10000 && received.load() - from < 3; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(received.load() - from, 3u);
    seenDuringChange = gFramesProcessed.load() - before;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FORT"), 3), noErr);
  testing::internal::GetCapturedStderr();
  // No frame was processed during the change, and afterwards video runs again with item 3's ARGB
  // format.
  EXPECT_EQ(seenDuringChange, 0);
  EXPECT_EQ(r->mRunning, 1);
  EXPECT_EQ(r->mDisplayFormat, FOUR_CHAR_CODE("ARGB"));
  // The callback is back: frames flow again.
  EXPECT_TRUE(waitForFrames(gFramesProcessed.load()));
  StopVideo();
  gMyPipelineTestPausePoint = nullptr;
}

TEST_F(ControlWindowTest, DisplayFormatWhileIdleLeavesTheDriverAlone) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_EQ(r->mRunning, 0);
  Camera().ClearLog();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FORT"), 1), noErr);
  testing::internal::GetCapturedStderr();
  // The controls are refreshed from the camera; transmission is not touched.
  for (const SimLogEntry& e : Camera().Log()) EXPECT_NE(e.offset, 0x614u);
  EXPECT_FALSE(Camera().Stream().IsoEnabled());
  static bool called;
  called = false;
  // The hook is still called when the camera is idle.
  gMyDisplayFormatChangePoint = [](MyCameraWindowDataStruct*) { called = true; };
  EXPECT_EQ(Choose(FOUR_CHAR_CODE("FORT"), 2), noErr);
  EXPECT_TRUE(called);
}

TEST_F(ControlWindowTest, CloseCommandClosesTheWindowTheUserWorksIn) {
  MyCameraWindowDataStruct* r = OpenWindows();
  // Static so the capture-free handler lambda, which is a plain function pointer, can write it.
  static WindowRef closed;
  closed = nullptr;
  const EventTypeSpec close = {kEventClassWindow, kEventWindowClose};
  auto note = [](EventHandlerCallRef, EventRef e, void*) -> OSStatus {
    // The closed window is read from the close event's direct object.
    GetEventParameter(e, kEventParamDirectObject, typeWindowRef, nullptr, sizeof closed, nullptr, &closed);
    return noErr;
  };
  // An extra close handler on the video window records which window the close reached.
  ASSERT_EQ(InstallWindowEventHandler(r->mVideoWindow, note, 1, &close, nullptr, nullptr), noErr);
  SelectWindow(r->mVideoWindow);
  ASSERT_EQ(GetUserFocusWindow(), r->mVideoWindow);
  // 'clos' closes the window with user focus, here the video window, not the control window whose
  // handler received the command.
  EXPECT_EQ(Command(FOUR_CHAR_CODE("clos")), noErr);
  EXPECT_EQ(closed, r->mVideoWindow);
}

}  // namespace
