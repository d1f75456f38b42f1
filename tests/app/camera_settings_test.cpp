// The named camera settings: the slots' domains, menu 12, saving, deleting
// and applying a slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/FrameGrabs.h"
#include "app/VideoStartStop.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/PrefsFixture.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"

namespace {

// Four-char signatures of the gain and brightness controls in the camera's control window;
// Control(signature) finds them by these.
constexpr OSType kGain = FOUR_CHAR_CODE("GAIN");
constexpr OSType kBright = FOUR_CHAR_CODE("BRIT");

// Does nothing; a test assigns it to the camera handle and then checks whether applying a slot
// left the handle's callback in place or replaced it.
void SentinelCallback(UInt32, UInt32, UInt32, void*, void*, double, double) {}
// Installed as gMyLiveFrameCallback during every test, so a callback installed by restarting
// delivery can be told apart from SentinelCallback.
void LiveCallback(UInt32, UInt32, UInt32, void*, void*, double, double) {}

// Slot 3 gives the domain ending "CameraSettings03"; the %02d padding must match what
// myCreateCameraSettingsDomain builds, which SlotDomainsAndFreeItemTexts checks for slots 0 to 19.
std::string SlotDomain(int slot) {
  char d[64];
  snprintf(d, sizeof d, "com.brindlemoor.SKYLOOM.CameraSettings%02d", slot);
  return d;
}

class CameraSettings : public PrefsTest {
 protected:
  // The global callback is saved before it is replaced, so TearDown can put back whatever value
  // the test found.
  void SetUp() override {
    PrefsTest::SetUp();
    savedCallback_ = gMyLiveFrameCallback;
    gMyLiveFrameCallback = LiveCallback;
  }
  void TearDown() override {
    // Runs first, while the bus may still be stepped and the callback is still LiveCallback; the
    // other resets follow.
    PrefsTest::TearDown();  // stops video a test left running
    SkyloomFireWireBusSetStepped(false);
    SkyloomSetFileOpener(nullptr);
    gMyLiveFrameCallback = savedCallback_;
  }
  // The tests read slot s as item s + 4, so slot 0 is item 4 and slot 19 is item 23; they treat
  // item 1 as saving and item 2 as deleting.
  MenuRef Settings() { return GetMenuRef(kMyCameraSettingsMenuID); }
  std::string Item(int item) { return skyloom::ui::MenuItemText(Settings(), MenuItemIndex(item)); }
  bool ItemOn(int item) { return IsMenuItemEnabled(Settings(), MenuItemIndex(item)); }
  SInt32 ControlValue(OSType signature) { return GetControl32BitValue(Control(signature)); }

  // A camera whose video was started as the Start button starts it, ready
  // to take a slot. Its clocks are stepped: no frame comes by itself.
  MyCameraWindowDataStruct* OpenStreaming(const SimCameraPersonality& p) {
    // OpenReady returns null when the camera cannot be opened; callers assert on the null.
    MyCameraWindowDataStruct* r = OpenReady(p);
    if (!r) return nullptr;
    Camera().Stream().SetClock(SimClock::Stepped);
    SkyloomFireWireBusSetStepped(true);
    EXPECT_EQ(StartVideo(), noErr);
    return r;
  }
  // Starts video with the record's own format, mode and frame rate; stderr is captured and
  // discarded so the driver's output does not reach the test log.
  OSStatus StartVideo() {
    testing::internal::CaptureStderr();
    const OSStatus err = myStartCamera(record_, record_->mFormat, record_->mMode, record_->mFrameRate);
    testing::internal::GetCapturedStderr();
    return err;
  }
  // A slot as a save would leave it.
  static void StoreSlot(int slot, const char* name, const char* gain, const char* fort) {
    const std::string d = SlotDomain(slot);
    Put(d, "MENUNAME", name);
    Put(d, "GAIN", gain);
    Put(d, "BRIT", "40.000000");
    Put(d, "FRAM", "5.000000");
    Put(d, "CCDB", "4.000000");
    Put(d, "FORT", fort);
  }
  // Returns the apply's status unchanged; stderr is swallowed as in StartVideo.
  OSStatus Apply(UInt32 slot) {
    testing::internal::CaptureStderr();
    OSStatus err = myApplyCameraSettings(record_, slot);
    testing::internal::GetCapturedStderr();
    return err;
  }
  // Reads the callback from the driver handle itself, not from gMyLiveFrameCallback.
  MyDCAMFrameCallback CurrentCallback() { return record_->mCameraHandle->mFrameCallback; }

 private:
  MyDCAMFrameCallback savedCallback_ = nullptr;
};

// The free text numbers slots from 1: slot 9 becomes "None 10". Slot 20 is past the last slot and
// yields no domain.
TEST_F(CameraSettings, SlotDomainsAndFreeItemTexts) {
  const struct {
    UInt32 slot;
    const char* domain;
    const char* text;
  } kCases[] = {{0, "com.brindlemoor.SKYLOOM.CameraSettings00", "None 01"},
                {8, "com.brindlemoor.SKYLOOM.CameraSettings08", "None 09"},
                {9, "com.brindlemoor.SKYLOOM.CameraSettings09", "None 10"},
                {10, "com.brindlemoor.SKYLOOM.CameraSettings10", "None 11"},
                {19, "com.brindlemoor.SKYLOOM.CameraSettings19", "None 20"}};
  for (const auto& c : kCases) {
    // The domain is created, so the caller releases it after copying it out.
    CFStringRef d = myCreateCameraSettingsDomain(c.slot);
    ASSERT_NE(d, nullptr);
    char text[64];
    CFStringGetCString(d, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(d);
    EXPECT_STREQ(text, c.domain);
    // Overwrites the same buffer, which held the domain text.
    myFreeCameraSettingsText(c.slot, text);
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_EQ(myCreateCameraSettingsDomain(20), nullptr);
}

// A slot counts as used only when its MENUNAME is present and not empty; slot 12 is stored but
// blank, so the count is 1.
TEST_F(CameraSettings, OpeningListsTheSlotsInUse) {
  Put(SlotDomain(3), "MENUNAME", "Jupiter");
  Put(SlotDomain(12), "MENUNAME", "");  // deleted: free
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mSavedSlotCount, 1);
  EXPECT_EQ(Item(7), "Jupiter");
  EXPECT_TRUE(ItemOn(7));
  EXPECT_EQ(Item(4), "None 01");
  EXPECT_FALSE(ItemOn(4));
  EXPECT_EQ(Item(13), "None 10");
  EXPECT_EQ(Item(16), "None 13");
  EXPECT_FALSE(ItemOn(16));
  // Saving and deleting stay enabled with one slot used.
  EXPECT_TRUE(ItemOn(1));
  EXPECT_TRUE(ItemOn(2));
}

// Slot 0 is taken, so the save must land in slot 1 (item 5) and raise the count from 1 to 2.
TEST_F(CameraSettings, SavingStoresTheControlsInTheLowestFreeSlot) {
  Put(SlotDomain(0), "MENUNAME", "Moon");
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(ItemOn(2) && r->mSavedSlotCount == 0);
  SetControl32BitValue(Control(kBright), 33);
  SetControl32BitValue(Control(kGain), 21);
  DisableControl(Control(kGain));
  skyloom::ui::ScriptedUser user;
  // The scripted steps run inside myCreateCameraSettings's modal loop: first a check that the name
  // sheet is up, then typing and OK.
  user.Do([&] { EXPECT_NE(skyloom::ui::SheetOf(r->mControlWindow), nullptr); })
      .Type(FOUR_CHAR_CODE("NAME"), 0, "Saturn")
      .ClickOK();
  EXPECT_EQ(myCreateCameraSettings(r, r->mControlWindow), noErr);
  EXPECT_TRUE(user.Errors().empty());
  // The sheet must be gone once the save returns.
  EXPECT_EQ(skyloom::ui::SheetOf(r->mControlWindow), nullptr);
  EXPECT_EQ(r->mSavedSlotCount, 2);
  EXPECT_EQ(Item(5), "Saturn");
  EXPECT_TRUE(ItemOn(5));
  // Drops the preferences held in memory, so Stored reads back what the save wrote.
  SkyloomPreferencesForgetAll();
  const std::string d = SlotDomain(1);
  EXPECT_EQ(Stored(d, "VERS"), "1.00.00");
  EXPECT_EQ(Stored(d, "MENUNAME"), "Saturn");
  EXPECT_EQ(Stored(d, "BRIT"), "33.000000");
  EXPECT_EQ(Stored(d, "GAIN"), "-1.000000");
  // Every control key is written, whether or not the test changed it.
  for (const char* key : {"SAT_", "EXPO", "VorR", "UorB", "GAMA", "FRAM", "CCDB", "FORT"})
    EXPECT_NE(Stored(d, key), "<none>") << key;
  // Cancelled: nothing more.
  user.ClickCancel();
  // A cancelled save returns userCanceledErr; slot 2 stays free, so item 6 keeps "None 03".
  EXPECT_EQ(myCreateCameraSettings(r, nullptr), userCanceledErr);
  EXPECT_EQ(r->mSavedSlotCount, 2);
  EXPECT_EQ(Item(6), "None 03");
}

TEST_F(CameraSettings, AnEmptyNameKeepsTheSheetOpen) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  skyloom::ui::ScriptedUser user;
  // An empty name raises an alert, leaves the sheet open for a second try, and is not saved.
  user.Type(FOUR_CHAR_CODE("NAME"), 0, "")
      .ClickOK()
      .AnswerAlert()
      .Do([&] { EXPECT_NE(skyloom::ui::SheetOf(r->mControlWindow), nullptr); })
      .Type(FOUR_CHAR_CODE("NAME"), 0, "Mars")
      .ClickOK();
  EXPECT_EQ(myCreateCameraSettings(r, r->mControlWindow), noErr);
  EXPECT_TRUE(user.Errors().empty());
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  // The alert's title and message are compared with the localized strings; both CFStrings are
  // released after copying.
  CFStringRef title = myGetLocalizedCFString("USRER"), message = myGetLocalizedCFString("NOCAMSETTINGNAME");
  char t[256], m[256];
  CFStringGetCString(title, t, sizeof t, kCFStringEncodingUTF8);
  CFStringGetCString(message, m, sizeof m, kCFStringEncodingUTF8);
  CFRelease(title);
  CFRelease(message);
  EXPECT_EQ(skyloom::ui::Alerts()[0].title, t);
  EXPECT_EQ(skyloom::ui::Alerts()[0].message, m);
  // With no slot used, "Mars" goes to slot 0.
  EXPECT_EQ(Item(4), "Mars");
}

TEST_F(CameraSettings, TwentySlotsDisableSavingUntilOneIsDeleted) {
  // Every slot 0 to 19 gets a non-empty name, so the count reaches the maximum of 20.
  for (int s = 0; s < 20; s++) Put(SlotDomain(s), "MENUNAME", ("Set " + std::to_string(s)).c_str());
  Put(SlotDomain(9), "GAIN", "50.000000");
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mSavedSlotCount, 20);
  EXPECT_FALSE(ItemOn(1));
  EXPECT_TRUE(ItemOn(2));

  // Saving with all twenty in use stores nothing and leaves the count.
  {
    skyloom::ui::ScriptedUser user;
    user.Type(FOUR_CHAR_CODE("NAME"), 0, "Extra").ClickOK();
    // Returns noErr even though nothing is stored.
    EXPECT_EQ(myCreateCameraSettings(r, nullptr), noErr);
    EXPECT_EQ(r->mSavedSlotCount, 20);
    // Items 4 to 23 cover all twenty slots.
    for (int item = 4; item <= 23; item++) EXPECT_NE(Item(item), "Extra");
  }

  // Deleting slot 9: the dialog lists the slots, the first one chosen.
  skyloom::ui::ScriptedUser user;
  user.Do([&] {
        WindowRef dialog = skyloom::ui::SheetOf(r->mControlWindow);
        ASSERT_NE(dialog, nullptr);
        ControlRef list = skyloom::ui::FindControl(dialog, FOUR_CHAR_CODE("LIST"), 0);
        // The list's value is 1-based, so 1 is the first entry (slot 0), while ControlItems
        // indexes from 0: [9] is slot 9.
        EXPECT_EQ(GetControl32BitValue(list), 1);
        EXPECT_EQ(skyloom::ui::ControlItems(list)[9], "Set 9");
      })
      .ChooseItem(FOUR_CHAR_CODE("LIST"), 0, 10)
      .ClickOK();
  // The count is passed by pointer and lowered by the delete.
  EXPECT_EQ(myDeleteCameraSettings(r->mControlWindow, &r->mSavedSlotCount), noErr);
  EXPECT_TRUE(user.Errors().empty());
  EXPECT_EQ(r->mSavedSlotCount, 19);
  EXPECT_EQ(Item(13), "None 10");
  EXPECT_FALSE(ItemOn(13));
  EXPECT_TRUE(ItemOn(1));
  SkyloomPreferencesForgetAll();
  // Deleting only blanks MENUNAME, which is enough to make the slot free.
  EXPECT_EQ(Stored(SlotDomain(9), "MENUNAME"), "");
  EXPECT_EQ(Stored(SlotDomain(9), "GAIN"), "50.000000");  // the other keys stay

  // Slot 0, chosen as the first in the list.
  user.ClickOK();
  // OK with the default choice deletes the first listed slot, slot 0.
  EXPECT_EQ(myDeleteCameraSettings(nullptr, &r->mSavedSlotCount), noErr);
  EXPECT_EQ(Item(4), "None 01");
  EXPECT_EQ(r->mSavedSlotCount, 18);
  // Cancel deletes nothing.
  user.ClickCancel();
  // Cancel leaves the count at 18.
  EXPECT_EQ(myDeleteCameraSettings(nullptr, &r->mSavedSlotCount), userCanceledErr);
  EXPECT_EQ(r->mSavedSlotCount, 18);
}

TEST_F(CameraSettings, ApplyingIsRefusedWithoutTouchingTheCamera) {
  StoreSlot(0, "Moon", "10.000000", "2.000000");
  MyCameraWindowDataStruct* r = OpenStreaming(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // Replaces the file opener with one that always returns noErr; TearDown clears it.
  SkyloomSetFileOpener([](const std::string&) { return OSStatus(noErr); });
  // Each refusal must return paramErr and leave the camera's log empty: nothing was sent to the
  // camera.
  auto refused = [&](const char* label, UInt32 slot) {
    SCOPED_TRACE(label);
    Camera().ClearLog();
    EXPECT_EQ(Apply(slot), paramErr);
    EXPECT_TRUE(Camera().Log().empty());
  };
  refused("slot 20", 20);
  // Each state as the program reaches it: a grab waiting for its frame (none
  // comes on the stepped clock), video stopped, a recording.
  skyloom::ui::ScriptedUser user;
  // Picks the save folder for the grab that follows.
  skyloom::nav::Choose(user, {saveFolder_});
  // On the stepped clock no frame arrives, so the grab stays pending while slot 0 is applied.
  ASSERT_EQ(mySaveAFrameToDisk(r, 1), noErr);
  refused("grab wanted", 0);
  myStopCamera(r);
  refused("stopped", 0);
  ASSERT_EQ(StartVideo(), noErr);
  ASSERT_EQ(mySetUpRecordMovie(r), noErr);
  refused("recording", 0);
  myStopRecordMovie(r);
  EXPECT_TRUE(user.Errors().empty());
  // A slot never saved has no name: -1, still without a camera access.
  Camera().ClearLog();
  // Slot 5 has no MENUNAME, so the apply returns -1; this differs from the paramErr of the states
  // above.
  EXPECT_EQ(Apply(5), -1);
  EXPECT_TRUE(Camera().Log().empty());
  // A null record is refused too.
  EXPECT_EQ(myApplyCameraSettings(nullptr, 0), paramErr);
}

TEST_F(CameraSettings, ApplyingSetsTheStoredControlsAndLeavesTheOthers) {
  // A gain of -1 in a slot, as a disabled control is saved.
  StoreSlot(0, "Moon", "-1.000000", "2.000000");
  MyCameraWindowDataStruct* r = OpenStreaming(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  SetControl32BitValue(Control(kGain), 21);
  SetControl32BitValue(Control(kBright), 5);
  // The slot's FORT of 2 matches the current display format item, so no format change is expected.
  ASSERT_EQ(r->mDisplayFormatItem, 2u);
  ASSERT_EQ(ORXDCAMAssignCallback(r->mCameraHandle, SentinelCallback, nullptr), noErr);
  EXPECT_EQ(Apply(0), noErr);
  // The stored -1 is below the slider's range, so the gain keeps 21.
  EXPECT_EQ(ControlValue(kGain), 21);  // -1.0 lies below the slider
  EXPECT_EQ(ControlValue(kBright), 40);
  // The stored FRAM of 5 must leave the record's rate at 30.0.
  EXPECT_EQ(r->mFrameRate, 30.0);
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("CCDB")), 4);
  // The same display format: the frame callback is left alone.
  EXPECT_EQ(CurrentCallback(), SentinelCallback);
  EXPECT_EQ(r->mCameraHandle->mCallbackRefCon, nullptr);
  EXPECT_EQ(r->mRunning, 1);
  EXPECT_EQ(Item(4), "Moon");
  // Clears the sentinel so the callback is not left on the handle after the test.
  ORXDCAMAssignCallback(r->mCameraHandle, nullptr, nullptr);
}

TEST_F(CameraSettings, AnotherDisplayFormatRestartsDeliveryWithTheLiveCallback) {
  // FORT 3 differs from the current item 2, so applying must switch the format.
  StoreSlot(0, "Moon", "10.000000", "3.000000");
  MyCameraWindowDataStruct* r = OpenStreaming(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(ORXDCAMAssignCallback(r->mCameraHandle, SentinelCallback, nullptr), noErr);
  EXPECT_EQ(Apply(0), noErr);
  // Item 3 shows ARGB, and colour display is turned off.
  EXPECT_EQ(r->mDisplayFormatItem, 3u);
  EXPECT_EQ(r->mDisplayFormat, FOUR_CHAR_CODE("ARGB"));
  EXPECT_EQ(r->mColourDisplay, 0);
  // The restart installs gMyLiveFrameCallback with the record as its refcon; this replaces the
  // sentinel.
  EXPECT_EQ(CurrentCallback(), LiveCallback);
  EXPECT_EQ(r->mCameraHandle->mCallbackRefCon, r);
  EXPECT_EQ(r->mRunning, 1);
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("FORT")), 3);
  ORXDCAMAssignCallback(r->mCameraHandle, nullptr, nullptr);
}

TEST_F(CameraSettings, AMonoCameraKeepsItsFormatForAColourSlot) {
  StoreSlot(0, "Moon", "10.000000", "2.000000");
  MyCameraWindowDataStruct* r = OpenStreaming(SimMonoPersonality());
  ASSERT_NE(r, nullptr);
  // The mono camera's own item and format, to compare after applying a slot saved with item 2.
  const UInt32 item = r->mDisplayFormatItem;
  const OSType format = r->mDisplayFormat;
  ASSERT_EQ(ORXDCAMAssignCallback(r->mCameraHandle, SentinelCallback, nullptr), noErr);
  EXPECT_EQ(Apply(0), noErr);
  EXPECT_EQ(r->mDisplayFormatItem, item);
  EXPECT_EQ(r->mDisplayFormat, format);
  EXPECT_EQ(CurrentCallback(), SentinelCallback);
  // The FORT control is set to the format actually kept, not to the slot's value.
  EXPECT_EQ(ControlValue(FOUR_CHAR_CODE("FORT")), SInt32(item));
  ORXDCAMAssignCallback(r->mCameraHandle, nullptr, nullptr);
}

TEST_F(CameraSettings, ADeletedSlotStillAppliesWithAnEmptyItem) {
  // An empty name: the slot is listed as free but its values are still stored.
  StoreSlot(4, "", "10.000000", "2.000000");
  MyCameraWindowDataStruct* r = OpenStreaming(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Item(8), "None 05");
  EXPECT_EQ(Apply(4), noErr);
  // Applying copies the empty name into the menu item, replacing "None 05".
  EXPECT_EQ(Item(8), "");
  EXPECT_EQ(ControlValue(kGain), 10);
}

TEST_F(CameraSettings, ARefusedExposureBaseEndsTheApply) {
  StoreSlot(0, "Moon", "10.000000", "3.000000");
  // Writing null removes CCDB from slot 0.
  Put(SlotDomain(0), "CCDB", nullptr);
  MyCameraWindowDataStruct* r = OpenStreaming(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  // The apply stops at the missing key and returns its status.
  EXPECT_EQ(Apply(0), kPrefTextMissing);
  // Gain is applied before the exposure base, brightness's sibling step, and so survives the
  // failure.
  EXPECT_EQ(ControlValue(kGain), 10);  // set before the refusal
  // The display format comes after the exposure base, so FORT 3 is never reached and item 2 stays.
  EXPECT_EQ(r->mDisplayFormatItem, 2u);
}

TEST_F(CameraSettings, TheDialogHandlersTakeOnlyTheirCommands) {
  EventRef command = nullptr, other = nullptr, bare = nullptr;
  ASSERT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &command), noErr);
  HICommand hc{};
  hc.commandID = FOUR_CHAR_CODE("ZZZZ");
  SetEventParameter(command, kEventParamDirectObject, typeHICommand, sizeof hc, &hc);
  ASSERT_EQ(CreateEvent(nullptr, kEventClassWindow, kEventWindowClose, 0, 0, &other), noErr);
  ASSERT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &bare), noErr);
  // Any non-null user data works as the handler's state here; only null versus non-null matters to
  // these calls.
  int state[8] = {};
  for (auto handler : {myGetSettingsNameUPPProc, myDeleteSettingsUPPProc}) {
    // An event that is not a command is passed on.
    EXPECT_EQ(handler(nullptr, other, state), eventNotHandledErr);
    // With no state, the handlers consume the command.
    EXPECT_EQ(handler(nullptr, command, nullptr), noErr);
    // With state, an unknown command ID is passed on.
    EXPECT_EQ(handler(nullptr, command, state), eventNotHandledErr);
    // A command event with no HICommand parameter makes reading the command fail.
    EXPECT_NE(handler(nullptr, bare, state), noErr);  // no command to read
  }
  ReleaseEvent(command);
  ReleaseEvent(other);
  ReleaseEvent(bare);
}

TEST_F(CameraSettings, ANameTooLongForTheMenuKeepsTheSheetOpen) {
  MyCameraWindowDataStruct* r = OpenReady(SimDefaultColourPersonality());
  ASSERT_NE(r, nullptr);
  skyloom::ui::ScriptedUser user;
  // 300 characters are refused with an alert; 255 characters are accepted and become the item's
  // text.
  user.Type(FOUR_CHAR_CODE("NAME"), 0, std::string(300, 'x'))
      .ClickOK()
      .AnswerAlert()
      .Type(FOUR_CHAR_CODE("NAME"), 0, std::string(255, 'z'))
      .ClickOK();
  EXPECT_EQ(myCreateCameraSettings(r, nullptr), noErr);
  EXPECT_TRUE(user.Errors().empty());
  ASSERT_EQ(skyloom::ui::Alerts().size(), 1u);
  // Starts empty, so the comparison still runs on a defined string if copying fails.
  char badString[256] = "";
  CFStringRef text = myGetLocalizedCFString("Bad String");
  ASSERT_NE(text, nullptr);
  CFStringGetCString(text, badString, sizeof badString, kCFStringEncodingUTF8);
  CFRelease(text);
  EXPECT_EQ(skyloom::ui::Alerts()[0].message, badString);
  EXPECT_EQ(Item(4), std::string(255, 'z'));
}

}  // namespace
