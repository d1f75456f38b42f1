/*
 * Saves one camera frame as a still image, either through a QuickTime graphics exporter or through
 * the FITS writer. ORXDCAMSaveRAWFrametoDisk picks the route from the save kind and from whether
 * the frame is wide. Narrow frames, and kinds that take only 8-bit pictures, are first converted
 * to a 32-bit GWorld by frameToPicture and then exported. Wide frames are exported as packed
 * 16-bit buffers, either the camera's samples as they are or the output of the Bayer kernel that
 * bayerSaveKernel finds for the code. FITS gets raw mono samples directly, or an 8-bit luma plane
 * read from the 32-bit picture.
 */
#include "media/SingleFrameSave.h"

#include "media/CameraHandleFields.h"
#include "media/FITSWriter.h"
#include "media/MediaMemory.h"
#include "media/RawFrameConversion.h"
#include "platform/kernels/BayerDemosaic.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/GraphicsExport.h"

namespace {

constexpr OSStatus kIOReturnNoDevice = OSStatus(0xE00002C0);
constexpr UInt32 kRaw = FOUR_CHAR_CODE("raw ");
// Passing this value as the pixel format means the frame's code is read from the camera rather
// than given by the caller.
constexpr UInt32 kUseCameraCode = FOUR_CHAR_CODE("ARGB");
constexpr OSType kFITS = FOUR_CHAR_CODE("FITS");

// Pictures have 16-bit bounds.
bool fitsPicture(UInt32 width, UInt32 height) { return width <= 0x7FFF && height <= 0x7FFF; }

// The exporter steps shared by 32-bit pictures and 16-bit buffers; the depth
// and quality statuses are not errors of the save.
OSStatus exportPicture(const FSSpec& location, OSType exporterType, GWorldPtr picture, SInt32 depth, UInt32 quality) {
  // Once the component is open, CloseComponent runs on every path. The statuses of SetDepth and
  // SetCompressionQuality are ignored, so only opening, input, output and export can fail the
  // save.
  ComponentInstance exporter = nullptr;
  OSStatus err = OpenADefaultComponent(GraphicsExporterComponentType, exporterType, &exporter);
  if (err != noErr) return err;
  err = GraphicsExportSetInputGWorld(exporter, picture);
  if (err == noErr) {
    GraphicsExportSetDepth(exporter, depth);
    GraphicsExportSetCompressionQuality(exporter, quality);
    err = GraphicsExportSetOutputFile(exporter, &location);
  }
  if (err == noErr) err = GraphicsExportDoExport(exporter, nullptr);
  CloseComponent(exporter);
  return err;
}

// A 32-bit picture of the frame, as the preview shows it. On success the
// caller owns *picture.
OSStatus frameToPicture(MyDCAMCameraStruct* camera, const void* frame, UInt32 width, UInt32 height, UInt32 code,
                        UInt32 bits, GWorldPtr* picture) {
  *picture = nullptr;
  // Rect coordinates are SInt16, so a width of 40000 returns paramErr here before any allocation.
  if (!fitsPicture(width, height)) return paramErr;
  const Rect bounds{0, 0, SInt16(height), SInt16(width)};
  OSStatus err = NewGWorld(picture, 32, &bounds, nullptr, nullptr, 0);
  if (err != noErr) {
    *picture = nullptr;
    return err;
  }
  PixMapHandle pixels = GetGWorldPixMap(*picture);
  // If the pixels cannot be locked, the conversion is skipped and the failure falls through to the
  // disposal below.
  if (!LockPixels(pixels)) {
    err = memFullErr;
  } else {
    err = ORXDCAMConvertRawFrameToARGB32(camera, frame, width, height, code, bits, GetPixBaseAddr(pixels),
                                         UInt32(GetPixRowBytes(pixels)));
    UnlockPixels(pixels);
  }
  // On any failure the GWorld is disposed here, so callers clean up *picture only after noErr.
  if (err != noErr) {
    DisposeGWorld(*picture);
    *picture = nullptr;
  }
  return err;
}

OSStatus saveThroughPicture(MyDCAMCameraStruct* camera, const void* frame, UInt32 width, UInt32 height, UInt32 code,
                            UInt32 bits, const FSSpec& location, OSType kind, SInt32 depth) {
  GWorldPtr picture;
  OSStatus err = frameToPicture(camera, frame, width, height, code, bits, &picture);
  if (err != noErr) return err;
  err = myGWTo8bppFile(location, kind, picture, depth);
  DisposeGWorld(picture);
  return err;
}

OSStatus saveFITS(MyDCAMCameraStruct* camera, const void* frame, UInt32 width, UInt32 height, UInt32 code,
                  UInt32 bits, const FSSpec& location) {
  // A 'raw ' frame of 8 or 16 bits is written with bits/8 bytes per sample, which is 1 or 2, and
  // needs no picture.
  if (code == kRaw && (bits == 8 || bits == 16)) return myMonoToFITSFileFSSPEC(location, frame, bits / 8, width, height);
  GWorldPtr picture;
  OSStatus err = frameToPicture(camera, frame, width, height, code, bits, &picture);
  if (err != noErr) return err;
  UInt8* luma = static_cast<UInt8*>(myMediaAlloc(size_t(width) * height + 16));
  if (luma == nullptr) {
    DisposeGWorld(picture);
    return memFullErr;
  }
  PixMapHandle pixels = GetGWorldPixMap(picture);
  const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pixels));
  const size_t rowBytes = size_t(GetPixRowBytes(pixels));
  UInt8* out = luma;
  for (UInt32 y = 0; y < height; ++y) {
    // Each row starts at GWorld rowBytes, which can exceed width*4. Within a row, p[0] is skipped
    // and p[1..3] are weighted. The weights sum to 1024, so a white pixel (255,255,255) gives
    // (1024*255)>>10 = 255.
    const UInt8* p = base + y * rowBytes;
    for (UInt32 x = 0; x < width; ++x, p += 4)
      *out++ = UInt8((306u * p[1] + 601u * p[2] + 117u * p[3]) >> 10);
  }
  err = myMonoToFITSFileFSSPEC(location, luma, 1, width, height);
  myMediaFree(luma);
  DisposeGWorld(picture);
  return err;
}

// The 16-bit demosaic of each raw Bayer code.
struct BayerSaveKernel {
  const char* codes;  // four-character codes, each followed by a space
  BayerDemosaicKernel kernel;
};
// The lookup returns the first entry whose list holds the code, so a code should appear in only
// one entry.
const BayerSaveKernel kBayerSaveKernels[] = {
    {"blRG blBG ", BayerRGGB16_LQ_RGB48},
    {"blGR blGB ", BayerGRBG16_LQ_RGB48},
    {"bmRG bmBG ", BayerRGGB16_MQ_RGB48},
    {"bmGR bmGB ", BayerGRBG16_MQ_RGB48},
    {"bhRG bhBG ", BayerRGGB16_HQ_RGB48},
    {"bhGR bhGB ", BayerGRBG16_HQ_RGB48},
    {"mlRG mlGB mmRG mmGB mHRG mHGB ", BayerRGGB16_MONO16},
    {"mlGR mlBG mmGR mmBG mHGR mHBG ", BayerGRBG16_MONO16},
};

BayerDemosaicKernel bayerSaveKernel(UInt32 code) {
  for (const BayerSaveKernel& k : kBayerSaveKernels) {
    // Each code takes four characters plus a space, so the scan steps 5 and stops at the string's
    // terminating zero. The four characters are packed big-endian, so "blRG" matches
    // FOUR_CHAR_CODE("blRG").
    for (const char* c = k.codes; *c; c += 5) {
      const UInt32 v = (UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) |
                       UInt8(c[3]);
      if (v == code) return k.kernel;
    }
  }
  return nullptr;
}

}  // namespace

OSStatus myGWTo8bppFile(FSSpec location, OSType exporterType, GWorldPtr picture, SInt32 depth) {
  // JPEG and PNG exports use quality 512; every other type uses 1024.
  const UInt32 quality = (exporterType == kQTFileTypeJPEG || exporterType == kQTFileTypePNG) ? 512 : 1024;
  return exportPicture(location, exporterType, picture, depth, quality);
}

OSStatus myBufferTo16bppFile(FSSpec location, OSType exporterType, const void* samples, UInt32 width, UInt32 height,
                             Boolean is48Bit) {
  if (samples == nullptr || !fitsPicture(width, height)) return paramErr;
  const Rect bounds{0, 0, SInt16(height), SInt16(width)};
  GWorldPtr picture = nullptr;
  // The GWorld wraps the caller's samples without copying, with rowBytes of width*6 for RGB48 or
  // width*2 for grey. The samples must therefore stay valid until DisposeGWorld.
  OSStatus err = NewGWorldFromPtr(&picture, is48Bit ? k48RGBPixelFormat : k16GrayPixelFormat, &bounds, nullptr,
                                  nullptr, 0, static_cast<Ptr>(const_cast<void*>(samples)),
                                  SInt32(width * (is48Bit ? 6 : 2)));
  if (err != noErr) return err;
  err = exportPicture(location, exporterType, picture, is48Bit ? 24 : 40, 1024);
  DisposeGWorld(picture);
  return err;
}

OSStatus myBayerBufferTo16bppFile(UInt32 pixelFormat, const UInt16* samples, UInt32 width, UInt32 height,
                                  FSSpec location, OSType exporterType) {
  const BayerDemosaicKernel kernel = bayerSaveKernel(pixelFormat);
  if (kernel == nullptr || samples == nullptr || !fitsPicture(width, height)) return paramErr;
  // The flag is 1 when the code's third or fourth character is 'R'. For example, "blRG" and "blGR"
  // give 1, while "blBG" and "mlGB" give 0. It is passed to the kernel unchanged.
  const UInt8 startRowFlag = (char(pixelFormat >> 8) == 'R' || char(pixelFormat) == 'R') ? 1 : 0;
  // Codes starting with 'b' are demosaiced to RGB48 at 6 bytes per pixel. The 'm' codes are
  // demosaiced to 16-bit grey at 2 bytes per pixel.
  const bool colour = char(pixelFormat >> 24) == 'b';
  const UInt32 bytesPerPixel = colour ? 6 : 2;
  void* image = myMediaAlloc(size_t(bytesPerPixel) * width * height + 16);
  if (image == nullptr) return memFullErr;
  // The kernel writes into the temporary image, which is freed after the export whatever the
  // status.
  kernel(samples, image, bytesPerPixel * width, width, height, startRowFlag);
  const OSStatus err = myBufferTo16bppFile(location, exporterType, image, width, height, colour);
  myMediaFree(image);
  return err;
}

OSStatus ORXDCAMSaveRAWFrametoDisk(MyDCAMCameraStruct* camera, const void* frame, UInt32 width, UInt32 height,
                                   UInt32 bits, FSSpec location, OSType saveKind, UInt32 pixelFormat) {
  if (camera == nullptr) return kIOReturnNoDevice;
  if (frame == nullptr) return paramErr;

  const bool fromCamera = pixelFormat == kUseCameraCode;
  const UInt32 code = fromCamera ? myCameraPixelFormat(camera) : pixelFormat;
  // A camera-coded frame is wide only as 16- or 48-bit 'raw '. A caller-coded frame is wide at 9
  // bits or more, so a 12-bit frame takes the unpacking branch below.
  const bool wide = fromCamera ? (code == kRaw && (bits == 16 || bits == 48)) : bits > 8;

  switch (saveKind) {
    case kQTFileTypeJPEG:
    case kQTFileTypePicture:
    case kQTFileTypeBMP:
    case kQTFileTypePhotoShop:
      return saveThroughPicture(camera, frame, width, height, code, bits, location, saveKind, 32);

    case kQTFileTypePNG:
    case kQTFileTypeTIFF: {
      if (!wide) {
        // Grey means a 'raw ' code or one starting with 'm'. Only an 8-bit grey frame is exported
        // at depth 40; anything else uses 24.
        const bool grey = code == kRaw || char(code >> 24) == 'm';
        return saveThroughPicture(camera, frame, width, height, code, bits, location, saveKind,
                                  grey && bits == 8 ? 40 : 24);
      }
      // The camera's 16- or 48-bit 'raw ' samples are exported as they are, with 48 bits choosing
      // RGB48.
      if (fromCamera) return myBufferTo16bppFile(location, saveKind, frame, width, height, bits == 48);
      if (bits == 12) {
        // The kernel is checked before allocating, so an unknown code costs no buffer.
        if (bayerSaveKernel(code) == nullptr) return paramErr;
        UInt16* unpacked = static_cast<UInt16*>(myMediaAlloc(size_t(width) * height * 2 + 16));
        if (unpacked == nullptr) return memFullErr;
        myUnpack12BitTo16(frame, unpacked, width, height);
        const OSStatus err = myBayerBufferTo16bppFile(code, unpacked, width, height, location, saveKind);
        myMediaFree(unpacked);
        return err;
      }
      // The demosaic reads two bytes a sample; a 9- to 15-bit frame is smaller.
      if (bits < 16) return paramErr;
      // Frames of 16 bits or more are read as UInt16 samples in place, with no copy.
      return myBayerBufferTo16bppFile(code, static_cast<const UInt16*>(frame), width, height, location, saveKind);
    }

    case kFITS:
      return saveFITS(camera, frame, width, height, code, bits, location);

    // Any other save kind returns paramErr before any file is touched.
    default:
      return paramErr;
  }
}
