// Picture import of TIFF files: any bytes must decode or fail cleanly, held
// in memory and read from a file (the importer reads a file's directory from
// its head and tail and its strips a window at a time).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreservices/Files.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/GraphicsImport.h"

namespace {

// The bytes as a file, drawn 1:1 into an RGB48 picture (the strips then go
// straight into it when their rows have its layout).
void importFromFile(const uint8_t* data, size_t size) {
  // On a memory file system where there is one: a file cut short and
  // rewritten on a disk is written back when closed.
  static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/skyloom-fuzz-tiff-" + std::to_string(getpid()) + ".tif";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = size == 0 || ::write(fd, data, size) == ssize_t(size);
  ::close(fd);
  if (!written) return;
  FSRef ref{};
  Handle dataRef = nullptr;
  OSType refType = 0;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
      QTNewDataReferenceFromFSRef(&ref, 0, &dataRef, &refType) != noErr) {
    ::unlink(path.c_str());
    return;
  }
  GraphicsImportComponent gi = nullptr;
  if (GetGraphicsImporterForDataRef(dataRef, refType, &gi) == noErr) {
    Rect b{};
    const long w = GraphicsImportGetNaturalBounds(gi, &b) == noErr ? long(b.right) - b.left : 0;
    const long h = long(b.bottom) - b.top;
    if (w > 0 && h > 0 && w * h <= (long(1) << 20)) {
      std::vector<UInt16> pixels(size_t(w) * size_t(h) * 3);
      GWorldPtr g = nullptr;
      if (NewGWorldFromPtr(&g, k48RGBPixelFormat, &b, nullptr, nullptr, 0, reinterpret_cast<Ptr>(pixels.data()),
                           SInt32(w * 6)) == noErr) {
        GraphicsImportSetGWorld(gi, g, nullptr);
        GraphicsImportDraw(gi);
        DisposeGWorld(g);
      }
    }
    CloseComponent(gi);
  }
  DisposeHandle(dataRef);
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SkyloomRaster raster;
  OSType type = 0;
  SkyloomDecodePicture(data, size, &type, &raster);
  importFromFile(data, size);
  return 0;
}
