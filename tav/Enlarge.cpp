// The enlargement of the align workers, built into the framework and into the
// stacking run, whose reference frame must match the workers' scaled frames.
#include <cstring>

#include "tav/AlignJob.h"

namespace {

// The two frame layouts: ARGB32 (alpha, then R, G, B bytes) and RGB48.
struct ARGB32 {
  using T = UInt8;
  // kStep is the element count of one pixel, kFirst the first colour element (element 0 holds
  // alpha in this layout) and kBytes the bytes per pixel that the unscaled row copy moves.
  static constexpr UInt32 kStep = 4, kFirst = 1, kBytes = 4;
};
struct RGB48 {
  using T = UInt16;
  // There is no alpha element, so all three elements are colour, kFirst is 0 and setAlpha writes
  // nothing.
  static constexpr UInt32 kStep = 3, kFirst = 0, kBytes = 6;
};

template <class F>
void setAlpha(typename F::T* px) {
  if constexpr (F::kFirst == 1) px[0] = 0xFF;
}

// Row strides are in bytes for both layouts. For scales 2 and 3, dst must hold H x scale rows of W
// x scale pixels. For any scale above 3 it must hold 4 x H rows of 4 x W pixels.
template <class F>
void enlarge(const typename F::T* src, UInt32 srcRowBytes, typename F::T* dst, UInt32 dstRowBytes,
             UInt32 W, UInt32 H, UInt32 scale) {
  using T = typename F::T;
  if (W == 0 || H == 0) return;
  auto srcRow = [&](UInt32 y) {
    return reinterpret_cast<const T*>(reinterpret_cast<const UInt8*>(src) + size_t(y) * srcRowBytes);
  };
  auto dstRow = [&](UInt64 y) {
    return reinterpret_cast<T*>(reinterpret_cast<UInt8*>(dst) + size_t(y) * dstRowBytes);
  };
  // Scales 0 and 1 copy each row unchanged.
  if (scale <= 1) {
    for (UInt32 y = 0; y < H; ++y) std::memcpy(dstRow(y), srcRow(y), size_t(W) * F::kBytes);
    return;
  }
  if (scale == 2) {
    for (UInt32 y = 0; y < H; ++y) {
      const T* a = srcRow(y);
      const T* b = srcRow(y + 1 < H ? y + 1 : y);
      T* o0 = dstRow(2 * UInt64(y));
      T* o1 = dstRow(2 * UInt64(y) + 1);
      for (UInt32 x = 0; x < W; ++x) {
        const size_t i = size_t(x) * F::kStep, r = size_t(x + 1 < W ? x + 1 : x) * F::kStep;
        T* p00 = o0 + 2 * i;
        T* p01 = p00 + F::kStep;
        T* p10 = o1 + 2 * i;
        T* p11 = p10 + F::kStep;
        setAlpha<F>(p00);
        setAlpha<F>(p01);
        setAlpha<F>(p10);
        setAlpha<F>(p11);
        for (UInt32 c = F::kFirst; c < F::kStep; ++c) {
          const UInt32 s = a[i + c], sr = a[r + c], sb = b[i + c], sbr = b[r + c];
          p00[c] = T(s);
          // Each source sample becomes a 2 x 2 block: the sample itself, its truncated means with
          // the right and lower neighbours, and the mean of all four. For example, 10 and 13 give
          // 11.
          p01[c] = T((s + sr) >> 1);
          p10[c] = T((s + sb) >> 1);
          p11[c] = T((s + sr + sb + sbr) >> 2);
        }
      }
    }
    return;
  }
  // Weights of a and b and the shift, for each output between two samples.
  static constexpr UInt32 k3[3][2] = {{8, 0}, {5, 3}, {3, 5}};
  static constexpr UInt32 k4[4][2] = {{4, 0}, {3, 1}, {2, 2}, {1, 3}};
  // Scale 3 divides by 8 (shift 3); every other scale above 2 divides by 4 and yields n = 4 output
  // rows and columns per source sample.
  const UInt32 n = scale == 3 ? 3 : 4, shift = scale == 3 ? 3 : 2;
  const UInt32(*k)[2] = scale == 3 ? k3 : k4;
  for (UInt32 y = 0; y < H; ++y) {
    const T* a = srcRow(y);
    const T* b = srcRow(y + 1 < H ? y + 1 : y);
    for (UInt32 j = 0; j < n; ++j) {
      // Output row y x n + j blends source rows y and y + 1 with the j-th weight pair; row j = 0
      // is source row y itself.
      T* o = dstRow(UInt64(y) * n + j);
      const UInt32 va = k[j][0], vb = k[j][1];
      for (UInt32 x = 0; x < W; ++x) {
        const size_t i = size_t(x) * F::kStep, r = size_t(x + 1 < W ? x + 1 : x) * F::kStep;
        // These are sized for four elements. Entries below kFirst stay unset and are never read.
        UInt32 left[4], right[4];
        for (UInt32 c = F::kFirst; c < F::kStep; ++c) {
          // The vertical blend is done at this column and at its right neighbour, and the loop
          // below blends those two horizontally. For example, at scale 3 with j = 1, a = 80 and b
          // = 160: (5 x 80 + 3 x 160) >> 3 = 110.
          left[c] = (va * a[i + c] + vb * b[i + c]) >> shift;
          right[c] = (va * a[r + c] + vb * b[r + c]) >> shift;
        }
        T* out = o + size_t(x) * n * F::kStep;
        for (UInt32 m = 0; m < n; ++m, out += F::kStep) {
          setAlpha<F>(out);
          for (UInt32 c = F::kFirst; c < F::kStep; ++c)
            out[c] = T((k[m][0] * left[c] + k[m][1] * right[c]) >> shift);
        }
      }
    }
  }
}

}  // namespace

void myEnlargeARGB32(const UInt8* src, UInt32 srcRowBytes, UInt8* dst, UInt32 dstRowBytes,
                     UInt32 width, UInt32 height, UInt32 scale) {
  enlarge<ARGB32>(src, srcRowBytes, dst, dstRowBytes, width, height, scale);
}

void myEnlargeRGB48(const UInt16* src, UInt32 srcRowBytes, UInt16* dst, UInt32 dstRowBytes,
                    UInt32 width, UInt32 height, UInt32 scale) {
  enlarge<RGB48>(src, srcRowBytes, dst, dstRowBytes, width, height, scale);
}

