// Closed-loop guiding on the simulated rig: the default rig's camera streams
// 640x480 Mono8 frames of a sky drifting in RA, the mount moves the picture
// while its guide lines are on, and the centroid step (run from a test frame
// callback in place of the live pipeline) feeds calibration and then the
// correction step. The camera, the mount's pulses and the calibration timer
// keep the rig's one test clock, so the figures are the same on any machine;
// the checks are on outcomes only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/CameraWindowData.h"
#include "camera_driver/ORXDCAM.h"
#include "guiding/Calibration.h"
#include "guiding/GuideStar.h"
#include "guiding/Guiding.h"
#include "guiding/ScopeControl.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"
#include "platform/simcamera/SimBus.h"
#include "platform/simcamera/SimStream.h"
#include "platform/simmount/SimMount.h"
#include "platform/simmount/SimMountMotion.h"
#include "tests/guiding/RigClock.h"
#include "tests/support/CameraRecord.h"
#include "tests/support/UiFixture.h"

namespace {

using skyloom::test::CameraRecordBuilder;

constexpr double kRARate = 0.01;   // pixels per ms
constexpr double kDecRate = 0.008;  // pixels per ms
constexpr double kDrift = 0.5;     // pixels per second, along RA
constexpr double kGuideSeconds = 120.0;

enum class Device { LX200, GPIO, GPUSB };

// The delivery thread's copy of the frame (one camera, one thread).
std::vector<UInt8> gFrame(640 * 480);

struct Rig {
  const char* name;
  Device device;
  double angle;  // the RA axis on the sensor, degrees counter-clockwise (y up)
};

class ClosedLoopTest : public UiTest, public ::testing::WithParamInterface<Rig> {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    LinkRealNib();
    record_ = CameraRecordBuilder().Size(640, 480, 8).Build();
    MyCameraWindowDataStruct& r = *record_;
    r.mSerial8BitBuffer = static_cast<UInt8*>(calloc(640 * 480, 1));
    r.mSerialHistoGramBuffer = static_cast<UInt32*>(calloc(256, sizeof(UInt32)));
    r.mFramesToAverage = 2;
    r.mpMCBSPtr = &block_;
    r.mMinRAMotionPixels = 30;
    r.mMinDecMotionPixels = 10;
    r.mDecCalibrationMode = 2;
    r.mDecTrackingMode = 2;
    r.mCorrectionOrder = 2;
    r.mTrackAccuracy = 1.0f;
    r.mRADurationFactor = 1.0f;
    r.mMinPulseMs = 5.0;
    r.mFullFrameSearch = 1;
    r.mStartX = r.mStartY = r.mCurrentX = r.mCurrentY = -1.0f;
    block_.mKind = kMCBSKind;
    block_.mCameraRecord = record_;
    block_.mCalibrationMoveMs = 2000.0;
    block_.mWindow = MakeWindow("ORX_DCAM", "LXControls");
    BuildRig(true);
  }

  void TearDown() override {
    TearRig();
    if (block_.mCalibrationTimer) RemoveEventLoopTimer(block_.mCalibrationTimer);
    if (record_) {
      free(record_->mSerial8BitBuffer);
      free(record_->mSerialHistoGramBuffer);
      free(record_);
    }
    if (block_.mWindow) DisposeWindow(block_.mWindow);
    UiTest::TearDown();
  }

  // The camera streaming a still sky and the mount ready for pulses, on the
  // rig's test clock or on the real one.
  void BuildRig(bool testClock) {
    if (testClock) clock_ = std::make_unique<RigClock>();
    cameras_ = SimInstallRig({SimDefaultColourPersonality()});
    camera_ = ORXDCAMOpenACamera(UInt32(SimDefaultColourPersonality().guid));
    ASSERT_NE(camera_, nullptr);
    OpenMount();
    if (HasFatalFailure()) return;
    if (clock_) {
      clock_->camera = camera_;
      clock_->device = [this] { return device_; };
      clock_->port = port_.get();
    }
    MyCameraWindowDataStruct& r = *record_;
    r.mMountCntlDeviceKind = kind_;
    r.mpMountCntlDevicePtr = device_;
    block_.mMountDevice = device_;
    std::atomic_ref<UInt8>(r.mScopeControlActive).store(1);

    motion_.rate[kSimGuideWest] = motion_.rate[kSimGuideEast] = kRARate;
    motion_.rate[kSimGuideNorth] = motion_.rate[kSimGuideSouth] = kDecRate;
    motion_.raAngleDegrees = GetParam().angle;
    SimSkyMotion sky;
    sky.scene.starCount = 1;
    sky.scene.hotPixelCount = 0;
    sky.scene.minFlux = sky.scene.maxFlux = 120.0;
    sky.scene.starSigma = 1.6;
    // A seed whose one star lies well inside the frame.
    for (UInt64 seed = 1; seed < 1000; seed++) {
      sky.scene.seed = seed;
      const SimStar s = SimScene(sky.scene).Stars()[0];
      if (s.x > 220 && s.x < 420 && s.y > 170 && s.y < 310) break;
    }
    sky.mountOffset = [this](UInt64 micros, double* dx, double* dy) {
      SimMountOffsetAt(motion_, Lines(), micros, dx, dy);
    };
    cameras_[0]->Stream().SetSkyMotion(sky);
    sky_ = sky;

    ASSERT_EQ(ORXDCAMSetFMR(camera_, 0, 5, 7.5), noErr);
    ASSERT_EQ(ORXDCAMAllocateReleaseIsochChannel(camera_, 1), noErr);
    ASSERT_EQ(ORXDCAMAssignCallback(camera_, &OnFrame, record_), noErr);
    ASSERT_EQ(ORXDCAMStartStopVideo(camera_, 1), noErr);
    streaming_ = true;
  }

  // Everything BuildRig made, gone; the record keeps its calibration.
  void TearRig() {
    if (record_) {
      std::atomic_ref<UInt8>(record_->mGuidingActive).store(0);
      std::atomic_ref<UInt8>(record_->mScopeControlActive).store(0);
    }
    if (streaming_) {
      ORXDCAMAssignCallback(camera_, nullptr, nullptr);
      ORXDCAMStartStopVideo(camera_, 0);
      ORXDCAMAllocateReleaseIsochChannel(camera_, 0);
      streaming_ = false;
    }
    if (device_) {
      for (int i = 0; i < 4000 && std::atomic_ref<SInt32>(device_->mPulseThreadRunning).load() != 0; i++)
        SkyloomSleepMicroseconds(5000);
    }
    if (clock_) {
      clock_->camera = nullptr;
      clock_->device = nullptr;
      clock_->port = nullptr;
    }
    CloseMount();
    if (camera_) ORXDCAMCloseACamera(camera_);
    camera_ = nullptr;
    SimRemoveRig();
    cameras_.clear();
    clock_.reset();
  }

  void OpenMount() {
    switch (GetParam().device) {
      case Device::LX200: {
        port_ = std::make_unique<SimMountPort>();
        ASSERT_TRUE(port_->Ok());
        port_->SetProtocol(SimMountProtocol::LX200);
        SimInstallMount({port_->SlavePath()}, {});
        skyloom::ui::ScriptedUser user;  // one candidate: no dialog
        device_ = myOpenMountCntlDevice(kMountCntlLX200, 0);
        ASSERT_NE(device_, nullptr);
        kind_ = kMountCntlLX200;
        return;
      }
      case Device::GPIO:
        own_ = std::make_unique<MountCntlDevice>();
        own_->mAdapterHandle = camera_;
        kind_ = kMountCntlCameraGPIO;
        break;
      case Device::GPUSB: {
        adapter_ = std::make_shared<SimGPUSB>(3);
        SimInstallMount({}, {adapter_});
        own_ = std::make_unique<MountCntlDevice>();
        own_->mAdapterHandle = myOpenGPUSBDevice();
        ASSERT_NE(own_->mAdapterHandle, nullptr);
        kind_ = kMountCntlGPUSB;
        break;
      }
    }
    own_->mOpen = 1;
    own_->mKind = kind_;
    own_->mRAAxisState = own_->mDecAxisState = kMountAxisStopped;
    ASSERT_EQ(myInitMountCntlThreadObjects(own_.get()), noErr);
    device_ = own_.get();
  }
  void CloseMount() {
    if (port_) {
      if (device_) myCloseMountCntlDevice(device_);
      port_.reset();
    } else if (own_) {
      pthread_mutex_destroy(&own_->mPulseMutex);
      pthread_cond_destroy(&own_->mPulseCondition);
      pthread_mutex_destroy(&own_->mReplyMutex);
      pthread_cond_destroy(&own_->mReplyCondition);
      if (kind_ == kMountCntlGPUSB) myCloseGPUSB(static_cast<GPUSBDevice*>(own_->mAdapterHandle));
      own_.reset();
    }
    adapter_.reset();
    device_ = nullptr;
    SimRemoveMount();
  }

  // The guide lines of the device in use.
  std::vector<SimGuideLineState> Lines() {
    switch (GetParam().device) {
      case Device::LX200: return port_->LineStates();
      case Device::GPIO: return cameras_[0]->GPIOLineStates();
      case Device::GPUSB: return adapter_->LineStates();
    }
    return {};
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

  // Calibration as the guiding window's button starts it; runs to its end,
  // which must be a calibrated mount.
  void Calibrate() {
    MyCameraWindowDataStruct& r = *record_;
    block_.mCalibrationStage = kCalibrationStart;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 1.0, myCalibrateCameraTimedProc, record_,
                                    &block_.mCalibrationTimer),
              noErr);
    block_.mCalibrationTimerUPP = myCalibrateCameraTimedProc;
    IncrementAtomic(&block_.mCalibrating);
    std::atomic_ref<SInt32>(r.mTrackingPhase).store(0);
    std::atomic_ref<UInt8>(r.mGuidingActive).store(1);
    skyloom::ui::ScriptedUser user;  // no alert is expected: one would be answered and fail the test
    const double start = clock_->Seconds();
    while (std::atomic_ref<SInt32>(block_.mCalibrating).load() != 0) {
      ASSERT_FALSE(clock_->Hung()) << "the rig stopped in stage " << block_.mCalibrationStage;
      ASSERT_LT(clock_->Seconds() - start, 600.0) << "calibration did not end; stage " << block_.mCalibrationStage;
      clock_->Run(0.01);
    }
    EXPECT_TRUE(skyloom::ui::Alerts().empty()) << skyloom::ui::DescribeModel();
    ASSERT_EQ(r.mGuidingOn, 1) << "calibration failed: " << block_.mCalibrationError;
  }

  // Where the guide star is on the sensor now.
  void Star(double* x, double* y) {
    ASSERT_TRUE(cameras_[0]->Stream().SkyStarAt(SkyloomMicroseconds(), x, y));
  }

  // What a guiding run did: the start position the guide took, how far the
  // star strayed from it at worst and at the end, and how far the mount
  // moved along RA.
  struct Guided {
    double startX = -1.0, startY = -1.0;
    double worst = 0.0, last = 0.0;
    double raMoved = 0.0;
  };

  // Sets the sky drifting eastwards along RA at `drift` px/s and guides as
  // the window's 'TRAK' starts it, for `seconds` of the rig's clock (the
  // test clock, or the real one).
  Guided Guide(double drift, double seconds) {
    MyCameraWindowDataStruct& r = *record_;
    const double a = GetParam().angle * 3.14159265358979323846 / 180.0;
    sky_.driftX = -drift * std::cos(a);
    sky_.driftY = drift * std::sin(a);
    cameras_[0]->Stream().SetSkyMotion(sky_);

    std::atomic_ref<float>(r.mStartX).store(-1.0f);
    std::atomic_ref<UInt8>(r.mFullFrameSearch).store(1);
    std::atomic_ref<SInt32>(r.mTrackingPhase).store(0);
    std::atomic_ref<UInt8>(r.mGuidingActive).store(1);
    Guided g;
    const UInt64 begin = SkyloomMicroseconds();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (SkyloomMicroseconds() - begin < UInt64(seconds * 1e6)) {
      if (clock_) {
        EXPECT_FALSE(clock_->Hung()) << "the rig stopped while guiding";
        if (clock_->Hung()) break;
        clock_->Run(0.01);
      } else {
        RunCurrentEventLoop(0.01);
      }
      EXPECT_LT(std::chrono::steady_clock::now(), guard) << "guiding hung";
      if (std::chrono::steady_clock::now() > guard) break;
      if (g.startX < 0.0) {
        g.startX = std::atomic_ref<float>(r.mStartX).load();
        g.startY = std::atomic_ref<float>(r.mStartY).load();
        continue;
      }
      double x = 0.0, y = 0.0;
      Star(&x, &y);
      g.last = std::hypot(x - g.startX, y - g.startY);
      g.worst = std::max(g.worst, g.last);
    }
    std::atomic_ref<UInt8>(r.mGuidingActive).store(0);
    double before = 0.0, after = 0.0, unused = 0.0;
    SimMountOffsetAt(motion_, Lines(), begin, &before, &unused);
    SimMountOffsetAt(motion_, Lines(), SkyloomMicroseconds(), &after, &unused);
    g.raMoved = (after - before) / std::cos(a);  // along RA, on X
    return g;
  }

  std::unique_ptr<RigClock> clock_;
  std::vector<std::shared_ptr<SimCamera>> cameras_;
  MyDCAMCameraStruct* camera_ = nullptr;
  std::unique_ptr<SimMountPort> port_;
  std::shared_ptr<SimGPUSB> adapter_;
  std::unique_ptr<MountCntlDevice> own_;
  MountCntlDevice* device_ = nullptr;
  UInt32 kind_ = 0;
  MyCameraWindowDataStruct* record_ = nullptr;
  MCBS block_{};
  SimMountMotion motion_;
  SimSkyMotion sky_;
  bool streaming_ = false;
};

TEST_P(ClosedLoopTest, CalibratesThenHoldsTheStar) {
  MyCameraWindowDataStruct& r = *record_;
  Calibrate();
  if (HasFatalFailure()) return;
  // Each move lasts exactly its pulse on the test clock; what is left is the
  // centroid's error over moves of 20 to 30 px.
  constexpr double kRateTolerance = 0.02;
  EXPECT_NEAR(r.mPixelPerMillSecXRight, kRARate, kRARate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecXLeft, kRARate, kRARate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecYUp, kDecRate, kDecRate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecYDown, kDecRate, kDecRate * kRateTolerance);
  const double angle = GetParam().angle;
  if (angle == 0.0) {
    EXPECT_EQ(r.Orientation, 1u);
  } else {
    EXPECT_EQ(r.Orientation, 0u);
    EXPECT_NEAR(std::atan(double(r.MSlopeFloat)) * 180.0 / 3.14159265358979323846, angle, 0.5);
  }
  EXPECT_EQ(r.mPosAZMIsPositive, 1);
  EXPECT_EQ(r.mPosALTIsPositive, 1);
  EXPECT_EQ(r.mCorrectRA, 1);
  EXPECT_EQ(r.mCorrectDec, 1);

  // From here the sky drifts along RA. (Calibration ran on a still sky: a
  // drift of 0.5 px/s over the seconds between two positions would be a few
  // per cent of each measured move.)
  const Guided g = Guide(kDrift, kGuideSeconds);
  ASSERT_GE(g.startX, 0.0) << "guiding never started";
  // Unguided the star would have gone 60 px. The guide moves it back once it
  // is more than the track accuracy (1 px) away, and it drifts on for at most
  // a correction's cycle (two frames averaged, the pulse, 400 ms settling).
  EXPECT_LT(g.worst, 2.0);
  EXPECT_LT(g.last, 2.0);
  // The mount's moves took out the sky's drift.
  EXPECT_NEAR(g.raMoved, kDrift * kGuideSeconds, 2.0);
}

// The same rig on the real clock: calibrated on the test clock, the camera
// and the mount built again on the real one, then a short run of guiding
// with the real threads' wake-up delays. The sky drifts fast (unguided the
// star would go 20 px); a pulse tens of ms late on a loaded machine is a
// fraction of a pixel of mount motion, far inside the bound.
using ClosedLoopSmokeTest = ClosedLoopTest;

TEST_P(ClosedLoopSmokeTest, HoldsTheStarOnTheRealClock) {
  Calibrate();
  if (HasFatalFailure()) return;
  TearRig();
  BuildRig(false);
  if (HasFatalFailure()) return;
  constexpr double kFastDrift = 2.0;  // px/s
  constexpr double kSeconds = 10.0;
  const Guided g = Guide(kFastDrift, kSeconds);
  ASSERT_GE(g.startX, 0.0) << "guiding never started";
  EXPECT_LT(g.worst, 8.0);
  EXPECT_NEAR(g.raMoved, kFastDrift * kSeconds, 8.0);
}

INSTANTIATE_TEST_SUITE_P(RealClock, ClosedLoopSmokeTest, ::testing::Values(Rig{"LX200", Device::LX200, 0.0}),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Rigs, ClosedLoopTest,
                         ::testing::Values(Rig{"LX200", Device::LX200, 0.0}, Rig{"GPIO", Device::GPIO, 0.0},
                                           Rig{"GPUSB", Device::GPUSB, 0.0}, Rig{"LX200Rotated", Device::LX200, 30.0}),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
