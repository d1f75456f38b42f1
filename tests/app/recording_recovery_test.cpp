// The first night's crash: the application started as `main` starts it, the
// camera started and Record Movie clicked in its control window, the save
// folder chosen in the dialog that first recording asks with, and the
// program killed (SIGKILL, in a child process) while it records, before it
// ever wrote the preferences that would name the folder. The next start
// finishes the movie from the note the recording left in the configuration
// directory, with or without a camera plugged in, and tells the user in one
// alert. Also a note whose movie was deleted, and one whose disk is not
// plugged in (a volume of the test's own, unmounted and mounted again).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/InterruptedRecordings.h"
#include "media/MovieRecorder.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/ExposureFixture.h"
#include "tests/support/AppJourney.h"
#include "tests/support/KilledChild.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"

namespace ui = skyloom::ui;
namespace test = skyloom::test;

namespace {

// The child's configuration directory and the folder it records into.
constexpr const char* kChildConfig = "SKYLOOM_TEST_RECORDING_CHILD_CONFIG";
constexpr const char* kChildFolder = "SKYLOOM_TEST_RECORDING_CHILD_FOLDER";
// The writer is killed as it starts on this frame, the frames before it written.
constexpr UInt32 kFramesBeforeKill = 5;
constexpr UInt64 kFrameBytes = 640 * 480;  // the USB camera's first mode, 8-bit grey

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

  // In the child (true): the first night. The application starts, the user
  // starts the camera and clicks Record Movie, chooses the folder the
  // recording asks for, and frames come until the writer, starting on frame
  // kFramesBeforeKill, kills the program.
  bool RecordingChild() {
    const char* config = std::getenv(kChildConfig);
    const char* folder = std::getenv(kChildFolder);
    if (config == nullptr || folder == nullptr) return false;
    test::LeaveToParent(dir_);
    SkyloomSetConfigurationDirectory(config);
    SkyloomPreferencesForgetAll();
    SteppedRig();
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

  // A start of the application that answers the alert it may raise, then
  // quits; what it wrote on standard error.
  std::string StartAndQuit(bool alertExpected) {
    ui::ResetModel();
    ui::ScriptedUser user;
    if (alertExpected) user.AnswerAlert();
    user.PressMenuKey('Q');
    std::string said;
    EXPECT_EQ(test::RunApplicationScripted(user, &said), 0);
    EXPECT_EQ(ui::Alerts().size(), alertExpected ? 1u : 0u) << ui::DescribeModel();
    return said;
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
  user.AnswerAlert()
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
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
