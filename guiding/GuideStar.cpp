// The guide-star centroid and the live FWHM/HFD measurement. Both reduce the
// frame to one Mono8 plane first (greens of a mosaic, high bytes of 16-bit
// samples), bin it as the display does, and take their thresholds from the
// plane's brightness-weighted levels.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/CameraWindowData.h"
#include "guiding/GuideStar.h"
#include "pixel/BayerPlanes.h"
#include "pixel/Centroids.h"
#include "pixel/HotPixels.h"
#include "pixel/StarProfile.h"
#include "utilities/LogFiles.h"
#include "utilities/SharedFields.h"

namespace {

using skyloom_shared::BusyScope;
using skyloom_shared::loadRelaxed;
using skyloom_shared::storeRelaxed;

// Hot-pixel threshold of the centroid's plane (8-bit units).
constexpr UInt32 kGuideHotPixelThreshold = 23;
// Half size of the local search box around the last position, pixels.
constexpr UInt32 kLocalSearchHalf = 32;
// Frames whose FWHM exceeds the reference by this factor are seeing, not drift.
constexpr double kTurbulenceFactor = 1.3;
// The FWHM needs this margin (pixels) around the centroid.
constexpr double kFWHMEdgeMargin = 16.0;



// The frame as one Mono8 plane of the record's size (row bytes = width),
// binned in place as the display format asks.
void buildPlane(const MyCameraWindowDataStruct& r, const void* frame, UInt8* plane, bool hotPixelFilter) {
  const UInt32 w = r.mWidth, h = r.mHeight;
  const UInt32 code = r.mBayerFormat;
  const MyBayerRoutineChoice choice = myBayerRoutineChoiceFromBayerFormat(code);
  if (r.mBitsPerPixel == 8) {
    const auto* src = static_cast<const UInt8*>(frame);
    if (code == 0)
      for (UInt32 row = 0; row < h; ++row)
        std::copy(src + size_t(row) * w, src + size_t(row) * w + w, plane + size_t(row) * w);
    else if (choice.family == kMyBayerFamilyRGGB)
      myBayerRGGB8_Mono8(src, plane, w, h, w, choice.startRowFlag);
    else
      myBayerBGGR8_Mono8(src, plane, w, h, w, choice.startRowFlag);
  } else {
    const auto* src = static_cast<const UInt16*>(frame);
    if (code == 0)
      myMono16_Mono8(src, plane, w, h, w);
    else if (choice.family == kMyBayerFamilyRGGB)
      myBayerRGGB16_Mono8(src, plane, w, h, w, choice.startRowFlag);
    else
      myBayerBGGR16_Mono8(src, plane, w, h, w, choice.startRowFlag);
  }
  if (hotPixelFilter) myDoMonoHotPixel8Bit(plane, w, h, kGuideHotPixelThreshold);
  if (r.mDisplayFormatItem == 8)
    myBin4x4BufferMono8(plane, w, h);
  else if (r.mDisplayFormatItem == 3 || r.mDisplayFormatItem == 4)
    myBin2x2BufferMono8(plane, w, h);
}

struct Levels {
  UInt32 p9999, p95, p80, p50, p20;
};

Levels levelsOf(const UInt8* plane, UInt32* histogram, UInt32 w, UInt32 h) {
  myGetFrequencyMono8(plane, histogram, w, h, w);
  return Levels{myCalcMono8MedianVal(histogram, 0.9999), myCalcMono8MedianVal(histogram, 0.95),
                myCalcMono8MedianVal(histogram, 0.8), myCalcMono8MedianVal(histogram, 0.5),
                myCalcMono8MedianVal(histogram, 0.2)};
}

FILE* guideLog(const MyCameraWindowDataStruct& r) { return r.mGuideLogOpen == 1 ? r.mpGuideLogFile : nullptr; }

void stamp(char out[64]) { myGetDateTimePaddedString(out, 0, 0, 1); }

void clearSums(MyCameraWindowDataStruct& r) {
  r.mGuideSumX = r.mGuideSumY = r.mGuideSumBoxWidth = r.mGuideSumBoxHeight = 0.0f;
}

// The FWHM overlay's figures after one measured frame.
void updateOverlay(MyCameraWindowDataStruct& r, float fwhm, float hfd, float peak) {
  storeRelaxed(r.mFWHMFound, fwhm);
  storeRelaxed(r.mHFDFound, hfd);
  const UInt32 n = r.mFramesToAverage;
  if (n >= 2) {
    if (r.mFramesAveraged < n) {
      r.mFramesAveraged++;
      r.mFWHMRunningSum += fwhm;
      r.mHFDRunningSum += hfd;
      r.mStarPeakRunningSum += peak;
      return;
    }
    storeRelaxed(r.mPrevFWHM, loadRelaxed(r.mFWHM));
    storeRelaxed(r.mPrevHFD, loadRelaxed(r.mHFD));
    storeRelaxed(r.mPrevStarPeak, loadRelaxed(r.mStarPeak));
    storeRelaxed(r.mFWHM, r.mFWHMRunningSum / float(n));
    storeRelaxed(r.mHFD, r.mHFDRunningSum / float(n));
    storeRelaxed(r.mStarPeak, r.mStarPeakRunningSum / float(n));
    r.mFWHMRunningSum = r.mHFDRunningSum = r.mStarPeakRunningSum = 0.0f;
    r.mFramesAveraged = 0;
    return;
  }
  // Nothing to average over: the shown averages are this frame's, or long
  // exposures would leave the overlay frozen at its first figures.
  r.mFramesAveraged = 0;
  storeRelaxed(r.mPrevFWHM, loadRelaxed(r.mFWHM));
  storeRelaxed(r.mPrevHFD, loadRelaxed(r.mHFD));
  storeRelaxed(r.mPrevStarPeak, loadRelaxed(r.mStarPeak));
  storeRelaxed(r.mFWHM, fwhm);
  storeRelaxed(r.mHFD, hfd);
  storeRelaxed(r.mStarPeak, peak);
  r.mFWHMRunningSum = fwhm;
  r.mHFDRunningSum = hfd;
  r.mStarPeakRunningSum = peak;
}

// Flux above the background over half-open discs of radius rho around the
// whole pixel (cx, cy): rows [trunc(cy - rho), trunc(cy + rho)), each from
// cx - h to cx + h (exclusive), h = rint(sqrt(|rho^2 - dy^2|)) kept to its low
// 8 bits. Each row remembers the half-width it was last summed over, so the
// next radius adds or takes away only the columns where the edge moved: a step
// of the half-flux search costs the disc's outline, not its area, and a large
// over-exposed star costs no more than a small one. The sums are exact
// integers, so the order of adding does not change them.
class DiscFlux {
 public:
  // `outer` is the largest radius asked for; every smaller disc lies within
  // its rows.
  DiscFlux(const UInt8* plane, UInt32 rowBytes, SInt64 cx, SInt64 cy, double outer, UInt32 background)
      : plane_(plane), rowBytes_(rowBytes), cx_(cx), cy_(cy), background_(background) {
    top_ = first_ = last_ = SInt64(std::trunc(double(cy) - outer));
    bottom_ = std::max(top_, SInt64(std::trunc(double(cy) + outer)));
    const size_t rows = size_t(bottom_ - top_);
    half_ = local_;
    if (rows > sizeof local_) {
      heap_.reset(new UInt8[rows]());
      half_ = heap_.get();
    }
  }

  // The flux of the disc of radius rho (at most `outer`); *peak, when given,
  // is raised to the largest pixel newly taken in.
  SInt64 at(double rho, UInt32* peak) {
    const SInt64 first = SInt64(std::trunc(double(cy_) - rho));
    const SInt64 last = SInt64(std::trunc(double(cy_) + rho));
    // Rows outside this disc and the last one are empty in both. Rows cy - d
    // and cy + d share their half-width.
    const SInt64 from = std::min(first, first_), to = std::max(last, last_);
    const SInt64 reach = std::max(cy_ - from, to - 1 - cy_);
    const double rhoSq = rho * rho;
    for (SInt64 d = 0; d <= reach; d += 2) {
      UInt32 h[2];
      halfWidths(rhoSq, d, h);
      for (SInt64 k = 0; k < 2 && d + k <= reach; ++k) {
        update(cy_ - (d + k), first, last, h[k], peak);
        if (d + k != 0) update(cy_ + d + k, first, last, h[k], peak);
      }
    }
    first_ = first;
    last_ = last;
    return flux_;
  }

 private:
  // rint(sqrt(|rho^2 - dy^2|)) to its low 8 bits for dy = d and d + 1. Both
  // forms round the square root the same way (to nearest, ties to even, in
  // the current rounding mode), so they give the same widths.
  static void halfWidths(double rhoSq, SInt64 d, UInt32* h) {
#if defined(__SSE2__)
    const __m128d dy = _mm_set_pd(double(d + 1), double(d));
    const __m128d v = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(_mm_set1_pd(rhoSq), _mm_mul_pd(dy, dy)));
    const __m128i k = _mm_cvtpd_epi32(_mm_sqrt_pd(v));
    h[0] = UInt32(_mm_cvtsi128_si32(k)) & 0xFF;
    h[1] = UInt32(_mm_cvtsi128_si32(_mm_srli_si128(k, 4))) & 0xFF;
#else
    for (int k = 0; k < 2; ++k) {
      const double dy = double(d + k);
      h[k] = UInt32(SInt64(std::rint(std::sqrt(std::fabs(rhoSq - dy * dy)))) & 0xFF);
    }
#endif
  }

  void update(SInt64 row, SInt64 first, SInt64 last, UInt32 h, UInt32* peak) {
    if (row < top_ || row >= bottom_) return;
    if (row < first || row >= last) h = 0;
    UInt8& was = half_[row - top_];
    if (h == was) return;
    if (peak)
      move<true>(row, was, h, peak);
    else
      move<false>(row, was, h, peak);
    was = UInt8(h);
  }

  template <bool kPeak>
  void move(SInt64 row, SInt64 from, SInt64 to, UInt32* peak) {
    const UInt8* line = plane_ + size_t(row) * rowBytes_;
    SInt64 d = 0;
    auto sum = [&](SInt64 begin, SInt64 end) {
      for (SInt64 col = begin; col < end; ++col) {
        const UInt32 p = line[col];
        if (p > background_) d += p - background_;
        if (kPeak && p > *peak) *peak = p;
      }
    };
    const SInt64 inner = std::min(from, to), outer = std::max(from, to);
    sum(cx_ - outer, cx_ - inner);
    sum(cx_ + inner, cx_ + outer);
    flux_ += to > from ? d : -d;
  }

  const UInt8* plane_;
  UInt32 rowBytes_;
  SInt64 cx_, cy_;
  UInt32 background_;
  SInt64 top_ = 0, bottom_ = 0, first_ = 0, last_ = 0;
  SInt64 flux_ = 0;
  UInt8 local_[4096] = {};
  std::unique_ptr<UInt8[]> heap_;
  UInt8* half_;
};

}  // namespace

void (*volatile gGuideTestPausePoint)(int where) = nullptr;

UInt32 myGuideLimbThreshold(UInt32 p80, UInt32 p20) {
  const double spread = (double(p80) - double(p20)) * 0.3;
  const SInt64 t = SInt64(std::trunc(spread));
  return t < 15 ? 15 : t > 200 ? 200 : UInt32(t);
}

UInt32 myGuideStarThreshold(UInt32 p9999, UInt32 p95, UInt32 p80) {
  UInt32 t = (p9999 + p80) / 2;
  if (SInt64(p95) - SInt64(p80) > 29) t = (p95 + p80) / 2;
  t &= 0xFF;
  return t > 200 ? 200 : t;
}

double myCalcHalfFluxDiameter8BitMono(const UInt8* plane, UInt32 rowBytes, UInt32 width, UInt32 height,
                                      double x, double y, double fwhm, UInt32 background, UInt32* peak) {
  *peak = 0;
  const double r = fwhm * 2.1;
  const double cxd = std::rint(x), cyd = std::rint(y);
  if (!(cxd - r > 1.0 && cxd + r < double(width) && cyd - r > 1.0 && cyd + r < double(height))) return -1.0;
  const SInt64 cx = SInt64(cxd), cy = SInt64(cyd);

  DiscFlux disc(plane, rowBytes, cx, cy, r, background);
  const SInt64 flux = disc.at(r, peak);
  if (flux == 0) return 0.0;
  const SInt64 half = flux / 2;
  double rho = 0.75 * r, prevRho = rho;
  SInt64 f = 0, prevFlux = 0;
  for (;;) {
    f = disc.at(rho, nullptr);
    if (f == half) break;
    if (f > half) {
      if (prevFlux != 0 && rho <= 1.0) break;
      prevRho = rho, prevFlux = f;
      rho -= 0.5;
    } else {
      if (rho + 0.5 >= r || (prevFlux != 0 && prevFlux >= half)) break;
      prevRho = rho, prevFlux = f;
      rho += 0.5;
    }
  }
  const bool between = (prevFlux > half && half > f) || (prevFlux < half && half < f);
  if (std::fabs(prevRho - rho) > 0.1 && f != prevFlux && between)
    rho = rho + (prevRho - rho) * double(half - f) / double(prevFlux - f);
  return 2.0 * rho;
}

OSStatus myGetImageTrackingCentroid(MyCameraWindowDataStruct* record, const void* frame) {
  if (!record || !frame) return noErr;
  MyCameraWindowDataStruct& r = *record;
  BusyScope busy(r.mGuideBusy);
  if (std::atomic_ref<UInt8>(r.mScopeControlActive).load(std::memory_order_seq_cst) == 0) return noErr;
  UInt8* plane = r.mSerial8BitBuffer;
  UInt32* histogram = r.mSerialHistoGramBuffer;
  if (!plane || !histogram) return noErr;

  std::atomic_ref<SInt32> phase(r.mTrackingPhase);
  const SInt32 nowPhase = phase.load(std::memory_order_acquire);
  if (std::atomic_ref<SInt32>(r.mPulsesPending).load(std::memory_order_acquire) > 0 || nowPhase == -1) {
    clearSums(r);
    return noErr;
  }
  if (nowPhase == 0) {
    // The first frame after a pulse may still show the move: not measured.
    r.mFramesAveraged = 0;
    clearSums(r);
    phase.store(1, std::memory_order_release);
    return noErr;
  }

  const UInt32 w = r.mWidth, h = r.mHeight;
  const bool lunar = r.mLunarSolarTracking == 1;
  const bool multiple = r.mMultipleObjects == 1;
  const bool guiding = loadRelaxed(r.mGuidingOn) == 1;
  buildPlane(r, frame, plane, !lunar && !multiple && r.mEliminateHotPixels == 1);
  if (auto pause = gGuideTestPausePoint) pause(kGuidePauseMeasuring);
  const Levels lv = levelsOf(plane, histogram, w, h);
  const UInt32 n = r.mFramesToAverage;

  float x = -1.0f, y = -1.0f;
  UInt32 boxW = 0, boxH = 0;
  if (lunar) {
    const UInt32 t = myGuideLimbThreshold(lv.p80, lv.p20);
    if (multiple && guiding)
      myCalRectImageDeltaCentroid(plane, 0, 0, w, h, w, t, 1, &x, &y);
    else
      myCalcDeltaMultipleCentroids(plane, w, h, w, t, 1, &x, &y, &boxW, &boxH);
  } else {
    const UInt8 t = UInt8(myGuideStarThreshold(lv.p9999, lv.p95, lv.p80));
    if (multiple && guiding) {
      myCalcImageSubCentroid(plane, w, h, w, t, r.mHasVectorUnit, r.mIsG5, &x, &y);
    } else {
      bool wholeFrame = true;
      const double lastX = loadRelaxed(r.mCurrentX), lastY = loadRelaxed(r.mCurrentY);
      const double margin = kLocalSearchHalf;
      if (r.mEliminateHotPixels == 1 && loadRelaxed(r.mFullFrameSearch) == 0 && lastX > margin &&
          lastX < double(w) - margin && lastY > margin && lastY < double(h) - margin) {
        const UInt32 x0 = UInt32(lastX) - kLocalSearchHalf, y0 = UInt32(lastY) - kLocalSearchHalf;
        myCalculateImageSubCentroidClipped(plane, x0, y0, 2 * kLocalSearchHalf, 2 * kLocalSearchHalf, w, t, &x, &y);
        if (x < 0.0f || y < 0.0f) {
          r.mLostFrames++;
          // A few misses are seeing or a cloud; after 2N the object has moved.
          wholeFrame = r.mLostFrames > 2 * n;
        } else {
          r.mLostFrames = 0;
          boxW = boxH = 2 * kLocalSearchHalf;
          wholeFrame = false;
        }
      }
      if (wholeFrame) myCalcMultipleImageSubCentroids(plane, w, h, w, t, r.mHasVectorUnit, r.mIsG5, &x, &y, &boxW, &boxH);
    }
  }

  FILE* log = guideLog(r);
  char when[64];
  bool turbulent = false;
  double fwhm = 0.0, tolerance = 0.0;
  if (x >= 0.0f && y >= 0.0f && r.mTurbulenceLimit == 1 && guiding && x > kFWHMEdgeMargin &&
      x < double(w) - kFWHMEdgeMargin && y > kFWHMEdgeMargin && y < double(h) - kFWHMEdgeMargin) {
    UInt32 halfLevel = 0;
    if (myCalcFWHM8BitMono(plane, w, w, h, x, y, SInt32(lv.p50), &fwhm, &halfLevel) == 0) {
      if (loadRelaxed(r.mFWHMAveraging) == 1) {
        r.mFWHMSum += float(fwhm);
        r.mFWHMCount++;
        if (r.mFWHMCount >= r.mFWHMFrames) {
          storeRelaxed(r.mFWHMAveraging, UInt8(0));
          r.mFWHMSum = r.mFWHMSum / float(r.mFWHMCount);
          if (log) {
            stamp(when);
            fprintf(log, "Time:\t%s\tAverage FWHM Calculated %.3f pixels\r", when, double(r.mFWHMSum));
          }
        }
      } else {
        tolerance = double(r.mFWHMSum) * kTurbulenceFactor;
        turbulent = fwhm > tolerance;
      }
    }
  }

  if (x < 0.0f || y < 0.0f || turbulent) {
    if (!turbulent) phase.store(1, std::memory_order_release);
    if (log) {
      stamp(when);
      if (turbulent)
        fprintf(log, "Time:\t%s\tFWHM Turbulence %.3f Exceeded Tolerance %.3f\r", when, fwhm, tolerance);
      else
        fprintf(log, "Time\t%s Lost Track of Object(s), trying to re-acquire..\r", when);
    }
    return noErr;
  }

  float px = x, py = y, pw = float(boxW), ph = float(boxH);
  if (n < 2) {
    r.mFramesAveraged = 0;
  } else if (r.mFramesAveraged < n) {
    r.mFramesAveraged++;
    r.mGuideSumX += x;
    r.mGuideSumY += y;
    r.mGuideSumBoxWidth += float(boxW);
    r.mGuideSumBoxHeight += float(boxH);
    return noErr;
  } else {
    // This frame only closes the average; it is not part of it.
    px = r.mGuideSumX / float(n);
    py = r.mGuideSumY / float(n);
    pw = r.mGuideSumBoxWidth / float(n);
    ph = r.mGuideSumBoxHeight / float(n);
    clearSums(r);
    r.mFramesAveraged = 0;
  }

  storeRelaxed(r.mTrackBoxWidth, pw);
  storeRelaxed(r.mTrackBoxHeight, ph);
  if (guiding) {
    phase.store(-1, std::memory_order_release);
    myMountCntlDeviceChangePosition(record, px, py);
    storeRelaxed(r.mFullFrameSearch, UInt8(0));
  } else {
    // Calibration reads the phase with acquire and then the position, so the
    // position goes first.
    storeRelaxed(r.mStartX, px);
    storeRelaxed(r.mStartY, py);
    phase.store(-1, std::memory_order_release);
    if (auto pause = gGuideTestPausePoint) pause(kGuidePauseAfterHandOff);
  }
  return noErr;
}

OSStatus myGetFWHMandHFD(MyCameraWindowDataStruct* record, const void* frame) {
  if (!record || !frame) return noErr;
  MyCameraWindowDataStruct& r = *record;
  BusyScope busy(r.mFWHMBusy);
  // Read after raising the counter: the main thread clears the switch, waits
  // for the counter and only then frees the buffers.
  if (std::atomic_ref<UInt8>(r.mFWHMOn).load(std::memory_order_seq_cst) == 0) return noErr;
  UInt8* plane = std::atomic_ref<UInt8*>(r.mFWHMPlane).load(std::memory_order_seq_cst);
  UInt32* histogram = std::atomic_ref<UInt32*>(r.mFWHMHistogram).load(std::memory_order_seq_cst);
  if (!plane || !histogram) return noErr;

  const UInt32 w = r.mWidth, h = r.mHeight;
  buildPlane(r, frame, plane, false);
  const Levels lv = levelsOf(plane, histogram, w, h);
  UInt32 t = myGuideStarThreshold(lv.p9999, lv.p95, lv.p80);
  if (t < 10) t = 10;

  float x = -1.0f, y = -1.0f;
  UInt32 boxW = 0, boxH = 0;
  myCalcMultipleImageSubCentroids(plane, w, h, w, UInt8(t), r.mHasVectorUnit, r.mIsG5, &x, &y, &boxW, &boxH);
  double fwhm = 0.0, hfd = -1.0;
  UInt32 peak = 0;
  if (x >= kFWHMEdgeMargin && y >= kFWHMEdgeMargin && double(w) - x >= kFWHMEdgeMargin &&
      double(h) - y >= kFWHMEdgeMargin) {
    UInt32 halfLevel = 0;
    if (myCalcFWHM8BitMono(plane, w, w, h, x, y, SInt32(lv.p50), &fwhm, &halfLevel) == 0)
      hfd = myCalcHalfFluxDiameter8BitMono(plane, w, w, h, x, y, fwhm, lv.p50, &peak);
  }
  if (hfd < 0.0) {
    storeRelaxed(r.mFWHMFound, 0.0f);
    storeRelaxed(r.mHFDFound, 0.0f);
    return noErr;
  }
  storeRelaxed(r.mStartX, x);
  storeRelaxed(r.mStartY, y);
  updateOverlay(r, float(fwhm), float(hfd), float(peak));
  return noErr;
}
