// Stacking a ranked 16-bit movie once per pixel area (or once for the whole
// frame), writing each stack as a 16-bit TIFF file, and the multiple-area
// composite: each later area's stack is laid over the first one in a square
// around its own area, with a feathered border of 16 pixels.
//
// Threads: the collecting loop runs on the run's cooperative thread while the
// poster (the MAMF's thread, kind 1) feeds the align workers; results are
// taken only from a worker whose mDoneFrame is up, and handed back by
// raising mNeedsFrame before lowering mDoneFrame.
#pragma once
#include "platform/coreservices/MacTypes.h"
#include "stacking/MovieStackingRun.h"
#include "stacking/PixelAreaList.h"
#include "tav/AlignThreadObject.h"

// The smallest single-precision distance from entry `index` to any other of
// the first `count` entries; 100000.0 when there is no other entry.
float myCalculateMinimumDistanceToPoints(const PixelAreaEntry* points, UInt32 count, UInt32 index);

// Lays the rectangle (left, top)-(right, bottom), corners inclusive, of src
// over the same rectangle of dst (images `width` pixels a row, RGB48, or
// Mono16 when isMono is 1): 16 rings from the outside in, ring i taking
// trunc(i/16 x src + (1 - i/16) x dst), then the inside copied. A rectangle
// smaller than the rings stops at its centre; a rectangle not inside the
// width x height image is left alone.
void myBlend16BitChunkInto16BitChunk(const UInt16* src, UInt16* dst, UInt8 isMono, UInt32 width, UInt32 height,
                                     UInt32 left, UInt32 top, UInt32 right, UInt32 bottom);

// Frames a stack needs to join the composite: trunc(above x (limitPercent x
// 0.05 + 0.35)), in single precision.
UInt32 myMinimumFramesPerArea(UInt32 above, UInt32 limitPercent);

// The area passes of one movie and the composite after the last one: the
// movie's result (0, or the error that ends the run). The run's default
// area stage.
OSStatus myStackMovieAreas(MyMovieStackContext* context);

// ---- Test only ----
// Called on the collecting thread for every result taken from a worker: the
// movie time of the frame, its offsets and whether it was aligned.
using MyAreaCollectHook = void (*)(SInt32 frameTime, float offsetX, float offsetY, bool aligned);
void mySetAreaCollectHook(MyAreaCollectHook hook);  // null removes it
