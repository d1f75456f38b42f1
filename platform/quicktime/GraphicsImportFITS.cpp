// FITS primary images.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

namespace {

// The raw integer of data element i, big-endian, of `bytes` bytes.
SInt64 element(const UInt8* p, size_t i, size_t bytes) {
  const UInt8* e = p + i * bytes;
  switch (bytes) {
    case 1: return e[0];  // BITPIX 8 is unsigned
    case 2: return SInt16(UInt16((e[0] << 8) | e[1]));
    case 4: return SInt32((UInt32(e[0]) << 24) | (UInt32(e[1]) << 16) | (UInt32(e[2]) << 8) | e[3]);
    default: {
      UInt64 v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | e[k];
      return SInt64(v);
    }
  }
}

UInt16 saturate(double v) { return UInt16(!(v > 0.0) ? 0 : v >= 65535.0 ? 65535 : v); }  // NaN reads as 0

}  // namespace

// FITS primary images of integers: BITPIX 8, 16, 32 or 64, two axes, rows
// top to bottom, each value taken as BZERO + BSCALE x the stored one (BLANK
// values as 0). Floating-point images are refused. 8-bit values are widened
// by << 8, as every 8-bit picture is. Wider values are the picture as they
// are where all of them lie in 0 to 65535 (counts of a 16-bit camera that
// another program stored in 32 bits read as themselves). Otherwise they are
// taken from the smaller of 0 and their least value and divided by the
// smallest power of two that brings them all within 16 bits, rounding down:
// linear, every value in its place, and our own writer's 32-bit files
// (unsigned, BZERO 2147483648, up to the full 32 bits) read as they always
// have, the value >> 16.
OSErr decodeFITS(const UInt8* data, size_t size, SkyloomRaster* r) {
  if (size < 2880 || std::memcmp(data, "SIMPLE  =", 9) != 0) return codecBadDataErr;
  long bitpix = 0, naxis = -1, n1 = 0, n2 = 0;
  double bzero = 0.0, bscale = 1.0;
  bool haveBlank = false;
  SInt64 blank = 0;
  bool ended = false;
  size_t headerEnd = 0;
  for (size_t off = 0; off + 80 <= size && !ended; off += 80) {
    std::string card(reinterpret_cast<const char*>(data + off), 80);
    std::string key = card.substr(0, 8);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key == "END") {
      ended = true;
      headerEnd = (off / 2880 + 1) * 2880;
      break;
    }
    if (card.compare(8, 2, "= ") != 0) continue;
    std::string value = card.substr(10, 70);
    char* endp = nullptr;
    double v = std::strtod(value.c_str(), &endp);
    if (endp == value.c_str() || !std::isfinite(v)) continue;
    // Whole-number keywords far out of range read as -1, which every check refuses.
    const long whole = (v >= -1e9 && v <= 1e9) ? long(v) : -1;
    if (key == "BITPIX") bitpix = whole;
    else if (key == "NAXIS") naxis = whole;
    else if (key == "NAXIS1") n1 = whole;
    else if (key == "NAXIS2") n2 = whole;
    else if (key == "BZERO") bzero = v;
    else if (key == "BSCALE") bscale = v;
    else if (key == "BLANK" && std::fabs(v) < 9.3e18) {
      haveBlank = true;
      blank = SInt64(v);
    }
  }
  if (!ended || naxis != 2 || (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64)) return codecBadDataErr;
  if (!sizeOK(n1, n2, 1)) return codecBadDataErr;
  const size_t bytes = size_t(bitpix / 8);
  const size_t n = size_t(n1) * size_t(n2);
  if (headerEnd > size || (size - headerEnd) / bytes < n) return codecBadDataErr;
  if (!allocate(r, n1, n2, 1, 16)) return codecBadDataErr;
  const UInt8* p = data + headerEnd;
  auto physical = [&](size_t i, bool* isBlank) {
    const SInt64 raw = element(p, i, bytes);
    *isBlank = haveBlank && raw == blank;
    return double(raw) * bscale + bzero;
  };
  if (bitpix == 8) {
    for (size_t i = 0; i < n; ++i) {
      bool isBlank;
      const double v = physical(i, &isBlank);
      r->samples[i] = isBlank ? 0 : saturate(std::floor(v * 256.0));
    }
    return noErr;
  }
  double lo = 0.0, hi = 0.0;
  for (size_t i = 0; i < n; ++i) {
    bool isBlank;
    const double v = physical(i, &isBlank);
    if (isBlank || !std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double step = 1.0;
  if (hi - lo >= 65536.0 || lo < 0.0) {
    while (hi - lo >= 65536.0 * step) step *= 2.0;
  } else {
    lo = 0.0;  // they fit 16 bits as they are
  }
  for (size_t i = 0; i < n; ++i) {
    bool isBlank;
    const double v = physical(i, &isBlank);
    r->samples[i] = isBlank ? 0 : saturate(std::floor((v - lo) / step));
  }
  return noErr;
}

}  // namespace skyloom_picture
