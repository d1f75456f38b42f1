// The camera options sheet on an open simulated camera, driven by a scripted
// user: the text fields' checks on OK, the sheet's set-up from the record,
// what OK commits (record, driver, help tags, colourize table, mosaic and
// display code, the 50 Hz rate chain), and what Cancel leaves alone.
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandHandler.h"
#include "app/ControlWindowCommands.h"
#include "app/FramePipeline.h"
#include "app/PreferencesDialog.h"
#include "camera_driver/ORXDCAM.h"
#include "pixel/BayerPlanes.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/navigation/NavScript.h"
#include "utilities/Controls.h"
#include "tests/app/CameraWindowsFixture.h"

// Tests queue steps on a ScriptedUser and then call myDoPreferences. That call opens the sheet on
// the front camera window and returns once the script has closed it, so checks inside Do steps see
// the open sheet and checks after Run see the committed record. Driver calls reach the shared
// gCalls log through gORXDCAMTestCallLog, and spies append their own markers to it, so the order
// across driver and app can be compared. TearDown clears every hook, restores the replaceable
// prefs and command routines, and resets the locale, so each test starts from the defaults.
extern void (*volatile gMyDisplayFormatChangePoint)(MyCameraWindowDataStruct* record);

namespace {

namespace ui = skyloom::ui;

// Turns a four-character literal such as "SKVA" into its OSType; being constexpr, it can serve as
// a case label in the stored() lambda's switch.
constexpr OSType C(const char (&s)[5]) { return FOUR_CHAR_CODE(s); }

std::vector<std::string> gCalls;  // driver calls and spies, in order

// Formats each entry as name, space, decimal argument, for example "ORXDCAMAssignCallback 0",
// which is the form the expected vectors compare against.
void LogDriverCall(const char* call, UInt32 argument) {
  gCalls.push_back(std::string(call) + " " + std::to_string(argument));
}

// Sets a pop-up's value with no command event, so the handler learns the new item only when a
// command is later sent to it.
void ChooseItemOf(WindowRef w, OSType signature, SInt32 item) {
  SetControl32BitValue(ui::FindControl(w, signature, 0), item);
}

class PrefsDialog : public CameraWindowsTest {
 protected:
  void SetUp() override {
    CameraWindowsTest::SetUp();
    // Emptied per test so calls logged by an earlier test or by the fixture's setup cannot appear
    // in this test's sequences.
    gCalls.clear();
  }
  void TearDown() override {
    // Hooks and routines are cleared before the base teardown closes the windows, so no spy
    // outlives the test. The locale returns to "C" because the validation test switches to one
    // whose decimal separator is a comma.
    gORXDCAMTestCallLog = nullptr;
    gMyDisplayFormatChangePoint = nullptr;
    gMyPipelineTestPausePoint = nullptr;
    myResetPrefsRoutines();
    myResetCommandRoutines();
    setlocale(LC_ALL, "C");
    CameraWindowsTest::TearDown();
  }

  // Null when no sheet of that name is open; Run and the cancel paths rely on this to tell whether
  // the sheet closed.
  WindowRef Sheet() { return ui::FindWindow("PrefOptions"); }
  ControlRef SheetControl(OSType signature) { return ui::FindControl(Sheet(), signature, 0); }
  std::string SheetText(OSType signature) { return ui::ControlText(SheetControl(signature)); }
  SInt32 SheetValue(OSType signature) { return GetControl32BitValue(SheetControl(signature)); }
  bool SheetEnabled(OSType signature) { return IsControlEnabled(SheetControl(signature)); }

  // Runs the sheet with the script; no step may go wrong.
  void Run(ui::ScriptedUser& user) {
    myDoPreferences();
    // gtest evaluates the streamed Errors()[0] only when the expectation fails, so it is read only
    // when Errors holds at least one entry.
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(Sheet(), nullptr);
  }

  // A colour camera whose pattern the user may choose.
  MyCameraWindowDataStruct* OpenColour() {
    // Sets the colour flags and both pattern codes to 1, so the 'BAYR' pop-up is enabled and
    // starts at item 1 (see the enable cases below). Returns null if the windows fail to open, and
    // every caller asserts on that.
    MyCameraWindowDataStruct* r = OpenWindows(SimDefaultColourPersonality());
    if (r) {
      r->mColourSensor = 1;
      r->mBayerSelectable = 1;
      r->mUserBayerCode = 1;
      r->mBayerFormat = 1;
    }
    return r;
  }
};

// ---------------------------------------------------------------- validation

TEST_F(PrefsDialog, TextFieldsAreCheckedOnOKWhateverTheLocale) {
  // Each row types one text into one field and presses OK. With a refusal, that exact alert must
  // appear and the sheet must stay open; otherwise stored() must read the value given. Ranges are
  // inclusive at both ends. "12abc" is read as 12, yet "0abc" is refused although "0" alone is
  // accepted. "1e12" stores 4294967295, the largest UInt32.
  const struct {
    OSType field;
    const char* text;
    const char* refusal;  // null: accepted
    double stored;
  } kCases[] = {
      {C("SKVA"), "0.005", "Skip frame Sharpness must be in the range of 0.01 to 99.99%.", 0},
      {C("SKVA"), "0.01", nullptr, 0.01},
      {C("SKVA"), "99.99", nullptr, 99.99},
      {C("SKVA"), "100", "Skip frame Sharpness must be in the range of 0.01 to 99.99%.", 0},
      {C("BAWI"), "31", " Brightness width value must be between 32 and 8000", 0},
      {C("BAWI"), "32", nullptr, 32},
      {C("BAWI"), "8000", nullptr, 8000},
      {C("BAHE"), "8001", " Brightness height value must be between 32 and 8000", 0},
      {C("SHET"), "256", " Pixel Saturation value must be between 0 and 255", 0},
      {C("GFSM"), "0", " Number of Sum Frames must be in the range of 1 to 10000.", 0},
      {C("MOFM"), "0", nullptr, 0},
      {C("MOFM"), "-1", " Number of Movie Frames value is invalid.", 0},
      {C("MOFM"), "abc", " Number of Movie Frames value is invalid.", 0},
      {C("MOFM"), "12abc", nullptr, 12},
      {C("MOFM"), "0abc", " Number of Movie Frames value is invalid.", 0},
      {C("MOFM"), "nan", " Number of Movie Frames value is invalid.", 0},
      // No upper bound, but the count saturates instead of wrapping.
      {C("MOFM"), "1e12", nullptr, 4294967295.0},
  };
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  // Maps a field to the record member OK writes it into. Only the three fields that have accepted
  // rows are mapped; any other field gives -1.
  auto stored = [r](OSType field) -> double {
    switch (field) {
      case C("SKVA"): return r->mSkipSharpnessPercent;
      case C("BAWI"): return r->mBrightnessAreaWidth;
      case C("MOFM"): return r->mRecordFrameLimit;
      default: return -1;
    }
  };
  // Every case runs under both locales. Under de_DE.UTF-8 the sheet must still show and accept a
  // point as the decimal separator, as "10.00" and "0.01" show.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/deps generates it";
    {
      // The percentage is shown with two decimals and a point; cancel leaves the record alone.
      r->mSkipSharpnessPercent = 10.0;
      ui::ScriptedUser user;
      user.Do([&] { EXPECT_EQ(SheetText(C("SKVA")), "10.00") << locale; }).ClickCancel();
      Run(user);
    }
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(locale) + " " + c.text);
      // All three stored fields are reset before each case, so a refused case can prove that OK
      // wrote nothing.
      r->mSkipSharpnessPercent = 10.0;
      r->mBrightnessAreaWidth = 64;
      r->mRecordFrameLimit = 7;
      // Counts alerts first so each case checks only the alert it adds.
      const size_t alerts = ui::Alerts().size();
      ui::ScriptedUser user;
      // For a refusal, the alert is checked and answered, the sheet is confirmed still open, and
      // then it is cancelled, so that Run's expectation of a closed sheet still holds.
      user.Type(c.field, 0, c.text).ClickOK();
      if (c.refusal) {
        user.Do([&] {
              ASSERT_NE(ui::CurrentAlert(), nullptr);
              const ui::AlertRecord* a = ui::AlertInfo(ui::CurrentAlert());
              EXPECT_EQ(a->title, "OSX Err");
              EXPECT_EQ(a->message, c.refusal);
            })
            .AnswerAlert()
            .Do([&] { EXPECT_NE(Sheet(), nullptr); })
            .ClickCancel();
      }
      Run(user);
      EXPECT_EQ(ui::Alerts().size(), alerts + (c.refusal ? 1 : 0));
      // On refusal none of the three fields changes, not only the one that was typed.
      if (c.refusal) {
        EXPECT_EQ(r->mSkipSharpnessPercent, 10.0);
        EXPECT_EQ(r->mBrightnessAreaWidth, 64u);
        EXPECT_EQ(r->mRecordFrameLimit, 7u);
      } else {
        EXPECT_EQ(stored(c.field), c.stored);
      }
    }
  }
}

// The handler on its own: the first invalid field stops the check, so the
// later ones are neither read nor stored; a field missing from the sheet
// is reported and keeps the sheet open. Pop-ups and commands it does not know.
OSStatus Send(MyPrefOptionsDataStruct* s, UInt32 id) {
  // Builds a bare command event that carries only the command ID and calls the handler directly,
  // with no window target, so the returned status is the handler's own.
  HICommand cmd{};
  cmd.commandID = id;
  EventRef e = nullptr;
  EXPECT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &e), noErr);
  SetEventParameter(e, kEventParamDirectObject, typeHICommand, sizeof cmd, &cmd);
  // The handler reads its fields through s->mWindow and reports through s->mStatus; a null s
  // covers the path with no record.
  const OSStatus err = myPrefsInputEventHandler(nullptr, e, s);
  ReleaseEvent(e);
  return err;
}

TEST_F(PrefsDialog, HandlerStopsAtTheFirstFailureAndReportsAMissingField) {
  // This user is never run by myDoPreferences; its queued AnswerAlert steps dismiss the alerts the
  // handler raises inside Send.
  ui::ScriptedUser user;  // answers the alerts
  MyPrefOptionsDataStruct s{};
  s.mWindow = MakeWindow("ORX_DCAM", "PrefOptions");
  ASSERT_NE(s.mWindow, nullptr);
  const struct {
    OSType field;
    const char* text;
  } kTexts[] = {{C("MOFM"), "5"}, {C("SKVA"), "1.5"}, {C("SHFM"), "0"},  {C("DKFM"), "7"},   {C("BRFM"), "8"},
                {C("GFAV"), "9"}, {C("GFSM"), "10"},  {C("SHET"), "11"}, {C("BAWI"), "100"}, {C("BAHE"), "100"}};
  // Fills all ten text fields. 'SHFM' gets 0, which is below its range of 1 to 256, so checking
  // stops there.
  for (const auto& t : kTexts) ASSERT_EQ(myChangeControlTxt(s.mWindow, t.field, 0, t.text), noErr);
  // The sentinel 99 in fields read after 'SHFM' shows that the failed check never stored them,
  // while 'MOFM' and 'SKVA', read before it, were stored.
  s.mDarkFrames = s.mBrightFrames = s.mBrightnessHeight = 99;
  user.AnswerAlert();
  EXPECT_EQ(Send(&s, kHICommandOK), noErr);
  // mStatus -1 marks a refusal that keeps the sheet open.
  EXPECT_EQ(s.mStatus, -1);
  ASSERT_FALSE(ui::Alerts().empty());
  EXPECT_EQ(ui::Alerts().back().message, " Number of Sharp Frames must be in the range of 1 to 256.");
  EXPECT_EQ(s.mMovieFrames, 5u);
  EXPECT_EQ(s.mSkipSharpness, 1.5);
  EXPECT_EQ(s.mDarkFrames, 99u);
  EXPECT_EQ(s.mBrightFrames, 99u);
  EXPECT_EQ(s.mBrightnessHeight, 99u);

  // Fixed, every field is stored.
  ASSERT_EQ(myChangeControlTxt(s.mWindow, C("SHFM"), 0, "256"), noErr);
  EXPECT_EQ(Send(&s, kHICommandOK), noErr);
  EXPECT_EQ(s.mStatus, noErr);
  EXPECT_EQ(s.mSharpFrames, 256u);
  EXPECT_EQ(s.mDarkFrames, 7u);
  EXPECT_EQ(s.mBrightnessHeight, 100u);

  // 'SBIT' stores its item less one; unknown commands are not handled; no
  // record, nothing done.
  ChooseItemOf(s.mWindow, C("SBIT"), 1);
  s.mSixteenBitShift = 5;
  EXPECT_EQ(Send(&s, C("SBIT")), noErr);
  EXPECT_EQ(s.mSixteenBitShift, 0u);
  // An unknown command returns eventNotHandledErr, which lets the event continue to other
  // handlers.
  EXPECT_EQ(Send(&s, C("zzzz")), eventNotHandledErr);
  EXPECT_EQ(Send(nullptr, kHICommandOK), noErr);
  DisposeWindow(s.mWindow);

  // A sheet without its text fields.
  WriteNib("Bare", "window \"PrefOptions\" class=sheet bounds=0,0,100,100\n"
                   "  control 'ok  ' 0 push-button bounds=60,10,80,90 title=\"OK\" command='ok  ' default\nend\n");
  s.mWindow = MakeWindow("Bare", "PrefOptions");
  ASSERT_NE(s.mWindow, nullptr);
  user.AnswerAlert();
  EXPECT_EQ(Send(&s, kHICommandOK), noErr);
  EXPECT_EQ(s.mStatus, errUnknownControl);
  EXPECT_EQ(ui::Alerts().back().message, "GetControlByID failed.");
  DisposeWindow(s.mWindow);
  // As in Run, Errors()[0] is streamed only on failure.
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
}

// ---------------------------------------------------------------- set-up

TEST_F(PrefsDialog, SheetShowsTheRecordAndItsEnableRules) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->mSkipSharpnessPercent = 12.345;
  r->mRecordFrameLimit = 3000000000u;  // above 2^31: shown as itself
  r->mBrightnessAreaWidth = 640;
  r->mPixel16Shift = 3;
  r->mSaveFileType = C("FITS");
  r->mFileNaming = 3;
  r->mHotPixelThreshold = 23;
  r->mColourizeOn = 1;
  r->mHelpOption = 0;
  r->mAddNoteOn = 1;
  {
    ui::ScriptedUser user;
    user.Do([&] {
          EXPECT_EQ(ui::SheetOf(r->mControlWindow), Sheet());
          // 12.345 is shown with two decimals as "12.35".
          EXPECT_EQ(SheetText(C("SKVA")), "12.35");
          EXPECT_EQ(SheetText(C("MOFM")), "3000000000");
          EXPECT_EQ(SheetText(C("BAWI")), "640");
          // Shift 3 shows as item 4, following the item-minus-one rule; 'FITS' is item 6 of the
          // format list, and 'RHCP' shows the threshold itself.
          EXPECT_EQ(SheetValue(C("SBIT")), 4);
          EXPECT_EQ(SheetValue(C("FFMT")), 6);
          EXPECT_EQ(SheetValue(C("FINM")), 3);
          EXPECT_EQ(SheetValue(C("RHCP")), 23);
          EXPECT_EQ(SheetValue(C("CLMP")), 1);
          EXPECT_EQ(SheetValue(C("HELP")), 0);
          EXPECT_EQ(SheetValue(C("LONO")), 1);
        })
        .ClickOK();
    Run(user);
  }
  // OK with nothing changed keeps what was shown (the big count included).
  EXPECT_EQ(r->mRecordFrameLimit, 3000000000u);
  EXPECT_EQ(r->mSaveFileType, C("FITS"));

  // A picture kind outside the list shows as the first item.
  r->mSaveFileType = C("GIFf");
  {
    ui::ScriptedUser user;
    user.Do([&] { EXPECT_EQ(SheetValue(C("FFMT")), 1); }).ClickCancel();
    Run(user);
  }

  // Each switch's record value is set to 1 before each case, so an unchecked box means the sheet
  // overrode the record: PGRL when mIsPointGrey is 0, and HIBY for a mono sensor. With both
  // m50HzCapable and mTriggerMode1Available at 0, 50HZ and PGRL are disabled. BAYR is enabled only
  // for a colour, selectable sensor with a nonzero stored code, and then shows that code as its
  // item.
  const struct {
    const char* what;
    UInt8 capable50Hz, pointGrey, trigger1, colour, selectable;
    UInt32 userBayer;
    bool on50Hz, onPGRL, onHIBY, enabled50Hz, enabledPGRL, enabledHIBY, enabledBAYR;
  } kCases[] = {
      {"everything offered", 1, 1, 1, 1, 1, 2, true, true, true, true, true, true, true},
      {"no 50 Hz, no trigger", 0, 1, 0, 1, 1, 2, true, true, true, false, false, true, true},
      {"not a Point Grey: PGRL unchecked", 1, 0, 1, 1, 1, 2, true, false, true, true, true, true, true},
      {"mono sensor", 1, 1, 1, 0, 1, 2, true, true, false, true, true, false, false},
      {"pattern fixed by the camera", 1, 1, 1, 1, 0, 2, true, true, true, true, true, true, false},
      {"no pattern stored", 1, 1, 1, 1, 1, 0, true, true, true, true, true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    r->m50HzCapable = c.capable50Hz;
    r->mIsPointGrey = c.pointGrey;
    r->mTriggerMode1Available = c.trigger1;
    r->mColourSensor = c.colour;
    r->mBayerSelectable = c.selectable;
    r->mUserBayerCode = c.userBayer;
    r->m50HzScale = r->mPGRLongExposure = r->mHighQualityBayer = 1;
    ui::ScriptedUser user;
    user.Do([&] {
          EXPECT_EQ(SheetValue(C("50HZ")) == 1, c.on50Hz);
          EXPECT_EQ(SheetValue(C("PGRL")) == 1, c.onPGRL);
          EXPECT_EQ(SheetValue(C("HIBY")) == 1, c.onHIBY);
          EXPECT_EQ(SheetEnabled(C("50HZ")), c.enabled50Hz);
          EXPECT_EQ(SheetEnabled(C("PGRL")), c.enabledPGRL);
          EXPECT_EQ(SheetEnabled(C("HIBY")), c.enabledHIBY);
          EXPECT_EQ(SheetEnabled(C("BAYR")), c.enabledBAYR);
          if (c.enabledBAYR) {
            EXPECT_EQ(SheetValue(C("BAYR")), SInt32(c.userBayer));
          }
        })
        .ClickCancel();
    Run(user);
  }
}

TEST_F(PrefsDialog, NothingWithoutACameraWindowInFront) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  // With both of the camera's windows hidden there is no front camera window, so no sheet opens
  // and no script is needed.
  HideWindow(r->mControlWindow);
  HideWindow(r->mVideoWindow);
  myDoPreferences();
  EXPECT_EQ(Sheet(), nullptr);
}

// ---------------------------------------------------------------- commit

TEST_F(PrefsDialog, OKCommitsToTheRecordTheDriverAndTheHelpTags) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->mPixel16Shift = 0;
  r->mPixel16EndianSwap = 0;
  r->mHelpOption = 1;
  r->mColourizeOn = 0;
  r->mHotPixelFlag = 0;
  r->mOpenMovieAfterSave = 1;
  HMSetHelpTagsDisplayed(true);
  // Routes driver calls into gCalls for the rest of the run.
  gORXDCAMTestCallLog = LogDriverCall;
  ui::ScriptedUser user;
  // Each Click flips a switch from its value set above. Item 4 of 'SBIT' means shift 3, item 7 of
  // 'FFMT' is 'JPEG', and 'CLPB' opens the colour picker that ChooseColor answers.
  user.ChooseItem(C("SBIT"), 0, 4)
      .Click(C("ESWP"), 0)
      .Click(C("HELP"), 0)
      .Click(C("CLMP"), 0)
      .Click(C("HTPL"), 0)
      .Click(C("OPMO"), 0)
      .ChooseItem(C("FFMT"), 0, 7)
      .ChooseItem(C("FINM"), 0, 2)
      .ChooseItem(C("RHCP"), 0, 30)
      .Click(C("CLPB"), 0)
      .ChooseColor(RGBColor{65535, 32768, 0})
      .Type(C("GFAV"), 0, "25")
      .ClickOK();
  Run(user);
  gORXDCAMTestCallLog = nullptr;
  const std::vector<std::string> driver = {"ORXDCAMSixteenBitUpShiftAmount 3", "ORXDCAMSixteenBitEndianSwap 1"};
  std::vector<std::string> sixteenBit;
  // rfind(prefix, 0) == 0 is a starts-with test, so only the two sixteen-bit driver calls are
  // compared and the order of others is ignored.
  for (const std::string& call : gCalls)
    if (call.rfind("ORXDCAMSixteenBit", 0) == 0) sixteenBit.push_back(call);
  EXPECT_EQ(sixteenBit, driver);
  EXPECT_EQ(ui::ColorPicker().prompt, "Select a Colourize Color:");
  EXPECT_EQ(r->mPixel16Shift, 3u);
  EXPECT_EQ(r->mPixel16EndianSwap, 1);
  EXPECT_EQ(r->mHelpOption, 0);
  // The help tag switch follows the new mHelpOption of 0.
  EXPECT_FALSE(HMAreHelpTagsDisplayed());
  EXPECT_EQ(r->mColourizeOn, 1);
  EXPECT_EQ(r->mHotPixelFlag, 1);
  EXPECT_EQ(r->mOpenMovieAfterSave, 0);
  EXPECT_EQ(r->mSaveFileType, C("JPEG"));
  EXPECT_EQ(r->mFileNaming, 2u);
  EXPECT_EQ(r->mHotPixelThreshold, 30u);
  EXPECT_EQ(r->mAverageFrameCount, 25u);
  // The colourize table follows the new colour: entry i is A 255 and each
  // component trunc(component / 65535 x i).
  EXPECT_EQ(r->mColourizeColour.green, 32768);
  // For i = 200 with colour {65535, 32768, 0}: red is 65535/65535×200 = 200, green is
  // 32768/65535×200 ≈ 100.002, truncated to 100, and blue is 0, giving bytes 255, 200, 100, 0.
  const UInt8 entry200[4] = {0xFF, 200, 100, 0};
  EXPECT_EQ(std::memcmp(&r->mColourizeTable[200], entry200, 4), 0);
}

TEST_F(PrefsDialog, FileFormatItemsMapToTheirTypes) {
  // Item n expects kTypes[n-1]; the eighth entry, one past the seven-item list, expects 'TIFF',
  // the same type as item 1.
  const OSType kTypes[] = {C("TIFF"), C("PNGf"), C("BMPf"), C("8BPS"), C("PICT"), C("FITS"), C("JPEG"), C("TIFF")};
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  for (SInt32 item = 1; item <= 8; item++) {
    SCOPED_TRACE(item);
    // Reset each pass so every item starts from the same type.
    r->mSaveFileType = C("PICT");
    ui::ScriptedUser user;
    if (item <= 7) {
      user.ChooseItem(C("FFMT"), 0, item);
    } else {
      // Past the list: the pop-up is stretched and sends its command.
      user.Do([&] {
        SetControl32BitMaximum(SheetControl(C("FFMT")), item);
        SetControl32BitValue(SheetControl(C("FFMT")), item);
        HICommand cmd{};
        // Marks the command as coming from a control, the way a real pop-up sends it.
        cmd.attributes = kHICommandFromControl;
        cmd.commandID = C("FFMT");
        EventRef e = nullptr;
        ASSERT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &e), noErr);
        SetEventParameter(e, kEventParamDirectObject, typeHICommand, sizeof cmd, &cmd);
        // Sent to the sheet's window target, so it reaches the handler the sheet installed rather
        // than the direct handler call used by Send.
        EXPECT_EQ(SendEventToEventTarget(e, GetWindowEventTarget(Sheet())), noErr);
        ReleaseEvent(e);
      });
    }
    user.ClickOK();
    Run(user);
    EXPECT_EQ(r->mSaveFileType, kTypes[item - 1]);
  }
}

TEST_F(PrefsDialog, BayerCommitKeepsTheDisplayItemAndHoldsTheCallback) {
  const struct {
    UInt32 displayItem;
    OSType code;
  } kCases[] = {
      {1, myDisplayFormatFromBayerFormat(0, 3)},  // shown as mono: stays mono
      {2, myDisplayFormatFromBayerFormat(1, 3)},
      {4, myDisplayFormatFromBayerFormat(1, 3)},
      {3, C("ARGB")},
  };
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  // Captures and discards stderr so the camera start's output does not clutter the test log.
  testing::internal::CaptureStderr();
  ASSERT_EQ(StartCamera(-1, false), noErr);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(r->mRunning, 1);
  // Static because the hook is a captureless lambda converted to a plain function pointer, so it
  // cannot capture r.
  static MyCameraWindowDataStruct* sRecord;
  static OSType sCodeDuringHold;
  sRecord = r;
  // The hook runs at the change point. There it checks that the camera is stopped and records the
  // code as it stands, then logs "hold" into the same sequence as the driver calls.
  gMyDisplayFormatChangePoint = [](MyCameraWindowDataStruct* rec) {
    EXPECT_EQ(rec, sRecord);
    EXPECT_EQ(rec->mRunning, 0);
    sCodeDuringHold = rec->mDisplayFormat;
    gCalls.push_back("hold");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.displayItem);
    r->mDisplayFormatItem = c.displayItem;
    r->mUserBayerCode = r->mBayerFormat = 1;
    // "old " is a marker that lets the hook show the code had not yet changed when the hold began.
    r->mDisplayFormat = C("old ");
    gCalls.clear();
    gORXDCAMTestCallLog = LogDriverCall;
    ui::ScriptedUser user;
    user.ChooseItem(C("BAYR"), 0, 3).ClickOK();
    Run(user);
    gORXDCAMTestCallLog = nullptr;
    EXPECT_EQ(r->mBayerFormat, 3u);
    EXPECT_EQ(r->mUserBayerCode, 3u);
    EXPECT_EQ(r->mDisplayFormat, c.code);
    EXPECT_EQ(r->mDisplayFormatItem, c.displayItem);
    EXPECT_EQ(r->mRunning, 1);
    // The code changed only while the driver held no callback.
    EXPECT_EQ(sCodeDuringHold, C("old "));
    // The change point must fall between the assign call with argument 0 and the one with argument
    // 1, with nothing else of these kinds in between.
    std::vector<std::string> callback;
    for (const std::string& call : gCalls)
      if (call == "hold" || call.rfind("ORXDCAMAssignCallback", 0) == 0) callback.push_back(call);
    EXPECT_EQ(callback, (std::vector<std::string>{"ORXDCAMAssignCallback 0", "hold", "ORXDCAMAssignCallback 1"}));
  }
  StopCamera();
}

// OK while frames flow: what the pipeline reads (colourize switch and
// table, hot-pixel options) changes with the callback away, and frames flow
// again afterwards. Under the thread sanitizer this shows no race.
TEST_F(PrefsDialog, OKWhileFramesFlow) {
  MyCameraWindowDataStruct* r = OpenWindows(SimMonoPersonality());
  ASSERT_NE(r, nullptr);
  // Counted by the pause-point hook on whichever thread runs the pipeline and read here; atomic so
  // the two do not race.
  static std::atomic<int> sFrames;
  sFrames = 0;
  gMyPipelineTestPausePoint = [](MyCameraWindowDataStruct*, int where) {
    if (where == kPipelinePauseInCalibration) ++sFrames;
  };
  auto framesAbove = [](int above) {
    // Polls up to 3000 × 5 ms, that is 15 s, for the count to pass above, and returns whether it
    // did.
    for (int i = 0; i < 3000 && sFrames.load() <= above; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sFrames.load() > above;
  };
  testing::internal::CaptureStderr();
  ASSERT_EQ(StartCamera(-1, true), noErr);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(framesAbove(0));
  // Three rounds set threshold 10, 11 and 12 and red 0, 20000 and 40000, which all fit in a
  // UInt16. Each round toggles the colourize and hot-pixel switches again.
  for (UInt16 i = 0; i < 3; i++) {
    ui::ScriptedUser user;
    user.Click(C("CLMP"), 0)
        .Click(C("HTPR"), 0)
        .ChooseItem(C("RHCP"), 0, 10 + i)
        .Click(C("CLPB"), 0)
        .ChooseColor(RGBColor{UInt16(20000 * i), 65535, 0})
        .ClickOK();
    Run(user);
    EXPECT_EQ(r->mRunning, 1);
    EXPECT_EQ(r->mHotPixelThreshold, 10u + i);
    // The baseline is read after OK returns, so this checks that new frames arrive after the
    // commit.
    EXPECT_TRUE(framesAbove(sFrames.load()));
  }
  StopCamera();
  gMyPipelineTestPausePoint = nullptr;
}

TEST_F(PrefsDialog, MonoCameraKeepsItsPattern) {
  MyCameraWindowDataStruct* r = OpenWindows(SimMonoPersonality());
  ASSERT_NE(r, nullptr);
  r->mColourSensor = 0;
  r->mUserBayerCode = 2;
  r->mBayerFormat = 2;
  const UInt32 format = r->mDisplayFormat;
  ui::ScriptedUser user;
  // For a mono sensor the pattern pop-up is disabled, and OK must leave both codes and the display
  // code as they were.
  user.Do([&] { EXPECT_FALSE(SheetEnabled(C("BAYR"))); }).ClickOK();
  Run(user);
  EXPECT_EQ(r->mBayerFormat, 2u);
  EXPECT_EQ(r->mUserBayerCode, 2u);
  EXPECT_EQ(r->mDisplayFormat, format);
}

TEST_F(PrefsDialog, FiftyHzChangeRunsTheRateChain) {
  // Spies that log into gCalls in place of the real rate routines; myResetPrefsRoutines restores
  // the originals in TearDown.
  gMyPrefsRoutines.setAbsoluteShutter = [](MyCameraWindowDataStruct*, UInt32 on) {
    gCalls.push_back("setAbsoluteShutter " + std::to_string(on));
    return OSStatus(noErr);
  };
  gMyPrefsRoutines.adjustFor50HzFrameRate = [](MyCameraWindowDataStruct*) {
    gCalls.push_back("adjustFor50HzFrameRate");
    return OSStatus(noErr);
  };
  gMyPrefsRoutines.changeIIDCFrameRateMenuItems = [](MyCameraWindowDataStruct*) {
    gCalls.push_back("changeIIDCFrameRateMenuItems");
  };
  // Turning on 50 Hz calls setAbsoluteShutter 1 only when the shutter is absolute-capable, and
  // skips both it and the rate adjustment under long exposure. Leaving the switch alone calls
  // nothing.
  const struct {
    const char* what;
    bool toggle;
    UInt32 longExposure;
    UInt8 absolute;
    std::vector<std::string> calls;
  } kCases[] = {
      {"absolute shutter", true, 0, 1,
       {"setAbsoluteShutter 1", "adjustFor50HzFrameRate", "changeIIDCFrameRateMenuItems"}},
      {"no absolute shutter", true, 0, 0, {"adjustFor50HzFrameRate", "changeIIDCFrameRateMenuItems"}},
      {"long exposure", true, 1, 1, {"changeIIDCFrameRateMenuItems"}},
      {"unchanged", false, 0, 1, {}},
  };
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->m50HzCapable = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts off in every case, so a single click turns it on.
    r->m50HzScale = 0;
    r->mLongExposure = c.longExposure;
    r->mProperties.mAbsoluteCapable[kDCAMShutter] = c.absolute;
    gCalls.clear();
    ui::ScriptedUser user;
    if (c.toggle) user.Click(C("50HZ"), 0);
    user.ClickOK();
    Run(user);
    EXPECT_EQ(gCalls, c.calls);
    EXPECT_EQ(r->m50HzScale, c.toggle ? 1 : 0);
  }
  r->mLongExposure = 0;
}

TEST_F(PrefsDialog, ChosenFolderBecomesTheSaveFolder) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->mDefaultFolderValid = 0;
  ui::ScriptedUser user;
  user.Click(C("DFFL"), 0);
  // Answers the folder chooser that 'DFFL' opened with the test's save folder.
  skyloom::nav::Choose(user, {saveFolder_});
  user.ClickOK();
  Run(user);
  FSRef ref;
  FSCatalogInfo info;
  // Works out the folder's volume and node ID separately, to compare them with what OK stored.
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(saveFolder_.c_str()), &ref, nullptr), noErr);
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  EXPECT_EQ(r->mDefaultFolderValid, 1);
  EXPECT_EQ(r->mDefaultFolderVRefNum, info.volume);
  EXPECT_EQ(r->mDefaultFolderDirID, SInt32(info.nodeID));
}

// ---------------------------------------------------------------- cancel

TEST_F(PrefsDialog, CancelAfterColourAndFolderLeavesTheRecord) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->mDefaultFolderValid = 0;
  r->mColourizeColour = RGBColor{65535, 65535, 65535};
  // Fills the table from the white colour, so the snapshot holds a table that matches the colour.
  myFillInCourizedARGB32Table(r->mColourizeTable, r->mColourizeColour);
  // A raw byte snapshot of the whole record; after Cancel any changed byte fails the memcmp below.
  std::vector<UInt8> before(sizeof *r);
  std::memcpy(before.data(), r, sizeof *r);
  gORXDCAMTestCallLog = LogDriverCall;
  ui::ScriptedUser user;
  // The colour and the folder are both accepted inside their choosers, yet Cancel must still
  // discard them, along with the switch and pop-up changes.
  user.Click(C("CLPB"), 0).ChooseColor(RGBColor{0, 0, 65535}).Click(C("DFFL"), 0);
  skyloom::nav::Choose(user, {saveFolder_});
  user.Click(C("CLMP"), 0).ChooseItem(C("SBIT"), 0, 8).Click(C("50HZ"), 0).ClickCancel();
  Run(user);
  gORXDCAMTestCallLog = nullptr;
  // The picker was accepted, so an unchanged record is down to Cancel and not to a refused colour.
  EXPECT_TRUE(ui::ColorPicker().accepted);
  EXPECT_EQ(std::memcmp(before.data(), r, sizeof *r), 0);
  // No driver call at all, not even the sixteen-bit shift for item 8.
  EXPECT_TRUE(gCalls.empty()) << gCalls[0];
}

// A cancelled colour chooser or folder chooser leaves the working values.
TEST_F(PrefsDialog, CancelledChoosersKeepTheWorkingValues) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  r->mDefaultFolderValid = 0;
  r->mColourizeColour = RGBColor{100, 200, 300};
  ui::ScriptedUser user;
  user.Click(C("CLPB"), 0).CancelColor().Click(C("DFFL"), 0);
  skyloom::nav::Cancel(user);
  user.ClickOK();
  Run(user);
  // After a cancelled picker, the colour that OK stores is still the one the sheet opened with.
  EXPECT_EQ(r->mColourizeColour.red, 100);
  EXPECT_EQ(r->mColourizeColour.blue, 300);
  EXPECT_EQ(r->mDefaultFolderValid, 0);
}

// 'HELP' in the sheet is its switch; the application's 'HELP' (the help
// document) never hears it.
TEST_F(PrefsDialog, SheetHelpSwitchIsNotTheHelpCommand) {
  MyCameraWindowDataStruct* r = OpenColour();
  ASSERT_NE(r, nullptr);
  static int sHelpOpened;
  sHelpOpened = 0;
  // Counts any opening of the help document.
  gMyCommandRoutines.openHelpDocument = [] {
    sHelpOpened++;
    return OSStatus(noErr);
  };
  const EventTypeSpec command = {kEventClassCommand, kEventCommandProcess};
  EventHandlerRef app = nullptr;
  // An application-level command handler, so a 'HELP' command that escaped the sheet would reach
  // it and open the document.
  ASSERT_EQ(InstallApplicationEventHandler(myCommandHandler, 1, &command, nullptr, &app), noErr);
  r->mHelpOption = 1;
  ui::ScriptedUser user;
  // Three clicks flip 1 to 0 to 1 to 0, so a stored 0 shows that all three reached the sheet's
  // switch.
  user.Click(C("HELP"), 0).Click(C("HELP"), 0).Click(C("HELP"), 0).ClickOK();
  Run(user);
  RemoveEventHandler(app);
  EXPECT_EQ(sHelpOpened, 0);
  EXPECT_EQ(r->mHelpOption, 0);
}

}  // namespace
