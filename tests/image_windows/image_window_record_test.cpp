/*
 * Checks that the record's planes are created and freed as a pair. myAllocateImageWindowPlanes
 * makes the working planes in a fixed order. mydumpAllocatedBuffers frees those planes together
 * with the caller's source buffers and the measurement plane, and nulls every pointer. An
 * allocation counter and an injected failure after k allocations check the number of planes made,
 * their alignment and the cleanup of a record that was only partly built.
 */
#include "image_windows/ImageWindowRecord.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/coreservices/CoreServices.h"

namespace {

// The creator's planes in the order they are made.
std::vector<void*> CreatedPlanes(const MyImageWindowDataStruct& r) {
  // The order must match the creator's: after a failure at allocation k, exactly the first k
  // entries of this list are expected to be non-null.
  std::vector<void*> p = {r.mWorkRGB48, r.mDisplayARGB32, r.mRenderRGB48};
  for (UInt16* d : r.mDetailLevel) p.push_back(d);
  for (UInt16* b : r.mBlurLevel) p.push_back(b);
  return p;
}

// True only when every created plane and all four handed-over buffers (three sources and the
// measurement plane) are null.
bool AllCleared(const MyImageWindowDataStruct& r) {
  for (void* p : CreatedPlanes(r))
    if (p != nullptr) return false;
  return r.mSourceRGB48 == nullptr && r.mSourceLRGB64 == nullptr && r.mSourceLuma16 == nullptr &&
         r.mMeasurePlane == nullptr;
}

// 37 by 23 gives rows of 222 bytes, which is not a multiple of 16, so the alignment check is not
// met by chance.
TEST(ImageWindowRecord, PlanesAreAlignedWithSpareBytes) {
  MyImageWindowDataStruct r{};
  r.mWidth = 37;
  r.mHeight = 23;
  r.mRowBytes = 37 * 6;
  const long before = SkyloomAllocationsCounted();
  ASSERT_EQ(myAllocateImageWindowPlanes(&r), noErr);
  EXPECT_EQ(SkyloomAllocationsCounted() - before, long(kImageWindowCreatedPlaneCount));
  const size_t pixels = 37 * 23;
  const std::vector<void*> planes = CreatedPlanes(r);
  for (size_t i = 0; i < planes.size(); ++i) {
    // Entries 0 and 2 are RGB48 (6 bytes per pixel), entry 1 is ARGB32 (4), the rest 2 bytes per
    // pixel, each with 16 spare bytes: for 851 pixels that is 5122, 3420 and 1718 bytes.
    const size_t need = (i == 0 || i == 2 ? pixels * 6 : i == 1 ? pixels * 4 : pixels * 2) + 16;
    ASSERT_NE(planes[i], nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(planes[i]) % 16, 0u) << i;
    EXPECT_GE(malloc_usable_size(planes[i]), need) << i;
  }
  mydumpAllocatedBuffers(&r);
  EXPECT_TRUE(AllCleared(r));
}

// Creation stopped after k planes: the dump frees exactly those (LSan sees any
// left over, ASan any freed twice) and a second dump does nothing.
TEST(ImageWindowRecord, DumpFreesWhatAPartBuiltRecordHolds) {
  // k equal to kImageWindowCreatedPlaneCount is the case where nothing fails, so the loop also
  // covers full success.
  for (UInt32 k = 0; k <= kImageWindowCreatedPlaneCount; ++k) {
    MyImageWindowDataStruct r{};
    r.mWidth = 5;
    r.mHeight = 3;
    r.mRowBytes = 30;
    // The caller's three buffers and a measurement plane are the record's too.
    r.mSourceRGB48 = static_cast<UInt16*>(myAllocateImagePlane(90));
    r.mSourceLRGB64 = static_cast<UInt16*>(myAllocateImagePlane(120));
    r.mSourceLuma16 = static_cast<UInt16*>(myAllocateImagePlane(30));
    // Odd k also owns a measurement plane, so the dump is checked both with and without one.
    if (k % 2) r.mMeasurePlane = static_cast<UInt16*>(myAllocateImagePlane(30));
    // Armed after the four buffers above, so only the creator's allocations are counted; -1
    // disarms it again.
    SkyloomFailAllocationAfter(long(k));
    const OSStatus err = myAllocateImageWindowPlanes(&r);
    SkyloomFailAllocationAfter(-1);
    EXPECT_EQ(err, k < kImageWindowCreatedPlaneCount ? memFullErr : noErr) << k;
    const std::vector<void*> planes = CreatedPlanes(r);
    for (UInt32 i = 0; i < planes.size(); ++i) EXPECT_EQ(planes[i] != nullptr, i < k) << k << " " << i;
    mydumpAllocatedBuffers(&r);
    EXPECT_TRUE(AllCleared(r)) << k;
    // A second dump sees only null pointers and must free nothing.
    mydumpAllocatedBuffers(&r);
    EXPECT_TRUE(AllCleared(r)) << k;
  }
  // A null record is accepted and ignored.
  mydumpAllocatedBuffers(nullptr);
}

}  // namespace
