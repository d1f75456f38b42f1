// The sharpness pass's helper gang: every row of a pass is taken exactly
// once, whoever takes it, with two posters at once; and how many helpers a
// pass gets from the processors and the cores the process may use.
#include "stacking/BandGang.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreservices/CoreServices.h"

namespace {

// Runs one pass and counts how often each row was taken.
std::vector<int> Covered(MyBandGang& gang, UInt32 lane, UInt32 rows, UInt32 bands) {
  std::vector<std::atomic<int>> taken(rows);
  gang.run(lane, rows, bands, [&](UInt32 begin, UInt32 end) {
    EXPECT_LT(begin, end);
    for (UInt32 y = begin; y < end && y < rows; ++y) taken[y].fetch_add(1);
  });
  std::vector<int> out;
  for (auto& t : taken) out.push_back(t.load());
  return out;
}

TEST(BandGang, EveryRowIsTakenOnce) {
  struct Case {
    UInt32 helpers, rows, bands;
  };
  const Case cases[] = {{3, 480, 8}, {3, 5, 8}, {1, 1, 4}, {3, 0, 4}, {2, 97, 1}, {0, 64, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.helpers) + " helpers, " + std::to_string(k.rows) + " rows in " +
                 std::to_string(k.bands) + " bands");
    MyBandGang gang(k.helpers);
    ASSERT_TRUE(gang.start());
    EXPECT_EQ(gang.helpers(), k.helpers);
    for (int pass = 0; pass < 20; ++pass) EXPECT_EQ(Covered(gang, 0, k.rows, k.bands), std::vector<int>(k.rows, 1));
  }
}

// The reader and the run post at the same time, each in its lane, and the
// helpers work on both; a helper left asleep between passes wakes for the
// next one.
TEST(BandGang, TwoPostersAtOnce) {
  MyBandGang gang(3);
  ASSERT_TRUE(gang.start());
  std::atomic<int> wrong{0};
  auto poster = [&](UInt32 lane, UInt32 rows) {
    for (int pass = 0; pass < 300; ++pass)
      if (Covered(gang, lane, rows, 8) != std::vector<int>(rows, 1)) ++wrong;
  };
  std::thread reader(poster, kMyReaderLane, 480);
  poster(kMyRunLane, 200);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the helpers fall asleep
  EXPECT_EQ(Covered(gang, kMyRunLane, 100, 8), std::vector<int>(100, 1));
  // They wake and take a share: bands long enough for a helper to reach
  // one before the poster has taken them all, passes posted until a helper
  // has (a generous guard against a gang whose helpers never work).
  const auto posting = std::this_thread::get_id();
  std::atomic<bool> helped{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!helped.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gang.run(kMyReaderLane, 64, 8, [&](UInt32, UInt32) {
      if (std::this_thread::get_id() != posting) helped.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  }
  EXPECT_TRUE(helped.load());
}

// One for each processor beyond the reader and the run, at least one, as
// far as both Gestalt('cpus') and the cores the process may use allow.
TEST(BandGang, HelpersFollowProcessorsAndCores) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int cores = CPU_COUNT(&saved);
  auto helpers = [](SInt32 cpus) {
    static SInt32 answer;
    answer = cpus;
    SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
      if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
      *response = answer;
      return noErr;
    });
    return mySharpnessPassHelpers();
  };
  EXPECT_EQ(helpers(1), 0u);
  if (cores >= 2) {
    EXPECT_EQ(helpers(2), 1u);
    EXPECT_EQ(helpers(3), 1u);
    EXPECT_EQ(helpers(64), UInt32(std::max(1, std::min(cores, 64) - 2)));
  }
  // Pinned to one core: no helpers whatever the processors.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(helpers(8), 0u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  SkyloomSetGestaltResponder(nullptr);
}

}  // namespace
