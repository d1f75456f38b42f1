#include "platform/coreservices/PooledThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/coreservices/BriefSpin.h"

namespace {

struct Task {
  void* (*body)(void*) = nullptr;
  void* arg = nullptr;
  SkyloomPooledRun* run = nullptr;
};

// A parked thread, on its own stack: it waits for its next task.
struct Parked {
  pthread_t id{};
  std::condition_variable wake;
  Task task;                        // under the pool's mutex
  std::atomic<bool> handed{false};  // set under the pool's mutex
  bool sleeping = false;            // in its wait on `wake`; under the pool's mutex
  unsigned rouse = 0;               // woken without a task: itself and those it wakes; under the mutex
};

struct Pool {
  std::mutex mutex;
  std::condition_variable finished;  // a run was marked
  std::vector<Parked*> idle;
};

// Never destroyed: parked threads wait in it while the program's statics go.
Pool* gPool = new Pool;
// A child of fork has none of the parent's threads: it starts a pool of its
// own, and the parent's, whose mutex another thread may have held at the
// fork, stays untouched (and reachable).
Pool* gForkedFrom = nullptr;
std::atomic<unsigned> gIdleLimitMs{kSkyloomPooledThreadIdleSeconds * 1000};
std::atomic<unsigned long> gRoused{0};  // threads woken without work, ever

// How long a thread whose body has returned looks out for its next task
// before it sleeps. Work comes in bursts: a stacking run hands out a body
// for every worker of each pass a millisecond or so after the last pass
// ended, and a thread that is still awake takes its body at once, where
// waking a sleeping one costs tens of microseconds on a virtual machine.
constexpr auto kAwakeFor = std::chrono::microseconds(1500);

// True when `self` was handed a task within kAwakeFor.
bool stayAwakeFor(const Parked& self) {
  SkyloomBriefSpin awake(kAwakeFor);
  while (!self.handed.load(std::memory_order_acquire))
    if (!awake.giveWay()) return false;
  return true;
}

[[maybe_unused]] const int gForkHandler = pthread_atfork(nullptr, nullptr, [] {
  gForkedFrom = gPool;
  gPool = new Pool;
});

// A parked thread asleep with nothing handed to it and no wake-up on its
// way, under the pool's mutex.
bool asleepLocked(const Parked* t) {
  return t->sleeping && t->rouse == 0 && !t->handed.load(std::memory_order_relaxed);
}
// The last of them to park, or null.
Parked* sleeperLocked(Pool& pool) {
  auto it = std::find_if(pool.idle.rbegin(), pool.idle.rend(), asleepLocked);
  return it != pool.idle.rend() ? *it : nullptr;
}

// Wakes sleeping parked threads, under the pool's mutex: `budget` of them,
// each woken with a share of the rest to wake in turn. A wake-up costs the
// waker tens of microseconds on a virtual machine; shared out this way, the
// last one is awake after a few wake-ups' time instead of `budget`.
// Wakes the last sleeper to park, which is to wake `others` in turn; false
// when none sleeps.
bool rouseOneLocked(Pool& pool, unsigned others) {
  Parked* t = sleeperLocked(pool);
  if (t == nullptr) return false;
  t->rouse = others + 1;
  t->wake.notify_one();
  return true;
}

void rouseLocked(Pool& pool, unsigned budget) {
  while (budget > 0) {
    const unsigned share = budget / 2;  // of the others: the woken one wakes them
    if (!rouseOneLocked(pool, share)) return;
    budget -= share + 1;
  }
}

void* threadMain(void* first) {
  Parked self;
  self.id = pthread_self();
  Task task = *static_cast<Task*>(first);
  delete static_cast<Task*>(first);
  for (;;) {
    task.body(task.arg);
    // A body may have made itself cancellable at any point.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    Pool& pool = *gPool;
    std::unique_lock<std::mutex> lock(pool.mutex);
    if (task.run != nullptr) {
      task.run->finished = 1;
      pool.finished.notify_all();
    }
    if (pool.idle.size() >= kSkyloomMaxParkedThreads) return nullptr;
    self.handed.store(false, std::memory_order_relaxed);
    pool.idle.push_back(&self);
    const unsigned idleLimitMs = gIdleLimitMs.load();
    if (idleLimitMs >= 10) {
      lock.unlock();
      stayAwakeFor(self);
      lock.lock();
    }
    while (!self.handed.load(std::memory_order_relaxed)) {
      self.sleeping = true;
      const bool woken = self.wake.wait_for(lock, std::chrono::milliseconds(idleLimitMs), [&] {
        return self.handed.load(std::memory_order_relaxed) || self.rouse != 0;
      });
      self.sleeping = false;
      if (!woken) {
        pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), &self));
        return nullptr;
      }
      if (self.rouse != 0) {
        // Woken ahead of work: those it was to wake, then a look-out.
        gRoused.fetch_add(1, std::memory_order_relaxed);
        rouseLocked(pool, std::exchange(self.rouse, 0u) - 1);
        if (!self.handed.load(std::memory_order_relaxed) && idleLimitMs >= 10) {
          lock.unlock();
          stayAwakeFor(self);
          lock.lock();
        }
      }
    }
    task = self.task;
  }
}

// A parked thread taken off the non-empty idle list, under the pool's
// mutex: the one that parked last of those still awake, else the one that
// parked last.
Parked* takeIdle(Pool& pool) {
  auto it = std::find_if(pool.idle.rbegin(), pool.idle.rend(), [](const Parked* t) { return !t->sleeping; });
  if (it == pool.idle.rend()) it = pool.idle.rbegin();
  Parked* t = *it;
  pool.idle.erase(std::next(it).base());
  return t;
}

}  // namespace

int SkyloomStartPooledThread(void* (*body)(void*), void* arg, pthread_t* thread, SkyloomPooledRun* run) {
  if (body == nullptr) return EINVAL;
  Pool& pool = *gPool;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.idle.empty()) {
      Parked* t = takeIdle(pool);
      t->task = Task{body, arg, run};
      t->handed.store(true, std::memory_order_release);
      if (thread != nullptr) *thread = t->id;
      // A thread still awake sees the task by itself, with no wake-up. The
      // thread reads the task under this mutex, and cannot end before it has.
      if (t->sleeping) t->wake.notify_one();
      return 0;
    }
  }
  auto* task = new (std::nothrow) Task{body, arg, run};
  if (task == nullptr) return ENOMEM;
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err == 0) {
    err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The id is written before the thread starts, as pthread_create writes it.
    pthread_t id{};
    if (err == 0) err = pthread_create(thread != nullptr ? thread : &id, &attributes, threadMain, task);
    pthread_attr_destroy(&attributes);
  }
  if (err != 0) delete task;
  return err;
}

void SkyloomWaitPooledRun(SkyloomPooledRun* run) {
  if (run == nullptr) return;
  Pool& pool = *gPool;
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.finished.wait(lock, [&] { return run->finished != 0; });
}

bool SkyloomPooledRunFinished(SkyloomPooledRun* run) {
  if (run == nullptr) return true;
  std::lock_guard<std::mutex> lock(gPool->mutex);
  return run->finished != 0;
}

void SkyloomRousePooledThreads(unsigned count) {
  Pool& pool = *gPool;
  std::lock_guard<std::mutex> lock(pool.mutex);
  // At most as many wake-ups as threads sleep now, however late the last
  // of them comes.
  count = std::min(count, unsigned(std::count_if(pool.idle.begin(), pool.idle.end(), asleepLocked)));
  // The caller wakes one; that one, the rest.
  if (count != 0) rouseOneLocked(pool, count - 1);
}

unsigned long SkyloomRousedPooledThreads() { return gRoused.load(std::memory_order_relaxed); }

unsigned SkyloomSleepingParkedThreadCount() {
  Pool& pool = *gPool;
  std::lock_guard<std::mutex> lock(pool.mutex);
  return unsigned(std::count_if(pool.idle.begin(), pool.idle.end(), [](const Parked* t) { return t->sleeping; }));
}

unsigned SkyloomParkedThreadCount() {
  Pool& pool = *gPool;
  std::lock_guard<std::mutex> lock(pool.mutex);
  return unsigned(pool.idle.size());
}

void SkyloomSetPooledThreadIdleLimit(unsigned milliseconds) {
  gIdleLimitMs.store(milliseconds != 0 ? milliseconds : kSkyloomPooledThreadIdleSeconds * 1000);
}
