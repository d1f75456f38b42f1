// Starting and stopping live video (see VideoStartStop.h).
#include "app/VideoStartStop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/CameraMenus.h"
#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "app/FramePipeline.h"
#include "app/LongExposure.h"
#include "app/PleezWait.h"
#include "app/PreviewDrawing.h"
#include "app/RecordAtomics.h"
#include "app/RegionsOfInterest.h"
#include "camera_driver/ORXDCAM.h"
#include "live/HistogramPlot.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

// Starts and stops live video for one camera window record. myStartCamera prepares the
// long-exposure sensor, then startSteps sets the format, reads back the frame geometry, allocates
// the buffers, takes the isochronous channel, starts the stream, places the preview window, resets
// the run's counters, installs the display timer and assigns the frame callback, after which the
// control window is set for a running camera. myStopCamera undoes these steps and relies on the
// mIsochChannelHeld, mVideoStreaming and mCallbackAssigned flags to undo a start that stopped
// halfway. The three hooks, when non-null, replace malloc, InstallEventLoopTimer and
// ORXDCAMAssignCallback.
void* (*volatile gMyVideoStartAllocate)(size_t bytes) = nullptr;
OSStatus (*volatile gMyVideoStartInstallTimer)(EventLoopRef, EventTimerInterval, EventTimerInterval,
                                               EventLoopTimerUPP, void*, EventLoopTimerRef*) = nullptr;
OSStatus (*volatile gMyVideoStartAssignCallback)(MyDCAMCameraStruct*, MyDCAMFrameCallback, void*) = nullptr;

namespace {

using record_atomics::ld;
using record_atomics::lowerIfUp;
using record_atomics::st;

constexpr UInt32 kVideoPrepareRegister = 0x610;  // 1 while the long-exposure sensor streams
constexpr UInt32 kCCDPulseRegister = 0xF08;
constexpr UInt32 kCDSPulseRegister = 0xF0C;
constexpr UInt32 kAFESetupRegister = 0xF20;
// Indices of mSavedTSLRegisters.
constexpr int kSavedAFE = 0;
constexpr int kSavedCDS = 1;
constexpr int kSavedCCD = 2;
// Pulse timing written on UBT models in place of the values just read.
constexpr UInt32 kUBTCDSPulse = 0x1F001617;
constexpr UInt32 kUBTCCDPulse = 0x1507;
constexpr UInt32 kShutterFeature = 0x51C;
// In microseconds, 100 ms: the wait after the prepare register is written and between the two
// reads of a sensor register.
constexpr UInt64 kRegisterSettleMicros = 100000;

// The integer part, saturated to the 16-bit range.
SInt16 toS16(double v) {
  // The test is true for NaN and for anything at or below -32768; NaN is the only value with v !=
  // v and gives 0. Other values truncate toward zero: 40000.7 gives 32767, -5.9 gives -5.
  if (!(v > -32768.0)) return v != v ? 0 : -32768;
  if (v > 32767.0) return 32767;
  return SInt16(v);
}

void* allocate(size_t bytes) {
  if (auto a = gMyVideoStartAllocate) return a(bytes);
  return malloc(bytes);
}

// Frees a buffer the record holds and clears its pointer.
void release(void*& buffer) {
  // free does nothing with a null pointer, so a buffer never allocated passes through.
  free(buffer);
  buffer = nullptr;
}

// One register of the long-exposure sensor into its saved value, tried a
// second time after 100 ms.
bool readSensorRegister(MyCameraWindowDataStruct& r, UInt32 offset, UInt32* saved, const char* name) {
  OSStatus err = ORXDCAMGetQuadlet(r.mCameraHandle, 0, offset, 0, saved);
  if (err == noErr) return true;
  gMyCameraSettleSleep(kRegisterSettleMicros);
  err = ORXDCAMGetQuadlet(r.mCameraHandle, 0, offset, 0, saved);
  if (err == noErr) return true;
  fprintf(stderr, "Reading %s Failed! Err %d 0x%X%s\n", name, int(err), unsigned(err),
          myErrorReasonSuffix(err).c_str());
  return false;
}

// The long-exposure sensor's set-up for video: values saved for the stop,
// then the pulse timing (and the AFE of a colour sensor) written.
void prepareLongExposureSensor(MyCameraWindowDataStruct& r) {
  MyDCAMCameraStruct* cam = r.mCameraHandle;
  // The prepare register goes to 1 and the sensor gets 100 ms before its registers are read.
  ORXDCAMSetQuadlet(cam, 0, kVideoPrepareRegister, 0, 1);
  gMyCameraSettleSleep(kRegisterSettleMicros);
  // Only values read by this start are written back by the stop.
  for (UInt32& saved : r.mSavedTSLRegisters) saved = 0;
  UInt32 ccd = 0, cds = 0, afe = 0;
  // Reads go CCD, CDS, AFE and stop at the first failure, so only the slots read before it hold a
  // value for the stop to write back.
  if (!readSensorRegister(r, kCCDPulseRegister, &ccd, "CCD_PULSE_CNFG")) return;
  r.mSavedTSLRegisters[kSavedCCD] = ccd;
  if (!readSensorRegister(r, kCDSPulseRegister, &cds, "CDS_PULSE_CNFG")) return;
  r.mSavedTSLRegisters[kSavedCDS] = cds;
  if (!readSensorRegister(r, kAFESetupRegister, &afe, "AFE_SETUP_CNFG")) return;
  r.mSavedTSLRegisters[kSavedAFE] = afe;
  // A colour sensor's AFE value is the one read with the bits outside the mask 0xFF0FFFFD cleared
  // and bit 8 set.
  if (r.mColourSensor) ORXDCAMSetQuadlet(cam, 0, kAFESetupRegister, 0, (afe & 0xFF0FFFFDu) | 0x100u);
  const bool ubt = r.mIsUBTModel != 0;
  // The CCD pulse is written only when the CDS write succeeded; models that are not UBT get back
  // exactly the values just read.
  if (ORXDCAMSetQuadlet(cam, 0, kCDSPulseRegister, 0, ubt ? kUBTCDSPulse : cds) == noErr)
    ORXDCAMSetQuadlet(cam, 0, kCCDPulseRegister, 0, ubt ? kUBTCCDPulse : ccd);
}

// The video window sized for the zoomed frame within the screen's
// positioning bounds, its remembered place pulled onto the screen.
void placeVideoWindow(MyCameraWindowDataStruct& r) {
  // The zoom item gives the scale, and the preview is the frame times it: scale 0.5 on a 1280 by
  // 960 frame gives 640 by 480.
  const float scale = myZoomMenuToScaleValue(&r, r.mZoomItem);
  r.mZoomScale = scale;
  const SInt16 previewW = toS16(double(scale) * double(r.mWidth));
  const SInt16 previewH = toS16(double(scale) * double(r.mHeight));
  // Rect fields run top, left, bottom, right, so the preview rect spans height then width from the
  // origin.
  r.mPreviewRect = Rect{0, 0, previewH, previewW};
  if (!r.mVideoWindow) return;
  Rect bounds{};
  // Without positioning bounds the window takes the unzoomed frame size and its remembered place
  // is left as it was.
  if (GetAvailableWindowPositioningBounds(GetMainDevice(), &bounds) != noErr) {
    SizeWindow(r.mVideoWindow, short(r.mWidth), short(r.mHeight), true);
    return;
  }
  const SInt32 boundsW = bounds.right - bounds.left, boundsH = bounds.bottom - bounds.top;
  // 32 pixels of height are held back; if either side is too large the window takes the whole
  // bounds width and height minus 32, so bounds of 1920 by 1080 with a 2560 by 1920 preview give
  // 1920 by 1048.
  if (previewW > boundsW || previewH > boundsH - 32)
    SizeWindow(r.mVideoWindow, short(boundsW), short(boundsH - 32), true);
  else
    SizeWindow(r.mVideoWindow, previewW, previewH, true);
  // Each axis is checked alone, and a place outside the bounds moves to the left or top edge.
  if (r.mVideoWindowPos.h < bounds.left || r.mVideoWindowPos.h > bounds.right) r.mVideoWindowPos.h = bounds.left;
  if (r.mVideoWindowPos.v < bounds.top || r.mVideoWindowPos.v > bounds.bottom) r.mVideoWindowPos.v = bounds.top;
}

void removeDisplayTimer(MyCameraWindowDataStruct& r) {
  if (r.mDisplayTimer) {
    // The next firing is pushed to forever before the timer is removed.
    SetEventLoopTimerNextFireTime(r.mDisplayTimer, kEventDurationForever);
    RemoveEventLoopTimer(r.mDisplayTimer);
    r.mDisplayTimer = nullptr;
  }
  if (r.mDisplayTimerUPP) {
    DisposeEventLoopTimerUPP(r.mDisplayTimerUPP);
    r.mDisplayTimerUPP = nullptr;
  }
}

OSStatus installDisplayTimer(MyCameraWindowDataStruct& r) {
  // The display flags start at 0, so the new timer does not see state from an earlier run.
  st(r.mDisplayBusy, SInt32(0));
  st(r.mPreviewConverting, SInt32(0));
  st(r.mPreviewReady, SInt32(0));
  removeDisplayTimer(r);  // one a failed start left behind
  OSStatus err = noErr;
  r.mDisplayTimerUPP = NewEventLoopTimerUPP(myDisplayFrameTimer);
  if (!r.mDisplayTimerUPP) {
    err = memFullErr;
  } else {
    auto install = gMyVideoStartInstallTimer ? gMyVideoStartInstallTimer : InstallEventLoopTimer;
    // The timer fires first at once and then every 0.02 s, 50 times a second, with the record as
    // its user data.
    err = install(GetMainEventLoop(), 0.0, 0.02, r.mDisplayTimerUPP, &r, &r.mDisplayTimer);
    if (err != noErr) {
      r.mDisplayTimer = nullptr;
      DisposeEventLoopTimerUPP(r.mDisplayTimerUPP);
      r.mDisplayTimerUPP = nullptr;
    }
  }
  if (err != noErr) {
    fprintf(stderr, "myInstallDisplayFrameTimer Err = %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }
  SetEventLoopTimerNextFireTime(r.mDisplayTimer, 0.0);
  return noErr;
}

void setRunningControls(MyCameraWindowDataStruct& r) {
  WindowRef cw = r.mControlWindow;
  myRefreshControls(&r);
  // Grabs, recordings and settings slots are offered from here until video
  // stops; a grab or a recording that ends puts the controls back by it.
  r.mGrabControlsEnabled = 1;
  if (!cw) return;
  mySetControlTitleByKeyString(cw, FOUR_CHAR_CODE("STRT"), 0, "STOPVIDEOKEY");
  // AUEX is checked only where startSteps found automatic shutter available.
  myCheckUncheckControl(cw, FOUR_CHAR_CODE("AUEX"), 0, r.mAutoShutterAvailable ? 1 : 0, 0);
  for (OSType c : {FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("GRAV"), FOUR_CHAR_CODE("GRSM"), FOUR_CHAR_CODE("GMOV"),
                   FOUR_CHAR_CODE("FORT"), FOUR_CHAR_CODE("EXPO"), FOUR_CHAR_CODE("GSHR"), FOUR_CHAR_CODE("GDKF"),
                   FOUR_CHAR_CODE("GBRF")})
    myEnableDisableControl(cw, c, 0, 1);
  // VISZ stays disabled while video runs; mySetIdleVideoControls enables it again.
  myEnableDisableControl(cw, FOUR_CHAR_CODE("VISZ"), 0, 0);
  myEnableDisableControl(cw, FOUR_CHAR_CODE("USHR"), 0, r.mSharpnessAvailable ? 1 : 0);
  myEnableDisableControl(cw, FOUR_CHAR_CODE("UDKF"), 0, r.mDarkFrameAvailable ? 1 : 0);
  myEnableDisableControl(cw, FOUR_CHAR_CODE("UBRF"), 0, r.mFlatFrameAvailable ? 1 : 0);
  // The white-balance and colour controls are enabled only for a colour display that is not
  // inverted.
  const SInt32 colour = r.mColourDisplay && !r.mInvert ? 1 : 0;
  for (OSType c : {FOUR_CHAR_CODE("AWHB"), FOUR_CHAR_CODE("SWHB"), FOUR_CHAR_CODE("PBCR")})
    myEnableDisableControl(cw, c, 0, colour);
}

// The exposure-base pop-up for a running camera; -1 when it is missing
// (the start ends there, successfully), else the status of the exposure
// re-applied.
OSStatus setRunningExposureItems(MyCameraWindowDataStruct& r) {
  WindowRef cw = r.mControlWindow;
  ControlID id = {FOUR_CHAR_CODE("CCDB"), 0};
  ControlRef popup = nullptr;
  OSStatus err = cw ? GetControlByID(cw, &id, &popup) : errInvalidWindowRef;
  if (err != noErr) {
    fprintf(stderr, "GetControlByID CC_SET_CCD_BASE_RATE_ Err = %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    // The -1 tells myStartCamera to end the start with noErr and skip the rest of the exposure
    // set-up.
    return -1;
  }
  MenuRef menu = GetControlPopupMenuHandle(popup);
  // Without a pop-up menu the item count is 0, so the loops below make no changes.
  SInt32 n = menu ? CountMenuItems(menu) : 0;
  const SInt32 limit = SInt32(r.mExposureItemLimit);
  if (r.mFrostlensModel == 1) {
    // Without soft long exposure the item count is replaced by the index
    // myfindLongestIIDCExposuretime returns for the longest exposure plus 1 ms.
    if (!r.mSoftLongExposure) n = SInt32(myfindLongestIIDCExposuretime(r.mSizeLongestExposureMS + 1.0));
    // Items from mExposureItemLimit to n-1 are changed with 1: limit 10 and n 14 give items 10 to
    // 13.
    for (SInt32 i = limit; i <= n - 1; i++) myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), i, 1, 0);
  } else if (r.mIsLongExposureCamera) {
    // A long-exposure camera has only its last item, n, changed with 1.
    myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), n, 1, 0);
  } else {
    for (SInt32 i = limit; i <= n - 1; i++) myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), i, 1, 0);
  }
  if (r.mIsPointGrey || r.mShutterByAbsolute) {
    // Item n is changed with -1 here, after the range above.
    myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), n, -1, 0);
    ControlID eid = {FOUR_CHAR_CODE("EXPO"), 0};
    ControlRef expo = nullptr;
    if ((err = GetControlByID(cw, &eid, &expo)) != noErr) {
      fprintf(stderr, "GetControlByID CC_EXPO_CNTL_ Err = %d 0x%X%s\n", int(err), unsigned(err),
              myErrorReasonSuffix(err).c_str());
      return err;
    }
    // The exposure control's handler runs once, so the exposure is applied for the running camera;
    // its result is not checked, and the function then returns noErr.
    myLiveDCamControlProc(expo, 0);
  }
  return noErr;
}

void reportStartError(OSStatus err) {
  // The no-bandwidth status gets its own alert in place of the numeric message.
  if (err == kMyNoBandwidthErr) {
    myPostAlertByKeyString("USRER", "NOBANDWIDTH");
    return;
  }
  char text[160];
  // snprintf truncates the message to the 160-byte buffer.
  snprintf(text, sizeof text, "myStartCamera Err = %d 0x%X%s", int(err), unsigned(err),
           myErrorReasonSuffix(err).c_str());
  myPostAlert("", text);
}

// The start after its checks: byte order and shift, format, mode and rate,
// the channel and the stream, the preview buffers and window, the new run's
// counters, the display timer and the frame callback; the status of the first
// step that failed.
OSStatus startSteps(MyCameraWindowDataStruct& r, UInt32 format, UInt32 mode, double fps) {
  MyDCAMCameraStruct* cam = r.mCameraHandle;
  // Each step runs only if the one before succeeded.
  OSStatus err = ORXDCAMSixteenBitEndianSwap(cam, r.mPixel16EndianSwap);
  if (err == noErr) err = ORXDCAMSixteenBitUpShiftAmount(cam, r.mPixel16Shift);
  if (err == noErr) err = mySetIIDCCameraFmtModeFR(r.mFrameRate, &r);
  if (err != noErr) {
    fprintf(stderr, "mySetIIDCCameraFmtModeFR Failed %d 0x%d %f Err %d 0x%X%s\n", int(format), int(mode), fps,
            int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    return err;
  }
  UInt32 pixelFormat = 0, bits = 0;
  // The camera's actual format, mode, rate and geometry are read back into the record, and the
  // buffer sizes below use this width and height.
  err = ORXDCAMGetFMRLTWHCB(cam, &r.mFormat, &r.mMode, &r.mFrameRate, &r.mLeft, &r.mTop, &r.mWidth, &r.mHeight,
                            &pixelFormat, &bits);
  if (err != noErr) {
    fprintf(stderr, "ORXDCAMGetFMRLTWHCB Err = %d 0x%X%s\n", int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    return err;
  }
  st(r.mPixelFormat, pixelFormat);
  st(r.mBitsPerPixel, bits);
  // 640 by 480 gives 307200 pixels.
  const size_t pixels = size_t(r.mWidth) * r.mHeight;

  // A buffer a failed start left behind is freed before its successor.
  if (r.mIsLongExposureCamera) {
    release(r.mSecondLongFrameBuffer);
    // One byte per pixel plus 16, so 307216 bytes for a 640 by 480 frame.
    if (!(r.mSecondLongFrameBuffer = allocate(pixels + 16))) {
      fprintf(stderr, "mSecondLongFrameBuffer allocate failed Err = %d 0x%X%s\n", int(memFullErr), unsigned(memFullErr),
              myErrorReasonSuffix(memFullErr).c_str());
      return memFullErr;
    }
  }
  release(r.mFlipVerticalLinePtr);
  // One line of pixels: width plus 16 bytes at 8 bits, else two bytes per pixel plus 32; a width
  // of 640 gives 656 or 1312.
  r.mFlipVerticalLinePtr = allocate(r.mBitsPerPixel == 8 ? size_t(r.mWidth) + 16 : size_t(r.mWidth) * 2 + 32);
  if (!r.mFlipVerticalLinePtr) {
    fprintf(stderr, "mFlipVerticalLinePtr allocate failed Err = %d 0x%X%s\n", int(memFullErr), unsigned(memFullErr),
            myErrorReasonSuffix(memFullErr).c_str());
    return memFullErr;
  }

  // Each flag is set as its step succeeds, so myStopCamera releases only what was taken.
  err = ORXDCAMAllocateReleaseIsochChannel(cam, 1);
  if (err == noErr) {
    r.mIsochChannelHeld = 1;
    err = ORXDCAMStartStopVideo(cam, 1);
    if (err == noErr) r.mVideoStreaming = 1;
  }
  if (err != noErr) {
    fprintf(stderr, "ORXDCAMAllocateReleaseIsochChannel Err = %d 0x%X%s\n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    return err;
  }

  // Other cameras are probed: if selector 1 of the shutter feature accepts 1, automatic shutter
  // counts as available and the selector is put back to 0.
  if (r.mIsLongExposureCamera || r.mAbsoluteShutter) {
    r.mAutoShutterAvailable = 1;
  } else if (ORXDCAMSetPropertyValue(cam, kShutterFeature, 1, 1) == noErr) {
    r.mAutoShutterAvailable = 1;
    ORXDCAMSetPropertyValue(cam, kShutterFeature, 1, 0);
  } else {
    r.mAutoShutterAvailable = 0;
  }

  r.mTextOrigin = Point{40, 10};
  r.mFrameRect = Rect{0, 0, SInt16(r.mHeight), SInt16(r.mWidth)};

  release(r.mPreviewBuffer);
  release(r.mWorkBuffer);
  // Two bytes per pixel plus 64 for the work buffer and four plus 16 for the preview: 614464 and
  // 1228816 bytes at 640 by 480. The preview is tried only after the work buffer succeeded.
  r.mWorkBuffer = allocate(pixels * 2 + 64);
  if (r.mWorkBuffer) r.mPreviewBuffer = allocate(pixels * 4 + 16);
  // This failure returns without a log line; a work buffer already allocated stays on the record
  // for myStopCamera.
  if (!r.mPreviewBuffer) return memFullErr;

  placeVideoWindow(r);
  r.mScrollOffset = Point{0, 0};
  r.mHScrollShown = 0;
  r.mVScrollShown = 0;
  if (r.mVideoWindow) {
    // A failed resize of the window controls is logged and the start goes on.
    if ((err = myReSizePreviewWindowControls(r.mVideoWindow)) != noErr)
      fprintf(stderr, "myReSizePreviewWindowControls Err = %d 0x%X%s\n", int(err), unsigned(err),
              myErrorReasonSuffix(err).c_str());
    MoveWindow(r.mVideoWindow, r.mVideoWindowPos.h, r.mVideoWindowPos.v, true);
    ShowWindow(r.mVideoWindow);
  }

  // The new run's counters and flags, before the callback can see them:
  // the pipeline keeps some of them as its own from then on.
  st(r.mFrameTime, 0.0);
  st(r.mFrameInterval, 0.0);
  st(r.mFrameTimeBase, 0.0);
  // The stored region counts only when it lies inside the new frame.
  myUpdateSoftROIFlags(&r);
  st(r.mAutoExposurePending, UInt8(0));
  st(r.mAutoExposureFrameCount, UInt32(0));
  st(r.mSharpnessSum, 0.0);
  st(r.mSharpnessCount, UInt32(0));
  // The zoom centre starts at the frame's centre: 320, 240 for 640 by 480.
  r.mZoomX = SInt16(r.mWidth / 2);
  r.mZoomY = SInt16(r.mHeight / 2);
  st(r.mSpotWhiteBalance, UInt8(0));

  // The display timer is in place before the callback can deliver frames.
  if ((err = installDisplayTimer(r)) != noErr) return err;
  // The flag is set before the call, so myStopCamera also detaches a callback whose assignment
  // failed.
  r.mCallbackAssigned = 1;
  auto assign = gMyVideoStartAssignCallback ? gMyVideoStartAssignCallback : ORXDCAMAssignCallback;
  if ((err = assign(cam, myDisplayCallback, &r)) != noErr) return err;
  // mRunning goes to 1 only after every step has succeeded.
  st(r.mRunning, UInt8(1));
  return noErr;
}

}  // namespace

OSStatus myStartCamera(MyCameraWindowDataStruct* record, UInt32 format, UInt32 mode, double fps) {
  if (!record) return paramErr;
  MyCameraWindowDataStruct& r = *record;
  // The sensor is prepared before the steps, whatever they return later.
  if (r.mIsLongExposureCamera) prepareLongExposureSensor(r);

  OSStatus err = startSteps(r, format, mode, fps);
  if (err == noErr) {
    setRunningControls(r);
    const OSStatus items = setRunningExposureItems(r);
    // This return also skips the myMenuEventHandler call below.
    if (items == -1) return noErr;  // no exposure-base pop-up: nothing more to set
    err = items;
  }
  if (err != noErr) reportStartError(err);
  // Runs after success and failure alike, with every argument null.
  myMenuEventHandler(nullptr, nullptr, nullptr);
  return err;
}

void mySetIdleVideoControls(MyCameraWindowDataStruct* record) {
  if (!record) return;
  MyCameraWindowDataStruct& r = *record;
  // 0 here makes a trigger switch-off enable none of the grab buttons.
  r.mGrabControlsEnabled = 0;
  WindowRef cw = r.mControlWindow;
  if (!cw) return;
  mySetControlTitleByKeyString(cw, FOUR_CHAR_CODE("STRT"), 0, "STARTVIDEOKEY");
  mySetControlTitleByKeyString(cw, FOUR_CHAR_CODE("GRFR"), 0, "GRABFRAMEKEY");
  for (OSType c : {FOUR_CHAR_CODE("GRFR"), FOUR_CHAR_CODE("GRAV"), FOUR_CHAR_CODE("GRSM"), FOUR_CHAR_CODE("GMOV"),
                   FOUR_CHAR_CODE("USHR"), FOUR_CHAR_CODE("GSHR"), FOUR_CHAR_CODE("UDKF"), FOUR_CHAR_CODE("GDKF"),
                   FOUR_CHAR_CODE("UBRF"), FOUR_CHAR_CODE("GBRF"), FOUR_CHAR_CODE("AWHB"), FOUR_CHAR_CODE("PBCR")})
    myEnableDisableControl(cw, c, 0, 0);
  myCheckUncheckControl(cw, FOUR_CHAR_CODE("SWHB"), 0, 0, 0);
  myEnableDisableControl(cw, FOUR_CHAR_CODE("FORT"), 0, 1);
  myEnableDisableControl(cw, FOUR_CHAR_CODE("VISZ"), 0, 1);
}

OSStatus myStopCamera(MyCameraWindowDataStruct* record) {
  // A null record gives noErr, not paramErr as in myStartCamera.
  if (!record) return noErr;
  MyCameraWindowDataStruct& r = *record;
  MyDCAMCameraStruct* cam = r.mCameraHandle;

  // Frames still arrive until the callback is taken away: everything the
  // pipeline reads changes atomically up to there.
  st(r.mSpotWhiteBalance, UInt8(0));
  r.mPickBrightnessArea = 0;
  st(r.mGrabCancel, UInt8(0));
  st(r.mGrabWanted, UInt8(0));
  // The grab counters are lowered while up, the FWHM measurement is stopped if on, and then both
  // counters are set to 0.
  lowerIfUp(r.mGrabPending);
  lowerIfUp(r.mGrabsInFlight);
  if (ld(r.mFWHMOn)) myStartStopFWHMHFD(&r, 0);
  st(r.mGrabPending, SInt32(0));
  st(r.mGrabsInFlight, SInt32(0));

  // The movie, the long-exposure timer and the display timer stop before the callback is taken
  // away.
  myStopRecordMovie(&r);
  myRemoveLongExposureTimer(&r);
  removeDisplayTimer(r);

  if (r.mIsLongExposureCamera) {
    const struct {
      UInt32 offset;
      int saved;
    } kWriteBack[] = {{kAFESetupRegister, kSavedAFE}, {kCDSPulseRegister, kSavedCDS}, {kCCDPulseRegister, kSavedCCD}};
    for (const auto& w : kWriteBack)
      if (r.mSavedTSLRegisters[w.saved] != 0) ORXDCAMSetQuadlet(cam, 0, w.offset, 0, r.mSavedTSLRegisters[w.saved]);
  }

  // Whatever the start acquired is given back, whether it reached the
  // running state or not.
  const bool wasRunning = ld(r.mRunning) != 0;
  // Any one of the running flag or the three step flags means the start took something.
  const bool acquired = wasRunning || r.mIsochChannelHeld || r.mVideoStreaming || r.mCallbackAssigned;
  st(r.mRunning, UInt8(0));
  bool delivering = false;
  if (r.mCallbackAssigned) {
    // If the callback cannot be detached, frames may still arrive, so the buffers it uses are kept
    // and only the grab and UI steps go on.
    if (ORXDCAMAssignCallback(cam, nullptr, nullptr) == noErr)
      r.mCallbackAssigned = 0;
    else
      delivering = true;  // the buffers the callback uses stay
  }
  if (r.mVideoStreaming) {
    // The stream is resumed with 1 before it is stopped.
    ORXDCAMResumePauseVideo(cam, 1);
    ORXDCAMStartStopVideo(cam, 0);
    r.mVideoStreaming = 0;
  }
  if (acquired && r.mVideoWindow) {
    Rect content{};
    if (GetWindowBounds(r.mVideoWindow, kWindowContentRgn, &content) == noErr)
      r.mVideoWindowPos = Point{content.top, content.left};
    HideWindow(r.mVideoWindow);
    r.mScrollOffset = Point{0, 0};
    r.mHScrollShown = 0;
    r.mVScrollShown = 0;
  }
  // The channel is released only after the stream has stopped.
  if (r.mIsochChannelHeld) {
    ORXDCAMAllocateReleaseIsochChannel(cam, 0);
    r.mIsochChannelHeld = 0;
  }
  if (!delivering) {
    release(r.mPreviewBuffer);
    release(r.mWorkBuffer);
    release(r.mFlipVerticalLinePtr);
  }

  // The grab buffer, once the pipeline has left it.
  if (myFinishGrab(&r))
    r.mGrabFinishPending = 0;
  else
    r.mGrabFinishPending = 1;

  // Selector 1 of the shutter feature goes to 0, except on cameras with an absolute shutter.
  if (!r.mAbsoluteShutter) ORXDCAMSetPropertyValue(cam, kShutterFeature, 1, 0);

  mySetIdleVideoControls(&r);
  if (WindowRef cw = r.mControlWindow) {
    ControlID id = {FOUR_CHAR_CODE("CCDB"), 0};
    ControlRef popup = nullptr;
    if (GetControlByID(cw, &id, &popup) == noErr) {
      // v is the item the pop-up shows now.
      const SInt32 v = GetControl32BitValue(popup);
      MenuRef menu = GetControlPopupMenuHandle(popup);
      const SInt32 n = menu ? CountMenuItems(menu) : 0;
      const SInt32 limit = SInt32(r.mExposureItemLimit);
      // Sets the base exposure to the new item, moves the mark from v to it and makes it the
      // pop-up's value.
      auto resetTo = [&](SInt32 item) {
        mySetBaseCCDExposureTime(&r, UInt32(item));
        myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), v, 0, -1);
        myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), item, 0, 1);
        SetControl32BitValue(popup, item);
      };
      // Long exposures end with video, whichever item the pop-up shows.
      const bool longExposure = ld(r.mLongExposure) != 0;
      if (r.mIsLongExposureCamera) {
        // A long-exposure camera is reset to item limit-1 when v is above the limit or a long
        // exposure was on; items limit+1 to n are then changed with -1.
        if (limit < v || longExposure) resetTo(limit - 1);
        for (SInt32 i = limit + 1; i <= n; i++) myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), i, -1, 0);
      } else if (r.mIsPointGrey || r.mShutterByAbsolute) {
        // Here v equal to the limit also resets, and the items changed with -1 start at the limit
        // itself.
        if (limit <= v || longExposure) resetTo(limit - 1);
        for (SInt32 i = limit; i <= n; i++) myChangePopMenuControl(cw, FOUR_CHAR_CODE("CCDB"), i, -1, 0);
      }
    } else if (ld(r.mLongExposure) != 0) {
      // Without the pop-up only the base exposure is reset, and only when a long exposure was on.
      mySetBaseCCDExposureTime(&r, r.mExposureItemLimit - 1);
    }
    // EXPO is enabled only when no long exposure is on.
    myEnableDisableControl(cw, FOUR_CHAR_CODE("EXPO"), 0, ld(r.mLongExposure) == 0 ? 1 : 0);
    myUncheckAllPopMenuControl(cw, FOUR_CHAR_CODE("FHRP"));
    // FHRP loses every mark and then takes item 1.
    mySetControlValue(cw, FOUR_CHAR_CODE("FHRP"), 0, 1);
  }
  // The histogram is invalidated and its area erased, with the peak and sharpness displays off.
  st(r.mHistogramValid, UInt32(0));
  st(r.mShowPeak, UInt8(0));
  st(r.mShowSharpness, UInt8(0));
  myEraseHistoGramArea(&r);

  // Freed last and, like the other buffers, only when the callback was detached.
  if (!delivering) release(r.mSecondLongFrameBuffer);
  // The session's captures are logged: the save volume may be unmounted now.
  myCloseCaptureLog(&r);
  myMenuEventHandler(nullptr, nullptr, nullptr);

  // The prepare register goes back to 0 for every camera, long-exposure or not, followed by
  // another 100 ms.
  ORXDCAMSetQuadlet(cam, 0, kVideoPrepareRegister, 0, 0);
  gMyCameraSettleSleep(kRegisterSettleMicros);
  return noErr;
}
