// Reading back the 16-bit TIFF files the exporters write, with libtiff.
#pragma once
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace skyloom::test {

// Samples of every row, channels interleaved; empty when the file can't be
// opened. Outputs may be null.
inline std::vector<uint16_t> ReadTIFF16(const std::string& path, uint32_t* width, uint32_t* height,
                                        uint16_t* samplesPerPixel, uint16_t* compression = nullptr,
                                        uint16_t* bitsPerSample = nullptr) {
  std::vector<uint16_t> out;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, comp = 1, bits = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  std::vector<uint16_t> row(size_t(w) * spp);
  for (uint32_t y = 0; y < h; ++y) {
    TIFFReadScanline(t, row.data(), y, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  TIFFClose(t);
  if (width) *width = w;
  if (height) *height = h;
  if (samplesPerPixel) *samplesPerPixel = spp;
  if (compression) *compression = comp;
  if (bitsPerSample) *bitsPerSample = bits;
  return out;
}

// One sample a pixel of a grey or RGB TIFF of 8 or 16 bits a sample: the
// grey sample, or the rounded mean of R, G and B, widened to 16 bits without
// scaling; empty when the file can't be opened or is of another layout.
inline std::vector<uint16_t> ReadTIFFAsGrey(const std::string& path, uint32_t* width, uint32_t* height,
                                          uint16_t* bitsPerSample) {
  std::vector<uint16_t> out;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bits = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  if ((spp == 1 || spp == 3) && (bits == 8 || bits == 16)) {
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    auto sample = [&](size_t i) {
      if (bits == 8) return uint32_t(row[i]);
      uint16_t v;
      std::memcpy(&v, &row[2 * i], 2);
      return uint32_t(v);
    };
    for (uint32_t y = 0; y < h; ++y) {
      TIFFReadScanline(t, row.data(), y, 0);
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t sum = 0;
        for (uint16_t c = 0; c < spp; ++c) sum += sample(size_t(x) * spp + c);
        out.push_back(uint16_t((sum + spp / 2) / spp));
      }
    }
  }
  TIFFClose(t);
  if (width) *width = w;
  if (height) *height = h;
  if (bitsPerSample) *bitsPerSample = bits;
  return out;
}

}  // namespace skyloom::test
