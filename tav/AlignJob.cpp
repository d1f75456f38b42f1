#include "tav/AlignJob.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "pixel/BlockMatch.h"
#include "pixel/Centroids.h"
#include "pixel/FrameNoise.h"
#include "pixel/HotPixels.h"
#include "pixel/MonoConversions.h"
#include "pixel/StarProfile.h"
#include "tav/AlignThreadObject.h"
#include "tav/BayerDecode.h"
#include "tav/BlockSearch.h"
#include "tav/FrameFilters.h"

namespace {

// The two frame layouts: ARGB32 (alpha, then R, G, B bytes) and RGB48.
struct ARGB32 {
  using T = UInt8;
  static constexpr UInt32 kStep = 4, kFirst = 1, kBytes = 4, kDepth = 1;
};
struct RGB48 {
  using T = UInt16;
  static constexpr UInt32 kStep = 3, kFirst = 0, kBytes = 6, kDepth = 2;
};

UInt32 readBigEndian32(const UInt8* p) {
  return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | UInt32(p[3]);
}

// How far block matches are trusted. The noise of the alignment image is
// measured on each frame; a block must hold kStructurePixels pixels standing
// more than kStructureSigmas noise sigmas off its median, or the noise alone
// decides where it matches. A match must also stand out: every place more
// than a quarter block side from it scores at least kStandOutSigmas x side x
// sigma worse (about three times the spread that noise gives two scores),
// and it must move the frame to within a quarter block side of where the
// frame's centroid puts it.
constexpr float kStructureSigmas = 5.0f;
constexpr UInt32 kStructurePixels = 4;
constexpr float kStandOutSigmas = 3.0f;

// The noise of an alignment image, one sigma in grey levels: the median
// difference of pixels `gap` apart along every eighth row (the demosaic and
// the enlargement make next neighbours alike), read from its histogram with
// the bin interpolated, as a Gaussian's. Never below half a grey level, the
// rounding of the samples.
float alignImageNoise(const UInt8* image, UInt32 width, UInt32 height, UInt32 rowBytes, UInt32 gap) {
  UInt32 counts[256] = {};
  UInt64 n = 0;
  if (width > gap)
    for (UInt32 y = 0; y < height; y += 8) {
      const UInt8* row = image + size_t(y) * rowBytes;
      for (UInt32 x = 0; x + gap < width; ++x) {
        const int d = int(row[x]) - int(row[x + gap]);
        ++counts[d < 0 ? -d : d];
      }
      n += width - gap;
    }
  if (n == 0) return 0.5f;
  const double half = double(n) / 2.0;
  double below = 0;
  double median = 255;
  for (int k = 0; k < 256; ++k) {
    if (below + counts[k] >= half) {
      // Bin 0 holds |d| below 0.5, bin k the band [k - 0.5, k + 0.5).
      const double low = k == 0 ? 0.0 : k - 0.5, width_ = k == 0 ? 0.5 : 1.0;
      median = low + width_ * (half - below) / double(counts[k]);
      break;
    }
    below += counts[k];
  }
  // |difference of two Gaussians| has median 0.6745 x sqrt(2) sigma.
  const float sigma = float(median / (0.6745 * 1.41421356));
  return sigma < 0.5f ? 0.5f : sigma;
}

// Whether a packed side x side block holds anything the noise cannot make.
bool blockStandsAboveNoise(const UInt8* block, UInt32 side, float sigma) {
  const size_t n = size_t(side) * side;
  UInt32 counts[256] = {};
  for (size_t i = 0; i < n; ++i) ++counts[block[i]];
  size_t below = 0;
  int median = 0;
  for (; median < 255; ++median) {
    below += counts[median];
    if (below * 2 >= n) break;
  }
  const float limit = kStructureSigmas * sigma;
  UInt32 standing = 0;
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(float(int(block[i]) - median)) > limit && ++standing >= kStructurePixels) return true;
  return false;
}

enum class BlockMatch { None, Ambiguous, Found };

// A block search around (x, y): the ordinary compare, then the whole-window
// form when that one gives up with -1. Found with the block's centre when a
// match stands out from every place a quarter block away by the noise
// margin; Ambiguous when it does not.
BlockMatch findBlock(AlignThreadObject* p, const UInt8* block, float x, float y, float sigma,
                     float* bx, float* by) {
  const SInt32 refMean = SInt32(p->mRefMedian), frameMean = SInt32(p->mFrameMedian);
  const float tolerance = float(p->mMatchTolerance);
  const UInt32 side = 32 * p->mBlockSize;
  const UInt32 exclusion = side / 4;
  UInt32 runnerUp = 0xFFFFFFFFu;
  SInt32 r;
  if (p->mAltivec == 1)
    r = myAltivecCompare32BlockPixels(block, p->mMonoFrame, p->mScaledWidth, p->mScaledHeight,
                                      p->mMonoRowBytes, p->mBlockSize, refMean, frameMean,
                                      tolerance, x, y, p->mPrefetch, bx, by, exclusion, &runnerUp);
  else
    r = myCompare32BlockPixels(block, p->mMonoFrame, p->mScaledWidth, p->mScaledHeight,
                               p->mMonoRowBytes, p->mBlockSize, refMean, frameMean, tolerance, x,
                               y, bx, by, exclusion, &runnerUp);
  if (r == -1) {
    if (p->mAltivec == 1)
      r = myAltivecCompare32BlockPixelsALL(block, p->mMonoFrame, p->mScaledWidth,
                                           p->mScaledHeight, p->mMonoRowBytes, p->mBlockSize,
                                           refMean, frameMean, p->mMatchTolerance, bx, by,
                                           p->mPrefetch, exclusion, &runnerUp);
    else
      r = myCompare32BlockPixelsALL(block, p->mMonoFrame, p->mScaledWidth, p->mScaledHeight,
                                    p->mMonoRowBytes, p->mBlockSize, refMean, frameMean,
                                    p->mMatchTolerance, bx, by, exclusion, &runnerUp);
  }
  if (r == -1 || r == -2) return BlockMatch::None;
  const float margin = kStandOutSigmas * float(side) * sigma;
  if (runnerUp != 0xFFFFFFFFu && float(runnerUp) - float(r) < margin) return BlockMatch::Ambiguous;
  return BlockMatch::Found;
}

template <class F>
void runJob(AlignThreadObject* p, MyAwaitReference awaitReference) {
  using T = typename F::T;
  p->mCentroidKept = 0;
  p->mMatchesSetAside = 0;
  // A record without its frame buffers or with an unknown scale has nothing
  // to work on: no result.
  if (p->mWorkFrame == nullptr || p->mColorFrame == nullptr || p->mMonoFrame == nullptr ||
      p->mWidth == 0 || p->mHeight == 0 || p->mScale < 1 || p->mScale > 4)
    return;
  const UInt32 W = p->mWidth, H = p->mHeight, SW = p->mScaledWidth, SH = p->mScaledHeight;
  const UInt32 monoRB = p->mMonoRowBytes;
  T* work = reinterpret_cast<T*>(p->mWorkFrame);
  T* colour = reinterpret_cast<T*>(p->mColorFrame);

  // 1. Demosaic; the pattern code comes from the first raw frame's trailer.
  if (p->mRawBayer == 1) {
    if (p->mBayerCode == 0)
      p->mBayerCode = readBigEndian32(p->mColorFrame + size_t(W) * H * F::kDepth);
    Bayer_DecodetoRGB_8or16Buffer(p->mColorFrame, p->mWorkFrame, p->mBayerCode, F::kDepth,
                                  p->mQuality, p->mRowBytes, W, H);
  }
  // 2 - 4. Levels, hot pixels, background cut on the unscaled frame.
  const float strength = float(SInt64(p->mGradLevel) - 1) * 0.05f;
  if constexpr (F::kDepth == 1) {
    if (p->mGradLevel != 0) myLevelARGB32(work, work, W, H, p->mRowBytes, strength);
    if (p->mHotPixel != 0) myDoARGB32HotPixel8Bit(work, W, H, p->mRowBytes, p->mHotPixel);
    if (p->mBcgSubtract == 1) myIterativelyChangeAverageCutPixelARGB32(work, W, H, p->mRowBytes, 20);
  } else {
    if (p->mGradLevel != 0) myLevelRGB48(work, work, W, H, p->mRowBytes, strength);
    if (p->mHotPixel != 0) myDoRGB48HotPixel16Bit(work, W, H, p->mRowBytes, p->mHotPixel * 256);
    if (p->mBcgSubtract == 1) myIterativelyChangeAverageCutPixelRGB48(work, W, H, p->mRowBytes, 20);
  }
  // 5. Enlargement into the colour frame. At scale 1 that would be a copy of
  // the frame, row for row: the work frame becomes the colour frame instead,
  // and the colour frame's buffer, of the same size, the work frame that the
  // next frame arrives in.
  if (p->mScale == 1 && p->mScaledRowBytes == p->mRowBytes) {
    std::swap(p->mWorkFrame, p->mColorFrame);
    colour = work;
  } else if constexpr (F::kDepth == 1) {
    myEnlargeARGB32(work, p->mRowBytes, colour, p->mScaledRowBytes, W, H, p->mScale);
  } else {
    myEnlargeRGB48(work, p->mRowBytes, colour, p->mScaledRowBytes, W, H, p->mScale);
  }

  // 6. The Mono8 alignment image.
  auto toMono = [&](UInt8* out) {
    if constexpr (F::kDepth == 1)
      myARGBuffertoMonoRGB8Ptr(colour, out, SW, SH, p->mScaledRowBytes, monoRB, p->mColorChannel);
    else
      myRGB48PtrToMonoRGB8(colour, out, SW, SH, monoRB, p->mColorChannel);
    if (p->mAutoExpAlign == 1)
      myExpandMono8InPlace(out, SW, SH, monoRB, SInt32(p->mExpandLow), SInt32(p->mExpandHigh));
  };
  if (p->mGausBlur == 0 && p->mSharpMatch == 0) {
    toMono(p->mMonoFrame);
  } else {
    toMono(p->mWorkFrame);
    my3by3GaussianBlurMono8(p->mWorkFrame, p->mMonoFrame, SW, SH, monoRB);
    if (p->mSharpMatch == 1) {
      my3by3GaussianBlurMono8(p->mMonoFrame, p->mWorkFrame, SW, SH, monoRB);
      my3x3SharpenFilterThresholdMono8(p->mMonoFrame, p->mWorkFrame, p->mWorkFrame, SW, SH, monoRB,
                                       8.0, 0);
      my3by3GaussianBlurMono8(p->mWorkFrame, p->mMonoFrame, SW, SH, monoRB);
    }
  }

  // 7. Statistics of the alignment image.
  UInt32 histogram[256];
  myGetFrequencyMono8(p->mMonoFrame, histogram, SW, SH, monoRB);
  auto level = [&](double f) { return myCalcMono8MedianVal(histogram, f); };
  p->mFrameMedian = level(0.5);
  UInt32 binLevel = 0;
  if (p->mBin2x2 == 1) binLevel = level(0.005) * (F::kDepth == 1 ? 1u : 255u);

  // 8. The frame's centroid.
  float cx = -1.0f, cy = -1.0f;
  if (p->mMethod == 1)
    myCalRectImageDeltaCentroid(p->mMonoFrame, 0, 0, SW, SH, monoRB,
                                myAlignThresholdT1(level(0.2), level(0.8)), p->mScale, &cx, &cy);
  else
    myCalcImageSubCentroid(p->mMonoFrame, SW, SH, monoRB,
                           UInt8(myAlignThresholdT2(level(0.9999), level(0.95), level(0.8))),
                           p->mAltivec, p->mPrefetch, &cx, &cy);

  // What follows needs the reference's measures.
  if (p->mIsReference != 1 && awaitReference != nullptr && !awaitReference(p)) return;
  if (p->mIsReference == 1) {
    // 9. The reference: its position and its blocks.
    p->mOffsetX = p->mOffsetY = 0.0f;
    if (p->mAutoAdjBrightness != 0) p->mRefMedian = p->mFrameMedian;
    else p->mFrameMedian = p->mRefMedian = 0;
    p->mRefX = cx;
    p->mRefY = cy;
    if (p->mRefX <= -1.0f) return;
    if (p->mHorzBlockValid != 0 || p->mVertBlockValid != 0) {
      if (p->mPixelAlign == 5) {
        p->mHorzBlockDX = SInt32(float(p->mManualX) - p->mRefX);
        p->mHorzBlockDY = SInt32(float(p->mManualY) - p->mRefY);
      } else {
        findMaxHorzVertMono8Gradient(p->mMonoFrame, SW, SH, monoRB, p->mRefX, p->mRefY,
                                     p->mMethod == 0 ? 1 : 0, SInt32(p->mGradientStep),
                                     &p->mHorzBlockDX, &p->mHorzBlockDY, &p->mVertBlockDX,
                                     &p->mVertBlockDY);
      }
      const double minContrast = p->mMatchTolerance + 1.0;
      // A block of nothing but noise would match wherever the noise says.
      const float sigma = alignImageNoise(p->mMonoFrame, SW, SH, monoRB, 2 * p->mScale);
      auto cut = [&](UInt8* block, SInt32 dx, SInt32 dy) -> UInt8 {
        if (block == nullptr) return 0;
        const float x = p->mRefX + float(dx), y = p->mRefY + float(dy);
        p->mOffsetX = float(SInt32(x));
        p->mOffsetY = float(SInt32(y));
        return myExtract32BlockPixels(p->mMonoFrame, block, SW, SH, monoRB, p->mBlockSize,
                                      minContrast, x, y) == 0 &&
                       blockStandsAboveNoise(block, 32 * p->mBlockSize, sigma)
                   ? 1
                   : 0;
      };
      if (p->mHorzBlockValid != 0)
        p->mHorzBlockValid = cut(p->temp32x32Ptr, p->mHorzBlockDX, p->mHorzBlockDY);
      if (p->mVertBlockValid != 0)
        p->mVertBlockValid = cut(p->tempTwo32x32Ptr, p->mVertBlockDX, p->mVertBlockDY);
    }
  } else {
    // 10. An ordinary frame against the reference.
    if (p->mAutoAdjBrightness == 0) p->mFrameMedian = p->mRefMedian = 0;
    if (p->mRefX <= -1.0f || cx <= -1.0f) return;
    const bool horz = p->mHorzBlockValid != 0 && p->temp32x32Ptr != nullptr;
    const bool vert = p->mVertBlockValid != 0 && p->tempTwo32x32Ptr != nullptr;
    // Where the frame's centroid puts it.
    const float centroidX = p->mRefX - cx, centroidY = p->mRefY - cy;
    if (!horz && !vert) {
      p->mOffsetX = centroidX;
      p->mOffsetY = centroidY;
      // Pixel alignment was asked for, but no block of the reference held
      // anything to match.
      p->mCentroidKept = p->mPixelAlign != 0 ? 1 : 0;
    } else {
      // A block's place in the reference is the truncated centre it was cut
      // at (the position the reference job reports), not the fractional
      // reference position plus its offset: that would bias every offset by
      // the reference's fraction of a pixel.
      auto cutAt = [](SInt32 d, float ref) { return float(SInt32(float(d) + ref)); };
      const float sigma = alignImageNoise(p->mMonoFrame, SW, SH, monoRB, 2 * p->mScale);
      const float limit = float(32 * p->mBlockSize) / 4.0f;
      // A match is used only when it stands out and lands near where the
      // centroid puts the frame: a block that found another star, or a
      // patch of noise like its own, would put the frame far off.
      auto trusted = [&](BlockMatch m, float ox, float oy) {
        return m == BlockMatch::Found && std::fabs(ox - centroidX) <= limit &&
               std::fabs(oy - centroidY) <= limit;
      };
      float bx, by;
      BlockMatch horzMatch = BlockMatch::None, vertMatch = BlockMatch::None;
      float hx = 0, hy = 0, vx = 0, vy = 0;
      if (horz) {
        horzMatch = findBlock(p, p->temp32x32Ptr, cx + float(p->mHorzBlockDX),
                              cy + float(p->mHorzBlockDY), sigma, &bx, &by);
        hx = cutAt(p->mHorzBlockDX, p->mRefX) - bx;
        hy = cutAt(p->mHorzBlockDY, p->mRefY) - by;
      }
      if (vert) {
        vertMatch = findBlock(p, p->tempTwo32x32Ptr, cx + float(p->mVertBlockDX),
                              cy + float(p->mVertBlockDY), sigma, &bx, &by);
        vx = cutAt(p->mVertBlockDX, p->mRefX) - bx;
        vy = cutAt(p->mVertBlockDY, p->mRefY) - by;
      }
      if (horzMatch == BlockMatch::None && vertMatch == BlockMatch::None) return;
      // Two blocks that both stand out and agree on one shift are used even
      // where the centroid disagrees: on a star field the centroid jumps as
      // stars cross its threshold, while two places of the field agreeing
      // by chance on a wrong shift do not happen.
      const float agree = limit / 4.0f;
      const bool blocksAgree = horzMatch == BlockMatch::Found && vertMatch == BlockMatch::Found &&
                               std::fabs(hx - vx) <= agree && std::fabs(hy - vy) <= agree;
      const bool horzUsed = blocksAgree || trusted(horzMatch, hx, hy);
      const bool vertUsed = blocksAgree || trusted(vertMatch, vx, vy);
      p->mMatchesSetAside = UInt8((horzMatch != BlockMatch::None && !horzUsed ? 1 : 0) +
                                  (vertMatch != BlockMatch::None && !vertUsed ? 1 : 0));
      if (!horzUsed && !vertUsed) {
        p->mOffsetX = centroidX;
        p->mOffsetY = centroidY;
        p->mCentroidKept = 1;
      } else if (horzUsed && vertUsed) {
        if (p->mPixelAlign == 3) {
          p->mOffsetX = hx;
          p->mOffsetY = vy;
        } else {
          p->mOffsetX = (hx + vx) * 0.5f;
          p->mOffsetY = (hy + vy) * 0.5f;
        }
      } else {
        p->mOffsetX = horzUsed ? hx : vx;
        p->mOffsetY = horzUsed ? hy : vy;
      }
    }
  }

  // 11. Colour finishing for the sum.
  const UInt32 scaledRB = p->mScaledRowBytes;
  T* temp = reinterpret_cast<T*>(p->mTempFrame);
  if (p->mSharpenOn == 1 && temp != nullptr) {
    if constexpr (F::kDepth == 1) {
      if (p->mRemoveNoise == 1) {
        if (p->mScale > 1) my5by5GaussianBlurARGB32(colour, temp, SW, SH, scaledRB);
        else my3by3GaussianBlurARGB32(colour, temp, SW, SH, scaledRB);
        std::memcpy(colour, temp, size_t(scaledRB) * SH);
      }
      my5by5GaussianBlurARGB32(colour, temp, SW, SH, scaledRB);
      mySharpenFilterThresholdARGB32(colour, temp, colour, SW, SH, scaledRB, p->mSharpen,
                                     p->mSharpenThreshold, p->mRemoveNoise);
    } else {
      if (p->mRemoveNoise == 1) {
        if (p->mScale > 1) my5by5GaussianBlurRGB48(colour, temp, SW, SH, scaledRB);
        else my3by3GaussianBlurRGB48(colour, temp, SW, SH, scaledRB);
        std::memcpy(colour, temp, size_t(scaledRB) * SH);
      }
      my5by5GaussianBlurRGB48(colour, temp, SW, SH, scaledRB);
      mySharpenFilterThresholdRGB48(colour, temp, colour, SW, SH, scaledRB, p->mSharpen,
                                    p->mSharpenThreshold, p->mRemoveNoise);
    }
  }
  if (p->mBin2x2 == 1) {
    if constexpr (F::kDepth == 1) myBin2x2ARGB32(colour, SW, SH, scaledRB, binLevel);
    else myBin2x2RGB48(colour, SW, SH, scaledRB, binLevel);
  }
  p->mNoResult = 0;
}

}  // namespace

UInt32 myAlignThresholdT1(UInt32 level20, UInt32 level80) {
  const SInt32 t = SInt32(float(SInt64(level80) - SInt64(level20)) * 0.05f);
  return t < 10 ? 10u : (t > 200 ? 200u : UInt32(t));
}

UInt32 myAlignThresholdT2(UInt32 level9999, UInt32 level95, UInt32 level80) {
  const SInt64 gap = SInt64(level95) - SInt64(level80);
  const UInt64 t = (gap <= 29 && gap >= -29) ? (UInt64(level9999) + level80) / 2
                                             : (UInt64(level95) + level80) / 2;
  return t > 200 ? 200u : UInt32(t);
}

void myRunARGB32AlignJob(AlignThreadObject* p) { runJob<ARGB32>(p, nullptr); }
void myRunRGB48AlignJob(AlignThreadObject* p) { runJob<RGB48>(p, nullptr); }
void myRunARGB32AlignJobAwaiting(AlignThreadObject* p, MyAwaitReference awaitReference) {
  runJob<ARGB32>(p, awaitReference);
}
void myRunRGB48AlignJobAwaiting(AlignThreadObject* p, MyAwaitReference awaitReference) {
  runJob<RGB48>(p, awaitReference);
}
