// The reader record's thread: start and stop, the ring readers and the
// posters of the align workers, 16-bit and 8-bit; the 8-bit ones also in a
// cooperative form for a movie toolbox that can't move a movie to another
// thread.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "media/MovieReading.h"
#include "pixel/FrameNoise.h"
#include "pixel/MonoConversions.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Threads.h"
#include "platform/kernels/LowLevel.h"
#include "stacking/ReaderRecord.h"
#include "stacking/SharpnessList.h"
#include "tav/AlignThreadObject.h"
#include "utilities/ErrorReasons.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::atomicRef;

using Entry = void* (*)(void*);

std::atomic<MyReaderPauseHook> gPauseHook{nullptr};
std::atomic<int> gCreateFailure{0};
// Kinds 2 and 3: the 8-bit thread bodies (a test may put others in).
std::atomic<Entry> gPosixEntries[4] = {nullptr, nullptr, my8BitGetMovieFrameSharpnessThread,
                                       myMultiThread8BitGetMovieFrameProcessingThread};
std::atomic<Entry> gCooperativeEntries[4] = {nullptr, nullptr, my8BitGetMovieFrameSharpnessNP,
                                             myMulitThread8BitGetMovieFrameProcessingNP};

constexpr UInt32 kStopPolls = 10000;       // 1 ms apart
constexpr UInt32 kInFlightPolls = 10000;   // 1 ms apart, a worker
constexpr UInt32 kCooperativeStopPolls = 1000;
constexpr useconds_t kReferencePoll = 100;  // the poster's wait for the reference job
constexpr useconds_t kEndPoll = 100;        // the poster's look for the pass's end

inline void pausePoint(MAMF* r, MyReaderPausePoint where, UInt32 arg) {
  if (MyReaderPauseHook hook = gPauseHook.load(std::memory_order_acquire)) hook(r, where, arg);
}

bool isRawBayer(const MAMF* r) {
  return r->mSampleDesc != nullptr && *r->mSampleDesc != nullptr &&
         (**r->mSampleDesc).cType == FOUR_CHAR_CODE("BGGR");
}

// What a thread body writes on standard error when it can't get the movie,
// and the name its still-processing line gives.
struct ThreadNames {
  const char* enterFailed;   // null: nothing written
  const char* attachFailed;
  const char* body;
};
constexpr ThreadNames kReaderNames{nullptr, nullptr, nullptr};
constexpr ThreadNames kPoster16Names{
    "myMultiThread16BitGetMovieFrameProcessingThread EnterMoviesOnThread failed\n",
    " myMultiThread16BitGetMovieFrameProcessingThread Attach Thread failed\n",
    "myMultiThread16BitGetMovieFrameProcessingThread"};
constexpr ThreadNames kPoster8Names{
    "myMultiThread8BitGetMovieFrameProcessingThread EnterMoviesOnThread failed\n",
    "myMultiThread8BitGetMovieFrameProcessingThread AttachMovieToCurrentThread failed\n",
    "myMultiThread8BitGetMovieFrameProcessingThread"};

// QuickTime on the thread and the movie attached to it.
OSErr enterThread(MAMF* r, const ThreadNames& names) {
  OSErr err = EnterMoviesOnThread(0);
  if (err != noErr) {
    if (names.enterFailed != nullptr) std::fputs(names.enterFailed, stderr);
    return err;
  }
  err = AttachMovieToCurrentThread(r->mMovie);
  if (err != noErr) {
    if (names.attachFailed != nullptr) std::fputs(names.attachFailed, stderr);
    ExitMoviesOnThread();
  }
  return err;
}

void leaveThread(MAMF* r) {
  DetachMovieFromCurrentThread(r->mMovie);
  ExitMoviesOnThread();
}

// The thread could not start: the starter wakes, takes the error and joins.
void reportStartFailure(MAMF* r, OSErr err) {
  pthread_mutex_lock(&r->mMutex);
  r->mError.store(err != noErr ? err : -1);
  r->mStartFailed = 1;
  pthread_mutex_unlock(&r->mMutex);
  pthread_cond_broadcast(&r->mCond);
}

// Sleeps on mCond unless a stop came first or `stillWaiting` no longer
// holds. mSleeping rises before the test, under mMutex: a hand-back made
// under mMutex (the ring's), or one whose maker then sees mSleeping and
// broadcasts under mMutex, is never missed. Other wake-ups sent just before
// the wait are not lost for long: the timed wait looks again.
template <typename Test>
void sleepOnCond(MAMF* r, Test stillWaiting) {
  pthread_mutex_lock(&r->mMutex);
  if (r->mRun.load() != 0) {
    r->mSleeping.store(1);
    if (stillWaiting()) {
      pausePoint(r, kMyReaderPauseSleeping, 0);
      // The 10 ms limit counts from the wait itself.
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 10 * 1000 * 1000;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        until.tv_sec += 1;
      }
      const int waited = pthread_cond_timedwait(&r->mCond, &r->mMutex, &until);
      pausePoint(r, kMyReaderPauseWoken, waited == ETIMEDOUT ? 1 : 0);
    }
    r->mSleeping.store(0);
  }
  pthread_mutex_unlock(&r->mMutex);
}

// The media time of the sample the movie shows one unit past movieTime,
// through the track's edits.
TimeValue mediaTimeOf(Media media, TimeValue movieTime) {
  return TrackTimeToMediaTime(movieTime + 1, GetMediaTrack(media));
}

bool workerIdle(AlignThreadObject* w) {
  return atomicRef(w->mNeedsFrame).load(std::memory_order_acquire) != 0 &&
         atomicRef(w->mDoneFrame).load(std::memory_order_acquire) == 0;
}

// Decodes the frame at movieTime into the worker: the raw samples into its
// colour frame for a raw Bayer movie (the worker demosaics them), else RGB48
// into its work frame.
OSErr decodeForWorker(MAMF* r, Media media, bool raw, AlignThreadObject* w, TimeValue movieTime, bool* locked) {
  PixMapHandle pm = r->mGWorld != nullptr ? GetGWorldPixMap(r->mGWorld) : nullptr;
  *locked = pm == nullptr || LockPixels(pm);
  if (!*locked) return noErr;
  UInt8* target = raw ? w->mColorFrame : w->mWorkFrame;
  OSErr err = myGet16BitMediaSampleInRGB48Buff(media, r->mSampleData, reinterpret_cast<UInt16*>(target), r->mWidth,
                                               r->mHeight, mediaTimeOf(media, movieTime), r->mGWorld, r->mSampleDesc,
                                               CodecQ(r->mQuality), raw ? 1 : 0);
  if (pm != nullptr) UnlockPixels(pm);
  return err;
}

// Hands the decoded frame to worker j under its mutex; nothing repeats a
// worker's wake-up, so the signal can't be lost.
// The 16-bit poster also reports a worker that was not waiting for it.
void postJob(MAMF* r, AlignThreadObject* w, UInt32 j, bool reportNotSleeping) {
  pthread_mutex_lock(&w->mMutex);
  if (atomicRef(w->mNeedsFrame).load() != 0) atomicRef(w->mNeedsFrame).fetch_sub(1, std::memory_order_acq_rel);
  pausePoint(r, kMyReaderPausePosted, j);
  if (atomicRef(w->mSFThreadIsSleeping).load() != 0) {
    int err = pthread_cond_signal(&w->mCond);
    if (err != 0) {
      std::fprintf(stderr, "pTAVTSPtr thread : %d -  pthread_cond_signal err %d%s\n", int(j), err,
                   myErrorReasonSuffix(err).c_str());
      err = pthread_cond_broadcast(&w->mCond);
      if (err != 0)
        std::fprintf(stderr, "pTAVTSPtr thread : %d - pthread_cond_broadcast err %d%s\n", int(j), err,
                     myErrorReasonSuffix(err).c_str());
    }
  } else if (reportNotSleeping) {
    std::fprintf(stderr, "Thread NOT Sleeping  state mSFThreadIsSleeping = %d mNeedsFrame %d mDoneFrame %d \n", 0,
                 int(atomicRef(w->mNeedsFrame).load()), int(atomicRef(w->mDoneFrame).load()));
  }
  pthread_mutex_unlock(&w->mMutex);
}

// Every worker back to its state before a pass, once a job still in flight
// has finished (bounded).
void resetWorkers(MAMF* r, const ThreadNames& names) {
  for (UInt32 j = 0; j < r->mWorkerCount && j < kMyMaxAlignWorkers; ++j) {
    AlignThreadObject* w = r->mWorkers[j];
    if (w == nullptr) continue;
    if (atomicRef(w->mSFThreadIsSleeping).load() == 0 && atomicRef(w->mDoneFrame).load() == 0 &&
        atomicRef(w->mNeedsFrame).load() == 0) {
      pausePoint(r, kMyReaderPauseJobInFlight, j);
      for (UInt32 i = 0; i < kInFlightPolls && atomicRef(w->mDoneFrame).load(std::memory_order_acquire) == 0; ++i)
        usleep(1000);
      std::fprintf(stderr, "2 %s thread# %d was still processing\n", names.body, int(j));
    }
    // Under the worker's mutex, so that the worker's next job sees it all.
    pthread_mutex_lock(&w->mMutex);
    atomicRef(w->mNeedsFrame).store(1);
    atomicRef(w->mDoneFrame).store(0);
    w->mIsReference = 1;
    w->mNoResult = 1;
    w->mManualX = w->mManualY = 0;
    w->mOffsetX = w->mOffsetY = 0.0f;
    w->mRefX = w->mRefY = -2.0f;
    pthread_mutex_unlock(&w->mMutex);
  }
}

void destroySync(MAMF* r) {
  pthread_attr_destroy(&r->mAttr);
  pthread_cond_destroy(&r->mCond);
  pthread_mutex_destroy(&r->mMutex);
}

Entry posixEntry(SInt32 kind) {
  switch (kind) {
    case 0:
      return my16BitGetMovieFrameSharpnessThread;
    case 1:
      return myMultiThread16BitGetMovieFrameProcessingThread;
    case 2:
    case 3:
      return gPosixEntries[kind].load();
    default:
      return nullptr;
  }
}

}  // namespace

void myReaderPausePoint(MAMF* r, MyReaderPausePoint where, UInt32 arg) { pausePoint(r, where, arg); }

void myReaderSetPauseHook(MyReaderPauseHook hook) { gPauseHook.store(hook, std::memory_order_release); }
void myReaderFailNextThreadCreation(int code) { gCreateFailure.store(code); }

void mySetAlignThreadEntries(SInt32 kind, Entry posix, Entry cooperative) {
  if (kind != 2 && kind != 3) return;
  gPosixEntries[kind].store(posix != nullptr ? posix
                                              : kind == 2 ? my8BitGetMovieFrameSharpnessThread
                                                          : myMultiThread8BitGetMovieFrameProcessingThread);
  gCooperativeEntries[kind].store(cooperative != nullptr ? cooperative
                                                         : kind == 2 ? my8BitGetMovieFrameSharpnessNP
                                                                     : myMulitThread8BitGetMovieFrameProcessingNP);
}

OSStatus myAllocateAlignThread(MAMF* r, void (*meanwhile)(void*), void* arg) {
  // Run once, at the latest on the way out.
  struct Meanwhile {
    void (*work)(void*);
    void* arg;
    void run() {
      if (work != nullptr) std::exchange(work, nullptr)(arg);
    }
    ~Meanwhile() { run(); }
  } caller{meanwhile, arg};
  if (r == nullptr) return paramErr;
  r->mCurrentSlot.store(kMyNoSlot);
  r->mReadSlot.store(kMyNoSlot);
  r->mLastSlot.store(kMyNoSlot);
  r->mWriteSlot.store(0);
  r->mFilled.store(0);
  r->mError.store(0);
  r->mHasThread = 0;
  r->mThreadUPP = nullptr;
  r->mEndOfMovie.store(0);
  r->mPostedAll.store(0);
  r->mSleeping.store(0);
  r->mRun.store(0);
  r->mRunning.store(0);
  r->mStartFailed = 0;
  r->mUsesPthreads = 0;

  SInt32 version = 0;
  if (Gestalt(FOUR_CHAR_CODE("qtim"), &version) == noErr && UInt32(version) > 0x0603FFFFu &&
      DetachMovieFromCurrentThread(r->mMovie) == noErr)
    r->mUsesPthreads = 1;

  if (r->mUsesPthreads == 0) {
    Entry entry = (r->mKind == 2 || r->mKind == 3) ? gCooperativeEntries[r->mKind].load() : nullptr;
    if (entry == nullptr) return memFullErr;
    // The run's side of the ring and its wake-ups of the poster take the
    // record's mutex whatever the thread's form, so it exists here too.
    if (pthread_mutex_init(&r->mMutex, nullptr) != 0) return memFullErr;
    if (pthread_cond_init(&r->mCond, nullptr) != 0) {
      pthread_mutex_destroy(&r->mMutex);
      return memFullErr;
    }
    // The thread first runs at the caller's next yield: it counts as running
    // from now on, so that a stop before that yield still waits for it (and
    // it then ends at once) instead of leaving it to run on a freed record.
    r->mRun.store(1);
    r->mRunning.store(1);
    r->mThreadUPP = entry;
    ThreadID made = 0;
    OSErr err = NewThread(kCooperativeThread, entry, r, 0, kCreateIfNeeded, nullptr, &made);
    r->mError.store(err);
    caller.run();
    if (err != noErr) {
      r->mThreadUPP = nullptr;
      r->mRun.store(0);
      r->mRunning.store(0);
      pthread_cond_destroy(&r->mCond);
      pthread_mutex_destroy(&r->mMutex);
    }
    return err;
  }

  Entry entry = posixEntry(r->mKind);
  if (entry == nullptr) {
    AttachMovieToCurrentThread(r->mMovie);
    return memFullErr;
  }
  int err = pthread_mutex_init(&r->mMutex, nullptr);
  if (err != 0) {
    AttachMovieToCurrentThread(r->mMovie);
    return err;
  }
  err = pthread_cond_init(&r->mCond, nullptr);
  if (err != 0) {
    pthread_mutex_destroy(&r->mMutex);
    AttachMovieToCurrentThread(r->mMovie);
    return err;
  }
  err = pthread_attr_init(&r->mAttr);
  if (err != 0) {
    pthread_cond_destroy(&r->mCond);
    pthread_mutex_destroy(&r->mMutex);
    AttachMovieToCurrentThread(r->mMovie);
    return err;
  }
  err = gCreateFailure.exchange(0);
  r->mPooledRun.finished = 0;
  if (err == 0) err = SkyloomStartPooledThread(entry, r, &r->mThread, &r->mPooledRun);
  if (err != 0) {
    AttachMovieToCurrentThread(r->mMovie);
    std::fprintf(stderr, "myAllocateAlignThread pthread_create failed Err = 0x%x %d%s\n", unsigned(err), err,
                 myErrorReasonSuffix(err).c_str());
    destroySync(r);
    return err;
  }
  r->mHasThread = 1;
  caller.run();
  // The poster holds mMutex until the reference is made and handed round, a
  // millisecond or less from now: looked for without sleeping first, as a
  // thread woken from the mutex comes back a quarter of a millisecond late.
  SkyloomBriefSpin reference(std::chrono::milliseconds(3));
  while (r->mRun.load(std::memory_order_acquire) == 0 && r->mError.load() == 0 && reference.giveWay()) {
  }
  pthread_mutex_lock(&r->mMutex);
  while (r->mRun.load() == 0 && r->mStartFailed == 0) pthread_cond_wait(&r->mCond, &r->mMutex);
  const bool failed = r->mStartFailed != 0;
  pthread_mutex_unlock(&r->mMutex);
  if (!failed) return noErr;
  // The thread ends on its own after a failed start; only then are its
  // synchronisation objects destroyed.
  err = r->mError.load();
  SkyloomWaitPooledRun(&r->mPooledRun);
  r->mHasThread = 0;
  AttachMovieToCurrentThread(r->mMovie);
  std::fprintf(stderr, "myAllocateAlignThread pthread_detach failed Err = 0x%x %d%s\n", unsigned(err), err,
               myErrorReasonSuffix(err).c_str());
  destroySync(r);
  return err;
}

void myDeallocateAlignThread(MAMF* r) {
  if (r == nullptr) return;
  if (r->mUsesPthreads != 0 && r->mHasThread != 0) {
    // Lowered under the mutex, so that a thread about to wait sees it.
    pthread_mutex_lock(&r->mMutex);
    if (r->mRun.load() != 0) r->mRun.store(0);
    pthread_mutex_unlock(&r->mMutex);
    pthread_cond_broadcast(&r->mCond);
    pausePoint(r, kMyReaderPauseStopping, 0);
    // A thread told to stop leaves within a pause of its own: looks without
    // sleeping first, then the 1 ms polls.
    SkyloomBriefSpin leaving(std::chrono::milliseconds(1));
    while (r->mRunning.load(std::memory_order_acquire) != 0 && leaving.giveWay()) {
    }
    for (UInt32 i = 0; i < kStopPolls && r->mRunning.load(std::memory_order_acquire) != 0; ++i) usleep(1000);
    // The thread's own waits are bounded, so this ends: the worker records
    // are never disposed of under a poster still waiting for a job.
    SkyloomWaitPooledRun(&r->mPooledRun);
    r->mReadSlot.store(kMyNoSlot);
    destroySync(r);
    r->mThreadUPP = nullptr;
    r->mHasThread = 0;
    AttachMovieToCurrentThread(r->mMovie);
  } else if (r->mUsesPthreads == 0 && r->mThreadUPP != nullptr) {
    if (r->mRun.load() != 0) r->mRun.store(0);
    for (UInt32 i = 0; i < kCooperativeStopPolls && r->mRunning.load() != 0; ++i) {
      YieldToAnyThread();
      usleep(10000);
    }
    r->mReadSlot.store(kMyNoSlot);
    r->mHasThread = 0;
    DisposeThreadEntryUPP(r->mThreadUPP);
    r->mThreadUPP = nullptr;
    pthread_cond_destroy(&r->mCond);
    pthread_mutex_destroy(&r->mMutex);
  }
}

void myAlignReaderSlotMeasured(MAMF* r) {
  pthread_mutex_lock(&r->mMutex);
  const SInt32 filled = r->mFilled.fetch_sub(1, std::memory_order_acq_rel) - 1;
  const SInt32 current = r->mCurrentSlot.load();
  if (filled == 0 || current == r->mLastSlot.load()) {
    r->mReadSlot.store(kMyNoSlot);
    r->mCurrentSlot.store(kMyNoSlot);
  } else {
    r->mReadSlot.store((current + 1) % 3);
  }
  pthread_mutex_unlock(&r->mMutex);
}

namespace {

// The slot just written goes to the run: the indices move on, mFilled rises
// and, only after the slot is published, the end is raised (a run that saw
// the end with an empty ring would otherwise finish without the last frame).
void publishSlot(MAMF* r, SInt32 write, SInt32 next, bool atEnd, bool posix) {
  pausePoint(r, kMyReaderPauseSlotDecoded, UInt32(write));
  if (posix) pthread_mutex_lock(&r->mMutex);
  r->mLastSlot.store(write);
  r->mWriteSlot.store(next);
  if (r->mReadSlot.load() == kMyNoSlot) {
    r->mCurrentSlot.store(write);
    r->mReadSlot.store(write);
  }
  r->mFilled.fetch_add(1, std::memory_order_release);
  if (atEnd) r->mEndOfMovie.store(1);
  if (posix) {
    pthread_mutex_unlock(&r->mMutex);
    // A run waiting for a frame takes it at once.
    pthread_cond_broadcast(&r->mCond);
  }
}

// The movie time of the frame after the one at t, or the duration at the end.
TimeValue nextFrameTime(MAMF* r, TimeValue t, TimeValue duration) {
  const OSType eyes = VisualMediaCharacteristic;
  TimeValue next = 0;
  GetMovieNextInterestingTime(r->mMovie, nextTimeStep, 1, &eyes, t + 1, fixed1, &next, nullptr);
  return next > 0 ? next : duration;
}

bool ringBusy(MAMF* r, SInt32 next) {
  return next == r->mCurrentSlot.load() || r->mEndOfMovie.load() != 0 ||
         r->mFilled.load(std::memory_order_acquire) > 2;
}

// The 8-bit readers: the movie draws the frame at t + 1 into the record's
// 32-bit picture, whose ARGB32 pixels become the slot's Mono8 image (blurred
// through the scratch frame when asked). The drawing's error, or 0.
OSErr drawMono8Slot(MAMF* r, TimeValue t, SInt32 write) {
  SetMovieTimeValue(r->mMovie, t + 1);
  const OSErr err = UpdateMovie(r->mMovie);
  MoviesTask(r->mMovie, 0);
  PixMapHandle pm = r->mGWorld != nullptr ? GetGWorldPixMap(r->mGWorld) : nullptr;
  if (pm == nullptr) return err;
  if (!LockPixels(pm)) {
    std::fprintf(stderr, "Thread LockPixels failed\n");
    return err;
  }
  UInt8* mono = r->mGausBlur != 0 ? r->mFrameBuffer : r->mMonoSlot[write];
  const auto* argb = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
  const UInt32 argbRowBytes = UInt32(GetPixRowBytes(pm));
  myARGBuffertoMonoRGB8Ptr(argb, mono, r->mWidth, r->mHeight, argbRowBytes, r->mMonoRowBytes, r->mChannel);
  UnlockPixels(pm);
  if (r->mGausBlur != 0)
    my3by3GaussianBlurMono8(r->mFrameBuffer, r->mMonoSlot[write], r->mWidth, r->mHeight, r->mMonoRowBytes);
  return err;
}

// The ring's producer: fill(slot, t) puts the frame at movie time t into
// the slot (its error, or 0), slot after slot, until mRun drops. The POSIX
// form raises mRunning and mRun under mMutex (releasing the starter) and
// sleeps on mCond while the ring is busy; the cooperative form yields
// instead, yields once more before each frame, and ends itself after the
// last frame.
template <typename Fill>
void runRingReader(MAMF* r, bool cooperative, Fill fill) {
  const TimeValue duration = GetMovieDuration(r->mMovie);
  if (!cooperative) {
    pthread_mutex_lock(&r->mMutex);
    r->mRunning.store(1);
    r->mRun.store(1);
    pthread_mutex_unlock(&r->mMutex);
    pthread_cond_broadcast(&r->mCond);
  }
  // From the first frame the movie's edits show.
  TimeValue t = myGetMovieFirstFrameTime(r->mMovie);
  while (r->mRun.load() != 0) {
    const SInt32 write = r->mWriteSlot.load();
    const SInt32 next = (write + 1) % 3;
    if (ringBusy(r, next)) {
      if (cooperative)
        YieldToAnyThread();
      else
        sleepOnCond(r, [&] { return ringBusy(r, next); });
      continue;
    }
    if (cooperative) {
      YieldToAnyThread();
      // The run may have stopped this thread, or taken a slot, meanwhile.
      if (r->mRun.load() == 0 || ringBusy(r, next)) continue;
    }
    // The run measured this slot's Mono8 image last, on its own core.
    if (!cooperative && r->mMonoSlot[write] != nullptr)
      myReleaseCacheLines(r->mMonoSlot[write], size_t(r->mMonoRowBytes) * r->mHeight);
    // A nonzero result only: a cancel the run wrote stays.
    const OSErr err = fill(write, t);
    if (err != noErr) r->mError.store(err);
    r->mSlotTime[write] = SInt32(t);
    t = nextFrameTime(r, t, duration);
    const bool atEnd = r->mError.load() != 0 || t >= duration;
    publishSlot(r, write, next, atEnd, !cooperative);
    if (cooperative && atEnd) r->mRun.store(0);
  }
}

// What became of a list entry offered to a worker.
enum class Offer { kRead, kSkipped, kNoMore };

// One stacking pass of a poster: worker 0 measures the sharpest frame as the
// reference, its results go to every other worker, then every entry at or
// above the cut-off goes to an idle worker, in list order. `read` puts the
// frame of a list entry into a worker: read(worker, frame time, &skipped)
// gives 0 or the error, and sets skipped when the frame is left out.
//
// The POSIX form holds mMutex until the reference is handed round (the
// starter waits for mRun under it) and sleeps on mCond while every worker is
// busy; the cooperative form gives way with YieldToAnyThread instead.
template <typename Read>
void runPoster(MAMF* r, bool cooperative, bool reportNotSleeping, Read read) {
  const UInt32 workerCount = r->mWorkerCount < kMyMaxAlignWorkers ? r->mWorkerCount : kMyMaxAlignWorkers;
  AlignThreadObject* w0 = workerCount != 0 ? r->mWorkers[0] : nullptr;
  OSErr err = noErr;
  UInt32 k = 1;  // the next list entry after the reference
  // List entry k into worker w: kRead with its movie time in *time, kSkipped
  // when it is left out, kNoMore when nothing further is posted (the sorted
  // list falls below the cut-off here, or the read failed with *failed).
  auto offer = [&](AlignThreadObject* w, SInt32* time, OSErr* failed) {
    NoiseStruct entry;
    myGetNoiseStruct(r->mSharpnessList, k, &entry);
    if (!(double(entry.mValue) >= r->mCutOff)) {
      k = r->mFrameCount;
      return Offer::kNoMore;
    }
    bool skipped = false;
    const OSErr e = read(w, TimeValue(entry.mFrameTime), &skipped);
    if (skipped) {
      ++k;
      return Offer::kSkipped;
    }
    if (e != noErr) {
      *failed = e;
      return Offer::kNoMore;
    }
    *time = SInt32(entry.mFrameTime);
    ++k;
    return Offer::kRead;
  };

  if (!cooperative) pthread_mutex_lock(&r->mMutex);
  r->mRunning.store(1);
  r->mSleeping.store(0);
  if (w0 == nullptr || r->mFrameCount == 0) {
    err = paramErr;
  } else {
    pthread_mutex_lock(&w0->mMutex);
    w0->mRefX = -2.0f;
    w0->mIsReference = 1;
    w0->mNoResult = 1;
    const UInt32 align = w0->mPixelAlign;
    w0->mHorzBlockValid =
        (align == 1 || align == 3 || align == 4 || align == 5) && w0->temp32x32Ptr != nullptr ? 1 : 0;
    w0->mVertBlockValid = (align == 2 || align == 3 || align == 4) && w0->tempTwo32x32Ptr != nullptr ? 1 : 0;
    pthread_mutex_unlock(&w0->mMutex);

    NoiseStruct entry;
    myGetNoiseStruct(r->mSharpnessList, 0, &entry);
    bool skipped = false;
    err = read(w0, TimeValue(entry.mFrameTime), &skipped);
    if (skipped && err == noErr) err = -1;
    // Only a frame that was read is posted: the worker never runs on a stale one.
    r->mWorkerFrameTime[0] = SInt32(entry.mFrameTime);
    if (err == noErr) postJob(r, w0, 0, reportNotSleeping);
  }
  bool readAhead[kMyMaxAlignWorkers] = {};
  OSErr readAheadErr = noErr;
  if (err == noErr) {
    // While worker 0 aligns the reference, the first frames are decoded into
    // the other workers, as the first round after it would give them out,
    // and posted at once: each worker cleans its frame and measures it, then
    // waits for the reference's measures, which the poster hands round as
    // soon as they are made. The rest go out as they are read.
    for (UInt32 j = 1; j < workerCount && k < r->mFrameCount; ++j) {
      if (atomicRef(w0->mDoneFrame).load(std::memory_order_acquire) != 0) break;
      AlignThreadObject* w = r->mWorkers[j];
      if (w == nullptr || !workerIdle(w)) continue;
      SInt32 time = 0;
      const Offer o = offer(w, &time, &readAheadErr);
      if (o == Offer::kNoMore) break;
      if (o == Offer::kRead) {
        r->mWorkerFrameTime[j] = time;
        readAhead[j] = true;
        pthread_mutex_lock(&w->mMutex);
        atomicRef(w->mRefX).store(kMyReferencePending, std::memory_order_relaxed);
        w->mIsReference = 0;
        pthread_mutex_unlock(&w->mMutex);
        postJob(r, w, j, reportNotSleeping);
      }
    }
    // The reference's alignment takes a millisecond or so, and the whole
    // pass waits for it: looked at without sleeping at first, then every
    // 0.1 ms, not every 5.
    SkyloomBriefSpin reference(std::chrono::milliseconds(3));
    while (atomicRef(w0->mDoneFrame).load(std::memory_order_acquire) == 0) {
      if (cooperative) {
        usleep(kReferencePoll);
        YieldToAnyThread();
      } else if (!reference.giveWay()) {
        usleep(kReferencePoll);
      }
    }
    pausePoint(r, kMyReaderPauseReferenceDone, 0);
    r->mRefPosX = w0->mOffsetX;
    r->mRefPosY = w0->mOffsetY;
    w0->mOffsetX = w0->mOffsetY = 0.0f;
    const size_t blockBytes = size_t(w0->mBlockSize) * w0->mBlockSize * 1024;
    for (UInt32 j = 1; j < workerCount; ++j) {
      AlignThreadObject* w = r->mWorkers[j];
      if (w == nullptr) continue;
      pthread_mutex_lock(&w->mMutex);
      // A reference job that ended before it measured anything leaves no
      // position, as one that found none.
      atomicRef(w->mRefX).store(w0->mRefX == kMyReferencePending ? -1.0f : w0->mRefX, std::memory_order_release);
      w->mRefY = w0->mRefY;
      // The reference's brightness, which the block compare of every frame
      // evens out against when the brightness is adjusted.
      w->mRefMedian = w0->mRefMedian;
      w->mManualX = w0->mManualX;
      w->mManualY = w0->mManualY;
      w->mHorzBlockDX = w0->mHorzBlockDX;
      w->mHorzBlockDY = w0->mHorzBlockDY;
      w->mVertBlockDX = w0->mVertBlockDX;
      w->mVertBlockDY = w0->mVertBlockDY;
      w->mHorzBlockValid = w0->mHorzBlockValid;
      w->mVertBlockValid = w0->mVertBlockValid;
      // A worker whose job is under way was told it is no reference before
      // the post, and its job owns mNoResult.
      if (!readAhead[j]) {
        w->mIsReference = 0;
        w->mNoResult = 0;
      }
      if (w0->mHorzBlockValid != 0 && w->temp32x32Ptr != nullptr && w0->temp32x32Ptr != nullptr)
        std::memcpy(w->temp32x32Ptr, w0->temp32x32Ptr, blockBytes);
      if (w0->mVertBlockValid != 0 && w->tempTwo32x32Ptr != nullptr && w0->tempTwo32x32Ptr != nullptr)
        std::memcpy(w->tempTwo32x32Ptr, w0->tempTwo32x32Ptr, blockBytes);
      if (readAhead[j]) pthread_cond_broadcast(&w->mCond);
      pthread_mutex_unlock(&w->mMutex);
    }
    // The collector takes the reference frame itself, at (0, 0).
    w0->mIsReference = 0;
    SInt32 none = noErr;
    if (readAheadErr != noErr) r->mError.compare_exchange_strong(none, readAheadErr);
    if (!cooperative) r->mRun.store(1);
  } else {
    r->mError.store(err);
    if (!cooperative) r->mStartFailed = 1;
  }
  if (!cooperative) {
    pthread_mutex_unlock(&r->mMutex);
    pthread_cond_broadcast(&r->mCond);
  }

  // The last jobs of the pass, once nothing is left to post.
  std::optional<SkyloomBriefSpin> lastJobs;
  while (r->mRun.load() != 0) {
    if (cooperative) YieldToAnyThread();
    if (k < r->mFrameCount && r->mError.load() == 0) {
      bool found = false;
      for (UInt32 j = 0; j < workerCount && k < r->mFrameCount; ++j) {
        AlignThreadObject* w = r->mWorkers[j];
        if (w == nullptr || !workerIdle(w)) continue;
        found = true;
        SInt32 time = 0;
        OSErr failed = noErr;
        const Offer o = offer(w, &time, &failed);
        if (o == Offer::kSkipped) continue;
        if (o == Offer::kNoMore) {
          if (failed != noErr) r->mError.store(failed);
          break;
        }
        r->mWorkerFrameTime[j] = time;
        postJob(r, w, j, reportNotSleeping);
      }
      if (!found && r->mEndOfMovie.load() == 0) {
        if (cooperative) {
          usleep(5000);
          YieldToAnyThread();
        } else {
          // Asleep only while no worker is idle, looked at after mSleeping rose.
          sleepOnCond(r, [&] {
            for (UInt32 j = 0; j < workerCount; ++j)
              if (AlignThreadObject* w = r->mWorkers[j];
                  w != nullptr && atomicRef(w->mNeedsFrame).load() != 0 && atomicRef(w->mDoneFrame).load() == 0)
                return false;
            return true;
          });
        }
      }
    } else {
      pausePoint(r, kMyReaderPauseNothingToPost, 0);
      bool allWaiting = true;
      for (UInt32 j = 0; j < workerCount && allWaiting; ++j) {
        AlignThreadObject* w = r->mWorkers[j];
        if (w == nullptr) continue;
        allWaiting = workerIdle(w) && atomicRef(w->mSFThreadIsSleeping).load() != 0;
      }
      if (allWaiting) r->mEndOfMovie.store(1);
      if (!lastJobs) {
        lastJobs.emplace(std::chrono::milliseconds(5));
        r->mPostedAll.store(1, std::memory_order_release);
      }
      // The last jobs end, and then the stop comes, within a pass's fixed
      // cost: looked at without sleeping at first, then every 0.1 ms.
      if (!cooperative && !lastJobs->giveWay()) usleep(kEndPoll);
    }
  }
}

// The 8-bit posters' read: the frame drawn as ARGB32 into the worker's work
// frame, or for a raw Bayer movie its raw samples (with the pattern trailer)
// into the worker's colour frame, which the worker demosaics itself. The
// sample reader takes the movie time and finds the raw sample through the
// track's edits.
struct Read8Bit {
  MAMF* r;
  Media raw;
  Handle sample;
  OSErr operator()(AlignThreadObject* w, TimeValue frameTime, bool* skipped) const {
    *skipped = false;
    UInt8* target = raw != nullptr ? w->mColorFrame : w->mWorkFrame;
    return myGet8BitMediaSampleInARGB32Buffer(r->mMovie, raw, sample, target, r->mWidth, r->mHeight, frameTime + 1,
                                              r->mGWorld, raw != nullptr ? 1 : 0);
  }
};

}  // namespace

void* my16BitGetMovieFrameSharpnessThread(void* arg) {
  MAMF* r = static_cast<MAMF*>(arg);
  const OSErr started = enterThread(r, kReaderNames);
  if (started != noErr) {
    reportStartFailure(r, started);
    return nullptr;
  }
  Media media = myGetMovie16BitVideoMedia(r->mMovie, 0);
  PixMapHandle pm = r->mGWorld != nullptr ? GetGWorldPixMap(r->mGWorld) : nullptr;
  runRingReader(r, false, [&](SInt32 write, TimeValue t) -> OSErr {
    if (pm != nullptr && !LockPixels(pm)) {
      std::fprintf(stderr, "Thread LockPixels failed\n");
      return noErr;
    }
    // The frame into its RGB48 slot and, in the same pass, its Mono8 image
    // (into the scratch frame when it is blurred after).
    UInt8* mono = r->mGausBlur != 0 ? r->mFrameBuffer : r->mMonoSlot[write];
    const OSErr err = myGet16BitMediaSampleInRGB48AndMono8(
        media, r->mSampleData, r->mRGBSlot[write], r->mWidth, r->mHeight, mediaTimeOf(media, t), r->mGWorld,
        r->mSampleDesc, CodecQ(r->mQuality), mono, r->mMonoRowBytes, r->mChannel);
    if (pm != nullptr) UnlockPixels(pm);
    if (r->mGausBlur != 0)
      my3by3GaussianBlurMono8(r->mFrameBuffer, r->mMonoSlot[write], r->mWidth, r->mHeight, r->mMonoRowBytes);
    return err;
  });
  leaveThread(r);
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}

void* myMultiThread16BitGetMovieFrameProcessingThread(void* arg) {
  MAMF* r = static_cast<MAMF*>(arg);
  r->mEndOfMovie.store(0);
  const bool raw = isRawBayer(r);
  OSErr err = enterThread(r, kPoster16Names);
  if (err != noErr) {
    resetWorkers(r, kPoster16Names);
    reportStartFailure(r, err);
    return nullptr;
  }
  Media media = myGetMovie16BitVideoMedia(r->mMovie, 0);
  runPoster(r, false, true, [&](AlignThreadObject* w, TimeValue frameTime, bool* skipped) {
    bool locked = false;
    const OSErr decoded = decodeForWorker(r, media, raw, w, frameTime, &locked);
    *skipped = !locked;  // a failed pixel lock leaves the frame out
    return decoded;
  });
  leaveThread(r);
  resetWorkers(r, kPoster16Names);
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}

void* my8BitGetMovieFrameSharpnessThread(void* arg) {
  MAMF* r = static_cast<MAMF*>(arg);
  const OSErr err = enterThread(r, kReaderNames);
  if (err != noErr) {
    reportStartFailure(r, err);
    return nullptr;
  }
  runRingReader(r, false, [r](SInt32 write, TimeValue t) { return drawMono8Slot(r, t, write); });
  leaveThread(r);
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}

void* my8BitGetMovieFrameSharpnessNP(void* arg) {
  MAMF* r = static_cast<MAMF*>(arg);
  // mRun and mRunning were raised by the starter.
  r->mError.store(0);
  r->mEndOfMovie.store(0);
  runRingReader(r, true, [r](SInt32 write, TimeValue t) { return drawMono8Slot(r, t, write); });
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}

void* myMultiThread8BitGetMovieFrameProcessingThread(void* arg) {
  MAMF* r = static_cast<MAMF*>(arg);
  r->mEndOfMovie.store(0);
  const OSErr err = enterThread(r, kPoster8Names);
  if (err != noErr) {
    resetWorkers(r, kPoster8Names);
    reportStartFailure(r, err);
    return nullptr;
  }
  Handle sample = NewHandle(0);
  runPoster(r, false, false, Read8Bit{r, myGetMovieBayer8BitVideoMedia(r->mMovie), sample});
  leaveThread(r);
  if (sample != nullptr) DisposeHandle(sample);
  resetWorkers(r, kPoster8Names);
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}

void* myMulitThread8BitGetMovieFrameProcessingNP(void* arg) {
  std::fputs("myMulitThread8BitGetMovieFrameProcessingNP-------------------------- START\n", stderr);
  MAMF* r = static_cast<MAMF*>(arg);
  r->mEndOfMovie.store(0);
  Handle sample = NewHandle(0);
  runPoster(r, true, false, Read8Bit{r, myGetMovieBayer8BitVideoMedia(r->mMovie), sample});
  if (sample != nullptr) DisposeHandle(sample);
  resetWorkers(r, kPoster8Names);
  std::fputs("myMulitThread8BitGetMovieFrameProcessingNP-------------------------- END\n", stderr);
  r->mRunning.store(0, std::memory_order_release);
  return nullptr;
}
