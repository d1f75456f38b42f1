// The camera's preference domain: the write pass, the read pass, refusals and
// fallbacks per key, and the single-control routines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/PreviewDrawing.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/Navigation.h"
#include "tests/app/PrefsFixture.h"
#include "utilities/Controls.h"

namespace {

// Signatures of the gain and brightness controls. The same four characters are the keys "GAIN" and
// "BRIT" under which the camera domain stores their values.
constexpr OSType kGain = FOUR_CHAR_CODE("GAIN");
constexpr OSType kBright = FOUR_CHAR_CODE("BRIT");

// Adds helpers to the preference fixture that reach controls by signature. They also run the
// camera's read or write pass with standard error captured and thrown away, so the tests see only
// the returned status.
class CameraPrefs : public PrefsTest {
 protected:
  // An ASSERT in a void function returns from it on failure, so a missing control ends the helper
  // before its null reference reaches the setter.
  void SetControl(OSType signature, SInt32 value) {
    ASSERT_NE(Control(signature), nullptr);
    SetControl32BitValue(Control(signature), value);
  }
  SInt32 ControlValue(OSType signature) { return GetControl32BitValue(Control(signature)); }
  // Reads the preferences with every alert answered.
  OSStatus Read() {
    testing::internal::CaptureStderr();
    // The second argument picks the direction: 1 reads here, and 0 writes in Write below.
    OSStatus err = myReadWriteCameraPrefs(record_, 1);
    testing::internal::GetCapturedStderr();
    return err;
  }
  OSStatus Write() {
    testing::internal::CaptureStderr();
    OSStatus err = myReadWriteCameraPrefs(record_, 0);
    testing::internal::GetCapturedStderr();
    return err;
  }
  // A camera domain that holds "VERS", so that it is the one read.
  void MarkSaved() { Put(CameraDomain(), "VERS", "4194319.000000"); }
};

// Sets a non-default value in every field the domain keeps; the controls too.
void FillRecord(MyCameraWindowDataStruct* r) {
  // Fields() compares only part of what is set here. mPGRLongExposure, mHistogramExpand,
  // mTemperatureSettable and mTemperatureMode have no place in its text, so the comparison does
  // not check their round trip.
  r->mPGRLongExposure = 0;
  r->m50HzScale = 1;
  r->mTriggerMode = 14;
  r->mTrigger4Pin = 1;
  r->mUserBayerCode = 3;
  r->mSaveFileType = FOUR_CHAR_CODE("FITS");
  r->mFileNaming = 3;
  // Point holds v before h, so this is top 100, left 200, which Fields prints as cw 100,200.
  r->mControlWindowPos = Point{100, 200};
  r->mControlWindowHeight = 400;
  r->mVideoWindowPos = Point{150, 700};
  r->mRecordFrameLimit = 500;
  r->mSkipSharpnessPercent = 12.5;
  r->mSharpFrameCount = 7;
  r->mDarkFrameCount = 8;
  r->mFlatFrameCount = 9;
  r->mHighQualityBayer = 1;
  r->mShowTimeCode = 1;
  r->mAddNoteOn = 1;
  r->mShowReticle = 1;
  r->mShowSaturated = 1;
  r->mSaturationCutoff = 250;
  r->mBrightnessAreaWidth = 32;
  r->mBrightnessAreaHeight = 24;
  r->mZoomScale = 2.0f;
  r->mZoomItem = 7;
  r->mZoomX = 100;
  r->mZoomY = 90;
  r->mColourizeOn = 1;
  // RGBColor components are 16-bit, from 0 to 65535. The colourize table checked after the read is
  // built from this colour.
  r->mColourizeColour = RGBColor{1000, 2000, 3000};
  r->mBalanceColour = RGBColor{4000, 5000, 6000};
  r->mHotPixelFlag = 1;
  r->mLiveHotPixelFlag = 1;
  r->mHotPixelThreshold = 30;
  r->mHelpOption = 0;
  r->mOpenFrameAfterSave = 0;
  r->mOpenMovieAfterSave = 0;
  r->mAverageFrameCount = 11;
  r->mSumFrameCount = 12;
  r->mImageAlignMode = 2;
  r->mDecCalibrationMode = 3;
  r->mTrackAccuracy = 0.3f;
  r->mMinRAMotionPixels = 25;
  r->mMinDecMotionPixels = 15;
  r->mTurbulenceLimit = 1;
  r->mEliminateHotPixels = 1;
  r->mMultipleObjects = 1;
  r->mCalibrationMoveItem = 5;
  r->mCorrectionOrder = 2;
  r->mLunarSolarTracking = 1;
  r->mSkipLargeChanges = 1;
  r->mPixel16Shift = 4;
  r->mPixel16EndianSwap = 1;
  r->mSoftROIEnabled = 1;
  r->mSoftROILeft = 10;
  r->mSoftROITop = 20;
  r->mSoftROIWidth = 300;
  r->mSoftROIHeight = 200;
  r->mSoftROIActive = 1;
  r->mHistogramExpand = 2;
  r->mTemperatureSettable = 1;
  r->mTargetTemperature = 263.15f;
  r->mTemperatureMode = 1;
  r->mShowTemperature = 1;
}

// Every field the read pass fills, as text, for comparing two records.
std::string Fields(const MyCameraWindowDataStruct* r) {
  char s[2048];
  // Each value carries a short label, so a failing EXPECT_EQ on two of these strings shows which
  // field differs. Floats are printed to a fixed number of places.
  snprintf(s, sizeof s,
           "50hz %d trg %u pin %d inv %d flh %d flv %d bayr %u mofr %u %.4f fort %u ffmt %08X finm %u rate %.3f "
           "cw %d,%d h %d vw %d,%d mofm %u skva %.3f shfm %u dkfm %u brfm %u hiby %d utco %d lono %d resh %d "
           "sat %d %u brit %u %u zoom %.3f %d %d,%d col %d %u %u %u bal %u %u %u htpx %d %d %u hiof %u help %d %d %d "
           "gfav %u %u imal %u dec %u acc %.3f ra %u dec %u turb %d elim %d mult %d move %u order %u lun %d skip %d "
           "shift %u swap %d top %u left %u temp %.2f show %d size %u %ux%u soft %d %d %u %u %u %u",
           r->m50HzScale, r->mTriggerMode, r->mTrigger4Pin, r->mInvert, r->mFlipHorizontal, r->mFlipVertical,
           r->mUserBayerCode, r->mMovieFrameItem, r->mMovieFrameInterval, r->mDisplayFormatItem,
           unsigned(r->mSaveFileType), r->mFileNaming, r->mFrameRate, r->mControlWindowPos.v,
           r->mControlWindowPos.h, r->mControlWindowHeight, r->mVideoWindowPos.v, r->mVideoWindowPos.h,
           r->mRecordFrameLimit, r->mSkipSharpnessPercent, r->mSharpFrameCount, r->mDarkFrameCount,
           r->mFlatFrameCount, r->mHighQualityBayer, r->mShowTimeCode, r->mAddNoteOn, r->mShowReticle,
           r->mShowSaturated, r->mSaturationCutoff, r->mBrightnessAreaWidth, r->mBrightnessAreaHeight,
           double(r->mZoomScale), r->mZoomItem, r->mZoomX, r->mZoomY, r->mColourizeOn, r->mColourizeColour.red,
           r->mColourizeColour.green, r->mColourizeColour.blue, r->mBalanceColour.red, r->mBalanceColour.green,
           r->mBalanceColour.blue, r->mHotPixelFlag, r->mLiveHotPixelFlag, r->mHotPixelThreshold,
           r->mHistogramOption, r->mHelpOption, r->mOpenFrameAfterSave, r->mOpenMovieAfterSave,
           r->mAverageFrameCount, r->mSumFrameCount, r->mImageAlignMode, r->mDecCalibrationMode,
           double(r->mTrackAccuracy), r->mMinRAMotionPixels, r->mMinDecMotionPixels, r->mTurbulenceLimit,
           r->mEliminateHotPixels, r->mMultipleObjects, r->mCalibrationMoveItem, r->mCorrectionOrder,
           r->mLunarSolarTracking, r->mSkipLargeChanges, r->mPixel16Shift, r->mPixel16EndianSwap, r->mTop,
           r->mLeft, double(r->mTargetTemperature), r->mShowTemperature, r->mVideoSizeIndex, r->mWidth,
           r->mHeight, r->mSoftROIEnabled, r->mSoftROIActive, r->mSoftROILeft, r->mSoftROITop, r->mSoftROIWidth,
           r->mSoftROIHeight);
  return s;
}

// Fills the record and controls with values unlike the defaults, writes, and checks the file
// against a golden text. It then changes everything, reads, and expects the first state back.
TEST_F(CameraPrefs, WriteThenReadGivesTheSameRecordAndTheGoldenFile) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // The second video size, 640 x 480 at 16 bits, and the controls.
  ASSERT_EQ(mySetCameraFMRByIndexItem(r, 1), noErr);
  // The size pop-up is one-based: item 2 goes with index 1. The VISZ cases below show the same,
  // where a stored 7 reads as index 6.
  SetControl(FOUR_CHAR_CODE("VISZ"), 2);
  FillRecord(r);
  // The record's movie-frame item and interval are set by hand to agree with the pop-up. The read
  // derives the interval from the item, as the MOFR cases show: 12 gives about 266.667 and 19
  // gives 0.
  SetControl(FOUR_CHAR_CODE("MOFR"), 10);
  r->mMovieFrameItem = 10;
  r->mMovieFrameInterval = 1000;
  // HIOF item 4 goes with option 3. The read takes one less than the stored item, as HIOF 3
  // reading back as 2 below shows.
  SetControl(FOUR_CHAR_CODE("HIOF"), 4);
  r->mHistogramOption = 3;
  SetControl(FOUR_CHAR_CODE("IVFR"), 1);
  r->mInvert = 1;
  SetControl(FOUR_CHAR_CODE("FLIH"), 1);
  r->mFlipHorizontal = 1;
  SetControl(kGain, 77);
  SetControl(kBright, 33);
  SetControl(FOUR_CHAR_CODE("FRAM"), 4);
  r->mFrameRate = 15.0;
  SetControl(FOUR_CHAR_CODE("SAT_"), 0);
  SetControl(FOUR_CHAR_CODE("EXPO"), 200);
  SetControl(FOUR_CHAR_CODE("VorR"), 600);
  SetControl(FOUR_CHAR_CODE("UorB"), 400);
  SetControl(FOUR_CHAR_CODE("GAMA"), 150);
  SetControl(FOUR_CHAR_CODE("CCDB"), 5);
  // A clean write raises no alert; a failing store shows one, as the failed-store test checks.
  ASSERT_EQ(Write(), noErr);
  EXPECT_TRUE(skyloom::ui::Alerts().empty());
  const std::string written = Fields(r);

  // The file, read by Python's plistlib, equals the hand-written golden.
  int status = 0;
  // The script receives the domain's plist file, the golden text and the camera ID. A zero exit
  // status means the file matches, and the script's output is printed when it does not.
  const std::string command = "python3 '" + std::string(SKYLOOM_SOURCE_DIR) +
                              "/tests/app/check_prefs_plist.py' '" + DomainFile(CameraDomain()) + "' '" +
                              SKYLOOM_SOURCE_DIR + "/tests/app/golden/camera_prefs.txt' " +
                              std::to_string(int(r->mProperties.mCameraID));
  const std::string out = Run(command, &status);
  EXPECT_EQ(status, 0) << out;

  // Another record state and other control values; a new process reads.
  MyCameraWindowDataStruct saved = *r;
  (void)saved;
  // Every value below differs from what was written, so fields that match after the read can only
  // have come from the stored file.
  r->m50HzScale = 0;
  r->mTriggerMode = 0;
  r->mSaveFileType = FOUR_CHAR_CODE("TIFF");
  r->mControlWindowPos = Point{60, 4};
  r->mZoomScale = 1.0f;
  r->mColourizeColour = RGBColor{65535, 65535, 65535};
  r->mTrackAccuracy = 0.1f;
  r->mSoftROIWidth = 0;
  r->mTargetTemperature = 0;
  r->mSkipSharpnessPercent = 10.0;
  SetControl(FOUR_CHAR_CODE("MOFR"), 19);
  SetControl(FOUR_CHAR_CODE("HIOF"), 1);
  SetControl(FOUR_CHAR_CODE("IVFR"), 0);
  SetControl(kGain, 5);
  SetControl(kBright, 6);
  SetControl(FOUR_CHAR_CODE("VISZ"), 1);
  // Back to the first size, so the read has to choose the second size again from VISZ.
  ASSERT_EQ(mySetCameraFMRByIndexItem(r, 0), noErr);
  SkyloomPreferencesForgetAll();
  ASSERT_EQ(Read(), noErr);
  // Single precision: 12.5, 0.3f and 263.15f come back as they went.
  EXPECT_EQ(Fields(r), written);
  EXPECT_EQ(r->mZoomItem, 7);
  EXPECT_EQ(r->mSoftROIActive, 1);
  EXPECT_EQ(ControlValue(kGain), 77);
  EXPECT_EQ(ControlValue(kBright), 33);
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("VISZ")), 2);
  // RESH and SHSA come back on, agreeing with the reticle and saturation flags FillRecord set to
  // 1.
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("RESH")), 1);
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("SHSA")), 1);
  // The stretch starts over, unasked, at its first item.
  EXPECT_EQ(r->mHistogramExpand, 0);
  EXPECT_EQ(r->mStretchRequest, 3);
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("EXPD")), 1);
  // The colourize table follows the colour read.
  UInt32 table[256];
  // The table is rebuilt from the colour FillRecord wrote, not from the white set before the read.
  // It is compared byte for byte over its 256 four-byte entries.
  myFillInCourizedARGB32Table(table, RGBColor{1000, 2000, 3000});
  EXPECT_EQ(memcmp(table, r->mColourizeTable, sizeof table), 0);
}

// One key stored (or missing, or no text), one field read back.
struct KeyCase {
  const char* key;
  const char* text;  // null: missing; "#" : a number object, not text
  // Maps the record to a double, so one table can check integer, float and four-character-code
  // fields alike.
  std::function<double(const MyCameraWindowDataStruct*)> field;
  // Compared within 1e-4, which is enough for the float fields and the rounded 266.66667 interval.
  double expected;
};

// Each row starts from an empty domain holding only VERS and its one key. It resets the record to
// its state after opening, reads, and checks the field.
TEST_F(CameraPrefs, RefusedKeysGiveTheirFallbacks) {
  auto trigger = [](const MyCameraWindowDataStruct* r) { return double(r->mTriggerMode); };
  // Folds scale and item into one number. Scale 3.0 with item 10 gives 310, while the refused 9
  // leaves scale 1.0 and item 6, giving 106.
  auto zoom = [](const MyCameraWindowDataStruct* r) { return double(r->mZoomScale) * 100 + r->mZoomItem; };
  auto height = [](const MyCameraWindowDataStruct* r) { return double(r->mControlWindowHeight); };
  auto histogram = [](const MyCameraWindowDataStruct* r) { return double(r->mHistogramOption); };
  auto kind = [](const MyCameraWindowDataStruct* r) { return double(r->mSaveFileType); };
  auto red = [](const MyCameraWindowDataStruct* r) { return double(r->mColourizeColour.red); };
  auto spotGreen = [](const MyCameraWindowDataStruct* r) { return double(r->mBalanceColour.green); };
  auto hot = [](const MyCameraWindowDataStruct* r) { return double(r->mHotPixelThreshold); };
  auto average = [](const MyCameraWindowDataStruct* r) { return double(r->mAverageFrameCount); };
  auto size = [](const MyCameraWindowDataStruct* r) { return double(r->mVideoSizeIndex); };
  auto accuracy = [](const MyCameraWindowDataStruct* r) { return double(r->mTrackAccuracy); };
  auto zoomX = [](const MyCameraWindowDataStruct* r) { return double(r->mZoomX); };
  auto interval = [](const MyCameraWindowDataStruct* r) { return r->mMovieFrameInterval; };
  // The expectations show per-key rules. HIOF reads one less than the stored item, and an item
  // outside the pop-up leaves the preset 5. VISZ also reads one less, and 8, past the seven sizes,
  // gives 0. Colour parts above 65535 become 65535. HCRP takes 35 but not 36 and falls back to 23.
  // A number object in place of text is treated like a missing key.
  const KeyCase kCases[] = {
      {"TRGMD", "3", trigger, 0},
      {"TRGMD", "14", trigger, 14},
      {"TRGMD", "20", trigger, 14},
      {"TRGMD", nullptr, trigger, 0},
      {"ZOOA", "3.0", zoom, 310},
      {"ZOOA", "0.5", zoom, 54},
      {"ZOOA", "9", zoom, 106},
      {"ZOOA", nullptr, zoom, 106},
      {"ZOOA", "#", zoom, 106},
      {"CWHE", "1000", height, 1000},
      {"CWHE", nullptr, height, 566},
      {"HIOF", "1", histogram, 0},
      {"HIOF", "3", histogram, 2},
      {"HIOF", "99", histogram, 5},  // outside the pop-up: unchanged
      {"FFMT", "0", kind, double(FOUR_CHAR_CODE("TIFF"))},
      {"FFMT", "8", kind, double(FOUR_CHAR_CODE("TIFF"))},
      {"FFMT", "6", kind, double(FOUR_CHAR_CODE("FITS"))},
      {"COLOURIZE_R", "65536", red, 65535},
      {"COLOURIZE_R", "70000", red, 65535},
      {"COLOURIZE_R", "1000", red, 1000},
      {"SPCG", "65536", spotGreen, 65535},
      {"SPCG", "0", spotGreen, 0},
      {"HCRP", nullptr, hot, 23},
      {"HCRP", "#", hot, 23},
      {"HCRP", "36", hot, 23},
      {"HCRP", "35", hot, 35},
      {"GFAV", "0", average, 1},
      {"PIXACCURCY", "0.05", accuracy, double(0.1f)},
      {"ZOOX", "700", zoomX, 320},  // beyond the 640-pixel frame: half the width
      {"ZOOX", "12", zoomX, 12},
      {"MOFR", "12", interval, 266.66667},
      {"MOFR", "19", interval, 0},
      // The last of the seven video sizes comes back as itself.
      {"VISZ", "7", size, 6},
      {"VISZ", "1", size, 0},
      {"VISZ", "8", size, 0},
  };
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Taken once after opening, so every row starts from the same record whatever the previous row
  // read.
  const MyCameraWindowDataStruct fresh = *r;
  for (const KeyCase& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.text ? c.text : "(missing)"));
    // Both the in-memory values and the plist files go, so no key from the previous row survives
    // into this one.
    SkyloomPreferencesForgetAll();
    system(("rm -f '" + preferences_ + "'/*.plist").c_str());
    // Without VERS the read would take the application domain and never see the key under test.
    MarkSaved();
    // A "#" row stores the number 2.0 instead of text, to check that a key of the wrong type is
    // refused.
    if (c.text && strcmp(c.text, "#") == 0)
      PutNumberObject(CameraDomain(), c.key, 2.0);
    else
      Put(CameraDomain(), c.key, c.text);
    // The record and the controls as the camera's opening left them.
    WindowRef cw = r->mControlWindow, vw = r->mVideoWindow;
    *r = fresh;
    // The live window references are carried over the reset, so the read finds the controls of the
    // windows now open.
    r->mControlWindow = cw;
    r->mVideoWindow = vw;
    // A preset option of 5, with the pop-up at item 2, lets the HIOF 99 row show that the field is
    // left unchanged rather than taken from the control.
    r->mHistogramOption = 5;
    SetControl(FOUR_CHAR_CODE("HIOF"), 2);
    // Item 19 is the value at which the MOFR 19 row reads an interval of 0.
    SetControl(FOUR_CHAR_CODE("MOFR"), 19);
    ASSERT_EQ(mySetCameraFMRByIndexItem(r, -1), noErr);
    ASSERT_EQ(Read(), noErr);
    EXPECT_NEAR(c.field(r), c.expected, 1e-4);
  }
}

// Without VERS in the camera domain, the read takes the application domain. The write then gives
// the camera its own domain, which later reads use.
TEST_F(CameraPrefs, ACameraNeverSavedReadsTheApplicationDomainAndTheWriteMakesItsOwn) {
  Put("com.brindlemoor.SKYLOOM_App", "GFAV", "7.000000");
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  Put(CameraDomain(), "GFAV", "9.000000");  // no "VERS": not read
  ASSERT_EQ(Read(), noErr);
  // The 7 comes from the application domain; the 9 in the camera domain is ignored.
  EXPECT_EQ(r->mAverageFrameCount, 7u);
  ASSERT_EQ(Write(), noErr);
  SkyloomPreferencesForgetAll();
  // Numbers are stored as text with six decimals, the camera ID among them.
  EXPECT_EQ(Stored(CameraDomain(), "VERS"), "4194319.000000");
  EXPECT_EQ(Stored(CameraDomain(), "GFAV"), "7.000000");
  EXPECT_EQ(Stored(CameraDomain(), "CAID"), std::to_string(r->mProperties.mCameraID) + ".000000");
  // Now that the camera domain has VERS, the second read takes 7 from it, overwriting the 1.
  r->mAverageFrameCount = 1;
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mAverageFrameCount, 7u);
}

TEST_F(CameraPrefs, AWindowOffEveryScreenComesBackNearTheDesktopsCorner) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Two screens' worth of desktop below a 30-pixel menu bar.
  skyloom::ui::SetScreenBounds(Rect{0, -1600, 1200, 1920}, Rect{30, -1600, 1200, 1920});
  Rect desktop;
  GetRegionBounds(GetGrayRgn(), &desktop);
  EXPECT_EQ(desktop.top, 30);
  EXPECT_EQ(desktop.left, -1600);
  MarkSaved();
  Put(CameraDomain(), "CWTO", "3000");
  Put(CameraDomain(), "CWLF", "100");
  Put(CameraDomain(), "VWTO", "500");
  Put(CameraDomain(), "VWLF", "-1200");  // on the left-hand screen
  ASSERT_EQ(Read(), noErr);
  // The control window, stored 3000 down and so past the bottom at 1200, is moved to the desktop's
  // top plus 32 and left plus 4: 30 + 32 = 62 and -1600 + 4 = -1596. The video window lies on the
  // left screen and stays where stored.
  EXPECT_EQ(r->mControlWindowPos.v, 62);
  EXPECT_EQ(r->mControlWindowPos.h, -1596);
  EXPECT_EQ(r->mVideoWindowPos.v, 500);
  EXPECT_EQ(r->mVideoWindowPos.h, -1200);
  // A refused top skips the left and the check.
  Put(CameraDomain(), "CWTO", nullptr);
  Put(CameraDomain(), "CWLF", "-30000");
  r->mControlWindowPos = Point{60, 4};
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mControlWindowPos.v, 60);
  EXPECT_EQ(r->mControlWindowPos.h, 4);
  // Puts back a single 1920-by-1200 screen below a 22-pixel bar for the tests that follow.
  skyloom::ui::SetScreenBounds(Rect{0, 0, 1200, 1920}, Rect{22, 0, 1200, 1920});
}

// A first run (no place remembered) must not open the preview over the
// control window; a remembered place is the user's and is kept.
TEST_F(CameraPrefs, WithNoPlaceRememberedThePreviewOpensBesideTheControlWindow) {
  struct Case {
    const char* name;
    const char* controlTop;  // "CWTO"/"CWLF" stored, or none
    const char* controlLeft;
    const char* videoTop;  // "VWTO"/"VWLF" stored, or none
    const char* videoLeft;
    Point video;
  } cases[] = {
      {"first run", nullptr, nullptr, nullptr, nullptr, Point{60, 4 + 414 + 8}},
      {"remembered over the controls", nullptr, nullptr, "60", "4", Point{60, 4}},
      {"controls moved away", "300", "900", nullptr, nullptr, Point{60, 4}},
  };
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  MarkSaved();
  // On a first run, with no key for either window, the preview is placed beside the controls at 4
  // + 414 + 8 = 426 across. A remembered place, even one over the controls, is kept. With only the
  // controls remembered elsewhere, the preview keeps the default 60, 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->mControlWindowPos = r->mVideoWindowPos = Point{60, 4};  // the record's defaults
    // A null text removes the key, so each case stores just its own keys.
    Put(CameraDomain(), "CWTO", c.controlTop);
    Put(CameraDomain(), "CWLF", c.controlLeft);
    Put(CameraDomain(), "VWTO", c.videoTop);
    Put(CameraDomain(), "VWLF", c.videoLeft);
    ASSERT_EQ(Read(), noErr);
    EXPECT_EQ(r->mVideoWindowPos.v, c.video.v);
    EXPECT_EQ(r->mVideoWindowPos.h, c.video.h);
  }
}

TEST_F(CameraPrefs, ADisabledControlIsNeitherReadNorSkippedWhenWritten) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  MarkSaved();
  Put(CameraDomain(), "GAIN", "100");
  Put(CameraDomain(), "BRIT", "40");
  // A CFString for the camera domain, passed to the single-control routines and released at the
  // end of the test.
  CFStringRef app = S(CameraDomain());
  SetControl(kGain, 12);
  DisableControl(Control(kGain));
  // Clears the simulated camera's register log, so Writes() sees only what the reads below send.
  Camera().ClearLog();
  // Starts at -5, so the check below shows that the routine sets 0 for a disabled control.
  double v = -5;
  EXPECT_EQ(myReadInSetUpControlPref(app, kGain, r->mControlWindow, &v), noErr);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(ControlValue(kGain), 12);
  EXPECT_TRUE(Writes().empty());
  // An enabled one is set and applied: feature 0x500's value register.
  EXPECT_EQ(mySpecificReadInSetUpControlPref(app, kBright, r->mControlWindow, &v), noErr);
  EXPECT_EQ(v, 40.0);
  EXPECT_EQ(ControlValue(kBright), 40);
  EXPECT_FALSE(Writes([](UInt32 o) { return o == 0x800; }).empty());
  // Out of the control's range: refused, the control's value handed back.
  Put(CameraDomain(), "BRIT", "4000");
  EXPECT_EQ(myReadInSetUpControlPref(app, kBright, r->mControlWindow, &v), noErr);
  EXPECT_EQ(v, 40.0);

  // The camera's write stores the disabled control's value; a slot stores -1.0.
  ASSERT_EQ(Write(), noErr);
  EXPECT_EQ(Stored(CameraDomain(), "GAIN"), "12.000000");
  EXPECT_EQ(mySpecificWriteOutControlPref(app, kGain, r->mControlWindow), noErr);
  EXPECT_EQ(Stored(CameraDomain(), "GAIN"), "-1.000000");
  // A control the window lacks.
  EXPECT_EQ(myWriteOutControlPref(app, FOUR_CHAR_CODE("NONE"), r->mControlWindow), errUnknownControl);
  EXPECT_EQ(myReadInSetUpControlPref(app, FOUR_CHAR_CODE("NONE"), r->mControlWindow, &v), errUnknownControl);
  EXPECT_EQ(v, 0.0);
  CFRelease(app);
}

// A mono personality. A stored Bayer code goes into the user's choice while the camera's own
// pattern stays as read at opening; 5 is refused and 1 is used instead.
TEST_F(CameraPrefs, BayerOnAMonoModeKeepsTheCamerasPattern) {
  MyCameraWindowDataStruct* r = OpenReady(SimMonoPersonality());
  ASSERT_NE(r, nullptr);
  const UInt32 pattern = r->mBayerFormat;
  MarkSaved();
  Put(CameraDomain(), "BAYR", "3");
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mUserBayerCode, 3u);
  EXPECT_EQ(r->mBayerFormat, pattern);
  Put(CameraDomain(), "BAYR", "5");
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mUserBayerCode, 1u);
}

// The size is chosen after the crop keys and before the features. When programming the size fails,
// the read stops with that error, so the crop flag is already set but the gain keeps 12.
TEST_F(CameraPrefs, AFailedSizeChoiceEndsTheReadBeforeTheFeatures) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  MarkSaved();
  Put(CameraDomain(), "GAIN", "100");
  Put(CameraDomain(), "SOFTROI", "1");
  Put(CameraDomain(), "VISZ", "2");  // another mode: the camera is programmed
  SetControl(kGain, 12);
  // The camera refuses every format and mode change.
  for (UInt32 offset : {0x600u, 0x604u, 0x608u}) Camera().FailRegister(offset, SimAccessKind::Write, -36);
  EXPECT_NE(Read(), noErr);
  EXPECT_EQ(r->mSoftROIEnabled, 1);  // read before the size
  EXPECT_EQ(ControlValue(kGain), 12);
  Camera().ClearFaults();
}

TEST_F(CameraPrefs, AFailedStoreEndsTheWriteWithAnAlertAndNoFile) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // The display-format pop-up is gone: the second control of the pass.
  DisposeControl(Control(FOUR_CHAR_CODE("FORT")));
  // The scripted user answers the one alert, so the write returns instead of waiting.
  skyloom::ui::ScriptedUser user;
  user.AnswerAlert();
  EXPECT_EQ(Write(), errUnknownControl);
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  char message[96];
  // The expected text holds the error code in decimal and in hexadecimal.
  snprintf(message, sizeof message, "Skyloom Write Preferences Error %d 0x%X", int(errUnknownControl),
           unsigned(errUnknownControl));
  EXPECT_EQ(skyloom::ui::Alerts()[0].title, "OSX Err");
  EXPECT_EQ(skyloom::ui::Alerts()[0].message, message);
  EXPECT_FALSE(FileExists(DomainFile(CameraDomain())));
  // Keys after the failure were never stored, not even in memory.
  EXPECT_EQ(Stored(CameraDomain(), "MOFR"), "19.000000");
  EXPECT_EQ(Stored(CameraDomain(), "BRIT"), "<none>");
  EXPECT_TRUE(user.Errors().empty());
}

// Values far beyond what each field's type can hold are read without leaving that type's range.
TEST_F(CameraPrefs, NumbersStayInTheirFieldsWhateverTheFileSays) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  MarkSaved();
  Put(CameraDomain(), "CWTO", "1e30");
  Put(CameraDomain(), "CWLF", "-1e30");
  Put(CameraDomain(), "FMT7LEFT", "4294967295");
  Put(CameraDomain(), "FMT7WIDTH", "-5");
  Put(CameraDomain(), "SOFTROI", "1");
  Put(CameraDomain(), "SOFTROILEFT", "4294967000");
  Put(CameraDomain(), "SOFTROIWIDTH", "600");
  Put(CameraDomain(), "MAINTAINTEMP", "1e300");
  r->mTemperatureSettable = 1;
  ASSERT_EQ(Read(), noErr);
  // Clamped into the desktop check, then moved onto the desktop.
  EXPECT_EQ(r->mControlWindowPos.v, 54);
  EXPECT_EQ(r->mControlWindowPos.h, 4);
  // A left far past any frame comes back as 8000.
  EXPECT_EQ(r->mSoftROILeft, 8000u);
  // A region that does not lie inside the frame does not crop.
  EXPECT_EQ(r->mSoftROIActive, 0);
  // 1e300 does not fit a float; it ends as a very large positive value.
  EXPECT_TRUE(r->mTargetTemperature > 3e38f);
}

}  // namespace

namespace {

// The folder the user chose is kept as chosen whether or not it can be found
// at the start (its disk may come later); it opens the file dialogs only
// while it is there.
TEST_F(CameraPrefs, TheSaveFolderIsKeptAsChosenAndFileDialogsOpenInItWhileItCanBeFound) {
  // The save folder is remembered by volume and directory ID. The read keeps it chosen even when
  // it cannot be found, and the navigation dialogs open in it only while it exists.
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  FSRef folder;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(saveFolder_.c_str()), &folder, nullptr), noErr);
  FSCatalogInfo info;
  // Volume and node ID identify the folder the way the record stores it.
  ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  r->mDefaultFolderValid = 1;
  r->mDefaultFolderVRefNum = info.volume;
  r->mDefaultFolderDirID = SInt32(info.nodeID);
  ASSERT_EQ(Write(), noErr);
  // Cleared so the read must restore both from the file.
  r->mDefaultFolderValid = 0;
  r->mDefaultFolderDirID = 0;
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mDefaultFolderValid, 1);
  EXPECT_EQ(r->mDefaultFolderDirID, SInt32(info.nodeID));
  // A file dialog with nothing of its own remembered opens in it.
  NavDialogCreationOptions o{};
  ASSERT_EQ(NavGetDefaultDialogCreationOptions(&o), noErr);
  // A key with no remembered place, so the dialog falls back to the save folder.
  o.preferenceKey = FOUR_CHAR_CODE("NEWK");
  NavDialogRef d = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&o, nullptr, nullptr, nullptr, nullptr, nullptr, &d), noErr);
  const ControlID where{kSkyloomNavLocationSignature, 0};
  ControlRef location = nullptr;
  ASSERT_EQ(GetControlByID(NavDialogGetWindow(d), &where, &location), noErr);
  // Both sides are made canonical, so links in the temporary path do not make equal folders
  // compare different.
  EXPECT_EQ(std::filesystem::canonical(skyloom::ui::ControlText(location)), std::filesystem::canonical(saveFolder_));
  NavDialogDispose(d);
  // Forgets the places the dialog kept, so later dialogs start with nothing remembered.
  SkyloomNavForgetLocations();
  // A folder that cannot be found now stays chosen, and is written back so.
  const std::string away = saveFolder_ + "-away";
  // Renamed away, the folder cannot be found, yet the read still marks it valid with its ID.
  ASSERT_EQ(rename(saveFolder_.c_str(), away.c_str()), 0);
  r->mDefaultFolderValid = 0;
  r->mDefaultFolderDirID = 0;
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mDefaultFolderValid, 1);
  EXPECT_EQ(r->mDefaultFolderDirID, SInt32(info.nodeID));
  // The write stores the chosen folder again even though it is missing.
  ASSERT_EQ(Write(), noErr);
  EXPECT_EQ(Stored(CameraDomain(), "DFLTFOPICK"), "1.000000");
  EXPECT_EQ(Stored(CameraDomain(), "PARID"), std::to_string(info.nodeID) + ".000000");
  ASSERT_EQ(rename(away.c_str(), saveFolder_.c_str()), 0);
  // A missing volume key: no folder is known.
  Put(CameraDomain(), "PARID", std::to_string(info.nodeID).c_str());
  Put(CameraDomain(), "VREFNUM", nullptr);
  ASSERT_EQ(Read(), noErr);
  EXPECT_EQ(r->mDefaultFolderValid, 0);
}

}  // namespace
