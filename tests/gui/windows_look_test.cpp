// The windows as a user sees them on the screen: every control of every nib
// window laid out inside its window with its whole text, the feature sliders
// named, radio sets showing one choice, the menus' titles and marks.
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "media/RGB48Files.h"
#include "platform/hitoolbox/NibDescription.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"
#include "stacking/FieldRotation.h"
#include "tests/gui/ScreenUser.h"
#include "tests/support/Movie16Fixture.h"

using namespace skyloom::ui;
namespace screen = skyloom::ui::gtk;

namespace {

using namespace skyloom::gui_test;

std::string Name(OSType signature, SInt32 id) {
  std::string s = "'";
  for (int shift = 24; shift >= 0; shift -= 8) s += char(signature >> shift);
  return s + "' " + std::to_string(id);
}

std::vector<std::string> NibWindowNames() {
  NibDescription nib;
  std::string error;
  EXPECT_TRUE(LoadNibDescriptionFolder(ResourceDirectory() + "/ORX_DCAM.nib", nib, error)) << error;
  std::vector<std::string> names;
  for (const auto& [name, w] : nib.windows) names.push_back(name);
  return names;
}

WindowRef MakeWindow(const std::string& name) {
  IBNibRef nib = nullptr;
  EXPECT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
  WindowRef w = nullptr;
  CFStringRef n = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
  EXPECT_EQ(CreateWindowFromNib(nib, n, &w), noErr) << name;
  CFRelease(n);
  DisposeNibReference(nib);
  return w;
}

// What of the window's layout a user would find wrong: a control's widget
// away from its bounds (over another), past the window's edge, or without
// room for all of its text. Empty when all is well.
std::string LayoutFaults(WindowRef w) {
  Rect content;
  GetWindowBounds(w, kWindowContentRgn, &content);
  const int width = content.right - content.left, height = content.bottom - content.top;
  std::ostringstream faults;
  int onScreen[4];
  if (!screen::WindowOnScreen(w, onScreen)) return "the window is not on the screen";
  if (onScreen[2] != width || onScreen[3] != height) faults << "the window grew to hold its controls\n";
  for (ControlRef c : Controls(w)) {
    int at[4], wanted[2];
    if (!IsControlVisible(c) || !screen::WidgetLayout(c, at, wanted)) continue;
    Rect b;
    GetControlBounds(c, &b);
    ControlID id{};
    GetControlID(c, &id);
    const std::string what =
        Name(id.signature, id.id) + " \"" + (ControlText(c).empty() ? ControlTitle(c) : ControlText(c)) + "\"";
    if (at[0] != b.left || at[1] != b.top || at[2] != b.right - b.left || at[3] != b.bottom - b.top)
      faults << what << " laid out at " << at[0] << "," << at[1] << " " << at[2] << "x" << at[3] << " for bounds "
             << b.left << "," << b.top << " " << b.right - b.left << "x" << b.bottom - b.top << "\n";
    if (at[0] < 0 || at[1] < 0 || at[0] + at[2] > width || at[1] + at[3] > height)
      faults << what << " runs past the window's " << width << "x" << height << "\n";
    if (wanted[0] > at[2] || wanted[1] > at[3])
      faults << what << " needs " << wanted[0] << "x" << wanted[1] << " and has " << at[2] << "x" << at[3] << "\n";
  }
  return faults.str();
}

using WindowsLookTest = OnScreenTest;

// Every window of the nib once on the screen: each control's widget sits
// at its bounds inside the window and has room for all of its text.
TEST_F(WindowsLookTest, EveryControlOfEveryNibWindowShowsWholeInsideItsWindow) {
  for (const std::string& name : NibWindowNames()) {
    SCOPED_TRACE(name);
    WindowRef w = MakeWindow(name);
    ASSERT_NE(w, nullptr);
    ShowWindow(w);
    screen::Settle();
    EXPECT_EQ(LayoutFaults(w), "");
    Grab("92-4-" + name);
    DisposeWindow(w);
  }
}

// The user opens the menus and chooses the item carrying the command, all
// with the mouse.
void ChooseCommand(ScreenUser& user, MenuCommand command) {
  user.Then("choose the menu item", ChooseFromMenus(command));
}

// A click at a point of a window's content.
void ClickIn(WindowRef w, int x, int y) {
  int r[4];
  ASSERT_TRUE(screen::WindowOnScreen(w, r));
  Click(r[0] + x, r[1] + y);
}

class StarMarkingTest : public OnScreenTest {
 protected:
  void SetUp() override {
    OnScreenTest::SetUp();
    if (HasFatalFailure()) return;
    movie_ = home_ + "/turning.mov";
    WriteTest16BitMovie(movie_, Test16BitFormat::kGrey16, kWidth, kHeight, 4,
                        [](UInt32 k, UInt32 x, UInt32 y) { return Sky(StarsOf(k), x, y); });
  }
  static constexpr UInt32 kWidth = 240, kHeight = 180;
  struct Star {
    double x, y;
  };
  // Two bright stars that turn about the frame's centre by 2 degrees a frame.
  static std::vector<Star> StarsOf(UInt32 frame) {
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0, a = 2.0 * frame * M_PI / 180;
    std::vector<Star> out;
    for (Star s : {Star{60, 50}, Star{170, 120}}) {
      const double X = s.x - cx, Y = s.y - cy;
      out.push_back({cx + X * std::cos(a) + Y * std::sin(a), cy - X * std::sin(a) + Y * std::cos(a)});
    }
    return out;
  }
  static UInt16 Sky(const std::vector<Star>& stars, UInt32 x, UInt32 y) {
    double v = 600;
    for (const Star& s : stars) v += 60000 * std::exp(-((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / (2 * 2.0 * 2.0));
    return UInt16(std::min(65535.0, v));
  }
  // The picture of the frame shows in the window's image area: the stars
  // bright, the sky between them dark.
  static void ExpectPicture(const Shot& shot, WindowRef w, const std::vector<Star>& stars, const std::string& what) {
    int r[4];
    ASSERT_TRUE(screen::WindowOnScreen(w, r));
    Rect area;
    GetControlBounds(FindControl(w, FOUR_CHAR_CODE("SCUM"), 0), &area);
    auto level = [&](double x, double y) {
      const unsigned p = shot.at(r[0] + area.left + int(std::lround(x)), r[1] + area.top + int(std::lround(y)));
      return std::max({p >> 16, (p >> 8) & 0xFF, p & 0xFF});
    };
    for (const Star& s : stars) EXPECT_GT(level(s.x, s.y), 200u) << what << ": no star at " << s.x << "," << s.y;
    for (const Star& dark : {Star{20, 20}, Star{kWidth / 2.0, kHeight - 20.0}, Star{kWidth - 30.0, 30}})
      EXPECT_LT(level(dark.x, dark.y), 40u) << what << ": no dark sky at " << dark.x << "," << dark.y;
  }
  std::string movie_;
};

// Field rotation from the Process menu: the window shows the first frame as
// it opens, its two radio buttons show one choice, "Last Frame" shows the
// last frame, and with two stars marked on each OK is there to be pressed.
TEST_F(StarMarkingTest, FieldRotationFromFirstFrameToLastAndOK) {
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  WindowRef window = nullptr;
  auto rec = [&] { return reinterpret_cast<MyFieldRotationDataStruct*>(GetWRefCon(window)); };
  auto control = [&](const char (&sig)[5]) { return FindControl(window, FOUR_CHAR_CODE(sig), 0); };
  auto shown = [&](ControlRef c) {
    SInt32 v = -1;
    EXPECT_TRUE(screen::WidgetValue(c, &v));
    return v;
  };
  user.Then("start-up", [&] { return FindWindow("ControlWindow") && !MenuBar().empty(); });
  ChooseCommand(user, FOUR_CHAR_CODE("FRMO"));
  AnswerChooser(user, "Select Movie to Field Rotate", movie_);
  user.Then("the marking window shows the first frame as it opens", [&] {
    window = FindWindow("FieldRotationAdjust");
    int r[4];
    if (!window || !screen::WindowOnScreen(window, r)) return false;
    ExpectPicture(Grab("92-14-field-rotation-opens"), window, StarsOf(0), "first frame");
    EXPECT_EQ(shown(control("FIRS")), 1);
    EXPECT_EQ(shown(control("LAST")), 0) << "both radio buttons show as chosen";
    EXPECT_FALSE(IsControlEnabled(control("ok  ")));
    // Return does not get past the disabled OK.
    EXPECT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(screen::WindowXID(window))}), 0);
    EXPECT_EQ(Xdotool({"key", "Return"}), 0);
    return true;
  });
  user.Wait(0.5);
  user.Then("the window stays up, nothing accepted", [&] {
    screen::Settle();
    EXPECT_EQ(FindWindow("FieldRotationAdjust"), window);
    EXPECT_EQ(rec()->accepted, 0);
    return true;
  });
  // The user clicks near each star of the shown frame (a pixel off, as a
  // hand does); each click marks one.
  auto markStars = [&](UInt32 shownFrame, UInt32 movieFrame, int off) {
    for (int i = 0; i < 2; ++i)
      user.Then("mark star " + std::to_string(i + 1) + " on frame " + std::to_string(movieFrame), [&, i, movieFrame, off] {
            Rect area;
            GetControlBounds(control("SCUM"), &area);
            const Star s = StarsOf(movieFrame)[size_t(i)];
            ClickIn(window, area.left + int(s.x) + off, area.top + int(s.y) - off);
            return true;
          })
          .Then("it is marked", [&, i, shownFrame] { return rec()->marked[shownFrame] == UInt32(i + 1); });
  };
  markStars(0, 0, 1);
  user.Then("click Last Frame", [&] {
    Rect b;
    GetControlBounds(control("LAST"), &b);
    ClickIn(window, b.left + 8, (b.top + b.bottom) / 2);
    return true;
  });
  user.Then("the last frame shows, with its radio button alone chosen", [&] {
    if (rec()->shownFrame != 1) return false;
    screen::Settle();
    EXPECT_EQ(GetControl32BitValue(control("FIRS")), 0);
    EXPECT_EQ(shown(control("FIRS")), 0);
    EXPECT_EQ(shown(control("LAST")), 1);
    ExpectPicture(Grab("92-13-last-frame"), window, StarsOf(3), "last frame");
    return true;
  });
  markStars(1, 3, -1);
  user.Then("OK is enabled, and OK and Cancel lie inside the window", [&] {
    screen::Settle();
    Grab("92-13-ok-enabled");
    EXPECT_TRUE(IsControlEnabled(control("ok  ")));
    Rect content;
    GetWindowBounds(window, kWindowContentRgn, &content);
    for (ControlRef c : {control("ok  "), control("not!")}) {
      int at[4] = {0, 0, 10000, 10000}, wanted[2];
      EXPECT_TRUE(screen::WidgetLayout(c, at, wanted));
      EXPECT_LE(at[1] + at[3], content.bottom - content.top);
      EXPECT_LE(at[0] + at[2], content.right - content.left);
    }
    Rect b;
    GetControlBounds(control("ok  "), &b);
    ClickIn(window, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
    return true;
  });
  AnswerChooser(user, "Save Field Rotated movie as:", home_ + "/FIELDROT_turning.mov");
  user.Then("the de-rotated movie is written", [&] {
    return !FindWindow("FieldRotationAdjust") && !ModalWindow() &&
           std::filesystem::exists(home_ + "/FIELDROT_turning.mov");
  });
  EXPECT_EQ(myApplicationMain(), 0);
  EXPECT_TRUE(user.Finished());
  SetUserAgent(backend);
}

// The other star-marking windows show their picture as they open: the
// variable-star and astrometry windows over a movie's first frame, the
// automatic photometry window over a picture. Then the picture opened as an
// image: its control window's two radio buttons show one choice.
TEST_F(StarMarkingTest, TheStarMarkingWindowsShowThePictureAsTheyOpen) {
  // The movie's first frame as a 16-bit colour picture.
  const std::string picture = home_ + "/stars.tif";
  {
    std::vector<UInt16> rgb(size_t(kWidth) * kHeight * 3);
    for (UInt32 y = 0; y < kHeight; ++y)
      for (UInt32 x = 0; x < kWidth; ++x)
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kWidth + x) * 3 + c] = Sky(StarsOf(0), x, y);
    std::fclose(std::fopen(picture.c_str(), "w"));
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(picture.c_str()), &ref, nullptr), noErr);
    ASSERT_EQ(myRGB48ToFileFSRef(ref, FOUR_CHAR_CODE("TIFF"), rgb.data(), kWidth, kHeight, 1), noErr);
  }
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  user.Then("start-up", [&] { return FindWindow("ControlWindow") && !MenuBar().empty(); });
  struct Marking {
    MenuCommand command;
    const char* prompt;
    bool movie;
    const char* window;
  };
  for (const Marking& m : {Marking{FOUR_CHAR_CODE("BMRP"), "Select Movie to perform PhotoMetric Analysis on:", true,
                                   "BatchPhotometry"},
                           Marking{FOUR_CHAR_CODE("BAST"), "Select Movie to perform Astrometric Analysis on:", true,
                                   "BatchAstrometry"},
                           Marking{FOUR_CHAR_CODE("AMSP"), "Select Image To Auto Analyze:", false, "AutoPhotom"}}) {
    ChooseCommand(user, m.command);
    AnswerChooser(user, m.prompt, m.movie ? movie_ : picture);
    if (!m.movie)
      user.Then("luminance, the channel offered", [&] {
        WindowRef channel = FindWindow("SelectColorChannel");
        int r[4];
        if (!channel || !screen::WindowOnScreen(channel, r)) return false;
        Rect b;
        GetControlBounds(FindControl(channel, FOUR_CHAR_CODE("ok  "), 0), &b);
        ClickIn(channel, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
        return true;
      });
    const std::string name = m.window;
    user.Then(name + " shows the picture as it opens", [&, name] {
      WindowRef w = FindWindow(name);
      int r[4];
      if (!w || !screen::WindowOnScreen(w, r)) return false;
      ExpectPicture(Grab("92-14-" + name + "-opens"), w, StarsOf(0), name);
      return true;
    });
    // Cancel, clicked again while the window is still up a few seconds on: a
    // window just shown may still be settling where the first click lands.
    auto clicks = std::make_shared<int>(0);
    auto lastClick = std::make_shared<std::chrono::steady_clock::time_point>();
    user.Then(name + " is cancelled", [&, name, clicks, lastClick] {
      WindowRef w = FindWindow(name);
      if (!w && !ModalWindow()) return true;
      if (w && (*clicks == 0 || std::chrono::steady_clock::now() - *lastClick > std::chrono::seconds(3))) {
        screen::Settle();
        Rect b;
        GetControlBounds(FindControl(w, FOUR_CHAR_CODE("not!"), 0), &b);
        ClickIn(w, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
        ++*clicks;
        *lastClick = std::chrono::steady_clock::now();
      }
      return false;
    });
  }
  ChooseCommand(user, FOUR_CHAR_CODE("PRI0"));
  AnswerChooser(user, "Select Image:", picture);
  WindowRef controls = nullptr;
  SInt32 colourBefore = -1;
  auto shown = [&](const char (&sig)[5]) {
    SInt32 v = -1;
    EXPECT_TRUE(screen::WidgetValue(FindControl(controls, FOUR_CHAR_CODE(sig), 0), &v));
    return v;
  };
  user.Then("the image's controls show one of their radio buttons chosen", [&] {
    controls = FindWindow("ImageControls");
    int r[4];
    if (!controls || !screen::WindowOnScreen(controls, r)) return false;
    screen::Settle();
    Grab("92-6-image-controls");
    EXPECT_EQ(shown("CRGB") + shown("CLUM"), 1) << "both radio buttons show as chosen";
    EXPECT_EQ(shown("CLUM"), GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CLUM"), 0)));
    colourBefore = GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CRGB"), 0));
    Rect b;
    GetControlBounds(FindControl(controls, colourBefore ? FOUR_CHAR_CODE("CLUM") : FOUR_CHAR_CODE("CRGB"), 0), &b);
    ClickIn(controls, b.left + 8, (b.top + b.bottom) / 2);
    return true;
  });
  user.Then("the other one is chosen alone", [&] {
    if (GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CRGB"), 0)) == colourBefore) return false;
    screen::Settle();
    EXPECT_EQ(shown("CRGB") + shown("CLUM"), 1);
    EXPECT_EQ(shown("CRGB"), GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CRGB"), 0)));
    EXPECT_EQ(GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CRGB"), 0)) +
                  GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("CLUM"), 0)),
              1);
    return true;
  });
  EXPECT_EQ(myApplicationMain(), 0);
  EXPECT_TRUE(user.Finished());
  SetUserAgent(backend);
}

// The control window of a running camera: each feature slider shows its
// name, every control fits; the menus show a check box only where an item
// carries a mark, and the Process menu shows what its commands do.
TEST_F(WindowsLookTest, TheControlWindowNamesItsSlidersAndTheMenusShowOnlyTheirMarks) {
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  WindowRef controls = nullptr;
  user.Then("start-up", [&] {
    controls = FindWindow("ControlWindow");
    int r[4];
    return controls && screen::WindowOnScreen(controls, r) && !MenuBar().empty();
  });
  user.Then("click Start", [&] {
    Rect b;
    GetControlBounds(FindControl(controls, FOUR_CHAR_CODE("STRT"), 0), &b);
    ClickIn(controls, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
    return true;
  });
  user.Then("the seven sliders show their names, and every control fits", [&] {
    WindowRef preview = FindWindow("VideoWindow");
    if (!preview || !IsWindowVisible(preview)) return false;
    SelectWindow(controls);
    screen::Settle();
    const Shot shot = Grab("92-2-named-sliders");
    int r[4];
    EXPECT_TRUE(screen::WindowOnScreen(controls, r));
    const std::pair<const char*, const char*> kSliders[] = {
        {"EXPO", "Exposure"},   {"GAIN", "Gain"},         {"BRIT", "Brightness"}, {"GAMA", "Gamma"},
        {"SAT_", "Saturation"}, {"UorB", "Blue Balance"}, {"VorR", "Red Balance"}};
    for (const auto& [sig, name] : kSliders) {
      const OSType signature = OSType(UInt8(sig[0])) << 24 | OSType(UInt8(sig[1])) << 16 |
                               OSType(UInt8(sig[2])) << 8 | UInt8(sig[3]);
      Rect slider;
      GetControlBounds(FindControl(controls, signature, 0), &slider);
      // The name: the text on the slider's row, left of it.
      ControlRef label = nullptr;
      for (ControlRef c : Controls(controls)) {
        Rect b;
        GetControlBounds(c, &b);
        if (ControlKindOf(c) == kControlKindStaticText && b.right <= slider.left && b.bottom > slider.top &&
            b.top < slider.bottom)
          label = c;
      }
      if (!label) {
        ADD_FAILURE() << sig << " has no name";
        continue;
      }
      EXPECT_EQ(ControlTitle(label), name) << sig;
      int at[4], wanted[2];
      EXPECT_TRUE(screen::WidgetLayout(label, at, wanted)) << sig;
      // Its text is drawn: dark pixels on the window's light grey.
      int ink = 0;
      for (int y = at[1]; y < at[1] + at[3]; ++y)
        for (int x = at[0]; x < at[0] + at[2]; ++x) ink += (shot.at(r[0] + x, r[1] + y) & 0xFF) < 0x80;
      EXPECT_GT(ink, 10) << sig << ": no text shows";
    }
    EXPECT_EQ(LayoutFaults(controls), "");
    return true;
  });
  struct Shown {
    std::string text;
    bool checkBox = false;
  };
  auto item = [](MenuRef m, MenuItemIndex i) {
    Shown s;
    EXPECT_TRUE(screen::MenuItemShown(m, i, &s.text, &s.checkBox)) << MenuTitle(m) << " " << i;
    return s;
  };
  auto index = [](MenuRef m, MenuCommand command) {
    MenuItemIndex found = 0;
    GetIndMenuItemWithCommandID(m, command, 1, nullptr, &found);
    return found;
  };
  user.Then("About and Quit show no check box; the zoom in use shows its mark", [&] {
    MenuRef app = GetMenuRef(1), camera = GetMenuRef(2);
    for (MenuCommand c : {MenuCommand(FOUR_CHAR_CODE("abou")), MenuCommand(FOUR_CHAR_CODE("quit"))})
      EXPECT_FALSE(item(app, index(app, c)).checkBox) << item(app, index(app, c)).text;
    EXPECT_TRUE(item(camera, index(camera, FOUR_CHAR_CODE("4XZM"))).checkBox);
    EXPECT_FALSE(item(camera, index(camera, FOUR_CHAR_CODE("5XZM"))).checkBox);
    return true;
  });
  ChooseCommand(user, FOUR_CHAR_CODE("5XZM"));
  user.Then("the mark moves to Zoom 2x", [&] {
    MenuRef camera = GetMenuRef(2);
    if (!item(camera, index(camera, FOUR_CHAR_CODE("5XZM"))).checkBox) return false;
    EXPECT_FALSE(item(camera, index(camera, FOUR_CHAR_CODE("4XZM"))).checkBox);
    return true;
  });
  user.Then("open the Process menu", [&] {
    int x = 0, y = 0;
    if (!screen::MenuItemCenter(GetMenuRef(3), 0, &x, &y)) return false;
    Click(x, y);
    return true;
  });
  user.Then("each item shows what its command does, none a check box", [&] {
    int x = 0, y = 0;
    MenuRef process = GetMenuRef(3);
    if (!screen::MenuItemCenter(process, 1, &x, &y) || y < 0) return false;
    Grab("92-3-process-menu");
    int commands = 0;
    for (MenuItemIndex i = 1; i <= CountMenuItems(process); ++i) {
      MenuCommand c = 0;
      GetMenuItemCommandID(process, i, &c);
      if (c == 0) continue;
      ++commands;
      const Shown s = item(process, i);
      EXPECT_EQ(s.text, MenuItemText(process, i));
      EXPECT_FALSE(s.checkBox) << s.text;
    }
    EXPECT_EQ(commands, 17);
    EXPECT_EQ(Xdotool({"key", "Escape"}), 0);
    return true;
  });
  EXPECT_EQ(myApplicationMain(), 0);
  EXPECT_TRUE(user.Finished());
  SetUserAgent(backend);
}

}  // namespace
