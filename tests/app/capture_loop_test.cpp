// The capture loop as a user drives it: the application started as `main`
// starts it, on a simulated camera, its control window's buttons, menus and
// sheets worked through the UI model's scripted user. Nothing of the camera
// record is set by hand; frames come from the camera's stepped clock while a
// step of the script waits for them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraMenus.h"
#include "app/CameraOpening.h"
#include "app/CameraPrefs.h"
#include "app/ExposureControls.h"
#include "app/HistogramViews.h"
#include "app/TriggerModes.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "camera_driver/ORXDCAM.h"
#include "media/MovieRecorder.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/corefoundation/CFPreferences.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/navigation/NavScript.h"
#include "tests/app/CaptureFolder.h"
#include "tests/app/PrefsFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StarCount.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTIFF.h"
#include "utilities/Alerts.h"
#include "tests/support/AppJourney.h"

namespace ui = skyloom::ui;

namespace {

template <typename T>
T Shared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

std::string Localized(const char* key) {
  char text[128] = {};
  CFStringRef s = myGetLocalizedCFString(key);
  CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
  if (s) CFRelease(s);
  return text;
}

}  // namespace

class CaptureLoop : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomRemoveAllAEHandlers();
    SkyloomSetFileOpener([this](const std::string& path) {
      opened_.push_back(path);
      return OSStatus(noErr);
    });
  }
  void TearDown() override {
    skyloom::test::CloseCameraWindowsLeftOpen();
    SkyloomSetFileOpener(nullptr);
    SkyloomFireWireBusSetStepped(false);
    PrefsTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  // The rig's only camera, on the stepped clock: no frame comes unless
  // Frames() sends it.
  void SteppedRig(const SimCameraPersonality& p) {
    Rig({p});
    Camera().Stream().SetClock(SimClock::Stepped);
    SkyloomFireWireBusSetStepped(true);
  }

  // Start-up to quit with the script of user_; the application's result.
  int RunApplication() { return skyloom::test::RunApplicationScripted(user_, &stderr_); }

  // Inside a step of the script: sends frames one at a time and lets the
  // application's timers run after each, until done holds; false when it
  // does not within `most` frames.
  bool Frames(const std::function<bool()>& done, int most = 60) {
    for (int i = 0; i < most; i++) {
      if (done()) return true;
      if (Camera().Personality().bus == SimBusKind::USB)
        Camera().Stream().StepBulkFrames(1, 2000);
      else
        SkyloomFireWireBusStepCycles(Camera().Stream().CyclesPerFrame());
      WaitForDelivery();
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, false);
    }
    return done();
  }
  static void WaitForDelivery() { skyloom::test::WaitForDelivery(); }
  void Frames(int n) {
    int sent = 0;
    Frames([&] { return sent++ >= n; }, n + 1);
  }

  static MyCameraWindowDataStruct* Record() { return myFindCameraControlWindowDataPtr(); }
  static ControlRef Button(OSType signature, SInt32 id = 0) {
    return ui::FindControl(ui::FindWindow("ControlWindow"), signature, id);
  }
  static bool Enabled(OSType signature) { return IsControlEnabled(Button(signature)); }
  static SInt32 Value(OSType signature) { return GetControl32BitValue(Button(signature)); }

  std::vector<std::string> Saved(const std::string& suffix) const { return SavedFiles(saveFolder_, suffix); }
  // A grab has ended once its file (the `files`-th of its kind) is written
  // and the button offers the next.
  std::function<bool()> Grabbed(size_t files, const std::string& suffix = ".tiff") const {
    return [this, files, suffix] {
      MyCameraWindowDataStruct* r = Record();
      return r && Shared(r->mGrabPending) == 0 && Saved(suffix).size() == files &&
             ui::ControlTitle(Button(FOUR_CHAR_CODE("GRFR"))) == Localized("GRABFRAMEKEY");
    };
  }
  // Every TIFF saved is read by tiffinfo as a whole 640 x 480 picture.
  void ExpectWholeTIFFs() const {
    for (const std::string& name : Saved(".tiff")) {
      int status = -1;
      const std::string info = skyloom::test::Run("tiffinfo '" + saveFolder_ + "/" + name + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << info;
      EXPECT_NE(info.find("Image Width: 640 Image Length: 480"), std::string::npos) << info;
    }
  }

  // The preference domain of the rig's camera, by the id the driver lists.
  static std::string CameraDomain() {
    MyDCAMCameraListStruct list{};
    EXPECT_EQ(ORXDCAMGetListOfCameras(&list), noErr);
    EXPECT_EQ(list.mCount, 1u);
    return "com.brindlemoor.SKYLOOM.CameraPrefs" + std::to_string(int(list.mEntries[0].mCameraID));
  }

  ui::ScriptedUser user_;
  std::vector<std::string> opened_;
  std::string stderr_;
};

// ---- grabs, recordings and settings slots, one after the other

TEST_F(CaptureLoop, GrabGrabAgainRecordGrabAndApplyASlotFromTheControlWindow) {
  SteppedRig(SimUSBPersonality());
  MyCameraWindowDataStruct* r = nullptr;
  const OSType kGrabs[] = {FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("GMOV"), FOUR_CHAR_CODE("GRAV"),
                           FOUR_CHAR_CODE("GRSM")};
  auto grabsOffered = [&](bool on) {
    for (OSType c : kGrabs) EXPECT_EQ(Enabled(c), on) << std::string(reinterpret_cast<const char*>(&c), 4);
  };
  SInt32 exposure = 0;
  float shutter = 0;

  user_.Do([&] {
        r = Record();
        ASSERT_NE(r, nullptr);
        grabsOffered(false);
      })
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] {
        EXPECT_EQ(r->mRunning, 1);
        grabsOffered(true);
      })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});  // the first capture asks where captures go
  user_.Do([&] {
         EXPECT_TRUE(Frames(Grabbed(1)));
         grabsOffered(true);
       })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] {
        EXPECT_TRUE(Frames(Grabbed(2)));
        grabsOffered(true);
      })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] {
        EXPECT_EQ(Shared(r->mRecording), 1);
        EXPECT_EQ(ui::ControlTitle(Button(FOUR_CHAR_CODE("GMOV"))), Localized("STOPRECORDKEY"));
        EXPECT_FALSE(Enabled(FOUR_CHAR_CODE("GRFR")));
        Frames(10);
      })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] {
        EXPECT_EQ(Shared(r->mRecording), 0);
        EXPECT_EQ(Saved(".mov").size(), 1u);
        EXPECT_EQ(ui::ControlTitle(Button(FOUR_CHAR_CODE("GMOV"))), Localized("STARTRECORDKEY"));
        grabsOffered(true);
        EXPECT_TRUE(Enabled(FOUR_CHAR_CODE("FRAM")));
      })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(3))); })
      // Save Camera Settings..., named in its sheet.
      .ChooseMenuItem(kMyCameraSettingsMenuID, 1)
      .Type(FOUR_CHAR_CODE("NAME"), 0, "Saturn")
      .ClickOK()
      .Do([&] {
        exposure = Value(FOUR_CHAR_CODE("EXPO"));
        shutter = AbsoluteValue(0x51C);
        EXPECT_TRUE(Enabled(FOUR_CHAR_CODE("EXPO")));
      })
      .SetValue(FOUR_CHAR_CODE("EXPO"), 0, 300, "ControlWindow")
      .Do([&] {
        EXPECT_NE(Value(FOUR_CHAR_CODE("EXPO")), exposure);
        EXPECT_NE(AbsoluteValue(0x51C), shutter);
      })
      .ChooseMenuItem(kMyCameraSettingsMenuID, 4)  // the slot just saved
      .Do([&] {
        EXPECT_EQ(Value(FOUR_CHAR_CODE("EXPO")), exposure);
        EXPECT_FLOAT_EQ(AbsoluteValue(0x51C), shutter);
        EXPECT_EQ(ui::MenuItemText(GetMenuRef(kMyCameraSettingsMenuID), 4), "Saturn");
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  ASSERT_EQ(Saved(".tiff").size(), 3u);
  ExpectWholeTIFFs();
  ASSERT_EQ(Saved(".mov").size(), 1u);
  int status = -1;
  const std::string probe =
      skyloom::test::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                         "-of default=nw=1 '" + saveFolder_ + "/" + Saved(".mov")[0] + "'", &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("nb_read_frames="), std::string::npos) << probe;
  EXPECT_EQ(probe.find("nb_read_frames=0\n"), std::string::npos) << probe;
  // Each capture was opened afterwards, as the preferences ask by default.
  EXPECT_EQ(opened_.size(), 4u);
}

// ---- the first run: the control window shows what the record holds

TEST_F(CaptureLoop, OnAFirstRunEachControlShowsWhatItsRecordFieldHolds) {
  SteppedRig(SimDefaultColourPersonality());
  std::string domain;
  user_.Do([&] {
         MyCameraWindowDataStruct* r = Record();
         ASSERT_NE(r, nullptr);
         domain = "com.brindlemoor.SKYLOOM.CameraPrefs" + std::to_string(int(r->mProperties.mCameraID));
         const struct {
           OSType signature;
           SInt32 shown;  // what the control shows when it agrees with the record
         } kControls[] = {
             {FOUR_CHAR_CODE("VISZ"), SInt32(r->mVideoSizeIndex) + 1},
             {FOUR_CHAR_CODE("FRAM"), SInt32(myRateItemForFramesPerSecond(r->mFrameRate))},
             {FOUR_CHAR_CODE("CCDB"), 9 - SInt32(r->mExposureRateItem)},
             {FOUR_CHAR_CODE("FORT"), SInt32(r->mDisplayFormatItem)},
             {FOUR_CHAR_CODE("MOFR"), SInt32(r->mMovieFrameItem)},
             {FOUR_CHAR_CODE("HIOF"), SInt32(r->mHistogramOption) + 1},
             {FOUR_CHAR_CODE("EXPD"), SInt32(r->mHistogramExpand) + 1},
             {FOUR_CHAR_CODE("FHRP"), r->mShowSharpness ? 4 : r->mFWHMOn ? 3 : r->mShowPeak ? 2 : 1},
             {FOUR_CHAR_CODE("AUEX"), r->mAutoExposureOn},
             {FOUR_CHAR_CODE("IVFR"), r->mInvert},
             {FOUR_CHAR_CODE("FLIH"), r->mFlipHorizontal},
             {FOUR_CHAR_CODE("FLIV"), r->mFlipVertical},
             {FOUR_CHAR_CODE("RESH"), r->mShowReticle},
             {FOUR_CHAR_CODE("SHSA"), r->mShowSaturated},
             {FOUR_CHAR_CODE("USHR"), r->mRejectBySharpness},
             {FOUR_CHAR_CODE("UDKF"), r->mUseDarkFrame},
             {FOUR_CHAR_CODE("UBRF"), r->mUseFlatFrame},
             {FOUR_CHAR_CODE("GAMA"), SInt32(r->mGamma * 100.0 + 0.5)},  // 100: linear
         };
         for (const auto& c : kControls)
           EXPECT_EQ(Value(c.signature), c.shown) << std::string(reinterpret_cast<const char*>(&c.signature), 4);
         EXPECT_EQ(r->mGamma, 1.0);
         EXPECT_EQ(r->mGammaOn, 0);
         // The feature sliders show the camera's own values.
         const struct {
           OSType signature;
           UInt32 feature;
         } kSliders[] = {{FOUR_CHAR_CODE("GAIN"), 0x520}, {FOUR_CHAR_CODE("BRIT"), 0x500}};
         for (const auto& s : kSliders) {
           UInt32 value = 0;
           ASSERT_EQ(ORXDCAMGetPropertyValue(r->mCameraHandle, SInt32(s.feature), 0, &value), noErr);
           EXPECT_EQ(Value(s.signature), SInt32(value)) << std::string(reinterpret_cast<const char*>(&s.signature), 4);
         }
       })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  // What the window showed is what Quit keeps.
  EXPECT_EQ(Stored(domain, "HIOF"), "1.000000");
}

// ---- the feature sliders under the keyboard

// The Gain slider, once dragged, moves under the arrows, the page keys, Home
// and End; its value text and the camera's gain follow each key as they
// follow the mouse.
TEST_F(CaptureLoop, TheGainSliderMovesUnderItsKeysAndTheCameraFollows) {
  SteppedRig(SimDefaultColourPersonality());
  constexpr OSType kGain = FOUR_CHAR_CODE("GAIN");
  SInt32 low = -1, high = -1;
  auto shows = [&](std::function<SInt32()> want, const char* key) {
    return [=] {
      MyCameraWindowDataStruct* r = Record();
      ASSERT_NE(r, nullptr);
      const SInt32 value = want();
      EXPECT_EQ(Value(kGain), value) << key;
      EXPECT_EQ(ui::ControlText(Button(kGain, 1)), std::to_string(value)) << key;
      UInt32 camera = 0;
      ASSERT_EQ(ORXDCAMGetPropertyValue(r->mCameraHandle, 0x520, 0, &camera), noErr);
      EXPECT_EQ(SInt32(camera), value) << key;
    };
  };
  user_.Do([&] {
         low = GetControl32BitMinimum(Button(kGain));
         high = GetControl32BitMaximum(Button(kGain));
         ASSERT_TRUE(IsControlEnabled(Button(kGain)));
         ASSERT_LE(low, 280);
         ASSERT_GE(high, 320);
       })
      .SetValue(kGain, 0, 300, "ControlWindow")
      .Do(shows([] { return 300; }, "the drag"))
      .Key(0x1D, 124, false, "ControlWindow")
      .Do(shows([] { return 301; }, "Right"))
      .Key(0x1F, 125, false, "ControlWindow")
      .Key(0x1F, 125, false, "ControlWindow")
      .Do(shows([] { return 299; }, "Down twice"))
      .Key(0x0B, 116, false, "ControlWindow")
      .Do(shows([] { return 309; }, "Page Up"))
      .Key(0x0C, 121, false, "ControlWindow")
      .Key(0x0C, 121, false, "ControlWindow")
      .Do(shows([] { return 289; }, "Page Down twice"))
      .Key(0x04, 119, false, "ControlWindow")
      .Do(shows([&] { return high; }, "End"))
      .Key(0x1E, 126, false, "ControlWindow")
      .Do(shows([&] { return high; }, "Up at the end"))
      .Key(0x01, 115, false, "ControlWindow")
      .Do(shows([&] { return low; }, "Home"))
      .Key(0x1C, 123, false, "ControlWindow")
      .Do(shows([&] { return low; }, "Left at the start"))
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
}

// ---- a stop during a long exposure

TEST_F(CaptureLoop, StoppingVideoLeavesALongExposureWhateverThePopUpShows) {
  const struct {
    const char* label;
    SimCameraPersonality camera;
    bool pointGreyTrigger;  // long exposures timed through the camera's trigger ("PGRL")
  } kCameras[] = {
      {"extended shutter", SimDefaultColourPersonality(), false},
      {"long-exposure kind", LongExposureKind(), false},
      {"Point Grey trigger scheme", SimPointGreyTriggerPersonality(), true},
  };
  for (const auto& camera : kCameras) {
    for (bool popUpShowsRateItem : {false, true}) {
      SCOPED_TRACE(std::string(camera.label) + (popUpShowsRateItem ? ", pop-up on a rate item" : ""));
      ui::ResetModel();
      SkyloomRemoveAllAEHandlers();
      SkyloomPreferencesForgetAll();
      SteppedRig(camera.camera);
      if (camera.pointGreyTrigger) {
        const std::string domain = CameraDomain();
        Put(domain, "VERS", "4194319.000000");
        Put(domain, "PGRL", "1.000000");
      }
      MyCameraWindowDataStruct* r = nullptr;
      SInt32 limit = 0;
      user_.Do([&] {
             r = Record();
             ASSERT_NE(r, nullptr);
             if (camera.pointGreyTrigger) {
               // Exposures timed here take the trigger modes away.
               EXPECT_FALSE(IsMenuItemEnabled(GetMenuRef(kMyCameraTriggerMenuID), 2));
               EXPECT_FALSE(IsMenuItemEnabled(GetMenuRef(kMyCameraTriggerMenuID), 3));
             }
           })
          .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
          .Do([&] {
            if (!r) return;
            // The first long item the pop-up offers.
            ControlRef popup = Button(FOUR_CHAR_CODE("CCDB"));
            MenuRef menu = GetControlPopupMenuHandle(popup);
            limit = SInt32(r->mExposureItemLimit);
            SInt32 item = limit + 1;
            while (item <= CountMenuItems(menu) && !IsMenuItemEnabled(menu, MenuItemIndex(item))) item++;
            ASSERT_LE(item, SInt32(CountMenuItems(menu)));
            EXPECT_EQ(ui::UserChooseItem(popup, item), noErr);
            EXPECT_NE(Shared(r->mLongExposure), 0u);
            EXPECT_FALSE(Enabled(FOUR_CHAR_CODE("EXPO")));
            if (camera.pointGreyTrigger) {
              EXPECT_NE(Shared(r->mLongExposRun), 0);
              EXPECT_FALSE(IsMenuItemEnabled(GetMenuRef(kMyCameraMenuID), 16));
            }
            // A pop-up that shows a frame-rate item, as a change left
            // unfinished leaves it.
            if (popUpShowsRateItem) SetControl32BitValue(popup, limit - 1);
          })
          .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
          .Do([&] {
            if (!r) return;
            EXPECT_EQ(r->mRunning, 0);
            EXPECT_EQ(Shared(r->mLongExposure), 0u);
            EXPECT_EQ(Shared(r->mLongExposAlive), 0);
            EXPECT_TRUE(Enabled(FOUR_CHAR_CODE("EXPO")));
            EXPECT_EQ(Value(FOUR_CHAR_CODE("CCDB")), limit - 1);
          })
          .PressMenuKey('Q');
      EXPECT_EQ(RunApplication(), 0);
    }
  }
}

// ---- the sharpness reference and a selected average

TEST_F(CaptureLoop, ASharpnessReferenceTakenWithoutTheLiveReadOutLetsIdenticalFramesThrough) {
  SteppedRig(SimUSBPersonality());
  // 8-bit frames of one still scene, so that every frame is the reference's.
  Camera().Stream().SetScene(SimStillSky());
  MyCameraWindowDataStruct* r = nullptr;
  int averaged = 0;
  user_.Do([&] { r = Record(); })
      .ChooseMenuCommand(kHICommandPreferences)
      .Type(FOUR_CHAR_CODE("GFAV"), 0, "4")
      .ClickOK()
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] { EXPECT_EQ(r->mShowSharpness, 0); })
      .Click(FOUR_CHAR_CODE("GSHR"), 0, "ControlWindow")
      .Do([&] {
        // The please-wait run collects its frames; the display timer ends it.
        EXPECT_TRUE(Frames([&] { return Shared(r->mPleezWaitDone) == 1; }));
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
      })
      .Do([&] {
        ASSERT_EQ(r->mSharpnessAvailable, 1);
        EXPECT_EQ(Shared(r->mRejectBySharpness), 1);
        EXPECT_EQ(Value(FOUR_CHAR_CODE("USHR")), 1);
        // The frames that follow are measured on the reference's scale.
        Frames(2);
        EXPECT_NEAR(Shared(r->mSharpness), Shared(r->mSharpnessReference), Shared(r->mSharpnessTolerance));
        EXPECT_GT(Shared(r->mSharpnessReference), 100.0);
      })
      .Click(FOUR_CHAR_CODE("GRAV"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});
  user_.Do([&] {
         // Four identical frames make the average of four: every one passes.
         EXPECT_EQ(r->mAverageFrameCount, 4u);
         int looks = 0;
         EXPECT_TRUE(Frames([&] { return looks++, Shared(r->mPleezWaitDone) == 1; }, 10));
         averaged = looks - 1;  // frames sent before the run was done
         CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
       })
      .Do([&] { EXPECT_TRUE(Frames([&] { return Saved(".tiff").size() == 1; }, 5)); })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_EQ(averaged, 4);
}

// ---- averages and sums in the capture log

// The default rig's user sets Average Frames and Sum Frames to 8 in the
// preferences, starts video and takes Grab Average, then Grab Sum, from the
// control window: the capture log names each file with what it holds.
TEST_F(CaptureLoop, GrabAverageAndGrabSumOfEightAreLoggedWithTheirFrameCounts) {
  SteppedRig(SimDefaultColourPersonality());
  std::vector<std::string> averaged;
  user_.ChooseMenuCommand(kHICommandPreferences)
      .Type(FOUR_CHAR_CODE("GFAV"), 0, "8")
      .Type(FOUR_CHAR_CODE("GFSM"), 0, "8")
      .ClickOK()
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRAV"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});  // the first capture asks where captures go
  user_.Do([&] { EXPECT_TRUE(Frames(Grabbed(1), 20)); })
      .Do([&] { averaged = Saved(".tiff"); })
      .Click(FOUR_CHAR_CODE("GRSM"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(2), 20)); })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

  const std::vector<std::string> both = Saved(".tiff");
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(averaged.size(), 1u);
  const std::string sum = both[0] == averaged[0] ? both[1] : both[0];
  ASSERT_EQ(Saved(".txt").size(), 1u);
  const std::string log = skyloom::test::RunStdout("cat '" + saveFolder_ + "/" + Saved(".txt")[0] + "'");
  EXPECT_NE(log.find("=================== File:" + averaged[0] + " # averaged frames 8\r"), std::string::npos)
      << log;
  EXPECT_NE(log.find("=================== File:" + sum + " # summed frames 8\r"), std::string::npos) << log;
  EXPECT_EQ(log.find("#frames"), std::string::npos) << log;
}

// ---- soft regions at the corners and edges

TEST_F(CaptureLoop, ASoftRegionAppliesAtEveryCornerAndEdgeOfTheFrame) {
  SteppedRig(SimUSBPersonality());  // 640 x 480
  // 202 x 154 pixels; slider steps of 2 pixels.
  const struct {
    const char* where;
    SInt32 left, top;  // slider values
  } kRegions[] = {
      {"top left", 0, 0},          {"top right", 219, 0},      {"bottom left", 0, 163},
      {"bottom right", 219, 163},  {"top edge", 100, 0},       {"right edge", 219, 80},
      {"bottom edge", 100, 163},   {"left edge", 0, 80},
  };
  MyCameraWindowDataStruct* r = nullptr;
  user_.Do([&] { r = Record(); }).Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow");
  for (const auto& region : kRegions) {
    user_.ChooseMenuCommand(FOUR_CHAR_CODE("SROI"))
        .SetValue(FOUR_CHAR_CODE("WIDT"), 0, 101)
        .SetValue(FOUR_CHAR_CODE("HEIG"), 0, 77)
        .SetValue(FOUR_CHAR_CODE("LEFT"), 0, region.left)
        .SetValue(FOUR_CHAR_CODE("TOP_"), 0, region.top)
        .ClickOK()
        .Do([&] {
          SCOPED_TRACE(region.where);
          EXPECT_EQ(r->mSoftROILeft, UInt32(region.left * 2));
          EXPECT_EQ(r->mSoftROITop, UInt32(region.top * 2));
          EXPECT_EQ(r->mSoftROIWidth, 202u);
          EXPECT_EQ(r->mSoftROIHeight, 154u);
          EXPECT_EQ(Shared(r->mSoftROIActive), 1);
        });
  }
  // The last region (438, 326), touching the frame's far edges, is what a
  // recording keeps.
  user_.Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});
  user_.Do([&] { Frames(4); }).Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow").PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  ASSERT_EQ(Saved(".mov").size(), 1u);
  const std::string probe = skyloom::test::RunStdout(
      "ffprobe -v error -select_streams v -show_entries stream=width,height -of default=nw=1 '" + saveFolder_ + "/" +
      Saved(".mov")[0] + "'");
  EXPECT_EQ(probe, "width=202\nheight=154\n");
}

// ---- gamma, the display stretch and the live sharpness act on live frames

TEST_F(CaptureLoop, GammaStretchAndTheSharpnessReadOutActOnTheLiveFrames) {
  SteppedRig(SimUSBPersonality());
  MyCameraWindowDataStruct* r = nullptr;
  // Mean of the preview's red bytes (grey frames: all three are equal).
  auto previewMean = [&] {
    const auto* p = static_cast<const UInt8*>(r->mPreviewBuffer);
    const size_t n = size_t(r->mWidth) * r->mHeight;
    double sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i * 4 + 1];
    return sum / double(n);
  };
  double plain = 0;
  user_.Do([&] { r = Record(); })
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .SetValue(FOUR_CHAR_CODE("EXPO"), 0, 60, "ControlWindow")  // a sky bright enough to see
      .Do([&] {
        Frames(3);
        plain = previewMean();
        EXPECT_GT(plain, 2.0);
      })
      .ChooseItem(FOUR_CHAR_CODE("EXPD"), 0, 2, "ControlWindow")  // stretch every frame
      .Do([&] {
        Frames(3);
        // The table the pipeline built from the frame's histogram, applied.
        const auto* table = static_cast<const UInt8*>(r->mStretchLUT);
        ASSERT_NE(table, nullptr);
        bool identity = true;
        for (int i = 0; i < 256; i++) identity = identity && table[i] == i;
        EXPECT_FALSE(identity);
        EXPECT_NE(previewMean(), plain);
      })
      .ChooseItem(FOUR_CHAR_CODE("EXPD"), 0, 1, "ControlWindow")
      .SetValue(FOUR_CHAR_CODE("GAMA"), 0, 200, "ControlWindow")  // gamma 2.0
      .Do([&] {
        EXPECT_EQ(Shared(r->mGammaOn), 1);
        Frames(3);
        EXPECT_LT(previewMean(), plain * 0.8);
      })
      .ChooseItem(FOUR_CHAR_CODE("FHRP"), 0, 4, "ControlWindow")  // the live sharpness
      .Do([&] {
        EXPECT_EQ(Shared(r->mShowSharpness), 1);
        Frames(2);
        EXPECT_GT(Shared(r->mSharpness), 0.0);
      })
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] {
        // Stopped: the measurement choice is back to none.
        EXPECT_EQ(Value(FOUR_CHAR_CODE("FHRP")), 1);
        EXPECT_EQ(Shared(r->mShowSharpness), 0);
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
}

// ---- the temperature in the histogram slot

TEST_F(CaptureLoop, ACooledCameraShowsItsTemperatureInTheHistogramSlot) {
  SteppedRig(SimCooledPersonality());
  std::vector<std::string> shown;
  user_.Do([&] {
         MyCameraWindowDataStruct* r = Record();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->mShowTemperature, 1);
         EXPECT_NE(r->mTemperatureTimer, nullptr);
         SkyloomCGSetRecording(true);
         CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.2, false);  // the 1 s timer fires
         for (const SkyloomCGCall& c : SkyloomCGRecordedCalls())
           if (c.name == "CGContextShowTextAtPoint") shown.push_back(c.text);
         SkyloomCGSetRecording(false);
       })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  ASSERT_FALSE(shown.empty());
  // 293.1 K: 19.95 C, 67.91 F.
  EXPECT_EQ(shown.back(), "Camera Temp: 20.0 C / 67.9 F ");
}

// A set point the camera refuses leaves "Maintain Temperature" unchecked.
TEST_F(CaptureLoop, MaintainTemperatureIsCheckedOnlyWhenTheSetPointTook) {
  SteppedRig(SimCooledPersonality());
  auto checked = [] {
    CharParameter mark = 0;
    GetItemMark(GetMenuRef(kMyTemperatureMenuID), 2, &mark);
    return mark != 0;
  };
  user_.ChooseMenuCommand(FOUR_CHAR_CODE("STEM"))
      .Type(FOUR_CHAR_CODE("VALU"), 0, "-10")
      .ClickOK()
      .Do([&] {
        EXPECT_TRUE(checked());
        EXPECT_EQ(Record()->mMaintainTemperature, 1);
        Camera().FailRegister(0x82C, SimAccessKind::Write, kIOReturnNotResponding);
      })
      .ChooseMenuCommand(FOUR_CHAR_CODE("STEM"))
      .Type(FOUR_CHAR_CODE("VALU"), 0, "-15")
      .ClickOK()
      .Do([&] {
        EXPECT_FALSE(checked());
        EXPECT_EQ(Record()->mMaintainTemperature, 0);
      })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
}

// ---- the journey

// The whole loop as a new user goes through it, on a camera whose frame
// times now and then repeat (as the driver's accumulated time does under
// load): start video, grab, grab again, record five seconds, stop, grab a
// FITS frame, save a settings slot, move the exposure, apply the slot, quit.
// The camera's clock is the test's: a pacer thread moves the manual time on
// by a frame period and sends the frame, except for the frames (chosen by a
// seeded generator) that come at the time of the one before. Every file is
// read back with the outside tools.
TEST_F(CaptureLoop, JourneyThroughGrabsARecordingWithRepeatedFrameTimesAndASettingsSlot) {
  for (const char* tool : {"tiffinfo", "ffprobe", "fitsverify"}) ASSERT_TRUE(skyloom::test::ToolInstalled(tool));
  Rig({SimUSBPersonality()});  // 640 x 480, 8 bits, 15 frames a second
  Camera().Stream().SetClock(SimClock::Stepped);
  TestClock clock;
  std::atomic<bool> pacing{true}, repeating{false}, held{false}, holding{false};
  std::atomic<int> repeats{0};
  std::thread pacer([&] {
    std::mt19937 chance(91);
    while (pacing) {
      // Held: no frame is sent until the test lets go.
      holding = held.load();
      if (holding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const bool repeat = repeating && chance() % 4 == 0;
      if (repeat) {
        // The frame before has been delivered by now; this one gets its time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        clock.Advance(1.0 / 15.0);
      }
      if (Camera().Stream().BulkReadOutstanding() && Camera().Stream().StepBulkFrames(1, 100) == 1 && repeat)
        repeats++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Inside a step: lets the application run until done holds (a generous
  // real-time hang guard).
  auto until = [](const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < guard)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
    return done();
  };
  MyCameraWindowDataStruct* r = nullptr;
  MyMovieRecorderStats recorded{};
  SInt32 exposure = 0;

  user_.Do([&] { r = Record(); })
      .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});
  user_.Do([&] { EXPECT_TRUE(until(Grabbed(1))); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(until(Grabbed(2))); })
      // The camera waits while the recording starts, so its five seconds
      // begin with the first frame however long the start takes.
      .Do([&] {
        held = true;
        until([&] { return holding.load(); });
      })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] {
        // Five seconds of the camera's time, the recording running throughout.
        repeating = true;
        const UInt64 start = clock.ElapsedMicroseconds();
        held = false;
        bool kept = true;
        until([&] {
          kept = kept && Shared(r->mRecording) == 1 &&
                 ui::ControlTitle(Button(FOUR_CHAR_CODE("GMOV"))) == Localized("STOPRECORDKEY");
          return !kept || clock.ElapsedMicroseconds() - start >= 5000000;
        });
        EXPECT_TRUE(kept) << "the recording ended by itself";
        repeating = false;
        // The figures are taken with no frame on its way, so the movie holds
        // exactly the frames they count.
        held = true;
        until([&] { return holding.load(); });
        WaitForDelivery();
        if (MyMovieRecorderStruct* movie = Shared(r->mMovie)) myMovieRecorderGetStats(movie, &recorded);
      })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] {
        EXPECT_TRUE(until([&] { return Saved(".mov").size() == 1; }));
        held = false;
        EXPECT_TRUE(until([&] { return Enabled(FOUR_CHAR_CODE("GRFR")); }));
      })
      // FITS from now on, chosen in the preferences.
      .ChooseMenuCommand(kHICommandPreferences)
      .ChooseItem(FOUR_CHAR_CODE("FFMT"), 0, 6)
      .ClickOK()
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(until(Grabbed(1, ".fits"))); })
      .ChooseMenuItem(kMyCameraSettingsMenuID, 1)
      .Type(FOUR_CHAR_CODE("NAME"), 0, "Journey")
      .ClickOK()
      .Do([&] { exposure = Value(FOUR_CHAR_CODE("EXPO")); })
      .SetValue(FOUR_CHAR_CODE("EXPO"), 0, 350, "ControlWindow")
      .Do([&] { EXPECT_NE(Value(FOUR_CHAR_CODE("EXPO")), exposure); })
      .ChooseMenuItem(kMyCameraSettingsMenuID, 4)
      .Do([&] { EXPECT_EQ(Value(FOUR_CHAR_CODE("EXPO")), exposure); })
      .PressMenuKey('Q');
  const int result = RunApplication();
  pacing = false;
  pacer.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

  // Frames came at repeated times, and the recorder left them out.
  EXPECT_GT(repeats.load(), 0);
  EXPECT_GT(recorded.framesOutOfTime, 0u);
  EXPECT_GT(recorded.framesQueued, 50u);  // about 75 frames in 5 s at 15 a second

  EXPECT_EQ(Saved(".tiff").size(), 2u);
  ExpectWholeTIFFs();
  ASSERT_EQ(Saved(".fits").size(), 1u);
  int status = -1;
  const std::string verify =
      skyloom::test::Run("fitsverify -q '" + saveFolder_ + "/" + Saved(".fits")[0] + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
  ASSERT_EQ(Saved(".mov").size(), 1u);
  const std::string probe = skyloom::test::Run(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames,width,height:format=duration "
      "-of default=nw=1 '" + saveFolder_ + "/" + Saved(".mov")[0] + "'", &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("width=640\nheight=480\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(recorded.framesQueued - recorded.framesDropped)),
            std::string::npos)
      << probe;
  const size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 5.0, 0.5) << probe;
  // Every capture has its entry in the capture log.
  ASSERT_EQ(Saved(".txt").size(), 1u);
  const std::string log = skyloom::test::RunStdout("cat '" + saveFolder_ + "/" + Saved(".txt")[0] + "'");
  for (const char* suffix : {".tiff", ".mov", ".fits"})
    for (const std::string& name : Saved(suffix)) EXPECT_NE(log.find("File:" + name), std::string::npos) << name;
}

// Long exposures of the sky a user meets: the default rig, video started, a
// frame grabbed at the first run's exposure, then at 2 s and at 5 s chosen
// from the exposure pop-up, each through the Grab button. A dark sky's
// exposures: longer ones bring up fainter stars and gather the sky's glow,
// and stay well clear of full scale but for the brightest cores and hot
// pixels.
TEST_F(CaptureLoop, TwoAndFiveSecondGrabsShowMoreStarsWellUnderFullScale) {
  SteppedRig(SimDefaultColourPersonality());
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Do([&] { Frames(3); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {saveFolder_});  // the first capture asks where captures go
  user_.Do([&] { EXPECT_TRUE(Frames(Grabbed(1), 10)); })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 11, "ControlWindow")  // 2.00 s
      .Do([&] { Frames(2); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(2), 4)); })
      .ChooseItem(FOUR_CHAR_CODE("CCDB"), 0, 14, "ControlWindow")  // 5.00 s
      .Do([&] { Frames(2); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(3), 4)); })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

  const std::vector<std::string> grabs = Saved(".tiff");  // in the order taken
  ASSERT_EQ(grabs.size(), 3u);
  const char* kExposures[] = {"33.33 ms", "2 s", "5 s"};
  skyloom::test::SkyFrameFigures f[3];
  for (size_t i = 0; i < 3; i++) {
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    const std::vector<uint16_t> samples = skyloom::test::ReadTIFFAsGrey(saveFolder_ + "/" + grabs[i], &w, &h, &bits);
    ASSERT_EQ(w, 640u) << grabs[i];
    ASSERT_EQ(h, 480u) << grabs[i];
    ASSERT_EQ(bits, 8u) << grabs[i];
    f[i] = skyloom::test::MeasureSkyFrame(std::vector<UInt16>(samples.begin(), samples.end()), w, h, 255);
    std::printf("%s grab: median %.0f of 255, noise %.1f, %zu stars, %.2f %% saturated\n", kExposures[i],
                f[i].median, f[i].sigma, f[i].stars, 100 * f[i].saturatedShare);
  }
  EXPECT_GE(f[0].stars, 20u) << "the first run's preview shows its stars";
  for (size_t i = 1; i < 3; i++) {
    SCOPED_TRACE(kExposures[i]);
    EXPECT_GE(f[i].stars, f[0].stars);
    EXPECT_LT(f[i].median, 255 * 0.25) << "well under half of full scale";
    EXPECT_LT(f[i].saturatedShare, 0.05);
    EXPECT_GT(f[i].median, f[0].median) << "the sky's glow gathers";
  }
  EXPECT_GT(f[2].median, f[1].median);
}

// ---- nothing a capture writes replaces a file already there

namespace {

// 2026-03-07 22:41:09.25 UTC: the second the nights below hold their clocks at.
constexpr CFAbsoluteTime kNight = 794616069.25;

// The program's date and time held at one moment (timers keep running on
// the monotonic clock) while it lives.
struct HeldClock {
  explicit HeldClock(CFAbsoluteTime at) {
    SkyloomSetAbsoluteTimeSource([at] { return at; });
  }
  ~HeldClock() { SkyloomSetAbsoluteTimeSource(nullptr); }
};

// The files of a folder, each with the sha256 that sha256sum gives it.
std::map<std::string, std::string> Digests(const std::string& folder) {
  std::map<std::string, std::string> digests;
  const std::string listing = skyloom::test::RunStdout("cd '" + folder + "' && sha256sum -- *");
  for (const std::string& line : skyloom::test::Split(listing, '\n'))
    if (line.size() > 66) digests[line.substr(66)] = line.substr(0, 64);
  return digests;
}

// Every file of `before` is still there with the same bytes.
void ExpectKept(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  for (const auto& [name, digest] : before) {
    const auto now = after.find(name);
    EXPECT_TRUE(now != after.end() && now->second == digest) << name << " was replaced or removed";
  }
}

// The names in `after` that `before` does not hold, sorted.
std::vector<std::string> NewNames(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (const auto& [name, digest] : after)
    if (before.count(name) == 0 && name.rfind(prefix, 0) == 0) names.push_back(name);
  return names;
}

// The capture-log entries' file names, in the order logged.
std::vector<std::string> LoggedFiles(const std::string& log) {
  std::vector<std::string> names;
  const std::string tag = "=================== File:";
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const size_t start = at + tag.size();
    names.push_back(log.substr(start, log.find(" #", start) - start));
  }
  return names;
}

std::string Numbered(int n, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%010d_S%s", n, extension);
  return name;
}

}  // namespace

// Three nights on one folder with numbered names, each a new start of the
// program, with two grabs and a recording a night. The names go on from the
// last night's numbers, every earlier file keeps its bytes, and each night's
// capture log lists its own captures. The first night chooses the numbers in
// the preferences and the folder at its first grab; the later nights start
// with what it stored. A picture the user deletes after the first night
// leaves its number unused: the numbers go on after the highest.
TEST_F(CaptureLoop, NumberedCapturesOfThreeNightsKeepEveryFileAndTheNumbersGoOn) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("sha256sum"));
  std::map<std::string, std::string> before;
  for (int night = 0; night < 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night + 1));
    ui::ResetModel();
    SkyloomRemoveAllAEHandlers();
    SkyloomPreferencesForgetAll();  // read again from the disk, as a new program does
    SteppedRig(SimUSBPersonality());
    HeldClock clock(kNight + 86400.0 * night);
    const size_t pictures = Saved(".tiff").size();
    ui::ScriptedUser user;
    user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow");
    if (night == 0)
      user.ChooseMenuCommand(kHICommandPreferences).ChooseItem(FOUR_CHAR_CODE("FINM"), 0, 3).ClickOK();
    user.Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
    if (night == 0) skyloom::nav::Choose(user, {saveFolder_});
    user.Do([&] { EXPECT_TRUE(Frames(Grabbed(pictures + 1))); })
        .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
        .Do([&] { EXPECT_TRUE(Frames(Grabbed(pictures + 2))); })
        .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
        .Do([&] { Frames(5); })
        .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
        .Do([&] { EXPECT_EQ(Saved(".mov").size(), size_t(night + 1)); })
        .PressMenuKey('Q');
    EXPECT_EQ(skyloom::test::RunApplicationScripted(user, &stderr_), 0);
    EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

    const std::map<std::string, std::string> after = Digests(saveFolder_);
    ExpectKept(before, after);
    const std::vector<std::string> mine = {Numbered(3 * night, ".tiff"), Numbered(3 * night + 1, ".tiff"),
                                           Numbered(3 * night + 2, ".mov")};
    EXPECT_EQ(NewNames(before, after, "0"), mine);
    const std::vector<std::string> logs = NewNames(before, after, "CAP_");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(LoggedFiles(skyloom::test::ReadText(saveFolder_ + "/" + logs[0])), mine);
    before = after;
    if (night == 0) {
      std::filesystem::remove(saveFolder_ + "/" + Numbered(1, ".tiff"));
      before.erase(Numbered(1, ".tiff"));
    }
  }
}

// A night whose clock reads an earlier night's second again (a clock set
// back, or the hour a daylight-saving change repeats): its grabs and its
// capture log are new files beside the earlier night's, which keep every
// byte. A file that another program writes under the name a grab was given,
// after the click and before the frame, is kept as well: the grab takes the
// next free name, and the log names the file the grab wrote.
TEST_F(CaptureLoop, CapturesAtAnEarlierCapturesSecondKeepTheEarlierFilesByteForByte) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("sha256sum"));
  HeldClock clock(kNight);
  SteppedRig(SimUSBPersonality());
  {
    ui::ScriptedUser user;
    user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow").Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
    skyloom::nav::Choose(user, {saveFolder_});
    user.Do([&] { EXPECT_TRUE(Frames(Grabbed(1))); }).PressMenuKey('Q');
    EXPECT_EQ(skyloom::test::RunApplicationScripted(user, &stderr_), 0);
  }
  const std::map<std::string, std::string> first = Digests(saveFolder_);
  const std::vector<std::string> firstPicture = Saved(".tiff");
  ASSERT_EQ(firstPicture.size(), 1u);
  const std::vector<std::string> firstLog = Saved(".txt");
  ASSERT_EQ(firstLog.size(), 1u);
  const std::string stem = firstPicture[0].substr(0, firstPicture[0].size() - 5);

  ui::ResetModel();
  SkyloomRemoveAllAEHandlers();
  SkyloomPreferencesForgetAll();
  SteppedRig(SimUSBPersonality());
  const std::string othersPicture = "another program's picture";
  ui::ScriptedUser user;
  user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(Grabbed(2))); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] {
        // Another program takes the name before the frame comes.
        std::ofstream(saveFolder_ + "/" + CaptureName(Record()->mFrameFileSpec)) << othersPicture;
        EXPECT_TRUE(Frames(Grabbed(4)));
      })
      .PressMenuKey('Q');
  EXPECT_EQ(skyloom::test::RunApplicationScripted(user, &stderr_), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();

  const std::map<std::string, std::string> second = Digests(saveFolder_);
  ExpectKept(first, second);
  EXPECT_EQ(skyloom::test::ReadText(saveFolder_ + "/" + stem + "-3.tiff"), othersPicture);
  const std::vector<std::string> logs = NewNames(first, second, "CAP_");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], firstLog[0].substr(0, firstLog[0].size() - 4) + "-2.txt");
  EXPECT_EQ(LoggedFiles(skyloom::test::ReadText(saveFolder_ + "/" + logs[0])),
            (std::vector<std::string>{stem + "-2.tiff", stem + "-4.tiff"}));
  std::filesystem::remove(saveFolder_ + "/" + stem + "-3.tiff");
  ASSERT_TRUE(skyloom::test::ToolInstalled("tiffinfo"));
  ExpectWholeTIFFs();  // the grabs of both nights
}

// Two programs on one home and one save folder, started at once, their
// clocks at the same second: each keeps a capture log of its own that lists
// its own grabs, and no grab replaces another. Each program is a real child
// process (this test run again); the second starts once the first has
// logged its first grab, and the first grabs again once the second has quit.
constexpr const char* kTwinRole = "SKYLOOM_TEST_SAME_SECOND_ROLE";
constexpr const char* kTwinPlace = "SKYLOOM_TEST_SAME_SECOND_PLACE";

TEST_F(CaptureLoop, TwoProgramsLoggingInTheSameSecondKeepBothLogsAndEveryGrab) {
  if (const char* role = std::getenv(kTwinRole)) {
    const std::string place = std::getenv(kTwinPlace);
    const bool first = std::string(role) == "first";
    preferences_ = place + "/config";  // the parent's home and folder
    saveFolder_ = place + "/Captures";
    SkyloomSetConfigurationDirectory(preferences_.c_str());
    SkyloomPreferencesForgetAll();
    SteppedRig(SimUSBPersonality());
    HeldClock clock(kNight);
    ui::ScriptedUser user;
    user.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
        .Do([&] { EXPECT_TRUE(Frames(Grabbed(first ? 1 : 2))); });
    if (first) {
      user.Do([&] {
            std::ofstream(place + "/first-logged") << "logged\n";
            // A hang guard only: the parent says when the second has quit.
            for (int i = 0; i < 15000 && access((place + "/second-quit").c_str(), F_OK) != 0; i++)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          })
          .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
          .Do([&] { EXPECT_TRUE(Frames(Grabbed(3))); });
    }
    user.PressMenuKey('Q');
    EXPECT_EQ(skyloom::test::RunApplicationScripted(user, &stderr_), 0);
    EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
    return;
  }

  ASSERT_TRUE(skyloom::test::ToolInstalled("sha256sum"));
  ASSERT_TRUE(skyloom::test::ToolInstalled("timeout"));
  StoreSaveFolderInPreferences(saveFolder_);
  const std::vector<std::string> env =
      skyloom::test::Environment({"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"},
                                 {std::string(kTwinPlace) + "=" + dir_});
  // A program of the given role; its exit status (-1 when it did not end by
  // itself), its output in *said.
  auto start = [&](const char* role) {
    std::vector<std::string> withRole = env;
    withRole.push_back(std::string(kTwinRole) + "=" + role);
    return skyloom::test::StartProcess(
        {"timeout", "-s", "KILL", "300", skyloom::test::ThisProgram(), skyloom::test::CurrentTestFilter()}, withRole,
        dir_ + "/" + role + ".log");
  };
  auto end = [&](pid_t pid, const char* role) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the " << role << " program failed:\n" << skyloom::test::ReadText(dir_ + "/" + role + ".log");
  };

  const pid_t first = start("first");
  ASSERT_NE(first, 0);
  int status = 0;
  while (access((dir_ + "/first-logged").c_str(), F_OK) != 0 && waitpid(first, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (access((dir_ + "/first-logged").c_str(), F_OK) != 0) {
    ADD_FAILURE() << "the first program ended before its grab:\n" << skyloom::test::ReadText(dir_ + "/first.log");
    return;
  }
  const std::map<std::string, std::string> firstNight = Digests(saveFolder_);
  const std::vector<std::string> firstPicture = Saved(".tiff"), firstLog = Saved(".txt");
  ASSERT_EQ(firstPicture.size(), 1u);
  ASSERT_EQ(firstLog.size(), 1u);
  const std::string firstLogText = skyloom::test::ReadText(saveFolder_ + "/" + firstLog[0]);

  const pid_t second = start("second");
  ASSERT_NE(second, 0);
  end(second, "second");
  std::ofstream(dir_ + "/second-quit") << "quit\n";
  end(first, "first");

  const std::map<std::string, std::string> both = Digests(saveFolder_);
  ExpectKept({{firstPicture[0], firstNight.at(firstPicture[0])}}, both);
  const std::string stem = firstPicture[0].substr(0, firstPicture[0].size() - 5);
  EXPECT_EQ(Saved(".tiff"), (std::vector<std::string>{stem + "-2.tiff", stem + "-3.tiff", firstPicture[0]}));
  const std::string logStem = firstLog[0].substr(0, firstLog[0].size() - 4);
  EXPECT_EQ(Saved(".txt"), (std::vector<std::string>{logStem + "-2.txt", firstLog[0]}));
  // The first program's log: what it held when the second started, then its
  // second grab; the second program's: its own grab.
  const std::string firstLogNow = skyloom::test::ReadText(saveFolder_ + "/" + firstLog[0]);
  EXPECT_EQ(firstLogNow.compare(0, firstLogText.size(), firstLogText), 0);
  EXPECT_EQ(LoggedFiles(firstLogNow), (std::vector<std::string>{firstPicture[0], stem + "-3.tiff"}));
  EXPECT_EQ(LoggedFiles(skyloom::test::ReadText(saveFolder_ + "/" + logStem + "-2.txt")),
            std::vector<std::string>{stem + "-2.tiff"});
}

// ---- save folders deep in the disk

// A new user's save folder ten levels down, its path 1,093 bytes of
// accented and Japanese words (past the 1,024 bytes the old system's paths
// took): a grab, a recording and a grab again all land there under their
// names, the capture log lists each with its frame count, and after a quit
// the next start saves into the same folder without asking.
TEST_F(CaptureLoop, CapturesIntoAFolderPast1024BytesAreLoggedAndTheFolderIsKeptAcrossAQuit) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string deep = skyloom::test::MakeDeepFolder(saveFolder_, 1093);
  ASSERT_EQ(deep.size(), 1093u);
  SteppedRig(SimUSBPersonality());
  auto saved = [&](const std::string& suffix) { return SavedFiles(deep, suffix); };
  auto grabbed = [&](size_t files) {
    return [&saved, files] {
      MyCameraWindowDataStruct* r = Record();
      return r && Shared(r->mGrabPending) == 0 && saved(".tiff").size() == files &&
             ui::ControlTitle(Button(FOUR_CHAR_CODE("GRFR"))) == Localized("GRABFRAMEKEY");
    };
  };
  constexpr int kRecorded = 30;
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow").Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {deep});
  user_.Do([&] { EXPECT_TRUE(Frames(grabbed(1))); })
      .ChooseMenuCommand(kHICommandPreferences)
      .Type(FOUR_CHAR_CODE("MOFM"), 0, std::to_string(kRecorded), "PrefOptions")
      .ClickOK("PrefOptions")
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames([&] { return Shared(Record()->mRecording) == 0; }, kRecorded + 20)); })
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(grabbed(2))); })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
  EXPECT_EQ(stderr_.find("Capture log not written"), std::string::npos) << stderr_;

  const std::vector<std::string> pictures = saved(".tiff"), movies = saved(".mov"), logs = saved(".txt");
  ASSERT_EQ(pictures.size(), 2u);
  ASSERT_EQ(movies.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("CAP_", 0), 0u);
  const std::string probe = skyloom::test::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                                               "stream=nb_read_frames -of default=nw=1 '" + deep + "/" + movies[0] + "'");
  EXPECT_EQ(probe, "nb_read_frames=" + std::to_string(kRecorded) + "\n");
  const std::string log = skyloom::test::ReadText(deep + "/" + logs[0]);
  EXPECT_EQ(LoggedFiles(log), (std::vector<std::string>{pictures[0], movies[0], pictures[1]}));
  EXPECT_NE(log.find("File:" + movies[0] + " #frames " + std::to_string(kRecorded) + "\r"), std::string::npos) << log;

  // The next start: the folder kept, a grab saved there without a dialog.
  ui::ResetModel();
  SkyloomRemoveAllAEHandlers();
  SkyloomPreferencesForgetAll();
  SteppedRig(SimUSBPersonality());
  ui::ScriptedUser again;
  again.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
      .Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow")
      .Do([&] { EXPECT_TRUE(Frames(grabbed(3))); })
      .PressMenuKey('Q');
  EXPECT_EQ(skyloom::test::RunApplicationScripted(again, &stderr_), 0);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
  EXPECT_EQ(saved(".txt").size(), 2u);
}

// A save folder whose path leaves no room for a capture's name within the
// system's 4,095 bytes: the grab and the recording are refused, each with
// an alert that gives the reason in words and names the folder, and nothing
// is written into the folder.
TEST_F(CaptureLoop, CapturesIntoAFolderWhosePathLeavesNoRoomForANameAreRefusedInWords) {
  const std::string deep = skyloom::test::MakeDeepFolder(saveFolder_, PATH_MAX - 1 - 12);
  ASSERT_FALSE(deep.empty());
  SteppedRig(SimUSBPersonality());
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow").Click(FOUR_CHAR_CODE("GRFR"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {deep});
  user_.AnswerAlert()
      .Do([&] { EXPECT_EQ(Shared(Record()->mGrabPending), 0u); })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .AnswerAlert()
      .Do([&] { EXPECT_EQ(Shared(Record()->mRecording), 0); })
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  ASSERT_EQ(ui::Alerts().size(), 2u) << ui::DescribeModel();
  const std::string why = "the path is longer than the 4,095 bytes the system allows";
  const std::string folder = "\xE2\x80\x9C" + deep + "\xE2\x80\x9D";
  EXPECT_EQ(ui::Alerts()[0].message.rfind("FSMakeFSSpec Failed with Err = -2110", 0), 0u) << ui::Alerts()[0].message;
  EXPECT_EQ(ui::Alerts()[1].message.rfind("ORXDCAMCreateMovie Failed with Err = -2110", 0), 0u)
      << ui::Alerts()[1].message;
  for (const auto& alert : ui::Alerts()) {
    EXPECT_NE(alert.message.find(why), std::string::npos) << alert.message;
    EXPECT_NE(alert.message.find(folder), std::string::npos) << alert.message;
  }
  EXPECT_EQ(skyloom::test::Run("ls -A '" + deep + "'"), "");
}

// A save folder deep enough that a movie's name still fits in its path but
// the capture log's longer one does not: both recordings are kept, and the
// log that could not be made is told once, in words that name it and the
// reason, not passed over as if the night were logged.
TEST_F(CaptureLoop, ACaptureLogWhosePathIsTooLongIsToldOnceAndTheRecordingsAreKept) {
  ASSERT_TRUE(skyloom::test::ToolInstalled("ffprobe"));
  const std::string deep = skyloom::test::MakeDeepFolder(saveFolder_, PATH_MAX - 1 - 24);
  ASSERT_FALSE(deep.empty());
  SteppedRig(SimUSBPersonality());
  user_.Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow").Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow");
  skyloom::nav::Choose(user_, {deep});
  user_.Do([&] { Frames(5); })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .AnswerAlert()
      .Do([&] { EXPECT_TRUE(Frames([] { return true; }, 2)); })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .Do([&] { Frames(5); })
      .Click(FOUR_CHAR_CODE("GMOV"), 0, "ControlWindow")
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  ASSERT_EQ(ui::Alerts().size(), 1u) << ui::DescribeModel();
  const std::string& told = ui::Alerts()[0].message;
  EXPECT_EQ(told.rfind("\xE2\x80\x9C" + deep + "/CAP_", 0), 0u) << told;
  const std::string why =
      ".txt\xE2\x80\x9D could not be written: the path is longer than the 4,095 bytes the system allows.";
  ASSERT_GT(told.size(), why.size());
  EXPECT_EQ(told.substr(told.size() - why.size()), why) << told;
  // Each recording's missing entry is said on standard error.
  size_t lines = 0;
  for (size_t at = stderr_.find("Capture log not written: "); at != std::string::npos;
       at = stderr_.find("Capture log not written: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << stderr_;
  const std::vector<std::string> movies = SavedFiles(deep, ".mov");
  ASSERT_EQ(movies.size(), 2u);
  for (const std::string& movie : movies) {
    const std::string probe = skyloom::test::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                                                 "stream=nb_read_frames -of default=nw=1 '" + deep + "/" + movie + "'");
    EXPECT_NE(probe.find("nb_read_frames="), std::string::npos) << probe;
    EXPECT_EQ(probe.find("nb_read_frames=0\n"), std::string::npos) << probe;
  }
  EXPECT_TRUE(SavedFiles(deep, ".txt").empty());
}
