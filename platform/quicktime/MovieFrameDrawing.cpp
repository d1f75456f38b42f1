// Drawing a decoded frame into the caller's picture: straight copies for the
// common 8-bit case, bilinear scaling between sizes, and every pixel format a
// movie's picture may have.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/quicktime/MovieFrames.h"

namespace qt {
namespace {

// One source pixel at 16 bits a channel (A, R, G, B).
inline void sample16(const Frame& f, int x, int y, UInt32 out[4]) {
  // Gives channels at 16 bits in A, R, G, B order. Wide frames store R G B A, so alpha is index 3;
  // 8-bit values are multiplied by 257 to fill the full range, so 0xFF becomes 0xFFFF.
  const size_t i = size_t(y) * f.width + x;
  if (f.wide) {
    out[0] = f.rgba16[4 * i + 3];
    out[1] = f.rgba16[4 * i];
    out[2] = f.rgba16[4 * i + 1];
    out[3] = f.rgba16[4 * i + 2];
  } else {
    for (int c = 0; c < 4; ++c) out[c] = f.argb[4 * i + c] * 257u;
  }
}

// Writes v into column x of one row in the picture's format, taking the high byte for 8-bit
// formats and storing 16-bit values in host order; formats not listed leave the row untouched.
void putPixel(const PixMap& p, UInt8* row, long x, const UInt32 v[4]) {
  switch (p.pixelFormat) {
    case k32ARGBPixelFormat:
      for (int c = 0; c < 4; ++c) row[4 * x + c] = UInt8(v[c] >> 8);
      break;
    case k24RGBPixelFormat:
      for (int c = 0; c < 3; ++c) row[3 * x + c] = UInt8(v[c + 1] >> 8);
      break;
    case k48RGBPixelFormat: {
      UInt16 o[3] = {UInt16(v[1]), UInt16(v[2]), UInt16(v[3])};
      std::memcpy(row + 6 * x, o, 6);
      break;
    }
    case k64ARGBPixelFormat: {
      UInt16 o[4] = {UInt16(v[0]), UInt16(v[1]), UInt16(v[2]), UInt16(v[3])};
      std::memcpy(row + 8 * x, o, 8);
      break;
    }
    case k16GrayPixelFormat: {
      // The weights 306, 601 and 117 sum to 1024, so the shift by 10 divides by their sum: white,
      // 0xFFFF in all three channels, stays 0xFFFF.
      UInt16 g = UInt16((306u * v[1] + 601u * v[2] + 117u * v[3]) >> 10);
      std::memcpy(row + 2 * x, &g, 2);
      break;
    }
    case k8IndexedGrayPixelFormat:
      // The same gray, reduced to its high byte.
      row[x] = UInt8(((306u * v[1] + 601u * v[2] + 117u * v[3]) >> 10) >> 8);
      break;
    default:
      break;
  }
}

}  // namespace

// Empty rectangles, or a source reaching outside the frame, give paramErr; destination pixels
// outside the picture's bounds are skipped rather than treated as errors.
OSErr drawFrame(const Frame& f, const Rect& src, const Rect& dstRect, const PixMap& p) {
  const long dw = long(dstRect.right) - dstRect.left, dh = long(dstRect.bottom) - dstRect.top;
  const long sw = long(src.right) - src.left, sh = long(src.bottom) - src.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return paramErr;
  if (src.left < 0 || src.top < 0 || src.right > f.width || src.bottom > f.height) return paramErr;
  const long pw = long(p.bounds.right) - p.bounds.left, ph = long(p.bounds.bottom) - p.bounds.top;
  const bool same = dw == sw && dh == sh;
  // The common case: an 8-bit frame straight into a 32-bit picture.
  if (same && !f.wide && p.pixelFormat == k32ARGBPixelFormat && dstRect.left == 0 && dstRect.top == 0 && dw <= pw &&
      dh <= ph) {
    // Copies dw*4 bytes per row starting at source column src.left; the picture's rowBytes may be
    // wider than that.
    for (long y = 0; y < dh; ++y)
      std::memcpy(reinterpret_cast<UInt8*>(p.baseAddr) + size_t(y) * size_t(p.rowBytes),
                  &f.argb[(size_t(y + src.top) * f.width + size_t(src.left)) * 4], size_t(dw) * 4);
    return noErr;
  }
  for (long y = 0; y < dh; ++y) {
    // py and px are positions inside the picture, offset by the origin of its bounds.
    const long py = dstRect.top - p.bounds.top + y;
    if (py < 0 || py >= ph) continue;
    UInt8* row = reinterpret_cast<UInt8*>(p.baseAddr) + size_t(py) * size_t(p.rowBytes);
    // Maps pixel centres: (y+0.5)*sh/dh-0.5, so shrinking 4 rows to 2 puts row 0 at 0.5, halfway
    // between source rows 0 and 1.
    const double fy = same ? double(y) : (y + 0.5) * double(sh) / double(dh) - 0.5;
    for (long x = 0; x < dw; ++x) {
      const long px = dstRect.left - p.bounds.left + x;
      if (px < 0 || px >= pw) continue;
      UInt32 v[4];
      if (same) {
        sample16(f, int(src.left + x), int(src.top + y), v);
      } else {
        const double fx = (x + 0.5) * double(sw) / double(dw) - 0.5;
        // Clamping to the source edges and capping x1 and y1 keep all four taps inside the source
        // rectangle; at the last column x1 equals x0.
        const double cx = std::clamp(fx, 0.0, double(sw - 1)), cy = std::clamp(fy, 0.0, double(sh - 1));
        const int x0 = int(cx), y0 = int(cy);
        const int x1 = std::min<int>(x0 + 1, int(sw - 1)), y1 = std::min<int>(y0 + 1, int(sh - 1));
        const double ax = cx - x0, ay = cy - y0;
        UInt32 a[4], b[4], c[4], d[4];
        sample16(f, int(src.left + x0), int(src.top + y0), a);
        sample16(f, int(src.left + x1), int(src.top + y0), b);
        sample16(f, int(src.left + x0), int(src.top + y1), c);
        sample16(f, int(src.left + x1), int(src.top + y1), d);
        for (int k = 0; k < 4; ++k) {
          // Blends along each of the two rows first, then between them, rounding to the nearest
          // integer.
          double top = a[k] + (double(b[k]) - a[k]) * ax, bottom = c[k] + (double(d[k]) - c[k]) * ax;
          v[k] = UInt32(std::lround(top + (bottom - top) * ay));
        }
      }
      putPixel(p, row, px, v);
    }
  }
  return noErr;
}

}  // namespace qt
