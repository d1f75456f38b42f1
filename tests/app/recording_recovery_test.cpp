// The first night's crash: the application started as `main` starts it, the
// camera started and Record Movie clicked in its control window, the save
// folder chosen in the dialog that first recording asks with, and the
// program killed (SIGKILL, in a child process) while it records, before it
// ever wrote the preferences that would name the folder. The next start
// finishes the movie from the note the recording left in the configuration
// directory, with or without a camera plugged in, and tells the user in one
// alert. Also a note whose movie was deleted, one whose disk is not
// plugged in (a volume of the test's own, unmounted and mounted again), a
// start killed in the middle of its recovery, and the folder chosen in
// Preferences, which a kill later in that session does not take away. And a
// recording a script made, cut while it is being finished after the session
// ended (a quit request): by a second quit request, or by kill -9, at each
// step of its finishing; it ends with its time code and one capture-log
// entry, then or at the next start.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/FrameGrabs.h"
#include "app/InterruptedRecordings.h"
#include "app/QuitRequests.h"
#include "media/MovieRecorder.h"
#include "media/RecordingRecovery.h"
#include "media/TimeCode.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/ExposureFixture.h"
#include "tests/support/AppJourney.h"
#include "tests/support/KilledChild.h"
#include "tests/support/MovieTimeCode.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"

namespace ui = skyloom::ui;
namespace test = skyloom::test;
namespace fs = std::filesystem;

namespace {

// The child's configuration directory and the folder it records into (or
// chooses in Preferences); set, the other: the child only starts the
// program, whose recovery is killed once it has finished a movie.
constexpr const char* kChildConfig = "SKYLOOM_TEST_RECORDING_CHILD_CONFIG";
constexpr const char* kChildFolder = "SKYLOOM_TEST_RECORDING_CHILD_FOLDER";
constexpr const char* kChildRecovers = "SKYLOOM_TEST_RECORDING_CHILD_RECOVERS";
// The writer is killed as it starts on this frame, the frames before it written.
constexpr UInt32 kFramesBeforeKill = 5;
constexpr UInt64 kFrameBytes = 640 * 480;  // the USB camera's first mode, 8-bit grey

// How the child cuts the finishing of its recording: "quit" (a second quit
// request: a desktop logging out sends SIGTERM, then SIGHUP) or "kill"
// (kill -9); and at which step (MyRecordingFinishStep).
constexpr const char* kChildCut = "SKYLOOM_TEST_RECORDING_CHILD_CUT";
constexpr const char* kChildCutAt = "SKYLOOM_TEST_RECORDING_CHILD_CUT_AT";

// A child that quits as a session ends leaves the quit requests to the
// program's watcher thread, as the program does: they are blocked before any
// thread of it starts.
[[maybe_unused]] const bool gQuitRequestsLeftToTheWatcher = [] {
  if (std::getenv(kChildCut) == nullptr) return false;
  sigset_t requests;
  sigemptyset(&requests);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&requests, signal);
  return pthread_sigmask(SIG_BLOCK, &requests, nullptr) == 0;
}();

// The recording's start as its first frame stamps it in the child, and its stamp.
constexpr double kStartUnix = 1173906303.0 + double(0x1200) / 65536.0;
constexpr const char* kStartStamp = "STARTED20070314_210503.07UTC";

std::atomic<int> gCutAt{0};
std::atomic<bool> gCutByKill{false};

// The finishing's pause point in the child.
void CutTheFinishing(int step) {
  if (step != gCutAt.load()) return;
  if (gCutByKill.load()) kill(getpid(), SIGKILL);
  kill(getpid(), SIGHUP);
  // Until the watcher has taken it (a hang guard only): it then waits for
  // the finishing, or has ended the program already.
  for (int i = 0; i < 60000 && !myImmediateQuitWaiting(); ++i) usleep(1000);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Reserves(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& name : FilesIn(folder))
    if (name.rfind("temp", 0) == 0) out.push_back(name);
  return out;
}

std::string Probe(const std::string& movie) {
  return test::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                   "default=nw=1 '" + movie + "' 2>&1");
}

}  // namespace

class RecordingRecovery : public ExposureTest {
 protected:
  void SetUp() override {
    ExposureTest::SetUp();
    SkyloomRemoveAllAEHandlers();
    SkyloomSetFileOpener([](const std::string&) { return OSStatus(noErr); });  // nothing is opened afterwards
  }
  void TearDown() override {
    test::CloseCameraWindowsLeftOpen();
    SkyloomSetRecordingFinishPausePoint(nullptr);
    myMovieRecorderSetTestHooks(nullptr);
    myTakeRecoveryLogLines();
    SkyloomSetFileOpener(nullptr);
    SkyloomFireWireBusSetStepped(false);
    ExposureTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  // The USB camera on the stepped clock: no frame comes unless Frames sends it.
  void SteppedRig() {
    Rig({SimUSBPersonality()});
    Camera().Stream().SetClock(SimClock::Stepped);
  }

  // Inside a step of the script: frames one at a time, the application's
  // timers running after each, until done holds (false when not within most).
  bool Frames(const std::function<bool()>& done, int most = 60) {
    for (int i = 0; i < most; i++) {
      if (done()) return true;
      Camera().Stream().StepBulkFrames(1, 2000);
      test::WaitForDelivery();
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, false);
    }
    return done();
  }

  // In a child that the parent gave a folder (null otherwise): the child's
  // own temporary folder left to the parent, the configuration directory the
  // parent named, the camera on the stepped clock. The folder.
  const char* FolderChild() {
    const char* config = std::getenv(kChildConfig);
    const char* folder = std::getenv(kChildFolder);
    if (config == nullptr || folder == nullptr) return nullptr;
    test::LeaveToParent(dir_);
    SkyloomSetConfigurationDirectory(config);
    SkyloomPreferencesForgetAll();
    SteppedRig();
    return folder;
  }

  // In the child (true): the first night. The application starts, the user
  // starts the camera and clicks Record Movie, chooses the folder the
  // recording asks for, and frames come until the writer, starting on frame
  // kFramesBeforeKill, kills the program.
  bool RecordingChild() {
    const char* folder = FolderChild();
    if (folder == nullptr) return false;
    MyMovieRecorderTestHooks hooks;
    hooks.beforeWrite = [](UInt32 frame) {
      if (frame == kFramesBeforeKill) kill(getpid(), SIGKILL);
    };
    myMovieRecorderSetTestHooks(&hooks);
    ui::ScriptedUser user;
    user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow").Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow");
    skyloom::nav::Choose(user, {folder});
    user.Do([&] { Frames([] { return false; }, 1000); });
    myApplicationMain();
    ADD_FAILURE() << "the recording was not killed";
    return true;
  }

  // In the child (true): the session of the script's recording. The
  // program starts, a script starts the camera and a recording, frames come
  // until the movie holds kFramesBeforeKill, and the session ends (SIGTERM,
  // the first quit request); the recording's finishing is cut as the
  // parent asked.
  bool FinishingChild() {
    const char* cut = std::getenv(kChildCut);
    const char* at = std::getenv(kChildCutAt);
    const char* folder = cut && at ? FolderChild() : nullptr;
    if (folder == nullptr) return false;
    gCutAt = std::atoi(at);
    gCutByKill = std::string(cut) == "kill";
    SkyloomSetUTCTimeSource([] { return kStartUnix; });
    SkyloomSetRecordingFinishPausePoint(CutTheFinishing);
    EXPECT_TRUE(myWatchForQuitRequests());
    ui::ScriptedUser user;
    user.Do([&] {
      EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viSC")), std::make_pair(1, SInt32(0)));
      EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viSR")), std::make_pair(1, SInt32(0)));
      EXPECT_TRUE(Frames([&] {
        const std::vector<std::string> movies = SavedFiles(folder, ".mov");
        return movies.size() == 1 &&
               std::filesystem::file_size(std::string(folder) + "/" + movies[0]) >= 4096 + kFramesBeforeKill * kFrameBytes;
      }));
      kill(getpid(), SIGTERM);
    });
    myApplicationMain();
    return true;
  }

  // The movie in folder as the child left it, whole: its time-code track
  // carries the recording's start (read here and by ffprobe), and the
  // folder's capture logs hold one entry for it, with its frames. Its path.
  std::string ExpectFinished(const std::string& folder) {
    const std::vector<std::string> movies = SavedFiles(folder, ".mov");
    EXPECT_EQ(movies.size(), 1u);
    if (movies.size() != 1) return "";
    const std::string movie = folder + "/" + movies[0];
    const test::MovieTimeCode code = test::ReadMovieTimeCode(movie);
    EXPECT_EQ(code.err, noErr) << movie;
    EXPECT_STREQ(code.text, kStartStamp);
    EXPECT_EQ(code.start.t.hours * 10000 + code.start.t.minutes * 100 + code.start.t.seconds, 210503);
    const std::string probe = test::ProbeMovieStreams(movie);
    EXPECT_EQ(test::TimeCodeTracksProbed(probe), 1u) << probe;
    EXPECT_NE(probe.find(std::string("reel_name=") + kStartStamp), std::string::npos) << probe;
    const std::string frames = Probe(movie);
    const std::string entry = "File:" + movies[0] + " #frames " +
                              frames.substr(frames.find('=') + 1, frames.find('\n') - frames.find('=') - 1) + "\r";
    size_t entries = 0;
    for (const std::string& log : SavedFiles(folder, ".txt")) {
      const std::string logged = ReadText(folder + "/" + log);
      for (size_t at = logged.find("File:" + movies[0]); at != std::string::npos;
           at = logged.find("File:" + movies[0], at + 1)) {
        ++entries;
        EXPECT_EQ(logged.compare(at, entry.size(), entry), 0) << logged;
      }
    }
    EXPECT_EQ(entries, 1u) << "the capture-log entries of " << movies[0];
    EXPECT_EQ(Notes(), std::vector<std::string>{});
    EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
    return movie;
  }

  // In the child (true): the user starts the program, chooses the folder in
  // Camera > Preferences and confirms with OK; the program is killed then.
  bool PreferencesChild() {
    const char* folder = FolderChild();
    if (folder == nullptr) return false;
    ui::ScriptedUser user;
    user.ChooseMenuCommand(kHICommandPreferences).Click(FOUR_CHAR_CODE("DFFL"), 0, "PrefOptions");
    skyloom::nav::Choose(user, {folder});
    user.ClickOK("PrefOptions").Do([] { kill(getpid(), SIGKILL); });
    myApplicationMain();
    ADD_FAILURE() << "the program was not killed";
    return true;
  }

  // In the child (true): a start, with no camera plugged in, killed by its
  // recovery as soon as that has finished a movie.
  bool RecoveryChild() {
    const char* config = std::getenv(kChildConfig);
    if (config == nullptr || std::getenv(kChildRecovers) == nullptr) return false;
    test::LeaveToParent(dir_);
    SkyloomSetConfigurationDirectory(config);
    SkyloomPreferencesForgetAll();
    Rig({});
    SkyloomSetRecoveryFinishedPausePoint([] { kill(getpid(), SIGKILL); });
    myApplicationMain();
    ADD_FAILURE() << "the recovery was not killed";
    return true;
  }

  // The parent: runs the first night in the child, recording into folder,
  // and checks what the kill left: the frames without index or header, the
  // reserve, the note, and no preferences naming the folder. Half of a
  // next frame is added, as a write cut short by the kill leaves it. The
  // movie's path.
  std::string KillWhileRecording(const std::string& folder) {
    std::string output;
    EXPECT_TRUE(test::RunThisTestUntilKilled(
        {std::string(kChildConfig) + "=" + preferences_, std::string(kChildFolder) + "=" + folder}, &output))
        << output;
    const std::vector<std::string> movies = SavedFiles(folder, ".mov");
    EXPECT_EQ(movies.size(), 1u) << output;
    if (movies.size() != 1) return "";
    const std::string movie = folder + "/" + movies[0];
    EXPECT_EQ(std::filesystem::file_size(movie), 4096 + kFramesBeforeKill * kFrameBytes);
    EXPECT_NE(Probe(movie).find("moov atom not found"), std::string::npos) << Probe(movie);
    EXPECT_EQ(Reserves(folder).size(), 1u);
    const std::vector<std::string> notes = Notes();
    EXPECT_EQ(notes.size(), 1u);
    if (notes.size() == 1) {
      const std::string note = ReadText(preferences_ + "/recordings/" + notes[0]);
      EXPECT_NE(note.find("movie=" + movie + "\n"), std::string::npos) << note;
      EXPECT_NE(note.find("reserve=" + folder + "/" + Reserves(folder)[0] + "\n"), std::string::npos) << note;
    }
    for (const std::string& name : FilesIn(preferences_))
      EXPECT_EQ(name.find("CameraPrefs"), std::string::npos) << "the preferences were written: " << name;
    std::ofstream(movie, std::ios::app | std::ios::binary) << std::string(kFrameBytes / 2, '\x5a');
    return movie;
  }

  std::vector<std::string> Notes() const { return FilesIn(preferences_ + "/recordings"); }

  // A new first night: a new folder `name` under the test's folder, which
  // the preferences name as the save folder, no camera's own preferences
  // (written when an earlier start quit) naming another. Its path.
  std::string NewNightFolder(const std::string& name) {
    const std::string folder = dir_ + "/" + name;
    [&] { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder; }();
    for (const std::string& file : FilesIn(preferences_))
      if (file.find("CameraPrefs") != std::string::npos) std::filesystem::remove(preferences_ + "/" + file);
    SkyloomPreferencesForgetAll();
    StoreSaveFolderInPreferences(folder);
    return folder;
  }

  // A start of the application, then quit by the user; what it wrote on
  // standard error. What the recovery says shows as a notice, which waits
  // for no click.
  std::string StartAndQuit(bool alertExpected) {
    ui::ResetModel();
    ui::ScriptedUser user;
    user.PressMenuKey('Q');
    std::string said;
    EXPECT_EQ(test::RunApplicationScripted(user, &said), 0);
    EXPECT_EQ(ui::Alerts().size(), alertExpected ? 1u : 0u) << ui::DescribeModel();
    if (alertExpected && !ui::Alerts().empty()) {
      EXPECT_TRUE(ui::Alerts()[0].notice) << ui::DescribeModel();
    }
    return said;
  }

  // A note as the recorder writes one, for the movie at path.
  void WriteNote(const std::string& movie, const std::string& name) {
    std::filesystem::create_directories(preferences_ + "/recordings");
    MyRecordingNote note;
    note.movie = movie;
    note.volume = "/";
    std::ofstream(preferences_ + "/recordings/" + name) << myRecordingNoteText(note);
  }

  static std::string AlertText() { return ui::Alerts().empty() ? "" : ui::Alerts()[0].message; }
};

// The next start, with no camera plugged in, finishes the movie wherever it
// is: one alert names it and the frames recovered, standard error says the
// same, the note and the reserve are gone, and ffprobe reads every whole
// frame (their pace, kept from the recording, is the legacy test's in
// capture_faults_test.cpp, where the frame times are the test's own). A
// start after it has nothing to say.
TEST_F(RecordingRecovery, TheFirstNightsCrashIsFinishedAndToldAtTheNextStartWithoutACamera) {
  if (RecordingChild()) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  const std::string folder = dir_ + "/Night one";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string movie = KillWhileRecording(folder);
  ASSERT_FALSE(movie.empty());

  Rig({});  // the camera stayed at the telescope
  const std::string said = StartAndQuit(true);
  const std::string line = "Recovered the interrupted recording " + movie + ": " +
                           std::to_string(kFramesBeforeKill) + " whole frames indexed, the frame cut short removed";
  ASSERT_EQ(ui::Alerts().size(), 1u);
  EXPECT_EQ(ui::Alerts()[0].title, "Interrupted recordings");
  EXPECT_EQ(AlertText(), line);
  EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
  EXPECT_EQ(Probe(movie), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
  EXPECT_GT(std::filesystem::file_size(movie), 4096 + kFramesBeforeKill * kFrameBytes);

  StartAndQuit(false);
}

// The same kill in a save folder ten levels deep, its path 1,093 bytes of
// accented and Japanese words: the next start finishes the movie, the note
// and the reserve go, and the capture log of that night (the folder kept in
// the preferences, a grab its first capture) begins with the movie's entry
// and what was recovered.
TEST_F(RecordingRecovery, ACrashInASaveFolderPast1024BytesIsFinishedAndNotedInTheCaptureLog) {
  if (RecordingChild()) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  const std::string folder = test::MakeDeepFolder(dir_, 1093);
  ASSERT_EQ(folder.size(), 1093u);
  const std::string movie = KillWhileRecording(folder);
  ASSERT_FALSE(movie.empty());
  StoreSaveFolderInPreferences(folder);
  if (HasFatalFailure()) return;

  SteppedRig();
  ui::ResetModel();
  ui::ScriptedUser user;
  user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames([&] { return SavedFiles(folder, ".tiff").size() == 1; })); })
      .PressMenuKey('Q');
  std::string said;
  EXPECT_EQ(test::RunApplicationScripted(user, &said), 0);
  const std::string line = "Recovered the interrupted recording " + movie + ": " +
                           std::to_string(kFramesBeforeKill) + " whole frames indexed, the frame cut short removed";
  EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
  // The alert shows the path without its middle, cut between characters.
  ASSERT_EQ(ui::Alerts().size(), 1u) << ui::DescribeModel();
  const std::string shown = AlertText();
  const std::string tail = fs::path(movie).filename().string() + ": " + std::to_string(kFramesBeforeKill) +
                           " whole frames indexed, the frame cut short removed";
  EXPECT_EQ(shown.rfind("Recovered the interrupted recording " + folder.substr(0, 40), 0), 0u) << shown;
  EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos) << shown;
  ASSERT_GT(shown.size(), tail.size());
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail) << shown;
  CFStringRef text = CFStringCreateWithCString(nullptr, shown.c_str(), kCFStringEncodingUTF8);
  EXPECT_NE(text, nullptr) << "not UTF-8: " << shown;
  if (text != nullptr) CFRelease(text);
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
  EXPECT_EQ(Probe(movie), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
  const std::vector<std::string> logs = SavedFiles(folder, ".txt");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadText(folder + "/" + logs[0]);
  const std::string entry = "=================== File:" + fs::path(movie).filename().string() + " #frames " +
                            std::to_string(kFramesBeforeKill) + "\r";
  EXPECT_EQ(log.rfind(entry + line + "\r", 0), 0u) << log;
  EXPECT_NE(log.find("=================== File:" + SavedFiles(folder, ".tiff")[0] + " #frames 1\r"), std::string::npos)
      << log;
}

// A start that finishes a noted movie and, in the save folder the camera's
// preferences name, a movie an earlier version left without a note (its
// reserve alone tells of it) says both in one alert, after the camera opens.
TEST_F(RecordingRecovery, OneAlertTellsTheNotedMovieAndTheOneWithoutANote) {
  if (RecordingChild()) return;
  const std::string folder = dir_ + "/Earlier";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string earlier = KillWhileRecording(folder);
  ASSERT_FALSE(earlier.empty());
  for (const std::string& note : Notes()) ASSERT_EQ(unlink((preferences_ + "/recordings/" + note).c_str()), 0);
  const std::string noted = KillWhileRecording(saveFolder_);
  ASSERT_FALSE(noted.empty());
  // The folder the earlier version's preferences name.
  StoreSaveFolderInPreferences(folder);
  if (HasFatalFailure()) return;

  SteppedRig();
  const std::string said = StartAndQuit(true);
  const std::string frames = std::to_string(kFramesBeforeKill) + " whole frames indexed, the frame cut short removed";
  const std::string earlierLine =
      "Recovered the interrupted recording " + std::filesystem::path(earlier).filename().string() + ": " + frames;
  EXPECT_EQ(AlertText(), "Recovered the interrupted recording " + noted + ": " + frames + "\n" + earlierLine);
  EXPECT_NE(said.find(earlierLine + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
  EXPECT_EQ(Reserves(saveFolder_), std::vector<std::string>{});
  EXPECT_EQ(Probe(earlier), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
}

// A start killed in the middle of its recovery, once the movie was finished
// and before anything was told, leaves the note and the reserve: the next
// start tells the recovery as a recovery is told, on standard error and in
// a notice, and the note and the reserve go. A start after it has nothing
// to say.
TEST_F(RecordingRecovery, ARecoveryKilledAfterFinishingTheMovieIsToldAtTheNextStart) {
  if (RecordingChild() || RecoveryChild()) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  const std::string movie = KillWhileRecording(saveFolder_);
  ASSERT_FALSE(movie.empty());
  std::string output;
  ASSERT_TRUE(test::RunThisTestUntilKilled(
      {std::string(kChildConfig) + "=" + preferences_, std::string(kChildRecovers) + "=1"}, &output))
      << output;
  EXPECT_EQ(Probe(movie), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Reserves(saveFolder_).size(), 1u);

  Rig({});
  const std::string said = StartAndQuit(true);
  const std::string line =
      "Recovered the interrupted recording " + movie + ": " + std::to_string(kFramesBeforeKill) + " whole frames indexed";
  EXPECT_EQ(AlertText(), line);
  EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(saveFolder_), std::vector<std::string>{});
  EXPECT_EQ(Probe(movie), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");

  StartAndQuit(false);
}

// The steps at which the finishing of a recording is cut.
struct FinishStep {
  const char* name;
  int step;
  bool toldAtTheNextStart;  // after a kill: something was left to finish
};
const FinishStep kFinishSteps[] = {
    {"the movie closed", kMyRecordingClosed, true},
    {"its time code added", kMyRecordingTimeCodeAdded, true},
    {"its capture-log entry written", kMyRecordingLogWritten, false},
    {"all of it noted", kMyRecordingLogged, false},
};

// What a child that records into folder and has its finishing cut (by
// "quit" or "kill") at step is started with.
std::vector<std::string> FinishingChildEnvironment(const std::string& preferences, const std::string& folder,
                                                   const char* cut, int step) {
  return {std::string(kChildConfig) + "=" + preferences, std::string(kChildFolder) + "=" + folder,
          std::string(kChildCut) + "=" + cut, std::string(kChildCutAt) + "=" + std::to_string(step)};
}

// A script records; the user logs out as desktops do, the session sending
// SIGTERM and, while the recording is being finished, SIGHUP. Whatever step
// the second request comes at, the program ends only once the movie is
// finished: its time-code track holds the recording's start, and its entry
// is the one line of the capture log, which the recording (the session's
// first capture) made. A start after it has nothing to say.
TEST_F(RecordingRecovery, ASecondQuitRequestWaitsUntilTheRecordingIsFinished) {
  if (FinishingChild()) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  for (const FinishStep& c : kFinishSteps) {
    SCOPED_TRACE(c.name);
    const std::string folder = NewNightFolder("Quit at " + std::to_string(c.step));
    if (HasFatalFailure()) return;
    std::string output;
    const int status =
        test::RunThisTestInChild(FinishingChildEnvironment(preferences_, folder, "quit", c.step), &output);
    ASSERT_NE(status, -1) << output;
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGHUP))
        << status << "\n" << output;
    ExpectFinished(folder);

    Rig({});
    StartAndQuit(false);
    ExpectFinished(folder);
  }
}

// The same recording, its finishing cut by kill -9 at each step: its note
// stays until the last step, and the next start does what was left (the
// time-code track, with the recording's start; the entry, into that start's
// capture log) and tells it, or, with nothing left, says nothing. Either
// way the movie has one time-code track and one entry.
TEST_F(RecordingRecovery, AFinishingKilledAtAnyStepIsCompletedAtTheNextStart) {
  if (FinishingChild()) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  for (const FinishStep& c : kFinishSteps) {
    SCOPED_TRACE(c.name);
    const std::string folder = NewNightFolder("Kill at " + std::to_string(c.step));
    if (HasFatalFailure()) return;
    std::string output;
    ASSERT_TRUE(test::RunThisTestUntilKilled(FinishingChildEnvironment(preferences_, folder, "kill", c.step), &output))
        << output;
    EXPECT_EQ(Notes().size(), 1u);
    const std::vector<std::string> movies = SavedFiles(folder, ".mov");
    ASSERT_EQ(movies.size(), 1u);
    const std::string movie = folder + "/" + movies[0];

    SteppedRig();
    const std::string said = StartAndQuit(c.toldAtTheNextStart);
    const std::string frames = Probe(movie);
    const std::string line = "Recovered the interrupted recording " + movie + ": " +
                             frames.substr(frames.find('=') + 1, frames.find('\n') - frames.find('=') - 1) +
                             " whole frames indexed";
    if (c.toldAtTheNextStart) {
      EXPECT_EQ(AlertText(), line);
      EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("interrupted recording"), std::string::npos) << said;
    }
    ExpectFinished(folder);

    Rig({});
    StartAndQuit(false);
    ExpectFinished(folder);
  }
}

// The folder chosen in Camera > Preferences and confirmed with OK is kept at
// once: after a kill -9 later in that session, before any quit, the next
// start's scripted GrabFrame saves into that folder without asking for one.
TEST_F(RecordingRecovery, TheFolderChosenInPreferencesIsKeptThroughAKill) {
  if (PreferencesChild()) return;
  const std::string folder = dir_ + "/Night two";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string output;
  ASSERT_TRUE(test::RunThisTestUntilKilled(
      {std::string(kChildConfig) + "=" + preferences_, std::string(kChildFolder) + "=" + folder}, &output))
      << output;

  SteppedRig();
  ui::ResetModel();
  ui::ScriptedUser user;
  std::pair<int, SInt32> started, grabbed, done;
  user.Do([&] {
        started = test::SendAsScript(FOUR_CHAR_CODE("viSC"));
        grabbed = test::SendAsScript(FOUR_CHAR_CODE("viGF"));
        EXPECT_TRUE(Frames([&] { return test::SendAsScript(FOUR_CHAR_CODE("viCF")).first == 1; }));
        done = test::SendAsScript(FOUR_CHAR_CODE("viCF"));
      })
      .PressMenuKey('Q');
  std::string said;
  EXPECT_EQ(test::RunApplicationScripted(user, &said), 0);
  EXPECT_EQ(started, std::make_pair(1, SInt32(0))) << said;
  EXPECT_EQ(grabbed, std::make_pair(1, SInt32(0))) << said;
  EXPECT_EQ(done, std::make_pair(1, SInt32(0))) << said;
  EXPECT_EQ(SavedFiles(folder, ".tiff").size(), 1u) << said;
}

// A movie deleted before the next start: its note is dropped and the reserve
// left beside it removed, said once in the alert, on standard error and, when
// the user saves a first capture, at the head of the new capture log.
TEST_F(RecordingRecovery, ANoteWhoseMovieWasDeletedIsDroppedAndSaidOnce) {
  if (RecordingChild()) return;
  const std::string folder = saveFolder_;
  const std::string movie = KillWhileRecording(folder);
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(unlink(movie.c_str()), 0);

  SteppedRig();
  ui::ResetModel();
  ui::ScriptedUser user;
  user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user, {folder});
  user.Do([&] { EXPECT_TRUE(Frames([&] { return SavedFiles(folder, ".tiff").size() == 1; })); })
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .PressMenuKey('Q');
  std::string said;
  EXPECT_EQ(test::RunApplicationScripted(user, &said), 0);
  const std::string line = "The interrupted recording " + movie + " no longer exists; it is forgotten";
  ASSERT_EQ(ui::Alerts().size(), 1u) << ui::DescribeModel();
  EXPECT_EQ(AlertText(), line);
  EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
  const std::vector<std::string> logs = SavedFiles(folder, ".txt");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadText(folder + "/" + logs[0]);
  EXPECT_EQ(log.rfind(line + "\r=================== File:", 0), 0u) << log;

  Rig({});
  StartAndQuit(false);
}

// The movie was recorded onto a disk that is not plugged in at the next
// start: the note stays and the alert says so, once; a start with the disk
// back finishes the movie.
TEST_F(RecordingRecovery, ANoteWhoseDiskIsNotPluggedInWaitsForTheDisk) {
  if (RecordingChild()) return;
  std::string root;
  if (!test::InPrivateVolumes({{"stash", 64 << 20}}, &root)) return;
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  // The disk's contents live on in the stash while it is not mounted.
  const std::string disk = root + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  auto plugIn = [&] { ASSERT_EQ(mount((root + "/stash").c_str(), disk.c_str(), nullptr, MS_BIND, nullptr), 0); };
  plugIn();
  const std::string folder = disk + "/Captures";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string movie = KillWhileRecording(folder);
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(umount2(disk.c_str(), 0), 0) << strerror(errno);
  Rig({});

  std::string said = StartAndQuit(true);
  const std::string waiting = "The interrupted recording " + movie +
                              " cannot be reached now (the disk is not there); it is finished at a start when its "
                              "disk is back";
  EXPECT_EQ(AlertText(), waiting);
  EXPECT_NE(said.find(waiting + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes().size(), 1u);

  said = StartAndQuit(false);  // said once
  EXPECT_NE(said.find(waiting + "\n"), std::string::npos) << said;
  EXPECT_EQ(Notes().size(), 1u);

  plugIn();
  StartAndQuit(true);
  EXPECT_EQ(AlertText(), "Recovered the interrupted recording " + movie + ": " + std::to_string(kFramesBeforeKill) +
                             " whole frames indexed, the frame cut short removed");
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  EXPECT_EQ(Reserves(folder), std::vector<std::string>{});
  EXPECT_EQ(Probe(movie), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
}

// After the kill the user puts another file under the movie's name (a raw
// dump whose first 4096 bytes are zero, of the movie's size, moved there)
// or a named pipe: the next start leaves it byte for byte as it is, does
// not wait on the pipe, and says why in words; the note and the reserve are
// gone, and a later start has nothing to say.
TEST_F(RecordingRecovery, AMovieReplacedAfterTheCrashIsLeftAsItIsAndTheUserIsToldWhy) {
  if (RecordingChild()) return;
  const struct {
    const char* folder;
    bool pipe;
    const char* standsFor;
  } cases[] = {{"Dump", false, "another file, not the one it recorded"}, {"Pipe", true, "a named pipe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = dir_ + "/" + c.folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string movie = KillWhileRecording(folder);
    ASSERT_FALSE(movie.empty());
    std::string dump;
    if (c.pipe) {
      ASSERT_EQ(unlink(movie.c_str()), 0);
      ASSERT_EQ(mkfifo(movie.c_str(), 0644), 0);
    } else {
      dump = std::string(4096, '\0');
      while (dump.size() < std::filesystem::file_size(movie)) dump += char(dump.size() * 13 % 251);
      std::ofstream(dir_ + "/dump.raw", std::ios::binary) << dump;
      ASSERT_EQ(rename((dir_ + "/dump.raw").c_str(), movie.c_str()), 0);
    }

    Rig({});
    const std::string said = StartAndQuit(true);
    const std::string line = "The interrupted recording " + movie + " was not finished: its name now stands for " +
                             c.standsFor + "; that is left as it is";
    EXPECT_EQ(AlertText(), line);
    EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
    if (c.pipe)
      EXPECT_TRUE(std::filesystem::is_fifo(movie));
    else
      EXPECT_EQ(ReadText(movie), dump);
    EXPECT_EQ(Notes(), std::vector<std::string>{});
    EXPECT_EQ(Reserves(folder), std::vector<std::string>{});

    StartAndQuit(false);
    if (!c.pipe) {
      EXPECT_EQ(ReadText(movie), dump);
    }
  }
}

// Three hundred notes of recordings deleted since, one of them with a path
// of about 4,000 characters: one alert lists the first few, the long path
// shortened, and counts the rest; standard error has every line whole.
TEST_F(RecordingRecovery, ManyInterruptedRecordingsAreCountedInOneAlertAndListedWholeOnStandardError) {
  std::string deep = dir_;
  while (deep.size() < 3900) deep += "/" + std::string(120, 'd');
  const std::string longMovie = deep + "/Jupiter.mov";
  WriteNote(longMovie, "1-0.note");
  for (int i = 1; i < 300; ++i) WriteNote(dir_ + "/gone" + std::to_string(1000 + i) + ".mov", "1-" + std::to_string(i) + ".note");

  Rig({});
  const std::string said = StartAndQuit(true);
  auto gone = [](const std::string& movie) {
    return "The interrupted recording " + movie + " no longer exists; it is forgotten";
  };
  EXPECT_NE(said.find(gone(longMovie) + "\n"), std::string::npos) << said.substr(0, 600);
  for (int i = 1; i < 300; ++i)
    EXPECT_NE(said.find(gone(dir_ + "/gone" + std::to_string(1000 + i) + ".mov") + "\n"), std::string::npos) << i;
  const std::string text = AlertText();
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << text;
  for (const std::string& l : lines) EXPECT_LT(l.size(), 260u) << l;
  EXPECT_EQ(lines[0].find("The interrupted recording /"), 0u) << lines[0];
  EXPECT_NE(lines[0].find("…"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("/Jupiter.mov no longer exists; it is forgotten"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[7], "and 293 more (all are listed on standard error and at the head of the next capture log)");
  EXPECT_EQ(Notes(), std::vector<std::string>{});
}

