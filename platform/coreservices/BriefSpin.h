// A wait that ends within a few milliseconds (a thread's next body, a
// reference job, a pass's last frames) looks again without sleeping for up
// to a limit: a thread that sleeps is woken tens of microseconds late on a
// virtual machine, and a sleep of 0.1 ms lasts nearer 0.2 there. The waiting
// thread gives the processor to any other that wants it between looks.
#pragma once
#include <sched.h>

#include <chrono>

class SkyloomBriefSpin {
 public:
  explicit SkyloomBriefSpin(std::chrono::microseconds limit) : mUntil(std::chrono::steady_clock::now() + limit) {}
  // Gives way once and is true while the limit has not passed; false once it
  // has, and the caller then sleeps between looks.
  bool giveWay() {
    if (mLooks++ % 16 == 15 && std::chrono::steady_clock::now() >= mUntil) return false;
    sched_yield();
    return true;
  }

 private:
  std::chrono::steady_clock::time_point mUntil;
  unsigned mLooks = 0;
};
