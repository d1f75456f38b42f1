// Guiding as a user works it on the rig every user meets: the program started
// as `main` starts it on the default rig (its camera's own sky, a guide field
// that drifts slowly along the mount's RA axis and hangs on the rig's own
// mount), video started from the control window at the first run's exposure,
// Scope Control from the menu, the simulated mount picked in the device list,
// calibration, then five minutes of tracking with the window's options as
// they come. The camera, the mount's pulses and the program's timers keep the
// rig's one test clock; nothing of the camera record is set by hand, and how
// well the sky is held is read from the simulated sky itself, not from the
// program's centroid.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraOpening.h"
#include "guiding/Calibration.h"
#include "guiding/ScopeControl.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/navigation/NavScript.h"
#include "platform/simmount/SimMount.h"
#include "tests/app/PrefsFixture.h"
#include "tests/guiding/RigClock.h"
#include "tests/support/AppJourney.h"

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

// The failure's message, before the reason the calibration found.
constexpr const char* kNoMotion =
    "No motion detected. Serial Port or GPUSB is disconected from scope or motors may not be operational. (";

// How long tracking runs, and the first part of it the loop may take to
// settle. The sanitizer flavours, many times slower on the rig's clock, run
// the same journey for a minute: the same code paths in a few minutes on a
// small machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kTrackingSeconds = 60.0;
constexpr double kSettlingSeconds = 30.0;
#else
constexpr double kTrackingSeconds = 300.0;
constexpr double kSettlingSeconds = 60.0;
#endif

// What a tracking run showed: how far the sky strayed from where it was when
// guiding took its start, and the guide pulses.
struct TrackingRun {
  double worst = 0.0;          // pixels, over the whole run
  double longestLater = 0.0;   // ms, the longest pulse after the first minute
  size_t pulses = 0;
};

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
    Rig({SimDefaultColourPersonality()});  // the rig the program finds by itself, with its own sky
    started_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    skyloom::test::CloseCameraWindowsLeftOpen();
    if (clock_) clock_->camera = nullptr, clock_->device = nullptr, clock_->port = nullptr;
    clock_.reset();
    // The default mount goes back where it started for the tests after.
    SimSetDefaultMountMotion(std::nullopt);
    SimDefaultMountPort()->ClearReceived();
    SimDefaultGPUSB()->ClearWrites();
    std::printf("%.0f s of the rig's clock in %.1f s\n", simulated_,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    PrefsTest::TearDown();
    SkyloomRemoveAllAEHandlers();
  }

  static MyCameraWindowDataStruct* Record() { return myFindCameraControlWindowDataPtr(); }
  static MCBS* Block() {
    MyCameraWindowDataStruct* r = Record();
    return r ? r->mpMCBSPtr : nullptr;
  }
  static ControlRef Guiding(OSType signature) { return ui::FindControl(ui::FindWindow("LXControls"), signature, 0); }

  // From the program's start to the guiding window: video on as it comes,
  // Scope Control, the simulated mount's port and a guiding log.
  void ToScopeControl() {
    user_.Do([&] {
          MyCameraWindowDataStruct* r = Record();
          ASSERT_NE(r, nullptr);
          clock_->camera = r->mCameraHandle;
        })
        .Click(FOUR_CHAR_CODE("STRT"), 0, "ControlWindow")
        .Do([&] {
          Run(1.0);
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
  }

  // Start Calibration, the declination entry taken as it comes.
  void StartCalibration() {
    user_.Click(FOUR_CHAR_CODE("CALI"), 0, "LXControls").ClickOK("EnterDeclination");
  }

  void Run(double seconds) {
    clock_->Run(seconds);
    simulated_ += seconds;
  }

  // Inside a step: runs the clock until calibration has ended one way or
  // the other.
  void WaitForCalibration() {
    const double start = clock_->Seconds();
    while (Block() && Shared(Block()->mCalibrating) != 0) {
      ASSERT_FALSE(clock_->Hung()) << "the rig stopped in stage " << Block()->mCalibrationStage;
      ASSERT_LT(clock_->Seconds() - start, 900.0) << "calibration did not end; stage " << Block()->mCalibrationStage;
      Run(0.05);
    }
  }

  // Inside a step, after a completed calibration: the rates are the mount's
  // own within a quarter, the direction flags say which way its moves go on
  // the sensor.
  void ExpectTheMountsCalibration(bool dec) {
    MyCameraWindowDataStruct& r = *Record();
    ASSERT_EQ(r.mGuidingOn, 1) << "calibration failed: " << Block()->mCalibrationError << "\n" << GuideLog();
    const SimMountMotion mount = SimDefaultMountMotion();
    std::printf("rates west %.5f east %.5f up %.5f down %.5f px/ms; flags RA %d Dec %d; orientation %u\n",
                r.mPixelPerMillSecXRight, r.mPixelPerMillSecXLeft, r.mPixelPerMillSecYUp, r.mPixelPerMillSecYDown,
                int(r.mPosAZMIsPositive), int(r.mPosALTIsPositive), unsigned(r.Orientation));
    EXPECT_NEAR(r.mPixelPerMillSecXRight, mount.rate[kSimGuideWest], 0.25 * mount.rate[kSimGuideWest]);
    EXPECT_NEAR(r.mPixelPerMillSecXLeft, mount.rate[kSimGuideEast], 0.25 * mount.rate[kSimGuideEast]);
    // West moves the picture along (cos a, -sin a), south along (sin a, cos a);
    // each flag is read on the axis the orientation names.
    const double a = mount.raAngleDegrees * 3.14159265358979323846 / 180.0;
    const double west[2] = {std::cos(a), -std::sin(a)}, south[2] = {std::sin(a), std::cos(a)};
    const int raAxis = r.Orientation == 2 ? 1 : 0;
    EXPECT_EQ(r.mPosAZMIsPositive, west[raAxis] > 0 ? 1 : 0);
    EXPECT_EQ(r.mCorrectRA, 1);
    EXPECT_EQ(r.mCorrectDec, dec ? 1 : 0);
    if (dec) {
      EXPECT_NEAR(r.mPixelPerMillSecYUp, mount.rate[kSimGuideNorth], 0.25 * mount.rate[kSimGuideNorth]);
      EXPECT_NEAR(r.mPixelPerMillSecYDown, mount.rate[kSimGuideSouth], 0.25 * mount.rate[kSimGuideSouth]);
      EXPECT_EQ(r.mPosALTIsPositive, south[r.Orientation == 2 ? 0 : 1] > 0 ? 1 : 0);
    }
    EXPECT_TRUE(IsControlEnabled(Guiding(FOUR_CHAR_CODE("TRAK"))));
  }

  // Inside a step, after Start Tracking: kTrackingSeconds of the rig's clock
  // from guiding's start position on, the sky's offset read all along.
  void Track(TrackingRun* run) {
    MyCameraWindowDataStruct& r = *Record();
    SimStream& stream = Camera().Stream();
    ASSERT_EQ(Shared(r.mGuidingActive), 1);
    SimDefaultMountPort()->ClearReceived();
    // Guiding starts on its first averaged position.
    const double waited = clock_->Seconds();
    while (Shared(r.mStartX) < 0.0f) {
      ASSERT_FALSE(clock_->Hung());
      ASSERT_LT(clock_->Seconds() - waited, 60.0) << "guiding never started";
      Run(0.01);
    }
    double x0 = 0.0, y0 = 0.0;
    stream.SkyOffsetAt(SkyloomMicroseconds(), &x0, &y0);
    const UInt64 begin = SkyloomMicroseconds();
    const double start = clock_->Seconds();
    while (clock_->Seconds() - start < kTrackingSeconds) {
      ASSERT_FALSE(clock_->Hung()) << "the rig stopped while guiding";
      Run(0.1);
      double x = 0.0, y = 0.0;
      stream.SkyOffsetAt(SkyloomMicroseconds(), &x, &y);
      run->worst = std::max(run->worst, std::hypot(x - x0, y - y0));
    }
    // The pulses, from the guide lines the mount's commands turned on and off.
    UInt64 since[4] = {0, 0, 0, 0};
    for (const SimGuideLineState& s : SimDefaultMountPort()->LineStates()) {
      if (s.on) {
        since[s.line] = s.micros;
        continue;
      }
      if (since[s.line] == 0) continue;
      run->pulses++;
      if (s.micros > begin + UInt64(kSettlingSeconds * 1e6))
        run->longestLater = std::max(run->longestLater, double(s.micros - since[s.line]) / 1000.0);
      since[s.line] = 0;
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

  // Start-up to quit with the script of user_; the application's result.
  int RunApplication() { return skyloom::test::RunApplicationScripted(user_, &stderr_); }

  // A calibration that fails ends with the no-motion alert, saying what it
  // found (its reason begins with `reason`), also on standard error and in the
  // guiding log, and leaves tracking off.
  void ExpectCalibrationToFail(const std::string& reason) {
    std::string message;
    user_.Do([&] { WaitForCalibration(); })
        .Do([&] {
          const std::vector<ui::AlertRecord>& alerts = ui::Alerts();
          ASSERT_EQ(alerts.size(), 1u) << ui::DescribeModel() << GuideLog();
          message = alerts[0].message;
          EXPECT_EQ(message.rfind(kNoMotion + reason, 0), 0u) << message;
          EXPECT_TRUE(message.ends_with(")\n")) << message;
        })
        .AnswerAlert()
        .Do(kHold)
        .Do([&] {
          MyCameraWindowDataStruct& r = *Record();
          EXPECT_EQ(r.mGuidingOn, 0);
          EXPECT_FALSE(IsControlEnabled(Guiding(FOUR_CHAR_CODE("TRAK"))));
          EXPECT_EQ(Shared(r.mGuidingActive), 0);
        })
        .ClickCancel("LXControls")
        .PressMenuKey('Q');
    EXPECT_EQ(RunApplication(), 0);
    ASSERT_FALSE(message.empty());
    std::string log = GuideLog();  // its carriage returns read as line breaks
    EXPECT_NE(log.find(message), std::string::npos) << log;
    EXPECT_NE(stderr_.find("skyloom: alert: OSX Err: " + message.substr(0, message.size() - 1) + "\n"),
              std::string::npos)
        << stderr_;
  }

  std::unique_ptr<RigClock> clock_;
  ui::ScriptedUser user_;
  std::string stderr_;
  double simulated_ = 0.0;
  std::chrono::steady_clock::time_point started_;
};

// The three ways a user guides the default rig: the window's options as they
// come (RA only), with Eliminate Hot Pixels ticked (the search round the
// star), and with Dec calibrated and tracked in both directions.
struct GuidingWay {
  const char* name;
  bool eliminateHotPixels;
  bool dec;
};

static void PrintTo(const GuidingWay& way, std::ostream* os) { *os << way.name; }

class GuidingTheDefaultRig : public GuidingJourney, public testing::WithParamInterface<GuidingWay> {};

// The default rig calibrates on the mount's own motion and then holds the
// sky for five minutes while it drifts along RA: within 2 px of where it was
// when guiding began, never losing the star, the pulses short once the first
// minute has settled the loop.
TEST_P(GuidingTheDefaultRig, CalibratesOnTheMountsMotionAndHoldsTheSkyForFiveMinutes) {
  const GuidingWay way = GetParam();
  TrackingRun run;
  ToScopeControl();
  if (way.dec) user_.ChooseItem(FOUR_CHAR_CODE("CADE"), 0, 2, "LXControls");  // Dec calibration both ways
  if (way.eliminateHotPixels) user_.Click(FOUR_CHAR_CODE("EEHP"), 0, "LXControls");
  StartCalibration();
  user_.Do([&] { WaitForCalibration(); })
      .Do([&] {
        ExpectTheMountsCalibration(way.dec);
        // Dec tracking follows what was calibrated.
        EXPECT_EQ(Record()->mDecTrackingMode, way.dec ? 2u : 1u);
      })
      .Do(kHold)
      .Click(FOUR_CHAR_CODE("TRAK"), 0, "LXControls")
      .ClickOK("EnterDeclination")
      .Do([&] { Track(&run); })
      .Do(kHold)
      .Click(FOUR_CHAR_CODE("TRAK"), 0, "LXControls")
      .ClickCancel("LXControls")
      .PressMenuKey('Q');
  EXPECT_EQ(RunApplication(), 0);
  std::printf("%s: the sky strayed %.2f px at most in %.0f s; %zu pulses, the longest after the first "
              "%.0f s %.0f ms\n",
              way.name, run.worst, kTrackingSeconds, run.pulses, kSettlingSeconds, run.longestLater);
  // Unguided the sky drifts 0.15 px a second, 45 px in five minutes.
  EXPECT_LT(run.worst, 2.0);
  EXPECT_GT(run.pulses, size_t(kTrackingSeconds / 5.0)) << "corrections were sent all along";
  EXPECT_LT(run.longestLater, 1000.0 - 20.0) << "a pulse at the 1,000 ms cap";
  const std::string log = GuideLog();
  const size_t lost = log.find("Lost Track");
  EXPECT_EQ(lost, std::string::npos) << log.substr(lost > 300 ? lost - 300 : 0, 400);
  EXPECT_NE(log.find(way.dec ? "Dec Tracking Both Directions." : "Dec Tracking Off."), std::string::npos);
  EXPECT_TRUE(ui::Alerts().empty()) << ui::DescribeModel();
  // The device is named by its path, as a port the user picked always is.
  std::ifstream in(dir_ + "/Guiding Log.txt");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.rfind("Guiding via " + SimDefaultMountPort()->SlavePath() + " Device \r", 0), 0u) << raw.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Ways, GuidingTheDefaultRig,
                         testing::Values(GuidingWay{"options as they come", false, false},
                                         GuidingWay{"Eliminate Hot Pixels", true, false},
                                         GuidingWay{"Dec both directions", false, true}),
                         [](const testing::TestParamInfo<GuidingWay>& i) {
                           return std::string(i.param.eliminateHotPixels ? "EliminateHotPixels"
                                              : i.param.dec              ? "DecBothDirections"
                                                                         : "OptionsAsTheyCome");
                         });

// A mount whose RA motor does not turn: the moves calibration measures are
// the sky's drift, the same way whichever way the mount is told, so the
// calibration fails with its message and tracking stays off.
TEST_F(GuidingJourney, AMountWhoseRAMotorDoesNotTurnFailsCalibration) {
  SimMountMotion dead = SimDefaultMountMotion();
  dead.rate[kSimGuideEast] = dead.rate[kSimGuideWest] = 0.0;
  SimSetDefaultMountMotion(dead);
  // Nor does it follow the stars: the sky runs along RA ten times as fast
  // as past a drive that turns.
  SimSceneSettings sky = SimLiveSky();
  sky.driftXPerSecond *= 10.0;
  sky.driftYPerSecond *= 10.0;
  Camera().Stream().SetScene(sky);
  ToScopeControl();
  user_.ChooseItem(FOUR_CHAR_CODE("RAPX"), 0, 1, "LXControls");  // 5 pixels of motion: the drift gives them
  StartCalibration();
  ExpectCalibrationToFail("the direction disagrees: the west and east moves went the same way");
}

// The sky the camera showed before it was a window on a larger one: a fixed
// field of bright stars that wraps round the frame. Stars leaving one edge
// come back at the other, so the whole frame's centroid does not follow the
// mount's moves; the calibration it measures does not fit a mount and fails
// with the message instead of completing.
TEST_F(GuidingJourney, ASkyThatWrapsRoundTheFrameFailsCalibration) {
  SimSceneSettings wrapping;  // the fixed field of forty stars at its old levels
  wrapping.driftX = 0.02;     // pixels a frame
  wrapping.driftY = 0.01;
  wrapping.wrap = true;
  wrapping.seeing = 0.3;
  wrapping.fastNoise = true;
  Camera().Stream().SetScene(wrapping);
  ToScopeControl();
  StartCalibration();
  ExpectCalibrationToFail("the moves of one way differ from one another");
}
