/*
 * Turns a picture file into a decoded raster and draws it into an offscreen picture or a
 * CoreGraphics image. The file's leading bytes pick the format. Every format but TIFF is read
 * whole and decoded at once. A TIFF keeps only its head, its tail and an open libtiff directory in
 * a PendingTIFF, so its size and channels are known at once while its pixels are decoded on the
 * first draw or image request. An importer must come from GetGraphicsImporterForDataRef, which
 * sets loaded, before the bounds, description, draw or image calls succeed; the source rect and
 * GWorld set on it steer what Draw and CreateCGImage produce.
 */
#include "platform/quicktime/GraphicsImport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/WholeTransfers.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/GraphicsImportInternal.h"
#include "platform/quicktime/PictureDecoders.h"

using namespace skyloom_picture;

namespace {

// Names the format from its leading bytes, or 0 when none matches; each test first checks there
// are enough bytes, so a short or empty buffer falls through to 0. TIFF is accepted in both byte
// orders and with both version numbers.
OSType sniff(const UInt8* d, size_t n) {
  auto starts = [&](const char* m, size_t k) { return n >= k && std::memcmp(d, m, k) == 0; };
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return FOUR_CHAR_CODE("TIFF");
  if (starts("\x89PNG\r\n\x1a\n", 8)) return FOUR_CHAR_CODE("PNGf");
  if (starts("\xFF\xD8\xFF", 3)) return FOUR_CHAR_CODE("JPEG");
  if (starts("BM", 2)) return FOUR_CHAR_CODE("BMPf");
  if (starts("8BPS", 4)) return FOUR_CHAR_CODE("8BPS");
  if (starts("SIMPLE  =", 9)) return FOUR_CHAR_CODE("FITS");
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return FOUR_CHAR_CODE("GIFf");
  // A PICT is recognised only from 528 bytes up, so a shorter one is not taken as PICT here.
  if (n >= 528 && d[522] == 0x00 && d[523] == 0x11 && d[524] == 0x02 && d[525] == 0xFF) return FOUR_CHAR_CODE("PICT");
  // Targa has no signature: a plausible header, after every signed format.
  if (SkyloomLooksLikeTarga(d, n)) return FOUR_CHAR_CODE("TPIC");
  return 0;
}

// Sends the bytes to the decoder of a sniffed type; a type without a decoder gives noCodecErr.
OSErr decodeAs(OSType type, const UInt8* data, size_t size, SkyloomRaster* r) {
  switch (type) {
    case FOUR_CHAR_CODE("TIFF"): return decodeTIFF(data, size, r);
    case FOUR_CHAR_CODE("PNGf"): return decodePNG(data, size, r);
    case FOUR_CHAR_CODE("JPEG"): return decodeJPEG(data, size, r);
    case FOUR_CHAR_CODE("BMPf"): return decodeBMP(data, size, r);
    case FOUR_CHAR_CODE("8BPS"): return decodePSD(data, size, r);
    case FOUR_CHAR_CODE("PICT"): return decodePICT(data, size, r);
    case FOUR_CHAR_CODE("FITS"): return decodeFITS(data, size, r);
    case FOUR_CHAR_CODE("GIFf"): return SkyloomDecodeGIF(data, size, r);
    case FOUR_CHAR_CODE("TPIC"): return SkyloomDecodeTarga(data, size, r);
    default: return noCodecErr;
  }
}

// ---------------------------------------------------------------- the component

// A TIFF's tail held from its opening, where most writers leave the
// directory: its tags and the strips' offsets and sizes (a picture of 4000
// one-row strips has 32 KB of those).
constexpr size_t kTIFFTailBytes = size_t(64) << 10;

// Where the header says the first directory begins (0 when it does not say).
UInt64 firstDirectoryAt(const UInt8* head, size_t n) {
  // Worked case: "II", then 42 in two little-endian bytes, then 8 in four gives a directory at 8;
  // version 43 needs 16 bytes, its offset being 8 bytes long at offset 8.
  if (n < 8 || !((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return 0;
  const bool little = head[0] == 'I';
  auto number = [&](size_t at, size_t bytes) {
    UInt64 v = 0;
    // Byte i of the value, counted from the least significant, sits at at+i in a little-endian
    // file and at at+bytes-1-i in a big-endian one: big-endian 00 2A read as 2 bytes is 42.
    for (size_t i = 0; i < bytes; ++i) v |= UInt64(head[at + (little ? i : bytes - 1 - i)]) << (8 * i);
    return v;
  };
  const UInt64 version = number(2, 2);
  if (version == 42) return number(4, 4);
  return version == 43 && n >= 16 ? number(8, 8) : 0;
}

// A TIFF whose pixels are not read yet: its own descriptor of the file and
// the open directory.
struct PendingTIFF {
  // The descriptor starts as -1, meaning there is none to close.
  MemFile file{nullptr, 0, 0, -1, {}};
  // Held for the directory's reads; the tail is wholly read.
  std::vector<UInt8> head;
  std::vector<UInt8, SkyloomUninitialisedAllocator<UInt8>> tail;
  TIFF* tiff = nullptr;
  TIFFLayout layout;
  PendingTIFF() = default;
  PendingTIFF(const PendingTIFF&) = delete;
  PendingTIFF& operator=(const PendingTIFF&) = delete;
  // libtiff is closed before the descriptor, and before head and tail are destroyed after this
  // body, since it reads through them until then.
  ~PendingTIFF() {
    if (tiff) TIFFClose(tiff);
    if (file.fd >= 0) ::close(file.fd);
  }
};

// componentType marks an instance as an importer for importerOf; callers hold the base record as
// their ComponentInstance.
struct GraphicsImporter : ComponentInstanceRecord {
  // The picture's size, channels and depth are known from the start; its
  // samples arrive when first needed while `pending` holds an unread TIFF.
  SkyloomRaster raster;
  std::unique_ptr<PendingTIFF> pending;
  // Set only once GetGraphicsImporterForDataRef has decoded or opened the picture; bounds,
  // description, draw and image calls refuse an importer without it.
  bool loaded = false;
  // The rectangle that Draw and CreateCGImage read, as top, left, bottom, right; a loaded importer
  // starts with the whole picture.
  Rect source{0, 0, 0, 0};
  // The caller's offscreen picture, not owned here; Draw writes into its pixel map.
  GWorldPtr port = nullptr;
};

// Reads an unread TIFF's pixels into the raster.
OSErr ensureSamples(GraphicsImporter* g) {
  // Nothing pending means the samples are already in the raster, either decoded on opening or by
  // an earlier call.
  if (!g->pending) return noErr;
  const int w = g->raster.width, h = g->raster.height, channels = g->raster.channels, bits = g->raster.bits;
  const OSErr err = decodeTIFFRaster(g->pending->tiff, g->pending->layout, &g->raster);
  // On failure the pending TIFF is kept, so a later call tries the decode again.
  if (err != noErr) {
    // Keep what the picture is; its pixels stay unreadable.
    g->raster.width = w, g->raster.height = h, g->raster.channels = channels, g->raster.bits = bits;
    return err;
  }
  // Only a full decode drops the TIFF, closing libtiff and its descriptor.
  g->pending.reset();
  return noErr;
}

GraphicsImporter* importerOf(ComponentInstance ci) {
  // A null instance or one of another component type gives nullptr, which callers turn into
  // badComponentInstance.
  if (!ci || ci->componentType != GraphicsImporterComponentType) return nullptr;
  return static_cast<GraphicsImporter*>(ci);
}

bool knownImporter(OSType t) {
  switch (t) {
    case FOUR_CHAR_CODE("TIFF"): case FOUR_CHAR_CODE("PNGf"): case FOUR_CHAR_CODE("JPEG"):
    case FOUR_CHAR_CODE("BMPf"): case FOUR_CHAR_CODE("8BPS"): case FOUR_CHAR_CODE("PICT"):
    case FOUR_CHAR_CODE("FITS"): case FOUR_CHAR_CODE("GIFf"): case FOUR_CHAR_CODE("TPIC"):
      return true;
    default:
      return false;
  }
}

// The value of channel c of pixel (x, y) at 16 bits (8-bit values widened by 257).
void pixel16(const SkyloomRaster& r, int x, int y, UInt16 rgba[4]) {
  // Offset of the pixel's first sample is (y × width + x) × channels; nothing is bounds-checked,
  // so callers keep x and y inside the raster.
  const UInt16* s = &r.samples[(size_t(y) * r.width + x) * r.channels];
  // Multiplying by 257 copies the byte into both halves: 128 becomes 32896 (0x8080) and 255
  // becomes 65535, so taking the high byte later gives back the original.
  auto wide = [&](UInt16 v) { return r.bits == 8 ? UInt16(v * 257) : v; };
  switch (r.channels) {
    // Missing alpha reads as opaque 0xFFFF, and grey fills all three colour slots.
    case 1: rgba[0] = rgba[1] = rgba[2] = wide(s[0]); rgba[3] = 0xFFFF; break;
    case 2: rgba[0] = rgba[1] = rgba[2] = wide(s[0]); rgba[3] = wide(s[1]); break;
    case 3: rgba[0] = wide(s[0]); rgba[1] = wide(s[1]); rgba[2] = wide(s[2]); rgba[3] = 0xFFFF; break;
    default: rgba[0] = wide(s[0]); rgba[1] = wide(s[1]); rgba[2] = wide(s[2]); rgba[3] = wide(s[3]); break;
  }
}

}  // namespace

OSErr SkyloomDecodePicture(const UInt8* data, size_t size, OSType* subtype, SkyloomRaster* out) {
  if (!data || !out) return paramErr;
  *out = SkyloomRaster{};
  OSType t = sniff(data, size);
  // The sniffed type is reported even when it is 0, so a caller can tell an unknown format from a
  // damaged one.
  if (subtype) *subtype = t;
  if (!t) return noCodecErr;
  return decodeAs(t, data, size, out);
}

OSErr SkyloomOpenGraphicsImporter(OSType subtype, ComponentInstance* ci) {
  if (!ci) return paramErr;
  *ci = nullptr;
  // Only subtypes with a decoder get an importer; it holds no picture until a file is given.
  if (!knownImporter(subtype)) return invalidComponentID;
  auto* g = new (std::nothrow) GraphicsImporter;
  if (!g) return memFullErr;
  g->componentType = GraphicsImporterComponentType;
  g->componentSubType = subtype;
  *ci = g;
  return noErr;
}

OSErr GetGraphicsImporterForDataRef(Handle dataRef, OSType dataRefType, GraphicsImportComponent* gi) {
  if (!gi) return paramErr;
  *gi = nullptr;
  std::string path = SkyloomDataReferencePath(dataRef, dataRefType);
  if (path.empty()) return paramErr;
  // Closes the descriptor on every early return; setting fd to -1 hands it on without closing it.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // Any failure to open, whatever its cause, is reported as fnfErr.
  if (file.fd < 0) return fnfErr;
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return ioErr;
  // Directories, devices and pipes count as no file.
  if (!S_ISREG(st.st_mode)) return fnfErr;
  // The size is capped before anything is allocated, so an oversized file fails as damaged data.
  if (st.st_size < 0 || UInt64(st.st_size) > kMaxFileBytes) return codecBadDataErr;
  const size_t size = size_t(st.st_size);
  auto readAt = [&](UInt8* to, size_t n) { return SkyloomReadAllAt(file.fd, to, n, 0); };
  // The head names the format; a TIFF then decodes from the file itself.
  UInt8 head[1024];
  // A file shorter than 1024 bytes is sniffed from all it has.
  const size_t headBytes = std::min(size, sizeof head);
  if (!readAt(head, headBytes)) return ioErr;
  OSType type = sniff(head, headBytes);
  if (!type) return noCodecErr;
  ComponentInstance ci = nullptr;
  OSErr err = SkyloomOpenGraphicsImporter(type, &ci);
  if (err != noErr) return err;
  GraphicsImporter* g = importerOf(ci);
  if (type == FOUR_CHAR_CODE("TIFF")) {
    // Only the directory now: the pixels go later to wherever they are drawn,
    // straight into the caller's picture when it has their layout.
    // The directory lies near the head or, as most writers leave it, at the
    // tail: both are held, for libtiff to read it from memory.
    // A directory the header places in the tail is held from its start: the
    // pixels before it (all of a small picture's, when the tail would span
    // them) are not read twice. libtiff reads what lies outside the two
    // from the file.
    size_t tailBytes = std::min(size - headBytes, kTIFFTailBytes);
    const UInt64 directoryAt = firstDirectoryAt(head, headBytes);
    // Example: a 1,000,000-byte file with its directory at 990,000 keeps a 10,000-byte tail
    // starting at the directory instead of the last 65,536 bytes; a directory at 500,000 lies
    // before the tail and leaves it at 64 KB.
    if (directoryAt >= size - tailBytes && directoryAt < size) tailBytes = size_t(size - directoryAt);
    std::unique_ptr<PendingTIFF> pending;
    try {
      pending = std::make_unique<PendingTIFF>();
      pending->head.assign(head, head + headBytes);
      pending->tail.resize(tailBytes);
    } catch (const std::bad_alloc&) {
      CloseComponent(ci);
      return memFullErr;
    }
    // tailBytes never exceeds the size minus the head, so the tail starts at or after the head's
    // end and the two never overlap.
    const size_t tailAt = size - pending->tail.size();
    // A file no longer than the head has an empty tail and nothing more to read.
    if (!pending->tail.empty() &&
        !SkyloomReadAllAt(file.fd, pending->tail.data(), pending->tail.size(), off_t(tailAt))) {
      CloseComponent(ci);
      return ioErr;
    }
    pending->file = MemFile{nullptr, size, 0, file.fd, {}};
    file.fd = -1;  // the pending TIFF's now
    // The head is held at file offset 0 and the tail at tailAt, so libtiff's reads in these ranges
    // come from memory.
    pending->file.held[0] = {pending->head.data(), 0, pending->head.size()};
    pending->file.held[1] = {pending->tail.data(), tailAt, pending->tail.size()};
    // On failure pending goes out of scope at the end of this block, closing libtiff and the
    // descriptor, and the importer is closed below.
    pending->tiff = openTIFF(pending->file, &pending->layout, &err);
    if (err == noErr) {
      const TIFFLayout& L = pending->layout;
      g->raster.width = int(L.w);
      g->raster.height = int(L.h);
      g->raster.channels = L.channels();
      g->raster.bits = L.bits();
      // From here the importer owns the descriptor and the held bytes until the pixels are
      // decoded.
      g->pending = std::move(pending);
    }
  } else {
    std::vector<UInt8, SkyloomUninitialisedAllocator<UInt8>> bytes;
    try {
      bytes.resize(size);  // wholly read below
    } catch (const std::bad_alloc&) {
      CloseComponent(ci);
      return memFullErr;
    }
    if (!readAt(bytes.data(), size)) {
      CloseComponent(ci);
      return ioErr;
    }
    // Other formats are decoded whole now; the file's bytes are released when this block ends.
    err = decodeAs(type, bytes.data(), bytes.size(), &g->raster);
  }
  if (err != noErr) {
    CloseComponent(ci);
    return err;
  }
  g->loaded = true;
  // Rect lists top, left, bottom, right, so this is the whole picture, with its sides narrowed to
  // SInt16.
  g->source = Rect{0, 0, SInt16(g->raster.height), SInt16(g->raster.width)};
  *gi = ci;
  return noErr;
}

ComponentResult GraphicsImportGetNaturalBounds(GraphicsImportComponent c, Rect* b) {
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  if (!b || !g->loaded) return paramErr;
  *b = Rect{0, 0, SInt16(g->raster.height), SInt16(g->raster.width)};
  return noErr;
}

ComponentResult GraphicsImportSetSourceRect(GraphicsImportComponent c, const Rect* s) {
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  // Before a picture is loaded the raster is 0 by 0, so every rectangle fails; an empty or
  // reversed rectangle fails too.
  if (!s || s->left < 0 || s->top < 0 || s->right > g->raster.width || s->bottom > g->raster.height ||
      s->right <= s->left || s->bottom <= s->top)
    return paramErr;
  g->source = *s;
  return noErr;
}

ComponentResult GraphicsImportSetGWorld(GraphicsImportComponent c, GWorldPtr port, GDHandle) {
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  // The port is stored as given and not retained; the device handle is ignored.
  g->port = port;
  return noErr;
}

ComponentResult GraphicsImportDraw(GraphicsImportComponent c) {
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  if (!g->loaded || !g->port) return paramErr;
  PixMapHandle pm = GetGWorldPixMap(g->port);
  if (!pm || !*pm || !(*pm)->baseAddr) return paramErr;
  const PixMap& p = **pm;
  // Computed in long so that subtracting SInt16 sides cannot overflow.
  const long dw = long(p.bounds.right) - p.bounds.left, dh = long(p.bounds.bottom) - p.bounds.top;
  const long sw = long(g->source.right) - g->source.left, sh = long(g->source.bottom) - g->source.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return paramErr;
  const SkyloomRaster& r = g->raster;
  // sameLayoutBytes is bytes a pixel when rows can be copied unchanged: 6 for 16-bit RGB into
  // 'k48RGB', 2 for 16-bit grey into 'k16Gray'; 0 sends every pixel through conversion.
  const bool oneToOne = sw == dw && sh == dh;
  // 1:1 into a format of the picture's own layout: whole rows copied.
  const UInt32 sameLayoutBytes =
      !oneToOne || r.bits != 16 ? 0
      : p.pixelFormat == k48RGBPixelFormat && r.channels == 3 ? 6
      : p.pixelFormat == k16GrayPixelFormat && r.channels == 1 ? 2
      : 0;
  // The straight read needs the TIFF still pending, strips spanning whole rows, the whole picture
  // as source and unpadded rows (rowBytes exactly width × bytes a pixel). It leaves the TIFF
  // pending, so each such draw decodes the file again.
  if (g->pending && sameLayoutBytes && g->pending->layout.wholeStrips() && g->source.left == 0 &&
      g->source.top == 0 && sw == r.width && sh == r.height && p.rowBytes == SInt32(sameLayoutBytes * UInt32(dw))) {
    // The whole picture into rows laid out as its strips: read straight in.
    return decodeTIFFStrips(g->pending->tiff, g->pending->layout, reinterpret_cast<UInt8*>(p.baseAddr));
  }
  if (const OSErr err = ensureSamples(g)) return err;
  // Source columns once per draw, not a division a pixel.
  std::vector<int> columns;
  try {
    columns.resize(size_t(dw));
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  // Example: a 100-pixel-wide source drawn 40 wide reads columns 0, 2, 5, 7 and on to 97 (x × 100
  // / 40, rounded down).
  for (long x = 0; x < dw; ++x) columns[size_t(x)] = int(g->source.left + x * sw / dw);
  for (long y = 0; y < dh; ++y) {
    UInt8* row = reinterpret_cast<UInt8*>(p.baseAddr) + size_t(y) * size_t(p.rowBytes);
    // Rows scale the same way; a 1:1 draw skips the division.
    const int sy = oneToOne ? int(g->source.top + y) : int(g->source.top + y * sh / dh);
    // Samples are 16 bits in host order, so a row copies as bytes, 3 channels × 2 bytes a pixel
    // for 48-bit RGB.
    if (sameLayoutBytes) {
      std::memcpy(row, &r.samples[(size_t(sy) * r.width + size_t(g->source.left)) * r.channels],
                  size_t(dw) * sameLayoutBytes);
      continue;
    }
    for (long x = 0; x < dw; ++x) {
      const int sx = columns[size_t(x)];
      UInt16 v[4];
      pixel16(r, sx, sy, v);
      switch (p.pixelFormat) {
        // 8-bit ARGB: alpha first, then each colour's high byte.
        case k32ARGBPixelFormat:
          row[4 * x] = UInt8(v[3] >> 8);
          row[4 * x + 1] = UInt8(v[0] >> 8);
          row[4 * x + 2] = UInt8(v[1] >> 8);
          row[4 * x + 3] = UInt8(v[2] >> 8);
          break;
        case k24RGBPixelFormat:
          for (int k = 0; k < 3; ++k) row[3 * x + k] = UInt8(v[k] >> 8);
          break;
        // 16-bit formats take the widened values in host byte order.
        case k48RGBPixelFormat: {
          UInt16 o[3] = {v[0], v[1], v[2]};
          std::memcpy(row + 6 * x, o, 6);
          break;
        }
        case k64ARGBPixelFormat: {
          UInt16 o[4] = {v[3], v[0], v[1], v[2]};
          std::memcpy(row + 8 * x, o, 8);
          break;
        }
        case k16GrayPixelFormat: {
          // The weights 306, 601 and 117 sum to 1024, so after >> 10 white (65535 in each channel)
          // stays 65535; a grey source is taken as it is.
          UInt16 grey = r.channels <= 2 ? v[0] : UInt16((306u * v[0] + 601u * v[1] + 117u * v[2]) >> 10);
          std::memcpy(row + 2 * x, &grey, 2);
          break;
        }
        // Alpha, then grey, 16 bits each.
        case FOUR_CHAR_CODE("b32a"): {
          UInt16 grey = r.channels <= 2 ? v[0] : UInt16((306u * v[0] + 601u * v[1] + 117u * v[2]) >> 10);
          UInt16 o[2] = {v[3], grey};
          std::memcpy(row + 4 * x, o, 4);
          break;
        }
        case k8IndexedGrayPixelFormat:
          row[x] = UInt8((r.channels <= 2 ? v[0] : UInt16((306u * v[0] + 601u * v[1] + 117u * v[2]) >> 10)) >> 8);
          break;
        // Any other pixel format fails on the very first pixel, before anything is written.
        default:
          return paramErr;
      }
    }
  }
  return noErr;
}

ComponentResult GraphicsImportGetImageDescription(GraphicsImportComponent c, ImageDescriptionHandle* desc) {
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  if (!desc || !g->loaded) return paramErr;
  *desc = nullptr;
  const SkyloomRaster& r = g->raster;
  OSType cspc = 0;
  // Only 16-bit pictures name a pixel format, picked by channel count from 1 to 4.
  if (r.bits == 16) {
    static const OSType forChannels[5] = {0, FOUR_CHAR_CODE("b16g"), FOUR_CHAR_CODE("b32a"), FOUR_CHAR_CODE("b48r"),
                                          FOUR_CHAR_CODE("b64a")};
    cspc = forChannels[r.channels];
  }
  // The description, then (for 16-bit pictures) one extension atom:
  // size, type, the OSType in host order.
  const Size base = sizeof(ImageDescription);
  const Size total = base + (cspc ? 12 : 0);
  auto h = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(total));
  if (!h) return memFullErr;
  ImageDescription& d = **h;
  d.idSize = SInt32(total);
  // cType is the format the file was sniffed as.
  d.cType = g->componentSubType;
  d.version = 1;
  d.width = SInt16(r.width);
  d.height = SInt16(r.height);
  d.hRes = d.vRes = Long2Fix(72);
  d.frameCount = 1;
  // 32 for any picture with alpha, grey or colour; 40 for plain grey; 24 for RGB.
  d.depth = SInt16(r.channels == 4 || r.channels == 2 ? 32 : (r.channels == 1 ? 40 : 24));
  d.clutID = -1;
  if (cspc) {
    UInt32 atom[3] = {12, kColorSpaceImageDescriptionExtension, cspc};
    std::memcpy(reinterpret_cast<char*>(*h) + base, atom, 12);
  }
  *desc = h;
  return noErr;
}

// Walks the atoms after the description. index counts matches of idType from 1, so index 0 never
// matches; sizes and types are read in host order, as GraphicsImportGetImageDescription writes
// them.
OSErr GetImageDescriptionExtension(ImageDescriptionHandle desc, Handle* extension, OSType idType, long index) {
  if (!desc || !extension) return paramErr;
  *extension = nullptr;
  const Size total = GetHandleSize(reinterpret_cast<Handle>(desc));
  Size pos = sizeof(ImageDescription);
  long seen = 0;
  while (pos + 8 <= total) {
    UInt32 head[2];
    std::memcpy(head, reinterpret_cast<const char*>(*desc) + pos, 8);
    // An atom shorter than its own 8-byte header, or running past the handle, ends the walk with
    // kQTNoExtension.
    if (head[0] < 8 || Size(head[0]) > total - pos) break;
    if (head[1] == idType && ++seen == index) {
      // The copy leaves out the 8-byte header: a 12-byte 'cspc' atom yields its 4-byte OSType.
      return PtrToHand(reinterpret_cast<const char*>(*desc) + pos + 8, extension, long(head[0] - 8));
    }
    pos += Size(head[0]);
  }
  return kQTNoExtension;
}

ComponentResult GraphicsImportCreateCGImage(GraphicsImportComponent c, CGImageRef* imageOut, UInt32) {
  if (!imageOut) return paramErr;
  *imageOut = nullptr;
  GraphicsImporter* g = importerOf(c);
  if (!g) return badComponentInstance;
  if (!g->loaded) return paramErr;
  // A pending TIFF is decoded into the raster here, because the image is built from samples.
  if (const OSErr err = ensureSamples(g)) return err;
  const SkyloomRaster& r = g->raster;
  // The image takes the source rectangle's size; SetSourceRect checked it against the raster.
  const int w = g->source.right - g->source.left, h = g->source.bottom - g->source.top;
  if (w <= 0 || h <= 0) return paramErr;
  const bool hasAlpha = r.channels == 2 || r.channels == 4;
  // Four bytes a pixel whatever the source, so a 3 by 2 rectangle takes 24 bytes.
  const size_t rowBytes = size_t(w) * 4;
  auto* bytes = static_cast<UInt8*>(malloc(rowBytes * size_t(h)));
  if (!bytes) return memFullErr;
  // 8-bit ARGB in memory order, straight alpha; 16-bit pictures keep their
  // high bytes.
  for (int y = 0; y < h; y++) {
    UInt8* out = bytes + size_t(y) * rowBytes;
    for (int x = 0; x < w; x++, out += 4) {
      UInt16 rgba[4];
      pixel16(r, g->source.left + x, g->source.top + y, rgba);
      out[0] = UInt8(rgba[3] >> 8);
      out[1] = UInt8(rgba[0] >> 8);
      out[2] = UInt8(rgba[1] >> 8);
      out[3] = UInt8(rgba[2] >> 8);
    }
  }
  CGDataProviderRef provider = CGDataProviderCreateWithData(
      nullptr, bytes, rowBytes * size_t(h), [](void*, const void* data, size_t) { free(const_cast<void*>(data)); });
  if (!provider) {
    free(bytes);
    return memFullErr;
  }
  // With alpha the first byte holds straight alpha; without it that byte is skipped, though
  // pixel16 has filled it with 0xFF.
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  *imageOut = CGImageCreate(size_t(w), size_t(h), 8, 32, rowBytes, rgb,
                            hasAlpha ? kCGImageAlphaFirst : kCGImageAlphaNoneSkipFirst, provider, nullptr, false,
                            kCGRenderingIntentDefault);
  CGColorSpaceRelease(rgb);
  // Released whether or not the image was made; a null image is reported as memFullErr.
  CGDataProviderRelease(provider);
  return *imageOut ? noErr : memFullErr;
}
