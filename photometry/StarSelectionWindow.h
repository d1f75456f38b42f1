// Pieces that the star-selection windows share: the scrolled picture with its
// click handler, fitting the window to the picture, the scroll origin that
// clicks and mouse moves add, and the drawing set-up of the marked picture.
// Main thread only, like the windows.
#pragma once
#include <cstddef>

#include "platform/coregraphics/CoreGraphics.h"
#include "platform/hitoolbox/HIToolbox.h"

// The image view's scroll origin, asked as the scroll view asks it; false
// (reported on standard error) when the question can't be put.
bool myGetImageViewScrollOrigin(HIViewRef imageView, HIPoint* origin);

// Fits the window to the screen for a picture of width x height around the
// 'SCUM' area; the area grows with the window and the controls named in below
// (ids 0 and 1) keep their distance to the bottom.
void myFitStarWindowToPicture(WindowRef window, UInt32 width, UInt32 height, const OSType* below, size_t belowCount);

// The views of the window: a scroll view (both bars, hiding themselves) at
// the 'SCUM' frame cut to the picture, or at (20, 20) and at most 760 x 510
// without one; in it the image view of picture with handler taking its
// clicks (userData to it). Whatever was made is stored in the out fields, so
// that a failure can be undone by myDisposeStarWindowViews.
struct StarWindowViews {
  HIViewRef scrollView;
  HIViewRef contentView;
  HIViewRef imageView;
  EventHandlerUPP viewHandlerUPP;
  EventTargetRef viewTarget;
  EventHandlerRef viewHandler;
};
OSStatus myMakeStarWindowViews(WindowRef window, UInt32 width, UInt32 height, CGImageRef picture,
                               EventHandlerProcPtr handler, void* userData, StarWindowViews* views);
// Removes the click handler and disposes the views not yet in the window.
void myDisposeStarWindowViews(StarWindowViews* views);

// Puts a new picture into the image view (hidden while it changes).
void mySetStarWindowPicture(HIViewRef imageView, CGImageRef picture);

// The drawing set-up of a marked picture: the ARGB32 display image drawn into
// a new bitmap context of its size (alpha first, premultiplied), no
// interpolation, "Lucida Grande" 12 points, text filled and stroked. Null
// when anything can't be made. myFinishMarkedPicture makes the image from it
// and releases the context (0, or -108 with the image null).
CGContextRef myBeginMarkedPicture(const UInt8* display, UInt32 width, UInt32 height, void** pixels,
                                  void* (*allocate)(size_t));
OSStatus myFinishMarkedPicture(CGContextRef context, void* pixels, CGImageRef* outImage);
