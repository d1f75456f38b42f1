// The process's time scale for a test: while a FasterTime lives, the clocks,
// timers and sleeps of the program (and the simulated devices' pace) run k
// times faster, so a test that waits through the camera's pauses many times
// over takes a fraction of the time for the same steps and checks.
#pragma once
#include "platform/coreservices/CoreServices.h"

class FasterTime {
 public:
  explicit FasterTime(double k) { SkyloomSetTimeScale(k); }
  ~FasterTime() { SkyloomSetTimeScale(1.0); }
  FasterTime(const FasterTime&) = delete;
  FasterTime& operator=(const FasterTime&) = delete;
};
