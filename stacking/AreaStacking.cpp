// Area stacking of a ranked movie (16-bit or 8-bit) and the multiple-area
// composite.
#include "stacking/AreaStacking.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "media/RGB48Files.h"
#include "pixel/FrameSums.h"
#include "pixel/HotPixels.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/Files.h"
#include "stacking/AlignWorkerRecords.h"
#include "stacking/OutputFiles.h"
#include "utilities/Alerts.h"
#include "utilities/Controls.h"
#include "utilities/ErrorReasons.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::atomicRef;

std::atomic<MyAreaCollectHook> gCollectHook{nullptr};

constexpr const char* kNothingAligned = "Could not align any frames in this movie";

void logf(StackAlignJob* job, const char* format, auto... args) {
  if (job->POST == 0 || job->mLogFile == nullptr) return;
  if constexpr (sizeof...(args) == 0) {
    std::fputs(format, job->mLogFile);
  } else {
    std::fprintf(job->mLogFile, format, args...);
  }
}

// The idle wait of the collecting loop: long enough that the loop leaves the
// processors to the workers, short against a frame's alignment. The first
// round of frames comes back within a millisecond of the reference, and once
// the poster has nothing left to post the pass ends with the last frames
// out: at both ends of the pass the loop looks for them without sleeping for
// a while.
void idlePause(MAMF* r, bool firstRound, std::optional<SkyloomBriefSpin>* firstFrames,
               std::optional<SkyloomBriefSpin>* lastFrames) {
  if (firstRound) {
    if (!*firstFrames) firstFrames->emplace(std::chrono::milliseconds(3));
    if ((*firstFrames)->giveWay()) return;
  }
  if (r->mPostedAll.load(std::memory_order_acquire) != 0) {
    if (!*lastFrames) lastFrames->emplace(std::chrono::milliseconds(5));
    if ((*lastFrames)->giveWay()) return;
  }
  const timespec pause{0, 100 * 1000};
  nanosleep(&pause, nullptr);
}

// Wakes the poster after a hand-back. The poster decides to sleep and enters
// its wait while holding mMutex, so a wake-up made under mMutex either comes
// before that decision (which then sees the idle worker) or finds it waiting;
// one sent without the mutex could fall in between and be lost until the
// poster's timed wait ran out.
void wakePoster(MAMF* r) {
  pthread_mutex_lock(&r->mMutex);
  int err = 0;
  if (r->mSleeping.load() != 0) {
    err = pthread_cond_broadcast(&r->mCond);
    myReaderPausePoint(r, kMyReaderPauseWaking, 0);
  }
  pthread_mutex_unlock(&r->mMutex);
  if (err != 0)
    std::fprintf(stderr, "MultiProcesisng pMAMFPtr thread %d  pthread_cond_broadcast failed Err %d%s\n",
                 int(r->mWorkerCount), err, myErrorReasonSuffix(err).c_str());
}

// One blended sample: trunc(w x src + (1 - w) x dst) in single precision.
inline UInt16 blendSample(UInt16 src, UInt16 dst, float w, float rest) {
  const float v = w * float(src) + rest * float(dst);
  return UInt16(v);  // 0 <= v < 65536
}

void blendPixel(const UInt16* src, UInt16* dst, UInt32 samples, size_t at, float w, float rest) {
  for (UInt32 c = 0; c < samples; ++c) dst[at + c] = blendSample(src[at + c], dst[at + c], w, rest);
}

}  // namespace

float myCalculateMinimumDistanceToPoints(const PixelAreaEntry* points, UInt32 count, UInt32 index) {
  float best = 100000.0f;
  if (points == nullptr || count <= 1 || index >= count) return best;
  const float x = float(points[index].x), y = float(points[index].y);
  for (UInt32 j = 0; j < count; ++j) {
    if (j == index) continue;
    const float dx = float(points[j].x) - x;
    const float dy = float(points[j].y) - y;
    const float sum = dx * dx + dy * dy;
    const float d = std::sqrt(sum);
    if (d < best) best = d;
  }
  return best;
}

void myBlend16BitChunkInto16BitChunk(const UInt16* src, UInt16* dst, UInt8 isMono, UInt32 width, UInt32 height,
                                     UInt32 left, UInt32 top, UInt32 right, UInt32 bottom) {
  if (src == nullptr || dst == nullptr || left > right || top > bottom || right >= width || bottom >= height)
    return;
  const UInt32 samples = isMono != 0 ? 1 : 3;
  const size_t stride = size_t(width) * samples;
  auto at = [&](UInt32 x, UInt32 y) { return size_t(y) * stride + size_t(x) * samples; };

  for (UInt32 i = 1; i <= 16; ++i) {
    const UInt32 l = left + i - 1, t = top + i - 1;
    if (right < i - 1 || bottom < i - 1) return;
    const UInt32 r = right - (i - 1), b = bottom - (i - 1);
    // A rectangle narrower or lower than its rings ends at its centre.
    if (l > r || t > b) return;
    const float w = float(i) * 0.0625f;
    const float rest = 1.0f - w;
    if (l == r || t == b) {
      // A ring one pixel wide or high: every pixel of it once.
      for (UInt32 y = t; y <= b; ++y)
        for (UInt32 x = l; x <= r; ++x) blendPixel(src, dst, samples, at(x, y), w, rest);
      return;
    }
    for (UInt32 x = l + 1; x < r; ++x) blendPixel(src, dst, samples, at(x, t), w, rest);
    for (UInt32 y = t; y < b; ++y) {
      blendPixel(src, dst, samples, at(l, y), w, rest);
      blendPixel(src, dst, samples, at(r, y), w, rest);
    }
    for (UInt32 x = l; x <= r; ++x) blendPixel(src, dst, samples, at(x, b), w, rest);
  }
  // The inside, the new stack as it is.
  if (right - left < 32 || bottom - top < 32) return;
  const size_t rowSamples = size_t(right - left - 31) * samples;
  for (UInt32 y = top + 16; y <= bottom - 16; ++y)
    std::memcpy(dst + at(left + 16, y), src + at(left + 16, y), rowSamples * sizeof(UInt16));
}

UInt32 myMinimumFramesPerArea(UInt32 above, UInt32 limitPercent) {
  const float share = float(limitPercent) * 0.05f + 0.35f;
  const float m = float(above) * share;
  return UInt32(m);
}

void mySetAreaCollectHook(MyAreaCollectHook hook) { gCollectHook.store(hook); }

namespace {

// What every area pass of one movie shares.
struct AreaRun {
  MyMovieStackContext* c;
  StackAlignJob* job;
  MAMF* r;
  WindowRef progress;
  UInt32 W, H;
  UInt8 mono;
  UInt32 areaCount;
  bool composite;
  UInt8 compositeOnly;
  size_t sumBytes;
  size_t imageBytes;
  bool eightBit;
  // The samples' top: a stack of n frames divides by n x 255 or n x 65535.
  UInt32 inputMaximum;
  UInt32 workers;
  MySharedFrameSum* shared;  // c->sum, as the workers add into it
};

AreaRun areaRunOf(MyMovieStackContext* c, MySharedFrameSum* shared) {
  AreaRun run{};
  run.c = c;
  run.job = c->job;
  run.r = c->reader;
  run.progress = run.job->mProgressWindow;
  run.W = c->scaledWidth;
  run.H = c->scaledHeight;
  run.mono = c->mono;
  run.areaCount = std::min(c->areaCount, kMyPixelAreaListSize);
  run.composite = run.job->CTAVIMAGE != 0 && c->composite != nullptr;
  run.compositeOnly = run.composite ? c->compositeOnly : 0;
  run.sumBytes = size_t(12) * c->scaledRowBytes16 * run.H;
  run.imageBytes = size_t(run.W) * run.H * (run.mono != 0 ? 2 : 6);
  run.eightBit = c->eightBit != 0;
  run.inputMaximum = run.eightBit ? 255 : 65535;
  run.workers = std::min(run.r->mWorkerCount, kMyMaxAlignWorkers);
  run.shared = shared;
  shared->sums = c->sum;
  shared->width = run.W;
  shared->height = run.H;
  shared->argb32 = run.eightBit;
  return run;
}

// The frames one area pass took and how far they moved.
struct AreaTally {
  UInt32 aligned = 0, collected = 0, atCentroid = 0, setAside = 0;
  SInt32 minX = 8000, minY = 8000, maxX = -8000, maxY = -8000;
};

// ---- summing and blending

// Counts a worker's aligned frame, and adds it to the sum, placed at the
// rounded offsets, unless the worker did; the crop's extremes come from the
// same rounded offsets, so every kept column is covered by every frame.
void addAlignedFrame(const AreaRun& run, AlignThreadObject* w, AreaTally* s) {
  ++s->aligned;
  if (w->mCentroidKept != 0) ++s->atCentroid;
  s->setAside += w->mMatchesSetAside;
  const SInt32 dx = SInt32(std::lrint(w->mOffsetX));
  const SInt32 dy = SInt32(std::lrint(w->mOffsetY));
  if (w->mAddedToSum == 0) myAddToSharedFrameSum(run.shared, w->mColorFrame, dx, dy);
  s->minX = std::min(s->minX, -dx);
  s->maxX = std::max(s->maxX, -dx);
  s->minY = std::min(s->minY, -dy);
  s->maxY = std::max(s->maxY, -dy);
}

// The columns and rows every frame covered, or the whole frame without the crop.
struct AreaCrop {
  SInt64 left, top, right, bottom;
};
AreaCrop cropOf(const AreaRun& run, const AreaTally& s) {
  SInt64 left = 0, top = 0, right = run.W, bottom = run.H;
  if (run.job->AUTOCLIP != 0) {
    left = std::abs(s.minX);
    top = std::abs(s.minY);
    right = SInt64(run.W) - std::abs(s.maxX);
    bottom = SInt64(run.H) - std::abs(s.maxY);
  }
  return {left, top, right, bottom};
}

// The sum divided down to the area's 16-bit image.
void reduceSum(const AreaRun& run, UInt32 divisor, UInt16* image) {
  if (run.mono != 0)
    myDownSizeRGB96BuffertoMono16Buffer(run.c->sum, image, 0, 0, run.W, run.H, run.W, divisor, run.inputMaximum);
  else
    myDownSizeRGB96BuffertoRGB48Buffer(run.c->sum, image, 0, 0, run.W, run.H, run.W, divisor, run.inputMaximum);
}

void removeHotPixels(const AreaRun& run, UInt16* image) {
  if (run.job->REMOVEHOTPIXEL == 0) return;
  const UInt32 threshold = run.job->REMOVEHOTPIXEL * 256;
  if (run.mono != 0)
    myDoMonoHotPixel16Bit(image, run.W, run.H, threshold);
  else
    myDoRGB48HotPixel16Bit(image, run.W, run.H, 6 * run.W, threshold);
}

// The first stack is the composite's ground; each later one is laid over it
// in a square around its own area. The composite's crop takes the widest
// margins of the stacks that joined it.
void joinComposite(const AreaRun& run, UInt32 a, const AreaTally& s, const UInt16* image, bool* started) {
  MyMovieStackContext* c = run.c;
  if (run.job->AUTOCLIP != 0) {
    UInt32* m = c->compositeMargins;
    m[0] = std::max<UInt32>(m[0], UInt32(std::abs(s.minX)));
    m[1] = std::max<UInt32>(m[1], UInt32(std::abs(s.minY)));
    m[2] = std::max<UInt32>(m[2], UInt32(std::abs(s.maxX)));
    m[3] = std::max<UInt32>(m[3], UInt32(std::abs(s.maxY)));
  }
  if (!*started) {
    std::memcpy(c->composite, image, run.imageBytes);
  } else {
    const float d = myCalculateMinimumDistanceToPoints(c->pixelAreas, run.areaCount, a);
    const float radius = std::max(d * 0.7f, float(32 * run.job->PIXELBLOCKSIZE));
    const float cx = run.r->mRefPosX, cy = run.r->mRefPosY;
    const UInt32 x0 = radius < cx ? UInt32(cx - radius) : 0;
    const UInt32 y0 = radius < cy ? UInt32(cy - radius) : 0;
    const UInt32 x1 = std::min(UInt32(std::max(0.0f, cx + radius)), run.W - 1);
    const UInt32 y1 = std::min(UInt32(std::max(0.0f, cy + radius)), run.H - 1);
    logf(run.job, "TAV Copy Area: %d x %d pixels\n", int(x1 - x0), int(y1 - y0));
    myBlend16BitChunkInto16BitChunk(image, c->composite, run.mono, run.W, run.H, x0, y0, x1, y1);
  }
  *started = true;
}

// The area's image from its sum. True when it is kept cropped (and has been
// offered to the composite); false for too small a crop or a single frame,
// whose whole frame is kept as it is.
bool makeAreaImage(const AreaRun& run, UInt32 a, const AreaTally& s, UInt16* image, bool* started) {
  const AreaCrop k = cropOf(run, s);
  const UInt32 divisor = run.job->SUMIMG != 0 ? 1 : s.aligned;
  if (k.right - k.left > SInt64(run.W / 4) && k.bottom - k.top > SInt64(run.H / 4) && s.aligned > 1) {
    reduceSum(run, divisor, image);
    removeHotPixels(run, image);
    if (run.composite && divisor >= run.c->minFramesPerArea) joinComposite(run, a, s, image, started);
    return true;
  }
  reduceSum(run, divisor, image);
  return false;
}

// ---- progress text and the log

void showStackingNote(const AreaRun& run) {
  if (run.eightBit)
    myChangeControlTxtKeyString(run.progress, FOUR_CHAR_CODE("note"), 0,
                                run.job->SHARPEN > 0 ? "SHRPSTAK8BITKEY" : "STACK8BITKEY");
  else
    myChangeControlTxtKeyString(run.progress, FOUR_CHAR_CODE("note"), 0,
                                run.job->SHARPEN > 0 ? "SHRPSTAK16BITKEY" : "STACK16BITKEY");
}

void showCollected(const AreaRun& run, UInt32 collected, UInt32 a) {
  char text[64];
  if (run.areaCount < 2)
    std::snprintf(text, sizeof text, "%d", int(collected));
  else
    std::snprintf(text, sizeof text, "%d Area %d of %d", int(collected), int(a + 1), int(run.areaCount));
  myChangeControlTxt(run.progress, FOUR_CHAR_CODE("fram"), 0, text);
}

// The reference's measures.
void logReference(const AreaRun& run, UInt32 a, const AlignThreadObject* w0) {
  StackAlignJob* job = run.job;
  if (run.areaCount >= 2) logf(job, "Multiple Areas: # %d of %d\n", int(a + 1), int(run.areaCount));
  logf(job, "Main Image Centroid   X:%0.1f, Y:%0.1f\n", double(w0->mRefX), double(w0->mRefY));
  if (w0->mHorzBlockValid != 0)
    logf(job, "Pixel Area One   X:%0.1f, Y:%0.1f\n", double(float(w0->mHorzBlockDX) + w0->mRefX),
         double(float(w0->mHorzBlockDY) + w0->mRefY));
  if (w0->mVertBlockValid != 0)
    logf(job, "Pixel Area Two   X:%0.1f, Y:%0.1f\n", double(float(w0->mVertBlockDX) + w0->mRefX),
         double(float(w0->mVertBlockDY) + w0->mRefY));
}

void logAreaCounts(const AreaRun& run, const AreaTally& s) {
  StackAlignJob* job = run.job;
  logf(job, "Stacked %d out of %d sharpest selected frames\n", int(s.aligned), int(run.c->above));
  // Frames whose block match could not be trusted were not moved by it.
  if (job->PIXELALIGN != 0) {
    logf(job, "Block matches set aside: %d\n", int(s.setAside));
    logf(job, "Frames kept at their centroid position: %d\n", int(s.atCentroid));
  }
}

void alertNoImageMemory() {
  char text[160];
  std::snprintf(text, sizeof text, "myRGB48ToFileFSRef Err %d / 0x%x%s", int(memFullErr), unsigned(memFullErr),
                myErrorReasonSuffix(memFullErr).c_str());
  myPostAlert("", text);
}

void alertWriteError(OSErr writeErr) {
  char text[128];
  std::snprintf(text, sizeof text, "myRGB48ToFileFSRef Err %d / 0x%x", int(writeErr), unsigned(writeErr));
  myAppendErrorReason(text, sizeof text, writeErr);
  myPostAlert("", text);
}

// ---- file naming and writing

// Names the area's file (areas count from 1; a single stack has no number):
// noErr when a free name was found, else the pass's result.
OSStatus nameAreaFile(const AreaRun& run, UInt32 a) {
  const OSStatus named = myGenerateExportFileFSRef(run.job, run.areaCount == 0 ? 0 : a + 1);
  if (named != fnfErr) return named == noErr ? OSStatus(-1) : named;
  return noErr;
}

OSErr writeAreaImage(const AreaRun& run, const AreaTally& s, const UInt16* image, bool cropped) {
  StackAlignJob* job = run.job;
  if (cropped) {
    const AreaCrop k = cropOf(run, s);
    return myRGB48CroppedToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), image, run.W, run.H, UInt32(k.left),
                                     UInt32(k.top), UInt32(k.right), UInt32(k.bottom), run.mono == 0);
  }
  return myRGB48ToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), image, run.W, run.H, run.mono == 0);
}

// The composite after the last area, in the file named after the areas':
// noErr when it was written (or no name was left for it), else the error.
OSStatus writeComposite(const AreaRun& run, UInt32 a) {
  StackAlignJob* job = run.job;
  const UInt32 W = run.W, H = run.H;
  const OSStatus named = myGenerateExportFileFSRef(job, a + 2);
  if (named == fnfErr) {
    const UInt32* m = run.c->compositeMargins;
    OSErr err;
    if (job->AUTOCLIP != 0)
      err = myRGB48CroppedToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), run.c->composite, W, H, m[0], m[1],
                                      W > m[2] ? W - m[2] : 0, H > m[3] ? H - m[3] : 0, run.mono == 0);
    else
      err = myRGB48ToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), run.c->composite, W, H, run.mono == 0);
    if (err == noErr) {
      logf(job, "Multiple Areas: Last one TAV Composite Image\n");
      return noErr;
    }
    if (job->mOutputFileMade != 0) FSDeleteObject(&job->mOutputFile);
    return err;
  }
  return named;
}

// ---- the pass

// Starts the poster on a clean sum; worker 0 is told the area's position
// when the areas are placed by hand. While the poster and worker 0 make the
// reference, this thread clears the sum, hands it to the workers, and makes
// the area's file when `name` is set (making a file takes a tenth of a
// millisecond or more): *named gets what that gave, and the pass is stopped
// by the caller when it failed.
OSStatus startPass(const AreaRun& run, UInt32 a, AlignThreadObject* w0, bool name, OSStatus* named) {
  showStackingNote(run);
  run.r->mKind = run.eightBit ? 3 : 1;
  if (w0 != nullptr) {
    const bool manual = run.job->PIXELALIGN == 5 && run.areaCount != 0 && run.c->pixelAreas != nullptr;
    w0->mManualX = manual ? run.c->pixelAreas[a].x : 0;
    w0->mManualY = manual ? run.c->pixelAreas[a].y : 0;
  }
  struct Meanwhile {
    const AreaRun& run;
    UInt32 a;
    bool name;
    OSStatus* named;
  } meanwhile{run, a, name, named};
  *named = noErr;
  return myAllocateAlignThread(
      run.r,
      [](void* p) {
        const Meanwhile& m = *static_cast<const Meanwhile*>(p);
        std::memset(m.run.c->sum, 0, m.run.sumBytes);
        // The sum is clear: the workers add their frames into it from now
        // on, the reference's too, while the file is made.
        for (UInt32 j = 0; j < m.run.workers; ++j)
          if (AlignThreadObject* w = m.run.r->mWorkers[j]) atomicRef(w->mSharedSum).store(m.run.shared);
        if (m.name) *m.named = nameAreaFile(m.run, m.a);
      },
      &meanwhile);
}

// The sum back from the workers after a pass, once an add still under way
// (after a cancel) has ended: the next pass clears it, the run frees it.
void takeSumBack(const AreaRun& run) {
  for (UInt32 j = 0; j < run.workers; ++j)
    if (AlignThreadObject* w = run.r->mWorkers[j]) atomicRef(w->mSharedSum).store(nullptr);
  for (UInt32 j = 0; j < run.workers; ++j)
    if (AlignThreadObject* w = run.r->mWorkers[j])
      while (atomicRef(w->mAddingToSum).load() != 0) sched_yield();
}

// Every frame the poster gave out is collected: it has nothing left to post,
// and no worker has a job or a result waiting.
bool allCollected(const AreaRun& run) {
  if (run.r->mPostedAll.load(std::memory_order_acquire) == 0) return false;
  for (UInt32 j = 0; j < run.workers; ++j) {
    AlignThreadObject* w = run.r->mWorkers[j];
    if (w != nullptr && (atomicRef(w->mNeedsFrame).load(std::memory_order_acquire) == 0 ||
                         atomicRef(w->mDoneFrame).load(std::memory_order_acquire) != 0))
      return false;
  }
  return true;
}

// Collects every worker's result until the last frame the poster gave out
// is in (without waiting for the poster to see it too), or the user cancels.
AreaTally collectArea(const AreaRun& run, UInt32 a) {
  StackAlignJob* job = run.job;
  MAMF* r = run.r;
  AreaTally s;
  UInt32 t = 0;
  std::optional<SkyloomBriefSpin> firstFrames, lastFrames;
  while (job->mCancel == 0 && r->mEndOfMovie.load() == 0 && !allCollected(run)) {
    bool took = false;
    for (UInt32 j = 0; j < run.workers; ++j) {
      AlignThreadObject* w = r->mWorkers[j];
      // The reference, worker 0's, is taken first, once worker 0 has added
      // it to the sum; the first round waits behind it.
      if (w == nullptr || (s.collected == 0 && j != 0 && r->mWorkers[0] != nullptr) ||
          atomicRef(w->mDoneFrame).load(std::memory_order_acquire) == 0 || w->mIsReference != 0 ||
          atomicRef(w->mAddingToSum).load(std::memory_order_acquire) != 0)
        continue;
      const bool hasResult = w->mNoResult == 0;
      if (hasResult) addAlignedFrame(run, w, &s);
      if (MyAreaCollectHook hook = gCollectHook.load())
        hook(r->mWorkerFrameTime[j], w->mOffsetX, w->mOffsetY, hasResult);
      ++s.collected;
      atomicRef(w->mNeedsFrame).fetch_add(1, std::memory_order_acq_rel);
      atomicRef(w->mDoneFrame).fetch_sub(1, std::memory_order_acq_rel);
      took = true;
    }
    if (took) {
      wakePoster(r);
      showCollected(run, s.collected, a);
      t = 4;
    }
    if (job->mCancel == 0) {
      if (t > 3) {
        t = 0;
        YieldToAnyThread();
      } else {
        ++t;
      }
      // The reference frame is the first collected, its first round after it.
      if (!took) idlePause(r, s.collected < 2, &firstFrames, &lastFrames);
    } else {
      r->mError.store(userCanceledErr);
      wakePoster(r);
      YieldToAnyThread();
    }
  }
  return s;
}

}  // namespace

OSStatus myStackMovieAreas(MyMovieStackContext* c) {
  if (c == nullptr || c->job == nullptr || c->reader == nullptr || c->sum == nullptr) return paramErr;
  MySharedFrameSum shared;
  const AreaRun run = areaRunOf(c, &shared);
  StackAlignJob* job = run.job;
  MAMF* r = run.r;
  const UInt32 areaCount = run.areaCount;
  // The 16-bit run reduces into the first ring slot; the 8-bit run has no
  // colour slots and makes each pass's image in a buffer of its own.
  UInt16* image = run.eightBit ? nullptr : r->mRGBSlot[0];
  bool started = false;  // the composite has its first stack
  OSStatus result = noErr;

  UInt32 a = 0;
  bool areaOK = true;
  do {
    bool created = false;
    // Deletes this area's own file, never one an earlier pass, movie or run
    // made.
    auto deleteOwnFile = [&] {
      if (created && job->mOutputFileMade != 0) FSDeleteObject(&job->mOutputFile);
      created = false;
    };

    AlignThreadObject* w0 = run.workers != 0 ? r->mWorkers[0] : nullptr;
    OSStatus named = noErr;
    const OSStatus startErr = startPass(run, a, w0, run.compositeOnly == 0, &named);
    if (named != noErr) {
      // No file for the area: the pass that started stops at once.
      if (startErr == noErr) myDeallocateAlignThread(r);
      takeSumBack(run);
      result = named;
      break;
    }
    created = run.compositeOnly == 0;
    if (startErr != noErr) {
      takeSumBack(run);
      deleteOwnFile();
      myPostAlert("", kNothingAligned);
      result = startErr;
      break;
    }
    const AreaTally s = collectArea(run, a);
    if (s.aligned > 0 && w0 != nullptr) logReference(run, a, w0);
    myDeallocateAlignThread(r);
    takeSumBack(run);

    const bool cancelled = job->mCancel != 0;
    if (!cancelled && s.aligned > 0 && run.eightBit) {
      image = static_cast<UInt16*>(myStackingAllocateBuffer(run.imageBytes + 16));
      if (image != nullptr) std::memset(image, 0, run.imageBytes + 16);
      if (image == nullptr) {
        deleteOwnFile();
        alertNoImageMemory();
        result = memFullErr;
        break;
      }
    }
    if (!cancelled && s.aligned > 0) {
      logAreaCounts(run, s);
      const bool cropped = makeAreaImage(run, a, s, image, &started);
      const OSErr writeErr = run.compositeOnly == 0 ? writeAreaImage(run, s, image, cropped) : OSErr(noErr);
      logf(job, "\n");
      if (writeErr != noErr) {
        // No partial image is left behind.
        deleteOwnFile();
        alertWriteError(writeErr);
        result = writeErr;
        areaOK = false;
      }
    } else {
      // Nothing to show for the area.
      deleteOwnFile();
      if (!cancelled) myPostAlert("", kNothingAligned);
      else result = userCanceledErr;
    }

    if (run.eightBit) {
      std::free(image);
      image = nullptr;
    }

    if (areaOK && !cancelled && run.composite && started && a + 1 >= areaCount) {
      const OSStatus err = writeComposite(run, a);
      if (err != noErr) {
        result = err;
        areaOK = false;
      }
      started = false;
    }

    ++a;
    if (job->POST != 0 && job->mLogFile != nullptr) std::fflush(job->mLogFile);
  } while (a < areaCount && job->mCancel == 0 && areaOK);
  if (job->mCancel != 0 && result == noErr) result = userCanceledErr;
  return result;
}
