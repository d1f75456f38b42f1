// Faults a user meets while capturing, on the program's own paths: the camera
// opened as start-up opens it and started from its control window, grabs and
// recordings from the control window's buttons (the folder chosen in the
// folder dialog), frames handed to the frame callback as the driver's
// delivery thread hands them, the display timer on the event loop. Frame
// times that do not advance while recording, and a script's recording begun
// right after the camera starts; grabs and recordings onto a full
// volume and into a read-only one, on real volumes of the test's own;
// recordings that end before their first frame, several in one second, and
// one whose program is killed, finished at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraOpening.h"
#include "app/CameraPrefs.h"
#include "app/ExposureControls.h"
#include "app/FramePipeline.h"
#include "app/RecordAtomics.h"
#include "media/MovieLayout.h"
#include "media/MovieRecorder.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/support/AppJourney.h"
#include "tests/support/CameraHarness.h"
#include "tests/support/KilledChild.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/StartupMenuBar.h"
#include "tests/support/TestFiles.h"

namespace {

namespace ui = skyloom::ui;
namespace test = skyloom::test;

// Answers every alert with OK, as a user at the screen would, and counts them.
class AlertAnswerer : public ui::UserAgent {
 public:
  explicit AlertAnswerer(int* answered) : answered_(answered) {}
  bool Act(const ui::LoopState& state) override {
    if (state.kind != ui::LoopKind::Alert) return false;
    ++*answered_;
    return ui::UserAnswerAlert(state.alert, kAlertStdAlertOKButton) == noErr;
  }

 private:
  int* answered_;
};

using record_atomics::ld;

class CaptureFaults : public CameraHarness {
 protected:
  void SetUp() override {
    CameraHarness::SetUp();
    const std::string strings = std::string(SKYLOOM_SOURCE_DIR) + "/resources/Localizable.strings";
    ASSERT_EQ(symlink(strings.c_str(), (dir_ + "/Localizable.strings").c_str()), 0);
    BuildStartupMenuBar();
    savedSleep_ = gMyCameraSettleSleep;
    gMyCameraSettleSleep = [](UInt64) {};
    ui::SetUserAgent(&answerer_);
    SkyloomSetFileOpener([](const std::string&) { return OSStatus(noErr); });  // nothing is opened afterwards
  }
  void TearDown() override {
    if (MyCameraWindowDataStruct* r = Record()) myCloseCameraWindows(r);
    SkyloomFireWireBusSetStepped(false);
    SkyloomRemoveAllAEHandlers();
    ui::SetUserAgent(nullptr);
    SkyloomSetFileOpener(nullptr);
    gMyCameraSettleSleep = savedSleep_;
    CameraHarness::TearDown();
  }

  // The record of the open camera (the control window's reference), or null.
  static MyCameraWindowDataStruct* Record() {
    WindowRef w = ui::FindWindow("ControlWindow");
    return w ? reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(w)) : nullptr;
  }
  static ControlRef Button(OSType signature) {
    MyCameraWindowDataStruct* r = Record();
    ControlID id = {signature, 0};
    ControlRef c = nullptr;
    return r && GetControlByID(r->mControlWindow, &id, &c) == noErr ? c : nullptr;
  }
  static std::string Title(OSType signature) { return ui::ControlTitle(Button(signature)); }

  // The USB camera opened as start-up opens it and video started with the
  // control window's Start button; frames come only when the test sends them.
  MyCameraWindowDataStruct* OpenAndStart() {
    Rig({SimUSBPersonality()});
    cameras_[0]->Stream().SetClock(SimClock::Stepped);
    testing::internal::CaptureStderr();
    myFindAndOpenCamera(1);
    testing::internal::GetCapturedStderr();
    MyCameraWindowDataStruct* r = Record();
    EXPECT_NE(r, nullptr);
    if (!r) return nullptr;
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("STRT"))), noErr);
    EXPECT_EQ(ld(r->mRunning), 1);
    EXPECT_EQ(r->mWidth, 640u);
    EXPECT_EQ(r->mHeight, 480u);
    EXPECT_EQ(r->mBitsPerPixel, 8u);
    return r;
  }

  // Clicks the button, answering the folder dialog that asks where captures go.
  void ClickChoosingFolder(OSType signature, const std::string& folder) {
    ui::ScriptedUser user;
    skyloom::nav::Choose(user, {folder});
    EXPECT_EQ(ui::UserClick(Button(signature)), noErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
  }

  // A reference frame of the camera handed to the frame callback as the
  // driver's delivery thread hands it, at `ms` on the driver's clock.
  void Deliver(UInt32 id, double ms) {
    MyCameraWindowDataStruct* r = Record();
    std::vector<UInt8> f = cameras_[0]->Stream().ReferenceFrame(id);
    myDisplayCallback(r->mWidth, r->mHeight, UInt32(f.size()), f.data(), r, 33.3, ms);
  }

  // Lets the event loop (the display timer) run until done(); false when it
  // does not come (a hang guard, not a timing).
  template <typename Done>
  static bool RunUntil(Done done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      RunCurrentEventLoop(0.02);
    }
    return done();
  }

  // Waits for the recorder's writer, with a hang guard.
  template <typename Done>
  static bool WriterReaches(MyMovieRecorderStruct* movie, MyMovieRecorderStats* s, Done done) {
    for (int i = 0; i < 20000; ++i) {
      myMovieRecorderGetStats(movie, s);
      if (done(*s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static std::string Probe(const std::string& entries, const std::string& movie) {
    return test::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries " + entries +
                     " -of default=nw=1 '" + movie + "'");
  }

  static bool AlertSays(const std::string& text) {
    for (const auto& a : ui::Alerts())
      if (a.message == text || a.title == text) return true;
    return false;
  }

  int answered_ = 0;
  AlertAnswerer answerer_{&answered_};
  void (*savedSleep_)(UInt64) = nullptr;
};

// ---- Frame times while recording

// Under load the driver's accumulated frame time can repeat; a frame whose
// time does not advance by a unit of the movie's time scale (frames a second
// x 100 units a second: 1/3000 s at 30) is left out, and the recording goes
// on until the user stops it.
TEST_F(CaptureFaults, FramesWhoseTimeDoesNotAdvanceAreLeftOutAndTheRecordingGoesOn) {
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), saveFolder_);
  ASSERT_EQ(ld(r->mRecording), 1);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Stop Recording");
  const double unitMs = 1000.0 / std::trunc(r->mFrameRate * 100.0);

  // Frame times in units from the first frame, which is the time origin.
  struct Frame {
    double units;
    bool kept;  // rint(units - those of the last kept) >= 1
  } frames[] = {
      {0, false},  // the time origin
      {100, true},
      {100, false},  // equal
      {200, true},
      {150, false},  // backward
      {0, false},    // back to the origin
      {300, true},
      {300.3, false},   // a burst: 0.3 units
      {300.45, false},  // 0.45 units
      {300.6, true},    // 0.6 units: one
      {300.6, false},
      {400.6, true},
      {500.6, true},
  };
  std::vector<UInt32> keptIds;
  UInt32 id = 1;
  for (const Frame& f : frames) {
    Deliver(id, 1000.0 + f.units * unitMs);
    if (f.kept) keptIds.push_back(id);
    ++id;
    RunCurrentEventLoop(0.03);  // display timer ticks between frames
    ASSERT_EQ(ld(r->mRecording), 1) << "at " << f.units << " units";
  }
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Stop Recording");
  EXPECT_EQ(ld(r->mRecordStatus), noErr);

  // The user's click stops it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ld(r->mRecording), 0);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  EXPECT_NE(said.find("left out 6 frames whose time did not advance"), std::string::npos) << said;

  const std::string movie = saveFolder_ + "/" + CaptureName(r->mMovieFileSpec);
  EXPECT_EQ(Probe("stream=nb_read_frames", movie), "nb_read_frames=" + std::to_string(keptIds.size()) + "\n");
  // Durations in units, which tell which frames were kept (the last packet's
  // is cut to the movie's duration, 600ths of a second).
  std::string durations;  // one line a packet (the grey palette's side data is dropped)
  for (const std::string& line : test::Split(test::RunStdout("ffprobe -v error -select_streams v:0 -show_entries "
                                                             "packet=duration -of csv=p=0 '" + movie + "'"), '\n'))
    if (!line.empty() && line.find_first_not_of("0123456789,") == std::string::npos) durations += line.substr(0, line.find(',')) + " ";
  EXPECT_EQ(durations.substr(0, 18), "100 100 1 100 100 ") << durations;
  // Every kept frame, in order, right after the one before it.
  const std::vector<uint8_t> file = test::ReadFile(movie);
  const size_t F = size_t(r->mWidth) * r->mHeight;
  ASSERT_GE(file.size(), 4096 + keptIds.size() * F);
  for (size_t k = 0; k < keptIds.size(); ++k) {
    const std::vector<UInt8> sent = cameras_[0]->Stream().ReferenceFrame(keptIds[k]);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), file.begin() + long(4096 + k * F))) << "frame " << k;
  }
}

// The capture log's text (the one log of the folder).
std::string CaptureLog(const std::string& folder) {
  const std::vector<std::string> logs = SavedFiles(folder, ".txt");
  EXPECT_EQ(logs.size(), 1u);
  if (logs.empty()) return "";
  std::ifstream in(folder + "/" + logs[0]);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Full and read-only volumes

struct GrabVolume {
  const char* name;
  bool readOnly;
  bool script;  // armed by a script's 'viGF' instead of the Grab button
  OSStatus err;
  const char* alert;
};

class GrabOntoVolume : public CaptureFaults, public ::testing::WithParamInterface<GrabVolume> {};

// A grab onto a full volume or into a read-only one leaves no file (no part
// of a picture under the next name) and tells which it was: -34 no room
// left, -46 a locked (read-only) volume. The alert of a grab the user started
// waits for the user; one a script started waits for nobody: the script's
// next call is carried out and learns the failure (GrabFrameCompleted answers
// done with it), and the person at the screen sees it as a notice.
TEST_P(GrabOntoVolume, LeavesNoFileAndTellsWhy) {
  const GrabVolume& c = GetParam();
  std::string root;
  if (!test::InPrivateVolumes({{"volume", 12 << 20, c.readOnly}}, &root)) return;
  const std::string folder = root + "/volume";
  // Less room than the frame's picture of 300 KB takes.
  if (!c.readOnly) test::FillVolume(folder, 64 * 1024);
  const std::vector<std::string> before = test::FolderNames(folder);

  StoreSaveFolderInPreferences(folder);
  if (HasFatalFailure()) return;
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(myInstallCameraAppleEventHandlers(), noErr);
  if (c.script)
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viGF")), std::make_pair(1, SInt32(0)));
  else
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GRFR"))), noErr);
  ASSERT_EQ(ld(r->mGrabPending), 1);
  ASSERT_EQ(cameras_[0]->Stream().StepBulkFrames(1), 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(RunUntil([&] { return ld(r->mGrabPending) == 0 && r->mGrabBuffer == nullptr; }));
  const std::string said = testing::internal::GetCapturedStderr();

  // No picture; on the full volume the capture log names the frame missing.
  std::vector<std::string> now = test::FolderNames(folder);
  const std::vector<std::string> logs = SavedFiles(folder, ".txt");
  if (c.readOnly) {
    EXPECT_TRUE(logs.empty());
  } else {
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(CaptureLog(folder).find(CaptureName(r->mFrameFileSpec) + ": " + c.alert + "\r"), std::string::npos)
        << CaptureLog(folder);
    now.erase(std::find(now.begin(), now.end(), logs[0]));
  }
  EXPECT_EQ(now, before);
  EXPECT_TRUE(AlertSays(c.alert)) << ui::DescribeModel();
  EXPECT_NE(said.find(c.alert), std::string::npos) << said;
  const ui::AlertRecord* notice = ui::CurrentNotice();
  if (c.script) {
    EXPECT_EQ(answered_, 0) << "nothing waited for the person";
    ASSERT_NE(notice, nullptr) << ui::DescribeModel();
    EXPECT_EQ(notice->message, c.alert);
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viCF")), std::make_pair(1, SInt32(c.err)));
  } else {
    EXPECT_EQ(answered_, 1) << "the alert waited for the person";
    EXPECT_EQ(notice, nullptr);
  }
  EXPECT_EQ(myRemoveCameraAppleEventHandlers(), noErr);
}

INSTANTIATE_TEST_SUITE_P(
    , GrabOntoVolume,
    ::testing::Values(
        GrabVolume{"Full", false, false, dskFulErr,
                   "ORXDCAMSaveRAWFrametoDisk Failed with Err = -34 0xFFFFFFDE - Frame not saved (the disk is full)"},
        GrabVolume{"ReadOnly", true, false, vLckdErr,
                   "ORXDCAMSaveRAWFrametoDisk Failed with Err = -46 0xFFFFFFD2 - Frame not saved "
                   "(the folder cannot be written)"},
        GrabVolume{"FullForAScript", false, true, dskFulErr,
                   "ORXDCAMSaveRAWFrametoDisk Failed with Err = -34 0xFFFFFFDE - Frame not saved (the disk is full)"},
        GrabVolume{"ReadOnlyForAScript", true, true, vLckdErr,
                   "ORXDCAMSaveRAWFrametoDisk Failed with Err = -46 0xFFFFFFD2 - Frame not saved "
                   "(the folder cannot be written)"}),
    [](const ::testing::TestParamInfo<GrabVolume>& info) { return std::string(info.param.name); });

// A script grabs a frame, then another while the machine sleeps for a
// minute (its monotonic clock jumps past the grab's 5 s time-out): the
// second grab is told as every failed capture is, GrabFrameCompleted
// answering (true, -1712), standard error and a notice giving the reason,
// and the capture log, open since the first grab, naming the frame missing.
TEST_F(CaptureFaults, AScriptsGrabThatTimesOutIsInTheCaptureLog) {
  StoreSaveFolderInPreferences(saveFolder_);
  if (HasFatalFailure()) return;
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(myInstallCameraAppleEventHandlers(), noErr);
  EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viGF")), std::make_pair(1, SInt32(0)));
  ASSERT_EQ(cameras_[0]->Stream().StepBulkFrames(1), 1);
  ASSERT_TRUE(RunUntil([&] { return ld(r->mGrabPending) == 0 && r->mGrabBuffer == nullptr; }));
  ASSERT_EQ(SavedFiles(saveFolder_, ".tiff").size(), 1u);

  // The machine sleeps: its monotonic clock moves on a minute at once.
  auto slept = std::make_shared<std::atomic<UInt64>>(0);
  SkyloomSetMonotonicTimeSource([slept] {
    return UInt64(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count()) +
           slept->load();
  });
  EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viGF")), std::make_pair(1, SInt32(0)));
  const std::string missing = CaptureName(r->mFrameFileSpec);
  *slept = 60000000;
  testing::internal::CaptureStderr();
  const bool done = RunUntil([&] { return ld(r->mGrabPending) == 0 && r->mGrabBuffer == nullptr; });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viCF")), std::make_pair(1, SInt32(errAETimeout)));
  const std::string words = "The frame did not arrive in time and was not saved.";
  EXPECT_NE(said.find(words), std::string::npos) << said;
  const ui::AlertRecord* notice = ui::CurrentNotice();
  EXPECT_NE(notice, nullptr) << ui::DescribeModel();
  if (notice) {
    EXPECT_EQ(notice->message, words);
  }
  EXPECT_EQ(answered_, 0) << "nothing waited for the person";
  const std::string log = CaptureLog(saveFolder_);
  EXPECT_NE(log.find(missing + ": " + words + " (Err = -1712)\r"), std::string::npos) << log;
  EXPECT_EQ(SavedFiles(saveFolder_, ".tiff").size(), 1u);
  EXPECT_EQ(myRemoveCameraAppleEventHandlers(), noErr);
  // The camera stops on the clock it ran on.
  myCloseCameraWindows(r);
  SkyloomSetMonotonicTimeSource({});
}

// A recording onto a volume with 6.5 MB left of 12 MB (room for about 21
// frames of 307,200 bytes) goes on until the volume is full; the recorder
// reports the full volume, the display timer ends the recording, and the
// movie holds every frame written, with its index and time code.
TEST_F(CaptureFaults, ARecordingOntoANearlyFullVolumeGoesOnUntilItIsFull) {
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  std::string root;
  if (!test::InPrivateVolumes({{"volume", 12 << 20}}, &root)) return;
  const std::string folder = root + "/volume";
  const UInt64 freeAtStart = test::FillVolume(folder, 6815744);

  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  const UInt64 F = UInt64(r->mWidth) * r->mHeight;
  ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), folder);
  ASSERT_EQ(ld(r->mRecording), 1);
  MyMovieRecorderStruct* movie = ld(r->mMovie);
  ASSERT_NE(movie, nullptr);

  // 30 frames a second, each written before the next comes, until the
  // recorder says the volume is full.
  MyMovieRecorderStats s{};
  UInt32 sent = 0;
  for (; sent < 200 && ld(r->mRecordStopRequested) == 0; ++sent) {
    Deliver(sent % 4 + 1, 1000.0 + 33.3 * sent);
    if (ld(r->mRecordStopRequested) == 0) {
      ASSERT_TRUE(WriterReaches(movie, &s, [&](const MyMovieRecorderStats& t) { return t.framesWritten >= sent || t.status; }));
    }
  }
  ASSERT_EQ(ld(r->mRecordStopRequested), 1);
  EXPECT_EQ(ld(r->mRecordStatus), -34);
  myMovieRecorderGetStats(movie, &s);
  const UInt32 written = s.framesWritten;
  // Full: what the header and the frames left of the volume is less than a
  // frame and the room of the movie's index (16 bytes a frame, twice, and 64 KB).
  EXPECT_LT(freeAtStart - (4096 + written * F), F + 32 * UInt64(written) + 65536);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(RunUntil([&] { return ld(r->mRecording) == 0; }));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  // What ended it, in words, on standard error and after the movie's entry
  // in the capture log.
  const std::string failed = "Recording Failed Err = -34 0xffffffde (the disk is full)";
  EXPECT_NE(said.find(failed + "\n"), std::string::npos) << said;
  const std::string log = CaptureLog(folder);
  const size_t entry = log.find("File:" + CaptureName(r->mMovieFileSpec) + " #frames ");
  ASSERT_NE(entry, std::string::npos) << log;
  EXPECT_NE(log.find(failed + "\r", entry), std::string::npos) << log;

  const std::string path = folder + "/" + CaptureName(r->mMovieFileSpec);
  const std::string probe = Probe("stream=nb_read_frames", path);
  EXPECT_EQ(probe, "nb_read_frames=" + std::to_string(written) + "\n");
  const std::string tracks = test::Run("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" +
                                       path + "'");
  EXPECT_NE(tracks.find("tmcd"), std::string::npos) << tracks;
  std::printf("%u frames sent, %u written, movie: %s; %llu of %llu bytes left free\n", sent, written,
              probe.c_str(), static_cast<unsigned long long>(test::FreeBytes(folder)),
              static_cast<unsigned long long>(freeAtStart));
}

// ---- The capture log and the save volume between sessions

// The capture log stays open only while the camera runs: once StopCamera (a
// script's) or the control window's Stop has stopped it, the save volume (a
// USB disk) can be remounted and unmounted; a new start's first capture
// writes the next log.
TEST_F(CaptureFaults, StoppingTheCameraClosesTheCaptureLogSoItsVolumeUnmounts) {
  std::string root;
  if (!test::InPrivateVolumes({{"disk", 16 << 20}}, &root)) return;
  const std::string disk = root + "/disk";
  auto remount = [&](unsigned long flags) {
    return mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | flags, nullptr) == 0 ? 0 : errno;
  };
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  // A grab into the disk; its capture log opens with its entry.
  auto grab = [&](size_t files) {
    ASSERT_EQ(cameras_[0]->Stream().StepBulkFrames(1), 1);
    ASSERT_TRUE(RunUntil([&] { return ld(r->mGrabPending) == 0 && SavedFiles(disk, ".tiff").size() == files; }));
  };
  ClickChoosingFolder(FOUR_CHAR_CODE("GRFR"), disk);
  grab(1);
  ASSERT_EQ(SavedFiles(disk, ".txt").size(), 1u);
  EXPECT_EQ(remount(MS_RDONLY), EBUSY) << "the log is open while the camera runs";

  ASSERT_EQ(AEInstallEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viHC"), NewAEEventHandlerUPP(myAEStopCamera),
                                  0, false),
            noErr);
  AppleEvent event, reply;
  ASSERT_EQ(AECreateAppleEvent(kMyCameraEventClass, FOUR_CHAR_CODE("viHC"), nullptr, kAutoGenerateReturnID,
                               kAnyTransactionID, &event),
            noErr);
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  ASSERT_EQ(ld(r->mRunning), 0);
  EXPECT_EQ(remount(MS_RDONLY), 0) << strerror(remount(MS_RDONLY));
  ASSERT_EQ(remount(0), 0);

  // The next session on the disk: its own log.
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("STRT"))), noErr);
  ASSERT_EQ(ld(r->mRunning), 1);
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GRFR"))), noErr);
  grab(2);
  const std::vector<std::string> pictures = SavedFiles(disk, ".tiff");
  const std::vector<std::string> logs = SavedFiles(disk, ".txt");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("STRT"))), noErr);
  ASSERT_EQ(ld(r->mRunning), 0);
  std::vector<std::string> texts;
  for (const std::string& log : logs) {
    std::ifstream in(disk + "/" + log);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Each session's grab in its own log, whichever name sorts first.
  for (size_t i = 0; i < 2; ++i) {
    const size_t in = texts[0].find(pictures[i]) != std::string::npos ? 0 : 1;
    EXPECT_NE(texts[in].find("=================== File:" + pictures[i] + " #frames 1\r"), std::string::npos)
        << texts[in];
    EXPECT_EQ(texts[1 - in].find(pictures[i]), std::string::npos) << texts[1 - in];
  }
  EXPECT_EQ(umount2(disk.c_str(), 0), 0) << strerror(errno);
}

// ---- The start of a recording

// A gate the test opens once; a side that waits longer than a few minutes
// (a hang guard, not a timing) says so and goes on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(3), [&] { return open; })) ADD_FAILURE() << "the gate never opened";
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

// Frames the camera sends one at a time, each through the frame callback
// before the next.
void SendFrames(SimCamera& camera, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(camera.Stream().StepBulkFrames(1), 1);
    test::WaitForDelivery();
  }
}

// The ids the simulated camera stamped into the frames of a recorded 8-bit
// movie, read at the places its layout gives them.
std::vector<UInt32> RecordedFrameIds(const std::string& movie, size_t frameBytes) {
  std::ifstream in(movie, std::ios::binary);
  std::vector<UInt8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<UInt32> ids;
  if (file.size() < 8) return ids;
  const size_t dataEnd = size_t(myGetBE32(file.data() + 8)) + 8;  // the frames end where the movie atom begins
  for (size_t at = kMovieFirstFrameOffset; at + frameBytes <= dataEnd && at + frameBytes <= file.size();
       at += frameBytes)
    ids.push_back(SimFrameStampAt(file.data() + at));
  return ids;
}

// Record Movie clicked while the camera streams: the movie holds the frames
// from the click on. The recorder's writer is held while it prepares the
// movie (its reserve and note): the click has returned, the control window
// shows the recording, and the frames the camera sends meanwhile wait in the
// recorder's ring. The movie's first frame is at most 3 after the one the
// camera had delivered when the click was handled (the first frame taken is
// the movie's time origin), and none is missing after it.
TEST_F(CaptureFaults, ARecordingHoldsTheFramesFromTheClickOn) {
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  SendFrames(*cameras_[0], 3);
  Gate mayPrepare;
  MyMovieRecorderTestHooks hooks;
  hooks.preparing = [&] { mayPrepare.Wait(); };
  myMovieRecorderSetTestHooks(&hooks);

  const UInt32 atClick = cameras_[0]->Stream().NextFrameID() - 1;
  ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), saveFolder_);
  ASSERT_EQ(ld(r->mRecording), 1);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Stop Recording");
  const std::string movie = saveFolder_ + "/" + CaptureName(r->mMovieFileSpec);
  SendFrames(*cameras_[0], 5);
  MyMovieRecorderStats s{};
  myMovieRecorderGetStats(ld(r->mMovie), &s);
  EXPECT_EQ(s.framesWritten, 0u);  // the movie is still being prepared
  EXPECT_EQ(s.framesQueued, 4u);
  EXPECT_EQ(s.framesDropped, 0u);
  mayPrepare.Open();
  SendFrames(*cameras_[0], 3);
  const UInt32 last = cameras_[0]->Stream().NextFrameID() - 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
  testing::internal::GetCapturedStderr();
  myMovieRecorderSetTestHooks(nullptr);
  ASSERT_EQ(ld(r->mRecording), 0);

  const std::vector<UInt32> ids = RecordedFrameIds(movie, 640 * 480);
  ASSERT_FALSE(ids.empty());
  EXPECT_LE(ids.front(), atClick + 3);
  EXPECT_EQ(ids.back(), last);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "frame " << i;
  EXPECT_EQ(Probe("stream=nb_read_frames", movie), "nb_read_frames=" + std::to_string(ids.size()) + "\n");
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
}

// A script's night on each kind of camera: the default one (FireWire) on a
// bus the test steps, and the USB one on the stepped clock, its frames a
// little apart as a camera sends them. StartCamera and at once
// StartRecording; then the same right after ApplySettings, which sets the
// camera's rate again. The movie holds every frame the camera sent from the
// recording's first on (the first frame taken is the movie's time origin),
// consecutive by the camera's frame ids, and standard error says nothing of
// frames left out.
struct NightCamera {
  const char* name;
  bool usb;
  size_t trailerBytes;  // after each stored frame: a raw mosaic's pattern code
};

class ScriptedNight : public CaptureFaults, public ::testing::WithParamInterface<NightCamera> {};

TEST_P(ScriptedNight, ARecordingRightAfterAStartHoldsEveryFrame) {
  const NightCamera& cam = GetParam();
  StoreSaveFolderInPreferences(saveFolder_);
  if (HasFatalFailure()) return;
  if (cam.usb) {
    Rig({SimUSBPersonality()});
    cameras_[0]->Stream().SetClock(SimClock::Stepped);
  } else {
    Rig({SimDefaultColourPersonality()});
    SkyloomFireWireBusSetStepped(true);
  }
  testing::internal::CaptureStderr();
  myFindAndOpenCamera(1);
  testing::internal::GetCapturedStderr();
  MyCameraWindowDataStruct* r = Record();
  ASSERT_NE(r, nullptr);
  // Slot 3 as Save Camera Settings writes it from the control window.
  CFStringRef slot = CFSTR("com.brindlemoor.SKYLOOM.CameraSettings02");
  CFPreferencesSetAppValue(CFSTR("MENUNAME"), CFSTR("Night"), slot);
  for (OSType control : {FOUR_CHAR_CODE("SAT_"), FOUR_CHAR_CODE("EXPO"), FOUR_CHAR_CODE("VorR"), FOUR_CHAR_CODE("UorB"),
                         FOUR_CHAR_CODE("GAMA"), FOUR_CHAR_CODE("GAIN"), FOUR_CHAR_CODE("BRIT"),
                         FOUR_CHAR_CODE("FRAM"), FOUR_CHAR_CODE("CCDB"), FOUR_CHAR_CODE("FORT")})
    ASSERT_EQ(myWriteOutControlPref(slot, control, r->mControlWindow), noErr);
  ASSERT_TRUE(CFPreferencesAppSynchronize(slot));
  ASSERT_EQ(myInstallCameraAppleEventHandlers(), noErr);
  ASSERT_EQ(AEInstallEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viSC"), NewAEEventHandlerUPP(myAEStartCamera),
                                  0, false),
            noErr);
  ASSERT_EQ(AEInstallEventHandler(kMyCameraEventClass, FOUR_CHAR_CODE("viHC"), NewAEEventHandlerUPP(myAEStopCamera),
                                  0, false),
            noErr);
  SimStream& stream = cameras_[0]->Stream();
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (cam.usb) {
        ASSERT_EQ(stream.StepBulkFrames(1, 2000), 1);
      } else {
        ASSERT_TRUE(SkyloomFireWireBusStepCycles(stream.CyclesPerFrame()));
      }
      test::WaitForDelivery();
      // USB frames are timed by the host's clock: no camera sends them
      // closer together than this.
      if (cam.usb) RunCurrentEventLoop(0.01);
    }
  };
  const struct {
    const char* after;
    bool applySettings;
  } cases[] = {{"StartCamera", false}, {"ApplySettings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viSC")), std::make_pair(1, SInt32(0)));
    if (c.applySettings) {
      frames(3);
      EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viAS"), 3), std::make_pair(1, SInt32(0)));
    }
    const UInt32 first = stream.NextFrameID();
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viSR")), std::make_pair(1, SInt32(0)));
    const std::string movie = saveFolder_ + "/" + CaptureName(r->mMovieFileSpec);
    frames(8);
    const UInt32 last = stream.NextFrameID() - 1;
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viHR")), std::make_pair(1, SInt32(0)));
    EXPECT_EQ(test::SendAsScript(FOUR_CHAR_CODE("viHC")), std::make_pair(1, SInt32(0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<UInt32> ids = RecordedFrameIds(movie, size_t(r->mWidth) * r->mHeight + cam.trailerBytes);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), first + 1) << "the frame after the time origin";
    EXPECT_EQ(ids.back(), last);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, ScriptedNight,
                         ::testing::Values(NightCamera{"FireWire", false, 4}, NightCamera{"USB", true, 0}),
                         [](const ::testing::TestParamInfo<NightCamera>& info) { return info.param.name; });

// The reserve beside the movie cannot be made (refused as a read-only folder
// refuses it) while the first frames wait: the user is told as when a start
// fails, with the same alert; the control window leaves its recording state
// and nothing of the movie stays. A script's start answers false.
TEST_F(CaptureFaults, AMovieThatCannotBePreparedIsToldAsAStartThatFailed) {
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  Gate mayPrepare;
  MyMovieRecorderTestHooks hooks;
  hooks.preparing = [&] { mayPrepare.Wait(); };
  myMovieRecorderSetTestHooks(&hooks);
  SkyloomFileFaults faults;
  faults.refuseCreateStatus = wrPermErr;
  faults.refuseCreateNumber = 2;  // the movie is the first file made, the reserve the second
  SkyloomSetFileFaults(faults);
  ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), saveFolder_);
  ASSERT_EQ(ld(r->mRecording), 1);
  SendFrames(*cameras_[0], 3);
  testing::internal::CaptureStderr();
  mayPrepare.Open();
  EXPECT_TRUE(RunUntil([&] { return ld(r->mRecording) == 0; }));  // the display timer ends it
  const std::string said = testing::internal::GetCapturedStderr();
  SkyloomClearFileFaults();
  EXPECT_NE(said.find("ORXDCAMCreateMovie failed Err = 0xffc3 -61"), std::string::npos) << said;
  int told = 0;
  for (const auto& a : ui::Alerts()) told += a.message.find("ORXDCAMCreateMovie Failed with Err = -61") == 0;
  EXPECT_EQ(told, 1) << ui::DescribeModel();
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  for (OSType c : {FOUR_CHAR_CODE("STRT"), FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("CCDB")})
    EXPECT_TRUE(IsControlEnabled(Button(c))) << c;
  EXPECT_EQ(ld(r->mMovie), nullptr);
  EXPECT_EQ(test::FolderNames(saveFolder_), std::vector<std::string>{});

  // A script's start waits for the movie to be prepared and answers false.
  ASSERT_EQ(myInstallCameraAppleEventHandlers(), noErr);
  SkyloomSetFileFaults(faults);
  AppleEvent event, reply;
  ASSERT_EQ(AECreateAppleEvent(kMyCameraEventClass, FOUR_CHAR_CODE("viSR"), nullptr, kAutoGenerateReturnID,
                               kAnyTransactionID, &event),
            noErr);
  testing::internal::CaptureStderr();
  AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
  testing::internal::GetCapturedStderr();
  SkyloomClearFileFaults();
  Boolean started = 2;
  DescType type = 0;
  Size size = 0;
  EXPECT_EQ(AEGetParamPtr(&reply, keyDirectObject, typeBoolean, &type, &started, sizeof started, &size), noErr);
  EXPECT_EQ(started, 0);
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  EXPECT_EQ(myRemoveCameraAppleEventHandlers(), noErr);
  EXPECT_EQ(ld(r->mRecording), 0);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  EXPECT_EQ(test::FolderNames(saveFolder_), std::vector<std::string>{});
  myMovieRecorderSetTestHooks(nullptr);
}

// ---- Recordings that keep no frame, several a second, and interrupted ones


// Start and stop with no frame between them, from the Record button and from
// a script's two events sent together: no file stays, and the stop says why
// on standard error, in the capture log and (a script's) in its answer.
TEST_F(CaptureFaults, ARecordingStoppedBeforeItsFirstFrameKeepsNoFileAndSaysSo) {
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), saveFolder_);
  ASSERT_EQ(ld(r->mRecording), 1);
  const std::string first = CaptureName(r->mMovieFileSpec);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ld(r->mRecording), 0);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  const std::string line = "Recording " + first + " ended before its first frame: no movie was kept";
  EXPECT_NE(said.find(line), std::string::npos) << said;

  // The script's pair: the start answers true, the stop false.
  ASSERT_EQ(myInstallCameraAppleEventHandlers(), noErr);
  auto send = [](AEEventID id) {
    AppleEvent event, reply;
    EXPECT_EQ(AECreateAppleEvent(kMyCameraEventClass, id, nullptr, kAutoGenerateReturnID, kAnyTransactionID, &event),
              noErr);
    AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    Boolean b = 2;
    DescType type = 0;
    Size size = 0;
    AEGetParamPtr(&reply, keyDirectObject, typeBoolean, &type, &b, sizeof b, &size);
    AEDisposeDesc(&reply);
    AEDisposeDesc(&event);
    return int(b);
  };
  EXPECT_EQ(send(FOUR_CHAR_CODE("viSR")), 1);
  const std::string second = CaptureName(r->mMovieFileSpec);
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(FOUR_CHAR_CODE("viHR")), 0);
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(myRemoveCameraAppleEventHandlers(), noErr);
  EXPECT_NE(said.find("Recording " + second + " ended before its first frame"), std::string::npos) << said;

  EXPECT_EQ(SavedFiles(saveFolder_, ".mov"), std::vector<std::string>{});
  EXPECT_EQ(test::FolderNames(saveFolder_).size(), 1u) << "only the capture log";
  const std::string log = CaptureLog(saveFolder_);
  EXPECT_NE(log.find(line + "\r"), std::string::npos) << log;
  EXPECT_NE(log.find("Recording " + second + " ended before its first frame"), std::string::npos) << log;
}

// Recordings started and stopped one after another within the same second
// each keep their own movie: a name taken gets a counter.
TEST_F(CaptureFaults, RecordingsInTheSameSecondEachKeepTheirMovie) {
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  std::vector<std::string> names;
  double t = 1000.0;
  for (int i = 0; i < 3; ++i) {
    if (i == 0)
      ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), saveFolder_);
    else
      EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    ASSERT_EQ(ld(r->mRecording), 1);
    names.push_back(CaptureName(r->mMovieFileSpec));
    MyMovieRecorderStruct* movie = ld(r->mMovie);
    MyMovieRecorderStats s{};
    // The first frame is the time origin; i + 2 are stored.
    for (int k = 0; k < i + 3; ++k, t += 33.3) {
      Deliver(UInt32(k % 4 + 1), t);
      ASSERT_TRUE(
          WriterReaches(movie, &s, [&](const MyMovieRecorderStats& x) { return x.framesWritten >= UInt32(k); }));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ld(r->mRecording), 0);
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(SavedFiles(saveFolder_, ".mov"), sorted);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Probe("stream=nb_read_frames", saveFolder_ + "/" + names[size_t(i)]),
              "nb_read_frames=" + std::to_string(i + 2) + "\n")
        << names[size_t(i)];
}

// ---- A chosen save folder that cannot be found

// The prompt of the file dialog the person faces.
std::string Prompt() {
  ControlRef message = ui::FindControl(ui::ModalWindow(), kSkyloomNavMessageSignature, 0);
  return message ? ui::ControlText(message) : "(no file dialog)";
}

// A number the camera's preferences hold (-1 when the key is not there).
double CameraPreference(UInt32 cameraID, const char* key) {
  char domain[64];
  snprintf(domain, sizeof domain, "com.brindlemoor.SKYLOOM.CameraPrefs%d", int(cameraID));
  CFStringRef app = CFStringCreateWithCString(nullptr, domain, kCFStringEncodingUTF8);
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  double value = -1;
  if (myVerifyCFStrForApplicationID(app, name, 0, 0, 0, &value) != noErr) value = -1;
  CFRelease(name);
  CFRelease(app);
  return value;
}

// The folder id the File Manager gives the folder.
SInt32 FolderID(const std::string& folder) {
  FSRef ref;
  FSCatalogInfo info{};
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr), noErr);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  return SInt32(info.nodeID);
}

// With a person at the screen, the save folder chosen in an earlier session
// that cannot be found (moved away before the start) still brings the folder
// dialog at Record Movie, and the dialog says which folder is missing.
// Cancelling keeps that folder chosen; choosing another replaces it: the
// recording goes there, later captures too (also once the first is back),
// and the preferences the camera's closing writes name it.
TEST_F(CaptureFaults, AMissingSaveFolderBringsTheChooserSayingWhichAndAnotherChosenReplacesIt) {
  const std::string chosen = saveFolder_ + "/Night", away = saveFolder_ + "/Night-away",
                    other = saveFolder_ + "/Other";
  ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  StoreSaveFolderInPreferences(chosen);
  if (HasFatalFailure()) return;
  const SInt32 chosenID = FolderID(chosen), otherID = FolderID(other);
  ASSERT_EQ(rename(chosen.c_str(), away.c_str()), 0);
  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mDefaultFolderValid, 1) << "kept as chosen at the start";
  const std::string missing = "The chosen folder \xE2\x80\x9C" + chosen +
                              "\xE2\x80\x9D cannot be found. Select the Folder for Saved Frames and Movies:";

  // Record Movie: the dialog says which folder is missing; the person cancels.
  std::string prompt;
  {
    ui::ScriptedUser user;
    user.Do([&] { prompt = Prompt(); });
    skyloom::nav::Cancel(user);
    user.AnswerAlert();  // the recording that did not start
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
  }
  EXPECT_EQ(prompt, missing);
  EXPECT_EQ(ld(r->mRecording), 0);
  EXPECT_EQ(r->mDefaultFolderValid, 1);
  EXPECT_EQ(r->mDefaultFolderDirID, chosenID) << "cancelling keeps the chosen folder";

  // Again, and the person chooses another folder: the recording goes there.
  prompt.clear();
  {
    ui::ScriptedUser user;
    user.Do([&] { prompt = Prompt(); });
    skyloom::nav::Choose(user, {other});
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
  }
  EXPECT_EQ(prompt, missing);
  ASSERT_EQ(ld(r->mRecording), 1);
  for (UInt32 k = 0; k < 3; ++k) Deliver(k + 1, 1000.0 + 33.3 * k);
  MyMovieRecorderStats stats{};
  ASSERT_TRUE(WriterReaches(ld(r->mMovie), &stats, [](const MyMovieRecorderStats& x) { return x.framesWritten >= 2; }));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(SavedFiles(other, ".mov").size(), 1u);
  EXPECT_EQ(r->mDefaultFolderDirID, otherID);

  // The first folder is back: the folder chosen last stays the save folder,
  // with no dialog (the person has nothing more to do).
  ASSERT_EQ(rename(away.c_str(), chosen.c_str()), 0);
  {
    ui::ScriptedUser user;
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
  }
  ASSERT_EQ(ld(r->mRecording), 1);
  for (UInt32 k = 0; k < 3; ++k) Deliver(k + 1, 2000.0 + 33.3 * k);
  ASSERT_TRUE(WriterReaches(ld(r->mMovie), &stats, [](const MyMovieRecorderStats& x) { return x.framesWritten >= 2; }));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(SavedFiles(other, ".mov").size(), 2u);
  EXPECT_TRUE(test::FolderNames(chosen).empty());

  const UInt32 camera = r->mProperties.mCameraID;
  myCloseCameraWindows(r);
  EXPECT_EQ(CameraPreference(camera, "DFLTFOPICK"), 1);
  EXPECT_EQ(CameraPreference(camera, "PARID"), otherID);
}

// A volume without room for ten frames refuses the recording with -34 and
// keeps no file of it.
TEST_F(CaptureFaults, ARecordingOntoAFullVolumeIsRefused) {
  std::string root;
  if (!test::InPrivateVolumes({{"volume", 12 << 20}}, &root)) return;
  const std::string folder = root + "/volume";
  test::FillVolume(folder, 1 << 20);  // three 307,200-byte frames
  const std::vector<std::string> before = test::FolderNames(folder);

  MyCameraWindowDataStruct* r = OpenAndStart();
  ASSERT_NE(r, nullptr);
  {
    ui::ScriptedUser user;
    skyloom::nav::Choose(user, {folder});
    user.AnswerAlert();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ui::UserClick(Button(FOUR_CHAR_CODE("GMOV"))), noErr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0];
    EXPECT_EQ(user.Pending(), 0u);
  }
  EXPECT_EQ(ld(r->mRecording), 0);
  EXPECT_EQ(Title(FOUR_CHAR_CODE("GMOV")), "Record Movie");
  bool told = false;
  for (const auto& a : ui::Alerts()) told = told || a.message.find("ORXDCAMCreateMovie Failed with Err = -34") == 0;
  EXPECT_TRUE(told) << ui::DescribeModel();
  EXPECT_EQ(test::FolderNames(folder), before);
}

// A program killed while it records (as by a power cut) leaves the frames
// written and no index. The next camera opening looks through the save
// folder its preferences name (here without the note of the recording in
// the configuration directory, as an earlier version left it), finds the
// recording by the record its reserve file holds, and finishes it: every
// whole frame, in order, the part of a frame cut off by the kill removed,
// the reserve gone, and an alert and the capture log saying what came back.
constexpr const char* kKilledRecordingFolder = "SKYLOOM_TEST_KILLED_RECORDING_FOLDER";
constexpr UInt32 kFramesBeforeKill = 5;

TEST_F(CaptureFaults, ARecordingKilledMidwayIsFinishedAtTheNextStart) {
  if (const char* folder = std::getenv(kKilledRecordingFolder)) {
    // The child: records into the folder and is killed as its writer starts
    // on frame kFramesBeforeKill, the frames before it written.
    test::LeaveToParent(dir_);
    MyCameraWindowDataStruct* r = OpenAndStart();
    ASSERT_NE(r, nullptr);
    // The hooks go in before the click: the writer runs from its creation.
    MyMovieRecorderTestHooks hooks;
    hooks.beforeWrite = [](UInt32 frame) {
      if (frame == kFramesBeforeKill) kill(getpid(), SIGKILL);
    };
    myMovieRecorderSetTestHooks(&hooks);
    ClickChoosingFolder(FOUR_CHAR_CODE("GMOV"), folder);
    ASSERT_EQ(ld(r->mRecording), 1);
    MyMovieRecorderStruct* movie = ld(r->mMovie);
    MyMovieRecorderStats s{};
    for (UInt32 k = 0; k <= kFramesBeforeKill + 1; ++k) {
      Deliver(k % 4 + 1, 1000.0 + 40.0 * k);
      ASSERT_TRUE(WriterReaches(movie, &s, [&](const MyMovieRecorderStats& x) { return x.framesWritten >= k; }));
    }
    FAIL() << "the child was not killed";
    return;
  }
  ASSERT_TRUE(test::ToolInstalled("ffprobe"));
  const std::string folder = saveFolder_;
  std::string childText;
  ASSERT_TRUE(test::RunThisTestUntilKilled({std::string(kKilledRecordingFolder) + "=" + folder}, &childText))
      << childText;

  // What the kill left: the frames without index or header, and the reserve.
  const std::vector<std::string> movies = SavedFiles(folder, ".mov");
  ASSERT_EQ(movies.size(), 1u);
  const std::string path = folder + "/" + movies[0];
  const UInt64 F = 640 * 480;
  std::vector<uint8_t> left = test::ReadFile(path);
  ASSERT_EQ(left.size(), 4096 + kFramesBeforeKill * F);
  EXPECT_NE(test::Run("ffprobe -v error '" + path + "'"), "") << "an unfinished movie reads";
  std::vector<std::string> reserves;
  for (const std::string& name : test::FolderNames(folder))
    if (name.rfind("temp", 0) == 0) reserves.push_back(name);
  EXPECT_EQ(reserves.size(), 1u);
  // Half of the next frame, as a write cut short by the kill leaves it.
  std::ofstream(path, std::ios::app | std::ios::binary) << std::string(F / 2, '\x5a');

  // The next start, with the folder the user chose before.
  StoreSaveFolderInPreferences(folder);
  if (HasFatalFailure()) return;
  Rig({SimUSBPersonality()});
  testing::internal::CaptureStderr();
  myFindAndOpenCamera(1);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(Record(), nullptr);
  const std::string line = "Recovered the interrupted recording " + movies[0] + ": " +
                           std::to_string(kFramesBeforeKill) + " whole frames indexed, the frame cut short removed";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_TRUE(AlertSays(line)) << ui::DescribeModel();
  EXPECT_NE(CaptureLog(folder).find(line + "\r"), std::string::npos);
  for (const std::string& name : test::FolderNames(folder)) EXPECT_NE(name.rfind("temp", 0), 0u) << name;

  EXPECT_EQ(Probe("stream=nb_read_frames", path), "nb_read_frames=" + std::to_string(kFramesBeforeKill) + "\n");
  const std::vector<uint8_t> movie = test::ReadFile(path);
  ASSERT_GT(movie.size(), 4096 + kFramesBeforeKill * F);
  // The frames stored are the second to the sixth sent (the first is the
  // time origin), where they were written.
  for (UInt32 k = 0; k < kFramesBeforeKill; ++k) {
    const std::vector<UInt8> sent = cameras_[0]->Stream().ReferenceFrame((k + 1) % 4 + 1);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), movie.begin() + long(4096 + k * F))) << "frame " << k;
  }
  // Their pace is the one they were sent at: 40 ms.
  const std::string rate = Probe("stream=avg_frame_rate", path);
  EXPECT_EQ(rate, "avg_frame_rate=25/1\n");
}

}  // namespace
