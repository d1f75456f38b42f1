// What the automatic photometry command's windows (AutoPhotometry.cpp) share
// with its star search and measuring pass (AutoPhotometryStars.cpp): the
// 16-bit plane the apertures are taken on, and the search itself. The public calls of both are in AutoPhotometry.h.
#pragma once
#include <cstddef>

#include "photometry/AutoPhotometry.h"

namespace autophotom {

// A 16-bit mono picture as the measuring routines take it.
struct Plane {
  const UInt16* px;
  UInt32 w, h, rowBytes;
};

// Whether a disc of radius around (cx, cy) lies inside the picture.
bool fits(const Plane& p, double cx, double cy, double radius);
// The whole pixel the apertures are centred on: the one holding the centroid.
UInt32 pixelOf(float v);
// The ring level between 1.5 r and 2.2 r: the mean of what the wider disc
// adds to the narrower one.
UInt32 ringLevel(const Plane& p, UInt32 cx, UInt32 cy, float r);

// Fills the record's object list from its plane and cut-off: every round,
// complete object above the cut-off, centred and with its FWHM.
void searchPlane(MyAutoPhotomDataStruct* r);

}  // namespace autophotom
