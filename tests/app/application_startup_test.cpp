// Start-up in-process with a scripted user: the version gate, each refusal,
// the menus and handlers it leaves, the launch's open-application event, the
// scripting events that start and stop the camera, and quitting.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraMenus.h"
#include "app/FrameGrabs.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/quicktime/Movies.h"
#include "tests/app/PipelineHarness.h"
#include "app/CommandHandler.h"
#include "app/CameraOpening.h"

using namespace skyloom::ui;

namespace {

// This is the code the simulated stream fails isochronous allocation with. As a signed value it
// prints as -536870181 in the error line checked below.
constexpr IOReturn kNoBandwidth = IOReturn(0xE00002DB);  // no isochronous bandwidth

// One version case: the error Gestalt gives for 'sysv', the 'sysv' and 'qtim' values, and the
// expected refusal text.
struct Gate {
  OSErr sysvErr;
  SInt32 sysv;
  SInt32 qtim;
  const char* message;  // null: passes
};

// Splits text at each '\n'. Empty text gives no lines, and a trailing newline adds no empty last
// line, but consecutive newlines do give empty lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

}  // namespace

class ApplicationStartupTest : public PipelineHarness {
 protected:
  void SetUp() override {
    PipelineHarness::SetUp();
    // Each test starts with no scripting handlers left from an earlier start-up and with Gestalt
    // answering normally.
    SkyloomRemoveAllAEHandlers();
    SkyloomSetGestaltResponder(nullptr);
  }
  void TearDown() override {
    // A camera the start-up opened is closed as the application's quit would.
    for (int i = 0; i < 4; i++) {
      MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
      if (r == nullptr || r == record_) break;
      myCloseCameraWindows(r);
    }
    SkyloomSetGestaltResponder(nullptr);
    PipelineHarness::TearDown();
    // This runs after the base TearDown, so handlers installed while tearing down are removed as
    // well.
    SkyloomRemoveAllAEHandlers();
  }

  // Gestalt is faked: 'sysv' gives sysvErr, or else sysv; 'qtim' gives qtim; any other selector
  // falls through to the normal answers.
  void Versions(OSErr sysvErr, SInt32 sysv, SInt32 qtim) {
    SkyloomSetGestaltResponder([=](OSType selector, SInt32* response) -> OSErr {
      if (selector == FOUR_CHAR_CODE("sysv")) {
        if (sysvErr != noErr) return sysvErr;
        *response = sysv;
        return noErr;
      }
      if (selector == FOUR_CHAR_CODE("qtim")) {
        *response = qtim;
        return noErr;
      }
      return kGestaltFallThrough;
    });
  }

  // Runs start-up; the user answers alerts and does the steps queued on user_.
  int Start() {
    // stderr is captured so stderr_ holds exactly what this start-up printed.
    testing::internal::CaptureStderr();
    const int result = myApplicationMain();
    stderr_ = testing::internal::GetCapturedStderr();
    return result;
  }

  // One refusal: exactly one "OSX Err" alert with the message and one beep,
  // and the application loop never ran.
  void ExpectRefused(const std::string& message) {
    // The beep count is read before the start, so only this start's beep is counted.
    const long beeps = SkyloomBeepCount();
    EXPECT_EQ(Start(), 0);
    ASSERT_EQ(Alerts().size(), 1u) << DescribeModel();
    EXPECT_EQ(Alerts()[0].title, "OSX Err");
    EXPECT_EQ(Alerts()[0].message, message);
    EXPECT_EQ(SkyloomBeepCount() - beeps, 1);
    EXPECT_EQ(ApplicationLoopEntries(), 0);
  }

  // Sends the scripting event in this process: the handler's status, and the
  // Boolean answer (-1 when no answer came back).
  OSErr Send(AEEventID id, int* answer, AESendMode mode = kAEWaitReply) {
    AppleEvent event, reply;
    AEInitializeDesc(&event);
    AEInitializeDesc(&reply);
    EXPECT_EQ(AECreateAppleEvent(kMyCameraEventClass, id, nullptr, 0, 0, &event), noErr);
    // The event is created with no target address, so AESend delivers it to the handlers installed
    // in this process.
    const OSErr err = AESend(&event, &reply, mode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    *answer = -1;
    // answer stays -1 unless a reply arrived carrying a Boolean direct object; with kAENoReply no
    // reply data comes back.
    Boolean value = 0;
    DescType type = 0;
    Size size = 0;
    if (reply.dataHandle &&
        AEGetParamPtr(&reply, keyDirectObject, typeBoolean, &type, &value, sizeof value, &size) == noErr)
      *answer = value;
    AEDisposeDesc(&reply);
    AEDisposeDesc(&event);
    return err;
  }

  // The File menu has ID 2; its items 15, 16, 17 and 21 hold the submenus checked below.
  MenuRef FileMenu() { return GetMenuRef(2); }

  ScriptedUser user_;
  std::string stderr_;
};

TEST_F(ApplicationStartupTest, VersionGateRefusesOldSystemsOrQuickTimeWithOneAlert) {
  // Each refusal is one step below the passing values, and a Gestalt error for 'sysv' is refused
  // with the system message even though its value would pass.
  const Gate cases[] = {
      {noErr, 0x103F, 0x07000000, "Mac OS X 10.4 (minimum) is required for this application"},
      {noErr, 0x1040, 0x06FFFFFF, "QuickTime 7.0 (minimum) is required for this application"},
      {gestaltUndefSelectorErr, 0x1040, 0x07000000, "Mac OS X 10.4 (minimum) is required for this application"},
      {noErr, 0x1040, 0x07000000, nullptr},
  };
  Rig({});
  for (const Gate& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "passes");
    // Each case starts from a fresh model, so Alerts() and the loop count describe that case only.
    ResetModel();
    Versions(c.sysvErr, c.sysv, c.qtim);
    if (c.message) {
      ExpectRefused(c.message);
    } else {
      EXPECT_EQ(Start(), 0);
      EXPECT_TRUE(Alerts().empty()) << DescribeModel();
      EXPECT_EQ(ApplicationLoopEntries(), 1);
    }
  }
}

TEST_F(ApplicationStartupTest, EachFailingStepRefusesWithItsMessage) {
  struct Case {
    const char* call;
    int nth;
    const char* message;
  };
  // Each case gives the call to fail, which call of it counts (from 1), and the message expected.
  // "CreateMenuFromNib:Name" targets the menu of that name, and the bare name with nth 4 fails the
  // fourth menu creation. The three InstallEventHandler cases fail the application handler, the
  // File menu's handler and the later menu's handler in that order.
  const Case cases[] = {
      {"CreateNibReference", 1, "ORX_DCAM Nib missing"},
      {"SetMenuBarFromNib", 1, "MainMenu missing"},
      {"CreateMenuFromNib:ImageAlignment", 1, "CreateMenuFromNib ImageAlignment missing"},
      {"CreateMenuFromNib:CameraTrigger", 1, "CreateMenuFromNib CameraTrigger missing"},
      {"CreateMenuFromNib:CameraSettings", 1, "CreateMenuFromNib CameraSettings missing"},
      {"CreateMenuFromNib", 4, "CreateMenuFromNib CameraTemperature missing"},
      {"InstallEventHandler", 1, "InstallApplicationEventHandler failed"},
      {"InstallEventHandler", 2, "InstallMenuEventHandler k_File_MenuID failed"},
      {"InstallEventHandler", 3, "InstallMenuEventHandler outMenuRef failed"},
  };
  Rig({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ResetModel();
    // Handlers installed by the previous case's start-up are removed, so each case starts from
    // none.
    SkyloomRemoveAllAEHandlers();
    InjectFailureAt(c.call, -50, c.nth);
    ExpectRefused(c.message);
  }
  // Nothing set up before a refusal is undone: a late one leaves the
  // scripting handlers in place.
  AEEventHandlerUPP handler = nullptr;
  // The last case fails after the scripting handlers are installed, and a refusal leaves them in
  // place, so 'viSC' still maps to myAEStartCamera.
  EXPECT_EQ(AEGetEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viSC"), &handler, nullptr, false), noErr);
  EXPECT_EQ(handler, myAEStartCamera);
}

TEST_F(ApplicationStartupTest, FailedAppleEventInstallationsAreReportedInOrderAndStartUpGoesOn) {
  Rig({});
  // Only the 'viGF' installation fails. Its line gives the handler's name and the error in decimal
  // and in hex (-50 is 0xFFFFFFCE), and start-up still reaches the loop.
  SkyloomFailNextAEInstall(kMyCameraEventClass, FOUR_CHAR_CODE("viGF"), -50);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(stderr_, "AEInstallEventHandler failed for myAEGrabFrame -50 0xFFFFFFCE\n");
  EXPECT_EQ(ApplicationLoopEntries(), 1);
  EXPECT_TRUE(Alerts().empty()) << DescribeModel();
  AEEventHandlerUPP handler = nullptr;
  EXPECT_EQ(AEGetEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viGF"), &handler, nullptr, false),
            errAEHandlerNotFound);

  // Every installation failing tells the table's order.
  ResetModel();
  SkyloomRemoveAllAEHandlers();
  // Every entry of kMyStartupAppleEvents fails with -1712, so stderr lists one line per entry in
  // the table's order.
  for (const MyStartupAppleEvent& e : kMyStartupAppleEvents) SkyloomFailNextAEInstall(e.mClass, e.mID, -1712);
  EXPECT_EQ(Start(), 0);
  const std::vector<std::string> expected = {
      "kAEOpenApplication",   "myAEStartCamera",        "myAEStopCamera", "myAEStartRecordMovie",
      "myAEStopRecordMovie",  "myAEGrabFrame",          "myAEApplyCameraSettings",
      "myAEGrabFrameCompleted", "myAEDoDarkFrame",      "myAEDoFlatFrame", "myAEDoGrabAverageFrame"};
  std::vector<std::string> lines = Lines(stderr_);
  ASSERT_EQ(lines.size(), expected.size()) << stderr_;
  // This code's line ends with a description in parentheses, which the -50 line above lacks.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "AEInstallEventHandler failed for " + expected[i] + " -1712 0xFFFFF950 (the time ran out)");
}

TEST_F(ApplicationStartupTest, MenusAndHandlersAfterStartWithoutCamera) {
  Rig({});
  // This step runs once the application loop has started, so it sees what start-up left.
  user_.Do([&] {
    MenuRef file = FileMenu();
    ASSERT_NE(file, nullptr);
    const MenuID ids[] = {10, 11, 12, 13};
    // Each hierarchical item has command character 0x1B and a mark equal to its submenu's ID
    // (items 15, 16, 17 and 21 map to 10, 11, 12 and 13), and each submenu is also found under
    // that ID.
    const MenuItemIndex items[] = {15, 16, 17, 21};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(items[i]);
      CharParameter cmd = 0, mark = 0;
      GetItemCmd(file, items[i], &cmd);
      GetItemMark(file, items[i], &mark);
      EXPECT_EQ(cmd, 0x1B);
      EXPECT_EQ(mark, ids[i]);
      MenuRef sub = nullptr;
      EXPECT_EQ(GetMenuItemHierarchicalMenu(file, items[i], &sub), noErr);
      EXPECT_EQ(GetMenuID(sub), ids[i]);
      EXPECT_EQ(GetMenuRef(ids[i]), sub);
    }
    // The menu-enabling handler on menus 2 and 13 only; the command handler
    // on the application.
    for (MenuID id : {1, 2, 3, 4, 10, 11, 12, 13}) {
      SCOPED_TRACE(id);
      std::vector<EventHandlerUPP> installed = InstalledEventHandlers(GetMenuEventTarget(GetMenuRef(id)));
      if (id == 2 || id == 13)
        EXPECT_EQ(installed, std::vector<EventHandlerUPP>{myMenuEventHandler});
      else
        EXPECT_TRUE(installed.empty());
    }
    std::vector<EventHandlerUPP> app = InstalledEventHandlers(GetApplicationEventTarget());
    ASSERT_EQ(app.size(), 1u);
    // The application's single handler compares equal to the UPP made from myCommandHandler.
    EXPECT_EQ(app[0], NewEventHandlerUPP(myCommandHandler));
    // No camera: open enabled, the camera's items and preferences disabled.
    EXPECT_TRUE(IsMenuItemEnabled(file, 1));
    // With no camera, the camera items 3, 10, 12, 13, 15, 16 and 21 are disabled.
    for (MenuItemIndex i : {3, 10, 12, 13, 15, 16, 21}) EXPECT_FALSE(IsMenuItemEnabled(file, i)) << i;
    MenuRef prefMenu = nullptr;
    MenuItemIndex prefItem = 0;
    ASSERT_EQ(GetIndMenuItemWithCommandID(nullptr, kHICommandPreferences, 1, &prefMenu, &prefItem), noErr);
    EXPECT_FALSE(IsMenuItemEnabled(prefMenu, prefItem));
    EXPECT_EQ(CurrentCursor(), kThemeArrowCursor);
    EXPECT_STREQ(gNoteString, "");
    EXPECT_TRUE(myFindCameraControlWindowDataPtr() == nullptr);
  });
  // The note string is set before the start, so the empty-string check inside the loop shows that
  // start-up clears it.
  strcpy(gNoteString, "left over");
  EXPECT_EQ(Start(), 0);
  EXPECT_TRUE(user_.Errors().empty());
  // Pending() of 0 means the queued step really ran.
  EXPECT_EQ(user_.Pending(), 0u);
  EXPECT_TRUE(Alerts().empty()) << DescribeModel();
}

TEST_F(ApplicationStartupTest, AttachedCameraIsOpenWhenTheLoopStartsAndLaunchEventLeavesIt) {
  Rig({SimDefaultColourPersonality()});
  MyCameraWindowDataStruct* open = nullptr;
  size_t windows = 0;
  // These values are read inside the loop, after the launch event has been handled.
  user_.Do([&] {
    open = myFindCameraControlWindowDataPtr();
    windows = Windows().size();
  });
  EXPECT_EQ(Start(), 0);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(Windows().size(), windows);  // the launch's 'oapp' opened nothing more
  EXPECT_EQ(myFindCameraControlWindowDataPtr(), open);
  // With a camera open, File item 1 (open) is disabled and Preferences is enabled.
  EXPECT_FALSE(IsMenuItemEnabled(FileMenu(), 1));
  MenuRef prefMenu = nullptr;
  MenuItemIndex prefItem = 0;
  ASSERT_EQ(GetIndMenuItemWithCommandID(nullptr, kHICommandPreferences, 1, &prefMenu, &prefItem), noErr);
  EXPECT_TRUE(IsMenuItemEnabled(prefMenu, prefItem));
}

TEST_F(ApplicationStartupTest, LaunchEventOpensACameraWhenNoneIsOpen) {
  Rig({SimDefaultColourPersonality()});
  // The launch handler is called directly: the first call opens the camera, and the second keeps
  // that same record.
  EXPECT_EQ(myAEHandleOapp(nullptr, nullptr, 0), noErr);
  MyCameraWindowDataStruct* open = myFindCameraControlWindowDataPtr();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(myAEHandleOapp(nullptr, nullptr, 0), noErr);
  EXPECT_EQ(myFindCameraControlWindowDataPtr(), open);
}

TEST_F(ApplicationStartupTest, QuitEndsTheLoopAndLeavesQuickTimeOnce) {
  Rig({});
  // Command-Q is queued for the scripted user to press once the loop runs.
  user_.PressMenuKey('Q');
  const long exits = SkyloomExitMoviesCount();
  EXPECT_EQ(Start(), 0);
  EXPECT_TRUE(user_.Errors().empty());
  EXPECT_EQ(user_.Pending(), 0u);
  // ExitMovies runs once per quit.
  EXPECT_EQ(SkyloomExitMoviesCount() - exits, 1);
  std::vector<EventHandlerUPP> disposed = DisposedEventHandlerUPPs();
  // The two event handler UPPs are disposed in this order: the command handler first, then the
  // menu handler.
  EXPECT_EQ(disposed, (std::vector<EventHandlerUPP>{NewEventHandlerUPP(myCommandHandler), myMenuEventHandler}));
  // The scripting handlers stay installed after the quit.
  for (const MyStartupAppleEvent& e : kMyStartupAppleEvents) {
    AEEventHandlerUPP handler = nullptr;
    EXPECT_EQ(AEGetEventHandler(e.mClass, e.mID, &handler, nullptr, false), noErr) << e.mName;
    EXPECT_EQ(handler, e.mHandler) << e.mName;
  }
}

TEST_F(ApplicationStartupTest, StartAndStopEventsByCameraState) {
  Rig({SimDefaultColourPersonality()});
  // Start-up is not run here, so the table's handlers are installed directly.
  for (const MyStartupAppleEvent& e : kMyStartupAppleEvents)
    ASSERT_EQ(AEInstallEventHandler(e.mClass, e.mID, e.mHandler, 0, false), noErr);
  int answer = -1;

  // No camera window: nothing to stop; a start opens the camera and starts it.
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viHC"), &answer), noErr);
  // With no camera window, 'viHC' has nothing to stop and answers false; 'viSC' then opens the
  // camera, starts it and answers true.
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viSC"), &answer), noErr);
  EXPECT_EQ(answer, 1);
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mRunning, 1);

  // Running: a start touches nothing.
  size_t log = Camera().LogSize();
  // A start while running answers true and sends nothing to the camera, so the log size stays the
  // same.
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viSC"), &answer), noErr);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(Camera().LogSize(), log);

  // Scope control open: the camera keeps running.
  int scope = 0;
  // Any non-null mpMCBSPtr makes the stop answer false and leaves the camera running. It is set
  // back to null before the next send.
  r->mpMCBSPtr = reinterpret_cast<MCBS*>(&scope);
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viHC"), &answer), noErr);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(r->mRunning, 1);
  r->mpMCBSPtr = nullptr;

  // The real stop answers true and clears mRunning. A second stop also answers true but writes
  // nothing to the camera.
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viHC"), &answer), noErr);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(r->mRunning, 0);
  log = Camera().LogSize();
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viHC"), &answer), noErr);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(Camera().LogSize(), log);
}

TEST_F(ApplicationStartupTest, FailedStartAnswersFalseOrReportsWhenNobodyWaits) {
  Rig({SimDefaultColourPersonality()});
  ASSERT_EQ(AEInstallEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viSC"), myAEStartCamera, 0, false), noErr);
  int answer = -1;

  // The next isochronous allocation fails. With a waiting sender the failure is only the false
  // answer: nothing is printed, and the window stays open with the camera stopped.
  Camera().Stream().FailIsochAllocation(kNoBandwidth);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viSC"), &answer), noErr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(err.find("ERR myAEStartCamera"), std::string::npos) << err;
  ASSERT_NE(myFindCameraControlWindowDataPtr(), nullptr);
  EXPECT_EQ(myFindCameraControlWindowDataPtr()->mRunning, 0);

  Camera().Stream().FailIsochAllocation(kNoBandwidth);
  testing::internal::CaptureStderr();
  // With kAENoReply there is no answer, so the handler prints the error line with the code in
  // decimal, in hex and with its description.
  EXPECT_EQ(Send(FOUR_CHAR_CODE("viSC"), &answer, kAENoReply), noErr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, -1);
  EXPECT_NE(err.find("ERR myAEStartCamera -536870181 0xE00002DB (the bus has no bandwidth left)\n"), std::string::npos) << err;
}

// The skyloom program itself, headless, on a host without camera hardware:
// with SKYLOOM_NO_SIMULATOR it starts with no camera, without an alert, and
// quits on a termination request; without the switch it opens the simulated
// camera, whose preferences its quit then writes.
TEST(SkyloomProgram, TheNoSimulatorSwitchStartsWithNoCamera) {
  // The program is the built binary, which must exist and be executable.
  const std::string program = std::string(SKYLOOM_BINARY_DIR) + "/skyloom";
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  for (bool switchedOff : {true, false}) {
    SCOPED_TRACE(switchedOff ? "SKYLOOM_NO_SIMULATOR=1" : "no switch");
    // Each run gets a fresh home, so the preferences check only sees what that run wrote.
    char pattern[] = "/tmp/skyloom-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    // The environment is built from scratch: only these values, PATH and the sanitizer options
    // reach the program.
    std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "TZ=UTC0"};
    if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const char* keep : {"UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // The menu bar lives until the process ends; what the exit leaves is not
    // this test's matter.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    if (switchedOff) env.push_back("SKYLOOM_NO_SIMULATOR=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to the pipe's write end, and the child does not keep the read end
    // open.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed, so reads reach end of file once the child
    // exits.
    close(err[1]);
    // The program says it has no display once its quit request handling is
    // in place; a termination request is then its user's Quit.
    std::string said;
    char buffer[512];
    ssize_t n = 0;
    // Reading stops when the line appears or when the pipe closes, so a program that dies early
    // does not hang the test.
    while (said.find("running without windows") == std::string::npos &&
           (n = read(err[0], buffer, sizeof buffer)) > 0)
      said.append(buffer, size_t(n));
    EXPECT_NE(said.find("running without windows"), std::string::npos) << said;
    // SIGTERM is sent only after that line, so it reaches the quit handling. The rest of stderr is
    // then drained until the child closes the pipe.
    kill(pid, SIGTERM);
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
    close(err[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
    // No alert was attempted in either run.
    EXPECT_EQ(said.find("RunStandardAlert"), std::string::npos) << said;
    // A camera that was open leaves its preferences behind.
    bool cameraPrefs = false;
    std::error_code ec;
    // Through ec, a missing folder simply yields no entries. A name starting with the camera
    // preferences prefix counts, and one must exist exactly when the simulator ran.
    for (const auto& e : std::filesystem::directory_iterator(home + "/config/skyloom", ec))
      cameraPrefs = cameraPrefs || e.path().filename().string().rfind("com.brindlemoor.SKYLOOM.CameraPrefs", 0) == 0;
    EXPECT_EQ(cameraPrefs, !switchedOff);
    // The temporary home is removed, with errors ignored.
    std::filesystem::remove_all(home, ec);
  }
}
