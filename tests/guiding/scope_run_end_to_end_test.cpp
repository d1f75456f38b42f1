// A whole scope-control run on the default rig's camera and the simulated
// LX200 mount, driven by the user through the guiding window: calibration,
// then a minute of guiding on a sky drifting in RA, then closing. The camera,
// the pulses and the window's timers keep the rig's test clock; the checks
// are on outcomes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "camera_driver/ORXDCAM.h"
#include "platform/simcamera/SimBus.h"
#include "platform/simcamera/SimStream.h"
#include "platform/simmount/SimMountMotion.h"
#include "tests/guiding/RigClock.h"
#include "tests/guiding/ScopeFixture.h"

namespace {

constexpr double kRARate = 0.01;    // pixels per ms
constexpr double kDecRate = 0.008;  // pixels per ms
constexpr double kDrift = 0.5;      // pixels per second, along RA
constexpr double kGuideSeconds = 60.0;

std::vector<UInt8> gFrame(640 * 480);

class ScopeRunEndToEndTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    if (HasFatalFailure()) return;
    clock_ = std::make_unique<RigClock>();
    cameras_ = SimInstallRig({SimDefaultColourPersonality()});
    camera_ = ORXDCAMOpenACamera(UInt32(SimDefaultColourPersonality().guid));
    ASSERT_NE(camera_, nullptr);
    clock_->camera = camera_;
    clock_->device = [this] { return record_->mpMountCntlDevicePtr; };
    clock_->port = port_.get();
    MyCameraWindowDataStruct& r = *record_;
    r.mCameraHandle = camera_;
    r.mWidth = 640;
    r.mHeight = 480;
    r.mBitsPerPixel = 8;
    r.mExposureMS = 500.0;  // two frames a position
    r.mTrackAccuracy = 1.0f;
    r.mCorrectionOrder = 2;
    r.mDecCalibrationMode = 2;

    motion_.rate[kSimGuideWest] = motion_.rate[kSimGuideEast] = kRARate;
    motion_.rate[kSimGuideNorth] = motion_.rate[kSimGuideSouth] = kDecRate;
    SimSkyMotion sky;
    sky.scene.starCount = 1;
    sky.scene.hotPixelCount = 0;
    sky.scene.minFlux = sky.scene.maxFlux = 120.0;
    sky.scene.starSigma = 1.6;
    for (UInt64 seed = 1; seed < 1000; seed++) {
      sky.scene.seed = seed;
      const SimStar s = SimScene(sky.scene).Stars()[0];
      if (s.x > 220 && s.x < 420 && s.y > 170 && s.y < 310) break;
    }
    sky.mountOffset = [this](UInt64 micros, double* dx, double* dy) {
      SimMountOffsetAt(motion_, port_->LineStates(), micros, dx, dy);
    };
    cameras_[0]->Stream().SetSkyMotion(sky);
    sky_ = sky;
    ASSERT_EQ(ORXDCAMSetFMR(camera_, 0, 5, 7.5), noErr);
    ASSERT_EQ(ORXDCAMAllocateReleaseIsochChannel(camera_, 1), noErr);
    ASSERT_EQ(ORXDCAMAssignCallback(camera_, &OnFrame, record_), noErr);
    ASSERT_EQ(ORXDCAMStartStopVideo(camera_, 1), noErr);
    streaming_ = true;
  }
  void TearDown() override {
    if (record_) myStopLXScopeControl(record_);
    if (streaming_) {
      ORXDCAMAssignCallback(camera_, nullptr, nullptr);
      ORXDCAMStartStopVideo(camera_, 0);
      ORXDCAMAllocateReleaseIsochChannel(camera_, 0);
    }
    if (clock_) clock_->camera = nullptr;
    if (camera_) ORXDCAMCloseACamera(camera_);
    SimRemoveRig();
    clock_.reset();
    ScopeTest::TearDown();
  }

  // Stands in for the per-frame pipeline's guiding step.
  static void OnFrame(UInt32, UInt32, UInt32 bytes, void* frame, void* refCon, double, double) {
    auto* r = static_cast<MyCameraWindowDataStruct*>(refCon);
    if (!std::atomic_ref<UInt8>(r->mScopeControlActive).load() || !std::atomic_ref<UInt8>(r->mGuidingActive).load())
      return;
    if (bytes != gFrame.size()) return;
    memcpy(gFrame.data(), frame, bytes);
    myGetImageTrackingCentroid(r, gFrame.data());
  }

  void Star(double* x, double* y) {
    ASSERT_TRUE(cameras_[0]->Stream().SkyStarAt(SkyloomMicroseconds(), x, y));
  }

  std::unique_ptr<RigClock> clock_;
  std::vector<std::shared_ptr<SimCamera>> cameras_;
  MyDCAMCameraStruct* camera_ = nullptr;
  SimMountMotion motion_;
  SimSkyMotion sky_;
  bool streaming_ = false;
};

TEST_F(ScopeRunEndToEndTest, CalibratesAndGuidesFromTheWindow) {
  MyCameraWindowDataStruct& r = *record_;
  skyloom::ui::ScriptedUser user;
  double worst = 0.0, startX = -1.0, startY = -1.0;
  user.Click(FOUR_CHAR_CODE("CALI"), 0)
      .Type(FOUR_CHAR_CODE("DECV"), 0, "0", "EnterDeclination")
      .ClickOK("EnterDeclination")
      .Do([&] {
        const double start = clock_->Seconds();
        while (std::atomic_ref<SInt32>(Block().mCalibrating).load() != 0) {
          ASSERT_FALSE(clock_->Hung()) << "the rig stopped in stage " << Block().mCalibrationStage;
          ASSERT_LT(clock_->Seconds() - start, 600.0) << "calibration did not end; stage " << Block().mCalibrationStage;
          clock_->Run(0.01);
        }
        ASSERT_EQ(r.mGuidingOn, 1) << "calibration failed: " << Block().mCalibrationError;
        EXPECT_TRUE(IsControlEnabled(Control(FOUR_CHAR_CODE("TRAK"))));
        // From here the sky drifts eastwards along RA.
        sky_.driftX = -kDrift;
        cameras_[0]->Stream().SetSkyMotion(sky_);
      })
      .Click(FOUR_CHAR_CODE("TRAK"), 0)
      .Type(FOUR_CHAR_CODE("DECV"), 0, "0", "EnterDeclination")
      .ClickOK("EnterDeclination")
      .Do([&] {
        EXPECT_EQ(std::atomic_ref<UInt8>(r.mGuidingActive).load(), 1);
        const UInt64 begin = SkyloomMicroseconds();
        while (SkyloomMicroseconds() - begin < UInt64(kGuideSeconds * 1e6)) {
          ASSERT_FALSE(clock_->Hung()) << "the rig stopped while guiding";
          clock_->Run(0.01);
          if (startX < 0.0) {
            startX = std::atomic_ref<float>(r.mStartX).load();
            startY = std::atomic_ref<float>(r.mStartY).load();
            continue;
          }
          double x = 0.0, y = 0.0;
          Star(&x, &y);
          worst = std::max(worst, std::hypot(x - startX, y - startY));
        }
        // The chart has entries now (the delivery thread counts them down).
        EXPECT_LT(std::atomic_ref<UInt32>(Block().mHistoryStart).load(), kMCBSHistoryLength);
      })
      .ClickCancel();
  EXPECT_EQ(CommandLXCT(record_), noErr);
  EXPECT_TRUE(user.Errors().empty());
  ASSERT_GE(startX, 0.0) << "guiding never started";
  // Unguided the star would have gone 30 px; the guide keeps it within its
  // track accuracy (1 px) and a correction's cycle of drift.
  EXPECT_LT(worst, 2.0);
  const std::string log = Log();
  EXPECT_EQ(log.rfind("Guiding via ", 0), 0u);
  EXPECT_NE(log.find("CalibX1"), std::string::npos) << log;
  EXPECT_NE(log.find("ms "), std::string::npos) << log;  // correction lines
  EXPECT_EQ(r.mpMCBSPtr, nullptr);
  EXPECT_EQ(r.mpMountCntlDevicePtr, nullptr);
  EXPECT_EQ(r.mScopeControlActive, 0);
  EXPECT_EQ(r.mCorrectRA, 1);  // a completed calibration is kept
}

}  // namespace
