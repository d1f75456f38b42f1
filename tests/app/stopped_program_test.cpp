// A program that is stopped for a while (SIGSTOP and SIGCONT: a terminal's
// Ctrl-Z and fg, a debugger, a machine that froze) reads its camera on from
// the time it runs again, as a real camera drops what nobody read: a
// recording across a 30 s stop keeps the frames of the time the camera was
// read and a gap where the stop was, not the stop's frames in a burst.
//
// The program runs in a real child process (this test program started again
// for the one test), with a scripted user on the simulated rig's real-time
// clock: the FireWire camera the program finds by itself, and a USB camera.
// This process stops and continues it; the movie is judged by ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/PrefsFixture.h"
#include "tests/support/AppJourney.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
namespace ui = skyloom::ui;
using skyloom::test::ReadText;

namespace {

// Set in the child: the folder it records into and talks through, and its bus.
constexpr const char* kFolderVariable = "SKYLOOM_STOPPED_PROGRAM_FOLDER";
constexpr const char* kBusVariable = "SKYLOOM_STOPPED_PROGRAM_BUS";
// Frames recorded before the stop, seconds recorded after it.
constexpr UInt32 kFramesBefore = 20;
constexpr int kSecondsAfter = 3;
constexpr int kStopSeconds = 30;

// Seconds on the machine's monotonic clock, the same in every process and
// running on while a process is stopped.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void Touch(const std::string& path) { std::ofstream(path) << "\n"; }

// Polls until `done` holds, with a hang guard of minutes; false when it never did.
bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& meanwhile) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    meanwhile();
  }
  return true;
}

struct Child {
  std::string bus, folder;
  pid_t pid = 0;
};

// This test program again, running only the current test, as the child for
// `bus` in `folder`, its output in folder/run.log; 0 when it did not start.
pid_t StartChild(const std::string& bus, const std::string& folder) {
  const std::string self = skyloom::test::ThisProgram();
  if (self.empty()) return 0;
  return skyloom::test::StartProcess(
      {self, skyloom::test::CurrentTestFilter()},
      skyloom::test::Environment({"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"},
                                 {std::string(kFolderVariable) + "=" + folder, std::string(kBusVariable) + "=" + bus}),
      folder + "/run.log", /*ownGroup=*/true);
}

// The child's exit status once it has ended: 128 + the signal when a signal
// ended it, as a shell says it, or -1 when it had not ended within the hang
// guard and was killed.
int WaitForChild(pid_t pid) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The presentation times of a movie's video frames, in seconds, as ffprobe reads them.
std::vector<double> FrameTimes(const std::string& movie) {
  int status = -1;
  const std::string out = skyloom::test::Run(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + movie + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<double> times;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) times.push_back(std::strtod(line.c_str(), nullptr));
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

// The application runs in a child process of its own, once: nothing of it
// outlives the process, and its captures are not opened in another program.
class StoppedProgram : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomSetFileOpener([](const std::string&) { return OSStatus(noErr); });
  }

  // The child's part: video started, a recording of some frames, a word to
  // the parent (which stops this process), a few seconds more once the
  // parent says the stop is over, the recording stopped, the program quit.
  // The times just before the click that starts the recording and just
  // after the one that stops it go to folder/recorded.
  void RecordAcrossTheStop(const std::string& bus, const std::string& folder) {
    Rig({bus == "usb" ? SimUSBPersonality() : SimDefaultColourPersonality()});
    MyCameraWindowDataStruct* r = nullptr;
    auto recorded = [&] { return std::atomic_ref<UInt32>(r->mRecordFrameCounter).load() - 1; };
    auto run = [] { RunCurrentEventLoop(0.02); };
    double started = 0.0, stopped = 0.0;
    user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .Do([&] { started = Now(); })
        .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow");
    skyloom::nav::Choose(user_, {folder});  // the first capture asks where captures go
    user_.Do([&] {
           r = myFindCameraControlWindowDataPtr();
           ASSERT_NE(r, nullptr);
           ASSERT_EQ(std::atomic_ref<UInt8>(r->mRecording).load(), 1);
           ASSERT_TRUE(WaitUntil([&] { return recorded() >= kFramesBefore; }, run));
           Touch(folder + "/recording");
           ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/continued"); }, run));
           const double again = Now();
           ASSERT_TRUE(WaitUntil([&] { return Now() - again > kSecondsAfter; }, run));
         })
        .Do([] {})  // the event loop the step above ran (a poll) takes no step before it
        .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
        .Do([&] { stopped = Now(); })
        .PressMenuKey('Q');
    EXPECT_EQ(RunApplication(), 0);
    EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
    std::ofstream(folder + "/recorded") << started << " " << stopped << "\n";
  }

  int RunApplication() { return skyloom::test::RunApplicationScripted(user_, &stderr_); }

  ui::ScriptedUser user_;
  std::string stderr_;
};

TEST_F(StoppedProgram, ARecordingAcrossAStopKeepsTheFramesReadAndAGapWhereTheStopWas) {
  if (const char* folder = std::getenv(kFolderVariable)) {
    RecordAcrossTheStop(std::getenv(kBusVariable) ? std::getenv(kBusVariable) : "", folder);
    return;
  }
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  std::vector<Child> children = {{"firewire", dir_ + "/firewire"}, {"usb", dir_ + "/usb"}};
  for (Child& c : children) {
    ASSERT_TRUE(fs::create_directory(c.folder));
    c.pid = StartChild(c.bus, c.folder);
    ASSERT_NE(c.pid, 0) << c.bus;
  }
  auto ended = [](const Child& c) { return waitpid(c.pid, nullptr, WNOHANG) == c.pid; };
  for (Child& c : children) {
    const bool recording = WaitUntil([&] { return Exists(c.folder + "/recording") || ended(c); },
                                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    EXPECT_TRUE(recording && Exists(c.folder + "/recording")) << c.bus << ":\n" << ReadText(c.folder + "/run.log");
  }
  // The children are stopped from before the first stop to after the last continue.
  const double stop = Now();
  for (Child& c : children) EXPECT_EQ(kill(c.pid, SIGSTOP), 0) << c.bus;
  std::this_thread::sleep_for(std::chrono::seconds(kStopSeconds));
  for (Child& c : children) EXPECT_EQ(kill(c.pid, SIGCONT), 0) << c.bus;
  const double stopped = Now() - stop;
  for (Child& c : children) Touch(c.folder + "/continued");
  for (Child& c : children) {
    SCOPED_TRACE(c.bus);
    ASSERT_EQ(WaitForChild(c.pid), 0) << ReadText(c.folder + "/run.log");
    std::vector<std::string> movies;
    for (const auto& e : fs::directory_iterator(c.folder))
      if (e.path().extension() == ".mov") movies.push_back(e.path().string());
    ASSERT_EQ(movies.size(), 1u);
    const std::vector<double> times = FrameTimes(movies[0]);
    ASSERT_GT(times.size(), kFramesBefore);
    // The stop is one gap between two frames, as long as the stop give or
    // take a few frames; the rest of the movie lies in the time the child
    // ran between the clicks that started and stopped the recording. The
    // stop's frames delivered in a burst after it would add up to the
    // stop's length again.
    double gap = 0.0;
    for (size_t i = 1; i < times.size(); i++) gap = std::max(gap, times[i] - times[i - 1]);
    const double span = times.back() - times.front();
    double started = 0.0, ended = 0.0;
    std::istringstream(ReadText(c.folder + "/recorded")) >> started >> ended;
    const double read = ended - started - stopped;
    std::cout << c.bus << ": " << times.size() << " frames over " << span << " s, a gap of " << gap
              << " s; the recording ran for " << read << " s besides the stop of " << stopped << " s\n";
    EXPECT_GT(gap, kStopSeconds - 5.0);
    EXPECT_LT(gap, stopped + 10.0);
    EXPECT_GT(read, double(kSecondsAfter));
    // On a busy machine (a sanitizer on two cores) the frame times run up to
    // a few seconds past the time the child measured between its clicks; the
    // stop's own frames delivered after it would add the whole stop.
    EXPECT_LT(span - gap, read + kStopSeconds / 3.0) << "frames of the stop were delivered after it";
  }
}
