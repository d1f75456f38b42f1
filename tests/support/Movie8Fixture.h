// Small 8-bit movies in the recorder's layout for the stacking tests: time
// scale 600, 20 units a frame, frame k starting at 20 k. Grey movies are
// 'raw ' at depth 8 with the grey colour table, colour ones 'raw ' at depth
// 32 (ARGB32), raw Bayer ones the 'BGGR' codec with the 'RGGB' trailer.
// Unless a pixel function says otherwise every sample of frame k is k + 1.
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "tests/support/Movie16Fixture.h"

enum class Test8BitFormat { kGrey8, kARGB32, kBayer8 };

inline UInt8 Test8BitFrameValue(UInt32 frame) { return UInt8(frame + 1); }

// A pixel of frame `frame` at (x, y) as R, G, B (grey movies take R; Bayer
// movies take the colour of the mosaic site, RGGB from the top left).
struct Test8BitRGB {
  UInt8 r, g, b;
};
using Test8BitPixel = std::function<Test8BitRGB(UInt32 frame, UInt32 x, UInt32 y)>;

// The mosaic sample of a colour at (x, y): R G / G B cells.
inline UInt8 TestRGGBSample(const Test8BitRGB& c, UInt32 x, UInt32 y) {
  if ((y & 1) == 0) return (x & 1) == 0 ? c.r : c.g;
  return (x & 1) == 0 ? c.g : c.b;
}

inline std::vector<UInt8> MakeTest8BitMovie(Test8BitFormat format, UInt32 width, UInt32 height, UInt32 frames,
                                            const Test8BitPixel& pixel = {}) {
  const UInt32 code = format == Test8BitFormat::kBayer8 ? FOUR_CHAR_CODE("RGGB") : FOUR_CHAR_CODE("raw ");
  const UInt32 bits = format == Test8BitFormat::kARGB32 ? 32 : 8;
  const UInt32 trailer = format == Test8BitFormat::kBayer8 ? 4 : 0;
  const UInt32 frameBytes = width * height * (format == Test8BitFormat::kARGB32 ? 4 : 1) + trailer;
  return MakeTestRecordedMovie(code, bits, width, height, frames, frameBytes, [&](UInt32 k, std::vector<UInt8>& file) {
    for (UInt32 y = 0; y < height; ++y)
      for (UInt32 x = 0; x < width; ++x) {
        const UInt8 v = Test8BitFrameValue(k);
        const Test8BitRGB c = pixel ? pixel(k, x, y) : Test8BitRGB{v, v, v};
        switch (format) {
          case Test8BitFormat::kGrey8: file.push_back(c.r); break;
          case Test8BitFormat::kARGB32: file.insert(file.end(), {0xFF, c.r, c.g, c.b}); break;
          case Test8BitFormat::kBayer8: file.push_back(TestRGGBSample(c, x, y)); break;
        }
      }
    if (trailer != 0) file.insert(file.end(), {'R', 'G', 'G', 'B'});
  });
}

inline void WriteTest8BitMovie(const std::filesystem::path& path, Test8BitFormat format, UInt32 width, UInt32 height,
                               UInt32 frames, const Test8BitPixel& pixel = {}) {
  const std::vector<UInt8> bytes = MakeTest8BitMovie(format, width, height, frames, pixel);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
