#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pixel/FrameSums.h"
#include "platform/coreservices/BriefSpin.h"
#include "platform/coreservices/ErrnoReasons.h"
#include "platform/coreservices/PooledThreads.h"
#include "platform/kernels/LowLevel.h"
#include "tav/AlignJob.h"
#include "tav/AlignThreadObject.h"
#include "tav/TAVTestPoints.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::atomicRef;

std::atomic<MyTAVPauseHook> gPauseHook{nullptr};
std::atomic<UInt32> gDisposePollLimit{10000};
std::atomic<int (*)(pthread_t)> gDetachHook{nullptr};

inline void pausePoint(AlignThreadObject* p, MyTAVPausePoint where) {
  if (MyTAVPauseHook hook = gPauseHook.load(std::memory_order_acquire)) hook(p, where);
}

// A job is pending only while no result waits for collection: a finished job
// whose collector has not yet come by is not run a second time.
inline bool jobPending(AlignThreadObject* p) {
  return atomicRef(p->mNeedsFrame).load(std::memory_order_acquire) == 0 &&
         atomicRef(p->mDoneFrame).load(std::memory_order_acquire) == 0;
}

// A frame posted while the reference was being measured waits here, its own
// measures made, until the poster has written the reference's in: false when
// the worker is stopped meanwhile. The reference is a fraction of a
// millisecond away: looked for without sleeping at first. The poster writes
// mRefX first, under mMutex, so taking the mutex then waits for the rest.
bool awaitReference(AlignThreadObject* p) {
  SkyloomBriefSpin reference(std::chrono::milliseconds(2));
  while (atomicRef(p->mRefX).load(std::memory_order_acquire) == kMyReferencePending &&
         atomicRef(p->mAlive).load(std::memory_order_relaxed) != 0 && reference.giveWay()) {
  }
  pthread_mutex_lock(&p->mMutex);
  while (p->mRefX == kMyReferencePending && atomicRef(p->mAlive).load(std::memory_order_relaxed) != 0)
    pthread_cond_wait(&p->mCond, &p->mMutex);
  const bool alive = atomicRef(p->mAlive).load(std::memory_order_relaxed) != 0;
  pthread_mutex_unlock(&p->mMutex);
  return alive;
}

// The job of one posted frame; it clears mNoResult when it leaves an offset.
void runARGB32Job(AlignThreadObject* p) {
  pausePoint(p, kMyTAVPauseJob);
  myRunARGB32AlignJobAwaiting(p, awaitReference);
}
void runRGB48Job(AlignThreadObject* p) {
  pausePoint(p, kMyTAVPauseJob);
  myRunRGB48AlignJobAwaiting(p, awaitReference);
}

// The aligned frame into the pass's sum, at its rounded offsets, when the
// engine has handed one round: eight workers add at once where the
// collector alone added one frame after another. The reference, which the
// other workers wait for, is added after its job is reported done, at
// (0, 0); the collector leaves the worker alone until mAddingToSum falls.
// Returns the sum the reference is still to go into, else null.
MySharedFrameSum* addToPassSum(AlignThreadObject* p) {
  if (p->mNoResult != 0) return nullptr;
  atomicRef(p->mAddingToSum).store(1);
  MySharedFrameSum* sum = atomicRef(p->mSharedSum).load();
  if (sum != nullptr) {
    p->mAddedToSum = 1;
    if (p->mIsReference != 0) return sum;
    myAddToSharedFrameSum(sum, p->mColorFrame, SInt32(std::lrint(p->mOffsetX)), SInt32(std::lrint(p->mOffsetY)));
  }
  atomicRef(p->mAddingToSum).store(0, std::memory_order_release);
  return nullptr;
}

// The frame the next job arrives in is filled on the poster's core.
void releaseFrame(AlignThreadObject* p) {
  myReleaseCacheLines(p->mRawBayer == 1 ? p->mColorFrame : p->mWorkFrame, size_t(p->mRowBytes) * p->mHeight);
}

void* workerLoop(AlignThreadObject* p, void (*job)(AlignThreadObject*)) {
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  pausePoint(p, kMyTAVPauseWorkerStart);
  // The first job comes within a millisecond or so, once the reference is
  // made: the worker looks out for it without sleeping for a while (the
  // whole pass waits for the first round). It counts as waiting for a job
  // meanwhile, as it is; the poster's wake-up of a worker that is not yet in
  // its wait is not needed.
  pthread_mutex_lock(&p->mMutex);
  atomicRef(p->mSFThreadIsSleeping).store(jobPending(p) ? 0 : 1, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->mMutex);
  SkyloomBriefSpin firstJob(std::chrono::milliseconds(3));
  while (!jobPending(p) && atomicRef(p->mAlive).load(std::memory_order_acquire) != 0 && firstJob.giveWay()) {
  }
  // Set-up marked the record running and alive before the thread existed, so
  // a disposal that came first has already lowered mAlive: never raise it here.
  pthread_mutex_lock(&p->mMutex);
  atomicRef(p->mSFThreadIsSleeping).store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->mMutex);
  while (atomicRef(p->mAlive).load(std::memory_order_acquire) != 0) {
    pthread_mutex_lock(&p->mMutex);
    while (!jobPending(p) && atomicRef(p->mAlive).load(std::memory_order_relaxed) != 0) {
      atomicRef(p->mSFThreadIsSleeping).store(1, std::memory_order_relaxed);
      pthread_cond_wait(&p->mCond, &p->mMutex);
      atomicRef(p->mSFThreadIsSleeping).store(0, std::memory_order_relaxed);
    }
    const bool pending = jobPending(p);
    pthread_mutex_unlock(&p->mMutex);
    if (!pending) continue;  // woken for disposal
    p->mNoResult = 1;
    p->mAddedToSum = 0;
    MySharedFrameSum* referenceSum = nullptr;
    if (p->mErr != 0) {
      std::fprintf(stderr, "pTAVTSPtr->mErr = %d \n", int(p->mErr));
    } else {
      job(p);
      referenceSum = addToPassSum(p);
      if (referenceSum == nullptr) releaseFrame(p);
    }
    atomicRef(p->mDoneFrame).fetch_add(1, std::memory_order_release);
    if (referenceSum != nullptr) {
      myAddToSharedFrameSum(referenceSum, p->mColorFrame, 0, 0);
      releaseFrame(p);
      atomicRef(p->mAddingToSum).store(0, std::memory_order_release);
    }
  }
  pausePoint(p, kMyTAVPauseWorkerEnd);
  // The last touch of the record: disposal may free it the moment it sees 0.
  atomicRef(p->mRunning).store(0, std::memory_order_release);
  return nullptr;
}

void destroySync(AlignThreadObject* p) {
  pthread_attr_destroy(&p->mAttr);
  pthread_cond_destroy(&p->mCond);
  pthread_mutex_destroy(&p->mMutex);
}

// Lowers mAlive (once) and wakes the worker, with mNeedsFrame raised and
// mDoneFrame cleared so that no job looks pending any more.
void stopWorker(AlignThreadObject* p) {
  pthread_mutex_lock(&p->mMutex);
  atomicRef(p->mNeedsFrame).store(1, std::memory_order_relaxed);
  atomicRef(p->mDoneFrame).store(0, std::memory_order_relaxed);
  UInt32 alive = atomicRef(p->mAlive).load(std::memory_order_relaxed);
  while (alive != 0 && !atomicRef(p->mAlive).compare_exchange_weak(alive, alive - 1)) {
  }
  pthread_cond_broadcast(&p->mCond);
  pthread_mutex_unlock(&p->mMutex);
}

}  // namespace

void myTAVSetPauseHook(MyTAVPauseHook hook) { gPauseHook.store(hook, std::memory_order_release); }
void myTAVSetDisposePollLimit(UInt32 polls) { gDisposePollLimit.store(polls); }
void myTAVSetDetachHook(int (*detach)(pthread_t)) { gDetachHook.store(detach); }

void* myARGB32AlignFrameThread(void* arg) {
  if (arg == nullptr) return nullptr;
  return workerLoop(static_cast<AlignThreadObject*>(arg), runARGB32Job);
}

void* myRGB48AlignFrameThread(void* arg) {
  if (arg == nullptr) return nullptr;
  return workerLoop(static_cast<AlignThreadObject*>(arg), runRGB48Job);
}

OSStatus mySetUpAlignThreadObject(AlignThreadObject* p, UInt32 argb32Flag) {
  if (p == nullptr) return -108;
  atomicRef(p->mNeedsFrame).store(1);
  atomicRef(p->mDoneFrame).store(0);
  p->mThreadValid = 0;
  atomicRef(p->mSFThreadIsSleeping).store(0);
  atomicRef(p->mAlive).store(0);
  atomicRef(p->mRunning).store(0);
  int err = pthread_mutex_init(&p->mMutex, nullptr);
  int made = 0;  // 1 mutex, 2 + condition, 3 + attributes
  if (err == 0) {
    made = 1;
    err = pthread_cond_init(&p->mCond, nullptr);
  }
  if (err == 0) {
    made = 2;
    err = pthread_attr_init(&p->mAttr);
  }
  if (err == 0) {
    made = 3;
    // Running and alive before the thread exists: a disposal that comes before
    // the worker's first instruction still waits for it.
    atomicRef(p->mRunning).store(1);
    atomicRef(p->mAlive).store(1);
    // A thread of the pool serves the record until its disposal, as a
    // detached thread of its own would; a run makes several workers for every
    // movie, and a new thread a worker costs more than a short movie's frames.
    err = SkyloomStartPooledThread(argb32Flag != 0 ? myARGB32AlignFrameThread : myRGB48AlignFrameThread, p,
                                   &p->mThread, nullptr);
    if (err != 0) {
      atomicRef(p->mRunning).store(0);
      atomicRef(p->mAlive).store(0);
    }
  }
  if (err == 0) {
    p->mThreadValid = 1;
    int (*detach)(pthread_t) = gDetachHook.load();
    err = detach != nullptr ? detach(p->mThread) : 0;
    if (err != 0) {
      // The worker already runs on the record: stop it and wait for it to
      // leave the record before its mutex and condition go.
      stopWorker(p);
      while (atomicRef(p->mRunning).load(std::memory_order_acquire) != 0) usleep(25);
      p->mThreadValid = 0;
    }
  }
  if (err != 0) {
    std::fprintf(stderr, "myAllocateAlignThread pthread_detach failed Err = 0x%x %d%s\n", unsigned(err), err,
                 SkyloomErrnoReasonSuffix(err).c_str());
    if (made >= 3) pthread_attr_destroy(&p->mAttr);
    if (made >= 2) pthread_cond_destroy(&p->mCond);
    if (made >= 1) pthread_mutex_destroy(&p->mMutex);
    return err;
  }
  return 0;
}

void myDisposeAlignThreadObject(AlignThreadObject* p) {
  if (p == nullptr) return;
  if (p->mThreadValid != 0) {
    stopWorker(p);
    const UInt32 limit = gDisposePollLimit.load();
    // A worker told to stop leaves within microseconds: short looks first,
    // so that disposing of several workers does not take a millisecond each.
    for (UInt32 i = 0; i < 40 && atomicRef(p->mRunning).load(std::memory_order_acquire) != 0; ++i) usleep(25);
    for (UInt32 i = 0; i < limit && atomicRef(p->mRunning).load(std::memory_order_acquire) != 0; ++i)
      usleep(1000);
    if (atomicRef(p->mRunning).load(std::memory_order_acquire) != 0) {
      // The worker still uses the record, its mutex and condition: keep them
      // all rather than free them under it.
      std::fprintf(stderr, "myDisposeAlignThreadObject worker still running after %u polls: record kept\n",
                   unsigned(limit));
      return;
    }
    destroySync(p);
    p->mThread = pthread_t{};
    p->mThreadValid = 0;
  }
  UInt8** buffers[] = {&p->temp32x32Ptr, &p->tempTwo32x32Ptr, &p->mColorFrame,
                       &p->mWorkFrame,   &p->mTempFrame,      &p->mMonoFrame};
  for (UInt8** b : buffers) {
    std::free(*b);
    *b = nullptr;
  }
  std::free(p);
}
