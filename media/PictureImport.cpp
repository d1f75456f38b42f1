/*
 * Loads a picture file through a QuickTime graphics importer and draws it at its natural size into
 * a pixel buffer the caller receives. The output is either 32-bit ARGB, with alpha replaced and
 * colours optionally masked, or 48-bit RGB at 16 bits per channel. OpenPicture and GWorldHolder
 * hold the importer, data reference and offscreen, so every return path releases them. draw binds
 * the importer to an offscreen and renders into it. The RGB48 path draws 16-bit source formats
 * straight into the buffer and widens other pictures from a 32-bit offscreen with
 * myARGB32GWToRGB48.
 */
#include "media/PictureImport.h"

#include <cstdlib>
#include <cstring>

#include "platform/coreservices/CoreServices.h"
#include "platform/kernels/LowLevel.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/GraphicsImport.h"

namespace {

// The importer, data reference and natural bounds of a file, released together.
struct OpenPicture {
  Handle dataRef = nullptr;
  GraphicsImportComponent importer = nullptr;
  Rect bounds{0, 0, 0, 0};
  // The importer is closed before the data reference it reads from is disposed.
  ~OpenPicture() {
    if (importer) CloseComponent(importer);
    if (dataRef) DisposeHandle(dataRef);
  }
  OSErr open(const FSRef& ref) {
    OSType type = 0;
    OSErr err = QTNewDataReferenceFromFSRef(&ref, 0, &dataRef, &type);
    if (err != noErr) return err;
    err = GetGraphicsImporterForDataRef(dataRef, type, &importer);
    if (err != noErr) return err;
    err = OSErr(GraphicsImportGetNaturalBounds(importer, &bounds));
    if (err != noErr) return err;
    // The source rect is the whole natural bounds, so a draw renders the full picture.
    return OSErr(GraphicsImportSetSourceRect(importer, &bounds));
  }
  UInt32 width() const { return UInt32(bounds.right - bounds.left); }
  UInt32 height() const { return UInt32(bounds.bottom - bounds.top); }
};

struct GWorldHolder {
  GWorldPtr gw = nullptr;
  ~GWorldHolder() {
    if (gw) DisposeGWorld(gw);
  }
};

OSErr draw(OpenPicture& pic, GWorldPtr gw) {
  OSErr err = OSErr(GraphicsImportSetGWorld(pic.importer, gw, nullptr));
  if (err != noErr) return err;
  return OSErr(GraphicsImportDraw(pic.importer));
}

}  // namespace

Ptr myGetAnImageinARGB32Ptr(OSErr* errOut, FSRef fileRef, UInt32* width, UInt32* height, UInt32* rowBytes,
                            UInt8 alpha, UInt32 channelSelector) {
  OSErr dummy;
  // With a null errOut, every assignment to err below still has a target: the local dummy.
  OSErr& err = errOut ? *errOut : dummy;
  OpenPicture pic;
  err = pic.open(fileRef);
  if (err != noErr) return nullptr;
  const UInt32 w = pic.width(), h = pic.height();
  if (width) *width = w;
  if (height) *height = h;
  // Rows are packed with no padding at 4 bytes a pixel, so a 640-wide picture gives 2560.
  if (rowBytes) *rowBytes = w * 4;
  auto* buffer = static_cast<UInt8*>(std::malloc(size_t(w) * 4 * h + 16));
  if (!buffer) {
    err = memFullErr;
    return nullptr;
  }
  // Declared after pic, so the GWorld is disposed before the importer is closed.
  GWorldHolder g;
  err = NewGWorldFromPtr(&g.gw, k32ARGBPixelFormat, &pic.bounds, nullptr, nullptr, 0,
                         reinterpret_cast<Ptr>(buffer), SInt32(w * 4));
  if (err == noErr) err = draw(pic, g.gw);
  if (err != noErr) {
    std::free(buffer);
    return nullptr;
  }
  // Row 0 keeps every colour and is never indexed here; selectors 1 to 3 keep only red, green or
  // blue. For selector 2, row {0,1,0} zeroes bytes 1 and 3 of each pixel.
  static const UInt8 kKeep[4][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const bool mask = channelSelector >= 1 && channelSelector <= 3;
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
    UInt8* px = buffer + 4 * i;
    // Byte 0 of each ARGB pixel is alpha, overwritten with the caller's value on every pixel.
    px[0] = alpha;
    if (mask)
      for (int c = 0; c < 3; ++c)
        if (!kKeep[channelSelector][c]) px[1 + c] = 0;
  }
  return reinterpret_cast<Ptr>(buffer);
}

void myARGB32GWToRGB48(GWorldPtr gw, UInt16* rgb48) {
  PixMapHandle pm = GetGWorldPixMap(gw);
  if (!pm || !rgb48) return;
  LockPixels(pm);
  Rect b;
  GetPixBounds(pm, &b);
  const long w = long(b.right) - b.left, h = long(b.bottom) - b.top;
  const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
  const SInt32 rb = GetPixRowBytes(pm);
  for (long y = 0; y < h; ++y) {
    const UInt8* src = base + size_t(y) * size_t(rb);
    // Destination rows are packed at 3 values a pixel, while source rows step by the pixmap's row
    // bytes, which may be wider than 4 x w.
    UInt16* dst = rgb48 + size_t(y) * size_t(w) * 3;
    for (long x = 0; x < w; ++x) {
      // Each 8-bit channel moves to the high byte, so 0xFF becomes 0xFF00; byte 0, alpha, is
      // skipped.
      dst[3 * x] = UInt16(src[4 * x + 1] << 8);
      dst[3 * x + 1] = UInt16(src[4 * x + 2] << 8);
      dst[3 * x + 2] = UInt16(src[4 * x + 3] << 8);
    }
  }
  UnlockPixels(pm);
}

OSErr ImportFileIntoRGB48Ptr(FSRef fileRef, UInt32* width, UInt32* height, UInt32* rowBytes, Ptr* bufferOut) {
  if (bufferOut) *bufferOut = nullptr;
  OpenPicture pic;
  OSErr err = pic.open(fileRef);
  if (err != noErr) return err;
  const UInt32 w = pic.width(), h = pic.height();
  if (width) *width = w;
  if (height) *height = h;
  if (rowBytes) *rowBytes = w * 6;
  auto* buffer = static_cast<UInt8*>(SkyloomAllocateBlock(size_t(w) * 6 * h + 16, false));
  if (!buffer) return memFullErr;

  // The picture's own pixel format, when it keeps 16 bits.
  OSType format = 0;
  ImageDescriptionHandle desc = nullptr;
  // The 'cspc' extension, when present, names the picture's stored pixel format; without it format
  // stays 0 and the picture takes the 32-bit path.
  if (GraphicsImportGetImageDescription(pic.importer, &desc) == noErr) {
    Handle ext = nullptr;
    if (GetImageDescriptionExtension(desc, &ext, FOUR_CHAR_CODE("cspc"), 1) == noErr && ext) {
      if (GetHandleSize(ext) >= 4) std::memcpy(&format, *ext, 4);
      DisposeHandle(ext);
    }
    DisposeHandle(reinterpret_cast<Handle>(desc));
  }

  GWorldHolder g;
  const bool wide = format == FOUR_CHAR_CODE("b48r") || format == FOUR_CHAR_CODE("b64a") ||
                    format == FOUR_CHAR_CODE("b16g") || format == FOUR_CHAR_CODE("b32a");
  if (wide) {
    // Drawn straight into the caller's buffer: the importer gives grey in all
    // three channels and drops alpha, and reads a TIFF of this very layout
    // from the file into it.
    err = NewGWorldFromPtr(&g.gw, k48RGBPixelFormat, &pic.bounds, nullptr, nullptr, 0, reinterpret_cast<Ptr>(buffer),
                           SInt32(w * 6));
    if (err == noErr) err = draw(pic, g.gw);
  } else {
    err = NewGWorld(&g.gw, 32, &pic.bounds, nullptr, nullptr, 0);
    if (err == noErr) err = draw(pic, g.gw);
    if (err == noErr) myARGB32GWToRGB48(g.gw, reinterpret_cast<UInt16*>(buffer));
  }
  if (err != noErr) {
    std::free(buffer);
    return err;
  }
  if (bufferOut) *bufferOut = reinterpret_cast<Ptr>(buffer);
  else std::free(buffer);
  return noErr;
}
