// The test time scale: every clock of the process, and the sleeps, run k
// times faster, and go on from where they stood when the scale changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFDate.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"

namespace {

double realSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A reading of a clock between two readings of the real one: the moment it
// was taken lies between them, however long the scheduler paused the test.
template <typename T>
struct Bracketed {
  double before;
  T value;
  double after;
};
template <typename Read>
auto Bracket(Read read) {
  const double before = realSeconds();
  const auto value = read();
  return Bracketed<decltype(value)>{before, value, realSeconds()};
}

// The scaled time `scaled` that passed between readings a and b went by at
// k times the real time between them, which lies between the inner and the
// outer span of the brackets; `resolution` is the clock's step, in scaled
// seconds.
template <typename T>
void ExpectScaledBy(double k, double scaled, const Bracketed<T>& a, const Bracketed<T>& b, double resolution,
                    const char* clock) {
  const double shortest = b.before - a.after, longest = b.after - a.before;
  ASSERT_GT(shortest, 0.0) << clock;
  EXPECT_LE((scaled - resolution) / longest, k) << clock << ": " << scaled << " s in " << shortest << " .. "
                                                << longest << " s";
  EXPECT_GE((scaled + resolution) / shortest, k) << clock << ": " << scaled << " s in " << shortest << " .. "
                                                 << longest << " s";
}

TEST(TimeScale, ClocksAndSleepsRunFaster) {
  SkyloomSetTimeScale(10.0);
  EXPECT_EQ(SkyloomTimeScale(), 10.0);
  EXPECT_TRUE(SkyloomMonotonicTimeIsInjected());  // run loops look at the clock often
  const auto m0 = Bracket(SkyloomMicroseconds);
  const auto a0 = Bracket(CFAbsoluteTimeGetCurrent);
  const auto t0 = Bracket(TickCount);
  SkyloomSleepMicroseconds(1'000'000);  // a scaled second
  const auto m1 = Bracket(SkyloomMicroseconds);
  const auto a1 = Bracket(CFAbsoluteTimeGetCurrent);
  const auto t1 = Bracket(TickCount);
  const double mono = double(m1.value - m0.value) * 1e-6;
  EXPECT_GE(mono, 1.0);
  ExpectScaledBy(10.0, mono, m0, m1, 5e-5, "SkyloomMicroseconds");
  ExpectScaledBy(10.0, a1.value - a0.value, a0, a1, 5e-5, "CFAbsoluteTimeGetCurrent");
  ExpectScaledBy(10.0, double(t1.value - t0.value) / 60.0, t0, t1, 1.0 / 60.0, "TickCount");

  // Back at 1 the monotonic clock goes on from where it stood: never back,
  // and forward by no more than the scaled time the change took.
  const auto before = Bracket(SkyloomMicroseconds);
  SkyloomSetTimeScale(1.0);
  EXPECT_FALSE(SkyloomMonotonicTimeIsInjected());
  const auto after = Bracket(SkyloomMicroseconds);
  EXPECT_GE(after.value, before.value);
  EXPECT_LE(double(after.value - before.value) * 1e-6, 10.0 * (after.after - before.before) + 5e-5);
  const auto m2 = Bracket(SkyloomMicroseconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto m3 = Bracket(SkyloomMicroseconds);
  ExpectScaledBy(1.0, double(m3.value - m2.value) * 1e-6, m2, m3, 5e-5, "SkyloomMicroseconds at 1");
}

void noteFire(EventLoopTimerRef, void* data) {
  static_cast<std::vector<UInt64>*>(data)->push_back(SkyloomMicroseconds());
}

TEST(TimeScale, EventLoopTimersFollow) {
  SkyloomSetTimeScale(20.0);
  std::vector<UInt64> fires;  // on the scaled clock
  EventLoopTimerRef timer = nullptr;
  const UInt64 start = SkyloomMicroseconds();
  ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 1.0, 1.0, noteFire, &fires, &timer), noErr);
  // Five scaled seconds (a quarter of a real second); the guard is generous.
  // A timer skips the fires it missed while the process was paused: the
  // longest gap between two turns of the loop says whether one could have.
  const auto guard = std::chrono::steady_clock::now();
  UInt64 turn = SkyloomMicroseconds(), longestGap = 0;
  while (turn - start < 5'500'000 && std::chrono::steady_clock::now() - guard < std::chrono::seconds(60)) {
    RunCurrentEventLoop(0.01);
    const UInt64 now = SkyloomMicroseconds();
    longestGap = std::max(longestGap, now - turn);
    turn = now;
  }
  RemoveEventLoopTimer(timer);
  SkyloomSetTimeScale(1.0);
  // Never early on the scaled clock, and no more fires than it allows.
  EXPECT_LE(fires.size(), 6u);
  for (size_t i = 0; i < fires.size(); i++) EXPECT_GE(fires[i] - start, (i + 1) * 1'000'000 - 1000) << i;
  // On the real clock a 1 s timer would not have fired at all; with no
  // pause that could hide a fire, every second fires.
  EXPECT_GE(fires.size(), 1u);
  if (longestGap < 500'000) {
    EXPECT_GE(fires.size(), 5u) << "longest gap between turns " << longestGap << " us";
  }
}

}  // namespace
