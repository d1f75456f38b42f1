/*
 * Builds a new image window from one to four picture files, holding luma, RGB48 and LRGB64 planes.
 * Mode 0 converts a single picture directly. The other modes prompt for several files and show
 * display copies for manual alignment. Each file is then reimported at full depth, and one sample
 * per pixel is warped by that layer's rotation, scale and offset into the shared crop before the
 * colour planes are interleaved. ImportRun holds every buffer so that any early return frees it,
 * and the window takes the luma, RGB and LRGB planes only on success.
 */
#include "image_windows/LRGBImport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image_windows/ImageWindow.h"
#include "image_windows/ImageWindowRecord.h"
#include "image_windows/LRGBAlign.h"
#include "media/PictureImport.h"
#include "pixel/LumaRGB48.h"
#include "platform/corefoundation/CFString.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/navigation/Navigation.h"
#include "platform/vimage/vImage.h"
#include "utilities/FileAlerts.h"
#include "utilities/FileDialogs.h"

namespace {

constexpr MenuID kImportMenu = 2;
constexpr MenuItemIndex kImportMenuItem = 7;
constexpr NavDialogOptionFlags kImportDialogFlags = 0xC47;
constexpr UInt32 kImportDialogKey = 3;
constexpr OSType kImportTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                   FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"), FOUR_CHAR_CODE("TPIC"),
                                   FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};

// Per-mode layout: how many files, the prompt for each, and the reference and active layers handed
// to the alignment step.
struct ModeLayout {
  UInt32 files;
  const char* prompts[4];
  UInt32 displayChannel[4];  // 0 keeps the colour; 1, 2, 3 only red, green, blue
  UInt32 sourceChannel[4];   // the RGB48 sample each layer gives (mode 1's colour layer gives all three)
  UInt32 reference, active;
};

// Indexed by the mode value; in mode 2 the reference is index 1, the green file.
const ModeLayout kModes[4] = {
    {1, {"Select Image:"}, {0}, {0}, 0, 0},
    {2, {"Select Luma Image:", "Select RGB Image:"}, {0, 2}, {0, 0}, 0, 1},
    {3, {"Select Red Image:", "Select Green Image:", "Select Blue Image:"}, {1, 2, 3}, {0, 1, 2}, 1, 0},
    {4,
     {"Select Luma Image:", "Select Red Image:", "Select Green Image:", "Select Blue Image:"},
     {0, 1, 2, 3},
     {0, 0, 1, 2},
     0,
     1},
};

// If GetMenuRef finds no menu, nothing changes.
void setImportMenuItem(bool enabled) {
  if (MenuRef menu = GetMenuRef(kImportMenu)) {
    if (enabled) EnableMenuItem(menu, kImportMenuItem);
    else DisableMenuItem(menu, kImportMenuItem);
  }
}

// Channel c of every pixel of an RGB48 picture into a new plane.
UInt16* extractChannel(const UInt8* rgb48, UInt32 w, UInt32 h, UInt32 rowBytes, UInt32 c) {
  // Holds w*h*2 bytes, one UInt16 per pixel with rows packed at stride w; returns nullptr if
  // allocation fails.
  auto* plane = static_cast<UInt16*>(myAllocateImagePlane(size_t(w) * h * 2));
  if (!plane) return nullptr;
  for (UInt32 y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const UInt16*>(rgb48 + size_t(y) * rowBytes);
    UInt16* out = plane + size_t(y) * w;
    // Pixels are three samples apart: for x = 2 and c = 1 it reads row[7].
    for (UInt32 x = 0; x < w; ++x) out[x] = row[3 * size_t(x) + c];
  }
  return plane;
}

// Everything one run owns; released on every path.
struct ImportRun {
  MyLRGBAlignDataStruct* record = nullptr;
  UInt16* luma = nullptr;
  UInt16* rgb = nullptr;
  UInt16* lrgb = nullptr;
  UInt16* lumaAside = nullptr;
  UInt16* planes[4] = {};
  // free(nullptr) does nothing, so members left null or handed over are harmless here; layer
  // images are nulled after freeing.
  ~ImportRun() {
    std::free(luma);
    std::free(rgb);
    std::free(lrgb);
    std::free(lumaAside);
    for (UInt16* p : planes) std::free(p);
    if (record) {
      for (UInt8*& img : record->mLayerImage) {
        std::free(img);
        img = nullptr;
      }
      std::free(record);
    }
  }
};

// Imports the file and warps channel c with layer k's placement.
OSStatus warpedChannel(const MyLRGBAlignDataStruct* r, UInt32 k, const UInt8* rgb48, UInt32 w, UInt32 h,
                       UInt32 rowBytes, UInt32 c, UInt16** out) {
  UInt16* plane = extractChannel(rgb48, w, h, rowBytes, c);
  if (!plane) return memFullErr;
  // Ratio of the aligned size to the display copy's size: an 800-wide layer scaled to 1000 gives
  // sx = 1.25.
  const Float32 sx = Float32(r->mScaledWidth[k]) / Float32(r->mLayerWidth[k]);
  const Float32 sy = Float32(r->mScaledHeight[k]) / Float32(r->mLayerHeight[k]);
  *out = myCreateClippedRotatedScaledImageMono16Image(r->mRotation[k], sx, sy, plane, w, h, r->mOffsetX[k],
                                                      r->mOffsetY[k], r->mCanvasWidth, r->mCanvasHeight,
                                                      r->mCropLeft, r->mCropTop, r->mCropRight, r->mCropBottom);
  // The unwarped plane is freed on both outcomes; a null warp result is reported as memFullErr.
  std::free(plane);
  return *out ? noErr : memFullErr;
}

// A picture that cannot be read is told to the user, by name and reason.
OSStatus importRGB48(const FSRef& file, UInt32* w, UInt32* h, UInt32* rowBytes, Ptr* picture) {
  *picture = nullptr;
  OSErr err = ImportFileIntoRGB48Ptr(file, w, h, rowBytes, picture);
  // A reported success with no picture is treated as out of memory.
  if (err == noErr && *picture == nullptr) err = memFullErr;
  if (err != noErr) {
    // Any partial buffer is freed before the alert, so the caller never owns a picture on failure.
    std::free(*picture);
    *picture = nullptr;
    myPostOpenFailureAlert(file, err, MyFileKind::kPicture);
  }
  return err;
}

OSStatus runImport(ImportRun& run, UInt32 mode) {
  MyLRGBAlignDataStruct* r = run.record;
  const ModeLayout& layout = kModes[mode];

  setImportMenuItem(false);
  OSStatus err = noErr;
  // Prompts run in layout order and stop at the first failure or cancel.
  for (UInt32 k = 0; k < layout.files && err == noErr; ++k)
    err = myGetFSRefForReading(nullptr, SkyloomCFSTR(layout.prompts[k]), &r->mLayerFile[k], FOUR_CHAR_CODE("****"),
                               SInt32(std::size(kImportTypes)), kImportTypes, kImportDialogFlags, kImportDialogKey);
  // Re-enabled before err is checked, so a cancel does not leave the menu item disabled.
  setImportMenuItem(true);
  if (err != noErr) return err;

  UInt32 W = 0, H = 0;
  Boolean locked = 0;
  if (mode == 0) {
    UInt32 rowBytes = 0;
    Ptr picture = nullptr;
    if ((err = importRGB48(r->mLayerFile[0], &W, &H, &rowBytes, &picture)) != noErr) return err;
    const size_t n = size_t(W) * H;
    run.rgb = static_cast<UInt16*>(myAllocateImagePlane(n * 6));
    if (run.rgb)
      for (UInt32 y = 0; y < H; ++y)
        std::memcpy(run.rgb + size_t(y) * W * 3, picture + size_t(y) * rowBytes, size_t(W) * 6);
    // The source picture is released before the other two planes are allocated, lowering peak
    // memory.
    std::free(picture);
    run.luma = static_cast<UInt16*>(myAllocateImagePlane(n * 2));
    run.lrgb = static_cast<UInt16*>(myAllocateImagePlane(n * 8));
    // One check for all three allocations; the destructor frees whichever succeeded.
    if (!run.rgb || !run.luma || !run.lrgb) return memFullErr;
    myRGB48ToLRGB64AndLuma16(run.rgb, run.lrgb, run.luma, W, H);
    // locked is 1 where luma is computed from the RGB data and 0 where a separate luma plane is
    // merged.
    locked = 1;
  } else {
    // Display copies for the alignment window.
    for (UInt32 k = 0; k < layout.files && err == noErr; ++k) {
      OSErr e = noErr;
      r->mLayerImage[k] = reinterpret_cast<UInt8*>(myGetAnImageinARGB32Ptr(
          &e, r->mLayerFile[k], &r->mLayerWidth[k], &r->mLayerHeight[k], &r->mLayerRowBytes[k], 0x80,
          layout.displayChannel[k]));
      // A success with a null image becomes memFullErr, and the failure is alerted by file name.
      err = e != noErr ? OSStatus(e) : (r->mLayerImage[k] ? OSStatus(noErr) : OSStatus(memFullErr));
      if (err != noErr) myPostOpenFailureAlert(r->mLayerFile[k], err, MyFileKind::kPicture);
    }
    if (err == noErr) {
      r->mLayerCount = layout.files;
      r->mReferenceLayer = layout.reference;
      r->mActiveLayer = layout.active;
      err = myManualyAlignImages(r);
    }
    // Display copies are freed whatever the alignment returned, before anything else is imported.
    for (UInt8*& img : r->mLayerImage) {
      std::free(img);
      img = nullptr;
    }
    if (err != noErr) return err;

    // The crop, held inside the canvas; the layers must share some area.
    const UInt32 left = std::min(r->mCropLeft, r->mCanvasWidth), right = std::min(r->mCropRight, r->mCanvasWidth);
    const UInt32 top = std::min(r->mCropTop, r->mCanvasHeight), bottom = std::min(r->mCropBottom, r->mCanvasHeight);
    // A crop of left 100 and right 90 (after clamping) has no width and fails with paramErr.
    if (right <= left || bottom <= top) return paramErr;
    W = right - left;
    H = bottom - top;
    // The clamped crop is written back so that every warpedChannel call and the window use the
    // same W by H.
    r->mCropLeft = left, r->mCropRight = right, r->mCropTop = top, r->mCropBottom = bottom;
    r->mCompositeWidth = W, r->mCompositeHeight = H;

    // One full-colour picture in memory at a time.
    for (UInt32 k = 0; k < layout.files; ++k) {
      UInt32 w = 0, h = 0, rowBytes = 0;
      Ptr picture = nullptr;
      if ((err = importRGB48(r->mLayerFile[k], &w, &h, &rowBytes, &picture)) != noErr) return err;
      const auto* bytes = reinterpret_cast<const UInt8*>(picture);
      // In mode 1, file 1 is the colour layer and gives all three samples with layer 1's
      // placement; file 0 gives sample 0 as the luma plane.
      if (mode == 1 && k == 1) {
        for (UInt32 c = 0; c < 3 && err == noErr; ++c)
          err = warpedChannel(r, 1, bytes, w, h, rowBytes, c, &run.planes[c]);
      } else if (mode == 1) {
        err = warpedChannel(r, 0, bytes, w, h, rowBytes, 0, &run.lumaAside);
      } else {
        // Modes 2 and 3 warp sourceChannel[k] into planes[k]; in mode 3, planes[0] is the luma and
        // planes[1..3] are red, green and blue.
        err = warpedChannel(r, k, bytes, w, h, rowBytes, layout.sourceChannel[k], &run.planes[k]);
      }
      std::free(picture);
      if (err != noErr) return err;
    }

    // Interleave the colour planes.
    const size_t n = size_t(W) * H;
    // Mode 3 keeps its luma in planes[0], so colour starts at index 1; the other modes hold colour
    // in planes[0..2].
    const UInt32 first = mode == 3 ? 1 : 0;
    run.rgb = static_cast<UInt16*>(myAllocateImagePlane(n * 6));
    if (!run.rgb) return memFullErr;
    for (size_t i = 0; i < n; ++i)
      for (UInt32 c = 0; c < 3; ++c) run.rgb[3 * i + c] = run.planes[first + c][i];
    for (UInt32 c = 0; c < 3; ++c) {
      std::free(run.planes[first + c]);
      run.planes[first + c] = nullptr;
    }
    // The mode 3 luma plane moves to lumaAside so that the branch below can hand it to run.luma.
    if (mode == 3) {
      run.lumaAside = run.planes[0];
      run.planes[0] = nullptr;
    }
    run.lrgb = static_cast<UInt16*>(myAllocateImagePlane(n * 8));
    if (!run.lrgb) return memFullErr;
    // Mode 2 has no luma file, so luma is derived from the interleaved RGB.
    if (mode == 2) {
      run.luma = static_cast<UInt16*>(myAllocateImagePlane(n * 2));
      if (!run.luma) return memFullErr;
      myRGB48ToLRGB64AndLuma16(run.rgb, run.lrgb, run.luma, W, H);
      locked = 1;
    } else {
      // The warped plane already is a plane of the window's kind.
      run.luma = run.lumaAside;
      run.lumaAside = nullptr;
      myLuma16AndRGB48ToMergedLRGB64(run.luma, run.rgb, run.lrgb, W, H);
      locked = 0;
    }
  }

  err = myMakeImageWindow(r->mLayerFile[0], run.luma, run.rgb, run.lrgb, W, H, locked);
  // Nulling hands ownership to the window so the destructor does not free these planes; lumaAside
  // is already null on this path.
  if (err == noErr) run.luma = run.rgb = run.lrgb = nullptr;  // the window's now
  return err;
}

}  // namespace

OSStatus myImportLRGBLayers(UInt32 mode) {
  // Only the four layouts in kModes exist.
  if (mode > 3) return paramErr;
  ImportRun run;
  run.record = static_cast<MyLRGBAlignDataStruct*>(std::malloc(sizeof(MyLRGBAlignDataStruct)));
  if (!run.record) return memFullErr;
  run.record->mOpaque = 0;
  // Layer images start null so the destructor can free them on any early return.
  for (UInt8*& img : run.record->mLayerImage) img = nullptr;
  return runImport(run, mode);
}

UInt16* myCreateClippedRotatedScaledImageMono16Image(Float32 rotation, Float32 scaleX, Float32 scaleY,
                                                     const UInt16* layer, UInt32 w, UInt32 h, SInt32 xOffset,
                                                     SInt32 yOffset, UInt32 canvasWidth, UInt32 canvasHeight,
                                                     UInt32 cropLeft, UInt32 cropTop, UInt32 cropRight,
                                                     UInt32 cropBottom) {
  // The crop is clamped to the canvas; a null layer or an empty crop yields nullptr.
  cropRight = std::min(cropRight, canvasWidth);
  cropBottom = std::min(cropBottom, canvasHeight);
  if (!layer || cropRight <= cropLeft || cropBottom <= cropTop) return nullptr;
  const size_t cw = canvasWidth, ch = canvasHeight;
  // calloc zeroes the canvas, so any area the layer does not cover stays black.
  auto* canvas = static_cast<UInt16*>(std::calloc(cw * ch + 8, sizeof(UInt16)));
  if (!canvas) return nullptr;

  // The layer at its offsets, clipped to the canvas.
  const SInt64 x0 = std::max<SInt64>(0, xOffset), x1 = std::min<SInt64>(SInt64(cw), SInt64(xOffset) + w);
  for (UInt32 r = 0; r < h && x1 > x0; ++r) {
    const SInt64 y = SInt64(yOffset) + r;
    // Rows above or below the canvas are skipped.
    if (y < 0 || y >= SInt64(ch)) continue;
    std::memcpy(canvas + size_t(y) * cw + x0, layer + size_t(r) * w + (x0 - xOffset), size_t(x1 - x0) * 2);
  }

  const size_t outW = cropRight - cropLeft, outH = cropBottom - cropTop;
  auto* crop = static_cast<UInt16*>(myAllocateImagePlane(outW * outH * 2 + 48));
  if (!crop) {
    std::free(canvas);
    return nullptr;
  }
  // Rotation within 0.01 degrees at unit scale is a plain crop copy with no resampling.
  if (std::fabs(rotation) <= 0.01f && scaleX == 1.0f && scaleY == 1.0f) {
    for (size_t y = 0; y < outH; ++y)
      std::memcpy(crop + y * outW, canvas + (cropTop + y) * cw + cropLeft, outW * 2);
    std::free(canvas);
    return crop;
  }

  // M = T(c) R(phi) T(-c) S(sx, sy) in the y-up frame of the canvas. Only the
  // crop is kept, so the warp fills just the crop: its frame is the canvas's
  // moved by (-left, -(canvas height - bottom)).
  const Float32 phi = rotation * -0.01745329252f;
  const double cx = double(xOffset) + w / 2.0;
  // Centre of the placed layer in y-up terms: ch 1000, yOffset 100 and h 200 give cy = 800.
  const double cy = double(ch) - double(yOffset) - h + h / 2.0;
  const double cs = std::cos(double(phi)), sn = std::sin(double(phi));
  vImage_AffineTransform m;
  m.a = float(cs * scaleX);
  m.b = float(sn * scaleX);
  m.c = float(-sn * scaleY);
  m.d = float(cs * scaleY);
  // With phi 0 and unit scale, tx and ty reduce to -cropLeft and -(ch - cropBottom), a pure shift
  // into the crop.
  m.tx = float(cx - cs * cx + sn * cy - double(cropLeft));
  m.ty = float(cy - sn * cx - cs * cy - double(ch - cropBottom));

  vImage_Buffer in{}, out{};
  // The && chain skips later steps after the first failure; samples mapped from outside the canvas
  // get the 0.0f background.
  const bool ok = myFillInVImageFloatFromMono16Src(&in, canvasWidth, canvasHeight, canvas) == noErr &&
                  myFillInVImageFloatFromMono16Src(&out, UInt32(outW), UInt32(outH), nullptr) == noErr &&
                  vImageAffineWarp_PlanarF(&in, &out, nullptr, &m, 0.0f,
                                           kvImageBackgroundColorFill | kvImageHighQualityResampling) ==
                      kvImageNoError;
  std::free(canvas);
  if (ok) {
    for (size_t y = 0; y < outH; ++y) {
      const auto* row = reinterpret_cast<const float*>(static_cast<const UInt8*>(out.data) + y * out.rowBytes);
      UInt16* dst = crop + y * outW;
      for (size_t x = 0; x < outW; ++x) {
        const float v = row[x];
        // Values are clamped and truncated: below 1 gives 0, above 65534 gives 65535, and 1234.7
        // gives 1234.
        dst[x] = v < 1.0f ? 0 : v > 65534.0f ? 65535 : UInt16(v);
      }
    }
  }
  // Both float buffers are freed whether or not the warp succeeded.
  std::free(in.data);
  std::free(out.data);
  if (!ok) {
    std::free(crop);
    return nullptr;
  }
  return crop;
}
