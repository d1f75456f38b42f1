// One manual time for a test. While a TestClock lives, the absolute time
// (CFAbsoluteTimeGetCurrent), the monotonic clock that run-loop and so
// event-loop timers are scheduled on (and Microseconds), the 1904 local date
// (GetDateTime) and the UTC date (GetUTCDateTime) all read the same moment,
// and move only when the test moves them. TZ is fixed for its lifetime, so
// local dates do not depend on the machine; the old TZ and the system
// clocks come back when it ends.
//
// With CaptureSleeps the program's threads live on the same time: their
// sleeps (SkyloomSleepMicroseconds) end when the manual time reaches them,
// and each move of the clock waits until the threads it woke are asleep
// again or gone, so a run gives the same result on any machine however
// slowly its threads are scheduled.
#pragma once
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/corefoundation/CFDate.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"

namespace test_clock_detail {

// The sleeps taken over by one clock, shared with the threads in them.
struct Sleeps {
  std::mutex mutex;
  std::condition_variable cond;
  UInt64 now = 0;                    // the manual time, microseconds since the start
  std::multiset<UInt64> deadlines;   // of the threads asleep
  int woken = 0;                     // threads woken that have neither slept again nor ended
  bool released = false;             // the clock has gone: sleepers return at once
};

// The clock a thread last woke on: it counts as running there until it
// sleeps again or ends.
struct WokenOn {
  std::shared_ptr<Sleeps> sleeps;
  void Leave() {
    if (!sleeps) return;
    {
      std::lock_guard<std::mutex> lock(sleeps->mutex);
      sleeps->woken--;
    }
    sleeps->cond.notify_all();
    sleeps.reset();
  }
  ~WokenOn() { Leave(); }
};
inline thread_local WokenOn tWokenOn;

}  // namespace test_clock_detail

class TestClock {
 public:
  // Starts at `start` (absolute time; the default is 2026-03-07 04:05:06 UTC)
  // under the zone `tz` (a POSIX TZ value with a fixed offset, e.g. "UTC0" or
  // "CET-1").
  explicit TestClock(CFAbsoluteTime start = 794549106.0, const char* tz = "UTC0") : start_(start) {
    const char* old = getenv("TZ");
    hadTZ_ = old != nullptr;
    if (old) oldTZ_ = old;
    setenv("TZ", tz, 1);
    tzset();
    CFTimeZoneResetSystem();
    SkyloomSetMonotonicTimeSource([this] { return kMonotonicStart + micros_.load(); });
    SkyloomSetAbsoluteTimeSource([this] { return Now(); });
    SkyloomSetUTCTimeSource([this] { return Now() + kCFAbsoluteTimeIntervalSince1970; });
    SkyloomSetDateTimeSource([this] {
      const double unix = Now() + kCFAbsoluteTimeIntervalSince1970;
      time_t t = time_t(std::floor(unix));
      struct tm local;
      localtime_r(&t, &local);
      return UInt32(SInt64(t) + local.tm_gmtoff + SInt64(kMacEpochToUnixSeconds));
    });
  }
  ~TestClock() {
    if (captured_) {
      SkyloomSetSleepSource(nullptr);
      {
        std::lock_guard<std::mutex> lock(sleeps_->mutex);
        sleeps_->released = true;
      }
      sleeps_->cond.notify_all();
    }
    SkyloomSetMonotonicTimeSource(nullptr);
    SkyloomSetAbsoluteTimeSource(nullptr);
    SkyloomSetUTCTimeSource(nullptr);
    SkyloomSetDateTimeSource(nullptr);
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    CFTimeZoneResetSystem();
  }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // The manual time, in absolute time and in microseconds since the start.
  CFAbsoluteTime Now() const { return start_ + double(micros_.load()) / 1e6; }
  UInt64 ElapsedMicroseconds() const { return micros_.load(); }

  // Moves every clock on at once (timers are not run). With sleeps captured
  // the time stops at each sleeper's deadline on the way, wakes it and waits
  // until the clock is quiet before it goes on.
  void Advance(double seconds) {
    const UInt64 step = UInt64(std::llround(seconds * 1e6));
    if (!captured_) {
      micros_ += step;
      return;
    }
    const UInt64 target = micros_.load() + step;
    for (;;) {
      UInt64 next;
      {
        std::lock_guard<std::mutex> lock(sleeps_->mutex);
        next = sleeps_->deadlines.empty() ? std::numeric_limits<UInt64>::max() : *sleeps_->deadlines.begin();
      }
      if (next > target) break;
      MoveTo(std::max(next, micros_.load()));
    }
    MoveTo(target);
  }

  // Lets `seconds` of manual time pass in steps of `step`, running the
  // current event loop after each step, so run-loop and event-loop timers
  // fire as they would have in that time.
  void Run(double seconds, double step = 0.001) {
    const long steps = std::lround(seconds / step);
    for (long i = 0; i < steps; i++) {
      Advance(step);
      RunCurrentEventLoop(0);
      if (captured_) Settle();
    }
  }

  // From now on the program's sleeps wait for the manual time (see above). A
  // sleep on the thread that made the clock moves the clock on by as much
  // itself, so a loop of the program that polls while the test waits on it
  // lets time pass.
  void CaptureSleeps() {
    captured_ = true;
    sleeps_->now = micros_.load();
    SkyloomSetSleepSource([this, owner = owner_, sleeps = sleeps_](UInt64 micros) {
      if (std::this_thread::get_id() == owner) {
        Advance(double(micros) / 1e6);
        return;
      }
      Sleep(sleeps, micros);
    });
  }
  // What else must hold before the clock moves on, e.g. that a frame handed
  // over has been through its callback; asked on the clock's thread until it
  // holds. It may do work of its own that takes no time (collect what a
  // device received).
  void SetQuiet(std::function<bool()> quiet) { quiet_ = std::move(quiet); }
  // Devices that keep the clock's pace: told, on the clock's thread, each
  // time it has moved on (from, to: microseconds since the start).
  void SetDevices(std::function<void(UInt64 from, UInt64 to)> devices) { devices_ = std::move(devices); }
  // Threads asleep on the clock now.
  int Sleepers() {
    std::lock_guard<std::mutex> lock(sleeps_->mutex);
    return int(sleeps_->deadlines.size());
  }
  // True once the clock waited in vain for its threads (a hang guard of a
  // minute of real time, the clock's own time standing still meanwhile).
  bool Hung() const { return hung_; }

 private:
  // The time moves to `micros`; the sleepers due wake, then the devices run.
  void MoveTo(UInt64 micros) {
    const UInt64 from = micros_.load();
    {
      std::lock_guard<std::mutex> lock(sleeps_->mutex);
      sleeps_->now = micros;
      micros_ = micros;
    }
    sleeps_->cond.notify_all();
    Settle();
    if (devices_ && micros != from) {
      devices_(from, micros);
      Settle();
    }
  }

  // Waits until no thread is due or running and `quiet_` holds.
  void Settle() {
    if (hung_) return;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(sleeps_->mutex);
        const bool still = sleeps_->cond.wait_until(lock, guard, [&] {
          return sleeps_->woken == 0 && (sleeps_->deadlines.empty() || *sleeps_->deadlines.begin() > sleeps_->now);
        });
        if (!still) break;
      }
      if (!quiet_ || quiet_()) return;
      if (std::chrono::steady_clock::now() > guard) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    hung_ = true;
    fprintf(stderr, "TestClock: the program's threads did not come to rest at %.6f s\n", double(micros_.load()) / 1e6);
  }

  // A sleep on another thread: until the clock reaches the deadline.
  static void Sleep(const std::shared_ptr<test_clock_detail::Sleeps>& s, UInt64 micros) {
    using test_clock_detail::tWokenOn;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->released) return;
    const UInt64 deadline = s->now + micros;
    if (deadline <= s->now) return;
    if (tWokenOn.sleeps == s) {
      s->woken--;  // back asleep
      tWokenOn.sleeps.reset();
    }
    const auto at = s->deadlines.insert(deadline);
    s->cond.notify_all();
    s->cond.wait(lock, [&] { return s->released || s->now >= deadline; });
    s->deadlines.erase(at);
    if (!s->released) {
      s->woken++;
      lock.unlock();
      tWokenOn.Leave();  // a thread that last woke on another clock
      lock.lock();
      tWokenOn.sleeps = s;
    }
    s->cond.notify_all();
  }

  static constexpr UInt64 kMonotonicStart = 1'000'000'000'000ull;  // an arbitrary boot-relative origin
  const CFAbsoluteTime start_;
  std::atomic<UInt64> micros_{0};
  bool hadTZ_ = false;
  std::string oldTZ_;
  const std::thread::id owner_ = std::this_thread::get_id();
  bool captured_ = false;
  bool hung_ = false;
  std::shared_ptr<test_clock_detail::Sleeps> sleeps_ = std::make_shared<test_clock_detail::Sleeps>();
  std::function<bool()> quiet_;
  std::function<void(UInt64, UInt64)> devices_;
};
