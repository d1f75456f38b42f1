// Opening and closing a camera and the control window's set-up, against the
// simulated cameras: family identification, probes, the video-size list,
// register writes, menus, every failure path and the closing's writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/CameraMenus.h"
#include "app/CameraOpening.h"
#include "app/CameraPrefs.h"
#include "app/LongExposure.h"
#include "app/TriggerModes.h"
#include "app/VideoStartStop.h"
#include "guiding/ScopeControl.h"
#include "platform/atsui/ATSUnicode.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "tests/app/ExposureFixture.h"
#include "tests/support/CameraHarness.h"
#include "tests/support/FasterTime.h"
#include "tests/support/StartupMenuBar.h"

namespace ui = skyloom::ui;

namespace {

// Only ORed into the feature-presence register 0x404, by WithTrigger and by the temperature cases;
// the rest of 0x404 comes from the vendor personality.
constexpr UInt32 kTriggerFeatureBit = 0x00080000;      // 0x404: trigger present
constexpr UInt32 kTemperatureFeatureBit = 0x00100000;  // 0x404: temperature present

// A camera of another vendor (no family rule of its own) with one grey mode.
SimCameraPersonality OtherVendor(const std::string& name = "Sim Other") { return SimVendorPersonality(0x00A1B2, name); }

// The same with the trigger feature: sources and modes it takes.
SimCameraPersonality WithTrigger(SimCameraPersonality p, std::vector<UInt32> sources, std::vector<UInt32> modes) {
  // Builds the trigger inquiry: the top bit, then one bit per source at 23 - s and one per mode at
  // 15 - m. For example, sources {0, 2, 3} and modes {0} set bits 23, 21, 20 and 15, giving
  // 0x80B08000. Mode 14 lands on bit 1.
  UInt32 inquiry = 0x80000000;
  for (UInt32 s : sources) inquiry |= 1u << (23 - s);
  for (UInt32 m : modes) inquiry |= 1u << (15 - m);
  // The feature bit advertises the trigger, 0x530 holds the inquiry built above, and 0x830 starts
  // with only its top bit set, so the source and mode fields read 0.
  p.registers[0x404] |= kTriggerFeatureBit;
  p.registers[0x530] = inquiry;
  p.registers[0x830] = 0x80000000;
  return p;
}

// One accepted register write. The defaulted == lets whole write sequences be compared against
// expected vectors.
struct Write {
  UInt32 offset, value;
  bool operator==(const Write&) const = default;
};
// Lets gtest print mismatching writes in hex, as offset := value.
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << std::hex << "0x" << w.offset << " := 0x" << w.value;
}

// These two wrappers serve as long-exposure cameras in the family, iris and closing cases.
SimCameraPersonality Frostlens() { return LongExposureKind(SimFrostlensPersonality()); }
SimCameraPersonality Api201() { return LongExposureKind(SimLongExposurePersonality()); }

}  // namespace

// The fixture for opening and closing. Each open and close goes through OpenQuietly or Close,
// which leave that call's stderr in err_ for assertion messages.
class Opening : public CameraHarness {
 public:
  // The startup menu bar must exist before any opening, because the opening enables and disables
  // its items.
  void SetUp() override {
    CameraHarness::SetUp();
    MenuBar();
  }
  // Kept separate from SetUp because the failure cases reset the UI model and need the menu bar
  // built again.
  void MenuBar() { BuildStartupMenuBar(); }
  // The real nib again, after NibWithout.
  void LinkFreshNib() {
    // rm -rf rather than unlink, because NibWithout turns the nib into a directory of filtered
    // files.
    const std::string cmd = "rm -rf '" + dir_ + "/ORX_DCAM.nib'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    LinkRealNib();
  }
  SimCamera& Cam(size_t i = 0) { return *cameras_[i]; }
  // Searches the menus for the first item carrying command c. A command that is not found counts
  // as disabled.
  static bool CommandEnabled(OSType c) {
    MenuRef m = nullptr;
    MenuItemIndex i = 0;
    if (GetIndMenuItemWithCommandID(nullptr, c, 1, &m, &i) != noErr) return false;
    return IsMenuItemEnabled(m, i);
  }
  void TearDown() override {
    // Allocation failures go back to off (-1) and the stop-poll limit to 0 before the close, so
    // the close's own allocations and stops run normally. Any camera a test left open is then
    // closed before the harness tears the rig down.
    SkyloomFailAllocationAfter(-1);
    mySetLongExposureStopPolls(0);
    if (MyCameraWindowDataStruct* r = Record()) myCloseCameraWindows(r);
    CameraHarness::TearDown();
  }

  // The record of the open camera (the control window's reference), or null.
  static MyCameraWindowDataStruct* Record() {
    // The opening stores the record as the control window's reference constant, so finding the
    // window by name finds the record.
    WindowRef w = ui::FindWindow("ControlWindow");
    return w ? reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(w)) : nullptr;
  }
  // Opens the rig's camera without alerts; the record or null.
  MyCameraWindowDataStruct* OpenQuietly() {
    // Passes 1, the automatic opening. The failure cases show that this form raises no alerts.
    testing::internal::CaptureStderr();
    myFindAndOpenCamera(1);
    err_ = testing::internal::GetCapturedStderr();
    return Record();
  }
  void Close(MyCameraWindowDataStruct* r) {
    testing::internal::CaptureStderr();
    myCloseCameraWindows(r);
    err_ = testing::internal::GetCapturedStderr();
  }
  // Accepted register writes of camera i since its log was cleared, limited
  // to the offsets given (all when empty).
  std::vector<Write> Writes(size_t i, std::vector<UInt32> only = {}) {
    // Only writes the simulated bus accepted are kept, so writes refused through FailRegister
    // never appear. Log order is preserved, which lets callers check sequences.
    std::vector<Write> out;
    for (const SimLogEntry& e : cameras_[i]->Log()) {
      if (e.kind != SimLogKind::FWWrite || e.status != kIOReturnSuccess) continue;
      // An empty filter keeps every offset.
      if (!only.empty() && std::find(only.begin(), only.end(), e.offset) == only.end()) continue;
      out.push_back({e.offset, e.value});
    }
    return out;
  }
  static bool ItemEnabled(MenuID menu, MenuItemIndex item) { return IsMenuItemEnabled(GetMenuRef(menu), item); }
  // Any nonzero mark counts as checked.
  static bool ItemChecked(MenuID menu, MenuItemIndex item) {
    CharParameter mark = 0;
    GetItemMark(GetMenuRef(menu), item, &mark);
    return mark != 0;
  }
  std::vector<std::string> SizeItems(MyCameraWindowDataStruct* r) {
    // The video-size popup is the control with ID 'VISZ' 0 in the control window.
    ControlID cid = {FOUR_CHAR_CODE("VISZ"), 0};
    ControlRef c = nullptr;
    GetControlByID(r->mControlWindow, &cid, &c);
    return ui::ControlItems(c);
  }
  // A copy of the real nib without the control whose line holds `drop`
  // (and without that control's items).
  void NibWithout(const std::string& drop) {
    // The nib in the rig directory is first unlinked. It is then rebuilt as a directory holding a
    // filtered copy of each .ui file. awk drops the line containing drop and then every following
    // line whose first field is "item", until the next other line resets skip. So "'VISZ' 0"
    // removes that control and all of its items.
    const std::string nib = dir_ + "/ORX_DCAM.nib";
    ASSERT_EQ(unlink(nib.c_str()), 0);
    const std::string cmd = "mkdir -p '" + nib + "' && for f in '" + SKYLOOM_SOURCE_DIR +
                            "'/resources/ORX_DCAM.nib/*.ui; do awk -v d=\"" + drop +
                            "\" 'index($0, d) { skip = 1; next } skip && $1 == \"item\" { next } { skip = 0; print }' "
                            "\"$f\" > '" + nib + "'/$(basename \"$f\"); done";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The preference domain of camera i, and a value in it (as text).
  CFStringRef CameraDomain(size_t i = 0) {
    // The same name the driver uses, from the low 32 bits of the rigged camera's GUID.
    // SoftLongExposures builds it from the camera list's ID with the same format string.
    char domain[64];
    snprintf(domain, sizeof domain, "com.brindlemoor.SKYLOOM.CameraPrefs%d",
             int(cameras_[i]->Personality().guid & 0xFFFFFFFF));
    return CFStringCreateWithCString(nullptr, domain, kCFStringEncodingUTF8);
  }
  // A stored value; the version key marks the domain as saved (a domain
  // without it is not read).
  void SetCameraPref(const char* key, CFStringRef value) {
    // The domain depends on the rigged camera, so this must run after Rig.
    CFStringRef d = CameraDomain();
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    // Written with every value so that the domain is read at the next opening.
    CFPreferencesSetAppValue(CFSTR("VERS"), CFSTR("4194319.000000"), d);
    CFPreferencesSetAppValue(k, value, d);
    CFPreferencesAppSynchronize(d);
    CFRelease(k);
    CFRelease(d);
  }
  std::string CameraPref(const char* key) {
    CFStringRef d = CameraDomain();
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    // Synchronizes first so that values the closing just wrote are seen.
    CFPreferencesAppSynchronize(d);
    CFPropertyListRef v = CFPreferencesCopyAppValue(k, d);
    std::string out;
    // A missing key, or a value that is not a string, yields an empty result. Longer text is cut
    // to 63 characters by the buffer.
    if (v && CFGetTypeID(v) == CFStringGetTypeID()) {
      char text[64] = {};
      CFStringGetCString(static_cast<CFStringRef>(v), text, sizeof text, kCFStringEncodingUTF8);
      out = text;
    }
    if (v) CFRelease(v);
    CFRelease(k);
    CFRelease(d);
    return out;
  }
  // The stderr captured by the last OpenQuietly or Close.
  std::string err_;
};

// The whole opening path on the default colour camera: no alerts, the browser gone, the control
// window placed, titled and shown, the video window hidden, and the menus updated.
TEST_F(Opening, TheDefaultRigOpensItsCameraAndShowsTheControlWindow) {
  Rig({SimDefaultColourPersonality()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  EXPECT_TRUE(ui::Alerts().empty());
  EXPECT_EQ(ui::FindWindow("CameraBrowser"), nullptr);
  EXPECT_EQ(r->mKind, kMyCameraWindowDataKind);
  // Both windows carry the same record as their reference.
  EXPECT_EQ(GetWRefCon(r->mVideoWindow), SRefCon(r));
  Rect b;
  ASSERT_EQ(GetWindowBounds(r->mControlWindow, kWindowContentRgn, &b), noErr);
  // The default frame at (4, 60), 414 by 566, applies when no stored place exists.
  // TheControlWindowsPlaceIsKept shows a stored place replacing it.
  EXPECT_EQ(b.top, 60);
  EXPECT_EQ(b.left, 4);
  EXPECT_EQ(b.right - b.left, 414);
  EXPECT_EQ(b.bottom - b.top, 566);
  EXPECT_TRUE(IsWindowVisible(r->mControlWindow));
  EXPECT_FALSE(IsWindowVisible(r->mVideoWindow));
  EXPECT_EQ(r->mControlWindowShown, 1);
  EXPECT_EQ(ui::WindowTitle(r->mControlWindow), "Sim IIDC Colour 1280 Controls");
  // While a camera is open, Open Camera is disabled and the preferences command is enabled.
  EXPECT_FALSE(ItemEnabled(kMyCameraMenuID, kMyOpenCameraItem));
  EXPECT_TRUE(CommandEnabled(FOUR_CHAR_CODE("pref")));
  EXPECT_TRUE(HMAreHelpTagsDisplayed());
  // The histogram view sits in the placeholder's frame; its plot area inside.
  ASSERT_NE(r->mHistogramView, nullptr);
  ASSERT_NE(r->myCameraHistogramToolboxObjectClassRef, nullptr);
  ControlID hist = {FOUR_CHAR_CODE("HIST"), 0};
  ControlRef placeholder = nullptr;
  ASSERT_EQ(GetControlByID(r->mControlWindow, &hist, &placeholder), noErr);
  Rect p;
  GetControlBounds(placeholder, &p);
  // The plot area is inset by one pixel at the top, left and right and by two at the bottom. A
  // placeholder spanning 100 to 200 vertically gives 101 to 198.
  EXPECT_EQ(r->mHistogramRect.top, p.top + 1);
  EXPECT_EQ(r->mHistogramRect.left, p.left + 1);
  EXPECT_EQ(r->mHistogramRect.bottom, p.bottom - 2);
  EXPECT_EQ(r->mHistogramRect.right, p.right - 1);
  ASSERT_NE(r->mLUT16, nullptr);
  ASSERT_NE(r->mHistogramL, nullptr);
  // Handlers on both windows, the scroll bars hidden with one action.
  EXPECT_NE(r->mPreviewHandlerRef, nullptr);
  EXPECT_NE(r->mControlHandlerRef, nullptr);
  ASSERT_NE(r->mHScrollBar, nullptr);
  EXPECT_FALSE(IsControlVisible(r->mHScrollBar));
  // Both scroll bars share one action procedure, so one live-scroll handler serves either bar.
  EXPECT_EQ(GetControlAction(r->mHScrollBar), GetControlAction(r->mVScrollBar));
  EXPECT_GT(r->mScrollBarThickness, 0);

  Close(r);
  // Closing removes every window, enables Open Camera again and leaves the camera closed.
  EXPECT_TRUE(ui::Windows().empty());
  EXPECT_TRUE(ItemEnabled(kMyCameraMenuID, kMyOpenCameraItem));
  EXPECT_EQ(cameras_[0]->OpenCount(), 0);
  // The class went with the record: the next opening registers it again.
  r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  EXPECT_NE(r->mHistogramView, nullptr);
}

// ---- family table ----

struct FamilyCase {
  // The label names the case in SCOPED_TRACE.
  const char* label;
  std::function<SimCameraPersonality()> camera;
  const char* title;
  // One expected value per family field of the record, in the order the test compares them.
  UInt8 pointGrey, pointGreyBayer, byAbsolute, vendor50A6, bayerSelectable, ubt, longExposure;
  // Compared with mFrostlensModel; only the Frostlens case expects 1.
  UInt32 frostlens;
};

TEST_F(Opening, TheFamilyFollowsTheVendorWordAndTheName) {
  // A case's model name chooses the title. "Unknown Camera" gets the generic "Camera Controls"
  // while keeping the other-vendor flags. The UBT case flips one GUID bit, so its GUID differs
  // from the plain API-201 case.
  const FamilyCase cases[] = {
      {"Point Grey company", SimDefaultColourPersonality, "Sim IIDC Colour 1280 Controls", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Point Grey board 3", SimPointGreyBoardType3Personality, "Sim IIDC Colour 1280 Controls", 1, 1, 0, 0, 0, 0, 0,
       0},
      {"0x000748", [] { return SimVendorPersonality(0x000748, "Sim 748"); }, "Sim 748 Controls", 0, 0, 1, 0, 0, 0, 0,
       0},
      {"0x0050A6", [] { return SimVendorPersonality(0x0050A6, "Sim 50A6"); }, "Sim 50A6 Controls", 0, 0, 1, 1, 0, 0, 0,
       0},
      {"other vendor", [] { return OtherVendor(); }, "Sim Other Controls", 0, 0, 1, 0, 1, 0, 0, 0},
      {"Frostlens", Frostlens, "Frostlens Controls", 0, 0, 0, 0, 0, 1, 1, 1},
      {"UBT list", [] { SimCameraPersonality p = Api201(); p.modelName = "IBOT"; p.guid ^= 0x10; return p; }, "IBOT Controls", 0, 0, 0, 0, 0, 1, 1, 0},
      {"long-exposure list", Api201, "API-201 Controls", 0, 0, 0, 0, 0, 0, 1, 0},
      {"unknown", [] { return OtherVendor("Unknown Camera"); }, "Camera Controls", 0, 0, 1, 0, 1, 0, 0, 0},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.label);
    Rig({c.camera()});
    // Clearing the log after Rig leaves only the opening's writes for the 0xF08 check.
    cameras_[0]->ClearLog();
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    EXPECT_EQ(ui::WindowTitle(r->mControlWindow), c.title);
    EXPECT_EQ(r->mIsPointGrey, c.pointGrey);
    EXPECT_EQ(r->mPointGreyBayer, c.pointGreyBayer);
    EXPECT_EQ(r->mShutterByAbsolute, c.byAbsolute);
    EXPECT_EQ(r->mIsVendor50A6, c.vendor50A6);
    EXPECT_EQ(r->mBayerSelectable, c.bayerSelectable);
    EXPECT_EQ(r->mIsUBTModel, c.ubt);
    EXPECT_EQ(r->mIsLongExposureCamera, c.longExposure);
    EXPECT_EQ(r->mFrostlensModel, c.frostlens);
    if (c.longExposure) {
      // Only long-exposure families are checked here. A Frostlens allows 7 exposure items, the
      // others 6, and both report automatic shutter available.
      EXPECT_EQ(r->mExposureItemLimit, c.frostlens ? 7u : 6u);
      EXPECT_EQ(r->mAutoShutterAvailable, 1);
    }
    const std::vector<Write> f08 = Writes(0, {0xF08});
    // Only the 0x0050A6 vendor gets 0xF08 := 0. Other families that are not long-exposure write
    // nothing there. Long-exposure cameras are left unchecked.
    if (c.vendor50A6) {
      EXPECT_EQ(f08, std::vector<Write>({{0xF08, 0}}));
    } else if (!c.longExposure) {
      EXPECT_TRUE(f08.empty());
    }
    Close(r);
    EXPECT_EQ(cameras_[0]->OpenCount(), 0);
  }
}

// ---- probes ----

TEST_F(Opening, TheFourPinTriggerNeedsBothAlternateSources) {
  // Each case lists the trigger sources the camera offers. Only the case with both 2 and 3 expects
  // the four-pin set.
  struct Case {
    std::vector<UInt32> sources;
    UInt8 fourPin;
  } cases[] = {{{0, 2, 3}, 1}, {{0, 3}, 0}, {{0, 2}, 0}, {{0}, 0}};
  for (const Case& c : cases) {
    // The trace shows the source count, which tells the four cases apart.
    SCOPED_TRACE(c.sources.size());
    Rig({WithTrigger(OtherVendor(), c.sources, {0})});
    // The preferences ask for the alternate pin set whatever the camera takes.
    SetCameraPref("TRIG4PIN", CFSTR("1.000000"));
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    EXPECT_EQ(r->mTrigger4PinAvailable, c.fourPin);
    // Item 5 of the trigger menu is enabled and checked only when the pin set is available. The
    // stored choice alone does not check it.
    EXPECT_EQ(ItemEnabled(kMyCameraTriggerMenuID, 5), c.fourPin == 1);
    EXPECT_EQ(ItemChecked(kMyCameraTriggerMenuID, 5), c.fourPin == 1);
    EXPECT_EQ(r->mTrigger4Pin, c.fourPin);
    // The source is back at 0.
    EXPECT_EQ(cameras_[0]->Peek(0x830) & 0x00E00000u, 0u);
    Close(r);
    // A camera without the pin set clears the stored choice.
    EXPECT_EQ(std::stod(CameraPref("TRIG4PIN")), c.fourPin ? 1.0 : 0.0);
  }
}

TEST_F(Opening, PointGreyPinsComeFromTheGPIOInquiryAndModeOneIsWrittenBack) {
  // gpio goes into 0x1100. The first and third cases differ only in the top bit, and without it
  // the pins are not available even though the rest matches.
  struct Case {
    UInt32 gpio;
    bool modeOne;
    UInt8 fourPin;
  } cases[] = {{0x80040000, true, 1}, {0x80030000, false, 0}, {0x00040000, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpio);
    SimCameraPersonality p = SimDefaultColourPersonality();
    p.registers[0x1100] = c.gpio;
    // 0x4000 is mode 1's bit by the 15 - m rule of WithTrigger.
    p.registers[0x530] = 0x8E808000 | (c.modeOne ? 0x4000 : 0);
    p.registers[0x830] = 0x80000000;
    Rig({p});
    cameras_[0]->ClearLog();
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    EXPECT_EQ(r->mTrigger4PinAvailable, c.fourPin);
    EXPECT_EQ(r->mTriggerMode1Available, c.modeOne ? 1 : 0);
    // The mode written for the probe went back to the mode read first (0).
    std::vector<Write> modes;
    for (const Write& w : Writes(0, {0x830}))
      if (((w.value >> 16) & 0xF) == 1) modes.push_back(w);
    EXPECT_EQ(modes.size(), c.modeOne ? 1u : 0u);
    // Whatever was probed, the register ends in mode 0, the mode read before the probe.
    EXPECT_EQ((cameras_[0]->Peek(0x830) >> 16) & 0xF, 0u);
    Close(r);
  }
}

// Mode 14 sets inquiry bit 1 by WithTrigger's rule. The stored preference asks for 14 in both
// runs, and the camera's inquiry decides.
TEST_F(Opening, TriggerModeFourteenIsOfferedOnlyWhenTheCameraTakesIt) {
  for (bool fourteen : {true, false}) {
    SCOPED_TRACE(fourteen);
    std::vector<UInt32> modes = {0};
    if (fourteen) modes.push_back(14);
    Rig({WithTrigger(OtherVendor(), {0}, modes)});
    // The preferences ask for mode 14 whatever the camera takes.
    SetCameraPref("TRGMD", CFSTR("14.000000"));
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    EXPECT_EQ(r->mTriggerMode14Available, fourteen ? 1 : 0);
    if (fourteen) {
      // Accepted, mode 14 becomes the record's mode and checks item 4. Refused, the mode falls
      // back to 0, and item 4 is unchecked and disabled.
      EXPECT_EQ(r->mTriggerMode, 14u);
      EXPECT_TRUE(ItemChecked(kMyCameraTriggerMenuID, 4));
    } else {
      EXPECT_EQ(r->mTriggerMode, 0u);
      EXPECT_FALSE(ItemChecked(kMyCameraTriggerMenuID, 4));
    }
    EXPECT_EQ(ItemEnabled(kMyCameraTriggerMenuID, 4), fourteen);
    // In both runs item 1 stays checked, item 2 stays enabled and the trigger is reported
    // available.
    EXPECT_TRUE(ItemChecked(kMyCameraTriggerMenuID, 1));
    EXPECT_TRUE(ItemEnabled(kMyCameraTriggerMenuID, 2));
    EXPECT_EQ(r->mTriggerAvailable, 1);
    Close(r);
  }
}

TEST_F(Opening, SoftLongExposuresTakeTheTriggerModesAway) {
  // A Point Grey camera with a trigger: its stored "PGRL" says whether long
  // exposures are timed here through that trigger.
  for (bool timedHere : {false, true}) {
    SCOPED_TRACE(timedHere ? "PGRL 1" : "PGRL 0");
    // Forgetting all preferences keeps the previous iteration's stored values out of this run.
    SkyloomPreferencesForgetAll();
    Rig({SimPointGreyTriggerPersonality()});
    MyDCAMCameraListStruct list{};
    // The domain is named from the ID the driver's camera list reports, so the value lands where
    // the opening reads it.
    ASSERT_EQ(ORXDCAMGetListOfCameras(&list), noErr);
    ASSERT_EQ(list.mCount, 1u);
    char domain[64];
    snprintf(domain, sizeof domain, "com.brindlemoor.SKYLOOM.CameraPrefs%d", int(list.mEntries[0].mCameraID));
    CFStringRef d = CFStringCreateWithCString(nullptr, domain, kCFStringEncodingUTF8);
    CFPreferencesSetAppValue(CFSTR("VERS"), CFSTR("4194319.000000"), d);
    CFPreferencesSetAppValue(CFSTR("PGRL"), timedHere ? CFSTR("1.000000") : CFSTR("0.000000"), d);
    CFPreferencesAppSynchronize(d);
    CFRelease(d);
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    // With PGRL 1 the trigger belongs to long exposures: the record reports no trigger, and
    // trigger items 2 and 3 are disabled. Item 1 stays checked either way.
    EXPECT_EQ(r->mTriggerAvailable, timedHere ? 0 : 1);
    EXPECT_EQ(ItemEnabled(kMyCameraTriggerMenuID, 2), !timedHere);
    EXPECT_EQ(ItemEnabled(kMyCameraTriggerMenuID, 3), !timedHere);
    EXPECT_TRUE(ItemChecked(kMyCameraTriggerMenuID, 1));
    Close(r);
  }
}

TEST_F(Opening, TemperatureIsReadAbsoluteThroughTheRegisterOrNotAtAll) {
  // The absolute value of a feature sits at the block base + 0x10 per feature index + 8.
  // Temperature at 0x52C is index (0x52C - 0x500) / 4 = 11, so base + 0xB8.
  const UInt32 absValue = kSimAbsoluteBlockBase + 0x10 * ((0x52C - 0x500) / 4) + 8;
  struct Case {
    const char* label;
    std::function<SimCameraPersonality()> camera;
    bool failAbsoluteRead;
    // mode is the expected mTemperatureMode: 2 absolute, 1 through the register, 0 none.
    UInt32 mode, settable;
  } cases[] = {
      {"absolute", SimDefaultColourPersonality, false, 2, 1},
      {"absolute read fails", SimDefaultColourPersonality, true, 0, 0},
      {"register",
       [] {
         SimCameraPersonality p = OtherVendor();
         p.registers[0x404] |= kTemperatureFeatureBit;
         // This inquiry and the one of the next case differ in a single bit, and that bit alone
         // decides mTemperatureSettable.
         p.registers[0x52C] = 0x89000FFF;  // read-out, manual
         p.registers[0x82C] = 0x82000000;
         return p;
       },
       false, 1, 1},
      {"register, not settable",
       [] {
         SimCameraPersonality p = OtherVendor();
         p.registers[0x404] |= kTemperatureFeatureBit;
         p.registers[0x52C] = 0x88000FFF;  // read-out only
         p.registers[0x82C] = 0x82000000;
         return p;
       },
       false, 1, 0},
      {"none", [] { return OtherVendor(); }, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig({c.camera()});
    // The read of the absolute value fails once, during the opening. Temperature then counts as
    // absent (mode 0), not as read through the register.
    if (c.failAbsoluteRead) cameras_[0]->FailRegister(absValue, SimAccessKind::Read, kIOReturnNotResponding, 1);
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    EXPECT_EQ(r->mTemperatureMode, c.mode);
    EXPECT_EQ(r->mTemperatureSettable, c.settable);
    // Absolute control stays on only while the absolute value is read.
    if (c.failAbsoluteRead) { EXPECT_EQ(cameras_[0]->Peek(0x82C) & 0x40000000u, 0u); }
    if (c.mode == 2) { EXPECT_NE(cameras_[0]->Peek(0x82C) & 0x40000000u, 0u); }
    // Menu 13: nothing without a temperature; setting and keeping it only
    // when it can be set, the mark of item 2 from the keeping.
    if (c.mode == 0) { EXPECT_FALSE(ItemEnabled(kMyTemperatureMenuID, 3)); }
    if (c.mode != 0) {
      EXPECT_EQ(ItemEnabled(kMyTemperatureMenuID, 1), c.settable == 1);
      EXPECT_EQ(ItemEnabled(kMyTemperatureMenuID, 2), c.settable == 1);
    }
    if (c.mode == 0 || !c.settable) { EXPECT_FALSE(ItemEnabled(kMyTemperatureMenuID, 1)); }
    // Re-running the control window set-up with mMaintainTemperature set must check item 2. The
    // set-up's stderr is captured only to keep it out of the output.
    if (c.settable) {
      EXPECT_FALSE(ItemChecked(kMyTemperatureMenuID, 2));
      r->mMaintainTemperature = 1;
      testing::internal::CaptureStderr();
      ASSERT_EQ(myInitControlWindow(r), noErr);
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ItemChecked(kMyTemperatureMenuID, 2));
    }
    Close(r);
  }
}

// Automatic shutter is found by switching auto on at 0x81C and off again. The first two writes
// carry the auto bit then clear it, and the register ends clear. The record is closed by TearDown.
TEST_F(Opening, TheAutomaticShutterProbeSwitchesAutoOffAgain) {
  Rig({OtherVendor()});
  cameras_[0]->ClearLog();
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  EXPECT_EQ(r->mAutoShutterAvailable, 1);
  std::vector<bool> autoBits;
  for (const Write& w : Writes(0, {0x81C})) autoBits.push_back((w.value & 0x01000000u) != 0);
  ASSERT_GE(autoBits.size(), 2u);
  EXPECT_TRUE(autoBits[0]);
  EXPECT_FALSE(autoBits[1]);
  EXPECT_EQ(cameras_[0]->Peek(0x81C) & 0x01000000u, 0u);
}

// ---- the video-size list ----

namespace {
// Every fixed mode of the list, and Format 7 modes as asked.
SimCameraPersonality AllFixedModes() {
  // Declares three fixed formats in 0x100. Each of the 24 frame-rate registers (0x200, 0x220,
  // 0x240, eight modes each) offers the same two rates, so no mode is dropped for lack of a rate.
  SimCameraPersonality p = OtherVendor("Sim Sizes");
  auto& r = p.registers;
  r[0x100] = 0xE0000000;
  r[0x180] = 1u << 26 | 1u << 25;                        // Format 0 modes 5, 6
  // The two mode masks here give 4 modes each; with the 2 above that is the ten entries expected
  // below.
  r[0x184] = r[0x188] = 1u << 29 | 1u << 26 | 1u << 25 | 1u << 24;  // modes 2, 5, 6, 7
  for (UInt32 base : {0x200u, 0x220u, 0x240u})
    for (UInt32 m = 0; m < 8; m++) r[base + 4 * m] = 0xC0000000;  // 1.875 and 3.75 fps
  return p;
}
void AddFormat7(SimCameraPersonality& p, UInt32 mode, UInt32 codings) {
  // Declares Format 7 in 0x100 and marks the mode at bit 31 - mode of 0x19C; mode 0 is bit 31.
  // Each mode is 640x480 with the given coding mask.
  p.registers[0x100] |= 0x01000000;
  p.registers[0x19C] |= 1u << (31 - mode);
  SimAddFormat7Mode(p, mode, 640, 480, 4, 2, codings, 0, 0);
}
}  // namespace

TEST_F(Opening, FixedModesAreListedInTheirOrder) {
  Rig({AllFixedModes()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // Sizes in ascending order, each with its 8-bit then its 16-bit entry, whatever format they come
  // from.
  const std::vector<std::string> expected = {"640x480 8bit",   "640x480 16bit",  "800x600 8bit",   "800x600 16bit",
                                             "1024x768 8bit",  "1024x768 16bit", "1280x960 8bit",  "1280x960 16bit",
                                             "1600x1200 8bit", "1600x1200 16bit"};
  EXPECT_EQ(SizeItems(r), expected);
  EXPECT_EQ(r->mVideoSizeCount, 10u);
  // Entry 4, "1024x768 8bit", comes from Format 1 mode 5.
  EXPECT_EQ(r->mVideoSizes[4].mFormat, 1u);
  EXPECT_EQ(r->mVideoSizes[4].mMode, 5u);
}

TEST_F(Opening, FormatSevenDepthsTakeThePreferredCodings) {
  struct Case {
    const char* label;
    UInt32 codings;
    std::vector<UInt32> ids;
  } cases[] = {
      {"raw 8, mono 8, raw 16, mono 12", 1u << 31 | 1u << 22 | 1u << 21 | 1u << 20, {9, 11, 10}},
      {"mono 8 only", 1u << 31, {0}},
      {"mono 16 and raw 12", 1u << 26 | 1u << 19, {12, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SimCameraPersonality p = OtherVendor("Sim F7");
    // No fixed formats, so every entry is Format 7.
    p.registers[0x100] = 0;
    AddFormat7(p, 0, c.codings);
    Rig({p});
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    ASSERT_EQ(r->mVideoSizeCount, c.ids.size());
    for (size_t i = 0; i < c.ids.size(); i++) {
      EXPECT_EQ(r->mVideoSizes[i].mColorCoding, c.ids[i]) << i;
      EXPECT_EQ(r->mVideoSizes[i].mFormat, 7u);
      EXPECT_EQ(r->mVideoSizes[i].mRegionAllowed, 1);
    }
    // Format 7 entries end their popup text with " FMT7".
    EXPECT_EQ(SizeItems(r)[0].substr(SizeItems(r)[0].size() - 5), " FMT7");
    Close(r);
  }
}

TEST_F(Opening, AModeReportingAZeroUnitIsNotRegionAdjustable) {
  // Mode 1 reports a zero unit height once: to the size list's inquiry,
  // which comes after mode 0 was programmed; the programming of mode 1
  // itself reads the true units.
  SimCameraPersonality p = OtherVendor("Sim F7 units");
  p.registers[0x100] = 0;
  AddFormat7(p, 0, 1u << 31);
  AddFormat7(p, 1, 1u << 31);
  Rig({p});
  // A shared counter so both hooks see the same state. Any write into mode 0's register block arms
  // it. The first read of mode 1's unit register after that clears the low half once and spends
  // it.
  auto armed = std::make_shared<int>(0);  // 0 waiting, 1 armed, 2 spent
  const UInt32 block0 = kSimFormat7BlockBase, block1 = kSimFormat7BlockBase + 0x100;
  cameras_[0]->AddWriteHook(block0, block0 + 0xFC, [armed](SimCamera&, UInt32, UInt32) {
    if (*armed == 0) *armed = 1;
    return true;
  });
  cameras_[0]->AddReadHook(block1 + 0x04, block1 + 0x04, [armed](SimCamera&, UInt32, UInt32* v) {
    // Reads before mode 0 is programmed, and every read after the first armed one, see the true
    // value.
    if (*armed != 1) return;
    *armed = 2;
    *v &= 0xFFFF0000u;
  });
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // Spent means the altered read really happened. The mode still enters the list, but with
  // mRegionAllowed 0 instead of 1.
  ASSERT_EQ(*armed, 2);
  ASSERT_EQ(r->mVideoSizeCount, 2u);
  EXPECT_EQ(r->mVideoSizes[0].mMode, 0u);
  EXPECT_EQ(r->mVideoSizes[0].mRegionAllowed, 1);
  EXPECT_EQ(r->mVideoSizes[1].mMode, 1u);
  EXPECT_EQ(r->mVideoSizes[1].mRegionAllowed, 0);
}

TEST_F(Opening, TheListStopsAtOneHundredEntries) {
  SimCameraPersonality p = AllFixedModes();
  // Every mode 0 to 31 offers three codings, more than the table holds.
  for (UInt32 mode = 0; mode < 32; mode++) AddFormat7(p, mode, 1u << 22 | 1u << 21 | 1u << 19);
  Rig({p});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // Ten fixed modes, then Format 7 modes 0 to 29 (three depths each): the
  // last one starts at 97 entries and fills the table.
  EXPECT_EQ(r->mVideoSizeCount, 100u);
  EXPECT_EQ(SizeItems(r).size(), 100u);
  EXPECT_EQ(r->mVideoSizes[99].mMode, 29u);
}

// ---- set-up register writes ----

TEST_F(Opening, TheFrostlensIrisRegistersAreRewrittenBehindTheWriteEnableCode) {
  // The driver's write-enable code must match the one the simulated EEPROM accepts, or the rewrite
  // below would be refused.
  EXPECT_EQ(kMyEEPROMWriteEnableCode, kSimEEPROMWriteEnableCode);
  Rig({Frostlens()});
  cameras_[0]->ClearLog();
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // The saved fields hold the iris inquiry and control as read before the rewrite.
  EXPECT_EQ(r->mSavedIrisInquiry, 0x890000FFu);
  EXPECT_EQ(r->mSavedIrisControl, 0x82000000u);
  const std::vector<Write> expected = {{0xF00, kMyEEPROMWriteEnableCode},
                                       {0x524, 0x89001004},
                                       {0x824, 0x82001004},
                                       {0xF00, 0},
                                       {0xF1C, 0x10601}};
  std::vector<Write> got = Writes(0, {0xF00, 0x524, 0x824, 0xF1C});
  // Only the first five matching writes are compared, so later writes to these offsets do not
  // matter. A shorter log still fails.
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(cameras_[0]->Peek(0x524), 0x89001004u);  // the EEPROM took it
}

TEST_F(Opening, AFailedIrisReadLeavesTheEEPROMAlone) {
  // The driver reads the iris inquiry each time it opens the camera (for
  // the browser, then for the opening): the set-up's read of 0x524 is the
  // third, its read of 0x824 the first.
  struct Case {
    UInt32 offset;
    // readsBefore 2 lets the hook count two good reads and arm a one-time failure on the second,
    // so the third read fails. 0 fails the first read directly.
    int readsBefore;
    const char* printed;
  } cases[] = {{0x524, 2, "++++++ IR_INQ Failed"}, {0x824, 0, "++++++ IR Failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Rig({Frostlens()});
    if (c.readsBefore == 0) {
      cameras_[0]->FailRegister(c.offset, SimAccessKind::Read, kIOReturnNotResponding, 1);
    } else {
      auto reads = std::make_shared<int>(0);
      cameras_[0]->AddReadHook(c.offset, c.offset, [reads, c](SimCamera& cam, UInt32, UInt32*) {
        if (++*reads == c.readsBefore) cam.FailRegister(c.offset, SimAccessKind::Read, kIOReturnNotResponding, 1);
      });
    }
    cameras_[0]->ClearLog();
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    // A failed read records kMyIrisReadFailed and prints its step's line. No enable code and no
    // inquiry rewrite reach the camera. The 0xF1C write still comes first.
    EXPECT_EQ(r->mSavedIrisInquiry, kMyIrisReadFailed);
    EXPECT_NE(err_.find(c.printed), std::string::npos) << err_;
    EXPECT_TRUE(Writes(0, {0xF00, 0x524}).empty());
    EXPECT_EQ(Writes(0, {0xF1C}).front(), (Write{0xF1C, 0x10601}));
    // Nor does the closing write it.
    cameras_[0]->ClearLog();
    Close(r);
    EXPECT_TRUE(Writes(0, {0xF00, 0x524}).empty());
  }
}

TEST_F(Opening, PointGreyShutterControlGetsTheExtendedBits) {
  for (bool board3 : {false, true}) {
    SCOPED_TRACE(board3);
    Rig({board3 ? SimPointGreyBoardType3Personality() : SimDefaultColourPersonality()});
    // The register's value before opening. The write must OR the family's bits into it rather than
    // replace it.
    const UInt32 before = cameras_[0]->Peek(0x81C);
    cameras_[0]->ClearLog();
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    // Board type 3 adds more bits than the other Point Grey cameras.
    const UInt32 bits = board3 ? 0x40FFA000u : 0x40000000u;
    bool found = false;
    for (const Write& w : Writes(0, {0x81C})) found = found || w.value == (before | bits);
    EXPECT_TRUE(found);
    Close(r);
  }
}

TEST_F(Opening, GammaGoesToUnityOrOffWhenItsValueIsRefused) {
  // Gamma at 0x518 is index 6, so its absolute value is at base + 0x60 + 8 = base + 0x68, as
  // asserted below.
  const UInt32 absValue = kSimAbsoluteBlockBase + 0x10 * ((0x518 - 0x500) / 4) + 8;
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    SimCameraPersonality p = OtherVendor("Sim Gamma");
    p.registers[0x404] |= 0x02000000;  // gamma
    p.registers[0x518] = 0xCD0003FF;   // absolute, on/off, manual
    p.registers[0x818] = 0x80000001;
    // 0x718 points the feature's absolute entry at slot 6 of the absolute block.
    p.registers[0x718] = SimQuadletOffsetFor(p.commandBase, kSimAbsoluteBlockBase + 0x10 * 6);
    p.registers[kSimAbsoluteBlockBase + 0x60] = SimFloatBits(0.5f);
    p.registers[kSimAbsoluteBlockBase + 0x64] = SimFloatBits(4.0f);
    p.registers[kSimAbsoluteBlockBase + 0x68] = SimFloatBits(2.2f);
    Rig({p});
    ASSERT_EQ(absValue, kSimAbsoluteBlockBase + 0x68);
    // Refuses every write of the absolute gamma value.
    if (refuse) cameras_[0]->FailRegister(absValue, SimAccessKind::Write, kIOReturnNotResponding);
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    const UInt32 control = cameras_[0]->Peek(0x818);
    // Accepted, gamma is left on in absolute mode at 1.0. Refused, both the on bit and the
    // absolute bit of 0x818 end off, and the failure is printed.
    EXPECT_EQ((control & 0x02000000u) != 0, !refuse);  // on
    EXPECT_EQ((control & 0x40000000u) != 0, !refuse);  // absolute
    if (!refuse) { EXPECT_EQ(cameras_[0]->Peek(absValue), SimFloatBits(1.0f)); }
    if (refuse) { EXPECT_NE(err_.find("mySetGammaToUnity Setting Gamma to 1.0 failed"), std::string::npos); }
    Close(r);
  }
}

// ---- failures ----

struct FailureCase {
  const char* label;
  // Runs after Rig, so it can hook the rigged camera or change the nib.
  std::function<void(Opening*)> arrange;
  const char* printed = nullptr;  // a diagnostic that shows the step failed
  bool openRefused = false;       // the opening's own open of the camera failed
};

namespace {
// The browser opens and checks the camera before the opening does: these
// faults take effect once the browser's driver open has read the format
// inquiry (0x100), which each open reads once.
void FailTheSecondOpen(SimCamera& cam) {
  // Counts reads of 0x100. The first is the browser's driver open, and at that read the next
  // FWOpen is set to fail, which is the opening's own open.
  auto reads = std::make_shared<int>(0);
  cam.AddReadHook(0x100, 0x100, [reads](SimCamera& c, UInt32, UInt32*) {
    if (++*reads == 1) c.FailOp(SimOp::FWOpen, kIOReturnNotOpen);
  });
}
void OfferNoModeTheSecondTime(SimCamera& cam) {
  auto reads = std::make_shared<int>(0);
  cam.AddReadHook(0x100, 0x100, [reads](SimCamera&, UInt32, UInt32* v) {
    // The second read, the opening's, reports no format, so no usable mode is found.
    if (++*reads == 2) *v = 0;
  });
}
}  // namespace

TEST_F(Opening, EveryFailingStepLeavesNothingBehind) {
  // Each case makes one step of the opening fail. After it the record, windows, camera open, text
  // styles and menu must all be as before.
  const FailureCase cases[] = {
      {"record memory", [](Opening*) { SkyloomFailAllocationAfter(0); }},
      // After the record and the first text style: the second style, so the first is given back.
      {"style", [](Opening*) { SkyloomFailAllocationAfter(2); }},
      {"class", [](Opening*) { ui::InjectFailure("HIObjectRegisterSubclass", paramErr); }},
      {"nib", [](Opening*) { ui::InjectFailure("CreateNibReference", -43); }},
      {"video window", [](Opening*) { ui::InjectFailure("CreateWindowFromNib", -43); }},
      {"control window", [](Opening*) { ui::InjectFailureAt("CreateWindowFromNib", -43, 2); }},
      {"open null", [](Opening* t) { FailTheSecondOpen(t->Cam()); }, nullptr, true},
      {"no usable mode", [](Opening* t) { OfferNoModeTheSecondTime(t->Cam()); },
       "Camera does not support neccessary Mono or Color modes"},
      {"handler", [](Opening*) { ui::InjectFailure("InstallEventHandler", paramErr); }},
      {"view", [](Opening*) { ui::InjectFailure("HIObjectCreate", paramErr); }},
      {"no 'VISZ'", [](Opening* t) { t->NibWithout("'VISZ' 0"); }},
      {"no 'FRAM'", [](Opening* t) { t->NibWithout("'FRAM' 0"); }},
      {"size selection",
       [](Opening* t) { t->Cam().FailRegister(0x608, SimAccessKind::Write, kIOReturnNotResponding); }},
  };
  // Every case runs twice: automatic openings show no alert, and manual ones show exactly one.
  for (UInt32 automatic : {1u, 0u}) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (automatic ? " automatic" : " manual"));
      // The model, nib, menu bar and rig are rebuilt for every case, because a case may have
      // removed a control from the nib or left an injected failure behind.
      ui::ResetModel();
      LinkFreshNib();
      MenuBar();
      Rig({SimDefaultColourPersonality()});
      // Counted after Rig and before the arrangement, so styles made by the failing opening must
      // all be given back.
      const long styles = SkyloomATSULiveObjectCount();
      c.arrange(this);
      {
        ui::ScriptedUser user;
        // Only the manual run raises an alert, so only then is an answer queued.
        if (!automatic) user.AnswerAlert();
        testing::internal::CaptureStderr();
        myFindAndOpenCamera(automatic);
        err_ = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(user.Errors().empty());
      }
      // Allocation failures are switched off before the checks, so the checks' own allocations
      // succeed.
      SkyloomFailAllocationAfter(-1);
      EXPECT_EQ(Record(), nullptr);
      if (c.printed) { EXPECT_NE(err_.find(c.printed), std::string::npos) << err_; }
      if (c.openRefused) {
        std::vector<IOReturn> opens;
        for (const SimLogEntry& e : cameras_[0]->Log())
          if (e.kind == SimLogKind::Open) opens.push_back(e.status);
        ASSERT_GE(opens.size(), 2u);
        // The browser's open succeeded and the opening's, the last one logged, was refused.
        EXPECT_EQ(opens[opens.size() - 2], kIOReturnSuccess);  // the browser's
        EXPECT_NE(opens.back(), kIOReturnSuccess);
      }
      EXPECT_TRUE(ui::Windows().empty()) << ui::DescribeModel();
      EXPECT_EQ(cameras_[0]->OpenCount(), 0);
      EXPECT_EQ(SkyloomATSULiveObjectCount(), styles);
      EXPECT_TRUE(ItemEnabled(kMyCameraMenuID, kMyOpenCameraItem));
      if (automatic) {
        EXPECT_TRUE(ui::Alerts().empty());
      } else {
        ASSERT_EQ(ui::Alerts().size(), 1u);
        EXPECT_EQ(ui::Alerts()[0].title, "OSX Err");
        // Whatever step failed, the manual alert carries the same message.
        EXPECT_EQ(ui::Alerts()[0].message, "myCreateCameraWindows - Camera Access Failed\n");
      }
    }
  }
}

TEST_F(Opening, EveryFailingAllocationLeavesNothingBehind) {
  Rig({SimDefaultColourPersonality()});
  bool opened = false;
  // k is the allocation count SkyloomFailAllocationAfter is given, raised one at a time until an
  // opening gets through. Every refused one must leave no window and no open camera. 400 bounds
  // the loop, and `opened` shows the opening needed fewer.
  for (long k = 0; k < 400 && !opened; k++) {
    SCOPED_TRACE(k);
    SkyloomFailAllocationAfter(k);
    MyCameraWindowDataStruct* r = OpenQuietly();
    SkyloomFailAllocationAfter(-1);
    if (r) {
      opened = true;
      Close(r);
    } else {
      EXPECT_TRUE(ui::Windows().empty());
      EXPECT_EQ(cameras_[0]->OpenCount(), 0);
    }
  }
  EXPECT_TRUE(opened);
}

TEST_F(Opening, AClassAlreadyRegisteredOpensWithoutAHistogramView) {
  Rig({SimDefaultColourPersonality()});
  HIObjectClassRef other = nullptr;
  // Registering the histogram class first makes the opening's own registration fail. The opening
  // goes on without a histogram view or class.
  ASSERT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.camera.histogram"), kHIViewClassID, 0,
                                     myControlWindowEventHandler, 0, nullptr, nullptr, &other),
            noErr);
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  EXPECT_EQ(r->mHistogramView, nullptr);
  EXPECT_EQ(r->myCameraHistogramToolboxObjectClassRef, nullptr);
  Close(r);
  // Unregistered so later tests can register the class again.
  HIObjectUnregisterClass(other);
}

// ---- the browser's outcomes ----

TEST_F(Opening, WithoutACameraOnlyAManualOpeningSaysSo) {
  // With no camera, the automatic opening shows nothing, and the manual one shows the no-camera
  // alert.
  Rig({});
  myFindAndOpenCamera(1);
  EXPECT_TRUE(ui::Alerts().empty());
  {
    ui::ScriptedUser user;
    user.AnswerAlert();
    myFindAndOpenCamera(0);
  }
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].title, "USRER");  // the keys: this test has no strings table
  EXPECT_EQ(ui::Alerts()[0].message, "NOCAMERA");
  // A camera that cannot be used is the same to the user.
  SimCameraPersonality unusable = OtherVendor();
  // A format inquiry of 0 leaves the camera no usable mode.
  unusable.registers[0x100] = 0;
  Rig({unusable});
  {
    ui::ScriptedUser user;
    user.AnswerAlert();
    myFindAndOpenCamera(0);
  }
  ASSERT_EQ(ui::Alerts().size(), 2u);
  EXPECT_EQ(ui::Alerts()[1].message, "NOCAMERA");
}

TEST_F(Opening, CancellingTheBrowserOpensNothingAndSaysNothing) {
  Rig({SimDefaultColourPersonality(), OtherVendor()});
  {
    ui::ScriptedUser user;
    // Cancel leaves no record, no window and no alert.
    user.ClickCancel("CameraBrowser");
    myFindAndOpenCamera(0);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(Record(), nullptr);
  EXPECT_TRUE(ui::Alerts().empty());
  EXPECT_TRUE(ui::Windows().empty());
  // OK takes the camera chosen.
  {
    ui::ScriptedUser user;
    // Item 2 of the 'CAMR' list is the second rigged camera, "Sim Other".
    user.ChooseItem(FOUR_CHAR_CODE("CAMR"), 0, 2, "CameraBrowser").ClickOK("CameraBrowser");
    myFindAndOpenCamera(0);
    EXPECT_TRUE(user.Errors().empty());
  }
  ASSERT_NE(Record(), nullptr);
  EXPECT_STREQ(Record()->mProperties.mName, "Sim Other");
}

TEST_F(Opening, OtherBrowserErrorsAreShownWithTheirNumber) {
  Rig({SimDefaultColourPersonality(), OtherVendor()});
  // The browser's nib cannot be opened. A manual opening shows the error number with its text.
  ui::InjectFailure("CreateNibReference", -43);
  {
    ui::ScriptedUser user;
    user.AnswerAlert();
    myFindAndOpenCamera(0);
  }
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].title, "OSX Err");
  EXPECT_EQ(ui::Alerts()[0].message, "myBrowseCameras Failed with Err -43 (the file or folder does not exist)\n");
  ui::InjectFailure("CreateNibReference", -43);
  // The same failure in an automatic opening adds no alert, so the count stays 1.
  myFindAndOpenCamera(1);
  EXPECT_EQ(ui::Alerts().size(), 1u);
}

// ---- the settings-slot menu ----

TEST_F(Opening, TheSlotMenuShowsTheNamedSlots) {
  // Named is the number of settings slots given a menu name, from none to 20.
  for (UInt32 named : {0u, 5u, 20u}) {
    SCOPED_TRACE(named);
    for (UInt32 slot = 0; slot < kMyCameraSettingsSlots; slot++) {
      CFStringRef domain = myCreateCameraSettingsDomain(slot);
      // Slots below named get "Jupiter". A null value removes MENUNAME from the other slots, so no
      // name is left over from the previous iteration.
      CFPreferencesSetAppValue(CFSTR("MENUNAME"), slot < named ? CFSTR("Jupiter") : nullptr, domain);
      CFPreferencesAppSynchronize(domain);
      CFRelease(domain);
    }
    Rig({SimDefaultColourPersonality()});
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    MenuRef m = GetMenuRef(kMyCameraSettingsMenuID);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(r->mSavedSlotCount, SInt32(named));
    for (UInt32 slot = 0; slot < kMyCameraSettingsSlots; slot++) {
      char none[16];
      snprintf(none, sizeof none, "None %02u", slot + 1);
      // Slot s is item s + 4. An unnamed slot reads "None" and its 1-based number in two digits
      // (slot 0 is "None 01") and is disabled.
      EXPECT_EQ(ui::MenuItemText(m, MenuItemIndex(slot + 4)), slot < named ? "Jupiter" : none) << slot;
      EXPECT_EQ(IsMenuItemEnabled(m, MenuItemIndex(slot + 4)), slot < named) << slot;
    }
    // Item 1 is enabled while fewer than 20 slots are named, and item 2 only when at least one is.
    EXPECT_EQ(IsMenuItemEnabled(m, 1), named < 20);
    EXPECT_EQ(IsMenuItemEnabled(m, 2), named > 0);
    Close(r);
  }
}

// ---- closing ----

TEST_F(Opening, ClosingALongExposureCameraRestoresItsRegistersAndClosesItLast) {
  // Each long-exposure family with the iris inquiry and control values its closing writes back.
  struct Case {
    std::function<SimCameraPersonality()> camera;
    UInt32 inquiry, control;
  } cases[] = {{Frostlens, 0x89001004, 0x82001004}, {Api201, 0x09004004, 0x90000004}};
  for (const Case& c : cases) {
    Rig({c.camera()});
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    // Cleared after opening, so only the closing's writes are compared.
    cameras_[0]->ClearLog();
    Close(r);
    const std::vector<Write> eeprom = Writes(0, {0xF00, 0x524, 0x824});
    const std::vector<Write> expected = {
        {0xF00, kMyEEPROMWriteEnableCode}, {0x524, c.inquiry}, {0x824, c.control}, {0xF00, 0}};
    // The EEPROM writes come in this exact order: enable, inquiry, control, disable.
    EXPECT_EQ(eeprom, expected);
    const std::vector<Write> all = Writes(0);
    ASSERT_FALSE(all.empty());
    // The last accepted write of the closing is 0x610 := 0, after all the others.
    EXPECT_EQ(all.back(), (Write{0x610, 0}));
    EXPECT_EQ(cameras_[0]->OpenCount(), 0);
    EXPECT_TRUE(ui::Windows().empty());
  }
}

TEST_F(Opening, ClosingSwitchesAbsoluteShutterControlOff) {
  // A camera of a vendor whose shutter is set by absolute value.
  auto byAbsolute = [] {
    SimCameraPersonality p = SimVendorPersonality(0x000748, "Sim 748 absolute");
    // Bit 30 of the shutter inquiry offers absolute control, and 0x71C points at slot 7 of the
    // absolute block (base + 0x70).
    p.registers[0x51C] |= 0x40000000;
    p.registers[0x71C] = SimQuadletOffsetFor(p.commandBase, kSimAbsoluteBlockBase + 0x10 * 7);
    p.registers[kSimAbsoluteBlockBase + 0x70] = SimFloatBits(0.0001f);
    p.registers[kSimAbsoluteBlockBase + 0x74] = SimFloatBits(10.0f);
    p.registers[kSimAbsoluteBlockBase + 0x78] = SimFloatBits(0.01f);
    return p;
  };
  // Point Grey cameras leave the shutter free of the frame rate while open
  // and give it back (0x83C's on bit); the others switch the shutter's
  // absolute control (0x81C bit 30) off.
  struct Case {
    const char* label;
    std::function<SimCameraPersonality()> camera;
    UInt32 offset, bit;
    bool setWhenOff;
  } cases[] = {{"Point Grey", SimDefaultColourPersonality, 0x83C, 0x02000000, true},
               {"by absolute value", byAbsolute, 0x81C, 0x40000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig({c.camera()});
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << err_;
    ASSERT_EQ(r->mAbsoluteShutter, 1);
    // Only the absolute-value camera has the bit checked while open: bit 30 of 0x81C is on.
    if (!c.setWhenOff) { EXPECT_NE(cameras_[0]->Peek(c.offset) & c.bit, 0u); }
    cameras_[0]->ClearLog();
    Close(r);
    const std::vector<Write> writes = Writes(0, {c.offset});
    ASSERT_FALSE(writes.empty());
    // The closing's last write to the offset decides the final state: the 0x83C bit set for Point
    // Grey, and the 0x81C bit cleared for the other.
    EXPECT_EQ((writes.back().value & c.bit) != 0, c.setWhenOff);
    EXPECT_EQ((cameras_[0]->Peek(c.offset) & c.bit) != 0, c.setWhenOff);
  }
}

TEST_F(Opening, ClosingEndsScopeControlBeforeItStopsVideo) {
  Rig({SimDefaultColourPersonality()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // Stepped clock and bus, so video runs deterministically until the close stops it.
  cameras_[0]->Stream().SetClock(SimClock::Stepped);
  SkyloomFireWireBusSetStepped(true);
  ASSERT_EQ(myStartCamera(r, r->mFormat, r->mMode, r->mFrameRate), noErr);
  // An open scope-control run without a mount or window of its own.
  r->mpMCBSPtr = static_cast<MCBS*>(calloc(1, sizeof(MCBS)));
  r->mScopeControlOpen = 1;
  // When the transmission stops, scope control must already be over.
  std::vector<bool> scopeOpenAtStop;
  // Each write of 0 to 0x614 stops transmission. The hook records whether the scope-control
  // pointer was still set at that moment.
  cameras_[0]->AddWriteHook(0x614, 0x614, [&scopeOpenAtStop, r](SimCamera&, UInt32, UInt32 value) {
    if (value == 0) scopeOpenAtStop.push_back(r->mpMCBSPtr != nullptr);
    return true;
  });
  Close(r);
  SkyloomFireWireBusSetStepped(false);
  ASSERT_FALSE(scopeOpenAtStop.empty());
  // Every stop must see the pointer already null, so scope control ends before video stops.
  EXPECT_EQ(std::count(scopeOpenAtStop.begin(), scopeOpenAtStop.end(), true), 0);
  EXPECT_EQ(cameras_[0]->OpenCount(), 0);
}

TEST_F(Opening, ClosingWritesTheCameraPreferencesOnce) {
  Rig({SimDefaultColourPersonality()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // Every write fails, so each one shows its alert.
  SkyloomFailPreferenceWrites(100);
  {
    ui::ScriptedUser user;
    user.AnswerAlert();
    Close(r);
  }
  SkyloomFailPreferenceWrites(0);
  size_t writes = 0;
  // Exactly one failure alert means the closing wrote the camera preferences once.
  for (const auto& a : ui::Alerts()) writes += a.message == "PREFWRITEFAILERR";
  EXPECT_EQ(writes, 1u);
  EXPECT_TRUE(ui::Windows().empty());
}

TEST_F(Opening, TheControlWindowsPlaceIsKeptForTheNextOpening) {
  Rig({SimDefaultColourPersonality()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  // The place and size set here must come back at the next opening instead of the default frame.
  MoveWindow(r->mControlWindow, 120, 90, false);
  SizeWindow(r->mControlWindow, 414, 300, false);
  Close(r);
  r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  Rect b;
  ASSERT_EQ(GetWindowBounds(r->mControlWindow, kWindowContentRgn, &b), noErr);
  EXPECT_EQ(b.left, 120);
  EXPECT_EQ(b.top, 90);
  EXPECT_EQ(b.bottom - b.top, 300);
  EXPECT_EQ(b.right - b.left, 414);
}

TEST_F(Opening, ClosingLeavesTheCameraOpenWhileTheLongExposureThreadIsInsideIt) {
  Rig({SimPointGreyTriggerPersonality()});
  MyCameraWindowDataStruct* r = OpenQuietly();
  ASSERT_NE(r, nullptr) << err_;
  ASSERT_EQ(r->mIsPointGrey, 1);
  // An hour's exposure by the trigger scheme, due at once: the thread's first
  // write (the shutter opening) is held inside the bus.
  r->mPGRLongExposureOn = 1;
  r->mFirstRateItem = 1;
  r->mExposureMS = 3600000.0;
  r->mLongExposure = 1;
  r->mLongExpFrameDone = 1;
  r->mExposureStartTime = r->mCountdownTime = SkyloomMicroseconds();
  // Limits how long a stop waits for the thread, so the close gives up instead of blocking.
  mySetLongExposureStopPolls(5);
  // The thread's first write is held inside the simulated bus. WaitUntilHeld returns once that is
  // so.
  cameras_[0]->HoldNextAccess(SimAccessKind::Write);
  ASSERT_EQ(myInstallLongExposureTimer(r, 3600000.0), 0);
  ASSERT_TRUE(cameras_[0]->WaitUntilHeld());

  // The close's stop cannot see the thread leave: the windows go, the camera
  // stays open under the thread and the record stays allocated.
  Close(r);
  EXPECT_NE(err_.find("the camera is left open"), std::string::npos) << err_;
  EXPECT_TRUE(ui::Windows().empty());
  EXPECT_TRUE(ItemEnabled(kMyCameraMenuID, kMyOpenCameraItem));
  // The close leaves one open camera and keeps the record, which the thread still holds, and marks
  // the close deferred.
  EXPECT_EQ(cameras_[0]->OpenCount(), 1);
  EXPECT_TRUE(myLongExposureThreadHoldsRecord(r));
  EXPECT_EQ(r->mCloseDeferred, 1);
  // A close while the thread still holds on changes nothing.
  Close(r);
  EXPECT_EQ(cameras_[0]->OpenCount(), 1);

  // Released, the thread finishes its write through the open camera (a freed
  // one would be a use after free) and leaves; the next close finishes.
  cameras_[0]->ReleaseHeldAccess();
  // Waits for the thread to let go, up to 10,000 × 1 ms, about ten seconds.
  for (int i = 0; i < 10000 && myLongExposureThreadHoldsRecord(r); i++) usleep(1000);
  ASSERT_FALSE(myLongExposureThreadHoldsRecord(r));
  // The held write completed through the still-open camera before the thread left.
  EXPECT_EQ(cameras_[0]->Peek(0x1120), 0x80010000u);
  // The deferred close now finishes and closes the camera.
  Close(r);
  EXPECT_EQ(cameras_[0]->OpenCount(), 0);
  mySetLongExposureStopPolls(0);
}

TEST_F(Opening, ClosingWithoutARecordOnlyResetsTheCameraMenu) {
  MenuRef camera = GetMenuRef(kMyCameraMenuID);
  DisableMenuItem(camera, kMyOpenCameraItem);
  // Item 3 is enabled first, so that the null close visibly disables it.
  EnableMenuItem(camera, 3);
  myCloseCameraWindows(nullptr);
  EXPECT_TRUE(IsMenuItemEnabled(camera, kMyOpenCameraItem));
  // A null record only resets the Camera menu: Open Camera and the settings item enabled, and
  // these camera items disabled.
  for (MenuItemIndex i : {3, 4, 10, 12, 15, 16, 21}) EXPECT_FALSE(IsMenuItemEnabled(camera, i)) << i;
  EXPECT_TRUE(IsMenuItemEnabled(camera, kMyCameraSettingsItem));
}

TEST_F(Opening, RepeatedOpeningAndClosingLeavesNothingBehind) {
  // A TSan build opens a camera some fifty times slower: five cycles there.
#if defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 5;
#else
  // The cycle count that catches leaks which grow by one per open and close.
  constexpr int kCycles = 100;
#endif
  Rig({SimDefaultColourPersonality()});
  // Speeds up the camera's waits twentyfold so the cycles stay short.
  const FasterTime faster(20.0);  // the camera's pauses between steps
  // Counted after Rig, so only objects made by the cycles count.
  const long styles = SkyloomATSULiveObjectCount();
  const long handles = SkyloomLiveHandleCount();
  for (int i = 0; i < kCycles; i++) {
    MyCameraWindowDataStruct* r = OpenQuietly();
    ASSERT_NE(r, nullptr) << i << err_;
    Close(r);
    ASSERT_TRUE(ui::Windows().empty()) << i;
  }
  // After all cycles, no text style or handle may remain, and the camera must be closed.
  EXPECT_EQ(SkyloomATSULiveObjectCount(), styles);
  EXPECT_EQ(SkyloomLiveHandleCount(), handles);
  EXPECT_EQ(cameras_[0]->OpenCount(), 0);
}
