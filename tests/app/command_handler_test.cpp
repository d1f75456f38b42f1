// The application's menu commands: the dispatch table, the camera commands
// that act on the record themselves ('REST', 'MOBR', the temperature
// toggles), the about box and quitting with a camera open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/AboutAndHelp.h"
#include "app/CameraPrefs.h"
#include "app/CommandHandler.h"
#include "image_windows/ImageWindowRecord.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coregraphics/CGImage.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/simcamera/SimCamera.h"
#include "tests/app/DisplayTimerHarness.h"
#include "tests/support/UiFixture.h"

namespace {

namespace ui = skyloom::ui;

// ---- spies for every routine the commands reach ----
struct SpyCall {
  // Name the routine's spy logs; the table test compares it with Route::routine, so each spy must
  // log exactly the routine's own name.
  std::string name;
  double arg = -1;  // the numeric argument, -1 when there is none
  // The pointer arguments in call order (a window, a record, a camera handle or a slot count).
  // They are only compared by address with the fixture's objects and never read through.
  const void* p0 = nullptr;
  const void* p1 = nullptr;
  double extra[2] = {0, 0};  // 'MTEM': the mode and the flag
};
// A global because the spies are captureless lambdas stored in the routine table. It is cleared in
// SetUp and before each command, so index 0 is the command's first logged call.
std::vector<SpyCall> gSpyLog;

// Appends one call with `extra` zeroed; the setMaintainTemperature spy fills `extra` afterwards
// through back().
void Log(const char* name, double arg = -1, const void* p0 = nullptr, const void* p1 = nullptr) {
  gSpyLog.push_back(SpyCall{name, arg, p0, p1, {0, 0}});
}

// Every routine in the returned table only logs, so commands can be dispatched without a camera or
// dialogs. Routines that return a status return noErr, so the handler continues as it would on
// success. Each spy logs the argument that Route::arg names, for example the zoom item index or
// the settings slot.
MyCommandRoutines Spies() {
  MyCommandRoutines s;
  s.findAndOpenCamera = [](UInt32 a) { Log("findAndOpenCamera", a); };
  s.doPreferences = [] { Log("doPreferences"); };
  s.showAboutBox = [] { Log("showAboutBox"); };
  s.recursiveCloseWindow = [](WindowRef w) { Log("recursiveCloseWindow", -1, w); };
  s.quitApplicationEventLoop = [] { Log("quitApplicationEventLoop"); };
  s.openHelpDocument = [] { Log("openHelpDocument"); return OSStatus(noErr); };
  s.changeZoomMenuItem = [](WindowRef w, SInt16 i) { Log("changeZoomMenuItem", i, w); };
  s.changeImageAlignMenuItem = [](WindowRef w, UInt32 m) { Log("changeImageAlignMenuItem", m, w); };
  s.doPleezWait = [](MyCameraWindowDataStruct* r, UInt32 m) { Log("doPleezWait", m, r); };
  s.startControlLXScope = [](MyCameraWindowDataStruct* r) { Log("startControlLXScope", -1, r); return OSStatus(noErr); };
  s.getUserSoftROISettings = [] { Log("getUserSoftROISettings"); };
  s.getUserHardROISettings = [] { Log("getUserHardROISettings"); };
  s.changeCameraTriggerMenuItem = [](WindowRef w, UInt32 i) { Log("changeCameraTriggerMenuItem", i, w); };
  s.changeTriggerPins = [](WindowRef w) { Log("changeTriggerPins", -1, w); };
  s.installTemperatureTimer = [](MyCameraWindowDataStruct* r) { Log("installTemperatureTimer", -1, r); return OSStatus(noErr); };
  s.removeTemperatureTimer = [](MyCameraWindowDataStruct* r) { Log("removeTemperatureTimer", -1, r); };
  // Logs the target in kelvin as `arg` and the handle as p0, then stores the mode and the on flag
  // in `extra`. That way the temperature test can check all four arguments of one call.
  s.setMaintainTemperature = [](MyDCAMCameraStruct* h, UInt32 mode, double kelvin, UInt8 on) {
    Log("setMaintainTemperature", kelvin, h);
    gSpyLog.back().extra[0] = mode;
    gSpyLog.back().extra[1] = on;
    return OSStatus(noErr);
  };
  s.getMaintainTemperatureGUI = [](MyCameraWindowDataStruct* r) { Log("getMaintainTemperatureGUI", -1, r); return OSStatus(noErr); };
  s.createCameraSettings = [](MyCameraWindowDataStruct* r, WindowRef w) { Log("createCameraSettings", -1, r, w); return OSStatus(noErr); };
  s.applyCameraSettings = [](MyCameraWindowDataStruct* r, UInt32 slot) { Log("applyCameraSettings", slot, r); return OSStatus(noErr); };
  s.deleteCameraSettings = [](WindowRef w, SInt32* count) { Log("deleteCameraSettings", -1, w, count); return OSStatus(noErr); };
  s.alignAndStackMovies = [] { Log("alignAndStackMovies"); return OSStatus(noErr); };
  s.darkSubtractOrFlattenMovie = [](int m) { Log("darkSubtractOrFlattenMovie", m); };
  s.fieldRotateMovie = [] { Log("fieldRotateMovie"); };
  s.filesToARGB32AlignedMovie = [] { Log("filesToARGB32AlignedMovie"); return OSErr(noErr); };
  s.filesTo16BitRGB48Movie = [] { Log("filesTo16BitRGB48Movie"); return OSErr(noErr); };
  s.qtMovieExport = [] { Log("qtMovieExport"); };
  s.processMultipleImages = [] { Log("processMultipleImages"); return OSErr(noErr); };
  s.importLRGBLayers = [](UInt32 m) { Log("importLRGBLayers", m); return OSStatus(noErr); };
  s.doMovieVARStarProcessing = [] { Log("doMovieVARStarProcessing"); };
  s.doMovieAstrometricProcessing = [] { Log("doMovieAstrometricProcessing"); };
  s.autoPhotomImageSelectionGUI = [] { Log("autoPhotomImageSelectionGUI"); return OSStatus(noErr); };
  s.hideShowTCT = [](UInt8 show) { Log("hideShowTCT", show); };
  return s;
}

// Sends one command to the handler as the menu would; the handler's result.
OSStatus SendCommand(UInt32 id) {
  // Builds a kEventCommandProcess event whose direct object is an HICommand marked as coming from
  // a menu. The event is handed straight to myCommandHandler without a dispatcher, and the event
  // is released whatever the handler returned.
  EventRef e = nullptr;
  EXPECT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &e), noErr);
  HICommand command{};
  command.attributes = kHICommandFromMenu;
  command.commandID = id;
  SetEventParameter(e, kEventParamDirectObject, typeHICommand, sizeof command, &command);
  // The handler-call ref and the user data are both null here, so these tests only pass if the
  // handler needs neither.
  const OSStatus err = myCommandHandler(nullptr, e, nullptr);
  ReleaseEvent(e);
  return err;
}

// Unpacks a four-char code high byte first into a printable string, so FOUR_CHAR_CODE("MTEM")
// gives "MTEM"; it is used for trace and failure messages.
std::string Text(UInt32 id) {
  const char c[5] = {char(id >> 24), char(id >> 16), char(id >> 8), char(id), 0};
  return c;
}

// Each test starts with an empty spy log. TearDown puts the real routines back first, because
// gMyCommandRoutines is global and spies would otherwise remain for the next test. free(nullptr)
// does nothing, so tests that never made a record are fine.
class CommandHandler : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    gSpyLog.clear();
  }
  void TearDown() override {
    myResetCommandRoutines();
    UiTest::TearDown();
    free(record_);
    free(imageRecord_);
  }
  // A shown document window in front carrying refcon.
  WindowRef FrontWindowWith(void* refcon) {
    // QuickDraw order is top, left, bottom, right, so this is a 640 by 480 window at (100, 100).
    Rect bounds{100, 100, 580, 740};
    WindowRef w = nullptr;
    EXPECT_EQ(CreateNewWindow(kDocumentWindowClass, kWindowStandardDocumentAttributes, &bounds, &w), noErr);
    // The refcon is how the handler finds a record behind the front window. The table test shows
    // that only a camera record's refcon enables the record commands.
    SetWRefCon(w, SRefCon(refcon));
    ShowWindow(w);
    return w;
  }
  MyCameraWindowDataStruct* NewRecord() {
    // calloc zeroes every field, so flags such as mRunning and mMaintainTemperature start at 0.
    // mKind marks the block as a camera record rather than an image record.
    record_ = static_cast<MyCameraWindowDataStruct*>(calloc(1, sizeof(MyCameraWindowDataStruct)));
    record_->mKind = kMyCameraWindowDataKind;
    return record_;
  }
  // Owned by the fixture and freed in TearDown; NewRecord overwrites it, so each test calls it at
  // most once.
  MyCameraWindowDataStruct* record_ = nullptr;
  MyImageWindowDataStruct* imageRecord_ = nullptr;
};

// Which pointer an argument should be.
enum class Is { None, Front, Record, SlotCount };

// One menu command and what the handler is expected to do with it.
struct Route {
  UInt32 id;
  const char* routine;  // null: the command calls no routine of the table
  // The numeric argument the spy must log, or -1 for none; it is compared at float precision.
  double arg;
  // Which fixture pointer the routine's first and second pointer arguments must equal.
  Is p0, p1;
  // When true and the front window carries no camera record, the command must call nothing.
  bool needsRecord;
};

// The table has 29 listed commands plus the generated families: 8 zoom, 3 align, 4 trigger, 4
// layer and 20 settings commands, 68 entries in all. The test asserts this count, with 'quit' as
// the 69th.
std::vector<Route> Table() {
  std::vector<Route> t = {
      {FOUR_CHAR_CODE("open"), "findAndOpenCamera", 0, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("pref"), "doPreferences", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("abou"), "showAboutBox", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("HELP"), "openHelpDocument", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("RADE"), "doPleezWait", 6, Is::Record, Is::None, true},
      {FOUR_CHAR_CODE("LXCT"), "startControlLXScope", -1, Is::Record, Is::None, true},
      {FOUR_CHAR_CODE("SROI"), "getUserSoftROISettings", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("HROI"), "getUserHardROISettings", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("TRG4"), "changeTriggerPins", -1, Is::Front, Is::None, false},
      {FOUR_CHAR_CODE("DTEM"), "installTemperatureTimer", -1, Is::Record, Is::None, true},
      {FOUR_CHAR_CODE("MTEM"), "setMaintainTemperature", 263.15, Is::None, Is::None, true},
      {FOUR_CHAR_CODE("STEM"), "getMaintainTemperatureGUI", -1, Is::Record, Is::None, true},
      {FOUR_CHAR_CODE("CRST"), "createCameraSettings", -1, Is::Record, Is::Front, true},
      {FOUR_CHAR_CODE("DEST"), "deleteCameraSettings", -1, Is::Front, Is::SlotCount, true},
      {FOUR_CHAR_CODE("STAK"), "alignAndStackMovies", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("DKMO"), "darkSubtractOrFlattenMovie", 0, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("FLMO"), "darkSubtractOrFlattenMovie", 1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("FRMO"), "fieldRotateMovie", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("IMAM"), "filesToARGB32AlignedMovie", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("FIMO"), "filesTo16BitRGB48Movie", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("EXPR"), "qtMovieExport", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("PRBI"), "processMultipleImages", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("BMRP"), "doMovieVARStarProcessing", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("BAST"), "doMovieAstrometricProcessing", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("AMSP"), "autoPhotomImageSelectionGUI", -1, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("HTCT"), "hideShowTCT", 0, Is::None, Is::None, false},
      {FOUR_CHAR_CODE("STCT"), "hideShowTCT", 1, Is::None, Is::None, false},
      // Acted on by the handler itself (tested on their own below).
      {FOUR_CHAR_CODE("REST"), nullptr, -1, Is::None, Is::None, true},
      {FOUR_CHAR_CODE("MOBR"), nullptr, -1, Is::None, Is::None, true},
  };
  // Digit characters for building the generated codes; n / 10 and n % 10 pick the two digits of a
  // settings number.
  const char digits[] = "0123456789";
  for (int i = 0; i < 8; i++) {
    // '1' + i gives "1XZM" to "8XZM", mapped to zoom item 3 + i, so "1XZM" gives 3 and "8XZM"
    // gives 10.
    const char id[5] = {char('1' + i), 'X', 'Z', 'M', 0};
    t.push_back({FOUR_CHAR_CODE(id), "changeZoomMenuItem", double(3 + i), Is::Front, Is::None, false});
  }
  for (int i = 0; i < 3; i++) {
    // "IMA0" to "IMA2" give align modes 0 to 2.
    const char id[5] = {'I', 'M', 'A', digits[i], 0};
    t.push_back({FOUR_CHAR_CODE(id), "changeImageAlignMenuItem", double(i), Is::Front, Is::None, false});
  }
  for (int i = 0; i < 4; i++) {
    // "TRG0" to "TRG3" select a trigger item; "TRG4" is listed apart because it goes to
    // changeTriggerPins instead.
    const char trg[5] = {'T', 'R', 'G', digits[i], 0};
    t.push_back({FOUR_CHAR_CODE(trg), "changeCameraTriggerMenuItem", double(i), Is::Front, Is::None, false});
    const char pri[5] = {'P', 'R', 'I', digits[i], 0};
    t.push_back({FOUR_CHAR_CODE(pri), "importLRGBLayers", double(i), Is::None, Is::None, false});
  }
  for (int n = 1; n <= 20; n++) {
    // "CS01" to "CS20" apply slots 0 to 19. For n = 20 the code is 'C','S',digits[2],digits[0],
    // that is "CS20", and the slot is 19.
    const char id[5] = {'C', 'S', digits[n / 10], digits[n % 10], 0};
    t.push_back({FOUR_CHAR_CODE(id), "applyCameraSettings", double(n - 1), Is::Record, Is::None, true});
  }
  return t;
}

TEST_F(CommandHandler, EveryCommandReachesItsRoutineWithItsArguments) {
  std::vector<Route> table = Table();
  // 68 table entries plus 'quit', which is checked on its own after the loop.
  ASSERT_EQ(table.size() + 1, 69u);  // and 'quit', below
  gMyCommandRoutines = Spies();

  MyCameraWindowDataStruct* r = NewRecord();
  r->mTemperatureSettable = 1;
  r->mTargetTemperature = 263.15f;
  // The handle only needs a distinct non-null address for comparison, so it aliases the record.
  r->mCameraHandle = reinterpret_cast<MyDCAMCameraStruct*>(r);  // never used by the spies
  // An image record is tagged but has no camera record, so every needsRecord command must do
  // nothing while it is in front.
  imageRecord_ = static_cast<MyImageWindowDataStruct*>(calloc(1, sizeof(MyImageWindowDataStruct)));
  imageRecord_->mRecordTag = kImageWindowRecordTag;

  struct Front {
    const char* what;
    void* refcon;
    bool window;
  };
  // Every command is sent three times: with a camera window, with an image window and with no
  // window in front.
  for (const Front& f : {Front{"camera window", r, true}, Front{"image window", imageRecord_, true},
                         Front{"no window", nullptr, false}}) {
    SCOPED_TRACE(f.what);
    // Each front case starts from a fresh UI model before its window is made.
    ui::ResetModel();
    WindowRef front = f.window ? FrontWindowWith(f.refcon) : nullptr;
    // Only the camera window's refcon is the camera record.
    const bool hasRecord = f.refcon == r;
    for (const Route& route : table) {
      SCOPED_TRACE(Text(route.id));
      gSpyLog.clear();
      // Resetting the flag each time makes 'MTEM' take the same path, turning keeping on,
      // whichever entry ran before.
      r->mMaintainTemperature = 0;
      // Every command, handled or not, must unhighlight the menu bar exactly once, which appears
      // as one more 0 in the highlight history.
      const size_t hilites = ui::HilitedMenus().size();
      EXPECT_EQ(SendCommand(route.id), noErr);
      ASSERT_EQ(ui::HilitedMenus().size(), hilites + 1);
      EXPECT_EQ(ui::HilitedMenus().back(), 0);
      // No routine, or a record command without a camera record, means the spy log stays empty.
      // The streamed name is evaluated only when the expectation fails.
      if (!route.routine || (route.needsRecord && !hasRecord)) {
        EXPECT_TRUE(gSpyLog.empty()) << gSpyLog[0].name;
        continue;
      }
      ASSERT_EQ(gSpyLog.size(), 1u);
      const SpyCall& c = gSpyLog[0];
      EXPECT_EQ(c.name, route.routine);
      // The target is stored as a float (263.15f), so the logged double is compared at float
      // precision.
      EXPECT_FLOAT_EQ(float(c.arg), float(route.arg));
      auto pointer = [&](Is is) -> const void* {
        switch (is) {
          case Is::Front: return front;
          case Is::Record: return r;
          case Is::SlotCount: return &r->mSavedSlotCount;
          default: return nullptr;
        }
      };
      // 'MTEM' passes the camera handle rather than a fixture pointer, so its pointers are checked
      // in the temperature test instead.
      if (route.id != FOUR_CHAR_CODE("MTEM")) {
        EXPECT_EQ(c.p0, pointer(route.p0));
        EXPECT_EQ(c.p1, pointer(route.p1));
      }
    }

    // 'quit' closes from the front window when there is one, then ends the loop.
    gSpyLog.clear();
    EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("quit")), noErr);
    std::vector<std::string> names;
    for (const SpyCall& c : gSpyLog) names.push_back(c.name);
    // With a window in front, quitting first closes from that window, then ends the event loop.
    if (front) {
      ASSERT_EQ(names, (std::vector<std::string>{"recursiveCloseWindow", "quitApplicationEventLoop"}));
      EXPECT_EQ(gSpyLog[0].p0, front);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"quitApplicationEventLoop"});
    }
    EXPECT_EQ(ui::HilitedMenus().back(), 0);

    // Commands of others (the application menu's own) are passed on.
    gSpyLog.clear();
    const size_t hilites = ui::HilitedMenus().size();
    // Codes just outside each generated range ("CS00", "CS21", "9XZM", "TRG5", "IMA3", "PRI4"),
    // the application's 'hide' and code 0. Each must return eventNotHandledErr so other handlers
    // can take it.
    for (UInt32 id : {FOUR_CHAR_CODE("hide"), FOUR_CHAR_CODE("CS00"), FOUR_CHAR_CODE("CS21"), FOUR_CHAR_CODE("9XZM"),
                      FOUR_CHAR_CODE("TRG5"), FOUR_CHAR_CODE("IMA3"), FOUR_CHAR_CODE("PRI4"), 0u})
      EXPECT_EQ(SendCommand(id), eventNotHandledErr) << Text(id);
    EXPECT_TRUE(gSpyLog.empty());
    // Each of the 8 still unhighlights the menu, even though it is passed on.
    EXPECT_EQ(ui::HilitedMenus().size(), hilites + 8);
    EXPECT_EQ(ui::HilitedMenus().back(), 0);
  }

  // An event without a command is not one of ours either.
  EventRef e = nullptr;
  // This event has no direct-object parameter, so there is no HICommand to read.
  ASSERT_EQ(CreateEvent(nullptr, kEventClassCommand, kEventCommandProcess, 0, 0, &e), noErr);
  const size_t hilites = ui::HilitedMenus().size();
  EXPECT_EQ(myCommandHandler(nullptr, e, nullptr), eventNotHandledErr);
  // The menu is unhighlighted even when the command cannot be read.
  EXPECT_EQ(ui::HilitedMenus().size(), hilites + 1);
  ReleaseEvent(e);
}

TEST_F(CommandHandler, TemperatureCommandsFollowTheCamerasAbilities) {
  gMyCommandRoutines = Spies();
  MyCameraWindowDataStruct* r = NewRecord();
  r->mCameraHandle = reinterpret_cast<MyDCAMCameraStruct*>(r);  // never used by the spies
  // The mode is passed unchanged to setMaintainTemperature and checked as extra[0] below.
  r->mTemperatureMode = 2;
  r->mTemperatureSettable = 1;
  r->mTargetTemperature = 263.15f;
  FrontWindowWith(r);

  // A set target toggles keeping it, through the camera: handle, mode,
  // target in kelvin, then the new flag.
  for (UInt8 before : {UInt8(0), UInt8(1), UInt8(7)}) {
    SCOPED_TRACE(int(before));
    gSpyLog.clear();
    // Any nonzero value counts as on: 7 toggles to 0, just as 1 does.
    r->mMaintainTemperature = before;
    EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MTEM")), noErr);
    // 0 becomes 1; 1 and 7 both become 0.
    const UInt8 after = before == 0 ? 1 : 0;
    EXPECT_EQ(r->mMaintainTemperature, after);
    ASSERT_EQ(gSpyLog.size(), 1u);
    EXPECT_EQ(gSpyLog[0].name, "setMaintainTemperature");
    EXPECT_EQ(gSpyLog[0].p0, r->mCameraHandle);
    EXPECT_EQ(gSpyLog[0].extra[0], 2.0);
    EXPECT_NEAR(gSpyLog[0].arg, 263.15, 1e-4);
    EXPECT_EQ(gSpyLog[0].extra[1], double(after));
  }

  // No target yet (1 K or less): the dialog asks for one.
  for (float target : {1.0f, 0.0f}) {
    gSpyLog.clear();
    // A target of 1 K or less, including 0 from a fresh record, means no target is set, so the
    // dialog opens instead and the flag stays 0.
    r->mTargetTemperature = target;
    r->mMaintainTemperature = 0;
    EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MTEM")), noErr);
    ASSERT_EQ(gSpyLog.size(), 1u);
    EXPECT_EQ(gSpyLog[0].name, "getMaintainTemperatureGUI");
    EXPECT_EQ(r->mMaintainTemperature, 0);
  }

  // 'MTEM' only for a camera that takes a target the plain way; 'STEM' for any
  // that takes one.
  struct Case {
    UInt32 settable;
    UInt32 id;
    bool dialog;
  };
  for (const Case& c : {Case{2, FOUR_CHAR_CODE("MTEM"), false}, Case{2, FOUR_CHAR_CODE("STEM"), true},
                        Case{1, FOUR_CHAR_CODE("STEM"), true}, Case{0, FOUR_CHAR_CODE("STEM"), false},
                        Case{0, FOUR_CHAR_CODE("MTEM"), false}}) {
    SCOPED_TRACE(Text(c.id) + " settable " + std::to_string(c.settable));
    gSpyLog.clear();
    r->mTemperatureSettable = c.settable;
    r->mTargetTemperature = 263.15f;
    r->mMaintainTemperature = 0;
    EXPECT_EQ(SendCommand(c.id), noErr);
    EXPECT_EQ(gSpyLog.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(gSpyLog[0].name, "getMaintainTemperatureGUI");
    }
    EXPECT_EQ(r->mMaintainTemperature, 0);
  }

  // 'DTEM' follows the shown flag.
  for (UInt8 shown : {UInt8(1), UInt8(0), UInt8(2)}) {
    gSpyLog.clear();
    r->mShowTemperature = shown;
    EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("DTEM")), noErr);
    ASSERT_EQ(gSpyLog.size(), 1u);
    EXPECT_EQ(gSpyLog[0].name, shown == 1 ? "removeTemperatureTimer" : "installTemperatureTimer");
  }
}

TEST_F(CommandHandler, BrightnessPickAndVideoSizeNeedARunningCamera) {
  MyCameraWindowDataStruct* r = NewRecord();
  // Content from (200, 300) to (440, 620), that is 320 by 240, which is half of the 640 by 480
  // image.
  Rect videoBounds{200, 300, 200 + 240, 300 + 320};  // content at 2x zoom-out of 640 x 480
  ASSERT_EQ(CreateNewWindow(kDocumentWindowClass, kWindowStandardDocumentAttributes, &videoBounds, &r->mVideoWindow),
            noErr);
  SetWRefCon(r->mVideoWindow, SRefCon(r));
  ShowWindow(r->mVideoWindow);
  // Made after the preview, so the control window is in front, and it carries the same record.
  WindowRef control = FrontWindowWith(r);  // the control window in front
  r->mWidth = 640;
  r->mHeight = 480;
  // Both white-balance flags start on, so the pick can be seen turning them off.
  r->mWhiteBalanceRunning = 1;
  r->mSpotWhiteBalance = 1;

  // Stopped: nothing moves.
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("REST")), noErr);
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MOBR")), noErr);
  Rect b;
  GetWindowBounds(r->mVideoWindow, kWindowContentRgn, &b);
  EXPECT_EQ(b.right - b.left, 320);
  EXPECT_EQ(r->mPickBrightnessArea, 0);
  EXPECT_EQ(r->mWhiteBalanceRunning, 1);
  EXPECT_EQ(FrontWindow(), control);

  // Once running, 'REST' resizes the preview's content to mWidth by mHeight, keeping its top-left
  // corner at (200, 300).
  r->mRunning = 1;
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("REST")), noErr);
  GetWindowBounds(r->mVideoWindow, kWindowContentRgn, &b);
  EXPECT_EQ(b.top, 200);
  EXPECT_EQ(b.left, 300);
  EXPECT_EQ(b.right - b.left, 640);
  EXPECT_EQ(b.bottom - b.top, 480);

  // The pick: white balance off, cross cursor, the preview in front.
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MOBR")), noErr);
  EXPECT_EQ(r->mPickBrightnessArea, 1);
  EXPECT_EQ(r->mWhiteBalanceRunning, 0);
  EXPECT_EQ(r->mSpotWhiteBalance, 0);
  EXPECT_EQ(ui::CurrentCursor(), kThemeCrossCursor);
  EXPECT_EQ(FrontWindow(), r->mVideoWindow);
  // Again (from the preview in front): the pick is abandoned.
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MOBR")), noErr);
  EXPECT_EQ(r->mPickBrightnessArea, 0);

  // Sizes are taken as 16-bit values.
  r->mWidth = 0x10000 + 800;
  r->mHeight = 0x10000 + 600;
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("REST")), noErr);
  GetWindowBounds(r->mVideoWindow, kWindowContentRgn, &b);
  EXPECT_EQ(b.right - b.left, 800);
  EXPECT_EQ(b.bottom - b.top, 600);

  // No video window: nothing.
  DisposeWindow(r->mVideoWindow);
  r->mVideoWindow = nullptr;
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MOBR")), noErr);
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("REST")), noErr);
  EXPECT_EQ(r->mPickBrightnessArea, 0);
}

// The same toggle on a cooled camera: the set point and the automatic mode
// reach the camera's temperature register, and come off again.
class TemperatureCommand : public CameraHarness {};

TEST_F(TemperatureCommand, KeepingTheTargetReachesTheCamera) {
  // A simulated cooled camera, so mTemperatureSettable is 1 and the record commands act on a real
  // record.
  Rig({SimCooledPersonality()});
  ASSERT_EQ(OpenCamera(), noErr);
  ASSERT_EQ(record_->mTemperatureSettable, 1u);
  ASSERT_EQ(FrontNonFloatingWindow(), record_->mControlWindow);
  // Reads the camera property 0x52C at selector `s`; selector 6 holds the set point and selector 1
  // the automatic mode.
  auto selector = [&](SInt32 s) {
    UInt32 v = 0;
    EXPECT_EQ(ORXDCAMGetPropertyValue(record_->mCameraHandle, 0x52C, s, &v), noErr);
    return v;
  };
  record_->mTargetTemperature = 263.15f;
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MTEM")), noErr);
  EXPECT_EQ(record_->mMaintainTemperature, 1);
  // 263.15 K in tenths is 2631.5; the tolerance of 1 accepts rounding to either 2631 or 2632.
  EXPECT_NEAR(double(selector(6)), 2631.5, 1.0);  // tenths of a kelvin
  EXPECT_EQ(selector(1), 1u);
  // The second 'MTEM' clears the flag and turns the automatic mode off in the camera.
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("MTEM")), noErr);
  EXPECT_EQ(record_->mMaintainTemperature, 0);
  EXPECT_EQ(selector(1), 0u);
}

// ---- the about box ----
class AboutBox : public CommandHandler {
 protected:
  // Builds a bundle layout under dir_ with the nib linked into Resources and points resource
  // lookup there. It then loads the menu bar from the nib and installs the handler on the
  // application, so menu choices reach it through event dispatch.
  void SetUp() override {
    CommandHandler::SetUp();
    // A bundle whose resources hold the real nib and, when asked, the picture.
    resources_ = dir_ + "/Skyloom.app/Contents/Resources";
    // Each directory is created parent first; mkdir fails if the parent is missing or the path
    // already exists.
    for (const std::string& d : {dir_ + "/Skyloom.app", dir_ + "/Skyloom.app/Contents", resources_})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const std::string nib = std::string(SKYLOOM_SOURCE_DIR) + "/resources/ORX_DCAM.nib";
    ASSERT_EQ(symlink(nib.c_str(), (resources_ + "/ORX_DCAM.nib").c_str()), 0);
    ui::SetResourceDirectory(resources_);
    IBNibRef ref = nullptr;
    ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &ref), noErr);
    ASSERT_EQ(SetMenuBarFromNib(ref, CFSTR("MainMenu")), noErr);
    DisposeNibReference(ref);
    ASSERT_EQ(InstallApplicationEventHandler(myCommandHandler, 1, &kCommand, nullptr, &handler_), noErr);
  }
  void TearDown() override {
    // The handler is removed before the base teardown frees the records and restores the routines.
    RemoveEventHandler(handler_);
    CommandHandler::TearDown();
  }
  // Only tests that call this have the picture; without it the about box opens with an empty view.
  void AddPicture() {
    const std::string from = std::string(SKYLOOM_SOURCE_DIR) + "/resources/About_Image.jpg";
    ASSERT_EQ(symlink(from.c_str(), (resources_ + "/About_Image.jpg").c_str()), 0);
  }
  // Item 1 of menu 1 in the loaded menu bar is the about item these tests choose.
  static bool AboutEnabled() { return IsMenuItemEnabled(GetMenuRef(1), 1); }
  static constexpr EventTypeSpec kCommand = {kEventClassCommand, kEventCommandProcess};
  std::string resources_;
  EventHandlerRef handler_ = nullptr;
};

// Straight 8-bit RGB of a port pixel or an image pixel, for comparing.
void PortRGB(WindowRef w, int x, int y, int rgb[3]) {
  // The port pixel holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; for example
  // 0x336699 gives 51, 102 and 153.
  const UInt32 p = SkyloomPortPixel(GetWindowPort(w), x, y);
  rgb[0] = (p >> 16) & 0xFF;
  rgb[1] = (p >> 8) & 0xFF;
  rgb[2] = p & 0xFF;
}

TEST_F(AboutBox, ShowsThePictureOnceAndReEnablesAboutWhenClosed) {
  AddPicture();
  ASSERT_TRUE(AboutEnabled());
  ASSERT_EQ(ui::UserChooseMenuItem(GetMenuRef(1), 1), noErr);
  WindowRef about = ui::FindWindow("AboutBox");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(IsWindowVisible(about));
  // A refcon of 0 means the about box carries no record, so record commands treat it like having
  // no camera window.
  EXPECT_EQ(GetWRefCon(about), 0);
  EXPECT_FALSE(AboutEnabled());
  // While it shows the command cannot be chosen: one box at most.
  EXPECT_NE(ui::UserChooseMenuItem(GetMenuRef(1), 1), noErr);
  int boxes = 0;
  for (WindowRef w : ui::Windows()) boxes += ui::WindowName(w) == "AboutBox";
  EXPECT_EQ(boxes, 1);

  ControlRef view = ui::FindControl(about, FOUR_CHAR_CODE("ABIM"), 0);
  ASSERT_NE(view, nullptr);
  CGImageRef image = HIImageViewCopyImage(view);
  ASSERT_NE(image, nullptr);
  // The linked picture is 240 by 120.
  EXPECT_EQ(CGImageGetWidth(image), 240u);
  EXPECT_EQ(CGImageGetHeight(image), 120u);
  EXPECT_FALSE(HIImageViewIsOpaque(view));
  EXPECT_EQ(HIImageViewGetAlpha(view), 1.0);
  EXPECT_TRUE(HIImageViewGetScaleToFit(view));
  EXPECT_TRUE(HIViewIsVisible(view));

  // The picture fills the view's bounds in the window: the view's centre
  // shows the picture's centre (the disc), its corner the picture's corner.
  Rect bounds;
  GetControlBounds(view, &bounds);
  const int vw = bounds.right - bounds.left, vh = bounds.bottom - bounds.top;
  struct Spot {
    double fx, fy;
  };
  for (Spot s : {Spot{0.5, 0.5}, Spot{0.1, 0.15}, Spot{0.9, 0.85}}) {
    UInt16 want[4];
    // Picture pixel at the same fractions of the picture, so (0.1, 0.15) reads pixel (24, 18).
    ASSERT_TRUE(SkyloomCGImagePixel(image, size_t(s.fx * 240), size_t(s.fy * 120), want));
    int got[3];
    // The same fractions of the view's size, offset by the view's top-left corner in the window.
    PortRGB(about, bounds.left + int(s.fx * vw), bounds.top + int(s.fy * vh), got);
    // A tolerance of 6 per channel allows for scaling and for the conversion from picture to port.
    for (int c = 0; c < 3; c++) EXPECT_NEAR(got[c], want[c], 6) << s.fx << "," << s.fy << " channel " << c;
  }
  // Outside the view the window's background stays.
  int outside[3];
  // Two pixels beyond the view's bottom-right corner; only the red channel is compared.
  PortRGB(about, bounds.right + 2, bounds.bottom + 2, outside);
  EXPECT_EQ(outside[0], int((kSkyloomWindowBackground >> 16) & 0xFF));
  // HIImageViewCopyImage returned a copy the test owns, so the test releases it.
  CGImageRelease(image);

  // The box's close: the command comes back, and a new box can open.
  ASSERT_EQ(ui::UserCloseWindow(about), noErr);
  EXPECT_EQ(ui::FindWindow("AboutBox"), nullptr);
  EXPECT_TRUE(AboutEnabled());
  ASSERT_EQ(ui::UserChooseMenuItem(GetMenuRef(1), 1), noErr);
  EXPECT_NE(ui::FindWindow("AboutBox"), nullptr);
  EXPECT_FALSE(AboutEnabled());
}

TEST_F(AboutBox, OpensWithAnEmptyViewWithoutThePicture) {
  // No picture is linked in this test.
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("abou")), noErr);
  WindowRef about = ui::FindWindow("AboutBox");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(HIImageViewCopyImage(ui::FindControl(about, FOUR_CHAR_CODE("ABIM"), 0)), nullptr);
  EXPECT_FALSE(AboutEnabled());

  // A damaged picture leaves it empty as well.
  ASSERT_EQ(ui::UserCloseWindow(about), noErr);
  EXPECT_TRUE(AboutEnabled());
  { std::ofstream(resources_ + "/About_Image.jpg") << "\xFF\xD8\xFF\xE0 not a picture"; }
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("abou")), noErr);
  about = ui::FindWindow("AboutBox");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(HIImageViewCopyImage(ui::FindControl(about, FOUR_CHAR_CODE("ABIM"), 0)), nullptr);
  // No image object is left alive after the failed load.
  EXPECT_EQ(SkyloomCGImageLiveObjectCount(), 0);

  // No box when the nib has no window of that name: "abou" stays available.
  ui::InjectFailure("CreateWindowFromNib", kIBCarbonRuntimeCantFindObject);
  ASSERT_EQ(ui::UserCloseWindow(about), noErr);
  EXPECT_EQ(SendCommand(FOUR_CHAR_CODE("abou")), noErr);
  EXPECT_EQ(ui::FindWindow("AboutBox"), nullptr);
  EXPECT_TRUE(AboutEnabled());
}

// Help with a stand-in xdg-open first on the PATH, chosen from the menu as a
// user does. The opener answers only by its exit, after the command has
// returned: exit 3 (no application could open the document) brings the alert
// that names the file; an opener that keeps running, as it does while the
// viewer it started is open, and then exits 0 brings none.
TEST_F(AboutBox, HelpTellsWhenNoApplicationCouldOpenTheDocument) {
  const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
  // The real strings file is linked so the alert's title and message come from it.
  ASSERT_EQ(symlink(strings.c_str(), (resources_ + "/Localizable.strings").c_str()), 0);
  // A minimal file is enough, because the opener script never reads it.
  std::ofstream(resources_ + "/Skyloom Help.pdf") << "%PDF-1.4\n%%EOF\n";
  const std::string bin = dir_ + "/bin", opener = bin + "/xdg-open";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  // The test's bin directory is put first, so its script is found before any other xdg-open.
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  MenuRef menu = nullptr;
  MenuItemIndex item = 0;
  ASSERT_EQ(GetIndMenuItemWithCommandID(nullptr, FOUR_CHAR_CODE("HELP"), 1, &menu, &item), noErr);
  // The main thread's run loop, as the application's loop turns it, until
  // `done` (a hang guard of a minute).
  auto turnUntil = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < until) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
      // About 1 ms per turn, so the guard's minute is about 60000 turns at most.
      usleep(1000);
    }
    return done();
  };
  auto writeOpener = [&](const std::string& script) {
    std::ofstream(opener) << "#!/bin/sh\n" << script;
    ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
  };

  // An opener that exits at once with 3.
  writeOpener("exit 3\n");
  // A count of openers whose exit has been seen; each run must raise it by exactly one.
  long finished = SkyloomOpenersFinished();
  const size_t before = ui::Alerts().size();
  {
    ui::ScriptedUser user;
    // The scripted user answers one alert, so the alert raised from the run loop can be dismissed.
    user.AnswerAlert();
    ASSERT_EQ(ui::UserChooseMenuItem(menu, item), noErr);
    // Right after the choice there is no alert yet: the exit status arrives only later, through
    // the run loop.
    EXPECT_EQ(ui::Alerts().size(), before) << "the command returns before the opener answers";
    EXPECT_TRUE(turnUntil([&] { return ui::Alerts().size() > before; }));
    EXPECT_TRUE(user.Errors().empty());
  }
  ASSERT_EQ(ui::Alerts().size(), before + 1);
  EXPECT_EQ(SkyloomOpenersFinished(), finished + 1);
  EXPECT_EQ(ui::Alerts().back().title, "The file could not be opened");
  const std::string& message = ui::Alerts().back().message;
  // rfind with position 0 returns 0 only when the message begins with that text.
  EXPECT_EQ(message.rfind("No application could open \xE2\x80\x9CSkyloom Help.pdf\xE2\x80\x9D.", 0), 0u) << message;
  EXPECT_NE(message.find("/Contents/Resources/Skyloom Help.pdf"), std::string::npos) << message;

  const std::string started = dir_ + "/started", release = dir_ + "/release";
  // This opener marks that it has started, then waits until the release file exists, and exits 0.
  writeOpener("touch '" + started + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\nexit 0\n");
  finished = SkyloomOpenersFinished();
  {
    ui::ScriptedUser user;  // an alert would find nothing to answer it
    ASSERT_EQ(ui::UserChooseMenuItem(menu, item), noErr);
    EXPECT_TRUE(turnUntil([&] { return access(started.c_str(), F_OK) == 0; }));
    // About 50 ms of turns while the opener is still running; an alert raised too early would
    // appear in this window.
    for (int i = 0; i < 50; ++i) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
      usleep(1000);
    }
    // Creating the release file lets the script leave its wait loop and exit 0.
    std::ofstream(release) << "";
    EXPECT_TRUE(turnUntil([&] { return SkyloomOpenersFinished() > finished; }));
    // One more turn delivers anything posted once the exit was seen.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    EXPECT_TRUE(user.Errors().empty());
  }
  EXPECT_EQ(ui::Alerts().size(), before + 1) << "a viewer kept open, then closed, is no failure";
  setenv("PATH", path.c_str(), 1);
}

// ---- quitting with a camera open and running ----
class QuitWithCamera : public DisplayTimerHarness {
 protected:
  // What closing the camera's two windows does in the application: the
  // preview's close only stops video; the control window's close stops it,
  // writes the camera's preferences and takes both windows and the record.
  static OSStatus VideoClose(EventHandlerCallRef, EventRef, void* self) {
    // `self` is the fixture passed as user data when the close handlers are installed.
    auto* t = static_cast<QuitWithCamera*>(self);
    t->closes_.push_back("VideoWindow");
    t->StopCamera();
    return noErr;
  }
  static OSStatus ControlClose(EventHandlerCallRef, EventRef, void* self) {
    auto* t = static_cast<QuitWithCamera*>(self);
    t->closes_.push_back("ControlWindow");
    t->StopCamera();
    // Counts successful preference writes; the quit must leave exactly one.
    t->prefsWrites_ += myReadWriteCameraPrefs(t->record_, 0) == noErr;
    // Taking the record and both windows leaves record_ null, which QuitWith checks after the loop
    // ends.
    t->CloseCamera();
    return noErr;
  }

  // Opens and starts a simulated colour camera and installs the two close handlers. It brings the
  // chosen window to the front, quits from inside the running application loop, and then checks
  // that the record, the windows and one preferences file are all dealt with.
  void QuitWith(bool videoInFront) {
    Rig({SimDefaultColourPersonality()});
    ASSERT_EQ(OpenCamera(), noErr);
    ASSERT_EQ(StartCamera(0, true), noErr);
    const EventTypeSpec close = {kEventClassWindow, kEventWindowClose};
    ASSERT_EQ(InstallWindowEventHandler(record_->mVideoWindow, VideoClose, 1, &close, this, nullptr), noErr);
    ASSERT_EQ(InstallWindowEventHandler(record_->mControlWindow, ControlClose, 1, &close, this, nullptr), noErr);
    // Chooses which of the two windows is in front when quit arrives.
    SelectWindow(videoInFront ? record_->mVideoWindow : record_->mControlWindow);
    const EventTypeSpec command = {kEventClassCommand, kEventCommandProcess};
    EventHandlerRef handler = nullptr;
    ASSERT_EQ(InstallApplicationEventHandler(myCommandHandler, 1, &command, nullptr, &handler), noErr);

    bool after = false;
    {
      ui::ScriptedUser user;
      // After 0.05 s the scripted user sends quit through ProcessHICommand, which dispatches it to
      // the installed command handler.
      user.Wait(0.05)
          .Do([] {
            HICommand quit{};
            quit.commandID = kHICommandQuit;
            ProcessHICommand(&quit);
          })
          .Do([&] { after = true; });  // never reached: the loop ends at quit
      // Returns only once the quit command ends the loop.
      RunApplicationEventLoop();
      // The second step is still pending, which shows the loop ended at quit.
      EXPECT_EQ(user.Pending(), 1u);
    }
    EXPECT_FALSE(after);
    RemoveEventHandler(handler);
    EXPECT_EQ(record_, nullptr);
    EXPECT_TRUE(ui::Windows().empty());
    EXPECT_EQ(prefsWrites_, 1);
    // The camera's own domain is on disk.
    int domains = 0;
    // Counts preference files whose names start with the camera domain prefix and end in ".plist".
    if (DIR* d = opendir(preferences_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The size check keeps compare from running on names shorter than ".plist".
        domains += name.rfind("com.brindlemoor.SKYLOOM.CameraPrefs", 0) == 0 && name.size() > 6 &&
                   name.compare(name.size() - 6, 6, ".plist") == 0;
      }
      closedir(d);
    }
    EXPECT_EQ(domains, 1);
  }

  std::vector<std::string> closes_;
  int prefsWrites_ = 0;
};

TEST_F(QuitWithCamera, ControlWindowInFrontClosesThePreviewFirst) {
  QuitWith(false);
  // With the control window in front, the preview gets its close first, then the control window.
  EXPECT_EQ(closes_, (std::vector<std::string>{"VideoWindow", "ControlWindow"}));
}

TEST_F(QuitWithCamera, PreviewInFrontGetsNoEventOnceItsControlWindowTookIt) {
  QuitWith(true);
  // The control window, rearmost, closes first and takes the preview with
  // it; the preview is not sent anything after that.
  EXPECT_EQ(closes_, std::vector<std::string>{"ControlWindow"});
}

}  // namespace
