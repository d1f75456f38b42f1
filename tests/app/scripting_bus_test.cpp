// Scripts drive the running program from outside over the D-Bus session bus:
// the real skyloom program on the simulated camera, under a bus of its own
// (dbus-run-session), driven by the README's example exactly as it stands,
// then by gdbus calls through the rest of the events and the refusals, with
// a second instance beside it; and the program without any bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CFPreferences.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateVolumes.h"
#include "tests/support/TestFiles.h"
#include "utilities/PreferenceText.h"

extern char** environ;

namespace fs = std::filesystem;

using skyloom::test::Environment;
using skyloom::test::ReadText;

namespace {

constexpr const char* kInBusVariable = "SKYLOOM_SCRIPTING_TEST_BUS";
constexpr const char* kBusName = "com.brindlemoor.SKYLOOM_App";
// The gain the program starts with, and the one saved in settings slot 3.
constexpr double kStartGain = 200;
constexpr double kSlotGain = 420;

std::string Program() { return std::string(SKYLOOM_BINARY_DIR) + "/skyloom"; }
std::string BusFlood() { return std::string(SKYLOOM_BINARY_DIR) + "/tests/tools/busflood"; }

// The exit status of our child once it has ended; -1 when it had not ended
// within the guard (then it is killed) or ended by a signal.
int Wait(pid_t pid, int guardSeconds = 300) {
  int status = 0;
  for (int i = 0; i < guardSeconds * 20; i++) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "process " << pid << " did not end";
  return -1;
}

// Waits (a generous guard, not a time asserted) until the log holds text,
// `times` times.
bool WaitForText(const std::string& log, const std::string& text, int times = 1) {
  for (int i = 0; i < 1200; i++) {
    const std::string all = ReadText(log);
    int found = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) found++;
    if (found >= times) return true;
    usleep(100000);
  }
  return false;
}

// The test body runs again in a child of dbus-run-session, on a private bus
// that ends with it. True in that child; in the test's own process the child
// is run and judged, and false is returned.
bool InSessionBus() {
  if (const char* dir = std::getenv(kInBusVariable)) {
    std::ofstream(std::string(dir) + "/reached") << "reached\n";
    return true;
  }
  EXPECT_TRUE(skyloom::test::ToolInstalled("dbus-run-session"));
  EXPECT_TRUE(skyloom::test::ToolInstalled("gdbus"));
  const std::string self = skyloom::test::ThisProgram();
  if (self.empty()) {
    ADD_FAILURE() << "the test program's path cannot be read";
    return false;
  }
  std::string marker = "/tmp/skyloom-bus-run-XXXXXX";
  if (!mkdtemp(marker.data())) {
    ADD_FAILURE() << "no temporary folder: " << std::strerror(errno);
    return false;
  }
  const std::string filter = skyloom::test::CurrentTestFilter();
  std::vector<std::string> env =
      Environment({"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE",
                   "DBUS_SESSION_BUS_ADDRESS"},
                  {std::string(kInBusVariable) + "=" + marker});
  const std::string log = marker + "/run.log";
  fflush(stdout);
  const pid_t pid = skyloom::test::StartProcess({"dbus-run-session", "--", self, filter}, env, log);
  const int status = pid ? Wait(pid, 600) : -1;
  const bool reached = access((marker + "/reached").c_str(), F_OK) == 0;
  const std::string output = ReadText(log);
  std::error_code ignored;
  fs::remove_all(marker, ignored);
  EXPECT_NE(pid, 0) << "dbus-run-session could not be started (scripts/deps installs it)";
  EXPECT_TRUE(reached) << "the run under dbus-run-session never reached the test:\n" << output;
  EXPECT_EQ(status, 0) << "the test failed under its session bus:\n" << output;
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One scripting event from a shell, sent as the README's example sends it.
std::string Bus(const std::string& method, const std::string& args = "") {
  // The collections take a while under the sanitizers: a generous time-out.
  return Trim(skyloom::test::Run(std::string("gdbus call --session --timeout 300 --dest ") + kBusName +
                                 " --object-path /com/brindlemoor/SKYLOOM_App --method " + kBusName + ".Events." +
                                 method + " " + args));
}

// The process that owns the program's name on the bus.
pid_t NameOwner() {
  const std::string owner = Trim(skyloom::test::Run(
      std::string("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.GetConnectionUnixProcessID ") +
      kBusName));
  const size_t at = owner.find("uint32 ");
  return at == std::string::npos ? 0 : pid_t(std::atol(owner.c_str() + at + 7));
}

// Waits (a generous guard) until the program's name is on the bus.
bool WaitForName() {
  return skyloom::test::Run(std::string("gdbus wait --session --timeout 120 ") + kBusName + " && echo up")
             .find("up") != std::string::npos;
}

// Asks for grab completion until the grab is done: the answer then, with
// why its frame was not saved when it was not ("" when it never was done).
std::string WaitForGrabDone() {
  for (int i = 0; i < 600; i++) {
    const std::string answer = Bus("GrabFrameCompleted");
    if (answer.rfind("(true, ", 0) == 0) return answer;
    usleep(100000);
  }
  return "";
}

// The indented block of the README under the line that says the test runs
// it, without its indent.
std::string ReadmeExample() {
  std::istringstream readme(ReadText(std::string(SKYLOOM_SOURCE_DIR) + "/README.md"));
  std::string line, block;
  bool in = false, started = false;
  while (std::getline(readme, line)) {
    if (!in) {
      in = line.find("<!-- the scripting test runs the block below -->") != std::string::npos;
      continue;
    }
    if (line.empty()) {
      if (started) block += "\n";
      continue;
    }
    if (line.rfind("    ", 0) != 0) {
      if (started) break;
      continue;
    }
    started = true;
    block += line.substr(4) + "\n";
  }
  return block;
}

// A private volume made read-only, or writable again.
void Remount(const std::string& volume, bool readOnly) {
  ASSERT_EQ(mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                  nullptr),
            0)
      << volume << ": " << std::strerror(errno);
}

// Files of a folder with that extension.
std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& extension) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == extension) out.push_back(e.path().string());
  return out;
}

// A movie of the folder that holds more than its header: a recording wrote
// frames (hang guard 30 s).
bool RecordsInto(const std::string& folder, const std::vector<std::string>& before) {
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& m : FilesEndingIn(folder, ".mov"))
      if (std::find(before.begin(), before.end(), m) == before.end() && fs::file_size(m) > 4096 + 640 * 480)
        return true;
    usleep(10000);
  }
  return false;
}

CFStringRef String(const std::string& s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// A folder the program was told to save into, a start gain, and a settings
// slot saved with another gain: what a user leaves from an earlier session.
// Captures are opened afterwards only when the user leaves that switched on
// (as it is at first).
void PrepareUser(const std::string& config, const std::string& captures, bool openAfterSaving = false) {
  SkyloomSetConfigurationDirectory((config + "/skyloom").c_str());
  SkyloomPreferencesForgetAll();
  FSRef folder;
  FSCatalogInfo info{};
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(captures.c_str()), &folder, nullptr), noErr);
  ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  CFStringRef app = String("com.brindlemoor.SKYLOOM_App");
  myWriteOutCFStrForDblApplicationID(app, CFSTR("DFLTFOPICK"), 1);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("VREFNUM"), info.volume);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("PARID"), info.nodeID);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("GAIN"), kStartGain);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("OPFD"), openAfterSaving ? 1 : 0);
  myWriteOutCFStrForDblApplicationID(app, CFSTR("OPMO"), openAfterSaving ? 1 : 0);
  EXPECT_TRUE(CFPreferencesAppSynchronize(app));
  CFRelease(app);
  // Slot 3 as Save Camera Settings writes it: the name and the controls.
  CFStringRef slot = String("com.brindlemoor.SKYLOOM.CameraSettings02");
  CFPreferencesSetAppValue(CFSTR("VERS"), CFSTR("1.00.00"), slot);
  CFPreferencesSetAppValue(CFSTR("MENUNAME"), CFSTR("Bright"), slot);
  const struct {
    const char* key;
    double value;
  } controls[] = {{"SAT_", 0},         {"EXPO", 1},    {"VorR", 512}, {"UorB", 480}, {"GAMA", 1},
                  {"GAIN", kSlotGain}, {"BRIT", 16},   {"FRAM", 5},   {"CCDB", 4},   {"FORT", 2}};
  for (const auto& c : controls) {
    CFStringRef key = String(c.key);
    myWriteOutCFStrForDblApplicationID(slot, key, c.value);
    CFRelease(key);
  }
  EXPECT_TRUE(CFPreferencesAppSynchronize(slot));
  CFRelease(slot);
  SkyloomSetConfigurationDirectory(nullptr);
}

// A number the program stored for its camera as it quit (-1 when the key is
// not there).
double StoredCameraPreference(const std::string& config, const char* key) {
  std::string domain;
  for (const auto& e : fs::directory_iterator(config + "/skyloom")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("com.brindlemoor.SKYLOOM.CameraPrefs", 0) == 0 && e.path().extension() == ".plist")
      domain = e.path().stem().string();
  }
  EXPECT_FALSE(domain.empty()) << "the program stored no camera preferences";
  SkyloomSetConfigurationDirectory((config + "/skyloom").c_str());
  SkyloomPreferencesForgetAll();
  CFStringRef app = String(domain);
  CFStringRef name = String(key);
  double value = -1;
  if (myVerifyCFStrForApplicationID(app, name, 0, 0, 0, &value) != noErr) value = -1;
  CFRelease(name);
  CFRelease(app);
  SkyloomSetConfigurationDirectory(nullptr);
  return value;
}

// The gain the program stored for its camera as it quit.
double StoredGain(const std::string& config) {
  const double gain = StoredCameraPreference(config, "GAIN");
  EXPECT_NE(gain, -1) << "no gain stored";
  return gain;
}

// The folder id the program's File Manager gives the folder (its table lives
// in the configuration).
SInt32 FolderID(const std::string& config, const std::string& folder) {
  SkyloomSetConfigurationDirectory((config + "/skyloom").c_str());
  FSRef ref;
  FSCatalogInfo info{};
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr), noErr);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  SkyloomSetConfigurationDirectory(nullptr);
  return SInt32(info.nodeID);
}

class ScriptingBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skyloom-scripting-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"config", "config2", "captures", "home", "runtime"})
      ASSERT_TRUE(fs::create_directory(root_ + "/" + d));
    chmod((root_ + "/runtime").c_str(), 0700);
  }
  void TearDown() override {
    // A test that stopped half-way leaves no program running.
    for (pid_t pid : started_) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  pid_t Launch(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
    const pid_t pid = skyloom::test::StartProcess(std::move(args), std::move(env), log);
    if (pid) started_.push_back(pid);
    return pid;
  }
  // The program's environment: no display (it runs headless), its own
  // configuration and home (the test's own unless one is given).
  std::vector<std::string> ProgramEnvironment(const std::string& config, std::vector<std::string> drop = {},
                                              const std::string& home = "") {
    drop.insert(drop.end(), {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR"});
    std::vector<std::string> add{"XDG_CONFIG_HOME=" + config, "HOME=" + (home.empty() ? root_ + "/home" : home),
                                 "XDG_RUNTIME_DIR=" + root_ + "/runtime"};
    if (!language_.empty()) {
      drop.insert(drop.end(), {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                               "LC_MONETARY", "LC_MESSAGES"});
      add.push_back("LANG=" + language_);
    }
    return Environment(drop, add);
  }
  std::string root_;
  // The language the program runs in, as the user's LANG names it (empty:
  // the test's own environment's).
  std::string language_;
  std::vector<pid_t> started_;
};

TEST_F(ScriptingBus, AShellScriptDrivesTheRunningProgramThroughEveryEvent) {
  if (!InSessionBus()) return;
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string config = root_ + "/config", captures = root_ + "/captures";
  PrepareUser(config, captures);

  const std::string log = root_ + "/skyloom.log";
  const pid_t program = Launch({Program()}, ProgramEnvironment(config), log);
  ASSERT_NE(program, 0);

  // The README's example, as it stands: start the camera, record for two
  // seconds, grab a frame and wait for it, apply settings slot 3.
  const std::string example = ReadmeExample();
  ASSERT_NE(example.find("gdbus call"), std::string::npos) << "the README's example is missing:\n" << example;
  std::ofstream(root_ + "/example.sh") << example;
  const pid_t script =
      Launch({"bash", "-e", root_ + "/example.sh"}, ProgramEnvironment(config), root_ + "/example.log");
  ASSERT_NE(script, 0);
  EXPECT_EQ(Wait(script), 0) << ReadText(root_ + "/example.log") << "\nskyloom:\n" << ReadText(log);
  EXPECT_EQ(ReadText(root_ + "/example.log"), "(true, 0)\n(true, 0)\n(true, 0)\n(true, 0)\n(true, 0)\n")
      << "skyloom:\n" << ReadText(log);

  // The recording and the grab are in the folder, with the capture log.
  const std::vector<std::string> movies = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(movies.size(), 1u) << ReadText(log);
  const std::string frames = Trim(skyloom::test::Run(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
      movies[0] + "'"));
  EXPECT_GT(std::atoi(frames.c_str()), 1) << frames;
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(captures))
    if (e.path().extension() != ".mov" && e.path().extension() != ".txt") others.push_back(e.path().string());
  ASSERT_EQ(others.size(), 1u) << "one grabbed frame";
  EXPECT_GT(fs::file_size(others[0]), 0u);
  EXPECT_EQ(FilesEndingIn(captures, ".txt").size(), 1u) << "the capture log";

  // What the events' table refuses, running, recording and stopped; then the
  // collections, which run their please-wait loop and answer when done.
  const struct {
    const char* method;
    const char* args;
    const char* reply;
  } steps[] = {
      {"ApplySettings", "0", "(false, 0)"},    // slots are 1-20
      {"ApplySettings", "21", "(false, 0)"},
      {"ApplySettings", "5", "(false, 0)"},    // nothing was saved in it
      {"StartRecording", "", "(true, 0)"},
      {"StartRecording", "", "(false, 0)"},    // one recording at a time
      {"ApplySettings", "3", "(false, 0)"},    // not while recording
      {"AverageFrame", "", "(false, 0)"},
      {"", "", ""},                             // the recording's first frame is written
      {"StopRecording", "", "(true, 0)"},
      {"StopCamera", "", "(true, 0)"},
      {"StartRecording", "", "(false, 0)"},    // the camera is stopped
      {"StopRecording", "", "(false, 0)"},
      {"GrabFrame", "", "(false, 0)"},
      {"GrabFrameCompleted", "", "(true, 0)"}, // nothing is in flight
      {"ApplySettings", "3", "(false, 0)"},
      {"DarkFrame", "", "(false, 0)"},
      {"FlatFrame", "", "(false, 0)"},
      {"StopCamera", "", "(true, 0)"},         // stopped already
      {"OpenApplication", "", "(false, 0)"},   // a camera is open: nothing to do, no answer
      {"StartCamera", "", "(true, 0)"},
      {"DarkFrame", "", "(true, 0)"},
      {"FlatFrame", "", "(true, 0)"},
      {"AverageFrame", "", "(true, 0)"},
  };
  for (const auto& s : steps) {
    if (*s.method) {
      EXPECT_EQ(Bus(s.method, s.args), s.reply) << s.method << " " << s.args;
      continue;
    }
    // A recording stopped before its first frame keeps no movie, so the stop
    // waits until the new movie holds a frame.
    EXPECT_TRUE(RecordsInto(captures, movies)) << "the second recording wrote no frame";
  }
  EXPECT_EQ(FilesEndingIn(captures, ".mov").size(), 2u);
  // The refused slots say why on standard error.
  for (const char* why : {"there is no settings slot 0: the slots are 1 to 20\n",
                          "there is no settings slot 21: the slots are 1 to 20\n",
                          "settings slot 5 is free: no camera settings are saved in it\n"})
    EXPECT_NE(ReadText(log).find(std::string("skyloom: ApplySettings: ") + why), std::string::npos) << why;
  // Anything else is no event of ours.
  EXPECT_NE(Bus("Quit").find("UnknownMethod"), std::string::npos);

  // A second instance runs without scripting and leaves the name alone.
  const std::string owner = "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
                            std::string(kBusName);
  const std::string firstOwner = "(uint32 " + std::to_string(program) + ",)";
  EXPECT_EQ(Trim(skyloom::test::Run(owner)), firstOwner);
  const std::string log2 = root_ + "/skyloom-2.log";
  const pid_t second = Launch({Program()}, ProgramEnvironment(root_ + "/config2"), log2);
  ASSERT_NE(second, 0);
  const std::string refused = "another Skyloom holds " + std::string(kBusName) + " on the session bus";
  EXPECT_TRUE(WaitForText(log2, refused + "; scripting is off")) << ReadText(log2);
  EXPECT_EQ(Trim(skyloom::test::Run(owner)), firstOwner);
  EXPECT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(Wait(second), 0) << ReadText(log2);
  EXPECT_EQ(Bus("StopCamera"), "(true, 0)");

  // The applied slot's gain is the camera's now: it is what the program
  // stores as it quits.
  EXPECT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Wait(program), 0) << ReadText(log);
  EXPECT_EQ(StoredGain(config), kSlotGain);
  EXPECT_EQ(ReadText(log).find("scripting is off"), std::string::npos) << ReadText(log);
}

TEST_F(ScriptingBus, WithoutABusTheProgramRunsAndSaysOnceThatScriptingIsOff) {
  const std::string log = root_ + "/skyloom.log";
  const pid_t program = Launch({Program()}, ProgramEnvironment(root_ + "/config", {"DBUS_SESSION_BUS_ADDRESS"}), log);
  ASSERT_NE(program, 0);
  EXPECT_TRUE(WaitForText(log, "scripting is off")) << ReadText(log);
  // It goes on to open the camera and run until asked to quit.
  EXPECT_EQ(kill(program, 0), 0);
  EXPECT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Wait(program), 0) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_EQ(text.find("scripting is off"), text.rfind("scripting is off")) << text;
  EXPECT_FALSE(FilesEndingIn(root_ + "/config/skyloom", ".plist").empty()) << "the camera's preferences, at quit";
}

// The save folder of an earlier session, renamed away and back on the same
// file system: at the start, at a script's capture, until the quit. While
// it is away every scripted StartRecording and GrabFrame is refused with
// -120 (the folder is not found, not -128: nobody cancelled anything), in
// words that name the folder, and nothing is written anywhere; once it is
// back the script's next recording and grab go into it with nobody acting;
// and the preferences written at the quit keep it as chosen, so that a
// start after a quit while it was away records into it once it is back.
struct AwayFolderCase {
  const char* name;
  bool awayAtStart;    // renamed away before the program starts
  bool awayAtCapture;  // away when the script first records and grabs
  bool awayAtQuit;     // still away when the program quits (back for a next start)
};

const AwayFolderCase kAwayFolderCases[] = {
    {"missing at start", true, true, false},
    {"missing at start, back before the first capture", true, false, false},
    {"missing at a scripted capture", false, true, false},
    {"missing at the quit", false, true, true},
};

TEST_F(ScriptingBus, AChosenFolderRenamedAwayAndBackIsKeptAndCapturesGoThereOnceBack) {
  if (!InSessionBus()) return;
  const std::string quote = "\xE2\x80\x9C", unquote = "\xE2\x80\x9D";
  for (const AwayFolderCase& c : kAwayFolderCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + std::to_string(&c - kAwayFolderCases);
    const std::string config = dir + "/config", captures = dir + "/Night", away = dir + "/Night-away";
    ASSERT_TRUE(fs::create_directories(config));
    ASSERT_TRUE(fs::create_directory(captures));
    PrepareUser(config, captures);
    const SInt32 folderID = FolderID(config, captures);
    auto goAway = [&] { ASSERT_EQ(rename(captures.c_str(), away.c_str()), 0); };
    auto comeBack = [&] { ASSERT_EQ(rename(away.c_str(), captures.c_str()), 0); };
    const std::string missing = "The chosen folder " + quote + captures + unquote + " cannot be found.";
    const std::string log = dir + "/skyloom.log";

    if (c.awayAtStart) goAway();
    pid_t program = Launch({Program()}, ProgramEnvironment(config), log);
    ASSERT_NE(program, 0);
    ASSERT_TRUE(WaitForName()) << ReadText(log);
    EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
    if (c.awayAtStart && !c.awayAtCapture) comeBack();
    if (!c.awayAtStart && c.awayAtCapture) goAway();

    if (c.awayAtCapture) {
      EXPECT_EQ(Bus("StartRecording"), "(false, -120)") << ReadText(log);
      EXPECT_EQ(Bus("GrabFrame"), "(false, -120)") << ReadText(log);
      const std::string said = ReadText(log);
      EXPECT_NE(said.find("skyloom: alert: OSX Err: ORXDCAMCreateMovie Failed with Err = -120 (the folder does not "
                          "exist) " + missing + "\n"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("skyloom: alert: OSX Err: FSMakeFSSpec Failed with Err = -120 0xffffff88 - Frame not "
                          "saved (the folder does not exist) " + missing + "\n"),
                std::string::npos)
          << said;
      EXPECT_EQ(said.find("file dialog cancelled"), std::string::npos) << said;
      EXPECT_EQ(said.find("-128"), std::string::npos) << said;
      EXPECT_TRUE(skyloom::test::FolderNames(away).empty()) << "nothing written while it was away";
      EXPECT_FALSE(fs::exists(captures)) << "no folder made in its place";
      if (!c.awayAtQuit) comeBack();
    }
    auto recordAndGrab = [&](const std::string& said) {
      EXPECT_EQ(Bus("StartRecording"), "(true, 0)") << ReadText(said);
      EXPECT_TRUE(RecordsInto(captures, {})) << ReadText(said);
      EXPECT_EQ(Bus("StopRecording"), "(true, 0)") << ReadText(said);
      EXPECT_EQ(Bus("GrabFrame"), "(true, 0)") << ReadText(said);
      EXPECT_EQ(WaitForGrabDone(), "(true, 0)") << ReadText(said);
      EXPECT_EQ(FilesEndingIn(captures, ".mov").size(), 1u);
      EXPECT_EQ(FilesEndingIn(captures, ".tiff").size(), 1u);
    };
    if (!c.awayAtQuit) recordAndGrab(log);

    // Quit: the folder is stored as chosen, found or not.
    EXPECT_EQ(kill(program, SIGTERM), 0);
    EXPECT_EQ(Wait(program), 0) << ReadText(log);
    EXPECT_EQ(StoredCameraPreference(config, "DFLTFOPICK"), 1);
    EXPECT_EQ(StoredCameraPreference(config, "PARID"), folderID);
    if (!c.awayAtQuit) continue;

    // The next night, the folder back: the script records with nobody acting.
    comeBack();
    const std::string next = dir + "/skyloom-next.log";
    program = Launch({Program()}, ProgramEnvironment(config), next);
    ASSERT_NE(program, 0);
    ASSERT_TRUE(WaitForName()) << ReadText(next);
    EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
    recordAndGrab(next);
    EXPECT_EQ(kill(program, SIGTERM), 0);
    EXPECT_EQ(Wait(program), 0) << ReadText(next);
    EXPECT_EQ(StoredCameraPreference(config, "PARID"), folderID);
  }
}

// A command that fails answers the script at once with false and the error,
// says why on standard error, and leaves nothing waiting for a person: no
// screen, so the alerts of the failures outside any call (the grab's save on
// the display timer) are answered at once as well, and later calls are
// still answered.
TEST_F(ScriptingBus, OnAReadOnlyFolderCommandsFailInTheReplyAndNothingWaitsForAPerson) {
  if (!InSessionBus()) return;
  std::string volumes;
  if (!skyloom::test::InPrivateVolumes({{"locked", 1 << 20, true}}, &volumes)) return;
  const std::string config = root_ + "/config", captures = volumes + "/locked";
  PrepareUser(config, captures);
  const std::string log = root_ + "/skyloom.log";
  const pid_t program = Launch({Program()}, ProgramEnvironment(config), log);
  ASSERT_NE(program, 0);
  ASSERT_TRUE(WaitForName()) << ReadText(log);

  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  EXPECT_EQ(Bus("StartRecording"), "(false, -46)") << ReadText(log);
  EXPECT_NE(ReadText(log).find("skyloom: alert: OSX Err: ORXDCAMCreateMovie Failed with Err = -46 "
                               "(the folder cannot be written)\n"),
            std::string::npos)
      << ReadText(log);
  // The grab is armed; its frame cannot be written when it comes, and the
  // script learns why when it asks whether the grab is done.
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, -46)") << ReadText(log);
  EXPECT_TRUE(WaitForText(log, "ORXDCAMSaveRAWFrametoDisk Failed with Err = -46 0xFFFFFFD2 - Frame not saved "
                               "(the folder cannot be written)\n"))
      << ReadText(log);
  EXPECT_EQ(Bus("StopCamera"), "(true, 0)");
  EXPECT_TRUE(skyloom::test::FolderNames(captures).empty());

  EXPECT_EQ(kill(program, SIGINT), 0);
  EXPECT_EQ(Wait(program), 0) << ReadText(log);
}

// No screen, a read-only home (its preferences cannot be written) and a
// full disk: the grab's failure names the full disk, the preferences' the
// read-only file system, and Ctrl-C still ends the run (the preferences
// written on the way out fail without holding it up).
TEST_F(ScriptingBus, WithoutAScreenAFullDiskAndAReadOnlyHomeSayWhyAndDoNotHoldUpQuitting) {
  if (!InSessionBus()) return;
  std::string volumes;
  if (!skyloom::test::InPrivateVolumes({{"home", 1 << 20}, {"full", 4 << 20}}, &volumes)) return;
  const std::string home = volumes + "/home", config = home + "/.config", captures = volumes + "/full";
  PrepareUser(config, captures);
  Remount(home, true);
  skyloom::test::FillVolume(captures, 0);
  const std::string log = root_ + "/skyloom.log";
  const pid_t program = Launch({Program()}, ProgramEnvironment(config, {}, home), log);
  ASSERT_NE(program, 0);
  ASSERT_TRUE(WaitForName()) << ReadText(log);

  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, -34)") << ReadText(log);
  EXPECT_TRUE(WaitForText(log, "Frame not saved (the disk is full)\n")) << ReadText(log);

  EXPECT_EQ(kill(program, SIGINT), 0);
  EXPECT_EQ(Wait(program), 0) << ReadText(log);
  EXPECT_NE(ReadText(log).find(" Err = 0x1e 30 (the file system is read-only)\n"), std::string::npos)
      << ReadText(log);
}

// One caller queues 2,000 dark frames (each a run of live frames): another
// caller's call is answered long before that queue is through, and a quit
// asked for meanwhile is taken while most of it still waits (those calls are
// answered with the quitting error).
TEST_F(ScriptingBus, ManyWaitingCallsLeaveRoomForAnotherCallerAndForQuitting) {
  if (!InSessionBus()) return;
  const std::string config = root_ + "/config", captures = root_ + "/captures";
  PrepareUser(config, captures);
  const std::string log = root_ + "/skyloom.log";
  const pid_t program = Launch({Program()}, ProgramEnvironment(config), log);
  ASSERT_NE(program, 0);
  ASSERT_TRUE(WaitForName()) << ReadText(log);
  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");

  constexpr long kQueued = 2000;
  const std::string floodLog = root_ + "/flood.log";
  const pid_t flood = Launch({BusFlood(), "DarkFrame", "DarkFrame", std::to_string(kQueued - 1)},
                             ProgramEnvironment(config), floodLog);
  ASSERT_NE(flood, 0);
  ASSERT_TRUE(WaitForText(floodLog, "sent\n")) << ReadText(floodLog);
  EXPECT_EQ(Bus("GrabFrameCompleted"), "(true, 0)");
  EXPECT_EQ(ReadText(floodLog).find("answered"), std::string::npos) << "the other caller waited for the whole queue";

  EXPECT_EQ(kill(program, SIGTERM), 0);
  EXPECT_EQ(Wait(program), 0) << ReadText(log);
  EXPECT_EQ(Wait(flood), 0) << ReadText(floodLog);
  long yes = -1, no = -1, quitting = -1, other = -1;
  const std::string tally = ReadText(floodLog);
  const size_t at = tally.find("answered ");
  ASSERT_NE(at, std::string::npos) << tally;
  ASSERT_EQ(std::sscanf(tally.c_str() + at, "answered %ld %ld %ld %ld", &yes, &no, &quitting, &other), 4) << tally;
  EXPECT_EQ(yes + no + quitting + other, kQueued) << tally;
  EXPECT_GT(quitting, kQueued / 2) << "the quit waited for the queue: " << tally;
  printf("queued %ld: answered %ld, quit with %ld still waiting\n", kQueued, yes + no, quitting + other);
}

// The program on a screen of its own (xvfb-run), with the name of that
// display in root/display; the program itself is the bus name's owner.
class OnScreen : public ScriptingBus {
 protected:
  // The user of PrepareUser, saving into captures, and the program started
  // for them on its screen (display_ stays empty when it did not come up),
  // finding programs first in `programs` when that is given.
  void StartOnScreen(const std::string& captures, bool openAfterSaving = false, const std::string& programs = "") {
    EXPECT_TRUE(skyloom::test::ToolInstalled("xvfb-run"));
    EXPECT_TRUE(skyloom::test::ToolInstalled("xdotool"));
    const std::string config = root_ + "/config";
    PrepareUser(config, captures, openAfterSaving);
    std::vector<std::string> env = ProgramEnvironment(config, {"ASAN_OPTIONS", "PATH"});
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (programs.empty() ? "" : programs + ":") + (path ? path : "/usr/bin:/bin"));
    // GTK keeps memory to the end on purpose.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    screen_ = Launch({"xvfb-run", "-a", "-f", root_ + "/xauth", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "sh", "-c",
                      "echo \"$DISPLAY\" > '" + root_ + "/display'; exec \"$0\"", Program()},
                     env, Log());
    if (screen_ == 0 || !WaitForName()) return;
    display_ = Trim(ReadText(root_ + "/display"));
    EXPECT_EQ(ReadText(Log()).find("no display"), std::string::npos) << ReadText(Log());
  }
  // Quits the program as a termination request does; its exit status.
  int Quit() {
    EXPECT_EQ(kill(NameOwner(), SIGTERM), 0);
    return Wait(screen_);
  }
  // A command for the program's screen (its display and authority).
  std::string ForScreen(const std::string& command) {
    return "DISPLAY=" + display_ + " XAUTHORITY='" + root_ + "/xauth' " + command;
  }
  // xdotool on the program's screen: what it printed on standard output.
  std::string OnDisplay(const std::string& args) {
    return skyloom::test::RunStdout(ForScreen("xdotool " + args + " 2>/dev/null"));
  }
  // Whether a window of that title shows, waiting for it (a hang guard).
  bool Shows(const std::string& title, bool shown = true) {
    for (int i = 0; i < 300; i++) {
      const std::string ids = Trim(OnDisplay("search --onlyvisible --name '^" + title + "$'"));
      const bool found = !ids.empty() && ids.find_first_not_of("0123456789\n") == std::string::npos;
      if (found == shown) return true;
      usleep(100000);
    }
    return false;
  }
  // The screen as a picture, beside the on-screen test's.
  void Screenshot(const std::string& name) {
    const std::string dir = std::string(SKYLOOM_BINARY_DIR) + "/gui-artifacts";
    mkdir(dir.c_str(), 0755);
    int status = -1;
    const std::string said = skyloom::test::Run(ForScreen("import -window root '" + dir + "/" + name + ".png'"), &status);
    EXPECT_EQ(status, 0) << said;
  }
  // The program's standard output and error.
  std::string Log() const { return root_ + "/skyloom.log"; }
  std::string display_;
  pid_t screen_ = 0;
};


// With a screen, a script's grab into a folder that can no longer be written
// holds nothing up: GrabFrameCompleted answers that it is done and why its
// frame was not saved, the person at the screen sees the failure as a
// notice, and once the folder is back a recording the script starts records,
// with no click. An alert of a grab the person started still waits for the
// person, and calls meanwhile are answered at once as refused.
TEST_F(OnScreen, AScriptsGrabThatCannotBeSavedHoldsNothingUp) {
  if (!InSessionBus()) return;
  std::string volumes;
  if (!skyloom::test::InPrivateVolumes({{"captures", 32 << 20}}, &volumes)) return;
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string captures = volumes + "/captures", log = Log();
  StartOnScreen(captures);
  ASSERT_FALSE(display_.empty()) << ReadText(log);
  const std::string failed =
      "ORXDCAMSaveRAWFrametoDisk Failed with Err = -46 0xFFFFFFD2 - Frame not saved (the folder cannot be written)";

  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  Remount(captures, true);
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, -46)") << ReadText(log);
  EXPECT_NE(ReadText(log).find("skyloom: alert: OSX Err: " + failed + "\n"), std::string::npos) << ReadText(log);
  EXPECT_TRUE(Shows("OSX Err")) << "the notice";
  Screenshot("scripted-grab-notice");
  EXPECT_EQ(Bus("GrabFrameCompleted"), "(true, -46)") << "the answer stays until the next grab";

  // The person closes the notice (Return on its OK button).
  OnDisplay("search --onlyvisible --name '^OSX Err$' windowfocus --sync %1 key Return");
  EXPECT_TRUE(Shows("OSX Err", false)) << "the notice closed";

  // The person's own grab: its alert waits for them, and a call meanwhile is
  // refused instead of carried out inside it.
  // Grab Frame, at the middle of its place in the control window (named
  // after its camera, "... Controls").
  OnDisplay("search --onlyvisible --name ' Controls$' mousemove --window %1 57 498 click 1");
  EXPECT_TRUE(WaitForText(log, "skyloom: alert: OSX Err: " + failed + "\n", 2)) << ReadText(log);
  EXPECT_TRUE(Shows("OSX Err")) << "the alert";
  EXPECT_EQ(Bus("DarkFrame"), "(false, -1708)");
  OnDisplay("key Return");
  EXPECT_TRUE(Shows("OSX Err", false)) << "the alert answered";

  // The folder is back: the script records.
  Remount(captures, false);
  EXPECT_EQ(Bus("StartRecording"), "(true, 0)") << ReadText(log);
  EXPECT_TRUE(RecordsInto(captures, {})) << ReadText(log);
  EXPECT_EQ(Bus("StopRecording"), "(true, 0)");
  const std::vector<std::string> movies = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(movies.size(), 1u);
  const std::string frames = Trim(skyloom::test::Run(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
      movies[0] + "'"));
  EXPECT_GT(std::atoi(frames.c_str()), 0) << frames;
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, 0)") << ReadText(log);

  EXPECT_EQ(Quit(), 0) << ReadText(log);
}

// With a screen, a script's recording that fills the disk and a grab after it
// hold nothing up: each call says what failed (StopRecording the full disk
// that ended the recording, GrabFrameCompleted the grab that found no room),
// standard error and the capture log say it in words, the person at the
// screen sees each as a notice, and once there is room again the script
// records.
TEST_F(OnScreen, AScriptsRecordingThatFillsTheDiskHoldsNothingUp) {
  if (!InSessionBus()) return;
  std::string volumes;
  if (!skyloom::test::InPrivateVolumes({{"captures", 16 << 20}}, &volumes)) return;
  const std::string captures = volumes + "/captures", log = Log();
  StartOnScreen(captures);
  ASSERT_FALSE(display_.empty()) << ReadText(log);
  // 6 MB free: about twenty frames.
  skyloom::test::FillVolume(captures, 6 << 20, "filler.bin");

  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  EXPECT_EQ(Bus("StartRecording"), "(true, 0)");
  const std::string full = "Recording Failed Err = -34 0xffffffde (the disk is full)";
  ASSERT_TRUE(WaitForText(log, full + "\n")) << ReadText(log);
  // The person at the screen sees it end, as a notice.
  EXPECT_TRUE(WaitForText(log, "skyloom: alert: OSX Err: " + full + "\n")) << ReadText(log);
  EXPECT_TRUE(Shows("OSX Err")) << "the recording's notice";
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, -34)") << ReadText(log);
  EXPECT_EQ(Bus("StopRecording"), "(true, -34)") << "the movie was kept; the full disk ended it";
  EXPECT_NE(ReadText(log).find("Frame not saved (the disk is full)\n"), std::string::npos) << ReadText(log);
  EXPECT_TRUE(Shows("OSX Err")) << "the notice";
  Screenshot("scripted-full-disk-notice");
  const std::vector<std::string> logs = FilesEndingIn(captures, ".txt");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadText(logs[0]).find(full + "\r"), std::string::npos) << ReadText(logs[0]);

  // Room again: the next recording records.
  const std::vector<std::string> first = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(first.size(), 1u);
  fs::remove(captures + "/filler.bin");
  EXPECT_EQ(Bus("StartRecording"), "(true, 0)") << ReadText(log);
  EXPECT_TRUE(RecordsInto(captures, first)) << ReadText(log);
  EXPECT_EQ(Bus("StopRecording"), "(true, 0)");

  EXPECT_EQ(Quit(), 0) << ReadText(log);
}

// With a screen and no application that opens movies or pictures: a
// stand-in xdg-open first on the program's PATH notes every call and fails
// as xdg-open fails where nothing takes the file, and the user's
// preferences open captures after saving, as they do at first. A script's
// recording, then twenty calls over five seconds (grabs among them): every
// call is answered, none refused for a dialog waiting for a person, and
// nothing is launched for what the script saved. The person's own
// recording (Record Movie clicked twice) is handed to the launcher, whose
// failure shows as a notice while the script's calls go on being answered.
TEST_F(OnScreen, WithoutAViewerNothingOpenedAfterSavingHoldsUpAScript) {
  if (!InSessionBus()) return;
  const std::string captures = root_ + "/captures", log = Log();
  const std::string standIns = root_ + "/stand-ins", calls = root_ + "/xdg-open-calls";
  ASSERT_TRUE(fs::create_directory(standIns));
  std::ofstream(standIns + "/xdg-open") << "#!/bin/sh\necho \"$@\" >>'" << calls << "'\n"
                                        << "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  fs::permissions(standIns + "/xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                              fs::perms::group_exec | fs::perms::others_exec);
  StartOnScreen(captures, true, standIns);
  ASSERT_FALSE(display_.empty()) << ReadText(log);

  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  EXPECT_EQ(Bus("StartRecording"), "(true, 0)");
  EXPECT_TRUE(RecordsInto(captures, {})) << ReadText(log);
  EXPECT_EQ(Bus("StopRecording"), "(true, 0)");
  for (int i = 0; i < 20; ++i) {
    const std::string answer = Bus(i % 2 == 0 ? "GrabFrame" : "GrabFrameCompleted");
    EXPECT_TRUE(answer == "(true, 0)" || answer == "(false, 0)") << i << ": " << answer;
    usleep(250000);
  }
  EXPECT_EQ(WaitForGrabDone(), "(true, 0)") << ReadText(log);
  EXPECT_FALSE(FilesEndingIn(captures, ".tiff").empty());
  EXPECT_EQ(ReadText(calls), "") << "launched for what the script saved";

  // The person records: Record Movie, at the middle of its place in the
  // control window, clicked to start and again to stop.
  const std::vector<std::string> scripted = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(scripted.size(), 1u);
  const std::string recordMovie = "search --onlyvisible --name ' Controls$' mousemove --window %1 155 498 click 1";
  OnDisplay(recordMovie);
  EXPECT_TRUE(RecordsInto(captures, scripted)) << ReadText(log);
  OnDisplay(recordMovie);
  EXPECT_TRUE(Shows("The file could not be opened")) << ReadText(log);
  EXPECT_EQ(Bus("GrabFrameCompleted"), "(true, 0)") << "a call while the notice shows";
  EXPECT_EQ(Bus("GrabFrame"), "(true, 0)");
  EXPECT_EQ(WaitForGrabDone(), "(true, 0)") << ReadText(log);
  Screenshot("no-viewer-notice");
  const std::vector<std::string> movies = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(movies.size(), 2u);
  const std::string mine = movies[0] == scripted[0] ? movies[1] : movies[0];
  EXPECT_EQ(ReadText(calls), mine + "\n") << "the person's recording alone";
  EXPECT_TRUE(WaitForText(log, "skyloom: alert: The file could not be opened: No application could open \xE2\x80\x9C" +
                                   fs::path(mine).filename().string() + "\xE2\x80\x9D."))
      << ReadText(log);

  EXPECT_EQ(Quit(), 0) << ReadText(log);
}

// An observatory script restarts the program on its screen after a kill -9
// in the middle of a recording, among the notes of three hundred recordings
// deleted since: the recovery's message shows as a notice, inside a
// 1366 x 768 screen, and the script's StartCamera is carried out while it
// shows; the movie is finished.
TEST_F(OnScreen, ARestartAfterACrashTellsTheRecoveryWithoutHoldingUpTheScript) {
  if (!InSessionBus()) return;
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string config = root_ + "/config", captures = root_ + "/captures", crashLog = root_ + "/crashed.log";
  PrepareUser(config, captures);
  const pid_t crashed = Launch({Program()}, ProgramEnvironment(config), crashLog);
  ASSERT_NE(crashed, 0);
  ASSERT_TRUE(WaitForName()) << ReadText(crashLog);
  EXPECT_EQ(Bus("StartCamera"), "(true, 0)");
  EXPECT_EQ(Bus("StartRecording"), "(true, 0)");
  ASSERT_TRUE(RecordsInto(captures, {})) << ReadText(crashLog);
  ASSERT_EQ(kill(crashed, SIGKILL), 0);
  EXPECT_EQ(Wait(crashed), -1);
  const std::vector<std::string> movies = FilesEndingIn(captures, ".mov");
  ASSERT_EQ(movies.size(), 1u);
  for (int i = 0; i < 300; ++i)
    std::ofstream(config + "/skyloom/recordings/1-" + std::to_string(i) + ".note")
        << "skyloom recording in progress\nmovie=" << captures << "/gone" << i << ".mov\nvolume=/\n";

  const std::string log = Log();
  StartOnScreen(captures);
  ASSERT_FALSE(display_.empty()) << ReadText(log);
  EXPECT_TRUE(Shows("Interrupted recordings")) << ReadText(log);
  EXPECT_EQ(Bus("StartCamera"), "(true, 0)") << ReadText(log);
  EXPECT_TRUE(Shows("Interrupted recordings")) << "the notice stays while the script goes on";
  const std::string geometry =
      OnDisplay("search --onlyvisible --name '^Interrupted recordings$' getwindowgeometry --shell %1");
  int width = 0, height = 0;
  std::string line;
  for (std::istringstream in(geometry); std::getline(in, line);) {
    if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
  }
  EXPECT_GT(width, 0) << geometry;
  EXPECT_LE(width, 1366) << geometry;
  EXPECT_GT(height, 0) << geometry;
  EXPECT_LE(height, 768) << geometry;
  Screenshot("recovery-notice");
  EXPECT_NE(ReadText(log).find("Recovered the interrupted recording " + movies[0] + ": "), std::string::npos)
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("and 294 more"), std::string::npos) << ReadText(log);
  EXPECT_EQ(Quit(), 0) << ReadText(log);
  const std::string frames = Trim(skyloom::test::Run(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
      movies[0] + "'"));
  EXPECT_GT(std::atoi(frames.c_str()), 0) << frames;
}

}  // namespace


// A capture log says its numbers the same way in every language, with a
// screen or without one: a script's grab under German (a decimal comma) logs
// the camera's settings byte for byte as under C.UTF-8, with a point, also
// when the program runs headless, where no toolkit has set up the locale.
TEST_F(OnScreen, ACaptureLogsNumbersAreTheSameInEveryLanguageWithOrWithoutAScreen) {
  if (!InSessionBus()) return;
  struct Night {
    const char* language;
    bool screen;
  };
  const Night nights[] = {{"C.UTF-8", false}, {"de_DE.UTF-8", false}, {"de_DE.UTF-8", true}};
  std::string reference;
  for (const Night& n : nights) {
    const std::string name = std::string(n.language) + (n.screen ? " on a screen" : " headless");
    SCOPED_TRACE(name);
    language_ = n.language;
    const std::string dir = root_ + "/" + std::to_string(&n - nights), captures = dir + "/captures";
    ASSERT_TRUE(fs::create_directories(captures));
    std::string log = dir + "/skyloom.log";
    pid_t program = 0;
    if (n.screen) {
      StartOnScreen(captures);
      ASSERT_FALSE(display_.empty()) << ReadText(Log());
      log = Log();
      program = screen_;
    } else {
      PrepareUser(dir + "/config", captures);
      program = Launch({Program()}, ProgramEnvironment(dir + "/config"), log);
      ASSERT_NE(program, 0);
      ASSERT_TRUE(WaitForName()) << ReadText(log);
    }
    EXPECT_EQ(Bus("StartCamera"), "(true, 0)") << ReadText(log);
    EXPECT_EQ(Bus("GrabFrame"), "(true, 0)") << ReadText(log);
    EXPECT_EQ(WaitForGrabDone(), "(true, 0)") << ReadText(log);
    EXPECT_EQ(kill(NameOwner(), SIGTERM), 0);
    EXPECT_EQ(Wait(program), 0) << ReadText(log);
    EXPECT_EQ(ReadText(log).find("not installed"), std::string::npos) << "the locale is there: " << ReadText(log);

    const std::vector<std::string> logs = FilesEndingIn(captures, ".txt");
    ASSERT_EQ(logs.size(), 1u) << name << ": one capture log";
    const std::string text = ReadText(logs[0]);
    // The entry's settings, below its "File:" line (which names the frame by
    // its time).
    const size_t entry = text.find("=================== File:");
    ASSERT_NE(entry, std::string::npos) << text;
    const std::string block = text.substr(text.find('\r', entry) + 1);
    EXPECT_NE(block.find("IIDC Format: "), std::string::npos) << block;
    EXPECT_NE(block.find("Gamma: "), std::string::npos) << block;
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(block[i])) != 0; };
    size_t comma = 1;
    while (comma + 1 < block.size() && !(block[comma] == ',' && digit(comma - 1) && digit(comma + 1))) ++comma;
    EXPECT_GE(comma + 1, block.size()) << "a decimal comma in the settings:\n" << block;
    if (reference.empty())
      reference = block;
    else
      EXPECT_EQ(block, reference) << "the settings differ from those of the C.UTF-8 night";
  }
}
