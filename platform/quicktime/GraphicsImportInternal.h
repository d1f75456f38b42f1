// What the graphics importer's readers share: the limits every reader checks
// a picture against, the raster's allocation, a bounds-checked byte reader
// and the TIFF reader's view of a file, which the importer keeps open until
// the pixels are first drawn.
#pragma once
#include <cstddef>

#include <tiffio.h>

#include "platform/quicktime/GraphicsImport.h"

namespace skyloom_picture {

constexpr long kMaxSide = 32767;             // bounds are 16-bit rectangles
constexpr size_t kMaxSamples = 400u << 20;   // ~800 MB of 16-bit samples
constexpr size_t kMaxFileBytes = size_t(2) << 30;

bool sizeOK(long w, long h, int channels);
// wholly: the decoder writes every sample (or fails), so no zero-fill.
bool allocate(SkyloomRaster* r, long w, long h, int channels, int bits, bool wholly = false);

// ---------------------------------------------------------------- byte readers

struct Reader {
  const UInt8* p;
  size_t n;
  size_t pos = 0;
  bool ok = true;
  bool need(size_t k) {
    if (!ok || n - pos < k || pos > n) ok = false;
    return ok;
  }
  UInt32 u8() { return need(1) ? p[pos++] : 0; }
  UInt32 be16() { if (!need(2)) return 0; UInt32 v = (p[pos] << 8) | p[pos + 1]; pos += 2; return v; }
  UInt32 be32() { UInt32 hi = be16(); return (hi << 16) | be16(); }
  UInt32 le16() { if (!need(2)) return 0; UInt32 v = p[pos] | (p[pos + 1] << 8); pos += 2; return v; }
  UInt32 le32() { UInt32 lo = le16(); return lo | (le16() << 16); }
  void skip(size_t k) { if (need(k)) pos += k; }
  const UInt8* take(size_t k) { if (!need(k)) return nullptr; const UInt8* q = p + pos; pos += k; return q; }
};

// PackBits into exactly want bytes; false when the data run short or overflow.
bool unpackBits(Reader& in, size_t packedBytes, UInt8* out, size_t want);

// A TIFF held in memory, or (fd >= 0) read from an open file of the size
// measured when it was opened: strips then go from the file straight into
// the raster, and libtiff's reads of the directory come from the file's
// head and tail where those are held in memory (`held`, read when the file
// was opened: a read each costs as much as reading a small picture's
// strips).
struct MemFile {
  const UInt8* data;
  size_t size;
  size_t pos;
  int fd = -1;
  struct Held {
    const UInt8* bytes = nullptr;
    size_t at = 0, count = 0;  // the file's bytes [at, at + count)
  } held[2];
};
// What a TIFF's directory says, read when it is opened; its pixels are read
// later, into the raster or straight into a picture of the same layout.
struct TIFFLayout {
  UInt32 w = 0, h = 0;
  UInt16 bps = 1, spp = 1, photo = 0;
  UInt32 rowsPerStrip = 0;
  tmsize_t line = 0;  // a row of a strip (of one plane, when planes are separate)
  // Tiles of tileW x tileH pixels in place of strips; each channel in a
  // plane of its own.
  bool tiled = false, separate = false;
  UInt32 tileW = 0, tileH = 0;
  // 8- or 16-bit grey or RGB (in strips or tiles, channels together or in
  // planes), read as stored; anything else goes through libtiff's 8-bit
  // RGBA reader.
  bool direct = false;
  int channels() const { return direct ? spp : 4; }
  int bits() const { return direct ? bps : 8; }
  UInt16 invert() const { return photo == PHOTOMETRIC_MINISWHITE ? UInt16(bps == 8 ? 0xFF : 0xFFFF) : 0; }
  // 16-bit rows with nothing between them: whole strips are rows of the
  // raster's own layout.
  bool wholeStrips() const {
    return direct && !tiled && !separate && bps == 16 && line == tmsize_t(size_t(w) * spp * 2) && rowsPerStrip > 0;
  }
};

// Opens the TIFF and checks its directory; null (with *err) when it is not one
// we read. The handle keeps `m` for its reads.
TIFF* openTIFF(MemFile& m, TIFFLayout* L, OSErr* err);
// Every strip of a TIFF whose strips are whole rows, decoded into `out` (rows
// of w x spp 16-bit samples, host order, one after another); then the grey of
// a white-is-zero picture flips. `out` need not be 2-byte aligned.
OSErr decodeTIFFStrips(TIFF* t, const TIFFLayout& L, UInt8* out);
// The whole picture into the raster.
OSErr decodeTIFFRaster(TIFF* t, const TIFFLayout& L, SkyloomRaster* r);

// Each reader decodes a whole file held in memory into the raster:
// codecBadDataErr when the file is damaged or too large.
OSErr decodeTIFF(const UInt8* data, size_t size, SkyloomRaster* r);
OSErr decodePNG(const UInt8* data, size_t size, SkyloomRaster* r);
OSErr decodeJPEG(const UInt8* data, size_t size, SkyloomRaster* r);
OSErr decodeBMP(const UInt8* data, size_t size, SkyloomRaster* r);
OSErr decodePSD(const UInt8* data, size_t size, SkyloomRaster* r);
// PICT version 2, as our exporter writes it: direct-bits rectangles of 32-bit
// pixels (pack types 1, 2 and 4); other opcodes are not read.
OSErr decodePICT(const UInt8* data, size_t size, SkyloomRaster* r);
// FITS primary images of integers (BITPIX 8, 16, 32 or 64), two axes, rows
// top to bottom, BZERO and BSCALE applied (GraphicsImportFITS.cpp tells how
// they become 16 bits).
OSErr decodeFITS(const UInt8* data, size_t size, SkyloomRaster* r);

}  // namespace skyloom_picture
