// What the on-screen tests share: xdotool, screenshots of the root window,
// the user at the screen who takes steps whenever a loop waits for the user,
// and the fixture that attaches the GTK backend under a private configuration.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"

extern char** environ;

namespace skyloom::gui_test {

using namespace skyloom::ui;
namespace screen = skyloom::ui::gtk;

using Clock = std::chrono::steady_clock;

inline std::string ArtifactDir() {
  std::string dir = std::string(SKYLOOM_BINARY_DIR) + "/gui-artifacts";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Runs xdotool with the arguments and waits for it; its exit status.
inline int Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The screen's scale (GDK_SCALE): GTK gives places in its own pixels, the
// screen's are that many times smaller.
inline int ScreenScale() {
  const char* s = getenv("GDK_SCALE");
  const int k = s ? std::atoi(s) : 1;
  return k > 0 ? k : 1;
}

// Moves the pointer to a place GTK gives; xdotool's status.
inline int MoveTo(int x, int y) {
  return Xdotool({"mousemove", std::to_string(x * ScreenScale()), std::to_string(y * ScreenScale())});
}

inline void Click(int x, int y) {
  ASSERT_EQ(MoveTo(x, y), 0) << "xdotool is needed (scripts/deps)";
  ASSERT_EQ(Xdotool({"click", "1"}), 0);
}

inline std::string Text(CFStringRef s) {
  char buffer[256] = {0};
  if (s) CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
  return buffer;
}

struct Shot {
  std::vector<unsigned> pixels;
  int width = 0, height = 0;
  unsigned at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height ? pixels[size_t(y) * width + x] : 0xDEADBEEF;
  }
};

inline Shot Grab(const std::string& name) {
  screen::Settle();
  Shot s;
  EXPECT_TRUE(screen::GrabScreen(&s.pixels, &s.width, &s.height, ArtifactDir() + "/" + name + ".png"));
  return s;
}

inline std::string Hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "0x%06X", v);
  return b;
}

// The menu of the menu bar (or a submenu of one) whose item carries command,
// with the menus the user opens on the way.
inline bool FindCommand(MenuRef m, MenuCommand command, std::vector<std::pair<MenuRef, MenuItemIndex>>* path) {
  for (MenuItemIndex i = 1; i <= CountMenuItems(m); ++i) {
    MenuCommand c = 0;
    GetMenuItemCommandID(m, i, &c);
    path->push_back({m, i});
    if (c == command) return true;
    MenuRef sub = nullptr;
    if (GetMenuItemHierarchicalMenu(m, i, &sub) == noErr && sub && FindCommand(sub, command, path)) return true;
    path->pop_back();
  }
  return false;
}

// A step that chooses the menu item carrying `command` with the mouse: a
// click on the menu's title, a hover over each submenu's item on the way and
// a click on the item itself. Done (true) once the item is clicked, or at
// once with a failure when no menu carries the command.
inline std::function<bool()> ChooseFromMenus(MenuCommand command) {
  auto path = std::make_shared<std::vector<std::pair<MenuRef, MenuItemIndex>>>();
  auto opened = std::make_shared<size_t>(0);
  auto titleClicked = std::make_shared<bool>(false);
  return [command, path, opened, titleClicked] {
    if (path->empty()) {
      for (MenuRef m : MenuBar())
        if (FindCommand(m, command, path.get())) break;
      EXPECT_FALSE(path->empty());
      if (path->empty()) return true;
    }
    screen::Settle();
    int x = 0, y = 0;
    if (!*titleClicked) {
      if (!screen::MenuItemCenter(path->front().first, 0, &x, &y) || x < 0 || y < 0) return false;
      Click(x, y);
      *titleClicked = true;
      return false;
    }
    if (!screen::MenuItemCenter((*path)[*opened].first, (*path)[*opened].second, &x, &y) || x < 0 || y < 0)
      return false;  // the menu is still coming up
    EXPECT_EQ(MoveTo(x, y), 0);
    if (*opened + 1 < path->size()) {
      ++*opened;  // hovering opens the submenu
      return false;
    }
    EXPECT_EQ(Xdotool({"click", "1"}), 0);
    return true;
  };
}

// The user at the screen: steps taken in turn whenever a loop waits for the
// user; each one is polled until it reports done, within its time limit.
// Between steps the backend waits for input as it does for a real user.
class ScreenUser : public UserAgent {
 public:
  struct Step {
    std::string name;
    std::function<bool()> run;  // true: done
    double limit = 20;
  };
  ScreenUser& Then(std::string name, std::function<bool()> run, double limit = 20) {
    steps_.push_back(Step{std::move(name), std::move(run), limit});
    return *this;
  }
  // Lets the application run (frames arrive, timers fire) for that long.
  ScreenUser& Wait(double seconds) {
    return Then("wait", [this, seconds] { return Elapsed() >= seconds; }, seconds + 5);
  }
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  bool Finished() const { return steps_.empty(); }

  bool Act(const LoopState& state) override {
    while (!steps_.empty()) {
      if (!begun_) {
        begun_ = true;
        started_ = Clock::now();
      }
      Step& s = steps_.front();
      const bool done = s.run();
      if (::testing::Test::HasFatalFailure() || (!done && Elapsed() > s.limit)) {
        ADD_FAILURE() << "step \"" << s.name << "\" did not finish\n" << DescribeModel();
        steps_.clear();
        failed_ = true;
        break;
      }
      if (!done) break;
      steps_.pop_front();
      begun_ = false;
      if (steps_.empty()) finished_ = Clock::now();
    }
    // With nothing left to do, a dialog still up after a while is a failure.
    if (steps_.empty() && !failed_ && state.kind != LoopKind::Application && state.kind != LoopKind::Poll &&
        std::chrono::duration<double>(Clock::now() - finished_).count() > 20) {
      ADD_FAILURE() << "a dialog stays up after the last step\n" << DescribeModel();
      failed_ = true;
    }
    if (steps_.empty() && (failed_ || state.kind == LoopKind::Application)) {
      // Everything done: the user quits, which closes the camera.
      if (!quitSent_ && state.kind == LoopKind::Application) {
        quitSent_ = true;
        HICommand quit{};
        quit.commandID = kHICommandQuit;
        ProcessHICommand(&quit);
        return true;
      }
      if (state.kind == LoopKind::Application) return false;
      // A step failed with a dialog up: the user backs out of it.
      if (state.kind == LoopKind::AppModal && state.window) {
        WindowRef w = SheetOf(state.window) ? SheetOf(state.window) : state.window;
        UserSendCommand(w, kHICommandCancel);
        return true;
      }
      if (state.kind == LoopKind::Alert) {
        UserAnswerAlert(state.alert, kAlertStdAlertOKButton);
        return true;
      }
      if (state.kind == LoopKind::ColorPicker) {
        UserAnswerColorPicker(nullptr);
        return true;
      }
    }
    return screen::BackendAgent()->Act(state);
  }

 private:
  std::deque<Step> steps_;
  bool begun_ = false;
  bool quitSent_ = false;
  bool failed_ = false;
  Clock::time_point started_, finished_ = Clock::now();
};

// Steps that answer the next file dialog with path as soon as its chooser
// holds it: the chooser up for the dialog must be the dialog's own, with its
// title and its prompt. A save dialog's path names the folder and the file.
inline void AnswerChooser(ScreenUser& user, const std::string& prompt, const std::string& path) {
  auto dialog = std::make_shared<WindowRef>(nullptr);
  user.Then("the chooser asks: " + prompt, [=] {
    WindowRef w = ModalWindow();
    int r[4];
    if (!w || !screen::FileChooserOnScreen(w, r)) return false;
    EXPECT_EQ(screen::FileChooserPrompt(w), prompt) << "the chooser of another dialog";
    EXPECT_EQ(screen::FileChooserTitle(w), WindowTitle(w)) << "the chooser of another dialog";
    *dialog = w;
    return screen::PickInFileChooser(w, path);
  });
  user.Then("accept " + path, [=] {
    screen::Settle();
    const std::vector<std::string> picked = screen::FileChooserSelection(*dialog);
    if (picked.empty() || picked.front() != path) return false;
    return screen::AnswerFileChooser(*dialog, true);
  });
}

// The folder in the temporary directory that holds this program's private
// homes, one a test. GTK keeps the places it first found (its recently used
// list, its settings folder) for the whole program and writes to them after
// a test has ended, so the folder goes only once the last test has run.
inline const std::string& PrivateHomesFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/skyloom-gui-XXXXXX";
    return std::string(mkdtemp(pattern) ? pattern : "");
  }();
  return folder;
}

// The live processes other than this one, as /proc tells of them.
struct ProcessSeen {
  std::string pid, command, environment;
  std::string program;  // the file name of what runs
};
inline std::string ReadProcFile(const std::filesystem::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}
inline std::vector<ProcessSeen> LiveProcesses() {
  std::vector<ProcessSeen> seen;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    const std::string stat = ReadProcFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) continue;  // gone, or a zombie
    ProcessSeen p{pid, ReadProcFile(entry.path() / "cmdline"), ReadProcFile(entry.path() / "environ"), {}};
    p.program = std::filesystem::path(p.command.substr(0, p.command.find('\0'))).filename().string();
    std::replace(p.command.begin(), p.command.end(), '\0', ' ');
    seen.push_back(std::move(p));
  }
  return seen;
}

// After the last test the private homes go, and nothing the tests started
// is left running (no accessibility bus or registry, nothing with a private
// home in its environment): a CI machine is left as it was found.
class NothingLeftBehind : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const ProcessSeen& p : LiveProcesses()) before_.push_back(p.pid);
  }
  void TearDown() override {
    const std::string homes = "HOME=" + PrivateHomesFolder() + "/";
    for (const ProcessSeen& p : LiveProcesses()) {
      if (std::find(before_.begin(), before_.end(), p.pid) != before_.end()) continue;
      // What the tests started has a private home in its environment (an
      // accessibility bus inherits it from the program that asked for it);
      // another user's programs on a shared machine are not ours to judge.
      if (p.environment.find(homes) != std::string::npos)
        ADD_FAILURE() << "still running: " << p.pid << " " << p.command;
    }
    std::error_code ignored;
    std::filesystem::remove_all(PrivateHomesFolder(), ignored);
    EXPECT_FALSE(std::filesystem::exists(PrivateHomesFolder())) << PrivateHomesFolder();
  }

 private:
  std::vector<std::string> before_;
};

// A session bus of the program's own, started before the first test and
// ended after the last, with settings kept in memory: without it GLib
// autolaunches a bus through dbus-launch (where dbus-x11 is installed), and
// GSettings starts dconf-service on it, which outlive the program. A
// stand-in dbus-launch first on PATH records every call (and then runs the
// real one, if there is one): on any machine, a call is a failure.
// The bus's daemon runs with a home in the private homes folder, so a
// daemon that did not end is one NothingLeftBehind finds.
class SessionBusOfItsOwn : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(PrivateHomesFolder().empty());
    Keep("PATH");
    Keep("DBUS_SESSION_BUS_ADDRESS");
    Keep("GSETTINGS_BACKEND");
    Keep("GIO_USE_VFS");
    Keep("GIO_USE_VOLUME_MONITOR");
    const std::string standIns = PrivateHomesFolder() + "/stand-ins";
    calls_ = PrivateHomesFolder() + "/dbus-launch-calls";
    ASSERT_EQ(mkdir(standIns.c_str(), 0755), 0) << std::strerror(errno);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    {
      std::ofstream script(standIns + "/dbus-launch");
      script << "#!/bin/sh\n"
             << "echo \"dbus-launch $*\" >>'" << calls_ << "'\n"
             << "real=$(PATH='" << path << "' command -v dbus-launch) && exec \"$real\" \"$@\"\n"
             << "echo 'dbus-launch: not installed' >&2\nexit 1\n";
    }
    ASSERT_EQ(chmod((standIns + "/dbus-launch").c_str(), 0755), 0);
    setenv("PATH", (standIns + ":" + path).c_str(), 1);

    const std::string home = PrivateHomesFolder() + "/bus-home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0) << std::strerror(errno);
    int address[2];
    ASSERT_EQ(pipe2(address, O_CLOEXEC), 0);
    // The daemon writes its address on its descriptor 3.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, address[1], 3);
    // The daemon ends on SIGTERM: it must not inherit a mask that blocks it
    // (the program takes its quit requests on a thread of its own).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, requests;
    sigemptyset(&none);
    sigemptyset(&requests);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&requests, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &requests);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&daemon_, "dbus-daemon", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(address[1]);
    if (spawned != 0) daemon_ = 0;
    std::string line;
    pollfd wait{address[0], POLLIN, 0};
    // A generous guard: the daemon answers at once unless it cannot start.
    while (daemon_ && line.find('\n') == std::string::npos && poll(&wait, 1, 60000) == 1) {
      char buffer[256];
      const ssize_t n = read(address[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, size_t(n));
    }
    close(address[0]);
    ASSERT_NE(daemon_, 0) << "dbus-daemon cannot be started (scripts/deps installs it)";
    ASSERT_NE(line.find('\n'), std::string::npos) << "dbus-daemon gave no address: " << line;
    line.erase(line.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Local files only: no GVfs daemons or volume monitors on the bus.
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
  }

  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(kill(daemon_, SIGTERM), 0);
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 600 && (ended = waitpid(daemon_, &status, WNOHANG)) == 0; ++i) usleep(100000);
      if (ended != daemon_) {
        ADD_FAILURE() << "the session bus's dbus-daemon did not end: " << (ended < 0 ? std::strerror(errno) : "");
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
      }
      daemon_ = 0;
    }
    for (const auto& [name, value] : kept_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    const std::string calls = ReadProcFile(calls_);
    EXPECT_TRUE(calls.empty()) << "a session bus was autolaunched:\n" << calls;
  }

 private:
  void Keep(const char* name) {
    const char* value = getenv(name);
    kept_.emplace_back(name, value ? std::make_unique<std::string>(value) : nullptr);
  }
  pid_t daemon_ = 0;
  std::string calls_;
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> kept_;
};

class OnScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PrivateHomesFolder().empty());
    std::string pattern = PrivateHomesFolder() + "/home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    // Without the accessibility bridge GTK starts no accessibility bus
    // (a dbus-daemon that would outlive the program) under the private home.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    SkyloomSetConfigurationDirectory((home_ + "/config").c_str());
    // The user's GTK settings file, where the run gives its lines
    // (SKYLOOM_GUI_GTK_SETTINGS, "gtk-application-prefer-dark-theme=1" for
    // instance): GTK reads it from the configuration folder as it starts.
    if (const char* settings = getenv("SKYLOOM_GUI_GTK_SETTINGS")) {
      std::filesystem::create_directories(home_ + "/config/gtk-3.0");
      std::ofstream(home_ + "/config/gtk-3.0/settings.ini") << "[Settings]\n" << settings << "\n";
    }
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under xvfb-run (scripts/deps installs it)";
    ASSERT_TRUE(screen::AttachBackend()) << "no display at " << getenv("DISPLAY");
  }
  void TearDown() override {
    screen::DetachBackend();
    ResetModel();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::string home_;
};

}  // namespace skyloom::gui_test
