// Photoshop files: the merged image, raw or PackBits.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

OSErr decodePSD(const UInt8* data, size_t size, SkyloomRaster* r) {
  Reader in{data, size};
  if (in.be32() != FOUR_CHAR_CODE("8BPS") || in.be16() != 1) return codecBadDataErr;
  in.skip(6);
  UInt32 fileChannels = in.be16(), h = in.be32(), w = in.be32(), depth = in.be16(), mode = in.be16();
  if (!in.ok) return codecBadDataErr;
  if ((depth != 8 && depth != 16) || (mode != 1 && mode != 3)) return noCodecErr;
  const int colour = mode == 3 ? 3 : 1;
  if (fileChannels < UInt32(colour) || fileChannels > 56) return codecBadDataErr;
  for (int section = 0; section < 3; ++section) in.skip(in.be32());  // mode data, resources, layers
  UInt32 compression = in.be16();
  if (!in.ok || !sizeOK(long(w), long(h), colour)) return codecBadDataErr;
  if (compression > 1) return noCodecErr;
  const size_t bytesPerRow = size_t(w) * (depth / 8);
  std::vector<UInt32> counts;
  if (compression == 1) {
    counts.resize(size_t(fileChannels) * h);
    for (auto& c : counts) c = in.be16();
    if (!in.ok) return codecBadDataErr;
  }
  // The file must hold the picture before a picture of the header's size is
  // allocated: raw rows whole, packed rows in at least the two bytes that
  // every run of up to 128 bytes takes.
  const size_t left = size - in.pos;
  if (compression == 0) {
    if (bytesPerRow * h * size_t(colour) > left) return codecBadDataErr;
  } else {
    const size_t leastPacked = 2 * ((bytesPerRow + 127) / 128);
    size_t packed = 0;
    for (size_t i = 0; i < size_t(colour) * h; ++i) {
      if (counts[i] < leastPacked) return codecBadDataErr;
      packed += counts[i];
    }
    if (packed > left) return codecBadDataErr;
  }
  if (!allocate(r, long(w), long(h), colour, int(depth))) return codecBadDataErr;
  std::vector<UInt8> row(bytesPerRow);
  for (int c = 0; c < colour; ++c) {
    for (UInt32 y = 0; y < h; ++y) {
      if (compression == 0) {
        const UInt8* src = in.take(bytesPerRow);
        if (!src) return *r = SkyloomRaster{}, codecBadDataErr;
        std::memcpy(row.data(), src, bytesPerRow);
      } else if (!unpackBits(in, counts[size_t(c) * h + y], row.data(), bytesPerRow)) {
        return *r = SkyloomRaster{}, codecBadDataErr;
      }
      UInt16* d = &r->samples[size_t(y) * w * colour];
      for (UInt32 x = 0; x < w; ++x)
        d[x * colour + c] = depth == 16 ? UInt16((row[2 * x] << 8) | row[2 * x + 1]) : row[x];
    }
  }
  return noErr;
}

}  // namespace skyloom_picture
