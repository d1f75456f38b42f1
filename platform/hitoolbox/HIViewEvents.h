// Custom views beyond drawing: the control events the base view class sends
// them (hit testing, tracking, focus, part regions), the key event of
// modifier changes, rectangular regions and converting points between views.
#pragma once
#include "platform/hitoolbox/HIToolbox.h"

// ---- Events a custom view receives ----
// A press on a view of a registered subclass that nobody took as a click is
// hit-tested (kEventControlHitTest, kEventParamMouseLocation as typeHIPoint
// in the view's coordinates, kEventParamKeyModifiers); a part other than 0
// written back as kEventParamControlPart is then tracked
// (kEventControlTrack, the same parameters). Such a view takes the keyboard
// focus when it handles kEventControlSetFocusPart (the part asked for in
// kEventParamControlPart), and hears part 0 when it loses it.
// kEventControlGetFocusPart asks for its focused part, kEventControlGetPartRegion
// (kEventParamControlRegion, typeQDRgnHandle) for the region of a part.
enum : EventKind {
  kEventControlHitTest = 3,
  kEventControlSetFocusPart = 7,
  kEventControlGetFocusPart = 8,
  kEventControlTrack = 51,
  kEventControlGetPartRegion = 101,
  kEventRawKeyModifiersChanged = 4,
};
enum : ControlPartCode {
  kControlStructureMetaPart = -1,
  kControlContentMetaPart = -2,
  kControlOpaqueMetaPart = -3,
};
enum : EventParamName { kEventParamControlRegion = FOUR_CHAR_CODE("crgn") };
enum : EventParamType { typeQDRgnHandle = FOUR_CHAR_CODE("rgnh") };
// Rectangular regions: enough for the part regions views answer with.
RgnHandle NewRgn();
void DisposeRgn(RgnHandle region);
void RectRgn(RgnHandle region, const Rect* rect);
// Converts a point from one view's coordinates to another's (null: the
// window's content); both views in the same window.
OSStatus HIViewConvertPoint(HIPoint* ioPoint, HIViewRef inSourceView, HIViewRef inDestView);
