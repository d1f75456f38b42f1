// The camera control window's events and commands. Runs on the main thread;
// the bytes the toggles flip are read by the frame pipeline on the delivery
// thread and take effect from its next frame, so they are written atomically.
#include "app/ControlWindowCommands.h"

#include <cstdio>
#include <cstring>

#include "app/CameraPrefs.h"
#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "app/FramePipeline.h"
#include "app/PleezWait.h"
#include "app/RecordAtomics.h"
#include "camera_driver/ORXDCAM.h"
#include "pixel/BayerPlanes.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

using record_atomics::ld;
using record_atomics::st;

// Test pause point: runs while a display-format change has the frame callback
// taken away (null in the product).
void (*volatile gMyDisplayFormatChangePoint)(MyCameraWindowDataStruct* record) = nullptr;

// The routine run when the control window closes; it starts as myCloseCameraWindows and can be
// replaced.
void (*gMyControlWindowClose)(MyCameraWindowDataStruct* record) = myCloseCameraWindows;

namespace {

// Feature ID passed to ORXDCAMSetPropertyValue when the camera's own auto exposure is switched.
constexpr UInt32 kShutterFeature = 0x51C;

template <typename T>
void toggle(T& field) {
  // Any non-zero value becomes 0 and 0 becomes 1, read and written through the atomic helpers.
  st(field, T(ld(field) ? 0 : 1));
}

SInt32 controlValue(WindowRef w, OSType signature) { return myGetControlValue(w, signature, 0); }

OSStatus windowEvent(MyCameraWindowDataStruct* r, EventRef event) {
  WindowRef w = r->mControlWindow;
  switch (GetEventKind(event)) {
    case kEventWindowGetMinimumSize:
    case kEventWindowGetMaximumSize: {
      // A Point is vertical first, so heights differ between the minimum and maximum sizes while
      // the width stays fixed.
      const Point size = {GetEventKind(event) == kEventWindowGetMinimumSize ? kMyControlWindowShortHeight
                                                                            : kMyControlWindowFullHeight,
                          kMyControlWindowWidth};
      SetEventParameter(event, kEventParamDimensions, typeQDPoint, sizeof size, &size);
      return noErr;
    }
    case kEventWindowBoundsChanging: {
      UInt32 attributes = 0;
      GetEventParameter(event, kEventParamAttributes, typeUInt32, nullptr, sizeof attributes, nullptr, &attributes);
      // Only zoom-box changes are taken; drags and resizes go on to the standard handling.
      if (!(attributes & kWindowBoundsChangeZoom)) return eventNotHandledErr;
      // The zoom box folds the window to the histogram and opens it again.
      Rect before;
      if (GetEventParameter(event, kEventParamOriginalBounds, typeQDRectangle, nullptr, sizeof before, nullptr,
                            &before) != noErr)
        GetWindowBounds(w, kWindowContentRgn, &before);
      Rect b = before;
      // Only a window at exactly the full height folds to the short height; any other height opens
      // to full.
      const bool full = before.bottom - before.top == kMyControlWindowFullHeight;
      b.bottom = SInt16(before.top + (full ? kMyControlWindowShortHeight : kMyControlWindowFullHeight));
      // Writing the current bounds replaces the bounds the system would have applied.
      SetEventParameter(event, kEventParamCurrentBounds, typeQDRectangle, sizeof b, &b);
      return noErr;
    }
    case kEventWindowUpdate:
      // The update bracket clears the update region; the histogram view is only marked for
      // redrawing.
      BeginUpdate(w);
      HIViewSetNeedsDisplay(r->mHistogramView, true);
      EndUpdate(w);
      fprintf(stderr, "Control Window kEventWindowUpdate\n");
      return noErr;
    case kEventWindowDrawContent:
      HIViewSetNeedsDisplay(r->mHistogramView, true);
      fprintf(stderr, "Control Window kEventWindowDrawContent\n");
      return noErr;
    case kEventWindowClose:
      // The record and both windows are gone when this returns; the
      // standard handling that follows finds no window left to close.
      gMyControlWindowClose(r);
      // Not handled, so the standard close handling still runs.
      return eventNotHandledErr;
  }
  return eventNotHandledErr;
}

// A calibration frame ('GDKF' dark, 'GBRF' flat): the exposure of the
// 'CCDB' choice, the capture, then the frame in use when it was made.
OSStatus captureCalibration(MyCameraWindowDataStruct* r, MyPleezWaitMode mode, UInt8& available, UInt8& use,
                            OSType useControl) {
  WindowRef w = r->mControlWindow;
  // Exposure is set from the CCDB choice first; on failure nothing is captured.
  OSStatus err = myToggleExposureTimes(r, UInt32(controlValue(w, FOUR_CHAR_CODE("CCDB"))));
  if (err != noErr) return err;
  myDoPleezWait(r, mode);
  // Use switches on only when a frame became available; otherwise its earlier value stays.
  if (ld(available)) st(use, UInt8(1));
  // The checkbox is enabled only when a frame is available, and its check mark matches the use
  // flag.
  myCheckUncheckControl(w, useControl, 0, ld(available) ? 1 : 0, ld(use) ? 1 : 0);
  return noErr;
}

void leaveSpotMode(MyCameraWindowDataStruct* r) {
  if (ld(r->mSpotWhiteBalance)) {
    st(r->mSpotWhiteBalance, UInt8(0));
    SetThemeCursor(kThemeArrowCursor);
  }
}

OSStatus autoExposure(MyCameraWindowDataStruct* r) {
  WindowRef w = r->mControlWindow;
  // The application's own measurement starts from nothing again.
  st(r->mAutoExposureReady, UInt8(0));
  st(r->mAutoExposurePending, UInt8(0));
  st(r->mAutoExposureFrameCount, UInt32(0));
  st(r->mAutoExposureTarget, 0.0f);
  // Without an absolute shutter the camera's own auto exposure is switched on or off; with one,
  // only the application's flag toggles.
  if (!r->mAbsoluteShutter) {
    // The request is the inverse of the current flag: on when it is 0, off otherwise.
    const UInt32 on = ld(r->mAutoExposureOn) == 0 ? 1 : 0;
    const OSStatus err = ORXDCAMSetPropertyValue(r->mCameraHandle, kShutterFeature, 1, on);
    if (err != noErr) {
      // On failure the flag is forced to 1 and the AUEX button disabled, the toggle below is
      // skipped, and the caller still sees noErr.
      st(r->mAutoExposureOn, UInt8(1));
      myEnableDisableControl(w, FOUR_CHAR_CODE("AUEX"), 0, 0);
      fprintf(stderr, "----- Skyloom ------ Auto Exposure Integer failed Err# %d 0x%X%s\r", int(err), unsigned(err),
              myErrorReasonSuffix(err).c_str());
      return noErr;
    }
    st(r->mAutoExposurePending, UInt8(1));
    fprintf(stderr, "----- Skyloom -----Auto Exposure Integer is %d\r", int(on));
  }
  // After this toggle, the exposure controls are enabled only while auto exposure is off; CCDB
  // also stays disabled while recording.
  toggle(r->mAutoExposureOn);
  const bool off = ld(r->mAutoExposureOn) == 0;
  myEnableDisableControl(w, FOUR_CHAR_CODE("EXPO"), 0, off ? 1 : 0);
  myEnableDisableControl(w, FOUR_CHAR_CODE("EXPO"), 2, off ? 1 : 0);
  myEnableDisableControl(w, FOUR_CHAR_CODE("CCDB"), 0, off && ld(r->mRecording) == 0 ? 1 : 0);
  return noErr;
}

OSStatus frameRate(MyCameraWindowDataStruct* r) {
  WindowRef w = r->mControlWindow;
  const double fps = myRateItemFramesPerSecond(UInt32(controlValue(w, FOUR_CHAR_CODE("FRAM"))));
  // Stored before the camera call, so the new rate stays in the record even if the call fails.
  r->mFrameRate = fps;
  OSStatus err = mySetIIDCCameraFmtModeFR(fps, r);
  if (err != noErr) return err;
  // Long-exposure cameras only refresh the exposure text in milliseconds from the slider value and
  // rate item, and skip the 50 Hz adjustment.
  if (r->mIsLongExposureCamera) {
    char text[64];
    snprintf(text, sizeof text, "%5.2f ms",
             double(float(myCalcTSLV1501SliderValToExposTimeMS(r->mShutterValue, r->mExposureRateItem))));
    myChangeControlTxt(w, FOUR_CHAR_CODE("EXPO"), 1, text);
    return noErr;
  }
  myAdjustFor50HzFrameRate(r);
  // For these cameras the exposure limits are read again, with a beep on failure, and the EXPO
  // control's live routine is run to match them.
  if (r->mIsPointGrey || r->mShutterByAbsolute) {
    err = myGetIIDCMinMaxExposureTime(r);
    if (err != noErr) {
      SysBeep(1);
      return err;
    }
    if (ControlRef expo = myFindControl(w, FOUR_CHAR_CODE("EXPO"))) myLiveDCamControlProc(expo, 0);
  }
  return noErr;
}

OSStatus videoSize(MyCameraWindowDataStruct* r) {
  WindowRef w = r->mControlWindow;
  // The pop-up is 1-based and the index 0-based: item 1 gives index 0.
  r->mVideoSizeIndex = UInt32(controlValue(w, FOUR_CHAR_CODE("VISZ")) - 1);
  OSStatus err = mySetCameraFMRByIndexItem(r, SInt32(r->mVideoSizeIndex));
  if (err != noErr) return err;
  // Calibration frames of the old size no longer fit.
  st(r->mUseDarkFrame, UInt8(0));
  st(r->mDarkFrameAvailable, UInt8(0));
  st(r->mUseFlatFrame, UInt8(0));
  st(r->mFlatFrameAvailable, UInt8(0));
  myCheckUncheckControl(w, FOUR_CHAR_CODE("UDKF"), 0, 0, 0);
  myCheckUncheckControl(w, FOUR_CHAR_CODE("UBRF"), 0, 0, 0);
  st(r->mStretchRequest, UInt8(3));
  myEnableDisableControl(w, FOUR_CHAR_CODE("EXPD"), 0, 1);
  myUncheckAllPopMenuControl(w, FOUR_CHAR_CODE("EXPD"));
  // The stored expand value is 0-based, so 1 is added to select its pop-up item.
  myChangePopMenuControl(w, FOUR_CHAR_CODE("EXPD"), SInt32(ld(r->mHistogramExpand)) + 1, 1, 1);
  return noErr;
}

void displayFormat(MyCameraWindowDataStruct* r) {
  const UInt32 item = UInt32(controlValue(r->mControlWindow, FOUR_CHAR_CODE("FORT")));
  // The format changes only with the frame callback taken away, and the callback is put back
  // before the controls refresh.
  const bool held = myHoldFrameCallback(r);
  mySetDisplayFormatForItem(r, item);
  myReleaseFrameCallback(r, held);
  myRefreshControls(r);
  myRefreshControlsForMono_ColorChanges(r);
}

void invert(MyCameraWindowDataStruct* r) {
  WindowRef w = r->mControlWindow;
  // Invert always toggles; the white-balance controls change only while running and not in long
  // exposure.
  toggle(r->mInvert);
  if (ld(r->mLongExposure) != 0 || ld(r->mRunning) == 0) return;
  const OSType awhb = FOUR_CHAR_CODE("AWHB"), swhb = FOUR_CHAR_CODE("SWHB"), pbcr = FOUR_CHAR_CODE("PBCR");
  if (ld(r->mInvert)) {
    // White balance measures the camera's colours, not the inverted ones.
    myEnableDisableControl(w, awhb, 0, 0);
    myCheckUncheckControl(w, swhb, 0, 0, 0);
    myEnableDisableControl(w, pbcr, 0, 0);
    st(r->mSpotWhiteBalance, UInt8(0));
    SetThemeCursor(kThemeArrowCursor);
  } else if (ld(r->mColourDisplay)) {
    // Back to normal colours, colour display enables the balance controls again.
    myEnableDisableControl(w, awhb, 0, 1);
    myEnableDisableControl(w, swhb, 0, ld(r->mRunning) ? 1 : 0);
    myEnableDisableControl(w, pbcr, 0, ld(r->mRunning) ? 1 : 0);
  }
}


OSStatus closeFocusWindow() {
  EventRef e = nullptr;
  // Builds a window-close event for the user-focus window and sends it to that window's target, so
  // its own close handling runs; any failure beeps, and the event is released whatever the result.
  OSStatus err = CreateEvent(nullptr, kEventClassWindow, kEventWindowClose, GetCurrentEventTime(), 0, &e);
  if (err != noErr) {
    SysBeep(1);
    return err;
  }
  WindowRef focus = GetUserFocusWindow();
  SetEventParameter(e, kEventParamDirectObject, typeWindowRef, sizeof focus, &focus);
  err = SendEventToEventTarget(e, GetWindowEventTarget(focus));
  if (err != noErr) SysBeep(1);
  ReleaseEvent(e);
  return err;
}

// Unknown IDs give eventNotHandledErr, so they pass on to the application's command handler.
OSStatus command(MyCameraWindowDataStruct* r, UInt32 id) {
  WindowRef w = r->mControlWindow;
  switch (id) {
    case FOUR_CHAR_CODE("STRT"):
      // STRT starts a stopped camera and stops a running one.
      if (ld(r->mRunning)) return myStopCamera(r);
      return myStartCamera(r, r->mFormat, r->mMode, r->mFrameRate);
    case FOUR_CHAR_CODE("GRFR"):
      // A second GRFR while a grab is pending asks that grab to cancel instead of starting
      // another.
      if (ld(r->mGrabPending) != 0) {
        st(r->mGrabCancel, UInt8(1));
        return noErr;
      }
      return mySaveAFrameToDisk(r, r->mTriggerItem == 0 ? 1 : 0);
    case FOUR_CHAR_CODE("GMOV"):
      if (ld(r->mRecording)) {
        myStopRecordMovie(r);
        return noErr;
      }
      return mySetUpRecordMovie(r);
    case FOUR_CHAR_CODE("GRSM"):
      // Align mode selects the aligned sum and average variants.
      myDoPleezWait(r, r->mImageAlignMode ? kMyPleezWaitAlignedSum : kMyPleezWaitSumFrames);
      return noErr;
    case FOUR_CHAR_CODE("GRAV"):
      myDoPleezWait(r, r->mImageAlignMode ? kMyPleezWaitAlignedAverage : kMyPleezWaitAverageFrames);
      return noErr;
    case FOUR_CHAR_CODE("GSHR"):
      myDoPleezWait(r, kMyPleezWaitSharpnessReference);
      // Rejection switches on only when a sharpness reference exists; the running sharpness
      // statistics then restart from zero.
      if (r->mSharpnessAvailable) st(r->mRejectBySharpness, UInt8(1));
      myCheckUncheckControl(w, FOUR_CHAR_CODE("USHR"), 0, r->mSharpnessAvailable ? 1 : 0,
                            ld(r->mRejectBySharpness) ? 1 : 0);
      st(r->mSharpnessCount, UInt32(0));
      st(r->mSharpnessSum, 0.0);
      st(r->mSharpness, 0.0);
      return noErr;
    case FOUR_CHAR_CODE("GDKF"):
      return captureCalibration(r, kMyPleezWaitDarkFrame, r->mDarkFrameAvailable, r->mUseDarkFrame,
                                FOUR_CHAR_CODE("UDKF"));
    case FOUR_CHAR_CODE("GBRF"):
      return captureCalibration(r, kMyPleezWaitFlatFrame, r->mFlatFrameAvailable, r->mUseFlatFrame,
                                FOUR_CHAR_CODE("UBRF"));
    case FOUR_CHAR_CODE("UDKF"):
      toggle(r->mUseDarkFrame);
      return noErr;
    case FOUR_CHAR_CODE("UBRF"):
      toggle(r->mUseFlatFrame);
      return noErr;
    case FOUR_CHAR_CODE("USHR"):
      toggle(r->mRejectBySharpness);
      return noErr;
    case FOUR_CHAR_CODE("AWHB"):
      leaveSpotMode(r);
      myDoPleezWait(r, kMyPleezWaitWhiteBalance);
      return noErr;
    case FOUR_CHAR_CODE("SWHB"):
      toggle(r->mSpotWhiteBalance);
      if (ld(r->mSpotWhiteBalance)) {
        // The next click on the preview picks the balance spot.
        SetThemeCursor(kThemeCrossCursor);
        SelectWindow(r->mVideoWindow);
      } else {
        SetThemeCursor(kThemeArrowCursor);
      }
      myCheckUncheckControl(w, FOUR_CHAR_CODE("SWHB"), 0, 1, ld(r->mSpotWhiteBalance) ? 1 : 0);
      return noErr;
    case FOUR_CHAR_CODE("PBCR"): {
      // GetColor takes a Pascal string, so the leading byte holds its length.
      static const unsigned char prompt[] = "\x17Select a Balance Color:";
      RGBColor chosen = r->mBalanceColour;
      // The record changes only when the user confirms a colour.
      if (GetColor(Point{-1, -1}, prompt, &r->mBalanceColour, &chosen)) r->mBalanceColour = chosen;
      return noErr;
    }
    case FOUR_CHAR_CODE("IVFR"):
      invert(r);
      return noErr;
    case FOUR_CHAR_CODE("FLIH"):
      toggle(r->mFlipHorizontal);
      return noErr;
    case FOUR_CHAR_CODE("FLIV"):
      toggle(r->mFlipVertical);
      return noErr;
    case FOUR_CHAR_CODE("SHSA"):
      toggle(r->mShowSaturated);
      return noErr;
    case FOUR_CHAR_CODE("RESH"):
      toggle(r->mShowReticle);
      return noErr;
    case FOUR_CHAR_CODE("FHRP"):
      mySetLiveMeasurement(r, controlValue(w, FOUR_CHAR_CODE("FHRP")));
      return noErr;
    case FOUR_CHAR_CODE("EXPD"):
      // A missing EXPD control gives a beep and changes nothing.
      if (!myFindControl(w, FOUR_CHAR_CODE("EXPD"))) {
        SysBeep(1);
        return noErr;
      }
      // The 1-based pop-up item is stored 0-based; a stretch is then requested.
      st(r->mHistogramExpand, UInt8(controlValue(w, FOUR_CHAR_CODE("EXPD")) - 1));
      st(r->mStretchRequest, UInt8(3));
      return noErr;
    case FOUR_CHAR_CODE("HIOF"):
      st(r->mHistogramOption, UInt32(controlValue(w, FOUR_CHAR_CODE("HIOF")) - 1));
      // Option 0, the first pop-up item, also marks the histogram for redrawing.
      if (ld(r->mHistogramOption) == 0) HIViewSetNeedsDisplay(r->mHistogramView, true);
      return noErr;
    case FOUR_CHAR_CODE("CCDB"):
      return myToggleExposureTimes(r, UInt32(controlValue(w, FOUR_CHAR_CODE("CCDB"))));
    case FOUR_CHAR_CODE("AUEX"):
      return autoExposure(r);
    case FOUR_CHAR_CODE("FRAM"):
      return frameRate(r);
    case FOUR_CHAR_CODE("VISZ"):
      return videoSize(r);
    case FOUR_CHAR_CODE("MOFR"): {
      const UInt32 item = UInt32(controlValue(w, FOUR_CHAR_CODE("MOFR")));
      r->mMovieFrameItem = item;
      // The interval is stored atomically for the delivery thread; the item is written plainly.
      st(r->mMovieFrameInterval, myMovieFrameIntervalForItem(item));
      return noErr;
    }
    case FOUR_CHAR_CODE("FORT"):
      displayFormat(r);
      return noErr;
    case FOUR_CHAR_CODE("clos"):
      // Closes the user-focus window, which need not be the control window.
      return closeFocusWindow();
  }
  return eventNotHandledErr;
}

}  // namespace

// Returns whether the camera was running. Pass that value to myReleaseFrameCallback, so a camera
// that was stopped stays stopped.
bool myHoldFrameCallback(MyCameraWindowDataStruct* r) {
  // The delivery thread never sees the display code, the colour byte or the
  // mosaic half changed: the callback is taken away around the change.
  const bool running = ld(r->mRunning) != 0;
  if (running) {
    // mRunning is cleared before the callback is removed.
    st(r->mRunning, UInt8(0));
    ORXDCAMAssignCallback(r->mCameraHandle, nullptr, nullptr);
    ORXDCAMResumePauseVideo(r->mCameraHandle, 1);
  }
  // The volatile pointer is read once into a local before it is called.
  if (auto point = gMyDisplayFormatChangePoint) point(r);
  return running;
}

void myReleaseFrameCallback(MyCameraWindowDataStruct* r, bool held) {
  if (!held) return;
  st(r->mRunning, UInt8(1));
  // Restores myDisplayCallback with this record as its context.
  ORXDCAMAssignCallback(r->mCameraHandle, myDisplayCallback, r);
  ORXDCAMResumePauseVideo(r->mCameraHandle, 1);
}

void mySetLiveMeasurement(MyCameraWindowDataStruct* r, SInt32 item) {
  // Only items 1 to 4 act. Item 3 starts FWHM/HFD and clears peak; item 2 shows peak; item 4 shows
  // sharpness; items 1, 2 and 4 stop FWHM if it is on.
  if (item < 1 || item > 4) return;
  // Item 4: the frames' sharpness, shown over the preview with its running
  // mean.
  st(r->mShowSharpness, UInt8(item == 4 ? 1 : 0));
  const bool on = ld(r->mFWHMOn) != 0;
  if (item == 3) {
    st(r->mShowPeak, UInt8(0));
    // Started only when not already on, so the routine is never asked to start twice.
    if (!on) myStartStopFWHMHFD(r, 1);
    return;
  }
  if (on) myStartStopFWHMHFD(r, 0);
  st(r->mShowPeak, UInt8(item == 2 ? 1 : 0));
}

void mySetDisplayFormatForItem(MyCameraWindowDataStruct* r, UInt32 item) {
  // Items outside the pop-up's 1-8 leave the choice as it was: the item
  // indexes tables elsewhere.
  if (item < 1 || item > 8) return;
  st(r->mDisplayFormatItem, item);
  // Items 2 and 4 give a colour display built from the Bayer format with flag 1. Item 1 is mono,
  // using flag 0 on a colour sensor and ARGB otherwise. Items 3 and 5 to 8 are mono ARGB.
  if (item == 2 || item == 4) {
    st(r->mDisplayFormat, UInt32(myDisplayFormatFromBayerFormat(1, r->mBayerFormat)));
    st(r->mColourDisplay, UInt8(1));
  } else if (item == 1) {
    st(r->mDisplayFormat, UInt32(r->mColourSensor ? myDisplayFormatFromBayerFormat(0, r->mBayerFormat)
                                                  : FOUR_CHAR_CODE("ARGB")));
    st(r->mColourDisplay, UInt8(0));
  } else {
    st(r->mDisplayFormat, UInt32(FOUR_CHAR_CODE("ARGB")));
    st(r->mColourDisplay, UInt8(0));
  }
}

OSStatus myControlWindowEventHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* r = static_cast<MyCameraWindowDataStruct*>(userData);
  // A null record or one of another kind is left alone.
  if (r == nullptr || r->mKind != kMyCameraWindowDataKind) return eventNotHandledErr;
  const EventClass cls = GetEventClass(event);
  // Every window-class event goes to windowEvent; of command events, only kEventCommandProcess is
  // taken.
  if (cls == kEventClassWindow) return windowEvent(r, event);
  if (cls != kEventClassCommand || GetEventKind(event) != kEventCommandProcess) return eventNotHandledErr;
  HICommand cmd;
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd) != noErr)
    return eventNotHandledErr;
  return command(r, cmd.commandID);
}
