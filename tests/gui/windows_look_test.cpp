// The windows as a user sees them on the screen: every control of every nib
// window laid out inside its window with its whole text, the feature sliders
// named, radio sets showing one choice, the menus' titles and marks.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hitoolbox/NibDescription.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"
#include "tests/gui/ScreenUser.h"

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
    Rect content;
    GetWindowBounds(w, kWindowContentRgn, &content);
    const int width = content.right - content.left, height = content.bottom - content.top;
    int onScreen[4];
    ASSERT_TRUE(screen::WindowOnScreen(w, onScreen));
    EXPECT_EQ(onScreen[2], width) << "the window grew past its size to hold its controls";
    EXPECT_EQ(onScreen[3], height) << "the window grew past its size to hold its controls";
    std::ostringstream faults;
    for (ControlRef c : Controls(w)) {
      int at[4], wanted[2];
      if (!IsControlVisible(c) || !screen::WidgetLayout(c, at, wanted)) continue;
      Rect b;
      GetControlBounds(c, &b);
      ControlID id{};
      GetControlID(c, &id);
      const std::string what = Name(id.signature, id.id) + " \"" + (ControlText(c).empty() ? ControlTitle(c) : ControlText(c)) + "\"";
      if (at[0] != b.left || at[1] != b.top || at[2] != b.right - b.left || at[3] != b.bottom - b.top)
        faults << what << " laid out at " << at[0] << "," << at[1] << " " << at[2] << "x" << at[3] << " for bounds "
               << b.left << "," << b.top << " " << b.right - b.left << "x" << b.bottom - b.top << "\n";
      if (at[0] < 0 || at[1] < 0 || at[0] + at[2] > width || at[1] + at[3] > height)
        faults << what << " runs past the window's " << width << "x" << height << "\n";
      if (wanted[0] > at[2] || wanted[1] > at[3])
        faults << what << " needs " << wanted[0] << "x" << wanted[1] << " and has " << at[2] << "x" << at[3] << "\n";
    }
    EXPECT_EQ(faults.str(), "");
    Grab("92-4-" + name);
    DisposeWindow(w);
  }
}

}  // namespace
