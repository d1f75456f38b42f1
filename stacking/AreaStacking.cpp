// Area stacking of a ranked movie (16-bit or 8-bit) and the multiple-area
// composite.
#include "stacking/AreaStacking.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

std::atomic<MyAreaCollectHook> gCollectHook{nullptr};

template <typename T>
std::atomic_ref<T> flag(T& value) {
  return std::atomic_ref<T>(value);
}

constexpr const char* kNothingAligned = "Could not align any frames in this movie";

void logf(StackAlignJob* job, const char* format, auto... args) {
  if (job->POST != 0 && job->mLogFile != nullptr) std::fprintf(job->mLogFile, format, args...);
}

// The idle wait of the collecting loop: long enough that the loop leaves the
// processors to the workers, short against a frame's alignment.
void idlePause() {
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
    std::fprintf(stderr, "MultiProcesisng pMAMFPtr thread %d  pthread_cond_broadcast failed Err %d\n",
                 int(r->mWorkerCount), err);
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

OSStatus myStackMovieAreas(MyMovieStackContext* c) {
  if (c == nullptr || c->job == nullptr || c->reader == nullptr || c->sum == nullptr) return paramErr;
  StackAlignJob* job = c->job;
  MAMF* r = c->reader;
  WindowRef progress = job->mProgressWindow;
  const UInt32 W = c->scaledWidth, H = c->scaledHeight;
  const UInt8 mono = c->mono;
  const UInt32 areaCount = std::min(c->areaCount, kMyPixelAreaListSize);
  const bool composite = job->CTAVIMAGE != 0 && c->composite != nullptr;
  const UInt8 compositeOnly = composite ? c->compositeOnly : 0;
  const size_t sumBytes = size_t(12) * c->scaledRowBytes16 * H;
  const size_t imageBytes = size_t(W) * H * (mono != 0 ? 2 : 6);
  const bool eightBit = c->eightBit != 0;
  // The samples' top: a stack of n frames divides by n x 255 or n x 65535.
  const UInt32 inputMaximum = eightBit ? 255 : 65535;
  // The 16-bit run reduces into the first ring slot; the 8-bit run has no
  // colour slots and makes each pass's image in a buffer of its own.
  UInt16* image = eightBit ? nullptr : r->mRGBSlot[0];
  const UInt32 workers = std::min(r->mWorkerCount, kMyMaxAlignWorkers);
  bool started = false;  // the composite has its first stack
  OSStatus result = noErr;

  UInt32 a = 0;
  bool areaOK = true;
  do {
    // 1. The area's file.
    bool created = false;
    if (compositeOnly == 0) {
      const OSStatus named = myGenerateExportFileFSRef(job, areaCount == 0 ? 0 : a + 1);
      if (named != fnfErr) {
        result = named == noErr ? OSStatus(-1) : named;
        break;
      }
      created = true;
    }
    // Deletes this area's own file, never one an earlier pass or movie made.
    auto deleteOwnFile = [&] {
      if (created) FSDeleteObject(&job->mOutputFile);
      created = false;
    };

    // 2. A clean sum and the poster.
    std::memset(c->sum, 0, sumBytes);
    if (eightBit)
      myChangeControlTxtKeyString(progress, FOUR_CHAR_CODE("note"), 0,
                                  job->SHARPEN > 0 ? "SHRPSTAK8BITKEY" : "STACK8BITKEY");
    else
      myChangeControlTxtKeyString(progress, FOUR_CHAR_CODE("note"), 0,
                                  job->SHARPEN > 0 ? "SHRPSTAK16BITKEY" : "STACK16BITKEY");
    r->mKind = eightBit ? 3 : 1;
    AlignThreadObject* w0 = workers != 0 ? r->mWorkers[0] : nullptr;
    if (w0 != nullptr) {
      const bool manual = job->PIXELALIGN == 5 && areaCount != 0 && c->pixelAreas != nullptr;
      w0->mManualX = manual ? c->pixelAreas[a].x : 0;
      w0->mManualY = manual ? c->pixelAreas[a].y : 0;
    }
    const OSStatus startErr = myAllocateAlignThread(r);
    if (startErr != noErr) {
      deleteOwnFile();
      myPostAlert("", kNothingAligned);
      result = startErr;
      break;
    }

    // 3. Collect every worker's result until the poster has seen the last
    // frame aligned, or the user cancels.
    UInt32 aligned = 0, collected = 0, atCentroid = 0, setAside = 0;
    SInt32 minX = 8000, minY = 8000, maxX = -8000, maxY = -8000;
    UInt32 t = 0;
    while (job->mCancel == 0 && r->mEndOfMovie.load() == 0) {
      bool took = false;
      for (UInt32 j = 0; j < workers; ++j) {
        AlignThreadObject* w = r->mWorkers[j];
        if (w == nullptr || flag(w->mDoneFrame).load(std::memory_order_acquire) == 0 || w->mIsReference != 0)
          continue;
        const bool hasResult = w->mNoResult == 0;
        if (hasResult) {
          ++aligned;
          if (w->mCentroidKept != 0) ++atCentroid;
          setAside += w->mMatchesSetAside;
          // Placed at the rounded offsets; the crop's extremes come from the
          // same rounded offsets, so every kept column is covered by every frame.
          const SInt32 dx = SInt32(std::lrint(w->mOffsetX));
          const SInt32 dy = SInt32(std::lrint(w->mOffsetY));
          if (eightBit)
            myAdd8Buffto32BuffRGB(w->mColorFrame, c->sum, W, H, dx, dy);
          else
            myAdd16Buffto32BuffRGB(reinterpret_cast<const UInt16*>(w->mColorFrame), c->sum, W, H, dx, dy);
          minX = std::min(minX, -dx);
          maxX = std::max(maxX, -dx);
          minY = std::min(minY, -dy);
          maxY = std::max(maxY, -dy);
        }
        if (MyAreaCollectHook hook = gCollectHook.load())
          hook(r->mWorkerFrameTime[j], w->mOffsetX, w->mOffsetY, hasResult);
        ++collected;
        flag(w->mNeedsFrame).fetch_add(1, std::memory_order_acq_rel);
        flag(w->mDoneFrame).fetch_sub(1, std::memory_order_acq_rel);
        took = true;
      }
      if (took) {
        wakePoster(r);
        char text[64];
        if (areaCount < 2)
          std::snprintf(text, sizeof text, "%d", int(collected));
        else
          std::snprintf(text, sizeof text, "%d Area %d of %d", int(collected), int(a + 1), int(areaCount));
        myChangeControlTxt(progress, FOUR_CHAR_CODE("fram"), 0, text);
        t = 4;
      }
      if (job->mCancel == 0) {
        if (t > 3) {
          t = 0;
          YieldToAnyThread();
        } else {
          ++t;
        }
        if (!took) idlePause();
      } else {
        r->mError.store(userCanceledErr);
        wakePoster(r);
        YieldToAnyThread();
      }
    }

    // 4. The reference's measures, then the poster stops.
    if (aligned > 0 && w0 != nullptr) {
      if (areaCount >= 2) logf(job, "Multiple Areas: # %d of %d\n", int(a + 1), int(areaCount));
      logf(job, "Main Image Centroid   X:%0.1f, Y:%0.1f\n", double(w0->mRefX), double(w0->mRefY));
      if (w0->mHorzBlockValid != 0)
        logf(job, "Pixel Area One   X:%0.1f, Y:%0.1f\n", double(float(w0->mHorzBlockDX) + w0->mRefX),
             double(float(w0->mHorzBlockDY) + w0->mRefY));
      if (w0->mVertBlockValid != 0)
        logf(job, "Pixel Area Two   X:%0.1f, Y:%0.1f\n", double(float(w0->mVertBlockDX) + w0->mRefX),
             double(float(w0->mVertBlockDY) + w0->mRefY));
    }
    myDeallocateAlignThread(r);

    // 5. The area's image.
    const bool cancelled = job->mCancel != 0;
    if (!cancelled && aligned > 0 && eightBit) {
      image = static_cast<UInt16*>(myStackingAllocateBuffer(imageBytes + 16));
      if (image != nullptr) std::memset(image, 0, imageBytes + 16);
      if (image == nullptr) {
        deleteOwnFile();
        char text[96];
        std::snprintf(text, sizeof text, "myRGB48ToFileFSRef Err %d / 0x%x", int(memFullErr), unsigned(memFullErr));
        myPostAlert("", text);
        result = memFullErr;
        break;
      }
    }
    if (!cancelled && aligned > 0) {
      logf(job, "Stacked %d out of %d sharpest selected frames\n", int(aligned), int(c->above));
      // Frames whose block match could not be trusted were not moved by it.
      if (job->PIXELALIGN != 0) {
        logf(job, "Block matches set aside: %d\n", int(setAside));
        logf(job, "Frames kept at their centroid position: %d\n", int(atCentroid));
      }
      SInt64 left = 0, top = 0, right = W, bottom = H;
      if (job->AUTOCLIP != 0) {
        left = std::abs(minX);
        top = std::abs(minY);
        right = SInt64(W) - std::abs(maxX);
        bottom = SInt64(H) - std::abs(maxY);
      }
      const UInt32 divisor = job->SUMIMG != 0 ? 1 : aligned;
      auto reduce = [&] {
        if (mono != 0)
          myDownSizeRGB96BuffertoMono16Buffer(c->sum, image, 0, 0, W, H, W, divisor, inputMaximum);
        else
          myDownSizeRGB96BuffertoRGB48Buffer(c->sum, image, 0, 0, W, H, W, divisor, inputMaximum);
      };
      OSErr writeErr = noErr;
      if (right - left > SInt64(W / 4) && bottom - top > SInt64(H / 4) && aligned > 1) {
        reduce();
        if (job->REMOVEHOTPIXEL != 0) {
          const UInt32 threshold = job->REMOVEHOTPIXEL * 256;
          if (mono != 0)
            myDoMonoHotPixel16Bit(image, W, H, threshold);
          else
            myDoRGB48HotPixel16Bit(image, W, H, 6 * W, threshold);
        }
        if (composite && divisor >= c->minFramesPerArea) {
          if (job->AUTOCLIP != 0) {
            UInt32* m = c->compositeMargins;
            m[0] = std::max<UInt32>(m[0], UInt32(std::abs(minX)));
            m[1] = std::max<UInt32>(m[1], UInt32(std::abs(minY)));
            m[2] = std::max<UInt32>(m[2], UInt32(std::abs(maxX)));
            m[3] = std::max<UInt32>(m[3], UInt32(std::abs(maxY)));
          }
          if (!started) {
            std::memcpy(c->composite, image, imageBytes);
          } else {
            const float d = myCalculateMinimumDistanceToPoints(c->pixelAreas, areaCount, a);
            const float radius = std::max(d * 0.7f, float(32 * job->PIXELBLOCKSIZE));
            const float cx = r->mRefPosX, cy = r->mRefPosY;
            const UInt32 x0 = radius < cx ? UInt32(cx - radius) : 0;
            const UInt32 y0 = radius < cy ? UInt32(cy - radius) : 0;
            const UInt32 x1 = std::min(UInt32(std::max(0.0f, cx + radius)), W - 1);
            const UInt32 y1 = std::min(UInt32(std::max(0.0f, cy + radius)), H - 1);
            logf(job, "TAV Copy Area: %d x %d pixels\n", int(x1 - x0), int(y1 - y0));
            myBlend16BitChunkInto16BitChunk(image, c->composite, mono, W, H, x0, y0, x1, y1);
          }
          started = true;
        }
        if (compositeOnly == 0)
          writeErr = myRGB48CroppedToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), image, W, H, UInt32(left),
                                               UInt32(top), UInt32(right), UInt32(bottom), mono == 0);
      } else {
        // Too small a crop, or a single frame: the whole frame as it is.
        reduce();
        if (compositeOnly == 0)
          writeErr = myRGB48ToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), image, W, H, mono == 0);
      }
      logf(job, "\n");
      if (writeErr != noErr) {
        // No partial image is left behind.
        deleteOwnFile();
        char text[128];
        std::snprintf(text, sizeof text, "myRGB48ToFileFSRef Err %d / 0x%x", int(writeErr), unsigned(writeErr));
        myAppendErrorReason(text, sizeof text, writeErr);
        myPostAlert("", text);
        result = writeErr;
        areaOK = false;
      }
    } else {
      // 6. Nothing to show for the area.
      deleteOwnFile();
      if (!cancelled) myPostAlert("", kNothingAligned);
      else result = userCanceledErr;
    }

    if (eightBit) {
      std::free(image);
      image = nullptr;
    }

    // 7. The composite after the last area.
    if (areaOK && !cancelled && composite && started && a + 1 >= areaCount) {
      const OSStatus named = myGenerateExportFileFSRef(job, a + 2);
      if (named == fnfErr) {
        const UInt32* m = c->compositeMargins;
        OSErr err;
        if (job->AUTOCLIP != 0)
          err = myRGB48CroppedToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), c->composite, W, H, m[0], m[1],
                                          W > m[2] ? W - m[2] : 0, H > m[3] ? H - m[3] : 0, mono == 0);
        else
          err = myRGB48ToFileFSRef(job->mOutputFile, FOUR_CHAR_CODE("TIFF"), c->composite, W, H, mono == 0);
        if (err == noErr) {
          logf(job, "Multiple Areas: Last one TAV Composite Image\n");
        } else {
          FSDeleteObject(&job->mOutputFile);
          result = err;
          areaOK = false;
        }
      } else if (named != noErr) {
        result = named;
        areaOK = false;
      }
      started = false;
    }

    // 8. The next area.
    ++a;
    if (job->POST != 0 && job->mLogFile != nullptr) std::fflush(job->mLogFile);
  } while (a < areaCount && job->mCancel == 0 && areaOK);
  if (job->mCancel != 0 && result == noErr) result = userCanceledErr;
  return result;
}
