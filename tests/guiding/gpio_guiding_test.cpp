// The camera's GPIO lines as a mount-control device, on the default rig's
// simulated camera: register writes of every command, and guide pulses.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "records/CameraWindowData.h"
#include "camera_driver/ORXDCAM.h"
#include "guiding/Guiding.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/simcamera/SimBus.h"

namespace {

using Writes = std::vector<std::pair<UInt32, UInt32>>;  // register, value

// Opens the default rig's camera and uses it as the adapter of a GPIO mount-control device. The
// record points at that device, with scope control and guiding on, so guide pulses from
// myKickOffSerialTimer reach the camera's line registers.
class GPIOGuidingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cameras_ = SimInstallRig({SimDefaultColourPersonality()});
    camera_ = ORXDCAMOpenACamera(UInt32(SimDefaultColourPersonality().guid));
    ASSERT_NE(camera_, nullptr);
    device_.mOpen = 1;
    device_.mKind = kMountCntlCameraGPIO;
    device_.mAdapterHandle = camera_;
    // This sets up the pulse and reply mutexes and conditions that TearDown destroys.
    ASSERT_EQ(myInitMountCntlThreadObjects(&device_), noErr);
    record_.mScopeControlActive = 1;
    record_.mGuidingOn = 1;
    record_.mMountCntlDeviceKind = kMountCntlCameraGPIO;
    record_.mpMountCntlDevicePtr = &device_;
    // Clearing the log here means the camera's open writes never show up in GPIOWrites.
    cameras_[0]->ClearLog();
  }
  void TearDown() override {
    // Waits up to 2000 × 5 ms = 10 s for the pulse thread to finish before its mutexes and
    // conditions are destroyed.
    for (int i = 0; i < 2000 && std::atomic_ref<SInt32>(device_.mPulseThreadRunning).load() != 0; i++)
      SkyloomSleepMicroseconds(5000);
    pthread_mutex_destroy(&device_.mPulseMutex);
    pthread_cond_destroy(&device_.mPulseCondition);
    pthread_mutex_destroy(&device_.mReplyMutex);
    pthread_cond_destroy(&device_.mReplyCondition);
    if (camera_) ORXDCAMCloseACamera(camera_);
    SimRemoveRig();
  }
  // Collects the firmware writes to the four line registers (0x1110 to 0x1140) and clears the log,
  // so each call returns only the writes since the last one.
  Writes GPIOWrites() {
    Writes out;
    for (auto& e : cameras_[0]->Log())
      if (e.kind == SimLogKind::FWWrite && e.offset >= 0x1110 && e.offset <= 0x1140) out.push_back({e.offset, e.value});
    cameras_[0]->ClearLog();
    return out;
  }
  std::vector<std::shared_ptr<SimCamera>> cameras_;
  MyDCAMCameraStruct* camera_ = nullptr;
  MountCntlDevice device_{};
  MyCameraWindowDataStruct record_{};
};

TEST_F(GPIOGuidingTest, EveryCommandWritesItsRegister) {
  // The on and off values differ only in bit 0.
  const UInt32 on = 0x80010001, off = 0x80010000;
  struct Case {
    UInt32 command;
    Writes writes;
    UInt32 ra, dec;
    UInt32 failing = 0;  // a register whose next write fails
  } cases[] = {
      {0, {{0x1110, on}}, 0, 3},
      {1, {{0x1120, on}}, 1, 3},
      {2, {{0x1140, on}}, 1, 2},
      {3, {{0x1130, on}}, 1, 3},
      {4, {{0x1110, off}}, 8, 3},
      {5, {{0x1120, off}}, 8, 3},
      {6, {{0x1140, off}}, 1, 8},
      {7, {{0x1130, off}}, 1, 8},
      {8, {{0x1110, off}, {0x1120, off}, {0x1130, off}, {0x1140, off}}, 8, 8},
      // Only the last write's result counts; all four are tried.
      {8, {{0x1110, off}, {0x1120, off}, {0x1130, off}, {0x1140, off}}, 8, 8, 0x1120},
      {8, {{0x1110, off}, {0x1120, off}, {0x1130, off}, {0x1140, off}}, 8, 8, 0x1140},
      {0, {{0x1110, on}}, 0, 3, 0x1110},  // the state follows a failed write
  };
  // Axis states are reset to RA 1 and Dec 3 before each command, so a change shows up. For
  // example, command 2 sets Dec to 2, command 6 sets Dec to 8, and command 8 sets both axes to 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " failing " << std::hex << c.failing);
    // Only the register's next write fails.
    if (c.failing) cameras_[0]->FailRegister(c.failing, SimAccessKind::Write, kIOReturnNotResponding, 1);
    device_.mRAAxisState = 1;
    device_.mDecAxisState = 3;
    OSStatus result = mySendMountCntlDevice(&device_, kMountCntlCameraGPIO, c.command, 0.0);
    // A failure shows in the result unless command 8 failed before its last write. For example,
    // 0x1120 failing under command 8 still returns noErr, because only the 0x1140 result is
    // returned.
    bool lastFails = c.failing && (c.command != 8 || c.failing == 0x1140);
    if (lastFails)
      EXPECT_NE(result, noErr);
    else
      EXPECT_EQ(result, noErr);
    EXPECT_EQ(GPIOWrites(), c.writes);
    EXPECT_EQ(device_.mRAAxisState, c.ra);
    EXPECT_EQ(device_.mDecAxisState, c.dec);
  }
  // Command 9 is refused with -50 and writes nothing.
  EXPECT_EQ(mySendMountCntlDevice(&device_, kMountCntlCameraGPIO, 9, 0.0), -50);
  EXPECT_TRUE(GPIOWrites().empty());
}

// West for 300 ms and north for 120 ms start together, so the shorter north pulse ends first. The
// loop allows up to 10 s for both pending pulses to clear.
TEST_F(GPIOGuidingTest, PulseTurnsTheLinesOnThenOff) {
  ASSERT_EQ(myKickOffSerialTimer(&record_, kMountRAWest, 300.0, kMountDecNorth, 120.0), noErr);
  for (int i = 0; i < 2000 && std::atomic_ref<SInt32>(record_.mPulsesPending).load() != 0; i++)
    SkyloomSleepMicroseconds(5000);
  auto lines = cameras_[0]->GPIOLineStates();
  std::vector<std::pair<int, bool>> got;
  for (auto& l : lines) got.push_back({l.line, l.on});
  // west (1) and north (2) on, north off, west off
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {2, false}, {1, false}}));
  // Line changes are logged in non-decreasing time.
  for (size_t i = 1; i < lines.size(); i++) EXPECT_GE(lines[i].micros, lines[i - 1].micros);
}

// The north start at 0x1130 fails, so west (0x1120), which is already on, is written off again.
// Both counters end at zero. Stderr is captured only to keep the run's output quiet.
TEST_F(GPIOGuidingTest, AFailedSecondStartStopsTheFirstAxis) {
  cameras_[0]->FailRegister(0x1130, SimAccessKind::Write, kIOReturnNotResponding, 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(myKickOffSerialTimer(&record_, kMountRAWest, 300.0, kMountDecNorth, 120.0), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(GPIOWrites(), (Writes{{0x1120, 0x80010001}, {0x1130, 0x80010001}, {0x1120, 0x80010000}}));
  EXPECT_EQ(std::atomic_ref<SInt32>(record_.mPulsesPending).load(), 0);
  EXPECT_EQ(std::atomic_ref<SInt32>(record_.mPulseInProgress).load(), 0);
}

// Without the gpioLines option, every read and write of the four registers fails. On the default
// camera, each register reads back the off value.
TEST(SimCameraGPIO, WithoutTheOptionTheRegistersFail) {
  SimCameraPersonality p = SimDefaultColourPersonality();
  p.gpioLines = false;
  auto cameras = SimInstallRig({p});
  MyDCAMCameraStruct* camera = ORXDCAMOpenACamera(UInt32(p.guid));
  ASSERT_NE(camera, nullptr);
  UInt32 v = 0;
  for (UInt32 reg : {0x1110u, 0x1120u, 0x1130u, 0x1140u}) {
    EXPECT_NE(ORXDCAMGetQuadlet(camera, 0, reg, 0, &v), noErr);
    EXPECT_NE(ORXDCAMSetQuadlet(camera, 0, reg, 0, 0x80010001), noErr);
  }
  ORXDCAMCloseACamera(camera);
  SimRemoveRig();
  // With them (the default rig's camera) the lines read released.
  cameras = SimInstallRig({SimDefaultColourPersonality()});
  // p was copied from the default personality, so its guid opens the default camera.
  camera = ORXDCAMOpenACamera(UInt32(p.guid));
  ASSERT_NE(camera, nullptr);
  for (UInt32 reg : {0x1110u, 0x1120u, 0x1130u, 0x1140u}) {
    EXPECT_EQ(ORXDCAMGetQuadlet(camera, 0, reg, 0, &v), noErr);
    EXPECT_EQ(v, 0x80010000u);
  }
  ORXDCAMCloseACamera(camera);
  SimRemoveRig();
}

}  // namespace
