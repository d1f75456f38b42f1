// The soft and hard regions of interest and their shared sheet.
#include "app/RegionsOfInterest.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/ExposureControls.h"
#include "camera_driver/ORXDCAM.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::storeRelease;

// Control signatures of the sheet's four sliders, and the command of its centring button.
constexpr OSType kLeft = FOUR_CHAR_CODE("LEFT");
constexpr OSType kTop = FOUR_CHAR_CODE("TOP_");
constexpr OSType kWidth = FOUR_CHAR_CODE("WIDT");
constexpr OSType kHeight = FOUR_CHAR_CODE("HEIG");
constexpr OSType kCentre = FOUR_CHAR_CODE("CENT");

// Returns null when there is no front window, when its reference constant is null, or when mKind
// shows it is not a camera record.
MyCameraWindowDataStruct* FrontCameraRecord() {
  WindowRef front = FrontNonFloatingWindow();
  if (front == nullptr) return nullptr;
  auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(GetWRefCon(front));
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return nullptr;
  return r;
}

// Writes the pixel count as decimal text into the label (id 1) of the control group with this
// signature.
void Label(WindowRef window, OSType signature, UInt32 pixels) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", int(pixels));
  myChangeControlTxt(window, signature, 1, text);
}

// The offset slider's range for a size: (frame - size) / step.
UInt32 OffsetMaximum(UInt32 frame, UInt32 size, UInt32 step) { return size < frame ? (frame - size) / step : 0; }

// A size slider: a size past the range (or none) becomes the frame.
void SetUpSize(MyROIDialogState* s, OSType sizeSignature, UInt32 frame, UInt32 sizeStep, UInt32* size,
               ControlActionUPP action) {
  // Example: frame 640 and step 8 give a maximum of 80, so a stored size of 0 or above 640 becomes
  // 640 with the slider at 80. A size off the step grid keeps its pixels, but the slider shows it
  // rounded down.
  const UInt32 maximum = frame / sizeStep;
  UInt32 value = *size / sizeStep;
  if (value > maximum || *size > frame || *size == 0) {
    *size = frame;
    value = maximum;
  }
  if (ControlRef c = myFindControl(s->mWindow, sizeSignature))
    mySetUpControlSlider(c, 1, SInt32(maximum), SInt32(value), SRefCon(s), action);
  Label(s->mWindow, sizeSignature, *size);
}

// An offset slider, after its size: the offset is lowered so the region
// stays inside the frame.
void SetUpOffset(MyROIDialogState* s, OSType signature, UInt32 frame, UInt32 size, UInt32 step, UInt32* offset,
                 ControlActionUPP action) {
  // Needs the size already capped to the frame by SetUpSize, or frame - size would wrap. Example:
  // frame 640, size 600 and offset 100 give an offset of 40; with step 4 the slider runs from 0 to
  // 10.
  if (*offset > frame - size) *offset = frame - size;
  if (ControlRef c = myFindControl(s->mWindow, signature))
    mySetUpControlSlider(c, 0, SInt32(OffsetMaximum(frame, size, step)), SInt32(*offset / step), SRefCon(s), action);
  Label(s->mWindow, signature, *offset);
}

// A step below 2 pixels (a camera that reports 1, or nothing) is used as 2.
UInt32 Step(UInt32 step) { return step < 2 ? 2 : step; }

// Runs the sheet on the front window for the state already filled in; the
// state's result says how it ended (-128 also when it could not be shown).
void RunSheet(MyROIDialogState* s) {
  // Preset to Cancel, so every early return below reads as Cancel.
  s->mResult = userCanceledErr;
  WindowRef parent = FrontNonFloatingWindow();
  IBNibRef nib = nullptr;
  if (CreateNibReference(CFSTR("ORX_DCAM"), &nib) != noErr) return;
  OSStatus err = CreateWindowFromNib(nib, CFSTR("SetROI"), &s->mWindow);
  DisposeNibReference(nib);
  if (err != noErr) return;

  // One action procedure serves all four sliders; it tells them apart by control ID and reaches
  // this state through each slider's reference.
  ControlActionUPP action = NewControlActionUPP(myLiveROISliderProc);
  // Sizes go before offsets, because each offset's clamp and range depend on the size already
  // fitted to the frame.
  SetUpSize(s, kWidth, s->mFrameWidth, s->mWidthStep, &s->mWidth, action);
  SetUpSize(s, kHeight, s->mFrameHeight, s->mHeightStep, &s->mHeight, action);
  SetUpOffset(s, kLeft, s->mFrameWidth, s->mWidth, s->mLeftStep, &s->mLeft, action);
  SetUpOffset(s, kTop, s->mFrameHeight, s->mHeight, s->mTopStep, &s->mTop, action);

  const EventTypeSpec commandEvent = {kEventClassCommand, kEventCommandProcess};
  EventHandlerUPP upp = NewEventHandlerUPP(myDoUserROISettingsEventHandler);
  EventHandlerRef handler = nullptr;
  // The state is the handler's user data, so OK, Cancel and centring write straight into it.
  err = InstallWindowEventHandler(s->mWindow, upp, 1, &commandEvent, s, &handler);
  if (err == noErr) {
    // The sheet hangs on the front window when there is one; otherwise it is shown as a plain
    // window.
    err = parent ? ShowSheetWindow(s->mWindow, parent) : (ShowWindow(s->mWindow), noErr);
    if (err == noErr) {
      RunAppModalLoopForWindow(s->mWindow);
      if (parent)
        HideSheetWindow(s->mWindow);
      else
        HideWindow(s->mWindow);
    } else {
      s->mResult = userCanceledErr;
    }
    SetThemeCursor(kThemeArrowCursor);
    RemoveEventHandler(handler);
  }
  DisposeEventHandlerUPP(upp);
  // Each slider's action is cleared before the shared procedure is disposed, so none is left
  // pointing at it.
  for (OSType signature : {kLeft, kTop, kWidth, kHeight})
    if (ControlRef c = myFindControl(s->mWindow, signature)) SetControlAction(c, nullptr);
  DisposeControlActionUPP(action);
  DisposeWindow(s->mWindow);
  s->mWindow = nullptr;
}

}  // namespace

bool mySoftROIFitsFrame(UInt32 left, UInt32 top, UInt32 width, UInt32 height, UInt32 frameWidth,
                        UInt32 frameHeight) {
  // Example with a 640 x 480 frame: (0, 0, 640, 240) fits; (0, 0, 640, 480) is the whole frame and
  // does not; (100, 0, 600, 480) ends at 700 and does not. The sums are taken in 64 bits, so huge
  // values cannot wrap back inside.
  if (width == 0 || height == 0) return false;
  const UInt64 right = UInt64(left) + width, bottom = UInt64(top) + height;
  if (right > frameWidth || bottom > frameHeight) return false;
  // Inside the frame and smaller than it; touching its far edges is fine.
  return width < frameWidth || height < frameHeight;
}

void myUpdateSoftROIFlags(MyCameraWindowDataStruct* r) {
  if (r == nullptr) return;
  const bool active = r->mSoftROIEnabled != 0 && mySoftROIFitsFrame(r->mSoftROILeft, r->mSoftROITop, r->mSoftROIWidth,
                                                                     r->mSoftROIHeight, r->mWidth, r->mHeight);
  storeRelease(r->mSoftROIActive, UInt8(active ? 1 : 0));
}

void myGetUserSoftROISettings() {
  MyCameraWindowDataStruct* r = FrontCameraRecord();
  if (r == nullptr) return;
  auto* s = static_cast<MyROIDialogState*>(std::calloc(1, sizeof(MyROIDialogState)));
  if (s == nullptr) return;
  s->mFrameWidth = r->mWidth;
  s->mFrameHeight = r->mHeight;
  s->mLeft = r->mSoftROILeft;
  s->mTop = r->mSoftROITop;
  // A stored size of 0 means none has been chosen yet, and the sheet then starts at the full
  // frame.
  s->mWidth = r->mSoftROIWidth == 0 ? s->mFrameWidth : r->mSoftROIWidth;
  s->mHeight = r->mSoftROIHeight == 0 ? s->mFrameHeight : r->mSoftROIHeight;
  // A region that reaches the frame's far edge opens as the full width at left 0: left 100 with
  // width 540 in 640 gives 640 and 0.
  if (UInt64(s->mLeft) + s->mWidth >= s->mFrameWidth) {
    s->mWidth = s->mFrameWidth;
    s->mLeft = 0;
  }
  if (UInt64(s->mTop) + s->mHeight >= s->mFrameHeight) {
    s->mHeight = s->mFrameHeight;
    s->mTop = 0;
  }
  // The soft region uses a fixed 2-pixel grid on every slider.
  s->mLeftStep = s->mTopStep = s->mWidthStep = s->mHeightStep = 2;

  RunSheet(s);

  if (s->mResult == noErr) {
    // The pipeline reads the region only while both flags are up: drop
    // them before the box changes.
    storeRelease(r->mSoftROIActive, UInt8(0));
    r->mSoftROILeft = s->mLeft;
    r->mSoftROITop = s->mTop;
    r->mSoftROIWidth = s->mWidth;
    r->mSoftROIHeight = s->mHeight;
  }
  // On OK and on Cancel: the region counts only when it is smaller than the
  // frame and lies inside it.
  const bool fits =
      mySoftROIFitsFrame(r->mSoftROILeft, r->mSoftROITop, r->mSoftROIWidth, r->mSoftROIHeight, r->mWidth, r->mHeight);
  // On Cancel the old region is checked again against the current frame, so a region that no
  // longer fits is switched off.
  r->mSoftROIEnabled = fits ? 1 : 0;
  storeRelease(r->mSoftROIActive, UInt8(fits ? 1 : 0));
  std::free(s);
}

void myGetUserHardROISettings() {
  MyCameraWindowDataStruct* r = FrontCameraRecord();
  // The hard region exists only in Format 7; any other format, or no camera window, only beeps.
  if (r == nullptr || r->mFormat != 7) {
    SysBeep(1);
    return;
  }
  auto* s = static_cast<MyROIDialogState*>(std::calloc(1, sizeof(MyROIDialogState)));
  if (s == nullptr) return;
  UInt32 format = 0, mode = 0, pixelFormat = 0, bits = 0;
  double fps = 0.0;
  // The sheet opens on the box the camera reports now; only the region fields are kept.
  ORXDCAMGetFMRLTWHCB(r->mCameraHandle, &format, &mode, &fps, &s->mLeft, &s->mTop, &s->mWidth, &s->mHeight,
                      &pixelFormat, &bits);
  // The mode's largest size and its unit steps are asked for only while they are unknown, and are
  // then kept in the record.
  if (r->mF7MaxWidth == 0 || r->mF7MaxHeight == 0)
    ORXDCAMGetFMRProperties(r->mCameraHandle, 7, r->mMode, 3.75, &r->mF7MaxWidth, &r->mF7MaxHeight,
                            &r->mF7UnitWidth, &r->mF7UnitHeight, &r->mF7UnitLeft, &r->mF7UnitTop, &r->mF7UnitPacket,
                            &r->mF7MaxPacket, &r->mF7ColorCodingInq);
  s->mFrameWidth = r->mF7MaxWidth;
  s->mFrameHeight = r->mF7MaxHeight;
  s->mLeftStep = Step(r->mF7UnitLeft);
  s->mTopStep = Step(r->mF7UnitTop);
  s->mWidthStep = Step(r->mF7UnitWidth);
  s->mHeightStep = Step(r->mF7UnitHeight);

  RunSheet(s);

  if (s->mResult == noErr) {
    r->mLeft = s->mLeft;
    r->mTop = s->mTop;
    r->mWidth = s->mWidth;
    r->mHeight = s->mHeight;
    // Dark and flat frames of the old size no longer fit.
    storeRelease(r->mUseDarkFrame, UInt8(0));
    storeRelease(r->mDarkFrameAvailable, UInt8(0));
    storeRelease(r->mUseFlatFrame, UInt8(0));
    storeRelease(r->mFlatFrameAvailable, UInt8(0));
    if (r->mControlWindow) {
      mySetControlValue(r->mControlWindow, FOUR_CHAR_CODE("UDKF"), 0, 0);
      mySetControlValue(r->mControlWindow, FOUR_CHAR_CODE("UBRF"), 0, 0);
    }
    // A full-size box counts as no region: the flag is 1 only when the width or height is below
    // the mode's maximum.
    r->mF7ROIOn = s->mWidth == r->mF7MaxWidth && s->mHeight == r->mF7MaxHeight ? 0 : 1;
    if (r->mControlWindow) {
      myUncheckSelectedControlPopMenu(r->mControlWindow, FOUR_CHAR_CODE("FRAM"));
      myUncheckSelectedControlPopMenu(r->mControlWindow, FOUR_CHAR_CODE("CCDB"));
    }
    // The camera is reprogrammed first, then its rate and exposure menus; the soft region is
    // checked last against the new mWidth x mHeight.
    mySetIIDCCameraFmtModeFR(r->mFrameRate, r);
    mySetUpFrameRate_ExposMenu(r, 1);
    myUpdateSoftROIFlags(r);
  }
  std::free(s);
}

void myLiveROISliderProc(ControlRef control, ControlPartCode) {
  // The state comes from the slider's reference, set in SetUpSize and SetUpOffset.
  auto* s = reinterpret_cast<MyROIDialogState*>(GetControlReference(control));
  ControlID cid{};
  if (s == nullptr || GetControlID(control, &cid) != noErr) return;
  SetThemeCursor(kThemeArrowCursor);
  // Slider values are in steps, and each is turned into pixels by its own step: 'LEFT' at 10 with
  // step 4 gives 40.
  const UInt32 value = UInt32(GetControl32BitValue(control));
  // The size slider, its offset slider and their fields.
  auto size = [&](UInt32 frame, UInt32 sizeStep, UInt32 offsetStep, UInt32* sizeField, UInt32* offsetField,
                  OSType sizeSignature, OSType offsetSignature) {
    *sizeField = value * sizeStep;
    if (*sizeField > frame) *sizeField = frame;
    Label(s->mWindow, sizeSignature, *sizeField);
    // Example: frame 640, new width 600 and offset step 4 give an offset range of 0 to 10.
    const UInt32 maximum = OffsetMaximum(frame, *sizeField, offsetStep);
    ControlRef offset = myFindControl(s->mWindow, offsetSignature);
    if (offset) SetControl32BitMaximum(offset, SInt32(maximum));
    // When the offset reaches or passes the room left over, it moves to the last step: offset 100
    // with width 600 of 640 becomes 40.
    if (frame - *sizeField <= *offsetField) {
      *offsetField = offsetStep * maximum;
      if (offset) SetControl32BitValue(offset, SInt32(maximum));
      Label(s->mWindow, offsetSignature, *offsetField);
    }
  };
  switch (cid.signature) {
    case kLeft:
      s->mLeft = value * s->mLeftStep;
      Label(s->mWindow, kLeft, s->mLeft);
      break;
    case kTop:
      s->mTop = value * s->mTopStep;
      Label(s->mWindow, kTop, s->mTop);
      break;
    case kWidth:
      size(s->mFrameWidth, s->mWidthStep, s->mLeftStep, &s->mWidth, &s->mLeft, kWidth, kLeft);
      break;
    case kHeight:
      size(s->mFrameHeight, s->mHeightStep, s->mTopStep, &s->mHeight, &s->mTop, kHeight, kTop);
      break;
    default:
      break;
  }
}

OSStatus myDoUserROISettingsEventHandler(EventHandlerCallRef, EventRef event, void* state) {
  auto* s = static_cast<MyROIDialogState*>(state);
  if (s == nullptr || GetEventClass(event) != kEventClassCommand) return eventNotHandledErr;
  HICommand command{};
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
      noErr)
    return eventNotHandledErr;
  // OK and Cancel go to myEndModalOnOKCancel together with the result field; only other commands
  // reach the switch.
  if (myEndModalOnOKCancel(s->mWindow, command.commandID, &s->mResult)) return noErr;
  switch (command.commandID) {
    case kCentre: {
      // Half the free room, rounded down to the offset grid: frame 640, width 300 and step 4 give
      // 340 / 2 = 170, which is 42 steps, so left is 168.
      const UInt32 leftSteps = OffsetMaximum(s->mFrameWidth, s->mWidth, 1) / 2 / s->mLeftStep;
      const UInt32 topSteps = OffsetMaximum(s->mFrameHeight, s->mHeight, 1) / 2 / s->mTopStep;
      s->mLeft = s->mLeftStep * leftSteps;
      s->mTop = s->mTopStep * topSteps;
      mySetControlValue(s->mWindow, kLeft, 0, SInt32(leftSteps));
      mySetControlValue(s->mWindow, kTop, 0, SInt32(topSteps));
      Label(s->mWindow, kLeft, s->mLeft);
      Label(s->mWindow, kTop, s->mTop);
      return noErr;
    }
    default:
      return eventNotHandledErr;
  }
}
