// The guiding window "LXControls": calibration and tracking buttons, manual
// moves, the LX200 rate and the guiding options. Main thread only; the
// options it sets are read by the centroid and correction steps.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "records/CameraWindowData.h"
#include "guiding/Calibration.h"
#include "guiding/ScopeControl.h"
#include "platform/coregraphics/QuickDrawPorts.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::load;
using skyloom_shared::store;

using skyloom_shared::storeRelaxed;

// Turns the absolute declinations in toggleTracking into radians for std::cos.
constexpr double kDegreesToRadians = 0.01745329252;
// The smallest cosine of a declination that counts, as calibration takes it:
// near the pole the RA pulses would otherwise grow without bound.
constexpr double kSmallestCosine = 0.01;
// Added to the speed pop-up's current value to form the mount command that mySetCurrentSpeedLX200
// sends: a value of 2 gives command 256.
constexpr UInt32 kRateCommandBase = 254;

// Each signature serves as both the ControlID signature of a window control and the HICommand ID
// that command() switches on.
constexpr OSType kCalibrate = FOUR_CHAR_CODE("CALI");
constexpr OSType kTrack = FOUR_CHAR_CODE("TRAK");
constexpr OSType kLeft = FOUR_CHAR_CODE("LEFT");
constexpr OSType kRight = FOUR_CHAR_CODE("RIGT");
constexpr OSType kUp = FOUR_CHAR_CODE("UPPP");
constexpr OSType kDown = FOUR_CHAR_CODE("DOWN");
constexpr OSType kStop = FOUR_CHAR_CODE("STOP");
constexpr OSType kSpeed = FOUR_CHAR_CODE("SPED");
constexpr OSType kDecTracking = FOUR_CHAR_CODE("TKDE");
constexpr OSType kDecCalibration = FOUR_CHAR_CODE("CADE");
constexpr OSType kOrder = FOUR_CHAR_CODE("RAFS");
constexpr OSType kAccuracy = FOUR_CHAR_CODE("ACCU");
constexpr OSType kMoveTime = FOUR_CHAR_CODE("CAMT");
constexpr OSType kRAPixels = FOUR_CHAR_CODE("RAPX");
constexpr OSType kDecPixels = FOUR_CHAR_CODE("DEPX");
constexpr OSType kSolar = FOUR_CHAR_CODE("SOLU");
constexpr OSType kMultiple = FOUR_CHAR_CODE("MOBJ");
constexpr OSType kSkip = FOUR_CHAR_CODE("SKIP");
constexpr OSType kTurbulence = FOUR_CHAR_CODE("TURB");
constexpr OSType kHotPixels = FOUR_CHAR_CODE("EEHP");
constexpr OSType kMessage = FOUR_CHAR_CODE("MESG");

// Maps the 1-based move-time pop-up item to milliseconds: item 9 gives 10000 and item 14 gives
// 30000. An item of 0 or above 14 falls back to 2000, which is the same as item 2.
double calibrationMoveMs(UInt32 item) {
  static const double kMs[14] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 10000, 12000, 15000, 20000, 25000,
                                 30000};
  return item >= 1 && item <= 14 ? kMs[item - 1] : 2000.0;
}

// Enables or disables, at control index 0, every control in the list.
void enable(WindowRef w, std::initializer_list<OSType> signatures, bool on) {
  for (OSType s : signatures) myEnableDisableControl(w, s, 0, on ? 1 : 0);
}

// Restarts turbulence averaging from empty sums over ten times mFramesToAverage frames, so 3
// frames to average gives 30. It runs when tracking starts with the turbulence limit on, and when
// that option is switched on.
void startFWHMAverage(MyCameraWindowDataStruct& r) {
  r.mFWHMSum = 0.0f;
  r.mFWHMCount = 0;
  r.mFWHMFrames = r.mFramesToAverage * 10;
  r.mFWHMAveraging = 1;
}

// Both calibration start and the tracking toggle call this before a run begins, so all four
// coordinates go back to -1.0 together.
void resetPositions(MyCameraWindowDataStruct& r) {
  storeRelaxed(r.mStartX, -1.0f);
  storeRelaxed(r.mStartY, -1.0f);
  storeRelaxed(r.mCurrentX, -1.0f);
  storeRelaxed(r.mCurrentY, -1.0f);
}

// The sums and the frame count use relaxed stores, while the tracking phase is written last with
// store.
void clearSums(MyCameraWindowDataStruct& r) {
  for (float* f : {&r.mGuideSumX, &r.mGuideSumY, &r.mGuideSumBoxWidth, &r.mGuideSumBoxHeight})
    storeRelaxed(*f, 0.0f);
  storeRelaxed(r.mFramesAveraged, UInt32(0));
  store(r.mTrackingPhase, SInt32(0));
}

// Raised by compare-and-swap: the calibration timer and its removal lower it.
void raiseCalibrating(MCBS& b) {
  // mCalibrating is a plain field, so it is viewed through atomic_ref to share it with the timer
  // code that lowers it.
  std::atomic_ref<SInt32> calibrating(b.mCalibrating);
  SInt32 now = calibrating.load();
  // On failure, compare_exchange_weak reloads now, so the retry adds one to the latest value. If
  // the timer drops it from 1 to 0 in between, the result is 1.
  while (!calibrating.compare_exchange_weak(now, now + 1)) {
  }
}

// Starts calibration in a set order. It fixes the rate, reads the declination, clears the guiding
// state, installs the timer, and only then locks the controls and raises mCalibrating.
OSStatus startCalibration(MyCameraWindowDataStruct& r, MCBS& b) {
  mySetCurrentSpeedLX200(&r);
  // If the declination cannot be read, nothing is reset and no timer starts. The noErr result
  // means command() reports the press as handled.
  if (myGetDecSettings(nullptr, &r.mCalibratedDeclination) != noErr) return noErr;
  resetPositions(r);
  clearSums(r);
  store(r.mGuidingOn, UInt8(0));
  store(r.mGuidingActive, UInt8(0));
  b.mCalibrationStage = kCalibrationStart;
  // The timer reference is nulled first, so it stays null if installation fails.
  b.mCalibrationTimer = nullptr;
  myEnableDisableControl(b.mWindow, kTrack, 0, 0);
  EventLoopTimerUPP upp = NewEventLoopTimerUPP(myCalibrateCameraTimedProc);
  // The timer fires first at once and then every 1.0 s, and it receives the record r as its data.
  if (InstallEventLoopTimer(GetMainEventLoop(), 0.0, 1.0, upp, &r, &b.mCalibrationTimer) != noErr) {
    DisposeEventLoopTimerUPP(upp);
    b.mCalibrationTimer = nullptr;
    return noErr;
  }
  // The UPP is kept only after the timer is installed; on failure it was disposed above.
  b.mCalibrationTimerUPP = upp;
  myEraseTrackingAreaBox(&r);
  store(r.mGuidingActive, UInt8(1));
  WindowRef w = b.mWindow;
  // While calibrating, the Calibrate button (retitled below) is the way to stop. Cancel is
  // disabled here, but command() also routes it to the stop path.
  enable(w, {kSpeed, kUp, kDown, kLeft, kRight, kStop, kAccuracy, kHICommandCancel}, false);
  mySetControlTitleByKeyString(w, kCalibrate, 0, "STOPCALIBRATION");
  enable(w, {kDecTracking, kDecCalibration, kOrder, kMoveTime, kRAPixels, kDecPixels}, false);
  enable(w, {kSolar, kSkip, kTurbulence, kHotPixels, kMultiple}, false);
  // Raised only after the controls are set, so command() reads a nonzero count and sends the next
  // Calibrate or Cancel to myRemoveCalibrationTimedProc.
  raiseCalibrating(b);
  store(r.mTrackingPhase, SInt32(0));
  // Brings the next fire to now.
  SetEventLoopTimerNextFireTime(b.mCalibrationTimer, 0.0);
  return noErr;
}

// Both starting and stopping tracking first reset lost frames, positions, the track box, the
// correction history and the full-frame search. Starting or stopping is then chosen by
// mGuidingActive.
OSStatus toggleTracking(MyCameraWindowDataStruct& r, MCBS& b) {
  r.mLostFrames = 0;
  resetPositions(r);
  storeRelaxed(r.mTrackBoxWidth, 0.0f);
  storeRelaxed(r.mTrackBoxHeight, 0.0f);
  store(r.mFullFrameSearch, UInt8(1));
  myEraseTrackingAreaBox(&r);
  // The history start is set to kMCBSHistoryLength, and every RA and Dec entry is zeroed, with
  // relaxed atomic stores.
  std::atomic_ref<UInt32>(b.mHistoryStart).store(kMCBSHistoryLength, std::memory_order_relaxed);
  for (UInt32 i = 0; i < kMCBSHistoryLength; i++) {
    std::atomic_ref<SInt8>(b.mRAHistory[i]).store(0, std::memory_order_relaxed);
    std::atomic_ref<SInt8>(b.mDecHistory[i]).store(0, std::memory_order_relaxed);
  }
  WindowRef w = b.mWindow;
  if (load(r.mGuidingActive) == 0) {
    if (myGetDecSettings(nullptr, &r.mObjectDeclination) == noErr) {
      // The RA duration factor is cos(calibrated dec) divided by cos(object dec), with the
      // object's cosine floored at 0.01. Calibrated at 0° with the object at 60° gives 1/0.5 =
      // 2.0. With the object at 89.9°, the floor caps the factor at 100.
      const double calibrated = std::cos(std::fabs(double(r.mCalibratedDeclination)) * kDegreesToRadians);
      const double object = std::cos(std::fabs(double(r.mObjectDeclination)) * kDegreesToRadians);
      r.mRADurationFactor = float(calibrated / std::max(object, kSmallestCosine));
      myReadCameraSettingsLabels(&r, &b.mCameraSettingsLabels);
      store(r.mGuidingActive, UInt8(1));
      mySetCurrentSpeedLX200(&r);
      myPostTrackingMessage(w, "Status: Tracking");
      if (r.mTurbulenceLimit == 1)
        startFWHMAverage(r);
      else
        r.mFWHMAveraging = 0;
    } else {
      // When the declination read fails, tracking stays off, but the mount stop and the control
      // updates below still run.
      store(r.mGuidingActive, UInt8(0));
    }
  } else {
    store(r.mGuidingActive, UInt8(0));
    myPostTrackingMessage(w, "Status: Idle");
  }
  // The stop-all goes out whether tracking just started or stopped. A failure is only logged, and
  // it is returned after the controls are updated.
  const OSStatus err = mySendMountCntlDevice(b.mMountDevice, r.mMountCntlDeviceKind, kMountStopAll, 0.0);
  if (err != noErr)
    fprintf(stderr, "k_TRACK_BTN stop Err %d, 0x%X%s\n", int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
  const bool off = load(r.mGuidingActive) == 0;
  // The speed pop-up is enabled only for an LX200 mount while tracking is off.
  myEnableDisableControl(w, kSpeed, 0, r.mMountCntlDeviceKind == kMountCntlLX200 && off ? 1 : 0);
  enable(w, {kUp, kDown, kLeft, kRight, kStop, kCalibrate, kSolar, kMultiple}, off);
  clearSums(r);
  // mStartX goes back to -1 again after clearSums.
  storeRelaxed(r.mStartX, -1.0f);
  mySetControlTitleByKeyString(w, kTrack, 0, off ? "STARTTRACKINGOBJ" : "STOPTRACKINGOBJ");
  return err;
}

// One manual-move button: its latch flips, the opposite one of its axis goes off.
OSStatus manualMove(MyCameraWindowDataStruct& r, MCBS& b, OSType button) {
  // Each row pairs a button with its opposite on the same axis, the MCBS member pointers of both
  // latches, and its log format and status text.
  struct Move {
    OSType button, opposite;
    UInt8 MCBS::*latch;
    UInt8 MCBS::*oppositeLatch;
    const char* error;
    const char* status;
  };
  static const Move kMoves[] = {
      {kLeft, kRight, &MCBS::mMoveLeft, &MCBS::mMoveRight, "k_LEFT_BTN Err %d, 0x%X%s\n", "Status: Left"},
      {kRight, kLeft, &MCBS::mMoveRight, &MCBS::mMoveLeft, "k_RIGHT_BTN Err %d, 0x%X%s\n", "Status: Right"},
      {kUp, kDown, &MCBS::mMoveUp, &MCBS::mMoveDown, "k_UP_BTN Err %d, 0x%X%s\n", "Status: Up"},
      {kDown, kUp, &MCBS::mMoveDown, &MCBS::mMoveUp, "k_DOWN_BTN Err %d, 0x%X%s\n", "Status: Down"},
  };
  // The search has no end check. command() passes only the four move signatures, and each of them
  // has a row.
  const Move* m = kMoves;
  while (m->button != button) m++;
  UInt8& latch = b.*(m->latch);
  UInt8& opposite = b.*(m->oppositeLatch);
  // The pressed direction toggles. Clearing the opposite latch and its control below leaves at
  // most one direction latched per axis.
  latch = latch ? 0 : 1;
  if (opposite) {
    opposite = 0;
    mySetControlValue(b.mWindow, m->opposite, 0, 0);
  }
  mySetControlValue(b.mWindow, button, 0, latch);
  // All four latches go to the mount with rate 0. For NexStar, sendNexStar turns any rate at or
  // below 0.01 into 10.
  const OSStatus err = myChangeDirection(b.mMountDevice, r.mMountCntlDeviceKind, 0.0f, b.mMoveLeft, b.mMoveRight,
                                         b.mMoveUp, b.mMoveDown);
  // On failure, the latches and controls have already changed, and only the status message is
  // skipped.
  if (err != noErr) {
    fprintf(stderr, m->error, int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    return err;
  }
  myPostTrackingMessage(b.mWindow, latch ? m->status : "Status: Idle");
  return noErr;
}

// Turbulence limiting and the hot-pixel centroid work only on one star.
void applySingleStarOptions(MyCameraWindowDataStruct& r, MCBS& b) {
  // Hot-pixel and turbulence settings apply only when neither lunar/solar tracking nor multiple
  // objects is on. Otherwise both options are zeroed and full-frame search is raised, so switching
  // the other mode back off leaves them off.
  if (r.mLunarSolarTracking == 0 && r.mMultipleObjects == 0) {
    myCheckUncheckControl(b.mWindow, kHotPixels, 0, 1, r.mEliminateHotPixels == 1 ? 1 : 0);
    myCheckUncheckControl(b.mWindow, kTurbulence, 0, 1, r.mTurbulenceLimit == 1 ? 1 : 0);
  } else {
    myCheckUncheckControl(b.mWindow, kHotPixels, 0, 0, 0);
    myCheckUncheckControl(b.mWindow, kTurbulence, 0, 0, 0);
    r.mFWHMAveraging = 0;
    store(r.mFullFrameSearch, UInt8(1));
    r.mEliminateHotPixels = 0;
    r.mTurbulenceLimit = 0;
  }
}

OSStatus popUp(MyCameraWindowDataStruct& r, MCBS& b, OSType signature) {
  ControlID id = {signature, 0};
  ControlRef control = nullptr;
  const OSStatus err = GetControlByID(b.mWindow, &id, &control);
  // If the control is not found, its error is returned and no option changes.
  if (err != noErr) return err;
  const SInt32 item = GetControl32BitValue(control);
  switch (signature) {
    case kDecTracking: r.mDecTrackingMode = UInt32(item); break;
    case kDecCalibration: r.mDecCalibrationMode = UInt32(item); break;
    // The stored order is zero-based: item 1 gives 0.
    case kOrder: r.mCorrectionOrder = UInt32(item - 1); break;
    // Items 1 to 10 give 0.1 to 1.0 in steps of 0.1, and item 11 gives 2.0, item 12 gives 3.0.
    case kAccuracy: r.mTrackAccuracy = item <= 10 ? float(item * 0.1) : float(item - 9); break;
    case kMoveTime:
      r.mCalibrationMoveItem = UInt32(item);
      // The milliseconds are also cached in MCBS alongside the item.
      b.mCalibrationMoveMs = calibrationMoveMs(r.mCalibrationMoveItem);
      break;
    // Five pixels per item: item 3 needs 15 pixels of motion.
    case kRAPixels: r.mMinRAMotionPixels = UInt32(item * 5); break;
    case kDecPixels: r.mMinDecMotionPixels = UInt32(item * 5); break;
    default: break;
  }
  return noErr;
}

// Builds a window-close event for the window and sends it to the user focus target.
// myScopeContolEventHandler then ends the modal loop on it.
OSStatus closeWindow(WindowRef window) {
  EventRef event = nullptr;
  OSStatus err = CreateEvent(nullptr, kEventClassWindow, kEventWindowClose, GetCurrentEventTime(),
                             kEventAttributeUserEvent, &event);
  if (err != noErr) {
    SysBeep(1);
    return err;
  }
  err = SetEventParameter(event, kEventParamDirectObject, typeWindowRef, sizeof window, &window);
  if (err != noErr) {
    SysBeep(1);
  } else {
    err = SendEventToEventTarget(event, GetUserFocusEventTarget());
  }
  // Once creation succeeded, the event is released on both the success and failure paths.
  ReleaseEvent(event);
  return err;
}

OSStatus command(MyCameraWindowDataStruct& r, MCBS& b, UInt32 commandID) {
  // Read once, so the calibrating state seen at entry decides the Calibrate and Cancel cases.
  const bool calibrating = std::atomic_ref<SInt32>(b.mCalibrating).load() != 0;
  switch (commandID) {
    case kCalibrate:
    case kHICommandCancel:
      if (calibrating) {
        myRemoveCalibrationTimedProc(&r);
        myPostTrackingMessage(b.mWindow, "Status: Idle");
        return noErr;
      }
      if (commandID == kCalibrate) return startCalibration(r, b);
      // Cancel outside calibration ends the modal loop and still returns eventNotHandledErr, so
      // other handlers see the command too.
      QuitAppModalLoopForWindow(b.mWindow);
      return eventNotHandledErr;
    case kTrack:
      return toggleTracking(r, b);
    case kLeft:
    case kRight:
    case kUp:
    case kDown:
      return manualMove(r, b, commandID);
    case kStop: {
      // The latches and controls are cleared before the stop-all, so they stay cleared even if the
      // send fails.
      b.mMoveLeft = b.mMoveRight = b.mMoveUp = b.mMoveDown = 0;
      for (OSType s : {kLeft, kRight, kUp, kDown}) mySetControlValue(b.mWindow, s, 0, 0);
      const OSStatus err = mySendMountCntlDevice(b.mMountDevice, r.mMountCntlDeviceKind, kMountStopAll, 0.0);
      if (err != noErr) {
        fprintf(stderr, "k_STOP_BTN Err %d, 0x%X%s\n", int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
        return err;
      }
      myPostTrackingMessage(b.mWindow, "Status: Idle");
      return noErr;
    }
    case kSpeed:
      mySetCurrentSpeedLX200(&r);
      return noErr;
    case kDecTracking:
    case kDecCalibration:
    case kOrder:
    case kAccuracy:
    case kMoveTime:
    case kRAPixels:
    case kDecPixels:
      return popUp(r, b, commandID);
    case kSolar:
    case kMultiple: {
      // Binds whichever option was pressed, flips it, then applies the one-star rules to both
      // modes.
      UInt8& option = commandID == kSolar ? r.mLunarSolarTracking : r.mMultipleObjects;
      option = option ? 0 : 1;
      applySingleStarOptions(r, b);
      return noErr;
    }
    case kSkip:
      r.mSkipLargeChanges = r.mSkipLargeChanges ? 0 : 1;
      return noErr;
    case kTurbulence:
      r.mTurbulenceLimit = r.mTurbulenceLimit ? 0 : 1;
      // Switching the limit on restarts averaging from zero.
      if (r.mTurbulenceLimit == 1) startFWHMAverage(r);
      return noErr;
    case kHotPixels:
      // Any hot-pixel toggle forces a full-frame search.
      store(r.mFullFrameSearch, UInt8(1));
      r.mEliminateHotPixels = r.mEliminateHotPixels ? 0 : 1;
      return noErr;
    case kHICommandClose:
      return closeWindow(b.mWindow);
    default:
      return eventNotHandledErr;
  }
}

}  // namespace

OSStatus myScopeContolEventHandler(EventHandlerCallRef, EventRef event, void* data) {
  auto* record = static_cast<MyCameraWindowDataStruct*>(data);
  // The record and its MCBS are required, so without either the event passes on.
  if (!record || !record->mpMCBSPtr) return eventNotHandledErr;
  MyCameraWindowDataStruct& r = *record;
  MCBS& b = *r.mpMCBSPtr;
  switch (GetEventClass(event)) {
    case kEventClassWindow: {
      WindowRef window = nullptr;
      const OSStatus err =
          GetEventParameter(event, kEventParamDirectObject, typeWindowRef, nullptr, sizeof window, nullptr, &window);
      if (err != noErr) return err;
      // Only close ends the modal loop. Returning eventNotHandledErr still lets the default close
      // run.
      if (GetEventKind(event) == kEventWindowClose) QuitAppModalLoopForWindow(b.mWindow);
      return eventNotHandledErr;
    }
    case kEventClassCommand: {
      // Only command-process events are acted on; others pass on.
      if (GetEventKind(event) != kEventCommandProcess) return eventNotHandledErr;
      HICommand cmd;
      const OSStatus err =
          GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof cmd, nullptr, &cmd);
      if (err != noErr) return err;
      return command(r, b, cmd.commandID);
    }
    default:
      fprintf(stderr, "Tracking Unknonw event\n");
      return eventNotHandledErr;
  }
}

// Null windows or text are ignored. Flushing a buffered port shows the new text at once instead of
// at the next update.
void myPostTrackingMessage(WindowRef window, const char* text) {
  if (!window || !text) return;
  myChangeControlTxt(window, kMessage, 0, text);
  CGrafPtr port = GetWindowPort(window);
  if (port && QDIsPortBuffered(port)) QDFlushPortBuffer(port, nullptr);
}

void mySetCurrentSpeedLX200(MyCameraWindowDataStruct* record) {
  // Only LX200 mounts get a rate command.
  if (!record || !record->mpMCBSPtr || record->mMountCntlDeviceKind != kMountCntlLX200) return;
  MCBS& b = *record->mpMCBSPtr;
  ControlID id = {kSpeed, 0};
  ControlRef control = nullptr;
  if (GetControlByID(b.mWindow, &id, &control) != noErr || !control) return;
  const SInt32 value = GetControl32BitValue(control);
  const OSStatus err =
      mySendMountCntlDevice(b.mMountDevice, record->mMountCntlDeviceKind, kRateCommandBase + UInt32(value), 0.0);
  // Errors are only logged; the caller gets no status.
  if (err != noErr)
    fprintf(stderr, "k_SPEED_POP_MENU Err %d, 0x%X%s\n", int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
}

OSStatus myChangeDirection(MountCntlDevice* device, UInt32 kind, float rate, UInt8 left, UInt8 right, UInt8 up,
                           UInt8 down) {
  // With no device, nothing is sent and noErr is returned.
  if (!device) return noErr;
  OSStatus err = noErr;
  const UInt32 ra = device->mRAAxisState;
  // A moving RA axis is stopped when its direction differs from the one latched, or when neither
  // is latched. ra + 4 is the stop for the current direction, so a west motion with Left latched
  // sends the west stop.
  if (ra != kMountAxisStopped &&
      ((left && ra != kMountRAEast) || (right && ra != kMountRAWest) || (!left && !right))) {
    err = mySendMountCntlDevice(device, kind, ra + 4, rate);
    if (err != noErr) return err;
  }
  const UInt32 dec = device->mDecAxisState;
  if (dec != kMountAxisStopped &&
      ((up && dec != kMountDecNorth) || (down && dec != kMountDecSouth) || (!up && !down))) {
    err = mySendMountCntlDevice(device, kind, dec + 4, rate);
    if (err != noErr) return err;
  }
  // The state is read again rather than reused from ra, so a stop sent above counts as stopped.
  // Left wins if both RA latches are set.
  const bool raStopped = device->mRAAxisState == kMountAxisStopped;
  if (left && raStopped)
    err = mySendMountCntlDevice(device, kind, kMountRAEast, rate);
  else if (right && raStopped)
    err = mySendMountCntlDevice(device, kind, kMountRAWest, rate);
  if (err != noErr) return err;
  // The same rule applies to Dec, where Up wins over Down.
  const bool decStopped = device->mDecAxisState == kMountAxisStopped;
  if (up && decStopped)
    err = mySendMountCntlDevice(device, kind, kMountDecNorth, rate);
  else if (down && decStopped)
    err = mySendMountCntlDevice(device, kind, kMountDecSouth, rate);
  return err;
}
