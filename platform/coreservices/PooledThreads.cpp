#include "platform/coreservices/PooledThreads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <new>
#include <vector>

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
  Task task;
  bool handed = false;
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

[[maybe_unused]] const int gForkHandler = pthread_atfork(nullptr, nullptr, [] {
  gForkedFrom = gPool;
  gPool = new Pool;
});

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
    self.handed = false;
    pool.idle.push_back(&self);
    if (!self.wake.wait_for(lock, std::chrono::milliseconds(gIdleLimitMs.load()), [&] { return self.handed; })) {
      pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), &self));
      return nullptr;
    }
    task = self.task;
  }
}

}  // namespace

int SkyloomStartPooledThread(void* (*body)(void*), void* arg, pthread_t* thread, SkyloomPooledRun* run) {
  if (body == nullptr) return EINVAL;
  Pool& pool = *gPool;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.idle.empty()) {
      Parked* t = pool.idle.back();
      pool.idle.pop_back();
      t->task = Task{body, arg, run};
      t->handed = true;
      if (thread != nullptr) *thread = t->id;
      t->wake.notify_one();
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

unsigned SkyloomParkedThreadCount() {
  Pool& pool = *gPool;
  std::lock_guard<std::mutex> lock(pool.mutex);
  return unsigned(pool.idle.size());
}

void SkyloomSetPooledThreadIdleLimit(unsigned milliseconds) {
  gIdleLimitMs.store(milliseconds != 0 ? milliseconds : kSkyloomPooledThreadIdleSeconds * 1000);
}
