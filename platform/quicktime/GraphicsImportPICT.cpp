// PICT version 2 direct-bits rectangles.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

// PICT version 2, as our exporter writes it: direct-bits rectangles of 32-bit
// pixels (pack types 1, 2 and 4); other opcodes are not read.
OSErr decodePICT(const UInt8* data, size_t size, SkyloomRaster* r) {
  Reader in{data, size};
  // The fixed 512-byte header is skipped. Then come the picture's size word, its frame as top,
  // left, bottom and right, and the version opcode 0x0011 followed by 0x02FF.
  in.skip(512);
  in.be16();
  SInt16 top = SInt16(in.be16()), left = SInt16(in.be16()), bottom = SInt16(in.be16()), right = SInt16(in.be16());
  // A file that is not a version 2 picture is a kind not read, rather than damaged data.
  if (!in.ok || in.be16() != 0x0011 || in.be16() != 0x02FF) return noCodecErr;
  const long w = long(right) - left, h = long(bottom) - top;
  if (!sizeOK(w, h, 3)) return codecBadDataErr;
  // The picture is made at its first rectangle: a damaged file that draws
  // nothing costs nothing of its frame's size.
  bool drew = false;
  // Opcodes are read in order until the end opcode. The guard bounds the number of opcodes read,
  // and any opcode not handled below ends the loop as a failure.
  for (int guard = 0; guard < 100000 && in.ok; ++guard) {
    // Each opcode starts on an even offset.
    if (in.pos & 1) in.skip(1);
    UInt32 op = in.be16();
    if (!in.ok) break;
    if (op == 0x00FF) {
      // The end opcode succeeds only when at least one rectangle was drawn.
      if (drew) return noErr;
      break;
    }
    if (op == 0x0000 || op == 0x001E) continue;
    // This opcode carries 24 bytes of data. The opcode before it carries none, and 0x0001 holds a
    // length that counts its own two bytes.
    if (op == 0x0C00) { in.skip(24); continue; }
    if (op == 0x0001) { UInt32 n = in.be16(); if (n < 2) break; in.skip(n - 2); continue; }
    // Only opcodes 0x009A and 0x009B draw. The second one adds a region after the mode, which is
    // skipped below.
    if (op != 0x009A && op != 0x009B) break;
    in.skip(4);  // base address
    // The top two bits are flags, and the rest is the count of stored bytes per row.
    UInt32 rowBytes = in.be16() & 0x3FFF;
    SInt16 bt = SInt16(in.be16()), bl = SInt16(in.be16()), bb = SInt16(in.be16()), br = SInt16(in.be16());
    in.skip(2);
    UInt32 packType = in.be16();
    in.skip(12);
    UInt32 pixelType = in.be16(), pixelSize = in.be16(), cmpCount = in.be16(), cmpSize = in.be16();
    in.skip(12);
    in.skip(8);  // source rectangle
    SInt16 dt = SInt16(in.be16()), dl = SInt16(in.be16()), db = SInt16(in.be16()), dr = SInt16(in.be16());
    in.skip(2);  // mode
    if (op == 0x009B) { UInt32 n = in.be16(); if (n < 2) break; in.skip(n - 2); }
    const long pw = long(br) - bl, ph = long(bb) - bt;
    if (!in.ok || pixelType != 16 || pixelSize != 32 || cmpSize != 8 || (cmpCount != 3 && cmpCount != 4) ||
        pw <= 0 || ph <= 0 || pw > kMaxSide || rowBytes < size_t(pw) * 4 / 4)
      break;
    // Where the rectangle lands in the picture.
    const long ox = long(dl) - left, oy = long(dt) - top;
    // The source and destination rectangles must be the same size, because nothing is scaled.
    if (long(dr) - dl != pw || long(db) - dt != ph) break;
    // The raster is allocated only at the first rectangle, and later rectangles draw into it.
    if (!drew && !allocate(r, w, h, 3, 8)) return codecBadDataErr;
    std::vector<UInt8> line;
    // These are the bytes of an unpacked row. Pack type 4 stores each component in a plane of its
    // own, with alpha first when there are four; type 2 stores three bytes per pixel; the rest
    // store four. For example, 100 pixels of 3 components under type 4 make 300 bytes.
    const size_t planeBytes = size_t(pw) * (packType == 4 ? cmpCount : (packType == 2 ? 3 : 4));
    line.resize(planeBytes);
    for (long y = 0; y < ph; ++y) {
      // Rows under 8 bytes, and types 1 and 2, are stored raw. Other rows are PackBits, whose byte
      // count is 16-bit when rowBytes exceeds 250 and 8-bit otherwise.
      if (rowBytes < 8 || packType == 1 || packType == 2) {
        const UInt8* src = in.take(planeBytes);
        // A short read leaves in.ok false, so the outer loop stops as well and the picture fails.
        if (!src) break;
        std::memcpy(line.data(), src, planeBytes);
      } else {
        size_t n = rowBytes > 250 ? in.be16() : in.u8();
        if (!unpackBits(in, n, line.data(), planeBytes)) { in.ok = false; break; }
      }
      const long yy = oy + y;
      // Rows and columns that fall outside the frame are still read, so the data stays in step,
      // but they are not drawn.
      if (yy < 0 || yy >= h) continue;
      for (long x = 0; x < pw; ++x) {
        const long xx = ox + x;
        if (xx < 0 || xx >= w) continue;
        UInt8 red, g, b;
        if (packType == 4) {
          const size_t skipAlpha = cmpCount == 4 ? size_t(pw) : 0;
          red = line[skipAlpha + x];
          g = line[skipAlpha + pw + x];
          b = line[skipAlpha + 2 * pw + x];
        } else if (packType == 2) {
          red = line[3 * x];
          g = line[3 * x + 1];
          b = line[3 * x + 2];
        } else {
          // The first byte of each four is skipped; red, green and blue follow it.
          red = line[4 * x + 1];
          g = line[4 * x + 2];
          b = line[4 * x + 3];
        }
        UInt16* d = &r->samples[(size_t(yy) * w + xx) * 3];
        d[0] = red;
        d[1] = g;
        d[2] = b;
      }
    }
    drew = true;
  }
  *r = SkyloomRaster{};
  return codecBadDataErr;
}

}  // namespace skyloom_picture
