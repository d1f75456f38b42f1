/*
 * Builds a movie from up to kMaxFiles chosen picture files, shifting each picture so that one
 * feature stays at the same point in every frame. Each picture is converted to 8-bit luma. The
 * first picture with a centroid fixes the thresholds and levels and cuts a 32 x 32 reference block
 * at an offset from that centroid; later pictures are located by searching for that block from
 * their own centroid plus the same offset. Pictures with no centroid or no match are marked -1 and
 * left out. Every used picture is placed on a canvas four times the largest width and height, with
 * its reference point at the canvas centre. The frames are the rectangle that all used pictures
 * cover.
 */
#include "stacking/FilesToAlignedMovie.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "media/MovieLayout.h"
#include "media/MovieWriting.h"
#include "media/PictureImport.h"
#include "pixel/BlockMatch.h"
#include "pixel/Centroids.h"
#include "pixel/FrameNoise.h"
#include "pixel/MonoConversions.h"
#include "pixel/StarProfile.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/kernels/LowLevel.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Movies.h"
#include "tav/BlockSearch.h"
#include "utilities/Alerts.h"
#include "utilities/ErrorReasons.h"
#include "utilities/FileDialogs.h"

namespace {

constexpr MenuCommand kAlignedMovieCommand = FOUR_CHAR_CODE("IMAM");
// Sizes the file array and every per-picture array in AlignedRun. The file dialog is capped at the
// same count.
constexpr UInt32 kMaxFiles = 1000;
constexpr OSType kPictureTypes[] = {FOUR_CHAR_CODE("PICT"), FOUR_CHAR_CODE("JPEG"), FOUR_CHAR_CODE("GIFf"),
                                    FOUR_CHAR_CODE("8BPS"), FOUR_CHAR_CODE("qtif"), FOUR_CHAR_CODE("TPIC"),
                                    FOUR_CHAR_CODE("BMPf"), FOUR_CHAR_CODE("TIFF")};
constexpr NavDialogOptionFlags kChooseFlags = 0xCC7;  // multiple selection among them
constexpr NavDialogOptionFlags kSaveFlags = 5;
constexpr UInt32 kChoosePrefKey = 3;
constexpr UInt32 kSavePrefKey = 0;
constexpr TimeScale kMediaTimeScale = 600;
constexpr TimeValue kFrameDuration = 40;  // 15 frames a second at 600
constexpr UInt32 kBlockSide = 32;
constexpr double kMinBlockContrast = 9.0;
constexpr float kMaxMeanDifference = 30.0f;
constexpr SInt32 kGradientDistance = 3;
constexpr SInt32 kGradientWholeFrame = 0;
constexpr UInt8 kOpaque = 0xFF;

// Optional hooks, null unless set. gTestHook is called before each frame is written with that
// frame's number. gCanvasHook is called with the canvas size and whether it was allocated.
void (*gTestHook)(UInt32 frame) = nullptr;
void (*gCanvasHook)(size_t bytes, bool given) = nullptr;

void postError(OSStatus err) {
  char text[160];
  snprintf(text, sizeof text, "myFilesToARGB32AlignedMovie Err %d 0x%X%s\n", int(err), unsigned(err),
           myErrorReasonSuffix(err).c_str());
  myPostAlert("", text);
}

// What the run holds; all of it goes when the run ends.
struct AlignedRun {
  FSRef* files = nullptr;
  UInt32 fileCount = 0;
  FSRef output{};
  // The reference point and size of each picture, indexed like the sorted files. An x of -1 marks
  // a picture left out of the movie.
  float x[kMaxFiles], y[kMaxFiles], width[kMaxFiles], height[kMaxFiles];
  UInt8* blockStore = nullptr;
  UInt8* block = nullptr;  // 16-byte aligned inside blockStore
  bool haveBlock = false;
  UInt8 altivecFlag = 0, prefetchFlag = 0;
  UInt32 maxWidth = 0, maxHeight = 0;
  UInt8* canvas = nullptr;

  ~AlignedRun() {
    delete[] files;
    std::free(blockStore);
    if (canvas != nullptr) DisposePtr(reinterpret_cast<Ptr>(canvas));
  }
};

// The levels fixed on the first usable picture.
struct Levels {
  bool found = false;  // a usable picture has been found
  UInt8 threshold = 0;
  SInt32 reference = 0;  // the 50 % level, both means of the block search
  bool lowBrightness = false;
  SInt32 stretchLow = 0, stretchHigh = 0;
  SInt32 gx = 0, gy = 0;
};

// Sets the threshold from percentiles of the histogram. If the 95th minus the 80th is over 29, the
// upper level is the 95th, otherwise the 99.99th; the threshold is the mean of the upper level and
// the 80th, capped at 200. For example, 80th 40 and 95th 80 give 60, while 80th 40, 95th 60 and
// 99.99th 250 give 145.
void takeThresholds(const UInt32* histogram, Levels* levels) {
  const SInt32 p9999 = SInt32(myCalcMono8MedianVal(histogram, 0.9999));
  const SInt32 p95 = SInt32(myCalcMono8MedianVal(histogram, 0.95));
  const SInt32 p80 = SInt32(myCalcMono8MedianVal(histogram, 0.8));
  levels->lowBrightness = p9999 < 128;
  const SInt32 upper = p95 - p80 > 29 ? p95 : p9999;
  const SInt32 threshold = (upper + p80) / 2;
  levels->threshold = UInt8(threshold > 200 ? 200 : threshold);
}

// Measures picture i: its reference point and size, or -1.0 when it is not
// used. A failed import or allocation is the run's error.
OSStatus measure(AlignedRun* run, UInt32 i, Levels* levels) {
  // Reset first, so every early return leaves the picture unused.
  run->x[i] = run->y[i] = run->width[i] = run->height[i] = -1.0f;
  OSErr importErr = noErr;
  UInt32 w = 0, h = 0, rowBytes = 0;
  Ptr picture = myGetAnImageinARGB32Ptr(&importErr, run->files[i], &w, &h, &rowBytes, kOpaque, 0);
  // A null picture returns the import error, or memFullErr when the import reported none.
  if (picture == nullptr) return importErr != noErr ? OSStatus(importErr) : OSStatus(memFullErr);
  auto* mono = static_cast<UInt8*>(std::malloc(size_t(w) * h + 64));
  if (mono == nullptr) {
    std::free(picture);
    return memFullErr;
  }
  myARGBuffertoMonoRGB8Ptr(reinterpret_cast<const UInt8*>(picture), mono, w, h, rowBytes, w, kMyChannelLuma);
  std::free(picture);
  UInt32 histogram[256];
  myGetFrequencyMono8(mono, histogram, w, h, w);
  // Runs for each picture until one is usable, so every picture is tested with thresholds taken
  // from itself until then.
  if (!levels->found) takeThresholds(histogram, levels);

  float cx = -1.0f, cy = -1.0f;
  myCalcImageSubCentroid(mono, w, h, w, levels->threshold, run->altivecFlag, run->prefetchFlag, &cx, &cy);
  // No centroid above the threshold is not an error: the picture is simply left out.
  if (cx <= 0.0f) {
    std::free(mono);
    return noErr;
  }

  float refX = cx, refY = cy;
  if (!levels->found) {
    // The gradient offset from the centroid is kept in levels and added to every later picture's
    // centroid as its search start.
    findMaxMono8Gradient(mono, w, h, w, kGradientDistance, kGradientWholeFrame, cx, cy, &levels->gx, &levels->gy);
    const float bx = cx + float(levels->gx), by = cy + float(levels->gy);
    if (levels->lowBrightness) {
      levels->stretchLow = SInt32(myCalcMono8MedianVal(histogram, 0.005));
      levels->stretchHigh = SInt32(myCalcMono8MedianVal(histogram, 0.995));
      myExpandMono8InPlace(mono, w, h, w, levels->stretchLow, levels->stretchHigh);
    }
    // A return of 0 means the block was cut. If it was not, haveBlock stays false, the else branch
    // below never runs, and every later picture is placed by its bare centroid.
    run->haveBlock = myExtract32BlockPixels(mono, run->block, w, h, w, 1, kMinBlockContrast, bx, by) == 0;
    if (run->haveBlock) {
      // The centre of the block as cut (its first pixel is truncated), the
      // same point the search reports on later pictures; the unrounded
      // point would put the first frame up to a pixel off the others.
      const float half = float(kBlockSide / 2);
      // For example, bx 100.7 gives trunc(84.7) + 16 = 100, the centre of the block cut at column
      // 84.
      refX = std::trunc(bx - half) + half;
      refY = std::trunc(by - half) + half;
    }
    // The 50% level of this first histogram is passed as both means to every later block
    // comparison.
    levels->reference = SInt32(myCalcMono8MedianVal(histogram, 0.5));
    levels->found = true;
  } else if (run->haveBlock) {
    const float sx = cx + float(levels->gx), sy = cy + float(levels->gy);
    // Later pictures are stretched with the first picture's limits, so they are compared with the
    // block at the same scale.
    if (levels->lowBrightness) myExpandMono8InPlace(mono, w, h, w, levels->stretchLow, levels->stretchHigh);
    float bestX = sx, bestY = sy;
    SInt32 result =
        run->altivecFlag == 1
            ? myAltivecCompare32BlockPixels(run->block, mono, w, h, w, 1, levels->reference, levels->reference,
                                            kMaxMeanDifference, sx, sy, run->prefetchFlag, &bestX, &bestY)
            : myCompare32BlockPixels(run->block, mono, w, h, w, 1, levels->reference, levels->reference,
                                     kMaxMeanDifference, sx, sy, &bestX, &bestY);
    // A planet near the picture's edge puts the search square partly
    // outside it: search again as the align workers do, with the square
    // moved into the picture, rather than drop the picture.
    if (result == -1)
      result = run->altivecFlag == 1
                   ? myAltivecCompare32BlockPixelsALL(run->block, mono, w, h, w, 1, levels->reference,
                                                      levels->reference, kMaxMeanDifference, &bestX, &bestY,
                                                      run->prefetchFlag)
                   : myCompare32BlockPixelsALL(run->block, mono, w, h, w, 1, levels->reference, levels->reference,
                                               kMaxMeanDifference, &bestX, &bestY);
    std::free(mono);
    mono = nullptr;
    // A result from -16 to -1 leaves the picture out. Any other result takes bestX and bestY as
    // its reference point.
    if (result >= -16 && result <= -1) return noErr;
    refX = bestX;
    refY = bestY;
  }
  std::free(mono);

  run->x[i] = refX;
  run->y[i] = refY;
  run->width[i] = float(w);
  run->height[i] = float(h);
  // Only used pictures set the largest size, and so the canvas size.
  if (w > run->maxWidth) run->maxWidth = w;
  if (h > run->maxHeight) run->maxHeight = h;
  return noErr;
}

void fillDescription(ImageDescription* d, SInt32 width, SInt32 height) {
  myFillLosslessImageDescription(d, FOUR_CHAR_CODE("raw "), 32, UInt32(width), UInt32(height));
}

// The movie of the used pictures. The file, once made, is finished and kept
// with the frames written before an error.
OSStatus writeMovie(AlignedRun* run, UInt32 canvasWidth, UInt32 canvasHeight, SInt32 areaLeft, SInt32 areaTop,
                    SInt32 areaWidth, SInt32 areaHeight) {
  // Each picture is placed so that its reference point lands on this centre. For example, a
  // 4000-wide canvas has centre 2000, and a reference x of 512.3 puts the picture's left edge at
  // 1488.
  const SInt32 centreX = SInt32(std::trunc(canvasWidth * 0.5)), centreY = SInt32(std::trunc(canvasHeight * 0.5));
  const size_t areaRowBytes = size_t(areaWidth) * 4, canvasRowBytes = size_t(canvasWidth) * 4;
  const size_t frameBytes = areaRowBytes * size_t(areaHeight);

  const auto describe = [&]() {
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    if (desc != nullptr) fillDescription(*desc, areaWidth, areaHeight);
    return desc;
  };
  // Re-imports each used picture in sorted order, places it on the cleared canvas, and copies the
  // common area row by row into the sample handle. It adds each frame with duration kFrameDuration
  // and stops at the first error. frame counts only the frames written.
  const auto addFrames = [&](Media media, Handle sample, ImageDescriptionHandle desc) {
    OSStatus err = noErr;
    UInt32 frame = 0;
    for (UInt32 i = 0; i < run->fileCount && err == noErr; ++i) {
      if (run->x[i] < 0.0f) continue;
      if (gTestHook != nullptr) gTestHook(frame);
      OSErr importErr = noErr;
      UInt32 w = 0, h = 0, rowBytes = 0;
      Ptr picture = myGetAnImageinARGB32Ptr(&importErr, run->files[i], &w, &h, &rowBytes, kOpaque, 0);
      if (picture == nullptr) {
        err = importErr != noErr ? OSStatus(importErr) : OSStatus(memFullErr);
        break;
      }
      myPlaceOnAlignedCanvas(run->canvas, canvasWidth, canvasHeight, reinterpret_cast<const UInt8*>(picture), w, h,
                             rowBytes, myAlignedPictureOrigin(centreX, run->x[i]),
                             myAlignedPictureOrigin(centreY, run->y[i]));
      std::free(picture);
      auto* out = reinterpret_cast<UInt8*>(*sample);
      // Canvas rows are canvasRowBytes apart and sample rows areaRowBytes apart. The copy skips
      // areaTop rows and areaLeft pixels of the canvas.
      const UInt8* from = run->canvas + size_t(areaTop) * canvasRowBytes + size_t(areaLeft) * 4;
      for (SInt32 row = 0; row < areaHeight; ++row)
        std::memcpy(out + size_t(row) * areaRowBytes, from + size_t(row) * canvasRowBytes, areaRowBytes);
      err = AddMediaSample(media, sample, 0, frameBytes, kFrameDuration, reinterpret_cast<Handle>(desc), 1, 0,
                           nullptr);
      ++frame;
    }
    return err;
  };
  return myWriteVideoMovie(run->output, areaWidth, areaHeight, kMediaTimeScale, describe, Size(frameBytes), addFrames);
}

// Everything after the dialogs; the error to show, or noErr.
OSStatus alignAndWrite(AlignedRun* run) {
  // Sorting comes first, so frame order and the x and y indices both follow the sorted array that
  // writeMovie reads again. The first measuring error ends the whole run.
  mySortFSRefArray(run->files, run->fileCount);
  Levels levels;
  for (UInt32 i = 0; i < run->fileCount; ++i) {
    const OSStatus err = measure(run, i, &levels);
    if (err != noErr) return err;
  }
  if (!levels.found) return kMyAlignedNoUsablePicture;

  // Four times the largest picture each way leaves room for any shift of up to about one and a
  // half picture sizes from the centre.
  const UInt32 canvasWidth = 4 * run->maxWidth, canvasHeight = 4 * run->maxHeight;
  SInt32 left = 0, top = 0, right = 0, bottom = 0;
  const OSStatus err = myAlignedMovieCommonArea(run->fileCount, run->x, run->y, run->width, run->height,
                                                canvasWidth, canvasHeight, &left, &top, &right, &bottom);
  if (err != noErr) return err;
  // The canvas is 16 times the largest picture: 768 MB for 4000 x 3000
  // pictures, which the Memory Manager may well refuse.
  const size_t canvasBytes = size_t(canvasWidth) * canvasHeight * 4 + 64;
  // A size over LONG_MAX is refused without calling NewPtr, which takes a signed Size.
  run->canvas = canvasBytes <= size_t(LONG_MAX) ? reinterpret_cast<UInt8*>(NewPtr(Size(canvasBytes))) : nullptr;
  if (gCanvasHook != nullptr) gCanvasHook(canvasBytes, run->canvas != nullptr);
  if (run->canvas == nullptr) return memFullErr;
  return writeMovie(run, canvasWidth, canvasHeight, left, top, right - left, bottom - top);
}

}  // namespace

// Returns the left or top of a picture that puts its reference point on the centre, rounded to the
// nearest pixel and clamped to the 32-bit range. A NaN fails the first test and gives INT32_MIN.
// For example, centre 2000 and reference 512.5 give rint(1487.5) = 1488.
SInt32 myAlignedPictureOrigin(SInt32 centre, float reference) {
  const double at = std::rint(double(centre) - double(reference));
  if (!(at > double(INT32_MIN))) return INT32_MIN;
  if (at >= double(INT32_MAX)) return INT32_MAX;
  return SInt32(at);
}

// Intersects the canvas rectangles of all used pictures, starting from the whole canvas, in 64-bit
// to avoid overflow with clamped origins. For example, two 640-wide pictures at lefts 1488 and
// 1500 give left 1500 and right 2128. It returns a distinct error when no picture is used, or when
// no columns or no rows are shared.
OSStatus myAlignedMovieCommonArea(UInt32 count, const float* x, const float* y, const float* width,
                                  const float* height, UInt32 canvasWidth, UInt32 canvasHeight, SInt32* left,
                                  SInt32* top, SInt32* right, SInt32* bottom) {
  const SInt32 centreX = SInt32(std::trunc(canvasWidth * 0.5)), centreY = SInt32(std::trunc(canvasHeight * 0.5));
  SInt64 l = 0, t = 0, r = canvasWidth, b = canvasHeight;
  bool used = false;
  for (UInt32 i = 0; i < count; ++i) {
    // The negated test skips both -1 and NaN.
    if (!(x[i] >= 0.0f)) continue;
    used = true;
    const SInt64 pl = myAlignedPictureOrigin(centreX, x[i]), pt = myAlignedPictureOrigin(centreY, y[i]);
    if (pl > l) l = pl;
    if (pt > t) t = pt;
    if (pl + SInt64(width[i]) < r) r = pl + SInt64(width[i]);
    if (pt + SInt64(height[i]) < b) b = pt + SInt64(height[i]);
  }
  if (!used) return kMyAlignedNoUsablePicture;
  if (r - l <= 0) return kMyAlignedNoCommonColumns;
  if (b - t <= 0) return kMyAlignedNoCommonRows;
  *left = SInt32(l);
  *top = SInt32(t);
  *right = SInt32(r);
  *bottom = SInt32(b);
  return noErr;
}

// Clears the whole canvas to opaque black on every call, so nothing is left over from the previous
// picture, then copies only the part of the picture that falls on the canvas. For example, left
// -10 with width 100 copies picture columns 10 to 99 to canvas columns 0 to 89. A picture wholly
// off the canvas copies nothing.
void myPlaceOnAlignedCanvas(UInt8* canvas, UInt32 canvasWidth, UInt32 canvasHeight, const UInt8* picture,
                            UInt32 width, UInt32 height, UInt32 rowBytes, SInt32 left, SInt32 top) {
  const size_t canvasRowBytes = size_t(canvasWidth) * 4;
  for (size_t i = 0, n = size_t(canvasWidth) * canvasHeight; i < n; ++i) {
    UInt8* px = canvas + 4 * i;
    px[0] = kOpaque;
    px[1] = px[2] = px[3] = 0;
  }
  // The part of the picture inside the canvas.
  const SInt64 x0 = left < 0 ? -SInt64(left) : 0, y0 = top < 0 ? -SInt64(top) : 0;
  const SInt64 x1 = std::min<SInt64>(width, SInt64(canvasWidth) - left);
  const SInt64 y1 = std::min<SInt64>(height, SInt64(canvasHeight) - top);
  if (x1 <= x0 || y1 <= y0) return;
  for (SInt64 row = y0; row < y1; ++row)
    std::memcpy(canvas + size_t(row + top) * canvasRowBytes + size_t(x0 + left) * 4,
                picture + size_t(row) * rowBytes + size_t(x0) * 4, size_t(x1 - x0) * 4);
}

void mySetAlignedMovieTestHook(void (*hook)(UInt32 frame)) { gTestHook = hook; }

void mySetAlignedMovieCanvasHook(void (*hook)(size_t bytes, bool given)) { gCanvasHook = hook; }

// Runs the whole command: the two dialogs, the aligned buffer for the block, then alignAndWrite.
// Dialog errors, including cancel, are returned without an alert. Any later error is shown and
// then returned, with values outside the 16-bit range returned as -1.
OSErr myFilesToARGB32AlignedMovie() {
  auto* run = new (std::nothrow) AlignedRun;
  if (run != nullptr) run->files = new (std::nothrow) FSRef[kMaxFiles];
  if (run == nullptr || run->files == nullptr) {
    delete run;
    return memFullErr;
  }
  OSStatus err = myGetMultipleFSRefForReading(nullptr, CFSTR("Select files to create aligned movie from:"), kMaxFiles,
                                              run->files, &run->fileCount, FOUR_CHAR_CODE("****"),
                                              SInt32(std::size(kPictureTypes)), kPictureTypes, kChooseFlags,
                                              kChoosePrefKey);
  if (err == noErr)
    err = myNavServSaveFileFSRef(nullptr, CFSTR("Save movie as:"), CFSTR("Aligned.mov"), &run->output, 0,
                                 FOUR_CHAR_CODE("MooV"), kSaveFlags, kSavePrefKey);
  if (err != noErr) {
    // Cancelled, or the dialog could not be shown: nothing to tell.
    delete run;
    return OSErr(err);
  }

  run->blockStore = static_cast<UInt8*>(std::malloc(kBlockSide * kBlockSide + 64));
  if (run->blockStore == nullptr) {
    err = memFullErr;
  } else {
    // Rounds up to the next 16-byte boundary within the 64 spare bytes. A store at an address
    // ending in 0x04 gives a block ending in 0x10.
    run->block = reinterpret_cast<UInt8*>((reinterpret_cast<uintptr_t>(run->blockStore) + 15) & ~uintptr_t(15));
    mySkyloomCheckForSIMD(&run->altivecFlag, &run->prefetchFlag);
    // The menu command is disabled for the whole run and enabled again whatever alignAndWrite
    // returns.
    DisableMenuCommand(nullptr, kAlignedMovieCommand);
    err = alignAndWrite(run);
    EnableMenuCommand(nullptr, kAlignedMovieCommand);
  }
  delete run;
  if (err == noErr) return noErr;
  postError(err);
  return err >= -32768 && err <= 32767 ? OSErr(err) : OSErr(-1);
}
