// The long-exposure thread's looks at its cycle, counted through its test
// hook, so a test waits until the thread has seen a change and gone back to
// its wait instead of sleeping and hoping it has.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "app/LongExposure.h"

class LongExposureLooks {
 public:
  LongExposureLooks() { mySetLongExposureWaitHook(&Count); }
  ~LongExposureLooks() { mySetLongExposureWaitHook(nullptr); }
  LongExposureLooks(const LongExposureLooks&) = delete;
  LongExposureLooks& operator=(const LongExposureLooks&) = delete;

  // True once the thread has looked at the cycle afresh and is back in its
  // wait (hang guard 30 s). The look under way at the call may have read the
  // record before the caller's last change; the one after it cannot have.
  static bool LookedAgain() {
    const UInt64 seen = looks_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (looks_.load() < seen + 2) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static void Count(MyCameraWindowDataStruct*) { looks_.fetch_add(1); }
  static inline std::atomic<UInt64> looks_{0};
};
