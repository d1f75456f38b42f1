// Alerts by localized key and the okay/cancel and value questions, run by a
// scripted user on the application's own dialog windows.
#include "utilities/Alerts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

// Signatures of the value dialog's controls, each looked up with ID 0: the edited value, the
// prompt and the unit. The okay/cancel question also puts its message in the kName control, and
// TitlesAndTextsByKey writes a key's text into it.
constexpr OSType kValue = FOUR_CHAR_CODE("VALU");
constexpr OSType kName = FOUR_CHAR_CODE("NAME");
constexpr OSType kUnit = FOUR_CHAR_CODE("UNIT");

// Fixture that loads the application's real nib and then writes a two-entry strings table before
// each test, so a lookup by key finds USRER or NOTENOUGHRAM and any other key comes back as its
// own text.
class AlertsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    // The table lacks OUTOFRANGEERR on purpose: a missing key shows as itself.
    WriteStrings("/* test table */\n\"USRER\" = \"User Error\";\n\"NOTENOUGHRAM\" = \"Not enough memory.\";\n");
  }
  // Reads the text of the control with this signature and ID 0 in whichever window is modal at the
  // moment, so it only works inside a scripted step while a dialog is up.
  std::string Text(OSType sig) { return ControlText(FindControl(ModalWindow(), sig, 0)); }
};

TEST_F(AlertsTest, PostAlertTitlesBeepsAndKeys) {
  ScriptedUser user;
  // One answer is queued for each of the four alerts posted below; user.Errors() stays empty only
  // if every answer is used.
  user.AnswerAlert().AnswerAlert().AnswerAlert().AnswerAlert();
  long beeps = SkyloomBeepCount();
  // An empty title key gives the default title "OSX Err", and a message that is not in the table
  // is shown as given.
  myPostAlert("", "Disk full");
  EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
  myPostAlert("USRER", "NOTENOUGHRAM");
  EXPECT_EQ(SkyloomBeepCount() - beeps, 2);
  // NOSUCHKEY is not in the table, so the message is the key itself. This call beeps too, which
  // brings the count to 3 before the by-key-string call.
  myPostAlert("USRER", "NOSUCHKEY");
  myPostAlertByKeyString("USRER", "NOTENOUGHRAM");
  EXPECT_EQ(SkyloomBeepCount() - beeps, 3);  // by key string: no beep
  // Alerts() records every alert in the order it was shown, with its title, message, type and the
  // button the scripted user pressed.
  ASSERT_EQ(Alerts().size(), 4u);
  EXPECT_EQ(Alerts()[0].title, "OSX Err");
  EXPECT_EQ(Alerts()[0].message, "Disk full");
  EXPECT_EQ(Alerts()[1].title, "User Error");
  EXPECT_EQ(Alerts()[1].message, "Not enough memory.");
  EXPECT_EQ(Alerts()[2].message, "NOSUCHKEY");
  for (const AlertRecord& a : Alerts()) {
    EXPECT_EQ(a.type, kAlertStopAlert);
    EXPECT_EQ(a.answer, kAlertStdAlertOKButton);
  }
  EXPECT_TRUE(user.Errors().empty());
}

// A Warning window is made outside any dialog run, so no scripted user is needed here.
TEST_F(AlertsTest, TitlesAndTextsByKey) {
  WindowRef w = MakeWindow("ORX_DCAM", "Warning");
  ASSERT_NE(w, nullptr);
  mySetCWindowTitleByKeyString(w, "USRER");
  EXPECT_EQ(WindowTitle(w), "User Error");
  // A null window must be accepted without a crash; nothing else is checked.
  mySetCWindowTitleByKeyString(nullptr, "USRER");
  // OKAY is not in the table, so the button's title becomes the key itself.
  EXPECT_EQ(mySetControlTitleByKeyString(w, FOUR_CHAR_CODE("ok  "), 0, "OKAY"), noErr);
  EXPECT_EQ(ControlTitle(FindControl(w, FOUR_CHAR_CODE("ok  "), 0)), "OKAY");
  EXPECT_EQ(myChangeControlTxtKeyString(w, kName, 0, "NOTENOUGHRAM"), noErr);
  EXPECT_EQ(ControlText(FindControl(w, kName, 0)), "Not enough memory.");
  // The Warning window has no kValue control, so the call reports errUnknownControl and changes
  // nothing.
  EXPECT_EQ(myChangeControlTxtKeyString(w, kValue, 0, "X"), errUnknownControl);
  // An unusable key and a null key both give nullptr, not the key's own text.
  EXPECT_EQ(myGetLocalizedCFString("\xff"), nullptr);
  EXPECT_EQ(myGetLocalizedCFString(nullptr), nullptr);
}

// The script is set up before the call because myGetAUserValue blocks until its dialog closes. It
// types 12 where the limits are 1 to 10, is refused by an alert while the dialog stays modal,
// answers the alert, finds the field corrected, and presses OK again.
TEST_F(AlertsTest, ValueDialogRefusesCorrectsAndStaysOpen) {
  ScriptedUser user;
  long beeps = SkyloomBeepCount();
  user.Do([&] {
        EXPECT_EQ(WindowName(ModalWindow()), "GetAUserValue");
        EXPECT_EQ(WindowTitle(ModalWindow()), "Exposure");
        // The eighth argument of the call below is 1 and the initial 3.0 shows with one decimal;
        // the sheet test passes 3 and sees 2.500.
        EXPECT_EQ(Text(kValue), "3.0");
        EXPECT_EQ(Text(kName), "Exposure time:");
        EXPECT_EQ(Text(kUnit), "ms");
        EXPECT_EQ(FocusedControl(ModalWindow()), FindControl(ModalWindow(), kValue, 0));
        EXPECT_EQ(CurrentCursor(), kThemeArrowCursor);
      })
      .Type(kValue, 0, "12")
      .ClickOK()
      .Do([&] {
        // The alert is up now, over the dialog; the field is corrected already.
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].title, "User Error");
        // OUTOFRANGEERR is left out of the strings table, so the message shows the key.
        EXPECT_EQ(Alerts()[0].message, "OUTOFRANGEERR");
        EXPECT_EQ(Alerts()[0].type, kAlertStopAlert);
        EXPECT_NE(CurrentAlert(), nullptr);
      })
      .AnswerAlert()
      .Do([&] {
        EXPECT_EQ(WindowName(ModalWindow()), "GetAUserValue");
        // 12 is above the maximum of 10, so the field is set to the maximum and shown with one
        // decimal as 10.0.
        EXPECT_EQ(Text(kValue), "10.0");
        EXPECT_EQ(SkyloomBeepCount() - beeps, 1);  // the tester's refusal only
      })
      .ClickOK();
  float value = 3.0f;
  // A null parent gives a modal dialog, not a sheet. After the second OK the call returns noErr
  // with the corrected 10.
  EXPECT_EQ(myGetAUserValue(nullptr, "Exposure", "Exposure time:", "ms", &value, 1, 10, 1, 1), noErr);
  EXPECT_EQ(value, 10.0f);
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
  // The dialog is gone before the call returns, and every scripted step has been used.
  EXPECT_TRUE(Windows().empty());
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(user.Errors().empty());
}

// With a parent window the question comes as a sheet with an empty title, so the "Ignored" title
// argument does not appear. Cancel after typing 4 must leave the caller's value alone.
TEST_F(AlertsTest, ValueSheetCancelLeavesTheValueAndHasNoTitle) {
  WindowRef parent = MakeWindow("ORX_DCAM", "Warning");  // any window will do as the parent
  ShowWindow(parent);
  ScriptedUser user;
  user.Do([&] {
        WindowRef sheet = SheetOf(parent);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(WindowName(sheet), "GetAUserValueSheet");
        EXPECT_EQ(WindowTitle(sheet), "");
        EXPECT_EQ(ControlText(FindControl(sheet, kValue, 0)), "2.500");
      })
      .Type(kValue, 0, "4")
      .ClickCancel();
  float value = 2.5f;
  EXPECT_EQ(myGetAUserValue(parent, "Ignored", "Gain", "dB", &value, 0, 10, 3, 1), userCanceledErr);
  EXPECT_EQ(value, 2.5f);
  EXPECT_EQ(SheetOf(parent), nullptr);
  // Only the parent is left, because the sheet was disposed.
  EXPECT_EQ(Windows().size(), 1u);
  EXPECT_TRUE(user.Errors().empty());
}

// Every pairing of modal or sheet with OK or Cancel; OK gives noErr and Cancel gives
// userCanceledErr.
TEST_F(AlertsTest, OkayCancelBeepsOnceAndAnswers) {
  struct Case {
    bool sheet;
    UInt32 command;
    OSStatus result;
  };
  for (Case c : {Case{false, kHICommandOK, noErr}, Case{false, kHICommandCancel, userCanceledErr},
                 Case{true, kHICommandOK, noErr}, Case{true, kHICommandCancel, userCanceledErr}}) {
    SCOPED_TRACE(std::to_string(c.sheet) + " " + std::to_string(c.command));
    WindowRef parent = nullptr;
    if (c.sheet) {
      parent = MakeWindow("ORX_DCAM", "GetAUserValue");
      ShowWindow(parent);
    }
    ScriptedUser user;
    long beeps = SkyloomBeepCount();
    long cursors = CursorChangeCount();
    user.Do([&] {
          WindowRef q = c.sheet ? SheetOf(parent) : ModalWindow();
          ASSERT_NE(q, nullptr);
          EXPECT_EQ(WindowName(q), c.sheet ? "WarningSheet" : "Warning");
          EXPECT_EQ(WindowTitle(q), "Delete");
          EXPECT_EQ(ControlText(FindControl(q, kName, 0)), "Delete the dark frame?");
          // The single beep has already come while the question is still up. The check after the
          // call shows that closing it does not beep again.
          EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
        })
        .Command(c.command);
    EXPECT_EQ(myGetUserOkayCancel(parent, "Delete", "Delete the dark frame?"), c.result);
    EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
    EXPECT_EQ(CursorChangeCount() - cursors, 2);  // the arrow before and after
    EXPECT_EQ(CurrentCursor(), kThemeArrowCursor);
    EXPECT_TRUE(user.Errors().empty());
    // With the parent disposed, an empty window list also proves that the question window is gone.
    if (parent) DisposeWindow(parent);
    EXPECT_TRUE(Windows().empty());
  }
}

// With nobody to answer (no user agent: no screen) a question is cancelled
// at once and only written to standard error; the value stays as it was.
TEST_F(AlertsTest, QuestionsNobodyWouldAnswerAreCancelledAtOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(myGetUserOkayCancel(nullptr, "Delete", "Delete the dark frame?"), userCanceledErr);
  float value = 3.0f;
  EXPECT_EQ(myGetAUserValue(nullptr, "Gain", "New gain", "dB", &value, 1, 10, 1, 1), userCanceledErr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(value, 3.0f);
  EXPECT_TRUE(Windows().empty());
  // The line gives the title and the message, joined by ": ".
  EXPECT_NE(said.find("question cancelled, nobody to answer it: Delete: Delete the dark frame?\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("question cancelled, nobody to answer it: Gain: New gain\n"), std::string::npos) << said;
}

// For each of three setup calls, each failure is tried on both question kinds. The failing call's
// own status must come back, no window may stay open, and the cursor must be reset.
TEST_F(AlertsTest, FailuresReturnTheirStatusFreeTheRecordAndResetTheCursor) {
  struct Case {
    const char* call;
    OSStatus status;
  };
  for (Case c : {Case{"CreateNibReference", kIBCarbonRuntimeCantFindNibFile},
                 Case{"CreateWindowFromNib", kIBCarbonRuntimeCantFindObject},
                 Case{"InstallEventHandler", memFullErr}}) {
    SCOPED_TRACE(c.call);
    for (int which = 0; which < 2; ++which) {
      ScriptedUser user;  // nothing scripted: no dialog may come up
      // The watch cursor is set first, so an arrow after the call shows that the failure path
      // reset it.
      SetThemeCursor(kThemeWatchCursor);
      InjectFailure(c.call, c.status);
      float value = 1.0f;
      OSStatus r = which == 0 ? myGetUserOkayCancel(nullptr, "t", "m")
                              : myGetAUserValue(nullptr, "t", "p", "u", &value, 0, 2, 1, 1);
      EXPECT_EQ(r, c.status);
      EXPECT_EQ(value, 1.0f);
      EXPECT_EQ(CurrentCursor(), kThemeArrowCursor);
      EXPECT_TRUE(Windows().empty());
      EXPECT_TRUE(user.Errors().empty());
    }
  }
  // A null value pointer gives paramErr.
  EXPECT_EQ(myGetAUserValue(nullptr, "t", "p", "u", nullptr, 0, 1, 1, 1), paramErr);
}

TEST_F(AlertsTest, BrowserGetsTheAddress) {
  std::string opened;
  SetURLOpener([&](const std::string& url) {
    opened = url;
    return OSStatus(noErr);
  });
  long handles = SkyloomLiveHandleCount();
  // An empty or null address gives -1 and never reaches the opener, which is why opened is still
  // empty.
  EXPECT_EQ(mySendBrowserToURL(""), -1);
  EXPECT_EQ(mySendBrowserToURL(nullptr), -1);
  EXPECT_EQ(opened, "");
  EXPECT_EQ(mySendBrowserToURL("https://example.org/skyloom"), noErr);
  EXPECT_EQ(opened, "https://example.org/skyloom");
  // A successful send leaves no handle alive.
  EXPECT_EQ(SkyloomLiveHandleCount(), handles);
  SetURLOpener([](const std::string&) { return OSStatus(fnfErr); });
  // The opener's own failure status is passed through unchanged.
  EXPECT_EQ(mySendBrowserToURL("https://example.org"), fnfErr);
}

}  // namespace
