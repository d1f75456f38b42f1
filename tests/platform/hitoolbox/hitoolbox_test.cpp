// The headless window model: windows and controls from a nib description,
// control data, menus, event dispatch, timers, modal loops, sheets, alerts
// and the scripted user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/appleevents/AppleEvents.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/hitoolbox/NibDescription.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "tests/support/UiFixture.h"

using namespace skyloom::ui;

namespace {

// Nib text shared by most tests here. Bounds read top, left, bottom, right, so the panel's
// 40,40,400,600 gives a port 360 high and 560 wide, as ScreenAndPortBounds checks. Each control is
// a signature, an id and a kind. The slider's value 250 lies above its maximum of 100 and is
// expected back as 100. The pop-up's range comes from its three items, and 'INNR' sits inside the
// hidden 'GRUP' through in=. Menu "Tools" (id 20) leads to "MoreTools" (id 21) through its third
// item.
const char* kPanel = R"(
window "Panel" class=document title="Panel" bounds=40,40,400,600 attributes=close-box,resizable
  control 'EDIT' 1 edit-text bounds=10,10,26,100 text="3.5"
  control 'STAT' 1 static-text bounds=30,10,46,100 text="Label"
  control 'PUSH' 1 push-button bounds=50,10,70,90 title="Go" command='GOGO' help="Starts the job"
  control 'CHEK' 1 check-box title="On" value=1
  control 'POPU' 0 pop-up value=2 command='POPC'
    item "One"
    item "Two" checked
    item "Three" command='THRE' disabled
  control 'SLID' 1 slider min=0 max=100 value=250
  control 'ARRO' 1 little-arrows min=0 max=3 value=3
  control 'GRUP' 1 group-box hidden
  control 'INNR' 1 edit-text in='GRUP',1
  control 'RGRP' 1 radio-group
    item "A"
    item "B"
  control 'PANE' 1 user-pane
end
window "Sheet" class=sheet
  control 'ok  ' 0 push-button title="OK" command='ok  '
end
menu "Tools" id=20 title="Tools"
  item "Stack" command='STAK' key="K"
  item "-"
  item "More" submenu="MoreTools"
end
menu "MoreTools" id=21 title="More"
  item "Rotate" command='FRMO'
end
menubar "MainMenu"
  menu "File" id=1 title="File"
    item "Quit" command='quit'
  end
end
)";

// Event class under which the tests install command handlers, always paired with
// kEventCommandProcess.
constexpr OSType kCmds = FOUR_CHAR_CODE("cmds");

// What one recordingHandler installation heard, and how it answers. answer starts at
// eventNotHandledErr, so by default the event climbs on to the next handler. lastCommand keeps the
// last command ID read. disposeThis names a window to dispose during the next call.
struct Recorded {
  std::vector<std::string> calls;
  OSStatus answer = eventNotHandledErr;
  UInt32 lastCommand = 0;
  WindowRef disposeThis = nullptr;
};

// Logs "h" on every call, whatever the event, so calls.size() counts how often this installation
// was reached. It returns whatever answer holds at that moment, so a test can switch between
// taking and passing events.
OSStatus recordingHandler(EventHandlerCallRef, EventRef e, void* ud) {
  auto* r = static_cast<Recorded*>(ud);
  HICommand cmd{};
  // The class check and a successful HICommand read must both pass, so a keyboard or other event
  // reaching the same handler leaves lastCommand as it was.
  if (GetEventClass(e) == kEventClassCommand &&
      GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd) == noErr)
    r->lastCommand = cmd.commandID;
  r->calls.push_back("h");
  // Cleared after use so a later call does not dispose the same window twice. It lets a test
  // dispose a window from inside that window's own handler chain.
  if (r->disposeThis) {
    DisposeWindow(r->disposeThis);
    r->disposeThis = nullptr;
  }
  return r->answer;
}

// Fixture for most tests. After UiTest::SetUp, kPanel is written as nib "Test" and its "Panel"
// window is made into panel_, still hidden. C looks a control up in panel_ by signature and id.
class HIToolboxTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    WriteNib("Test", kPanel);
    panel_ = MakeWindow("Test", "Panel");
    ASSERT_NE(panel_, nullptr);
  }
  ControlRef C(OSType sig, SInt32 id) { return FindControl(panel_, sig, id); }
  WindowRef panel_ = nullptr;
};

TEST_F(HIToolboxTest, WindowFromTheNibHasItsControlsAndStartsHidden) {
  EXPECT_EQ(WindowName(panel_), "Panel");
  EXPECT_EQ(WindowTitle(panel_), "Panel");
  EXPECT_FALSE(IsWindowVisible(panel_));
  WindowAttributes attrs = 0;
  ASSERT_EQ(GetWindowAttributes(panel_, &attrs), noErr);
  // The nib's close-box and resizable attributes come back as exactly these two bits and no
  // others.
  EXPECT_EQ(attrs, kWindowCloseBoxAttribute | kWindowResizableAttribute);

  ControlID missing{FOUR_CHAR_CODE("NONE"), 0};
  // c starts non-null so the next check shows that a failed lookup writes nullptr out rather than
  // leaving the old value in place.
  ControlRef c = reinterpret_cast<ControlRef>(1);
  EXPECT_EQ(GetControlByID(panel_, &missing, &c), errUnknownControl);
  EXPECT_EQ(c, nullptr);
  // A null window is refused with its own error, not errUnknownControl.
  EXPECT_EQ(GetControlByID(nullptr, &missing, &c), errInvalidWindowRef);

  EXPECT_EQ(ControlText(C(FOUR_CHAR_CODE("EDIT"), 1)), "3.5");
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("CHEK"), 1)), 1);
  EXPECT_EQ(GetControl32BitMaximum(C(FOUR_CHAR_CODE("CHEK"), 1)), 1);
  // The pop-up's range follows its items; the slider's value is clamped.
  EXPECT_EQ(GetControl32BitMinimum(C(FOUR_CHAR_CODE("POPU"), 0)), 1);
  EXPECT_EQ(GetControl32BitMaximum(C(FOUR_CHAR_CODE("POPU"), 0)), 3);
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("POPU"), 0)), 2);
  // The nib asked for 250; the slider's maximum of 100 holds it.
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("SLID"), 1)), 100);
  EXPECT_EQ(ControlItems(C(FOUR_CHAR_CODE("RGRP"), 1)), (std::vector<std::string>{"A", "B"}));
  // An embedded control is hidden with its embedder.
  EXPECT_TRUE(IsControlVisible(C(FOUR_CHAR_CODE("GRUP"), 1)) == false);
  EXPECT_FALSE(IsControlVisible(C(FOUR_CHAR_CODE("INNR"), 1)));
  // 'INNR' was never hidden itself. Showing its embedder makes it visible, so visibility follows
  // the chain of embedders.
  ShowControl(C(FOUR_CHAR_CODE("GRUP"), 1));
  EXPECT_TRUE(IsControlVisible(C(FOUR_CHAR_CODE("INNR"), 1)));
}

// A nib whose files change is read again, at once and whatever its size: a
// reference made before keeps what it was made from.
TEST_F(HIToolboxTest, NibFilesChangedAreReadAgain) {
  // "A" and "B" have the same length, so the rewrite below leaves the file size unchanged and must
  // still be noticed.
  WriteNib("Again", "window \"A\"\nend\n");
  IBNibRef before = nullptr, after = nullptr, broken = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Again"), &before), noErr);
  WriteNib("Again", "window \"B\"\nend\n");
  ASSERT_EQ(CreateNibReference(CFSTR("Again"), &after), noErr);
  WindowRef w = nullptr;
  // The reference made after the rewrite knows only window B.
  EXPECT_EQ(CreateWindowFromNib(after, CFSTR("A"), &w), kIBCarbonRuntimeCantFindObject);
  ASSERT_EQ(CreateWindowFromNib(after, CFSTR("B"), &w), noErr);
  DisposeWindow(w);
  // The reference made before the rewrite still builds A from the description it was made from.
  ASSERT_EQ(CreateWindowFromNib(before, CFSTR("A"), &w), noErr);
  DisposeWindow(w);
  // WriteNib's third argument names a file in the nib folder. more.ui gets a whole window B, while
  // test.ui gets a window "C" with no end line, which makes the whole nib unreadable.
  WriteNib("Again", "window \"B\"\nend\n", "more.ui");
  WriteNib("Again", "window \"C\"\n", "test.ui");
  // A failed reference leaves its output null.
  EXPECT_NE(CreateNibReference(CFSTR("Again"), &broken), noErr);
  EXPECT_EQ(broken, nullptr);
  DisposeNibReference(before);
  DisposeNibReference(after);
}

// A nib whose files have not changed for a while is made from the
// description kept of it, without reading them; one rewritten in place after
// that, to the same size and with its old modification time put back, is
// still seen to have changed (its status change time moved) and read again,
// also once it has settled again.
TEST_F(HIToolboxTest, ASettledNibRewrittenInPlaceIsReadAgain) {
  WriteNib("Settled", "window \"A\"\nend\n");
  // Path of the default file WriteNib writes in the nib folder; its times are read next so they
  // can be put back after the rewrite.
  const std::string file = dir_ + "/Settled.nib/test.ui";
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // Waits just over two seconds so the file counts as settled before any reference is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled
  IBNibRef first = nullptr, second = nullptr, third = nullptr;
  // Both references are made after the wait, so they come from the kept description; the second is
  // checked below to still make A.
  ASSERT_EQ(CreateNibReference(CFSTR("Settled"), &first), noErr);
  ASSERT_EQ(CreateNibReference(CFSTR("Settled"), &second), noErr);
  WriteNib("Settled", "window \"B\"\nend\n");
  // utimensat with these two timespecs puts back the old access and modification times. The
  // same-size text "B" keeps the size too, so only the status change time shows the rewrite.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // Waits again so the rewritten file is settled as well; the third reference must still see B.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled again
  ASSERT_EQ(CreateNibReference(CFSTR("Settled"), &third), noErr);
  WindowRef w = nullptr;
  // A reference made before the rewrite keeps building A.
  EXPECT_EQ(CreateWindowFromNib(second, CFSTR("A"), &w), noErr);
  DisposeWindow(w);
  EXPECT_EQ(CreateWindowFromNib(third, CFSTR("A"), &w), kIBCarbonRuntimeCantFindObject);
  ASSERT_EQ(CreateWindowFromNib(third, CFSTR("B"), &w), noErr);
  DisposeWindow(w);
  DisposeNibReference(first);
  DisposeNibReference(second);
  DisposeNibReference(third);
}

// Nibs whose folders are watched: a folder that has not changed is not even
// looked at again, and every way of changing what the folder holds is seen
// by the next window.
class WatchedNibTest : public UiTest {
 protected:
  // Writes a folder of description files, each "file=window name".
  void Folder(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> files) {
    // create_directories makes any missing parents and does nothing for a folder that exists. Each
    // pair becomes one file through Write.
    std::filesystem::create_directories(path);
    for (const auto& [file, window] : files) Write(path + "/" + file, window);
  }
  // A one-window description of the same size whatever the window's name.
  static void Write(const std::string& path, const char* window) {
    // The temporary ofstream truncates any old content. One-letter names such as "A" and "B" give
    // files of equal size, so a rewrite cannot be told apart by size.
    std::ofstream(path) << "window \"" << window << "\"\nend\n";
  }
  // True only when both the reference and the window are made. The && skips window creation when
  // the reference fails, leaving w null. Both objects and both CF strings are freed, so repeated
  // checks leave nothing behind.
  bool HasWindow(const std::string& nib, const char* window) {
    IBNibRef ref = nullptr;
    CFStringRef n = CFStringCreateWithCString(nullptr, nib.c_str(), kCFStringEncodingUTF8);
    CFStringRef wn = CFStringCreateWithCString(nullptr, window, kCFStringEncodingUTF8);
    WindowRef w = nullptr;
    const bool made = CreateNibReference(n, &ref) == noErr && CreateWindowFromNib(ref, wn, &w) == noErr;
    if (w) DisposeWindow(w);
    if (ref) DisposeNibReference(ref);
    CFRelease(n);
    CFRelease(wn);
    return made;
  }
  // The inotify watches the process holds.
  static int WatchCount() {
    // Sums the watches of every inotify descriptor the process holds, not only the nib code's.
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // read_symlink with an error_code returns an empty path on failure, which never matches. A
      // descriptor closed during the scan is therefore skipped.
      if (std::filesystem::read_symlink(e.path(), error) != "anon_inode:inotify") continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      // rfind(prefix, 0) == 0 is a starts-with test. Each "inotify wd:" line in fdinfo is one
      // watch, and the bool adds 0 or 1.
      for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
  }
  // 2100 ms, the same wait the settled-nib test uses, so every folder counts as settled
  // afterwards.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }
};

TEST_F(WatchedNibTest, EveryChangeAfterAWindowIsSeenByTheNext) {
  const std::string d = dir_ + "/";
  // before names a window present before the change, and after one present after it. gone, when
  // not null, must be absent after the change.
  struct Case {
    const char* nib;
    std::function<void()> make, change;
    const char* before;
    const char* after;
    const char* gone;
    bool quiet;  // the unchanged folder is not looked at again
  };
  // Each entry builds its nib, then changes it in a way the nib folder may or may not be told of.
  const Case cases[] = {
      {"InPlace", [&] { Folder(d + "InPlace.nib", {{"test.ui", "A"}}); },
       [&] {
         // Same size, and the old modification time put back.
         struct stat old {};
         // The old times are read first so they can be put back after A is rewritten as B of the
         // same size.
         ASSERT_EQ(stat((d + "InPlace.nib/test.ui").c_str(), &old), 0);
         Write(d + "InPlace.nib/test.ui", "B");
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (d + "InPlace.nib/test.ui").c_str(), times, 0), 0);
       },
       "A", "B", "A", true},
      {"Added", [&] { Folder(d + "Added.nib", {{"test.ui", "A"}}); },
       [&] { Write(d + "Added.nib/more.ui", "B"); }, "A", "B", nullptr, true},
      {"Removed", [&] { Folder(d + "Removed.nib", {{"test.ui", "A"}, {"more.ui", "B"}}); },
       [&] { ASSERT_EQ(unlink((d + "Removed.nib/more.ui").c_str()), 0); }, "B", "A", "B", true},
      {"RenamedAway", [&] { Folder(d + "RenamedAway.nib", {{"test.ui", "A"}, {"more.ui", "B"}}); },
       [&] { ASSERT_EQ(rename((d + "RenamedAway.nib/more.ui").c_str(), (d + "RenamedAway.nib/more.old").c_str()), 0); },
       "B", "A", "B", true},
      // The link re-pointed says nothing to either folder.
      {"Repointed",
       [&] {
         // Repointed.nib is a symbolic link to folder one; folder two holds B.
         Folder(d + "one", {{"test.ui", "A"}});
         Folder(d + "two", {{"test.ui", "B"}});
         ASSERT_EQ(symlink((d + "one").c_str(), (d + "Repointed.nib").c_str()), 0);
       },
       [&] {
         // The new link is made under a temporary name and renamed over the nib's link, replacing
         // it in one step. Neither folder's contents change.
         ASSERT_EQ(symlink((d + "two").c_str(), (d + "link.new").c_str()), 0);
         ASSERT_EQ(rename((d + "link.new").c_str(), (d + "Repointed.nib").c_str()), 0);
       },
       "A", "B", "A", true},
      {"Swapped",
       [&] {
         // Swapped.nib and other are plain folders; the change swaps which one holds the nib's
         // name.
         Folder(d + "Swapped.nib", {{"test.ui", "A"}});
         Folder(d + "other", {{"test.ui", "B"}});
       },
       [&] {
         // The nib's folder is moved aside and another folder moved into its name, so the same
         // path now leads elsewhere.
         ASSERT_EQ(rename((d + "Swapped.nib").c_str(), (d + "Swapped.old").c_str()), 0);
         ASSERT_EQ(rename((d + "other").c_str(), (d + "Swapped.nib").c_str()), 0);
       },
       "A", "B", "A", true},
      // Files that can be written without the folder hearing of it: one
      // with a second name elsewhere, one that is a link to a file elsewhere.
      {"HardLinked",
       [&] {
         // hard.ui is a second name for the nib's test.ui. Writing through it changes the nib's
         // file with no change to the nib folder's entries.
         Folder(d + "HardLinked.nib", {{"test.ui", "A"}});
         ASSERT_EQ(link((d + "HardLinked.nib/test.ui").c_str(), (d + "hard.ui").c_str()), 0);
       },
       [&] { Write(d + "hard.ui", "B"); }, "A", "B", "A", false},
      {"LinkedFile",
       [&] {
         // The nib folder holds only a symbolic link to target.ui outside it. Writing the target
         // changes what the nib reads.
         Write(d + "target.ui", "A");
         Folder(d + "LinkedFile.nib", {});
         ASSERT_EQ(symlink((d + "target.ui").c_str(), (d + "LinkedFile.nib/test.ui").c_str()), 0);
       },
       [&] { Write(d + "target.ui", "B"); }, "A", "B", "A", false},
  };
  // Every folder is made before one shared Settle, so the whole table waits once instead of once
  // per case.
  for (const Case& c : cases) c.make();
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nib);
    // The first load is made, then the stamp count is taken around a second load.
    ASSERT_TRUE(HasWindow(c.nib, c.before));
    // NibFolderStampCount's rise over the second load shows whether the folder was looked at
    // again.
    const long stamped = NibFolderStampCount();
    ASSERT_TRUE(HasWindow(c.nib, c.before));
    // The difference is 0 for folders whose watch says nothing changed, and 1 for the two linked
    // cases, which are looked at on each load.
    EXPECT_EQ(NibFolderStampCount() - stamped, c.quiet ? 0 : 1);
    // After the change the very next load must see it.
    c.change();
    EXPECT_TRUE(HasWindow(c.nib, c.after));
    if (c.gone) {
      EXPECT_FALSE(HasWindow(c.nib, c.gone));
    }
  }
}

// A nib whose link is re-pointed from folder to folder holds one watch, on
// the folder it leads to, and gives up the others.
TEST_F(WatchedNibTest, ANibHoldsOneWatch) {
  // Six folders, each with window A, so every re-pointing leads to a different folder with the
  // same content.
  constexpr int kFolders = 6;
  for (int k = 0; k < kFolders; ++k) Folder(dir_ + "/f" + std::to_string(k), {{"test.ui", "A"}});
  Settle();
  const int before = WatchCount();
  for (int k = 0; k < kFolders; ++k) {
    const std::string link = dir_ + "/Moving.nib";
    // The result is ignored because no link exists yet in the first round.
    unlink(link.c_str());
    ASSERT_EQ(symlink((dir_ + "/f" + std::to_string(k)).c_str(), link.c_str()), 0);
    ASSERT_TRUE(HasWindow("Moving", "A"));
    const long stamped = NibFolderStampCount();
    ASSERT_TRUE(HasWindow("Moving", "A"));
    // A second load through the same link is not stamped again: the folder it now leads to is
    // watched.
    EXPECT_EQ(NibFolderStampCount(), stamped) << k;  // watched
  }
  // Six folders were visited, yet at most one watch remains added.
  EXPECT_LE(WatchCount() - before, 1);
}

// Loads from several threads while the folder's file is replaced again and
// again: each finds a whole description, and the one after the last change
// finds the last text.
TEST_F(WatchedNibTest, LoadsWhileTheFolderChanges) {
  const std::string folder = dir_ + "/Busy.nib";
  Folder(folder, {{"test.ui", "W0"}});
  Settle();
  // stop ends the loaders and broken counts bad loads across threads. Both are atomic because four
  // threads read or write them.
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> loaders;
  // The lambdas capture stop, broken and folder by reference; all threads are joined before those
  // go out of scope.
  for (int t = 0; t < 4; ++t)
    loaders.emplace_back([&] {
      while (!stop.load()) {
        std::string error;
        auto nib = LoadSharedNibDescription(folder, error);
        // A load counts as broken when it fails or does not hold exactly one window, as a
        // half-written file would.
        if (!nib || nib->windows.size() != 1) ++broken;
      }
    });
  // Each round writes the whole text to "next" and renames it over test.ui. rename replaces the
  // file in one step, so a reader sees the old file or the new one. k % 10 keeps every name at two
  // characters, so all texts have the same size.
  for (int k = 1; k <= 40; ++k) {
    Write(folder + "/next", ("W" + std::to_string(k % 10)).c_str());
    ASSERT_EQ(rename((folder + "/next").c_str(), (folder + "/test.ui").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Set only after all 40 rounds, so the loaders run through every change.
  stop = true;
  for (auto& t : loaders) t.join();
  EXPECT_EQ(broken.load(), 0);
  std::string error;
  auto last = LoadSharedNibDescription(folder, error);
  ASSERT_NE(last, nullptr) << error;
  // The last round is k = 40, and 40 % 10 = 0 gives "W0".
  EXPECT_EQ(last->windows.count("W0"), 1u);  // 40 % 10
}

TEST_F(HIToolboxTest, NibLookupFailures) {
  IBNibRef nib = nullptr;
  // No nib called "Absent" was written.
  EXPECT_EQ(CreateNibReference(CFSTR("Absent"), &nib), kIBCarbonRuntimeCantFindNibFile);
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  WindowRef w = nullptr;
  EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Nowhere"), &w), kIBCarbonRuntimeCantFindObject);
  // "Tools" exists in the nib but is a menu, not a window.
  EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Tools"), &w), kIBCarbonRuntimeObjectNotOfRequestedType);
  // The next CreateWindowFromNib returns -108 with w left null; the call after it works again.
  InjectFailure("CreateWindowFromNib", -108);
  EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Panel"), &w), -108);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Panel"), &w), noErr);
  DisposeWindow(w);
  // Calls 2 and 3 fail; the first and the fourth are made.
  InjectFailureAt("CreateWindowFromNib", -25, 2, 2);
  const OSStatus kExpected[] = {noErr, -25, -25, noErr};
  for (OSStatus expected : kExpected) {
    // w is reset before each call, so the check shows whether this call wrote a window.
    w = nullptr;
    EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Panel"), &w), expected);
    EXPECT_EQ(w != nullptr, expected == noErr);
    if (w) DisposeWindow(w);
  }
  // A failure withdrawn before its call comes leaves every call working.
  InjectFailureAt("CreateWindowFromNib", -25, 2);
  InjectFailureAt("CreateWindowFromNib", -25, 1, 0);
  // If the failure at call 2 still stood, one of these three calls would fail; all three are
  // expected to succeed.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(CreateWindowFromNib(nib, CFSTR("Panel"), &w), noErr) << k;
    DisposeWindow(w);
  }
  DisposeNibReference(nib);
}

TEST_F(HIToolboxTest, TextThroughCfstAndOtherControlData) {
  ControlRef edit = C(FOUR_CHAR_CODE("EDIT"), 1);
  // The count of live CF objects is taken before the set and checked after the get's result is
  // released.
  long before = SkyloomCFLiveObjectCount();
  CFStringRef s = CFSTR("12.5 µm");
  // Edit-text CFString data is the CFStringRef itself, so the size given is sizeof(CFStringRef),
  // not the text's length.
  ASSERT_EQ(SetControlData(edit, 0, kControlEditTextCFStringTag, sizeof s, &s), noErr);
  CFStringRef out = nullptr;
  Size size = 0;
  ASSERT_EQ(GetControlDataSize(edit, 0, kControlEditTextCFStringTag, &size), noErr);
  // The reported size is a reference's size, not the number of characters.
  EXPECT_EQ(size, Size(sizeof(CFStringRef)));
  ASSERT_EQ(GetControlData(edit, 0, kControlEditTextCFStringTag, sizeof out, &out, nullptr), noErr);
  EXPECT_EQ(CFStringCompare(out, s, 0), kCFCompareEqualTo);
  // The get hands back a reference the caller releases. After that the live count must equal the
  // count taken before the set.
  CFRelease(out);
  EXPECT_EQ(SkyloomCFLiveObjectCount(), before);
  EXPECT_EQ(ControlText(edit), "12.5 µm");

  // Wrong sizes and tags the kind lacks are refused and change nothing.
  EXPECT_EQ(SetControlData(edit, 0, kControlEditTextCFStringTag, 1, &s), errDataSizeMismatch);
  // A push button has no edit-text data.
  EXPECT_EQ(SetControlData(C(FOUR_CHAR_CODE("PUSH"), 1), 0, kControlEditTextCFStringTag, sizeof s, &s), errDataNotSupported);
  ControlKeyFilterUPP f = nullptr;
  // Static text has no key filter.
  EXPECT_EQ(GetControlData(C(FOUR_CHAR_CODE("STAT"), 1), 0, kControlEditTextKeyFilterTag, sizeof f, &f, nullptr), errDataNotSupported);

  // The selection reads back within the text.
  ControlEditTextSelectionRec all{0, 32767}, back{};
  // 32767 lies past the text's end; reading back gives the real end.
  ASSERT_EQ(SetControlData(edit, 0, kControlEditTextSelectionTag, sizeof all, &all), noErr);
  ASSERT_EQ(GetControlData(edit, 0, kControlEditTextSelectionTag, sizeof back, &back, nullptr), noErr);
  EXPECT_EQ(back.selStart, 0);
  // "12.5 µm" is 7 characters (1, 2, ., 5, space, µ, m), although µ takes two bytes in UTF-8, so
  // the end counts characters.
  EXPECT_EQ(back.selEnd, 7);
}

TEST_F(HIToolboxTest, ValuesFollowTheLimits) {
  ControlRef s = C(FOUR_CHAR_CODE("SLID"), 1);
  // -5 lies below the minimum of 0 and becomes 0.
  SetControl32BitValue(s, -5);
  EXPECT_EQ(GetControl32BitValue(s), 0);
  SetControl32BitValue(s, 60);
  // The value 60 is above the new maximum of 40 and follows it down.
  SetControl32BitMaximum(s, 40);
  EXPECT_EQ(GetControl32BitValue(s), 40);
  // A minimum of 50 above the maximum of 40 raises the maximum to 50, and the value 40 rises to
  // 50.
  SetControl32BitMinimum(s, 50);
  EXPECT_EQ(GetControl32BitMaximum(s), 50);
  EXPECT_EQ(GetControl32BitValue(s), 50);
}

TEST_F(HIToolboxTest, FocusOnlyOnVisibleEnabledEditFields) {
  // A kind that never takes focus gets a different error from a field that cannot take it right
  // now.
  EXPECT_EQ(SetKeyboardFocus(panel_, C(FOUR_CHAR_CODE("PUSH"), 1), kControlFocusNextPart), errControlDoesntSupportFocus);
  // 'INNR' is hidden through its hidden group, so it cannot take focus.
  EXPECT_EQ(SetKeyboardFocus(panel_, C(FOUR_CHAR_CODE("INNR"), 1), kControlFocusNextPart), errCouldntSetFocus);
  EXPECT_EQ(SetKeyboardFocus(panel_, C(FOUR_CHAR_CODE("EDIT"), 1), kControlFocusNextPart), noErr);
  EXPECT_EQ(FocusedControl(panel_), C(FOUR_CHAR_CODE("EDIT"), 1));
  DisableControl(C(FOUR_CHAR_CODE("EDIT"), 1));
  EXPECT_EQ(SetKeyboardFocus(panel_, C(FOUR_CHAR_CODE("EDIT"), 1), kControlFocusNextPart), errCouldntSetFocus);
  // nullptr with kControlFocusNoPart clears the window's focus.
  EXPECT_EQ(SetKeyboardFocus(panel_, nullptr, kControlFocusNoPart), noErr);
  EXPECT_EQ(FocusedControl(panel_), nullptr);
}

TEST_F(HIToolboxTest, MenusItemsMarksAndThePopupRange) {
  MenuRef m = GetControlPopupMenuHandle(C(FOUR_CHAR_CODE("POPU"), 0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CountMenuItems(m), 3);
  CharParameter mark = 0;
  // Item 2, "Two", is marked checked in the nib.
  GetItemMark(m, 2, &mark);
  EXPECT_EQ(mark, checkMark);
  // Item 3, "Three", is disabled in the nib.
  EXPECT_FALSE(IsMenuItemEnabled(m, 3));

  MenuItemIndex added = 0;
  ASSERT_EQ(AppendMenuItemTextWithCFString(m, CFSTR("Four"), 0, FOUR_CHAR_CODE("FOUR"), &added), noErr);
  // A new item goes at the end, number 4, and the pop-up's maximum follows to 4.
  EXPECT_EQ(added, 4);
  EXPECT_EQ(GetControl32BitMaximum(C(FOUR_CHAR_CODE("POPU"), 0)), 4);
  SetControl32BitValue(C(FOUR_CHAR_CODE("POPU"), 0), 4);
  DeleteMenuItem(m, 4);
  // With items 4 and 1 gone, only "Two" and "Three" remain, now at 1 and 2, and the value of 4 no
  // longer fits.
  DeleteMenuItem(m, 1);
  EXPECT_EQ(ControlItems(C(FOUR_CHAR_CODE("POPU"), 0)), (std::vector<std::string>{"Two", "Three"}));
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("POPU"), 0)), 2);  // held to the shorter menu
  // Only two items are left, so item 3 no longer exists.
  EXPECT_EQ(SetMenuItemTextWithCFString(m, 3, CFSTR("x")), menuItemNotFoundErr);
  // Item numbers start at 1, so index 0 names no item.
  EXPECT_EQ(DeleteMenuItems(m, 0, 1), menuItemNotFoundErr);

  MenuCommand cmd = 0;
  // After item 1 was deleted, item 2 is "Three", which carries 'THRE'.
  ASSERT_EQ(GetMenuItemCommandID(m, 2, &cmd), noErr);
  EXPECT_EQ(cmd, FOUR_CHAR_CODE("THRE"));
}

TEST_F(HIToolboxTest, MenusFromTheNibAndTheMenuBar) {
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  // The menu bar from the nib holds "File", id 1, with Quit as its first item.
  ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
  MenuRef tools = nullptr;
  ASSERT_EQ(CreateMenuFromNib(nib, CFSTR("Tools"), &tools), noErr);
  DisposeNibReference(nib);
  InsertMenu(tools, hierMenu);
  ReleaseMenu(tools);  // the menu bar's list keeps it
  // Inserted menus are found by their nib id.
  EXPECT_EQ(GetMenuRef(20), tools);
  EXPECT_EQ(MenuTitle(GetMenuRef(21)), "More");  // found through the submenu
  EXPECT_EQ(MenuTitle(GetMenuRef(1)), "File");
  MenuRef found = nullptr;
  MenuItemIndex idx = 0;
  // The search starts in Tools and finds 'FRMO' through the submenu: item 1 of More.
  ASSERT_EQ(GetIndMenuItemWithCommandID(tools, FOUR_CHAR_CODE("FRMO"), 1, &found, &idx), noErr);
  EXPECT_EQ(found, GetMenuRef(21));
  EXPECT_EQ(idx, 1);
  // With no menu given, the Quit command is disabled where it sits in the menu bar, in File's
  // first item.
  DisableMenuCommand(nullptr, kHICommandQuit);
  EXPECT_FALSE(IsMenuItemEnabled(GetMenuRef(1), 1));
}

TEST_F(HIToolboxTest, HandlersRunNewestFirstAndUnhandledEventsClimb) {
  Recorded onControl, onWindowOld, onWindowNew, onApp;
  EventTypeSpec location{kCmds, kEventCommandProcess};
  EventHandlerRef hc, hwo, hwn, ha;
  // The same handler is used four times, each with its own record, so each installation's calls
  // are counted apart.
  ASSERT_EQ(InstallControlEventHandler(C(FOUR_CHAR_CODE("PUSH"), 1), recordingHandler, 1, &location, &onControl, &hc), noErr);
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &location, &onWindowOld, &hwo), noErr);
  // Installed after hwo on the same window; the newer handler runs first.
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &location, &onWindowNew, &hwn), noErr);
  ASSERT_EQ(InstallApplicationEventHandler(recordingHandler, 1, &location, &onApp, &ha), noErr);
  ShowWindow(panel_);

  // Order here: the control handler, then hwn, then hwo, which answers noErr and ends the climb,
  // so the application never hears it.
  onWindowOld.answer = noErr;
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("PUSH"), 1)), noErr);
  EXPECT_EQ(onControl.calls.size(), 1u);
  EXPECT_EQ(onWindowNew.calls.size(), 1u);
  EXPECT_EQ(onWindowOld.calls.size(), 1u);
  EXPECT_EQ(onApp.calls.size(), 0u);  // taken by the older window handler
  EXPECT_EQ(onWindowOld.lastCommand, FOUR_CHAR_CODE("GOGO"));

  // A removed handler hears nothing; a handler disposing its window ends the
  // window's part of the chain safely, and the application still hears it.
  RemoveEventHandler(hwn);
  onWindowOld.answer = eventNotHandledErr;
  // The control handler runs first and disposes the panel during this click.
  onControl.disposeThis = panel_;
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("PUSH"), 1)), noErr);
  // hwn was removed and hears nothing more. hwo is not reached because its window is gone. The
  // control handler's eventNotHandledErr lets the event climb to the application.
  EXPECT_EQ(onWindowNew.calls.size(), 1u);
  EXPECT_EQ(onWindowOld.calls.size(), 1u);
  EXPECT_EQ(onApp.calls.size(), 1u);
  EXPECT_TRUE(Windows().empty());
  RemoveEventHandler(ha);
}

TEST_F(HIToolboxTest, EventParametersAreTyped) {
  EventRef e = nullptr;
  ASSERT_EQ(CreateEvent(nullptr, kCmds, kEventCommandProcess, 0, 0, &e), noErr);
  UInt32 v = 7;
  // The direct object is stored as a UInt32 holding 7.
  SetEventParameter(e, kEventParamDirectObject, typeUInt32, sizeof v, &v);
  HICommand cmd;
  // Asking for a type other than the stored one reports not found; nothing is converted.
  EXPECT_EQ(GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd),
            eventParameterNotFoundErr);
  // A parameter never set is not found, even when no output is asked for.
  EXPECT_EQ(GetEventParameter(e, kEventParamWindowRef, typeWindowRef, nullptr, 0, nullptr, nullptr),
            eventParameterNotFoundErr);
  UInt32 back = 0;
  EventParamType type = 0;
  // typeWildCard accepts whatever type is stored and reports that type.
  EXPECT_EQ(GetEventParameter(e, kEventParamDirectObject, typeWildCard, &type, sizeof back, nullptr, &back), noErr);
  EXPECT_EQ(type, typeUInt32);
  EXPECT_EQ(back, 7u);
  ReleaseEvent(e);
}

TEST_F(HIToolboxTest, UserActionsActAsTheirKinds) {
  ShowWindow(panel_);
  // Typing passes each key through the field's filter.
  ControlKeyFilterUPP digitsOnly = [](ControlRef, SInt16*, SInt16* ch, EventModifiers*) -> ControlKeyFilterResult {
    // Passes digits and '.', blocks every other key. It captures nothing, so it converts to the
    // filter's function pointer type.
    return (*ch >= '0' && *ch <= '9') || *ch == '.' ? kControlKeyFilterPassKey : kControlKeyFilterBlockKey;
  };
  ControlRef edit = C(FOUR_CHAR_CODE("EDIT"), 1);
  // The filter goes in as data: the address of the function pointer, with that pointer's size.
  SetControlData(edit, 0, kControlEditTextKeyFilterTag, sizeof digitsOnly, &digitsOnly);
  // 'a' and 'x' are blocked, leaving "12.5"; the field's earlier "3.5" is gone.
  ASSERT_EQ(UserType(edit, "1a2.5x"), noErr);
  EXPECT_EQ(ControlText(edit), "12.5");
  // Typing into the field gave it the keyboard focus.
  EXPECT_EQ(FocusedControl(panel_), edit);

  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("CHEK"), 1)), noErr);
  // The check box started at 1 in the nib; one click turns it to 0.
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("CHEK"), 1)), 0);
  // Item 3 is disabled in the nib.
  EXPECT_EQ(UserChooseItem(C(FOUR_CHAR_CODE("POPU"), 0), 3), errControlHiddenOrDisabled);  // item disabled
  // The pop-up has only three items.
  EXPECT_EQ(UserChooseItem(C(FOUR_CHAR_CODE("POPU"), 0), 4), menuItemNotFoundErr);
  EXPECT_EQ(UserClick(C(FOUR_CHAR_CODE("INNR"), 1)), errControlHiddenOrDisabled);          // hidden with its group
  // Once disabled, the push button refuses the user's click.
  DisableControl(C(FOUR_CHAR_CODE("PUSH"), 1));
  EXPECT_EQ(UserClick(C(FOUR_CHAR_CODE("PUSH"), 1)), errControlHiddenOrDisabled);

  // Little arrows without an action procedure step the value themselves;
  // with one, the procedure does.
  ASSERT_EQ(UserClickArrow(C(FOUR_CHAR_CODE("ARRO"), 1), true), noErr);
  // The up arrow at the maximum of 3 leaves the value at 3.
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("ARRO"), 1)), 3);
  ASSERT_EQ(UserClickArrow(C(FOUR_CHAR_CODE("ARRO"), 1), false), noErr);
  // The down arrow steps 3 to 2.
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("ARRO"), 1)), 2);
  // Static so the capture-less lambda below can write it and still convert to an action procedure
  // pointer.
  static ControlPartCode seenPart;
  SetControlAction(C(FOUR_CHAR_CODE("ARRO"), 1), [](ControlRef, ControlPartCode part) { seenPart = part; });
  ASSERT_EQ(UserClickArrow(C(FOUR_CHAR_CODE("ARRO"), 1), false), noErr);
  // With an action procedure the arrows do not step the value; the procedure hears which part was
  // pressed.
  EXPECT_EQ(seenPart, kControlDownButtonPart);
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("ARRO"), 1)), 2);
}

TEST_F(HIToolboxTest, KeysNobodyTakesAreTypedIntoTheFocusedFieldOrAreOKAndCancel) {
  ShowWindow(panel_);
  // Passes digits and every control character below 0x20, so backspace, Return and Escape reach
  // the field while letters are blocked.
  ControlKeyFilterUPP digitsOnly = [](ControlRef, SInt16*, SInt16* ch, EventModifiers*) -> ControlKeyFilterResult {
    return (*ch >= '0' && *ch <= '9') || *ch < 0x20 ? kControlKeyFilterPassKey : kControlKeyFilterBlockKey;
  };
  ControlRef edit = C(FOUR_CHAR_CODE("EDIT"), 1);
  SetControlData(edit, 0, kControlEditTextKeyFilterTag, sizeof digitsOnly, &digitsOnly);
  // No focus: a key goes nowhere.
  EXPECT_EQ(UserKey(panel_, '7', 26), noErr);
  // With no field focused, the '7' reaches no field.
  EXPECT_EQ(ControlText(edit), "3.5");
  ASSERT_EQ(UserClick(edit), noErr);  // the field takes the focus; keys go in at its insertion point
  // Worked through: 4 goes in, x is blocked, 2 goes in, backspace removes the 2, 9 goes in. The
  // insertion point is at the start of "3.5", so "49" lands before it, giving "493.5".
  for (char ch : std::string("4x2\b9")) EXPECT_EQ(UserKey(panel_, ch, 0), noErr);
  EXPECT_EQ(ControlText(edit), "493.5");

  Recorded onWindow;
  const EventTypeSpec commands{kCmds, kEventCommandProcess};
  // This recorder answers eventNotHandledErr, so it only records the commands.
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &commands, &onWindow, nullptr), noErr);
  // Return (key code 36) sends the OK command; Escape (27, key code 53) sends Cancel.
  EXPECT_EQ(UserKey(panel_, '\r', 36), noErr);
  EXPECT_EQ(onWindow.lastCommand, kHICommandOK);
  EXPECT_EQ(UserKey(panel_, 27, 53), noErr);
  EXPECT_EQ(onWindow.lastCommand, kHICommandCancel);
  // Neither Return nor Escape changed the text, although the filter passed them.
  EXPECT_EQ(ControlText(edit), "493.5");

  // A key a handler takes goes no further.
  Recorded keys;
  // This key handler takes every key it hears.
  keys.answer = noErr;
  const EventTypeSpec keyDown{kEventClassKeyboard, kEventRawKeyDown};
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &keyDown, &keys, nullptr), noErr);
  onWindow.lastCommand = 0;
  // The key handler takes '1' before it is typed, and Escape before it can become Cancel.
  EXPECT_EQ(UserKey(panel_, '1', 18), noErr);
  EXPECT_EQ(UserKey(panel_, 27, 53), noErr);
  EXPECT_EQ(ControlText(edit), "493.5");
  EXPECT_EQ(onWindow.lastCommand, 0u);
  // Both keys reached the key handler: one call each.
  EXPECT_EQ(keys.calls.size(), 2u);
}

// A form: three fields in the nib's order around a hidden one, a Cancel
// button and a default button of its own command.
const char* kForm = R"(
window "Form" class=movable-modal title="Form" bounds=60,60,200,400
  control 'FLDA' 0 edit-text bounds=10,10,26,100 text="one"
  control 'FLDH' 0 edit-text bounds=10,110,26,200 text="" hidden
  control 'FLDB' 0 edit-text bounds=30,10,46,100 text="two"
  control 'STAT' 0 static-text bounds=50,10,66,100 text="Label"
  control 'FLDC' 0 edit-text bounds=70,10,86,100 text="three"
  control 'not!' 0 push-button bounds=110,100,130,180 title="Cancel" command='not!' cancel
  control 'DONE' 0 push-button bounds=110,200,130,280 title="Done" command='DONE' default
end
)";

// What the fields' filter saw; it blocks the keys in gBlocked and turns 'a'
// into 'A'.
std::string gSeen, gBlocked;
// gSeen records each key before any change, so 'a' shows there in lower case while the field gets
// 'A'.
ControlKeyFilterResult FormFilter(ControlRef, SInt16*, SInt16* ch, EventModifiers*) {
  gSeen += char(*ch);
  if (gBlocked.find(char(*ch)) != std::string::npos) return kControlKeyFilterBlockKey;
  // Writing through ch changes the key the field inserts.
  if (*ch == 'a') *ch = 'A';
  return kControlKeyFilterPassKey;
}

class FormKeysTest : public UiTest {
 protected:
  // Clears gSeen and gBlocked so state left by an earlier test does not carry over.
  void SetUp() override {
    UiTest::SetUp();
    WriteNib("Form", kForm);
    gSeen.clear();
    gBlocked.clear();
  }
  // Runs the form modally while the user acts; the commands its buttons and
  // keys sent, in order.
  std::vector<UInt32> Run(ScriptedUser& user) {
    // A window is made on each call, so every case starts from a fresh form. The filter goes on
    // all four fields, the hidden one included.
    form_ = MakeWindow("Form", "Form");
    // If the window cannot be made, no loop is run and no commands are returned.
    if (!form_) return {};
    ControlKeyFilterUPP filter = FormFilter;
    for (const char* f : {"FLDA", "FLDH", "FLDB", "FLDC"})
      SetControlData(F(f), 0, kControlEditTextKeyFilterTag, sizeof filter, &filter);
    const EventTypeSpec commands{kCmds, kEventCommandProcess};
    // Answers noErr for every command, so no command goes further and sent_ keeps their IDs in
    // order.
    InstallWindowEventHandler(
        form_,
        [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
          HICommand cmd{};
          GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd);
          static_cast<std::vector<UInt32>*>(ud)->push_back(cmd.commandID);
          return noErr;
        },
        1, &commands, &sent_, nullptr);
    ShowWindow(form_);
    // Added after the steps the caller queued, so the modal loop quits only once the caller's
    // script is done. If the loop ends another way this step stays pending.
    user.Do([this] { QuitAppModalLoopForWindow(form_); });
    RunAppModalLoopForWindow(form_);
    // Hidden rather than disposed, so F() still finds the fields after Run returns.
    HideWindow(form_);
    return sent_;
  }
  ControlRef F(const char* s) {
    // Builds the four-character code with the first character in the top byte, as FOUR_CHAR_CODE
    // does: "FLDA" puts 'F' in bits 24 to 31.
    return FindControl(form_, OSType(UInt8(s[0])) << 24 | UInt8(s[1]) << 16 | UInt8(s[2]) << 8 | UInt8(s[3]), 0);
  }
  WindowRef form_ = nullptr;
  std::vector<UInt32> sent_;
};

TEST_F(FormKeysTest, EveryKeyGoesToTheFocusedFieldsFilterFirstAndTheWindowGetsOnlyWhatItPasses) {
  const UInt32 kDone = FOUR_CHAR_CODE("DONE");
  // For each key, whether the filter blocks it, the commands Run must return, and FLDA's text and
  // the focused field seen right after the key.
  struct Case {
    char key;
    UInt32 code;
    bool blocked;
    std::vector<UInt32> commands;
    const char* text;  // of 'FLDA' afterwards
    const char* focus;
  };
  // Code 3 with key code 76 is Enter, which reaches the default button just as Return does.
  const Case cases[] = {
      {'\r', 36, true, {}, "A1", "FLDA"},       // the filter applies the field and swallows Return
      {'\r', 36, false, {kDone}, "A1", "FLDA"},  // passed on: the default button
      {3, 76, true, {}, "A1", "FLDA"},
      {3, 76, false, {kDone}, "A1", "FLDA"},
      {27, 53, true, {}, "A1", "FLDA"},
      {27, 53, false, {kHICommandCancel}, "A1", "FLDA"},
      {'\t', 48, true, {}, "A1", "FLDA"},
      {'\t', 48, false, {}, "A1", "FLDB"},
      {'x', 7, true, {}, "A1", "FLDA"},
      {'x', 7, false, {}, "A1x", "FLDA"},
      {'a', 0, false, {}, "A1A", "FLDA"},  // typed as the filter changed it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << int(c.key) << (c.blocked ? " blocked" : " passed"));
    // ResetModel clears the windows, so each case gets its own form and focus.
    ResetModel();
    gSeen.clear();
    // Only the case's own key is blocked; "a1" always passes.
    gBlocked = c.blocked ? std::string(1, c.key) : "";
    sent_.clear();
    ScriptedUser user;
    // The filter turns "a1" into "A1". The key follows, and the Do step checks text and focus
    // while the modal loop is still running.
    user.Type(FOUR_CHAR_CODE("FLDA"), 0, "a1").Key(c.key, c.code).Do([&] {
      EXPECT_EQ(ControlText(F("FLDA")), c.text);
      EXPECT_EQ(FocusedControl(form_), F(c.focus));
    });
    EXPECT_EQ(Run(user), c.commands);
    // The filter saw every key, Return, Tab and Escape included, before the window could act on
    // it.
    EXPECT_EQ(gSeen, std::string("a1") + c.key);
    EXPECT_TRUE(user.Errors().empty());
  }
}

TEST_F(FormKeysTest, TabAndShiftTabWalkTheFieldsInTheNibsOrderSelectingEach) {
  // Tab enters the next field with its text selected, so "8" and "9" replace "two" and "three".
  // Tab from FLDA passes over the hidden FLDH.
  ScriptedUser user;
  user.Type(FOUR_CHAR_CODE("FLDA"), 0, "7\t8\t9")  // the hidden field is passed over
      .Do([&] {
        EXPECT_EQ(ControlText(F("FLDA")), "7");
        EXPECT_EQ(ControlText(F("FLDB")), "8");
        EXPECT_EQ(ControlText(F("FLDC")), "9");
        // FLDB is disabled before the next Tabs, so they must step over it.
        DisableControl(F("FLDB"));
      })
      .Key('\t', 48)  // round the end to the first
      .Key('5', 23)
      .Key('\t', 48)  // past the disabled one
      .Do([&] { EXPECT_EQ(FocusedControl(form_), F("FLDC")); })
      .Modifiers(shiftKey)
      .Key('\t', 48)
      .Modifiers(0)
      .Do([&] {
        // Shift-Tab from FLDC skips the disabled FLDB back to FLDA, whose "5" is selected whole,
        // from 0 to 1.
        EXPECT_EQ(FocusedControl(form_), F("FLDA"));
        const ControlEditTextSelectionRec sel = ControlSelection(F("FLDA"));
        EXPECT_EQ(sel.selStart, 0);
        EXPECT_EQ(sel.selEnd, 1);
        DisableControl(F("DONE"));
      })
      .Key('\r', 36);  // a disabled default button takes Return without acting
  // A disabled DONE sends nothing, and no other command was sent during the run.
  EXPECT_TRUE(Run(user).empty());
  // The Tab that wrapped round selected FLDA's "7", so the typed '5' replaced it.
  EXPECT_EQ(ControlText(F("FLDA")), "5");
  EXPECT_TRUE(user.Errors().empty());
}

// A quit asked for from outside while loops wait inside handlers: each ends
// as though dismissed, and the Quit command runs once the application loop
// is the only one left. A window opened by a modal loop takes input.
TEST_F(FormKeysTest, AQuitRequestEndsTheWaitingLoopsAndQuitsFromTheApplicationLoop) {
  // quits counts Quit commands. loopsLeft tells whether a modal window or alert was still up when
  // Quit ran.
  struct Seen {
    int quits = 0;
    bool loopsLeft = true;
  } seen;
  const EventTypeSpec commands{kCmds, kEventCommandProcess};
  ASSERT_EQ(InstallApplicationEventHandler(
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  HICommand cmd{};
                  GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd);
                  // Other commands are passed on.
                  if (cmd.commandID != kHICommandQuit) return eventNotHandledErr;
                  auto* s = static_cast<Seen*>(ud);
                  ++s->quits;
                  // True if any modal window or alert was still up when the Quit command ran.
                  s->loopsLeft = ModalWindow() != nullptr || CurrentAlert() != nullptr;
                  // Ends the RunApplicationEventLoop started below.
                  QuitApplicationEventLoop();
                  return noErr;
                },
                1, &commands, &seen, nullptr),
            noErr);
  // FormKeysTest's SetUp wrote only "Form", so the panel's nib is written here.
  WriteNib("Test", kPanel);
  WindowRef outer = MakeWindow("Test", "Panel");
  ASSERT_NE(outer, nullptr);
  ScriptedUser user;
  DialogItemIndex alertAnswer = 0;
  std::vector<UInt32> inner;
  // The steps nest: the first runs outer's modal loop, the next runs the form's loop inside it,
  // and inside that come the typing, then an alert, while the last step asks for the quit.
  user.Do([&] {
        ShowWindow(outer);
        RunAppModalLoopForWindow(outer);  // a sheet-like loop...
        HideWindow(outer);
      })
      .Do([&] {
        // Run adds its own closing step after all the steps still queued.
        inner = Run(user);  // ...whose handler opens a modal window of its own
      })
      .Type(FOUR_CHAR_CODE("FLDB"), 0, "12")
      .Do([&] {
        EXPECT_EQ(ControlText(F("FLDB")), "12");
        AlertStdCFStringAlertParamRec param;
        GetStandardAlertDefaultParams(&param, kStdCFStringAlertVersionOne);
        param.cancelText = kAlertDefaultCancelText;
        param.cancelButton = kAlertStdAlertCancelButton;
        DialogRef alert = nullptr;
        CreateStandardAlert(kAlertCautionAlert, CFSTR("Sure?"), nullptr, &param, &alert);
        // Expected to end as Cancel: the quit dismissed the alert that was waiting.
        RunStandardAlert(alert, nullptr, &alertAnswer);
      })
      .Do([] { SkyloomRequestApplicationQuit(); });
  // The script starts from this loop. The quit request comes while the alert waits inside both
  // nested loops, and each loop ends before Quit runs here.
  RunApplicationEventLoop();
  EXPECT_EQ(seen.quits, 1);
  EXPECT_FALSE(seen.loopsLeft);
  // The alert ended with its cancel button, as dismissed.
  EXPECT_EQ(alertAnswer, kAlertStdAlertCancelButton);
  EXPECT_TRUE(inner.empty()) << "no button was pressed on the way out";
  // The one step left is Run's own closing step, never reached because the quit ended the form's
  // loop first.
  EXPECT_EQ(user.Pending(), 1u);  // Run's own closing step never came
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(HIToolboxTest, PopupItemCommandGoesToTheWindow) {
  Recorded onWindow;
  onWindow.answer = noErr;
  EventTypeSpec location{kCmds, kEventCommandProcess};
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &location, &onWindow, nullptr), noErr);
  ShowWindow(panel_);
  // Item 1 has no command of its own, so the control's 'POPC' is sent.
  ASSERT_EQ(UserChooseItem(C(FOUR_CHAR_CODE("POPU"), 0), 1), noErr);
  EXPECT_EQ(onWindow.lastCommand, FOUR_CHAR_CODE("POPC"));  // the control's command: the item has none
  // Item 3 is disabled in the nib and is enabled here so the user can choose it.
  EnableMenuItem(GetControlPopupMenuHandle(C(FOUR_CHAR_CODE("POPU"), 0)), 3);
  ASSERT_EQ(UserChooseItem(C(FOUR_CHAR_CODE("POPU"), 0), 3), noErr);
  EXPECT_EQ(onWindow.lastCommand, FOUR_CHAR_CODE("THRE"));
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("POPU"), 0)), 3);
}

TEST_F(HIToolboxTest, ScriptedUserEndsAnAppModalLoop) {
  Recorded onWindow;
  struct Ctx {
    WindowRef w;
    UInt32 cmd;
  } ctx{panel_, 0};
  EventTypeSpec location{kCmds, kEventCommandProcess};
  ASSERT_EQ(InstallWindowEventHandler(
                panel_,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* c = static_cast<Ctx*>(ud);
                  HICommand cmd;
                  GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd);
                  c->cmd = cmd.commandID;
                  // Only 'GOGO' quits the loop; every other command passes on.
                  if (cmd.commandID != FOUR_CHAR_CODE("GOGO")) return eventNotHandledErr;
                  QuitAppModalLoopForWindow(c->w);
                  return noErr;
                },
                1, &location, &ctx, nullptr),
            noErr);
  ShowWindow(panel_);
  ScriptedUser user;
  bool sawModal = false;
  // Typing, then a check made while the loop runs, then the click whose 'GOGO' ends the loop.
  user.Type(FOUR_CHAR_CODE("EDIT"), 1, "42")
      .Do([&] { sawModal = ModalWindow() == panel_; })
      .Click(FOUR_CHAR_CODE("PUSH"), 1);
  ASSERT_EQ(RunAppModalLoopForWindow(panel_), noErr);
  EXPECT_TRUE(sawModal);
  EXPECT_EQ(ctx.cmd, FOUR_CHAR_CODE("GOGO"));
  EXPECT_EQ(ControlText(C(FOUR_CHAR_CODE("EDIT"), 1)), "42");
  EXPECT_EQ(ModalWindow(), nullptr);
  // All three steps were taken.
  EXPECT_EQ(user.Pending(), 0u);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(HIToolboxTest, AnExhaustedScriptEscapesInsteadOfHanging) {
  ShowWindow(panel_);
  ScriptedUser user;
  user.Click(FOUR_CHAR_CODE("NONE"), 9);  // a mistake in the script
  ASSERT_EQ(RunAppModalLoopForWindow(panel_), noErr);  // nobody quits: the user gives up
  // Two errors: the click on a control that does not exist, then "nothing left" when the script
  // ran out while the loop was still waiting.
  ASSERT_EQ(user.Errors().size(), 2u);
  EXPECT_NE(user.Errors()[0].find("click 'NONE' 9"), std::string::npos);
  EXPECT_NE(user.Errors()[1].find("nothing left"), std::string::npos);
}

TEST_F(HIToolboxTest, AlertsAreRecordedAndAnsweredByTheUser) {
  ScriptedUser user;
  // The answer is queued before the alert runs; RunStandardAlert takes it from the script.
  user.AnswerAlert(kAlertStdAlertCancelButton);
  AlertStdCFStringAlertParamRec param;
  ASSERT_EQ(GetStandardAlertDefaultParams(&param, kStdCFStringAlertVersionOne), noErr);
  param.cancelText = kAlertDefaultCancelText;
  DialogRef alert = nullptr;
  ASSERT_EQ(CreateStandardAlert(kAlertCautionAlert, CFSTR("Title"), CFSTR("Body"), &param, &alert), noErr);
  DialogItemIndex hit = 0;
  ASSERT_EQ(RunStandardAlert(alert, nullptr, &hit), noErr);
  EXPECT_EQ(hit, kAlertStdAlertCancelButton);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].title, "Title");
  EXPECT_EQ(Alerts()[0].message, "Body");
  // Setting cancelText adds "Cancel" after "OK".
  EXPECT_EQ(Alerts()[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_EQ(Alerts()[0].answer, kAlertStdAlertCancelButton);
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(HIToolboxTest, WhileAnAlertIsUpWindowsCannotBeReached) {
  ShowWindow(panel_);
  ScriptedUser user;
  // The click is refused while the alert is up. AnswerAlert with no argument answers OK.
  user.Click(FOUR_CHAR_CODE("PUSH"), 1).AnswerAlert();
  DialogRef alert = nullptr;
  ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, CFSTR("T"), nullptr, nullptr, &alert), noErr);
  ASSERT_EQ(RunStandardAlert(alert, nullptr, nullptr), noErr);
  // Only the refused click made an error; the alert was answered.
  ASSERT_EQ(user.Errors().size(), 1u);
  EXPECT_NE(user.Errors()[0].find("an alert is up"), std::string::npos);
  EXPECT_EQ(Alerts()[0].answer, kAlertStdAlertOKButton);
}

// Keeps every change kind it is told of, in order; Count tallies how often one kind appeared.
struct Watcher : Observer {
  std::vector<Change> changes;
  // Stores only the kind of change, not the rest of the note.
  void Changed(const ChangeNote& n) override { changes.push_back(n.change); }
  int Count(Change c) const { return int(std::count(changes.begin(), changes.end(), c)); }
};

// Every alert leaves its words on standard error. Where nobody would answer
// (no user at all, a script waiting on the command that raised it or on the
// work it started, a quit asked for from outside) it is answered at once and
// waits for nobody; a person at the screen still sees what a script's work
// raised, as a notice that holds nothing up, until they close it or a newer
// notice takes its place.
TEST_F(HIToolboxTest, AlertsNobodyWouldAnswerTakeTheirButtonAtOnceAndAllGoToStandardError) {
  // One alert situation per entry, with the answer it must get and whether it stays visible as a
  // notice.
  struct Case {
    const char* name;
    bool user;    // a user agent is in charge
    bool remote;  // an event from another process is being handled
    bool work;    // work such an event started ends
    bool quit;    // a quit was asked for from outside, and its command ran
    DialogItemIndex answer;
    bool notice;  // shown as a notice
  } cases[] = {
      {"no user", false, false, false, false, kAlertStdAlertOKButton, false},
      {"a script's event", true, true, false, false, kAlertStdAlertOKButton, true},
      {"a script's work", true, false, true, false, kAlertStdAlertOKButton, true},
      {"a script's work, no user", false, false, true, false, kAlertStdAlertOKButton, false},
      {"quitting", true, false, false, true, kAlertStdAlertCancelButton, false},
  };
  // The quit case's handler listens for commands under this type.
  const EventTypeSpec quitCommand{kCmds, kEventCommandProcess};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty model, so Alerts() holds only this case's alert.
    ResetModel();
    Watcher w;
    AddObserver(&w);
    std::unique_ptr<ScriptedUser> user;
    if (c.user) user = std::make_unique<ScriptedUser>();  // with no step: asking it is an error
    if (c.remote) SkyloomBeginRemoteAppleEvent();
    if (c.work) SkyloomBeginScriptWork();
    // The Quit command runs and ends this loop before the alert is raised, so the alert comes
    // after a quit has been asked for.
    if (c.quit) {
      InstallApplicationEventHandler(
          [](EventHandlerCallRef, EventRef, void*) -> OSStatus {
            // Every command under quitCommand ends the application loop; no user data is needed.
            QuitApplicationEventLoop();
            return noErr;
          },
          1, &quitCommand, nullptr, nullptr);
      SkyloomRequestApplicationQuit();
      RunApplicationEventLoop();
    }
    AlertStdCFStringAlertParamRec param;
    GetStandardAlertDefaultParams(&param, kStdCFStringAlertVersionOne);
    param.cancelText = kAlertDefaultCancelText;
    // A cancel button is set so the quit case can be answered with it.
    param.cancelButton = kAlertStdAlertCancelButton;
    DialogRef alert = nullptr;
    ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, CFSTR("OSX Err"), CFSTR("Write Err = -34 (the disk is full)\n"),
                                  &param, &alert),
              noErr);
    DialogItemIndex hit = 0;
    ::testing::internal::CaptureStderr();
    // Captured so the alert's words on standard error can be compared.
    ASSERT_EQ(RunStandardAlert(alert, nullptr, &hit), noErr);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Work and remote handling end in the reverse of the order they began; afterwards the model
    // reports no work for a script.
    if (c.work) SkyloomEndScriptWork();
    if (c.remote) SkyloomEndRemoteAppleEvent();
    EXPECT_FALSE(SkyloomWorkingForScript());
    EXPECT_EQ(hit, c.answer);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].answer, c.answer);
    // One line: "skyloom: alert: ", the title, ": ", then the message. The message's own trailing
    // newline is not doubled.
    EXPECT_EQ(said, "skyloom: alert: OSX Err: Write Err = -34 (the disk is full)\n");
    // In no case does the alert wait as a shown alert.
    EXPECT_EQ(w.Count(Change::AlertShown), 0);
    EXPECT_EQ(CurrentAlert(), nullptr);
    EXPECT_EQ(Alerts()[0].notice, c.notice);
    // Only the two cases with a user and a script's event or work keep a notice.
    if (c.notice) {
      ASSERT_NE(CurrentNotice(), nullptr);
      EXPECT_EQ(CurrentNotice()->message, "Write Err = -34 (the disk is full)\n");
      EXPECT_EQ(w.Count(Change::NoticeChanged), 1);
      // The user's windows stay theirs: a click reaches a panel.
      WindowRef panel = MakeWindow("Test", "Panel");
      ShowWindow(panel);
      // The notice holds nothing up: a click still reaches the panel's push button.
      EXPECT_EQ(UserClick(FindControl(panel, FOUR_CHAR_CODE("PUSH"), 1)), noErr);
      // A newer notice takes its place; closing it leaves none.
      SkyloomBeginScriptWork();
      // The later alert also comes from a script's work; it has no params.
      DialogRef later = nullptr;
      ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, CFSTR("OSX Err"), CFSTR("Later"), nullptr, &later), noErr);
      ::testing::internal::CaptureStderr();
      RunStandardAlert(later, nullptr, nullptr);
      ::testing::internal::GetCapturedStderr();
      SkyloomEndScriptWork();
      ASSERT_NE(CurrentNotice(), nullptr);
      EXPECT_EQ(CurrentNotice()->message, "Later");
      // Closing works once; with no notice left, a second close is refused with paramErr.
      EXPECT_EQ(UserCloseNotice(), noErr);
      EXPECT_EQ(CurrentNotice(), nullptr);
      EXPECT_EQ(UserCloseNotice(), paramErr);
      // Three notice changes: the first shown, replaced by "Later", then closed.
      EXPECT_EQ(w.Count(Change::NoticeChanged), 3);
    } else {
      EXPECT_EQ(CurrentNotice(), nullptr);
      EXPECT_EQ(w.Count(Change::NoticeChanged), 0);
    }
    RemoveObserver(&w);
    if (user) {
      // gtest builds the streamed message only when the check fails, so Errors()[0] is read only
      // when the list is not empty.
      EXPECT_TRUE(user->Errors().empty()) << user->Errors()[0];
    }
  }
  // A user who is there sees the alert and answers it; its words are on
  // standard error all the same.
  ResetModel();
  // A user is present with an OK answer queued, so this alert waits for the script.
  ScriptedUser user;
  user.AnswerAlert(kAlertStdAlertOKButton);
  DialogRef alert = nullptr;
  ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, CFSTR("Title"), CFSTR("Line one\nline two"), nullptr, &alert), noErr);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(RunStandardAlert(alert, nullptr, nullptr), noErr);
  // A newline inside the message becomes a space: "Line one\nline two" is written as "Line one
  // line two".
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "skyloom: alert: Title: Line one line two\n");
  EXPECT_TRUE(user.Errors().empty());
}

TEST_F(HIToolboxTest, SheetsNeedTheSheetClassAndOneParent) {
  WindowRef sheet = MakeWindow("Test", "Sheet");
  // The arguments are the sheet, then its parent; panel_ is a document window, not of the sheet
  // class.
  EXPECT_EQ(ShowSheetWindow(panel_, sheet), paramErr);  // a document window is no sheet
  ASSERT_EQ(ShowSheetWindow(sheet, panel_), noErr);
  EXPECT_EQ(SheetOf(panel_), sheet);
  EXPECT_TRUE(IsWindowVisible(sheet));
  WindowRef other = MakeWindow("Test", "Sheet");
  // panel_ already shows a sheet, so a second one is refused.
  EXPECT_EQ(ShowSheetWindow(other, panel_), paramErr);  // the parent has one already
  ASSERT_EQ(HideSheetWindow(sheet), noErr);
  EXPECT_EQ(SheetOf(panel_), nullptr);
  // A sheet already hidden cannot be hidden again.
  EXPECT_EQ(HideSheetWindow(sheet), paramErr);
}

TEST_F(HIToolboxTest, TimersFireOnTheMainRunLoopWhileTheUserWaits) {
  struct Count {
    int fired = 0;
    EventLoopTimerRef self = nullptr;
  } repeating, once;
  EventLoopTimerRef t1 = nullptr, t2 = nullptr;
  // No delay and an interval of 0.001 s: fires at once, then every millisecond.
  ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0.001,
                                  [](EventLoopTimerRef, void* d) { static_cast<Count*>(d)->fired++; }, &repeating, &t1),
            noErr);
  // A one-shot timer that arms itself again twice, then removes itself.
  ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0,
                                  [](EventLoopTimerRef t, void* d) {
                                    // Fires 1 and 2 re-arm the one-shot timer with a next fire
                                    // time of 0; fire 3 removes it, so it fires exactly 3 times.
                                    auto* c = static_cast<Count*>(d);
                                    if (++c->fired < 3)
                                      SetEventLoopTimerNextFireTime(t, 0);
                                    else
                                      RemoveEventLoopTimer(t);
                                  },
                                  &once, &t2),
            noErr);
  ShowWindow(panel_);
  ScriptedUser user;
  // The user waits until both timers have done their part (a generous guard
  // against a hang), then the window is done.
  user.Do([&] {
    // At most 4000 turns of 5 ms each, about 20 s, stopping as soon as both timers reach 3.
    for (int i = 0; i < 4000 && (repeating.fired < 3 || once.fired < 3); ++i)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
    QuitAppModalLoopForWindow(panel_);
  });
  RunAppModalLoopForWindow(panel_);
  EXPECT_GE(repeating.fired, 3);
  EXPECT_EQ(once.fired, 3);
  // The repeating timer is removed here; the one-shot timer removed itself.
  RemoveEventLoopTimer(t1);
}

TEST_F(HIToolboxTest, MenuChoiceAsksForEnablingThenSendsTheCommand) {
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
  DisposeNibReference(nib);
  struct State {
    int enables = 0;
    bool allowQuit = false;
  } st;
  EventTypeSpec location{kEventClassMenu, kEventMenuEnableItems};
  ASSERT_EQ(InstallApplicationEventHandler(
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* s = static_cast<State*>(ud);
                  // Counts each time a menu is opened to have its items enabled.
                  s->enables++;
                  MenuRef m = nullptr;
                  GetEventParameter(e, kEventParamDirectObject, typeMenuRef, nullptr, sizeof m, nullptr, &m);
                  if (s->allowQuit)
                    EnableMenuCommand(m, kHICommandQuit);
                  else
                    DisableMenuCommand(m, kHICommandQuit);
                  return noErr;
                },
                1, &location, &st, nullptr),
            noErr);
  ScriptedUser user;
  // The first choice finds Quit disabled and fails. Quit is then allowed, and the second choice
  // goes through.
  user.ChooseMenuCommand(kHICommandQuit).Do([&] { st.allowQuit = true; }).ChooseMenuCommand(kHICommandQuit);
  // Nobody handles quit: the standard handler ends the application loop.
  RunApplicationEventLoop();
  // Asked once per choice.
  EXPECT_EQ(st.enables, 2);
  ASSERT_EQ(user.Errors().size(), 1u);  // the first choice found the item disabled
  EXPECT_EQ(user.Pending(), 0u);
}

TEST_F(HIToolboxTest, CursorAndUrlsAreRecorded) {
  // One cursor change, counted once.
  SetThemeCursor(kThemeWatchCursor);
  EXPECT_EQ(CurrentCursor(), kThemeWatchCursor);
  EXPECT_EQ(CursorChangeCount(), 1);
  std::string seen;
  // The opener receives the URL as given and answers noErr.
  SetURLOpener([&](const std::string& u) {
    seen = u;
    return OSStatus(noErr);
  });
  EXPECT_EQ(SkyloomOpenURL("https://example.org/a"), noErr);
  EXPECT_EQ(seen, "https://example.org/a");
  // An empty URL is refused.
  EXPECT_EQ(SkyloomOpenURL(""), paramErr);
}

}  // namespace

namespace {

// A view subclass that counts what it hears in its own record.
struct Magnifier {
  // view is the HIObject this record belongs to. destructed points at the fixture's counter,
  // raised when the view is destroyed.
  ControlRef view;
  int initialized = 0;
  int draws = 0;
  int* destructed;
};

// The record made most recently. It is freed when its view is destroyed, so it is only valid while
// that view lives.
Magnifier* lastMagnifier = nullptr;

// After construction every event for the view arrives with the view's Magnifier as ud. Only the
// construct event gets the class's construct data instead.
OSStatus magnifierHandler(EventHandlerCallRef call, EventRef e, void* ud) {
  if (GetEventClass(e) == kEventClassHIObject) {
    switch (GetEventKind(e)) {
      case kEventHIObjectConstruct: {
        auto* m = new Magnifier;
        // Reads the HIObject being built.
        GetEventParameter(e, kEventParamHIObjectInstance, typeHIObjectRef, nullptr, sizeof m->view, nullptr, &m->view);
        // ud here is the construct data given at registration: the fixture's &destructed_.
        m->destructed = static_cast<int*>(ud);  // the class's construct data
        // Replacing the instance parameter with the record makes later events for this view arrive
        // with it as ud.
        SetEventParameter(e, kEventParamHIObjectInstance, typeVoidPtr, sizeof m, &m);
        lastMagnifier = m;
        return noErr;
      }
      case kEventHIObjectInitialize: {
        auto* m = static_cast<Magnifier*>(ud);
        // The base class is initialized first. A real error is passed back, while
        // eventNotHandledErr counts as success.
        OSStatus base = CallNextEventHandler(call, e);
        if (base != noErr && base != eventNotHandledErr) return base;
        m->initialized++;
        return noErr;
      }
      case kEventHIObjectDestruct: {
        auto* m = static_cast<Magnifier*>(ud);
        (*m->destructed)++;
        // The record is freed here, which leaves lastMagnifier pointing at freed memory.
        delete m;
        return noErr;
      }
    }
  }
  // Each draw is counted and answered, so it goes no further.
  if (GetEventClass(e) == kEventClassControl && GetEventKind(e) == kEventControlDraw) {
    static_cast<Magnifier*>(ud)->draws++;
    return noErr;
  }
  return eventNotHandledErr;
}

class ViewTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The three life-cycle events plus draw; the handler answers the rest with eventNotHandledErr.
    const EventTypeSpec events[] = {{kEventClassHIObject, kEventHIObjectConstruct},
                                    {kEventClassHIObject, kEventHIObjectInitialize},
                                    {kEventClassHIObject, kEventHIObjectDestruct},
                                    {kEventClassControl, kEventControlDraw}};
    // &destructed_ goes in as construct data, so each record can count its own destruction in the
    // fixture.
    ASSERT_EQ(HIObjectRegisterSubclass(CFSTR("com.skyloom.test.magnifier"), kHIViewClassID, 0, magnifierHandler, 4,
                                       events, &destructed_, &cls_),
              noErr);
  }
  int destructed_ = 0;
  HIObjectClassRef cls_ = nullptr;
};

TEST_F(ViewTest, NibViewsOfARegisteredClassLiveAndDieWithTheirWindow) {
  // Window "W" uses the registered class, and window "Bad" a class never registered.
  WriteNib("Test", "window \"W\"\n control 'MAGN' 1 view class=\"com.skyloom.test.magnifier\"\nend\n"
                   "window \"Bad\"\n control 'MAGN' 1 view class=\"com.skyloom.test.unknown\"\nend\n");
  WindowRef w = MakeWindow("Test", "W");
  ControlRef view = FindControl(w, FOUR_CHAR_CODE("MAGN"), 1);
  ASSERT_NE(view, nullptr);
  // Two draws, each counted in the view's own record.
  Draw1Control(view);
  Draw1Control(view);
  // The class's handler hears the view's events with the view's own record.
  ASSERT_NE(lastMagnifier, nullptr);
  EXPECT_EQ(lastMagnifier->view, view);
  EXPECT_EQ(lastMagnifier->initialized, 1);
  EXPECT_EQ(lastMagnifier->draws, 2);
  // The class cannot be unregistered while a view of it lives.
  EXPECT_EQ(HIObjectUnregisterClass(cls_), hiObjectClassHasInstancesErr);
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  WindowRef bad = nullptr;
  // A view of an unknown class makes the whole window fail to build.
  EXPECT_EQ(CreateWindowFromNib(nib, CFSTR("Bad"), &bad), kIBCarbonRuntimeCantFindObject);
  DisposeNibReference(nib);
  // No half-built "Bad" window remains; only W exists.
  EXPECT_EQ(Windows().size(), 1u);
  DisposeWindow(w);
  // Disposing the window destroyed its view, running destruct once.
  EXPECT_EQ(destructed_, 1);
  EXPECT_EQ(HIObjectUnregisterClass(cls_), noErr);
}

TEST_F(ViewTest, ViewsMadeInCodeJoinAWindowThroughItsRoot) {
  WriteNib("Test", "window \"W\"\n control 'GRUP' 1 group-box\nend\n");
  WindowRef w = MakeWindow("Test", "W");
  HIObjectRef view = nullptr;
  // This first view is never placed in a window.
  ASSERT_EQ(HIObjectCreate(CFSTR("com.skyloom.test.magnifier"), nullptr, &view), noErr);
  // Asking for an unregistered class fails with paramErr.
  EXPECT_EQ(HIObjectCreate(CFSTR("com.skyloom.test.unknown"), nullptr, &view), paramErr);
  ASSERT_EQ(HIObjectCreate(CFSTR("com.skyloom.test.magnifier"), nullptr, &view), noErr);
  ControlID id{FOUR_CHAR_CODE("MAGN"), 2};
  SetControlID(view, &id);
  // A view made in code has no owning window until it joins one.
  EXPECT_EQ(GetControlOwner(view), nullptr);
  ControlRef group = FindControl(w, FOUR_CHAR_CODE("GRUP"), 1);
  ASSERT_EQ(HIViewAddSubview(group, view), noErr);
  // Added under a control of w, the view is owned by w.
  EXPECT_EQ(GetControlOwner(view), w);
  EXPECT_EQ(HIViewGetSuperview(view), group);
  EXPECT_EQ(HIViewGetSuperview(group), HIViewGetRoot(w));
  HIViewRef found = nullptr;
  ASSERT_EQ(HIViewFindByID(HIViewGetRoot(w), id, &found), noErr);
  EXPECT_EQ(found, view);
  // group already contains view, so putting group inside view would embed it in itself.
  EXPECT_EQ(HIViewAddSubview(view, group), errCantEmbedIntoSelf);
  HideControl(group);
  // The view is hidden through its hidden ancestor.
  EXPECT_FALSE(HIViewIsVisible(view));
  ASSERT_EQ(HIViewRemoveFromSuperview(view), noErr);
  EXPECT_EQ(GetControlOwner(view), nullptr);
  // Disposing the placed view runs destruct once.
  DisposeControl(view);
  EXPECT_EQ(destructed_, 1);
  ResetModel();  // the first view, never placed, goes too
  EXPECT_EQ(destructed_, 2);
}

}  // namespace

namespace {

TEST_F(HIToolboxTest, ScreenAndPortBounds) {
  // The first rect is the whole screen, the second the area available for windows; both read top,
  // left, bottom, right.
  SetScreenBounds(Rect{0, 0, 800, 1000}, Rect{22, 0, 800, 1000});
  Rect r{};
  ASSERT_EQ(GetAvailableWindowPositioningBounds(GetMainDevice(), &r), noErr);
  EXPECT_EQ(r.top, 22);
  EXPECT_EQ(r.right, 1000);
  GetWindowPortBounds(panel_, &r);  // bounds 40,40,400,600
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.left, 0);
  // Port bounds start at 0,0 and are as large as the window: 400 - 40 = 360 high, 600 - 40 = 560
  // wide.
  EXPECT_EQ(r.bottom, 360);
  EXPECT_EQ(r.right, 560);
  // The desktop region: the screen below the menu bar.
  Rect desk{};
  // GetRegionBounds returns the rect it was given.
  EXPECT_EQ(GetRegionBounds(GetGrayRgn(), &desk), &desk);
  EXPECT_EQ(desk.top, 22);
  EXPECT_EQ(desk.left, 0);
  EXPECT_EQ(desk.bottom, 800);
  EXPECT_EQ(desk.right, 1000);
  // The same region object comes back on each call.
  EXPECT_EQ(GetGrayRgn(), GetGrayRgn());
  // A null region gives an empty rect, height 0.
  GetRegionBounds(nullptr, &desk);
  EXPECT_EQ(desk.bottom - desk.top, 0);
  // With nowhere to write, it returns nullptr.
  EXPECT_EQ(GetRegionBounds(GetGrayRgn(), nullptr), nullptr);
  SetScreenBounds(Rect{0, 0, 1200, 1920}, Rect{22, 0, 1200, 1920});
}

TEST_F(HIToolboxTest, ALongJobPollingEventsSeesTheUsersClickAndMenuKeys) {
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  MenuRef tools = nullptr;
  ASSERT_EQ(CreateMenuFromNib(nib, CFSTR("Tools"), &tools), noErr);
  DisposeNibReference(nib);
  // Inserted into the menu bar, so the key "K" of "Stack" works.
  InsertMenu(tools, 0);
  ReleaseMenu(tools);
  Recorded onApp, onWindow;
  onApp.answer = noErr;
  onWindow.answer = noErr;
  EventTypeSpec location{kCmds, kEventCommandProcess};
  ASSERT_EQ(InstallApplicationEventHandler(recordingHandler, 1, &location, &onApp, nullptr), noErr);
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &location, &onWindow, nullptr), noErr);
  ScriptedUser user;
  // A menu key, then a click that waits for a window named "Panel", then a click with no window
  // name.
  user.PressMenuKey('k').Click(FOUR_CHAR_CODE("PUSH"), 1, "Panel").Click(FOUR_CHAR_CODE("PUSH"), 1);
  // No window is up yet: the poll leaves the window step for later, but the
  // menu key works at once (no window: it goes to the application).
  RunCurrentEventLoop(kEventDurationNoWait);
  EXPECT_EQ(onApp.lastCommand, FOUR_CHAR_CODE("STAK"));
  // The panel is still hidden, so the named click waits: two steps remain.
  RunCurrentEventLoop(kEventDurationNoWait);
  EXPECT_EQ(onWindow.calls.size(), 0u);
  EXPECT_EQ(user.Pending(), 2u);
  ShowWindow(panel_);
  // With the panel shown, the named click is taken and its push button sends 'GOGO'.
  RunCurrentEventLoop(kEventDurationNoWait);
  EXPECT_EQ(onWindow.lastCommand, FOUR_CHAR_CODE("GOGO"));
  // A step without a window name is never taken by a poll.
  RunCurrentEventLoop(kEventDurationNoWait);
  EXPECT_EQ(user.Pending(), 1u);
}

}  // namespace

namespace {

TEST_F(HIToolboxTest, MouseGesturesGoToTheWindowThenBecomeControlClicks) {
  struct Seen {
    std::vector<std::pair<EventKind, Point>> events;  // window-local points
    Point global{0, 0};
    ControlRef control = nullptr;
    UInt32 modifiers = 0;
    // Starts at noErr, so the window takes the first press and the pane gets no click from it.
    OSStatus answerDown = noErr;
    std::vector<Point> clicks;  // control-local points
  } seen;
  const EventTypeSpec mouse[] = {
      {kEventClassMouse, kEventMouseDown}, {kEventClassMouse, kEventMouseDragged}, {kEventClassMouse, kEventMouseUp}};
  ASSERT_EQ(InstallWindowEventHandler(
                panel_,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* s = static_cast<Seen*>(ud);
                  Point p{};
                  // Every event overwrites global, control and modifiers, so after the run they
                  // hold the last event's values.
                  GetEventParameter(e, kEventParamWindowMouseLocation, typeQDPoint, nullptr, sizeof p, nullptr, &p);
                  GetEventParameter(e, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof s->global, nullptr,
                                    &s->global);
                  GetEventParameter(e, kEventParamControlRef, typeControlRef, nullptr, sizeof s->control, nullptr,
                                    &s->control);
                  GetEventParameter(e, kEventParamKeyModifiers, typeUInt32, nullptr, sizeof s->modifiers, nullptr,
                                    &s->modifiers);
                  s->events.push_back({GetEventKind(e), p});
                  // Presses are answered with answerDown; drags and releases are always taken.
                  return GetEventKind(e) == kEventMouseDown ? s->answerDown : noErr;
                },
                3, mouse, &seen, nullptr),
            noErr);
  const EventTypeSpec click{kEventClassControl, kEventControlClick};
  ControlRef pane = FindControl(panel_, FOUR_CHAR_CODE("PANE"), 1);
  // The pane's top is 100 and its left 200, so pane-local points are offset by those.
  Rect paneBounds{100, 200, 150, 300};
  SetControlBounds(pane, &paneBounds);
  ASSERT_EQ(InstallControlEventHandler(
                pane,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  Point p{};
                  GetEventParameter(e, kEventParamMouseLocation, typeQDPoint, nullptr, sizeof p, nullptr, &p);
                  static_cast<Seen*>(ud)->clicks.push_back(p);
                  return noErr;
                },
                1, &click, &seen, nullptr),
            noErr);
  ShowWindow(panel_);
  ScriptedUser user;
  // Point{5, 7} is v 5, h 7, which lands at 105, 207 in the window.
  user.ClickAt(FOUR_CHAR_CODE("PANE"), 1, Point{5, 7}, shiftKey)
      .Do([&] { seen.answerDown = eventNotHandledErr; })
      .Drag(FOUR_CHAR_CODE("PANE"), 1, Point{1, 2}, Point{30, 40})
      .Do([&] { QuitAppModalLoopForWindow(panel_); });
  RunAppModalLoopForWindow(panel_);
  // Five events: the shift-click's press, then four from the drag, the last two being a drag and a
  // release.
  ASSERT_EQ(seen.events.size(), 5u);
  EXPECT_EQ(seen.events[0].first, kEventMouseDown);
  EXPECT_EQ(seen.events[0].second.v, 105);  // the pane's top plus 5
  EXPECT_EQ(seen.events[0].second.h, 207);
  EXPECT_EQ(seen.events[3].first, kEventMouseDragged);
  EXPECT_EQ(seen.events[4].first, kEventMouseUp);
  // The drag ends at pane h 40, which is 200 + 40 = 240 in the window; its v of 30 is 100 + 30 =
  // 130.
  EXPECT_EQ(seen.events[4].second.h, 240);
  EXPECT_EQ(seen.global.v, 40 + 130);  // the window's place on the screen, plus the point
  EXPECT_EQ(seen.global.h, 40 + 240);
  EXPECT_EQ(seen.control, pane);
  EXPECT_EQ(seen.modifiers, 0u);  // the drag had none
  // Only the press the window let pass became a click of the pane.
  ASSERT_EQ(seen.clicks.size(), 1u);
  // Only the drag's press reached the pane, at pane-local (1, 2).
  EXPECT_EQ(seen.clicks[0].v, 1);
  EXPECT_EQ(seen.clicks[0].h, 2);
  EXPECT_TRUE(user.Errors().empty());
}

// A click on any control starts as a press that the window hears first, with
// the focus still where it was (so a field being left can be applied); a
// press the window takes goes no further. Keys press no mouse.
TEST_F(HIToolboxTest, EveryClickOnAControlIsFirstAPressInItsWindow) {
  struct Seen {
    std::vector<std::string> events;  // "down <control> <focused field's text>", "cmd <id>"
    OSStatus answerDown = eventNotHandledErr;
    ControlRef edit = nullptr;
  } seen;
  seen.edit = C(FOUR_CHAR_CODE("EDIT"), 1);
  const EventTypeSpec kinds[] = {{kEventClassMouse, kEventMouseDown}, {kCmds, kEventCommandProcess}};
  ASSERT_EQ(InstallWindowEventHandler(
                panel_,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* s = static_cast<Seen*>(ud);
                  if (GetEventClass(e) == kCmds) {
                    HICommand cmd{};
                    GetEventParameter(e, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd);
                    const UInt32 c = cmd.commandID;
                    // The command ID's four bytes, high byte first, for example 'GOGO'.
                    s->events.push_back("cmd " + std::string{char(c >> 24), char(c >> 16), char(c >> 8), char(c)});
                    // Not taken, so each command still acts.
                    return eventNotHandledErr;
                  }
                  ControlRef over = nullptr;
                  GetEventParameter(e, kEventParamControlRef, typeControlRef, nullptr, sizeof over, nullptr, &over);
                  ControlID id{0, 0};
                  GetControlID(over, &id);
                  // The field's text is added only when the edit field held the focus at the
                  // moment of the press.
                  const bool inEdit = FocusedControl(GetControlOwner(over)) == s->edit;
                  s->events.push_back("down " + std::string(1, char(id.signature >> 24)) +
                                      (inEdit ? " " + ControlText(s->edit) : ""));
                  return s->answerDown;
                },
                2, kinds, &seen, nullptr),
            noErr);
  ShowWindow(panel_);
  ASSERT_EQ(UserType(seen.edit, "7"), noErr);  // into the field: a press there first
  ASSERT_EQ(UserType(seen.edit, "8"), noErr);  // already there: no press
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("PUSH"), 1)), noErr);
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("CHEK"), 1)), noErr);
  ASSERT_EQ(UserChooseItem(C(FOUR_CHAR_CODE("POPU"), 0), 1), noErr);
  ASSERT_EQ(UserSetValue(C(FOUR_CHAR_CODE("SLID"), 1), 40), noErr);
  ASSERT_EQ(UserClickArrow(C(FOUR_CHAR_CODE("ARRO"), 1), false), noErr);
  ASSERT_EQ(UserKey(panel_, '\r', 36), noErr);  // no default button: 'ok  ' to the window, no press
  // The dragged slider takes the keyboard, so the field is no longer focused
  // when the arrows are pressed.
  const std::vector<std::string> expected = {
      "down E",  "down P 8", "cmd GOGO", "down C 8", "down P 8", "cmd POPC", "down S 8", "down A", "cmd ok  "};
  // Worked through: UserType sets the field's whole text, so after "8" it holds "8". The presses
  // on the push button, check box and pop-up carry that text. The slider takes the focus, so the
  // arrows' press has none.
  EXPECT_EQ(seen.events, expected);
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("SLID"), 1)), 40);
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("CHEK"), 1)), 0);

  // A press the window takes is the whole click.
  seen.events.clear();
  // Now the window takes every press.
  seen.answerDown = noErr;
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("PUSH"), 1)), noErr);
  ASSERT_EQ(UserClick(C(FOUR_CHAR_CODE("CHEK"), 1)), noErr);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"down P", "down C"}));
  // The check box stays at 0: its press never became a click.
  EXPECT_EQ(GetControl32BitValue(C(FOUR_CHAR_CODE("CHEK"), 1)), 0);
}

// A press in a window behind the front one brings it forward and acts in it:
// the window hears the press and the control under it its click.
TEST_F(HIToolboxTest, APressThatBringsAWindowForwardActsAsWell) {
  // A second copy of the panel. It is shown last and brought to the front, so panel_ is behind it.
  WindowRef other = MakeWindow("Test", "Panel");
  ASSERT_NE(other, nullptr);
  ShowWindow(panel_);
  ShowWindow(other);
  SelectWindow(other);
  ASSERT_EQ(FrontWindow(), other);
  std::vector<WindowRef> pressed;
  const EventTypeSpec down{kEventClassMouse, kEventMouseDown};
  // The same recorder goes on both windows and records which window each press came from.
  for (WindowRef w : {panel_, other})
    ASSERT_EQ(InstallWindowEventHandler(
                  w,
                  [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                    WindowRef w = nullptr;
                    GetEventParameter(e, kEventParamWindowRef, typeWindowRef, nullptr, sizeof w, nullptr, &w);
                    static_cast<std::vector<WindowRef>*>(ud)->push_back(w);
                    return eventNotHandledErr;
                  },
                  1, &down, &pressed, nullptr),
              noErr);
  int paneClicks = 0;
  const EventTypeSpec click{kEventClassControl, kEventControlClick};
  ControlRef pane = C(FOUR_CHAR_CODE("PANE"), 1);
  // The pane of panel_ covers 100..150 by 200..300, so the press at 120, 250 falls inside it.
  Rect bounds{100, 200, 150, 300};
  SetControlBounds(pane, &bounds);
  ASSERT_EQ(InstallControlEventHandler(
                pane,
                [](EventHandlerCallRef, EventRef, void* ud) -> OSStatus {
                  ++*static_cast<int*>(ud);
                  return noErr;
                },
                1, &click, &paneClicks, nullptr),
            noErr);
  // The press lands in panel_, which is behind other.
  ASSERT_EQ(UserMouseInWindow(panel_, kEventMouseDown, Point{120, 250}, 0, 1, pane), noErr);
  EXPECT_EQ(FrontWindow(), panel_);
  // Only panel_ heard a press; other heard nothing.
  EXPECT_EQ(pressed, std::vector<WindowRef>{panel_});
  EXPECT_EQ(paneClicks, 1);
  // The next press in the front window acts the same way.
  ASSERT_EQ(UserMouseInWindow(panel_, kEventMouseDown, Point{120, 250}, 0, 1, pane), noErr);
  EXPECT_EQ(paneClicks, 2);
  // other is disposed here; panel_ stays for the fixture.
  DisposeWindow(other);
}

TEST_F(HIToolboxTest, ValueChangesAndKeysAreAnnounced) {
  struct Seen {
    int valueChanges = 0;
    std::string keys;
  } seen;
  const EventTypeSpec events[] = {{kEventClassControl, kEventControlValueFieldChanged},
                                  {kEventClassKeyboard, kEventRawKeyDown}};
  ASSERT_EQ(InstallWindowEventHandler(
                panel_,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* s = static_cast<Seen*>(ud);
                  if (GetEventClass(e) == kEventClassKeyboard) {
                    char ch = 0;
                    // Reads the key's character code, one byte.
                    GetEventParameter(e, kEventParamKeyMacCharCodes, typeChar, nullptr, 1, nullptr, &ch);
                    s->keys += ch;
                  } else {
                    s->valueChanges++;
                  }
                  return noErr;
                },
                2, events, &seen, nullptr),
            noErr);
  ControlRef slider = FindControl(panel_, FOUR_CHAR_CODE("SLID"), 1);
  SetControl32BitValue(slider, 10);
  SetControl32BitValue(slider, 10);   // no change, no event
  SetControl32BitMaximum(slider, 5);  // the value follows the limit
  // Two events: 100 to 10, then 10 down to 5 under the new maximum. Setting 10 again added none.
  EXPECT_EQ(seen.valueChanges, 2);
  ShowWindow(panel_);
  EXPECT_EQ(UserKey(panel_, 'q', 12), noErr);
  EXPECT_EQ(seen.keys, "q");
}

}  // namespace

namespace {

TEST_F(HIToolboxTest, StaleHandlerReferencesAreRefused) {
  Recorded r;
  EventTypeSpec location{kCmds, kEventCommandProcess};
  EventHandlerRef onWindow = nullptr, onRoot = nullptr;
  ASSERT_EQ(InstallWindowEventHandler(panel_, recordingHandler, 1, &location, &r, &onWindow), noErr);
  ASSERT_EQ(InstallControlEventHandler(HIViewGetRoot(panel_), recordingHandler, 1, &location, &r, &onRoot), noErr);
  EXPECT_EQ(RemoveEventHandler(onRoot), noErr);
  // A handler that was already removed cannot be removed again.
  EXPECT_EQ(RemoveEventHandler(onRoot), paramErr);
  DisposeWindow(panel_);
  EXPECT_EQ(RemoveEventHandler(onWindow), paramErr);  // went with its window
}

TEST_F(HIToolboxTest, DescriptionsShowWhatTheUserSees) {
  ShowWindow(panel_);
  // The edit field is focused so its description carries the "focus" mark.
  SetKeyboardFocus(panel_, FindControl(panel_, FOUR_CHAR_CODE("EDIT"), 1), kControlFocusNextPart);
  std::string d = DescribeWindow(panel_);
  EXPECT_NE(d.find("window \"Panel\" title=\"Panel\" shown"), std::string::npos) << d;
  EXPECT_NE(d.find("'EDIT' 1 'eutx' value=0 [0,0] text=\"3.5\" focus"), std::string::npos) << d;
  // The checked item "Two" is marked with '*'.
  EXPECT_NE(d.find("items=One|Two*|Three"), std::string::npos) << d;
  EXPECT_NE(d.find("'INNR' 1 'eutx' value=0 [0,0] text=\"\" hidden"), std::string::npos) << d;
  // The panel is the only window, so describing the whole model gives the same text.
  EXPECT_EQ(DescribeModel(), d);
}

}  // namespace

namespace {

TEST_F(HIToolboxTest, ChoosingFromASubmenuOpensEachMenuOnTheWay) {
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("Test"), &nib), noErr);
  MenuRef tools = nullptr;
  ASSERT_EQ(CreateMenuFromNib(nib, CFSTR("Tools"), &tools), noErr);
  DisposeNibReference(nib);
  InsertMenu(tools, 0);
  ReleaseMenu(tools);
  struct Opened {
    std::vector<MenuID> order;
    bool blockMore = false;
  } opened;
  EventTypeSpec location{kEventClassMenu, kEventMenuEnableItems};
  // One handler on both menus records the order they open in. On Tools (id 20) it enables or
  // disables item 3, the one leading to More.
  auto handler = [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
    auto* o = static_cast<Opened*>(ud);
    MenuRef m = nullptr;
    GetEventParameter(e, kEventParamDirectObject, typeMenuRef, nullptr, sizeof m, nullptr, &m);
    o->order.push_back(GetMenuID(m));
    // Only Tools holds the item on the way to More.
    if (GetMenuID(m) == 20) {
      if (o->blockMore)
        DisableMenuItem(m, 3);
      else
        EnableMenuItem(m, 3);
    }
    return noErr;
  };
  ASSERT_EQ(InstallMenuEventHandler(tools, handler, 1, &location, &opened, nullptr), noErr);
  ASSERT_EQ(InstallMenuEventHandler(GetMenuRef(21), handler, 1, &location, &opened, nullptr), noErr);
  Recorded onApp;
  onApp.answer = noErr;
  EventTypeSpec cmd{kCmds, kEventCommandProcess};
  ASSERT_EQ(InstallApplicationEventHandler(recordingHandler, 1, &cmd, &onApp, nullptr), noErr);
  MenuRef more = GetMenuRef(21);
  // Choosing in More opens Tools first, then More.
  EXPECT_EQ(UserChooseMenuItem(more, 1), noErr);
  EXPECT_EQ(opened.order, (std::vector<MenuID>{20, 21}));
  EXPECT_EQ(onApp.lastCommand, FOUR_CHAR_CODE("FRMO"));
  opened.blockMore = true;
  opened.order.clear();
  onApp.lastCommand = 0;
  // With the item on the way disabled, the choice fails, More is never opened and no command is
  // sent.
  EXPECT_EQ(UserChooseMenuItem(more, 1), errControlHiddenOrDisabled);
  EXPECT_EQ(opened.order, (std::vector<MenuID>{20}));  // the way stopped at the disabled item
  EXPECT_EQ(onApp.lastCommand, 0u);
}

}  // namespace

namespace {

TEST_F(HIToolboxTest, TheDrawingLayerLendsAContextForEachDraw) {
  // Used only as an address, so the test can tell its own context apart from any other.
  static int fakeContext;
  std::vector<std::string> log;
  // begin hands out a context for a control, and end takes it back after the draw.
  SetDrawContextProvider(DrawContextProvider{
      [&](ControlRef c) -> void* {
        // Logs whether the control is a user pane: "begin 1" for the pane.
        log.push_back("begin " + std::to_string(ControlKindOf(c) == kControlKindUserPane));
        return &fakeContext;
      },
      [&](ControlRef, void* ctx) { log.push_back(ctx == &fakeContext ? "end" : "end?"); }});
  struct Got {
    void* context = nullptr;
    std::vector<std::string>* log;
  } got{nullptr, &log};
  EventTypeSpec draw{kEventClassControl, kEventControlDraw};
  ControlRef pane = FindControl(panel_, FOUR_CHAR_CODE("PANE"), 1);
  Draw1Control(pane);  // no draw handler: nobody to lend a context to
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(InstallControlEventHandler(
                pane,
                [](EventHandlerCallRef, EventRef e, void* ud) -> OSStatus {
                  auto* g = static_cast<Got*>(ud);
                  g->log->push_back("draw");
                  // The handler fails if the draw event carries no context.
                  return GetEventParameter(e, kEventParamCGContextRef, typeCGContextRef, nullptr, sizeof g->context,
                                           nullptr, &g->context);
                },
                1, &draw, &got, nullptr),
            noErr);
  Draw1Control(pane);
  EXPECT_EQ(got.context, &fakeContext);
  // begin, draw and end come in that order, each once.
  EXPECT_EQ(log, (std::vector<std::string>{"begin 1", "draw", "end"}));
  // An empty provider is set before the test ends.
  SetDrawContextProvider(DrawContextProvider{});
}

}  // namespace

namespace {

// What an on-screen backend would hear.
TEST_F(HIToolboxTest, ObserversHearEveryVisibleChange) {
  Watcher w;
  AddObserver(&w);
  ShowWindow(panel_);
  // A value change from 100 to 3, which the observer hears.
  SetControl32BitValue(FindControl(panel_, FOUR_CHAR_CODE("SLID"), 1), 3);
  Draw1Control(FindControl(panel_, FOUR_CHAR_CODE("SLID"), 1));
  SetWindowTitleWithCFString(panel_, CFSTR("New"));
  CheckMenuItem(GetControlPopupMenuHandle(FindControl(panel_, FOUR_CHAR_CODE("POPU"), 0)), 1, true);
  {
    ScriptedUser user;
    // The user lives only inside this block, long enough to answer the one alert.
    user.AnswerAlert();
    DialogRef a = nullptr;
    ASSERT_EQ(CreateStandardAlert(kAlertNoteAlert, CFSTR("T"), nullptr, nullptr, &a), noErr);
    RunStandardAlert(a, nullptr, nullptr);
  }
  HideWindow(panel_);
  DisposeWindow(panel_);
  RemoveObserver(&w);
  EXPECT_EQ(w.Count(Change::WindowShown), 1);
  // At least one, since a value change may be announced more than once.
  EXPECT_GE(w.Count(Change::ControlChanged), 1);
  EXPECT_EQ(w.Count(Change::ControlDrawn), 1);
  EXPECT_EQ(w.Count(Change::WindowTitle), 1);
  EXPECT_EQ(w.Count(Change::MenuChanged), 1);
  EXPECT_EQ(w.Count(Change::AlertShown), 1);
  EXPECT_EQ(w.Count(Change::AlertClosed), 1);
  EXPECT_EQ(w.Count(Change::WindowHidden), 1);
  EXPECT_EQ(w.Count(Change::WindowDisposed), 1);
}

// Each control keeps its help tag from the nib; turning help tags off or on
// is announced once per change, and the texts stay with their controls.
TEST_F(HIToolboxTest, HelpTagsCarryEachControlsTextAndAreTurnedOnAndOff) {
  EXPECT_EQ(ControlHelpText(C(FOUR_CHAR_CODE("PUSH"), 1)), "Starts the job");
  EXPECT_EQ(ControlHelpText(C(FOUR_CHAR_CODE("CHEK"), 1)), "");
  EXPECT_TRUE(HMAreHelpTagsDisplayed());  // on at start
  Watcher w;
  AddObserver(&w);
  EXPECT_EQ(HMSetHelpTagsDisplayed(false), noErr);
  EXPECT_FALSE(HMAreHelpTagsDisplayed());
  EXPECT_EQ(w.Count(Change::HelpTagsChanged), 1);
  // Setting the same state again announces nothing.
  HMSetHelpTagsDisplayed(false);
  EXPECT_EQ(w.Count(Change::HelpTagsChanged), 1) << "no change, no note";
  EXPECT_EQ(ControlHelpText(C(FOUR_CHAR_CODE("PUSH"), 1)), "Starts the job");
  HMSetHelpTagsDisplayed(true);
  EXPECT_TRUE(HMAreHelpTagsDisplayed());
  EXPECT_EQ(w.Count(Change::HelpTagsChanged), 2);
  RemoveObserver(&w);
  // The control is looked up before its window is disposed.
  ControlRef gone = C(FOUR_CHAR_CODE("PUSH"), 1);
  DisposeWindow(panel_);
  panel_ = nullptr;
  // Once its window is gone, the control's help text reads back empty.
  EXPECT_EQ(ControlHelpText(gone), "");
}

}  // namespace
