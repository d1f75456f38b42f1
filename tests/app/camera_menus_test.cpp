// The camera record's allocation defaults, the camera menu's enabling and the
// zoom and alignment check marks, driven through the real menu bar.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/CameraMenus.h"
#include "app/CameraWindowData.h"
#include "tests/support/StartupMenuBar.h"
#include "tests/support/UiFixture.h"

namespace {

// The value is widened to double so that one table can mix integer, float and four-char fields.
struct DefaultRow {
  const char* name;
  double actual;
  double expected;
};

// The record is allocated on the heap and released with std::free. mKind sits at offset 0, so a
// window's reference constant can be checked for kind before any other field is read.
TEST(CameraRecord, AllocationStoresTheOpeningDefaults) {
  MyCameraWindowDataStruct* r = myNewCameraWindowData();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(offsetof(MyCameraWindowDataStruct, mKind), 0u);
  // Float fields are compared against the float constant widened to double, for example
  // double(0.1f). The stored 0.1f widens to a value that is not equal to the double 0.1.
  const DefaultRow rows[] = {
      {"mKind", double(r->mKind), 1},
      {"mBitsPerPixel", double(r->mBitsPerPixel), 8},
      {"mFrameRate", r->mFrameRate, 30.0},
      {"mDisplayFormatItem", double(r->mDisplayFormatItem), 2},
      {"mFileNaming", double(r->mFileNaming), 1},
      {"mZoomScale", double(r->mZoomScale), 1.0},
      {"mZoomX", double(r->mZoomX), 320},
      {"mZoomY", double(r->mZoomY), 240},
      {"mSaveFileType", double(r->mSaveFileType), double(UInt32(FOUR_CHAR_CODE("TIFF")))},
      {"mMovieFrameItem", double(r->mMovieFrameItem), 19},
      {"mRecordRateScale", r->mRecordRateScale, 1.0},
      {"HCRP", double(r->mHotPixelThreshold), 23},
      {"SKVA", r->mSkipSharpnessPercent, 10.0},
      {"SHFM", double(r->mSharpFrameCount), 1},
      {"DKFM", double(r->mDarkFrameCount), 1},
      {"BRFM", double(r->mFlatFrameCount), 1},
      {"balance red", double(r->mBalanceColour.red), 65535},
      {"balance green", double(r->mBalanceColour.green), 65535},
      {"balance blue", double(r->mBalanceColour.blue), 65535},
      {"video top", double(r->mVideoWindowPos.v), 60},
      {"video left", double(r->mVideoWindowPos.h), 4},
      {"control top", double(r->mControlWindowPos.v), 60},
      {"control left", double(r->mControlWindowPos.h), 4},
      {"mControlWindowHeight", double(r->mControlWindowHeight), 566},
      {"mCaptureLogOn", double(r->mCaptureLogOn), 1},
      {"HELP", double(r->mHelpOption), 1},
      {"OPFD", double(r->mOpenFrameAfterSave), 1},
      {"OPMO", double(r->mOpenMovieAfterSave), 1},
      {"GFAV", double(r->mAverageFrameCount), 1},
      {"GFSM", double(r->mSumFrameCount), 1},
      {"text x", double(r->mTextOrigin.h), 10},
      {"text y", double(r->mTextOrigin.v), 40},
      {"text spacing 0", double(r->mTextSpacing[0]), 6},
      {"text spacing 1", double(r->mTextSpacing[1]), 4},
      {"text spacing 2", double(r->mTextSpacing[2]), 0},
      {"DECTRACKING", double(r->mDecCalibrationMode), 1},
      {"MOTSTRTTIME", double(r->mCalibrationMoveItem), 2},
      {"PIXACCURCY", double(r->mTrackAccuracy), double(0.1f)},
      {"MAXRAPIX", double(r->mMinRAMotionPixels), 30},
      {"MAXDECPIX", double(r->mMinDecMotionPixels), 10},
      {"guide gain", double(r->mGuideGain), 1.0},
      {"SATPIXCUTOFF", double(r->mSaturationCutoff), 255},
      {"BRITAREAWIDTH", double(r->mBrightnessAreaWidth), 64},
      {"BRITAREAHEIGHT", double(r->mBrightnessAreaHeight), 64},
      {"mShowTemperature", double(r->mShowTemperature), 1},
      {"colourize red", double(r->mColourizeColour.red), 65535},
      {"colourize green", double(r->mColourizeColour.green), 65535},
      {"colourize blue", double(r->mColourizeColour.blue), 65535},
      {"mExposureRateItem", double(r->mExposureRateItem), 5},
      {"mShutterValue", double(r->mShutterValue), 0x1FF},
      {"TSL frame period", double(r->mTSLFramePeriodMs), double(33.333f)},
      {"mDrawStateReset", double(r->mDrawStateReset), 1},
      {"mImageAlignMode", double(r->mImageAlignMode), 0},
      {"mRunning", double(r->mRunning), 0},
  };
  // Each failure names its row, since the loop itself gives no hint which field differs.
  for (const DefaultRow& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
  EXPECT_EQ(r->mCameraHandle, nullptr);
  EXPECT_EQ(r->mVideoWindow, nullptr);
  EXPECT_EQ(r->mPreviewBuffer, nullptr);
  // The colourize table is ready for white: grey level i gives (255, i, i, i).
  const UInt8* t = reinterpret_cast<const UInt8*>(r->mColourizeTable);
  // Level 200 starts at byte 800, four bytes per level.
  EXPECT_EQ(t[200 * 4 + 0], 255);
  EXPECT_EQ(t[200 * 4 + 1], 200);
  EXPECT_EQ(t[200 * 4 + 3], 200);
  std::free(r);
}

// This ID is used only to preset the process menu's items; the commands in kProcessing are found
// by command ID.
constexpr MenuID kProcessMenuID = 3;
// All of these commands share one expected state per row, except FIMO, which has its own column.
const OSType kProcessing[] = {
    FOUR_CHAR_CODE("HTCT"), FOUR_CHAR_CODE("STCT"), FOUR_CHAR_CODE("STAK"), FOUR_CHAR_CODE("FIMO"), FOUR_CHAR_CODE("DKMO"),
    FOUR_CHAR_CODE("FLMO"), FOUR_CHAR_CODE("FRMO"), FOUR_CHAR_CODE("EXPR"), FOUR_CHAR_CODE("PRI0"), FOUR_CHAR_CODE("PRI1"),
    FOUR_CHAR_CODE("PRI2"), FOUR_CHAR_CODE("PRI3"), FOUR_CHAR_CODE("PRBI"), FOUR_CHAR_CODE("AMSP"), FOUR_CHAR_CODE("IMAM"),
    FOUR_CHAR_CODE("BMRP"), FOUR_CHAR_CODE("BAST")};

// The fixture builds the real startup menu bar from the nib, sets a fixed screen and allocates a
// fresh record. TearDown disposes every window before freeing the record, because camera windows
// hold the record as their reference constant. It then restores the screen, which ZoomTest
// changes.
class CameraMenusTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    DefaultScreen();
    LinkRealNib();
    BuildStartupMenuBar();
    camera_ = GetMenuRef(kMyCameraMenuID);
    ASSERT_NE(camera_, nullptr);
    ASSERT_NE(GetMenuRef(kMyImageAlignMenuID), nullptr);
    temperature_ = GetMenuRef(kMyCameraTemperatureMenuID);
    ASSERT_NE(temperature_, nullptr);
    record_ = myNewCameraWindowData();
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    for (WindowRef w : skyloom::ui::Windows()) DisposeWindow(w);
    std::free(record_);
    DefaultScreen();
    UiTest::TearDown();
  }
  // The model's main screen: 1920 x 1200 with a 22-pixel menu bar.
  static void DefaultScreen() {
    // The rectangles are given as top, left, bottom, right. The second one starts at 22, which
    // leaves the menu bar out.
    skyloom::ui::SetScreenBounds(Rect{0, 0, 1200, 1920}, Rect{22, 0, 1200, 1920});
  }
  // Ties the nib's video window and the record together both ways: the record becomes the window's
  // reference constant, and the window and its scroll bars are stored in the record. Selecting the
  // window makes it the front window that the menu handler reads. Returns null if the nib has no
  // such window.
  WindowRef CameraWindow(MyCameraWindowDataStruct* r) {
    WindowRef w = MakeWindow("ORX_DCAM", "VideoWindow");
    if (w == nullptr) return nullptr;
    SetWRefCon(w, reinterpret_cast<SRefCon>(r));
    r->mVideoWindow = w;
    r->mHScrollBar = skyloom::ui::FindControl(w, FOUR_CHAR_CODE("CPHZ"), 0);
    r->mVScrollBar = skyloom::ui::FindControl(w, FOUR_CHAR_CODE("CPVT"), 0);
    ShowWindow(w);
    SelectWindow(w);
    return w;
  }
  // Any nonzero mark counts as checked; which mark it is does not matter.
  static bool Checked(MenuRef m, MenuItemIndex i) {
    CharParameter mark = 0;
    GetItemMark(m, i, &mark);
    return mark != 0;
  }
  // A null menu searches the whole menu bar for the first item with the command; a command that is
  // not found counts as disabled.
  static bool CommandEnabled(OSType c) {
    MenuRef m = nullptr;
    MenuItemIndex i = 0;
    if (GetIndMenuItemWithCommandID(nullptr, c, 1, &m, &i) != noErr) return false;
    return IsMenuItemEnabled(m, i);
  }
  MenuRef camera_ = nullptr;
  MenuRef temperature_ = nullptr;
  MyCameraWindowDataStruct* record_ = nullptr;
};

// Expected state of one item: enabled, disabled or kept as it was.
enum Want { E, D, K };

// In camera, each entry maps an item number to its expected state. Items missing from the map are
// not checked.
struct MenuStateRow {
  const char* name;
  std::function<void(MyCameraWindowDataStruct&)> setUp;  // null: no camera window
  bool imageWindow;                                          // a non-camera window in front
  std::map<int, Want> camera;                               // menu 2 items
  Want temp1, temp2, temp3;                                 // menu 13 items
  Want hroi, sroi, mobr, pref, processing, fimo;
};

// Items 2, 11, 14 and 18 to 20 are not checked. With no camera window, item 1 is enabled and item
// 17 keeps its state.
const std::map<int, Want> kNoCamera = {{1, E}, {3, D}, {4, D}, {5, D}, {6, D}, {7, D}, {8, D}, {9, D}, {10, D},
                                       {12, D}, {13, D}, {15, D}, {16, D}, {17, K}, {21, D}};

// For a stopped camera, only item 21 varies. The rows below expect it enabled when the record has
// a temperature mode or a settable temperature, and disabled when it has neither.
std::map<int, Want> stopped(Want t21) {
  std::map<int, Want> m = {{1, D}, {12, D}, {13, D}, {15, D}, {16, D}, {17, D}, {21, t21}};
  for (int i = 3; i <= 10; ++i) m[i] = D;
  return m;
}
// Items 3 to 10 are enabled while running. actions governs items 12, 13, 15 and 17, and trigger
// governs item 16. Rows with a grab, a recording or guiding in progress pass D for both.
std::map<int, Want> running(Want actions, Want trigger) {
  std::map<int, Want> m = {{1, D}, {12, actions}, {13, actions}, {15, actions}, {16, trigger},
                           {17, actions}, {21, D}};
  for (int i = 3; i <= 10; ++i) m[i] = E;
  return m;
}

// Shared first step of every running row.
void run(MyCameraWindowDataStruct& r) { r.mRunning = 1; }

// Reading the columns: pref is enabled for a stopped camera, disabled without a camera window, and
// kept while running. HROI is enabled only when the selected size allows a region. SROI and MOBR
// are enabled only for a running camera that is idle.
const MenuStateRow kRows[] = {
    {"no window", nullptr, false, kNoCamera, K, K, K, D, D, D, D, E, E},
    {"image window in front", nullptr, true,
     [] {
       auto m = kNoCamera;
       // A non-camera window in front leaves item 1 as it was, rather than enabling it.
       m[1] = K;
       return m;
     }(),
     K, K, K, D, D, D, D, E, E},
    {"stopped, no temperature", [](MyCameraWindowDataStruct&) {}, false, stopped(D), K, K, K, D, D, D, E, E, E},
    {"stopped, mode only", [](MyCameraWindowDataStruct& r) { r.mTemperatureMode = 1; }, false, stopped(E), D, D, E,
     D, D, D, E, E, E},
    {"stopped, settable only", [](MyCameraWindowDataStruct& r) { r.mTemperatureSettable = 1; }, false, stopped(E),
     E, E, D, D, D, D, E, E, E},
    {"stopped, both, region-adjustable size",
     [](MyCameraWindowDataStruct& r) {
       // Mode 2 together with settable enables all three temperature items. Count 2 and index 1
       // make entry 1 the selected size, and its mRegionAllowed flag is what enables HROI.
       r.mTemperatureMode = 2;
       r.mTemperatureSettable = 1;
       r.mVideoSizeCount = 2;
       r.mVideoSizeIndex = 1;
       r.mVideoSizes[1].mRegionAllowed = 1;
     },
     false, stopped(E), E, E, E, E, D, D, E, E, E},
    {"running idle", run, false, running(E, E), K, K, K, D, E, E, K, E, K},
    {"running while grabbing",
     [](MyCameraWindowDataStruct& r) {
       run(r);
       // Pending grabs, recording and guiding each give the same expected row.
       r.mGrabPending = 1;
     },
     false, running(D, D), K, K, K, D, D, D, K, E, K},
    {"running while recording",
     [](MyCameraWindowDataStruct& r) {
       run(r);
       r.mRecording = 1;
     },
     false, running(D, D), K, K, K, D, D, D, K, E, K},
    {"running while guiding",
     [](MyCameraWindowDataStruct& r) {
       run(r);
       r.mScopeControlOpen = 1;
     },
     false, running(D, D), K, K, K, D, D, D, K, E, K},
};

// Every row runs twice, first with all items of the three menus enabled and then with all
// disabled. A K item must equal its preset, which tells an untouched item from one the handler
// sets. Each pass disposes all windows and rebuilds the record, so no state leaks from the
// previous pass.
TEST_F(CameraMenusTest, EnablingFollowsTheFrontCamera) {
  for (const MenuStateRow& row : kRows) {
    for (bool preset : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (preset ? ", all enabled before" : ", all disabled before"));
      for (WindowRef w : skyloom::ui::Windows()) DisposeWindow(w);
      std::free(record_);
      record_ = myNewCameraWindowData();
      ASSERT_NE(record_, nullptr);
      for (MenuID id : {kMyCameraMenuID, kMyCameraTemperatureMenuID, kProcessMenuID}) {
        MenuRef m = GetMenuRef(id);
        ASSERT_NE(m, nullptr);
        for (MenuItemIndex i = 1; i <= CountMenuItems(m); ++i) preset ? EnableMenuItem(m, i) : DisableMenuItem(m, i);
      }
      // The image window's reference constant points at 0xAD, not at the camera kind 1 that the
      // allocator stores, so the handler must not treat that window as a camera.
      UInt32 imageKind = 0xAD;
      if (row.imageWindow) {
        WindowRef w = MakeWindow("ORX_DCAM", "VideoWindow");
        ASSERT_NE(w, nullptr);
        SetWRefCon(w, reinterpret_cast<SRefCon>(&imageKind));
        ShowWindow(w);
        SelectWindow(w);
      }
      // The camera window is made after the image window, so it ends up in front; setUp then edits
      // the record that window points to.
      if (row.setUp) {
        ASSERT_NE(CameraWindow(record_), nullptr);
        row.setUp(*record_);
      }
      // Called with null arguments, so the expected states depend only on the front window and its
      // record.
      EXPECT_EQ(myMenuEventHandler(nullptr, nullptr, nullptr), noErr);
      auto expect = [&](bool actual, Want want, const std::string& what) {
        if (want == K)
          EXPECT_EQ(actual, preset) << what << " should keep its state";
        else
          EXPECT_EQ(actual, want == E) << what;
      };
      for (auto [item, want] : row.camera)
        expect(IsMenuItemEnabled(camera_, MenuItemIndex(item)), want, "menu 2 item " + std::to_string(item));
      expect(IsMenuItemEnabled(temperature_, 1), row.temp1, "menu 13 item 1");
      expect(IsMenuItemEnabled(temperature_, 2), row.temp2, "menu 13 item 2");
      expect(IsMenuItemEnabled(temperature_, 3), row.temp3, "menu 13 item 3");
      expect(CommandEnabled(FOUR_CHAR_CODE("HROI")), row.hroi, "HROI");
      expect(CommandEnabled(FOUR_CHAR_CODE("SROI")), row.sroi, "SROI");
      expect(CommandEnabled(FOUR_CHAR_CODE("MOBR")), row.mobr, "MOBR");
      expect(CommandEnabled(FOUR_CHAR_CODE("pref")), row.pref, "pref");
      for (OSType c : kProcessing) {
        // Puts the command's four bytes, high byte first, into a printable name for failure
        // messages.
        const char name[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
        expect(CommandEnabled(c), c == FOUR_CHAR_CODE("FIMO") ? row.fimo : row.processing, name);
      }
    }
  }
}

// A window whose reference constant is not a camera record: no handler
// touches the record, the marks or the window.
class KindGuardTest : public CameraMenusTest, public ::testing::WithParamInterface<std::tuple<int, UInt32>> {};

// Each parameter pair runs one of three entry points on a camera window whose kind is 0xAD or 0.
// The whole record is byte-compared before and after. The default marks (zoom item 6, align item
// 1) and the content size must also be unchanged.
TEST_P(KindGuardTest, OtherKindsAreIgnored) {
  const auto [which, kind] = GetParam();
  WindowRef w = CameraWindow(record_);
  ASSERT_NE(w, nullptr);
  record_->mWidth = 640;
  record_->mHeight = 480;
  record_->mRunning = 1;
  // The other fields would let zoom and the menu act on this record; only the kind differs, so the
  // kind alone must stop every handler.
  record_->mKind = kind;
  // The copy covers every byte of the record, padding included, so memcmp catches any write.
  std::vector<unsigned char> before(sizeof *record_);
  std::memcpy(before.data(), record_, sizeof *record_);
  Rect bounds{};
  GetWindowBounds(w, kWindowContentRgn, &bounds);
  MenuRef align = GetMenuRef(kMyImageAlignMenuID);
  // Enabled beforehand so that case 0 can show the handler keeps this item while a window is in
  // front.
  EnableMenuItem(camera_, kMyOpenCameraItem);
  switch (which) {
    case 0:
      myMenuEventHandler(nullptr, nullptr, nullptr);
      EXPECT_TRUE(IsMenuItemEnabled(camera_, kMyOpenCameraItem));  // a window is in front: kept
      EXPECT_FALSE(IsMenuItemEnabled(camera_, 3));                 // no camera: zoom off
      break;
    case 1:
      myChangeZoomMenuItem(w, 7);
      break;
    case 2:
      myChangeImageAlignMenuItem(w, 2);
      break;
  }
  EXPECT_EQ(std::memcmp(before.data(), record_, sizeof *record_), 0);
  EXPECT_TRUE(Checked(camera_, 6));
  EXPECT_FALSE(Checked(camera_, 7));
  EXPECT_TRUE(Checked(align, 1));
  EXPECT_FALSE(Checked(align, 3));
  Rect after{};
  GetWindowBounds(w, kWindowContentRgn, &after);
  EXPECT_EQ(after.right - after.left, bounds.right - bounds.left);
  EXPECT_EQ(after.bottom - after.top, bounds.bottom - bounds.top);
}

// Three entry points times two kinds give six instances.
INSTANTIATE_TEST_SUITE_P(MenuZoomAlign, KindGuardTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0xADu, 0u)));

class ZoomTest : public CameraMenusTest {
 protected:
  // Size and the running flag are set before the window is made, so zoom resizes against a known
  // image.
  WindowRef Start(UInt32 w, UInt32 h) {
    record_->mWidth = w;
    record_->mHeight = h;
    record_->mRunning = 1;
    return CameraWindow(record_);
  }
  static Rect Content(WindowRef w) {
    Rect r{};
    GetWindowBounds(w, kWindowContentRgn, &r);
    return r;
  }
};

// On this 1280 x 822 screen, fit-to-screen picks 1.6, giving the 1024 x 768 preview checked below.
TEST_F(ZoomTest, FitToScreenUsesTheSmallerRatio) {
  skyloom::ui::SetScreenBounds(Rect{0, 0, 822, 1280}, Rect{22, 0, 822, 1280});
  WindowRef w = Start(640, 480);
  ASSERT_NE(w, nullptr);
  record_->mTextOrigin = Point{1, 2};
  myChangeZoomMenuItem(w, 10);
  EXPECT_FLOAT_EQ(record_->mZoomScale, 1.6f);
  EXPECT_EQ(record_->mZoomItem, 10);
  EXPECT_TRUE(Checked(camera_, 10));
  EXPECT_FALSE(Checked(camera_, 6));
  EXPECT_EQ(record_->mPreviewRect.right, 1024);
  EXPECT_EQ(record_->mPreviewRect.bottom, 768);
  // The zoom change resets the text origin from (1, 2) back to its allocation default, 10 and 40.
  EXPECT_EQ(record_->mTextOrigin.h, 10);
  EXPECT_EQ(record_->mTextOrigin.v, 40);
}

// Fit-to-screen gives 1146 / 960 = 1.19375. At 2x the 2560 x 1920 image exceeds the screen, so the
// content stops at 1920 x 1146 and both scroll bars are shown.
TEST_F(ZoomTest, DefaultScreenLimitsTheWindow) {
  WindowRef w = Start(1280, 960);
  ASSERT_NE(w, nullptr);
  myChangeZoomMenuItem(w, 10);
  EXPECT_FLOAT_EQ(record_->mZoomScale, 1.19375f);
  myChangeZoomMenuItem(w, 7);
  EXPECT_FLOAT_EQ(record_->mZoomScale, 2.0f);
  EXPECT_TRUE(Checked(camera_, 7));
  EXPECT_FALSE(Checked(camera_, 10));
  const Rect c = Content(w);
  EXPECT_EQ(c.right - c.left, 1920);
  EXPECT_EQ(c.bottom - c.top, 1146);
  EXPECT_TRUE(record_->mHScrollShown);
  EXPECT_TRUE(record_->mVScrollShown);
}

// The offset scales by the ratio of new to old zoom: 0.5 / 2 = 0.25. Point is v then h, so v 100
// and h 200 become 25 and 50.
TEST_F(ZoomTest, ScrollOffsetScalesWithTheFactor) {
  WindowRef w = Start(4000, 3000);
  ASSERT_NE(w, nullptr);
  myChangeZoomMenuItem(w, 7);  // 2x
  record_->mScrollOffset = Point{100, 200};
  myChangeZoomMenuItem(w, 4);  // 0.5x
  EXPECT_EQ(record_->mScrollOffset.v, 25);
  EXPECT_EQ(record_->mScrollOffset.h, 50);
  EXPECT_EQ(record_->mPreviewRect.right, 2000);
  EXPECT_EQ(record_->mPreviewRect.bottom, 1500);
}

// At 8x, 4100 x 8 = 32800 exceeds the 16-bit coordinate range and is held at 32767, while 3000 x 8
// = 24000 fits.
TEST_F(ZoomTest, WideFramesSaturateAtEightTimes) {
  WindowRef w = Start(4100, 3000);
  ASSERT_NE(w, nullptr);
  myChangeZoomMenuItem(w, 9);
  EXPECT_EQ(record_->mPreviewRect.right, 32767);
  EXPECT_EQ(record_->mPreviewRect.bottom, 24000);
}

TEST_F(ZoomTest, SmallerImageShrinksTheWindow) {
  WindowRef w = Start(640, 480);
  ASSERT_NE(w, nullptr);
  myChangeZoomMenuItem(w, 4);
  const Rect c = Content(w);
  EXPECT_EQ(c.right - c.left, 320);
  EXPECT_EQ(c.bottom - c.top, 240);
}

// While the injected failure is active, the positioning-bounds query returns paramErr; passing 0
// afterwards stops it. Fit-to-screen then leaves the scale at 1 and the window unchanged, but item
// 10 is still checked.
TEST_F(ZoomTest, NoPositioningAreaKeepsTheWindow) {
  WindowRef w = Start(640, 480);
  ASSERT_NE(w, nullptr);
  const Rect before = Content(w);
  skyloom::ui::InjectFailure("GetAvailableWindowPositioningBounds", paramErr, 10);
  myChangeZoomMenuItem(w, 10);
  skyloom::ui::InjectFailure("GetAvailableWindowPositioningBounds", paramErr, 0);
  EXPECT_FLOAT_EQ(record_->mZoomScale, 1.0f);
  EXPECT_TRUE(Checked(camera_, 10));
  const Rect after = Content(w);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
}

// Mode n is marked on item n + 1, with only one item marked at a time. Default mode 0 shows item
// 1, mode 2 shows item 3, and mode 1 shows item 2.
TEST_F(CameraMenusTest, AlignmentMarkFollowsTheMode) {
  WindowRef w = CameraWindow(record_);
  ASSERT_NE(w, nullptr);
  MenuRef align = GetMenuRef(kMyImageAlignMenuID);
  ASSERT_TRUE(Checked(align, 1));
  myChangeImageAlignMenuItem(w, 2);
  EXPECT_EQ(record_->mImageAlignMode, 2u);
  EXPECT_FALSE(Checked(align, 1));
  EXPECT_FALSE(Checked(align, 2));
  EXPECT_TRUE(Checked(align, 3));
  myChangeImageAlignMenuItem(w, 1);
  EXPECT_TRUE(Checked(align, 2));
  EXPECT_FALSE(Checked(align, 3));
}

}  // namespace
