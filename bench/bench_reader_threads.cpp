// The stacking run's frame-reader threads on a 1,000-frame 640 x 480 'b16g'
// movie (600 MB, so frames come from memory, not from the cache, as in a run
// over a real movie). Items per second are frames per second.
// Floors (one core each side): the sharpness reader (decode and Mono8
// conversion into the ring, drained at once) 1,500 frames/s; the poster
// (decode and post to idle workers that finish at once) 1,500 frames/s; the
// whole sharpness pass (reader, histogram, 30 % level, noise figure, append)
// 1,000 frames/s with Gestalt('cpus') 8.
//
// Each benchmark reports its rate as the counter frames/s and fails (an
// error) when it is below its floor.
//
// The consumers here wait as the run's do, blocked until the thread under
// test signals, so that on a shared core the figure is the thread's own work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/AlignAndStack.h"
#include "stacking/ReaderRecord.h"
#include "stacking/SharpnessList.h"
#include "tav/AlignThreadObject.h"
#include "tests/support/Movie16Fixture.h"
#include "utilities/SharedFields.h"

namespace {

constexpr UInt32 kWidth = 640, kHeight = 480, kFrames = 1000;

using skyloom_shared::atomicRef;

// Sample (x, y) of frame k: its high byte tells the frame.
UInt16 sampleOf(UInt32 k, UInt32 x, UInt32 y) { return UInt16(((k + x) & 0xFF) << 8 | (y & 0xFF)); }

// The movie every benchmark reads, written once into a folder removed at exit.
struct SharedMovie {
  std::filesystem::path dir;
  SharedMovie() {
    char tmpl[] = "/tmp/skyloom-bench-reader-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    WriteTest16BitMovie(dir / "m.mov", Test16BitFormat::kGrey16, kWidth, kHeight, kFrames, sampleOf);
  }
  ~SharedMovie() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Movie openSharedMovie() {
  static SharedMovie shared;
  if (shared.dir.empty()) return nullptr;
  const std::string name = (shared.dir / "m.mov").string();
  Handle ref = nullptr;
  if (PtrToHand(name.c_str(), &ref, long(name.size() + 1)) != noErr) return nullptr;
  Movie m = nullptr;
  NewMovieFromDataRef(&m, 0, nullptr, ref, AliasDataHandlerSubType);
  DisposeHandle(ref);
  return m;
}

// Waits on `cond` under `mutex` for up to `ms` milliseconds.
void timedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, long ms) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += ms * 1000 * 1000;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    until.tv_sec += 1;
  }
  pthread_cond_timedwait(cond, mutex, &until);
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rate of `frames` in `seconds` as the counter frames/s; below `floor`
// frames a second the benchmark fails, unless it failed already.
void checkFloor(benchmark::State& state, double frames, double seconds, double floor) {
  const double fps = seconds > 0 ? frames / seconds : 0;
  state.counters["frames/s"] = fps;
  if (!state.error_occurred() && frames > 0 && fps < floor)
    state.SkipWithError(("below " + std::to_string(int(floor)) + " frames a second: " + std::to_string(fps)).c_str());
}

// A reader record over the shared movie, filled as the run fills it.
struct ReaderSetUp {
  Movie movie = nullptr;
  MAMF r{};
  std::vector<void*> buffers;

  bool open(SInt32 kind) {
    movie = openSharedMovie();
    if (movie == nullptr) return false;
    Media media = myGetMovie16BitVideoMedia(movie, 0);
    if (media == nullptr) return false;
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, desc);
    r.mSampleDesc = reinterpret_cast<ImageDescriptionHandle>(desc);
    Rect b{0, 0, SInt16(kHeight), SInt16(kWidth)};
    if (QTNewGWorld(&r.mGWorld, k48RGBPixelFormat, &b, nullptr, nullptr, 0) != noErr) return false;
    r.mMovie = movie;
    r.mSampleData = NewHandle(0);
    r.mQuality = codecLosslessQuality;
    r.mScale = 1;
    r.mChannel = 3;
    r.mWidth = r.mScaledWidth = kWidth;
    r.mHeight = r.mScaledHeight = kHeight;
    r.mMonoRowBytes = r.mScaledMonoRowBytes = (kWidth + 15) & ~15u;
    r.mKind = kind;
    for (int s = 0; s < 3; ++s) {
      r.mRGBSlot[s] = static_cast<UInt16*>(buffer(size_t(kWidth) * kHeight * 6 + 64));
      r.mMonoSlot[s] = static_cast<UInt8*>(buffer(size_t(r.mMonoRowBytes) * kHeight + 64));
    }
    r.mFrameBuffer = static_cast<UInt8*>(buffer(size_t(r.mMonoRowBytes) * kHeight + 64));
    return true;
  }
  void* buffer(size_t bytes) {
    void* b = std::calloc(1, bytes);
    buffers.push_back(b);
    return b;
  }
  ~ReaderSetUp() {
    for (void* b : buffers) std::free(b);
    if (r.mGWorld) DisposeGWorld(r.mGWorld);
    if (r.mSampleData) DisposeHandle(r.mSampleData);
    if (r.mSampleDesc) DisposeHandle(reinterpret_cast<Handle>(r.mSampleDesc));
    if (r.mSharpnessList) DisposeHandle(r.mSharpnessList);
    if (movie) DisposeMovie(movie);
  }
};

void BM_SharpnessReader(benchmark::State& state) {
  ReaderSetUp s;
  if (!s.open(0)) {
    state.SkipWithError("movie set-up failed");
    return;
  }
  MAMF* r = &s.r;
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (myAllocateAlignThread(r) != noErr) {
      state.SkipWithError("reader start failed");
      break;
    }
    // The consumer hands every slot straight back, and with the ring empty
    // sleeps until the reader publishes a slot or the end (it broadcasts
    // both, after raising them under mMutex).
    UInt32 taken = 0;
    for (;;) {
      const SInt32 read = r->mReadSlot.load();
      if (read != kMyNoSlot && r->mFilled.load(std::memory_order_acquire) != 0) {
        r->mCurrentSlot.store(read);
        // A grey frame's Mono8 bytes are its samples' high bytes.
        if (r->mMonoSlot[read][kWidth / 2] != UInt8(sampleOf(taken, kWidth / 2, 0) >> 8) ||
            r->mSlotTime[read] != SInt32(20 * taken))
          state.SkipWithError("wrong frame in the ring");
        ++taken;
        myAlignReaderSlotMeasured(r);
        if (r->mSleeping.load() != 0) pthread_cond_broadcast(&r->mCond);
        continue;
      }
      if (r->mEndOfMovie.load() != 0 && r->mReadSlot.load() == kMyNoSlot) break;
      pthread_mutex_lock(&r->mMutex);
      while (r->mFilled.load(std::memory_order_acquire) == 0 && r->mEndOfMovie.load() == 0)
        timedWait(&r->mCond, &r->mMutex, 100);
      pthread_mutex_unlock(&r->mMutex);
    }
    myDeallocateAlignThread(r);
    seconds += secondsSince(start);
    if (taken != kFrames || r->mError.load() != 0) state.SkipWithError("the reader missed frames");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  checkFloor(state, double(state.iterations()) * kFrames, seconds, 1500);
}
BENCHMARK(BM_SharpnessReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// Workers that take a job and finish it at once, and tell the collector.
struct InstantWorkers {
  std::vector<AlignThreadObject*> records;
  std::vector<pthread_t> threads;
  std::atomic<bool> quit{false};
  pthread_mutex_t doneMutex = PTHREAD_MUTEX_INITIALIZER;  // a job finished
  pthread_cond_t doneCond = PTHREAD_COND_INITIALIZER;
  struct Arg {
    InstantWorkers* set;
    AlignThreadObject* record;
  };
  std::vector<Arg> args;

  void start(UInt32 n) {
    for (UInt32 j = 0; j < n; ++j) {
      auto* p = static_cast<AlignThreadObject*>(std::calloc(1, sizeof(AlignThreadObject)));
      p->mNeedsFrame = 1;
      p->mIsReference = 1;
      p->mNoResult = 1;
      p->mRefX = p->mRefY = -2.0f;
      p->mWorkFrame = static_cast<UInt8*>(std::calloc(1, size_t(kWidth) * kHeight * 6 + 64));
      p->mColorFrame = static_cast<UInt8*>(std::calloc(1, size_t(kWidth) * kHeight * 6 + 64));
      pthread_mutex_init(&p->mMutex, nullptr);
      pthread_cond_init(&p->mCond, nullptr);
      records.push_back(p);
    }
    threads.resize(n);
    args.resize(n);
    for (UInt32 j = 0; j < n; ++j) {
      args[j] = {this, records[j]};
      pthread_create(&threads[j], nullptr, loop, &args[j]);
    }
  }
  void stop() {
    quit.store(true);
    for (AlignThreadObject* p : records) {
      pthread_mutex_lock(&p->mMutex);
      pthread_cond_broadcast(&p->mCond);
      pthread_mutex_unlock(&p->mMutex);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    for (AlignThreadObject* p : records) {
      pthread_mutex_destroy(&p->mMutex);
      pthread_cond_destroy(&p->mCond);
      std::free(p->mWorkFrame);
      std::free(p->mColorFrame);
      std::free(p);
    }
  }
  static void* loop(void* a) {
    InstantWorkers* set = static_cast<Arg*>(a)->set;
    AlignThreadObject* p = static_cast<Arg*>(a)->record;
    for (;;) {
      pthread_mutex_lock(&p->mMutex);
      while (!(atomicRef(p->mNeedsFrame).load() == 0 && atomicRef(p->mDoneFrame).load() == 0) && !set->quit.load()) {
        atomicRef(p->mSFThreadIsSleeping).store(1);
        pthread_cond_wait(&p->mCond, &p->mMutex);
        atomicRef(p->mSFThreadIsSleeping).store(0);
      }
      pthread_mutex_unlock(&p->mMutex);
      if (set->quit.load()) return nullptr;
      benchmark::DoNotOptimize(p->mWorkFrame[0]);
      pthread_mutex_lock(&set->doneMutex);
      atomicRef(p->mDoneFrame).fetch_add(1, std::memory_order_release);
      pthread_cond_broadcast(&set->doneCond);
      pthread_mutex_unlock(&set->doneMutex);
    }
  }
};

void BM_Poster(benchmark::State& state) {
  const UInt32 workerCount = UInt32(state.range(0));
  ReaderSetUp s;
  if (!s.open(1)) {
    state.SkipWithError("movie set-up failed");
    return;
  }
  MAMF* r = &s.r;
  for (UInt32 k = 0; k < kFrames; ++k) myAddNoiseStruct(&r->mSharpnessList, 20 * k, double(kFrames - k));
  mySortNoiseStruct(r->mSharpnessList);
  r->mFrameCount = kFrames;
  r->mCutOff = 0.0;
  InstantWorkers workers;
  workers.start(workerCount);
  r->mWorkerCount = workerCount;
  for (UInt32 j = 0; j < workerCount; ++j) r->mWorkers[j] = workers.records[j];
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (myAllocateAlignThread(r) != noErr) {
      state.SkipWithError("poster start failed");
      break;
    }
    // Collects every result as the run does, until the poster reports the
    // end; with nothing to collect it sleeps until a worker finishes (or 1 ms
    // passes, for the end, which the poster raises by polling).
    while (r->mEndOfMovie.load() == 0) {
      bool collected = false;
      for (UInt32 j = 0; j < workerCount; ++j) {
        AlignThreadObject* w = workers.records[j];
        if (atomicRef(w->mDoneFrame).load(std::memory_order_acquire) != 0 && w->mIsReference == 0) {
          atomicRef(w->mNeedsFrame).fetch_add(1);
          atomicRef(w->mDoneFrame).fetch_sub(1);
          collected = true;
        }
      }
      if (collected) {
        // Under mMutex: the poster, asleep or about to be, can't miss it.
        if (r->mSleeping.load() != 0) {
          pthread_mutex_lock(&r->mMutex);
          pthread_cond_broadcast(&r->mCond);
          pthread_mutex_unlock(&r->mMutex);
        }
        continue;
      }
      pthread_mutex_lock(&workers.doneMutex);
      bool any = false;
      for (UInt32 j = 0; j < workerCount && !any; ++j)
        any = atomicRef(workers.records[j]->mDoneFrame).load() != 0 && workers.records[j]->mIsReference == 0;
      if (!any && r->mEndOfMovie.load() == 0) timedWait(&workers.doneCond, &workers.doneMutex, 1);
      pthread_mutex_unlock(&workers.doneMutex);
    }
    myDeallocateAlignThread(r);
    seconds += secondsSince(start);
  }
  workers.stop();
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  checkFloor(state, double(state.iterations()) * kFrames, seconds, 1500);
}
BENCHMARK(BM_Poster)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SharpnessPass(benchmark::State& state) {
  SkyloomSetGestaltResponder([](OSType selector, SInt32* response) -> OSErr {
    if (selector != FOUR_CHAR_CODE("cpus")) return kGestaltFallThrough;
    *response = 8;
    return noErr;
  });
  ReaderSetUp s;
  if (!s.open(0)) {
    state.SkipWithError("movie set-up failed");
    return;
  }
  StackAlignJob job;
  myInitStackAlignJob(&job);
  std::vector<UInt8> scratch(size_t(12) * s.r.mMonoRowBytes * kHeight + 64);
  const UInt32 region[4] = {0, 0, kWidth, kHeight};
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    SharpnessList list = nullptr;
    if (myAllocateAlignThread(&s.r) != noErr) {
      state.SkipWithError("reader start failed");
      break;
    }
    const OSStatus err =
        myMeasureMovieSharpness(&job, &s.r, region, 1, scratch.data(), 1, 0, &list, nullptr);
    myDeallocateAlignThread(&s.r);
    seconds += secondsSince(start);
    if (err != noErr || myCountNoiseStruct(list) != kFrames) state.SkipWithError("pass failed");
    DisposeHandle(list);
  }
  SkyloomSetGestaltResponder(nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  checkFloor(state, double(state.iterations()) * kFrames, seconds, 1000);
}
BENCHMARK(BM_SharpnessPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
