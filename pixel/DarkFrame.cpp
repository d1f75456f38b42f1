/*
 * Subtracts a dark frame from an image sample by sample, in place, with each result floored at 0,
 * for 8-bit and 16-bit samples. The public entries and the Altivec-named ones all end in the same
 * subtractRun, so the flag and the 16-byte alignment test change only the path taken, never the
 * result; the prefetch flag is not read.
 */
#include "pixel/DarkFrame.h"

#include "platform/kernels/LowLevel.h"

namespace {
// Fixed-length blocks let the compiler's cheap vectoriser turn the body into
// saturating vector subtractions; the rest runs one sample at a time.
constexpr UInt32 kBlock = 64;

template <typename T>
inline void subtractRun(T* __restrict image, const T* __restrict dark, UInt32 count) {
  UInt32 i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    T* im = image + i;
    const T* dk = dark + i;
    for (UInt32 k = 0; k < kBlock; ++k) {
      const T a = im[k];
      const T b = dk[k];
      // Comparing before subtracting keeps unsigned wrap out: 10 less 30 gives 0, not a large
      // value.
      im[k] = a > b ? T(a - b) : T(0);
    }
  }
  // The count % 64 samples left after the whole blocks.
  for (; i < count; ++i) {
    const T a = image[i];
    const T b = dark[i];
    image[i] = a > b ? T(a - b) : T(0);
  }
}
}  // namespace

void myAltivecSubtractDarkFrame8Bit(UInt8* image, const UInt8* dark, UInt32 count, UInt8) {
  subtractRun(image, dark, count);
}

void myAltivecSubtractDarkFrame16Bit(UInt16* image, const UInt16* dark, UInt32 count, UInt8) {
  subtractRun(image, dark, count);
}

void mySubtractDarkFrame8Bit(UInt8* image, const UInt8* dark, UInt32 count, UInt8 altivecFlag,
                             UInt8 prefetchFlag) {
  if (altivecFlag == 1 && myIsBuffer16ByteAligned(image) == 1 &&
      myIsBuffer16ByteAligned(dark) == 1) {
    myAltivecSubtractDarkFrame8Bit(image, dark, count, prefetchFlag);
    return;
  }
  subtractRun(image, dark, count);
}

void mySubtractDarkFrame16Bit(UInt16* image, const UInt16* dark, UInt32 count, UInt8 altivecFlag,
                              UInt8 prefetchFlag) {
  if (altivecFlag == 1 && myIsBuffer16ByteAligned(image) == 1 &&
      myIsBuffer16ByteAligned(dark) == 1) {
    myAltivecSubtractDarkFrame16Bit(image, dark, count, prefetchFlag);
    return;
  }
  subtractRun(image, dark, count);
}
