// The image window record's planes and settings: allocation, release and
// the defaults a new window starts from. The record itself is
// records/ImageWindowData.h, which the pixel routines read too.
#pragma once
#include <cstddef>

#include "platform/coreservices/MacTypes.h"
#include "records/ImageWindowData.h"

// The image planes of all image-window code: bytes + 16 spare bytes, 16-byte
// aligned, released by free(). Null when memory runs out.
void* myAllocateImagePlane(size_t bytes);

// The creator's planes, in their order: mWorkRGB48, mDisplayARGB32,
// mRenderRGB48, the seven detail planes, the seven blur planes. The first
// allocation that fails ends it with -108, the planes made so far staying in
// the record for mydumpAllocatedBuffers.
enum { kImageWindowCreatedPlaneCount = 17 };
OSStatus myAllocateImageWindowPlanes(MyImageWindowDataStruct* record);

// Frees every buffer pointer of the record that is set (the three source
// buffers, the work, render and display buffers, the fourteen planes and
// mMeasurePlane) and clears it. Safe on a partly built record and twice.
void mydumpAllocatedBuffers(MyImageWindowDataStruct* record);

// The settings a new image window starts from, before the saved preferences
// are read over them: amounts 10 (slider positions), thresholds 0 and 65535,
// balances and curve 1, saturation 0, levels 0 .. 65535, no offsets, noise
// level 1, LRGB and preview on; measurement channel green, zoom 1.
void mySetImageWindowDefaultSettings(MyImageWindowDataStruct* record);
