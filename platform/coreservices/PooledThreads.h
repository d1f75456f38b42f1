// POSIX threads kept for the next piece of work. A thread's creation and end
// (a clone, a stack mapped and given back, the kernel's bookkeeping) cost
// about a millisecond of processor time each on a virtual machine, and a
// stacking run starts some sixteen threads for every movie: a short movie
// paid more for its threads than for its frames. A body handed over here runs
// on a parked thread of the process's pool, or on a new one that joins the
// pool when the body returns; at most kSkyloomMaxParkedThreads wait there,
// any more end. A thread parked for kSkyloomPooledThreadIdleSeconds without
// work ends too, so that what its bodies kept on it (the frame-sized scratch
// buffers of the decoders, one a thread) goes some time after a run instead
// of staying with the process. A thread whose body has returned looks out
// for its next one for a moment before it sleeps: work comes in bursts, and
// an awake thread takes a body at once where a sleeping one is woken late.
//
// A body runs as on a detached thread of its own: nothing else runs on its
// thread until it returns, and the thread touches nothing of the caller's
// after that. Every thread of the pool has the default attributes.
#pragma once
#include <pthread.h>

constexpr unsigned kSkyloomMaxParkedThreads = 64;
constexpr unsigned kSkyloomPooledThreadIdleSeconds = 30;

// Tells a waiter that a body has returned: the caller's, cleared before the
// start (zero bytes are a cleared one) and kept until the wait has ended.
struct SkyloomPooledRun {
  int finished;
};

// Runs body(arg) on a pooled thread; *thread (may be null) gets that
// thread's id. `run` (may be null) is marked when the body has returned, for
// SkyloomWaitPooledRun. 0, or the code pthread_create gave when no parked
// thread was free and none could be made (the body then never runs).
int SkyloomStartPooledThread(void* (*body)(void*), void* arg, pthread_t* thread, SkyloomPooledRun* run);

// Waits until the body started with `run` has returned, as pthread_join waits
// for a thread's end.
void SkyloomWaitPooledRun(SkyloomPooledRun* run);

// True once the body started with `run` has returned, so that
// SkyloomWaitPooledRun would not wait: the caller can go on with other work
// meanwhile and look again later.
bool SkyloomPooledRunFinished(SkyloomPooledRun* run);

// Wakes up to `count` parked threads that sleep, without work, ahead of
// bodies that are about to come: each looks out for one for a moment, as a
// thread whose body has just returned does, then sleeps again. The caller
// wakes one of them, and they wake the rest.
void SkyloomRousePooledThreads(unsigned count);

// Threads woken by SkyloomRousePooledThreads so far (tests).
unsigned long SkyloomRousedPooledThreads();

// Threads of the pool parked now, and those of them asleep (tests).
unsigned SkyloomParkedThreadCount();
unsigned SkyloomSleepingParkedThreadCount();
// How long a thread that parks from now on waits for work before it ends, in
// milliseconds; 0 restores kSkyloomPooledThreadIdleSeconds (tests).
void SkyloomSetPooledThreadIdleLimit(unsigned milliseconds);
