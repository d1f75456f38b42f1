// BMP as our exporter writes it, and other plain ones.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

OSErr decodeBMP(const UInt8* data, size_t size, SkyloomRaster* r) {
  Reader in{data, size};
  // The two-byte signature comes first; a file without it is refused as damaged data rather than
  // as a kind not read.
  if (in.u8() != 'B' || in.u8() != 'M') return codecBadDataErr;
  in.skip(8);
  UInt32 pixelOffset = in.le32();
  UInt32 headerSize = in.le32();
  // Info headers shorter than the 40-byte one lack the fields read next, so they are refused as a
  // kind not read.
  if (headerSize < 40) return noCodecErr;
  SInt32 w = SInt32(in.le32()), hs = SInt32(in.le32());
  UInt32 planes = in.le16(), bpp = in.le16(), compression = in.le32();
  in.skip(12);
  UInt32 colours = in.le32();
  if (!in.ok || planes != 1 || (compression != 0 && !(compression == 3 && bpp == 32))) return noCodecErr;
  if (bpp != 8 && bpp != 24 && bpp != 32) return noCodecErr;
  // A negative height marks rows stored top to bottom; otherwise the first stored row is the
  // picture's bottom one.
  const bool topDown = hs < 0;
  const long h = topDown ? -long(hs) : long(hs);
  if (!sizeOK(w, h, 4)) return codecBadDataErr;
  std::vector<UInt8> palette;
  if (bpp == 8) {
    if (colours == 0) colours = 256;
    if (colours > 256) return codecBadDataErr;
    // The palette follows the 14-byte file header and the info header, with four bytes per colour:
    // blue, green, red, then one unused.
    in.pos = 14 + headerSize;
    const UInt8* pal = in.take(size_t(colours) * 4);
    if (!pal) return codecBadDataErr;
    palette.assign(pal, pal + size_t(colours) * 4);
  }
  // Each stored row is padded to whole 32-bit words. For example, 3 pixels of 24 bits make 72
  // bits, which round up to 96 bits, so a row is 12 bytes.
  const size_t rowBytes = ((size_t(w) * bpp + 31) / 32) * 4;
  // Every row must be inside the file before the raster is allocated.
  if (pixelOffset > size || size - pixelOffset < rowBytes * size_t(h)) return codecBadDataErr;
  const bool alpha = bpp == 32;
  if (!allocate(r, w, h, alpha ? 4 : 3, 8)) return codecBadDataErr;
  for (long y = 0; y < h; ++y) {
    const UInt8* row = data + pixelOffset + rowBytes * size_t(topDown ? y : h - 1 - y);
    UInt16* d = &r->samples[size_t(y) * w * r->channels];
    for (long x = 0; x < w; ++x) {
      UInt8 b, g, red, a = 0xFF;
      if (bpp == 8) {
        size_t idx = row[x];
        // An index past the palette fails the whole picture and leaves the raster empty.
        if (idx >= colours) return *r = SkyloomRaster{}, codecBadDataErr;
        b = palette[idx * 4];
        g = palette[idx * 4 + 1];
        red = palette[idx * 4 + 2];
      } else {
        const UInt8* px = row + x * (bpp / 8);
        b = px[0];
        g = px[1];
        red = px[2];
        if (alpha) a = px[3];
      }
      d[x * r->channels] = red;
      d[x * r->channels + 1] = g;
      d[x * r->channels + 2] = b;
      if (alpha) d[x * r->channels + 3] = a;
    }
  }
  return noErr;
}

}  // namespace skyloom_picture
