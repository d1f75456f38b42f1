// Closed-loop guiding on the simulated rig: the default rig's camera streams
// 640x480 Mono8 frames of a sky drifting in RA, the mount moves the picture
// while its guide lines are on, and the centroid step (run from a test frame
// callback in place of the live pipeline) feeds calibration and then the
// correction step. The clocks run fast under the test time scale; the checks
// are on outcomes only, with a generous hang guard.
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
#include "tests/support/UiFixture.h"

namespace {

// Clocks run this many times faster than real time. Scheduling delays of the
// pulse thread grow with it (a few ms late on a loaded machine is k times as
// many ms of mount motion), so it stays modest.
constexpr double kScale = 5.0;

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
    SkyloomSetTimeScale(kScale);
    cameras_ = SimInstallRig({SimDefaultColourPersonality()});
    camera_ = ORXDCAMOpenACamera(UInt32(SimDefaultColourPersonality().guid));
    ASSERT_NE(camera_, nullptr);
    OpenMount();
    if (HasFatalFailure()) return;

    record_ = static_cast<MyCameraWindowDataStruct*>(calloc(1, sizeof(MyCameraWindowDataStruct)));
    MyCameraWindowDataStruct& r = *record_;
    r.mWidth = 640;
    r.mHeight = 480;
    r.mBitsPerPixel = 8;
    r.mSerial8BitBuffer = static_cast<UInt8*>(calloc(640 * 480, 1));
    r.mSerialHistoGramBuffer = static_cast<UInt32*>(calloc(256, sizeof(UInt32)));
    r.mFramesToAverage = 2;
    r.mMountCntlDeviceKind = kind_;
    r.mpMountCntlDevicePtr = device_;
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
    r.mScopeControlActive = 1;
    block_.mKind = kMCBSKind;
    block_.mCameraRecord = record_;
    block_.mMountDevice = device_;
    block_.mCalibrationMoveMs = 2000.0;
    block_.mWindow = MakeWindow("ORX_DCAM", "LXControls");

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

  void TearDown() override {
    if (record_) {
      std::atomic_ref<UInt8>(record_->mGuidingActive).store(0);
      std::atomic_ref<UInt8>(record_->mScopeControlActive).store(0);
    }
    if (streaming_) {
      ORXDCAMAssignCallback(camera_, nullptr, nullptr);
      ORXDCAMStartStopVideo(camera_, 0);
      ORXDCAMAllocateReleaseIsochChannel(camera_, 0);
    }
    if (device_) {
      for (int i = 0; i < 4000 && std::atomic_ref<SInt32>(device_->mPulseThreadRunning).load() != 0; i++)
        SkyloomSleepMicroseconds(5000);
    }
    if (block_.mCalibrationTimer) RemoveEventLoopTimer(block_.mCalibrationTimer);
    if (record_) {
      free(record_->mSerial8BitBuffer);
      free(record_->mSerialHistoGramBuffer);
      free(record_);
    }
    if (block_.mWindow) DisposeWindow(block_.mWindow);
    CloseMount();
    if (camera_) ORXDCAMCloseACamera(camera_);
    SimRemoveRig();
    SkyloomSetTimeScale(1.0);
    UiTest::TearDown();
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
      myCloseMountCntlDevice(device_);
      port_.reset();
    } else if (own_) {
      pthread_mutex_destroy(&own_->mPulseMutex);
      pthread_cond_destroy(&own_->mPulseCondition);
      pthread_mutex_destroy(&own_->mReplyMutex);
      pthread_cond_destroy(&own_->mReplyCondition);
      if (kind_ == kMountCntlGPUSB) myCloseGPUSB(static_cast<GPUSBDevice*>(own_->mAdapterHandle));
    }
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

  // Stands in for the per-frame pipeline's guiding step. The simulator's
  // frame-id stamp (the first and last four bytes) is no part of the sky:
  // the step sees the frame without it.
  static void OnFrame(UInt32, UInt32, UInt32 bytes, void* frame, void* refCon, double, double) {
    auto* r = static_cast<MyCameraWindowDataStruct*>(refCon);
    if (!std::atomic_ref<UInt8>(r->mScopeControlActive).load() || !std::atomic_ref<UInt8>(r->mGuidingActive).load())
      return;
    if (bytes != gFrame.size()) return;
    memcpy(gFrame.data(), frame, bytes);
    memset(gFrame.data(), 0, 4);
    memset(gFrame.data() + bytes - 4, 0, 4);
    myGetImageTrackingCentroid(r, gFrame.data());
  }

  // Calibration as the guiding window's button starts it; runs to its end.
  void Calibrate() {
    MyCameraWindowDataStruct& r = *record_;
    block_.mCalibrationStage = 0;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.0, 1.0, myCalibrateCameraTimedProc, record_,
                                    &block_.mCalibrationTimer),
              noErr);
    block_.mCalibrationTimerUPP = myCalibrateCameraTimedProc;
    IncrementAtomic(&block_.mCalibrating);
    std::atomic_ref<SInt32>(r.mTrackingPhase).store(0);
    std::atomic_ref<UInt8>(r.mGuidingActive).store(1);
    skyloom::ui::ScriptedUser user;  // no alert is expected: one would be answered and fail the test
    const auto start = std::chrono::steady_clock::now();
    while (std::atomic_ref<SInt32>(block_.mCalibrating).load() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300))
          << "calibration hung in stage " << block_.mCalibrationStage;
      RunCurrentEventLoop(0.005);
    }
    EXPECT_TRUE(skyloom::ui::Alerts().empty()) << skyloom::ui::DescribeModel();
  }

  // Where the guide star is on the sensor now.
  void Star(double* x, double* y) {
    ASSERT_TRUE(cameras_[0]->Stream().SkyStarAt(SkyloomMicroseconds(), x, y));
  }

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
  ASSERT_EQ(r.mGuidingOn, 1) << "calibration failed: " << block_.mCalibrationError;
  // Each calibration move runs long by the pulse thread's wake-up delay
  // times the time scale: under a sanitizer on a loaded machine that is over
  // ten per cent of the short Dec moves, and at a load of 25 a third. The
  // check is for the right axis, sign and size of each rate; holding the
  // star below is the outcome.
  constexpr double kRateTolerance = 0.5;
  EXPECT_NEAR(r.mPixelPerMillSecXRight, kRARate, kRARate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecXLeft, kRARate, kRARate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecYUp, kDecRate, kDecRate * kRateTolerance);
  EXPECT_NEAR(r.mPixelPerMillSecYDown, kDecRate, kDecRate * kRateTolerance);
  const double angle = GetParam().angle;
  if (angle == 0.0) {
    EXPECT_EQ(r.Orientation, 1u);
  } else {
    EXPECT_EQ(r.Orientation, 0u);
    EXPECT_NEAR(std::atan(double(r.MSlopeFloat)) * 180.0 / 3.14159265358979323846, angle, 3.0);
  }
  EXPECT_EQ(r.mPosAZMIsPositive, 1);
  EXPECT_EQ(r.mPosALTIsPositive, 1);
  EXPECT_EQ(r.mCorrectRA, 1);
  EXPECT_EQ(r.mCorrectDec, 1);

  // From here the sky drifts along RA, eastwards. (Calibration ran on a
  // still sky: a drift of 0.5 px/s over the seconds between two positions
  // would be a few per cent of each measured move.)
  const double a = angle * 3.14159265358979323846 / 180.0;
  sky_.driftX = -kDrift * std::cos(a);
  sky_.driftY = kDrift * std::sin(a);
  cameras_[0]->Stream().SetSkyMotion(sky_);

  // Tracking, as the window's 'TRAK' starts it.
  std::atomic_ref<float>(r.mStartX).store(-1.0f);
  std::atomic_ref<UInt8>(r.mFullFrameSearch).store(1);
  std::atomic_ref<SInt32>(r.mTrackingPhase).store(0);
  std::atomic_ref<UInt8>(r.mGuidingActive).store(1);
  const UInt64 begin = SkyloomMicroseconds();
  const auto guard = std::chrono::steady_clock::now();
  double startX = -1.0, startY = -1.0, worst = 0.0;
  while (SkyloomMicroseconds() - begin < UInt64(kGuideSeconds * 1e6)) {
    ASSERT_LT(std::chrono::steady_clock::now() - guard, std::chrono::seconds(300)) << "guiding hung";
    RunCurrentEventLoop(0.01);
    if (startX < 0.0) {
      startX = std::atomic_ref<float>(r.mStartX).load();
      startY = std::atomic_ref<float>(r.mStartY).load();
      continue;
    }
    double x = 0.0, y = 0.0;
    Star(&x, &y);
    worst = std::max(worst, std::hypot(x - startX, y - startY));
  }
  std::atomic_ref<UInt8>(r.mGuidingActive).store(0);
  ASSERT_GE(startX, 0.0) << "guiding never started";
  // Every wake-up delay of the pulse and delivery threads is stretched by
  // the time scale: on a loaded machine under a sanitizer a late correction
  // lets the star wander a little further between two frames. Unguided it
  // would have gone 60 px.
  EXPECT_LT(worst, 4.5);
  // Uncorrected, the sky alone would have taken the star 60 px away; the
  // mount's moves took that out.
  double sx = 0.0, sy = 0.0;
  Star(&sx, &sy);
  EXPECT_LT(std::hypot(sx - startX, sy - startY), 3.0);
  double before = 0.0, after = 0.0, unused = 0.0;
  SimMountOffsetAt(motion_, Lines(), begin, &before, &unused);
  SimMountOffsetAt(motion_, Lines(), SkyloomMicroseconds(), &after, &unused);
  const double raMoved = (after - before) / std::cos(a);  // along RA, on X
  EXPECT_NEAR(raMoved, kDrift * kGuideSeconds, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Rigs, ClosedLoopTest,
                         ::testing::Values(Rig{"LX200", Device::LX200, 0.0}, Rig{"GPIO", Device::GPIO, 0.0},
                                           Rig{"GPUSB", Device::GPUSB, 0.0}, Rig{"LX200Rotated", Device::LX200, 30.0}),
                         [](const ::testing::TestParamInfo<Rig>& info) { return std::string(info.param.name); });

}  // namespace
