#include "stacking/SharpnessWorkers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "media/MovieReading.h"
#include "pixel/FrameNoise.h"
#include "pixel/MonoConversions.h"
#include "pixel/StarProfile.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "platform/coreservices/PooledThreads.h"
#include "platform/coreservices/Threads.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "stacking/MovieStackingRun.h"
#include "utilities/Controls.h"

namespace {

constexpr UInt32 kMaxWorkers = 16;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// What one worker reads and measures with; made and freed on the worker's
// own thread.
struct Worker {
  Movie movie = nullptr;
  Handle dataRef = nullptr;
  Media media = nullptr;  // 16-bit
  ImageDescriptionHandle desc = nullptr;
  Handle sample = nullptr;
  GWorldPtr gworld = nullptr;  // 'b48r' for raw Bayer 16-bit, ARGB32 for 8-bit, else none
  UInt16* rgb48 = nullptr;     // 16-bit
  UInt8* mono = nullptr;
  UInt8* blur = nullptr;  // the Mono8 image before blurring (mGausBlur)
  size_t monoBytes = 0;   // of mono and blur, cleared on the worker's own thread

  // On the thread that made it, which its movie belongs to.
  void release() {
    if (movie != nullptr) DisposeMovie(movie);
    if (dataRef != nullptr) DisposeHandle(dataRef);
    if (desc != nullptr) DisposeHandle(reinterpret_cast<Handle>(desc));
    if (sample != nullptr) DisposeHandle(sample);
    if (gworld != nullptr) DisposeGWorld(gworld);
    for (void* p : {static_cast<void*>(rgb48), static_cast<void*>(mono), static_cast<void*>(blur)})
      if (p != nullptr) DisposePtr(static_cast<Ptr>(p));
    *this = Worker{};
  }
};

// The worker's own movie, buffers and picture for the record's movie: false
// when any could not be had.
bool setUp(Worker& w, const MAMF* r, const char* path) {
  FSRef file;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &file, nullptr) != noErr) return false;
  OSType type = 0;
  if (QTNewDataReferenceFromFSRef(&file, 0, &w.dataRef, &type) != noErr || w.dataRef == nullptr) return false;
  if (NewMovieFromDataRef(&w.movie, 0, nullptr, w.dataRef, type) != noErr || w.movie == nullptr) return false;
  w.monoBytes = size_t(r->mMonoRowBytes) * r->mHeight + 64;
  w.mono = reinterpret_cast<UInt8*>(NewPtr(Size(w.monoBytes)));
  if (w.mono == nullptr) return false;
  if (r->mGausBlur != 0 && (w.blur = reinterpret_cast<UInt8*>(NewPtr(Size(w.monoBytes)))) == nullptr) return false;
  Rect bounds{0, 0, SInt16(r->mHeight), SInt16(r->mWidth)};
  if (r->mKind == 2) {
    if (NewGWorld(&w.gworld, 32, &bounds, nullptr, nullptr, 0) != noErr || w.gworld == nullptr) return false;
    SetMovieGWorld(w.movie, w.gworld, nullptr);
    mySetBayerMediaQuality(w.movie, CodecQ(r->mQuality));
    SetMovieActive(w.movie, true);
    return true;
  }
  w.media = myGetMovie16BitVideoMedia(w.movie, 0);
  if (w.media == nullptr) return false;
  Handle desc = NewHandle(86);
  if (desc == nullptr) return false;
  w.desc = reinterpret_cast<ImageDescriptionHandle>(desc);
  GetMediaSampleDescription(w.media, 1, desc);
  if (GetMoviesError() != noErr || GetHandleSize(desc) < Size(sizeof(ImageDescription))) return false;
  w.sample = NewHandle(0);
  if (w.sample == nullptr) return false;
  w.rgb48 = reinterpret_cast<UInt16*>(NewPtr(Size(size_t(6) * r->mWidth * r->mHeight + 64)));
  if (w.rgb48 == nullptr) return false;
  if ((**w.desc).cType == FOUR_CHAR_CODE("BGGR") &&
      (QTNewGWorld(&w.gworld, k48RGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr || w.gworld == nullptr))
    return false;
  return true;
}

// The frame at movie time t as the ring reader makes it: the Mono8 image of
// the decoded frame through the record's channel, blurred when asked, in
// w.mono. Only the Mono8 image is measured, so a grey 16-bit frame goes
// straight from its samples to it without the RGB48 frame between. The
// decoding's error, or 0.
OSErr readMono8(Worker& w, const MAMF* r, TimeValue t) {
  UInt8* mono = r->mGausBlur != 0 ? w.blur : w.mono;
  OSErr err = noErr;
  PixMapHandle pm = w.gworld != nullptr ? GetGWorldPixMap(w.gworld) : nullptr;
  if (pm != nullptr && !LockPixels(pm)) {
    std::fprintf(stderr, "Thread LockPixels failed\n");
    return noErr;
  }
  if (r->mKind == 2) {
    SetMovieTimeValue(w.movie, t + 1);
    err = UpdateMovie(w.movie);
    MoviesTask(w.movie, 0);
    if (pm != nullptr)
      myARGBuffertoMonoRGB8Ptr(reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm)), mono, r->mWidth, r->mHeight,
                               UInt32(GetPixRowBytes(pm)), r->mMonoRowBytes, r->mChannel);
  } else {
    err = myGet16BitMediaSampleInRGB48AndMono8(w.media, w.sample, w.rgb48, r->mWidth, r->mHeight,
                                               TrackTimeToMediaTime(t + 1, GetMediaTrack(w.media)), w.gworld, w.desc,
                                               CodecQ(r->mQuality), mono, r->mMonoRowBytes, r->mChannel, true);
  }
  if (pm != nullptr) UnlockPixels(pm);
  if (r->mGausBlur != 0) my3by3GaussianBlurMono8(w.blur, w.mono, r->mWidth, r->mHeight, r->mMonoRowBytes);
  return err;
}

// The figure of the Mono8 image, as the run measures a slot of the ring.
double measure(const UInt8* mono, const MAMF* r, const UInt32 region[4], UInt32 sampling, bool levels,
               UInt8 eightBit, UInt8 altivec, UInt8 prefetch) {
  UInt32 level = 0;
  if (levels) {
    UInt32 histogram[256];
    myGetFrequencyMono8(mono, histogram, r->mWidth, r->mHeight, r->mMonoRowBytes);
    level = mySharpnessNoiseLevel(myCalcMono8MedianVal(histogram, 0.3), eightBit);
  }
  double figure = 0.0;  // a region too small to measure gives 0
  mySIMDNxNCalculateSparseFrameNoise(mono, nullptr, region[0], region[1], region[2], region[3], r->mMonoRowBytes,
                                     level, sampling, prefetch, altivec, &figure);
  return figure;
}

// What the workers share: the frames, taken in runs of consecutive frames
// (a movie whose frames depend on the ones before decodes each run from its
// key frame once), and what became of each.
struct Shared {
  Shared(const std::vector<SInt32>& t, std::vector<double>& f) : times(t), figures(f), errors(t.size(), noErr) {}
  const std::vector<SInt32>& times;
  std::vector<double>& figures;
  UInt32 run = 1;
  std::atomic<size_t> next{0};                // first frame of the next run to take
  std::atomic<size_t> firstFailed{kNone};     // earliest frame that could not be read
  std::vector<OSErr> errors;                  // by frame, written by the frame's worker
  std::atomic<bool> stop{false};              // the user cancelled, or a worker could not start
  std::atomic<OSErr> threadError{noErr};      // a worker's thread could not use movies
  std::atomic<UInt32> measured{0};
  std::mutex mutex;
  std::condition_variable finished;
  UInt32 running = 0;  // workers still at work, under mutex
  // Every worker makes its movie and buffers on its own thread, side by
  // side, and measures as soon as its own are made; when one could not make
  // them, the pass stops and the ring reads the movie instead. Under mutex.
  bool setUpFailed = false;
};

void showCount(WindowRef window, UInt32 count) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", int(count));
  myChangeControlTxt(window, FOUR_CHAR_CODE("fram"), 0, text);
}

// The run's own thread in the pass: it measures beside the workers, then
// waits for their last frames, and all the while it answers a cancel and
// shows the count.
struct OwnShare {
  StackAlignJob* job;
  WindowRef progress;
  UInt32 shown = 0;
  std::chrono::steady_clock::time_point gaveWay = std::chrono::steady_clock::now();

  // Stops the pass when the user has cancelled, and shows the count every
  // five frames.
  void note(Shared& s) {
    if (job->mCancel != 0) s.stop.store(true);
    const UInt32 measured = s.measured.load();
    if (progress != nullptr && measured >= shown + 5) {
      shown = measured;
      showCount(progress, measured + 1);
    }
  }
  // Between two of its own frames the run's thread also gives way to the
  // main loop about every millisecond.
  void between(Shared& s) {
    note(s);
    const auto now = std::chrono::steady_clock::now();
    if (now - gaveWay >= std::chrono::milliseconds(1)) {
      YieldToAnyThread();
      gaveWay = now;
    }
  }
};

// Takes runs of frames until none is left, a read failed before them, or the
// pass stops, and measures each. `own`: the run's own share, else null.
void measureFrames(Worker& w, MAMF* r, Shared& s, const UInt32 region[4], UInt32 sampling, bool levels,
                   UInt8 eightBit, UInt8 altivec, UInt8 prefetch, OwnShare* own = nullptr) {
  // Side by side on the workers rather than one after another on the run.
  std::memset(w.mono, 0, w.monoBytes);
  if (w.blur != nullptr) std::memset(w.blur, 0, w.monoBytes);
  const size_t frames = s.times.size();
  for (;;) {
    const size_t begin = s.next.fetch_add(s.run);
    if (begin >= frames) break;
    const size_t end = std::min(frames, begin + s.run);
    for (size_t i = begin; i < end; ++i) {
      // Frames after one that failed are not read, as the ring stops there.
      if (s.stop.load() || i > s.firstFailed.load()) break;
      const OSErr err = readMono8(w, r, TimeValue(s.times[i]));
      myReaderPausePoint(r, kMyReaderPauseSlotDecoded, UInt32(i));
      s.figures[i] = measure(w.mono, r, region, sampling, levels, eightBit, altivec, prefetch);
      if (err != noErr) {
        s.errors[i] = err;
        size_t seen = s.firstFailed.load();
        while (i < seen && !s.firstFailed.compare_exchange_weak(seen, i)) {
        }
      }
      s.measured.fetch_add(1);
      if (own != nullptr) own->between(s);
    }
    if (s.stop.load() || begin > s.firstFailed.load()) break;
  }
}

void work(Worker& w, MAMF* r, Shared& s, const char* path, const UInt32 region[4], UInt32 sampling, bool levels,
          UInt8 eightBit, UInt8 altivec, UInt8 prefetch) {
  // The worker's movie is opened on its own thread, as the ring reader's is
  // used on the reader's.
  const OSErr entered = EnterMoviesOnThread(0);
  if (entered != noErr) {
    OSErr none = noErr;
    s.threadError.compare_exchange_strong(none, entered);
    s.stop.store(true);
  }
  const bool made = entered == noErr && setUp(w, r, path);
  if (!made) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setUpFailed = true;
    s.stop.store(true);
  } else if (!s.stop.load()) {
    measureFrames(w, r, s, region, sampling, levels, eightBit, altivec, prefetch);
  }
  w.release();
  if (entered == noErr) ExitMoviesOnThread();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.running == 0) s.finished.notify_all();
}

// What a worker's thread is handed, and the mark of its end.
struct WorkerStart {
  Worker* w;
  MAMF* r;
  Shared* s;
  const char* path;
  const UInt32* region;
  UInt32 sampling;
  bool levels;
  UInt8 eightBit, altivec, prefetch;
  SkyloomPooledRun run;
};

void* workBody(void* arg) {
  auto* a = static_cast<WorkerStart*>(arg);
  work(*a->w, a->r, *a->s, a->path, a->region, a->sampling, a->levels, a->eightBit, a->altivec, a->prefetch);
  return nullptr;
}

}  // namespace

UInt32 mySharpnessPassWorkers() {
  SInt32 cpus = 0, version = 0;
  cpu_set_t cores;
  if (Gestalt(FOUR_CHAR_CODE("cpus"), &cpus) != noErr || sched_getaffinity(0, sizeof cores, &cores) != 0) return 0;
  if (Gestalt(FOUR_CHAR_CODE("qtim"), &version) != noErr || UInt32(version) <= 0x0603FFFFu) return 0;
  const SInt32 usable = std::min<SInt32>(cpus, CPU_COUNT(&cores));
  if (usable < 2) return 0;
  return std::min<UInt32>(UInt32(usable), kMaxWorkers);
}

UInt32 mySharpnessFrameTimes(const MAMF* r, SInt32** out) {
  *out = nullptr;
  const TimeValue duration = GetMovieDuration(r->mMovie);
  const OSType eyes = VisualMediaCharacteristic;
  std::vector<SInt32> times;
  // From the first frame the movie's edits show.
  TimeValue t = myGetMovieFirstFrameTime(r->mMovie);
  try {
    for (;;) {
      times.push_back(SInt32(t));
      TimeValue next = 0;
      GetMovieNextInterestingTime(r->mMovie, nextTimeStep, 1, &eyes, t + 1, fixed1, &next, nullptr);
      t = next > 0 ? next : duration;
      if (t >= duration) break;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *out = reinterpret_cast<SInt32*>(NewPtr(Size(times.size() * sizeof(SInt32))));
  if (*out == nullptr) return 0;
  std::copy(times.begin(), times.end(), *out);
  return UInt32(times.size());
}

OSStatus myMeasureMovieSharpnessOnWorkers(StackAlignJob* job, MAMF* r, const UInt32 region[4], UInt32 sampling,
                                          UInt8 altivec, UInt8 prefetch, UInt8 eightBit, UInt32 workerCount,
                                          SharpnessList* list, UInt32* counter, bool* ran,
                                          bool (*meanwhile)(void*), void* arg) {
  *ran = false;
  const char* path = SkyloomMoviePath(r->mMovie);
  if (path == nullptr || *path == '\0' || workerCount == 0) return noErr;
  // The frame times first: a frame's place in the movie is where its figure
  // is filed.
  SInt32* timeList = nullptr;
  const UInt32 frames = mySharpnessFrameTimes(r, &timeList);
  if (frames == 0) return noErr;
  std::vector<SInt32> times(timeList, timeList + frames);
  DisposePtr(reinterpret_cast<Ptr>(timeList));
  workerCount = std::min<UInt32>({workerCount, frames, kMaxWorkers});
  Worker workers[kMaxWorkers];

  // A cancel pressed before the workers start stops the pass here.
  YieldToAnyThread();
  if (job->mCancel != 0) {
    *ran = true;
    return noErr;
  }

  std::vector<double> figures(frames, 0.0);
  Shared s(times, figures);
  // Runs small enough that every worker gets several.
  s.run = std::clamp<UInt32>(frames / (8 * workerCount), 1, 16);
  const bool levels = job->METHOD != 1;
  // The run's own thread measures too, beside workerCount - 1 threads of the
  // process's pool: a new thread a worker, for every movie, costs more than a
  // short movie's frames, and a thread more than there are processors would
  // wait for one while the others measure.
  WorkerStart starts[kMaxWorkers];
  s.running = workerCount - 1;
  for (UInt32 j = 1; j < workerCount; ++j) {
    starts[j] = WorkerStart{&workers[j], r, &s, path, region, sampling, levels, eightBit, altivec, prefetch, {}};
    if (SkyloomStartPooledThread(workBody, &starts[j], nullptr, &starts[j].run) != 0) {
      // Those started stop at once; the ring reads the movie instead.
      s.stop.store(true);
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running -= workerCount - j;
        s.setUpFailed = true;
      }
      for (UInt32 k = 1; k < j; ++k) SkyloomWaitPooledRun(&starts[k].run);
      return noErr;
    }
  }
  *ran = true;
  if (meanwhile != nullptr && !meanwhile(arg)) s.stop.store(true);

  OwnShare own{job, job->mProgressWindow};
  if (!s.stop.load()) {
    if (setUp(workers[0], r, path)) {
      measureFrames(workers[0], r, s, region, sampling, levels, eightBit, altivec, prefetch, &own);
    } else {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.setUpFailed = true;
      s.stop.store(true);
    }
  }
  workers[0].release();

  // The run shows the count and gives way to the main thread until every
  // worker has ended. Once every frame is taken, the pass ends with the
  // workers' last runs: looked for without sleeping for a while.
  std::optional<SkyloomBriefSpin> lastRuns;
  for (bool done = false; !done;) {
    if (!lastRuns && s.next.load() >= frames) lastRuns.emplace(std::chrono::milliseconds(5));
    if (lastRuns && lastRuns->giveWay()) {
      std::lock_guard<std::mutex> lock(s.mutex);
      done = s.running == 0;
    } else {
      std::unique_lock<std::mutex> lock(s.mutex);
      done = s.finished.wait_for(lock, std::chrono::milliseconds(2), [&] { return s.running == 0; });
    }
    own.note(s);
    if (!done) YieldToAnyThread();
  }
  for (UInt32 j = 1; j < workerCount; ++j) SkyloomWaitPooledRun(&starts[j].run);

  if (s.threadError.load() != noErr) return s.threadError.load();
  // A worker that could not make its movie or buffers: the ring reads the
  // movie instead.
  if (s.setUpFailed) {
    *ran = false;
    return noErr;
  }
  // Filed in time order up to the first frame that failed, as the ring does.
  const size_t failed = s.firstFailed.load();
  const size_t filed = failed == kNone ? frames : failed + 1;
  OSStatus err = failed == kNone ? OSStatus(noErr) : OSStatus(s.errors[failed]);
  UInt32 c = 1;
  if (!s.stop.load()) {
    for (size_t i = 0; i < filed; ++i, ++c) {
      const UInt32 before = myCountNoiseStruct(*list);
      myAddNoiseStruct(list, UInt32(times[i]), figures[i]);
      if (myCountNoiseStruct(*list) != before + 1) {
        if (err == noErr) err = memFullErr;
        break;
      }
    }
  }
  if (counter != nullptr) *counter = c;
  return err;
}
