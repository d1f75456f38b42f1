// Decoding a movie's samples into frames: the sample descriptions between the
// file's byte order and the host's, the codecs the toolbox decodes itself
// (raw, 16-bit RGB, YUV and raw Bayer through the ORX_BAYER decompressor).
// Everything else goes through FFmpeg (FFmpegLoader.cpp).
#include <algorithm>
#include <cstring>

#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/PixelFormatKernels.h"
#include "platform/quicktime/BigEndian.h"
#include "platform/quicktime/MovieFrames.h"

namespace qt {
namespace {

// Reverses the width bytes of a field at off on a little-endian host: the same
// swap takes a field from the file's order to the host's and back.
void swapField(std::vector<UInt8>& d, size_t off, size_t width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (off + width <= d.size()) std::reverse(d.begin() + long(off), d.begin() + long(off + width));
#else
  (void)d, (void)off, (void)width;
#endif
}
// A 16-bit field of a description, from the file's order or the host's.
SInt16 field16(const std::vector<UInt8>& d, size_t off, bool bigEndian) {
  if (off + 2 > d.size()) return 0;
  if (bigEndian) return SInt16(be16(&d[off]));
  SInt16 v;
  std::memcpy(&v, &d[off], 2);
  return v;
}

// Where the ARGB32 pixels of a w x h frame go: the caller's picture when it
// takes the frame 1:1, else the frame's own buffer.
UInt8* argbOut(Frame* f, const DirectTarget* t, int w, int h, size_t* rowBytes) {
  if (t && t->base && t->width == w && t->height == h) {
    f->drawn = true;
    *rowBytes = t->rowBytes;
    return t->base;
  }
  f->drawn = false;
  f->argb.resize(size_t(w) * size_t(h) * 4);
  *rowBytes = size_t(w) * 4;
  return f->argb.data();
}

// Raw Bayer frames are decoded by the decompressor registered for 'BGGR'
// (the ORX_BAYER component) through a decompression sequence: a movie keeps
// one for its frames (`cache`); a lone frame (no cache) opens one for itself.
// 8-bit frames come back as ARGB, 16-bit ones through 'b48r', whose
// big-endian samples turn to host order here.
OSErr decodeBayer(const UInt8* data, size_t size, const ImageDescription& d, Frame* f,
                  SkyloomDecompressSequence* cache, const DirectTarget* target) {
  if (!SkyloomCanDecompress(FOUR_CHAR_CODE("BGGR"))) return noCodecErr;
  if (d.depth != 8 && d.depth != 16) return cDepthErr;
  const bool sixteen = d.depth == 16;
  const size_t n = size_t(d.width) * size_t(d.height);
  // The recorder leaves the description's data size 0: the sample's size
  // stands for it. The bytes a sample must agree with the depth.
  ImageDescription desc = d;
  if (desc.dataSize <= 0) desc.dataSize = SInt32(std::min<size_t>(size, 0x7FFFFFFF));
  // The sample must hold the frame before a frame of the description's size
  // is allocated.
  if (size_t(desc.dataSize) / n != (sixteen ? 2u : 1u) || size < n * (sixteen ? 2u : 1u)) return codecBadDataErr;
  SkyloomDecompressSequence own = nullptr;
  SkyloomDecompressSequence& seq = cache ? *cache : own;
  if (!seq) {
    OSErr err = SkyloomOpenDecompressSequence(FOUR_CHAR_CODE("BGGR"), &seq);
    if (err != noErr) return err;
  }
  struct Closer {
    SkyloomDecompressSequence s;
    ~Closer() { SkyloomCloseDecompressSequence(s); }
  } closer{own};
  thread_local std::vector<UInt8> b48r;
  PixMap pm{};
  pm.bounds = Rect{0, 0, d.height, d.width};
  if (sixteen) {
    b48r.resize(n * 6);
    pm.baseAddr = reinterpret_cast<Ptr>(b48r.data());
    pm.rowBytes = SInt32(d.width) * 6;
    pm.pixelFormat = k48RGBPixelFormat;
    pm.pixelSize = 48;
  } else {
    // The decompressor takes its output depth from rowBytes / width: rows
    // padded past that go through the frame buffer.
    const DirectTarget* t = target && target->rowBytes / size_t(d.width) == 4 ? target : nullptr;
    size_t rowBytes = 0;
    pm.baseAddr = reinterpret_cast<Ptr>(argbOut(f, t, d.width, d.height, &rowBytes));
    pm.rowBytes = SInt32(rowBytes);
    pm.pixelFormat = k32ARGBPixelFormat;
    pm.pixelSize = 32;
  }
  ImageDescription* descPtr = &desc;
  OSErr err = SkyloomDecompressFrame(seq, &descPtr, reinterpret_cast<Ptr>(const_cast<UInt8*>(data)),
                                     SInt32(std::min<size_t>(size, 0x7FFFFFFF)), &pm, &pm.bounds);
  if (err != noErr) return err;
  f->wide = sixteen;
  if (sixteen) {
    f->drawn = false;
    f->rgba16.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      const UInt8* px = &b48r[6 * i];
      f->rgba16[4 * i] = be16(px);
      f->rgba16[4 * i + 1] = be16(px + 2);
      f->rgba16[4 * i + 2] = be16(px + 4);
      f->rgba16[4 * i + 3] = 0xFFFF;
    }
  }
  return noErr;
}

}  // namespace

// ---------------------------------------------------------------- descriptions

void convertDescription(std::vector<UInt8>& d, OSType mediaType, bool fromFile) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  (void)d, (void)mediaType, (void)fromFile;
  return;
#else
  if (mediaType == VideoMediaType && d.size() >= 86) {
    const SInt16 clutID = field16(d, 84, fromFile);
    static const UInt8 widths[] = {4, 4, 4, 2, 2, 2, 2, 4, 4, 4, 2, 2, 4, 4, 4, 2};
    size_t off = 0;
    for (UInt8 w : widths) {
      swapField(d, off, w);
      off += w;
    }
    swapField(d, 82, 2);
    swapField(d, 84, 2);
    if (clutID == 0 && d.size() >= 86 + 8) {
      const SInt16 ctSize = field16(d, 86 + 6, fromFile);
      swapField(d, 86, 4);
      swapField(d, 90, 2);
      swapField(d, 92, 2);
      for (long i = 0; i <= ctSize && 94 + size_t(i) * 8 + 8 <= d.size(); ++i)
        for (int k = 0; k < 4; ++k) swapField(d, 94 + size_t(i) * 8 + 2 * size_t(k), 2);
    }
    return;
  }
  if (d.size() >= 16) {
    swapField(d, 0, 4);
    swapField(d, 4, 4);
    swapField(d, 8, 4);
    swapField(d, 12, 2);
    swapField(d, 14, 2);
  }
  if (mediaType == TimeCodeMediaType && d.size() >= 32) {
    swapField(d, 16, 4);  // reserved
    swapField(d, 20, 4);  // flags
    swapField(d, 24, 4);  // time scale
    swapField(d, 28, 4);  // frame duration
  }
#endif
}

// ---------------------------------------------------------------- native decoding

Boolean nativeCodec(CodecType c) {
  switch (c) {
    case FOUR_CHAR_CODE("raw "): case FOUR_CHAR_CODE("b16g"): case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"): case FOUR_CHAR_CODE("b64a"): case FOUR_CHAR_CODE("yuv2"):
    case FOUR_CHAR_CODE("2vuy"): case FOUR_CHAR_CODE("v308"): case FOUR_CHAR_CODE("BGGR"):
      return 1;
    default:
      return 0;
  }
}

OSErr decodeNative(const UInt8* data, size_t size, const ImageDescription& d, const std::vector<UInt8>& descBytes,
                   CodecQ, Frame* f, SkyloomDecompressSequence* bayerCache, const DirectTarget* target) {
  const int w = d.width, h = d.height;
  if (w <= 0 || h <= 0) return badImageDescription;
  const size_t n = size_t(w) * size_t(h);
  f->width = w;
  f->height = h;
  f->drawn = false;
  size_t rb = 0;
  auto need = [&](size_t bytes) { return size >= bytes; };
  switch (d.cType) {
    case FOUR_CHAR_CODE("raw "): {
      // The sample must hold the frame before a frame of the description's
      // size is allocated: a damaged description may claim any size.
      const size_t bytesPerPixel = d.depth == 8 || d.depth == 40 ? 1 : d.depth == 24 ? 3 : d.depth == 32 ? 4 : 0;
      if (bytesPerPixel == 0) return noCodecErr;
      const size_t dense = size_t(w) * bytesPerPixel;
      if (!need(n * bytesPerPixel)) return codecBadDataErr;
      // Rows as the file lays them out: a sample that is a whole number of
      // longer rows pads each (writers round an odd row up to even bytes).
      const size_t stride = size % size_t(h) == 0 ? size / size_t(h) : dense;
      f->wide = false;
      UInt8* o = argbOut(f, target, w, h, &rb);
      if (bytesPerPixel == 1) {
        // The grey table the description gives: its own when it carries one,
        // else its depth's default: 8 bits grey as stored, 40 (grey of 8
        // bits) with index 0 white.
        UInt8 lut[256][3];
        for (int i = 0; i < 256; ++i) lut[i][0] = lut[i][1] = lut[i][2] = UInt8(d.depth == 40 ? 255 - i : i);
        if (d.clutID == 0 && descBytes.size() >= 86 + 8) {
          SInt16 ctSize;
          std::memcpy(&ctSize, &descBytes[92], 2);
          for (int i = 0; i <= ctSize && i < 256 && 94 + size_t(i) * 8 + 8 <= descBytes.size(); ++i) {
            ColorSpec cs;
            std::memcpy(&cs, &descBytes[94 + size_t(i) * 8], 8);
            int index = (cs.value >= 0 && cs.value < 256) ? cs.value : i;
            lut[index][0] = UInt8(cs.rgb.red >> 8);
            lut[index][1] = UInt8(cs.rgb.green >> 8);
            lut[index][2] = UInt8(cs.rgb.blue >> 8);
          }
        }
        bool grey = true;
        for (int i = 0; i < 256 && grey; ++i) grey = lut[i][0] == i && lut[i][1] == i && lut[i][2] == i;
        if (grey && stride == dense) {
          // A grey palette is the identity: the Mono8 kernel's bytes.
          Mono8ToARGB32(data, o, UInt32(n), UInt32(w), UInt32(rb), 0, 0);
        } else if (grey) {
          for (int y = 0; y < h; ++y)
            Mono8ToARGB32(data + size_t(y) * stride, o + size_t(y) * rb, UInt32(w), UInt32(w), UInt32(rb), 0, 0);
        } else {
          for (int y = 0; y < h; ++y) {
            const UInt8* s = data + size_t(y) * stride;
            UInt8* row = o + size_t(y) * rb;
            for (int x = 0; x < w; ++x) {
              row[4 * x] = 0xFF;
              row[4 * x + 1] = lut[s[x]][0];
              row[4 * x + 2] = lut[s[x]][1];
              row[4 * x + 3] = lut[s[x]][2];
            }
          }
        }
      } else if (bytesPerPixel == 3) {
        if (stride == dense) {
          RGB24ToARGB32(data, o, UInt32(n * 3), UInt32(w), UInt32(rb), 0, 0);
        } else {
          for (int y = 0; y < h; ++y)
            RGB24ToARGB32(data + size_t(y) * stride, o + size_t(y) * rb, UInt32(dense), UInt32(w), UInt32(rb), 0, 0);
        }
      } else {
        for (int y = 0; y < h; ++y) std::memcpy(o + size_t(y) * rb, data + size_t(y) * stride, dense);
      }
      return noErr;
    }
    case FOUR_CHAR_CODE("2vuy"):
    case FOUR_CHAR_CODE("yuv2"): {
      if (w % 2 || !need(n * 2)) return codecBadDataErr;
      f->wide = false;
      thread_local std::vector<UInt8> uyvy;
      uyvy.resize(n * 2);
      if (d.cType == FOUR_CHAR_CODE("yuv2")) {
        for (size_t i = 0; i + 3 < n * 2; i += 4) {  // Y0 U Y1 V, chroma signed
          uyvy[i] = UInt8(data[i + 1] ^ 0x80);
          uyvy[i + 1] = data[i];
          uyvy[i + 2] = UInt8(data[i + 3] ^ 0x80);
          uyvy[i + 3] = data[i + 2];
        }
      } else {
        std::memcpy(uyvy.data(), data, n * 2);
      }
      UInt8* o = argbOut(f, target, w, h, &rb);
      YUV422ToARGB32(uyvy.data(), o, UInt32(n * 2), UInt32(w), UInt32(rb), 0, 0);
      return noErr;
    }
    case FOUR_CHAR_CODE("v308"): {
      if (!need(n * 3)) return codecBadDataErr;
      f->wide = false;
      UInt8* o = argbOut(f, target, w, h, &rb);
      YUV444ToARGB32(data, o, UInt32(n * 3), UInt32(w), UInt32(rb), 0, 0);
      return noErr;
    }
    case FOUR_CHAR_CODE("b16g"):
    case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"):
    case FOUR_CHAR_CODE("b64a"): {
      const size_t per = d.cType == FOUR_CHAR_CODE("b16g") ? 1 : d.cType == FOUR_CHAR_CODE("b32a") ? 2
                         : d.cType == FOUR_CHAR_CODE("b48r") ? 3 : 4;
      if (!need(n * per * 2)) return codecBadDataErr;
      f->wide = true;
      f->rgba16.resize(n * 4);
      UInt16* o = f->rgba16.data();
      for (size_t i = 0; i < n; ++i) {
        const UInt8* p = data + i * per * 2;
        UInt16 r, g, b, a = 0xFFFF;
        if (per == 1) {
          r = g = b = be16(p);
        } else if (per == 2) {
          a = be16(p);
          r = g = b = be16(p + 2);
        } else if (per == 3) {
          r = be16(p);
          g = be16(p + 2);
          b = be16(p + 4);
        } else {
          a = be16(p);
          r = be16(p + 2);
          g = be16(p + 4);
          b = be16(p + 6);
        }
        o[4 * i] = r;
        o[4 * i + 1] = g;
        o[4 * i + 2] = b;
        o[4 * i + 3] = a;
      }
      return noErr;
    }
    case FOUR_CHAR_CODE("BGGR"):
      return decodeBayer(data, size, d, f, bayerCache, target);
    default:
      return noCodecErr;
  }
}

}  // namespace qt
