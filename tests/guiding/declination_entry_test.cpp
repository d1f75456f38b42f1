// The declination entry ("EnterDeclination") and the Dec tracking pop-up of
// the guiding window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "guiding/Calibration.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

namespace {

// DECV names the declination text field; it is looked up with index 0 in whichever entry window is
// open.
constexpr OSType kDECV = FOUR_CHAR_CODE("DECV");
// TKDE names the Dec tracking pop-up on the LXControls window.
constexpr OSType kTKDE = FOUR_CHAR_CODE("TKDE");

class DeclinationEntryTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
  }
  // Reads the field from the standalone window or, failing that, from the sheet version. It
  // returns "<no window>" when neither is open, so a comparison fails with a readable value rather
  // than on a null window.
  std::string Field() {
    WindowRef w = skyloom::ui::FindWindow("EnterDeclination");
    if (!w) w = skyloom::ui::FindWindow("EnterDeclinationSheet");
    return w ? skyloom::ui::ControlText(skyloom::ui::FindControl(w, kDECV, 0)) : "<no window>";
  }
};

// Typing 90 or -90 and clicking OK is refused. The field is rewritten as the bound in two
// decimals, and the rewritten bound is refused again on the next OK. Only 89.9 then closes the
// window, which gives exactly two alerts.
TEST_F(DeclinationEntryTest, BoundsAreRefusedUntilAValidValue) {
  for (const char* typed : {"90", "-90"}) {
    SCOPED_TRACE(typed);
    skyloom::ui::ResetModel();
    // The expected rewrite follows the sign of the typed text, so "-90" expects "-90.00".
    const std::string bound = typed[0] == '-' ? "-90.00" : "90.00";
    float value = 12.345f;
    // The beep count is taken before the script runs, so the check only needs the count to have
    // grown.
    const long beeps = SkyloomBeepCount();
    skyloom::ui::ScriptedUser user;
    // The steps are queued here and are played out inside the modal run of myGetDecSettings below.
    // The first step shows that 12.345 is displayed with one decimal.
    user.Do([&] { EXPECT_EQ(Field(), "12.3"); })
        .Type(kDECV, 0, typed)
        .ClickOK()
        .Do([&] {
          // The field shows the bound in two decimals and the window stays.
          EXPECT_EQ(Field(), bound);
          EXPECT_EQ(skyloom::ui::WindowName(skyloom::ui::ModalWindow()), "EnterDeclination");
          EXPECT_GE(SkyloomBeepCount(), beeps + 1);
        })
        .AnswerAlert()
        // The bound as rewritten is refused again; the user types a value.
        .ClickOK()
        .AnswerAlert()
        .Type(kDECV, 0, "89.9")
        .ClickOK();
    // With no parent window, the entry opens as a standalone modal window.
    EXPECT_EQ(myGetDecSettings(nullptr, &value), noErr);
    EXPECT_FLOAT_EQ(value, 89.9f);
    EXPECT_TRUE(user.Errors().empty());
    const auto& alerts = skyloom::ui::Alerts();
    // There is one alert for each refused OK.
    ASSERT_EQ(alerts.size(), 2u);
    for (const auto& a : alerts) {
      EXPECT_EQ(a.title, "USRER");  // keys: this test has no strings table
      EXPECT_EQ(a.message, "DECRNGERR");
    }
    // After the valid entry, the window is gone and the cursor is back to the arrow.
    EXPECT_EQ(skyloom::ui::FindWindow("EnterDeclination"), nullptr);
    EXPECT_EQ(skyloom::ui::CurrentCursor(), kThemeArrowCursor);
  }
}

// Values inside the bounds, including -89.99 and 0, replace the preset 45 with no alert on the
// first OK.
TEST_F(DeclinationEntryTest, AValueWithinTheBoundsIsTakenAtOnce) {
  for (const char* typed : {"89.9", "-89.99", "0"}) {
    SCOPED_TRACE(typed);
    skyloom::ui::ResetModel();
    float value = 45.0f;
    skyloom::ui::ScriptedUser user;
    user.Type(kDECV, 0, typed).ClickOK();
    EXPECT_EQ(myGetDecSettings(nullptr, &value), noErr);
    // strtof parses the same text, so the expected float matches the stored one exactly.
    EXPECT_FLOAT_EQ(value, strtof(typed, nullptr));
    EXPECT_TRUE(skyloom::ui::Alerts().empty());
    EXPECT_TRUE(user.Errors().empty());
  }
}

// With a parent, the entry is a sheet on it while the dialog runs and is gone once OK is taken.
TEST_F(DeclinationEntryTest, OnAParentItIsASheet) {
  WindowRef parent = MakeWindow("ORX_DCAM", "LXControls");
  ASSERT_NE(parent, nullptr);
  ShowWindow(parent);
  float value = 10.0f;
  skyloom::ui::ScriptedUser user;
  user.Do([&] { EXPECT_NE(skyloom::ui::SheetOf(parent), nullptr); }).Type(kDECV, 0, "-20.5").ClickOK();
  EXPECT_EQ(myGetDecSettings(parent, &value), noErr);
  EXPECT_FLOAT_EQ(value, -20.5f);
  EXPECT_EQ(skyloom::ui::SheetOf(parent), nullptr);
  EXPECT_TRUE(user.Errors().empty());
  DisposeWindow(parent);
}

// Each injected toolbox failure comes back as the call's own code, leaves the value at 33, and
// leaves no window open.
TEST_F(DeclinationEntryTest, ToolboxFailuresLeaveTheValue) {
  for (const char* call : {"CreateNibReference", "CreateWindowFromNib", "InstallEventHandler"}) {
    SCOPED_TRACE(call);
    skyloom::ui::ResetModel();
    skyloom::ui::InjectFailure(call, -1234);
    float value = 33.0f;
    EXPECT_EQ(myGetDecSettings(nullptr, &value), -1234);
    EXPECT_EQ(value, 33.0f);
    EXPECT_TRUE(skyloom::ui::Windows().empty());
  }
}

// For each case, the pop-up is enabled and its value and check mark follow the resulting mode.
// When calibrated with Dec corrected, the mode and the enabled items follow the Dec calibration
// mode. Otherwise, only item 1 stays enabled and the mode falls back to 1.
TEST_F(DeclinationEntryTest, DecTrackingPopUpFollowsTheCalibration) {
  WindowRef w = MakeWindow("ORX_DCAM", "LXControls");
  ASSERT_NE(w, nullptr);
  ControlRef popUp = skyloom::ui::FindControl(w, kTKDE, 0);
  MenuRef menu = GetControlPopupMenuHandle(popUp);
  ASSERT_NE(menu, nullptr);
  // calloc zeroes every field that the cases do not set.
  auto* record = static_cast<MyCameraWindowDataStruct*>(calloc(1, sizeof(MyCameraWindowDataStruct)));
  struct Case {
    const char* name;
    UInt8 guidingOn, correctDec;
    UInt32 calibrationMode;
    std::vector<bool> enabled;  // items 1-4
    UInt32 mode;
  } cases[] = {
      {"both directions", 1, 1, 2, {true, true, true, true}, 2},
      {"up only", 1, 1, 3, {true, false, true, false}, 3},
      {"down only", 1, 1, 4, {true, false, false, true}, 4},
      {"Dec off", 1, 1, 1, {true, false, false, false}, 1},
      {"not calibrated", 0, 1, 2, {true, false, false, false}, 1},
      {"Dec not covered", 1, 0, 2, {true, false, false, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pop-up is disabled before each call, so the test shows that the call enables it.
    DisableControl(popUp);
    record->mGuidingOn = c.guidingOn;
    record->mCorrectDec = c.correctDec;
    record->mDecCalibrationMode = c.calibrationMode;
    // Nine is no item of the pop-up, so each case shows that the mode is rewritten rather than
    // kept.
    record->mDecTrackingMode = 9;
    myChangeDecSelectionMenu(w, record);
    EXPECT_EQ(record->mDecTrackingMode, c.mode);
    EXPECT_TRUE(IsControlEnabled(popUp));
    EXPECT_EQ(GetControl32BitValue(popUp), SInt32(c.mode));
    for (MenuItemIndex item = 1; item <= 4; item++) {
      EXPECT_EQ(bool(IsMenuItemEnabled(menu, item)), c.enabled[item - 1]) << "item " << item;
      CharParameter mark = 0;
      GetItemMark(menu, item, &mark);
      // Only the item equal to the resulting mode carries a mark.
      EXPECT_EQ(mark != 0, item == c.mode) << "item " << item;
    }
  }
  // A window without the pop-up is left alone.
  WindowRef other = MakeWindow("ORX_DCAM", "EnterDeclination");
  // No expectation follows: the call returning on a window without TKDE is the check.
  myChangeDecSelectionMenu(other, record);
  free(record);
  DisposeWindow(other);
  DisposeWindow(w);
}

}  // namespace
