// A gang of helper threads for the sharpness pass: a thread with a frame to
// get through (the reader decoding it, the run measuring it) cuts the work
// into bands of rows and posts them; it and the helpers take bands until
// none is left, and it goes on once all have finished. Each poster has a
// lane of its own, so the reader's frame and the run's are helped at once.
// The poster takes bands too: with every helper busy elsewhere, or asleep,
// or off its core, the poster still gets through its frame alone.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/coreservices/MacTypes.h"

// The lanes of the sharpness pass.
constexpr UInt32 kMyReaderLane = 0, kMyRunLane = 1;

class MyBandGang {
 public:
  static constexpr UInt32 kLanes = 2;  // posters at the same time
  static constexpr UInt32 kMaxHelpers = 16;

  explicit MyBandGang(UInt32 helpers);
  ~MyBandGang();
  MyBandGang(const MyBandGang&) = delete;
  MyBandGang& operator=(const MyBandGang&) = delete;

  // The helpers started: false when not all could be had (none then run).
  bool start();
  void stop();
  UInt32 helpers() const { return UInt32(mThreads.size()); }

  // Calls band(begin, end) for consecutive parts of [0, rows), at most
  // `bands` of them, each exactly once, on this thread and the helpers, and
  // returns when all have finished. Only one thread posts in a lane at a
  // time. A poster left waiting for a helper that lost its core (a busy
  // machine) offers half as many bands next time, down to running alone,
  // and more again after passes that went smoothly.
  void run(UInt32 lane, UInt32 rows, UInt32 bands, const std::function<void(UInt32 begin, UInt32 end)>& band);

 private:
  struct Pass {
    const std::function<void(UInt32, UInt32)>* band = nullptr;
    UInt32 rows = 0, bands = 0;
    std::atomic<UInt32> next{0}, finished{0};
    std::atomic<UInt32> inside{0};  // helpers that may still look at the pass
    // The poster's own: the bands it offers (0: as many as asked), and the
    // passes it has run alone since it last offered any.
    UInt32 offered = 0, alone = 0;
  };

  void help();
  // Takes bands of the lane's pass while any is left; true when it took one.
  bool takeBands(UInt32 lane);
  static bool runBands(Pass& pass);

  Pass mPasses[kLanes];
  std::atomic<Pass*> mPosted[kLanes] = {};
  std::atomic<UInt64> mGeneration{0};  // rises with every pass posted
  std::atomic<UInt32> mSleepers{0};
  std::atomic<bool> mStop{false};
  const UInt32 mWanted;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::vector<std::thread> mThreads;
};

// The helpers a sharpness pass should have: one for each processor the run
// may use (Gestalt('cpus') and the cores the process may run on) beyond the
// reader and the run, at least one; none on a single processor or core.
UInt32 mySharpnessPassHelpers();
