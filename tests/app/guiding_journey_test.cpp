// Guiding as a user works it on the program's own simulated rig: the program
// started as `main` starts it on the default rig (its camera pointed at a
// field with one bright star, the sky hanging on the rig's own mount), video
// started from the control window, Scope Control from the menu, the
// simulated mount picked in the device list, calibration, then a minute of
// tracking. The camera, the mount's pulses and the program's timers keep
// the rig's one test clock; nothing of the camera record is set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraOpening.h"
#include "guiding/ScopeControl.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "platform/simmount/SimMount.h"
#include "tests/app/PrefsFixture.h"
#include "tests/guiding/RigClock.h"

namespace ui = skyloom::ui;

namespace {

template <typename T>
T Shared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

// A step that the event loop run by a step's clock (a poll) never takes, so
// that the menu and window steps after a step that runs the clock wait for
// it to end.
const std::function<void()> kHold = [] {};

constexpr const char* kNoMotion =
    "No motion detected. Serial Port or GPUSB is disconected from scope or motors may not be operational.\n";

}  // namespace

class GuidingJourney : public PrefsTest {
 protected:
  void SetUp() override {
    PrefsTest::SetUp();
    SkyloomRemoveAllAEHandlers();
    SimRemoveMount();  // the default set: the host's ports, the simulated mount beside the camera
    SimDefaultMountPort()->ClearReceived();
    SimDefaultGPUSB()->ClearWrites();
    clock_ = std::make_unique<RigClock>();
    clock_->device = [] {
      MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
      return r ? r->mpMountCntlDevicePtr : nullptr;
    };
    clock_->port = SimDefaultMountPort().get();
    Rig({SimDefaultColourPersonality()});  // the rig the program finds by itself
    // The telescope pointed at a field with one bright star, drifting as
    // the camera's own sky does; the sky hangs on the rig's own mount.
    SimSkyMotion sky;
    sky.scene.starCount = 1;
    sky.scene.hotPixelCount = 0;
    sky.scene.minFlux = sky.scene.maxFlux = 120.0;
    sky.scene.starSigma = 1.6;
    sky.scene.seeing = 0.3;
    for (UInt64 seed = 1; seed < 1000; seed++) {
      sky.scene.seed = seed;
      const SimStar s = SimScene(sky.scene).Stars()[0];
      if (s.x > 220 && s.x < 420 && s.y > 170 && s.y < 310) break;
    }
    sky.driftX = 0.6;  // pixels a second
    sky.driftY = 0.3;
    sky.onRigMount = true;
    Camera().Stream().SetSkyMotion(sky);
  }
  void TearDown() override {
    for (int i = 0; i < 4; i++) {
      MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
      if (r == nullptr) break;
      myCloseCameraWindows(r);
    }
    if (clock_) clock_->camera = nullptr, clock_->device = nullptr, clock_->port = nullptr;
    clock_.reset();
    // The default mount goes back where it started for the tests after.
    SimSetDefaultMountMotion(std::nullopt);
    SimDefaultMountPort()->ClearReceived();
    SimDefaultGPUSB()->ClearWrites();
    PrefsTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  static MyCameraWindowDataStruct* Record() { return myFindCameraControlWindowDataPtr(); }
  static MCBS* Block() {
    MyCameraWindowDataStruct* r = Record();
    return r ? r->mpMCBSPtr : nullptr;
  }
  static ControlRef Guiding(OSType signature) { return ui::FindControl(ui::FindWindow("LXControls"), signature, 0); }

  // From the program's start to the guiding sheet with calibration asked
  // for: video on, Scope Control, the simulated mount's port, a guiding
  // log, Dec calibration both ways, then Start Calibration at declination 0.
  void ToCalibration(int raPixelsItem = 0) {
    user_.Do([&] {
          MyCameraWindowDataStruct* r = Record();
          ASSERT_NE(r, nullptr);
          clock_->camera = r->mCameraHandle;
        })
        .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .SetValue(FOUR_CHAR_CODE("EXPO"), 0, 300, "ControlWindow")  // 25 ms: the star shows
        .Do([&] {
          clock_->Run(1.0);
          EXPECT_NE(Shared(Record()->mFrameTime), 0.0) << "no frame came";
        })
        .Do(kHold)
        .ChooseMenuCommand(FOUR_CHAR_CODE("LXCT"))
        .Do([&] {
          // The simulated mount is listed as what it is, with its device.
          MenuRef list = GetControlPopupMenuHandle(
              ui::FindControl(ui::FindWindow("SelectSerialInterface"), FOUR_CHAR_CODE("INRF"), 0));
          ASSERT_NE(list, nullptr);
          bool listed = false;
          for (UInt16 i = 1; i <= CountMenuItems(list); i++)
            listed = listed || ui::MenuItemText(list, i) ==
                                   std::string(kSimMountPortDescription) + " (" + SimDefaultMountPort()->SlavePath() + ")";
          EXPECT_TRUE(listed);
        })
        .ChooseItem(FOUR_CHAR_CODE("INRF"), 0, kSimMountPortDescription, "SelectSerialInterface")
        .ClickOK("SelectSerialInterface");
    skyloom::nav::SaveAs(user_, dir_, "Guiding Log.txt");
    user_.ChooseItem(FOUR_CHAR_CODE("CADE"), 0, 2, "LXControls");  // Dec calibration both ways
    // Both axes corrected each time, and the hot-pixel filter with its
    // search around the star: the stray bright pixels of the picture (the
    // simulated camera's frame numbers in its corners) stay out of the
    // centroid.
    user_.ChooseItem(FOUR_CHAR_CODE("RAFS"), 0, 4, "LXControls");
    user_.Click(FOUR_CHAR_CODE("EEHP"), 0, "LXControls");
    if (raPixelsItem) user_.ChooseItem(FOUR_CHAR_CODE("RAPX"), 0, raPixelsItem, "LXControls");
    user_.Click(FOUR_CHAR_CODE("CALI"), 0, "LXControls")
        .Type(FOUR_CHAR_CODE("DECV"), 0, "0", "EnterDeclination")
        .ClickOK("EnterDeclination");
  }

  // Inside a step: runs the clock until calibration has ended one way or
  // the other.
  void WaitForCalibration() {
    const double start = clock_->Seconds();
    while (Block() && Shared(Block()->mCalibrating) != 0) {
      ASSERT_FALSE(clock_->Hung()) << "the rig stopped in stage " << Block()->mCalibrationStage;
      ASSERT_LT(clock_->Seconds() - start, 900.0) << "calibration did not end; stage " << Block()->mCalibrationStage;
      clock_->Run(0.05);
    }
  }

  // The guiding log so far, one line a line.
  std::string GuideLog() {
    MyCameraWindowDataStruct* r = Record();
    if (r && r->mpGuideLogFile) fflush(r->mpGuideLogFile);
    std::ifstream in(dir_ + "/Guiding Log.txt");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(log.begin(), log.end(), '\r', '\n');
    return log;
  }

  int RunApplication() {
    testing::internal::CaptureStderr();
    const int result = myApplicationMain();
    stderr_ = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(user_.Errors().empty()) << user_.Errors()[0] << "\n" << ui::DescribeModel();
    EXPECT_EQ(user_.Pending(), 0u);
    return result;
  }

  std::unique_ptr<RigClock> clock_;
  ui::ScriptedUser user_;
  std::string stderr_;
};

// The default rig calibrates on the mount's own motion and then holds the
// guide star while the sky drifts.
TEST_F(GuidingJourney, TheDefaultRigCalibratesAndHoldsTheStarForAMinute) {
  const SimMountMotion mount = SimDefaultMountMotion();
  double worst = 0.0, longest = 0.0, x0 = 0.0, y0 = 0.0;
  ToCalibration();
  user_.Do([&] {
         WaitForCalibration();
         MyCameraWindowDataStruct& r = *Record();
         ASSERT_EQ(r.mGuidingOn, 1) << "calibration failed: " << Block()->mCalibrationError << "\n" << GuideLog();
         // The rates found are the mount's own (each measured move also
         // carries the sky's drift of its time).
         const double ra = mount.rate[kSimGuideWest], dec = mount.rate[kSimGuideNorth];
         for (double rate : {r.mPixelPerMillSecXRight, r.mPixelPerMillSecXLeft}) EXPECT_NEAR(rate, ra, ra * 0.25);
         for (double rate : {r.mPixelPerMillSecYUp, r.mPixelPerMillSecYDown}) EXPECT_NEAR(rate, dec, dec * 0.25);
         std::cout << "rates right " << r.mPixelPerMillSecXRight << " left " << r.mPixelPerMillSecXLeft << " up "
                   << r.mPixelPerMillSecYUp << " down " << r.mPixelPerMillSecYDown << " px/ms\n";
         EXPECT_TRUE(IsControlEnabled(Guiding(FOUR_CHAR_CODE("TRAK"))));
         EXPECT_EQ(r.mDecTrackingMode, 2u);
         SimDefaultMountPort()->ClearReceived();
       })
      .Do(kHold)
      .Click(FOUR_CHAR_CODE("TRAK"), 0, "LXControls")
      .Type(FOUR_CHAR_CODE("DECV"), 0, "0", "EnterDeclination")
      .ClickOK("EnterDeclination")
      .Do([&] {
        MyCameraWindowDataStruct& r = *Record();
        SimStream& stream = Camera().Stream();
        ASSERT_EQ(Shared(r.mGuidingActive), 1);
        // Guiding starts on its first averaged position.
        while (Shared(r.mStartX) < 0.0f) {
          ASSERT_FALSE(clock_->Hung());
          ASSERT_LT(clock_->Seconds(), 3600.0) << "guiding never started";
          clock_->Run(0.01);
        }
        ASSERT_TRUE(stream.SkyStarAt(SkyloomMicroseconds(), &x0, &y0));
        const double begin = clock_->Seconds();
        while (clock_->Seconds() - begin < 60.0) {
          ASSERT_FALSE(clock_->Hung()) << "the rig stopped while guiding";
          clock_->Run(0.01);
          double x = 0.0, y = 0.0;
          ASSERT_TRUE(stream.SkyStarAt(SkyloomMicroseconds(), &x, &y));
          worst = std::max(worst, std::hypot(x - x0, y - y0));
        }
        // The longest time a guide line was on.
        std::vector<SimGuideLineState> lines = SimDefaultMountPort()->LineStates();
        UInt64 since[4] = {0, 0, 0, 0};
        for (const SimGuideLineState& s : lines) {
          if (s.on) since[s.line] = s.micros;
          else longest = std::max(longest, double(s.micros - since[s.line]) / 1000.0);
        }
        EXPECT_GT(lines.size(), 4u) << "no corrections were sent";
      })
      .Do(kHold)
      .Click(FOUR_CHAR_CODE("TRAK"), 0, "LXControls")
      .ClickCancel("LXControls")
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  std::cout << "worst excursion " << worst << " px, longest pulse " << longest << " ms\n";
  // Unguided the star would have drifted some 40 px in the minute.
  EXPECT_LT(worst, 2.0);
  EXPECT_LE(longest, 1000.0 + 20.0);  // a guide interval, and a timing step of the pulse thread
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
  // The device is named by its path, as a port the user picked always is.
  std::ifstream in(dir_ + "/Guiding Log.txt");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.rfind("Guiding via " + SimDefaultMountPort()->SlavePath() + " Device \r", 0), 0u) << log.substr(0, 80);
}

// A mount whose RA motor does not turn: the moves calibration measures are
// the sky's drift, the same way whichever way the mount is told, so the
// calibration fails with its message and tracking stays off.
TEST_F(GuidingJourney, AMountWhoseRAMotorDoesNotTurnFailsCalibration) {
  SimMountMotion dead = SimDefaultMountMotion();
  dead.rate[kSimGuideEast] = dead.rate[kSimGuideWest] = 0.0;
  SimSetDefaultMountMotion(dead);
  ToCalibration(1);  // 5 pixels of motion are enough: the drift gives them
  user_.Do([&] { WaitForCalibration(); })
      .Do([&] {
        const std::vector<ui::AlertRecord>& alerts = ui::Alerts();
        ASSERT_EQ(alerts.size(), 1u) << ui::DescribeModel();
        EXPECT_EQ(alerts[0].message, kNoMotion);
      })
      .AnswerAlert()
      .Do(kHold)
      .Do([&] {
        MyCameraWindowDataStruct& r = *Record();
        EXPECT_EQ(r.mGuidingOn, 0);
        EXPECT_EQ(r.mCorrectRA, 0);
        EXPECT_FALSE(IsControlEnabled(Guiding(FOUR_CHAR_CODE("TRAK"))));
        EXPECT_EQ(Shared(r.mGuidingActive), 0);
      })
      .ClickCancel("LXControls")
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
}
