#include "platform/quicktime/GraphicsExport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/coreservices/Files.h"
#include "platform/coreservices/PooledThreads.h"
#include "platform/coreservices/WholeTransfers.h"
#include "platform/kernels/RowBands.h"
#include "platform/quicktime/DataReferences.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace {
struct GraphicsExporter : ComponentInstanceRecord {
  OSType subtype = 0;
  GWorldPtr input = nullptr;
  CGImageRef image = nullptr;
  SInt32 depth = 0;
  UInt32 quality = 0;
  SInt32 compressionMethod = 0;
  std::string path;
  ~GraphicsExporter() override { CGImageRelease(image); }
};
GraphicsExporter* exporterOf(ComponentInstance ci) {
  if (!ci || ci->componentType != GraphicsExporterComponentType) return nullptr;
  return static_cast<GraphicsExporter*>(ci);
}
}  // namespace

namespace {

std::mutex gRecorderLock;
std::function<OSErr(const GraphicsExportRecord&)> gRecorder;

bool knownSubtype(OSType t) {
  return t == kQTFileTypeTIFF || t == kQTFileTypePNG || t == kQTFileTypeJPEG || t == kQTFileTypeBMP ||
         t == kQTFileTypePhotoShop || t == kQTFileTypePicture;
}

// The picture as plain samples: row-major, channels interleaved (grey, RGB or
// RGBA), 8 or 16 bits a sample held in 16-bit slots. A TIFF's 16-bit rows
// that are already so in the input are read where the caller holds them
// (`borrowed`, `borrowedRowBytes` apart) and `s` stays empty: a copy of a
// 640 x 480 stack cost a tenth of its export.
struct Raster {
  int width = 0, height = 0, channels = 0, bits = 0;
  std::vector<UInt16> s;
  const UInt8* borrowed = nullptr;
  size_t borrowedRowBytes = 0;
  UInt16 at(int x, int y, int c) const { return s[(size_t(y) * width + x) * channels + c]; }
  // Row y's samples as the 16-bit slots hold them in memory.
  const UInt8* row(int y) const {
    if (borrowed) return borrowed + size_t(y) * borrowedRowBytes;
    return reinterpret_cast<const UInt8*>(&s[size_t(y) * width * channels]);
  }
};

UInt16 luma(UInt32 r, UInt32 g, UInt32 b) { return UInt16((306 * r + 601 * g + 117 * b) >> 10); }

// `borrow`: rows whose samples stay as they are may be left in the GWorld.
OSErr rasterFrom(GWorldPtr gw, SInt32 depth, bool borrow, Raster* out) {
  PixMapHandle pm = GetGWorldPixMap(gw);
  if (!pm || !*pm || !(*pm)->baseAddr) return paramErr;
  const PixMap& p = **pm;
  Raster r;
  r.width = p.bounds.right - p.bounds.left;
  r.height = p.bounds.bottom - p.bounds.top;
  if (r.width <= 0 || r.height <= 0) return paramErr;
  const bool wide = p.pixelFormat == k48RGBPixelFormat || p.pixelFormat == k16GrayPixelFormat;
  r.bits = wide ? 16 : 8;
  r.channels = depth == 40 ? 1 : (depth == 32 && !wide ? 4 : 3);
  // Samples that stay as they are: whole rows at once.
  if ((p.pixelFormat == k16GrayPixelFormat && r.channels == 1) ||
      (p.pixelFormat == k48RGBPixelFormat && r.channels == 3)) {
    const size_t rowSamples = size_t(r.width) * r.channels;
    if (borrow) {
      r.borrowed = reinterpret_cast<const UInt8*>(p.baseAddr);
      r.borrowedRowBytes = size_t(p.rowBytes);
      *out = std::move(r);
      return noErr;
    }
    r.s.resize(size_t(r.width) * r.height * r.channels);
    for (int y = 0; y < r.height; ++y)
      std::memcpy(&r.s[size_t(y) * rowSamples], reinterpret_cast<const UInt8*>(p.baseAddr) + size_t(y) * p.rowBytes,
                  rowSamples * 2);
    *out = std::move(r);
    return noErr;
  }
  r.s.resize(size_t(r.width) * r.height * r.channels);
  for (int y = 0; y < r.height; ++y) {
    const UInt8* row = reinterpret_cast<const UInt8*>(p.baseAddr) + size_t(y) * p.rowBytes;
    for (int x = 0; x < r.width; ++x) {
      UInt32 a = 0xFF, red, green, blue;
      switch (p.pixelFormat) {
        case k32ARGBPixelFormat:
          a = row[4 * x];
          red = row[4 * x + 1];
          green = row[4 * x + 2];
          blue = row[4 * x + 3];
          break;
        case k24RGBPixelFormat:
          red = row[3 * x];
          green = row[3 * x + 1];
          blue = row[3 * x + 2];
          break;
        case k8IndexedGrayPixelFormat:
        case k8IndexedPixelFormat:
          red = green = blue = row[x];
          break;
        case k48RGBPixelFormat: {
          UInt16 v[3];
          std::memcpy(v, row + 6 * x, 6);
          red = v[0];
          green = v[1];
          blue = v[2];
          break;
        }
        case k16GrayPixelFormat: {
          UInt16 v;
          std::memcpy(&v, row + 2 * x, 2);
          red = green = blue = v;
          break;
        }
        default:
          return paramErr;
      }
      UInt16* o = &r.s[(size_t(y) * r.width + x) * r.channels];
      if (r.channels == 1) {
        o[0] = red == green && green == blue ? UInt16(red) : luma(red, green, blue);
      } else {
        o[0] = UInt16(red);
        o[1] = UInt16(green);
        o[2] = UInt16(blue);
        if (r.channels == 4) o[3] = UInt16(a);
      }
    }
  }
  *out = std::move(r);
  return noErr;
}

// The depth a CGImage is written at when none was set: its own channels.
SInt32 naturalDepth(CGImageRef im) {
  if (CGColorSpaceGetNumberOfComponents(CGImageGetColorSpace(im)) == 1) return 40;
  switch (CGImageGetAlphaInfo(im)) {
    case kCGImageAlphaPremultipliedFirst:
    case kCGImageAlphaPremultipliedLast:
    case kCGImageAlphaFirst:
    case kCGImageAlphaLast:
      return 32;
    default:
      return 24;
  }
}

// The QuickDraw format of a CGImage's pixel size, for the export record.
OSType pixelFormatOf(CGImageRef im) {
  switch (CGImageGetBitsPerPixel(im)) {
    case 8: return k8IndexedGrayPixelFormat;
    case 16: return k16GrayPixelFormat;
    case 24: return k24RGBPixelFormat;
    case 32: return k32ARGBPixelFormat;
    case 48: return k48RGBPixelFormat;
    default: return k64ARGBPixelFormat;
  }
}

OSErr rasterFromImage(CGImageRef im, SInt32 depth, Raster* out) {
  Raster r;
  r.width = int(std::min<size_t>(CGImageGetWidth(im), 0x7FFFFFFF));
  r.height = int(std::min<size_t>(CGImageGetHeight(im), 0x7FFFFFFF));
  if (r.width <= 0 || r.height <= 0) return paramErr;
  r.bits = int(CGImageGetBitsPerComponent(im));
  r.channels = depth == 40 ? 1 : depth == 32 ? 4 : 3;
  const bool grey = CGColorSpaceGetNumberOfComponents(CGImageGetColorSpace(im)) == 1;
  r.s.resize(size_t(r.width) * r.height * r.channels);
  UInt16 px[4];
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      if (!SkyloomCGImagePixel(im, size_t(x), size_t(y), px)) return paramErr;
      UInt16* o = &r.s[(size_t(y) * r.width + x) * r.channels];
      if (r.channels == 1) {
        o[0] = grey ? px[0] : luma(px[0], px[1], px[2]);
      } else {
        for (int c = 0; c < r.channels; ++c) o[c] = px[c];
      }
    }
  *out = std::move(r);
  return noErr;
}

// 8-bit-only formats take the high byte; alpha is dropped where asked.
Raster to8Bit(const Raster& in, bool keepAlpha) {
  Raster r;
  r.width = in.width;
  r.height = in.height;
  r.bits = 8;
  r.channels = (in.channels == 4 && !keepAlpha) ? 3 : in.channels;
  r.s.resize(size_t(r.width) * r.height * r.channels);
  for (size_t i = 0, n = size_t(r.width) * r.height; i < n; ++i)
    for (int c = 0; c < r.channels; ++c) {
      UInt16 v = in.s[i * in.channels + c];
      r.s[i * r.channels + c] = in.bits == 16 ? UInt16(v >> 8) : v;
    }
  return r;
}

// ---------------------------------------------------------------- the file

// A picture reaches its name whole or not at all: the encoded bytes go to a
// new file beside it, which is renamed over the name once every byte is down
// and removed on any failure. A full volume or a folder that can't be
// written so never leaves a partial file under the name the user looks for,
// and the result tells which it was (errno as the File Manager maps it).
std::atomic<UInt32> gPartCounter{0};

// The new file beside `path`, opened while the picture is still being
// encoded: making a file costs a tenth of a millisecond or more, at the end
// of every stacking run.
struct PartFile {
  std::string path, part;
  int fd = -1;
  OSErr err = noErr;
  SkyloomPooledRun opened{};
  bool onPool = false;

  explicit PartFile(std::string p) : path(std::move(p)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    settle();
    if (fd >= 0) {
      ::close(fd);
      ::unlink(part.c_str());
    }
  }

  static void* open(void* arg) {
    auto* f = static_cast<PartFile*>(arg);
    const size_t slash = f->path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : f->path.substr(0, slash + 1);
    for (int tries = 0; f->fd < 0 && tries < 100; ++tries) {
      f->part = folder + ".skyloom-" + std::to_string(getpid()) + "-" + std::to_string(gPartCounter++) + ".part";
      f->fd = ::open(f->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f->fd < 0 && errno != EEXIST) {
        f->err = SkyloomOSErrFromErrno(errno);
        return nullptr;
      }
    }
    if (f->fd < 0) f->err = SkyloomOSErrFromErrno(EEXIST);
    return nullptr;
  }
  // Opens the file on a thread of the pool, or here when none can be had.
  void openSoon() {
    onPool = SkyloomStartPooledThread(&PartFile::open, this, nullptr, &opened) == 0;
    if (!onPool) open(this);
  }
  void settle() {
    if (onPool) SkyloomWaitPooledRun(&opened);
    onPool = false;
  }
  // A name held by an empty file (a stacking run reserves its stack's name
  // so) changes places with the written file, and the empty one goes. A
  // rename over an existing name makes ext4 write the new file out at once,
  // to keep the old contents from being lost to a crash: an empty file has
  // none, and that write would hold the run up by a fifth of a millisecond.
  // False when the name holds anything else, or the volume can't swap names.
  bool swapIntoReservation() {
    struct stat held;
    if (::lstat(path.c_str(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_size != 0) return false;
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
    ::unlink(part.c_str());
    return true;
  }
  // Every byte into the file, which then takes the name.
  OSErr finish(const std::vector<UInt8>& bytes) {
    settle();
    if (err != noErr) return err;
    int failure = 0;
    errno = 0;
    if (!SkyloomWriteAllAt(fd, bytes.data(), bytes.size(), 0)) failure = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    fd = -1;
    if (failure == 0 && !swapIntoReservation()) {
      if (std::rename(part.c_str(), path.c_str()) != 0) failure = errno;
    }
    if (failure != 0) {
      ::unlink(part.c_str());
      return SkyloomOSErrFromErrno(failure);
    }
    return noErr;
  }
};

// ---------------------------------------------------------------- TIFF

// libtiff writes into memory: its own file calls would lose the reason a
// write failed.
struct TIFFMemory {
  std::vector<UInt8> b;
  UInt64 pos = 0;
};
TIFFMemory* tiffMemory(thandle_t h) { return static_cast<TIFFMemory*>(h); }
tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  TIFFMemory* m = tiffMemory(h);
  if (n <= 0 || m->pos >= m->b.size()) return 0;
  const size_t k = std::min<UInt64>(UInt64(n), m->b.size() - m->pos);
  std::memcpy(buf, m->b.data() + m->pos, k);
  m->pos += k;
  return tmsize_t(k);
}
tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t n) {
  TIFFMemory* m = tiffMemory(h);
  if (n <= 0) return 0;
  if (m->pos + UInt64(n) > m->b.size()) m->b.resize(size_t(m->pos + UInt64(n)));
  std::memcpy(m->b.data() + m->pos, buf, size_t(n));
  m->pos += UInt64(n);
  return n;
}
toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
  TIFFMemory* m = tiffMemory(h);
  const UInt64 base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->b.size() : 0;
  m->pos = base + offset;
  return m->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return tiffMemory(h)->b.size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// How many bytes from p on (at most `limit` of the `left` there) differ from
// the byte after them: the bytes a literal takes before the next run. Eight
// neighbours are compared at once; the lowest zero byte of their difference
// is the first equal pair.
size_t singlesAhead(const UInt8* p, size_t left, size_t limit) {
  const size_t cap = std::min(left, limit);
  size_t m = 0;
  for (; m + 9 <= left && m + 8 <= cap; m += 8) {
    UInt64 a, b;
    std::memcpy(&a, p + m, 8);
    std::memcpy(&b, p + m + 1, 8);
    const UInt64 x = a ^ b;
    const UInt64 zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    if (zero != 0) return m + size_t(__builtin_ctzll(zero) / 8);
  }
  while (m < cap && (m + 1 == left || p[m] != p[m + 1])) ++m;
  return m;
}

// One row of PackBits data written at op, byte for byte as libtiff's own
// encoder makes it (it packs every row apart): runs of two or more equal
// bytes as repeat runs of at most 128, the rest as literals of at most 128,
// and a run of two between literals folded into the literal before it. A
// stacked image is written at the end of every stacking run, and libtiff's
// byte-at-a-time encoder behind its scanline calls took milliseconds of it.
// op has room for packedRowBound(cc) bytes; the end of the row comes back.
// A run never takes more bytes than it stands for; each literal takes one
// byte more, and a literal that neither ends the row nor is full is followed
// by a run of two bytes or more that it could not take in: at most one
// literal in every three bytes ("a a b b c" over and over takes six bytes for
// five).
constexpr size_t packedRowBound(size_t cc) { return cc + cc / 3 + 2; }
UInt8* packBitsRow(const UInt8* bp, size_t cc, UInt8* op) {
  enum { kBase, kLiteral, kRun, kLiteralRun } state = kBase;
  UInt8* lastLiteral = nullptr;
  const UInt8* const end = bp + cc;
  while (bp < end) {
    if (state == kLiteral) {
      // Bytes unlike the next one extend the literal as far as it may grow.
      const size_t m = singlesAhead(bp, size_t(end - bp), size_t(127 - *lastLiteral));
      if (m > 0) {
        std::memcpy(op, bp, m);
        op += m;
        bp += m;
        *lastLiteral = UInt8(*lastLiteral + m);
        if (*lastLiteral == 127) state = kBase;
        continue;
      }
    }
    const UInt8 b = *bp++;
    long n = 1;
    while (bp < end && *bp == b) {
      ++bp;
      ++n;
    }
    for (bool again = true; again;) {
      again = false;
      switch (state) {
        case kBase:
        case kRun:
        case kLiteral:
          if (n > 1) {
            if (state == kLiteral) state = kLiteralRun;
            else state = kRun;
            if (n > 128) {
              *op++ = UInt8(-127);
              *op++ = b;
              n -= 128;
              again = true;
              break;
            }
            *op++ = UInt8(-(n - 1));
            *op++ = b;
          } else if (state == kLiteral) {
            if (++(*lastLiteral) == 127) state = kBase;
            *op++ = b;
          } else {
            lastLiteral = op;
            *op++ = 0;
            *op++ = b;
            state = kLiteral;
          }
          break;
        case kLiteralRun:
          // A run of two between literals joins them as one literal.
          if (n == 1 && op[-2] == UInt8(-1) && *lastLiteral < 126) {
            state = (*lastLiteral += 2) == 127 ? kBase : kLiteral;
            op[-2] = op[-1];
          } else {
            state = kRun;
          }
          again = true;
          break;
      }
    }
  }
  return op;
}

// Row y as 8 or 16-bit samples: 16-bit rows where they are, 8-bit ones
// narrowed into `narrow` (a row long).
const UInt8* tiffRow(const Raster& r, int y, UInt8* narrow) {
  if (r.bits != 8) return r.row(y);
  const size_t n = size_t(r.width) * r.channels;
  const UInt16* src = &r.s[size_t(y) * n];
  for (size_t i = 0; i < n; ++i) narrow[i] = UInt8(src[i]);
  return narrow;
}

// Pictures below this many bytes a group are packed on the calling thread
// alone: handing a group to another thread costs about as much as packing it.
constexpr size_t kStripGroupBytes = 96 * 1024;
constexpr int kMaxStripGroups = 6;

// Strips [first, end) of a PackBits TIFF packed one after another into
// `bytes`; ends[i] is where strip first + i ends there.
struct PackedStrips {
  int first = 0, end = 0;
  std::unique_ptr<UInt8[]> bytes;
  std::vector<size_t> ends;
};

// The strips of a large PackBits TIFF, packed in a few groups at once on the
// row-band threads (the packing was half of a stack's export), each group
// into a buffer of its own; the caller hands them to libtiff in order.
std::vector<PackedStrips> packStrips(const Raster& r, int rowsPerStrip, size_t rowBytes) {
  const int strips = (r.height + rowsPerStrip - 1) / rowsPerStrip;
  const int groups = int(std::clamp<size_t>(rowBytes * size_t(r.height) / kStripGroupBytes, 1,
                                            size_t(std::min(kMaxStripGroups, strips))));
  std::vector<PackedStrips> packed(static_cast<size_t>(groups));
  // Each group is worth a thread of its own.
  myRunRowBands(UInt32(groups), UInt64(1) << 18, [&](UInt32 begin, UInt32 end) {
    std::vector<UInt8> narrow(r.bits == 8 ? rowBytes : 0);  // an 8-bit row
    for (UInt32 g = begin; g < end; ++g) {
      PackedStrips& k = packed[g];
      k.first = int(SInt64(strips) * g / groups);
      k.end = int(SInt64(strips) * (g + 1) / groups);
      const int y0 = k.first * rowsPerStrip, y1 = std::min(r.height, k.end * rowsPerStrip);
      k.bytes = std::make_unique_for_overwrite<UInt8[]>(size_t(y1 - y0) * packedRowBound(rowBytes));
      k.ends.resize(size_t(k.end - k.first));
      UInt8* op = k.bytes.get();
      for (int s = k.first; s < k.end; ++s) {
        const int last = std::min(r.height, (s + 1) * rowsPerStrip);
        for (int y = s * rowsPerStrip; y < last; ++y) op = packBitsRow(tiffRow(r, y, narrow.data()), rowBytes, op);
        k.ends[size_t(s - k.first)] = size_t(op - k.bytes.get());
      }
    }
  });
  return packed;
}

OSErr encodeTIFF(const Raster& r, SInt32 method, std::vector<UInt8>* out) {
  TIFFMemory memory;
  // Room for the picture at the size it would take unpacked, and its tags:
  // grown a piece at a time, the buffer was copied and faulted in again at
  // every doubling.
  memory.b.reserve(size_t(r.width) * r.height * r.channels * (r.bits / 8) + 4096);
  TIFF* t = TIFFClientOpen("picture", "w", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                           tiffUnmap);
  if (!t) return OSErr(memFullErr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, UInt32(r.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, UInt32(r.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, UInt16(r.bits));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, UInt16(r.channels));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, r.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const bool packBits = method == kQTTIFFCompression_PackBits;
  TIFFSetField(t, TIFFTAG_COMPRESSION, packBits ? COMPRESSION_PACKBITS : COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (r.channels == 4) {
    UInt16 extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const UInt32 rowsPerStrip = TIFFDefaultStripSize(t, 0);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const size_t rowBytes = size_t(r.width) * r.channels * (r.bits / 8);
  OSErr err = noErr;
  if (packBits && rowsPerStrip > 0) {
    // The strips packed here and handed to libtiff as they are, in order.
    const int rows = int(std::min<UInt32>(rowsPerStrip, UInt32(r.height)));
    for (const PackedStrips& k : packStrips(r, rows, rowBytes)) {
      for (int s = k.first; s < k.end && err == noErr; ++s) {
        const size_t from = s == k.first ? 0 : k.ends[size_t(s - k.first - 1)];
        const size_t to = k.ends[size_t(s - k.first)];
        if (TIFFWriteRawStrip(t, UInt32(s), k.bytes.get() + from, tmsize_t(to - from)) < 0) err = ioErr;
      }
    }
  } else {
    // libtiff may change a scanline it is handed: it gets a copy.
    std::vector<UInt8> row(rowBytes);
    for (int y = 0; y < r.height && err == noErr; ++y) {
      const UInt8* src = tiffRow(r, y, row.data());
      if (src != row.data()) std::memcpy(row.data(), src, rowBytes);
      if (TIFFWriteScanline(t, row.data(), UInt32(y), 0) < 0) err = ioErr;
    }
  }
  TIFFClose(t);
  if (err == noErr) *out = std::move(memory.b);
  return err;
}

// ---------------------------------------------------------------- PNG

void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<UInt8>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void pngFlush(png_structp) {}

OSErr encodePNG(const Raster& r, std::vector<UInt8>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return memFullErr;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return memFullErr;
  }
  const size_t n = size_t(r.width) * r.channels;
  std::vector<UInt8> row(n * (r.bits / 8));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return OSErr(ioErr);
  }
  png_set_write_fn(png, out, pngAppend, pngFlush);
  png_set_compression_level(png, 6);
  int type = r.channels == 1 ? PNG_COLOR_TYPE_GRAY : r.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, UInt32(r.width), UInt32(r.height), r.bits, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < r.height; ++y) {
    const UInt16* src = &r.s[size_t(y) * n];
    if (r.bits == 8) {
      for (size_t i = 0; i < n; ++i) row[i] = UInt8(src[i]);
    } else {
      for (size_t i = 0; i < n; ++i) {  // PNG samples are big-endian
        row[2 * i] = UInt8(src[i] >> 8);
        row[2 * i + 1] = UInt8(src[i]);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return noErr;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void jpegFail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

OSErr encodeJPEG(const Raster& in, UInt32 quality, std::vector<UInt8>* out) {
  Raster r = to8Bit(in, false);
  jpeg_compress_struct c;
  JpegError jerr;
  c.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpegFail;
  std::vector<UInt8> row(size_t(r.width) * r.channels);
  unsigned char* encoded = nullptr;
  unsigned long encodedBytes = 0;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&c);
    std::free(encoded);
    return OSErr(ioErr);
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &encoded, &encodedBytes);
  c.image_width = JDIMENSION(r.width);
  c.image_height = JDIMENSION(r.height);
  c.input_components = r.channels;
  c.in_color_space = r.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  // 512 (normal) gives 75, 1024 (lossless) gives 100, linear between.
  int q = int(50 + (std::min<UInt32>(quality, 1024) * 50 + 512) / 1024);
  jpeg_set_quality(&c, q, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    const UInt16* src = &r.s[size_t(c.next_scanline) * row.size()];
    for (size_t i = 0; i < row.size(); ++i) row[i] = UInt8(src[i]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(encoded, encoded + encodedBytes);
  std::free(encoded);
  return noErr;
}

// ---------------------------------------------------------------- byte writers

struct Bytes {
  std::vector<UInt8> b;
  void u8(UInt32 v) { b.push_back(UInt8(v)); }
  void be16(UInt32 v) { u8(v >> 8); u8(v); }
  void be32(UInt32 v) { be16(v >> 16); be16(v); }
  void le16(UInt32 v) { u8(v); u8(v >> 8); }
  void le32(UInt32 v) { le16(v); le16(v >> 16); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
};

// BMP: 24-bit BGR rows padded to 4 bytes, or 32-bit BGRA, bottom row first.
OSErr encodeBMP(const Raster& in, std::vector<UInt8>* out) {
  Raster r = to8Bit(in, true);
  const bool alpha = r.channels == 4;
  const UInt32 bpp = alpha ? 4 : 3;
  const UInt32 rowBytes = (UInt32(r.width) * bpp + 3) & ~3u;
  const UInt32 imageBytes = rowBytes * UInt32(r.height);
  Bytes o;
  o.b.reserve(54 + imageBytes);
  o.u8('B');
  o.u8('M');
  o.le32(54 + imageBytes);
  o.le32(0);
  o.le32(54);
  o.le32(40);
  o.le32(UInt32(r.width));
  o.le32(UInt32(r.height));
  o.le16(1);
  o.le16(bpp * 8);
  o.le32(0);  // BI_RGB
  o.le32(imageBytes);
  o.le32(2835);  // 72 dpi in pixels a metre
  o.le32(2835);
  o.le32(0);
  o.le32(0);
  for (int y = r.height - 1; y >= 0; --y) {
    for (int x = 0; x < r.width; ++x) {
      UInt16 red = r.at(x, y, r.channels == 1 ? 0 : 0);
      UInt16 green = r.at(x, y, r.channels == 1 ? 0 : 1);
      UInt16 blue = r.at(x, y, r.channels == 1 ? 0 : 2);
      o.u8(blue);
      o.u8(green);
      o.u8(red);
      if (alpha) o.u8(r.at(x, y, 3));
    }
    o.zeros(rowBytes - UInt32(r.width) * bpp);
  }
  *out = std::move(o.b);
  return noErr;
}

// Photoshop: uncompressed 8-bit grey or RGB, channels stored as planes.
OSErr encodePSD(const Raster& in, std::vector<UInt8>* out) {
  Raster r = to8Bit(in, false);
  Bytes o;
  o.b.reserve(26 + 14 + size_t(r.width) * r.height * r.channels);
  o.u8('8'); o.u8('B'); o.u8('P'); o.u8('S');
  o.be16(1);
  o.zeros(6);
  o.be16(UInt32(r.channels));
  o.be32(UInt32(r.height));
  o.be32(UInt32(r.width));
  o.be16(8);
  o.be16(r.channels == 1 ? 1 : 3);  // grayscale or RGB
  o.be32(0);  // colour mode data
  o.be32(0);  // image resources
  o.be32(0);  // layer and mask information
  o.be16(0);  // raw image data
  for (int c = 0; c < r.channels; ++c)
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) o.u8(r.at(x, y, c));
  *out = std::move(o.b);
  return noErr;
}

// PackBits: runs of 3 or more equal bytes as repeat runs, the rest literal.
void packBits(const UInt8* p, size_t n, std::vector<UInt8>* out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
    if (run >= 3) {
      out->push_back(UInt8(257 - run));
      out->push_back(p[i]);
      i += run;
      continue;
    }
    size_t start = i, len = 0;
    while (i < n && len < 128) {
      size_t r2 = 1;
      while (i + r2 < n && r2 < 3 && p[i + r2] == p[i]) ++r2;
      if (r2 >= 3) break;
      ++i;
      ++len;
    }
    out->push_back(UInt8(len - 1));
    out->insert(out->end(), p + start, p + start + len);
  }
}

// PICT version 2 with one direct-bits rectangle: 32-bit pixels, each row's
// alpha, red, green and blue planes PackBits-compressed together (alpha is
// opaque).
//
// Readers choose a row's layout by the row width: unpacked rows below 8
// bytes, and a two-byte packed count above 250 row bytes (one byte below).
// ImageMagick takes the width from the components instead of the row bytes
// (4 x width with four components, 3 x width with three) and its count size
// from 200, not 250. Four components make its unpacked rows and ours agree
// (width 1 only); rows of 51 to 62 pixels (204 to 248 bytes) get row bytes
// padded to 252, so both sides read two-byte counts there as well.
constexpr UInt32 kPictComponents = 4;

UInt32 pictRowBytes(UInt32 width) {
  const UInt32 dense = width * kPictComponents;
  return dense > 200 && dense <= 250 ? 252 : dense;
}

OSErr encodePICT(const Raster& in, std::vector<UInt8>* out) {
  Raster r = to8Bit(in, false);
  const UInt32 w = UInt32(r.width), h = UInt32(r.height);
  if (w > 0x3FFF / kPictComponents || h > 0x7FFF) return paramErr;
  Bytes o;
  o.zeros(512);  // the file's application header
  o.be16(0);     // picture size, patched below
  auto rect = [&] { o.be16(0); o.be16(0); o.be16(h); o.be16(w); };
  rect();
  o.be16(0x0011);
  o.be16(0x02FF);
  o.be16(0x0C00);  // header: extended version 2
  o.be16(0xFFFE);
  o.be16(0);
  o.be32(0x00480000);
  o.be32(0x00480000);
  rect();
  o.be32(0);
  o.be16(0x001E);  // default highlight
  o.be16(0x0001);  // clip region: the frame
  o.be16(10);
  rect();
  o.be16(0x009A);  // direct bits rectangle
  o.be32(0x000000FF);
  const UInt32 rowBytes = pictRowBytes(w);
  o.be16(rowBytes | 0x8000);
  rect();
  o.be16(0);           // pixel map version
  o.be16(4);           // pack type: components packed separately
  o.be32(0);           // pack size
  o.be32(0x00480000);  // resolution
  o.be32(0x00480000);
  o.be16(16);  // direct RGB
  o.be16(32);  // bits a pixel
  o.be16(kPictComponents);
  o.be16(8);  // bits a component
  o.be32(0);
  o.be32(0);
  o.be32(0);
  rect();        // source
  rect();        // destination
  o.be16(0);     // copy mode
  std::vector<UInt8> planes(size_t(w) * kPictComponents, 0xFF), packed;
  for (UInt32 y = 0; y < h; ++y) {
    for (UInt32 x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        planes[(c + 1) * w + x] = UInt8(r.channels == 1 ? r.at(int(x), int(y), 0) : r.at(int(x), int(y), c));
    if (rowBytes < 8) {
      o.b.insert(o.b.end(), planes.begin(), planes.end());
      continue;
    }
    packed.clear();
    packBits(planes.data(), planes.size(), &packed);
    if (rowBytes > 250) o.be16(UInt32(packed.size()));
    else o.u8(UInt32(packed.size()));
    o.b.insert(o.b.end(), packed.begin(), packed.end());
  }
  if (o.b.size() & 1) o.u8(0);
  o.be16(0x00FF);  // end of picture
  const UInt32 size = UInt32(o.b.size() - 512);
  o.b[512] = UInt8(size >> 8);
  o.b[513] = UInt8(size);
  *out = std::move(o.b);
  return noErr;
}

}  // namespace

OSErr SkyloomOpenGraphicsExporter(OSType subtype, ComponentInstance* out) {
  if (!out) return paramErr;
  *out = nullptr;
  if (!knownSubtype(subtype)) return invalidComponentID;
  auto* e = new (std::nothrow) GraphicsExporter;
  if (!e) return memFullErr;
  e->componentType = GraphicsExporterComponentType;
  e->componentSubType = subtype;
  e->subtype = subtype;
  *out = e;
  return noErr;
}

ComponentResult GraphicsExportSetInputGWorld(GraphicsExportComponent c, GWorldPtr gworld) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  if (!gworld) return paramErr;
  ci->input = gworld;
  CGImageRelease(ci->image);
  ci->image = nullptr;
  return noErr;
}

ComponentResult GraphicsExportSetInputCGImage(GraphicsExportComponent c, CGImageRef image) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  if (!image) return paramErr;
  CGImageRetain(image);
  CGImageRelease(ci->image);
  ci->image = image;
  ci->input = nullptr;
  return noErr;
}

ComponentResult GraphicsExportSetDepth(GraphicsExportComponent c, SInt32 depth) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  if (depth != 24 && depth != 32 && depth != 40) return paramErr;
  ci->depth = depth;
  return noErr;
}

ComponentResult GraphicsExportSetCompressionQuality(GraphicsExportComponent c, UInt32 quality) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  ci->quality = quality;
  return noErr;
}

ComponentResult GraphicsExportSetCompressionMethod(GraphicsExportComponent c, SInt32 method) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  ci->compressionMethod = method;
  return noErr;
}

ComponentResult SkyloomGraphicsExportSetOutputPath(GraphicsExportComponent c, const std::string& path) {
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  if (path.empty()) return paramErr;
  ci->path = path;
  return noErr;
}

ComponentResult GraphicsExportSetOutputFile(GraphicsExportComponent ci, const FSSpec* theFile) {
  if (!exporterOf(ci)) return badComponentInstance;
  if (!theFile) return paramErr;
  std::string path = SkyloomFSSpecPath(theFile);
  if (path.empty()) return dirNFErr;
  return SkyloomGraphicsExportSetOutputPath(ci, path);
}

ComponentResult GraphicsExportSetOutputDataReference(GraphicsExportComponent ci, Handle dataRef, OSType dataRefType) {
  if (!exporterOf(ci)) return badComponentInstance;
  std::string path = SkyloomDataReferencePath(dataRef, dataRefType);
  if (path.empty()) return paramErr;
  return SkyloomGraphicsExportSetOutputPath(ci, path);
}

void SkyloomSetGraphicsExportRecorder(std::function<OSErr(const GraphicsExportRecord&)> recorder) {
  std::lock_guard<std::mutex> lock(gRecorderLock);
  gRecorder = std::move(recorder);
}


ComponentResult GraphicsExportDoExport(GraphicsExportComponent c, UInt32* actualSizeWritten) {
  if (actualSizeWritten) *actualSizeWritten = 0;
  GraphicsExporter* ci = exporterOf(c);
  if (!ci) return badComponentInstance;
  if ((!ci->input && !ci->image) || ci->path.empty()) return paramErr;
  SInt32 depth = ci->depth ? ci->depth : ci->image ? naturalDepth(ci->image) : 32;
  {
    std::function<OSErr(const GraphicsExportRecord&)> recorder;
    {
      std::lock_guard<std::mutex> lock(gRecorderLock);
      recorder = gRecorder;
    }
    if (recorder) {
      GraphicsExportRecord rec{ci->subtype, ci->depth, ci->quality, ci->compressionMethod, 0, 0, 0, ci->path};
      if (ci->image) {
        rec.pixelFormat = pixelFormatOf(ci->image);
        rec.width = SInt32(std::min<size_t>(CGImageGetWidth(ci->image), 0x7FFFFFFF));
        rec.height = SInt32(std::min<size_t>(CGImageGetHeight(ci->image), 0x7FFFFFFF));
      } else {
        PixMapHandle pm = GetGWorldPixMap(ci->input);
        rec.pixelFormat = (*pm)->pixelFormat;
        rec.width = (*pm)->bounds.right - (*pm)->bounds.left;
        rec.height = (*pm)->bounds.bottom - (*pm)->bounds.top;
      }
      OSErr e = recorder(rec);
      if (e != noErr) return e;
    }
  }
  PartFile file(ci->path);
  file.openSoon();
  Raster r;
  OSErr err = ci->image ? rasterFromImage(ci->image, depth, &r) : rasterFrom(ci->input, depth, ci->subtype == kQTFileTypeTIFF, &r);
  if (err != noErr) return err;
  std::vector<UInt8> encoded;
  switch (ci->subtype) {
    case kQTFileTypeTIFF: err = encodeTIFF(r, ci->compressionMethod, &encoded); break;
    case kQTFileTypePNG: err = encodePNG(r, &encoded); break;
    case kQTFileTypeJPEG: err = encodeJPEG(r, ci->quality ? ci->quality : 512, &encoded); break;
    case kQTFileTypeBMP: err = encodeBMP(r, &encoded); break;
    case kQTFileTypePhotoShop: err = encodePSD(r, &encoded); break;
    case kQTFileTypePicture: err = encodePICT(r, &encoded); break;
    default: err = invalidComponentID; break;
  }
  if (err == noErr) err = file.finish(encoded);
  if (err == noErr && actualSizeWritten) *actualSizeWritten = UInt32(std::min<size_t>(encoded.size(), 0xFFFFFFFFu));
  return err;
}
