// The application on the screen: start-up on the default simulated camera
// with the GTK backend attached, driven by synthetic X input (xdotool, which
// goes through the XTest extension) and checked on screenshots of the root
// window and in the model. Runs under its own Xvfb (1920 x 1200, 24 bits).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "records/CameraWindowData.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/coreservices/Files.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"
#include "platform/navigation/Navigation.h"
#include "tests/gui/ScreenUser.h"
#include "utilities/Alerts.h"

using namespace skyloom::ui;
namespace screen = skyloom::ui::gtk;

namespace {

using namespace skyloom::gui_test;

const ::testing::Environment* const kNothingLeftBehind =
    ::testing::AddGlobalTestEnvironment(new NothingLeftBehind);
// Set up after the check above and torn down before it: the bus has ended
// when the check looks.
const ::testing::Environment* const kSessionBus = ::testing::AddGlobalTestEnvironment(new SessionBusOfItsOwn);

// A handler in front of the control window's own that refuses two changes:
// it puts 'FLIH' (a check box) and 'FHRP' (a pop-up) back to the values they
// had and keeps the command from the application.
struct Refuser {
  WindowRef window = nullptr;
  SInt32 flipValue = 0, measureValue = 1;
  int refused = 0;
};

OSStatus RefuseFlipAndMeasurement(EventHandlerCallRef, EventRef event, void* data) {
  auto* r = static_cast<Refuser*>(data);
  HICommand cmd{};
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd) != noErr)
    return eventNotHandledErr;
  if (cmd.commandID == FOUR_CHAR_CODE("FLIH")) {
    SetControl32BitValue(FindControl(r->window, FOUR_CHAR_CODE("FLIH"), 0), r->flipValue);
  } else if (cmd.commandID == FOUR_CHAR_CODE("FHRP")) {
    SetControl32BitValue(FindControl(r->window, FOUR_CHAR_CODE("FHRP"), 0), r->measureValue);
  } else {
    return eventNotHandledErr;
  }
  ++r->refused;
  return noErr;
}

TEST_F(OnScreenTest, StartUpShowsTheWindowsAndTheUserDrivesThemWithMouseAndKeys) {
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  WindowRef controls = nullptr, preview = nullptr;
  MyCameraWindowDataStruct* record = nullptr;
  int controlsRect[4] = {0, 0, 0, 0}, previewRect[4] = {0, 0, 0, 0};
  const std::string stopTitle = Text(myGetLocalizedCFString("STOPVIDEOKEY"));
  ASSERT_FALSE(stopTitle.empty());

  // Start-up: the menu bar and the control window at its model bounds.
  user.Then("the control window shows", [&] {
    controls = FindWindow("ControlWindow");
    record = myFindCameraControlWindowDataPtr();
    int mx = 0, my = 0;
    return controls && record && IsWindowVisible(controls) && screen::WindowOnScreen(controls, controlsRect) &&
           !MenuBar().empty() && screen::MenuItemCenter(MenuBar()[0], 0, &mx, &my);
  });
  user.Then("the menu bar and the control window on the screen", [&] {
    Rect bounds;
    GetWindowBounds(controls, kWindowContentRgn, &bounds);
    EXPECT_EQ(bounds.top, 60);
    EXPECT_EQ(bounds.left, 4);
    EXPECT_EQ(bounds.right - bounds.left, 414);
    EXPECT_EQ(bounds.bottom - bounds.top, 566);
    EXPECT_EQ(controlsRect[0], 4);
    EXPECT_EQ(controlsRect[1], 60);
    EXPECT_EQ(controlsRect[2], 414);
    EXPECT_EQ(controlsRect[3], 566);
    const Shot shot = Grab("1-start-up");
    // The strip holds the menu titles: more than one colour.
    std::vector<unsigned> strip;
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 600; ++x) strip.push_back(shot.at(x, y));
    std::sort(strip.begin(), strip.end());
    EXPECT_GT(std::unique(strip.begin(), strip.end()) - strip.begin(), 2) << "the menu bar shows no text";
    // An empty point of the control window shows its backing image, in the
    // theme's window background.
    EXPECT_EQ(Hex(shot.at(4 + 2, 60 + 100)), Hex(SkyloomWindowBackground() & 0xFFFFFF));
    return true;
  });

  // Help tags are the widgets' tool tips while they are displayed.
  user.Then("help tags show as tool tips, and go when turned off", [&] {
    for (OSType signature : {FOUR_CHAR_CODE("STRT"), FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("EXPO")}) {
      ControlRef c = FindControl(controls, signature, 0);
      EXPECT_FALSE(ControlHelpText(c).empty()) << DescribeWindow(controls);
      EXPECT_EQ(screen::WidgetToolTip(c), ControlHelpText(c));
    }
    ControlRef start = FindControl(controls, FOUR_CHAR_CODE("STRT"), 0);
    EXPECT_EQ(screen::WidgetToolTip(FindControl(controls, FOUR_CHAR_CODE("FLIH"), 0)), "") << "no help text";
    const Boolean wasOn = HMAreHelpTagsDisplayed();
    EXPECT_TRUE(wasOn);
    HMSetHelpTagsDisplayed(false);
    screen::Settle();
    EXPECT_EQ(screen::WidgetToolTip(start), "");
    HMSetHelpTagsDisplayed(true);
    screen::Settle();
    EXPECT_EQ(screen::WidgetToolTip(start), ControlHelpText(start));
    HMSetHelpTagsDisplayed(wasOn);
    return true;
  });

  // A click on Start/Stop at its place on the screen starts video.
  user.Then("click Start", [&] {
    Rect b;
    GetControlBounds(FindControl(controls, FOUR_CHAR_CODE("STRT"), 0), &b);
    Click(controlsRect[0] + (b.left + b.right) / 2, controlsRect[1] + (b.top + b.bottom) / 2);
    return true;
  });
  user.Then("video runs and the preview shows", [&] {
    preview = FindWindow("VideoWindow");
    return record->mRunning == 1 && ControlTitle(FindControl(controls, FOUR_CHAR_CODE("STRT"), 0)) == stopTitle &&
           preview && IsWindowVisible(preview) && screen::WindowOnScreen(preview, previewRect);
  });
  user.Then("squares drawn into the preview's port show at their screen pixels", [&] {
    CGrafPtr port = GetWindowPort(preview);
    Rect pb;
    GetPortBounds(port, &pb);
    const int h = pb.bottom, w = pb.right;
    struct Square {
      int x, y;
      unsigned colour;
    };
    const Square squares[] = {{20, 20, 0xFF0000}, {w - 40, 20, 0x00FF00}, {20, h - 40, 0x0000FF},
                              {w - 40, h - 40, 0xFFFF00}};
    CGContextRef ctx = nullptr;
    EXPECT_EQ(CreateCGContextForPort(port, &ctx), noErr);
    for (const Square& s : squares) {
      CGContextSetRGBFillColor(ctx, (s.colour >> 16) / 255.0, ((s.colour >> 8) & 0xFF) / 255.0,
                               (s.colour & 0xFF) / 255.0, 1.0);
      CGContextFillRect(ctx, CGRectMake(s.x, h - s.y - 20, 20, 20));  // user space starts at the bottom
    }
    CGContextRelease(ctx);
    QDFlushPortBuffer(port, nullptr);
    const Shot shot = Grab("2-squares");
    for (const Square& s : squares) {
      const int sx = previewRect[0] + s.x, sy = previewRect[1] + s.y;
      for (int dy : {1, 10, 18})
        for (int dx : {1, 10, 18})
          EXPECT_EQ(Hex(shot.at(sx + dx, sy + dy)), Hex(s.colour)) << "square at " << s.x << "," << s.y;
      EXPECT_NE(Hex(shot.at(sx - 2, sy + 10)), Hex(s.colour));
      EXPECT_NE(Hex(shot.at(sx + 21, sy + 10)), Hex(s.colour));
    }
    return true;
  });
  user.Wait(2.0);
  user.Then("the live side draws the sky", [&] {
    const Shot shot = Grab("3-live");
    unsigned brightest = 0;
    std::vector<unsigned> levels;
    for (int y = previewRect[1]; y < previewRect[1] + previewRect[3]; y += 1)
      for (int x = previewRect[0]; x < previewRect[0] + previewRect[2]; x += 1) {
        const unsigned p = shot.at(x, y);
        const unsigned level = std::max({p >> 16, (p >> 8) & 0xFF, p & 0xFF});
        brightest = std::max(brightest, level);
        levels.push_back(level);
      }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    EXPECT_LT(levels[levels.size() / 2], 80u) << "the sky is not dark";
    EXPECT_GT(brightest, 200u) << "no star shows";
    return true;
  });
  // A click on an empty part of the control window brings it forward, and
  // the window hears the press as well.
  int pressesHeard = 0;
  user.Then("bring the control window forward", [&] {
    const EventTypeSpec down{kEventClassMouse, kEventMouseDown};
    EXPECT_EQ(InstallWindowEventHandler(
                  controls,
                  [](EventHandlerCallRef, EventRef, void* heard) -> OSStatus {
                    ++*static_cast<int*>(heard);
                    return eventNotHandledErr;
                  },
                  1, &down, &pressesHeard, nullptr),
              noErr);
    Click(controlsRect[0] + 2, controlsRect[1] + controlsRect[3] - 6);
    return true;
  });
  user.Then("the control window is in front", [&] { return FrontNonFloatingWindow() == controls; });
  user.Then("the press that brought it forward reached it", [&] { return pressesHeard == 1; });
  // The histogram pop-up stepped to its next item with the mouse wheel.
  user.Then("turn the histogram on", [&] {
    Rect b;
    GetControlBounds(FindControl(controls, FOUR_CHAR_CODE("HIOF"), 0), &b);
    EXPECT_EQ(Xdotool({"mousemove", std::to_string(controlsRect[0] + (b.left + b.right) / 2),
                       std::to_string(controlsRect[1] + (b.top + b.bottom) / 2)}), 0);
    EXPECT_EQ(Xdotool({"click", "5"}), 0);
    return true;
  });
  user.Then("the histogram is on", [&] {
    return record->mHistogramOption != 0 && GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("HIOF"), 0)) == 2;
  });
  user.Wait(0.5);
  user.Then("the histogram shows while frames arrive", [&] {
    const Shot shot = Grab("4-histogram");
    // The histogram's plot (its area inset by 3) is white where no curve runs.
    Rect hist;
    GetControlBounds(FindControl(controls, FOUR_CHAR_CODE("HIST"), 0), &hist);
    const int px = controlsRect[0] + hist.right - 8, py = controlsRect[1] + hist.top + 5;
    EXPECT_EQ(Hex(shot.at(px, py)), Hex(0xFFFFFF));
    EXPECT_EQ(Hex(shot.at(px - 20, py + 10)), Hex(0xFFFFFF));
    return true;
  });

  // Clicks that a handler refuses: the widgets show what the model kept.
  Refuser refuser;
  EventHandlerRef refuserRef = nullptr;
  user.Then("a handler refuses Flip Horizontal and the measurement choice", [&] {
    refuser.window = controls;
    refuser.flipValue = GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("FLIH"), 0));
    refuser.measureValue = GetControl32BitValue(FindControl(controls, FOUR_CHAR_CODE("FHRP"), 0));
    const EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
    EXPECT_EQ(InstallWindowEventHandler(controls, NewEventHandlerUPP(RefuseFlipAndMeasurement), 1, &commandEvent, &refuser,
                                        &refuserRef),
              noErr);
    return true;
  });
  struct RefusedClick {
    OSType signature;
    const char* button;  // xdotool: 1 clicks, 5 steps a pop-up to its next item
    SInt32 Refuser::*kept;
    int refusals;  // the handler's count once this one is refused
  };
  for (const RefusedClick& click : {RefusedClick{FOUR_CHAR_CODE("FLIH"), "1", &Refuser::flipValue, 1},
                                    RefusedClick{FOUR_CHAR_CODE("FHRP"), "5", &Refuser::measureValue, 2}}) {
    const std::string name = click.signature == FOUR_CHAR_CODE("FLIH") ? "Flip Horizontal" : "the measurement";
    user.Then("click " + name, [&, click] {
      ControlRef c = FindControl(controls, click.signature, 0);
      EXPECT_TRUE(IsControlEnabled(c) && IsControlVisible(c)) << DescribeWindow(controls);
      Rect b;
      GetControlBounds(c, &b);
      EXPECT_EQ(Xdotool({"mousemove", std::to_string(controlsRect[0] + (b.left + b.right) / 2),
                         std::to_string(controlsRect[1] + (b.top + b.bottom) / 2)}), 0);
      EXPECT_EQ(Xdotool({"click", click.button}), 0);
      return true;
    });
    user.Then(name + " is refused and its widget shows the model's value", [&, click] {
      if (refuser.refused < click.refusals) return false;
      screen::Settle();
      ControlRef c = FindControl(controls, click.signature, 0);
      const SInt32 kept = refuser.*click.kept;
      SInt32 shown = -1;
      EXPECT_TRUE(screen::WidgetValue(c, &shown));
      EXPECT_EQ(GetControl32BitValue(c), kept);
      EXPECT_EQ(shown, kept) << "the widget keeps a state the model did not take";
      return true;
    });
  }
  user.Then("the refused changes never reached the application", [&] {
    EXPECT_EQ(record->mFlipHorizontal, 0);
    EXPECT_EQ(record->mFWHMOn, 0);
    RemoveEventHandler(refuserRef);
    return true;
  });

  // Save Camera Settings... chosen with the mouse from the menus.
  user.Then("open the menus to Save Camera Settings", ChooseFromMenus(FOUR_CHAR_CODE("CRST")));
  WindowRef sheet = nullptr;
  user.Then("the name sheet shows", [&] {
    sheet = FindWindow("GetCamSetName");
    return sheet && SheetOf(controls) == sheet && IsWindowVisible(sheet);
  });
  user.Then("click the name field and type", [&] {
    int r[4];
    if (!screen::WindowOnScreen(sheet, r)) return false;
    Rect b;
    GetControlBounds(FindControl(sheet, FOUR_CHAR_CODE("NAME"), 0), &b);
    Click(r[0] + (b.left + b.right) / 2, r[1] + (b.top + b.bottom) / 2);
    screen::Settle();
    EXPECT_EQ(Xdotool({"type", "--delay", "30", "M42 b"}), 0);
    return true;
  });
  user.Then("the keys arrive as the field's text", [&] {
    return ControlText(FindControl(sheet, FOUR_CHAR_CODE("NAME"), 0)) == "M42 b";
  });
  user.Then("Escape", [&] {
    EXPECT_EQ(Xdotool({"key", "Escape"}), 0);
    return true;
  });
  user.Then("Escape cancels the sheet", [&] { return SheetOf(controls) == nullptr && !FindWindow("GetCamSetName"); });

  // The preview dragged larger than its image is held to the image's size.
  user.Then("size the preview beyond its image", [&] {
    const unsigned long xid = screen::WindowXID(preview);
    EXPECT_NE(xid, 0u);
    EXPECT_EQ(Xdotool({"windowsize", std::to_string(xid), "1800", "1150"}), 0);
    return true;
  });
  user.Wait(1.0);
  user.Then("the preview keeps its image's size", [&] {
    screen::Settle();
    Rect b;
    GetWindowBounds(preview, kWindowContentRgn, &b);
    EXPECT_LE(b.right - b.left, SInt32(record->mWidth));
    EXPECT_LE(b.bottom - b.top, SInt32(record->mHeight));
    EXPECT_LT(b.right - b.left, 1800);
    int r[4];
    EXPECT_TRUE(screen::WindowOnScreen(preview, r));
    EXPECT_EQ(r[2], b.right - b.left);
    EXPECT_EQ(r[3], b.bottom - b.top);
    return true;
  });

  // The control window's close box closes the camera.
  user.Then("close the control window", [&] {
    screen::RequestClose(controls);
    return true;
  });
  user.Then("the camera is closed", [&] {
    return myFindCameraControlWindowDataPtr() == nullptr && !FindWindow("ControlWindow") &&
           IsMenuItemEnabled(GetMenuRef(2), 1);
  });
  user.Then("last look", [&] {
    Grab("5-closed");
    return true;
  });

  EXPECT_EQ(myApplicationMain(), 0);
  EXPECT_TRUE(user.Finished());
  SetUserAgent(backend);
}

// A file dialog shows as GTK's chooser instead of its model window, and
// Escape there cancels the dialog through the model.
TEST_F(OnScreenTest, FileDialogsShowAsGtksChooser) {
  NavDialogCreationOptions options;
  ASSERT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
  NavDialogRef dialog = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&options, nullptr, nullptr, nullptr, nullptr, nullptr, &dialog), noErr);
  WindowRef window = NavDialogGetWindow(dialog);
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  user.Then("the chooser shows and Escape is pressed there", [&] {
    int r[4];
    if (!screen::FileChooserOnScreen(window, r)) return false;
    int mirror[4];
    EXPECT_FALSE(screen::WindowOnScreen(window, mirror)) << "the model's window shows too";
    screen::Settle();
    // Keys go to the window under the pointer, which has the input focus
    // (a window manager's part, done by hand on the bare server).
    EXPECT_EQ(Xdotool({"mousemove", std::to_string(r[0] + r[2] / 2), std::to_string(r[1] + 10)}), 0);
    EXPECT_EQ(Xdotool({"search", "--onlyvisible", "--name", "Choose a File", "windowfocus", "--sync"}), 0);
    screen::Settle();
    EXPECT_EQ(Xdotool({"key", "Escape"}), 0);
    return true;
  });
  EXPECT_EQ(NavDialogRun(dialog), noErr);
  SetUserAgent(backend);
  EXPECT_TRUE(user.Finished());
  EXPECT_EQ(NavDialogGetUserAction(dialog), kNavUserActionCancel);
  NavReplyRecord reply;
  ASSERT_EQ(NavDialogGetReply(dialog, &reply), noErr);
  EXPECT_FALSE(reply.validRecord);
  NavDisposeReply(&reply);
  NavDialogDispose(dialog);
}

// Picking a file in GTK's chooser and pressing its accept button answers the
// file dialog through the model: the reply names that file.
TEST_F(OnScreenTest, AFileChosenInGtksChooserIsTheDialogsReply) {
  const std::string file = home_ + "/frames 1.mov";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  NavDialogCreationOptions options;
  ASSERT_EQ(NavGetDefaultDialogCreationOptions(&options), noErr);
  NavDialogRef dialog = nullptr;
  ASSERT_EQ(NavCreateChooseFileDialog(&options, nullptr, nullptr, nullptr, nullptr, nullptr, &dialog), noErr);
  WindowRef window = NavDialogGetWindow(dialog);
  ScreenUser user;
  UserAgent* backend = GetUserAgent();
  SetUserAgent(&user);
  user.Then("the chooser shows and the file is picked", [&] {
        int r[4];
        if (!screen::FileChooserOnScreen(window, r)) return false;
        return screen::PickInFileChooser(window, file);
      })
      .Then("the chooser has loaded the folder and selected the file; accept", [&] {
        screen::Settle();
        if (screen::FileChooserSelection(window) != std::vector<std::string>{file}) return false;
        return screen::AnswerFileChooser(window, true);
      });
  EXPECT_EQ(NavDialogRun(dialog), noErr);
  SetUserAgent(backend);
  EXPECT_TRUE(user.Finished());
  EXPECT_EQ(NavDialogGetUserAction(dialog), kNavUserActionChoose);
  NavReplyRecord reply;
  ASSERT_EQ(NavDialogGetReply(dialog, &reply), noErr);
  ASSERT_TRUE(reply.validRecord);
  long n = 0;
  ASSERT_EQ(AECountItems(&reply.selection, &n), noErr);
  ASSERT_EQ(n, 1);
  FSRef ref;
  DescType type = 0;
  Size size = 0;
  ASSERT_EQ(AEGetNthPtr(&reply.selection, 1, typeFSRef, nullptr, &type, &ref, sizeof ref, &size), noErr);
  UInt8 path[1024] = {};
  ASSERT_EQ(FSRefMakePath(&ref, path, sizeof path), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(path)), file);
  NavDisposeReply(&reply);
  NavDialogDispose(dialog);
}

}  // namespace
