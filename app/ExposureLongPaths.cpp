// The exposure paths that start or stop the long-exposure thread.
#include <stdlib.h>

#include <atomic>
#include <cstdio>

#include "app/ExposureControls.h"
#include "app/ExposureLongPaths.h"
#include "app/LongExposure.h"
#include "camera_driver/ORXDCAM.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

namespace {

// Switches a camera of the mIsLongExposureCamera kind between frame-rate exposures and timed long
// exposures, and starts the trigger-frame long exposure used when mPGRLongExposureOn is set. The
// record's mLongExposure counter, the start times and the hand-off flags are all read and written
// through std::atomic_ref. The long paths store 1 in the counter only once their last camera step
// succeeds, and LeaveLongExposure lowers it before removing the timer. The rate and exposure
// controls stay disabled while a long exposure is marked.
constexpr OSType kExpo = FOUR_CHAR_CODE("EXPO");
constexpr OSType kRate = FOUR_CHAR_CODE("FRAM");
constexpr OSType kAutoExposure = FOUR_CHAR_CODE("AUEX");
constexpr UInt32 kExposureFeature = 0x504;
constexpr UInt32 kIris = 0x524;

void Enable(MyCameraWindowDataStruct* r, OSType signature, SInt32 id, bool on) {
  if (r->mControlWindow) myEnableDisableControl(r->mControlWindow, signature, id, on ? 1 : 0);
}

void WhiteBalanceCommands(MyCameraWindowDataStruct* r, bool allowed) {
  // Passing allowed=false disables all three controls whatever the display state; with true they
  // are enabled only for colour display 1, no inversion and a running camera.
  const bool on = allowed && r->mColourDisplay == 1 && r->mInvert == 0 && r->mRunning;
  Enable(r, FOUR_CHAR_CODE("AWHB"), 0, on);
  Enable(r, FOUR_CHAR_CODE("SWHB"), 0, on);
  Enable(r, FOUR_CHAR_CODE("PBCR"), 0, on);
}

void StartTimes(MyCameraWindowDataStruct* r) {
  // Both stamps get the same microsecond value, so the elapsed time and the countdown start from
  // one instant.
  const UInt64 now = SkyloomMicroseconds();
  std::atomic_ref<UInt64>(r->mExposureStartTime).store(now);
  std::atomic_ref<UInt64>(r->mCountdownTime).store(now);
}

// Bit 0x00010000 of 0xF20: set while frames are read out.
void ReadOutBit(MyCameraWindowDataStruct* r, bool on) {
  UInt32 v = 0;
  // On a failed read the register is left unwritten, rather than overwritten with a zeroed value.
  if (ORXDCAMGetQuadlet(r->mCameraHandle, 0, 0xF20, 0, &v) != noErr) return;
  // Read-modify-write keeps every other bit; for example 0x00000003 becomes 0x00010003 with on,
  // and stays 0x00000003 with off.
  v = on ? v | 0x00010000u : v & ~0x00010000u;
  ORXDCAMSetQuadlet(r->mCameraHandle, 0, 0xF20, 0, v);
}

// Leaving a long exposure of the long-exposure kind.
void LeaveLongExposure(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* h = r->mCameraHandle;
  // The only caller enters when the counter is exactly 1, so this brings it to 0 before the timer
  // is removed and the camera is reprogrammed.
  std::atomic_ref<UInt32>(r->mLongExposure).fetch_sub(1);
  myRemoveLongExposureTimer(r);
  // Only the mLongExposureMenu 1 scheme writes 1 to register 0x610 here.
  if (r->mLongExposureMenu == 1) ORXDCAMSetQuadlet(h, 0, 0x610, 0, 1);
  // Restores the exposure feature value that myLongExposureKindLongItem saved before zeroing it.
  ORXDCAMSetPropertyValue(h, kExposureFeature, 0, r->mSavedTSLExposure);
  ReadOutBit(r, true);
  // Sets the top bit of register 0x614, which myLongExposureKindLongItem writes 0 into on its
  // timer-driven branches.
  ORXDCAMSetQuadlet(h, 0, 0x614, 0, 0x80000000u);
  // Video is stopped before the frame rate is reprogrammed below, and started again only if the
  // camera was running.
  if (r->mRunning) ORXDCAMStartStopVideo(h, 0);
  Enable(r, kRate, 0, true);
  Enable(r, kExpo, 0, true);
  // Freeing and nulling the buffer makes the next long item allocate a fresh one, since that path
  // allocates only when the pointer is null.
  free(r->mLongExposureFrame);
  r->mLongExposureFrame = nullptr;
  mySetIIDCCameraFmtModeFR(r->mFrameRate, r);
  if (r->mRunning) {
    ORXDCAMStartStopVideo(h, 1);
    ORXDCAMResumePauseVideo(h, 1);
  }
  if (r->mVideoWindow) mySetCWindowTitleByKeyString(r->mVideoWindow, "VIDEOPREVIEWKEY");
  // A 40 ms settle through the gMyCameraSettleSleep hook before the commands are offered again.
  gMyCameraSettleSleep(40000);
  WhiteBalanceCommands(r, true);
}

}  // namespace

// Maps the item to a rate code: items 1 to 4 give code 4 at 30 frames a second, item 5 gives code
// 3 with the rate capped at 15, and any other item gives code 2 capped at 7.5. For example, item 6
// at 30 frames a second gives code 2, 7.5 frames and 133.33 ms. The code goes to the kIris
// property and to mExposureRateItem, and it picks the slider curve for the label.
OSStatus myLongExposureKindRateItem(MyCameraWindowDataStruct* r, UInt32 item) {
  Enable(r, kAutoExposure, 0, r->mAutoShutterAvailable);
  // Only a counter of exactly 1 is unwound; 0 means no long exposure is marked.
  if (std::atomic_ref<UInt32>(r->mLongExposure).load() == 1) LeaveLongExposure(r);
  if (r->mLongExposureMenu == 1) {
    // Drops both pins that the menu 1 long path raises to 1.
    mySetTSLV1501STAPins(r, 2, 0);
    mySetTSLV1501STAPins(r, 0, 0);
  }
  UInt32 code;
  if (item >= 1 && item <= 4) {
    code = 4;
    r->mFrameRate = 30.0;
  } else if (item == 5) {
    code = 3;
    if (r->mFrameRate > 15.0) r->mFrameRate = 15.0;
  } else {
    code = 2;
    if (r->mFrameRate > 7.5) r->mFrameRate = 7.5;
  }
  r->mExposureRateItem = code;
  // A rate of 0 leaves the previous exposure time rather than dividing by zero.
  if (r->mFrameRate > 0.0) r->mExposureMS = 1000.0 / r->mFrameRate;
  ORXDCAMSetPropertyValue(r->mCameraHandle, kIris, 0, code);
  mySetFMRMenus(r);
  // Only this call's status is returned; failures of the earlier camera writes are not reported.
  OSStatus err = mySetIIDCCameraFmtModeFR(r->mFrameRate, r);
  char text[64];
  // The label keeps the current slider value and reads it on the new code's curve, e.g. slider 400
  // with code 4 shows 17 + 17 × 0.1276 ≈ 19.17 ms.
  snprintf(text, sizeof text, "%5.2f ms",
           double(float(myCalcTSLV1501SliderValToExposTimeMS(r->mShutterValue, code))));
  if (r->mControlWindow) myChangeControlTxt(r->mControlWindow, kExpo, 1, text);
  return err;
}

// Starts a long exposure; while one is already marked, it only updates the time and keeps the rate
// and exposure controls disabled.
OSStatus myLongExposureKindLongItem(MyCameraWindowDataStruct* r, UInt32 item) {
  MyDCAMCameraStruct* h = r->mCameraHandle;
  r->mAutoExposureOn = 0;
  if (r->mControlWindow) myCheckUncheckControl(r->mControlWindow, kAutoExposure, 0, 0, 0);
  // A running cycle reads the time at its next check.
  std::atomic_ref<double>(r->mExposureMS).store(myLongExposureKindExposureMS(r, item));
  if (std::atomic_ref<UInt32>(r->mLongExposure).load() != 0) {
    // The running cycle takes the new time at its next check.
    Enable(r, kRate, 0, false);
    Enable(r, kExpo, 0, false);
    return noErr;
  }

  // The exposure feature value is saved before being zeroed so that LeaveLongExposure can restore
  // it; if the read fails, the previously saved value is kept.
  if (r->mRunning) ORXDCAMStartStopVideo(h, 0);
  UInt32 saved = 0;
  if (ORXDCAMGetPropertyValue(h, kExposureFeature, 0, &saved) == noErr) r->mSavedTSLExposure = saved;
  ORXDCAMSetPropertyValue(h, kExposureFeature, 0, 0);
  // The counter and the hand-off flags are cleared before any camera step, so a failure below
  // leaves no long exposure marked.
  std::atomic_ref<SInt32>(r->mLongExpReadout).store(0);
  std::atomic_ref<UInt32>(r->mLongExposure).store(0);
  std::atomic_ref<SInt32>(r->mLongExpFrameDone).store(0);
  std::atomic_ref<SInt32>(r->mLongExpShowPending).store(0);
  if (!r->mLongExposureFrame) {
    // Four bytes per pixel plus 16, e.g. 640 × 480 gives 1,228,816 bytes. An existing buffer is
    // reused, and a failure is reported by a beep and a log line.
    r->mLongExposureFrame = malloc(size_t(r->mWidth) * r->mHeight * 4 + 16);
    if (!r->mLongExposureFrame) {
      SysBeep(1);
      fprintf(stderr, "Longish Exposure mLastLongExposARGB32FramePtr Creation failed - Not Enough RAM\n");
    }
  }
  r->mPairSum = 0;
  r->mPairCount = 0;

  OSStatus err;
  if (r->mLongExposureMenu == 1) {
    // Up to 267 ms, which covers the 266.67 ms item, the camera runs at 3.75 frames a second with
    // pin 2 raised and no timer installed; the status returned is that pin's.
    if (r->mExposureMS <= 267.0) {
      ORXDCAMSetPropertyValue(h, kIris, 0, 1);
      mySetIIDCCameraFmtModeFR(3.75, r);
      ORXDCAMStartStopVideo(h, 1);
      err = mySetTSLV1501STAPins(r, 2, 1);
      if (err != noErr)
        fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime X_SHUTTER_PIN true fail %d, 0x%X%s\n", int(err),
                unsigned(err), myErrorReasonSuffix(err).c_str());
      StartTimes(r);
    } else {
      // Longer exposures run video at 30 frames a second with delivery paused and 0x614 cleared,
      // wait for the region pulse, then raise pins 2 and 0; only pin 0's result decides the
      // status.
      ORXDCAMSetPropertyValue(h, kIris, 0, 4);
      mySetIIDCCameraFmtModeFR(30.0, r);
      ORXDCAMStartStopVideo(h, 1);
      ORXDCAMResumePauseVideo(h, 0);
      ORXDCAMSetQuadlet(h, 0, 0x614, 0, 0);
      myWaitForRegionPulseonSTA1(r, 0);
      OSStatus pin = mySetTSLV1501STAPins(r, 2, 1);
      if (pin != noErr)
        fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime X_SHUTTER_PIN true fail %d, 0x%X%s\n", int(pin),
                unsigned(pin), myErrorReasonSuffix(pin).c_str());
      err = mySetTSLV1501STAPins(r, 0, 1);
      if (err != noErr) {
        fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime X_SGTRIGGER_PIN true fail %d, 0x%X%s\n", int(err),
                unsigned(err), myErrorReasonSuffix(err).c_str());
      } else {
        // Only after pin 0 is up are the read-out bit cleared and the timer installed, at 5% of
        // the exposure, e.g. every 50 ms for 1000 ms.
        ReadOutBit(r, false);
        WhiteBalanceCommands(r, false);
        StartTimes(r);
        err = myInstallLongExposureTimer(r, r->mExposureMS * 0.05);
      }
    }
  } else {
    // The first two camera writes are only logged; the status comes from setting the iris property
    // to 1, and only then does the 133 ms timer start.
    OSStatus e = ORXDCAMSetPropertyValue(h, kIris, 0, 4);
    if (e != noErr)
      fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime ORX_IRI_REG 4 fail %d, 0x%X%s\n", int(e), unsigned(e),
              myErrorReasonSuffix(e).c_str());
    mySetIIDCCameraFmtModeFR(30.0, r);
    ORXDCAMStartStopVideo(h, 1);
    ORXDCAMResumePauseVideo(h, 0);
    e = ORXDCAMSetQuadlet(h, 0, 0x614, 0, 0);
    if (e != noErr)
      fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime ISO_EN Stop fail %d, 0x%X%s\n", int(e), unsigned(e),
              myErrorReasonSuffix(e).c_str());
    err = ORXDCAMSetPropertyValue(h, kIris, 0, 1);
    if (err != noErr) {
      fprintf(stderr, "mySetTSLV1501BaseCCDExposureTime ORX_IRI_REG 1 fail %d, 0x%X%s\n", int(err), unsigned(err),
              myErrorReasonSuffix(err).c_str());
    } else {
      WhiteBalanceCommands(r, false);
      StartTimes(r);
      err = myInstallLongExposureTimer(r, 133.0);
    }
  }
  // The controls are disabled whatever the outcome, while the counter becomes 1 only on success.
  Enable(r, kRate, 0, false);
  Enable(r, kExpo, 0, false);
  std::atomic_ref<UInt32>(r->mLongExposure).store(err == noErr ? 1 : 0);
  return err;
}

// Turns on trigger frames and then video, with 100 ms settles between the steps. It then marks the
// long exposure with its first frame due and installs the timer at the exposure period.
OSStatus myPointGreyTriggerLongExposure(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* h = r->mCameraHandle;
  // A failure goes back to frame-rate exposures: trigger frames off, no long
  // exposure, video running; the camera is never left waiting for a
  // trigger that nothing will end.
  auto rollBack = [&](OSStatus err) {
    myPGRStartStopTriggerFrames(h, 0, r->mTrigger4Pin);
    std::atomic_ref<UInt32>(r->mLongExposure).store(0);
    ORXDCAMStartStopVideo(h, 1);
    fprintf(stderr, "mySetIIDC_ExposureTime  failed %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
    return err;
  };
  gMyCameraSettleSleep(100000);
  OSStatus err = myPGRStartStopTriggerFrames(h, 1, r->mTrigger4Pin);
  gMyCameraSettleSleep(100000);
  // Video is started only when the trigger frames came on.
  if (err == noErr) err = ORXDCAMStartStopVideo(h, 1);
  gMyCameraSettleSleep(100000);
  if (err != noErr) {
    fprintf(stderr, "myPGRStartStopTriggerFrames failed %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
    return rollBack(err);
  }
  // Both flags are set before the timer exists; rollBack stores 0 in the counter if installing it
  // fails.
  std::atomic_ref<UInt32>(r->mLongExposure).store(1);
  std::atomic_ref<SInt32>(r->mLongExpFrameDone).store(1);  // the first exposure is due at once
  StartTimes(r);
  err = myInstallLongExposureTimer(r, r->mExposureMS);
  if (err != noErr) {
    fprintf(stderr, "myInstallLongExposureTimer failed %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
    return rollBack(err);
  }
  return noErr;
}
