// Keys, placement, modal windows and the theme's colours as a user meets them
// on the screen: the application on the default simulated camera with the GTK
// backend, driven by xdotool under the test's own Xvfb and checked in
// screenshots (kept in gui-artifacts) and in the model. Every window that
// shows during these journeys is checked to lie inside the screen's work
// area, its whole content in sight or in reach of its scroll bars.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "records/CameraWindowData.h"
#include "app/QuitRequests.h"
#include "camera_driver/ORXDCAM.h"
#include "guiding/ScopeControl.h"
#include "image_windows/ImageWindowRecord.h"
#include "media/RecordingRecovery.h"
#include "photometry/AstromSelection.h"
#include "platform/simmount/SimMount.h"
#include "stacking/PixelAreaSheet.h"
#include "tests/gui/ScreenUser.h"
#include "tests/support/Movie16Fixture.h"
#include "utilities/Alerts.h"

#include <gtk/gtk.h>

// Last: Xlib's macros (None, True, Status...) are not to reach the headers above.
#include <X11/Xlib.h>

namespace {

using namespace skyloom::gui_test;

// Termination requests are left to the program's own watcher thread, as in
// the program: they are blocked before any other thread of the test starts.
[[maybe_unused]] const bool gQuitRequestsBlocked = [] {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGHUP);
  return pthread_sigmask(SIG_BLOCK, &requests, nullptr) == 0;
}();

constexpr int kStrip = 22;  // the menu strip above the work area

OSType Sig(const char* s) {
  return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | OSType(UInt8(s[3]));
}

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool Overlaps(const ScreenRect& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
};

bool OnScreen(WindowRef w, ScreenRect* r) {
  int a[4];
  if (!w || !screen::WindowOnScreen(w, a)) return false;
  *r = ScreenRect{a[0], a[1], a[2], a[3]};
  return true;
}

std::string Describe(const ScreenRect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ") " + std::to_string(r.width) + " x " +
         std::to_string(r.height);
}

// The screen's work area: below the menu strip, within the screen.
ScreenRect WorkArea() {
  Rect a{};
  EXPECT_EQ(GetAvailableWindowPositioningBounds(GetMainDevice(), &a), noErr);
  return ScreenRect{a.left, a.top, a.right - a.left, a.bottom - a.top};
}

// The user at the screen, who also looks at every window that shows: each
// must lie inside the work area, and show all of its content or the scroll
// bar that reaches the rest of it.
class User : public ScreenUser {
 public:
  bool Act(const LoopState& state) override {
    const ScreenRect area = WorkArea();
    for (WindowRef w : Windows()) {
      ScreenRect r;
      if (!IsWindowVisible(w) || !OnScreen(w, &r) || reported_.count(w)) continue;
      seen_.insert(WindowName(w));
      if (r.x < area.x || r.y < area.y || r.right() > area.right() || r.bottom() > area.bottom()) {
        reported_.insert(w);
        ADD_FAILURE() << "\"" << WindowName(w) << "\" shows at " << Describe(r) << ", outside the work area "
                      << Describe(area);
      }
      Rect content;
      GetWindowBounds(w, kWindowContentRgn, &content);
      int shown[4];
      bool bars[2];
      if (!screen::ContentShown(w, shown, bars)) continue;
      const bool wide = shown[2] < content.right - content.left, tall = shown[3] < content.bottom - content.top;
      if ((wide && !bars[0]) || (tall && !bars[1])) {
        reported_.insert(w);
        ADD_FAILURE() << "\"" << WindowName(w) << "\" shows " << shown[2] << " x " << shown[3] << " of its "
                      << content.right - content.left << " x " << content.bottom - content.top
                      << " with no scroll bar to reach the rest";
      }
    }
    return ScreenUser::Act(state);
  }
  // The names of the windows that showed.
  const std::set<std::string>& Seen() const { return seen_; }

 private:
  std::set<WindowRef> reported_;
  std::set<std::string> seen_;
};

// The centre of a control of a window, on the screen (where the window's
// content is scrolled to now).
bool ControlCentre(WindowRef w, const char* sig, int* x, int* y, SInt32 id = 0) {
  ScreenRect r;
  ControlRef c = FindControl(w, Sig(sig), id);
  int shown[4];
  bool bars[2];
  if (!c || !OnScreen(w, &r) || !screen::ContentShown(w, shown, bars)) return false;
  Rect b;
  GetControlBounds(c, &b);
  *x = r.x + (b.left + b.right) / 2 - shown[0];
  *y = r.y + (b.top + b.bottom) / 2 - shown[1];
  return true;
}

// Clicks a control where it shows; false while the window is not on the screen.
bool ClickControl(WindowRef w, const char* sig) {
  int x = 0, y = 0;
  if (!ControlCentre(w, sig, &x, &y)) return false;
  Click(x, y);
  return true;
}

// Gives the window the keyboard, as a window manager would on a click.
void FocusWindow(WindowRef w) {
  const unsigned long xid = screen::WindowXID(w);
  EXPECT_NE(xid, 0u);
  EXPECT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(xid)}), 0);
}

void Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"key", "--delay", "40"};
  args.insert(args.end(), keys.begin(), keys.end());
  EXPECT_EQ(Xdotool(args), 0);
}

void Type(const std::string& text) { EXPECT_EQ(Xdotool({"type", "--delay", "40", text}), 0); }

// Steps that open the menus down to the item carrying command and click it.
void ChooseMenuCommand(User& user, MenuCommand command, const std::string& name) {
  struct Way {
    std::vector<std::pair<MenuRef, MenuItemIndex>> path;
    size_t opened = 0;
  };
  auto way = std::make_shared<Way>();
  user.Then("choose " + name + " from the menus", [way, command] {
    if (way->path.empty()) {
      for (MenuRef m : MenuBar())
        if (FindCommand(m, command, &way->path)) break;
      EXPECT_FALSE(way->path.empty()) << "no menu item carries the command";
      if (way->path.empty()) return true;
      screen::Settle();
      int x = 0, y = 0;
      // The strip is rebuilt while the camera's menus fill: its title shows first.
      if (!screen::MenuItemCenter(way->path[0].first, 0, &x, &y) || x < 0 || y < 0) {
        way->path.clear();
        return false;
      }
      Click(x, y);
      return false;
    }
    screen::Settle();
    int x = 0, y = 0;
    if (!screen::MenuItemCenter(way->path[way->opened].first, way->path[way->opened].second, &x, &y)) return false;
    EXPECT_EQ(MoveTo(x, y), 0);
    if (way->opened + 1 < way->path.size()) {
      ++way->opened;  // hovering opens the submenu
      return false;
    }
    EXPECT_EQ(Xdotool({"click", "1"}), 0);
    return true;
  });
}

// Steps that answer the file dialog now up (GTK's chooser stands for it)
// with path; a save dialog keeps its own file name in path's folder.
void ChooseFile(User& user, const std::string& path, bool saving = false) {
  user.Then("pick " + path + " in the chooser", [path] {
    WindowRef w = ModalWindow();
    int r[4];
    return w && screen::FileChooserOnScreen(w, r) && screen::PickInFileChooser(w, path);
  });
  user.Then("accept the chooser", [path, saving] {
    screen::Settle();
    WindowRef w = ModalWindow();
    if (!w) return false;
    const std::vector<std::string> picked = screen::FileChooserSelection(w);
    if (picked.empty()) return false;
    namespace fs = std::filesystem;
    if (saving ? fs::path(picked[0]).parent_path() != fs::path(path).parent_path() : picked[0] != path) return false;
    return screen::AnswerFileChooser(w, true);
  });
}

// A 24-bit BMP whose pixel (x, y) from the top left has the colour
// 0xRRGGBB that colour(x, y) gives.
void WriteBMP(const std::string& path, int width, int height, const std::function<UInt32(int, int)>& colour) {
  const int row = (width * 3 + 3) & ~3;
  const UInt32 image = UInt32(row * height), size = 54 + image;
  std::vector<UInt8> b(size, 0);
  auto put32 = [&](size_t at, UInt32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = UInt8(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, UInt32(width));
  put32(22, UInt32(height));
  b[26] = 1;
  b[28] = 24;
  put32(34, image);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows from the bottom up.
      UInt8* p = &b[54 + size_t(height - 1 - y) * row + size_t(x) * 3];
      const UInt32 c = colour(x, y);
      p[0] = UInt8(c);
      p[1] = UInt8(c >> 8);
      p[2] = UInt8(c >> 16);
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A 24-bit BMP of one colour (8-bit R, G, B).
void WriteBMP(const std::string& path, int width, int height, UInt8 red, UInt8 green, UInt8 blue) {
  WriteBMP(path, width, height, [&](int, int) { return UInt32(red) << 16 | UInt32(green) << 8 | blue; });
}

class UserInputTest : public OnScreenTest {
 protected:
  void SetUp() override {
    OnScreenTest::SetUp();
    if (HasFatalFailure()) return;
    backend_ = GetUserAgent();
    SetUserAgent(&user_);
    user_.Then("the control window shows", [this] {
      controls_ = FindWindow("ControlWindow");
      record_ = myFindCameraControlWindowDataPtr();
      ScreenRect r;
      int mx = 0, my = 0;
      return controls_ && record_ && OnScreen(controls_, &r) && !MenuBar().empty() &&
             screen::MenuItemCenter(MenuBar()[0], 0, &mx, &my);
    });
  }
  void TearDown() override {
    SetUserAgent(backend_);
    OnScreenTest::TearDown();
  }
  void Run() {
    EXPECT_EQ(myApplicationMain(), 0);
    EXPECT_TRUE(user_.Finished());
  }
  void Screenshot(const std::string& name) {
    user_.Then("screenshot " + name, [name] {
      Grab(name);
      return true;
    });
  }
  // Steps that start video with the control window's Start button.
  void StartVideo() {
    user_.Then("click Start", [this] { return ClickControl(controls_, "STRT"); });
    user_.Then("video runs and the preview shows", [this] {
      ScreenRect r;
      return record_->mRunning == 1 && OnScreen(FindWindow("VideoWindow"), &r);
    });
  }

  User user_;
  UserAgent* backend_ = nullptr;
  WindowRef controls_ = nullptr;
  MyCameraWindowDataStruct* record_ = nullptr;
};

// Return after a value typed into an edit field applies the field; it is
// not the window's Save.
TEST_F(UserInputTest, ReturnInTheSaturationFieldRendersWithItAndOpensNoSaveDialog) {
  const std::string picture = home_ + "/orange.bmp";
  WriteBMP(picture, 160, 120, 100, 80, 60);
  WindowRef image = nullptr, tools = nullptr;
  ScreenRect imageRect;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("PRI0"), "the colour picture import");
  ChooseFile(user_, picture);
  user_.Then("the picture and its controls show", [&] {
    image = FindWindow("ImageWindow");
    tools = FindWindow("ImageControls");
    ScreenRect r;
    return image && tools && OnScreen(image, &imageRect) && OnScreen(tools, &r) && ModalWindow() == nullptr;
  });
  user_.Then("the picture shows its colour", [&] {
    const Shot s = Grab("92-1-picture");
    EXPECT_EQ(Hex(s.at(imageRect.x + 40, imageRect.y + 40)), Hex(0x64503C));
    return true;
  });
  user_.Then("click the blue balance field, Tab to saturation and type 7.5", [&] {
    if (!ClickControl(tools, "SBLU")) return false;
    screen::Settle();
    FocusWindow(tools);
    Keys({"Tab"});
    Type("7.5");
    return true;
  });
  user_.Then("the field shows 7.5", [&] { return ControlText(FindControl(tools, Sig("SATR"), 0)) == "7.5"; });
  user_.Then("press Return", [&] {
    Keys({"Return"});
    return true;
  });
  user_.Wait(0.5);
  Screenshot("92-1-return");
  user_.Then("the field is applied: 7.00, and no save dialog", [&] {
    auto* r = reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(image));
    EXPECT_EQ(ModalWindow(), nullptr) << "Return pressed the window's Save";
    EXPECT_EQ(ControlText(FindControl(tools, Sig("SATR"), 0)), "7.00");
    EXPECT_EQ(GetControl32BitValue(FindControl(tools, Sig("SATR"), 1)), 700);
    EXPECT_EQ(r->mSaturation, 7.0f);
    // Saturation 7 weighs a channel by 8 and the other two by -3.5 each:
    // (100, 80, 60) becomes (255, 80, 0) on the screen.
    const Shot s = Grab("92-1-rendered");
    EXPECT_EQ(Hex(s.at(imageRect.x + 40, imageRect.y + 40)), Hex(0xFF5000));
    return true;
  });
  Run();
}

// Sheets and dialogs open inside the work area: the preferences sheet, wider
// than the control window, opens beside it rather than off the left edge or
// over it, and dialogs the application leaves at the nib's origin are
// centred on the window they open over.
TEST_F(UserInputTest, SheetsAndDialogsOpenInsideTheScreen) {
  const std::string picture = home_ + "/grey.bmp";
  WriteBMP(picture, 120, 90, 90, 90, 90);
  const std::filesystem::path movies = std::filesystem::path(home_) / "movies";
  std::filesystem::create_directory(movies);
  const std::string movie = (movies / "jupiter.mov").string();
  WriteTest16BitMovie(movie, Test16BitFormat::kGrey16, 64, 48, 3);
  ScreenRect parent;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("pref"), "Preferences");
  user_.Then("the preferences sheet opens beside the control window, inside the screen", [&] {
    WindowRef sheet = SheetOf(controls_);
    ScreenRect r;
    if (!sheet || !OnScreen(sheet, &r) || !OnScreen(controls_, &parent)) return false;
    Grab("92-5-preferences");
    EXPECT_EQ(WindowName(sheet), "PrefOptions");
    EXPECT_FALSE(r.Overlaps(parent)) << "preferences " << Describe(r) << ", controls " << Describe(parent);
    EXPECT_GE(r.x, parent.x + parent.width);
    EXPECT_EQ(r.y, parent.y);
    FocusWindow(sheet);
    Keys({"Escape"});
    return true;
  });
  user_.Then("Escape closes the preferences", [&] { return SheetOf(controls_) == nullptr; });

  // A dialog placed at the nib's origin: centred on the window it opened over.
  auto centredOnParent = [&](const char* name, const char* shot) {
    return [&, name, shot] {
      WindowRef w = FindWindow(name);
      ScreenRect r, p;
      if (!w || !OnScreen(w, &r)) return false;
      const std::vector<WindowRef> all = Windows();
      WindowRef below = nullptr;
      for (WindowRef o : all)
        if (o != w && IsWindowVisible(o) && OnScreen(o, &p)) {
          below = o;
          break;
        }
      Grab(shot);
      EXPECT_NE(below, nullptr);
      EXPECT_GE(r.y, kStrip) << name << " at " << Describe(r);
      EXPECT_NEAR(r.x + r.width / 2, std::clamp(p.x + p.width / 2, r.width / 2, 1920 - r.width / 2), 1)
          << name << " at " << Describe(r) << " over " << WindowName(below) << " at " << Describe(p);
      EXPECT_NEAR(r.y + r.height / 2, std::clamp(p.y + p.height / 2, kStrip + r.height / 2, 1200 - r.height / 2), 1)
          << name << " at " << Describe(r) << " over " << WindowName(below) << " at " << Describe(p);
      return true;
    };
  };
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("AMSP"), "automatic photometry");
  ChooseFile(user_, picture);
  user_.Then("the colour channel dialog", centredOnParent("SelectColorChannel", "92-5-color-channel"));
  user_.Then("OK", [&] { return ClickControl(FindWindow("SelectColorChannel"), "ok  "); });
  user_.Then("the photometry window; Cancel", [&] {
    WindowRef w = FindWindow("AutoPhotom");
    ScreenRect r;
    if (!w || !OnScreen(w, &r) || ModalWindow() != w) return false;
    return ClickControl(w, "not!");
  });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr; });

  ChooseMenuCommand(user_, FOUR_CHAR_CODE("STAK"), "Align and Stack");
  ChooseFile(user_, movie);
  ChooseFile(user_, home_);  // the folder for the results
  user_.Then("the stacking settings, beside the control window", [&] {
    WindowRef w = FindWindow("StackAlign");
    ScreenRect r, c;
    if (!w || !OnScreen(w, &r)) return false;
    Grab("92-5-align-and-stack");
    EXPECT_TRUE(OnScreen(controls_, &c));
    EXPECT_FALSE(r.Overlaps(c)) << "settings " << Describe(r) << ", controls " << Describe(c);
    EXPECT_EQ(r.y, c.y);
    return true;
  });
  user_.Then("Cancel", [&] { return ClickControl(FindWindow("StackAlign"), "not!"); });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr; });
  Run();
}

// The top-level windows of the screen as the X server stacks them, the
// lowest first, each with its name (WM_NAME; empty when it has none).
std::vector<std::pair<unsigned long, std::string>> StackedWindows() {
  std::vector<std::pair<unsigned long, std::string>> stacked;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return stacked;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      XFetchName(display, children[i], &name);
      stacked.emplace_back(children[i], name ? name : "");
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return stacked;
}

// On a first run the preview opens beside the control window, not over it.
// The first night had crashed while recording (its movie is gone since):
// the start says so in a notice, and the preview that Start opens after it
// is stacked under the notice, as the control window is.
TEST_F(UserInputTest, OnAFirstRunThePreviewOpensBesideTheControlWindowAndLeavesTheNoticeInFront) {
  const std::string notes = SkyloomConfigurationDirectory() + "/recordings";
  std::filesystem::create_directories(notes);
  MyRecordingNote note;
  note.movie = home_ + "/Captures/20261216_083424_L.mov";
  note.volume = "/";
  std::ofstream(notes + "/1-1.note") << myRecordingNoteText(note);
  const std::string title = Text(myGetLocalizedCFString("RECOVEREDRECORDINGS"));
  ASSERT_FALSE(title.empty());
  user_.Then("the notice shows", [&] {
    int r[4];
    return CurrentNotice() && screen::NoticeOnScreen(r);
  });
  StartVideo();
  user_.Then("the preview does not cover the control window; neither covers the notice", [&] {
    ScreenRect c, v;
    EXPECT_TRUE(OnScreen(controls_, &c));
    EXPECT_TRUE(OnScreen(FindWindow("VideoWindow"), &v));
    Grab("92-7-preview");
    EXPECT_FALSE(v.Overlaps(c)) << "preview " << Describe(v) << ", controls " << Describe(c);
    EXPECT_EQ(v.y, c.y);
    const AlertRecord* shown = CurrentNotice();
    EXPECT_TRUE(shown && shown->title == title && shown->message.find(note.movie) != std::string::npos)
        << DescribeModel();
    // Where each is in the X server's stacking order (the lowest 0; -1: not there).
    const auto stacked = StackedWindows();
    std::string order;
    int notice = -1, preview = -1, controls = -1;
    for (size_t i = 0; i < stacked.size(); ++i) {
      order += " \"" + stacked[i].second + "\"";
      if (stacked[i].second == title) notice = int(i);
      if (stacked[i].first == screen::WindowXID(FindWindow("VideoWindow"))) preview = int(i);
      if (stacked[i].first == screen::WindowXID(controls_)) controls = int(i);
    }
    EXPECT_GE(preview, 0) << order;
    EXPECT_GE(controls, 0) << order;
    EXPECT_GT(notice, preview) << "from the lowest:" << order;
    EXPECT_GT(notice, controls) << "from the lowest:" << order;
    return true;
  });
  Run();
}

// A feature slider clicked on the screen takes the keys: Home, End, the
// arrows and the page keys move it, and its value text and the camera's gain
// follow as they do for the mouse.
TEST_F(UserInputTest, TheGainSliderMovesUnderTheKeysAfterAClick) {
  ControlRef gain = nullptr;
  SInt32 low = 0, high = 0;
  // The preview has the keyboard when the user clicks the slider: with no
  // window manager here, the click alone must bring the keys to the slider.
  StartVideo();
  user_.Then("the preview has the keyboard", [&] {
    FocusWindow(FindWindow("VideoWindow"));
    return true;
  });
  user_.Then("click the Gain slider", [&] {
    gain = FindControl(controls_, Sig("GAIN"), 0);
    if (!gain || !IsControlEnabled(gain)) return false;
    low = GetControl32BitMinimum(gain);
    high = GetControl32BitMaximum(gain);
    return ClickControl(controls_, "GAIN");
  });
  user_.Then("the slider has the model's keyboard focus", [&] { return FocusedControl(controls_) == gain; });
  const struct {
    const char* key;
    std::function<SInt32()> after;
  } kKeys[] = {{"Home", [&] { return low; }},
               {"Right", [&] { return low + 1; }},
               {"Page_Up", [&] { return low + 11; }},
               {"End", [&] { return high; }},
               {"Left", [&] { return high - 1; }},
               {"Page_Down", [&] { return high - 11; }},
               {"Down", [&] { return high - 12; }},
               {"Up", [&] { return high - 11; }}};
  for (const auto& k : kKeys) {
    user_.Then(std::string("press ") + k.key, [&, key = std::string(k.key)] {
      Keys({key});
      return true;
    });
    user_.Then(std::string("the slider, its text and the camera follow ") + k.key, [&, after = k.after] {
      screen::Settle();
      const SInt32 want = after();
      if (GetControl32BitValue(gain) != want) return false;
      SInt32 shown = -1;
      EXPECT_TRUE(screen::WidgetValue(gain, &shown));
      EXPECT_EQ(shown, want);
      EXPECT_EQ(ControlText(FindControl(controls_, Sig("GAIN"), 1)), std::to_string(want));
      UInt32 camera = 0;
      EXPECT_EQ(ORXDCAMGetPropertyValue(record_->mCameraHandle, 0x520, 0, &camera), noErr);
      EXPECT_EQ(SInt32(camera), want);
      return true;
    }, 5);
  }
  Screenshot("gtkkeys-gain-keys");
  Run();
}

// An alert takes the keyboard when it shows, with no window manager to hand
// it over: Return presses its OK, not the field behind it; the keyboard then
// goes back to the sheet, where Escape closes it.
TEST_F(UserInputTest, AnAlertTakesTheKeyboardAndReturnPressesItsDefaultButton) {
  WindowRef sheet = nullptr;
  size_t alertsBefore = 0;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("pref"), "Preferences");
  user_.Then("the preferences; Sharp Frames 300 and OK", [&] {
    sheet = SheetOf(controls_);
    ScreenRect r;
    if (!sheet || !OnScreen(sheet, &r)) return false;
    if (!ClickControl(sheet, "SKVA")) return false;  // the field before it
    screen::Settle();
    FocusWindow(sheet);
    Keys({"Tab"});
    Type("300");
    alertsBefore = Alerts().size();
    return true;
  });
  user_.Then("the field shows 300; click OK", [&] {
    if (ControlText(FindControl(sheet, Sig("SHFM"), 0)) != "300") return false;
    return ClickControl(sheet, "ok  ");
  });
  user_.Then("the alert shows inside the work area", [&] {
    screen::Settle();
    int r[4];
    if (!CurrentAlert() || !screen::AlertOnScreen(r)) return false;
    screen::Settle();
    Grab("gtkkeys-alert");
    Rect a;
    EXPECT_EQ(GetAvailableWindowPositioningBounds(GetMainDevice(), &a), noErr);
    EXPECT_GE(r[0], a.left);
    EXPECT_GE(r[1], a.top);
    EXPECT_LE(r[0] + r[2], a.right);
    EXPECT_LE(r[1] + r[3], a.bottom);
    return true;
  });
  user_.Then("press Return, the keyboard left where it is", [&] {
    Keys({"Return"});
    return true;
  });
  user_.Then("Return answered the alert with OK; the sheet stays", [&] {
    if (CurrentAlert() != nullptr) return false;
    EXPECT_EQ(Alerts().size(), alertsBefore + 1);
    EXPECT_EQ(Alerts().back().answer, kAlertStdAlertOKButton);
    EXPECT_EQ(SheetOf(controls_), sheet);
    return true;
  }, 5);
  user_.Then("press Escape, the keyboard left where it is", [&] {
    screen::Settle();
    Keys({"Escape"});
    return true;
  });
  user_.Then("Escape went to the sheet and closed it", [&] { return SheetOf(controls_) == nullptr; }, 5);
  Run();
}

// The folder chooser fits the work area, whatever the screen, and opens in
// the folder last chosen for the capture folder; at first at home, never on
// GTK's list of recent files. A movie chooser opened next starts there too.
TEST_F(UserInputTest, TheFolderChooserFitsTheScreenAndOpensInTheLastFolder) {
  const std::string captures = home_ + "/captures";
  std::filesystem::create_directory(captures);
  Rect a{};
  auto chooserFits = [&](const std::string& folder, const std::string& shot) {
    return [&, folder, shot] {
      WindowRef w = ModalWindow();
      int r[4];
      if (!w || !screen::FileChooserOnScreen(w, r)) return false;
      screen::Settle();
      EXPECT_TRUE(screen::FileChooserOnScreen(w, r));
      Grab(shot);
      EXPECT_EQ(GetAvailableWindowPositioningBounds(GetMainDevice(), &a), noErr);
      EXPECT_GE(r[0], a.left) << "at " << r[0] << ", " << r[1] << " " << r[2] << " x " << r[3];
      EXPECT_GE(r[1], a.top) << "at " << r[0] << ", " << r[1] << " " << r[2] << " x " << r[3];
      EXPECT_LE(r[0] + r[2], a.right) << "at " << r[0] << ", " << r[1] << " " << r[2] << " x " << r[3];
      EXPECT_LE(r[1] + r[3], a.bottom) << "at " << r[0] << ", " << r[1] << " " << r[2] << " x " << r[3];
      EXPECT_EQ(screen::FileChooserFolder(w), folder);
      return true;
    };
  };
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("pref"), "Preferences");
  user_.Then("click the capture folder's button", [&] {
    WindowRef sheet = SheetOf(controls_);
    ScreenRect r;
    return sheet && OnScreen(sheet, &r) && ClickControl(sheet, "DFFL");
  });
  user_.Then("the chooser fits and opens at home", chooserFits(home_, "gtkkeys-chooser-first"));
  ChooseFile(user_, captures);
  user_.Then("the chooser has gone; the capture folder's button again", [&] {
    WindowRef sheet = SheetOf(controls_);
    return sheet && ModalWindow() == sheet && ClickControl(sheet, "DFFL");
  });
  user_.Then("the chooser opens in the folder chosen last", chooserFits(captures, "gtkkeys-chooser-again"));
  user_.Then("cancel it", [&] { return screen::AnswerFileChooser(ModalWindow(), false); });
  user_.Then("cancel the preferences", [&] {
    WindowRef sheet = SheetOf(controls_);
    return sheet && ModalWindow() == sheet && ClickControl(sheet, "not!");
  });
  user_.Then("the preferences close", [&] { return SheetOf(controls_) == nullptr; });
  // A chooser with nothing of its own remembered opens where the user was last.
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("STAK"), "Align and Stack");
  user_.Then("the movie chooser opens in the capture folder", chooserFits(captures, "gtkkeys-chooser-movies"));
  user_.Then("cancel the movie chooser", [&] { return screen::AnswerFileChooser(ModalWindow(), false); });
  user_.Then("no dialog is left", [&] { return ModalWindow() == nullptr; });
  Run();
}

// Help on a system without xdg-open: the alert keeps its text, and the real
// cause goes to the standard error stream. Escape closes the About box.
TEST_F(UserInputTest, HelpWithoutXdgOpenSaysWhyAndEscapeClosesTheAboutBox) {
  // A PATH with xdotool only, so the opener of the help document is missing.
  const std::string bin = home_ + "/bin";
  std::filesystem::create_directory(bin);
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (access((std::string(dir) + "/xdotool").c_str(), X_OK) == 0) {
      std::filesystem::create_symlink(std::string(dir) + "/xdotool", bin + "/xdotool");
      break;
    }
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  const std::string log = home_ + "/stderr.txt";
  int savedStderr = -1;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("HELP"), "Help");
  user_.Then("no xdg-open on the PATH while Help runs", [&] {
    fflush(stderr);
    savedStderr = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    setenv("PATH", bin.c_str(), 1);
    return true;
  });
  user_.Then("the alert shows", [&] { return CurrentAlert() != nullptr; });
  user_.Then("it keeps its text; the cause is on stderr", [&] {
    Grab("92-9-help");
    setenv("PATH", path.c_str(), 1);
    fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    const AlertRecord* info = AlertInfo(CurrentAlert());
    EXPECT_EQ(info->message, "The Skyloom Help.pdf file can not be found.");
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(ArtifactDir() + "/92-9-stderr.txt") << said;
    EXPECT_NE(said.find("xdg-open cannot be run"), std::string::npos) << said;
    EXPECT_NE(said.find(strerror(ENOENT)), std::string::npos) << said;
    EXPECT_NE(said.find("Skyloom Help.pdf\" not opened: no program to open it with"), std::string::npos) << said;
    UserAnswerAlert(CurrentAlert(), kAlertStdAlertOKButton);
    return true;
  });
  user_.Then("the alert goes", [&] { return CurrentAlert() == nullptr; });

  ChooseMenuCommand(user_, FOUR_CHAR_CODE("abou"), "About");
  user_.Then("the About box shows; press Escape", [&] {
    WindowRef about = FindWindow("AboutBox");
    ScreenRect r;
    if (!about || !OnScreen(about, &r)) return false;
    Grab("92-10-about");
    FocusWindow(about);
    Keys({"Escape"});
    return true;
  });
  user_.Wait(0.5);
  Screenshot("92-10-escape");
  user_.Then("Escape closed it", [&] { return FindWindow("AboutBox") == nullptr; });
  Run();
  setenv("PATH", path.c_str(), 1);
}

// Help on a machine whose opener finds no viewer for the document: a
// stand-in xdg-open first on the PATH exits 3 once the command has returned,
// and the alert that follows names the help document and says that no
// application could open it.
TEST_F(UserInputTest, HelpWithAnOpenerThatFindsNoViewerSaysSo) {
  const std::string bin = home_ + "/bin";
  std::filesystem::create_directory(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms(0755));
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("HELP"), "Help");
  user_.Then("the opener's answer comes as an alert", [&] {
    int r[4];
    return CurrentAlert() != nullptr && screen::AlertOnScreen(r);
  });
  user_.Then("it names the document; press Return", [&] {
    screen::Settle();
    Grab("92-11-help-no-viewer");
    const AlertRecord* info = AlertInfo(CurrentAlert());
    EXPECT_EQ(info->title, "The file could not be opened");
    EXPECT_EQ(info->message.rfind("No application could open \xE2\x80\x9CSkyloom Help.pdf\xE2\x80\x9D.", 0), 0u)
        << info->message;
    Keys({"Return"});
    return true;
  });
  user_.Then("Return answered it", [&] { return CurrentAlert() == nullptr; }, 5);
  Run();
  setenv("PATH", path.c_str(), 1);
}

// Scope control: the declination window that calibration opens from the
// guiding sheet's loop takes clicks and keys, calibration runs on the
// simulated mount and stops; a termination request with the declination
// window up quits the whole application.
TEST_F(UserInputTest, CalibrationStartsThroughTheDeclinationWindowAndATerminationRequestQuits) {
  ASSERT_TRUE(myWatchForQuitRequests());
  const std::string stopTitle = Text(myGetLocalizedCFString("STOPCALIBRATION"));
  const std::string startTitle = Text(myGetLocalizedCFString("STARTCALIBRATION"));
  WindowRef scope = nullptr, declination = nullptr;
  size_t bytesBefore = 0;
  auto calibrating = [&] {
    MCBS* b = record_->mpMCBSPtr;
    return b && std::atomic_ref<SInt32>(b->mCalibrating).load() != 0;
  };
  StartVideo();
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("LXCT"), "Scope Control");
  user_.Then("the mount device dialog: OK", [&] {
    WindowRef w = FindWindow("SelectSerialInterface");
    ScreenRect r;
    if (!w || !OnScreen(w, &r)) return false;
    return ClickControl(w, "ok  ");
  });
  ChooseFile(user_, home_ + "/Guiding Log.txt", true);
  user_.Then("the guiding sheet shows", [&] {
    scope = FindWindow("LXControls");
    ScreenRect r;
    return scope && SheetOf(controls_) == scope && OnScreen(scope, &r);
  });
  user_.Then("click Start Calibration", [&] {
    bytesBefore = SimDefaultMountPort()->Received().size();
    return ClickControl(scope, "CALI");
  });
  user_.Then("the declination window opens over the sheet", [&] {
    declination = FindWindow("EnterDeclination");
    ScreenRect r;
    return declination && ModalWindow() == declination && OnScreen(declination, &r);
  });
  user_.Then("click its field and type 12.5", [&] {
    if (!ClickControl(declination, "DECV")) return false;
    screen::Settle();
    FocusWindow(declination);
    Type("12.5");
    return true;
  });
  Screenshot("92-12-declination");
  user_.Then("the window took the keys", [&] {
    return ControlText(FindControl(declination, Sig("DECV"), 0)) == "12.5";
  });
  user_.Then("press Return", [&] {
    Keys({"Return"});
    return true;
  });
  user_.Then("calibration runs on the mount", [&] {
    if (FindWindow("EnterDeclination") || !calibrating()) return false;
    EXPECT_FLOAT_EQ(record_->mCalibratedDeclination, 12.5f);
    EXPECT_EQ(ControlTitle(FindControl(scope, Sig("CALI"), 0)), stopTitle);
    return SimDefaultMountPort()->Received().size() > bytesBefore;
  });
  user_.Wait(1.5);
  Screenshot("92-12-calibrating");
  user_.Then("click Stop Calibration", [&] { return ClickControl(scope, "CALI"); });
  user_.Then("calibration stops", [&] {
    return !calibrating() && ControlTitle(FindControl(scope, Sig("CALI"), 0)) == startTitle;
  });
  user_.Then("start it again", [&] { return ClickControl(scope, "CALI"); });
  user_.Then("with the declination window up, a termination request", [&] {
    declination = FindWindow("EnterDeclination");
    ScreenRect r;
    if (!declination || ModalWindow() != declination || !OnScreen(declination, &r)) return false;
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    return true;
  });
  Run();
  EXPECT_EQ(myFindCameraControlWindowDataPtr(), nullptr) << "the camera was not closed";
  for (WindowRef w : Windows()) EXPECT_FALSE(IsWindowVisible(w)) << WindowName(w) << " stays up";
}

// Tab and Shift-Tab walk the seven fields of the RA/Dec sheet of movie
// astrometry; the position typed field by field is the one taken.
TEST_F(UserInputTest, TabWalksTheFieldsOfTheRADecSheet) {
  constexpr UInt32 kW = 320, kH = 240;
  const std::string movie = home_ + "/plate.mov";
  WriteTest16BitMovie(movie, Test16BitFormat::kGrey16, kW, kH, 3, [](UInt32, UInt32 x, UInt32 y) {
    double v = 0x2000;
    for (const auto& s : {std::pair{60.0, 50.0}, std::pair{250.0, 80.0}, std::pair{150.0, 190.0}}) {
      const double d2 = (x - s.first) * (x - s.first) + (y - s.second) * (y - s.second);
      if (d2 < 100) v += 30000.0 * std::exp(-d2 / 4.5);
    }
    return UInt16(v);
  });
  WindowRef selection = nullptr, sheet = nullptr;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("BAST"), "movie astrometry");
  ChooseFile(user_, movie);
  user_.Then("the star-marking window; mark reference stars", [&] {
    selection = FindWindow("BatchAstrometry");
    ScreenRect r;
    if (!selection || !OnScreen(selection, &r) || ModalWindow() != selection) return false;
    return ClickControl(selection, "SCON");
  });
  user_.Then("click the first star", [&] {
    auto* r = reinterpret_cast<MyAstromSelectionStruct*>(GetWRefCon(selection));
    if (r->mMode != 2) return false;
    Rect b;
    GetControlBounds(r->theImageView, &b);
    ScreenRect w;
    OnScreen(selection, &w);
    Click(w.x + b.left + 60, w.y + b.top + 50);
    return true;
  });
  user_.Then("the RA/Dec sheet; click the hours", [&] {
    sheet = FindWindow("GetRADEC");
    ScreenRect r;
    if (!sheet || SheetOf(selection) != sheet || !OnScreen(sheet, &r)) return false;
    return ClickControl(sheet, "ARAH");
  });
  user_.Then("type the position, Tab between the fields", [&] {
    screen::Settle();
    FocusWindow(sheet);
    const char* parts[] = {"9", "58", "12.5", "S", "12", "4", "9.5"};
    for (size_t i = 0; i < std::size(parts); ++i) {
      Type(parts[i]);
      if (i + 1 < std::size(parts)) Keys({"Tab"});
    }
    Keys({"shift+Tab"});
    return true;
  });
  Screenshot("92-15-tab");
  user_.Then("each part is in its field; Shift-Tab went back one", [&] {
    const std::pair<const char*, const char*> fields[] = {{"ARAH", "9"},  {"ARAM", "58"}, {"ARAS", "12.5"},
                                                          {"ADEN", "S"},  {"ADED", "12"}, {"ADEM", "4"},
                                                          {"ADES", "9.5"}};
    if (ControlText(FindControl(sheet, Sig("ADES"), 0)) != "9.5") return false;
    for (const auto& [sig, text] : fields) EXPECT_EQ(ControlText(FindControl(sheet, Sig(sig), 0)), text) << sig;
    EXPECT_EQ(FocusedControl(sheet), FindControl(sheet, Sig("ADEM"), 0));
    return true;
  });
  user_.Then("OK", [&] { return ClickControl(sheet, "ok  "); });
  user_.Then("the reference star has the typed position", [&] {
    if (FindWindow("GetRADEC")) return false;
    auto* r = reinterpret_cast<MyAstromSelectionStruct*>(GetWRefCon(selection));
    EXPECT_TRUE(Alerts().empty()) << "the range alert";
    EXPECT_EQ(r->mRefCount, 1u);
    EXPECT_FLOAT_EQ(r->mRefRA[0], (9 * 3600 + 58 * 60 + 12.5f) * 15);
    EXPECT_FLOAT_EQ(r->mRefDec[0], -(12 * 3600 + 4 * 60 + 9.5f));
    return true;
  });
  user_.Then("Cancel the marking", [&] { return ClickControl(selection, "not!"); });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr && CurrentAlert() == nullptr; });
  Run();
}

// ---- Readable in the desktop's theme, reachable on a laptop's screen ----

// WCAG's relative luminance of a 0xRRGGBB colour, and the contrast of two.
double Luminance(unsigned rgb) {
  auto linear = [](unsigned c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb >> 16 & 0xFF) + 0.7152 * linear(rgb >> 8 & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}
double Contrast(unsigned a, unsigned b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The commonest colour of a rectangle of the screen.
unsigned Commonest(const Shot& shot, int x0, int y0, int width, int height) {
  std::map<unsigned, int> counts;
  for (int y = y0; y < y0 + height; ++y)
    for (int x = x0; x < x0 + width; ++x) ++counts[shot.at(x, y)];
  unsigned best = 0;
  int most = 0;
  for (const auto& [colour, n] : counts)
    if (n > most) {
      most = n;
      best = colour;
    }
  return best;
}

// Each word of the window as the screen shows it: every enabled control
// that shows words (a static text, check box, radio button or group box),
// where it shows, its glyphs against what is painted behind them. The
// background is the commonest colour of the words' rectangle, the glyphs'
// colour the one of that rectangle that stands out most from it. Lists
// each text under 4.5 : 1, and how many were measured.
std::string FaintWords(const Shot& shot, WindowRef w, int* measured) {
  std::ostringstream faint;
  *measured = 0;
  ScreenRect window;
  if (!OnScreen(w, &window)) return "the window is not on the screen";
  for (ControlRef c : Controls(w)) {
    const std::string words = ControlText(c).empty() ? ControlTitle(c) : ControlText(c);
    int r[4];
    if (words.find_first_not_of(' ') == std::string::npos || !IsControlVisible(c) || !IsControlEnabled(c) ||
        !screen::TextOnScreen(c, r))
      continue;
    // Only what shows of a scrolled window.
    if (r[0] < window.x || r[1] < window.y || r[0] + r[2] > window.right() || r[1] + r[3] > window.bottom()) continue;
    ++*measured;
    const unsigned background = Commonest(shot, r[0], r[1], r[2], r[3]);
    double most = 1;
    unsigned ink = background;
    for (int y = r[1]; y < r[1] + r[3]; ++y)
      for (int x = r[0]; x < r[0] + r[2]; ++x)
        if (const double k = Contrast(shot.at(x, y), background); k > most) {
          most = k;
          ink = shot.at(x, y);
        }
    if (most < 4.5)
      faint << "\"" << words << "\": " << Hex(ink) << " on " << Hex(background) << ", " << most << " : 1\n";
  }
  return faint.str();
}

// The words of the camera's control window (its readouts while video runs
// too), of Preferences and of Image Processing stand out from the
// background drawn behind them, in whatever theme the test runs: the
// default one, and dark ones (gui.OnScreenDark: GTK_THEME=Adwaita:dark;
// gui.OnScreenDarkSettings: the dark variant asked for in the user's GTK
// settings file), where the windows are dark as the theme is.
TEST_F(UserInputTest, EveryWordOfTheCameraControlsPreferencesAndImageProcessingStandsOutFromItsBackground) {
  const bool dark = getenv("SKYLOOM_GUI_DARK") && std::string(getenv("SKYLOOM_GUI_DARK")) == "1";
  const std::string picture = home_ + "/orange.bmp";
  WriteBMP(picture, 160, 120, 100, 80, 60);
  auto readable = [dark](WindowRef w, const std::string& shotName, int atLeast) {
    const Shot shot = Grab(shotName);
    int measured = 0;
    EXPECT_EQ(FaintWords(shot, w, &measured), "") << WindowName(w);
    EXPECT_GE(measured, atLeast) << WindowName(w);
    ScreenRect r;
    EXPECT_TRUE(OnScreen(w, &r));
    const unsigned background = Commonest(shot, r.x, r.y, r.width, r.height);
    if (dark)
      EXPECT_LT(Luminance(background), 0.1) << WindowName(w) << " is not dark: " << Hex(background);
    else
      EXPECT_GT(Luminance(background), 0.6) << WindowName(w) << " is not light: " << Hex(background);
  };
  StartVideo();
  user_.Then("the control window's names and readouts", [&] {
    // The readouts show the camera's values.
    if (ControlText(FindControl(controls_, Sig("EXPO"), 1)).empty()) return false;
    readable(controls_, "controls", 20);
    return true;
  });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("pref"), "Preferences");
  user_.Then("the names of Preferences' switches and fields", [&] {
    WindowRef sheet = FindWindow("PrefOptions");
    ScreenRect r;
    if (!sheet || !OnScreen(sheet, &r) || ModalWindow() != sheet) return false;
    readable(sheet, "preferences", 20);
    return ClickControl(sheet, "not!");
  });
  user_.Then("Preferences close", [&] { return FindWindow("PrefOptions") == nullptr; });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("PRI0"), "the colour picture import");
  ChooseFile(user_, picture);
  user_.Then("the names of Image Processing's fields", [&] {
    WindowRef tools = FindWindow("ImageControls");
    ScreenRect r;
    if (!tools || !OnScreen(tools, &r) || ModalWindow()) return false;
    readable(tools, "image-processing", 20);
    return true;
  });
  Run();
}

// A desktop that switches to its dark variant while the windows show (its
// settings daemon sets GTK's setting as the settings file does at start):
// the control window turns dark with the theme, its words light on it.
TEST_F(UserInputTest, TheWindowsTurnDarkWithTheDesktopWhileTheyShow) {
  GtkSettings* settings = gtk_settings_get_default();
  user_.Then("the desktop switches to its dark variant", [&] {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
  });
  user_.Then("the control window turns dark, its words light", [&] {
    const Shot shot = Grab("switched-dark");
    ScreenRect r;
    if (!OnScreen(controls_, &r) || Luminance(Commonest(shot, r.x, r.y, r.width, r.height)) >= 0.1) return false;
    int measured = 0;
    EXPECT_EQ(FaintWords(shot, controls_, &measured), "");
    EXPECT_GE(measured, 10);
    return true;
  });
  Run();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

// Scrolls the window's content with the mouse wheel over its left margin
// until the control lies wholly in sight; false while it does not.
bool WheelToControl(WindowRef w, const char* sig) {
  ControlRef c = FindControl(w, Sig(sig), 0);
  ScreenRect r;
  int shown[4];
  bool bars[2];
  if (!c || !OnScreen(w, &r) || !screen::ContentShown(w, shown, bars)) return false;
  Rect b;
  GetControlBounds(c, &b);
  if (b.top >= shown[1] && b.bottom <= shown[1] + shown[3]) return true;
  EXPECT_EQ(MoveTo(r.x + 3, r.y + r.height / 2), 0);
  EXPECT_EQ(Xdotool({"click", b.top < shown[1] ? "4" : "5"}), 0);
  return false;
}

// Once `window` is the modal window, turns the wheel to its control `sig`
// and clicks it; false until then.
bool ClickInModal(const char* window, const char* sig) {
  WindowRef w = FindWindow(window);
  return w && ModalWindow() == w && WheelToControl(w, sig) && ClickControl(w, sig);
}

// Every window the menus open, opened as a user opens it, lies inside the
// work area and shows its whole content or the scroll bar that reaches the
// rest (the user checks each window as it shows); the buttons that close
// each are clicked where they show. gui.OnScreenSmall runs it on a
// 1366 x 768 screen, gui.OnScreenScaled on a 2560 x 1600 one at scale 2,
// gui.OnScreenTiny on a 1024 x 600 one, where the tallest windows scroll.
TEST_F(UserInputTest, EveryWindowTheMenusOpenFitsTheWorkAreaOrScrolls) {
  const std::string picture = home_ + "/grey.bmp";
  WriteBMP(picture, 120, 90, 90, 90, 90);
  // Two stars on a dark sky, drifting a pixel a frame.
  const std::string movie = home_ + "/stars.mov";
  WriteTest16BitMovie(movie, Test16BitFormat::kGrey16, 240, 180, 4, [](UInt32 k, UInt32 x, UInt32 y) {
    const double stars[2][2] = {{60.0 + k, 50.0}, {170.0 + k, 120.0}};
    double v = 600;
    for (const auto& s : stars) v += 60000 * std::exp(-((x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1])) / 8.0);
    return UInt16(std::min(65535.0, v));
  });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("pref"), "Preferences");
  user_.Then("Preferences; Cancel", [] { return ClickInModal("PrefOptions", "not!"); });
  user_.Then("Preferences close", [&] { return FindWindow("PrefOptions") == nullptr; });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("abou"), "About");
  user_.Then("the About box; its close box", [&] {
    WindowRef about = FindWindow("AboutBox");
    ScreenRect r;
    if (!about || !OnScreen(about, &r)) return false;
    screen::RequestClose(about);
    return true;
  });
  user_.Then("it closes", [&] { return FindWindow("AboutBox") == nullptr; });
  // The movie and picture commands, each cancelled in its window.
  struct Opened {
    MenuCommand command;
    const char* name;
    bool movie;
    const char* window;
  };
  for (const Opened& o : {Opened{FOUR_CHAR_CODE("STAK"), "Align and Stack", true, "StackAlign"},
                          Opened{FOUR_CHAR_CODE("FRMO"), "field rotation", true, "FieldRotationAdjust"},
                          Opened{FOUR_CHAR_CODE("BMRP"), "variable-star photometry", true, "BatchPhotometry"},
                          Opened{FOUR_CHAR_CODE("BAST"), "astrometry", true, "BatchAstrometry"},
                          Opened{FOUR_CHAR_CODE("AMSP"), "automatic photometry", false, "AutoPhotom"}}) {
    ChooseMenuCommand(user_, o.command, o.name);
    ChooseFile(user_, o.movie ? movie : picture);
    if (o.command == FOUR_CHAR_CODE("STAK")) ChooseFile(user_, home_);  // the folder for the results
    if (o.command == FOUR_CHAR_CODE("AMSP"))
      user_.Then("the colour channel; OK", [] { return ClickInModal("SelectColorChannel", "ok  "); });
    const std::string window = o.window;
    user_.Then(window + "; Cancel", [&, window] {
      WindowRef w = FindWindow(window);
      ScreenRect r;
      if (!w || !OnScreen(w, &r) || ModalWindow() != w) return false;
      Grab("fit-" + window);
      return WheelToControl(w, "not!") && ClickControl(w, "not!");
    });
    user_.Then(window + " closes", [&] { return ModalWindow() == nullptr; });
  }
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("STEM"), "the temperature set point");
  user_.Then("Camera Temperature; Cancel", [] { return ClickInModal("EnterTemperature", "not!"); });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr; });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("PRI0"), "the colour picture import");
  ChooseFile(user_, picture);
  user_.Then("the picture and Image Processing", [&] {
    WindowRef tools = FindWindow("ImageControls");
    ScreenRect r;
    if (!tools || !OnScreen(tools, &r) || !FindWindow("ImageWindow") || ModalWindow()) return false;
    Grab("fit-image-processing");
    return WheelToControl(tools, "not!") && ClickControl(tools, "not!");
  });
  user_.Then("the picture closes", [&] { return !FindWindow("ImageControls"); });
  // The camera's own windows, with video running.
  StartVideo();
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("CRST"), "Save Camera Settings");
  user_.Then("Save Camera Settings; Cancel", [] { return ClickInModal("GetCamSetName", "not!"); });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr; });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("SROI"), "Software Region of Interest");
  user_.Then("Region of Interest; Cancel", [] { return ClickInModal("SetROI", "not!"); });
  user_.Then("it closes", [&] { return ModalWindow() == nullptr; });
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("LXCT"), "Scope Control");
  user_.Then("the mount device; OK", [] { return ClickInModal("SelectSerialInterface", "ok  "); });
  ChooseFile(user_, home_ + "/Guiding Log.txt", true);
  user_.Then("Scope Control; Close", [&] {
    WindowRef w = FindWindow("LXControls");
    ScreenRect r;
    if (!w || !OnScreen(w, &r) || ModalWindow() != w) return false;
    Grab("fit-scope-control");
    return WheelToControl(w, "not!") && ClickControl(w, "not!");
  });
  user_.Then("it closes", [&] { return !FindWindow("LXControls") && ModalWindow() == nullptr; });
  user_.Then("every window was seen", [&] {
    for (const char* name : {"PrefOptions", "AboutBox", "StackAlign", "FieldRotationAdjust", "BatchPhotometry",
                             "BatchAstrometry", "SelectColorChannel", "AutoPhotom", "EnterTemperature",
                             "ImageWindow", "ImageControls", "GetCamSetName", "SetROI", "SelectSerialInterface",
                             "LXControls"})
      EXPECT_TRUE(user_.Seen().count(name)) << name;
    return true;
  });
  Run();
}

// The user reaches the Reset buttons and Close at the bottom of Image
// Processing with the mouse, turning the wheel over it where the screen is
// too small for the whole window (gui.OnScreenTiny, 1024 x 600), and each
// does what it does there.
TEST_F(UserInputTest, TheUserReachesImageProcessingsResetButtonsAndCloseWithTheMouse) {
  const std::string picture = home_ + "/orange.bmp";
  WriteBMP(picture, 160, 120, 100, 80, 60);
  WindowRef tools = nullptr;
  auto record = [&] { return reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(tools)); };
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("PRI0"), "the colour picture import");
  ChooseFile(user_, picture);
  user_.Then("Image Processing shows", [&] {
    tools = FindWindow("ImageControls");
    ScreenRect r;
    return tools && OnScreen(tools, &r) && !ModalWindow();
  });
  user_.Then("raise the blue balance with its upper arrow", [&] {
    int x = 0, y = 0;
    if (!WheelToControl(tools, "SBLU") || !ControlCentre(tools, "SBLU", &x, &y, 1)) return false;
    Click(x, y - 5);
    return true;
  });
  user_.Then("the blue balance is up", [&] { return record()->mBlueBalance > 1.0f; });
  user_.Then("turn the wheel down to Reset Balance and click it", [&] {
    return WheelToControl(tools, "REGN") && ClickControl(tools, "REGN");
  });
  user_.Then("the balance is reset", [&] {
    if (record()->mBlueBalance != 1.0f) return false;
    Grab("reset-balance");
    EXPECT_EQ(ControlText(FindControl(tools, Sig("SBLU"), 0)), "1.000");
    return true;
  });
  user_.Then("Reset Levels and Reset Sharpening are in reach too", [&] {
    return WheelToControl(tools, "RELV") && WheelToControl(tools, "RESH");
  });
  user_.Then("Close", [&] { return WheelToControl(tools, "not!") && ClickControl(tools, "not!"); });
  user_.Then("the picture and its controls close", [&] {
    return !FindWindow("ImageControls") && !FindWindow("ImageWindow");
  });
  Run();
}

// ---- Pointing at a frame pixel, at any scale, scrolled or not ----

// The screen pixel (in the screen's own pixels) of the window's content
// point (x, y) where the content is scrolled to now: the `sub`th one of the
// scale's block that GTK's pixel covers, in both directions. False while
// the point is out of sight.
bool ScreenPixelOf(WindowRef w, int x, int y, int sub, int* sx, int* sy) {
  ScreenRect r;
  int shown[4];
  bool bars[2];
  if (!OnScreen(w, &r) || !screen::ContentShown(w, shown, bars)) return false;
  if (x < shown[0] || y < shown[1] || x >= shown[0] + shown[2] || y >= shown[1] + shown[3]) return false;
  *sx = (r.x + x - shown[0]) * ScreenScale() + sub;
  *sy = (r.y + y - shown[1]) * ScreenScale() + sub;
  return true;
}

// Puts the pointer there; false while the point is out of sight.
bool PointAt(WindowRef w, int x, int y, int sub) {
  int sx = 0, sy = 0;
  if (!ScreenPixelOf(w, x, y, sub, &sx, &sy)) return false;
  EXPECT_EQ(Xdotool({"mousemove", std::to_string(sx), std::to_string(sy)}), 0);
  return true;
}

// The colour of the screen pixel of the window's content point.
unsigned ColourAt(const Shot& shot, WindowRef w, int x, int y) {
  int sx = -1, sy = -1;
  EXPECT_TRUE(ScreenPixelOf(w, x, y, 0, &sx, &sy)) << x << ", " << y << " is out of sight";
  return shot.at(sx, sy);
}

unsigned Level(unsigned colour) { return std::max({colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF}); }

// The last of the screen pixels that one of GTK's covers (0 at scale 1).
int LastSub() { return ScreenScale() - 1; }

// A measuring click on a star of a picture opened from the menus measures
// that star, with the pointer on either screen pixel of the star's own
// (gui.OnScreenScaled: twice the scale); the pointer over the picture reads
// the frame pixel under it in the measurement window, and the star shows
// there on the screen.
TEST_F(UserInputTest, AMeasuringClickMeasuresTheStarUnderThePointer) {
  constexpr UInt32 kWidth = 240, kHeight = 180;
  struct Star {
    int x, y;
  };
  const Star stars[] = {{60, 50}, {170, 120}};
  const std::string picture = home_ + "/stars.bmp";
  WriteBMP(picture, kWidth, kHeight, [&](int x, int y) {
    double v = 20;
    for (const Star& s : stars) v += 200 * std::exp(-((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / 8.0);
    return UInt32(v) * 0x010101u;
  });
  WindowRef image = nullptr, tools = nullptr;
  auto record = [&] { return reinterpret_cast<MyImageWindowDataStruct*>(GetWRefCon(image)); };
  auto line = [](SInt32 id) { return ControlText(FindControl(FindWindow("PhotometryWindow"), Sig("TXSP"), id)); };
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("PRI0"), "the colour picture import");
  ChooseFile(user_, picture);
  user_.Then("the picture and Image Processing show; click Measure stars", [&] {
    image = FindWindow("ImageWindow");
    tools = FindWindow("ImageControls");
    ScreenRect r;
    if (!image || !tools || !OnScreen(image, &r) || !OnScreen(tools, &r) || ModalWindow()) return false;
    return WheelToControl(tools, "ASDW") && ClickControl(tools, "ASDW");
  });
  ChooseFile(user_, home_ + "/measured.txt", true);  // the measurements' log
  user_.Then("the measurement window shows", [&] {
    WindowRef measurement = FindWindow("PhotometryWindow");
    return record()->mPhotometryShown == 1 && measurement && IsWindowVisible(measurement);
  });
  // Each click on the other star from the last, so each is seen to measure.
  const struct {
    size_t star;
    bool lastSub;
  } cases[] = {{0, false}, {1, true}, {0, true}, {1, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto c = cases[i];
    const Star s = stars[c.star];
    const std::string name = "star " + std::to_string(c.star + 1) + (c.lastSub ? ", last screen pixel" : "");
    user_.Then("point at " + name, [&, s, c] { return PointAt(image, s.x, s.y, c.lastSub ? LastSub() : 0); });
    user_.Then("the measurement window reads the pixel of " + name, [&, s] {
      char expected[64];
      snprintf(expected, sizeof expected, "CUR: X:%06.1f\tY:%06.1f", double(s.x), double(s.y));
      return line(7) == expected;
    });
    user_.Then("click " + name, [&] { return Xdotool({"click", "1"}) == 0; });
    user_.Then("it is measured, and shows under the pointer", [&, s, i, name] {
      const MyImageWindowDataStruct* r = record();
      if (std::fabs(r->mStarX - float(s.x)) > 0.5f || std::fabs(r->mStarY - float(s.y)) > 0.5f) return false;
      const Shot shot = Grab("measured-" + std::to_string(i));
      const unsigned sky = Level(ColourAt(shot, image, (stars[0].x + stars[1].x) / 2, (stars[0].y + stars[1].y) / 2));
      EXPECT_GT(Level(ColourAt(shot, image, s.x, s.y)), sky + 50) << name;
      return true;
    });
  }
  user_.Then("Close", [&] { return WheelToControl(tools, "not!") && ClickControl(tools, "not!"); });
  user_.Then("the picture closes", [&] { return !FindWindow("ImageControls") && !FindWindow("ImageWindow"); });
  Run();
}

// The magnifier of Select Pixel Areas, the sheet that manual pixel
// alignment shows over the sharpest frame of a movie being stacked, shows
// the area around the frame pixel under the pointer: its middle is the
// pixels of the picture around the pointer, three times enlarged. Also once
// the sheet has scrolled to its OK (gui.OnScreenTiny, where it is taller
// than the screen's work area).
TEST_F(UserInputTest, TheMagnifierOfSelectPixelAreasShowsTheFramePixelUnderThePointer) {
  constexpr UInt32 kWidth = 240, kHeight = 180;
  // A sky of grain, unlike from one pixel to the next.
  const std::string movie = home_ + "/grain.mov";
  WriteTest16BitMovie(movie, Test16BitFormat::kGrey16, kWidth, kHeight, 4, [](UInt32, UInt32 x, UInt32 y) {
    UInt32 h = x * 73856093u ^ y * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return UInt16(6000 + h % 50000);
  });
  WindowRef sheet = nullptr;
  ControlRef picture = nullptr;
  ChooseMenuCommand(user_, FOUR_CHAR_CODE("STAK"), "Align and Stack");
  ChooseFile(user_, movie);
  ChooseFile(user_, home_);  // the folder for the results
  user_.Then("Pixel alignment: Manual selection, with the mouse wheel", [&] {
    WindowRef w = FindWindow("StackAlign");
    int x = 0, y = 0;
    if (!w || ModalWindow() != w || !WheelToControl(w, "PIXL") || !ControlCentre(w, "PIXL", &x, &y)) return false;
    const SInt32 value = GetControl32BitValue(FindControl(w, Sig("PIXL"), 0));
    if (value == 6) return true;  // "Manual selection (multiple areas)"
    EXPECT_EQ(MoveTo(x, y), 0);
    EXPECT_EQ(Xdotool({"click", value < 6 ? "5" : "4"}), 0);
    return false;
  });
  user_.Then("OK", [&] {
    WindowRef w = FindWindow("StackAlign");
    return w && WheelToControl(w, "ok  ") && ClickControl(w, "ok  ");
  });
  user_.Then("Select Pixel Areas shows the sharpest frame", [&] {
    sheet = FindWindow("SelectPixelArea");
    ScreenRect r;
    if (!sheet || !OnScreen(sheet, &r) || ModalWindow() != sheet) return false;
    picture = FindControl(sheet, kPixelAreaImageSignature, kPixelAreaImageID);
    const TPSA* record = reinterpret_cast<const TPSA*>(GetWRefCon(sheet));
    EXPECT_EQ(record->mWidth, kWidth);
    EXPECT_EQ(record->mHeight, kHeight);
    return picture && record->mShowEnlarged;
  });
  // Frame pixels away from the border band, where the picture shows the
  // frame as the magnifier does.
  const struct {
    int x, y;
    bool lastSub, scrolled;
  } cases[] = {{120, 90, false, false}, {77, 61, true, false}, {150, 101, false, true}, {99, 70, true, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto c = cases[i];
    const std::string name = std::to_string(c.x) + ", " + std::to_string(c.y) + (c.scrolled ? ", scrolled" : "");
    if (c.scrolled)
      user_.Then("scroll to OK with the mouse wheel", [&] {
        int shown[4];
        bool bars[2];
        if (!WheelToControl(sheet, "ok  ") || !screen::ContentShown(sheet, shown, bars)) return false;
        // Where the sheet is taller than the work area, its top is now out of sight.
        if (bars[1]) {
          EXPECT_GT(shown[1], 0);
        }
        return true;
      });
    user_.Then("point at " + name, [&, c] {
      Rect b;
      GetControlBounds(picture, &b);
      return PointAt(sheet, b.left + c.x, b.top + c.y, c.lastSub ? LastSub() : 0);
    });
    user_.Then("the magnifier shows the pixels around " + name, [&, c, i, name] {
      const TPSA* record = reinterpret_cast<const TPSA*>(GetWRefCon(sheet));
      if (record->mViewCenterX != UInt32(c.x) || record->mViewCenterY != UInt32(c.y)) return false;
      screen::Settle();
      const Shot shot = Grab("magnifier-" + std::to_string(i));
      Rect b, lens;
      GetControlBounds(picture, &b);
      GetControlBounds(FindControl(sheet, Sig("ENLV"), 0), &lens);
      // The frame pixel at the middle of the lens (inset by 2, a third of
      // it across) is the first of its 3 x 3 block there.
      const int middleX = lens.left + 2 + 3 * ((lens.right - lens.left - 4) / 6);
      const int middleY = lens.top + 2 + 3 * ((lens.bottom - lens.top - 4) / 6);
      std::set<unsigned> colours;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const unsigned shown = ColourAt(shot, sheet, b.left + c.x + dx, b.top + c.y + dy);
          colours.insert(shown);
          EXPECT_EQ(Hex(ColourAt(shot, sheet, middleX + 3 * dx, middleY + 3 * dy)), Hex(shown))
              << name << ": the pixel " << dx << ", " << dy << " from it";
        }
      EXPECT_GT(colours.size(), 10u) << "the grain does not show";
      return true;
    });
  }
  user_.Then("Cancel", [&] { return WheelToControl(sheet, "not!") && ClickControl(sheet, "not!"); });
  user_.Then("the sheet closes and the run stops", [&] { return !FindWindow("SelectPixelArea") && !ModalWindow(); });
  Run();
}

// A click on the live preview, with Monitor Brightness waiting for it,
// takes the frame pixel under the pointer for the area to monitor, with the
// pointer on either screen pixel of that frame pixel's own.
TEST_F(UserInputTest, AClickOnTheLivePreviewTakesTheFramePixelUnderThePointer) {
  StartVideo();
  WindowRef preview = nullptr;
  const struct {
    int x, y;
    bool lastSub;
  } cases[] = {{100, 80, false}, {301, 203, true}, {517, 389, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto c = cases[i];
    const std::string name = std::to_string(c.x) + ", " + std::to_string(c.y);
    ChooseMenuCommand(user_, FOUR_CHAR_CODE("MOBR"), "Monitor Brightness");
    user_.Then("click the preview at " + name, [&, c] {
      preview = FindWindow("VideoWindow");
      if (record_->mPickBrightnessArea != 1 || !PointAt(preview, c.x, c.y, c.lastSub ? LastSub() : 0)) return false;
      return Xdotool({"click", "1"}) == 0;
    });
    user_.Then("the brightness is monitored around " + name, [&, c] {
      WindowRef monitor = FindWindow("PleezWaitTwo");
      ScreenRect r;
      if (!monitor || !OnScreen(monitor, &r)) return false;
      EXPECT_EQ(record_->mBrightnessAreaX, float(c.x));
      EXPECT_EQ(record_->mBrightnessAreaY, float(c.y));
      return ClickControl(monitor, "clos");
    });
    // Where the values it took go, a folder for each.
    const std::string folder = home_ + "/brightness-" + std::to_string(i);
    std::filesystem::create_directory(folder);
    ChooseFile(user_, folder + "/values.txt", true);
    user_.Then("Stop closes it", [&] { return !FindWindow("PleezWaitTwo") && !ModalWindow(); });
  }
  Run();
}

// The keys of the menus and the dialogs: Ctrl+, opens Preferences; a value
// typed there is dropped by Escape and kept by Return, each closing the
// sheet as Cancel and OK do; Ctrl+Q quits.
TEST_F(UserInputTest, CtrlCommaEscapeReturnAndCtrlQ) {
  UInt32 before = 0;
  std::string typed;
  auto openAndType = [&](const std::string& key) {
    user_.Then("Ctrl+, in the control window", [&] {
      before = record_->mDarkFrameCount;
      typed = before == 7 ? "9" : "7";
      FocusWindow(controls_);
      Keys({"ctrl+comma"});
      return true;
    });
    user_.Then("Preferences; type into Dark Frames; " + key, [&, key] {
      WindowRef sheet = SheetOf(controls_);
      ScreenRect r;
      if (!sheet || !OnScreen(sheet, &r) || WindowName(sheet) != "PrefOptions") return false;
      if (ControlText(FindControl(sheet, Sig("DKFM"), 0)) != typed) {
        if (!WheelToControl(sheet, "SHFM") || !ClickControl(sheet, "SHFM")) return false;
        screen::Settle();
        FocusWindow(sheet);
        Keys({"Tab"});
        Type(typed);
        return false;
      }
      Keys({key});
      return true;
    });
    user_.Then(key + " closes Preferences", [&] { return SheetOf(controls_) == nullptr; });
  };
  openAndType("Escape");
  user_.Then("Escape dropped the value", [&] {
    EXPECT_EQ(record_->mDarkFrameCount, before);
    return true;
  });
  openAndType("Return");
  user_.Then("Return kept the value", [&] {
    EXPECT_EQ(std::to_string(record_->mDarkFrameCount), typed);
    return true;
  });
  user_.Then("Ctrl+Q", [&] {
    FocusWindow(controls_);
    Keys({"ctrl+q"});
    return true;
  });
  user_.Then("the program quits", [] { return false; });
  EXPECT_EQ(myApplicationMain(), 0);
}

}  // namespace
