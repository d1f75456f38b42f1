// The processor time the calling thread has used, in seconds. The side-by-side
// benchmarks time their rows and their anchors with it: on a machine shared
// with other work a pinned thread is often put aside for a while, and wall
// time would count that against whichever of the two was running.
#pragma once
#include <time.h>

inline double benchThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
