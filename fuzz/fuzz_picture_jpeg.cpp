// Picture import of JPEG files (baseline and progressive, grey and colour,
// subsampled chroma): any bytes must decode or fail cleanly, never read or
// write out of bounds, and a header promising a huge picture costs nothing
// before the data is there.
#include <cstddef>
#include <cstdint>

#include "platform/quicktime/GraphicsImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SkyloomRaster raster;
  OSType type = 0;
  SkyloomDecodePicture(data, size, &type, &raster);
  return 0;
}
