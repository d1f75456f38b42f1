// The raster's size checks and allocation, the PackBits unpacker of the
// Photoshop and PICT readers, and the memory decoded pictures live in.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/coreservices/CoreServices.h"
#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

bool sizeOK(long w, long h, int channels) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && channels >= 1 && channels <= 4 &&
         size_t(w) * size_t(h) * size_t(channels) <= kMaxSamples;
}

bool allocate(SkyloomRaster* r, long w, long h, int channels, int bits, bool wholly) {
  if (!sizeOK(w, h, channels)) return false;
  try {
    const size_t n = size_t(w) * size_t(h) * size_t(channels);
    if (wholly) {
      r->samples.clear();
      r->samples.resize(n);
    } else {
      r->samples.assign(n, 0);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The dimensions are set only after the samples were made, so a refused size or a failed
  // allocation never sets them.
  r->width = int(w);
  r->height = int(h);
  r->channels = channels;
  r->bits = bits;
  return true;
}

// Takes exactly packedBytes from `in` and decodes them into want bytes of out. A header h from 0
// to 127 copies h + 1 literal bytes, a header from -1 to -127 repeats the next byte 1 - h times,
// and -128 is skipped. For example, the bytes FE 41 give three 0x41 bytes.
bool unpackBits(Reader& in, size_t packedBytes, UInt8* out, size_t want) {
  const UInt8* src = in.take(packedBytes);
  if (!src) return false;
  size_t i = 0, o = 0;
  while (i < packedBytes && o < want) {
    SInt8 h = SInt8(src[i++]);
    if (h >= 0) {
      size_t k = size_t(h) + 1;
      // A run that passes the end of the data or the end of the output fails the whole row.
      if (i + k > packedBytes || o + k > want) return false;
      std::memcpy(out + o, src + i, k);
      i += k;
      o += k;
    } else if (h != -128) {
      size_t k = size_t(1 - h);
      if (i >= packedBytes || o + k > want) return false;
      std::memset(out + o, src[i++], k);
      o += k;
    }
  }
  // Succeeds only when the output is exactly filled; any packed bytes left after that are ignored.
  return o == want;
}

}  // namespace skyloom_picture

namespace {

// ---------------------------------------------------------------- picture memory

// Each block starts with a header that holds the bytes it was made for.
constexpr size_t kBlockHeader = 64;
// Only requests of at least 1 MB look for the kept block, and only blocks of up to 64 MB are kept.
constexpr size_t kKeepLeast = size_t(1) << 20, kKeepMost = size_t(64) << 20;
std::mutex gKeptLock;
// At most one block is kept at a time, and it is read and changed only under gKeptLock.
UInt8* gKept = nullptr;  // the header of the block kept, or null

// Reads the requested size stored at the start of the header. The memcpy makes no assumption about
// alignment.
size_t blockBytes(const UInt8* header) {
  size_t n;
  std::memcpy(&n, header, sizeof n);
  return n;
}

}  // namespace

void* SkyloomTakePictureBlock(size_t bytes) {
  if (bytes >= kKeepLeast) {
    std::lock_guard<std::mutex> lock(gKeptLock);
    // The kept block serves a request it covers without wasting more than half of itself. For
    // example, a 10 MB block serves requests of 5 to 10 MB.
    if (gKept && blockBytes(gKept) >= bytes && blockBytes(gKept) / 2 <= bytes) {
      UInt8* header = gKept;
      gKept = nullptr;
      return header + kBlockHeader;
    }
  }
  // Refuses a size whose header would overflow size_t.
  if (bytes > size_t(-1) - kBlockHeader) throw std::bad_alloc();
  auto* header = static_cast<UInt8*>(std::malloc(bytes + kBlockHeader));
  if (!header) throw std::bad_alloc();
  // The header records the requested size, which SkyloomGivePictureBlock and later takes read
  // back.
  std::memcpy(header, &bytes, sizeof bytes);
  SkyloomAdviseHugePages(header, bytes + kBlockHeader);
  return header + kBlockHeader;
}

void SkyloomGivePictureBlock(void* block) {
  if (!block) return;
  // The header sits kBlockHeader bytes before the pointer that was handed out.
  UInt8* header = static_cast<UInt8*>(block) - kBlockHeader;
  const size_t bytes = blockBytes(header);
  if (bytes >= kKeepLeast && bytes <= kKeepMost) {
    std::lock_guard<std::mutex> lock(gKeptLock);
    // After the swap, header holds the block kept before, or null, and that is what gets freed;
    // free does nothing with null.
    std::swap(header, gKept);  // the one kept before goes instead
  }
  std::free(header);
}
