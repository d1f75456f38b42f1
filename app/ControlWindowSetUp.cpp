// The control window's set-up for a freshly opened camera: the registers the
// application works with, the list of video sizes the camera delivers, the
// camera's preferences, and the trigger and temperature menus.
#include <cstdio>

#include "app/CameraIdentification.h"
#include "app/CameraMenus.h"
#include "app/CameraOpening.h"
#include "app/CameraPrefs.h"
#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "app/HistogramViews.h"
#include "app/InterruptedRecordings.h"
#include "app/TriggerModes.h"
#include "app/VideoStartStop.h"
#include "camera_driver/ORXDCAM.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

namespace {

// Feature register offsets for ORXDCAMSetPropertyValue. setUpIrisRegisters also reads kIris's
// offset, 0x524, directly as the iris inquiry quadlet.
constexpr UInt32 kBrightness = 0x500, kAutoExposure = 0x504, kSharpness = 0x508, kWhiteBalance = 0x50C,
                 kSaturation = 0x514, kGamma = 0x518, kShutter = 0x51C, kGain = 0x520, kIris = 0x524,
                 kTrigger = 0x530;
// Selectors for ORXDCAMSetPropertyValue name which part of a feature a call sets: its value, auto,
// on/off, the white-balance halves kSelUB and kSelVR, the trigger mode, absolute control or the
// trigger source.
constexpr SInt32 kSelValue = 0, kSelAuto = 1, kSelOnOff = 2, kSelUB = 4, kSelVR = 5, kSelTriggerMode = 9,
                 kSelAbsolute = 11, kSelTriggerSource = 12;
// setUpTrigger prints nothing when the trigger-source write fails with this status.
constexpr OSStatus kFeatureMissing = -2201;
// fillVideoSizes skips any further fixed mode once count reaches this.
constexpr UInt32 kMaxFixedEntries = 99;   // a fixed mode is added while fewer exist
// Format 7 modes are still tried at count 97, so one mode may add up to three depths there; each
// addition also checks kMyMaxVideoSizes.
constexpr UInt32 kMaxFormat7Start = 97;   // a Format 7 mode is tried while at most this many exist

// The fixed modes tried, in the order the pop-up lists them.
struct FixedSize {
  // bits is the pixel depth handed to myTestCameraColorMonoForFormatMode with the width and
  // height.
  UInt32 format, mode, width, height, bits;
};
// An entry is listed only when the camera reports both its format and its mode as supported and
// accepts the mode at 1.875 fps.
constexpr FixedSize kFixedSizes[] = {{0, 5, 640, 480, 8},    {0, 6, 640, 480, 16},   {1, 2, 800, 600, 8},
                                     {1, 6, 800, 600, 16},   {1, 5, 1024, 768, 8},   {1, 7, 1024, 768, 16},
                                     {2, 2, 1280, 960, 8},   {2, 6, 1280, 960, 16},  {2, 5, 1600, 1200, 8},
                                     {2, 7, 1600, 1200, 16}};

// Format 7 depths: the colour-coding id preferred, then the fallback.
struct Format7Depth {
  UInt32 bits, preferred, fallback;
};
// For example, 12 bits uses id 11 when the mode offers it, otherwise id 12, otherwise that depth
// is not listed.
constexpr Format7Depth kFormat7Depths[] = {{8, 9, 0}, {12, 11, 12}, {16, 10, 5}};

// Ids are read from the top bit down. Id 0 is bit 31, and id 9 tests (inquiry >> 22) & 1. Ids of
// 32 or more are never offered, which also keeps the shift count in range.
bool codingOffered(UInt32 inquiry, UInt32 id) { return id < 32 && ((inquiry >> (31 - id)) & 1) != 0; }

// The long-exposure kind's register set-up: the iris registers as the camera
// has them, then the EEPROM values the application works with.
void setUpIrisRegisters(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  // Both quadlets are read into the record before anything is written, so the camera's own values
  // are kept.
  OSStatus inquiryErr = ORXDCAMGetQuadlet(cam, 0, 0x524, 0, &r->mSavedIrisInquiry);
  if (inquiryErr != noErr)
    fprintf(stderr, "++++++ IR_INQ Failed 0x%x %d%s\n", unsigned(inquiryErr), int(inquiryErr),
            myErrorReasonSuffix(inquiryErr).c_str());
  OSStatus controlErr = ORXDCAMGetQuadlet(cam, 0, 0x824, 0, &r->mSavedIrisControl);
  if (controlErr != noErr)
    fprintf(stderr, "++++++ IR Failed 0x%x %d%s\n", unsigned(controlErr), int(controlErr),
            myErrorReasonSuffix(controlErr).c_str());
  // If either read fails, the saved inquiry becomes kMyIrisReadFailed, mIrisValuesRead is left as
  // it was, and no EEPROM write is made.
  if (inquiryErr != noErr || controlErr != noErr) {
    r->mSavedIrisInquiry = kMyIrisReadFailed;
  } else {
    r->mIrisValuesRead = 1;
    // The writes to 0x524 and 0x824 are only made after this enable write succeeds. A failed
    // inquiry write skips the control write.
    OSStatus err = ORXDCAMSetQuadlet(cam, 0, 0xF00, 0, kMyEEPROMWriteEnableCode);
    if (err != noErr) {
      fprintf(stderr, "++++++ EEPROM_CNFG Write 0x%x %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
    } else {
      err = ORXDCAMSetQuadlet(cam, 0, 0x524, 0, kMyFrostlensIrisInquiry);
      if (err != noErr) {
        fprintf(stderr, "++++++ IRIS_INQ Write 0x%x %d%s\n", unsigned(err), int(err), myErrorReasonSuffix(err).c_str());
      } else if ((err = ORXDCAMSetQuadlet(cam, 0, 0x824, 0, kMyFrostlensIrisControl)) != noErr) {
        fprintf(stderr, "++++++ IRIS Write 0x%x %d%s\n", unsigned(err), int(err), myErrorReasonSuffix(err).c_str());
      }
      // 0xF00 goes back to zero whenever the enable write succeeded, even if a later write failed.
      if ((err = ORXDCAMSetQuadlet(cam, 0, 0xF00, 0, 0)) != noErr)
        fprintf(stderr, "++++++ EEPROM_CNFG Write ZERO 0x%x %d%s\n", unsigned(err), int(err),
                myErrorReasonSuffix(err).c_str());
    }
  }
  // This write is made on every path, whatever the reads gave, and its status is not checked.
  ORXDCAMSetQuadlet(cam, 0, 0xF1C, 0, 0x10601);
}

void setUpPointGreyShutter(MyCameraWindowDataStruct* r) {
  // The frame-rate control is switched off before the shutter register is changed.
  mySetAbsoluteShutter(r, 1);
  UInt32 value = 0;
  // 0x81C is changed by read, OR, write. If the read fails, nothing is written.
  OSStatus err = ORXDCAMGetQuadlet(r->mCameraHandle, 0, 0x81C, 0, &value);
  if (err != noErr) {
    fprintf(stderr, "PointGrey ABS_SHUTTER Read failed 0x%x %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
    return;
  }
  // Bits are only set, never cleared. A Bayer camera gets the wider mask.
  value |= r->mPointGreyBayer ? 0x40FFA000u : 0x40000000u;
  err = ORXDCAMSetQuadlet(r->mCameraHandle, 0, 0x81C, 0, value);
  if (err != noErr)
    fprintf(stderr, "PointGrey ABS_SHUTTER Write  failed 0x%x %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
}

void setUpLongExposureFeatures(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  // Frostlens models offer one exposure item more, 7 against 6, before the long-exposure items
  // begin.
  r->mExposureItemLimit = r->mFrostlensModel ? 7 : 6;
  r->mExposureRateItem = 5;
  // 0x1FF is 511, the top of this kind's 0..511 slider. showShutterValue later places the slider
  // here.
  r->mShutterValue = 0x1FF;
  // The brightness value is written only if switching its auto mode off succeeded.
  if (ORXDCAMSetPropertyValue(cam, kBrightness, kSelAuto, 0) == noErr)
    ORXDCAMSetPropertyValue(cam, kBrightness, kSelValue, 0x80);
  ORXDCAMSetPropertyValue(cam, kSharpness, kSelValue, r->mColourSensor ? 30 : 20);
  ORXDCAMSetPropertyValue(cam, kAutoExposure, kSelAuto, 0);
  // Auto is switched off first, then exposure feature 0x504 gets the starting shutter value.
  ORXDCAMSetPropertyValue(cam, kAutoExposure, kSelValue, r->mShutterValue);
  // Each white-balance write is made only if the one before it succeeded.
  if (ORXDCAMSetPropertyValue(cam, kWhiteBalance, kSelAuto, 0) == noErr &&
      ORXDCAMSetPropertyValue(cam, kWhiteBalance, kSelUB, 0x5A) == noErr)
    ORXDCAMSetPropertyValue(cam, kWhiteBalance, kSelVR, 0x2D);
  ORXDCAMSetPropertyValue(cam, kSaturation, kSelValue, 0x57);
  ORXDCAMSetPropertyValue(cam, kGamma, kSelValue, 0);
  ORXDCAMSetPropertyValue(cam, kShutter, kSelValue, 0);
  ORXDCAMSetPropertyValue(cam, kGain, kSelValue, 0x86);
  // The iris feature gets the rate item, 5, as its value.
  ORXDCAMSetPropertyValue(cam, kIris, kSelValue, r->mExposureRateItem);
}

// Gamma at unity through its absolute value, or gamma off.
void setGammaToUnity(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  // Without a present, absolute-capable gamma, the feature is left untouched, not even switched
  // off.
  if (!r->mProperties.mFeaturePresent[kDCAMGamma] || !r->mProperties.mAbsoluteCapable[kDCAMGamma]) return;
  // If switching gamma on fails, the function returns without switching it off.
  if (ORXDCAMSetPropertyValue(cam, kGamma, kSelOnOff, 1) != noErr) return;
  // Absolute mode goes on, then the value 1.0 is written. If the value write fails, absolute mode
  // is turned off again, and either failure ends with gamma switched off.
  OSStatus err = ORXDCAMSetABSPropertyValue(cam, kGamma, kSelAbsolute, 1.0);
  if (err != noErr) {
    fprintf(stderr, "mySetGammaToUnity Enabling CSR Absolute Gamma failed Err = 0x%X%s\n", unsigned(err),
            myErrorReasonSuffix(err).c_str());
  } else if ((err = ORXDCAMSetABSPropertyValue(cam, kGamma, kSelValue, 1.0)) != noErr) {
    fprintf(stderr, "mySetGammaToUnity Setting Gamma to 1.0 failed Err = 0x%X %d%s\n", unsigned(err), int(err),
            myErrorReasonSuffix(err).c_str());
    ORXDCAMSetABSPropertyValue(cam, kGamma, kSelAbsolute, 0.0);
  } else {
    return;
  }
  // Reached only after a failed absolute write.
  ORXDCAMSetPropertyValue(cam, kGamma, kSelOnOff, 0);
}

void setUpOtherFeatures(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  setGammaToUnity(r);
  r->mExposureRateItem = 5;
  // This is the starting slider value that showShutterValue puts on 'EXPO' for these cameras.
  r->mShutterValue = 400;
  // 33.333 ms is the frame period at 30 frames per second.
  r->mTSLFramePeriodMs = 33.333f;
  // The statuses of these auto-off and value writes are ignored.
  ORXDCAMSetPropertyValue(cam, kBrightness, kSelAuto, 0);
  ORXDCAMSetPropertyValue(cam, kAutoExposure, kSelAuto, 0);
  ORXDCAMSetPropertyValue(cam, kAutoExposure, kSelValue, 0);
}

// Which trigger modes the camera takes; the trigger is left off in mode 0.
void setUpTrigger(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  // Each flag is set only by a mode write the camera accepts. Mode 0 is tried last, so the camera
  // is left in mode 0 whenever it takes it.
  r->mTriggerAvailable = r->mTriggerMode14Available = 0;
  // The trigger is switched off before the modes are probed and again at the end.
  ORXDCAMSetPropertyValue(cam, kTrigger, kSelOnOff, 0);
  if (ORXDCAMSetPropertyValue(cam, kTrigger, kSelTriggerMode, 14) == noErr) r->mTriggerMode14Available = 1;
  if (ORXDCAMSetPropertyValue(cam, kTrigger, kSelTriggerMode, 0) == noErr) r->mTriggerAvailable = 1;
  if (r->mIsPointGrey) {
    // All four registers get the same value, and their statuses are ignored.
    for (UInt32 pin : {0x1110u, 0x1120u, 0x1130u, 0x1140u}) ORXDCAMSetQuadlet(cam, 0, pin, 0, 0x80010000u);
  } else {
    OSStatus err = ORXDCAMSetPropertyValue(cam, kTrigger, kSelTriggerSource, 0);
    if (err != noErr && err != kFeatureMissing)
      fprintf(stderr, "ORX_TRIGGER_REG,TRIG_SOURCE_CNTL 0x00 Failed 0x%x %d%s\n", unsigned(err), int(err),
              myErrorReasonSuffix(err).c_str());
  }
  // A failed mode write could leave the trigger on, so it is switched off once more after the
  // source set-up.
  ORXDCAMSetPropertyValue(cam, kTrigger, kSelOnOff, 0);
  r->mTriggerMode = 0;
}

// The 'VISZ' pop-up and the video-size table.
void fillVideoSizes(MyCameraWindowDataStruct* r, ControlRef popup) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  MenuRef menu = GetControlPopupMenuHandle(popup);
  // The pop-up value and the size counters are reset before the list is rebuilt.
  SetControl32BitValue(popup, 1);
  r->mLongestExposureMS = 0;
  r->mVideoSizeCount = 0;
  r->mVideoSizeIndex = 0;
  // Only the first item is deleted, after its check mark is cleared.
  if (menu && CountMenuItems(menu) > 0) {
    CheckMenuItem(menu, 1, false);
    DeleteMenuItem(menu, 1);
  }
  UInt32 count = 0;
  for (const FixedSize& s : kFixedSizes) {
    const MyDCAMFormatProperties& f = r->mProperties.mFormat[s.format];
    if (!f.mFormatSupported || !f.mModeSupported[s.mode] || count >= kMaxFixedEntries) continue;
    // A mode the camera refuses at 1.875 fps uses no slot.
    if (ORXDCAMSetFMR(cam, s.format, s.mode, 1.875) != noErr) continue;
    myTestCameraColorMonoForFormatMode(r, count, s.format, s.mode, s.bits, s.width, s.height, menu);
    // Fixed modes never allow a region.
    r->mVideoSizes[count].mRegionAllowed = 0;
    count++;
  }
  if (r->mProperties.mFormat7Supported) {
    for (UInt32 mode = 0; mode < 32 && count <= kMaxFormat7Start; mode++) {
      if (!r->mProperties.mFormat7ModeSupported[mode]) continue;
      UInt32 width = 0, height = 0, unitW = 0, unitH = 0, unitL = 0, unitT = 0, packetUnit = 0, packetMax = 0,
             codings = 0;
      // The mode's size, units, packet limits and offered codings are read at 3.75 fps. A failure
      // skips the mode.
      if (ORXDCAMGetFMRProperties(cam, 7, mode, 3.75, &width, &height, &unitW, &unitH, &unitL, &unitT, &packetUnit,
                                  &packetMax, &codings) != noErr)
        continue;
      // A region is allowed only when all four unit values are nonzero.
      const UInt8 region = unitW && unitH && unitL && unitT;
      for (const Format7Depth& d : kFormat7Depths) {
        UInt32 id;
        if (codingOffered(codings, d.preferred))
          id = d.preferred;
        else if (codingOffered(codings, d.fallback))
          id = d.fallback;
        else
          continue;
        // Once the table is full, this mode's remaining depths are dropped.
        if (count >= kMyMaxVideoSizes) break;
        // Each depth sets the mode at full size from offset 0,0 with the chosen coding. A refusal
        // skips the depth.
        if (ORXDCAMSet7MR(cam, mode, 0, 0, width, height, id, 0) != noErr) continue;
        myTestCameraColorMonoForFormatMode(r, count, 7, mode, d.bits, width, height, menu);
        // These fields are set after the test call fills the slot, so they take the place of
        // anything it put in them.
        r->mVideoSizes[count].mColorCoding = id;
        r->mVideoSizes[count].mRegionAllowed = region;
        count++;
      }
    }
  }
  r->mVideoSizeCount = count;
  // mLongestExposureMS becomes the largest mMaxFramePeriodMs of the listed sizes. With no sizes it
  // stays 0.
  for (UInt32 i = 0; i < count; i++)
    if (r->mVideoSizes[i].mMaxFramePeriodMs > r->mLongestExposureMS)
      r->mLongestExposureMS = r->mVideoSizes[i].mMaxFramePeriodMs;
  if (menu) {
    // The maximum follows the menu's item count, and item 1 is checked to match the value 1 set at
    // the start.
    SetControl32BitMaximum(popup, CountMenuItems(menu));
    CheckMenuItem(menu, 1, true);
  }
}

// The trigger menu (menu 11) by what the camera takes.
void setUpTriggerMenu(MyCameraWindowDataStruct* r) {
  MenuRef m = GetMenuRef(kMyCameraTriggerMenuID);
  if (m) {
    // Item 1 is checked and items 2 and 3 are unchecked on every set-up.
    CheckMenuItem(m, 1, true);
    CheckMenuItem(m, 2, false);
    CheckMenuItem(m, 3, false);
  }
  // Item 4 is offered only for mode 14. Without it, mTriggerMode is forced back to 0 so it cannot
  // name a mode the camera lacks.
  if (r->mTriggerMode14Available) {
    if (m) {
      EnableMenuItem(m, 4);
      CheckMenuItem(m, 4, r->mTriggerMode == 14);
    }
  } else {
    r->mTriggerMode = 0;
    if (m) {
      CheckMenuItem(m, 4, false);
      DisableMenuItem(m, 4);
    }
  }
  // Item 5 is the 4-pin trigger. Without it, mTrigger4Pin is cleared.
  if (r->mTrigger4PinAvailable) {
    if (m) {
      EnableMenuItem(m, 5);
      CheckMenuItem(m, 5, r->mTrigger4Pin != 0);
    }
  } else {
    r->mTrigger4Pin = 0;
    if (m) {
      CheckMenuItem(m, 5, false);
      DisableMenuItem(m, 5);
    }
  }
  r->mTriggerItem = 0;
  // Items 2 and 3 are enabled only when the camera takes triggers and soft long exposure is off.
  // Otherwise mTriggerAvailable is cleared as well, so the flag agrees with the menu.
  const bool triggers = r->mTriggerAvailable && !r->mSoftLongExposure;
  if (!triggers) r->mTriggerAvailable = 0;
  if (m)
    for (MenuItemIndex i : {2, 3}) {
      if (triggers)
        EnableMenuItem(m, i);
      else
        DisableMenuItem(m, i);
    }
}

// The exposure slider starts at the slider value just chosen: the size
// selection applies the exposure through the slider, which must not apply
// the layout's position (the shortest exposure the camera has) instead.
void showShutterValue(MyCameraWindowDataStruct* r) {
  ControlRef slider = myFindControl(r->mControlWindow, FOUR_CHAR_CODE("EXPO"), 0);
  if (slider == nullptr) return;
  const SInt32 value = SInt32(r->mShutterValue);
  // The limits are widened to include the value, never narrowed. A value of 511 with a maximum of
  // 400 raises the maximum first, so the value is not clamped.
  if (value > GetControl32BitMaximum(slider)) SetControl32BitMaximum(slider, value);
  if (value < GetControl32BitMinimum(slider)) SetControl32BitMinimum(slider, value);
  SetControl32BitValue(slider, value);
}

// The temperature display and the temperature menu (menu 13).
void setUpTemperature(MyCameraWindowDataStruct* r) {
  // Temperature mode 0 turns the display off. Otherwise the timer is installed only when the
  // display is on.
  if (r->mTemperatureMode == 0)
    r->mShowTemperature = 0;
  else if (r->mShowTemperature)
    myInstallTemperatureTimer(r);
  if (!r->mTemperatureSettable) r->mMaintainTemperature = 0;
  MenuRef m = GetMenuRef(kMyTemperatureMenuID);
  if (m == nullptr) return;
  // Mode 0 disables items 1 to 3. A settable temperature marks item 2 by mMaintainTemperature.
  // Otherwise items 1 and 2 are disabled.
  if (r->mTemperatureMode == 0) {
    for (MenuItemIndex i : {1, 2, 3}) DisableMenuItem(m, i);
  } else if (r->mTemperatureSettable) {
    CheckMenuItem(m, 2, r->mMaintainTemperature != 0);
  } else {
    DisableMenuItem(m, 1);
    DisableMenuItem(m, 2);
  }
}

}  // namespace

// Returns errUnknownControl without the 'VISZ' pop-up, or the failing status of choosing the
// current size. Failures in the other steps are only printed, and noErr is returned.
OSStatus myInitControlWindow(MyCameraWindowDataStruct* r) {
  MyDCAMCameraStruct* cam = r->mCameraHandle;
  // 1. Registers by family.
  if (r->mIsLongExposureCamera) {
    // The register families exclude each other and are tested in this order.
    setUpIrisRegisters(r);
  } else if (r->mIsPointGrey) {
    setUpPointGreyShutter(r);
  } else if (r->mShutterByAbsolute && r->mAbsoluteShutter) {
    mySetAbsoluteShutter(r, 1);
    OSStatus err = ORXDCAMSetABSPropertyValue(cam, kShutter, kSelAbsolute, 1.0);
    if (err != noErr)
      fprintf(stderr, "ORXDCAMSetABSPropertyValue ORX_SHUTTER_REG,ON_OFF_ABS_CNTL failed 0x%x %d%s\n", unsigned(err),
              int(err), myErrorReasonSuffix(err).c_str());
  }
  // 2. Those writes change what the long-exposure kind reports.
  if (r->mIsLongExposureCamera) ORXDCAMGetCameraProperties3(cam, reinterpret_cast<UInt8*>(&r->mProperties));
  // 3. The live actions of the sliders and the exposure arrows.
  r->mLiveControlActionUPP = NewControlActionUPP(myLiveDCamControlProc);
  // Both action procs must exist before step 5 hands the arrow proc to the 'EXPO' arrows.
  r->mExposureArrowActionUPP = NewControlActionUPP(myDoExposureArrowChangeProc);
  // 4. Feature defaults and the trigger.
  if (r->mIsLongExposureCamera) {
    setUpLongExposureFeatures(r);
  } else {
    setUpOtherFeatures(r);
    // The trigger is probed only on cameras of the other kinds that report the trigger feature.
    if (r->mProperties.mFeaturePresent[kDCAMTrigger]) setUpTrigger(r);
  }
  // This has to come before the size is chosen in step 7, which applies the exposure through the
  // slider.
  showShutterValue(r);
  // 5. Exposure arrows.
  OSStatus err = mySetUpLiveArrowControl(r->mControlWindow, FOUR_CHAR_CODE("EXPO"), 2, 0, r->mExposureArrowActionUPP,
                                         SRefCon(r));
  // A failed arrow set-up is only printed, and set-up goes on.
  if (err != noErr)
    fprintf(stderr, "mySetUpLiveArrowControl CC_EXPO_CNTL_ err %d%s\n", int(err), myErrorReasonSuffix(err).c_str());
  // 6. Video sizes.
  ControlRef popup = myFindControl(r->mControlWindow, FOUR_CHAR_CODE("VISZ"), 0);
  if (popup == nullptr) {
    err = errUnknownControl;
    fprintf(stderr, "myInitControlWindow failed %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  fillVideoSizes(r, popup);
  // 7. The current size.
  if ((err = mySetCameraFMRByIndexItem(r, -1)) != noErr) {
    fprintf(stderr, "myInitControlWindow failed %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    // Returning here skips the preferences, so mPreferencesRead is not set on this path.
    return err;
  }
  // 8. Preferences, rates and exposures.
  myReadWriteCameraPrefs(r, 1);
  // The flag is set only after the preferences have been read with argument 1.
  r->mPreferencesRead = 1;
  // A recording an earlier run could not finish and that no note names (an
  // earlier version's) is finished now, in the save folder the preferences
  // name. What this run recovered heads the camera's capture log.
  if (myRecoverInterruptedRecordings(r)) myWriteCaptureLog(r, "");
  // Rates and exposures are set up only after the preferences are read, so they start from the
  // preferences' values.
  mySetUpFrameRate_ExposMenu(r, 0);
  // 9. Menu marks.
  if (r->mZoomItem > 0) CheckMenuItem(GetMenuRef(kMyCameraMenuID), MenuItemIndex(r->mZoomItem), true);
  // Align mode 0 marks item 1.
  CheckMenuItem(GetMenuRef(kMyImageAlignMenuID), MenuItemIndex(r->mImageAlignMode + 1), true);
  myChangeImageAlignMenuItem(r->mControlWindow, 0);
  // 10. The temperature and trigger menus.
  setUpTemperature(r);
  setUpTriggerMenu(r);
  // 11. The controls as the camera, its colour kind and its idle state want them.
  myRefreshControls(r);
  // The colour-kind refresh follows the general refresh of the controls.
  myRefreshControlsForMono_ColorChanges(r);
  mySetExposureArrowControllerMinMaxValue(r);
  // The controls are left in their idle state, since no video has been started here.
  mySetIdleVideoControls(r);
  return noErr;
}
