// Test-only pause points of the align workers, so that lifecycle tests can
// hold a worker at a chosen step instead of relying on timing. Not part of the
// framework's exports; the product never sets them.
#pragma once
#include <pthread.h>

#include "platform/coreservices/MacTypes.h"

struct AlignThreadObject;

enum MyTAVPausePoint : UInt32 {
  kMyTAVPauseWorkerStart,  // the worker has started, before its first wait
  kMyTAVPauseJob,          // a job runs (the job itself calls it)
  kMyTAVPauseWorkerEnd,    // the worker leaves its loop, before it clears mRunning
};
using MyTAVPauseHook = void (*)(AlignThreadObject*, MyTAVPausePoint);

// null removes the hook.
void myTAVSetPauseHook(MyTAVPauseHook hook);
// The number of 1 ms polls disposal waits for a worker (10,000 normally),
// after a first millisecond of shorter looks.
void myTAVSetDisposePollLimit(UInt32 polls);
// Called in set-up with the worker's thread once the worker runs, where the
// thread was once detached: a nonzero result fails the set-up as a failed
// detach did. Null: nothing is called (the pool's threads need no detach).
void myTAVSetDetachHook(int (*detach)(pthread_t));
