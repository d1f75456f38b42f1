// One clock for a guiding rig: a TestClock that the camera's FireWire bus,
// the mount's pulse thread and the event-loop timers all keep. The clock
// moves on only once the frame handed over has been through its callback,
// a pulse thread started is asleep on the clock and the mount has taken in
// every command sent, so a run gives the same figures on any machine, under
// any load, in a fraction of its simulated time.
//
// Make it before the camera streams and the mount opens; tell it the camera
// and the mount once they are there.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "camera_driver/DCAMCameraStruct.h"
#include "guiding/Guiding.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/iokit/IOFireWireLib.h"
#include "platform/simmount/SimMount.h"
#include "tests/support/TestClock.h"

class RigClock {
 public:
  RigClock() {
    SkyloomFireWireBusSetStepped(true);
    clock_.CaptureSleeps();
    // 8000 bus cycles a second, counted from the clock's start.
    clock_.SetDevices([this](UInt64 from, UInt64 to) {
      if (!SkyloomFireWireBusStepCycles(UInt32(to / 125 - from / 125))) busHung_ = true;
    });
    clock_.SetQuiet([this] { return Quiet(); });
  }
  ~RigClock() { SkyloomFireWireBusSetStepped(false); }
  RigClock(const RigClock&) = delete;
  RigClock& operator=(const RigClock&) = delete;

  // What the clock waits for: the camera whose frames go to a callback, the
  // mount device in use (asked each time: the program may open and close
  // it) and the simulated serial line when the mount is on one.
  MyDCAMCameraStruct* camera = nullptr;
  std::function<MountCntlDevice*()> device;
  SimMountPort* port = nullptr;

  // Lets `seconds` pass in steps of 10 ms, running the event loop after each.
  void Run(double seconds) { clock_.Run(seconds, 0.01); }
  double Seconds() const { return double(clock_.ElapsedMicroseconds()) / 1e6; }
  // True once the rig stopped keeping the clock's pace: a callback, a pulse
  // thread or the bus's call-procs did not come to rest within a minute.
  bool Hung() const { return clock_.Hung() || busHung_; }

 private:
  bool Quiet() {
    if (camera && (Load(camera->mFrameReady) != 0 || Load(camera->mCallbackBusy) != 0)) return false;
    // A pulse thread the program started (started, not yet ended) must be
    // asleep on the clock: until its first sleep it has not yet taken the
    // time its pulse is measured from.
    if (MountCntlDevice* d = device ? device() : nullptr) {
      if (Load(d->mPulseThreadRunning) != 0 && Load(d->mPulseThreadStarted) != 0 && clock_.Sleepers() == 0)
        return false;
    }
    if (port) port->Drain();
    return true;
  }
  static SInt32 Load(SInt32& field) { return std::atomic_ref<SInt32>(field).load(); }

  TestClock clock_;
  bool busHung_ = false;
};
