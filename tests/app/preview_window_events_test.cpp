// The preview window's events on an open simulated camera: the grab and
// record keys over the camera's states, the measuring-point pick, the size
// limits of the zoomed image, the close box, redraws and scrolling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/CameraMenus.h"
#include "app/CommandHandler.h"
#include "app/FrameGrabs.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "utilities/Controls.h"
#include "tests/app/CameraWindowsFixture.h"
#include "tests/support/StartupMenuBar.h"

namespace {

namespace ui = skyloom::ui;

// Builds on the camera-window fixture. Its helpers call myPreviewWindowEventHandler directly,
// passing record_ as the user data, so the handler works on the same record that the tests set up
// and inspect.
class PreviewWindowTest : public CameraWindowsTest {
 protected:
  // Video on with synchronous delivery; captures go to the test's folder.
  MyCameraWindowDataStruct* Running(const SimCameraPersonality& p = SimUSBPersonality()) {
    MyCameraWindowDataStruct* r = OpenWindows(p);
    EXPECT_EQ(StartVideo(-1, false), noErr);
    SaveToFolder();
    return r;
  }
  void TearDown() override {
    // A test that starts a recording with the space key and fails before stopping it leaves a
    // movie open. The movie is stopped here, before the base fixture's teardown runs.
    if (record_ && record_->mMovie) myStopRecordMovie(record_);
    CameraWindowsTest::TearDown();
  }

  OSStatus Key(char code) {
    EventRef e = nullptr;
    // This is a raw key-down event that carries only the one character code. The handler reads the
    // key from that code, and the call goes straight to the handler with no handler call ref.
    EXPECT_EQ(CreateEvent(nullptr, kEventClassKeyboard, kEventRawKeyDown, 0, 0, &e), noErr);
    SetEventParameter(e, kEventParamKeyMacCharCodes, typeChar, 1, &code);
    const OSStatus s = myPreviewWindowEventHandler(nullptr, e, record_);
    ReleaseEvent(e);
    return s;
  }
  // A click at a point of the preview's content, as the window's handler
  // gets it from the system (the location is global).
  OSStatus Click(Point local) {
    // The handler expects a global location, so the content's top-left corner is added to the
    // local point. For example, with the content at top 50 and left 100, the local point {v 60, h
    // 50} becomes {110, 150}.
    Rect b = ContentBounds(record_->mVideoWindow);
    Point global{SInt16(b.top + local.v), SInt16(b.left + local.h)};
    EventRef e = nullptr;
    EXPECT_EQ(CreateEvent(nullptr, kEventClassWindow, kEventWindowClickContentRgn, 0, 0, &e), noErr);
    SetEventParameter(e, kEventParamMouseLocation, typeQDPoint, sizeof global, &global);
    const OSStatus s = myPreviewWindowEventHandler(nullptr, e, record_);
    ReleaseEvent(e);
    return s;
  }
  // Fills the preview buffer with one ARGB colour.
  void FillPreview(UInt8 red, UInt8 green, UInt8 blue) {
    auto* p = static_cast<UInt8*>(record_->mPreviewBuffer);
    // The pixel count is worked out in size_t before it is scaled by 4 bytes per pixel. Each pixel
    // is written alpha first (always 255), then red, green and blue.
    for (size_t i = 0; i < size_t(record_->mWidth) * record_->mHeight; i++) {
      p[i * 4] = 255;
      p[i * 4 + 1] = red;
      p[i * 4 + 2] = green;
      p[i * 4 + 3] = blue;
    }
  }
  // Reads back one pixel that was drawn into the window's port at (20, 20). The scroll tests use
  // it to tell whether a redraw drew the new buffer.
  UInt32 PortPixel() { return SkyloomPortPixel(GetWindowPort(record_->mVideoWindow), 20, 20); }
};

// Every case expects eventNotHandledErr, even when the key acts, so each key still goes on to the
// standard handling after the handler has looked at it.
TEST_F(PreviewWindowTest, GrabAndRecordKeysOverTheCameraStates) {
  MyCameraWindowDataStruct* r = Running();
  // Key 13 is return and key 3 is enter. When idle, a grab is armed: with its time-out on while
  // free running, and off when a trigger item is set. Return during a grab asks for a cancel
  // instead. A key during a recording, space during a grab, or an unrelated key changes nothing.
  const struct {
    const char* name;
    char key;
    bool grabPending;
    bool recording;
    UInt32 trigger;
    bool grabRequested;   // a new grab was armed
    UInt8 timeoutOn;      // its time-out flag
    bool cancelAsked;
  } cases[] = {
      {"return, idle, free running", 13, false, false, 0, true, 1, false},
      {"enter, idle, triggered", 3, false, false, 1, true, 0, false},
      {"return during a grab", 13, true, false, 0, false, 0, true},
      {"return during a recording", 13, false, true, 0, false, 0, false},
      {"space during a grab", ' ', true, false, 0, false, 0, false},
      {"another key", 'g', false, false, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A grab in progress is shown by setting both the pending flag and the in-flight count.
    r->mGrabPending = r->mGrabsInFlight = c.grabPending ? 1 : 0;
    r->mGrabWanted = 0;
    r->mGrabCancel = 0;
    // 7 is neither 0 nor 1, so the check below can tell whether the handler wrote the time-out
    // flag.
    r->mGrabTimeoutOn = 7;
    r->mRecording = c.recording ? 1 : 0;
    r->mTriggerItem = c.trigger;
    EXPECT_EQ(Key(c.key), eventNotHandledErr);
    EXPECT_EQ(r->mGrabWanted, c.grabRequested ? 1 : 0);
    // The time-out flag only means something when a grab was armed, so it is checked only in those
    // cases.
    if (c.grabRequested) {
      EXPECT_EQ(r->mGrabTimeoutOn, c.timeoutOn);
    }
    EXPECT_EQ(r->mGrabCancel, c.cancelAsked ? 1 : 0);
    EXPECT_EQ(r->mMovie, nullptr);  // no recording started
  }
  // Leaves the record idle, with no recording or grab state, before the fixture's teardown.
  r->mRecording = 0;
  r->mGrabPending = r->mGrabsInFlight = 0;
  r->mGrabWanted = 0;
}

TEST_F(PreviewWindowTest, SpaceStartsAndStopsARecording) {
  MyCameraWindowDataStruct* r = Running();
  EXPECT_EQ(Key(' '), eventNotHandledErr);
  ASSERT_NE(r->mMovie, nullptr);
  r->mRecording = 1;  // as the first recorded frame leaves it
  // The second space sees the recording flag, clears it and releases the movie, so teardown has
  // nothing left to stop.
  EXPECT_EQ(Key(' '), eventNotHandledErr);
  EXPECT_EQ(r->mRecording, 0);
  EXPECT_EQ(r->mMovie, nullptr);
}

// The spot coordinates are clamped into the frame. The expectations put them at least 16 pixels in
// from each edge. Case {v 100, h 3} gives x 16 and y 100. Case {475, 630} gives x 624 and y 464. A
// click exactly on the limits, {464, 624}, stays where it is.
TEST_F(PreviewWindowTest, SpotPickClampsIntoTheFrameAndRunsTheSpotBalance) {
  MyCameraWindowDataStruct* r = Running(SimWhiteBalanceColourPersonality());
  ASSERT_EQ(r->mWidth, 640u);
  ASSERT_EQ(r->mHeight, 480u);
  // With zoom 1, no scroll and no bars, a window point is the same as a frame point. Clicks near
  // the bottom or right edge also cannot land on a scroll bar.
  r->mZoomScale = 1.0f;
  r->mScrollOffset = Point{0, 0};
  r->mHScrollShown = r->mVScrollShown = 0;
  const struct {
    Point at;  // v, h
    UInt32 x, y;
  } cases[] = {{{100, 3}, 16, 100}, {{475, 630}, 624, 464}, {{5, 320}, 320, 16}, {{464, 624}, 624, 464}};
  ui::ScriptedUser user;
  // Each pick opens one wait run in spot-white-balance mode, as the last check confirms. The
  // scripted user is primed to end as many runs as there are cases.
  StopPleezWaitRuns(user, int(std::size(cases)));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.h) + ", " + std::to_string(c.at.v));
    // The pick is armed the way the user arms it: the flag is set and the SWHB control is checked.
    // After the click, both are cleared, but the control stays enabled.
    r->mSpotWhiteBalance = 1;
    myCheckUncheckControl(r->mControlWindow, FOUR_CHAR_CODE("SWHB"), 0, 0, 1);
    EXPECT_EQ(Click(c.at), noErr);
    EXPECT_EQ(r->mSpotBalanceX, c.x);
    EXPECT_EQ(r->mSpotBalanceY, c.y);
    EXPECT_EQ(r->mSpotWhiteBalance, 0);
    EXPECT_EQ(GetControl32BitValue(Control(FOUR_CHAR_CODE("SWHB"))), 0);
    EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("SWHB"))));
  }
  // gtest evaluates the streamed message only when the check fails, so Errors()[0] is read only
  // when the list is not empty.
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(pleezWaitModes_, std::vector<UInt32>(std::size(cases), kMyPleezWaitSpotWhiteBalance));
}

TEST_F(PreviewWindowTest, SpotCoordinatesOfFramesNarrowerThanTheMargins) {
  const struct {
    UInt32 value, size, want;
  } cases[] = {{3, 640, 16}, {630, 640, 624}, {624, 640, 624}, {16, 32, 16}, {0, 20, 10}, {19, 20, 10}, {5, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(myClampSpotCoordinate(c.value, c.size, kMySpotBalanceMargin), c.want) << c.value << " of " << c.size;
}

// The click {v 60, h 50} is shifted by the scroll offset and then divided by the zoom. That gives
// x = (50 + 100) / 2 = 75 and y = (60 + 40) / 2 = 50. The results are stored as floats.
TEST_F(PreviewWindowTest, BrightnessPickTakesTheZoomedScrolledPoint) {
  MyCameraWindowDataStruct* r = Running();
  r->mZoomScale = 2.0f;
  r->mScrollOffset = Point{40, 100};  // v, h
  r->mPickBrightnessArea = 1;
  ui::ScriptedUser user;
  // The brightness pick's wait run is stopped through the window named here rather than through
  // the default one.
  StopPleezWaitRuns(user, 1, "PleezWaitTwo");
  EXPECT_EQ(Click(Point{60, 50}), noErr);
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  EXPECT_EQ(r->mBrightnessAreaX, 75.0f);
  EXPECT_EQ(r->mBrightnessAreaY, 50.0f);
  EXPECT_EQ(r->mPickBrightnessArea, 0);
  EXPECT_EQ(pleezWaitModes_, std::vector<UInt32>{kMyPleezWaitBrightnessMonitor});
}

TEST_F(PreviewWindowTest, ClicksLeftToTheStandardHandling) {
  MyCameraWindowDataStruct* r = Running();
  // Nothing armed.
  r->mSpotWhiteBalance = r->mPickBrightnessArea = 0;
  // When neither pick is armed, the click is left to the standard handling.
  EXPECT_EQ(Click(Point{100, 100}), eventNotHandledErr);
  // On a shown scroll bar: the bar's click, with the cross cursor.
  r->mSpotWhiteBalance = 1;
  // A 15-pixel horizontal bar runs along the bottom, so a click 5 pixels above the bottom lands
  // inside it. The click goes on to the bar, while the pick stays armed.
  r->mHScrollShown = 1;
  r->mScrollBarThickness = 15;
  const Rect b = ContentBounds(r->mVideoWindow);
  const SInt16 height = SInt16(b.bottom - b.top);
  // The cursor starts as an arrow, so the cross cursor afterwards shows that the handler set it.
  SetThemeCursor(kThemeArrowCursor);
  EXPECT_EQ(Click(Point{SInt16(height - 5), 100}), eventNotHandledErr);
  EXPECT_EQ(ui::CurrentCursor(), kThemeCrossCursor);
  EXPECT_EQ(r->mSpotWhiteBalance, 1);
  r->mVScrollShown = 1;
  // The last column of the content falls inside the vertical bar's strip.
  EXPECT_EQ(Click(Point{100, SInt16(b.right - b.left - 1)}), eventNotHandledErr);
  EXPECT_EQ(r->mSpotWhiteBalance, 1);
  r->mSpotWhiteBalance = 0;
}

TEST_F(PreviewWindowTest, TheUsersClickReachesThePick) {
  MyCameraWindowDataStruct* r = Running(SimWhiteBalanceColourPersonality());
  r->mZoomScale = 1.0f;
  r->mScrollOffset = Point{0, 0};
  r->mSpotWhiteBalance = 1;
  ui::ScriptedUser user;
  StopPleezWaitRuns(user, 1);
  // This click goes through the window's installed handler instead of a direct call. The point {v
  // 200, h 300} comes out as x 300 and y 200 because the zoom is 1 and there is no scroll.
  ASSERT_EQ(ui::UserMouseInWindow(r->mVideoWindow, kEventMouseDown, Point{200, 300}), noErr);
  EXPECT_EQ(r->mSpotBalanceX, 300u);
  EXPECT_EQ(r->mSpotBalanceY, 200u);
  EXPECT_EQ(pleezWaitModes_, std::vector<UInt32>{kMyPleezWaitSpotWhiteBalance});
}

TEST_F(PreviewWindowTest, ResizingStaysWithinTheZoomedImageAndTheScreen) {
  MyCameraWindowDataStruct* r = Running();
  // This sets the image at 640 by 480, which the size limits below follow.
  r->mPreviewRect = Rect{0, 0, 480, 640};
  WindowRef w = r->mVideoWindow;
  Rect b = ContentBounds(w);
  // Asking for 800 by 600 is trimmed to the image size, and asking for 60 by 50 is raised to the
  // 120-by-120 minimum.
  ASSERT_EQ(ui::UserResizeWindow(w, Rect{b.top, b.left, SInt16(b.top + 600), SInt16(b.left + 800)}), noErr);
  b = ContentBounds(w);
  EXPECT_EQ(b.right - b.left, 640);
  EXPECT_EQ(b.bottom - b.top, 480);
  ASSERT_EQ(ui::UserResizeWindow(w, Rect{b.top, b.left, SInt16(b.top + 50), SInt16(b.left + 60)}), noErr);
  b = ContentBounds(w);
  EXPECT_EQ(b.right - b.left, 120);
  EXPECT_EQ(b.bottom - b.top, 120);

  // A proposal larger than the image, straight to the handler.
  Rect proposal{10, 20, 710, 920};
  // A zoom change is trimmed to the image from the proposal's own top-left corner: 20 + 640 across
  // and 10 + 480 down. A user drag is passed on with the proposal untouched.
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowBoundsChanging, kWindowBoundsChangeZoom, &proposal),
            noErr);
  EXPECT_EQ(proposal.right, 20 + 640);
  EXPECT_EQ(proposal.bottom, 10 + 480);
  proposal = Rect{10, 20, 710, 920};
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowBoundsChanging, kWindowBoundsChangeUserDrag,
                        &proposal),
            eventNotHandledErr);
  EXPECT_EQ(proposal.right, 920);
  // When no bounds are given, the handler reports the missing parameter.
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowBoundsChanging, kWindowBoundsChangeUserResize),
            eventParameterNotFoundErr);

  // The maximum: the image, within the screen's positioning area.
  Point dims{};
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowGetMaximumSize, 0, nullptr, &dims), noErr);
  EXPECT_EQ(dims.h, 640);
  EXPECT_EQ(dims.v, 480);
  // On a 500-by-400 screen, the maximum shrinks below the image to 500 by 400. A large screen is
  // then restored so that the minimum is not limited by the screen.
  ui::SetScreenBounds(Rect{0, 0, 400, 500}, Rect{22, 0, 400, 500});
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowGetMaximumSize, 0, nullptr, &dims), noErr);
  EXPECT_EQ(dims.h, 500);
  EXPECT_EQ(dims.v, 400);
  ui::SetScreenBounds(Rect{0, 0, 1200, 1920}, Rect{22, 0, 1200, 1920});
  EXPECT_EQ(WindowEvent(myPreviewWindowEventHandler, kEventWindowGetMinimumSize, 0, nullptr, &dims), noErr);
  EXPECT_EQ(dims.h, 120);
  EXPECT_EQ(dims.v, 120);
}

TEST_F(PreviewWindowTest, CloseBoxStopsTheCameraAndKeepsTheWindow) {
  MyCameraWindowDataStruct* r = Running();
  r->mRunning = 1;
  // The close box only stops the camera. The window can still be found by name, and the record is
  // neither replaced nor released.
  EXPECT_EQ(ui::UserCloseWindow(r->mVideoWindow), noErr);
  EXPECT_EQ(r->mRunning, 0);
  EXPECT_EQ(ui::FindWindow("VideoWindow"), r->mVideoWindow);
  EXPECT_EQ(record_, r);
}

TEST_F(PreviewWindowTest, UpdateDrawsTheLongExposureFrameOnlyWhileRunning) {
  MyCameraWindowDataStruct* r = Running();
  void* frame = calloc(size_t(r->mWidth) * r->mHeight * 4, 1);
  r->mLongExposureFrame = nullptr;
  // Without a long-exposure frame, neither the update nor the content-draw event is handled.
  EXPECT_EQ(ui::SendWindowUpdate(r->mVideoWindow), eventNotHandledErr);
  EXPECT_EQ(ui::SendWindowDrawContent(r->mVideoWindow), eventNotHandledErr);
  r->mLongExposureFrame = frame;
  EXPECT_EQ(ui::SendWindowUpdate(r->mVideoWindow), noErr);
  // After a handled update, the update depth is back to 0, which shows that the begin and end of
  // the update were paired.
  EXPECT_EQ(ui::WindowUpdateDepth(r->mVideoWindow), 0);
  EXPECT_EQ(ui::SendWindowDrawContent(r->mVideoWindow), noErr);
  r->mRunning = 0;
  // With the camera stopped, the update is not handled even though a frame exists.
  EXPECT_EQ(ui::SendWindowUpdate(r->mVideoWindow), eventNotHandledErr);
  r->mRunning = 1;
  // The record frees its long-exposure frame when the camera closes.
}

// The cases put an arrow step at 5 and a page at 200 across and 150 down, the size given to the
// window. Each move stops at the bar's limits: 12 - 5 gives 10, and 200 + 150 gives 330. The
// offset is the value minus the bar's minimum, so a value of 305 gives an offset of 295.
TEST_F(PreviewWindowTest, ScrollPartsMoveWithinTheBarAndSetTheOffset) {
  MyCameraWindowDataStruct* r = Running();
  WindowRef w = r->mVideoWindow;
  SizeWindow(w, 200, 150, false);
  ControlRef h = r->mHScrollBar, v = r->mVScrollBar;
  ASSERT_NE(h, nullptr);
  ASSERT_NE(v, nullptr);
  ShowControl(h);
  ShowControl(v);
  SetControl32BitMinimum(h, 10);
  SetControl32BitMaximum(h, 700);
  SetControl32BitMinimum(v, 0);
  SetControl32BitMaximum(v, 330);
  const struct {
    bool horizontal;
    SInt32 start;
    ControlPartCode part;
    SInt32 value;
  } cases[] = {
      {true, 300, kControlUpButtonPart, 295},   {true, 300, kControlDownButtonPart, 305},
      {true, 300, kControlPageUpPart, 100},     {true, 300, kControlPageDownPart, 500},
      {true, 12, kControlUpButtonPart, 10},     {true, 698, kControlDownButtonPart, 700},
      {true, 150, kControlPageUpPart, 10},      {true, 650, kControlPageDownPart, 700},
      {false, 100, kControlPageDownPart, 250},  {false, 200, kControlPageDownPart, 330},
      {false, 100, kControlPageUpPart, 0},      {false, 3, kControlUpButtonPart, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.horizontal) + " " + std::to_string(c.start) + " part " + std::to_string(c.part));
    ControlRef bar = c.horizontal ? h : v;
    SetControl32BitValue(bar, c.start);
    // Both axes start at 7 so that a change to the axis that was not scrolled would show.
    r->mScrollOffset = Point{7, 7};
    ASSERT_EQ(ui::UserClickScrollBarPart(bar, c.part), noErr);
    EXPECT_EQ(GetControl32BitValue(bar), c.value);
    const SInt16 offset = SInt16(c.value - GetControl32BitMinimum(bar));
    EXPECT_EQ(c.horizontal ? r->mScrollOffset.h : r->mScrollOffset.v, offset);
    EXPECT_EQ(c.horizontal ? r->mScrollOffset.v : r->mScrollOffset.h, 7);  // the other stays
  }
  // The thumb: the value the drag left.
  ASSERT_EQ(ui::UserDragScrollThumb(h, 420), noErr);
  EXPECT_EQ(GetControl32BitValue(h), 420);
  EXPECT_EQ(r->mScrollOffset.h, 410);
  // Part 0 does nothing.
  const long invalidations = ui::WindowInvalidationCount(w);
  livePreviewWindowScrollImageUPPProc(h, kControlNoPart);
  EXPECT_EQ(ui::WindowInvalidationCount(w), invalidations);
}

TEST_F(PreviewWindowTest, ScrollRedrawWaitsForAConversionInProgress) {
  MyCameraWindowDataStruct* r = Running();
  ControlRef h = r->mHScrollBar;
  ShowControl(h);
  SetControl32BitMinimum(h, 0);
  SetControl32BitMaximum(h, 100);
  SetControl32BitValue(h, 50);
  FillPreview(255, 0, 0);
  // The first scroll draws the red buffer, and that pixel becomes the reference.
  ASSERT_EQ(ui::UserClickScrollBarPart(h, kControlUpButtonPart), noErr);
  const UInt32 red = PortPixel();
  FillPreview(0, 0, 255);
  // While a conversion is marked in progress, scrolling does not draw. The port keeps the red
  // pixel, and the window is invalidated once so that a later update redraws it. The busy counter
  // is left at 0.
  r->mPreviewConverting = 1;
  const long invalidations = ui::WindowInvalidationCount(r->mVideoWindow);
  ASSERT_EQ(ui::UserClickScrollBarPart(h, kControlUpButtonPart), noErr);
  EXPECT_EQ(PortPixel(), red);
  EXPECT_EQ(ui::WindowInvalidationCount(r->mVideoWindow), invalidations + 1);
  EXPECT_EQ(r->mDisplayBusy, 0);
  r->mPreviewConverting = 0;
  // Once the conversion has ended, the scroll draws the blue buffer straight away.
  ASSERT_EQ(ui::UserClickScrollBarPart(h, kControlUpButtonPart), noErr);
  EXPECT_NE(PortPixel(), red);
  EXPECT_EQ(r->mDisplayBusy, 0);
  EXPECT_EQ(ui::WindowUpdateDepth(r->mVideoWindow), 0);
}

// The redraw holds the display's busy counter while it draws, so frames
// converted meanwhile back off instead of writing the buffer being drawn
// (a race the thread sanitizer reports otherwise).
TEST_F(PreviewWindowTest, ScrollingWhileFramesArriveLeavesThePreviewToOneSideAtATime) {
  MyCameraWindowDataStruct* r = OpenWindows();
  ControlRef h = r->mHScrollBar;
  ShowControl(h);
  SetControl32BitMaximum(h, 100);
  SetControl32BitValue(h, 50);
  // Passing true here, unlike the false in Running, lets frames arrive while the scroll redraws
  // run.
  ASSERT_EQ(StartVideo(-1, true), noErr);
  // 200 alternating clicks bring the bar back to 50. Once the video stops, neither the busy
  // counter nor the conversion flag may be left held.
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(ui::UserClickScrollBarPart(h, i % 2 ? kControlUpButtonPart : kControlDownButtonPart), noErr);
  StopVideo();
  EXPECT_EQ(r->mDisplayBusy, 0);
  EXPECT_EQ(r->mPreviewConverting, 0);
}

// Zoomed in, the preview shows the camera's pixels as blocks: at 2x, scrolled
// to (60, 40), every window pixel is the frame pixel under it, unblended with
// its neighbours, and a saturation mark is pure red.
TEST_F(PreviewWindowTest, AtZoomTwoEachCameraPixelIsATwoByTwoBlockOfItsValue) {
  // The menu bar and the application command handler let the zoom item chosen below reach
  // myCommandHandler.
  BuildStartupMenuBar();
  static const EventTypeSpec kCommand = {kEventClassCommand, kEventCommandProcess};
  EventHandlerRef commands = nullptr;
  ASSERT_EQ(InstallApplicationEventHandler(myCommandHandler, 1, &kCommand, nullptr, &commands), noErr);
  MyCameraWindowDataStruct* r = OpenWindows();
  ASSERT_NE(r, nullptr);
  // Hot pixels all over the sky, stuck at full scale, so that saturation
  // marks fall in view.
  SimSceneSettings sky = Camera().Stream().Scene();
  sky.hotPixelCount = 3000;
  sky.hotPixelLight = 0;
  Camera().Stream().SetScene(sky);
  // With a stepped clock, a frame arrives only when StepBulkFrames is called, so exactly three
  // frames are drawn.
  Camera().Stream().SetClock(SimClock::Stepped);
  ASSERT_EQ(StartCamera(-1, true), noErr);
  WindowRef preview = r->mVideoWindow;

  // The user zooms to 2x, makes the window smaller than the zoomed frame,
  // scrolls and turns the saturation marks on.
  ASSERT_EQ(ui::UserChooseMenuItem(GetMenuRef(kMyCameraMenuID), 7), noErr);
  ASSERT_EQ(r->mZoomScale, 2.0f);
  Rect b = ContentBounds(preview);
  ASSERT_EQ(ui::UserResizeWindow(preview, Rect{b.top, b.left, SInt16(b.top + 300), SInt16(b.left + 400)}), noErr);
  b = ContentBounds(preview);
  ASSERT_EQ(b.right - b.left, 400);
  ASSERT_EQ(b.bottom - b.top, 300);
  ASSERT_TRUE(r->mHScrollShown && r->mVScrollShown);
  // The offsets are counted from each bar's minimum, so these drags leave the offsets at 60 and
  // 40.
  ASSERT_EQ(ui::UserDragScrollThumb(r->mHScrollBar, GetControl32BitMinimum(r->mHScrollBar) + 60), noErr);
  ASSERT_EQ(ui::UserDragScrollThumb(r->mVScrollBar, GetControl32BitMinimum(r->mVScrollBar) + 40), noErr);
  ASSERT_EQ(r->mScrollOffset.h, 60);
  ASSERT_EQ(r->mScrollOffset.v, 40);
  ASSERT_EQ(ui::UserClick(Control(FOUR_CHAR_CODE("SHSA"))), noErr);
  ASSERT_EQ(r->mShowSaturated, 1);

  // A few frames, each drawn by the display timer.
  for (int i = 0; i < 3; i++) {
    // Each step delivers one frame, and the 0.05-second run of the event loop gives the display
    // timer time to draw it.
    ASSERT_EQ(Camera().Stream().StepBulkFrames(1), 1);
    RunCurrentEventLoop(0.05);
  }
  // The ready flag is read atomically because the frame delivery also touches it. A value of 0
  // means the last frame has been drawn.
  ASSERT_EQ(std::atomic_ref<SInt32>(r->mPreviewReady).load(), 0) << "the last frame was drawn";

  // The window's picture part (the bars' strips aside), pixel by pixel:
  // window pixel (x, y) shows frame pixel (30 + x / 2, 20 + y / 2).
  CGrafPtr port = GetWindowPort(preview);
  // The strips taken up by the bars are left out, so only the 400-by-300 content less the bar
  // thickness is compared.
  const int bar = r->mScrollBarThickness, shownW = 400 - bar, shownH = 300 - bar;
  const auto* frame = static_cast<const UInt8*>(r->mPreviewBuffer);
  size_t wrong = 0, red = 0;
  for (int y = 0; y < shownH; y++)
    for (int x = 0; x < shownW; x++) {
      // A scroll of 60, 40 window pixels at 2x starts at frame pixel 30, 20. Integer division
      // makes window pixels 0 and 1 share one frame pixel, which gives the 2-by-2 blocks.
      const UInt8* p = frame + (size_t(20 + y / 2) * r->mWidth + size_t(30 + x / 2)) * 4;
      // The buffer's alpha byte is skipped. The expected port pixel is opaque, with red, green and
      // blue in that order from high to low.
      const UInt32 want = 0xFF000000u | UInt32(p[1]) << 16 | UInt32(p[2]) << 8 | p[3];
      const UInt32 shown = SkyloomPortPixel(port, x, y);
      // Only the first five mismatches are reported one by one. The count below still covers every
      // pixel.
      if (shown != want && wrong++ < 5)
        ADD_FAILURE() << "window pixel " << x << "," << y << std::hex << ": " << shown << " for " << want;
      red += want == 0xFFFF0000u;
    }
  EXPECT_EQ(wrong, 0u) << "of " << shownW * shownH;
  // A marked pixel covers four window pixels, so this asks for at least 20 saturation marks in
  // view.
  EXPECT_GE(red, 4u * 20) << "saturation marks in view";
  RemoveEventHandler(commands);
}

}  // namespace
