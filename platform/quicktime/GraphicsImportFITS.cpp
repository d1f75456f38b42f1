// FITS primary images.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/quicktime/GraphicsImportInternal.h"

namespace skyloom_picture {

// FITS primary images as our writer makes them (and other simple ones):
// BITPIX 8, 16 or 32, two axes, rows top to bottom, BZERO applied.
OSErr decodeFITS(const UInt8* data, size_t size, SkyloomRaster* r) {
  if (size < 2880 || std::memcmp(data, "SIMPLE  =", 9) != 0) return codecBadDataErr;
  long bitpix = 0, naxis = -1, n1 = 0, n2 = 0;
  double bzero = 0.0, bscale = 1.0;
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
  }
  if (!ended || naxis != 2 || (bitpix != 8 && bitpix != 16 && bitpix != 32)) return codecBadDataErr;
  if (!sizeOK(n1, n2, 1)) return codecBadDataErr;
  const size_t bytes = size_t(bitpix / 8);
  const size_t need = size_t(n1) * size_t(n2) * bytes;
  if (headerEnd > size || size - headerEnd < need) return codecBadDataErr;
  if (!allocate(r, n1, n2, 1, 16)) return codecBadDataErr;
  const UInt8* p = data + headerEnd;
  for (size_t i = 0, n = size_t(n1) * size_t(n2); i < n; ++i) {
    double phys;
    if (bitpix == 8) {
      phys = p[i] * bscale + bzero;
      phys *= 256.0;  // 8-bit values << 8
    } else if (bitpix == 16) {
      SInt16 raw = SInt16((p[2 * i] << 8) | p[2 * i + 1]);
      phys = raw * bscale + bzero;
    } else {
      SInt32 raw = SInt32((UInt32(p[4 * i]) << 24) | (UInt32(p[4 * i + 1]) << 16) | (UInt32(p[4 * i + 2]) << 8) | p[4 * i + 3]);
      phys = (raw * bscale + bzero) / 65536.0;  // 32-bit values >> 16
    }
    phys = std::floor(phys);
    r->samples[i] = UInt16(!(phys > 0.0) ? 0 : phys >= 65535.0 ? 65535 : phys);  // NaN reads as 0
  }
  return noErr;
}

}  // namespace skyloom_picture
