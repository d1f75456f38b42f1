// TIFF (libtiff): read from memory, or strip by strip from an open file.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/coreservices/WholeTransfers.h"
#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

namespace {

// The part of a PackBits file read at a time: small enough to stay in the
// processor's cache from the read that fills it to the decoding that
// empties it. A strip larger than that is read whole, as libtiff reads it, up
// to the largest window (a read costs more than its bytes falling out of the
// cache), and beyond it a window at a time.
constexpr size_t kWindowBytes = size_t(256) << 10;
constexpr size_t kLargestWindowBytes = size_t(8) << 20;

tsize_t tiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (n < 0) return -1;
  size_t avail = m->pos < m->size ? m->size - m->pos : 0;
  size_t k = std::min(avail, size_t(n));
  const MemFile::Held* held = nullptr;
  for (const MemFile::Held& h : m->held)
    if (h.bytes != nullptr && m->pos >= h.at && k <= h.count && m->pos - h.at <= h.count - k) held = &h;
  if (held != nullptr) {
    if (k) std::memcpy(buf, held->bytes + (m->pos - held->at), k);
  } else if (m->fd >= 0) {
    size_t done = 0;
    while (done < k) {
      const ssize_t got = ::pread(m->fd, static_cast<UInt8*>(buf) + done, k - done, off_t(m->pos + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // an error or a file cut short since it was opened
      done += size_t(got);
    }
    k = done;
  } else if (k) {
    std::memcpy(buf, m->data + m->pos, k);
  }
  m->pos += k;
  return tsize_t(k);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  UInt64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
  UInt64 p = base + off;
  if (p > (UInt64(1) << 40)) return toff_t(-1);
  m->pos = size_t(p);
  return p;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<MemFile*>(h)->size; }
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

// Whether the strips (or tiles) can hold a picture of `need` bytes: none
// expands to more than its compression allows (plain 1, PackBits 128 bytes
// from 2, LZW a string of at most 4096 bytes from a code of at least 9 bits,
// Deflate 1032 to 1). A compression libtiff has no decoder for holds
// nothing; the other ones it decodes are given a generous 65536 to 1.
bool tiffDataCanHold(TIFF* t, UInt64 need) {
  UInt16 compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  UInt64 ratio = 0;
  switch (compression) {
    case COMPRESSION_NONE: ratio = 1; break;
    case COMPRESSION_PACKBITS: ratio = 64; break;
    case COMPRESSION_LZW: ratio = 4096 * 8 / 9 + 1; break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: ratio = 1032; break;
    default:
      if (!TIFFIsCODECConfigured(compression)) return false;
      ratio = 65536;
      break;
  }
  const bool tiled = TIFFIsTiled(t) != 0;
  const UInt32 pieces = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  uint64_t* counts = nullptr;
  uint64_t* offsets = nullptr;
  if (!TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) return false;
  if (!TIFFGetField(t, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) || !offsets) return false;
  // A piece holds no more than the file has from its offset on, whatever
  // the directory claims.
  const UInt64 fileBytes = static_cast<const MemFile*>(TIFFClientdata(t))->size;
  UInt64 stored = 0;
  for (UInt32 i = 0; i < pieces && stored < need; ++i)
    stored += std::min<UInt64>(counts[i], offsets[i] < fileBytes ? fileBytes - offsets[i] : 0);
  return stored >= need / ratio;
}

// 16-bit samples of the other byte order, in place.
void swapSamples(UInt8* bytes, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    UInt16 v;
    std::memcpy(&v, bytes + i, 2);
    v = UInt16((v >> 8) | (v << 8));
    std::memcpy(bytes + i, &v, 2);
  }
}

// Uncompressed strips stored one after another in row order (as most
// writers store them, a few kilobytes each): all of them in one read, straight
// into `out`, then brought to host order. False when the file is laid out
// otherwise; *err says whether the read went well.
bool readContiguousStrips(TIFF* t, const TIFFLayout& L, UInt8* out, OSErr* err) {
  UInt16 compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  const UInt64 strips = (UInt64(L.h) + L.rowsPerStrip - 1) / L.rowsPerStrip;
  if (compression != COMPRESSION_NONE || TIFFNumberOfStrips(t) != strips) return false;
  const UInt64 first = TIFFGetStrileOffset(t, 0);
  UInt64 at = first;
  for (UInt64 s = 0; s < strips; ++s) {
    const UInt64 rows = std::min<UInt64>(L.rowsPerStrip, L.h - s * L.rowsPerStrip);
    if (TIFFGetStrileOffset(t, UInt32(s)) != at || TIFFGetStrileByteCount(t, UInt32(s)) != rows * UInt64(L.line))
      return false;
    at += rows * UInt64(L.line);
  }
  const auto* m = static_cast<const MemFile*>(TIFFClientdata(t));
  const size_t total = size_t(L.h) * size_t(L.line);
  *err = codecBadDataErr;
  if (first > m->size || total > m->size - first) return true;
  if (m->fd >= 0) {
    // A failure here is an error or a file cut short since it was opened.
    if (!SkyloomReadAllAt(m->fd, out, total, off_t(first))) return true;
  } else {
    std::memcpy(out, m->data + first, total);
  }
  if (TIFFIsByteSwapped(t)) swapSamples(out, total);
  *err = noErr;
  return true;
}

enum class Unpacked { full, moreData, bad };

// PackBits data from `in` (`inBytes` of them) into out[*o] up to out[want],
// as libtiff decodes a strip: a run that would pass the strip's end is cut
// there, and data that end before the strip is full fail it when `last` says
// no more of them follow; otherwise decoding stops before the first run
// whose bytes are not all there yet (moreData), for the caller to bring
// them. *used gets the bytes of data decoded. Runs are copied a whole 128
// bytes (or filled 129) at a time where `in` can be read `inRoom` bytes and
// `out` written `outRoom` bytes, and the next run, or the next strip, writes
// over the excess.
Unpacked unpackRuns(const UInt8* in, size_t inBytes, size_t inRoom, UInt8* out, size_t want, size_t outRoom,
                    bool last, size_t* used, size_t* o) {
  size_t i = 0, at = *o;
  Unpacked result = Unpacked::full;
  while (at < want) {
    if (i >= inBytes) {
      result = last ? Unpacked::bad : Unpacked::moreData;
      break;
    }
    const int n = SInt8(in[i]);
    if (n >= 0) {
      const size_t k = std::min(size_t(n) + 1, want - at);
      if (inBytes - i - 1 < k) {
        result = last ? Unpacked::bad : Unpacked::moreData;
        break;
      }
      ++i;
      if (inRoom - i >= 128 && outRoom - at >= 128)
        std::memcpy(out + at, in + i, 128);
      else
        std::memcpy(out + at, in + i, k);
      i += k;
      at += k;
    } else if (n != -128) {
      const size_t k = std::min(size_t(1 - n), want - at);
      if (inBytes - i < 2) {
        result = last ? Unpacked::bad : Unpacked::moreData;
        break;
      }
      if (outRoom - at >= 129)
        std::memset(out + at, in[i + 1], 129);
      else
        std::memset(out + at, in[i + 1], k);
      i += 2;
      at += k;
    } else {
      ++i;
    }
  }
  *used = i;
  *o = at;
  return result;
}

// PackBits strips decoded here rather than by libtiff, which reads every
// strip of a few kilobytes (as libtiff's writers and ours cut them) with a
// seek and a read of its own: each strip goes straight into `out`, from a
// file held in memory, or else from the file read a window at a time, which
// holds many small strips or one large one. (A mapping of the file was
// dearer than these reads: where the file's pages were cached a few
// kilobytes apart, as a writer of small strips leaves them, mapping them in
// cost more than copying them.) Strips stored out of order in a file are
// left to libtiff: read a window at a time they could each cost a window,
// however small. False when the file is laid out otherwise; *err says
// whether the strips decoded.
bool readPackBitsStrips(TIFF* t, const TIFFLayout& L, UInt8* out, OSErr* err) {
  UInt16 compression = COMPRESSION_NONE, fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
  const UInt64 strips = (UInt64(L.h) + L.rowsPerStrip - 1) / L.rowsPerStrip;
  if (compression != COMPRESSION_PACKBITS || fillOrder != FILLORDER_MSB2LSB || TIFFNumberOfStrips(t) < strips)
    return false;
  const auto* m = static_cast<const MemFile*>(TIFFClientdata(t));
  UInt64 largest = 0;  // the largest strip's data
  for (UInt64 s = 0; m->fd >= 0 && s < strips; ++s) {
    if (s > 0 && TIFFGetStrileOffset(t, UInt32(s)) < TIFFGetStrileOffset(t, UInt32(s - 1))) return false;
    largest = std::max(largest, TIFFGetStrileByteCount(t, UInt32(s)));
  }
  const bool swapped = TIFFIsByteSwapped(t) != 0;
  const size_t pictureBytes = size_t(L.h) * size_t(L.line);
  *err = codecBadDataErr;
  // A strip that runs past the end of the file fails, as libtiff's read does.
  auto inFile = [&](UInt64 at, UInt64 count) { return at <= m->size && count <= m->size - at; };

  std::vector<UInt8, SkyloomUninitialisedAllocator<UInt8>> window;
  if (m->fd >= 0) {
    try {
      const UInt64 bytes = std::clamp<UInt64>(largest, kWindowBytes, kLargestWindowBytes);
      window.resize(size_t(std::min<UInt64>(m->size, bytes)));
    } catch (const std::bad_alloc&) {
      *err = memFullErr;
      return true;
    }
  }
  UInt64 windowAt = 0, windowBytes = 0;  // the file's bytes the window holds
  for (UInt64 s = 0; s < strips; ++s) {
    const UInt64 at = TIFFGetStrileOffset(t, UInt32(s)), count = TIFFGetStrileByteCount(t, UInt32(s));
    if (!inFile(at, count)) return true;
    const size_t first = size_t(s * L.rowsPerStrip) * size_t(L.line);
    UInt8* strip = out + first;
    const size_t want = size_t(std::min<UInt64>(L.rowsPerStrip, L.h - s * L.rowsPerStrip)) * size_t(L.line);
    size_t done = 0, used = 0;  // bytes of the strip decoded, and of its data
    if (m->fd < 0) {
      if (unpackRuns(m->data + at, size_t(count), size_t(m->size - at), strip, want, pictureBytes - first, true,
                     &used, &done) != Unpacked::full)
        return true;
    } else {
      for (;;) {
        const UInt64 next = at + used;  // the file's next byte of the strip's data
        if (next < windowAt || next >= windowAt + windowBytes) {
          // The window moves on to the strip's next bytes.
          const size_t bytes = size_t(std::min<UInt64>(m->size - next, window.size()));
          size_t got = 0;
          while (got < bytes) {
            const ssize_t n = ::pread(m->fd, window.data() + got, bytes - got, off_t(next + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // an error or a file cut short since it was opened
            got += size_t(n);
          }
          if (got == 0) return true;
          windowAt = next;
          windowBytes = got;
        }
        const size_t skip = size_t(next - windowAt);
        const size_t end = size_t(std::min(at + count, windowAt + windowBytes) - windowAt);
        size_t took = 0;
        const Unpacked u = unpackRuns(window.data() + skip, end - skip, size_t(windowBytes) - skip, strip, want,
                                      pictureBytes - first, at + count <= windowAt + windowBytes, &took, &done);
        used += took;
        if (u == Unpacked::full) break;
        // A run the window cuts short: the window moves on to its start,
        // unless it began there already (a file cut short since it was
        // opened).
        if (u == Unpacked::bad || skip + took == 0) return true;
        windowBytes = 0;
      }
    }
    if (swapped) swapSamples(strip, want);
  }
  *err = noErr;
  return true;
}

OSErr decodeTIFFFrom(MemFile& m, SkyloomRaster* r) {
  TIFFLayout L;
  OSErr err = noErr;
  TIFF* t = openTIFF(m, &L, &err);
  if (!t) return err;
  err = decodeTIFFRaster(t, L, r);
  TIFFClose(t);
  return err;
}

}  // namespace

// Opens the TIFF and checks its directory; null (with *err) when it is not one
// we read. The handle keeps `m` for its reads.
TIFF* openTIFF(MemFile& m, TIFFLayout* L, OSErr* err) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  // libtiff sizes its own buffers from the file's tags: no single one may
  // outgrow the largest picture we take (a damaged strip size asked for tens
  // of gigabytes).
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    *err = memFullErr;
    return nullptr;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxSamples * sizeof(UInt16)));
  TIFF* t = TIFFClientOpenExt("picture", "rm", &m, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                              tiffUnmap, options);
  TIFFOpenOptionsFree(options);
  *err = codecBadDataErr;
  if (!t) return nullptr;
  UInt16 planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &L->w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &L->h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &L->bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &L->spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &L->photo))
    L->photo = L->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // A picture larger than its data could ever give is damaged: refused
  // before the picture is made.
  if (!tiffDataCanHold(t, UInt64(L->w) * L->h * L->spp * L->bps / 8)) {
    TIFFClose(t);
    return nullptr;
  }
  UInt16 sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  L->tiled = TIFFIsTiled(t) != 0;
  L->separate = planar == PLANARCONFIG_SEPARATE && L->spp > 1;
  // Floating-point samples are no picture we read, whatever their size.
  L->direct = (L->bps == 8 || L->bps == 16) && sampleFormat != SAMPLEFORMAT_IEEEFP &&
              (planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE) &&
              ((L->photo == PHOTOMETRIC_RGB && (L->spp == 3 || L->spp == 4)) ||
               ((L->photo == PHOTOMETRIC_MINISBLACK || L->photo == PHOTOMETRIC_MINISWHITE) &&
                (L->spp == 1 || L->spp == 2)));
  bool ok = sizeOK(long(L->w), long(L->h), L->channels());
  if (ok && L->direct && L->tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &L->tileW);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &L->tileH);
    ok = L->tileW > 0 && L->tileH > 0 &&
         TIFFTileRowSize(t) >= tmsize_t(size_t(L->tileW) * (L->separate ? 1 : L->spp) * (L->bps / 8)) &&
         TIFFTileSize(t) >= tmsize_t(TIFFTileRowSize(t) * tmsize_t(L->tileH));
  } else if (ok && L->direct) {
    L->line = TIFFScanlineSize(t);
    ok = L->line >= tmsize_t(size_t(L->w) * (L->separate ? 1 : L->spp) * (L->bps / 8));
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &L->rowsPerStrip);
    ok = ok && L->rowsPerStrip > 0;
  }
  if (!ok) {
    TIFFClose(t);
    return nullptr;
  }
  *err = noErr;
  return t;
}

// Every strip of a TIFF whose strips are whole rows, decoded into `out` (rows
// of w x spp 16-bit samples, host order, one after another); then the grey of
// a white-is-zero picture flips. `out` need not be 2-byte aligned.
OSErr decodeTIFFStrips(TIFF* t, const TIFFLayout& L, UInt8* out) {
  OSErr err = noErr;
  if (readContiguousStrips(t, L, out, &err) || readPackBitsStrips(t, L, out, &err)) {
    if (err != noErr) return err;
  } else {
    for (UInt64 y = 0; y < L.h; y += L.rowsPerStrip) {
      const UInt32 rows = UInt32(std::min<UInt64>(L.rowsPerStrip, L.h - y));
      const tmsize_t want = tmsize_t(size_t(rows) * size_t(L.line));
      if (TIFFReadEncodedStrip(t, TIFFComputeStrip(t, UInt32(y), 0), out + size_t(y) * size_t(L.line), want) !=
          want)
        return codecBadDataErr;
    }
  }
  if (const UInt16 invert = L.invert()) {
    // Only the grey channel, never alpha.
    const size_t n = size_t(L.w) * L.h * L.spp;
    for (size_t i = 0; i < n; i += L.spp) {
      UInt16 v;
      std::memcpy(&v, out + 2 * i, 2);
      v = UInt16(invert - v);
      std::memcpy(out + 2 * i, &v, 2);
    }
  }
  return noErr;
}

namespace {

// A picture in tiles (also the partial ones at its right and bottom edges),
// or in strips of separate planes, into the raster at its own depth: each
// piece decoded by libtiff (decompressed, predictor undone, in host order),
// then its samples put in place.
OSErr decodeTIFFPieces(TIFF* t, const TIFFLayout& L, SkyloomRaster* r) {
  const size_t bytes = L.bps / 8, planes = L.separate ? L.spp : 1, per = L.separate ? 1 : L.spp;
  const UInt32 pieceW = L.tiled ? L.tileW : L.w, pieceH = L.tiled ? L.tileH : std::min(L.rowsPerStrip, L.h);
  const tmsize_t pieceBytes = L.tiled ? TIFFTileSize(t) : L.line * tmsize_t(pieceH);
  const size_t rowBytes = L.tiled ? size_t(TIFFTileRowSize(t)) : size_t(L.line);
  // A piece no larger than the largest picture we take.
  if (pieceBytes <= 0 || UInt64(pieceBytes) > kMaxSamples * sizeof(UInt16)) return codecBadDataErr;
  std::vector<UInt8> piece;
  try {
    piece.resize(size_t(pieceBytes));
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  const UInt16 invert = L.invert();
  for (size_t plane = 0; plane < planes; ++plane) {
    for (UInt32 y0 = 0; y0 < L.h; y0 += pieceH) {
      const UInt32 rows = std::min(pieceH, L.h - y0);
      for (UInt32 x0 = 0; x0 < L.w; x0 += pieceW) {
        const UInt32 cols = std::min(pieceW, L.w - x0);
        if (L.tiled) {
          const UInt32 tile = TIFFComputeTile(t, x0, y0, 0, UInt16(plane));
          if (TIFFReadEncodedTile(t, tile, piece.data(), pieceBytes) != pieceBytes) return codecBadDataErr;
        } else {
          // The last strip of a plane holds only the rows left.
          const tmsize_t want = L.line * tmsize_t(rows);
          if (TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, UInt16(plane)), piece.data(), want) != want)
            return codecBadDataErr;
        }
        for (UInt32 y = 0; y < rows; ++y) {
          const UInt8* in = piece.data() + size_t(y) * rowBytes;
          UInt16* out = &r->samples[(size_t(y0 + y) * L.w + x0) * L.spp];
          for (UInt32 x = 0; x < cols; ++x) {
            for (size_t c = 0; c < per; ++c) {
              const size_t channel = L.separate ? plane : c;
              UInt16 v;
              if (bytes == 1) {
                v = in[size_t(x) * per + c];
              } else {
                std::memcpy(&v, in + 2 * (size_t(x) * per + c), 2);
              }
              // Only the grey channel is inverted, never alpha.
              if (invert && channel == 0) v = UInt16(invert - v);
              out[size_t(x) * L.spp + channel] = v;
            }
          }
        }
      }
    }
  }
  return noErr;
}

}  // namespace

// The whole picture into the raster.
OSErr decodeTIFFRaster(TIFF* t, const TIFFLayout& L, SkyloomRaster* r) {
  OSErr err = noErr;
  if (!allocate(r, long(L.w), long(L.h), L.channels(), L.bits(), L.direct)) return codecBadDataErr;
  if (L.wholeStrips()) {
    err = decodeTIFFStrips(t, L, reinterpret_cast<UInt8*>(r->samples.data()));
  } else if (L.direct && (L.tiled || L.separate)) {
    err = decodeTIFFPieces(t, L, r);
  } else if (L.direct) {
    const UInt16 invert = L.invert();
    const UInt32 w = L.w, spp = L.spp;
    std::vector<UInt8> buf(static_cast<size_t>(L.line));
    for (UInt32 y = 0; y < L.h && err == noErr; ++y) {
      if (TIFFReadScanline(t, buf.data(), y, 0) < 0) {
        err = codecBadDataErr;
        break;
      }
      UInt16* dst = &r->samples[size_t(y) * w * spp];
      const size_t n = size_t(w) * spp;
      for (size_t i = 0; i < n; ++i) {
        UInt16 v;
        if (L.bps == 8) {
          v = buf[i];
        } else {
          std::memcpy(&v, &buf[2 * i], 2);  // libtiff hands back host order
        }
        // Only the grey channel is inverted, never alpha.
        if (invert && (spp == 1 || i % 2 == 0)) v = UInt16(invert - v);
        dst[i] = v;
      }
    }
  } else {
    // Everything else through libtiff's 8-bit RGBA reader.
    std::vector<UInt32> rgba;
    try {
      rgba.resize(size_t(L.w) * L.h);
    } catch (const std::bad_alloc&) {
      *r = SkyloomRaster{};
      return memFullErr;
    }
    if (!TIFFReadRGBAImageOriented(t, L.w, L.h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
      err = codecBadDataErr;
    } else {
      for (size_t i = 0; i < rgba.size(); ++i) {
        r->samples[4 * i] = UInt16(TIFFGetR(rgba[i]));
        r->samples[4 * i + 1] = UInt16(TIFFGetG(rgba[i]));
        r->samples[4 * i + 2] = UInt16(TIFFGetB(rgba[i]));
        r->samples[4 * i + 3] = UInt16(TIFFGetA(rgba[i]));
      }
    }
  }
  if (err != noErr) *r = SkyloomRaster{};
  return err;
}

OSErr decodeTIFF(const UInt8* data, size_t size, SkyloomRaster* r) {
  MemFile m{data, size, 0, -1, {}};
  return decodeTIFFFrom(m, r);
}

}  // namespace skyloom_picture
