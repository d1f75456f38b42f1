/*
 * Builds and disposes of offscreen pictures. Each constructor passes through make, which turns a
 * format code into bits per pixel, allocates cleared owned pixels when no buffer is given, and
 * fills in the pixel map's component count and size. GetGWorldPixMap hands out the address of the
 * master pointer, so every pixel-map accessor dereferences twice and accepts a null handle or a
 * null inner pointer. A process-wide atomic count of live pictures goes up in make and down in
 * DisposeGWorld.
 */
#include "platform/quickdraw/QDOffscreen.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/coreservices/CoreServices.h"

struct OpaqueGWorld {
  PixMap pixMap;
  // make points master at pixMap, so &master works as a PixMapHandle for as long as the picture
  // lives.
  PixMapPtr master;  // GetGWorldPixMap hands out &master
  void* owned;       // pixels this picture allocated, or null
};

namespace {
// Pictures made minus pictures disposed. It is atomic so the count stays exact from any thread.
std::atomic<long> gLive{0};

// Returns 0 for a format it does not know, and make rejects that with paramErr.
SInt16 bitsFor(UInt32 format) {
  switch (format) {
    case k1MonochromePixelFormat: return 1;
    case k8IndexedPixelFormat:
    case k8IndexedGrayPixelFormat: return 8;
    case k24RGBPixelFormat: return 24;
    case k32ARGBPixelFormat:
    case k32AlphaGrayPixelFormat: return 32;
    case k16GrayPixelFormat: return 16;
    case k48RGBPixelFormat: return 48;
    case k64ARGBPixelFormat: return 64;
    default: return 0;
  }
}

QDErr make(GWorldPtr* out, UInt32 format, const Rect* bounds, Ptr buffer, SInt32 rowBytes) {
  if (!out || !bounds) return paramErr;
  *out = nullptr;
  const SInt16 bits = bitsFor(format);
  // The subtraction is done in long so that SInt16 bounds cannot overflow. Empty bounds, where
  // width or height is 0, are allowed.
  const long w = long(bounds->right) - bounds->left, h = long(bounds->bottom) - bounds->top;
  if (bits == 0 || w < 0 || h < 0) return paramErr;
  if (SkyloomAllocationShouldFail()) return memFullErr;
  auto* g = static_cast<OpaqueGWorld*>(std::calloc(1, sizeof(OpaqueGWorld)));
  if (!g) return memFullErr;
  if (!buffer) {
    // Owned pixels: rows padded to 16 bytes, cleared.
    rowBytes = SInt32(((w * bits / 8) + 15) & ~15L);
    size_t size = size_t(rowBytes) * size_t(h);
    g->owned = SkyloomAllocateBlock(size, true);
    // The struct is freed here and gLive is not raised, so a failed make leaves nothing behind.
    if (!g->owned) {
      std::free(g);
      return memFullErr;
    }
    buffer = static_cast<Ptr>(g->owned);
  }
  g->pixMap.baseAddr = buffer;
  g->pixMap.rowBytes = rowBytes;
  g->pixMap.bounds = *bounds;
  g->pixMap.pixelFormat = format;
  g->pixMap.pixelSize = bits;
  const bool sixteenBitComponents = format == k16GrayPixelFormat || format == k32AlphaGrayPixelFormat ||
                                    format == k48RGBPixelFormat || format == k64ARGBPixelFormat;
  // For example, 'b16g' and formats of 8 bits or fewer get 1 component, 'b32a' gets 2, 32 and 64
  // bits get 4, and 24 bits or 'b48r' get 3.
  g->pixMap.cmpCount = (format == k16GrayPixelFormat || bits <= 8)  ? 1
                       : format == k32AlphaGrayPixelFormat           ? 2
                       : (bits == 32 || bits == 64)                  ? 4
                                                                     : 3;
  // 'b16g', 'b32a', 'b48r' and 'b64a' use 16-bit components, 24 bits and up use 8, and 1 bit gives
  // 1.
  g->pixMap.cmpSize = sixteenBitComponents ? 16 : (bits >= 24 ? 8 : bits);
  g->master = &g->pixMap;
  ++gLive;
  *out = g;
  return noErr;
}
}  // namespace

QDErr NewGWorld(GWorldPtr* out, SInt16 pixelDepth, const Rect* bounds, CTabHandle, GDHandle, UInt32) {
  // Any other depth passes through as a format code. For example, depth 16 becomes 0x10, which
  // bitsFor does not know, so the call fails with paramErr.
  UInt32 format = pixelDepth == 32 ? k32ARGBPixelFormat
                  : pixelDepth == 24 ? k24RGBPixelFormat
                  : pixelDepth == 8 ? k8IndexedPixelFormat
                  : pixelDepth == 40 ? k8IndexedGrayPixelFormat
                  : pixelDepth == 1 ? k1MonochromePixelFormat
                                    : UInt32(pixelDepth);
  return make(out, format, bounds, nullptr, 0);
}

QDErr QTNewGWorld(GWorldPtr* out, OSType pixelFormat, const Rect* bounds, CTabHandle, GDHandle, UInt32) {
  return make(out, pixelFormat, bounds, nullptr, 0);
}

QDErr NewGWorldFromPtr(GWorldPtr* out, UInt32 pixelFormat, const Rect* bounds, CTabHandle, GDHandle,
                       UInt32, Ptr newBuffer, SInt32 rowBytes) {
  // Row bytes are only checked to be positive, not compared with the width.
  if (!newBuffer || rowBytes <= 0) return paramErr;
  return make(out, pixelFormat, bounds, newBuffer, rowBytes);
}

void DisposeGWorld(GWorldPtr g) {
  if (!g) return;
  // A picture over caller memory has owned null, so the caller's buffer is left alone.
  std::free(g->owned);
  std::free(g);
  --gLive;
}

PixMapHandle GetGWorldPixMap(GWorldPtr g) { return g ? &g->master : nullptr; }

// Only sets the flag and returns 1; a null handle gives 0.
Boolean LockPixels(PixMapHandle pm) {
  if (!pm || !*pm) return 0;
  (*pm)->locked = 1;
  return 1;
}

void UnlockPixels(PixMapHandle pm) {
  if (pm && *pm) (*pm)->locked = 0;
}

Ptr GetPixBaseAddr(PixMapHandle pm) { return pm && *pm ? (*pm)->baseAddr : nullptr; }
SInt32 GetPixRowBytes(PixMapHandle pm) { return pm && *pm ? (*pm)->rowBytes : 0; }
// Returns bounds even when nothing was written to it.
Rect* GetPixBounds(PixMapHandle pm, Rect* bounds) {
  if (pm && *pm && bounds) *bounds = (*pm)->bounds;
  return bounds;
}
SInt16 GetPixDepth(PixMapHandle pm) { return pm && *pm ? (*pm)->pixelSize : 0; }

long SkyloomLiveGWorldCount() { return gLive.load(); }
