// The exposure time model: exposure items and slider values turned into
// camera settings for each camera kind.
#include <stdlib.h>

#include <atomic>
#include <cmath>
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

// Turns exposure menu items and slider values into camera settings by camera kind:
// mIsLongExposureCamera goes to the long paths, mIsPointGrey to the trigger or extended-shutter
// paths here, and mShutterByAbsolute to mySet_IIDC_CCDExposureTime. Items up to mExposureItemLimit
// are frame-rate items, and higher ones are long exposures. Entering a long exposure clears the
// hand-off flags, allocates the frame buffer, reprograms the camera with video stopped and raises
// the mLongExposure counter. Returning to a rate item lowers the counter, restores the shutter and
// runs EnterRateItem. Tables convert between items, frames per second, milliseconds and slider
// steps, and camera settle waits go through gMyCameraSettleSleep, which starts as SleepFor.
void SleepFor(UInt64 micros) { SkyloomSleepMicroseconds(micros); }

constexpr OSType kExpo = FOUR_CHAR_CODE("EXPO");
constexpr OSType kAutoExposure = FOUR_CHAR_CODE("AUEX");
constexpr OSType kRate = FOUR_CHAR_CODE("FRAM");
constexpr UInt32 kShutter = 0x51C;
constexpr UInt32 kAutoExposureFeature = 0x504;
constexpr UInt32 kIris = 0x524;

void Enable(MyCameraWindowDataStruct* r, OSType signature, SInt32 id, bool on) {
  if (r->mControlWindow) myEnableDisableControl(r->mControlWindow, signature, id, on ? 1 : 0);
}

// "AWHB", "SWHB" and "PBCR" make sense only for a colour picture that is not
// inverted, while the camera runs.
void WhiteBalanceCommands(MyCameraWindowDataStruct* r) {
  const bool on = r->mColourDisplay == 1 && r->mInvert == 0 && r->mRunning;
  Enable(r, FOUR_CHAR_CODE("AWHB"), 0, on);
  Enable(r, FOUR_CHAR_CODE("SWHB"), 0, on);
  Enable(r, FOUR_CHAR_CODE("PBCR"), 0, on);
}

// Used on entering a long exposure; the usual enabled state comes back through
// WhiteBalanceCommands in EnterRateItem.
void DisableWhiteBalanceCommands(MyCameraWindowDataStruct* r) {
  Enable(r, FOUR_CHAR_CODE("AWHB"), 0, false);
  Enable(r, FOUR_CHAR_CODE("SWHB"), 0, false);
  Enable(r, FOUR_CHAR_CODE("PBCR"), 0, false);
}

void ExposureLabel(MyCameraWindowDataStruct* r, const char* text) {
  if (r->mControlWindow) myChangeControlTxt(r->mControlWindow, kExpo, 1, text);
}

void FreeLongExposureFrame(MyCameraWindowDataStruct* r) {
  free(r->mLongExposureFrame);
  r->mLongExposureFrame = nullptr;
}

// The frame of the last long exposure; false when memory runs out.
bool AllocateLongExposureFrame(MyCameraWindowDataStruct* r) {
  // An existing buffer is kept; a new one is 4 bytes per pixel plus 16, e.g. 1024 × 768 needs
  // 3,145,744 bytes.
  if (r->mLongExposureFrame) return true;
  r->mLongExposureFrame = malloc(size_t(r->mWidth) * r->mHeight * 4 + 16);
  return r->mLongExposureFrame != nullptr;
}

// Callers lower the counter only after seeing exactly 1, so it goes back to 0.
void LowerLongExposure(MyCameraWindowDataStruct* r) { std::atomic_ref<UInt32>(r->mLongExposure).fetch_sub(1); }

UInt32 LongExposure(MyCameraWindowDataStruct* r) { return std::atomic_ref<UInt32>(r->mLongExposure).load(); }

// Clears the read-out, frame-done and show-pending flags, so a new exposure starts with no earlier
// frame pending.
void ClearHandOff(MyCameraWindowDataStruct* r) {
  std::atomic_ref<SInt32>(r->mLongExpReadout).store(0);
  std::atomic_ref<SInt32>(r->mLongExpFrameDone).store(0);
  std::atomic_ref<SInt32>(r->mLongExpShowPending).store(0);
}

void PreviewTitle(MyCameraWindowDataStruct* r) {
  if (r->mVideoWindow) mySetCWindowTitleByKeyString(r->mVideoWindow, "VIDEOPREVIEWKEY");
}

// The exposure slider's live action, run once.
OSStatus RunExposureSlider(MyCameraWindowDataStruct* r) {
  // Without a control window this returns errInvalidWindowRef, and the slider action does not run.
  if (!r->mControlWindow) return errInvalidWindowRef;
  ControlID id = {kExpo, 0};
  ControlRef slider = nullptr;
  OSStatus err = GetControlByID(r->mControlWindow, &id, &slider);
  if (err != noErr) return err;
  // Gives the slider the record as its reference if it has none, so RecordOf inside
  // myLiveDCamControlProc finds the record. The handler then reapplies the slider's value through
  // mySetCCDExposTime.
  if (GetControlReference(slider) == 0) SetControlReference(slider, SRefCon(r));
  myLiveDCamControlProc(slider, 0);
  return noErr;
}

// The shutter written back after a long exposure or for an extended one.
OSStatus WriteShutterMS(MyCameraWindowDataStruct* r, double ms) {
  // An absolute shutter takes seconds, so 1500 ms is written as 1.5. Otherwise ms is ignored and
  // the stored slider value is written.
  if (r->mAbsoluteShutter) return ORXDCAMSetABSPropertyValue(r->mCameraHandle, kShutter, 0, float(ms * 0.001));
  return ORXDCAMSetPropertyValue(r->mCameraHandle, kShutter, 0, r->mShutterValue);
}

void StartVideoAndDelivery(MyCameraWindowDataStruct* r) {
  ORXDCAMStartStopVideo(r->mCameraHandle, 1);
  ORXDCAMResumePauseVideo(r->mCameraHandle, 1);
}

// Back on a frame-rate item: the rate and exposure controls, the title, the
// item's rate and shutter range, video again, then the slider. A Point
// Grey camera reads the range once more after video restarts.
OSStatus EnterRateItem(MyCameraWindowDataStruct* r, UInt32 item, bool rangeAfterVideo) {
  // The controls come back on, the buffer is freed and the title reset, then the rate, range and
  // exposure time are set before video restarts.
  Enable(r, kRate, 0, true);
  Enable(r, kExpo, 0, true);
  FreeLongExposureFrame(r);
  PreviewTitle(r);
  WhiteBalanceCommands(r);
  // Rate items count down from 9: item 4 gives rate item 5, which is 30 frames a second, and item
  // 6 gives rate item 3, which is 7.5 frames.
  r->mExposureRateItem = 9 - item;
  const double rate = myRateItemFramesPerSecond(r->mExposureRateItem);
  // The current rate is only ever lowered to the item's rate here, never raised.
  if (r->mFrameRate > rate) r->mFrameRate = rate;
  mySetIIDCCameraFmtModeFR(r->mFrameRate, r);
  myGetIIDCMinMaxExposureTime(r);
  // A zero rate leaves the previous exposure time.
  if (r->mFrameRate > 0.0) r->mExposureMS = 1000.0 / r->mFrameRate;
  mySetFMRMenus(r);
  if (r->mRunning) StartVideoAndDelivery(r);
  // The second range read takes whatever the camera reports once video runs again.
  if (rangeAfterVideo) myGetIIDCMinMaxExposureTime(r);
  OSStatus err = RunExposureSlider(r);
  myAdjustFor50HzFrameRate(r);
  return err;
}

// C: a frame-rate item of a Point Grey camera.
OSStatus PointGreyRateItem(MyCameraWindowDataStruct* r, UInt32 item) {
  // Video is stopped before the shutter mode is changed.
  Enable(r, kAutoExposure, 0, r->mAutoShutterAvailable);
  if (r->mRunning) ORXDCAMStartStopVideo(r->mCameraHandle, 0);
  mySetAbsoluteShutter(r, 1);
  // Only an exposure marked exactly 1 is unwound. The counter drops, the timer and trigger frames
  // end if the trigger scheme ran, and the shutter returns to the absolute time kept in
  // mAbsShutterValue.
  if (LongExposure(r) == 1) {
    LowerLongExposure(r);
    if (r->mPGRLongExposureOn == 1) {
      myRemoveLongExposureTimer(r);
      myPGRStartStopTriggerFrames(r->mCameraHandle, 0, r->mTrigger4Pin);
    }
    WriteShutterMS(r, r->mAbsShutterValue);
  }
  return EnterRateItem(r, item, true);
}

// D: a long item of a Point Grey camera, by the extended shutter.
OSStatus PointGreyLongItem(MyCameraWindowDataStruct* r, UInt32 item) {
  r->mAutoExposureOn = 0;
  ORXDCAMStartStopVideo(r->mCameraHandle, 0);
  mySetAbsoluteShutter(r, 1);
  if (r->mControlWindow) myCheckUncheckControl(r->mControlWindow, kAutoExposure, 0, 0, 0);

  // Long items use the shutter-kind table, e.g. item 10 gives 1000 ms.
  r->mExposureMS = myShutterKindExposureMS(item);
  // Below 3 seconds the preview title is restored.
  if (r->mExposureMS < 3000.0) PreviewTitle(r);

  OSStatus err = noErr;
  bool done;
  if (r->mPGRLongExposureOn == 1) {
    // Vendor 0x1E10 gets a fixed 1.875 frames a second; other cameras try the optimized rate with
    // 1 and fall back to 0.
    if (r->mProperties.mVendor == 0x1E10) {
      mySetIIDCCameraFmtModeFR(1.875, r);
    } else if (mySetCameraOptimizedRate(r, 1) != noErr) {
      mySetCameraOptimizedRate(r, 0);
    }
    done = true;  // the trigger scheme paces the frames whatever the rate
  } else {
    err = mySetCameraOptimizedRate(r, 1);
    // Without the trigger scheme, the rate must succeed with one of the two arguments before
    // anything else runs.
    if (err != noErr) err = mySetCameraOptimizedRate(r, 0);
    done = err == noErr;
  }

  // The hand-off flags are cleared before the outcome is known.
  ClearHandOff(r);
  // The buffer is allocated only when the rate step succeeded; running out of memory becomes
  // memFullErr.
  if (done && !AllocateLongExposureFrame(r)) {
    err = memFullErr;
    SysBeep(1);
    fprintf(stderr, "mLastLongExposARGB32FramePtr Creation failed - Not Enough RAM\n");
  }
  if (!done || err != noErr) {
    fprintf(stderr, "mySetIIDC_ExposureTime mySetIIDCCameraFmtModeFR  failed %d%s\n", int(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  r->mPairSum = 0;
  r->mPairCount = 0;

  if (r->mPGRLongExposureOn == 1) {
    err = myPointGreyTriggerLongExposure(r);
    if (err != noErr) return err;
  } else {
    // The counter and both times are set before the shutter write, which has a 100 ms settle on
    // each side. Video is restarted whatever the write returned.
    ORXDCAMStartStopVideo(r->mCameraHandle, 0);
    std::atomic_ref<UInt32>(r->mLongExposure).store(1);
    const UInt64 now = SkyloomMicroseconds();
    std::atomic_ref<UInt64>(r->mExposureStartTime).store(now);
    std::atomic_ref<SInt32>(r->mLongExpFrameDone).store(0);
    std::atomic_ref<UInt64>(r->mCountdownTime).store(now);
    gMyCameraSettleSleep(100000);
    err = WriteShutterMS(r, r->mExposureMS);
    gMyCameraSettleSleep(100000);
    ORXDCAMStartStopVideo(r->mCameraHandle, 1);
    if (err != noErr) {
      fprintf(stderr, "mySetIIDC_ExposureTime  failed %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
      return err;
    }
  }
  // Reached only on success, so the controls are disabled only for a long exposure that started.
  DisableWhiteBalanceCommands(r);
  Enable(r, kRate, 0, false);
  Enable(r, kExpo, 0, false);
  return noErr;
}

}  // namespace

// A non-const function pointer, so every settle wait in these files can be redirected by assigning
// to it.
void (*gMyCameraSettleSleep)(UInt64 micros) = SleepFor;

// ---------------------------------------------------------------- tables

double myRateItemFramesPerSecond(UInt32 item) {
  // Items 1 to 8 double the rate at each step from 1.875; item 5 and any unknown item give 30.
  switch (item) {
    case 1: return 1.875;
    case 2: return 3.75;
    case 3: return 7.5;
    case 4: return 15.0;
    case 6: return 60.0;
    case 7: return 120.0;
    case 8: return 240.0;
    default: return 30.0;
  }
}

UInt32 myRateItemForFramesPerSecond(double fps) {
  // Returns the first item whose rate is at least fps, e.g. 20 gives item 5 (30 frames a second);
  // anything above 240 gives 8.
  double rate = 1.875;
  for (UInt32 k = 1; k <= 8; k++, rate *= 2.0)
    if (fps <= rate) return k;
  return 8;
}

double myShutterKindExposureMS(UInt32 item) {
  // Index 0 is unused. Items 1 to 60 read the table, and item 0 or anything past 60 gives
  // 3,600,000 ms.
  static const double kMS[61] = {
      0,       4.1675,  8.333,   16.67,   33.33,   66.67,   133.33,  266.67,  533.33,  750,     1000,
      2000,    3000,    4000,    5000,    7500,    10000,   15000,   20000,   25000,   30000,   35000,
      40000,   45000,   50000,   55000,   60000,   75000,   90000,   105000,  120000,  150000,  180000,
      240000,  300000,  360000,  420000,  480000,  540000,  600000,  660000,  720000,  780000,  840000,
      900000,  960000,  1020000, 1080000, 1140000, 1200000, 1260000, 1320000, 1380000, 1440000, 1500000,
      1800000, 2100000, 2400000, 2700000, 3000000, 3300000};
  if (item >= 1 && item <= 60) return kMS[item];
  return 3600000.0;
}

double myLongExposureKindExposureMS(const MyCameraWindowDataStruct* record, UInt32 item) {
  static const double kMS[47] = {
      0,       0,       0,       0,       33.33,   66.67,   133.33,  266.67,  500,     750,     1000,
      2000,    3000,    4000,    5000,    7500,    10000,   15000,   20000,   25000,   30000,   35000,
      40000,   45000,   50000,   55000,   60000,   75000,   90000,   120000,  150000,  180000,  240000,
      300000,  360000,  420000,  480000,  540000,  600000,  750000,  900000,  1200000, 1500000, 1800000,
      2400000, 3000000, 3600000};
  // Menu 0 offers items 4 to 7, where 7 gives 1029 ms; menu 1 offers items 4 to 46, and 46 is
  // 3,600,000 ms. Anything else beeps and returns 0.
  if (record->mLongExposureMenu == 0) {
    if (item >= 4 && item <= 6) return kMS[item];
    if (item == 7) return 1029.0;
  } else if (item >= 4 && item <= 46) {
    return kMS[item];
  }
  SysBeep(1);
  return 0.0;
}

double myCalcTSLV1501SliderValToExposTimeMS(UInt32 v, UInt32 c) {
  // Piecewise linear over slider values 0 to 512, where code 4 gives shorter times above 256. For
  // v = 300, code 4 gives 9 + 45 × 0.0625 = 11.81 ms and other codes give 9 + 45 × 0.190078125 =
  // 17.55 ms.
  if (v <= 128) return 0.3 + v * 0.01328125;
  if (v <= 192) return 2.0 + (v - 128) * 0.046875;
  if (v <= 256) return 5.0 + (v - 191) * 0.078125;
  if (v <= 383) return 9.0 + (v - 255) * (c == 4 ? 0.0625 : 0.190078125);
  // Above 383, codes 4 and 3 each have one segment. Other codes bend again at 447, reaching 66.666
  // + 65 × 1.04165625 ≈ 134.37 ms at 512.
  if (c == 4) return 17.0 + (v - 383) * 0.1276015625;
  if (c == 3) return 33.33 + (v - 383) * 0.260390625;
  if (v <= 447) return 33.33 + (v - 383) * 0.52078125;
  return 66.666 + (v - 447) * 1.04165625;
}

UInt32 myfindLongestIIDCExposuretime(double ms) {
  static const double kThresholds[] = {533,    750,    1000,   2000,   3000,   4000,   5000,   7500,   10000,
                                       15000,  20000,  25000,  30000,  35000,  40000,  45000,  50000,  55000,
                                       60000,  75000,  90000,  105000, 120000, 150000, 180000};
  // Returns the first item whose threshold holds ms, starting at item 8 for up to 533 ms; e.g.
  // 1500 ms passes 533, 750 and 1000 and returns 11.
  UInt32 item = 8;
  for (double t : kThresholds) {
    if (ms <= t) return item;
    item++;
  }
  // The listed thresholds cover items 8 to 32. One-minute steps up to 1,500,000 ms cover items 33
  // to 54, five-minute steps up to 3,600,000 ms cover 55 to 61, and anything longer is 62.
  for (double t = 240000; t <= 1500000; t += 60000, item++)
    if (ms <= t) return item;
  for (double t = 1800000; t <= 3600000; t += 300000, item++)
    if (ms <= t) return item;
  return 62;
}

// ---------------------------------------------------------------- slider and range

OSStatus mySetCCDExposTime(MyCameraWindowDataStruct* r, UInt32 slider) {
  // The slider value is stored before the camera write, so it stays even when the write fails.
  r->mShutterValue = slider;
  char text[64];
  OSStatus err;
  if (r->mIsLongExposureCamera) {
    // The long-exposure kind takes the raw slider value and shows it as milliseconds on the curve
    // of its current rate code.
    err = ORXDCAMSetPropertyValue(r->mCameraHandle, kAutoExposureFeature, 0, slider);
    if (err == noErr)
      snprintf(text, sizeof text, "%5.2f ms",
               double(float(myCalcTSLV1501SliderValToExposTimeMS(slider, r->mExposureRateItem))));
    else
      snprintf(text, sizeof text, "Err = 0x%X %d", unsigned(err), int(err));
  } else if (!r->mAbsoluteShutter) {
    err = ORXDCAMSetPropertyValue(r->mCameraHandle, kShutter, 0, slider);
    if (err == noErr)
      snprintf(text, sizeof text, "%d", int(slider));
    else
      snprintf(text, sizeof text, "Err = %d 0x%X ", int(err), unsigned(err));
  } else {
    // Sliders 0 and 1 mean the minimum. From 2, the time is min plus slider/400 of the span,
    // capped at the maximum; e.g. 200 over 0.01 to 33.33 ms gives 16.67 ms, written as 0.01667 s.
    double ms = r->mAbsShutterMin;
    if (slider >= 2) {
      ms = double(float(r->mAbsShutterMax - r->mAbsShutterMin)) * slider * 0.0025 + r->mAbsShutterMin;
      if (ms > r->mAbsShutterMax) ms = r->mAbsShutterMax;
    }
    err = ORXDCAMSetABSPropertyValue(r->mCameraHandle, kShutter, 0, float(ms * 0.001));
    if (err == noErr) {
      // The stored time changes only when the camera accepted it.
      r->mAbsShutterValue = float(ms);
      snprintf(text, sizeof text, "%5.2f ms", ms);
    } else {
      snprintf(text, sizeof text, "Err = 0x%X %d", unsigned(err), int(err));
    }
  }
  ExposureLabel(r, text);
  return err;
}

OSStatus mySetAbsoluteShutter(MyCameraWindowDataStruct* r, UInt32 free) {
  // Cameras without m50HzCapable set to 1 are left alone and report success.
  if (r->m50HzCapable != 1) return noErr;
  UInt32 value = 0;
  OSStatus err;
  if (r->mPointGreyBayer) {
    // A failed read returns before any write, so the register keeps its value.
    err = ORXDCAMGetQuadlet(r->mCameraHandle, 0, 0x1028, 0, &value);
    if (err != noErr) {
      fprintf(stderr, "DRFLY mySetAbsoluteShutter ORXDCAMGetQuadlet 0x083C err = 0x%X %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
      return err;
    }
    // With free 1 the mask clears bits 16 to 19; otherwise it clears bits 16, 18 and 19 and leaves
    // bit 17 as it was.
    value &= free == 1 ? 0xFFF0FFFFu : 0xFFF2FFFFu;
    err = ORXDCAMSetQuadlet(r->mCameraHandle, 0, 0x1028, 0, value);
    if (err != noErr)
      fprintf(stderr, "DRFLY mySetAbsoluteShutter ORXDCAMSetQuadlet 0x083C err = 0x%X %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
    return err;
  }
  err = ORXDCAMGetQuadlet(r->mCameraHandle, 0, 0x83C, 0, &value);
  if (err != noErr) {
    fprintf(stderr, "mySetAbsoluteShutter ORXDCAMGetQuadlet 0x083C err = 0x%X %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  // Here the single bit 0x02000000 is cleared for free 1 and set otherwise.
  if (free == 1)
    value &= ~0x02000000u;
  else
    value |= 0x02000000u;
  err = ORXDCAMSetQuadlet(r->mCameraHandle, 0, 0x83C, 0, value);
  if (err != noErr)
    fprintf(stderr, "mySetAbsoluteShutter ORXDCAMSetQuadlet 0x083C err = 0x%X %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
  return err;
}

OSStatus myGetIIDCMinMaxExposureTime(MyCameraWindowDataStruct* r) {
  // Without an absolute shutter, the range is 0.001 ms up to the frame period of the current video
  // size, with size 0 used for an out-of-range index.
  if (!r->mAbsoluteShutter) {
    r->mAbsShutterMin = 0.001f;
    const UInt32 i = r->mVideoSizeIndex < kMyMaxVideoSizes ? r->mVideoSizeIndex : 0;
    r->mAbsShutterMax = float(r->mVideoSizes[i].mMaxFramePeriodMs);
  } else {
    float minimum = 0, maximum = 0;
    UInt8 readOut = 0, manual = 0;
    OSStatus err = ORXDCAMGetABSPropertyCapability(r->mCameraHandle, kShutter, &minimum, &maximum, &readOut, &manual);
    // If the capability cannot be read, the range falls back to 0.001 to 33.33 ms and the stored
    // time is not clamped.
    if (err != noErr) {
      r->mAbsShutterMax = 33.33f;
      r->mAbsShutterMin = 0.001f;
      fprintf(stderr, "ORXDCAMGetABSPropertyCapability ORX_SHUTTER_REG failed  0x%X, %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
      return err;
    }
    // The camera reports seconds, which are stored as milliseconds.
    r->mAbsShutterMin = float(double(minimum) * 1000.0);
    // The maximum is one frame period: the programmed rate during a long exposure, and the rate
    // item's rate otherwise; e.g. 15 frames a second gives 66.67 ms.
    const double rate = LongExposure(r) ? r->mFrameRate : myRateItemFramesPerSecond(r->mExposureRateItem);
    // A rate of 0 (nothing programmed yet) keeps the previous maximum.
    if (rate > 0.0) r->mAbsShutterMax = float(1000.0 / rate);
  }
  // The stored time is clamped into the new range.
  if (r->mAbsShutterValue < r->mAbsShutterMin)
    r->mAbsShutterValue = r->mAbsShutterMin;
  else if (r->mAbsShutterValue > r->mAbsShutterMax)
    r->mAbsShutterValue = r->mAbsShutterMax;
  return noErr;
}

// ---------------------------------------------------------------- exposure items

OSStatus mySetBaseCCDExposureTime(MyCameraWindowDataStruct* r, UInt32 item) {
  OSStatus err = noErr;
  // The long-exposure kind is checked first, then mIsPointGrey. Cameras of none of the three kinds
  // only get their arrows refreshed.
  if (r->mIsLongExposureCamera) {
    err = item <= r->mExposureItemLimit ? myLongExposureKindRateItem(r, item) : myLongExposureKindLongItem(r, item);
  } else if (r->mIsPointGrey) {
    err = item <= r->mExposureItemLimit ? PointGreyRateItem(r, item) : PointGreyLongItem(r, item);
  } else if (r->mShutterByAbsolute) {
    // Returns directly, as mySet_IIDC_CCDExposureTime refreshes the arrows itself on rate items.
    return mySet_IIDC_CCDExposureTime(r, item);
  }
  mySetExposureArrowControllerMinMaxValue(r);
  return err;
}

OSStatus mySet_IIDC_CCDExposureTime(MyCameraWindowDataStruct* r, UInt32 item) {
  OSStatus err = noErr;
  if (item <= r->mExposureItemLimit) {
    Enable(r, kAutoExposure, 0, r->mAutoShutterAvailable);
    if (r->mRunning) ORXDCAMStartStopVideo(r->mCameraHandle, 0);
    // Unwinds a long exposure marked 1 by restoring the shutter, either as an absolute time or as
    // the slider value.
    if (LongExposure(r) == 1) {
      LowerLongExposure(r);
      if (r->mAbsoluteShutter) {
        mySetAbsoluteShutter(r, 1);
        ORXDCAMSetABSPropertyValue(r->mCameraHandle, kShutter, 0, float(r->mAbsShutterValue * 0.001));
      } else {
        ORXDCAMSetPropertyValue(r->mCameraHandle, kShutter, 0, r->mShutterValue);
      }
    }
    err = EnterRateItem(r, item, false);
  } else {
    r->mAutoExposureOn = 0;
    // The arrows are turned off and automatic exposure unchecked before the long time is set.
    Enable(r, kExpo, 2, false);
    if (r->mControlWindow) mySetControlValue(r->mControlWindow, kAutoExposure, 0, 0);
    r->mExposureMS = myShutterKindExposureMS(item);
    if (r->mExposureMS < 3000.0) PreviewTitle(r);
    ClearHandOff(r);
    // Running out of memory returns memFullErr before the camera is touched.
    if (!AllocateLongExposureFrame(r)) {
      SysBeep(1);
      fprintf(stderr, "mLastLongExposARGB32FramePtr Creation failed - Not Enough RAM\n");
      return memFullErr;
    }
    r->mPairSum = 0;
    r->mPairCount = 0;
    ORXDCAMStartStopVideo(r->mCameraHandle, 0);
    gMyCameraSettleSleep(100000);
    // Format 7 uses 1.875 frames a second; other formats use the rate of mFirstRateItem.
    mySetIIDCCameraFmtModeFR(r->mFormat == 7 ? 1.875 : myRateItemFramesPerSecond(r->mFirstRateItem), r);
    gMyCameraSettleSleep(100000);
    // Video restarts even when the shutter write fails. The counter is raised only after a
    // successful write, once video runs again.
    err = WriteShutterMS(r, r->mExposureMS);
    gMyCameraSettleSleep(100000);
    ORXDCAMStartStopVideo(r->mCameraHandle, 1);
    if (err != noErr) {
      fprintf(stderr, "mySetIIDC_ExposureTime  failed %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
      return err;
    }
    // The times are stamped before the counter becomes 1.
    const UInt64 now = SkyloomMicroseconds();
    std::atomic_ref<UInt64>(r->mExposureStartTime).store(now);
    std::atomic_ref<UInt64>(r->mCountdownTime).store(now);
    std::atomic_ref<UInt32>(r->mLongExposure).store(1);
    DisableWhiteBalanceCommands(r);
    Enable(r, kRate, 0, false);
    Enable(r, kExpo, 0, false);
    return noErr;
  }
  mySetExposureArrowControllerMinMaxValue(r);
  return err;
}

OSStatus myToggleExposureTimes(MyCameraWindowDataStruct* r, UInt32 item) {
  // With menu 1, a long exposure marked 1 and an item at or past the limit, the camera first goes
  // through a rate item, ending that exposure, before item is applied.
  if (r->mLongExposureMenu == 1 && LongExposure(r) == 1 && item >= r->mExposureItemLimit) {
    UInt32 first = r->mFirstExposureItem;
    // For cameras other than the long-exposure kind, the next item is used when the rate item
    // already equals mFirstExposureItem.
    if (!r->mIsLongExposureCamera && r->mExposureRateItem == r->mFirstExposureItem) first++;
    mySetBaseCCDExposureTime(r, first);
  }
  return mySetBaseCCDExposureTime(r, item);
}
