// Field rotation of a recorded movie ("FRMO").
#pragma once
#include "platform/coreservices/MacTypes.h"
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
