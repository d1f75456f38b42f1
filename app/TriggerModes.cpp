// The trigger submenu's commands.
#include "app/TriggerModes.h"

#include <atomic>
#include <cstdio>

#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "camera_driver/ORXDCAM.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

// Programs a camera's IIDC trigger feature from the trigger submenu and keeps the submenu's marks
// and the control window's grab buttons in step with it. Each entry point finds the camera record
// behind a window through RecordOf, then drives the camera through property values on feature
// 0x530 and, on cameras flagged mIsPointGrey, through four pin registers written by WritePin and
// WritePinSet. While myChangeCameraTriggerMenuItem reprograms the camera it holds mRunning at 0
// and puts the old value back on every return after the marks move. gMyTriggerGrabArm starts as
// mySaveAFrameToDisk and is called only for trigger item 2.
OSStatus (*gMyTriggerGrabArm)(MyCameraWindowDataStruct* record, UInt8 timeoutOn) = mySaveAFrameToDisk;

namespace {

constexpr UInt32 kTriggerFeature = 0x530;
// Selectors on the trigger feature, after the register names in the log messages: 2 switches it on
// or off, 9 sets the mode, 12 the source.
constexpr SInt32 kSelOnOff = 2, kSelMode = 9, kSelSource = 12;
// One register per pin, indexed 0 to 3 by WritePin's pin argument.
constexpr UInt32 kPinReg[4] = {0x1110, 0x1120, 0x1130, 0x1140};
constexpr UInt32 kPinIdle = 0x80000000, kPinInput = 0x80000001, kPinOutputLow = 0x80010000,
                 kPinOutputHigh = 0x80010001;
constexpr MenuItemIndex kModeItem = 4, kPinSetItem = 5;

MyCameraWindowDataStruct* RecordOf(WindowRef window) {
  if (window == nullptr) return nullptr;
  auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(window));
  // A null window, a null refcon or a record of another kind all give null, and every caller then
  // returns without doing anything.
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return nullptr;
  return r;
}

void WritePin(MyCameraWindowDataStruct* r, int pin, UInt32 value) {
  ORXDCAMSetQuadlet(r->mCameraHandle, 0, kPinReg[pin], 0, value);
}

// The pins of a pin set with the trigger on: the input pin, the output pin
// held high (inactive), the other two idle.
void WritePinSet(MyCameraWindowDataStruct* r, UInt8 pinSet) {
  if (pinSet) {
    WritePin(r, 0, kPinIdle);
    WritePin(r, 1, kPinIdle);
    WritePin(r, 2, kPinOutputHigh);
    WritePin(r, 3, kPinInput);
  } else {
    WritePin(r, 0, kPinInput);
    WritePin(r, 1, kPinOutputHigh);
    WritePin(r, 2, kPinIdle);
    WritePin(r, 3, kPinIdle);
  }
}

void EnableGrabControl(MyCameraWindowDataStruct* r, OSType signature, bool on) {
  if (r->mControlWindow) myEnableDisableControl(r->mControlWindow, signature, 0, on ? 1 : 0);
}

constexpr OSType kGrabFrame = FOUR_CHAR_CODE("GRFR"), kGrabMovie = FOUR_CHAR_CODE("GMOV"),
                 kGrabAverage = FOUR_CHAR_CODE("GRAV"), kGrabSum = FOUR_CHAR_CODE("GRSM");

void SetRunning(MyCameraWindowDataStruct* r, UInt8 value) {
  std::atomic_ref<UInt8>(r->mRunning).store(value, std::memory_order_release);
}

}  // namespace

void myChangeCameraTriggerMenuItem(WindowRef window, UInt32 item) {
  MyCameraWindowDataStruct* r = RecordOf(window);
  // Items above 3 are ignored, before any mark moves.
  if (r == nullptr || item > 3) return;
  MenuRef menu = GetMenuHandle(kMyCameraTriggerMenuID);
  if (menu == nullptr) return;

  if (item == 3) {
    // Only the stored mode flips; the camera is not written here, so the new mode reaches it at
    // the next switch-on through item 1 or 2.
    r->mTriggerMode = r->mTriggerMode == 0 ? 14 : 0;
    CheckMenuItem(menu, kModeItem, r->mTriggerMode == 14);
    return;
  }

  // Items 0 to 2 sit at menu indices 1 to 3, so item 2 carries mark 3; a stored item above 2 has
  // no mark to clear.
  if (r->mTriggerItem <= 2) CheckMenuItem(menu, MenuItemIndex(r->mTriggerItem + 1), false);
  r->mTriggerItem = item;
  CheckMenuItem(menu, MenuItemIndex(item + 1), true);
  // The old run flag is kept so every return below can restore it; while the registers change the
  // display path reads 0.
  const UInt8 running = std::atomic_ref<UInt8>(r->mRunning).load(std::memory_order_acquire);
  SetRunning(r, 0);

  if (item == 0) {
    const OSStatus err = ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelOnOff, 0);
    if (err != noErr)
      fprintf(stderr, "myChangeCameraTriggerMenuItem ORX_TRIGGER_REG ON_OFF_CNTL 0x00 failed %d 0x%X%s\n", int(err),
              UInt32(err), myErrorReasonSuffix(err).c_str());
    // Switching off gives the four grab buttons back the state mGrabControlsEnabled records: 1
    // after setRunningControls, 0 after mySetIdleVideoControls.
    const bool grabs = r->mGrabControlsEnabled != 0;
    for (OSType c : {kGrabFrame, kGrabMovie, kGrabAverage, kGrabSum}) EnableGrabControl(r, c, grabs);
    if (r->mIsPointGrey)
      for (int pin = 0; pin < 4; pin++) WritePin(r, pin, kPinOutputLow);
    SetRunning(r, running);
    return;
  }

  // The pins are written before the mode and the switch-on, so the trigger goes on with the
  // current pin set already in place.
  if (r->mIsPointGrey) WritePinSet(r, r->mTrigger4Pin);
  OSStatus err = ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelMode, r->mTriggerMode);
  if (err != noErr) {
    fprintf(stderr, "myChangeCameraTriggerMenuItem ORX_TRIGGER_REG TRIG_MODE_CNTL 0x00 failed %d 0x%X%s\n", int(err),
            UInt32(err), myErrorReasonSuffix(err).c_str());
    SetRunning(r, running);
    return;
  }
  err = ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelOnOff, 1);
  if (err != noErr) {
    fprintf(stderr, "myChangeCameraTriggerMenuItem ORX_TRIGGER_REG ON_OFF_CNTL 0x01 failed %d 0x%X%s\n", int(err),
            UInt32(err), myErrorReasonSuffix(err).c_str());
    SetRunning(r, running);
    return;
  }
  // 100000 microseconds, 100 ms, for the camera to settle before a grab is armed.
  gMyCameraSettleSleep(100000);
  if (item == 2) {
    auto arm = gMyTriggerGrabArm;
    // A null hook or a failed arm returns with every grab button left as it was.
    if (arm == nullptr || arm(r, 0) != noErr) {
      SetRunning(r, running);
      return;
    }
    EnableGrabControl(r, kGrabFrame, false);
    EnableGrabControl(r, kGrabMovie, false);
  }
  // Items 1 and 2 both disable averaging and summing; item 2 has also disabled single-frame and
  // movie grabs.
  EnableGrabControl(r, kGrabAverage, false);
  EnableGrabControl(r, kGrabSum, false);
  SetRunning(r, running);
}

void myChangeTriggerPins(WindowRef window) {
  MyCameraWindowDataStruct* r = RecordOf(window);
  if (r == nullptr) return;
  if (MenuRef menu = GetMenuHandle(kMyCameraTriggerMenuID)) {
    if (r->mTrigger4PinAvailable == 1) {
      // The pin set flips only when the camera offers it; otherwise the current pin set is still
      // written below.
      r->mTrigger4Pin = r->mTrigger4Pin ? 0 : 1;
      EnableMenuItem(menu, kPinSetItem);
      CheckMenuItem(menu, kPinSetItem, r->mTrigger4Pin != 0);
    } else {
      CheckMenuItem(menu, kPinSetItem, false);
      DisableMenuItem(menu, kPinSetItem);
    }
  }

  UInt32 wasOn = 0;
  // The switch state is read first so that a trigger that was off can be switched on for the
  // writes and have its mode reset afterwards.
  OSStatus err = ORXDCAMGetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelOnOff, &wasOn);
  if (err != noErr) {
    fprintf(stderr, "ORXDCAMGetPropertyValue ORX_TRIGGER_REG,ON_OFF_CNTL Failed err 0x%x%s\n", UInt32(err),
            myErrorReasonSuffix(err).c_str());
    return;
  }
  if (wasOn == 0) {
    err = ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelOnOff, 1);
    if (err != noErr) {
      fprintf(stderr, "ORXDCAMSetPropertyValue ORX_TRIGGER_REG,TRIG_MODE_CNTL 0x01 Failed err 0x%x%s\n", UInt32(err),
              myErrorReasonSuffix(err).c_str());
      return;
    }
  }
  WritePinSet(r, r->mTrigger4Pin);
  err = ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelSource, r->mTrigger4Pin ? 3 : 0);
  // A status of -2201 goes unlogged; any failure here still leads on to the mode reset below.
  if (err != noErr && err != -2201)
    fprintf(stderr, "ORXDCAMSetPropertyValue,ORX_TRIGGER_REG,TRIG_SOURCE_CNTL Failed err 0x%x%s\n", UInt32(err),
            myErrorReasonSuffix(err).c_str());
  // Only the mode goes back to 0; the trigger itself stays switched on.
  if (wasOn == 0) ORXDCAMSetPropertyValue(r->mCameraHandle, kTriggerFeature, kSelMode, 0);
}
