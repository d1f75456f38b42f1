/*
 * Implements reference-counted data providers, colour spaces and images over caller-owned bytes,
 * and reads single pixels out of them. All three kinds derive from Counted, whose count starts at
 * one and whose constructor and destructor keep one process-wide tally of live objects. An image
 * takes a reference on its colour space and on its provider in CGImageCreate and drops both in
 * CGImageRelease, so a provider's release callback runs only after the last image over it is gone.
 * CGImageCreate admits only layouts that layoutSupported accepts and rows that fit inside the
 * provider's size, which is what lets SkyloomCGImagePixel index the bytes without further checks.
 */
#include "platform/coregraphics/CGImage.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace {
// Raised in every Counted constructor and lowered in every destructor, so it counts providers,
// colour spaces and images together.
std::atomic<long> gLiveObjects{0};

// Shared by the three kinds: a reference count that starts at one.
struct Counted {
  std::atomic<long> refs{1};
  Counted() { gLiveObjects.fetch_add(1, std::memory_order_relaxed); }
  ~Counted() { gLiveObjects.fetch_sub(1, std::memory_order_relaxed); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  // Relaxed order is enough here: the caller already holds a reference, so the object cannot go
  // away during the increment.
  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool release() { return refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};
}  // namespace

// info, data and size are handed back unchanged to releaseData when the count reaches zero; the
// bytes themselves are never copied or freed here.
struct CGDataProvider : Counted {
  void* info = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  CGDataProviderReleaseDataCallback releaseData = nullptr;
};

// Only the component count is kept: 3 for device RGB, 1 for device grey.
struct CGColorSpace : Counted {
  size_t components = 3;
};

// Every field is set once in CGImageCreate and only read afterwards; space and provider are owned
// references.
struct CGImage : Counted {
  size_t width = 0, height = 0, bitsPerComponent = 0, bitsPerPixel = 0, bytesPerRow = 0;
  CGBitmapInfo bitmapInfo = 0;
  bool shouldInterpolate = false;
  CGColorSpaceRef space = nullptr;
  CGDataProviderRef provider = nullptr;
};

// On allocation failure this returns null and the callback is never called, so the caller still
// owns its bytes.
CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData) {
  auto* p = new (std::nothrow) CGDataProvider;
  if (!p) return nullptr;
  p->info = info;
  p->data = data;
  p->size = size;
  p->releaseData = releaseData;
  return p;
}

CGDataProviderRef CGDataProviderRetain(CGDataProviderRef p) {
  if (p) p->retain();
  return p;
}

// The callback runs before the provider is deleted, and only on the release that drops the count
// to zero.
void CGDataProviderRelease(CGDataProviderRef p) {
  if (!p || !p->release()) return;
  if (p->releaseData) p->releaseData(p->info, p->data, p->size);
  delete p;
}

namespace {
// Null when allocation fails, which the public creators pass straight through.
CGColorSpaceRef newSpace(size_t components) {
  auto* s = new (std::nothrow) CGColorSpace;
  if (s) s->components = components;
  return s;
}
}  // namespace

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() { return newSpace(3); }
CGColorSpaceRef CGColorSpaceCreateDeviceGray() { return newSpace(1); }

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef s) {
  if (s) s->retain();
  return s;
}

void CGColorSpaceRelease(CGColorSpaceRef s) {
  if (s && s->release()) delete s;
}

size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef s) { return s ? s->components : 0; }

namespace {
// Keeps the low five bits; the float and byte-order flags sit above them.
CGImageAlphaInfo alphaOf(CGBitmapInfo info) { return CGImageAlphaInfo(info & kCGBitmapAlphaInfoMask); }
bool alphaFirst(CGImageAlphaInfo a) {
  return a == kCGImageAlphaPremultipliedFirst || a == kCGImageAlphaFirst || a == kCGImageAlphaNoneSkipFirst;
}
bool hasAlpha(CGImageAlphaInfo a) {
  return a == kCGImageAlphaPremultipliedFirst || a == kCGImageAlphaPremultipliedLast || a == kCGImageAlphaFirst ||
         a == kCGImageAlphaLast;
}
bool premultiplied(CGImageAlphaInfo a) {
  return a == kCGImageAlphaPremultipliedFirst || a == kCGImageAlphaPremultipliedLast;
}

// Whether the layout is one we read: channels a pixel (colour-space
// components plus an alpha or skipped slot) times the component depth must
// fill the pixel exactly.
bool layoutSupported(size_t bpc, size_t bpp, size_t components, CGBitmapInfo info) {
  if (info & kCGBitmapFloatComponents) return false;
  const CGImageAlphaInfo a = alphaOf(info);
  if (a > kCGImageAlphaNoneSkipFirst) return false;  // alpha-only masks are not images here
  if (bpc != 8 && bpc != 16) return false;
  // Example: RGB with premultiplied-last alpha at 8 bits gives 3 + 1 = 4 slots, so bpp must be 32;
  // grey without alpha gives one slot and bpp 8.
  const size_t slots = components + (a == kCGImageAlphaNone ? 0 : 1);
  if (bpp != slots * bpc) return false;
  // The 32-bit flags fit only one word of four 8-bit samples per pixel, the 16-bit flags only
  // 16-bit samples; the default order accepts either depth.
  const CGBitmapInfo order = info & kCGBitmapByteOrderMask;
  switch (order) {
    case kCGBitmapByteOrderDefault:
      return true;
    case kCGBitmapByteOrder32Little:
    case kCGBitmapByteOrder32Big:
      return bpc == 8 && bpp == 32;
    case kCGBitmapByteOrder16Little:
    case kCGBitmapByteOrder16Big:
      return bpc == 16;
    default:
      return false;
  }
}
}  // namespace

CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo,
                         CGDataProviderRef provider, const CGFloat[], bool shouldInterpolate,
                         CGColorRenderingIntent) {
  if (!space || !provider || !provider->data || width == 0 || height == 0) return nullptr;
  if (!layoutSupported(bitsPerComponent, bitsPerPixel, space->components, bitmapInfo)) return nullptr;
  // Every row the image will read must lie inside the provider's bytes.
  const size_t bytesPerPixel = bitsPerPixel / 8;
  // The first test keeps width * bytesPerPixel from overflowing before it is used.
  if (width > SIZE_MAX / bytesPerPixel || bytesPerRow < width * bytesPerPixel) return nullptr;
  // Makes (height - 1) * bytesPerRow + width * bytesPerPixel fit in size_t; height is at least 1
  // so height - 1 does not wrap, and bytesPerRow holds at least one pixel so it is not zero.
  if (height - 1 > (SIZE_MAX - width * bytesPerPixel) / bytesPerRow) return nullptr;
  // The last row needs only its pixels, not its padding. Example: 100 x 50 pixels at 32 bits with
  // 400 bytes a row need 49 * 400 + 400 = 20000 bytes.
  if (provider->size < (height - 1) * bytesPerRow + width * bytesPerPixel) return nullptr;
  auto* im = new (std::nothrow) CGImage;
  if (!im) return nullptr;
  im->width = width;
  im->height = height;
  im->bitsPerComponent = bitsPerComponent;
  im->bitsPerPixel = bitsPerPixel;
  im->bytesPerRow = bytesPerRow;
  im->bitmapInfo = bitmapInfo;
  im->shouldInterpolate = shouldInterpolate;
  // Both references are dropped in CGImageRelease, so the caller may release its own straight
  // after creating the image.
  im->space = CGColorSpaceRetain(space);
  im->provider = CGDataProviderRetain(provider);
  return im;
}

CGImageRef CGImageRetain(CGImageRef im) {
  if (im) im->retain();
  return im;
}

void CGImageRelease(CGImageRef im) {
  // Releasing the provider here may run its callback, after which the caller's bytes may be gone.
  if (!im || !im->release()) return;
  CGColorSpaceRelease(im->space);
  CGDataProviderRelease(im->provider);
  delete im;
}

size_t CGImageGetWidth(CGImageRef im) { return im ? im->width : 0; }
size_t CGImageGetHeight(CGImageRef im) { return im ? im->height : 0; }
size_t CGImageGetBitsPerComponent(CGImageRef im) { return im ? im->bitsPerComponent : 0; }
size_t CGImageGetBitsPerPixel(CGImageRef im) { return im ? im->bitsPerPixel : 0; }
size_t CGImageGetBytesPerRow(CGImageRef im) { return im ? im->bytesPerRow : 0; }
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef im) { return im ? alphaOf(im->bitmapInfo) : kCGImageAlphaNone; }
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef im) { return im ? im->bitmapInfo : 0; }
CGColorSpaceRef CGImageGetColorSpace(CGImageRef im) { return im ? im->space : nullptr; }
CGDataProviderRef CGImageGetDataProvider(CGImageRef im) { return im ? im->provider : nullptr; }
bool CGImageGetShouldInterpolate(CGImageRef im) { return im && im->shouldInterpolate; }

const UInt8* SkyloomCGImageBytes(CGImageRef im) {
  // A created image always has a provider with non-null data, so only the image itself needs a
  // check.
  return im ? static_cast<const UInt8*>(im->provider->data) : nullptr;
}

bool SkyloomCGImagePixel(CGImageRef im, size_t x, size_t y, UInt16 rgba[4]) {
  if (!im || !rgba || x >= im->width || y >= im->height) return false;
  const CGImageAlphaInfo a = alphaOf(im->bitmapInfo);
  const size_t components = im->space->components;
  const size_t slots = components + (a == kCGImageAlphaNone ? 0 : 1);
  // Within bounds because CGImageCreate checked that every row's pixels lie inside the provider.
  const UInt8* p = SkyloomCGImageBytes(im) + y * im->bytesPerRow + x * (im->bitsPerPixel / 8);
  const CGBitmapInfo order = im->bitmapInfo & kCGBitmapByteOrderMask;
  // The pixel's samples in the layout's own order.
  UInt16 s[4] = {0, 0, 0, 0};
  if (im->bitsPerComponent == 8) {
    // Example: premultiplied-first alpha in this order is stored B G R A; reading backwards gives
    // s = A, R, G, B, the same as the default order.
    if (order == kCGBitmapByteOrder32Little) {  // the 32-bit word is stored low byte first
      for (size_t i = 0; i < slots; ++i) s[i] = p[slots - 1 - i];
    } else {
      for (size_t i = 0; i < slots; ++i) s[i] = p[i];
    }
  } else {
    // The default order means host order, so only an explicit flag opposite to the host swaps.
    const bool swap = (order == kCGBitmapByteOrder16Big && std::endian::native == std::endian::little) ||
                      (order == kCGBitmapByteOrder16Little && std::endian::native == std::endian::big);
    for (size_t i = 0; i < slots; ++i) {
      UInt16 v;
      std::memcpy(&v, p + 2 * i, 2);
      s[i] = swap ? UInt16((v >> 8) | (v << 8)) : v;
    }
  }
  const UInt32 maximum = im->bitsPerComponent == 8 ? 0xFFu : 0xFFFFu;
  const UInt16* colour = s;
  UInt32 alpha = maximum;
  if (a != kCGImageAlphaNone) {
    // First layouts put alpha, or the skipped slot, in s[0] with colour after it; for skip layouts
    // alpha stays at the maximum.
    if (alphaFirst(a)) {
      if (hasAlpha(a)) alpha = s[0];
      colour = s + 1;
    } else if (hasAlpha(a)) {
      // Last alpha follows the colour samples; skip-last needs nothing, as colour already starts
      // at s[0].
      alpha = s[components];
    }
  }
  for (int c = 0; c < 3; ++c) {
    // Grey reads its single sample for all three channels.
    UInt32 v = colour[components == 1 ? 0 : c];
    if (premultiplied(a)) {
      // Rounds to nearest and clamps, since a premultiplied sample above its alpha would otherwise
      // exceed the maximum. Example at 8 bits: 64 with alpha 128 gives (64 * 255 + 64) / 128 =
      // 128. The product still fits UInt32 at 16 bits.
      if (alpha == 0) v = 0;
      else v = std::min<UInt32>(maximum, (v * maximum + alpha / 2) / alpha);
    }
    rgba[c] = UInt16(v);
  }
  rgba[3] = UInt16(alpha);
  return true;
}

long SkyloomCGImageLiveObjectCount() { return gLiveObjects.load(std::memory_order_relaxed); }
