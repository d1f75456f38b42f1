// What the preview draws over the frame besides the picture's own marks: the
// overlay texts (their styles and one routine that draws a line of text), the
// tracked object's path and the cross both it and the guiding marks use.
// Main thread only.
#pragma once
#include "records/CameraWindowData.h"
#include "platform/atsui/ATSUnicode.h"
#include "platform/coregraphics/CoreGraphics.h"
#include "platform/coreservices/MacTypes.h"

// Adds a cross to the context's path. Style 1 leaves a 12-point gap at the
// centre; other styles draw two full strokes.
void myDrawCross(CGContextRef context, float x, float y, float halfSize, SInt32 style);

// A bold-or-plain "Lucida Grande" style of the size and colour; 0 or the
// status of the first step that failed (nothing is left made then).
OSStatus myCreateATSUISTyle(SInt32 size, UInt8 bold, UInt16 red, UInt16 green, UInt16 blue, ATSUStyle* style);
// The record's four overlay styles, as the camera's opening makes them; a
// failure disposes of those made and is returned.
OSStatus myCreatePreviewTextStyles(MyCameraWindowDataStruct* record);
void myDisposePreviewTextStyles(MyCameraWindowDataStruct* record);
// Draws ASCII text with its baseline starting at (x, y); an empty or null
// text draws nothing.
void myDrawATSUIText(CGContextRef context, ATSUStyle style, float x, float y, const char* text);
// The recording counter and the sharpness line over the drawn image rect.
void myDrawPreviewWindowText(MyCameraWindowDataStruct* record, CGContextRef context, CGRect imageRect);
// The tracked object's path, from green at the first point to red.
void myDrawTrackingAnalysis(MyCameraWindowDataStruct* record, CGContextRef context, CGRect imageRect);
