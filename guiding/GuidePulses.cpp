// Guide pulses: both axes start together, a detached thread stops each when
// its time is up and lets the mount settle, and the pulse counters of the
// camera record (read by the delivery thread without a lock) fall back.
#include <atomic>
#include <cstdio>

#include "records/CameraWindowData.h"
#include "guiding/Guiding.h"
#include "platform/coreservices/CoreServices.h"
#include "utilities/ErrorReasons.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::loadAcquire;
using skyloom_shared::storeRelease;

void pausePoint(int where) {
  // The hook is read once, so a test clearing it in between cannot cause a call through null.
  if (auto fn = gMountTestPausePoint) fn(where);
}

UInt64 nowMicros() {
  UnsignedWide now;
  Microseconds(&now);
  // Joins the two 32-bit halves of the microsecond clock into one 64-bit count.
  return (UInt64(now.hi) << 32) | now.lo;
}

// The stop of a start command; stop-all (calibration's "pulse 8") has none.
void sendStop(MountCntlDevice* device, UInt32 kind, UInt32 command) {
  // Each start command's stop is the start command plus 4. A command whose stop would reach
  // kMountStopAll or beyond sends nothing.
  if (command + 4 < kMountStopAll) mySendMountCntlDevice(device, kind, command + 4, 0.0);
}

void lowerCounters(MyCameraWindowDataStruct* record) {
  // With the phase at 0, the centroid routine discards the next frame and then measures again.
  myDecrementIfPositive(&record->mPulseInProgress);
  myDecrementIfPositive(&record->mPulsesPending);
  storeRelease(record->mTrackingPhase, 0);
}

UInt32 settleMs(MyCameraWindowDataStruct* record, UInt32 kind) {
  if (std::atomic_ref<UInt8>(record->mGuidingOn).load() == 0) return 1000;
  if (kind == kMountCntlCameraGPIO || kind == kMountCntlGPUSB) return 100;
  // The range test assumes every serial kind lies between kMountCntlLX200 and
  // kMountCntlSilentSerial in value. With guiding off, the longer 1000 ms wait applies to every
  // kind.
  if (kind >= kMountCntlLX200 && kind <= kMountCntlSilentSerial) return 400;
  return 500;
}

}  // namespace

OSStatus myKickOffSerialTimer(MyCameraWindowDataStruct* record, UInt32 commandA, double msA, UInt32 commandB,
                              double msB) {
  // Refusals here happen before anything is sent or counted. A pulse still running makes a new one
  // fail with paramErr.
  if (!record || std::atomic_ref<UInt8>(record->mScopeControlActive).load() == 0) return paramErr;
  MountCntlDevice* device = record->mpMountCntlDevicePtr;
  if (!device || device->mOpen != 1 || loadAcquire(device->mPulseThreadRunning) != 0) return paramErr;
  UInt32 kind = record->mMountCntlDeviceKind;
  storeRelease(record->mPulseInProgress, 0);

  // The longer pulse runs first; on equal durations B does.
  if (msA > msB) {
    // Example: msA 300 and msB -1 put A first and leave the second duration at -1, so only one
    // axis moves.
    device->mFirstPulseCommand = commandA, device->mFirstPulseDuration = msA;
    device->mSecondPulseCommand = commandB, device->mSecondPulseDuration = msB;
  } else {
    device->mFirstPulseCommand = commandB, device->mFirstPulseDuration = msB;
    device->mSecondPulseCommand = commandA, device->mSecondPulseDuration = msA;
  }
  UInt32 first = device->mFirstPulseCommand, second = device->mSecondPulseCommand;
  bool twoAxes = device->mSecondPulseDuration > 0.0;

  // The counters rise before the first send. The centroid routine then clears its sums and skips
  // frames for the whole move.
  IncrementAtomic(&record->mPulseInProgress);
  IncrementAtomic(&record->mPulsesPending);
  storeRelease(record->mTrackingPhase, 0);

  // Both axes are started here, back to back. Only the timer thread or the failure paths below
  // send their stops.
  OSStatus err = mySendMountCntlDevice(device, kind, first, 0.0);
  if (err != noErr) {
    fprintf(stderr, "myKickOffSerialTimer mySendMountCntlDevice() for uCommand %d Failed %d 0x%x%s \n", int(first),
            int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
    lowerCounters(record);
    return err;
  }
  if (twoAxes) {
    err = mySendMountCntlDevice(device, kind, second, 0.0);
    if (err != noErr) {
      fprintf(stderr, "myKickOffSerialTimer mySendMountCntlDevice() for uCommand2 %d Failed %d 0x%x%s \n",
              int(second), int(err), unsigned(err), myErrorReasonSuffix(err).c_str());
      // The first axis is moving already and no thread will stop it.
      sendStop(device, kind, first);
      lowerCounters(record);
      return err;
    }
  }

  // Cleared first, so the wait at the end sees only this thread's handshake.
  storeRelease(device->mPulseThreadStarted, 0);
  err = pthread_attr_init(&device->mPulseThreadAttributes);
  if (err) {
    fprintf(stderr, "myKickOffSerialTimer 2 pthread_attr_init Failed %d 0x%x%s \n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
  } else {
    err = pthread_create(&device->mPulseThread, &device->mPulseThreadAttributes, myDoTimerThread, record);
    pthread_attr_destroy(&device->mPulseThreadAttributes);
  }
  // Either pthread call failed and no thread exists, so both axes are stopped here.
  if (err) {
    if (twoAxes) sendStop(device, kind, second);
    sendStop(device, kind, first);
    lowerCounters(record);
    return err;
  }
  err = pthread_detach(device->mPulseThread);
  if (err) {
    fprintf(stderr, "myKickOffSerialTimer 3 pthread_detach Failed %d 0x%x%s \n", int(err), unsigned(err),
            myErrorReasonSuffix(err).c_str());
    // The thread was created and still runs: it stops the axes and lowers the counters itself.
    return err;
  }
  pthread_mutex_lock(&device->mPulseMutex);
  // Returning only after the thread has copied the commands under the mutex and raised
  // mPulseThreadRunning. A following call is then refused rather than overwriting the durations
  // mid-read.
  while (loadAcquire(device->mPulseThreadStarted) == 0)
    pthread_cond_wait(&device->mPulseCondition, &device->mPulseMutex);
  pthread_mutex_unlock(&device->mPulseMutex);
  return noErr;
}

void* myDoTimerThread(void* argument) {
  auto* record = static_cast<MyCameraWindowDataStruct*>(argument);
  MountCntlDevice* device = record->mpMountCntlDevicePtr;
  UInt32 kind = record->mMountCntlDeviceKind;

  pthread_mutex_lock(&device->mPulseMutex);
  storeRelease(device->mPulseThreadRunning, 1);
  storeRelease(device->mPulseActive, 1);
  double d1 = device->mFirstPulseDuration;
  // A second duration of zero or less becomes -1, meaning no second stop.
  double d2 = device->mSecondPulseDuration > 0.0 ? device->mSecondPulseDuration : -1.0;
  UInt32 first = device->mFirstPulseCommand, second = device->mSecondPulseCommand;
  storeRelease(device->mPulseThreadStarted, 1);
  pthread_mutex_unlock(&device->mPulseMutex);
  UInt64 start = nowMicros();
  pthread_cond_broadcast(&device->mPulseCondition);

  // The loop ends at the first deadline or when a cancel lowers mPulseActive.
  while (loadAcquire(device->mPulseActive) != 0) {
    double elapsed = double(nowMicros() - start) * 0.001;
    if (elapsed >= d1) {
      storeRelease(device->mPulseActive, 0);
    } else if (d2 > 0.0 && elapsed >= d2) {
      // The shorter axis stops at its own deadline. Setting d2 to -1 keeps it from being stopped
      // twice.
      sendStop(device, kind, second);
      d2 = -1.0;
    } else {
      // Short deadlines are watched closely, long pulses in coarser steps;
      // no step sleeps past the next deadline.
      bool fine = d2 > 0.0 ? d2 <= 25.0 : elapsed <= 25.0;
      double next = (d2 > 0.0 ? d2 : d1) - elapsed;
      double step = fine ? 2.0 : 20.0;
      // Example: d2 20, elapsed 5 gives a fine step: next 15, sleep 2001 µs. With no d2, d1 300
      // and elapsed 30, the step is coarse: next 270, sleep 20001 µs. At elapsed 295, next 5 gives
      // 5001 µs. The +1 keeps every sleep above zero.
      SkyloomSleepMicroseconds(UInt64((next < step ? next : step) * 1000.0) + 1);
    }
  }
  // A cancel before the second deadline leaves the second axis running, so it is stopped here.
  if (d2 > 0.0) sendStop(device, kind, second);
  sendStop(device, kind, first);
  // The counters stay raised through the settle, so frames taken while the mount settles are still
  // skipped.
  SkyloomSleepMicroseconds(UInt64(settleMs(record, kind)) * 1000);

  pausePoint(kMountPausePulseBeforeCounters);
  lowerCounters(record);
  // Running falls last: cancel, waiting on it, finds the counters settled.
  storeRelease(device->mPulseActive, 0);
  storeRelease(device->mPulseThreadRunning, 0);
  return nullptr;
}

void myCancelTimerThread(MyCameraWindowDataStruct* record) {
  if (!record) return;
  MountCntlDevice* device = record->mpMountCntlDevicePtr;
  if (device && device->mOpen == 1) {
    if (loadAcquire(device->mPulseThreadRunning) != 0) {
      // Lowering mPulseActive ends the timer loop at its next check. The thread then stops both
      // axes and settles.
      myDecrementIfPositive(&device->mPulseActive);
      pthread_mutex_lock(&device->mPulseMutex);
      pthread_cond_signal(&device->mPulseCondition);
      pthread_mutex_unlock(&device->mPulseMutex);
      int waits = 0;
      // Waits at most 1000 × 10 ms, about ten seconds, and beeps if the thread is still running
      // after that.
      while (loadAcquire(device->mPulseThreadRunning) != 0 && waits < 1000) {
        pausePoint(kMountPauseCancelWaiting);
        SkyloomSleepMicroseconds(10000);
        waits++;
      }
      if (loadAcquire(device->mPulseThreadRunning) != 0) SysBeep(1);
    }
    // Stop-all is sent on every cancel of an open device, whether or not a pulse was running.
    mySendMountCntlDevice(device, record->mMountCntlDeviceKind, kMountStopAll, 0.0);
  }
  myDecrementIfPositive(&record->mPulsesPending);
  storeRelease(record->mTrackingPhase, 0);
}
