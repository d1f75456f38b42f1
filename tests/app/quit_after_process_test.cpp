// Quitting after a processing command: the program starts as it does for the
// user, a command of the Process menu runs to its end through its dialogs,
// and then Skyloom > Quit ends the application loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationStartup.h"
#include "media/RGB48Files.h"
#include "media/TimeCode.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "platform/appleevents/AppleEvents.h"
#include "platform/quicktime/Movies.h"
#include "tests/app/PipelineHarness.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

using namespace skyloom::ui;
namespace nav = skyloom::nav;
namespace fs = std::filesystem;

namespace {

constexpr UInt32 kW = 64, kH = 48;
constexpr MenuID kProcessMenu = 3;

MenuCommand Code(const char* c) {
  return MenuCommand(UInt8(c[0])) << 24 | MenuCommand(UInt8(c[1])) << 16 | MenuCommand(UInt8(c[2])) << 8 | UInt8(c[3]);
}

// Ends the process when a run outlives any reasonable length: a loop that
// no longer ends must fail the test, not hang the suite.
class HangGuard {
 public:
  explicit HangGuard(const char* what) : what_(what), thread_([this] { Watch(); }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_.wait_for(lock, std::chrono::minutes(3), [this] { return done_; })) {
      std::fprintf(stderr, "%s: the application loop never ended\n", what_);
      std::abort();
    }
  }
  const char* what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

class QuitAfterProcessTest : public PipelineHarness {
 protected:
  void SetUp() override {
    PipelineHarness::SetUp();
    if (HasFatalFailure()) return;
    SkyloomRemoveAllAEHandlers();
    SkyloomSetGestaltResponder(nullptr);
    in_ = dir_ + "/in";
    out_ = dir_ + "/out";
    fs::create_directories(in_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    SkyloomRemoveAllAEHandlers();
    PipelineHarness::TearDown();
  }

  // A grey 16-bit movie of three frames with a start stamp on its time code.
  std::string Movie(const std::string& name) {
    const std::string path = in_ + "/" + name;
    WriteTest16BitMovie(path, Test16BitFormat::kGrey16, kW, kH, 3,
                        [](UInt32 k, UInt32 x, UInt32 y) { return UInt16(20000 + 100 * k + x + y); });
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    FSSpec location{};
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr), noErr);
    DateTimeRec when{2026, 3, 14, 21, 5, 3, 0};
    UInt32 secs = 0;
    DateToSeconds(&when, &secs);
    const UTCDateTime start{0, secs, 0};
    char stamp[32];
    myMakeStartStampUTC(start, stamp);
    EXPECT_EQ(myAddInATC(start, location, stamp, 1, nullptr), noErr);
    return path;
  }
  // A flat grey 16-bit TIFF the size of the movies.
  std::string Picture(const std::string& name, UInt16 level) {
    const std::string path = in_ + "/" + name;
    skyloom::test::WriteFile(path, {});
    std::vector<UInt16> rgb48(size_t(kW) * kH * 3, level);
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), rgb48.data(), kW, kH, 1), noErr);
    return path;
  }

  // Chooses Skyloom > Quit once the command's steps are done; a step queued
  // after it runs only when the loop goes on after the Quit.
  // The user's steps are queued on `user`.
  void QuitAndStart(ScriptedUser& user, const char* what) {
    bool loopWentOn = false;
    user.ChooseMenuCommand(kHICommandQuit).Do([&] { loopWentOn = true; });
    const long exits = SkyloomExitMoviesCount();
    {
      HangGuard guard(what);
      testing::internal::CaptureStderr();
      EXPECT_EQ(myApplicationMain(), 0);
      stderr_ = testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(user.Errors().empty()) << what << ": " << testing::PrintToString(user.Errors());
    EXPECT_FALSE(loopWentOn) << what << ": Quit left the application loop running";
    EXPECT_EQ(user.Pending(), 1u) << what;
    EXPECT_TRUE(Alerts().empty()) << what << ": " << DescribeModel();
    EXPECT_EQ(SkyloomExitMoviesCount() - exits, 1) << what;
  }

  std::string in_, out_, stderr_;
};

// The commands that write into a movie, each run to its end: the calibrated
// movies are written beside their sources' time code, the time code of the
// source itself is shown or hidden.
TEST_F(QuitAfterProcessTest, QuitEndsTheProgramAfterACommandThatWritesMovies) {
  struct Case {
    const char* command;
    const char* made;  // the movie the command writes, or null
  };
  const Case cases[] = {{"DKMO", "DARK_moon.mov"}, {"FLMO", "FLAT_moon.mov"}, {"HTCT", nullptr}, {"STCT", nullptr}};
  Rig({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ResetModel();
    SkyloomRemoveAllAEHandlers();
    ScriptedUser user;
    const std::string movie = Movie("moon.mov");
    user.ChooseMenuCommand(Code(c.command));
    if (c.made) nav::Choose(user, {Picture("calibration.tif", 1000)});
    nav::Choose(user, {movie});
    if (c.made) nav::SaveInto(user, out_);
    QuitAndStart(user, c.command);
    if (c.made) {
      EXPECT_TRUE(fs::exists(out_ + "/" + c.made)) << stderr_;
    }
  }
}

// Every command of the Process menu ended at its first dialog, then Quit.
TEST_F(QuitAfterProcessTest, QuitEndsTheProgramAfterEveryProcessCommand) {
  Rig({});
  MenuRef process = nullptr;
  std::vector<MenuCommand> commands;
  for (const char* c : {"STAK", "DKMO", "FLMO", "FRMO", "IMAM", "FIMO", "EXPR", "HTCT", "STCT", "PRI0", "PRI1",
                        "PRI2", "PRI3", "PRBI", "AMSP", "BMRP", "BAST"})
    commands.push_back(Code(c));
  for (MenuCommand c : commands) {
    const std::string name{char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
    SCOPED_TRACE(name);
    ResetModel();
    SkyloomRemoveAllAEHandlers();
    ScriptedUser user;
    user.Do([&] {
      MenuItemIndex item = 0;
      EXPECT_EQ(GetIndMenuItemWithCommandID(nullptr, c, 1, &process, &item), noErr);
      EXPECT_EQ(GetMenuID(process), kProcessMenu) << "an item of the Process menu";
    });
    user.ChooseMenuCommand(c).ClickCancel();
    QuitAndStart(user, name.c_str());
  }
}

}  // namespace
