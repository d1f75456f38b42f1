// The pool that runs whole-image passes in bands: its threads are made once,
// not per pass, and a pass that cannot have the pool (one started from inside
// a band, or while another thread's pass holds it) runs on its caller and
// covers the same rows.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kernels/RowBands.h"

namespace {

// Kernel thread ids are not reused soon after a thread ends (unlike pthread
// handles, which a new thread may inherit with the old one's stack), so a
// thread made for a pass shows up as an id not seen before.
long ThreadId() { return long(syscall(SYS_gettid)); }

std::set<long> ProcessThreadIds() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

// Rows and work large enough that a pass wants every core.
constexpr UInt32 kRows = 512;
constexpr UInt64 kWorkPerRow = UInt64(1) << 20;

// One pass that records, for every row, which thread ran it and how often.
// Each band waits (hang guard 10 s) until a second thread has joined the
// pass, so every pass really runs on more than one thread.
struct RecordedPass {
  std::vector<long> rowThread = std::vector<long>(kRows, 0);
  std::vector<int> rowCount = std::vector<int>(kRows, 0);
  std::set<long> threads;
  std::mutex mutex;
  std::condition_variable joined;

  void run(bool waitForASecondThread) {
    myRunRowBands(kRows, kWorkPerRow, [&](UInt32 begin, UInt32 end) {
      const long me = ThreadId();
      {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(me);
        joined.notify_all();
        if (waitForASecondThread)
          joined.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() > 1; });
      }
      for (UInt32 y = begin; y < end; ++y) {
        rowThread[y] = me;
        ++rowCount[y];
      }
    });
  }
  bool eachRowOnce() const {
    return std::all_of(rowCount.begin(), rowCount.end(), [](int n) { return n == 1; });
  }
};

bool PoolWanted() { return std::thread::hardware_concurrency() > 1; }

// On one core there is no pool: a pass runs whole on its caller.
void ExpectAPassOnItsCallerAlone() {
  RecordedPass p;
  p.run(false);
  EXPECT_TRUE(p.eachRowOnce());
  EXPECT_EQ(p.threads, std::set<long>{ThreadId()});
}

TEST(RowBands, PassesRunOnThreadsMadeOnceNotOnThreadsMadePerPass) {
  if (!PoolWanted()) return ExpectAPassOnItsCallerAlone();
  {
    RecordedPass first;  // starts the pool if no earlier pass has
    first.run(false);
    ASSERT_TRUE(first.eachRowOnce());
  }
  const std::set<long> before = ProcessThreadIds();
  std::set<long> seen;
  for (int pass = 0; pass < 20; ++pass) {
    RecordedPass p;
    p.run(true);
    ASSERT_TRUE(p.eachRowOnce()) << pass;
    EXPECT_GT(p.threads.size(), 1u) << pass;
    seen.insert(p.threads.begin(), p.threads.end());
  }
  // Every band ran on a thread that existed before these passes began: the
  // caller and the pool's workers, no more threads than cores.
  for (long id : seen) EXPECT_TRUE(before.count(id)) << "thread " << id << " was made for a pass";
  EXPECT_LE(seen.size(), size_t(std::thread::hardware_concurrency()));
}

TEST(RowBands, APassStartedInsideABandRunsOnThatBandsThread) {
  std::mutex mutex;
  std::vector<int> innerCount(kRows * 4, 0);
  bool allOnTheirBand = true;
  std::atomic<int> outerBands{0};
  myRunRowBands(4, kWorkPerRow * kRows, [&](UInt32 begin, UInt32 end) {
    ++outerBands;
    for (UInt32 o = begin; o < end; ++o) {
      const long me = ThreadId();
      myRunRowBands(kRows, kWorkPerRow, [&](UInt32 b, UInt32 e) {
        std::lock_guard<std::mutex> lock(mutex);
        allOnTheirBand = allOnTheirBand && ThreadId() == me && b == 0 && e == kRows;
        for (UInt32 y = b; y < e; ++y) ++innerCount[o * kRows + y];
      });
    }
  });
  EXPECT_TRUE(allOnTheirBand);
  EXPECT_TRUE(std::all_of(innerCount.begin(), innerCount.end(), [](int n) { return n == 1; }));
  if (PoolWanted()) {
    EXPECT_GT(outerBands.load(), 1);
  }
}

TEST(RowBands, APassWhileAnotherHoldsThePoolRunsOnItsCaller) {
  if (!PoolWanted()) return ExpectAPassOnItsCallerAlone();
  // The first pass holds the pool until the second, started on another
  // thread meanwhile, has finished.
  std::mutex mutex;
  std::condition_variable changed;
  bool firstInside = false, secondDone = false;
  std::vector<int> firstCount(kRows, 0);
  std::thread second;
  RecordedPass other;
  long otherCaller = 0;
  myRunRowBands(kRows, kWorkPerRow, [&](UInt32 begin, UInt32 end) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!firstInside) {
        firstInside = true;
        second = std::thread([&] {
          otherCaller = ThreadId();
          other.run(false);
          std::lock_guard<std::mutex> l(mutex);
          secondDone = true;
          changed.notify_all();
        });
      }
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return secondDone; }));
    }
    for (UInt32 y = begin; y < end; ++y) ++firstCount[y];
  });
  second.join();
  EXPECT_TRUE(std::all_of(firstCount.begin(), firstCount.end(), [](int n) { return n == 1; }));
  EXPECT_TRUE(other.eachRowOnce());
  EXPECT_EQ(other.threads, std::set<long>{otherCaller});
}

}  // namespace
