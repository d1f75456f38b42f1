// Picture files to an aligned movie ("IMAM").
//
// The chosen pictures are taken in name order. Each is located by the
// brightness centroid of its object and, once a 32 x 32 reference block has
// been cut from the first usable picture, by matching that block; each picture
// is then laid on a black canvas of 4 x the largest width by 4 x the largest
// height so that the reference points meet at the canvas centre, and the
// area that every picture covers becomes one 'raw ' 32-bit frame of a movie
// at 15 frames a second (time scale 600, 40 units a frame).
#pragma once
#include <cstddef>

#include "platform/coreservices/MacTypes.h"

// Errors of the run besides the toolbox's own.
enum : OSStatus {
  kMyAlignedNoUsablePicture = OSStatus(0xDEAD0001),
  kMyAlignedNoCommonColumns = OSStatus(0xDEAD0002),
  kMyAlignedNoCommonRows = OSStatus(0xDEAD0003),
};

// Asks for the pictures and the movie, then writes it. Main thread, to its
// end; "IMAM" is disabled while it runs. Every error after the dialogs ends
// in one alert "myFilesToARGB32AlignedMovie Err %d 0x%X\n"; a cancelled
// dialog ends silently. Returns noErr, userCanceledErr, or the error shown
// (-1 for the codes above, which do not fit an OSErr).
OSErr myFilesToARGB32AlignedMovie();

// Along one axis: where the first pixel of a picture lands on the canvas
// when its reference point goes to the canvas centre, rounded to nearest.
// The common area and the frames use this one placement, so every frame
// covers the whole common area.
SInt32 myAlignedPictureOrigin(SInt32 centre, float reference);

// The area of a canvasWidth x canvasHeight canvas that every used picture
// covers (an entry with x below 0 is not used), as left, top, right and
// bottom. Returns noErr or one of the three codes above.
OSStatus myAlignedMovieCommonArea(UInt32 count, const float* x, const float* y, const float* width,
                                  const float* height, UInt32 canvasWidth, UInt32 canvasHeight, SInt32* left,
                                  SInt32* top, SInt32* right, SInt32* bottom);

// Fills the ARGB32 canvas (rows of 4 x canvasWidth bytes) with opaque black,
// then copies the ARGB32 picture onto it with its top-left corner at
// (left, top); what falls outside the canvas is dropped.
void myPlaceOnAlignedCanvas(UInt8* canvas, UInt32 canvasWidth, UInt32 canvasHeight, const UInt8* picture,
                            UInt32 width, UInt32 height, UInt32 rowBytes, SInt32 left, SInt32 top);

// Tests: called on the main thread before each frame of the writing pass
// with the frame's index (0 first); null removes it.
void mySetAlignedMovieTestHook(void (*hook)(UInt32 frame));

// Tests: called on the main thread once the canvas has been asked of the
// Memory Manager, with its size in bytes and whether it was given; null
// removes it.
void mySetAlignedMovieCanvasHook(void (*hook)(size_t bytes, bool given));
