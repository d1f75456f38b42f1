// Threads of the process's pool: a body runs as on a thread of its own, the
// wait ends once it has returned (and a look says so without waiting),
// parked threads serve later bodies, at most kSkyloomMaxParkedThreads stay
// parked and none longer than the idle limit, and a child of fork has a pool
// of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/coreservices/PooledThreads.h"

namespace {

// A body that notes its thread and waits until it is let go.
struct Held {
  std::atomic<bool>* release;
  std::atomic<int>* started;
  pthread_t self{};
  bool returned = false;
  SkyloomPooledRun run{};
};

void* holdBody(void* arg) {
  auto* h = static_cast<Held*>(arg);
  h->self = pthread_self();
  h->started->fetch_add(1);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!h->release->load() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  h->returned = true;
  return nullptr;
}

// Starts `count` held bodies at once, lets them go, waits for each; the
// threads they ran on. *parkedWhileHeld: the pool's parked threads while
// all of them ran.
std::set<pthread_t> RunHeld(int count, unsigned* parkedWhileHeld = nullptr) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<Held> held(size_t(count), Held{&release, &started});
  for (Held& h : held) EXPECT_EQ(SkyloomStartPooledThread(holdBody, &h, nullptr, &h.run), 0);
  // All at once, so no two share a thread.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (started.load() < count && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  if (parkedWhileHeld != nullptr) *parkedWhileHeld = SkyloomParkedThreadCount();
  for (Held& h : held) EXPECT_FALSE(SkyloomPooledRunFinished(&h.run));
  release.store(true);
  std::set<pthread_t> threads;
  for (Held& h : held) {
    SkyloomWaitPooledRun(&h.run);
    EXPECT_TRUE(h.returned);  // the wait ended only after the body returned
    EXPECT_EQ(h.run.finished, 1);
    EXPECT_TRUE(SkyloomPooledRunFinished(&h.run));
    threads.insert(h.self);
  }
  return threads;
}

TEST(PooledThreads, ParkedThreadsServeLaterBodiesAndNoMoreThanTheLimitStayParked) {
  const std::set<pthread_t> first = RunHeld(6);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_FALSE(first.count(pthread_self()));
  // A body's thread is parked by the time its wait ends, and the next bodies
  // take parked threads rather than new ones.
  const unsigned parked = SkyloomParkedThreadCount();
  ASSERT_GE(parked, 6u);
  unsigned parkedWhileHeld = 0;
  EXPECT_EQ(RunHeld(6, &parkedWhileHeld).size(), 6u);
  EXPECT_EQ(parkedWhileHeld, parked - 6);
  EXPECT_EQ(SkyloomParkedThreadCount(), parked);

  // More bodies at once than may stay parked: the excess threads end.
  EXPECT_EQ(RunHeld(int(kSkyloomMaxParkedThreads) + 8, &parkedWhileHeld).size(), kSkyloomMaxParkedThreads + 8);
  EXPECT_EQ(parkedWhileHeld, 0u);
  EXPECT_EQ(SkyloomParkedThreadCount(), kSkyloomMaxParkedThreads);
}

TEST(PooledThreads, TheStartedThreadIsNamedAndANullBodyIsRefused) {
  std::atomic<bool> release{true};
  std::atomic<int> started{0};
  Held h{&release, &started};
  pthread_t named{};
  ASSERT_EQ(SkyloomStartPooledThread(holdBody, &h, &named, &h.run), 0);
  SkyloomWaitPooledRun(&h.run);
  EXPECT_TRUE(pthread_equal(named, h.self));
  EXPECT_NE(SkyloomStartPooledThread(nullptr, nullptr, nullptr, nullptr), 0);
}

// A child of fork has none of the parent's parked threads: a body started
// there runs on a thread of the child's own.
TEST(PooledThreads, AChildOfForkRunsItsBodies) {
  RunHeld(2);  // the parent has parked threads
  const pid_t pid = fork();
  if (pid == 0) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer starts no thread in the child of a process that
    // has threads: there the child's pool is seen to hold none of the
    // parent's parked threads.
    _exit(SkyloomParkedThreadCount() == 0 ? 0 : 4);
#endif
    alarm(60);  // a body handed to a thread the child lacks would never run
    std::atomic<bool> release{true};
    std::atomic<int> started{0};
    Held h{&release, &started};
    if (SkyloomStartPooledThread(holdBody, &h, nullptr, &h.run) != 0) _exit(2);
    SkyloomWaitPooledRun(&h.run);
    _exit(h.returned ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child's body never ran";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A thread that waits parked longer than the idle limit ends: what its
// bodies kept on it (a thread-local buffer here) goes with it.
std::atomic<int> gThreadsEnded{0};
struct EndMarker {
  bool touched = false;
  ~EndMarker() {
    if (touched) gThreadsEnded.fetch_add(1);
  }
};
thread_local EndMarker tMarker;

void* markBody(void* arg) {
  tMarker.touched = true;
  return holdBody(arg);
}

// Threads parked asleep are woken ahead of work: as many as asked for and no
// more, each once, however the wake-ups are shared out among them; then
// they sleep again, stay parked and take the next bodies.
TEST(PooledThreads, RousedThreadsWakeAsAskedAndServeTheNextBodies) {
  RunHeld(6);
  ASSERT_GE(SkyloomParkedThreadCount(), 6u);
  const unsigned parked = SkyloomParkedThreadCount();
  // Every one of them asleep: past the look-out after its body or rousing.
  auto allAsleep = [&] {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SkyloomSleepingParkedThreadCount() < parked && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(SkyloomSleepingParkedThreadCount(), parked);
  };
  auto rousedSoon = [](unsigned long want) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SkyloomRousedPooledThreads() < want && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // any more would show by now
    return SkyloomRousedPooledThreads();
  };
  for (unsigned count : {1u, 4u, 5u}) {
    SCOPED_TRACE(count);
    allAsleep();
    const unsigned long before = SkyloomRousedPooledThreads();
    SkyloomRousePooledThreads(count);
    EXPECT_EQ(rousedSoon(before + count), before + count);
    EXPECT_EQ(SkyloomParkedThreadCount(), parked);
  }
  allAsleep();
  const unsigned long before = SkyloomRousedPooledThreads();
  SkyloomRousePooledThreads(parked + 10);  // more than there are
  EXPECT_EQ(rousedSoon(before + parked), before + parked);
  SkyloomRousePooledThreads(0);
  EXPECT_EQ(rousedSoon(before + parked), before + parked);
  EXPECT_EQ(SkyloomParkedThreadCount(), parked);
  // Parked threads take the next bodies: no new one is made.
  unsigned parkedWhileHeld = 0;
  RunHeld(6, &parkedWhileHeld);
  EXPECT_EQ(parkedWhileHeld, parked - 6);
  EXPECT_EQ(SkyloomParkedThreadCount(), parked);
}

TEST(PooledThreads, AThreadParkedLongerThanTheIdleLimitEnds) {
  SkyloomSetPooledThreadIdleLimit(20);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<Held> held(3, Held{&release, &started});
  for (Held& h : held) ASSERT_EQ(SkyloomStartPooledThread(markBody, &h, nullptr, &h.run), 0);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (started.load() < 3 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  release.store(true);
  for (Held& h : held) SkyloomWaitPooledRun(&h.run);
  const auto endGuard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (gThreadsEnded.load() < 3 && std::chrono::steady_clock::now() < endGuard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gThreadsEnded.load(), 3);
  SkyloomSetPooledThreadIdleLimit(0);
}

}  // namespace
