// Field rotation of a recorded movie ("FRMO").
#pragma once
#include "platform/coregraphics/CGImage.h"
#include "platform/coreservices/MacTypes.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "stacking/ProcessedMovie.h"

// Marks two stars on the first and last frame and writes the de-rotated
// movie "FIELDROT_" + the source's name. Main thread, to its end.
void myFieldRotateMovie();

// The turn in degrees between the star pairs: the direction of the line from
// star #2 to star #1 on the last frame (x[2], y[2] to x[3], y[3]) minus that
// on the first (x[0], y[0], x[1], y[1]), image rows running down, wrapped
// into (-180, 180].
float myFieldRotationAngle(const float x[4], const float y[4]);

// Turns a host-order RGB48 frame in place by `degrees` about its centre
// (counter-clockwise as displayed for a positive angle), colour by colour
// through page-aligned float planes; uncovered pixels become 0, values below
// 1.0 give 0 and above 65534.0 give 65535. 0, -108, or the rotation's error.
OSStatus myRotateRGB48Frame(UInt16* rgb48, UInt32 width, UInt32 height, float degrees);
// Plane row bytes: 4 x width rounded up to 16, plus 16 while a power of two.
size_t myRotationPlaneRowBytes(UInt32 width);

// Writes the prepared source into `output`, frame k turned by k steps (the
// sum kept in float; the first frame is copied). Results as
// myWriteProcessedMovie.
OSStatus myWriteFieldRotatedMovie(MyProcessedMovieSource* src, const FSRef& output, float step, OSErr* timeCodeErr,
                                  UInt32* framesWritten);

// The record of the "FieldRotationAdjust" marking window (kind 0xAF); its
// handlers receive it as their user data. Slots 0 and 1 are the first
// frame's stars #1 and #2, slots 2 and 3 the last frame's; -1.0 is unset.
struct MyFieldRotationDataStruct {
  UInt32 kind;
  WindowRef window;
  EventTargetRef windowTarget;
  EventHandlerRef windowHandler;
  EventHandlerUPP windowHandlerUPP;
  HIViewRef scrollView;
  HIViewRef contentView;
  HIViewRef imageView;
  EventHandlerUPP viewHandlerUPP;
  EventTargetRef viewTarget;
  EventHandlerRef viewHandler;
  UInt32 width, height;
  UInt8 accepted;
  UInt32 marked[2];
  float x[4];
  float y[4];
  float radius[4];
  UInt32 shownFrame;  // 0 first, 1 last
  UInt8* firstImage;  // ARGB32 grey previews
  UInt8* lastImage;
  UInt16* firstLuma;  // Mono16 luma of the two frames
  UInt16* lastLuma;
};

// The shown frame's grey preview with its marks as a new image; 0, or
// memFullErr with *out null or the unmarked image.
OSStatus myRotationAngleTranferImage(MyFieldRotationDataStruct* r, CGImageRef* out);
// Gives the image view a fresh preview and marks it for redraw.
void myRotationAngleHIView(MyFieldRotationDataStruct* r);
// The window's command handler ("FIRS", "LAST", "DELT", "ok  ", "not!").
OSStatus myRotationAngleEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
// The image view's click handler: marks a star on the shown frame.
OSStatus myRotationAngleViewEventHandler(EventHandlerCallRef call, EventRef event, void* userData);
