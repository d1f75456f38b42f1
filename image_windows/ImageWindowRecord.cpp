/*
 * Allocates, frees and initialises an image window record's buffers and settings.
 * myAllocateImagePlane is the single allocator for every plane here: it pads each request and
 * aligns it to 16 bytes, so std::free can release it. myAllocateImageWindowPlanes fills the work,
 * display, render, detail and blur planes in that order and stops at the first failure. The planes
 * made before the failure stay set, so mydumpAllocatedBuffers, which frees and nulls each pointer,
 * can tidy a partly built record. mySetImageWindowDefaultSettings writes only settings fields and
 * touches no buffer.
 */
#include "image_windows/ImageWindowRecord.h"

#include <cstdlib>

#include "platform/coreservices/CoreServices.h"

namespace {
// Clears the pointer after freeing it, so a second pass sees null and std::free does nothing.
void release(UInt16*& p) {
  std::free(p);
  p = nullptr;
}
}  // namespace

void* myAllocateImagePlane(size_t bytes) {
  if (SkyloomAllocationShouldFail()) return nullptr;
  // Refuses a size so close to SIZE_MAX that adding the padding below would wrap around.
  if (bytes > SIZE_MAX - 32) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t size = (bytes + 16 + 15) & ~size_t(15);
  // Example: 100 bytes gives 100 + 16 + 15 = 131, which the mask rounds down to 128. That is a
  // multiple of 16 with at least 16 spare bytes.
  return std::aligned_alloc(16, size);
}

OSStatus myAllocateImageWindowPlanes(MyImageWindowDataStruct* record) {
  if (record == nullptr) return paramErr;
  // pixels sizes the planes that hold one value per pixel (2 bytes for the 16-bit planes, 4 for
  // ARGB32). The RGB48 planes are sized by mRowBytes per row instead.
  const size_t pixels = size_t(record->mWidth) * record->mHeight;
  const size_t rgb48 = size_t(record->mRowBytes) * record->mHeight;
  record->mWorkRGB48 = static_cast<UInt16*>(myAllocateImagePlane(rgb48));
  if (record->mWorkRGB48 == nullptr) return memFullErr;
  record->mDisplayARGB32 = static_cast<UInt8*>(myAllocateImagePlane(pixels * 4));
  if (record->mDisplayARGB32 == nullptr) return memFullErr;
  record->mRenderRGB48 = static_cast<UInt16*>(myAllocateImagePlane(rgb48));
  if (record->mRenderRGB48 == nullptr) return memFullErr;
  for (UInt16*& plane : record->mDetailLevel) {
    plane = static_cast<UInt16*>(myAllocateImagePlane(pixels * 2));
    if (plane == nullptr) return memFullErr;
  }
  for (UInt16*& plane : record->mBlurLevel) {
    plane = static_cast<UInt16*>(myAllocateImagePlane(pixels * 2));
    if (plane == nullptr) return memFullErr;
  }
  return noErr;
}

void mydumpAllocatedBuffers(MyImageWindowDataStruct* record) {
  if (record == nullptr) return;
  release(record->mSourceRGB48);
  release(record->mSourceLRGB64);
  release(record->mSourceLuma16);
  release(record->mWorkRGB48);
  release(record->mRenderRGB48);
  // The display plane is UInt8, so release, which takes a UInt16 pointer, cannot be used; it is
  // freed and cleared by hand.
  std::free(record->mDisplayARGB32);
  record->mDisplayARGB32 = nullptr;
  for (UInt16*& plane : record->mBlurLevel) release(plane);
  for (UInt16*& plane : record->mDetailLevel) release(plane);
  release(record->mMeasurePlane);
}

void mySetImageWindowDefaultSettings(MyImageWindowDataStruct* record) {
  if (record == nullptr) return;
  record->mZoom = 1.0f;
  record->mNoiseReduction = 1;
  record->mSharpenActive = 0;
  for (Float32& amount : record->mSharpAmount) amount = 10.0f;
  record->mMinSharpenThreshold = 0;
  record->mMaxSharpenThreshold = 65535;
  record->mSharpenSmooth = 0;
  record->mPreview = 1;
  record->mRedBalance = record->mGreenBalance = record->mBlueBalance = 1.0f;
  record->mCurve = 1.0f;
  record->mSaturation = 0.0f;
  record->mMinRed = record->mMinGreen = record->mMinBlue = 0;
  record->mMaxRed = record->mMaxGreen = record->mMaxBlue = 65535;
  record->mCurveCutoff = 0;
  record->mRedHorzOffset = record->mRedVertOffset = 0;
  record->mBlueHorzOffset = record->mBlueVertOffset = 0;
  record->mGreenHorzOffset = record->mGreenVertOffset = 0;
  record->mOffsetsActive = 0;
  record->mLRGBMode = 1;
  record->mSave16Bit = 0;
  record->mMeasureChannel = 2;
  record->mClickMarkMagnitude = -999.0f;
  record->mStarMagnitude = -999.0f;
}
