/*
 * Computes each level's detail plane from the source luma and that level's blurred plane, then
 * sums the seven detail planes into the output luma. The per-level entry reads strength, share and
 * band from the record and picks one of three rules once. It then runs row bands through either
 * the double-precision loop here or the three single-precision entry points. Those entry points
 * check their pointers, map the band again and pick between two fused multiply-add forms. The
 * multi-level entry sums the seven detail planes as they stand, whichever levels were last
 * recomputed.
 */
#include "pixel/Sharpen16.h"

#include <cmath>

#include "pixel/FusedSum.h"
#include "platform/kernels/RowBands.h"

// Indexed by level - 1. The single-level entry converts the chosen share to float for the vector
// forms, so those forms scale by a rounded share.
const double kSharpenLevelShare[kImageWindowLevelCount] = {
    5.0 / 17.0, 4.0 / 17.0, 3.0 / 17.0, 2.0 / 17.0, 1.0 / 17.0, 1.0 / 17.0, 1.0 / 17.0};

namespace {

// kPlain sharpens every sample. Outside the band, kThreshold keeps the source sample and kSmoothed
// takes the blurred one.
enum class Rule { kPlain, kThreshold, kSmoothed };

// Exclusive bounds on |s - b|: a difference equal to lo or hi counts as outside.
struct Band {
  SInt32 lo;
  SInt32 hi;
};

// Maps 0 to -1 so that lo < |d| holds even for d = 0. Mapping an already mapped band again changes
// nothing, so the vector entry points can apply it a second time.
Band effectiveBand(SInt32 minimum, SInt32 maximum) {
  return {minimum == 0 ? -1 : minimum, (maximum == 0 || maximum == 65535) ? 65535 : maximum};
}

// Plain only when neither bound can exclude a difference. Minimum 0 and maximum 0 give (-1,
// 65535), which is plain. Minimum 10 gives (10, 65535), so |d| <= 10 falls outside, and smooth
// selects kSmoothed only at exactly 1.
Rule chooseRule(const Band& band, UInt8 smooth) {
  if (band.lo <= 0 && band.hi > 65534) return Rule::kPlain;
  return smooth == 1 ? Rule::kSmoothed : Rule::kThreshold;
}

// Truncation toward zero, then the clamp to 0 .. 65535; NaN gives 0.
template <class Real>
inline UInt16 toSample(Real v) {
  // Compared before converting, so values of 65535 and above never reach the SInt32 cast.
  if (v >= Real(65535)) return 65535;
  return v > Real(0) ? UInt16(SInt32(v)) : UInt16(0);
}

template <Rule R>
void sharpenDouble(const UInt16* __restrict luma, const UInt16* __restrict blurred,
                   UInt16* __restrict out, size_t count, double strength, double share,
                   Band band) {
  const SInt32 lo = band.lo;
  const SInt32 hi = band.hi;
  for (size_t i = 0; i < count; ++i) {
    const SInt32 s = luma[i];
    const SInt32 b = blurred[i];
    // d lies in -65535 .. 65535 and a in 0 .. 65535, so neither overflows SInt32.
    const SInt32 d = s - b;
    const SInt32 a = d < 0 ? -d : d;
    // Example: s = 1000, b = 900, strength 0.5 gives d = 100 and m = 1050. At level 1 (share 5/17)
    // the output is 308.8, truncated to 308.
    double m = double(s) + strength * double(d);
    if constexpr (R != Rule::kPlain) {
      // The bitwise & evaluates both comparisons; for bools it gives the same result as &&.
      const bool inside = (lo < a) & (a < hi);
      // With lo = 200 in the example, a = 100 is outside. kThreshold writes 1000 x 5/17, truncated
      // to 294, and kSmoothed writes 900 x 5/17, truncated to 264.
      m = inside ? m : double(R == Rule::kSmoothed ? b : s);
    }
    out[i] = toSample(share * m);
  }
}

template <Rule R, bool ByDouble>
void sharpenSingle(const UInt16* __restrict luma, const UInt16* __restrict blurred,
                   UInt16* __restrict out, UInt32 count, float strength, float share, Band band) {
  const SInt32 lo = band.lo;
  const SInt32 hi = band.hi;
  for (UInt32 i = 0; i < count; ++i) {
    const SInt32 s = luma[i];
    const SInt32 b = blurred[i];
    const SInt32 d = s - b;
    const SInt32 a = d < 0 ? -d : d;
    float t;
    // ByDouble is a template argument, so each loop body holds only one of the two forms.
    if constexpr (ByDouble)
      t = myFusedSumByDouble(strength, float(d), float(s));
    else
      t = std::fma(strength, float(d), float(s));
    if constexpr (R != Rule::kPlain) {
      const bool inside = (lo < a) & (a < hi);
      t = inside ? t : float(R == Rule::kSmoothed ? b : s);
    }
    // Unlike the double loop, the share multiplies the single-precision sum t, in float.
    out[i] = toSample(t * share);
  }
}

template <Rule R>
void sharpenSingle(const UInt16* luma, const UInt16* blurred, UInt16* out, UInt32 count,
                   float strength, float share, SInt32 minimum, SInt32 maximum) {
  // A null pointer returns without writing; a count of zero writes nothing.
  if (luma == nullptr || blurred == nullptr || out == nullptr) return;
  const Band band = effectiveBand(minimum, maximum);
  // The addend is a sample: exponent 0 .. 15, or zero.
  if (myFusedSumFitsDouble(strength, 0, 15))
    sharpenSingle<R, true>(luma, blurred, out, count, strength, share, band);
  else
    sharpenSingle<R, false>(luma, blurred, out, count, strength, share, band);
}

}  // namespace

void mySharpenFilterThresholdSingle16Bit(MyImageWindowDataStruct* record, UInt32 level) {
  // Level 0 is rejected here, before level - 1 could wrap to a huge index.
  if (record == nullptr || level < 1 || level > kImageWindowLevelCount) return;
  const UInt16* luma = record->mSourceLuma16;
  const UInt16* blurred = record->mBlurLevel[level - 1];
  UInt16* out = record->mDetailLevel[level - 1];
  if (luma == nullptr || blurred == nullptr || out == nullptr) return;
  const UInt32 width = record->mWidth;
  const float strength = record->mSharpAmount[level - 1];
  const double share = kSharpenLevelShare[level - 1];
  const Band band = effectiveBand(record->mMinSharpenThreshold, record->mMaxSharpenThreshold);
  const Rule rule = chooseRule(band, record->mSharpenSmooth);
  // Only the value 1 selects the single-precision forms; any other value takes the double loop.
  const bool vectorForm = record->mAltivecFlag == 1;
  myRunRowBands(record->mHeight, UInt64(width) * 8, [&](UInt32 begin, UInt32 end) {
    // Rows are taken as packed, width samples apart, so rows begin .. end - 1 form one contiguous
    // run starting at begin x width.
    const size_t first = size_t(begin) * width;
    const size_t count = size_t(end - begin) * width;
    const UInt16* l = luma + first;
    const UInt16* b = blurred + first;
    UInt16* c = out + first;
    if (vectorForm) {
      // The vector forms count samples in 32 bits; a band never needs more.
      const UInt32 n = UInt32(count);
      const float f = float(share);
      switch (rule) {
        case Rule::kPlain:
          // The prefetch flag is passed on and not read by these forms.
          myAltivecSharpen16Bit(l, b, c, n, strength, f, record->mPrefetchFlag);
          break;
        case Rule::kThreshold:
          myAltivecSharpenThreshold16Bit(l, b, c, n, band.lo, band.hi, strength, f,
                                         record->mPrefetchFlag);
          break;
        case Rule::kSmoothed:
          myAltivecSharpenThresholdSmoothed16Bit(l, b, c, n, band.lo, band.hi, strength, f,
                                                 record->mPrefetchFlag);
          break;
      }
      return;
    }
    switch (rule) {
      case Rule::kPlain:
        sharpenDouble<Rule::kPlain>(l, b, c, count, strength, share, band);
        break;
      case Rule::kThreshold:
        sharpenDouble<Rule::kThreshold>(l, b, c, count, strength, share, band);
        break;
      case Rule::kSmoothed:
        sharpenDouble<Rule::kSmoothed>(l, b, c, count, strength, share, band);
        break;
    }
  });
}

void myAltivecSharpen16Bit(const UInt16* luma, const UInt16* blurred, UInt16* contribution,
                           UInt32 count, Float32 strength, Float32 share, UInt8) {
  // 0 and 65535 map to the band (-1, 65535), which the plain rule does not read.
  sharpenSingle<Rule::kPlain>(luma, blurred, contribution, count, strength, share, 0, 65535);
}

void myAltivecSharpenThreshold16Bit(const UInt16* luma, const UInt16* blurred,
                                    UInt16* contribution, UInt32 count, SInt32 minimum,
                                    SInt32 maximum, Float32 strength, Float32 share, UInt8) {
  sharpenSingle<Rule::kThreshold>(luma, blurred, contribution, count, strength, share, minimum,
                                  maximum);
}

void myAltivecSharpenThresholdSmoothed16Bit(const UInt16* luma, const UInt16* blurred,
                                            UInt16* contribution, UInt32 count, SInt32 minimum,
                                            SInt32 maximum, Float32 strength, Float32 share,
                                            UInt8) {
  sharpenSingle<Rule::kSmoothed>(luma, blurred, contribution, count, strength, share, minimum,
                                 maximum);
}

void myAltivecSharpenFilterThresholdMulti16Bit(MyImageWindowDataStruct* record) {
  // Nothing is written unless the output block and every detail plane exist.
  if (record == nullptr || record->mWorkRGB48 == nullptr) return;
  for (UInt16* plane : record->mDetailLevel)
    if (plane == nullptr) return;
  const UInt32 width = record->mWidth;
  UInt16* out = record->mWorkRGB48;
  const UInt16* const* c = record->mDetailLevel;
  myRunRowBands(record->mHeight, UInt64(width) * 8, [&](UInt32 begin, UInt32 end) {
    const size_t first = size_t(begin) * width;
    const size_t count = size_t(end - begin) * width;
    const UInt16* __restrict c0 = c[0] + first;
    const UInt16* __restrict c1 = c[1] + first;
    const UInt16* __restrict c2 = c[2] + first;
    const UInt16* __restrict c3 = c[3] + first;
    const UInt16* __restrict c4 = c[4] + first;
    const UInt16* __restrict c5 = c[5] + first;
    const UInt16* __restrict c6 = c[6] + first;
    UInt16* __restrict o = out + first;
    for (size_t i = 0; i < count; ++i) {
      // Seven values of at most 65535 sum to at most 458745, well inside UInt32 before the clamp.
      const UInt32 sum = UInt32(c0[i]) + c1[i] + c2[i] + c3[i] + c4[i] + c5[i] + c6[i];
      o[i] = UInt16(sum > 65535 ? 65535 : sum);
    }
  });
}
