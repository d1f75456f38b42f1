#include "app/CameraAppleEvents.h"

#include <atomic>
#include <cstdio>

#include "app/CameraPrefs.h"
#include "app/ExposureControls.h"
#include "app/FrameGrabs.h"
#include "app/PleezWait.h"
#include "app/RecordAtomics.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"

namespace {

using record_atomics::ld;
using record_atomics::st;

constexpr OSType kExposureBase = FOUR_CHAR_CODE("CCDB");
constexpr OSType kUseFlatBox = FOUR_CHAR_CODE("UBRF");
constexpr OSType kUseDarkBox = FOUR_CHAR_CODE("UDKF");

// Answers yes with what work the script started came to: its failure goes
// back as the reply's error number (standard error has said it when it
// happened), so only a reply that cannot be written is reported here.
void answerOutcome(const char* name, AppleEvent* reply, OSStatus outcome) {
  const OSStatus put = myAnswerCameraEvent(reply, true, outcome);
  if (put != outcome) myReportCameraEventError(name, put);
}

// Grab controls enabled and video running.
bool isReady(MyCameraWindowDataStruct* r) { return r->mGrabControlsEnabled == 1 && r->mRunning == 1; }

// Ready, and free for a collection or a settings change: not recording and
// no grab waiting for a frame.
bool isIdle(MyCameraWindowDataStruct* r) {
  return r->mGrabControlsEnabled == 1 && r->mRecording == 0 && ld(r->mGrabWanted) == 0 && r->mRunning == 1;
}

// The exposure of the 'CCDB' pop-up, then the collection; the exposure's
// status (or errUnknownControl without the pop-up).
OSStatus collect(MyCameraWindowDataStruct* r, MyPleezWaitMode mode) {
  ControlRef exposure = myFindControl(r->mControlWindow, kExposureBase);
  if (exposure == nullptr) return errUnknownControl;
  const OSStatus err = myToggleExposureTimes(r, UInt32(GetControl32BitValue(exposure)));
  if (err == noErr) myDoPleezWait(r, mode);
  return err;
}

// After a dark or flat run: use a frame that exists, and show it on the box.
// The delivery thread reads both flags while frames flow.
void showCalibration(MyCameraWindowDataStruct* r, OSType box, const UInt8& available, UInt8& use) {
  if (ld(available) == 1) st(use, UInt8(1));
  ControlRef c = myFindControl(r->mControlWindow, box);
  if (c == nullptr) return;
  if (ld(available) == 1)
    EnableControl(c);
  else
    DisableControl(c);
  SetControl32BitValue(c, ld(use) ? 1 : 0);
}

}  // namespace

MyCameraWindowDataStruct* myFindCameraControlWindowDataPtr() {
  for (WindowRef w = FrontWindow(); w != nullptr; w = GetNextWindow(w)) {
    const SRefCon refcon = GetWRefCon(w);
    if (refcon == 0) continue;
    auto* r = reinterpret_cast<MyCameraWindowDataStruct*>(refcon);
    if (r->mKind == kMyCameraWindowDataKind) return r;
  }
  return nullptr;
}

OSErr myAEStartRecordMovie(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  bool started = false;
  OSStatus err = noErr;
  if (r != nullptr && isReady(r) && r->mRecording == 0) {
    err = mySetUpRecordMovie(r);
    // The reply says whether the recording started, its movie prepared.
    if (err == noErr) err = myWaitForRecordingPrepared(r);
    started = err == noErr;
    // What ends it early is the script's to learn, not a person's to answer.
    if (started) r->mRecordingForScript = 1;
  }
  myReportCameraEventError("myAEStartRecordMovie", myAnswerCameraEvent(reply, started, err));
  return noErr;
}

OSErr myAEStopRecordMovie(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  const bool ready = r != nullptr && isReady(r);
  // A recording that kept no movie (it ended before its first frame) answers
  // false with the reason.
  OSStatus err = noErr;
  if (ready && r->mRecording == 1) err = myStopRecordMovie(r);
  if (ready && err == noErr)
    // One that kept its movie but ended early (the disk filled) says why.
    answerOutcome("myAEStopRecordMovie", reply, r->mLastRecordingStatus);
  else
    myReportCameraEventError("myAEStopRecordMovie", myAnswerCameraEvent(reply, false, err));
  return noErr;
}

OSErr myAEGrabFrame(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  bool armed = false;
  OSStatus err = noErr;
  if (r != nullptr && isReady(r) && ld(r->mGrabWanted) == 0 && ld(r->mGrabPending) == 0) {
    // A trigger that grabs to disk waits for its pulse as long as it takes.
    err = mySaveAFrameToDisk(r, r->mTriggerItem == 0 ? 1 : 0);
    armed = err == noErr;
    // Its save ends on the display timer: a failure there is the script's to
    // learn (GrabFrameCompleted), not a person's to answer.
    if (armed) r->mGrabForScript = 1;
  }
  myReportCameraEventError("myAEGrabFrame", myAnswerCameraEvent(reply, armed, err));
  return noErr;
}

OSErr myAEGrabFrameCompleted(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  const bool done = r != nullptr && (!isReady(r) || ld(r->mGrabsInFlight) == 0);
  // Done, and why the last grab's frame was not saved when it was not.
  if (done)
    answerOutcome("myAEGrabFrameisDone", reply, r->mLastGrabStatus);
  else
    myReportCameraEventError("myAEGrabFrameisDone", myAnswerCameraEvent(reply, false, noErr));
  return noErr;
}

OSErr myAEDoGrabAverageFrame(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  OSStatus err = noErr;
  bool ran = false;
  if (r != nullptr && isIdle(r)) {
    err = collect(r, kMyPleezWaitAverageFrames);
    ran = err == noErr;
  }
  myReportCameraEventError("myAEDoGrabAverageFrame", myAnswerCameraEvent(reply, ran, err));
  return noErr;
}

OSErr myAEDoFlatFrame(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  OSStatus err = noErr;
  bool ran = false;
  if (r != nullptr && isIdle(r)) {
    err = collect(r, kMyPleezWaitFlatFrame);
    ran = err == noErr;
    if (ran) showCalibration(r, kUseFlatBox, r->mFlatFrameAvailable, r->mUseFlatFrame);
  }
  myReportCameraEventError("myAEDoFlatFrame", myAnswerCameraEvent(reply, ran, err));
  return noErr;
}

OSErr myAEDoDarkFrame(const AppleEvent*, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  OSStatus err = noErr;
  bool ran = false;
  if (r != nullptr && isIdle(r)) {
    err = collect(r, kMyPleezWaitDarkFrame);
    ran = err == noErr;
    if (ran) showCalibration(r, kUseDarkBox, r->mDarkFrameAvailable, r->mUseDarkFrame);
  }
  myReportCameraEventError("myAEDoDarkFrame", myAnswerCameraEvent(reply, ran, err));
  return noErr;
}

OSErr myAEApplyCameraSettings(const AppleEvent* event, AppleEvent* reply, SRefCon) {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  OSStatus err = noErr;
  bool applied = false;
  if (r != nullptr && isIdle(r)) {
    SInt32 slot = 0;
    err = AEGetParamPtr(event, keyDirectObject, typeLongInteger, nullptr, &slot, sizeof slot, nullptr);
    MenuRef settings = GetMenuRef(kMyCameraSettingsMenuID);
    const bool inRange = slot >= 1 && slot <= SInt32(kMyCameraSettingsSlots);
    if (err == noErr && !inRange) {
      fprintf(stderr, "skyloom: ApplySettings: there is no settings slot %d: the slots are 1 to %u\n", int(slot),
              unsigned(kMyCameraSettingsSlots));
    } else if (err == noErr && settings != nullptr && IsMenuItemEnabled(settings, 0)) {
      err = myApplyCameraSettings(r, UInt32(slot - 1));
      applied = err == noErr;
      // Nothing to apply is refused as a slot outside the range is, with
      // the reason.
      if (err == kMySettingsSlotUnsavedErr) {
        fprintf(stderr, "skyloom: ApplySettings: settings slot %d is free: no camera settings are saved in it\n",
                int(slot));
        err = noErr;
      }
    }
  }
  myReportCameraEventError("myAEApplyCameraSettings", myAnswerCameraEvent(reply, applied, err));
  return noErr;
}

const MyCameraAppleEventEntry kMyCameraAppleEvents[8] = {
    {FOUR_CHAR_CODE("viSR"), myAEStartRecordMovie},   {FOUR_CHAR_CODE("viHR"), myAEStopRecordMovie},
    {FOUR_CHAR_CODE("viGF"), myAEGrabFrame},          {FOUR_CHAR_CODE("viCF"), myAEGrabFrameCompleted},
    {FOUR_CHAR_CODE("viAS"), myAEApplyCameraSettings}, {FOUR_CHAR_CODE("viDF"), myAEDoDarkFrame},
    {FOUR_CHAR_CODE("viFF"), myAEDoFlatFrame},        {FOUR_CHAR_CODE("viAF"), myAEDoGrabAverageFrame},
};

OSErr myInstallCameraAppleEventHandlers() {
  for (const MyCameraAppleEventEntry& e : kMyCameraAppleEvents)
    if (OSErr err = AEInstallEventHandler(kMyCameraEventClass, e.mEventID, NewAEEventHandlerUPP(e.mHandler), 0, false))
      return err;
  return noErr;
}

OSErr myRemoveCameraAppleEventHandlers() {
  OSErr first = noErr;
  for (const MyCameraAppleEventEntry& e : kMyCameraAppleEvents) {
    const OSErr err = AERemoveEventHandler(kMyCameraEventClass, e.mEventID, e.mHandler, false);
    if (first == noErr) first = err;
  }
  return first;
}

OSStatus myAnswerCameraEvent(AppleEvent* reply, bool yes, OSStatus actionStatus) {
  if (reply == nullptr || reply->dataHandle == nullptr) return actionStatus;
  const Boolean value = yes ? 1 : 0;
  OSStatus err = AEPutParamPtr(reply, keyDirectObject, typeBoolean, &value, sizeof value);
  if (err == noErr && actionStatus != noErr) {
    // The sender learns why the command failed: the error number.
    const SInt32 code = actionStatus;
    err = AEPutParamPtr(reply, keyErrorNumber, typeSInt32, &code, sizeof code);
  }
  return err;
}

void myReportCameraEventError(const char* name, OSStatus err) {
  if (err != noErr)
    fprintf(stderr, "ERR %s %d 0x%X%s\n", name, int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
}
