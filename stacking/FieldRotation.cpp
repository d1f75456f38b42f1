/*
 * Removes field rotation from a movie. It measures the angle between two star pairs, rotates
 * interleaved RGB48 frames through vImage float planes one colour at a time, and writes a movie
 * that turns each frame by a growing multiple of a step. The rotation runs in the per-frame
 * callback given to myWriteProcessedMovie, and the angle it keeps advances once per call.
 */
#include "stacking/FieldRotation.h"

#include <cmath>
#include <cstdlib>

#include "platform/vimage/vImage.h"

size_t myRotationPlaneRowBytes(UInt32 width) {
  size_t rowBytes = (size_t(width) * 4 + 15) & ~size_t(15);
  while (rowBytes != 0 && (rowBytes & (rowBytes - 1)) == 0) rowBytes += 16;
  return rowBytes;
}

float myFieldRotationAngle(const float x[4], const float y[4]) {
  double theta = (std::atan2(double(y[2]) - y[3], double(x[2]) - x[3]) -
                  std::atan2(double(y[0]) - y[1], double(x[0]) - x[1])) *
                 57.295779512896175;
  // Directions either side of +-180 degrees are a small turn, not a near-full one.
  while (theta > 180.0) theta -= 360.0;
  while (theta <= -180.0) theta += 360.0;
  return float(theta);
}

OSStatus myRotateRGB48Frame(UInt16* rgb48, UInt32 width, UInt32 height, float degrees) {
  const size_t rowBytes = myRotationPlaneRowBytes(width);
  const size_t planeBytes = rowBytes * height + 64;
  void* from = nullptr;
  void* to = nullptr;
  if (posix_memalign(&from, 4096, planeBytes) != 0) from = nullptr;
  if (posix_memalign(&to, 4096, planeBytes) != 0) to = nullptr;
  if (from == nullptr || to == nullptr) {
    std::free(from);
    std::free(to);
    return memFullErr;
  }
  const vImage_Buffer src{from, height, width, rowBytes};
  const vImage_Buffer dst{to, height, width, rowBytes};
  const float radians = float(double(degrees) * 0.01745329252);
  OSStatus err = noErr;
  for (int colour = 0; colour < 3 && err == noErr; ++colour) {
    for (UInt32 y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<float*>(static_cast<char*>(from) + y * rowBytes);
      const UInt16* in = rgb48 + size_t(y) * width * 3 + colour;
      // Colour c of pixel x sits at 3x + c in the interleaved row.
      for (UInt32 x = 0; x < width; ++x) row[x] = float(in[3 * x]);
    }
    err = OSStatus(vImageRotate_PlanarF(&src, &dst, nullptr, radians, 0.0f,
                                        kvImageBackgroundColorFill | kvImageHighQualityResampling));
    if (err != noErr) break;
    for (UInt32 y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(to) + y * rowBytes);
      UInt16* out = rgb48 + size_t(y) * width * 3 + colour;
      for (UInt32 x = 0; x < width; ++x) {
        const float v = row[x];
        // Truncates toward zero: 40000.7 gives 40000.
        out[3 * x] = v < 1.0f ? 0 : v > 65534.0f ? 65535 : UInt16(v);
      }
    }
  }
  std::free(from);
  std::free(to);
  return err;
}

OSStatus myWriteFieldRotatedMovie(MyProcessedMovieSource* src, const FSRef& output, float step, OSErr* timeCodeErr,
                                  UInt32* framesWritten) {
  float angle = 0.0f;
  const UInt32 width = src->width, height = src->height;
  return myWriteProcessedMovie(
      src, output,
      [&](UInt16* rgb48, UInt32) -> OSStatus {
        // The angle starts at 0, so the first frame is left as it is; a zero angle skips
        // allocation and resampling.
        const OSStatus err = angle != 0.0f ? myRotateRGB48Frame(rgb48, width, height, angle) : noErr;
        // Advances after each call: with step 0.5, frames 0, 1 and 2 turn by 0, 0.5 and 1.0
        // degrees.
        angle += step;
        return err;
      },
      timeCodeErr, framesWritten);
}
