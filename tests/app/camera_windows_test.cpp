// The camera's windows as a new user meets them: the application started as
// `main` starts it with no preferences stored, on a simulated camera, and
// worked through the UI model's scripted user. Frames come from the camera's
// stepped clock (the FireWire bus cycles) while a step of the script waits
// for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraMenus.h"
#include "app/CameraOpening.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/PrefsFixture.h"
#include "tests/support/AppJourney.h"

namespace ui = skyloom::ui;

namespace {

template <typename T>
T Shared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

class CameraWindows : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomRemoveAllAEHandlers();
  }
  void TearDown() override {
    skyloom::test::CloseCameraWindowsLeftOpen();
    SkyloomFireWireBusSetStepped(false);
    PrefsTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  // The rig's only camera, on the stepped clock: no frame comes unless the
  // test sends it.
  void SteppedRig(const SimCameraPersonality& p) {
    Rig({p});
    Camera().Stream().SetClock(SimClock::Stepped);
    SkyloomFireWireBusSetStepped(true);
  }

  // Start-up to quit with the script of user_; the application's result.
  int RunApplication() { return skyloom::test::RunApplicationScripted(user_, &stderr_); }

  static void WaitForDelivery() { skyloom::test::WaitForDelivery(); }
  // Bus cycles, then the application's timers.
  static void Cycles(UInt32 n) {
    SkyloomFireWireBusStepCycles(n);
    WaitForDelivery();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, false);
  }
  void Frames(int n) {
    for (int i = 0; i < n; i++) Cycles(Camera().Stream().CyclesPerFrame());
  }

  static MyCameraWindowDataStruct* Record() { return myFindCameraControlWindowDataPtr(); }
  static ControlRef Button(OSType signature, SInt32 id = 0) {
    return ui::FindControl(ui::FindWindow("ControlWindow"), signature, id);
  }
  static std::string Text(OSType signature, SInt32 id) { return ui::ControlText(Button(signature, id)); }
  static std::string PopUpText(OSType signature) {
    ControlRef c = Button(signature);
    return ui::MenuItemText(GetControlPopupMenuHandle(c), GetControl32BitValue(c));
  }

  ui::ScriptedUser user_;
  std::string stderr_;
};

// "RA/Dec Guide Rates..." follows an object from the frame's centre. Where
// none is to be found the run waits for one, its window up, until the user
// stops it; it then ends quietly, with no track to write.
TEST_F(CameraWindows, TheMotionRecordWaitsForAnObjectUntilTheUserStops) {
  SteppedRig(SimDefaultColourPersonality());
  SimSceneSettings clouded = SimStillSky();  // no star to follow
  clouded.starsPerMegapixel = 0;
  clouded.guideStarFlux = 0;
  Camera().Stream().SetScene(clouded);
  MyCameraWindowDataStruct* r = nullptr;
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .ChooseMenuCommand(FOUR_CHAR_CODE("RADE"))
      .Do([&] {
        r = Record();
        ASSERT_NE(r, nullptr);
        ASSERT_NE(ui::FindWindow("PleezWait"), nullptr);
        Frames(12);
      })
      .Do([&] {
        // Twice the frames that end a run whose object was lost.
        EXPECT_NE(ui::FindWindow("PleezWait"), nullptr);
        EXPECT_EQ(Shared(r->mPleezWaitActive), 1);
        EXPECT_EQ(Shared(r->mTrackSampleCount), 0u);
      })
      .Click(FOUR_CHAR_CODE("clos"), 0, "PleezWait")
      .Do([&] {
        EXPECT_EQ(ui::FindWindow("PleezWait"), nullptr);
        EXPECT_EQ(Shared(r->mPleezWaitActive), 0);
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_TRUE(ui::Alerts().empty());
}

// A first run: the exposure slider and the exposure pop-up show the same
// time, before and after the user picks another, and the preview shows the
// simulated camera's stars.
TEST_F(CameraWindows, OnAFirstRunTheSliderAndThePopUpShowOneExposureAndThePreviewItsStars) {
  SteppedRig(SimDefaultColourPersonality());
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] {
        Frames(3);
        EXPECT_EQ(PopUpText(FOUR_CHAR_CODE("CCDB")), "33.33 ms");
        EXPECT_EQ(Text(FOUR_CHAR_CODE("EXPO"), 1), "33.33 ms");
        // The layout's items and the built ones round alike.
        EXPECT_EQ(ui::MenuItemText(GetControlPopupMenuHandle(Button(FOUR_CHAR_CODE("CCDB"))), 7), "266.67 ms");
        MyCameraWindowDataStruct* r = Record();
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->mVideoWindow, nullptr);
        CGrafPtr port = GetWindowPort(r->mVideoWindow);
        int stars = 0;
        for (SInt32 y = 0; y < SInt32(r->mHeight); y++)
          for (SInt32 x = 0; x < SInt32(r->mWidth); x++)
            if (((SkyloomPortPixel(port, x, y) >> 8) & 0xFF) >= 128) stars++;
        EXPECT_GE(stars, 20);
      })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 5, "ControlWindow")
      .Do([&] {
        EXPECT_EQ(PopUpText(FOUR_CHAR_CODE("CCDB")), "66.67 ms");
        EXPECT_EQ(Text(FOUR_CHAR_CODE("EXPO"), 1), "66.67 ms");
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
}

// Every feature slider that can be moved shows its value beside it; the
// saturation slider drives the camera's saturation where it has one and is
// disabled where it has none.
TEST_F(CameraWindows, EverySliderShowsItsValueOrIsDisabled) {
  const struct {
    const char* what;
    SimCameraPersonality camera;
    bool saturation;
  } cameras[] = {
      {"a colour camera with saturation", SimDefaultColourPersonality(), true},
      {"a colour camera without", SimWhiteBalanceColourPersonality(), false},
  };
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.what);
    ui::ResetModel();
    SkyloomRemoveAllAEHandlers();
    SkyloomPreferencesForgetAll();
    SteppedRig(c.camera);
    user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .Do([&] {
          Frames(2);
          MyCameraWindowDataStruct* r = Record();
          ASSERT_NE(r, nullptr);
          ASSERT_EQ(r->mColourDisplay, 1);
          for (const char* name : {"EXPO", "GAIN", "BRIT", "GAMA", "SAT_", "UorB", "VorR"}) {
            const OSType s = OSType(name[0]) << 24 | OSType(name[1]) << 16 | OSType(name[2]) << 8 | OSType(name[3]);
            if (IsControlEnabled(Button(s))) {
              EXPECT_FALSE(Text(s, 1).empty()) << name;
            }
          }
          EXPECT_EQ(bool(IsControlEnabled(Button(FOUR_CHAR_CODE("SAT_")))), c.saturation);
          if (c.saturation) {
            EXPECT_EQ(Text(FOUR_CHAR_CODE("SAT_"), 1), "256");  // the camera's own value
          }
        });
    if (c.saturation)
      user_.SetValue(FOUR_CHAR_CODE("SAT_"), 0, 300, "ControlWindow").Do([&] {
        EXPECT_EQ(Text(FOUR_CHAR_CODE("SAT_"), 1), "300");
        EXPECT_EQ(Camera().Peek(0x814) & 0xFFF, 300u);
      });
    user_.PressMenuKey('Q');
    EXPECT_EQ(RunApplication(), 0);
  }
}

// The brightness monitor's graph: picked from the camera menu and the
// preview, over a run of frames; no label of its axes is printed over
// another (same row, overlapping extents).
TEST_F(CameraWindows, TheBrightnessGraphsLabelsDoNotOverlap) {
  SteppedRig(SimDefaultColourPersonality());
  std::vector<SkyloomCGCall> calls;
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] { Frames(2); })
      .ChooseMenuCommand(FOUR_CHAR_CODE("MOBR"))
      .Do([&] {
        MyCameraWindowDataStruct* r = Record();
        ASSERT_NE(r, nullptr);
        ui::ScriptedUser inside;
        // The graph's timer repaints it once a second.
        inside.Do([&] { Frames(70); })
            .Do([] { SkyloomCGSetRecording(true); })
            .Wait(1.2)
            .Do([&] {
              calls = SkyloomCGRecordedCalls();
              SkyloomCGSetRecording(false);
            })
            .Click(FOUR_CHAR_CODE("clos"), 0, "PleezWaitTwo");
        skyloom::nav::SaveInto(inside, saveFolder_);
        EXPECT_EQ(ui::UserMouseInWindow(r->mVideoWindow, kEventMouseDown, Point{240, 320}), noErr);
        EXPECT_TRUE(inside.Errors().empty()) << inside.Errors()[0];
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  // The labels drawn visibly, each with its extent (from the text position
  // after it when measured).
  struct Label {
    double x, y, end;
    std::string text;
  };
  std::vector<Label> shown;
  bool visible = true;
  size_t from = calls.size();  // the graph's last repaint: its 9-point labels
  for (size_t i = 0; i < calls.size(); i++)
    if (calls[i].name == "CGContextSelectFont" && calls[i].args[0] == 9.0) from = i;
  for (size_t i = from; i < calls.size(); i++) {
    if (i > from && calls[i].name == "CGContextSelectFont") break;
    if (calls[i].name == "CGContextSetTextDrawingMode") visible = calls[i].args[0] != double(kCGTextInvisible);
    if (calls[i].name != "CGContextShowTextAtPoint" || !visible) continue;
    shown.push_back({calls[i].args[0], calls[i].args[1], calls[i].args[0] + 5.5 * double(calls[i].text.size()), calls[i].text});
  }
  ASSERT_GE(shown.size(), 12u);
  for (size_t i = 0; i < shown.size(); i++)
    for (size_t j = i + 1; j < shown.size(); j++) {
      const Label& a = shown[i];
      const Label& b = shown[j];
      if (std::abs(a.y - b.y) >= 9.0) continue;
      EXPECT_TRUE(a.end <= b.x || b.end <= a.x) << a.text << " at " << a.x << " and " << b.text << " at " << b.x;
    }
}

// A long exposure taken by the camera's own shutter comes no sooner than
// its time: with "2.00 s" chosen, frames start at least 16000 bus cycles
// (2 s of the bus clock) apart.
TEST_F(CameraWindows, ALongExposureComesNoSoonerThanItsTime) {
  SteppedRig(SimDefaultColourPersonality());
  std::vector<UInt32> starts;  // bus cycles at which a new frame began
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] { Frames(2); })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 11, "ControlWindow")
      .Do([&] {
        ASSERT_EQ(PopUpText(FOUR_CHAR_CODE("CCDB")), "2.00 s");
        MyCameraWindowDataStruct* r = Record();
        ASSERT_NE(r, nullptr);
        ASSERT_NE(Shared(r->mLongExposure), 0u);
        UInt32 id = Camera().Stream().NextFrameID();
        for (UInt32 cycle = 500; cycle <= 52000; cycle += 500) {
          Cycles(500);
          const UInt32 now = Camera().Stream().NextFrameID();
          if (now != id) starts.push_back(cycle);
          id = now;
        }
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  ASSERT_GE(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); i++) EXPECT_GE(starts[i] - starts[i - 1], 16000u) << i;
}

// The windows opened over the camera's controls on a first run, Preferences,
// Scope Control and Align and Stack, open beside the control window on the
// side where the screen has room, level with its top, and inside the work
// area; Align and Stack is no taller than its contents. A control window
// remembered near the screen's right edge has them on its left. Scope
// Control, opened with the video running, covers neither the controls nor
// the preview: both screens have room for its narrow column beside them.
TEST_F(CameraWindows, WindowsOverTheControlsOpenBesideThem) {
  struct Case {
    const char* what;
    SInt16 width, height;  // the screen
    const char* controlsLeft;  // "CWLF" remembered, or none
    bool right;                // they open on the control window's right
  } cases[] = {
      {"1920 x 1200, first run", 1920, 1200, nullptr, true},
      {"1366 x 768, first run", 1366, 768, nullptr, true},
      {"1366 x 768, controls at the right edge", 1366, 768, "940", false},
  };
  const std::string movie = saveFolder_ + "/Jupiter.mov";
  FILE* f = fopen(movie.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui::ResetModel();
    SkyloomRemoveAllAEHandlers();
    SkyloomPreferencesForgetAll();
    ui::SetScreenBounds(Rect{0, 0, c.height, c.width}, Rect{22, 0, c.height, c.width});
    SteppedRig(SimDefaultColourPersonality());
    if (c.controlsLeft) {
      MyDCAMCameraListStruct list{};
      ASSERT_EQ(ORXDCAMGetListOfCameras(&list), noErr);
      const std::string domain =
          "com.brindlemoor.SKYLOOM.CameraPrefs" + std::to_string(int(list.mEntries[0].mCameraID));
      Put(domain, "VERS", "4194319.000000");
      Put(domain, "CWLF", c.controlsLeft);
    }
    auto beside = [&](const char* name) {
      return [&, name] {
        Rect controls{}, w{};
        ASSERT_NE(ui::FindWindow(name), nullptr) << name;
        ASSERT_EQ(GetWindowBounds(ui::FindWindow("ControlWindow"), kWindowContentRgn, &controls), noErr);
        ASSERT_EQ(GetWindowBounds(ui::FindWindow(name), kWindowContentRgn, &w), noErr);
        if (c.right)
          EXPECT_GE(w.left, controls.right) << name;
        else
          EXPECT_LE(w.right, controls.left) << name;
        EXPECT_EQ(w.top, std::min(controls.top, SInt16(c.height - (w.bottom - w.top)))) << name;
        EXPECT_GE(w.left, 0) << name;
        EXPECT_LE(w.right, c.width) << name;
        EXPECT_GE(w.top, 22) << name;
        EXPECT_LE(w.bottom, c.height) << name;
      };
    };
    user_.ChooseMenuCommand(FOUR_CHAR_CODE("pref"))
        .Do(beside("PrefOptions"))
        .ClickCancel("PrefOptions")
        .ChooseMenuCommand(FOUR_CHAR_CODE("STAK"));
    skyloom::nav::Choose(user_, {movie});
    skyloom::nav::Choose(user_, {saveFolder_});
    user_.Do(beside("StackAlign"))
        .Do([&] {
          // Sized to its contents: the lowest control ends a margin above the bottom.
          WindowRef w = ui::FindWindow("StackAlign");
          ASSERT_NE(w, nullptr);
          Rect bounds{};
          GetWindowBounds(w, kWindowContentRgn, &bounds);
          SInt16 lowest = 0;
          for (ControlRef control : ui::Controls(w)) {
            Rect b{};
            GetControlBounds(control, &b);
            lowest = std::max(lowest, b.bottom);
          }
          EXPECT_LE(bounds.bottom - bounds.top, lowest + 24);
          EXPECT_GE(bounds.bottom - bounds.top, lowest + 8);
        })
        .ClickCancel("StackAlign")
        .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .ChooseMenuCommand(FOUR_CHAR_CODE("LXCT"))
        .ClickOK("SelectSerialInterface");
    skyloom::nav::SaveInto(user_, saveFolder_);
    user_.Do(beside("LXControls"))
        .Do([&] {
          // Scope Control hides neither the controls nor the stars of the preview.
          Rect scope{};
          ASSERT_EQ(GetWindowBounds(ui::FindWindow("LXControls"), kWindowStructureRgn, &scope), noErr);
          for (const char* name : {"ControlWindow", "VideoWindow"}) {
            Rect w{};
            ASSERT_TRUE(IsWindowVisible(ui::FindWindow(name))) << name;
            ASSERT_EQ(GetWindowBounds(ui::FindWindow(name), kWindowStructureRgn, &w), noErr);
            EXPECT_TRUE(scope.right <= w.left || w.right <= scope.left || scope.bottom <= w.top ||
                        w.bottom <= scope.top)
                << name;
          }
        })
        .ClickCancel("LXControls")
        .PressMenuKey('Q');
    EXPECT_EQ(RunApplication(), 0);
  }
  ui::SetScreenBounds(Rect{0, 0, 1200, 1920}, Rect{22, 0, 1200, 1920});
}

}  // namespace
