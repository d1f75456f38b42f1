// Real-time scheduling in tests: whether this process may give a thread the
// round-robin policy, a guard that takes that right away from the calling
// thread, and the policy a thread runs under.
#pragma once
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mach/Mach.h"

// Whether this thread may give another thread of the process a real-time
// policy: tried on a thread made for the purpose.
inline bool MayGiveRealTime() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread probe([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  });
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_RR);
  const bool may = pthread_setschedparam(probe.native_handle(), SCHED_RR, &sp) == 0;
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  probe.join();
  return may;
}

// While alive, this thread may not give real-time policies: no real-time
// priority allowed by the limit, and no CAP_SYS_NICE in its effective set
// (capabilities belong to the thread, so the rest of the process keeps it).
class RealTimeRefused {
 public:
  RealTimeRefused() {
    getrlimit(RLIMIT_RTPRIO, &limit_);
    rlimit none = limit_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_RTPRIO, &none);
    if (syscall(SYS_capget, &header_, caps_) == 0) {
      __user_cap_data_struct lowered[2] = {caps_[0], caps_[1]};
      lowered[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
      lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
  }
  ~RealTimeRefused() {
    if (lowered_) syscall(SYS_capset, &header_, caps_);
    setrlimit(RLIMIT_RTPRIO, &limit_);
  }
  RealTimeRefused(const RealTimeRefused&) = delete;
  RealTimeRefused& operator=(const RealTimeRefused&) = delete;

 private:
  rlimit limit_{};
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps_[2]{};
  bool lowered_ = false;
};

inline int PolicyOf(pthread_t thread) {
  int policy = -1;
  sched_param sp{};
  return pthread_getschedparam(thread, &policy, &sp) == 0 ? policy : -1;
}

// The frame threads' one time-constraint request since `callsBefore`: made by
// `thread` itself (never its starter) for 5 ms periods of 2 ms work, and the
// policy the thread then runs under.
inline void ExpectFrameThreadTimeConstraint(pthread_t thread, long callsBefore, bool permitted) {
  const SkyloomThreadPolicyRecord record = SkyloomLastThreadPolicy();
  EXPECT_EQ(record.calls, callsBefore + 1);
  EXPECT_EQ(record.thread, pthread_mach_thread_np(thread));
  EXPECT_NE(record.thread, mach_thread_self());
  // This host's time base is 1/1: the times are in nanoseconds.
  EXPECT_EQ(record.policy.period, 5000000u);
  EXPECT_EQ(record.policy.computation, 2000000u);
  EXPECT_EQ(record.policy.constraint, 5000000u);
  EXPECT_TRUE(record.policy.preemptible);
  EXPECT_EQ(PolicyOf(thread), permitted ? SCHED_RR : SCHED_OTHER) << "permitted: " << permitted;
}
